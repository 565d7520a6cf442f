// Scroll following on a real X server: the test runs itself again under
// xvfb-run with the xcb platform, and the child does the scrolling.

#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/desktop/pages/common/xvfb_rerun.h"

#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using tandrel::desktop::ChatsPage;

constexpr const char* kChild = "KELDRIN_CHATS_XVFB_CHILD";

// Lets the page's deferred scroll restores run (they wait 0 and 250 ms).
void settle() {
  QEventLoop loop;
  QTimer::singleShot(400, &loop, &QEventLoop::quit);
  loop.exec();
}

void scrollFollowing() {
  ChatsHub h;
  for (int i = 0; i < 60; ++i) h.add(chatRow("m" + std::to_string(i), 1'780'000'000'000 + i * 1000, "w1aw", "ab1cd", "line"));
  ChatsPage& page = h.makePage();
  page.testAssumeRadioRunning(true);  // the compose box takes the focus only while it can send
  page.show();
  page.openChat("w1aw");
  settle();
  auto* scroll = chatsChild<QAbstractScrollArea>(page, "threadScroll");
  auto* newest = chatsChild<QPushButton>(page, "chatNewestButton");
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());  // a first opening follows the newest line
  EXPECT_FALSE(newest->isVisible());
  // New lines while following: the view stays at the end.
  h.add(chatRow("m60", 1'780'000'100'000, "w1aw", "ab1cd", "newer"));
  page.refresh();
  settle();
  EXPECT_EQ(bar->value(), bar->maximum());
  // The operator scrolls up: the view stays there when more arrives, and the
  // Newest button offers the way back.
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  const int kept = bar->value();
  ASSERT_LT(kept, bar->maximum() - 10);
  EXPECT_TRUE(newest->isVisible());
  h.add(chatRow("m61", 1'780'000'200'000, "w1aw", "ab1cd", "newest"));
  page.refresh();
  settle();
  EXPECT_EQ(bar->value(), kept);
  EXPECT_TRUE(newest->isVisible());
  newest->click();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_FALSE(newest->isVisible());
  EXPECT_EQ(page.focusWidget(), chatsChild<QLineEdit>(page, "composeInput"));
  // Away and back: the conversation left at its end opens at its end.
  page.openChat("allcall");
  page.openChat("w1aw");
  settle();
  EXPECT_EQ(bar->value(), bar->maximum());
}

// Runs this test again as a child under xvfb-run with the xcb platform.
void runUnderXvfb(const char* test) {
  keldrin::test::chatsApp();
  keldrin::test::rerunUnderXvfb(kChild, (std::string("ChatsXvfb.") + test).c_str());
}

// Escape in the search box clears it first; the next Escape disarms an
// armed action.
void escapeInTheSearchBox() {
  ChatsHub h;
  tandrel::desktop::AppSettings().setValue("chats/routes", QStringList{"w1aw|fsq|n0call"});
  ChatsPage& page = h.makePage();
  page.show();
  page.activateWindow();
  page.openChat("w1aw");
  settle();
  EXPECT_EQ(chatsChild<tandrel::desktop::CompactTextButton>(page, "routeChip")->text(), "Route: via N0CALL ▾");
  QMetaObject::invokeMethod(&page, "testArmMailboxRead");
  auto* search = chatsChild<QLineEdit>(page, "chatSearch");
  auto* send = chatsChild<QPushButton>(page, "sendButton");
  ASSERT_EQ(send->text(), "Ask");
  search->setFocus();
  QTest::keyClicks(search, "w1");
  settle();
  ASSERT_EQ(search->text(), "w1");
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_EQ(search->text(), "");
  EXPECT_EQ(send->text(), "Ask");  // the first Escape only cleared the search
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_EQ(send->text(), "Send");
}

TEST(ChatsXvfb, ScrollFollowingAndTheNewestButton) {
  if (qEnvironmentVariableIsSet(kChild)) {
    scrollFollowing();
    return;
  }
  runUnderXvfb("ScrollFollowingAndTheNewestButton");
}

TEST(ChatsXvfb, EscapeInTheSearchBoxFirst) {
  if (qEnvironmentVariableIsSet(kChild)) {
    escapeInTheSearchBox();
    return;
  }
  runUnderXvfb("EscapeInTheSearchBoxFirst");
}

}  // namespace
