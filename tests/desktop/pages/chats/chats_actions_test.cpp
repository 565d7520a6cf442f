// The Actions and Files menus: each row arms a directed line in the compose
// box; nothing is sent.

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
namespace d = tandrel::desktop;

// Finds a row of the Actions menu by its exact visible text. A missing row records a failure but
// still returns an inert action, so that a caller's trigger() does nothing instead of following a
// null pointer.
QAction* row(ChatsPage& page, const QString& text) {
  for (QAction* a : chatsChild<QToolButton>(page, "actionsButton")->menu()->actions()) {
    if (a->text() == text) return a;
  }
  ADD_FAILURE() << "no row " << text.toStdString();
  static QAction none;
  return &none;
}

// Starts each test with a running FSQ radio and a visible page. The page comes from the hub by
// reference, so the pointers here are borrowed and nothing deletes them.
struct ChatsActionsPage : ::testing::Test {
  ChatsHub h;
  ChatsPage* page = nullptr;
  QLineEdit* box = nullptr;
  QPushButton* send = nullptr;
  void SetUp() override {
    h.runOn(d::RadioTechnology::Fsq);  // rows arm only while a radio runs
    page = &h.makePage();
    page->show();
    box = chatsChild<QLineEdit>(*page, "composeInput");
    send = chatsChild<QPushButton>(*page, "sendButton");
  }
  // The hooks set in the tests capture local variables by reference, so the hook must be cleared
  // before a later prompt could call into a finished test.
  void TearDown() override { d::setPromptHook(nullptr); }
};

// Each case opens a chat, types a line, triggers a row and checks the box, the button and the
// style. With "Q1AAA;Q2BBB hello" the "?" goes in after the route and before the words. Plain
// words without a route give way to the bare directed line, as in the QTH case.
TEST_F(ChatsActionsPage, RowsLoadDirectedLinesKeepingRouteAndWords) {
  struct Case {
    const char* peer;
    const char* typed;
    const char* row;
    const char* line;
    const char* verb;
    const char* style;
  };
  const std::vector<Case> cases = {
      // A typed route tints the box as a relay, armed or not.
      {"q2bbb", "Q1AAA;Q2BBB hello", "Ask for a signal report", "Q1AAA;Q2BBB? hello", "Ask", "relay"},
      {"q2bbb", "", "Ask for a signal report", "Q2BBB?", "Ask", "query"},
      {"q2bbb", "just words", "Ask where they are (QTH)", "Q2BBB@", "Ask", "query"},
      {"q2bbb", "", "Leave a message in their mailbox…", "Q2BBB#", "Send", "mailbox"},
      {"q2bbb", "", "Send an alert…", "Q2BBB|", "Alert", "alert"},
      {"q2bbb", "", "Browse their files…", "Q2BBB+[zvk-lib]", "Browse", "mailboxRead"},
      // No conversation: the Actions button is disabled and nothing arms.
      {"", "", "Ask for a signal report", "", "Send", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " / " + c.typed);
    // Opening the chat also disarms the row of the case before, so it has to come before the text
    // is set.
    page->openChat(c.peer);
    box->setText(c.typed);
    row(*page, c.row)->trigger();
    EXPECT_EQ(box->text(), QString::fromUtf8(c.line));
    EXPECT_EQ(send->text(), c.verb);
    EXPECT_EQ(box->property("composeAction").toString(), c.style);
    // The note under the box carries the same style property as the box, and the two must change
    // together.
    EXPECT_EQ(chatsChild<QLabel>(*page, "composeNote")->property("composeAction").toString(), c.style);
  }
  page->openChat("q2bbb");  // opening a conversation disarms
  EXPECT_EQ(send->text(), "Send");
  EXPECT_EQ(box->placeholderText(), "Type a message… (#note leaves it in their mailbox)");
}

// armedBlocker() names what the armed line still lacks, and an empty string means that nothing
// holds it back. The text is worked out again as the box changes, so typing alone lifts a blocker.
TEST_F(ChatsActionsPage, BlockersHoldUntilTheLineCanGo) {
  page->openChat("q2bbb");
  // The slot is called by name through the meta-object system, so renaming it would still compile
  // and only fail here.
  QMetaObject::invokeMethod(page, "testArmMailboxRead");
  EXPECT_EQ(box->text(), "Q2BBB+[]");
  // "Q2BBB+[" is seven characters long, so the cursor stands between the brackets, ready for the
  // file name.
  EXPECT_EQ(box->cursorPosition(), 7);
  EXPECT_EQ(page->armedActionPhrase(), "Mailbox read");
  EXPECT_EQ(page->armedBlocker(), "Type the name of the file to ask for — a request needs a file name");
  EXPECT_EQ(send->toolTip(), "Type the name of the file to ask for — a request needs a file name");
  box->setText("Q2BBB+[minutes.txt]");
  EXPECT_EQ(page->armedBlocker(), "");

  row(*page, "Send an alert…")->trigger();
  EXPECT_EQ(page->armedBlocker(), "Type what the alert should say — an alert needs words");
  box->setText(box->text() + "fire");
  EXPECT_EQ(page->armedBlocker(), "");

  // Emptied first, because a row builds on what is in the box and the alert line would otherwise
  // still be there.
  box->clear();
  row(*page, "Ask them to repeat my message…")->trigger();
  EXPECT_EQ(box->text(), "Q2BBB!AB1CD: ");
  EXPECT_EQ(page->armedActionPhrase(), "Repeat my message");
  EXPECT_EQ(page->armedBlocker(), "Type the message they should repeat to everyone");
  box->setText(box->text() + "net at 8");
  EXPECT_EQ(page->armedBlocker(), "");

  QStringList asked;
  // Answers the delay prompt with 20, which then appears as {20} in the line, and records the
  // question so that the test can tell it was asked exactly once.
  d::setPromptHook([&](const PromptRequest& r) {
    asked << r.text;
    return PromptAnswer{QMessageBox::Ok, QStringLiteral("20")};
  });
  box->clear();
  row(*page, "Ask them to repeat my message later…")->trigger();
  EXPECT_EQ(asked, QStringList{"Seconds before Q2BBB repeats it (0-60):"});
  EXPECT_EQ(box->text(), "Q2BBB~{20}AB1CD: ") << box->text().toStdString();
  EXPECT_EQ(page->armedBlocker(), "Type the message they should repeat to everyone");
  box->setText(box->text() + "qsy 7.040");
  EXPECT_EQ(page->armedBlocker(), "");
}

// The presence row acts only in the allcall chat. A warning is raised only when the hub refuses,
// so the recorded prompts tell the three triggers apart.
TEST_F(ChatsActionsPage, PresenceOnlyInAllcallAndFilesMenuEmits) {
  QStringList warned;
  d::setPromptHook([&](const PromptRequest& r) {
    warned << r.title + ": " + r.text;
    return PromptAnswer{QMessageBox::Ok, std::nullopt};
  });
  page->openChat("q2bbb");
  row(*page, "Announce my presence now")->trigger();
  // In a chat with one station the trigger does nothing visible, not even a warning.
  EXPECT_TRUE(warned.isEmpty());
  page->openChat("allcall");
  row(*page, "Announce my presence now")->trigger();  // goes out
  EXPECT_TRUE(warned.isEmpty()) << warned.join(u'\n').toStdString();
  row(*page, "Announce my presence now")->trigger();  // the first still waits: the hub says why
  ASSERT_EQ(warned.size(), 1);
  EXPECT_TRUE(warned.front().startsWith("Announce presence: ")) << warned.front().toStdString();
  // Checks only that some reason follows the title; its wording is left to the hub.
  EXPECT_GT(warned.front().size(), QString("Announce presence: ").size());

  page->openChat("q2bbb");
  QStringList asked;
  QObject::connect(page, &ChatsPage::fileTransferRequested, page, [&](const QString& s) { asked << "send " + s; });
  QObject::connect(page, &ChatsPage::browseFilesRequested, page, [&](const QString& s) { asked << "browse " + s; });
  QMenu* files = chatsChild<QToolButton>(*page, "filesButton")->menu();
  // Emitted by hand so that the menu brings its entries up to date for the open chat without being
  // shown on screen.
  Q_EMIT files->aboutToShow();
  // Must stop the test on a mismatch, since the lines below index both entries.
  ASSERT_EQ(files->actions().size(), 2);
  EXPECT_EQ(files->actions()[0]->text(), "Send Q2BBB a file…");
  EXPECT_EQ(files->actions()[1]->text(), "Browse Q2BBB's files");
  files->actions()[0]->trigger();
  files->actions()[1]->trigger();
  // The menu shows the call in capitals, but the signals pass on the name as the chat was opened,
  // "q2bbb".
  EXPECT_EQ(asked, QStringList({"send q2bbb", "browse q2bbb"}));
}

// A note line has "#" as its first character after any spaces. A closed, non-empty name in
// brackets is split off as the file name. Empty brackets, an unclosed one or the padded
// 41-character name are not taken as a name and stay in the text, so no typed words are lost.
TEST(ChatsActions, MailboxNoteLines) {
  struct Case {
    const char* line;
    // No value means that the line is not a mailbox note at all, while an empty name means a note
    // without a file name.
    std::optional<std::pair<const char*, const char*>> parsed;
  };
  const std::vector<Case> cases = {
      {"#[minutes.txt] see you", std::pair{"minutes.txt", "see you"}},
      {"  # hello", std::pair{"", "hello"}},
      {"#[] x", std::pair{"", "[] x"}},
      {"#[unclosed x", std::pair{"", "[unclosed x"}},
      {"#[ 12345678901234567890123456789012345678901 ] x", std::pair{"", "[ 12345678901234567890123456789012345678901 ] x"}},
      {"hello #x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = d::parse_compose_mailbox(QString::fromUtf8(c.line));
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    // The check above has stopped the test if the two sides differ, so past this line both hold a
    // value.
    if (!got) continue;
    EXPECT_EQ(got->name, QString::fromUtf8(c.parsed->first));
    EXPECT_EQ(got->text, QString::fromUtf8(c.parsed->second));
  }
}

}  // namespace
