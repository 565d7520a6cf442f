// Kept, dismissed and deleted conversations, through the page's widgets,
// with the settings read back as another reader would and the history file
// read with sqlite3.

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QTest>
#include <QScopeGuard>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::chatsChild;
using keldrin::test::chatsStore;
using keldrin::test::chatsListKeys;
using keldrin::test::ChatsHub;
using tandrel::desktop::AppSettings;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
namespace d = tandrel::desktop;

void setZone(const char* tz) {
  qputenv("TZ", tz);
  tzset();
}

QStringList stored(const char* key) {
  // A second reader of the same file: what the page wrote, as written, once
  // the writes it handed the settings writer have landed.
  d::settleSettingsWrites();
  const AppSettings settings;
  return QSettings(settings.fileName(), QSettings::IniFormat).value(QString::fromLatin1(key)).toStringList();
}


struct ChatsMembership : ::testing::Test {
  void TearDown() override {
    d::setPromptHook(nullptr);
    setZone("UTC");
  }
};

TEST_F(ChatsMembership, StoredLinesReadBackInBothZones) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ChatsHub h;
    setZone(zone);
    chatsStore("chats/manual_peers", QStringList{" Q1AAA ", "q1aaa", "allcall", "", "#Net", "a|b"});
    chatsStore("chats/dismissed_peers",
          QStringList{"q4ddd", "|2026-01-01T10:00:00", "q5eee|not a time", " |2026-01-01T10:00:00", "Q6FFF|2026-01-01T10:00:00",
           "q6fff|2026-01-02T10:00:00", "q7ggg|2026-03-29T01:59:59", "q8hhh|2026-10-25T02:30:00",
           "q9iii|2026-10-25T03:30:00"});
    ChatsPage& page = h.makePage();
    // Written back unchanged in form, so a change of zone or a DST night
    // moves no dismissal.
    ASSERT_TRUE(QMetaObject::invokeMethod(&page, "reloadForProfile"));
    page.deleteConversation("q6fff");  // nothing to delete, nothing written
    // Keeping a dismissed conversation writes both lists.
    d::setPromptHook([](const PromptRequest&) { return PromptAnswer{QMessageBox::Yes, QStringLiteral("Q6FFF")}; });
    chatsChild<QToolButton>(page, "newConvButton")->click();
    EXPECT_EQ(stored("chats/manual_peers"), QStringList({"#net", "a|b", "q1aaa", "q6fff"}));
    EXPECT_EQ(stored("chats/dismissed_peers"),
              QStringList({"q7ggg|2026-03-29T01:59:59", "q8hhh|2026-10-25T02:30:00", "q9iii|2026-10-25T03:30:00"}));
  }
}

TEST_F(ChatsMembership, NewConversationChecksTheAddress) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  std::vector<PromptRequest> asked;
  QString answer;
  d::setPromptHook([&](const PromptRequest& r) {
    asked.push_back(r);
    return PromptAnswer{QMessageBox::Ok, answer};
  });
  QStringList joined;
  QObject::connect(&page, &ChatsPage::groupSubscriptionRequested, &page, [&](const QString& g) { joined << g; });
  auto start = [&](const QString& typed) {
    asked.clear();
    answer = typed;
    chatsChild<QToolButton>(page, "newConvButton")->click();
  };
  start("  Q9ABC/P ");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "New conversation");
  EXPECT_EQ(chatsListKeys(page).count("q9abc/p"), 1);
  EXPECT_EQ(chatsChild<QLabel>(page, "peerHeader")->text(), "Q9ABC/P");
  start("ab1cd");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].text, "That is this station's own callsign.");
  start("not a call!");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[1].text.startsWith("“not a call!” is not a callsign FSQ can address.")) << asked[1].text.toStdString();
  start("@ARES");
  EXPECT_EQ(joined, QStringList{"@ares"});
  EXPECT_EQ(chatsListKeys(page).count("@ares"), 1);
  start("");
  EXPECT_EQ(asked.size(), 1u);
}

// A conversation started with a station not heard yet says so in its row:
// at the page's room in the window's first size the sentence keeps its first
// clause whole ("Not heard yet") rather than a cut word; with room it reads
// whole. A message preview still elides as before.
TEST_F(ChatsMembership, ANotHeardRowSaysSoWholeAtTheFirstSize) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  d::setPromptHook([](const PromptRequest&) { return PromptAnswer{QMessageBox::Ok, QStringLiteral("pa3dxl")}; });
  chatsChild<QToolButton>(page, "newConvButton")->click();
  auto* list = chatsChild<QListWidget>(page, "conversationList");
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  const QString sentence = QStringLiteral("Not heard yet — you can still call them");
  struct Case {
    QSize size;  // the page's room in the window at 1140x660 and 1400x900
    const char* png;
  };
  for (const Case& c : {Case{QSize(1064, 660), "chats_list_1140x660.png"}, Case{QSize(1324, 900), "chats_list_1400x900.png"}}) {
    SCOPED_TRACE(c.png);
    page.resize(c.size);
    page.refresh();
    QCoreApplication::processEvents();
    const int at = static_cast<int>(chatsListKeys(page).indexOf(QStringLiteral("pa3dxl")));
    ASSERT_GE(at, 0);
    auto row = list->item(at)->data(Qt::UserRole + 1).value<ChatsPage::ConversationRow>();
    ASSERT_EQ(row.preview, sentence);
    const QFontMetrics metrics(list->font());
    const int width = std::max(140, list->viewport()->width() - 32);
    const QString shown = d::conversationSecondLine(row, metrics, width, QDateTime::currentDateTimeUtc());
    EXPECT_FALSE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(sentence.startsWith(shown)) << shown.toStdString();
    EXPECT_TRUE(shown == sentence || shown == QStringLiteral("Not heard yet")) << shown.toStdString();
    if (metrics.horizontalAdvance(sentence) <= width) {
      EXPECT_EQ(shown, sentence);
    }
    // The same words as a message's preview elide.
    row.presence = false;
    const QString message = d::conversationSecondLine(row, metrics, width, QDateTime::currentDateTimeUtc());
    if (metrics.horizontalAdvance(sentence) > width) {
      EXPECT_TRUE(message.endsWith(QChar(0x2026)));
    }
    EXPECT_TRUE(page.grab().save(QDir(dir).filePath(QString::fromLatin1(c.png))));
  }
}

// The header's delete button of the conversation left open across a
// refresh: enabled, drawn as enabled, and a click asks first.
TEST_F(ChatsMembership, AfterARefreshTheOpenConversationsDeleteButtonIsLiveAndAsks) {
  // The colours read below are the palette's: a theme's style sheet another
  // test left on the application paints both states alike.
  const QString sheet = qApp->styleSheet();
  qApp->setStyleSheet(QString());
  const auto restoreSheet = qScopeGuard([&] { qApp->setStyleSheet(sheet); });
  ChatsHub h;
  h.add(chatRow("r1", 1700000000000, "q1aaa", "ab1cd", "hello"));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  h.add(chatRow("r2", 1700000060000, "ab1cd", "q1aaa", "hi back"));
  page.refresh();
  QApplication::processEvents();
  QToolButton* remove = nullptr;
  for (auto* b : page.findChildren<QToolButton*>("bubbleAction")) {
    if (b->toolTip() == "Delete this whole conversation.") remove = b;
  }
  ASSERT_NE(remove, nullptr);
  EXPECT_TRUE(remove->isVisible());
  EXPECT_TRUE(remove->isEnabled());
  if (remove->toolButtonStyle() == Qt::ToolButtonIconOnly) {
    // The drawn stand-in for a symbol the fonts lack: in the enabled colour.
    const QImage image = remove->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QPalette& palette = remove->palette();
    int enabledInk = 0;
    int disabledInk = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb c = image.pixelColor(x, y).rgb();
        enabledInk += c == palette.color(QPalette::Active, QPalette::ButtonText).rgb() ? 1 : 0;
        disabledInk += c == palette.color(QPalette::Disabled, QPalette::ButtonText).rgb() ? 1 : 0;
      }
    }
    // (an edge pixel blended onto the background may match the grey)
    EXPECT_GT(enabledInk, 10);
    EXPECT_LT(disabledInk * 4, enabledInk);
  }
  QStringList questions;
  d::setPromptHook([&](const PromptRequest& r) {
    questions << r.title + ": " + r.text;
    return PromptAnswer{QMessageBox::No, std::nullopt};
  });
  QTest::mouseClick(remove, Qt::LeftButton);
  ASSERT_EQ(questions.size(), 1);
  EXPECT_EQ(questions[0], "Delete conversation?: Delete the whole conversation with Q1AAA — 2 message(s)?\n\nMessages "
                          "and letters move to the Deleted page, where you can put them back for the next 30 days.");
  // Answered no: both rows stay and the conversation stays open.
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        "SELECT id, deleted_at > 0 FROM messages ORDER BY id"),
            "r1|0\nr2|0");
  EXPECT_EQ(chatsChild<QLabel>(page, "peerHeader")->text(), "Q1AAA");
}

TEST_F(ChatsMembership, DeletionTakesTheConversationAndForgetsItsRoutes) {
  ChatsHub h;
  chatsStore("chats/routes", QStringList{"q1aaa|q2bbb", "q3ccc|fsq|q2bbb"});
  chatsStore("chats/local_only", QStringList{"q1aaa|local"});
  h.add(chatRow("r1", 1700000000000, "q1aaa", "ab1cd", "hello"));
  h.add(chatRow("r2", 1700000060000, "ab1cd", "q1aaa", "hi back"));
  h.add(chatRow("r3", 1700000090000, "q3ccc", "ab1cd", "other"));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  QStringList questions;
  d::setPromptHook([&](const PromptRequest& r) {
    questions << r.title + ": " + r.text;
    h.add(chatRow("r4", 1700000120000, "q1aaa", "ab1cd", "arrived during the question"));
    return PromptAnswer{QMessageBox::Yes, std::nullopt};
  });
  chatsChild<QToolButton>(page, "bubbleAction")->click();  // the header's delete button
  ASSERT_EQ(questions.size(), 1);
  EXPECT_EQ(questions[0], "Delete conversation?: Delete the whole conversation with Q1AAA — 2 message(s)?\n\nMessages "
                          "and letters move to the Deleted page, where you can put them back for the next 30 days.");
  const QString db = keldrin::test::engineHistoryFile();
  EXPECT_EQ(keldrin::test::engineSqlite(db, "SELECT id, deleted_at > 0 FROM messages ORDER BY id"),
            "r1|1\nr2|1\nr3|0\nr4|0");
  EXPECT_EQ(stored("chats/routes"), QStringList{"q3ccc|fsq|q2bbb"});
  EXPECT_TRUE(stored("chats/local_only").isEmpty());
  ASSERT_EQ(stored("chats/dismissed_peers").size(), 1);
  EXPECT_TRUE(stored("chats/dismissed_peers").front().startsWith("q1aaa|"));
  EXPECT_EQ(page.standingRoute("q1aaa"), "");
  // The first remaining row from the top is opened.
  EXPECT_EQ(chatsChild<QLabel>(page, "peerHeader")->text(), "Allcall");

  questions.clear();
  page.deleteConversation("allcall");
  EXPECT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions[0].startsWith("Allcall stays: ")) << questions[0].toStdString();
}

TEST_F(ChatsMembership, DeletionOfAKeptConversationWithNothingOnlyTakesItOff) {
  ChatsHub h;
  chatsStore("chats/manual_peers", QStringList{"q5eee"});
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q5eee");
  QStringList questions;
  d::setPromptHook([&](const PromptRequest& r) {
    questions << r.title + ": " + r.text;
    return PromptAnswer{QMessageBox::Cancel, std::nullopt};
  });
  page.deleteConversation("q5eee");
  EXPECT_EQ(questions, QStringList{"Remove conversation?: Nothing has been sent to or heard from Q5EEE yet. Take the "
                                   "conversation off the list?"});
  EXPECT_EQ(stored("chats/manual_peers"), QStringList{"q5eee"});  // cancelled: nothing changed
  d::setPromptHook([](const PromptRequest&) { return PromptAnswer{QMessageBox::Yes, std::nullopt}; });
  page.deleteConversation("q5eee");
  EXPECT_TRUE(stored("chats/manual_peers").isEmpty());
  EXPECT_FALSE(chatsListKeys(page).contains("q5eee"));
  EXPECT_EQ(chatsChild<QLabel>(page, "peerHeader")->text(), "No conversation selected");
}

}  // namespace
