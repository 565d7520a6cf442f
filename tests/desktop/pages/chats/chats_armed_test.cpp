// Station actions armed from the Actions menu and sent with Send or Enter,
// on real hubs: what the hub queued, what the operator is shown, and the bar
// back to plain chat after a success or still armed after a refusal.

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_send_support.h"

namespace {

using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using keldrin::test::ChatsSend;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
using tandrel::desktop::RadioTechnology;
namespace d = tandrel::desktop;

// Compared character for character with the box's placeholder after a send and after Escape, to
// show that no armed prompt is left. A change to the page's wording, even of the ellipsis
// character, must be made here too.
const QString kPlainPlaceholder = QStringLiteral("Type a message… (#note leaves it in their mailbox)");

// The Actions menu's row of that text.
QAction* actionRow(ChatsPage& page, const QString& text) {
  return keldrin::test::chatsMenuItem(chatsChild<QToolButton>(page, "actionsButton")->menu(), text);
}

// Newest entry of the compose history, read back from the stored settings rather than from the
// page. The order matters: the page must first hand over what it holds, and only then can the
// pending writes be settled.
QString lastComposed(ChatsPage& page) {
  page.saveComposeHistory();  // what the page still holds back
  d::settleSettingsWrites();  // written behind the page
  const QStringList lines = d::AppSettings().value(QStringLiteral("chats/compose_history")).toStringList();
  // With nothing stored yet the result is a null string, because last() must not be called on an
  // empty list.
  return lines.isEmpty() ? QString() : lines.last();
}

// One send and its expected outcome. Cases share a page and run in order, so one with an empty row
// continues the refused case before it: "Send an alert…" leaves "Q2BBB|" in the box, then "fire on
// the hill" is typed after it and queues "q2bbb|fire on the hill|6|".
struct ArmedCase {
  QString peer;
  // A route typed here survives the choice of the row: "Q1AAA;Q2BBB" ends up as relay q1aaa with
  // destination q2bbb.
  QString before;   // in the box before the row is chosen
  QString row;      // the Actions row; empty: the action armed by the case before stays
  QString retype;   // replaces the armed line when not empty
  QString typed;    // typed at the end of the line
  // For example, "q2bbb||4|q1aaa" is destination q2bbb, no words, command 4, relay q1aaa. An
  // absent destination or relay reads the same as an empty one.
  std::string queued;  // "dest|body|command|relay_via" of the new row; empty: nothing queued
  // Compared as a prefix, so a long notice needs only its opening words. When empty, any box or
  // notice at all fails the case.
  QString shown;    // start of the box or notice shown; empty: none
  QString verb;     // the Send button afterwards ("Send" once sent)
};

// Runs all cases on one page and one set of hubs, so history, compose line and armed action carry
// over from case to case. Moving or removing a case can change what the next one starts from.
void runArmedCases(RadioTechnology technology, const std::vector<ArmedCase>& cases,
                   const std::function<void(ChatsSend&)>& before = {}) {
  ChatsSend air(technology);
  // Called once, after the hubs and page exist and before any case. The default is an empty
  // function, and calling that would throw.
  if (before) before(air);
  auto* input = chatsChild<QLineEdit>(*air.page, "composeInput");
  auto* send = chatsChild<QPushButton>(*air.page, "sendButton");
  for (const ArmedCase& c : cases) {
    SCOPED_TRACE((c.row + " / " + c.before + c.retype + c.typed + " in " + c.peer).toStdString());
    d::paths::setActiveProfile(air.profiles[0]);
    // Skipped for a continuing case, which must find the box and the armed action untouched; its
    // peer then serves only the trace text.
    if (!c.row.isEmpty()) {
      air.page->openChat(c.peer);
      air.page->refresh();
      // A refused case leaves its line in the box, and without this it would run into the new
      // text.
      input->clear();
      QTest::keyClicks(input, c.before);
      actionRow(*air.page, c.row)->trigger();
      EXPECT_NE(send->text(), "Send");  // armed: the button says what Enter does
    }
    if (!c.retype.isEmpty()) {
      input->clear();
      QTest::keyClicks(input, c.retype);
    }
    // Puts the typed words after the whole line, wherever arming or retyping left the cursor.
    QTest::keyClick(input, Qt::Key_End);
    QTest::keyClicks(input, c.typed);
    // Taken before the click, since a successful send empties the box. Both outcomes need it: a
    // refusal must leave it in place, a success must file it in the history.
    const QString line = input->text();
    // From here on only what the send itself causes is counted: boxes and notices raised while
    // arming are dropped, and the row ids noted now let newOutgoing() pick out the new rows.
    air.prompts.clear();
    air.notices.clear();
    const auto idsBefore = air.rowIds();
    send->click();
    const std::vector<std::string> fresh = air.newOutgoing(idsBefore);
    const QString shown = (air.prompts + air.notices).join(u'\n');
    if (c.shown.isEmpty()) {
      EXPECT_TRUE(shown.isEmpty()) << shown.toStdString();
    } else {
      EXPECT_TRUE(shown.startsWith(c.shown)) << shown.toStdString();
    }
    EXPECT_EQ(send->text(), c.verb);
    if (c.queued.empty()) {
      // fresh.front() is evaluated only when the check fails, and then there is at least one row,
      // so an empty vector is never read.
      EXPECT_TRUE(fresh.empty()) << fresh.front();
      EXPECT_EQ(input->text(), line);  // kept, still armed, to be mended
      // Only the newest history entry is compared, so a refused case must not use the same line as
      // the last one sent.
      EXPECT_NE(lastComposed(*air.page), line.trimmed());
      continue;
    }
    // Exactly one row, neither lost nor doubled. A failure ends the whole run here, because
    // fresh[0] is read next and later cases build on this state.
    ASSERT_EQ(fresh.size(), 1U);
    const tandrel::ConversationMessage& m = air.hub(0).history().at(fresh[0]).message;
    EXPECT_EQ(m.dest.value_or("") + "|" + m.body + "|" + std::to_string(static_cast<int>(m.command)) + "|" +
                  m.relay_via.value_or(""),
              c.queued);
    // Back to plain chat.
    EXPECT_TRUE(input->text().isEmpty());
    EXPECT_EQ(input->placeholderText(), kPlainPlaceholder);
    EXPECT_EQ(input->property("composeAction").toString(), "");
    // The history keeps the line as typed, with its address and trigger, while the queued body
    // holds only the words: "Q2BBB? how copy" is filed whole, but the body is "how copy".
    EXPECT_EQ(lastComposed(*air.page), line.trimmed());
  }
}

TEST(ChatsArmed, MenuRowsSentOnFsq) {
  // Longer than one FSQ-6 transmission can carry, which the last case's notice confirms.
  const QString tooLong(900, u'a');
  runArmedCases(RadioTechnology::Fsq,
                {
                    {"q2bbb", "", "Ask for a signal report", "", "", "q2bbb||1|", {}, "Send"},
                    {"q2bbb", "", "Ask for a signal report", "", " how copy", "q2bbb|how copy|1|", {}, "Send"},
                    // Words after a resend trigger do not make it a repeat request.
                    {"q2bbb", "", "Ask for their last message to you", "", " please", "q2bbb||2|", {}, "Send"},
                    {"q2bbb", "", "Ask for it again after a pause", "", "30", "q2bbb|30|3|", {}, "Send"},
                    {"q2bbb", "", "Wake them (sound their alarm)", "", "", "q2bbb||17|", {}, "Send"},
                    // An alert without words waits for them, armed.
                    {"q2bbb", "", "Send an alert…", "", "", {}, {}, "Alert"},
                    {"q2bbb", "", "", "", "fire on the hill", "q2bbb|fire on the hill|6|", {}, "Send"},
                    {"q2bbb", "", "Ask them to repeat my message…", "", "", {}, {}, "Ask"},
                    {"q2bbb", "", "", "", "net at 8", "q2bbb|AB1CD: net at 8|2|", {}, "Send"},
                    {"q2bbb", "", "Ask them to repeat my message later…", "", "qsy", "q2bbb|{20}AB1CD: qsy|3|", {},
                     "Send"},
                    // A typed route goes with the request; a retyped address wins.
                    {"q2bbb", "Q1AAA;Q2BBB", "Ask where they are (QTH)", "", "", "q2bbb||4|q1aaa", {}, "Send"},
                    {"q2bbb", "", "Ask what's new (QTC)", "Q3CCC&", "", "q3ccc||5|", {}, "Send"},
                    {"q2bbb", "Q1AAA;Q2BBB", "Browse their files…", "", "", {},
                     "📄 Browsing shared files goes direct only — Q1AAA can't carry it yet.", "Browse"},
                    {"q2bbb", "AB1CD;Q2BBB", "Ask who they can hear", "", "", {}, {}, "Ask"},
                    // An address no waveform can carry: the note says so, nothing is shown.
                    {"q2bbb-99", "", "Ask for a signal report", "", "", {}, {}, "Ask"},
                    {"q2bbb", "", "Ask for a signal report", "", tooLong, {}, "Too long for one transmission: At FSQ-6",
                     "Ask"},
                },
                [](ChatsSend& air) {
                  // The later repeat asks for its pause; every other box is answered OK.
                  d::setPromptHook([&air](const PromptRequest& r) {
                    PromptAnswer a;
                    a.button = QMessageBox::Ok;
                    // The pause prompt is answered but not recorded, so its case can still expect
                    // nothing shown. The answer appears in the queued body instead: "{20}AB1CD:
                    // qsy".
                    if (r.kind == PromptRequest::Kind::Text) {
                      a.value = QStringLiteral("20");
                    } else {
                      // Recorded as title, colon, text, the form that "Too long for one
                      // transmission: At FSQ-6" is matched against. An unexpected box therefore
                      // fails its case.
                      air.prompts << r.title + QStringLiteral(": ") + r.text;
                    }
                    return a;
                  });
                });
}

// A radio that only receives refuses the request: the box says why, and
// the action stays armed.
TEST(ChatsArmed, TheEngineRefusalKeepsItArmed) {
  // The same row, peer and line are queued by the first case of MenuRowsSentOnFsq, so the refusal
  // can come only from the changed radio setup.
  runArmedCases(RadioTechnology::Fsq,
                {
                    {"q2bbb", "", "Ask for a signal report", "", "", {}, "Action not sent: This radio is set to receive only",
                     "Ask"},
                },
                [](ChatsSend& air) {
                  // Read while the hub still runs, then changed and used to start it again, so the
                  // output device is the only setting that differs.
                  tandrel::desktop::RadioConfig config = air.hub(0).runningConfig();
                  config.outputDevice = -2;  // no output: receive only
                  air.hub(0).stop();
                  air.start(0, config);
                });
}

TEST(ChatsArmed, AGroupSignalReportRowSaysWhenItCanBeAskedAgain) {
  ChatsSend air(RadioTechnology::Fsq);
  air.page->openChat("#net");
  air.page->refresh();
  actionRow(*air.page, "Ask for a signal report")->trigger();
  chatsChild<QPushButton>(*air.page, "sendButton")->click();
  // The wait shown on the row follows from a request that went out; had a box refused it, the
  // checks below would mean nothing.
  ASSERT_TRUE(air.prompts.isEmpty()) << air.prompts.join(u'\n').toStdString();
  QMenu* menu = chatsChild<QToolButton>(*air.page, "actionsButton")->menu();
  // The signal a menu gives just before it opens. Emitting it by hand lets the page update the
  // rows without putting a popup on the screen.
  Q_EMIT menu->aboutToShow();
  QAction* report = nullptr;
  for (QAction* a : menu->actions()) {
    // Found by its data, since the row's text now carries a wait that changes with time. 1 is also
    // the command number this row queues in the cases above.
    if (a->data().toInt() == 1) report = a;
  }
  ASSERT_NE(report, nullptr);
  // Only the two ends of the text are fixed; the minutes between them depend on when the test
  // runs.
  EXPECT_TRUE(report->text().startsWith("Ask for a signal report — again in ")) << report->text().toStdString();
  EXPECT_TRUE(report->text().endsWith(" min")) << report->text().toStdString();
}

TEST(ChatsArmed, AnArmedRequestOpensTheConversationItWentTo) {
  ChatsSend air(RadioTechnology::Fsq);
  auto* input = chatsChild<QLineEdit>(*air.page, "composeInput");
  air.page->openChat("q2bbb");
  air.page->refresh();
  actionRow(*air.page, "Ask for a signal report")->trigger();
  // Arming loads the peer's address in capitals with the request's trigger behind it.
  EXPECT_EQ(input->text(), "Q2BBB?");
  input->clear();
  // Readdresses the armed request while q2bbb is still the open conversation, so the header check
  // below can tell a switch from no change.
  QTest::keyClicks(input, "Q3CCC?");
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(input->text().isEmpty());
  EXPECT_EQ(chatsChild<QPushButton>(*air.page, "sendButton")->text(), "Send");
  EXPECT_TRUE(chatsChild<QLabel>(*air.page, "peerHeader")->text().contains("Q3CCC"))
      << chatsChild<QLabel>(*air.page, "peerHeader")->text().toStdString();
  EXPECT_TRUE(keldrin::test::chatsListKeys(*air.page).contains("q3ccc"));
}

TEST(ChatsArmed, ABlockerIsExplainedUnderTheBox) {
  ChatsSend air(RadioTechnology::Fsq);
  auto* input = chatsChild<QLineEdit>(*air.page, "composeInput");
  auto* note = chatsChild<QLabel>(*air.page, "composeNote");
  air.page->openChat("q2bbb");
  air.page->refresh();
  actionRow(*air.page, "Send an alert…")->trigger();
  // Enter on an alert without words. The reason must show both as a tooltip and in the note under
  // the box, with no dialog.
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_EQ(QToolTip::text(), "Type what the alert should say — an alert needs words");
  EXPECT_EQ(note->text(), "| sounds the alarm at Q2BBB's radio and shows your words. Type what the alert should say — "
                         "an alert needs words  ·  Alert → Q2BBB. Esc cancels.")
      << note->text().toStdString();
  EXPECT_EQ(input->text(), "Q2BBB|");
  EXPECT_TRUE(air.prompts.isEmpty());
}

TEST(ChatsArmed, EscapeAndAStoppedRadioDisarm) {
  ChatsSend air(RadioTechnology::Fsq);
  auto* input = chatsChild<QLineEdit>(*air.page, "composeInput");
  auto* send = chatsChild<QPushButton>(*air.page, "sendButton");
  auto* search = chatsChild<QLineEdit>(*air.page, "chatSearch");
  air.page->openChat("q2bbb");
  air.page->refresh();
  air.page->activateWindow();
  // A widget gets keyboard focus only in the active window, and the Escape steps below depend on
  // the search field having it.
  QApplication::setActiveWindow(air.page.get());
  actionRow(*air.page, "Ask for a signal report")->trigger();
  search->setText("q2");
  search->setFocus();
  QTest::keyClick(search, Qt::Key_Escape);  // the search first
  EXPECT_TRUE(search->text().isEmpty());
  EXPECT_EQ(send->text(), "Ask");
  // The search is empty now, so this second Escape reaches the armed action and also clears its
  // line.
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_EQ(send->text(), "Send");
  EXPECT_TRUE(input->text().isEmpty());
  EXPECT_EQ(input->placeholderText(), kPlainPlaceholder);

  actionRow(*air.page, "Ask for a signal report")->trigger();
  EXPECT_EQ(send->text(), "Ask");
  // Stopping the hub must disarm by itself; the test does not call refresh() before checking.
  air.hub(0).stop();
  EXPECT_EQ(send->text(), "Send");
  EXPECT_TRUE(input->text().isEmpty());
  EXPECT_FALSE(chatsChild<QToolButton>(*air.page, "actionsButton")->isEnabled());
  actionRow(*air.page, "Ask for a signal report")->trigger();  // the button is disabled: nothing arms
  EXPECT_EQ(send->text(), "Send");
  EXPECT_TRUE(input->text().isEmpty());
}

// The Actions button and its rows by conversation and radio state.
TEST(ChatsArmed, ActionsButtonAndRowsFollowConversationAndRadio) {
  struct Case {
    std::optional<RadioTechnology> radio;  // nullopt: stopped
    // As the tips show, a stopped radio is named HX48 for 2 and AX1200 for 1, while 0 gives the
    // general wording.
    int savedWaveform;                     // radio/technology
    // Replaces the stopped tip for AX1200: the operator must change the profile before a start
    // would help.
    bool aprs;
    QString peer;
    bool enabled;
    QString tip;
  };
  const QString stopped = "The radio is stopped. Press Start radio in the top bar or on Radio to use Actions.";
  const std::vector<Case> cases = {
      {std::nullopt, 0, false, "q2bbb", false, stopped},
      {std::nullopt, 2, false, "q2bbb", false,
       "HX48 is stopped. Press Start radio in the top bar or on Radio to use Actions."},
      {std::nullopt, 1, true, "q2bbb", false,
       "Station actions are off on the APRS coexistence profile. On Radio, switch to Dedicated Keldrin channel, then "
       "start AX1200."},
      {std::nullopt, 1, false, "q2bbb", false,
       "AX1200 is stopped. Press Start radio in the top bar or on Radio to use Actions."},
      {RadioTechnology::Fsq, 0, false, "", false, "Pick a station conversation to use Actions."},
      {RadioTechnology::Fsq, 0, false, "q2bbb", true,
       "Open station actions. Choosing one only loads the compose box; press Enter to transmit."},
      {RadioTechnology::Fsq, 0, false, "allcall", true, "Announce your presence now, on the waveform that is running."},
  };
  ChatsHub h;
  keldrin::test::chatsStore("station/base", "AB1CD");
  ChatsPage& page = h.makePage();
  page.show();
  auto* actions = chatsChild<QToolButton>(page, "actionsButton");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tip.toStdString());
    // Both settings are stored before the radio changes and the chat opens, so the button's state
    // is worked out from this case's values.
    keldrin::test::chatsStore("radio/technology", c.savedWaveform);
    keldrin::test::chatsStore("ax1200/aprs_coexistence", c.aprs);
    if (c.radio) {
      h.runOn(*c.radio);
    } else {
      h.hub->stop();
    }
    page.openChat(c.peer);
    EXPECT_EQ(actions->isEnabled(), c.enabled);
    EXPECT_EQ(actions->toolTip(), c.tip);
    EXPECT_EQ(actions->accessibleDescription(), c.tip);
  }
  // In allcall only the presence row shows; in a station conversation all but it.
  page.openChat("allcall");
  // For an action this is its own visible flag, so the rows can be checked without opening the
  // menu.
  EXPECT_TRUE(actionRow(page, "Announce my presence now")->isVisible());
  EXPECT_FALSE(actionRow(page, "Ask for a signal report")->isVisible());
  QToolButton* remove = nullptr;
  for (auto* b : page.findChildren<QToolButton*>("bubbleAction"))
    if (b->property("danger").toBool()) remove = b;
  ASSERT_NE(remove, nullptr);
  // isHidden() tells that the button itself was hidden, not merely that a parent is not on screen.
  EXPECT_TRUE(remove->isHidden());  // allcall cannot be deleted
  page.openChat("q2bbb");
  EXPECT_FALSE(actionRow(page, "Announce my presence now")->isVisible());
  EXPECT_TRUE(actionRow(page, "Ask for a signal report")->isVisible());
  EXPECT_TRUE(actionRow(page, "Station info…")->isEnabled());
  EXPECT_TRUE(chatsChild<QToolButton>(page, "filesButton")->isEnabled());
  page.openChat("#net");
  QAction* info = actionRow(page, "Station info…");
  // In a group the row stays in the menu but is disabled, and its tooltip gives the reason.
  EXPECT_FALSE(info->isEnabled());
  EXPECT_EQ(info->toolTip(), "Only a signal report can be asked of a group.");
  EXPECT_FALSE(chatsChild<QToolButton>(page, "filesButton")->isEnabled());
  // The same button found in allcall, so it must be shown and hidden between conversations rather
  // than replaced.
  EXPECT_TRUE(remove->isVisible());
  EXPECT_TRUE(remove->isEnabled());
}

}  // namespace
