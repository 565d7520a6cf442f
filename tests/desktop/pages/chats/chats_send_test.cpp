// The compose bar's Send on real hubs: lines typed into the box and sent by
// clicking, checked against the rows the hub queued and its history.sqlite,
// or against the refusal the operator is shown.

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_send_support.h"

namespace {

using keldrin::test::ChatsSend;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::EngineController;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// The compose history in the settings file, once the page has handed over
// what it holds back.
QString composeHistoryStored(ChatsPage& page) {
  page.saveComposeHistory();
  // The page writes the lines behind it: read once they have landed.
  tandrel::desktop::settleSettingsWrites();
  return tandrel::desktop::AppSettings().value(QStringLiteral("chats/compose_history")).toStringList().join(u'\n');
}

struct SendCase {
  QString peer;  // the open conversation
  QString line;
  bool verifiedSetting = false;  // Verified picked on the delivery chip
  // The new outgoing row as "dest|body|command|relay_via|verified", empty
  // when nothing is queued.
  std::string queued;
  QString shown;  // the start of a refusal box or notice, empty for none
};

void runSendCases(RadioTechnology technology, const std::vector<SendCase>& cases,
                  const std::function<void(ChatsSend&, const SendCase&)>& before = {}) {
  ChatsSend air(technology);
  auto* input = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
  auto* send = keldrin::test::chatsChild<QPushButton>(*air.page, "sendButton");
  ASSERT_NE(input, nullptr);
  ASSERT_NE(send, nullptr);
  std::vector<std::pair<std::string, std::string>> stored;  // row id, expected facts
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.line.toStdString() + " in " + c.peer.toStdString());
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    if (before) before(air, c);
    air.page->openChat(c.peer);
    air.page->refresh();  // as the window does when the page shows: the bar follows the conversation
    // The delivery chip's menu, as the operator picks Live or Verified.
    if (auto* chip = keldrin::test::chatsChild<QToolButton>(*air.page, "deliveryChip"); chip && chip->menu()) {
      for (QAction* action : chip->menu()->actions()) {
        if (action->isEnabled() && action->text() == (c.verifiedSetting ? QStringLiteral("Verified") : QStringLiteral("Live"))) {
          action->trigger();
        }
      }
    }
    air.prompts.clear();
    air.notices.clear();
    const auto idsBefore = air.rowIds();
    input->clear();
    QTest::keyClicks(input, c.line);
    send->click();
    std::vector<std::string> fresh;
    for (const auto& [id, row] : air.hub(0).history()) {
      // A refused chat stays in the history as a failed row, never queued.
      if (!idsBefore.count(id) && !row.message.incoming && row.message.delivery != tandrel::DeliveryState::failed) {
        fresh.push_back(id);
      }
    }
    const QString shown = (air.prompts + air.notices).join(u'\n');
    if (c.shown.isEmpty()) {
      EXPECT_TRUE(shown.isEmpty()) << shown.toStdString();
    } else {
      EXPECT_TRUE(shown.startsWith(c.shown)) << shown.toStdString();
    }
    if (c.queued.empty()) {
      EXPECT_TRUE(fresh.empty()) << fresh.front();
      EXPECT_EQ(input->text(), c.line);  // kept for the operator to mend
      EXPECT_FALSE(composeHistoryStored(*air.page).split(u'\n').contains(c.line.trimmed()));
      continue;
    }
    ASSERT_EQ(fresh.size(), 1U);
    const tandrel::ConversationMessage& m = air.hub(0).history().at(fresh[0]).message;
    const bool verified = technology == RadioTechnology::Hx48 ? air.hub(0).hxVerifiedRowIds().count(fresh[0]) > 0
                                                              : m.ax_delivery_mode == 2;
    const std::string facts = m.dest.value_or("") + "|" + m.body + "|" + std::to_string(static_cast<int>(m.command)) + "|" +
                              m.relay_via.value_or("") + "|" + (verified ? "1" : "0");
    EXPECT_EQ(facts, c.queued);
    EXPECT_TRUE(input->text().isEmpty());
    EXPECT_EQ(composeHistoryStored(*air.page).split(u'\n').back(), c.line.trimmed());
    stored.emplace_back(fresh[0], m.dest.value_or("") + "|" + m.body + "|" + std::to_string(static_cast<int>(m.command)) + "|" +
                                      m.relay_via.value_or(""));
  }
  // The queued rows as any outside tool reads them once the radio stopped
  // (a request held for its turn is filed as it goes or at the stop).
  air.pumpUntil([] { return false; }, 50);
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  air.hub(0).stop();
  for (const auto& [id, facts] : stored) {
    EXPECT_EQ(keldrin::test::engineSqlite(
                  air.histories[0],
                  QStringLiteral("SELECT dest, body, command, ifnull(relay_via, '') FROM messages WHERE id = '%1'")
                      .arg(QString::fromStdString(id))),
              facts);
  }
}

TEST(ChatsSend, ComposeLinesOnFsq) {
  const QString tooLong(900, u'a');
  runSendCases(RadioTechnology::Fsq,
               {
                   {"q2bbb", "Q2BBB?", false, "q2bbb||1||0", {}},
                   {"q2bbb", "  hello there  ", false, "q2bbb|hello there|0||0", {}},
                   {"allcall", "hi all", false, "allcall|hi all|0||0", {}},
                   {"allcall", "#note for all", false, {}, {}},
                   {"q2bbb", "#[plans] meet at six", false, "q2bbb|meet at six|9||0", {}},
                   {"q2bbb", "#", false, {}, {}},
                   {"q2bbb", "Q2BBB+", false, {}, {}},
                   {"q2bbb", "Q2BBB+[]", false, {}, {}},
                   {"q2bbb", "Q1AAA;Q2BBB+[zvk-lib]", false, {},
                    "📄 Browsing shared files goes direct only — Q1AAA can't carry it yet. To reach Q2BBB"},
                   {"q2bbb", "AB1CD;Q2BBB through me", false, {}, {}},
                   {"q2bbb", "AB1CD;Q2BBB?", false, {}, {}},  // a request through this station itself
                   {"q2bbb", "Q1AAA;Q2BBB-16 hi", false, {}, {}},
                   {"q2bbb-99", "hi", false, {}, "Address cannot be sent on this waveform: Q2BBB-99 cannot be addressed"},
                   {"q2bbb", tooLong, false, {}, "Too long for one transmission: At FSQ-6"},
                   {"q2bbb", "   ", false, {}, {}},
               });
}

TEST(ChatsSend, ComposeLinesOnAx1200) {
  runSendCases(RadioTechnology::Ax1200,
               {
                   {"q2bbb-7", "hello ax", true, "q2bbb-7|hello ax|0||1", {}},
                   {"q2bbb-7", "hello live", false, "q2bbb-7|hello live|0||0", {}},
                   // A relayed chat goes live whatever the delivery choice.
                   {"q2bbb-7", "Q1AAA;Q2BBB-7 hi", true, "q2bbb-7|hi|0|q1aaa|0", {}},
                   {"q2bbb-7", "Q1AAA;Q3CCC;Q2BBB-7 hi", false, {}, {}},
                   {"w1aw/p", "hi", false, {}, "Address cannot be sent on this waveform: W1AW/P is an FSQ/HX48"},
               });
}

TEST(ChatsSend, ComposeLinesOnHx48) {
  runSendCases(RadioTechnology::Hx48,
               {
                   {"q2bbb", "hello hx", false, "q2bbb|hello hx|0||0", {}},
                   {"q2bbb", "Q1AAA;Q3CCC;Q2BBB hi", false, {}, {}},
                   {"q2bbb", "Q1AAA;Q2BBB hi", true, "q2bbb|hi|0|q1aaa|0", {}},
               });
}

// A full queue is shown with the engine's own sentence and the box kept.
TEST(ChatsSend, AFullQueueIsShownAndTheLineKept) {
  runSendCases(RadioTechnology::Ax1200,
               {{"q2bbb-7", "one too many", false, {}, "Message not sent: Too many messages are already waiting"}},
               [](ChatsSend& air, const SendCase&) {
                 auto session = std::make_unique<keldrin::test::ScriptedServiceSession>();
                 session->next.status = 6;
                 air.hub(0).swapPrimaryServiceSessionForTest(std::move(session));
               });
}

// A paste longer than the compose line takes is cut at the line's limit: the
// note says so, and the cut line is refused before anything is filed.
TEST(ChatsSend, AnOverlongPasteIsCutSaidAndNotSent) {
  ChatsSend air(RadioTechnology::Ax1200);
  auto* input = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
  auto* send = keldrin::test::chatsChild<QPushButton>(*air.page, "sendButton");
  auto* note = keldrin::test::chatsChild<QLabel>(*air.page, "composeNote");
  ASSERT_NE(input, nullptr);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(note, nullptr);
  air.page->openChat("q2bbb-7");
  air.page->refresh();
  const QString limitNote = QStringLiteral(
      "⚠ The message box holds at most 32,767 characters, and what went past that was left out. Shorten the message, "
      "or send the text as a file.");
  QGuiApplication::clipboard()->setText(QString(100 * 1024, u'x'));
  input->setFocus();
  QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(input->text().size(), 32767);
  EXPECT_EQ(note->text(), limitNote);
  const auto idsBefore = air.rowIds();
  air.prompts.clear();
  send->click();
  EXPECT_EQ(air.prompts.join(u'\n'), "Message not sent: " + limitNote);
  EXPECT_EQ(air.rowIds(), idsBefore);  // nothing filed, not even a failed row
  EXPECT_EQ(input->text().size(), 32767);  // kept for the operator to shorten
  // One character less is an ordinary line again.
  QTest::keyClick(input, Qt::Key_Backspace);
  EXPECT_NE(note->text(), limitNote);
}

// A send keeps its conversation on the list, and the list goes to the
// settings file behind the window: none of it is written on the window's
// thread, where a busy disk held the Return for most of a second.
TEST(ChatsSend, ASendKeepsItsConversationWithoutWritingOnTheWindowsThread) {
  ChatsSend air(RadioTechnology::Fsq);
  auto* input = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
  air.page->openChat("q2bbb");
  air.page->refresh();
  std::mutex mutex;
  int onWindow = 0;
  int behind = 0;
  tandrel::desktop::setSettingsWriteObserver([&](const QString&, bool, const QString&) {
    const std::lock_guard lock(mutex);
    ++(QThread::currentThread() == QCoreApplication::instance()->thread() ? onWindow : behind);
  });
  QTest::keyClicks(input, "good evening");
  QTest::keyClick(input, Qt::Key_Return);
  QTest::keyClicks(input, "Q3CCC?");
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(input->text().isEmpty());
  tandrel::desktop::settleSettingsWrites();
  tandrel::desktop::setSettingsWriteObserver({});
  EXPECT_EQ(onWindow, 0);
  EXPECT_GE(behind, 1);
  const QStringList kept = tandrel::desktop::AppSettings().value("chats/manual_peers").toStringList();
  EXPECT_TRUE(kept.contains("q2bbb")) << kept.join(',').toStdString();
  EXPECT_TRUE(kept.contains("q3ccc")) << kept.join(',').toStdString();
}

// A request typed for another station goes to it and opens its conversation.
TEST(ChatsSend, ARequestToAnotherStationOpensItsConversation) {
  ChatsSend air(RadioTechnology::Fsq);
  auto* input = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
  air.page->openChat("q2bbb");
  air.page->refresh();
  QTest::keyClicks(input, "Q3CCC?");
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(input->text().isEmpty());
  EXPECT_TRUE(keldrin::test::chatsListKeys(*air.page).contains("q3ccc"));
  tandrel::desktop::settleSettingsWrites();
  EXPECT_TRUE(tandrel::desktop::AppSettings().value("chats/manual_peers").toStringList().contains("q3ccc"));
  // The thread shown is Q3CCC's: its request bubble is the only one.
  EXPECT_EQ(keldrin::test::chatsThreadTexts(*air.page, "bubbleBody").size(), 1);
  // Two chats typed and sent by clicking, kept as a picture of the page.
  auto* send = keldrin::test::chatsChild<QPushButton>(*air.page, "sendButton");
  for (const char* line : {"good evening, are you on the net tonight?", "Q3CCC#[net] check-ins at 20:00"}) {
    QTest::keyClicks(input, line);
    send->click();
    EXPECT_TRUE(input->text().isEmpty()) << line;
  }
  EXPECT_EQ(keldrin::test::chatsThreadTexts(*air.page, "bubbleBody").size(), 3);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // lay the new bubbles out
  const QImage shot = air.page->grab().toImage();
  EXPECT_NE(shot.pixel(10, 10), shot.pixel(shot.width() - 40, shot.height() - 40));
  EXPECT_TRUE(shot.save(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/chats_send.png"));
  // Once the page has caught up with the queue (the window refreshes it when
  // the hub announces the sends), the thread the sends added to looks as the
  // same thread drawn afresh.
  air.page->refresh();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  auto* thread = keldrin::test::chatsChild<QAbstractScrollArea>(*air.page, "threadScroll");
  ASSERT_NE(thread, nullptr);
  const QImage added = thread->grab().toImage();
  air.page->openChat("allcall");
  air.page->openChat("q3ccc");
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  const QImage fresh = thread->grab().toImage();
  EXPECT_TRUE(fresh == added);
  if (fresh != added) {
    const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
    added.save(dir + "/chats_send_added.png");
    fresh.save(dir + "/chats_send_fresh.png");
  }
}

// Sent lines reach the settings file a moment later, a burst of them in one
// write to the profile they were sent in, and the last ones surely when the
// application quits or the page goes with its window.
TEST(ChatsSend, SentLinesAreSavedLaterTogetherAndSurelyAtTheEnd) {
  ChatsSend air(RadioTechnology::Fsq);
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  const QString file = tandrel::desktop::paths::configFile();
  auto stored = [&file] {
    tandrel::desktop::settleSettingsWrites(file);
    return QSettings(file, QSettings::IniFormat).value(QStringLiteral("chats/compose_history")).toStringList();
  };
  auto* input = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
  auto* send = keldrin::test::chatsChild<QPushButton>(*air.page, "sendButton");
  air.page->openChat("q2bbb");
  air.page->refresh();
  auto sendLine = [&](const QString& line) {
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    QTest::keyClicks(input, line);
    send->click();
    EXPECT_TRUE(input->text().isEmpty()) << line.toStdString();
  };
  const QStringList burst{"first of three", "second of three", "third of three"};
  for (const QString& line : burst) sendLine(line);
  EXPECT_TRUE(stored().isEmpty());  // no write per send
  tandrel::desktop::paths::setActiveProfile(air.profiles[1]);  // the other station's, while the write waits
  ASSERT_TRUE(QTest::qWaitFor([&] { return !stored().isEmpty(); }, 30000));
  EXPECT_EQ(stored(), burst);  // all three at once
  tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
  EXPECT_TRUE(tandrel::desktop::AppSettings().value(QStringLiteral("chats/compose_history")).isNull());

  sendLine("sent just before quitting");
  EXPECT_EQ(stored(), burst);
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QCoreApplication::exec();
  EXPECT_EQ(stored().value(3), QStringLiteral("sent just before quitting"));

  sendLine("sent as the window closes");
  air.page.reset();
  EXPECT_EQ(stored().value(4), QStringLiteral("sent as the window closes"));
  // What the next start loads and offers under Up.
  air.page = std::make_unique<ChatsPage>(&air.hub(0));
  air.page->openChat("q2bbb");
  auto* box = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
  QTest::keyClick(box, Qt::Key_Up);
  EXPECT_EQ(box->text(), QStringLiteral("sent as the window closes"));
}

// The note under the box says what the typed line will do, tinted by kind.
TEST(ChatsSend, TheNoteSaysWhatTheLineWillDo) {
  struct Case {
    RadioTechnology technology;
    QString peer;
    QString line;
    QString note;  // the note, or its start when it ends with "…"
    QString style;
  };
  const auto fsq = RadioTechnology::Fsq;
  const auto ax = RadioTechnology::Ax1200;
  const QString wait =
      "Messages wait for a clear channel before transmitting — you can cancel any time before the radio keys.";
  const std::vector<Case> cases = {
      {fsq, "q2bbb", "", wait, ""},
      {fsq, "q2bbb", "Q1AAA-16 hello", wait, ""},
      {fsq, "q2bbb", "q1aaa;q2bbb hello",
       "↪ Relay: Q1AAA will hear this and retransmit it to Q2BBB — Q2BBB sees it as coming from you, marked \"via "
       "Q1AAA\".",
       "relay"},
      {fsq, "q2bbb", "q1aaa;q3ccc;q2bbb hi",
       "↪ Relay path: Q1AAA, who passes it to Q3CCC, who passes it to Q2BBB — Q2BBB sees it as coming from you. Every "
       "hop is a separate transmission, so give it time, and each station has to be listening and willing to relay. "
       "You haven't heard Q1AAA, Q3CCC yet.",
       "relay"},
      {fsq, "q2bbb", "q2bbb?", "? asks Q2BBB how they're hearing you. It goes out exactly as the box reads.", "query"},
      {fsq, "q2bbb", "q1aaa;q2bbb?", "? asks Q2BBB how they're hearing you via Q1AAA. ↪ Relay: Q1AAA will hear…",
       "relay"},
      {fsq, "q2bbb", "q2bbb|wake up", "| sounds the alarm at Q2BBB's radio and shows your words. It goes…", "alert"},
      {fsq, "q2bbb", "q2bbb+[log.txt]", "+ asks Q2BBB to send back \"log.txt\" from their mailbox. It goes…",
       "mailboxRead"},
      {fsq, "q2bbb", "#[qsl] thanks",
       "✉ Mailbox: stored at Q2BBB as \"qsl\" — they read it from their Inbox any time, even if they're not listening "
       "now.",
       "mailbox"},
      {fsq, "allcall", "#note",
       "⚠ A mailbox message goes to one station — open a chat with the station you want to leave it for.", "mailbox"},
      {fsq, "q2bbb", "Q1AAA-16;Q2BBB hello", "⚠ Q1AAA-16 is not a valid AX.25 address (SSID 0–15). Fix the address…",
       "relay"},
      {fsq, "q2bbb", "AB1CD;Q2BBB hi",
       "⚠ You can't relay through yourself — the relay station must be someone else.", "relay"},
      {ax, "q2bbb-7", "Q1AAA;Q2BBB-7 hi",
       "↪ Relay: Q1AAA will hear this and retransmit it to Q2BBB-7 — Q2BBB-7 sees it as coming from you, marked \"via "
       "Q1AAA\". On AX1200 it goes out Live in a single frame, so keep it short — a long one is refused rather than "
       "split.",
       "relay"},
      {ax, "q2bbb-7", "q1aaa;q3ccc;q2bbb-7 hi",
       "⚠ AX1200 passes a message through one relay, not a chain — name a single station to carry it. FSQ carries the "
       "longer route.",
       "relay"},
  };
  for (RadioTechnology technology : {fsq, ax}) {
    ChatsSend air(technology);
    air.page->refresh();
    auto* input = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
    auto* note = keldrin::test::chatsChild<QLabel>(*air.page, "composeNote");
    for (const Case& c : cases) {
      if (c.technology != technology) continue;
      SCOPED_TRACE(c.line.toStdString());
      air.page->openChat(c.peer);
      air.page->refresh();
      input->clear();
      QTest::keyClicks(input, c.line);
      // On AX1200 and HX48 the air cost leads the note: "N bytes · … ·  ".
      QString shown = note->text();
      if (technology != fsq) {
        const qsizetype cut = shown.indexOf(QStringLiteral("  ·  "));
        EXPECT_TRUE(cut > 0 && shown.contains(QStringLiteral(" bytes · "))) << shown.toStdString();
        if (cut > 0) shown = shown.mid(cut + 5);
      }
      if (c.note.endsWith(u'…')) {
        EXPECT_TRUE(shown.startsWith(c.note.chopped(1))) << shown.toStdString();
      } else {
        EXPECT_EQ(shown, c.note);
      }
      EXPECT_EQ(input->property("composeAction").toString(), c.style);
      EXPECT_EQ(note->property("composeAction").toString(), c.style);
    }
  }
}

// The bar is usable only with a conversation open and the radio on.
TEST(ChatsSend, TheBarIsUsableOnlyWithAConversationAndTheRadioOn) {
  ChatsSend air(RadioTechnology::Fsq);
  auto* input = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
  auto* send = keldrin::test::chatsChild<QPushButton>(*air.page, "sendButton");
  auto* note = keldrin::test::chatsChild<QLabel>(*air.page, "composeNote");
  air.page->refresh();
  EXPECT_FALSE(input->isEnabled());
  EXPECT_EQ(input->placeholderText(), "No conversation selected");
  EXPECT_TRUE(note->text().startsWith("Pick a conversation on the left")) << note->text().toStdString();
  air.page->openChat("q2bbb");
  air.page->refresh();
  EXPECT_TRUE(input->isEnabled());
  EXPECT_TRUE(send->isEnabled());
  air.hub(0).stop();  // the hub's stopped signal
  EXPECT_FALSE(input->isEnabled());
  EXPECT_FALSE(send->isEnabled());
  EXPECT_EQ(input->placeholderText(), "Radio is off");
}

// A reply by mailbox from the Inbox: the station's '#' line, finished and sent.
TEST(ChatsSend, AMailboxReplyIsFinishedAndSent) {
  ChatsSend air(RadioTechnology::Fsq);
  auto* input = keldrin::test::chatsChild<QLineEdit>(*air.page, "composeInput");
  auto* note = keldrin::test::chatsChild<QLabel>(*air.page, "composeNote");
  air.page->composeMailboxReply("Q2BBB");
  air.page->refresh();
  EXPECT_EQ(input->text(), "Q2BBB#");
  EXPECT_TRUE(note->text().startsWith("# will store a mail message for Q2BBB.")) << note->text().toStdString();
  QTest::keyClicks(input, "see you on the net");
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(input->text().isEmpty());
  bool stored = false;
  for (const auto& [id, row] : air.hub(0).history()) {
    stored = stored || (row.message.command == tandrel::DirectedCommand::MailboxWrite &&
                        row.message.body == "see you on the net" && row.message.dest == "q2bbb");
  }
  EXPECT_TRUE(stored);
}

}  // namespace
