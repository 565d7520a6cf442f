#include "desktop/widgets/fitted_columns.h"

#include <QHeaderView>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using tandrel::desktop::FittedColumn;
using tandrel::desktop::FittedColumns;

struct Table {
  Table() {
    keldrin::test::qtApp();
    table.horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table.horizontalHeader()->setStretchLastSection(true);
    table.horizontalHeader()->setMinimumSectionSize(10);
    // Name keeps its wish; File and Progress give way first, Direction next;
    // Location, last, stretches and keeps at least 60.
    fit = new FittedColumns(table.horizontalHeader(),
                            {{100, 100, 0}, {200, 50, 1}, {150, 80, 1}, {120, 70, 2}, {0, 60, 0}});
  }
  std::vector<int> widths(int width) const { return fit->widthsFor(width); }
  QTableWidget table{0, 5};
  FittedColumns* fit = nullptr;
};

// The widths at table widths from ample to too short: each column its wish
// while all fit; then the first rank gives way, each in proportion to what
// it can spare; then the next; past every least width the sum runs over
// (the table scrolls). The stretching last column counts at its least.
TEST(FittedColumns, TheFirstRankGivesWayFirstDownToTheLeastWidths) {
  const Table t;
  struct Case {
    int width;
    std::vector<int> widths;
  };
  const Case cases[] = {
      {700, {100, 200, 150, 120, 60}},  // 630 wanted: all fit
      {630, {100, 200, 150, 120, 60}},
      {520, {100, 125, 115, 120, 60}},  // 110 off 150 + 70 spare: 75 and 35
      {410, {100, 50, 80, 120, 60}},    // the first rank at its least
      {360, {100, 50, 80, 70, 60}},     // then Direction too
      {300, {100, 50, 80, 70, 60}},     // nothing left to give: 360 in 300
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::vector<int> got = t.widths(c.width);
    ASSERT_EQ(got.size(), c.widths.size());
    int sum = 0;
    for (int w : got) sum += w;
    if (c.width >= 360) {
      EXPECT_LE(sum, c.width);
    }
    // A single pixel of rounding may fall on either of the first rank.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.widths[i], 1) << "column " << i;
  }
}

// Shown, the header takes the widths, the last column fills what is left
// inside the view, and a column the operator drags keeps that width as its
// wish from then on.
TEST(FittedColumns, TheTableFollowsItsWidthAndTheOperatorsDrag) {
  Table t;
  t.table.resize(480, 200);
  t.table.show();
  QCoreApplication::processEvents();
  QHeaderView* header = t.table.horizontalHeader();
  EXPECT_LE(header->length(), header->width()) << header->sectionSize(0) << " " << header->sectionSize(1) << " "
      << header->sectionSize(2) << " " << header->sectionSize(3) << " " << header->sectionSize(4);
  EXPECT_GE(header->sectionSize(4), 60);
  EXPECT_EQ(header->sectionSize(0), 100);
  EXPECT_LT(header->sectionSize(1), 200);
  t.table.resize(900, 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(header->sectionSize(1), 200) << "room back: the wish again";
  header->resizeSection(3, 160);  // the operator's drag
  t.table.resize(901, 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(header->sectionSize(3), 160);
}

}  // namespace
