/*
 * Drives a ChatsPage over a ChatsHub through its public slots and reads the result back from named
 * widgets, the keys of the conversation list, a trace hook and two counters the page keeps. A test
 * that needs a page makes its own hub first and gets the page from it by reference. Counters are
 * read before and after a step and only the difference is judged. Order matters where visibility
 * does: a page that is not shown counts unread chats but leaves its refresh until it is. The last
 * test makes no page and calls the row layout directly.
 */
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaMethod>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::chatsChild;
using keldrin::test::chatsListKeys;
using keldrin::test::ChatsHub;
using tandrel::desktop::ChatsPage;

// Called by name through the meta-object. The type given to Q_RETURN_ARG has to match what the
// slot returns, otherwise Qt refuses the call and n stays 0, which would look like a page that
// never rebuilt its list.
std::uint64_t builds(ChatsPage& page) {
  std::uint64_t n = 0;
  QMetaObject::invokeMethod(&page, "testConversationBuilds", Q_RETURN_ARG(std::uint64_t, n));
  return n;
}

// Read the same way as builds(). The start value depends on what making the page did, so compare
// two readings and never expect a fixed number.
std::uint64_t refreshes(ChatsPage& page) {
  std::uint64_t n = 0;
  QMetaObject::invokeMethod(&page, "testRefreshes", Q_RETURN_ARG(std::uint64_t, n));
  return n;
}

// isVisible() is true only when every parent is visible too, so the page has to be shown before
// the tree is checked. The hidden flags describe a page with no conversation open.
TEST(ChatsShell, ObjectNamesAndHiddenWidgets) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  struct Named {
    const char* name;
    const char* className;
    bool hidden;
  };
  // className is compared with the exact name from the meta-object, not by inheritance. Replacing
  // a plain "QWidget" with a subclass that has Q_OBJECT fails here even if it behaves the same.
  const std::vector<Named> tree = {
      {"threadsPane", "QWidget", false},        {"paneHeaderRow", "QWidget", false},
      {"paneHeader", "QLabel", false},          {"newConvButton", "QToolButton", false},
      {"chatSearch", "QLineEdit", false},       {"sysLine", "QLabel", true},
      {"conversationList", "QListWidget", false}, {"chatHead", "QWidget", false},
      {"peerHeader", "QLabel", false},          {"peerMeta", "tandrel::desktop::HeaderMetaLabel", false},
      {"peerCapabilityInfo", "QToolButton", true}, {"peerLinkBadge", "QLabel", true},
      {"routeChip", "tandrel::desktop::CompactTextButton", true},
      {"localOnlyChip", "tandrel::desktop::CompactTextButton", true},
      {"filesButton", "tandrel::desktop::CompactTextButton", false},
      {"actionsButton", "QToolButton", false},  {"peerCapabilityDetail", "QLabel", true},
      {"earlierBar", "QWidget", true},          {"earlierNote", "QLabel", true},
      {"earlierButton", "QPushButton", true},   {"threadScroll", "tandrel::desktop::ChatsThreadView", false},
      {"composeBar", "QWidget", false},
      {"waveformMismatchBar", "QWidget", true}, {"waveformMismatchNote", "QLabel", true},
      {"relayReplyButton", "QPushButton", true}, {"waveformSwitchButton", "QPushButton", true},
      {"modeAdvice", "QLabel", true},           {"waitingBar", "QWidget", true},
      {"waitingBarNote", "QLabel", true},       {"waitingBarCancel", "QPushButton", true},
      {"waitingBarDetails", "QPushButton", true}, {"slotChip", "QToolButton", false},
      {"deliveryChip", "QToolButton", true},   {"composeInput", "QLineEdit", false},
      {"sendButton", "QPushButton", false},     {"composeNote", "QLabel", false},
      {"routedRoom", "QLabel", true},           {"chatNewestButton", "QPushButton", true},
  };
  for (const auto& n : tree) {
    SCOPED_TRACE(n.name);
    auto* w = chatsChild<QWidget>(page, n.name);
    // Stops here on a missing name, as the next lines use the pointer.
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), n.className);
    EXPECT_EQ(w->isVisible(), !n.hidden);
  }
  EXPECT_EQ(chatsChild<QLabel>(page, "peerHeader")->text(), "No conversation selected");
  EXPECT_EQ(chatsChild<QLineEdit>(page, "chatSearch")->placeholderText(), "Search chats  (Ctrl+F)");
  EXPECT_EQ(chatsChild<QPushButton>(page, "sendButton")->text(), "Send");
  EXPECT_TRUE(chatsChild<QPushButton>(page, "sendButton")->isDefault());
  // Both buttons carry the same object name, so only their place in the object tree tells them
  // apart: the danger one has to come before the dismiss one.
  const auto actions = page.findChildren<QToolButton*>("bubbleAction");
  ASSERT_EQ(actions.size(), 2);
  EXPECT_TRUE(actions[0]->property("danger").toBool());
  EXPECT_TRUE(actions[1]->property("waveformDismiss").toBool());
  // The button belongs to the scroll area itself, not to its viewport or the page, so it lies over
  // the thread and does not travel with the scrolled content.
  EXPECT_EQ(chatsChild<QPushButton>(page, "chatNewestButton")->parentWidget(),
            chatsChild<QAbstractScrollArea>(page, "threadScroll"));
}

TEST(ChatsShell, SlotsAndSignalsInTheirOrder) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  // moc lists methods as the class declares them, so moving a declaration fails this test just as
  // adding or renaming one does.
  const QStringList slots = {
      "openChat",          "focusSearch",          "composeMailboxReply",  "refresh",
      "noteSnapshot",      "reloadForProfile",     "noteSlotHop",          "noteMailActivity",
      "showEarlierMessages", "deleteConversation", "testAssumeRadioRunning", "testArmMailboxRead",
      "testConversationDataMatches", "testThreadIndexMatches", "testMemberChangedAt", "testPairedCount",
      "testThreadDigests", "testIndexFullReads", "testIndexRowsRead", "testThreadRenders",
      "testLineWidgetsBuilt", "testRefreshes",    "testConversationBuilds"};
  const QStringList signalNames = {"switchWaveformRequested", "stationInfoRequested", "fileTransferRequested",
                                   "browseFilesRequested",    "groupSubscriptionRequested",
                                   "serviceNoticeRequested",  "unreadChatCountChanged"};
  QStringList seenSlots;
  QStringList seenSignals;
  const QMetaObject* mo = page.metaObject();
  // methodOffset() skips what QWidget and its bases bring. Names are taken without parameters, and
  // moc adds one more entry for each default argument, so giving a slot a default argument would
  // list its name twice. Slots that are not public are passed over.
  for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
    const QMetaMethod m = mo->method(i);
    if (m.methodType() == QMetaMethod::Slot && m.access() == QMetaMethod::Public) seenSlots << m.name();
    if (m.methodType() == QMetaMethod::Signal) seenSignals << m.name();
  }
  EXPECT_EQ(seenSlots, slots);
  EXPECT_EQ(seenSignals, signalNames);
}

TEST(ChatsShell, RefreshRunsItsStepsInOrder) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  std::vector<std::string> steps;
  // The hook is static, so it belongs to the class and not to this page. It is set after
  // makePage() to keep steps run while the page is made out of the list.
  ChatsPage::setTraceHook([&](const char* step) { steps.emplace_back(step); });
  page.refresh();
  // The lambda holds a reference to the local vector, so it has to be taken out before the test
  // ends; a refresh in a later test would otherwise write to a vector that is gone.
  ChatsPage::setTraceHook(nullptr);
  const std::vector<std::string> order = {"rebuildConversationList", "refreshWaiting",      "renderThread",
                                          "updateSlotChip",          "updateHeaderMeta",    "updateActionState",
                                          "updateComposeAvailability", "updateWaveformMismatch", "updateWaitingBar",
                                          "applySearchFilter"};
  EXPECT_EQ(steps, order);
}

TEST(ChatsShell, AHiddenPageOnlyCountsUnreadAndRefreshesOnceWhenShown) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  std::vector<int> unread;
  QObject::connect(&page, &ChatsPage::unreadChatCountChanged, &page, [&](int n) { unread.push_back(n); });
  const auto before = refreshes(page);
  // Five seconds ahead of the clock, so the chat is later than anything that happened while the
  // page was made.
  const auto later = QDateTime::currentDateTime().addSecs(5).toMSecsSinceEpoch();
  h.add(chatRow("in1", later, "w1aw", "ab1cd", "hello"));
  page.noteSnapshot();
  EXPECT_EQ(refreshes(page), before);
  // One signal carrying 1: the unread count goes out although the page is hidden and its list is
  // stale.
  EXPECT_EQ(unread, std::vector<int>{1});
  EXPECT_TRUE(chatsListKeys(page).indexOf("w1aw") < 0);  // the list was not rebuilt
  page.show();
  EXPECT_EQ(refreshes(page), before + 1);
  EXPECT_TRUE(chatsListKeys(page).contains("w1aw"));
  // Nothing arrived between hiding and showing, so the second show has no refresh to catch up on
  // and the counter stays at before + 1.
  page.hide();
  page.show();
  EXPECT_EQ(refreshes(page), before + 1);
}

TEST(ChatsShell, TheListRebuildsOnlyForWidthChangesOverThreePixels) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  auto* splitter = page.findChild<QSplitter*>();
  QApplication::processEvents();
  // The event is sent by hand with equal old and new sizes: the page keeps its size, and only the
  // list's share of it changes when the splitter moves.
  QResizeEvent settle(page.size(), page.size());
  QApplication::sendEvent(&page, &settle);  // the first one rebuilds for any width
  const auto start = builds(page);
  // What one pane gains the other gives up, so the sum stays the same and the splitter has no
  // reason to spread the sizes anew.
  QList<int> sizes = splitter->sizes();
  splitter->setSizes({sizes[0] + 3, sizes[1] - 3});
  QApplication::processEvents();
  QResizeEvent same(page.size(), page.size());
  QApplication::sendEvent(&page, &same);
  EXPECT_EQ(builds(page), start);
  // Read again after the first move. The list is now asked to grow 4 pixels from here, 7 from the
  // start, which is over three whichever width it is measured against.
  sizes = splitter->sizes();
  splitter->setSizes({sizes[0] + 4, sizes[1] - 4});
  QApplication::processEvents();
  QResizeEvent wider(page.size(), page.size());
  QApplication::sendEvent(&page, &wider);
  EXPECT_EQ(builds(page), start + 1);
}

TEST(ChatsShell, OpenChatKeys) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  // The key is the name in lower case and nothing more: " Q1AAA" keeps its leading blank and
  // becomes " q1aaa".
  const std::vector<std::pair<QString, QString>> cases = {
      {"W1AW", "w1aw"}, {" Q1AAA", " q1aaa"}, {"#Club", "#club"}, {"allcall", "allcall"}};
  for (const auto& [name, key] : cases) {
    page.openChat(name);
    EXPECT_TRUE(chatsListKeys(page).contains(key)) << name.toStdString();
    auto* list = chatsChild<QListWidget>(page, "conversationList");
    ASSERT_NE(list->currentItem(), nullptr);
    EXPECT_EQ(list->currentItem()->data(Qt::UserRole).toString(), key);
  }
  // "allcall" was the last case opened, so its header is still showing.
  EXPECT_EQ(chatsChild<QLabel>(page, "peerHeader")->text(), "Allcall");
  page.openChat("AB1CD");  // this station: no row of its own
  EXPECT_FALSE(chatsListKeys(page).contains("ab1cd"));
}

// Counts lines, not matches: a line that holds the text twice adds one.
int systemLines(ChatsPage& page, const QString& text) {
  int n = 0;
  for (const QString& line : keldrin::test::chatsThreadTexts(page, "sysLine")) n += line.contains(text) ? 1 : 0;
  return n;
}

TEST(ChatsShell, MailNoticesAreKeptOnceAsThreadNotes) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  // Here the peer is trimmed as well as lower-cased, unlike in openChat(), so both calls mean
  // "w1aw" and the second, with the same text, adds no line.
  page.noteMailActivity(" W1AW ", "Letter from W1AW waits");
  page.noteMailActivity("w1aw", "Letter from W1AW waits");
  EXPECT_EQ(systemLines(page, "Letter from W1AW waits"), 1);
  // This conversation is not open. Its note must stay out of the w1aw thread and wait until q1aaa
  // is opened.
  page.noteMailActivity("q1aaa", "for another");
  page.noteMailActivity("   ", "nothing");
  page.noteMailActivity("w1aw", "");
  EXPECT_EQ(systemLines(page, "for another"), 0);
  page.openChat("q1aaa");
  EXPECT_EQ(systemLines(page, "for another"), 1);
  page.openChat("   ");
  EXPECT_EQ(systemLines(page, "nothing"), 0);
}

}  // namespace

namespace {

// A row's first line at the widths the list has between the window's first
// size and a wide one: the badges never run into the time ("100%2:13"), the
// name and every badge stay inside the row, and when room is short the
// badges at the end go first, whole, so what is shown is always the start of
// the row's list.
TEST(ChatsShell, TheFirstLineKeepsItsBadgesClearOfTheTime) {
  // Font metrics need a running application object, and no ChatsHub is made here.
  keldrin::test::qtApp();
  ChatsPage::ConversationRow row;
  row.peer = QStringLiteral("k1abc-7");
  row.unread = true;
  row.mailboxUnread = 3;
  row.slotText = QStringLiteral("S3");
  row.signalText = QStringLiteral("+12 dB");
  row.linkBadge = QStringLiteral(
      "<span style='background-color:#16794b;color:#ffffff;font-weight:600'>&nbsp;100%&nbsp;</span>");
  row.hasTime = true;
  // One reading of the clock serves both the row's time and every layout call, so the time text
  // cannot change during the loop.
  const QDateTime now = QDateTime::currentDateTime();
  row.timeAt = now.addSecs(-60);
  QFont font;
  // A size in pixels does not vary with the screen's resolution, as one in points would.
  font.setPixelSize(13);
  QFont bold = font;
  bold.setWeight(QFont::Bold);
  const QFontMetrics plain(font);
  const QFontMetrics name(bold);
  std::size_t widest = 0;
  for (int width = 150; width <= 420; width += 10) {
    SCOPED_TRACE(width);
    // The line starts 14 pixels in and ends 12 before the right edge: a row 150 wide leaves 124
    // pixels, from 14 to 138.
    const QRect area(14, 8, width - 26, plain.height());
    const tandrel::desktop::ConversationRowLine line =
        tandrel::desktop::layOutConversationRowLine(row, area, width - 26, plain, name, now);
    ASSERT_FALSE(line.time.isEmpty());
    EXPECT_TRUE(area.contains(line.timeBox));
    EXPECT_FALSE(line.nameBox.intersects(line.timeBox));
    // Each badge has to be the next kind, counting from 0. Kinds 0, 1, 2 pass as a list cut at its
    // end, while 0, 1, 3 fail because one was left out of the middle.
    int kind = -1;
    for (const auto& badge : line.badges) {
      EXPECT_TRUE(area.contains(badge.box)) << badge.text.toStdString();
      EXPECT_FALSE(badge.box.intersects(line.timeBox)) << badge.text.toStdString();
      EXPECT_FALSE(badge.box.intersects(line.nameBox)) << badge.text.toStdString();
      EXPECT_EQ(int(badge.kind), ++kind) << "badges go from the end, in order";
    }
    // Without this the checks above would also pass for a layout that never draws a badge.
    widest = std::max(widest, line.badges.size());
  }
  EXPECT_EQ(widest, 5u) << "a wide row shows them all";
}

}  // namespace
