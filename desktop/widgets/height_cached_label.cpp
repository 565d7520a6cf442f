#include "desktop/widgets/height_cached_label.h"

#include <QEvent>
#include <QMargins>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextFrameFormat>
#include <QTextOption>
#include <QtMath>

#include <algorithm>

namespace tandrel::desktop {

HeightCachedLabel::HeightCachedLabel(QWidget* parent) : QLabel(parent) {}

HeightCachedLabel::~HeightCachedLabel() = default;

bool HeightCachedLabel::Shape::operator==(const Shape& other) const {
  return wordWrap == other.wordWrap && margin == other.margin && indent == other.indent && format == other.format &&
         alignment == other.alignment && contents == other.contents && minimum == other.minimum && text == other.text;
}

HeightCachedLabel::Shape HeightCachedLabel::shapeNow() const {
  Shape shape;
  shape.text = text();
  shape.wordWrap = wordWrap();
  shape.margin = margin();
  shape.indent = indent();
  shape.format = static_cast<int>(textFormat());
  shape.alignment = static_cast<int>(alignment());
  shape.contents = contentsMargins();
  shape.minimum = minimumSize();
  return shape;
}

void HeightCachedLabel::forget() const {
  measured_.fill(Measured{});
  hintsValid_ = false;
  document_.reset();
}

void HeightCachedLabel::followShape() const {
  Shape shape = shapeNow();
  if (shape == measuredShape_) return;
  measuredShape_ = std::move(shape);
  forget();
}

bool HeightCachedLabel::measuresItself() const {
  const QString& shown = measuredShape_.text;
  // An empty text may never have been set, and a mnemonic changes the text.
  if (shown.isEmpty() || buddy()) return false;
  const Qt::TextFormat format = textFormat();
  if (format != Qt::RichText && !(format == Qt::AutoText && Qt::mightBeRichText(shown))) return false;
  // QLabel adds an indent, or half an "x" beside a frame, to the width.
  return indent() == 0 || (indent() < 0 && frameWidth() == 0);
}

QSize HeightCachedLabel::sizeForWidth(int width) const {
  const bool wrap = wordWrap();
  if (!document_) {
    // Made as QLabel makes the document it paints.
    document_ = std::make_unique<QTextDocument>();
    document_->setUndoRedoEnabled(false);
    document_->setDefaultFont(font());
    document_->setHtml(measuredShape_.text);
    QTextOption option = document_->defaultTextOption();
    option.setAlignment(QFlag(static_cast<int>(alignment()) | Qt::TextExpandTabs | (wrap ? Qt::TextWordWrap : 0)));
    option.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
    document_->setDefaultTextOption(option);
    QTextFrameFormat frame = document_->rootFrame()->frameFormat();
    frame.setMargin(0);
    document_->rootFrame()->setFrameFormat(frame);
  }
  if (minimumWidth() > 0) width = std::max(width, minimumWidth());
  const QMargins contents = contentsMargins();
  const int extra = 2 * margin();
  if (!wrap) {
    document_->setTextWidth(-1);
  } else if (width >= 0) {
    document_->setTextWidth(std::max(width - extra - contents.left() - contents.right(), 0));
  } else {
    document_->adjustSize();
  }
  const QSizeF laid = document_->size();
  const QSize text(qCeil(laid.width()) + extra + contents.left() + contents.right(),
                   qCeil(laid.height()) + extra + contents.top() + contents.bottom());
  return text.expandedTo(minimumSize());
}

int HeightCachedLabel::heightForWidth(int width) const {
  followShape();
  for (const Measured& m : measured_) {
    if (m.width == width) return m.height;
  }
  const int height = measuresItself() ? sizeForWidth(width).height() : QLabel::heightForWidth(width);
  measured_[nextSlot_] = {width, height};
  nextSlot_ = (nextSlot_ + 1) % measured_.size();
  return height;
}

QSize HeightCachedLabel::minimumSizeHint() const {
  ensurePolished();
  followShape();
  if (!measuresItself()) return QLabel::minimumSizeHint();
  if (!hintsValid_) {
    // QLabel's hints: the preferred size, and the height of one line with
    // the width of the widest word.
    hint_ = sizeForWidth(-1);
    minimumHint_ = QSize(sizeForWidth(0).width(), std::min(sizeForWidth(QWIDGETSIZE_MAX).height(), hint_.height()));
    hintsValid_ = true;
  }
  return minimumHint_;
}

QSize HeightCachedLabel::sizeHint() const {
  ensurePolished();
  followShape();
  if (!measuresItself()) return QLabel::sizeHint();
  if (!hintsValid_) (void)HeightCachedLabel::minimumSizeHint();
  return hint_;
}

void HeightCachedLabel::changeEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
      forget();
      break;
    default: break;
  }
  QLabel::changeEvent(event);
}

}  // namespace tandrel::desktop
