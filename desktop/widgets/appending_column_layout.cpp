/*
 * Keeps an ordered list of layout items, each with the rectangle it was last given, and stacks
 * them downwards. heightForWidth and setGeometry both measure through itemHeight and step over
 * empty items, so the height answered for a width is the height a pass fills. Size hints and the
 * last height are kept until invalidate, which adding and taking items call. The placed rectangles
 * outlive invalidate, which is what lets a pass skip items that stay put.
 */
#include "desktop/widgets/appending_column_layout.h"

#include <QLayoutItem>
#include <QWidget>

#include <algorithm>
#include <limits>

namespace tandrel::desktop {

AppendingColumnLayout::AppendingColumnLayout(QWidget* parent) : QLayout(parent) {}

// QLayout does not delete the items a subclass stores, so those left are deleted here; a widget
// item leaves its widget alive.
AppendingColumnLayout::~AppendingColumnLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void AppendingColumnLayout::insertWidget(int index, QWidget* widget) {
  addWidget(widget);  // the widget's own kind of layout item, which keeps its sizes
  // addWidget has gone through addItem, so the new entry is last. With five entries before and
  // index 2, it moves from 5 to 2 and the old 2 to 4 shift down by one; index 5 is where it
  // already stands.
  if (index < 0 || index >= items_.size() - 1) return;
  items_.move(items_.size() - 1, index);
}

void AppendingColumnLayout::addItem(QLayoutItem* item) {
  items_.append(Item{item, QRect()});
  invalidate();
}

QLayoutItem* AppendingColumnLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index).item : nullptr;
}

QLayoutItem* AppendingColumnLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  // From here the caller owns the item; only the list entry and its placed rectangle are gone.
  QLayoutItem* item = items_.takeAt(index).item;
  invalidate();
  return item;
}

int AppendingColumnLayout::count() const { return static_cast<int>(items_.size()); }

Qt::Orientations AppendingColumnLayout::expandingDirections() const { return Qt::Vertical; }

bool AppendingColumnLayout::hasHeightForWidth() const { return true; }

void AppendingColumnLayout::invalidate() {
  hintsValid_ = false;
  hfwWidth_ = -1;
  QLayout::invalidate();
}

int AppendingColumnLayout::itemHeight(QLayoutItem* item, int width) {
  const QSize least = item->minimumSize();
  const QSize most = item->maximumSize();
  // std::clamp needs a low bound no higher than the high one, hence the inner max. With widths
  // limited to 50 to 200, a column of 300 asks for the height at 200.
  const int hint = item->hasHeightForWidth() ? item->heightForWidth(std::clamp(width, least.width(), std::max(least.width(), most.width())))
                                             : item->sizeHint().height();
  return std::clamp(hint, least.height(), std::max(least.height(), most.height()));
}

int AppendingColumnLayout::innerHeight(int width) const {
  const int gap = std::max(0, spacing());
  int height = 0;
  bool first = true;
  for (const Item& entry : items_) {
    if (entry.item->isEmpty()) continue;
    if (!first) height += gap;
    first = false;
    height += itemHeight(entry.item, width);
  }
  return height;
}

void AppendingColumnLayout::measureHints() const {
  if (hintsValid_) return;
  const int gap = std::max(0, spacing());
  int hintWidth = 0;
  int hintHeight = 0;
  int leastWidth = 0;
  int leastHeight = 0;
  bool first = true;
  for (const Item& entry : items_) {
    if (entry.item->isEmpty()) continue;
    const QSize hint = entry.item->sizeHint();
    const QSize least = entry.item->minimumSize();
    const int between = first ? 0 : gap;
    first = false;
    hintWidth = std::max(hintWidth, hint.width());
    // Hints of 20 and 30 with a gap of 6 give 56, before margins.
    hintHeight += between + hint.height();
    leastWidth = std::max(leastWidth, least.width());
    leastHeight += between + least.height();
  }
  const QMargins m = contentsMargins();
  const int w = m.left() + m.right();
  const int h = m.top() + m.bottom();
  hint_ = QSize(hintWidth + w, hintHeight + h);
  minimum_ = QSize(leastWidth + w, leastHeight + h);
  hintsValid_ = true;
}

QSize AppendingColumnLayout::sizeHint() const {
  measureHints();
  return hint_;
}

QSize AppendingColumnLayout::minimumSize() const {
  measureHints();
  return minimum_;
}

int AppendingColumnLayout::heightForWidth(int width) const {
  if (width != hfwWidth_) {
    const QMargins m = contentsMargins();
    hfwHeight_ = innerHeight(width - m.left() - m.right()) + m.top() + m.bottom();
    hfwWidth_ = width;
  }
  return hfwHeight_;
}

void AppendingColumnLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect inner = rect.marginsRemoved(contentsMargins());
  const int gap = std::max(0, spacing());
  int y = inner.top();
  bool first = true;
  for (Item& entry : items_) {
    if (entry.item->isEmpty()) continue;
    if (!first) y += gap;
    first = false;
    const int height = itemHeight(entry.item, inner.width());
    const QRect wanted(inner.left(), y, inner.width(), height);
    // With heights 20 and 30, a gap of 5 and the top at 0, items sit at 0 and 25; a third appended
    // at 60 is the only one set.
    if (entry.placed != wanted) {
      entry.item->setGeometry(wanted);
      entry.placed = wanted;
      ++geometriesSet_;
    }
    y += height;
  }
}

}  // namespace tandrel::desktop
