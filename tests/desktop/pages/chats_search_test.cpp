// Typing in the search box narrows the conversation list and the thread.

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/desktop/pages/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using tandrel::desktop::ChatsPage;

// The search hides rows and does not remove them, so the count of items alone would not show its
// effect. The keys keep the order of the list.
QStringList shownKeys(ChatsPage& page) {
  auto* list = chatsChild<QListWidget>(page, "conversationList");
  QStringList keys;
  for (int i = 0; i < list->count(); ++i) {
    if (!list->isRowHidden(i)) keys << list->item(i)->data(Qt::UserRole).toString();
  }
  return keys;
}

int shownBubbles(ChatsPage& page) {
  auto* view = keldrin::test::chatsThreadView(page);
  // With the whole thread hidden no bubble counts as shown. isVisibleTo asks about the view in
  // relation to the page, whether or not the page itself is on screen.
  if (!view->isVisibleTo(&page)) return 0;
  return static_cast<int>(keldrin::test::chatsThreadTexts(page, "bubbleBody", true).size());
}

// The page shown with one conversation open.
ChatsPage& shownOn(ChatsHub& h, const char* peer) {
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat(QString::fromUtf8(peer));
  // Lets pending events run, so that a test does not look at a half-updated page.
  QApplication::processEvents();
  return page;
}

TEST(ChatsSearch, NarrowsTheListAndTheThread) {
  ChatsHub h;
  h.add(chatRow("s1", 1700000000000, "q1aaa", "ab1cd", "Net tonight at 8"));
  h.add(chatRow("s2", 1700000060000, "ab1cd", "q1aaa", "Roger, see you"));
  h.add(chatRow("s3", 1700000090000, "q2bbb", "ab1cd", "Antenna is up"));
  h.add(chatRow("s4", 1700000120000, "q3ccc", "allcall", "CQ from Q3CCC the NET"));
  ChatsPage& page = shownOn(h, "q1aaa");
  auto* search = chatsChild<QLineEdit>(page, "chatSearch");
  auto* none = chatsChild<QLabel>(page, "sysLine");
  // Taken before any typing, as the expected list for a search that is empty or just spaces.
  const QStringList all = shownKeys(page);
  ASSERT_EQ(shownBubbles(page), 2);
  struct Case {
    const char* typed;
    QStringList keys;
    int bubbles;  // of the open q1aaa thread
  };
  // A conversation stays listed if its name or one of its messages matches, while the bubbles are
  // counted in the open thread alone. "net" keeps "Net tonight at 8" but hides "Roger, see you",
  // so one bubble is left. "antenna" is found in another conversation, which leaves the open
  // thread with none.
  const std::vector<Case> cases = {
      {"   ", all, 2},
      {"net", {"allcall", "q1aaa"}, 1},  // case ignored; allcall holds the CQ
      {"ROGER", {"q1aaa"}, 1},
      {"q2b", {"q2bbb"}, 0},             // the station's name alone
      {"antenna", {"q2bbb"}, 0},
      {"FSQ-3", {"allcall", "q1aaa", "q2bbb"}, 2},  // only in the footers
      {"nowhere", {}, 0},
      {"", all, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    search->setText(QString::fromUtf8(c.typed));
    QApplication::processEvents();
    EXPECT_EQ(shownKeys(page), c.keys);
    EXPECT_EQ(shownBubbles(page), c.bubbles);
    // The notice appears exactly when no conversation is left, and it quotes the text as typed.
    EXPECT_EQ(none->isVisible(), c.keys.isEmpty());
    if (c.keys.isEmpty()) EXPECT_EQ(none->text(), QStringLiteral("No conversation mentions “%1”.").arg(c.typed));
  }
}

TEST(ChatsSearch, AChangedRowIsSearchedAfreshTheOthersFromTheCache) {
  ChatsHub h;
  h.add(chatRow("c1", 1700000000000, "q1aaa", "ab1cd", "first words"));
  h.add(chatRow("c2", 1700000060000, "q2bbb", "ab1cd", "other words"));
  ChatsPage& page = h.makePage();
  page.show();
  auto* search = chatsChild<QLineEdit>(page, "chatSearch");
  search->setText("first");
  EXPECT_EQ(shownKeys(page), QStringList{"q1aaa"});
  // The same id as before, so this replaces the first row and adds no second one.
  h.add(chatRow("c1", 1700000000000, "q1aaa", "ab1cd", "changed words"));
  h.add(chatRow("c3", 1700000090000, "q3ccc", "ab1cd", "first light"));
  page.refresh();
  // q1aaa must drop out, since its old text "first words" is gone; a stale cache entry would keep
  // it listed.
  EXPECT_EQ(shownKeys(page), QStringList{"q3ccc"});
  search->setText("words");
  // Finds the new text of the changed row and the untouched text of the other.
  EXPECT_EQ(shownKeys(page), QStringList({"q1aaa", "q2bbb"}));
}

}  // namespace

namespace {

// Typing on within a search filters the drawn thread; only starting and
// ending a search build it again.
TEST(ChatsSearch, KeystrokesWithinASearchDoNotRebuildTheThread) {
  ChatsHub h;
  h.add(chatRow("k1", 1700000000000, "q1aaa", "ab1cd", "Net tonight at 8"));
  h.add(chatRow("k2", 1700000060000, "ab1cd", "q1aaa", "Roger, see you at the net"));
  ChatsPage& page = shownOn(h, "q1aaa");
  auto* search = chatsChild<QLineEdit>(page, "chatSearch");
  const std::uint64_t before = page.testThreadRenders();
  // Two keystrokes, one rebuild: "n" starts the search and "e" only filters. Both messages contain
  // "ne", so both bubbles remain.
  QTest::keyClicks(search, "ne");
  EXPECT_EQ(page.testThreadRenders(), before + 1);  // the search started
  EXPECT_EQ(shownBubbles(page), 2);
  // The search is now "net ton", which only "Net tonight at 8" contains.
  QTest::keyClicks(search, "t ton");
  EXPECT_EQ(page.testThreadRenders(), before + 1);
  EXPECT_EQ(shownBubbles(page), 1);
  search->clear();
  EXPECT_EQ(page.testThreadRenders(), before + 2);  // and ended
  EXPECT_EQ(shownBubbles(page), 2);
}

}  // namespace

namespace {

// For comparing which conversations are shown without regard to their order, which can change when
// a new row arrives.
QStringList sorted(QStringList keys) {
  keys.sort();
  return keys;
}

// A refresh filters the list and the thread once, whether its build drew
// new lines or not, and shows what the search asks for.
TEST(ChatsSearch, ARefreshFiltersOnceWithTheSearchItFinds) {
  struct Case {
    const char* name;
    std::vector<const char*> typed;  // in turn, before the refresh
    const char* peer;                // of the row that arrives
    const char* body;
    QStringList keys;
    int bubbles;  // of the open q1aaa thread
  };
  const QStringList all = {"allcall", "q1aaa", "q2bbb", "q3ccc"};  // the CQ room is always listed
  // The two older q1aaa lines both contain "net", so a matching new line makes three bubbles and
  // "73 all" leaves two. In the cleared search the empty text comes last, so the refresh has to
  // show everything again.
  const std::vector<Case> cases = {
      {"a new line that matches", {"net"}, "q1aaa", "net moved to 9", {"q1aaa"}, 3},
      {"a new line that does not", {"net"}, "q1aaa", "73 all", {"q1aaa"}, 2},
      {"a match in another conversation", {"antenna"}, "q3ccc", "antenna down", {"q2bbb", "q3ccc"}, 0},
      {"a search cleared", {"net", ""}, "q1aaa", "73 all", all, 3},
      {"no search", {}, "q1aaa", "73 all", all, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatsHub h;
    h.add(chatRow("f1", 1700000000000, "q1aaa", "ab1cd", "Net tonight at 8"));
    h.add(chatRow("f2", 1700000060000, "ab1cd", "q1aaa", "Roger, see you at the net"));
    h.add(chatRow("f3", 1700000090000, "q2bbb", "ab1cd", "Antenna is up"));
    h.add(chatRow("f4", 1700000100000, "q3ccc", "ab1cd", "Hello"));
    ChatsPage& page = h.makePage();
    page.show();
    page.openChat("q1aaa");
    QApplication::processEvents();
    auto* search = chatsChild<QLineEdit>(page, "chatSearch");
    // An empty list types nothing, which gives the case without a search.
    for (const char* typed : c.typed) search->setText(QString::fromUtf8(typed));
    h.add(chatRow("f5", 1700000200000, c.peer, "ab1cd", c.body));
    // Read after the typing, which filters as well, so that the difference counts the refresh
    // alone.
    const std::uint64_t runs = page.testSearchFilterRuns();
    page.refresh();
    // One run more, no matter how many parts of the page the refresh touched.
    EXPECT_EQ(page.testSearchFilterRuns(), runs + 1);
    EXPECT_EQ(sorted(shownKeys(page)), c.keys);
    EXPECT_EQ(shownBubbles(page), c.bubbles);
  }
}

}  // namespace
