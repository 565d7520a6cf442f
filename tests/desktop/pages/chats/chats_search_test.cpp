// Typing in the search box narrows the conversation list and the thread.

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using tandrel::desktop::ChatsPage;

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
  if (!view->isVisibleTo(&page)) return 0;
  return static_cast<int>(keldrin::test::chatsThreadTexts(page, "bubbleBody", true).size());
}

// The page shown with one conversation open.
ChatsPage& shownOn(ChatsHub& h, const char* peer) {
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat(QString::fromUtf8(peer));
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
  const QStringList all = shownKeys(page);
  ASSERT_EQ(shownBubbles(page), 2);
  struct Case {
    const char* typed;
    QStringList keys;
    int bubbles;  // of the open q1aaa thread
  };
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
    EXPECT_EQ(none->isVisible(), c.keys.isEmpty());
    if (c.keys.isEmpty()) {
      EXPECT_EQ(none->text(), QStringLiteral("No conversation mentions “%1”.").arg(c.typed));
    }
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
  h.add(chatRow("c1", 1700000000000, "q1aaa", "ab1cd", "changed words"));
  h.add(chatRow("c3", 1700000090000, "q3ccc", "ab1cd", "first light"));
  page.refresh();
  EXPECT_EQ(shownKeys(page), QStringList{"q3ccc"});
  search->setText("words");
  EXPECT_EQ(shownKeys(page), QStringList({"q1aaa", "q2bbb"}));
}

}  // namespace

namespace {

// The searchable text of a line reads as the rich-text document reads it,
// whatever mix of text, spaces, references and markup the line holds.
TEST(ChatsSearchText, ReadsEveryLineAsItsDocumentDoes) {
  const auto documentReads = [](const QString& html) {
    QString text = QTextDocumentFragment::fromHtml(html).toPlainText();
    text.remove(QChar(0x2060));
    text.replace(QChar(0x00A0), u' ');
    return text;
  };
  const QStringList pieces = {
      QStringLiteral("abc"), QStringLiteral("K1ABC"), QStringLiteral(" "), QStringLiteral("  "),
      QStringLiteral("&nbsp;"), QStringLiteral("&#8288;"), QStringLiteral("&amp;"), QStringLiteral("&lt;"),
      QStringLiteral("&gt;"), QStringLiteral("&quot;"), QStringLiteral("&#39;"), QStringLiteral("&#x41;"),
      QStringLiteral("&#128196;"), QStringLiteral("&#160;"), QStringLiteral("&#9;"), QStringLiteral("&bogus;"),
      QStringLiteral("&"), QStringLiteral("<br>"), QStringLiteral("<br/>"), QStringLiteral("<br />"),
      QStringLiteral("<span style='color:#3aa0ff'>"), QStringLiteral("</span>"), QStringLiteral("<b>"),
      QStringLiteral("</b>"), QStringLiteral("<i style='color:#8a97a5'>"), QStringLiteral("</i>"),
      QStringLiteral("<b style=\"color:#fff\">"), QStringLiteral("<span style='white-space:pre'>"),
      QStringLiteral("<span title='a>b'>"), QStringLiteral("<div>"), QStringLiteral("</div>"),
      QStringLiteral("<table><tr><td>x</td><td>y</td></tr></table>"), QStringLiteral("<p>"), QStringLiteral("<BR>"),
      QStringLiteral("\n"), QStringLiteral("\t"), QStringLiteral("\r"), QStringLiteral(">"), QStringLiteral("-"),
      QStringLiteral("·"), QStringLiteral("é"), QStringLiteral("😀"), QString(QChar(0x00A0)), QString(QChar(0x2060)),
      QString(QChar(0x2028)), QString(QChar(0x202E)), QString(QChar(0x2003)), QString(QChar(0xFEFF)),
      QString(QChar(0x0085)), QStringLiteral("<"), QStringLiteral("<span"),
  };
  std::mt19937 draw(94);
  std::uniform_int_distribution<int> count(1, 9);
  std::uniform_int_distribution<qsizetype> piece(0, pieces.size() - 1);
  QStringList lines;
  for (int i = 0; i < 6000; ++i) {
    QString html;
    for (int k = count(draw); k > 0; --k) html += pieces[piece(draw)];
    lines << html;
  }
  // And the shapes the thread makes: plain chat, a group's sender line, footers.
  lines << QStringLiteral("Net tonight at 8<br>QSL?") << QStringLiteral("<b style='color:#3aa0ff'>K1ABC</b><br>hi &amp; bye")
        << QStringLiteral("12:03 <span style='color:#5a6672'>|</span>&#8288;&nbsp;&nbsp;FSQ&#8288;-6&nbsp;<span "
                          "style='color:#3fb950'>✓&nbsp;delivered</span>")
        << QStringLiteral("<i style='color:#8a97a5'>Asked for a signal report</i>");
  int differ = 0;
  for (const QString& html : lines) {
    const QString want = documentReads(html);
    const QString got = tandrel::desktop::searchable_text(html);
    if (got == want) continue;
    if (++differ <= 10) ADD_FAILURE() << "html: " << html.toStdString() << "\nread: " << got.toStdString() << "\nwant: " << want.toStdString();
  }
  EXPECT_EQ(differ, 0) << "of " << lines.size();
}

// The first row where two threads differ, or none.
std::string firstDifference(const std::vector<QStringList>& got, const std::vector<QStringList>& want) {
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const QString a = i < got.size() ? got[i].join(u'\n') : QStringLiteral("(none)");
    const QString b = i < want.size() ? want[i].join(u'\n') : QStringLiteral("(none)");
    if (a != b)
      return "row " + std::to_string(i) + " of " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
             ":\n" + a.toStdString() + "\nwanted:\n" + b.toStdString();
  }
  return {};
}

// Every row's parts as the thread shows them, the shown rows only.
std::vector<QStringList> shownRows(ChatsPage& page) {
  auto* view = keldrin::test::chatsThreadView(page);
  std::vector<QStringList> rows;
  for (int row = 0; row < view->threadModel()->rowCount(); ++row)
    if (!view->isRowHidden(row)) rows.push_back(keldrin::test::chatsThreadRowParts(page, row));
  return rows;
}

// A search in a long conversation shows exactly the lines a whole drawn
// thread holds with its text, whether they were drawn unfilled and filled
// when shown or not; ending it draws the newest lines again, and a second
// search fills only the lines it shows.
TEST(ChatsSearch, ALongConversationShowsExactlyTheLinesWithTheText) {
  ChatsHub h;
  constexpr int kLines = 600;
  for (int i = 0; i < kLines; ++i) {
    const bool mine = i % 3 == 0;
    // Three days, so that headings stand among the lines.
    h.add(chatRow("L" + std::to_string(i), 1700000000000 + std::int64_t{i} * 400'000, mine ? "ab1cd" : "q1aaa",
                  mine ? "q1aaa" : "ab1cd", "row-" + std::to_string(i) + (i % 7 == 0 ? " net tonight" : " roger")));
  }
  // The reference: every line drawn and filled, no search.
  ChatsPage& whole = shownOn(h, "q1aaa");
  whole.showEarlierMessages();
  whole.showEarlierMessages();
  QApplication::processEvents();
  const auto& all = keldrin::test::chatsThreadModel(whole);
  ASSERT_GT(all.rowCount(), kLines);
  const std::vector<const char*> typedInTurn = {"row-1", "row-12", "ROW-", "NET TON", "", "row-1"};
  std::map<QString, std::vector<QStringList>> expected;
  for (const char* typed : typedInTurn) {
    const QString needle = QString::fromUtf8(typed);
    if (expected.count(needle)) continue;
    std::vector<QStringList>& rows = expected[needle];
    for (int row = 0; !needle.isEmpty() && row < all.rowCount(); ++row)
      if (all.item(row).searchText.contains(needle, Qt::CaseInsensitive))
        rows.push_back(keldrin::test::chatsThreadRowParts(whole, row));
  }
  ChatsPage& page = shownOn(h, "q1aaa");  // the reference page goes
  const std::vector<QStringList> newest = shownRows(page);
  auto* search = chatsChild<QLineEdit>(page, "chatSearch");
  // Typed in turn: a start, a narrower and a wider text, the end, a start again.
  bool searchedBefore = false;
  for (const char* typed : typedInTurn) {
    SCOPED_TRACE(typed);
    const std::uint64_t filled = page.testLinesFilled();
    search->setText(QString::fromUtf8(typed));
    QApplication::processEvents();
    const QString needle = QString::fromUtf8(typed);
    // What the thread shows while searching and once the search ends.
    const QString grab = needle == QStringLiteral("row-12") ? QStringLiteral("chats_search_long_thread.png")
                         : needle.isEmpty()                ? QStringLiteral("chats_search_long_ended.png")
                                                           : QString();
    if (!grab.isEmpty()) {
      page.resize(900, 700);
      QApplication::processEvents();
      keldrin::test::chatsThreadView(page)->grab().toImage().save(QDir::current().filePath(grab));
    }
    if (needle.isEmpty()) {
      EXPECT_EQ(firstDifference(shownRows(page), newest), "");
      EXPECT_EQ(keldrin::test::chatsThreadModel(page).rowCount(), static_cast<int>(newest.size()));
      continue;
    }
    const std::vector<QStringList>& want = expected[needle];
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(firstDifference(shownRows(page), want), "");
    if (std::string(typed) == "row-12") {
      EXPECT_EQ(page.testLinesFilled(), filled);  // narrower: nothing to fill
    }
    if (std::string(typed) == "row-1" && searchedBefore) {
      // The second start fills only lines it shows that the end did not keep.
      EXPECT_LE(page.testLinesFilled() - filled, want.size());
    }
    searchedBefore = true;
  }
}

// Typing on within a search filters the drawn thread; only starting and
// ending a search build it again.
TEST(ChatsSearch, KeystrokesWithinASearchDoNotRebuildTheThread) {
  ChatsHub h;
  h.add(chatRow("k1", 1700000000000, "q1aaa", "ab1cd", "Net tonight at 8"));
  h.add(chatRow("k2", 1700000060000, "ab1cd", "q1aaa", "Roger, see you at the net"));
  ChatsPage& page = shownOn(h, "q1aaa");
  auto* search = chatsChild<QLineEdit>(page, "chatSearch");
  const std::uint64_t before = page.testThreadRenders();
  QTest::keyClicks(search, "ne");
  EXPECT_EQ(page.testThreadRenders(), before + 1);  // the search started
  EXPECT_EQ(shownBubbles(page), 2);
  QTest::keyClicks(search, "t ton");
  EXPECT_EQ(page.testThreadRenders(), before + 1);
  EXPECT_EQ(shownBubbles(page), 1);
  search->clear();
  EXPECT_EQ(page.testThreadRenders(), before + 2);  // and ended
  EXPECT_EQ(shownBubbles(page), 2);
}

}  // namespace

namespace {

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
    for (const char* typed : c.typed) search->setText(QString::fromUtf8(typed));
    h.add(chatRow("f5", 1700000200000, c.peer, "ab1cd", c.body));
    const std::uint64_t runs = page.testSearchFilterRuns();
    page.refresh();
    EXPECT_EQ(page.testSearchFilterRuns(), runs + 1);
    EXPECT_EQ(sorted(shownKeys(page)), c.keys);
    EXPECT_EQ(shownBubbles(page), c.bubbles);
  }
}

}  // namespace
