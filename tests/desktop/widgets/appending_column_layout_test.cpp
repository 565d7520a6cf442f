/*
 * Applies the same edits to a QVBoxLayout and an AppendingColumnLayout and checks after each edit
 * that both place their lines alike. Pair holds the two layouts and their widgets in step. An edit
 * changes both sides, fit() lets Qt lay them out at the current width, and only then are the
 * geometries compared. A second test appends to 300 labels and counts how many geometries that
 * sets.
 */
#include "desktop/widgets/appending_column_layout.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using tandrel::desktop::AppendingColumnLayout;

// Handling one event can post another, such as a layout request after a resize, so a single round
// may stop halfway.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// The same lines in a box layout ending in a stretch (what the column
// stands in for) and in the column, each host as tall as its lines ask.
struct Pair {
  // The hosts must stay declared above the layouts, whose initialisers take their addresses.
  QWidget boxHost;
  QWidget columnHost;
  QVBoxLayout* box = new QVBoxLayout(&boxHost);
  AppendingColumnLayout* column = new AppendingColumnLayout(&columnHost);
  // Index i names the same line in both vectors and in both layouts; insert() and remove() keep it
  // so.
  std::vector<QWidget*> boxLines;
  std::vector<QWidget*> columnLines;
  // A new width takes effect at the next fit().
  int width = 420;

  Pair() {
    for (QLayout* layout : {static_cast<QLayout*>(box), static_cast<QLayout*>(column)}) {
      layout->setContentsMargins(18, 14, 18, 14);
      layout->setSpacing(10);
    }
    // Added while the box is empty, the stretch stays behind every line, so the box counts one
    // item more than it has lines.
    box->addStretch();
    boxHost.show();
    columnHost.show();
  }

  // Returns a widget without a parent; insert() calls this twice because a widget can sit in only
  // one host.
  static QWidget* make(int kind, const QString& text) {
    if (kind == 0) {
      auto* label = new QLabel(text);
      // Wrapping makes the height depend on the width, which the height-for-width comparisons rely
      // on.
      label->setWordWrap(true);
      label->setTextFormat(Qt::RichText);
      return label;
    }
    if (kind == 1) {
      auto* frame = new QFrame;
      // The text only sets the height here: "73" gives 3 pixels, "rule" gives 5.
      frame->setFixedHeight(1 + text.size());
      return frame;
    }
    auto* row = new QWidget;  // a bubble: narrower than the column, at its side
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bubble = new QLabel(text, row);
    bubble->setWordWrap(true);
    bubble->setMaximumWidth(200);
    layout->addStretch();
    layout->addWidget(bubble);
    return row;
  }

  void insert(int at, int kind, const QString& text) {
    QWidget* a = make(kind, text);
    QWidget* b = make(kind, text);
    box->insertWidget(at, a);  // before the stretch: `at` is never past the lines
    column->insertWidget(at, b);
    boxLines.insert(boxLines.begin() + at, a);
    columnLines.insert(columnLines.begin() + at, b);
  }

  // Deleting a taken layout item does not delete its widget, so the widgets are deleted
  // separately, before their pointers are erased.
  void remove(int at) {
    delete box->takeAt(at);
    delete column->takeAt(at);
    delete boxLines[static_cast<std::size_t>(at)];
    delete columnLines[static_cast<std::size_t>(at)];
    boxLines.erase(boxLines.begin() + at);
    columnLines.erase(columnLines.begin() + at);
  }

  // The first settle() lets pending shows and layout requests finish before heights are asked for;
  // the second delivers the resizes. The floor of 300 leaves spare height when the lines are few,
  // which the stretch has to absorb.
  void fit() {
    settle();
    boxHost.resize(width, std::max(300, box->totalHeightForWidth(width)));
    columnHost.resize(width, std::max(300, column->totalHeightForWidth(width)));
    settle();
  }
};

TEST(AppendingColumnLayout, PlacesEveryLineAsABoxLayoutEndingInAStretchDoes) {
  keldrin::test::qtApp();
  Pair p;
  const QString longText = QStringLiteral("<b>QSL</b> and thanks for the report, see you on the net tonight at "
                                          "20:00 local; bring the antenna analyser and the spare coax");
  struct Step {
    const char* what;
    std::function<void(Pair&)> apply;
  };
  const std::vector<Step> steps = {
      {"lines appended", [&](Pair& q) {
         // Kind repeats every 3 and text every 2, so 12 lines cover all six combinations twice.
         for (int i = 0; i < 12; ++i) q.insert(static_cast<int>(q.boxLines.size()), i % 3, i % 2 ? longText : QStringLiteral("73"));
       }},
      {"one more at the end", [&](Pair& q) { q.insert(static_cast<int>(q.boxLines.size()), 0, longText + longText); }},
      {"lines in front", [&](Pair& q) { q.insert(0, 1, QStringLiteral("rule")); q.insert(0, 0, longText); }},
      {"a line hidden", [](Pair& q) { q.boxLines[3]->hide(); q.columnLines[3]->hide(); }},
      {"the first hidden", [](Pair& q) { q.boxLines[0]->hide(); q.columnLines[0]->hide(); }},
      {"shown again", [](Pair& q) { q.boxLines[3]->show(); q.columnLines[3]->show(); }},
      {"a line in the middle taken", [](Pair& q) { q.remove(5); }},
      {"a line's text grows", [&](Pair& q) {
         // The cast needs a label at index 2: the two lines put in front moved the first appended
         // line, of kind 0, there.
         static_cast<QLabel*>(q.boxLines[2])->setText(longText + longText + longText);
         static_cast<QLabel*>(q.columnLines[2])->setText(longText + longText + longText);
       }},
      {"narrower", [](Pair& q) { q.width = 260; }},
      {"wider", [](Pair& q) { q.width = 700; }},
      {"the last taken", [](Pair& q) { q.remove(static_cast<int>(q.boxLines.size()) - 1); }},
  };
  // The steps share one Pair, so each starts from what the earlier ones left, and their order
  // matters.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply(p);
    p.fit();
    ASSERT_EQ(p.column->count(), static_cast<int>(p.columnLines.size()));
    EXPECT_EQ(p.column->totalHeightForWidth(p.width), p.box->totalHeightForWidth(p.width));
    EXPECT_EQ(p.column->totalMinimumSize().width(), p.box->totalMinimumSize().width());
    for (std::size_t i = 0; i < p.boxLines.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(p.columnLines[i]->isVisible(), p.boxLines[i]->isVisible());
      // A hidden line takes no part in the layout, so its geometry may be stale.
      if (!p.boxLines[i]->isVisible()) continue;
      EXPECT_EQ(p.columnLines[i]->geometry(), p.boxLines[i]->geometry());
      EXPECT_EQ(p.column->itemAt(static_cast<int>(i))->widget(), p.columnLines[i]);
    }
  }
}

// A line added at the end of hundreds is the only one given a geometry;
// the lines above keep theirs.
TEST(AppendingColumnLayout, ALineAddedAtTheEndIsTheOnlyOnePlaced) {
  keldrin::test::qtApp();
  QWidget host;
  auto* column = new AppendingColumnLayout(&host);
  column->setSpacing(10);
  std::vector<QLabel*> lines;
  for (int i = 0; i < 300; ++i) {
    auto* label = new QLabel(QStringLiteral("line %1 of an ordinary length, wrapped where it must").arg(i));
    label->setWordWrap(true);
    column->addWidget(label);
    lines.push_back(label);
  }
  host.resize(400, 300);
  host.show();
  host.resize(400, column->totalHeightForWidth(400));
  settle();
  // Read after settling, so the first placement of the 300 lines is not counted.
  const std::uint64_t before = column->geometriesSet();
  const QRect last = lines.back()->geometry();
  auto* added = new QLabel(QStringLiteral("the new line"));
  column->addWidget(added);
  settle();
  // The taller host brings another layout pass, and the count below covers it too.
  host.resize(400, column->totalHeightForWidth(400));
  settle();
  EXPECT_EQ(column->geometriesSet() - before, 1u);
  // QRect::bottom() is the last row inside the rectangle: a line at top 0, 20 high, has bottom 19,
  // so the next starts at 19 + 1 + 10 = 30.
  EXPECT_EQ(added->geometry().top(), last.bottom() + 1 + 10);
  EXPECT_EQ(lines.back()->geometry(), last);
  EXPECT_TRUE(added->isVisible());
}

}  // namespace
