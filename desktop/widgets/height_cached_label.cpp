/*
 * Answers height-for-width questions from six remembered width and height pairs and asks QLabel
 * only when none matches. Each question first compares the label's present text and layout
 * settings with those the pairs were measured under; font, style, contents-rect and direction
 * changes arrive as events and empty the pairs instead.
 */
#include "desktop/widgets/height_cached_label.h"

#include <QEvent>
#include <QMargins>

namespace tandrel::desktop {

HeightCachedLabel::HeightCachedLabel(QWidget* parent) : QLabel(parent) {}

bool HeightCachedLabel::Shape::operator==(const Shape& other) const {
  return wordWrap == other.wordWrap && margin == other.margin && indent == other.indent && format == other.format &&
         alignment == other.alignment && contents == other.contents && minimum == other.minimum &&
         text == other.text;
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

int HeightCachedLabel::heightForWidth(int width) const {
  Shape shape = shapeNow();
  if (!(shape == measuredShape_)) {
    measuredShape_ = std::move(shape);
    // Emptied slots hold width -1, so no width of 0 or more matches them; nextSlot_ can stay where
    // it is.
    measured_.fill(Measured{});
  }
  for (const Measured& m : measured_) {
    if (m.width == width) return m.height;
  }
  const int height = QLabel::heightForWidth(width);
  measured_[nextSlot_] = {width, height};
  // The index runs 0 to 5 and wraps, so a seventh width overwrites the oldest pair.
  nextSlot_ = (nextSlot_ + 1) % measured_.size();
  return height;
}

void HeightCachedLabel::changeEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
      measured_.fill(Measured{});
      break;
    default: break;
  }
  QLabel::changeEvent(event);
}

}  // namespace tandrel::desktop
