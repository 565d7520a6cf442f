// The thread's list model, its painted delegate and view: rows are laid out
// once per width, buttons are found where they are painted.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QHelpEvent>
#include <QSignalSpy>
#include <QToolTip>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

#include "desktop/pages/chats/chats_thread_delegate.h"
#include "desktop/pages/chats/chats_thread_model.h"
#include "desktop/pages/chats/chats_thread_view.h"
#include "desktop/widgets/run_wrapping_label.h"

namespace {

using tandrel::desktop::BubbleAction;
using tandrel::desktop::ChatsThreadModel;
using tandrel::desktop::ChatsThreadView;
using tandrel::desktop::TakeBack;
using tandrel::desktop::Theme;
using tandrel::desktop::ThreadItem;
using tandrel::desktop::ThreadItemKind;
using tandrel::desktop::UiTextSize;

ThreadItem bubble(int n, bool incoming = true) {
  ThreadItem item;
  item.kind = ThreadItemKind::bubble;
  item.key = QStringLiteral("line %1").arg(n);
  item.html = QStringLiteral("Message number %1 with a few words to wrap").arg(n);
  item.footer = QStringLiteral("12:%1 · FSQ").arg(n % 60, 2, 10, QLatin1Char('0'));
  item.tip = QStringLiteral("footer tip %1").arg(n);
  item.searchText = item.html + u' ' + item.footer;
  item.accessibleName = incoming ? QStringLiteral("Received message") : QStringLiteral("Sent message");
  item.rowId = "row" + std::to_string(n);
  item.incoming = incoming;
  return item;
}

std::vector<ThreadItem> bubbles(int from, int count) {
  std::vector<ThreadItem> items;
  for (int i = from; i < from + count; ++i) items.push_back(bubble(i, i % 2 == 0));
  return items;
}

struct Shown {
  ChatsThreadModel model;
  ChatsThreadView view{&model, tandrel::desktop::threadLookFor(Theme::Dark, UiTextSize::Normal)};
  Shown() {
    view.resize(600, 400);
    view.show();
    QApplication::processEvents();
  }
  void settle() {
    // The view lays its rows out on a zero timer.
    view.doItemsLayout();
    QApplication::processEvents();
  }
  std::uint64_t layouts() const { return view.threadDelegate()->layoutsMade(); }
};

TEST(ChatsThreadView, EachRowIsLaidOutOncePerWidthAndContent) {
  Shown s;
  s.model.appendItems(bubbles(0, 300));
  s.settle();
  s.view.scrollToBottom();
  s.settle();
  // Every row is asked its size, and again once the scroll bar narrows the
  // viewport; each is laid out once per width however often asked.
  const std::uint64_t first = s.layouts();
  EXPECT_TRUE(first == 300u || first == 600u) << first;

  // A new message: one row in, one layout.
  s.model.appendItems(bubbles(300, 1));
  s.settle();
  s.view.scrollToBottom();
  s.settle();
  EXPECT_EQ(s.layouts(), first + 1);

  // A search hides rows: nothing is laid out again.
  for (int i = 0; i < s.model.rowCount(); i += 3) s.view.setRowHidden(i, true);
  s.settle();
  for (int i = 0; i < s.model.rowCount(); i += 3) s.view.setRowHidden(i, false);
  s.settle();
  EXPECT_EQ(s.layouts(), first + 1);

  // A changed row is laid out again, alone.
  ThreadItem changed = bubble(150);
  changed.footer += QStringLiteral(" · Ack");
  changed.key += QStringLiteral("|Ack");  // a changed line has a new key
  s.model.replaceItem(150, changed);
  s.settle();
  s.view.scrollTo(s.model.index(150));
  s.settle();
  EXPECT_EQ(s.layouts(), first + 2);

  // Rows taken out are forgotten; the others keep their layout.
  s.model.removeItems(0, 100);
  s.settle();
  EXPECT_EQ(s.view.threadDelegate()->rowsKept(), 201u);
  EXPECT_EQ(s.layouts(), first + 2);

  // Another width lays every row out once more.
  s.view.resize(420, 400);
  s.settle();
  EXPECT_EQ(s.layouts(), first + 2 + 201);
}

// Rows taken out and put in again with the same keys, as a search does with
// the lines it shows, are measured from what the first rows measured and
// paint as they did.
TEST(ChatsThreadView, ARowPutInAgainIsMeasuredOnceAndPaintsAsBefore) {
  const auto rows = [] {
    std::vector<ThreadItem> items;
    ThreadItem heading;
    heading.kind = ThreadItemKind::dayHeading;
    heading.html = heading.key = heading.searchText = QStringLiteral("Monday 3 March");
    items.push_back(heading);
    ThreadItem note;
    note.kind = ThreadItemKind::systemLine;
    note.key = QStringLiteral("note");
    note.html = QStringLiteral("<span style='color:#8b949e'>Automatic presence from K1ABC ×4 · last 12:03</span>");
    items.push_back(note);
    for (int i = 0; i < 12; ++i) {
      ThreadItem item = bubble(i, i % 2 == 0);
      if (i % 3 == 0) item.html += QStringLiteral("<br>and a second line long enough to wrap in the bubble, twice or more "
                                                 "at this width: the net meets at eight, bring the new antenna "
                                                 "and the long coax for the field day tower");
      if (i == 4) item.receipt = QStringLiteral("Ack");
      if (i == 5) item.cancellable = true;
      if (i == 7) item.onAir = true;
      if (i == 8) item.footer.clear();
      items.push_back(item);
    }
    return items;
  };
  Shown s;
  s.view.resize(600, 900);
  s.model.appendItems(rows());
  s.settle();
  const QImage before = s.view.grab().toImage();
  const std::uint64_t layouts = s.layouts();
  EXPECT_GE(layouts, 14u);
  s.model.clear();
  s.settle();
  s.model.appendItems(rows());
  s.settle();
  EXPECT_EQ(s.layouts(), layouts);
  const QImage after = s.view.grab().toImage();
  after.save(QDir::current().filePath(QStringLiteral("chats_thread_view_measured_again.png")));
  ASSERT_EQ(after.size(), before.size());
  int differ = 0;
  for (int y = 0; y < after.height(); ++y)
    for (int x = 0; x < after.width(); ++x) differ += after.pixel(x, y) != before.pixel(x, y) ? 1 : 0;
  EXPECT_EQ(differ, 0);
}

TEST(ChatsThreadView, ABubbleShowsTheButtonsItsLineCalls) {
  struct Case {
    const char* what;
    bool incoming, form, attachment, cancellable, onAir, fileWaiting;
    int assurance;
    std::vector<BubbleAction> actions;
    TakeBack takeBack;
    QString deleteTip;
  };
  const QString deleteTip = QStringLiteral("Delete this message");
  const QString discardTip =
      QStringLiteral("Discard — throw this unverified message away (recoverable from Deleted)");
  const std::vector<Case> cases = {
      {"plain received", true, false, false, false, false, false, 0, {BubbleAction::remove}, TakeBack::none,
       deleteTip},
      {"form", true, true, true, false, false, false, 0,
       {BubbleAction::print, BubbleAction::saveForm, BubbleAction::remove}, TakeBack::none, deleteTip},
      {"inline file", true, false, true, false, false, false, 0, {BubbleAction::saveFile, BubbleAction::remove},
       TakeBack::none, deleteTip},
      {"review", true, false, false, false, false, false, 1, {BubbleAction::approve, BubbleAction::remove},
       TakeBack::none, discardTip},
      {"watch", true, false, false, false, false, false, 2, {BubbleAction::approve, BubbleAction::remove},
       TakeBack::none, discardTip},
      {"sent review flag is not a verdict", false, false, false, false, false, false, 1, {BubbleAction::remove},
       TakeBack::none, deleteTip},
      {"queued", false, false, false, true, false, false, 0, {BubbleAction::remove}, TakeBack::cancel, deleteTip},
      {"keyed", false, false, false, false, true, false, 0, {BubbleAction::remove}, TakeBack::onAir, deleteTip},
      {"queued file", false, false, false, true, false, true, 0, {BubbleAction::remove}, TakeBack::cancel,
       deleteTip},
  };
  Shown s;
  std::vector<ThreadItem> items;
  std::vector<std::pair<std::size_t, BubbleAction>> acted;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ThreadItem item = bubble(static_cast<int>(i), c.incoming);
    item.hasForm = c.form;
    item.hasAttachment = c.attachment;
    item.cancellable = c.cancellable;
    item.onAir = c.onAir;
    item.fileWaiting = c.fileWaiting;
    item.assurance = c.assurance;
    item.act = [&acted, i](BubbleAction action) { acted.emplace_back(i, action); };
    items.push_back(item);
  }
  s.model.appendItems(items);
  s.settle();
  QSignalSpy clicked(&s.view, &ChatsThreadView::actionTriggered);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const int row = static_cast<int>(i);
    s.view.scrollTo(s.model.index(row));
    s.settle();
    const auto& places = s.view.threadDelegate()->places(s.model.index(row));
    ASSERT_EQ(places.buttons.size(), c.actions.size());
    EXPECT_EQ(static_cast<TakeBack>(s.model.index(row).data(ChatsThreadModel::TakeBackRole).toInt()), c.takeBack);
    EXPECT_EQ(places.takeBack.isEmpty(), c.takeBack == TakeBack::none);
    for (std::size_t b = 0; b < c.actions.size(); ++b) {
      EXPECT_EQ(places.buttons[b].first, c.actions[b]);
      // Each button lies inside its bubble, after the one before it.
      EXPECT_TRUE(places.bubble.contains(places.buttons[b].second));
      if (b) {
        EXPECT_GT(places.buttons[b].second.left(), places.buttons[b - 1].second.right());
      }
      clicked.clear();
      acted.clear();
      QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {},
                        s.view.partRect(row, places.buttons[b].second).center());
      ASSERT_EQ(clicked.count(), 1);
      ASSERT_EQ(acted.size(), 1u);
      EXPECT_EQ(acted[0], std::make_pair(i, c.actions[b]));
      EXPECT_EQ(clicked.at(0).at(0).toInt(), row);
      EXPECT_EQ(clicked.at(0).at(1).value<BubbleAction>(), c.actions[b]);
    }
    EXPECT_EQ(s.view.threadDelegate()->tipAt(s.model.index(row), places.buttons.back().second.center()),
              c.deleteTip);
    if (c.takeBack == TakeBack::cancel) {
      clicked.clear();
      QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, s.view.partRect(row, places.takeBack).center());
      ASSERT_EQ(clicked.count(), 1);
      EXPECT_EQ(clicked.at(0).at(1).value<BubbleAction>(), BubbleAction::cancel);
      EXPECT_EQ(s.view.threadDelegate()->tipAt(s.model.index(row), places.takeBack.center()),
                c.fileWaiting ? QStringLiteral("Cancel this file. If its offer already went out, a short ABORT "
                                               "tells the other station to stop waiting for it.")
                              : QStringLiteral("Take this back before the radio keys."));
    } else if (c.takeBack == TakeBack::onAir) {
      EXPECT_EQ(s.view.threadDelegate()->tipAt(s.model.index(row), places.takeBack.center()),
                QStringLiteral("It is on the air now and can't be taken back."));
    }
    // The tool tip shown where the pointer rests on the delete button.
    {
      const QPoint at = s.view.partRect(row, places.buttons.back().second).center();
      QHelpEvent help(QEvent::ToolTip, at, s.view.viewport()->mapToGlobal(at));
      QApplication::sendEvent(s.view.viewport(), &help);
      EXPECT_EQ(QToolTip::text(), c.deleteTip);
    }
    // A click on the body is no action, the footer answers with its tip.
    clicked.clear();
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, s.view.partRect(row, places.body).center());
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_EQ(s.view.threadDelegate()->tipAt(s.model.index(row), places.footer.center()), items[i].tip);
    // A received bubble stands at the left edge, a sent one at the right.
    if (c.incoming) {
      EXPECT_EQ(places.bubble.left(), 18);
    } else {
      EXPECT_EQ(places.bubble.right(), s.view.viewport()->width() - 1 - 18);
    }
  }
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(s.view.grab().save(QDir(dir).filePath("chats_thread_view_buttons.png")));
}

// A press on a bubble's text puts a selectable label over it: the text is
// selected and copied as it came (without the break points long runs get),
// and only one body at a time is a label.
TEST(ChatsThreadView, ABubblesTextIsSelectedAndCopiedWhereItIsPainted) {
  Shown s;
  ThreadItem item = bubble(1);
  const QString run(60, u'k');
  item.html = QStringLiteral("see ") + run + QStringLiteral(" end");
  item.bodyDescription = QStringLiteral("Received. 12:01 · FSQ");
  s.model.appendItems({bubble(0), item});
  s.settle();
  auto pressBody = [&s](int row) {
    const auto& places = s.view.threadDelegate()->places(s.model.index(row));
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {},
                      s.view.partRect(row, places.body).topLeft() + QPoint(2, 4));
    return s.view.partRect(row, places.body);
  };
  EXPECT_EQ(s.view.selectableBody(), nullptr);
  const QRect second = pressBody(1);
  auto* body = dynamic_cast<tandrel::desktop::RunWrappingLabel*>(s.view.selectableBody());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->objectName(), QStringLiteral("bubbleBody"));
  EXPECT_EQ(body->geometry(), second);
  EXPECT_EQ(body->body(), item.html);
  EXPECT_NE(body->text(), item.html);  // drawn with break points in the run
  EXPECT_EQ(body->accessibleName(), QStringLiteral("Received message"));
  EXPECT_EQ(body->accessibleDescription(), item.bodyDescription);
  QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), item.html);
  // A press on another bubble's text moves the label there.
  const QRect first = pressBody(0);
  ASSERT_NE(s.view.selectableBody(), nullptr);
  EXPECT_EQ(s.view.selectableBody()->geometry(), first);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed label goes
  EXPECT_EQ(s.view.findChildren<QLabel*>(QStringLiteral("bubbleBody")).size(), 1);
  // The row's text changes under the label: the label shows the new text.
  ThreadItem changed = bubble(0);
  changed.html = QStringLiteral("changed text");
  s.model.replaceItem(0, changed);
  s.settle();
  auto* shown = dynamic_cast<tandrel::desktop::RunWrappingLabel*>(s.view.selectableBody());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->body(), changed.html);
}

TEST(ChatsThreadView, RowsAnswerWhatTheThreadReadsThroughTheirRoles) {
  ChatsThreadModel model;
  ThreadItem heading;
  heading.kind = ThreadItemKind::dayHeading;
  heading.key = heading.html = heading.searchText = QStringLiteral("Today");
  ThreadItem sent = bubble(1, false);
  sent.receipt = QStringLiteral("Ack");
  sent.accessibleDescription = QStringLiteral("12:01 · FSQ Ack");
  model.appendItems({heading, sent});
  ASSERT_EQ(model.rowCount(), 2);
  const QModelIndex h = model.index(0);
  const QModelIndex b = model.index(1);
  EXPECT_EQ(h.data(ChatsThreadModel::KindRole).toInt(), static_cast<int>(ThreadItemKind::dayHeading));
  EXPECT_TRUE(h.data(ChatsThreadModel::ActionsRole).toList().isEmpty());
  EXPECT_EQ(b.data(Qt::AccessibleTextRole).toString(), QStringLiteral("Sent message"));
  EXPECT_EQ(b.data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("12:01 · FSQ Ack"));
  EXPECT_EQ(b.data(Qt::ToolTipRole).toString(), sent.tip);
  EXPECT_EQ(b.data(Qt::DisplayRole).toString(), sent.searchText);
  EXPECT_EQ(b.data(ChatsThreadModel::ReceiptRole).toString(), QStringLiteral("Ack"));
  EXPECT_EQ(b.data(ChatsThreadModel::RowIdRole).toString(), QStringLiteral("row1"));
  EXPECT_FALSE(b.data(ChatsThreadModel::IncomingRole).toBool());
  // Replacing a row gives it a new number; its neighbour keeps its own.
  const auto before = b.data(ChatsThreadModel::UidRole).toULongLong();
  const auto headingUid = h.data(ChatsThreadModel::UidRole).toULongLong();
  QSignalSpy dropped(&model, &ChatsThreadModel::uidsDropped);
  model.replaceItem(1, bubble(2, false));
  EXPECT_NE(model.index(1).data(ChatsThreadModel::UidRole).toULongLong(), before);
  EXPECT_EQ(model.index(0).data(ChatsThreadModel::UidRole).toULongLong(), headingUid);
  ASSERT_EQ(dropped.count(), 1);
  model.keepFirst(1);
  EXPECT_EQ(model.rowCount(), 1);
  ASSERT_EQ(dropped.count(), 2);
}

// The painted buttons are the keyboard's too: Tab and Backtab walk them in
// the order they stand, over rows that are not bubbles or are hidden, from
// the rows in sight, bringing each into sight; Space, Enter and Return press
// the focused one, which is painted in the focus colour while the view has
// the focus; past the last (or first) button the focus leaves the view.
TEST(ChatsThreadView, TheKeyboardWalksAndPressesTheBubblesButtons) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* before = new QLineEdit(&window);
  ChatsThreadModel model;
  auto* view = new ChatsThreadView(&model, tandrel::desktop::threadLookFor(Theme::Dark, UiTextSize::Normal), &window);
  auto* after = new QLineEdit(&window);
  layout->addWidget(before);
  layout->addWidget(view);
  layout->addWidget(after);
  window.resize(600, 420);

  std::vector<std::pair<int, BubbleAction>> acted;
  auto acting = [&acted](ThreadItem item, int row) {
    item.act = [&acted, row](BubbleAction action) { acted.emplace_back(row, action); };
    return item;
  };
  ThreadItem heading;
  heading.kind = ThreadItemKind::dayHeading;
  heading.key = heading.html = heading.searchText = QStringLiteral("Today");
  ThreadItem system;
  system.kind = ThreadItemKind::systemLine;
  system.key = system.html = system.searchText = QStringLiteral("A note");
  ThreadItem queued = bubble(2, false);
  queued.cancellable = true;
  ThreadItem form = bubble(3);
  form.hasForm = true;
  ThreadItem review = bubble(5);
  review.assurance = 1;
  std::vector<ThreadItem> items{heading, acting(bubble(1), 1), system, acting(queued, 3), acting(form, 4),
                                acting(bubble(4), 5), acting(review, 6)};
  // Thirty more below, out of sight until walked to.
  for (int n = 0; n < 30; ++n) items.push_back(acting(bubble(10 + n), 7 + n));
  model.appendItems(items);
  view->setRowHidden(5, true);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  view->doItemsLayout();
  QApplication::processEvents();

  using Step = std::pair<int, BubbleAction>;
  const std::vector<Step> walk = {{1, BubbleAction::remove},   {3, BubbleAction::cancel},
                                  {3, BubbleAction::remove},   {4, BubbleAction::print},
                                  {4, BubbleAction::saveForm}, {4, BubbleAction::remove},
                                  {6, BubbleAction::approve},  {6, BubbleAction::remove}};
  const QColor focusInk = view->threadDelegate()->look().focus;
  auto focused = [view]() -> Step {
    const auto& at = view->focusedButton();
    return {at.row.isValid() ? at.row.row() : -1, at.action};
  };
  auto place = [view](const Step& step) {
    const auto& places = view->threadDelegate()->places(view->threadModel()->index(step.first));
    if (step.second == BubbleAction::cancel) return view->partRect(step.first, places.takeBack);
    for (const auto& [action, rect] : places.buttons)
      if (action == step.second) return view->partRect(step.first, rect);
    return QRect();
  };
  // A corner of the button: the glyph does not reach it, the focus colour does.
  auto paintedFocused = [view, &place, &focusInk](const Step& step) {
    const QImage shot = view->viewport()->grab().toImage();
    const QRect rect = place(step);
    return shot.pixelColor(rect.topLeft() + QPoint(1, 1)) == focusInk;
  };
  const std::vector<int> keys = {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter};

  before->setFocus(Qt::OtherFocusReason);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "forward step " << i);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(view->hasFocus());
    EXPECT_EQ(focused(), walk[i]);
    // Assistive tools follow the current row and read its name.
    EXPECT_EQ(view->currentIndex().row(), walk[i].first);
    EXPECT_TRUE(view->viewport()->rect().contains(place(walk[i])));
    EXPECT_TRUE(paintedFocused(walk[i]));
    if (walk[i] == Step(4, BubbleAction::saveForm)) {
      const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
      EXPECT_TRUE(view->grab().save(QDir(dir).filePath("chats_thread_view_focus.png")));
    }
    acted.clear();
    QTest::keyClick(view, static_cast<Qt::Key>(keys[i % keys.size()]));
    ASSERT_EQ(acted.size(), 1u);
    EXPECT_EQ(acted[0], walk[i]);
  }
  // Past the rows above, the walk goes on below, each button scrolled into sight.
  const int scrolledFrom = view->verticalScrollBar()->value();
  for (int n = 0; n < 30; ++n) {
    QTest::keyClick(view, Qt::Key_Tab);
    ASSERT_EQ(focused(), Step(7 + n, BubbleAction::remove));
    ASSERT_TRUE(view->viewport()->rect().contains(place(focused())));
  }
  EXPECT_GT(view->verticalScrollBar()->value(), scrolledFrom);
  const Step last = focused();
  QTest::keyClick(view, Qt::Key_Tab);
  EXPECT_TRUE(after->hasFocus());
  EXPECT_EQ(focused().first, -1);
  EXPECT_FALSE(paintedFocused(last));
  acted.clear();
  QTest::keyClick(after, Qt::Key_Space);
  EXPECT_TRUE(acted.empty());

  // Coming back from below starts at the last button in sight.
  QTest::keyClick(after, Qt::Key_Backtab);
  ASSERT_TRUE(view->hasFocus());
  EXPECT_EQ(focused(), last);
  for (int n = 29; n-- > 0;) {
    QTest::keyClick(view, Qt::Key_Backtab);
    ASSERT_EQ(focused(), Step(7 + n, BubbleAction::remove));
  }
  for (std::size_t i = walk.size(); i-- > 0;) {
    SCOPED_TRACE(testing::Message() << "backward step " << i);
    QTest::keyClick(view, Qt::Key_Backtab);
    EXPECT_EQ(focused(), walk[i]);
    EXPECT_TRUE(view->viewport()->rect().contains(place(walk[i])));
    EXPECT_TRUE(paintedFocused(walk[i]));
  }
  QTest::keyClick(view, Qt::Key_Backtab);
  EXPECT_TRUE(before->hasFocus());

  // Coming in again from above starts at the first button in sight.
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  QApplication::processEvents();
  QTest::keyClick(before, Qt::Key_Tab);
  ASSERT_TRUE(view->hasFocus());
  const Step entered = focused();
  EXPECT_GT(entered.first, 7);
  EXPECT_TRUE(view->viewport()->rect().contains(place(entered)));
  // A button whose row is gone is no longer pressed.
  acted.clear();
  model.removeItems(entered.first, 1);
  QTest::keyClick(view, Qt::Key_Space);
  EXPECT_TRUE(acted.empty());
}

}  // namespace
