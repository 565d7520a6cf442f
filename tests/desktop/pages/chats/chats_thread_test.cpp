#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScopeGuard>
#include <QFontMetricsF>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <functional>
#include <vector>

#include "desktop/profile/ui_text_size.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "desktop/widgets/glyph_stand_in.h"
#include "desktop/widgets/prompt_hook.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/pages/chats/chats_test_support.h"
#include "tests/desktop/pages/inbox/mail_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::chatsChild;
using keldrin::test::chatsListKeys;
using keldrin::test::ChatsHub;
using tandrel::DirectedCommand;
using tandrel::SlotMessage;
using tandrel::desktop::ChatsPage;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kBase = 1'780'000'000'000;  // 2026-05-28 20:26:40 UTC

using keldrin::test::chatsThreadModel;
using keldrin::test::chatsThreadTexts;
using keldrin::test::chatsThreadView;
using tandrel::desktop::ThreadItemKind;

int bubbles(QWidget& page) {
  const auto& model = chatsThreadModel(page);
  int n = 0;
  for (int row = 0; row < model.rowCount(); ++row) n += model.item(row).kind == ThreadItemKind::bubble ? 1 : 0;
  return n;
}

void addConversation(ChatsHub& h, const std::string& peer, int count, std::int64_t from = kBase) {
  for (int i = 0; i < count; ++i) {
    const std::string id = peer + "-" + std::to_string(i);
    h.add(i % 2 ? chatRow(id, from + i * 1000, "ab1cd", peer, "out " + std::to_string(i))
                : chatRow(id, from + i * 1000, peer, "ab1cd", "in " + std::to_string(i)));
  }
}

// 450 lines with W1AW: the first 100 a day before the others.
void addTwoDayConversation(ChatsHub& h) {
  addConversation(h, "w1aw", 100, kBase - kDay);
  for (int i = 100; i < 450; ++i) {
    const std::string id = "w1aw-" + std::to_string(i);
    h.add(i % 2 ? chatRow(id, kBase + i * 1000, "ab1cd", "w1aw", "out " + std::to_string(i))
                : chatRow(id, kBase + i * 1000, "w1aw", "ab1cd", "in " + std::to_string(i)));
  }
}

// What the open conversation shows, row by row: day headings, lines and
// bubbles by their text.
QStringList chatsThreadWidgetTexts(ChatsPage& page) {
  const auto& model = chatsThreadModel(page);
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row) out << model.item(row).searchText;
  return out;
}

std::uint64_t chatsLineWidgetsBuilt(ChatsPage& page) {
  std::uint64_t built = 0;
  QMetaObject::invokeMethod(&page, "testLineWidgetsBuilt", Q_RETURN_ARG(std::uint64_t, built));
  return built;
}

// Each "Show more" draws only the earlier lines, in front of those drawn
// already; the thread reads as one drawn from nothing: each day's heading
// once, before its first line.
TEST(ChatsThread, OpensOnTheNewestTwoHundredLinesAndShowsEarlierOnes) {
  ChatsHub h;
  addTwoDayConversation(h);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  const std::uint64_t opened = chatsLineWidgetsBuilt(page);
  auto* note = chatsChild<QLabel>(page, "earlierNote");
  auto* button = chatsChild<QPushButton>(page, "earlierButton");
  EXPECT_EQ(bubbles(page), 200);
  EXPECT_TRUE(chatsChild<QWidget>(page, "earlierBar")->isVisible());
  EXPECT_EQ(note->text(), "250 earlier line(s) in this conversation are not drawn yet.");
  EXPECT_EQ(button->text(), "Show 200 more");
  button->click();
  EXPECT_EQ(bubbles(page), 400);
  EXPECT_EQ(button->text(), "Show 50 more");
  button->click();
  EXPECT_EQ(bubbles(page), 450);
  EXPECT_FALSE(chatsChild<QWidget>(page, "earlierBar")->isVisible());
  EXPECT_EQ(chatsLineWidgetsBuilt(page) - opened, 250u);
  QStringList want{QString()};
  for (int i = 0; i < 450; ++i) {
    if (i == 100) want << QString();
    want << QStringLiteral("%1 %2 ").arg(i % 2 ? "out" : "in").arg(i);
  }
  QStringList shown = chatsThreadWidgetTexts(page);
  for (qsizetype i = 0; i < shown.size() && i < want.size(); ++i) {
    const bool line = shown[i].startsWith(QStringLiteral("in ")) || shown[i].startsWith(QStringLiteral("out "));
    if (want[i].isEmpty() ? !line : shown[i].startsWith(want[i])) shown[i] = want[i];  // headings, and lines by their text
  }
  EXPECT_EQ(shown, want);
  std::uint64_t renders = 0;
  QMetaObject::invokeMethod(&page, "testThreadRenders", Q_RETURN_ARG(std::uint64_t, renders));
  page.showEarlierMessages();  // at the first line already: nothing happens
  std::uint64_t after = 0;
  QMetaObject::invokeMethod(&page, "testThreadRenders", Q_RETURN_ARG(std::uint64_t, after));
  EXPECT_EQ(after, renders);
  page.refresh();  // nothing changed: no build
  QMetaObject::invokeMethod(&page, "testThreadRenders", Q_RETURN_ARG(std::uint64_t, after));
  EXPECT_EQ(after, renders);
}

// A search draws every line of the conversation and its end goes back to
// the newest ones: the lines in front come and go in one step each, not one
// row at a time (a conversation of 10^5 lines would lay the view out 10^5
// times), and the thread reads as it did.
TEST(ChatsThread, ASearchDrawsAndDropsTheEarlierLinesInOneStepEach) {
  ChatsHub h;
  addTwoDayConversation(h);
  ChatsPage& page = h.makePage();
  page.show();
  const auto& model = chatsThreadModel(page);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  page.openChat("w1aw");
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(model.rowCount(), 201);  // a heading and the newest 200 lines
  const QStringList opened = chatsThreadWidgetTexts(page);

  inserted.clear();
  removed.clear();
  auto* search = chatsChild<QLineEdit>(page, "chatSearch");
  search->setText(QStringLiteral("in 1"));
  // The 250 earlier lines with their two headings, in one insertion; the
  // heading the first drawn line had is now the earlier lines' own.
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_LE(removed.count(), 1);
  EXPECT_EQ(bubbles(page), 450);
  EXPECT_EQ(model.rowCount(), 452);

  inserted.clear();
  removed.clear();
  search->clear();
  EXPECT_EQ(removed.count(), 1);
  EXPECT_LE(inserted.count(), 1);
  EXPECT_EQ(chatsThreadWidgetTexts(page), opened);
}

// Once the oldest note is let go, each new note draws only its own line, and
// the thread reads as a build from nothing does.
TEST(ChatsThread, NotesAreKeptToTheNewestTwoHundred) {
  ChatsHub h;
  addConversation(h, "w1aw", 3);  // older lines before the notes
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  ChatsPage fresh(h.hub.get());
  fresh.resize(900, 600);
  fresh.show();
  auto note = [&](int i) {
    page.noteMailActivity("w1aw", QStringLiteral("notice %1").arg(i));
    fresh.noteMailActivity("w1aw", QStringLiteral("notice %1").arg(i));
  };
  for (int i = 0; i < 200; ++i) note(i);
  const std::uint64_t before = chatsLineWidgetsBuilt(page);
  for (int i = 200; i < 260; ++i) note(i);
  EXPECT_EQ(chatsLineWidgetsBuilt(page) - before, 60u);
  page.refresh();
  int notices = 0;
  for (const QString& line : chatsThreadTexts(page, "sysLine")) notices += line.contains("notice ") ? 1 : 0;
  EXPECT_EQ(notices, 200);
  const QStringList shown = chatsThreadWidgetTexts(page);
  ASSERT_EQ(shown.size(), 205);  // a heading and three lines, today's heading and 200 notes
  EXPECT_EQ(shown.at(5), "notice 60");
  EXPECT_EQ(shown.back(), "notice 259");
  fresh.openChat("w1aw");
  fresh.showEarlierMessages();  // opened on the newest 200 lines; the page grew past them while open
  EXPECT_EQ(shown, chatsThreadWidgetTexts(fresh));
}

// Following the newest line past the bound cuts the window back: the lines
// still drawn keep their widgets, the first of them gains its day's heading,
// and the thread reads as a page opened on it afresh.
TEST(ChatsThread, AnOpenConversationFollowingTheNewestLineStaysBounded) {
  ChatsHub h;
  auto at = [](int i) { return kBase + i * 1000 + (i >= 250 ? kDay : 0); };  // two days
  auto add = [&](int i) { h.add(chatRow("w1aw-" + std::to_string(i), at(i), "w1aw", "ab1cd", "line " + std::to_string(i))); };
  for (int i = 0; i < 150; ++i) add(i);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  EXPECT_EQ(bubbles(page), 150);
  for (int i = 150; i < 400; ++i) {
    add(i);
    if (i % 50 == 0) page.refresh();
  }
  page.refresh();
  EXPECT_EQ(bubbles(page), 400);  // grows while open, up to the bound
  const std::uint64_t before = chatsLineWidgetsBuilt(page);
  add(400);
  page.refresh();
  EXPECT_EQ(bubbles(page), 200);
  EXPECT_TRUE(chatsChild<QWidget>(page, "earlierBar")->isVisible());
  EXPECT_EQ(chatsLineWidgetsBuilt(page) - before, 1u);
  ChatsPage fresh(h.hub.get());
  fresh.resize(900, 600);
  fresh.show();
  fresh.openChat("w1aw");
  const QStringList shown = chatsThreadWidgetTexts(page);
  EXPECT_EQ(shown.size(), 202);  // both days' headings
  EXPECT_EQ(shown, chatsThreadWidgetTexts(fresh));
}

// A chat sent in an open conversation adds its own line; the lines already
// drawn keep their rows.
TEST(ChatsThread, ASentChatKeepsTheLinesAlreadyDrawn) {
  ChatsHub h;
  addConversation(h, "q2bbb", 120, QDateTime::currentMSecsSinceEpoch() - 200'000);
  h.runOn(tandrel::desktop::RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q2bbb");
  page.refresh();
  ASSERT_EQ(bubbles(page), 120);
  // Each row's number changes when the row is made again.
  std::set<qulonglong> drawn;
  const auto& model = chatsThreadModel(page);
  for (int row = 0; row < model.rowCount(); ++row)
    if (model.item(row).kind == ThreadItemKind::bubble)
      drawn.insert(model.index(row).data(tandrel::desktop::ChatsThreadModel::UidRole).toULongLong());
  chatsChild<QLineEdit>(page, "composeInput")->setText("hello there");
  chatsChild<QPushButton>(page, "sendButton")->click();
  page.refresh();
  EXPECT_EQ(bubbles(page), 121);
  std::size_t kept = 0;
  for (int row = 0; row < model.rowCount(); ++row)
    kept += drawn.count(model.index(row).data(tandrel::desktop::ChatsThreadModel::UidRole).toULongLong());
  EXPECT_EQ(kept, 120u);
  EXPECT_EQ(chatsThreadWidgetTexts(page).back().left(11), "hello there");
}

// Everything a drawn line shows: its text, and the rich text and tips of
// its parts and buttons (footers, receipts, take-back states).
QStringList chatsThreadShown(ChatsPage& page) {
  const auto& model = chatsThreadModel(page);
  const auto buttons = keldrin::test::chatsBubbleButtons(page);
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row) {
    out << model.item(row).searchText;
    out << keldrin::test::chatsThreadRowParts(page, row);
    for (const auto& button : buttons)
      if (button.row == row) out << button.objectName + u'=' + button.text + u'~' + button.tip;
  }
  return out;
}

// W1AW's thread on a page built afresh over the same hub: what is drawn, and
// what a search reads of each line. A refreshed page must read the same.
QStringList freshW1awThread(ChatsHub& h) {
  ChatsPage other(h.hub.get());
  other.resize(900, 600);
  other.show();
  other.openChat("w1aw");
  other.refresh();
  return chatsThreadShown(other) + chatsThreadWidgetTexts(other);
}

// Refreshes after new messages, a later delivery state of an older message
// and a receipt for one fill only what changed, and the thread reads as one
// drawn afresh: footers, receipts and day headings included.
TEST(ChatsThread, RefreshesFillOnlyWhatChangedAndMatchAFreshBuild) {
  ChatsHub h;
  addConversation(h, "w1aw", 30, kBase - kDay);
  SlotMessage queued = chatRow("queued", kBase - kDay + 40'000, "ab1cd", "w1aw", "still waiting");
  queued.message.delivery = tandrel::DeliveryState::queued;
  h.add(queued);
  SlotMessage alert = chatRow("alert", kBase - kDay + 50'000, "ab1cd", "w1aw", "wake up");
  alert.message.command = DirectedCommand::Alert;
  h.add(alert);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  page.refresh();
  auto filled = [&page] { return page.testLinesFilled(); };
  auto fresh = [&h] { return freshW1awThread(h); };
  for (int round = 0; round < 6; ++round) {
    const std::uint64_t before = filled();
    const QStringList shownBefore = chatsThreadShown(page);
    const std::string id = "new" + std::to_string(round);
    const std::int64_t at = kBase + round * 60'000;  // the first new message opens a new day
    h.add(round % 2 ? chatRow(id, at, "ab1cd", "w1aw", "out " + id) : chatRow(id, at, "w1aw", "ab1cd", "in " + id));
    std::uint64_t changed = 1;
    if (round == 2) {
      queued.message.delivery = tandrel::DeliveryState::failed;  // an older bubble's footer changes
      h.add(queued);
      ++changed;
    }
    if (round == 4) {
      h.add(chatRow("ack", at + 1000, "w1aw", "ab1cd", "ACK"));  // the alert's receipt
      ++changed;
    }
    page.refresh();
    const QStringList shown = chatsThreadShown(page);
    EXPECT_NE(shown, shownBefore) << round;
    EXPECT_EQ(shown + chatsThreadWidgetTexts(page), fresh()) << round;
    EXPECT_EQ(filled() - before, changed) << round;
  }
  const QStringList shown = chatsThreadShown(page);
  EXPECT_EQ(shown.filter(QStringLiteral("bubbleMetaAck=Ack")).size(), 1);
  EXPECT_GE(shown.filter(QStringLiteral("Failed")).size(), 1);
  EXPECT_EQ(chatsThreadTexts(page, "dayRuleLabel").size(), 2);
}

// A refresh after new messages at the end of the open conversation fills,
// keys and draws only their lines; changes that reach earlier lines (a
// receipt, folded presence, a row in the middle) still draw as a build from
// nothing, and every refresh reads as one.
TEST(ChatsThread, ARefreshAfterNewMessagesKeysOnlyTheirLines) {
  ChatsHub h;
  // Fewer lines than a page opened afresh draws: the open one reads as it.
  addConversation(h, "w1aw", 150, kBase - kDay);
  SlotMessage alert = chatRow("alert", kBase - kDay + 200'000, "ab1cd", "w1aw", "wake up");
  alert.message.command = DirectedCommand::Alert;
  h.add(alert);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  page.refresh();
  std::int64_t at = kBase;  // the first new message opens a new day
  int serial = 0;
  QString newest;  // the text of the last new message
  auto next = [&](bool incoming) {
    const std::string id = "new" + std::to_string(serial++);
    at += 1000;
    newest = QString::fromStdString((incoming ? "in " : "out ") + id);
    return incoming ? chatRow(id, at, "w1aw", "ab1cd", "in " + id) : chatRow(id, at, "ab1cd", "w1aw", "out " + id);
  };
  const struct {
    const char* what;
    std::function<void()> change;
    int newLines;  // 0: the whole drawn thread is keyed again
  } cases[] = {
      {"a received message on a new day", [&] { h.add(next(true)); }, 1},
      {"a sent message", [&] { h.add(next(false)); }, 1},
      {"two messages at once", [&] { h.add(next(true)); h.add(next(false)); }, 2},
      {"a receipt for an earlier message", [&] { at += 1000; h.add(chatRow("ack", at, "w1aw", "ab1cd", "ACK")); }, 0},
      {"automatic presence",
       [&] {
         SlotMessage beacon = next(true);
         beacon.message.automatic = true;
         h.add(beacon);
       },
       0},
      {"a row in the middle", [&] { h.add(chatRow("middle", kBase - kDay + 75'500, "w1aw", "ab1cd", "between")); }, 0},
      {"a message after them", [&] { h.add(next(true)); }, 1},
  };
  for (const auto& c : cases) {
    const std::uint64_t keyed = page.testLinesKeyed();
    const std::uint64_t filled = page.testLinesFilled();
    const std::uint64_t built = chatsLineWidgetsBuilt(page);
    const int rowsBefore = chatsThreadModel(page).rowCount();
    c.change();
    page.refresh();
    const QStringList shown = chatsThreadWidgetTexts(page);
    EXPECT_EQ(chatsThreadShown(page) + shown, freshW1awThread(h)) << c.what;
    if (c.newLines > 0) {
      EXPECT_EQ(page.testLinesKeyed() - keyed, std::uint64_t(c.newLines)) << c.what;
      EXPECT_EQ(page.testLinesFilled() - filled, std::uint64_t(c.newLines)) << c.what;
      EXPECT_EQ(chatsLineWidgetsBuilt(page) - built, std::uint64_t(c.newLines)) << c.what;
      EXPECT_GE(chatsThreadModel(page).rowCount() - rowsBefore, c.newLines) << c.what;
      EXPECT_TRUE(shown.back().startsWith(newest + u' ')) << c.what << " " << shown.back().toStdString();
    } else {
      EXPECT_GE(page.testLinesKeyed() - keyed, 150U) << c.what;
    }
  }
  EXPECT_EQ(chatsThreadTexts(page, "dayRuleLabel").size(), 2);
}

// A build keeps the open conversation's rows from the last one and looks up
// only what the history says changed: rows that arrive in the middle, move
// in time, go away or leave for another conversation are placed as a build
// from nothing places them (rows of one time stand in id order).
TEST(ChatsThread, RowsThatChangeAnywhereInTheConversationStandAsInAFreshBuild) {
  ChatsHub h;
  addConversation(h, "w1aw", 10, kBase - kDay);
  h.add(chatRow("zz", kBase - kDay + 500, "w1aw", "ab1cd", "zz early"));
  h.add(chatRow("aa", kBase - kDay + 8500, "w1aw", "ab1cd", "aa late"));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  page.refresh();
  auto fresh = [&h] { return freshW1awThread(h); };
  const struct {
    const char* what;
    std::function<void()> change;
    QString shown;  // a line the change shows; empty when it takes one away
    QString gone;   // a line the change takes away
  } cases[] = {
      {"a row at the time of a later one, before it by id",
       [&h] { h.add(chatRow("w1aw-4a", kBase - kDay + 5000, "w1aw", "ab1cd", "in the middle")); },
       QStringLiteral("in the middle"), {}},
      {"a row moved to the time of an earlier one with a greater id",
       [&h] { h.add(chatRow("aa", kBase - kDay + 500, "w1aw", "ab1cd", "aa moved")); }, QStringLiteral("aa moved"),
       QStringLiteral("aa late")},
      {"a row deleted", [&h] { EXPECT_TRUE(h.hub->deleteMessage("w1aw-7")); }, {}, QStringLiteral("out 7")},
      {"a row moved to another conversation",
       [&h] { h.add(chatRow("w1aw-3", kBase - kDay + 3000, "ab1cd", "k1abc", "out 3 elsewhere")); }, {},
       QStringLiteral("out 3")},
      {"a row of another conversation", [&h] { h.add(chatRow("other", kBase, "k1abc", "ab1cd", "not here")); }, {},
       {}},
      {"a row at the end", [&h] { h.add(chatRow("end", kBase, "w1aw", "ab1cd", "the newest")); },
       QStringLiteral("the newest"), {}},
  };
  for (const auto& c : cases) {
    c.change();
    page.refresh();
    const QStringList shown = chatsThreadShown(page);
    EXPECT_EQ(shown + chatsThreadWidgetTexts(page), fresh()) << c.what;
    if (!c.shown.isEmpty()) {
      EXPECT_FALSE(shown.filter(c.shown).isEmpty()) << c.what;
    }
    if (!c.gone.isEmpty()) {
      EXPECT_TRUE(shown.filter(c.gone).isEmpty()) << c.what;
    }
  }
}

TEST(ChatsThread, AutomaticPresenceIsFoldedAndAcksShowAsReceipts) {
  ChatsHub h;
  h.add(chatRow("c1", kBase, "w1aw", "ab1cd", "before"));
  for (int i = 0; i < 5; ++i) {
    SlotMessage row = chatRow("p" + std::to_string(i), kBase + 1000 + i * 1000, "w1aw", "ab1cd", "presence");
    row.message.automatic = true;
    h.add(row);
  }
  SlotMessage alert = chatRow("alert", kBase + 10'000, "ab1cd", "w1aw", "wake up");
  alert.message.command = DirectedCommand::Alert;
  h.add(alert);
  h.add(chatRow("ack", kBase + 11'000, "w1aw", "ab1cd", "ACK"));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  int folded = 0;
  for (const QString& line : chatsThreadTexts(page, "sysLine"))
    folded += line.contains("Automatic presence from W1AW ×5") ? 1 : 0;
  EXPECT_EQ(folded, 1);
  EXPECT_EQ(bubbles(page), 2);  // the paired ack is not drawn
  const QStringList receipts = chatsThreadTexts(page, "bubbleMetaAck");
  ASSERT_EQ(receipts.size(), 1);
  EXPECT_EQ(receipts[0], "Ack");
}

// The thread tells of the open station's letters in the inbox, whatever the
// case of their origin, in time order, and of no one else's among thousands.
TEST(ChatsThread, ShowsTheArrivalOfExactlyTheOpenStationsLetters) {
  ChatsHub h;
  addConversation(h, "w1aw", 1);
  h.hub->ensureServiceStores();
  tandrel::desktop::MailStore* store = h.hub->mailStoreForTest();
  auto letter = [](const std::string& id, const QString& from, const QString& to, int minute, const QString& via) {
    tandrel::desktop::MailMessage m = keldrin::test::mailLetter(id, from, to, minute, QStringLiteral("letter"));
    m.via = via;
    return m;
  };
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(store->upsert(letter("o" + std::to_string(i), QStringLiteral("Q9S%1").arg(i % 40), QStringLiteral("ab1cd"),
                                     i % 12, QStringLiteral("k1rel"))));
  }
  ASSERT_TRUE(store->upsert(letter("a", QStringLiteral("W1aw"), QStringLiteral("AB1CD"), 9, QStringLiteral("k2rel"))));
  ASSERT_TRUE(store->upsert(letter("b", QStringLiteral("w1aw"), QStringLiteral("ab1cd"), 3, QStringLiteral("k1rel"))));
  ASSERT_TRUE(store->upsert(letter("c", QStringLiteral("W1AW"), QStringLiteral("ab1cd"), 5, QString())));
  ASSERT_TRUE(store->upsert(letter("d", QStringLiteral("w1aw"), QStringLiteral("ab1cd"), 7, QStringLiteral("k7bin"))));
  ASSERT_TRUE(store->bin("d", QDateTime(QDate(2026, 12, 2), QTime(8, 0), Qt::UTC)));
  // Held here for another station: not in this station's inbox.
  ASSERT_TRUE(store->upsert(letter("e", QStringLiteral("w1aw"), QStringLiteral("k9zzz"), 8, QStringLiteral("k8oth"))));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  QStringList arrivals;
  for (const QString& text : chatsThreadWidgetTexts(page)) {
    if (text.contains(QStringLiteral("Mail from"))) arrivals << text;
  }
  EXPECT_EQ(arrivals, QStringList({QStringLiteral("Mail from W1AW arrived via K1REL — see Inbox."),
                                   QStringLiteral("Mail from W1AW arrived — see Inbox."),
                                   QStringLiteral("Mail from W1AW arrived via K2REL — see Inbox.")}));
  // A notice one of these letters tells already is not told again; one that
  // only a letter outside the inbox or another station's letter tells is.
  const QStringList notices = {QStringLiteral("Mail from W1AW arrived via K2REL — see Inbox."),
                               QStringLiteral("Mail from W1AW arrived via K8OTH — see Inbox."),
                               QStringLiteral("Mail from W1AW arrived via K7BIN — see Inbox."),
                               QStringLiteral("Mail from Q9S3 arrived via K1REL — see Inbox.")};
  for (const QString& notice : notices) page.noteMailActivity("W1AW", notice);
  const QStringList texts = chatsThreadWidgetTexts(page);
  EXPECT_EQ(texts.filter(QStringLiteral("Mail from")).size(), 6);
  for (const QString& notice : notices) EXPECT_EQ(texts.count(notice), 1) << notice.toStdString();
  // Deleting the conversation counts the letters of the inbox from W1AW.
  QStringList questions;
  tandrel::desktop::setPromptHook([&](const tandrel::desktop::PromptRequest& r) {
    questions << r.text;
    return tandrel::desktop::PromptAnswer{QMessageBox::No, std::nullopt};
  });
  page.deleteConversation("w1aw");
  tandrel::desktop::setPromptHook(nullptr);
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions[0].startsWith(QStringLiteral("Delete the whole conversation with W1AW — 1 message(s), 3 letter(s)?")))
      << questions[0].toStdString();
}

// Text from the air reaches the thread's rich text only as text.
TEST(ChatsThread, StationTextIsShownAsText) {
  const std::vector<std::string> hostile = {"<img src=x>", "<a href='http://x'>link</a>", "&amp;",
                                            "\xE2\x80\xAE" "evil", "zero\xE2\x80\x8Bwidth"};
  ChatsHub h;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    h.add(chatRow("h" + std::to_string(i), kBase + static_cast<std::int64_t>(i) * 1000, "w1aw", "allcall", hostile[i]));
  }
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("allcall");
  const QStringList bodies = chatsThreadTexts(page, "bubbleBody");
  ASSERT_EQ(static_cast<std::size_t>(bodies.size()), hostile.size());
  for (const QString& html : bodies) {
    EXPECT_FALSE(html.contains("<img")) << html.toStdString();
    EXPECT_FALSE(html.contains("<a ")) << html.toStdString();
    EXPECT_FALSE(html.contains(QChar(0x202E))) << html.toStdString();
    EXPECT_TRUE(html.startsWith("<b style='color:")) << html.toStdString();  // the sender line of allcall
  }
  EXPECT_TRUE(bodies[2].contains("&amp;amp;"));
  // File names from the air are turned into safe names before anything is saved.
  const std::vector<std::pair<QString, QString>> names = {
      {"..\\..\\x", "x"}, {"/etc/x", "x"}, {QStringLiteral("a") + QChar(0) + "b", "ab"}};
  for (const auto& [wanted, kept] : names) {
    const QString safe = tandrel::desktop::mailbox::suggestedSaveName(wanted, "message.txt");
    EXPECT_FALSE(safe.contains(u'/')) << safe.toStdString();
    EXPECT_FALSE(safe.contains(u'\\')) << safe.toStdString();
    EXPECT_FALSE(safe.contains(QChar(0))) << safe.toStdString();
    EXPECT_FALSE(safe.startsWith(u'.')) << safe.toStdString();
  }
}

// The header as drawn: its line of facts whole, every symbol drawn (as a
// glyph, or as a picture where no font has one), and no widget over another.
void expectHeaderReadable(QWidget& page) {
  auto* meta = chatsChild<tandrel::desktop::HeaderMetaLabel>(page, "peerMeta");
  EXPECT_FALSE(meta->text().isEmpty());
  EXPECT_EQ(meta->shownText(), meta->text());
  for (const char* row : {"chatHead", "paneHeaderRow"}) {
    QList<QWidget*> shown;
    for (QWidget* w : chatsChild<QWidget>(page, row)->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (w->isVisible()) shown << w;
    for (qsizetype i = 0; i < shown.size(); ++i) {
      for (qsizetype j = i + 1; j < shown.size(); ++j) {
        EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
            << shown[i]->objectName().toStdString() << " and " << shown[j]->objectName().toStdString();
      }
    }
    for (QWidget* w : shown) {
      auto* button = qobject_cast<QToolButton*>(w);
      if (!button) continue;
      SCOPED_TRACE(button->text().toStdString());
      if (auto* chip = qobject_cast<tandrel::desktop::CompactTextButton*>(button)) {
        EXPECT_TRUE(tandrel::desktop::textDrawsWhole(chip->drawnText(), chip->font()));
        if (!tandrel::desktop::textDrawsWhole(chip->text(), chip->font())) {
          EXPECT_TRUE(chip->drawsStandIn());
        }
      } else if (!tandrel::desktop::textDrawsWhole(button->text(), button->font())) {
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
        EXPECT_FALSE(button->icon().isNull());
      }
    }
  }
}

// Each bubble's delete button sits inside its bubble on the footer line,
// after the footer and below the text, never on a line of its own above it.
void expectDeleteOnTheFooterLine(QWidget& page) {
  auto* view = chatsThreadView(page);
  int placed = 0;
  for (const auto& button : keldrin::test::chatsBubbleButtons(page, "bubbleAction")) {
    if (!button.danger) continue;
    const auto& at = view->threadDelegate()->places(view->threadModel()->index(button.row));
    SCOPED_TRACE(view->threadModel()->item(button.row).html.toStdString());
    QRect own;
    for (const auto& [action, rect] : at.buttons)
      if (action == button.action) own = rect;
    EXPECT_TRUE(at.bubble.contains(own)) << own.x() << "," << own.y();
    EXPECT_GE(own.top(), at.body.bottom());
    EXPECT_GE(own.center().y(), at.footer.top());
    EXPECT_LE(own.center().y(), at.footer.bottom());
    EXPECT_GE(own.left(), at.footer.right());
    ++placed;
  }
  EXPECT_EQ(placed, bubbles(page));
}

TEST(ChatsThread, APictureOfAThread) {
  ChatsHub h;
  h.add(chatRow("d1", kBase - kDay, "w1aw", "ab1cd", "Good evening, the net starts at 20:00."));
  SlotMessage mine = chatRow("d2", kBase - kDay + 60'000, "ab1cd", "w1aw", "Thanks, I will check in.");
  h.add(mine);
  SlotMessage file = chatRow("d3", kBase, "w1aw", "ab1cd", std::string(2300, 'x'));
  file.message.command = DirectedCommand::MailboxWrite;
  file.message.filename = "net-roster.txt";
  file.message.snr = -7.0;
  file.message.link_quality = 86.0;
  h.add(file);
  SlotMessage reply = chatRow("d4", kBase + 30'000, "ab1cd", "w1aw", "Got the roster, 73.");
  h.add(reply);
  qApp->setStyleSheet(tandrel::desktop::styleSheetFor(tandrel::desktop::savedTheme(), tandrel::desktop::savedTextSize()));
  ChatsPage& page = h.makePage();
  page.resize(1000, 700);
  page.show();
  page.openChat("w1aw");
  QApplication::processEvents();
  EXPECT_EQ(bubbles(page), 4);
  int headings = 0;
  for (const QString& heading : chatsThreadTexts(page, "dayRuleLabel")) headings += heading.isEmpty() ? 0 : 1;
  EXPECT_EQ(headings, 2);
  int cards = 0;
  for (const QString& body : chatsThreadTexts(page, "bubbleBody")) cards += body.contains("net-roster.txt") ? 1 : 0;
  EXPECT_EQ(cards, 1);
  int footers = 0;
  for (const QString& footer : chatsThreadTexts(page, "bubbleMeta"))
    footers += footer.contains("SNR&nbsp;-&#8288;7&nbsp;dB") ? 1 : 0;
  EXPECT_EQ(footers, 1);
  const QImage image = page.grab().toImage();
  expectHeaderReadable(page);  // after the grab: the header's layout has settled
  expectDeleteOnTheFooterLine(page);
  // Drawn on the bubble itself: no box of the page's colour behind a button.
  auto* view = chatsThreadView(page);
  for (const auto& button : keldrin::test::chatsBubbleButtons(page)) {
    const auto& at = view->threadDelegate()->places(view->threadModel()->index(button.row));
    QRect rect = at.takeBack;
    for (const auto& [action, place] : at.buttons)
      if (action == button.action) rect = place;
    const QRect part = view->partRect(button.row, rect);
    const QRect own(view->viewport()->mapTo(&page, part.topLeft()), part.size());
    EXPECT_EQ(image.pixel(own.topLeft() + QPoint(1, 1)), image.pixel(own.center().x(), own.top() - 2))
        << button.text.toStdString();
  }
  EXPECT_GE(keldrin::test::chatsColours(image), 4);
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(image.save(QDir(dir).filePath("chats_page.png")));
  qApp->setStyleSheet(QString());
}

// A word far wider than a bubble wraps inside it: every character drawn,
// nothing past the bubble's edge, and the row still found by that word.
TEST(ChatsThread, ALongUnbrokenWordWrapsInsideItsBubble) {
  ChatsHub h;
  const std::string word = "https://example.org/" + std::string(150, 'k') + "/END";
  h.add(chatRow("w1", kBase, "w1aw", "ab1cd", "the roster is at " + word + " tonight"));
  h.add(chatRow("w2", kBase + 1000, "ab1cd", "w1aw", std::string(120, 'z')));
  qApp->setStyleSheet(tandrel::desktop::styleSheetFor(tandrel::desktop::savedTheme(), tandrel::desktop::savedTextSize()));
  ChatsPage& page = h.makePage();
  page.resize(1000, 700);
  page.show();
  page.openChat("w1aw");
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  const QImage image = page.grab().toImage();
  auto* view = chatsThreadView(page);
  const auto& model = *view->threadModel();
  std::vector<int> rows;
  for (int row = 0; row < model.rowCount(); ++row)
    if (model.item(row).kind == ThreadItemKind::bubble) rows.push_back(row);
  ASSERT_EQ(rows.size(), 2u);
  QFont font;
  font.setPixelSize(view->threadDelegate()->look().contentPx);
  for (const int row : rows) {
    const auto& at = view->threadDelegate()->places(model.index(row));
    EXPECT_TRUE(at.bubble.contains(at.body));
    EXPECT_LE(at.bubble.right(), view->viewport()->width());
    // Laid out as the bubble lays its text out, at the width it was given:
    // only at word boundaries and the added break points.
    QTextDocument shown;
    shown.setDefaultFont(font);
    shown.setDocumentMargin(0);
    shown.setHtml(tandrel::desktop::breakLongRuns(model.item(row).html));
    QTextOption wrap = shown.defaultTextOption();
    wrap.setWrapMode(QTextOption::WordWrap);
    shown.setDefaultTextOption(wrap);
    shown.setTextWidth(at.body.width());
    const double height = shown.size().height();  // lays the text out
    EXPECT_LE(shown.idealWidth(), at.body.width() + 0.5);
    EXPECT_GE(height, 2 * QFontMetricsF(font).lineSpacing());
    EXPECT_LE(height, at.body.height() + 1.0);
  }
  EXPECT_TRUE(model.item(rows[0]).searchText.contains(QString::fromStdString(word)));
  expectDeleteOnTheFooterLine(page);
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(image.save(QDir(dir).filePath("chats_long_word.png")));
  qApp->setStyleSheet(QString());
}

// Clicks the first bubble button showing `glyph`; false when none does.
bool clickAction(QWidget& page, const QString& glyph) {
  for (const auto& button : keldrin::test::chatsBubbleButtons(page, "bubbleAction")) {
    if (button.text != glyph) continue;
    keldrin::test::chatsClickBubbleButton(page, button);
    return true;
  }
  return false;
}

// The bubble's buttons ask through the page's one prompt hook.
TEST(ChatsThread, DeletingAndSavingFromABubble) {
  ChatsHub h;
  SlotMessage file = chatRow("f1", kBase, "w1aw", "ab1cd", "line one\nline two");
  file.message.command = DirectedCommand::MailboxWrite;
  file.message.filename = "../../notes.txt";
  h.add(file);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  using tandrel::desktop::PromptRequest;
  std::vector<std::pair<PromptRequest::Kind, QString>> asked;
  auto answer = QMessageBox::Cancel;
  const QString target = QDir(h.scratch.path().c_str()).filePath("saved.txt");
  tandrel::desktop::setPromptHook([&](const PromptRequest& r) {
    const bool save = r.kind == PromptRequest::Kind::SaveFile;
    asked.emplace_back(r.kind, save ? r.initial : r.text);
    tandrel::desktop::PromptAnswer a;
    a.button = answer;
    if (save) a.value = target;
    return a;
  });
  ASSERT_TRUE(clickAction(page, "⬇"));
  ASSERT_EQ(asked.size(), 1U);
  // The suggestion stays in the files folder: the name from the air has no way up the tree.
  EXPECT_EQ(QFileInfo(asked[0].second).absolutePath(), QFileInfo(tandrel::desktop::paths::filesDir()).absoluteFilePath());
  EXPECT_TRUE(asked[0].second.endsWith("notes.txt")) << asked[0].second.toStdString();
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), "line one\nline two");
  ASSERT_TRUE(clickAction(page, "✕"));
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[1].first, PromptRequest::Kind::Question);
  EXPECT_TRUE(asked[1].second.startsWith("Delete this message from W1AW?")) << asked[1].second.toStdString();
  EXPECT_EQ(bubbles(page), 1);  // Cancel keeps it
  answer = QMessageBox::Yes;
  ASSERT_TRUE(clickAction(page, "✕"));
  tandrel::desktop::setPromptHook(nullptr);
  EXPECT_EQ(bubbles(page), 0);
  EXPECT_TRUE(h.hub->messageIdBinned("f1"));
}

TEST(ChatsList, OrderAndTheUnreadMark) {
  ChatsHub h;
  {
    tandrel::desktop::AppSettings settings;
    settings.setValue("chats/manual_peers", QStringList{"@charlie", "#bravo", "a1bc", "@alpha"});
  }
  ChatsPage& page = h.makePage();
  page.show();
  const std::int64_t soon = QDateTime::currentMSecsSinceEpoch() + 5000;
  h.add(chatRow("x1", soon, "q1aaa", "ab1cd", "hello there, this is a longer preview text"));
  page.openChat("a1bc");
  EXPECT_EQ(chatsListKeys(page), (QStringList{"allcall", "@alpha", "#bravo", "@charlie", "a1bc", "q1aaa"}));
  std::vector<int> counts;
  QObject::connect(&page, &ChatsPage::unreadChatCountChanged, &page, [&](int n) { counts.push_back(n); });
  auto* list = chatsChild<QListWidget>(page, "conversationList");
  const auto items = [&] {
    std::vector<QListWidgetItem*> out;
    for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i));
    return out;
  };
  const auto before = items();
  int changedRows = 0;
  QObject::connect(list->model(), &QAbstractItemModel::dataChanged, &page,
                   [&](const QModelIndex& a, const QModelIndex& b) { changedRows += b.row() - a.row() + 1; });
  page.refresh();
  EXPECT_TRUE(counts.empty());  // nothing changed: no rebuild, no signal
  h.add(chatRow("x2", soon + 1000, "q1aaa", "ab1cd", "again"));
  page.refresh();
  EXPECT_EQ(counts, std::vector<int>{1});
  EXPECT_EQ(items(), before);  // the same items, only one of them changed
  EXPECT_GE(changedRows, 1);
  const auto row = list->item(5)->data(Qt::UserRole + 1).value<ChatsPage::ConversationRow>();
  EXPECT_EQ(row.peer, "q1aaa");
  EXPECT_TRUE(row.unread);
  EXPECT_EQ(row.preview, "again");
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(list->item(i)->data(Qt::UserRole + 1).value<ChatsPage::ConversationRow>().unread);
  }
  page.openChat("q1aaa");
  EXPECT_EQ(counts.back(), 0);
}

TEST(ChatsList, JoinedGroupsAreListedUntilHeard) {
  ChatsHub h(QStringLiteral("#Club, @ops;  bad!name #x"));
  ChatsPage& page = h.makePage();
  page.show();
  page.refresh();
  EXPECT_EQ(chatsListKeys(page), (QStringList{"allcall", "#club", "@ops", "#x"}));
  auto* list = chatsChild<QListWidget>(page, "conversationList");
  const auto row = list->item(1)->data(Qt::UserRole + 1).value<ChatsPage::ConversationRow>();
  EXPECT_EQ(row.preview, "Group you joined — nothing heard on it yet");
  QString why;
  bool same = false;
  QMetaObject::invokeMethod(&page, "testConversationDataMatches", Q_RETURN_ARG(bool, same), Q_ARG(QString*, &why));
  EXPECT_TRUE(same) << why.toStdString();
}

// The page reads the system's zone once a refresh and words times in it:
// across both of Berlin's clock changes each line shows its own wall time and
// day, and a change of zone shows at the next refresh, filled lines included.
TEST(ChatsThread, TimesAcrossAClockChangeShowTheirOwnWallTime) {
  ChatsHub h;
  qputenv("TZ", "Europe/Berlin");
  tzset();
  const auto restore = qScopeGuard([] {
    qputenv("TZ", "UTC");
    tzset();
  });
  struct Case {
    std::int64_t ms;
    const char* berlin;
    const char* utc;
  };
  // 2026-03-29 01:00 UTC the clocks go forward, 2026-10-25 01:00 UTC back.
  const std::int64_t spring = 1'774'746'000'000;
  const std::int64_t autumn = 1'792'890'000'000;
  const std::vector<Case> cases{
      {spring - 60'000, "01:59", "00:59"},       {spring, "03:00", "01:00"},
      {autumn - 30 * 60'000, "02:30", "00:30"}, {autumn + 30 * 60'000, "02:30", "01:30"},
      {autumn + 23 * 3'600'000 - 60'000, "00:59", "23:59"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    h.add(chatRow("dst-" + std::to_string(i), cases[i].ms, "w1aw", "ab1cd", "line " + std::to_string(i)));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  auto shown = [&page](std::size_t i) {
    for (const QString& text : chatsThreadWidgetTexts(page))
      if (text.contains(QStringLiteral("line %1").arg(i))) return text;
    return QString();
  };
  const QStringList headings = chatsThreadWidgetTexts(page).filter(QStringLiteral("2026"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(shown(i).contains(QLatin1String(cases[i].berlin))) << i << " " << shown(i).toStdString();
    // As the system's own local time words it.
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(cases[i].ms).toString(QStringLiteral("hh:mm")), cases[i].berlin);
  }
  // 23:59 UTC on 25 Oct is 00:59 on the 26th in Berlin: a day of its own.
  EXPECT_TRUE(headings.filter(QStringLiteral("26 Oct 2026")).size() == 1) << headings.join(u',').toStdString();
  qputenv("TZ", "UTC");
  tzset();
  page.refresh();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(shown(i).contains(QLatin1String(cases[i].utc))) << i << " " << shown(i).toStdString();
  EXPECT_TRUE(chatsThreadWidgetTexts(page).filter(QStringLiteral("26 Oct 2026")).isEmpty());
}

}  // namespace

