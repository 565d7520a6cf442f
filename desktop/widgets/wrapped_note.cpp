#include "desktop/widgets/wrapped_note.h"

#include <QResizeEvent>

#include <algorithm>

namespace tandrel::desktop {

WrappedNote::WrappedNote(const QString& text, QWidget* parent) : QLabel(text, parent) { setWordWrap(true); }

void WrappedNote::refreshCachedHeight() const {
  if (width() == cached_width_ && text() == cached_text_) return;
  cached_width_ = width();
  cached_text_ = text();
  cached_height_ = QLabel::heightForWidth(cached_width_);
}

QSize WrappedNote::sizeHint() const {
  QSize hint = QLabel::sizeHint();
  hint.setWidth(std::max(hint.width(), 1200));
  // The height it needs where it stands, not at the narrow width a plain
  // label would choose for itself (a form gives the row that height).
  if (wordWrap() && width() > 0) {
    refreshCachedHeight();
    hint.setHeight(cached_height_);
  }
  return hint;
}

QSize WrappedNote::minimumSizeHint() const {
  const QSize m = QLabel::minimumSizeHint();
  if (!wordWrap() || width() <= 0) return m;
  refreshCachedHeight();
  return {m.width(), std::max(m.height(), cached_height_)};
}

void WrappedNote::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  if (!wordWrap() || width() <= 0) return;
  refreshCachedHeight();
  if (height() != cached_height_) updateGeometry();
}

}  // namespace tandrel::desktop
