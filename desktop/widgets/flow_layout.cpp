/*
 * Wraps items into rows with a single routine, arrange, which setGeometry runs to place them and
 * heightForWidth runs only to measure. Sharing it keeps the measured height and the real rows in
 * step. The size hint puts all shown items in one row, while the minimum size has room for the
 * largest item alone. The layout owns its items until takeAt hands one over.
 */
#include "desktop/widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace tandrel::desktop {

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), h_spacing_(hSpacing), v_spacing_(vSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

QSize FlowLayout::minimumSize() const {
  // One item per row is always possible.
  QSize size;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    size = size.expandedTo(item->minimumSize());
  }
  const QMargins m = contentsMargins();
  return {size.width() + m.left() + m.right(), size.height() + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect.marginsRemoved(contentsMargins()), true);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return items_[static_cast<std::size_t>(index)];
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  // A rectangle of the given width and no height: arrange reads only its left, right and top
  // edges, so the height does not matter.
  const QRect rect = QRect(QPoint(0, 0), QPoint(width - 1, -1)).marginsRemoved(m);
  return arrange(rect, false) + m.top() + m.bottom();
}

QSize FlowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  int placed = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    width += hint.width() + (placed > 0 ? h_spacing_ : 0);
    height = std::max(height, hint.height());
    ++placed;
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  if (items_.empty()) return 0;
  struct Placed {
    QLayoutItem* item;
    int x;
    int w;
    int h;
  };
  std::vector<Placed> row;
  int x = rect.left();
  int y = rect.top();
  int rowHeight = 0;
  const int rectWidth = rect.right() - rect.left() + 1;
  auto closeRow = [&] {
    if (apply) {
      // A row is placed only once it is complete, since centring needs its final height: in a row
      // of 30 an item of 20 goes 5 down. This must run before y and rowHeight change for the next
      // row.
      for (const Placed& p : row) p.item->setGeometry(QRect(p.x, y + (rowHeight - p.h) / 2, p.w, p.h));
    }
    row.clear();
  };
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    // An item shrinks to the row but not below its minimum. In a row of 200, a hint of 300 becomes
    // 200, or 250 if that is the minimum.
    const int w = std::max(item->minimumSize().width(), std::min(item->sizeHint().width(), rectWidth));
    const int h = item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height();
    // An item too wide for an empty row is placed there anyway.
    if (!row.empty() && x + w > rect.right() + 1) {
      closeRow();
      y += rowHeight + v_spacing_;
      x = rect.left();
      rowHeight = 0;
    }
    row.push_back({item, x, w, h});
    // x already includes the gap to the next item. In a row of 100 with a gap of 10, widths 40 and
    // 50 end exactly at 100 and stay together; widths 40, 40 and 30 wrap the third.
    x += w + h_spacing_;
    rowHeight = std::max(rowHeight, h);
  }
  closeRow();
  return y + rowHeight - rect.top();
}

}  // namespace tandrel::desktop
