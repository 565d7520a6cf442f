#include "desktop/widgets/fitted_columns.h"

#include <QEvent>
#include <QHeaderView>

#include <algorithm>
#include <utility>

namespace tandrel::desktop {

FittedColumns::FittedColumns(QHeaderView* header, std::vector<FittedColumn> columns)
    : QObject(header), header_(header), columns_(std::move(columns)) {
  for (const FittedColumn& column : columns_) floors_.push_back(column.least);
  header_->installEventFilter(this);
  connect(header_, &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
    // Only the operator's drag of a column that is not the stretching one.
    if (fitting_ || logical < 0 || logical >= int(columns_.size())) return;
    if (header_->stretchLastSection() && logical == header_->count() - 1) return;
    if (header_->sectionResizeMode(logical) != QHeaderView::Interactive) return;
    columns_[std::size_t(logical)].wish = size;
  });
  connect(header_, &QHeaderView::sectionCountChanged, this, [this] { fit(); });
  fit();
}

bool FittedColumns::eventFilter(QObject* watched, QEvent* event) {
  // Once the header has taken its new width (its own handling of the event
  // comes after this filter).
  if (watched == header_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show) && !pending_) {
    pending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          pending_ = false;
          fit();
        },
        Qt::QueuedConnection);
  }
  return QObject::eventFilter(watched, event);
}

std::vector<int> FittedColumns::widthsFor(int width) const {
  const int count = std::min(header_->count(), int(columns_.size()));
  const int last = header_->stretchLastSection() ? header_->count() - 1 : -1;
  std::vector<int> widths(std::size_t(std::max(count, 0)), 0);
  const auto fitted = [&](int c) {
    return c != last && !header_->isSectionHidden(c) && header_->sectionResizeMode(c) == QHeaderView::Interactive;
  };
  int total = 0;
  int ranks = 0;
  for (int c = 0; c < count; ++c) {
    if (header_->isSectionHidden(c)) continue;
    const FittedColumn& column = columns_[std::size_t(c)];
    int& w = widths[std::size_t(c)];
    w = c == last ? std::max(column.least, column.wish) : fitted(c) ? column.wish : header_->sectionSize(c);
    total += w;
    if (fitted(c)) ranks = std::max(ranks, column.yields);
  }
  // Rank by rank, each yielding column gives its share of what is still too
  // much, in proportion to what it can spare; the rounding's last pixels
  // come off the first ones.
  for (int rank = 1; rank <= ranks && total > width; ++rank) {
    int spare = 0;
    for (int c = 0; c < count; ++c) {
      if (fitted(c) && columns_[std::size_t(c)].yields == rank)
        spare += std::max(0, widths[std::size_t(c)] - columns_[std::size_t(c)].least);
    }
    if (spare <= 0) continue;
    const int taken = std::min(total - width, spare);
    int given = 0;
    for (int c = 0; c < count; ++c) {
      if (!fitted(c) || columns_[std::size_t(c)].yields != rank) continue;
      const int room = std::max(0, widths[std::size_t(c)] - columns_[std::size_t(c)].least);
      const int share = int(static_cast<long long>(taken) * room / spare);
      widths[std::size_t(c)] -= share;
      given += share;
    }
    for (int c = 0; c < count && given < taken; ++c) {
      if (!fitted(c) || columns_[std::size_t(c)].yields != rank) continue;
      if (widths[std::size_t(c)] > columns_[std::size_t(c)].least) {
        --widths[std::size_t(c)];
        ++given;
      }
    }
    total -= given;
  }
  // The stretching section gives up what it would like last, down to its least.
  if (last >= 0 && last < count && total > width) {
    int& w = widths[std::size_t(last)];
    const int give = std::min(total - width, std::max(0, w - columns_[std::size_t(last)].least));
    w -= give;
    total -= give;
  }
  return widths;
}

void FittedColumns::keepShown(const std::vector<int>& needs) {
  const std::size_t last = header_->stretchLastSection() ? std::size_t(header_->count() - 1) : columns_.size();
  bool changed = false;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const int need = c < needs.size() ? needs[c] : 0;
    // The stretching section would like its texts' room; it keeps only its least.
    int& field = c == last ? columns_[c].wish : columns_[c].least;
    const int value = c == last ? need : std::max(floors_[c], std::min(need, columns_[c].wish));
    if (field == value) continue;
    field = value;
    changed = true;
  }
  if (changed) fit();
}

void FittedColumns::fit() {
  if (fitting_ || header_->width() <= 0) return;
  fitting_ = true;
  const std::vector<int> widths = widthsFor(header_->width());
  const int last = header_->stretchLastSection() ? header_->count() - 1 : -1;
  // The stretching section takes what is left, but never less than the size
  // it was last given: it is given its least width.
  if (last >= 0 && last < int(widths.size()) && !header_->isSectionHidden(last)) {
    header_->resizeSection(last, widths[std::size_t(last)]);
  }
  for (int c = 0; c < int(widths.size()); ++c) {
    if (c == last || header_->isSectionHidden(c) || header_->sectionResizeMode(c) != QHeaderView::Interactive) continue;
    if (header_->sectionSize(c) != widths[std::size_t(c)]) header_->resizeSection(c, widths[std::size_t(c)]);
  }
  fitting_ = false;
}

}  // namespace tandrel::desktop
