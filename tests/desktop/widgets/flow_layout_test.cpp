/*
 * Checks a wrapping row layout and a word-wrapped note label by giving them known sizes and
 * comparing the results with numbers worked out by hand. The layout tests fill a FlowLayout with
 * stub items or plain widgets, ask it for heights and hints, call setGeometry and read back the
 * rectangle that each item was given. A counter bumped by the stub's destructor shows who deletes
 * what. The note tests resize a real label and look at its minimum height, or at the LayoutRequest
 * events that reach its parent.
 */
#include "desktop/widgets/flow_layout.h"

#include <QApplication>
#include <QResizeEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "desktop/widgets/wrapped_note.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace {

using tandrel::desktop::FlowLayout;
using tandrel::desktop::WrappedNote;

// A layout item of fixed hints that remembers where it was put.
class FlowTestItem : public QLayoutItem {
 public:
  // When a counter is passed it must outlive the item, because the destructor writes through the
  // pointer.
  FlowTestItem(QSize hint, QSize minimum = QSize(0, 0), std::function<int(int)> hfw = {}, int* deleted = nullptr)
      : hint_(hint), minimum_(minimum), hfw_(std::move(hfw)), deleted_(deleted) {}
  ~FlowTestItem() override {
    if (deleted_) ++*deleted_;
  }
  QSize sizeHint() const override { return hint_; }
  QSize minimumSize() const override { return minimum_; }
  QSize maximumSize() const override { return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX}; }
  Qt::Orientations expandingDirections() const override { return {}; }
  void setGeometry(const QRect& r) override { geometry_ = r; }
  QRect geometry() const override { return geometry_; }
  bool isEmpty() const override { return false; }
  // Only an item built with a function claims height-for-width; the others answer -1 below, Qt's
  // value for a height that does not depend on the width.
  bool hasHeightForWidth() const override { return bool(hfw_); }
  int heightForWidth(int w) const override { return hfw_ ? hfw_(w) : -1; }

 private:
  QSize hint_;
  QSize minimum_;
  std::function<int(int)> hfw_;
  int* deleted_;
  QRect geometry_;
};

// The host is declared before flow because members are built in that order and the initialiser
// hands &host to the layout. Items passed to add() belong to the layout from then on, so a test
// keeps the returned pointer just to read the geometry.
struct FlowFixture {
  FlowFixture(int h, int v) : flow(new FlowLayout(&host, h, v)) {}
  FlowTestItem* add(QSize hint, QSize minimum = QSize(0, 0), std::function<int(int)> hfw = {}) {
    auto* item = new FlowTestItem(hint, minimum, std::move(hfw));
    flow->addItem(item);
    return item;
  }
  QWidget host;
  FlowLayout* flow;
};

TEST(FlowLayout, WrapsRowsAndCentresItemsInThem) {
  keldrin::test::qtApp();
  struct Case {
    int width;
    std::vector<QSize> hints;
    std::vector<QRect> placed;
    int height;  // heightForWidth
  };
  // With gaps of 18 across and 6 down, three 100-pixel items need 100 + 18 + 100 + 18 + 100 = 336
  // pixels. In the last case 100 + 18 + 60 = 178 fits in 200 but 50 more does not; the row is 31
  // high, the 20-pixel item sits (31 - 20) / 2 = 5 down, and the next row starts at 31 + 6 = 37.
  const std::vector<Case> cases = {
      // Three 100-pixel buttons in 300 pixels: two share the first row.
      {300, {{100, 20}, {100, 20}, {100, 20}}, {{0, 0, 100, 20}, {118, 0, 100, 20}, {0, 26, 100, 20}}, 46},
      // Exactly filling the width keeps the last on the row; one pixel less wraps it.
      {336, {{100, 20}, {100, 20}, {100, 20}}, {{0, 0, 100, 20}, {118, 0, 100, 20}, {236, 0, 100, 20}}, 20},
      {335, {{100, 20}, {100, 20}, {100, 20}}, {{0, 0, 100, 20}, {118, 0, 100, 20}, {0, 26, 100, 20}}, 46},
      // Heights 20 and 30 in one row: the shorter sits 5 pixels down.
      {300, {{100, 20}, {100, 30}}, {{0, 5, 100, 20}, {118, 0, 100, 30}}, 30},
      // The row height is the tallest item's, the next row starts below it.
      {200, {{100, 20}, {60, 31}, {50, 10}}, {{0, 5, 100, 20}, {118, 0, 60, 31}, {0, 37, 50, 10}}, 47},
  };
  for (const Case& c : cases) {
    FlowFixture f(18, 6);
    std::vector<FlowTestItem*> items;
    for (const QSize& hint : c.hints) items.push_back(f.add(hint));
    // The height is asked before any geometry is set, so it has to come from the width argument
    // alone. The 500 pixels given next are more than any case needs and must not stretch or spread
    // the rows.
    EXPECT_EQ(f.flow->heightForWidth(c.width), c.height) << c.width;
    f.flow->setGeometry(QRect(0, 0, c.width, 500));
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->geometry(), c.placed[i]) << c.width << " #" << i;
  }
}

TEST(FlowLayout, ItemWiderThanTheRowGetsItsOwnRow) {
  keldrin::test::qtApp();
  {
    FlowFixture f(18, 6);
    FlowTestItem* before = f.add({100, 20});
    // A hint of 400 cannot fit in 300, but the minimum of 50 lets the item shrink to the full row
    // width. It starts at 20 + 6 = 26.
    FlowTestItem* wide = f.add({400, 20}, {50, 10});
    f.flow->setGeometry(QRect(0, 0, 300, 100));
    EXPECT_EQ(before->geometry(), QRect(0, 0, 100, 20));
    EXPECT_EQ(wide->geometry(), QRect(0, 26, 300, 20));
  }
  {
    FlowFixture f(18, 6);
    // The item is first in the layout, so being too wide must not leave an empty row above it: y
    // stays 0.
    FlowTestItem* wide = f.add({400, 20}, {350, 10});
    f.flow->setGeometry(QRect(0, 0, 300, 100));
    EXPECT_EQ(wide->geometry(), QRect(0, 0, 350, 20));  // overflows rather than shrink below its minimum
  }
}

TEST(FlowLayout, HeightForWidthItemsAndMargins) {
  keldrin::test::qtApp();
  FlowFixture f(10, 4);
  f.flow->setContentsMargins(5, 6, 7, 8);
  // An item whose height follows its width, like a wrapped label.
  FlowTestItem* text = f.add({500, 10}, {40, 10}, [](int w) { return 6000 / w; });
  FlowTestItem* after = f.add({30, 12});
  // Inside the margins 300 - 12 = 288 pixels: the text takes them all.
  EXPECT_EQ(f.flow->heightForWidth(300), 6 + (6000 / 288) + 4 + 12 + 8);
  f.flow->setGeometry(QRect(0, 0, 300, 200));
  EXPECT_EQ(text->geometry(), QRect(5, 6, 288, 6000 / 288));
  EXPECT_EQ(after->geometry(), QRect(5, 6 + 6000 / 288 + 4, 30, 12));
  // The hint puts everything on a single row, 552 by 26 with the margins. The minimum below needs
  // just the widest minimum, 40, plus the side margins.
  EXPECT_EQ(f.flow->sizeHint(), QSize(5 + 500 + 10 + 30 + 7, 6 + 12 + 8));
  EXPECT_EQ(f.flow->minimumSize(), QSize(5 + 40 + 7, 6 + 10 + 8));
}

TEST(FlowLayout, EmptyAndHiddenItemsTakeNoRoom) {
  keldrin::test::qtApp();
  FlowFixture empty(18, 6);
  EXPECT_EQ(empty.flow->heightForWidth(300), 0);
  EXPECT_EQ(empty.flow->sizeHint(), QSize(0, 0));
  EXPECT_TRUE(empty.flow->hasHeightForWidth());
  EXPECT_EQ(empty.flow->expandingDirections(), Qt::Orientations());

  QWidget host;
  auto* flow = new FlowLayout(&host, 18, 6);
  std::vector<QWidget*> boxes;
  for (int i = 0; i < 3; ++i) {
    auto* w = new QWidget(&host);
    w->setFixedSize(100, 20);
    flow->addWidget(w);
    boxes.push_back(w);
  }
  // Showing the host shows its children too, so the hide() that follows leaves the middle box as
  // the one hidden item.
  host.show();
  boxes[1]->hide();
  flow->setGeometry(QRect(0, 0, 300, 100));
  EXPECT_EQ(flow->count(), 3);  // hidden ones still count
  EXPECT_EQ(boxes[0]->geometry(), QRect(0, 0, 100, 20));
  // 118 is 100 + 18: the hidden box costs neither its width nor a second gap. The size hint agrees
  // with 100 + 18 + 100 = 218.
  EXPECT_EQ(boxes[2]->geometry(), QRect(118, 0, 100, 20));
  EXPECT_EQ(flow->sizeHint(), QSize(218, 20));
}

TEST(FlowLayout, OwnsItsItems) {
  keldrin::test::qtApp();
  int deleted = 0;
  QLayoutItem* taken = nullptr;
  {
    QWidget host;
    auto* flow = new FlowLayout(&host, 0, 0);
    for (int i = 0; i < 3; ++i) flow->addItem(new FlowTestItem({10, 10}, {}, {}, &deleted));
    // Qt walks a layout by raising the index until itemAt returns null, so an index out of range
    // has to give null rather than fail.
    EXPECT_EQ(flow->itemAt(-1), nullptr);
    EXPECT_EQ(flow->itemAt(3), nullptr);
    EXPECT_EQ(flow->takeAt(3), nullptr);
    // A taken item belongs to the caller. Leaving this block destroys the host, the layout and the
    // two items still in it, which is why the counter stands at 2 until the explicit delete.
    taken = flow->takeAt(1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(flow->count(), 2);
  }
  EXPECT_EQ(deleted, 2);
  delete taken;
  EXPECT_EQ(deleted, 3);
}

TEST(WrappedNote, MinimumHeightFollowsWidthAndText) {
  keldrin::test::qtApp();
  const QString words = QString("The rig stays on this frequency while the channel is busy. ").repeated(6);
  WrappedNote note(words);
  EXPECT_TRUE(note.wordWrap());
  note.resize(600, 10);
  const int wide = note.minimumSizeHint().height();
  note.resize(150, 10);
  const int narrow = note.minimumSizeHint().height();
  EXPECT_GT(narrow, wide);
  // The qualified call bypasses the override and gives the plain label's own minimum; the note
  // must answer the larger of that and the height its text needs at 150 pixels.
  EXPECT_EQ(narrow, std::max(note.QLabel::minimumSizeHint().height(), note.heightForWidth(150)));
  // Going back to the first width must give the first height again, so a height remembered from
  // 150 pixels would fail here.
  note.resize(600, 10);
  EXPECT_EQ(note.minimumSizeHint().height(), wide);
  // Only the text changes: the height is measured again.
  note.setText("Short.");
  EXPECT_LT(note.minimumSizeHint().height(), wide);
  // The preferred width stays large even for a single short word, so it does not follow the text.
  EXPECT_GE(note.sizeHint().width(), 1200);
}

TEST(WrappedNote, AsksForNewGeometryWhenItsHeightIsWrong) {
  keldrin::test::qtApp();
  // Counts the layout requests delivered to the watched widget. Returning false lets each event go
  // on to its receiver.
  struct LayoutRequests : QObject {
    int seen = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::LayoutRequest) ++seen;
      return false;
    }
  } requests;
  QWidget host;
  host.resize(400, 400);
  auto* note = new WrappedNote(QString("A note long enough to wrap onto several lines. ").repeated(5), &host);
  // The host has no layout, so the note keeps exactly the size set here and Qt posts the note's
  // geometry updates to the host as LayoutRequest events.
  note->setGeometry(0, 0, 200, 10);
  host.show();
  QApplication::processEvents();
  // The filter goes in after the events of the first showing have been handled, so those are not
  // counted.
  host.installEventFilter(&requests);
  const int needed = note->heightForWidth(200);
  note->resize(200, needed);
  QApplication::processEvents();
  EXPECT_EQ(requests.seen, 0);
  // At the needed height no request was due; at half of it the text no longer fits, and exactly
  // one must arrive.
  note->resize(200, needed / 2);
  QApplication::processEvents();
  EXPECT_EQ(requests.seen, 1);
}

}  // namespace
