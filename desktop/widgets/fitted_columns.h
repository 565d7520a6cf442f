#pragma once

#include <QObject>

#include <vector>

class QEvent;
class QHeaderView;

namespace tandrel::desktop {

// One column of a table whose columns are fitted to its width.
struct FittedColumn {
  int wish = 0;    // the width it takes when there is room
  int least = 0;   // the width it keeps however short of room the table is
  int yields = 0;  // 0: keeps its wish; 1, 2, …: gives way down to `least`, the first ones first
};

// Fits an interactive header's columns to the table's width: each column
// takes its wish while they all fit; when they would run past the right edge,
// the yielding columns give way, those of the first rank first, each in
// proportion to what it can spare, down to their least widths, so every column stays in view and their texts
// elide. Only past the least widths does the table scroll. A stretching last
// section counts at its wish, which it gives up last, down to its least
// width, and takes what is left. A column
// the operator drags keeps that width as its wish. Sections not in
// interactive mode (one that resizes to its contents) count as they are.
class FittedColumns : public QObject {
 public:
  FittedColumns(QHeaderView* header, std::vector<FittedColumn> columns);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void fit();
  // Raises each column's least width to what its shown texts need (never
  // past its wish, never below the least it was made with), so a column
  // gives way only where its texts would not be cut. For the stretching last
  // section the need is its wish: the others give way for it down to their
  // texts before it gives way itself.
  void keepShown(const std::vector<int>& needs);
  // The widths the columns would get in `width` pixels.
  std::vector<int> widthsFor(int width) const;

 private:
  QHeaderView* header_;
  std::vector<FittedColumn> columns_;
  std::vector<int> floors_;
  bool fitting_ = false;
  bool pending_ = false;
};

}  // namespace tandrel::desktop
