// The Actions rows that stage something other than typed chat: a text file,
// an ICS-213 form, and a one-hop relay route prefilled for this message.
// Menus are opened by clicking the Actions button (answered by the menu
// hook), dialogs answered by the prompt and form hooks.

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/pages/inbox/forms.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_send_support.h"

namespace {

using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using keldrin::test::ChatsSend;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::Ics213Dialog;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
using tandrel::desktop::RadioTechnology;
namespace d = tandrel::desktop;

// A text file of that size in the profile's files folder.
QString stagingTextFile(const QString& name, qint64 size) {
  // The folder is made first because QFile creates a missing file but not a missing folder.
  // Calling mkpath again when the folder exists does no harm.
  QDir().mkpath(d::paths::filesDir());
  const QString path = QDir(d::paths::filesDir()).filePath(name);
  QFile file(path);
  // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, so it cannot be
  // used in a function that returns a QString.
  EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QByteArray bytes(size, 'x');
  // Breaks the filler into lines of 79 letters and a newline: 200 bytes get newlines at offsets 79
  // and 159, and a file under 80 bytes gets none. The size stays exact because letters are
  // replaced, not added.
  for (qint64 i = 79; i < size; i += 80) bytes[i] = '\n';
  // The file is flushed and closed when it goes out of scope, so the returned path names a
  // complete file.
  file.write(bytes);
  return path;
}

// The prompt hook: file prompts answered with `file`, every box written down.
struct StagingPrompts {
  // Every prompt that is not an open-file one, as "title: text". It grows until a test clears it,
  // so a test with several rounds must clear it or count across them.
  QStringList shown;
  QStringList asked;  // open-file prompts: title, folder and filter
  // Path given to the next file prompts. Left empty, the answer carries no value, which is how
  // these tests cancel the prompt.
  QString file;
  void install() {
    // The hook keeps a pointer to this object, so the object must stay in place while the hook is
    // installed. The destructor removes the hook, and destroying a copy would remove it too.
    d::setPromptHook([this](const PromptRequest& r) {
      PromptAnswer a;
      a.button = QMessageBox::Ok;
      if (r.kind == PromptRequest::Kind::OpenFile) {
        asked << r.title + " | " + r.initial + " | " + r.items.join(";;");
        if (!file.isEmpty()) a.value = file;
      } else {
        shown << r.title + ": " + r.text;
      }
      return a;
    });
  }
  ~StagingPrompts() { d::setPromptHook(nullptr); }
};

// The members are destroyed in reverse order: the prompts go first and take the hook with them,
// then the hub, which drops the page before the engine. The plain pointers are borrowed from the
// page and are set anew for each test.
struct ChatsFilesPage : ::testing::Test {
  ChatsHub h;
  ChatsPage* page = nullptr;
  QLineEdit* box = nullptr;
  QPushButton* send = nullptr;
  QLabel* note = nullptr;
  StagingPrompts prompts;
  void SetUp() override {
    // The fastest FSQ speed, so a few hundred bytes fit one transmission.
    h.runOn(RadioTechnology::Fsq, [](d::RadioConfig& config) { config.fsqMode = tandrel::FsqMode::fsq6; });
    page = &h.makePage();
    page->show();
    box = chatsChild<QLineEdit>(*page, "composeInput");
    send = chatsChild<QPushButton>(*page, "sendButton");
    note = chatsChild<QLabel>(*page, "composeNote");
    // Installed before the chat is opened, so a prompt raised from here on is recorded rather than
    // left waiting for an operator.
    prompts.install();
    page->openChat("q2bbb");
    page->refresh();
  }
};

// Walks the sizes around each limit. 359 and 360 bytes pin the step from 1 to 2 minutes, and 8192
// and 8193 pin the size limit: the first is refused for its time on the air, the second for its
// size.
TEST_F(ChatsFilesPage, ATextFileIsStagedByItsSize) {
  struct Case {
    qint64 size;
    QString shown;  // the warning; empty: staged
    // Read only for the cases that are staged; the refused ones leave it at 0.
    int minutes;
  };
  // Only the start of the warning: it is compared with startsWith, so the duration that follows is
  // not pinned.
  const QString tooLong = "Too long for one transmission: At FSQ-6 this would be on the air for about ";
  // The 45 minutes for 8193 bytes follow from the quoted rate: 8193 / 3 is 2731 seconds, or 45.5
  // minutes, with the fraction dropped.
  const std::vector<Case> cases = {
      {200, {}, 1},
      {359, {}, 1},
      {360, {}, 2},
      {400, {}, 2},
      // Within 8 KB, but longer than one FSQ transmission may last.
      {720, tooLong, 0},
      {8192, tooLong, 0},
      {8193,
       "File too large: FSQ moves about 3 characters per second — this file (8193 bytes) would transmit for roughly 45 "
       "minutes. Keep files under 8 KB.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A staged case leaves the button at "Transmit" and the box filled. Without this reset, a
    // refused case that follows would find them so and fail.
    page->openChat("q2bbb");
    page->refresh();  // back to plain chat
    // The size is part of the name, as in notes-200.txt, so each case has its own file and the
    // name in the box shows which one was staged.
    const QString name = QStringLiteral("notes-%1.txt").arg(c.size);
    prompts.file = stagingTextFile(name, c.size);
    prompts.shown.clear();
    prompts.asked.clear();
    // The click runs to its end before this returns, prompts included, so the results can be
    // checked at once without waiting for events.
    ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send a text file…"));
    EXPECT_EQ(prompts.asked, QStringList{"Send a text file | " + d::paths::filesDir() +
                                         " | Text files (*.txt *.md *.csv);;All files (*)"});
    if (!c.shown.isEmpty()) {
      // Fatal, because front() on an empty list would be undefined in the next line.
      ASSERT_EQ(prompts.shown.size(), 1);
      EXPECT_TRUE(prompts.shown.front().startsWith(c.shown)) << prompts.shown.front().toStdString();
      EXPECT_EQ(send->text(), "Send");
      EXPECT_TRUE(box->text().isEmpty());
      continue;
    }
    EXPECT_TRUE(prompts.shown.isEmpty()) << prompts.shown.join('\n').toStdString();
    // The box shows a marker with the file's name and not its contents, for example
    // Q2BBB#[notes-200.txt].
    EXPECT_EQ(box->text(), "Q2BBB#[" + name + "]");
    EXPECT_EQ(send->text(), "Transmit");
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(page->armedActionPhrase(), name);
    // This property tells which kind of message the box holds: "payload" for staged content here,
    // "relay" once a relay line has been typed.
    EXPECT_EQ(box->property("composeAction").toString(), "payload");
    EXPECT_TRUE(note->text().endsWith(QStringLiteral("%1 (%2 bytes, about %3 min on the air) is ready for Q2BBB — press "
                                                     "Enter to transmit it. Esc cancels.")
                                          .arg(name)
                                          .arg(c.size)
                                          .arg(c.minutes)))
        << note->text().toStdString();
  }
  // Cancelling the file prompt stages nothing.
  page->openChat("q2bbb");
  page->refresh();
  // With no path the hook answers without a value, as a cancelled prompt does.
  prompts.file.clear();
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send a text file…"));
  EXPECT_EQ(send->text(), "Send");
  EXPECT_TRUE(box->text().isEmpty());
}

// A file of 4 GB is refused from its size, without being read.
TEST_F(ChatsFilesPage, AHugeFileIsRefusedBeforeItIsRead) {
  const QString path = QDir(d::paths::filesDir()).filePath("huge.txt");
  QDir().mkpath(d::paths::filesDir());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The shift is done in 64 bits because 4 << 30 does not fit an int. The result is 4294967296,
  // one more than 32 unsigned bits can hold, so a size cut to 32 bits would read as 0.
  ASSERT_TRUE(file.resize(qint64{4} << 30));  // sparse: nothing is written
  file.close();
  prompts.file = path;
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send a text file…"));
  ASSERT_EQ(prompts.shown.size(), 1);
  // 4294967296 bytes at 3 per second are 1431655765 seconds, which is 23860929 whole minutes.
  EXPECT_TRUE(prompts.shown.front().startsWith("File too large: FSQ moves about 3 characters per second — this file "
                                               "(4294967296 bytes) would transmit for roughly 23860929 minutes."))
      << prompts.shown.front().toStdString();
  EXPECT_EQ(send->text(), "Send");
  QFile::remove(path);
}

// With no radio the Actions button is disabled: a click opens nothing.
TEST_F(ChatsFilesPage, NothingOpensWhileTheActionsButtonIsDisabled) {
  // The page is not refreshed by hand afterwards, so it has to disable the button on its own when
  // the hub stops.
  h.hub->stop();
  prompts.file = stagingTextFile("a.txt", 100);
  // False alone could also mean that the menu opened without this row, so the absence of a file
  // prompt is checked as well.
  EXPECT_FALSE(keldrin::test::chatsClickActionsRow(*page, "Send a text file…"));
  EXPECT_TRUE(prompts.asked.isEmpty());
}

// On these waveforms the row opens no file prompt and stages nothing. The page emits
// fileTransferRequested with the conversation's key instead, and the compose box stays in plain
// chat.
TEST(ChatsFiles, OnPacketWaveformsTheFilesPageTakesOver) {
  for (const RadioTechnology technology : {RadioTechnology::Ax1200, RadioTechnology::Hx48}) {
    SCOPED_TRACE(static_cast<int>(technology));
    ChatsHub h;
    h.runOn(technology);
    ChatsPage& page = h.makePage();
    page.show();
    // Declared after the hub so that it is destroyed first, in each round of the loop.
    StagingPrompts prompts;
    prompts.install();
    page.openChat("q2bbb");
    page.refresh();
    QStringList requested;
    QObject::connect(&page, &ChatsPage::fileTransferRequested, &page, [&](const QString& s) { requested << s; });
    ASSERT_TRUE(keldrin::test::chatsClickActionsRow(page, "Send a text file…"));
    // The signal carries the lower-case key the chat was opened with, not the upper-case call
    // shown to the operator.
    EXPECT_EQ(requested, QStringList{"q2bbb"});
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(chatsChild<QPushButton>(page, "sendButton")->text(), "Send");
  }
}

// A staged file goes out on Enter as a mailbox note filed under its name.
TEST(ChatsFiles, AStagedFileGoesAsAMailboxNoteOnTheAir) {
  ChatsSend air(RadioTechnology::Fsq);
  StagingPrompts prompts;
  prompts.install();
  air.page->openChat("q2bbb");
  air.page->refresh();
  prompts.file = stagingTextFile("minutes.txt", 150);
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*air.page, "Send a text file…"));
  auto* input = chatsChild<QLineEdit>(*air.page, "composeInput");
  ASSERT_EQ(input->text(), "Q2BBB#[minutes.txt]");
  // Taken after staging and just before Enter, so that only rows added by the key press count as
  // new.
  const auto before = air.rowIds();
  QTest::keyClick(input, Qt::Key_Return);
  const std::vector<std::string> fresh = air.newOutgoing(before);
  ASSERT_EQ(fresh.size(), 1U) << prompts.shown.join('\n').toStdString();
  const tandrel::ConversationMessage& m = air.hub(0).history().at(fresh[0]).message;
  EXPECT_EQ(m.dest.value_or(""), "q2bbb");
  EXPECT_EQ(m.command, tandrel::DirectedCommand::MailboxWrite);
  EXPECT_EQ(m.filename.value_or(""), "minutes.txt");
  QFile file(prompts.file);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The body must equal the file byte for byte, including the newline at offset 79 of its 150
  // bytes.
  EXPECT_EQ(QString::fromStdString(m.body), QString::fromUtf8(file.readAll()));
  EXPECT_TRUE(input->text().isEmpty());
  EXPECT_EQ(chatsChild<QPushButton>(*air.page, "sendButton")->text(), "Send");
}

// ---- ICS-213 forms ----

struct FormAnswer {
  QString message;          // typed into the form
  bool fileAtFarEnd = true;  // the mailbox-filing box
  bool send = true;          // false: the dialog is cancelled
};

// The form dialog answered as the operator would fill it; it must open
// addressed to the conversation, from this station.
void installFormHook(const FormAnswer& answer, const QString& to = QStringLiteral("Q2BBB")) {
  // Both arguments are captured by value because callers pass temporaries, which are gone by the
  // time the dialog opens. The hook is static and stays until it is set to nullptr.
  ChatsPage::setFormHookForTest([answer, to](Ics213Dialog& dialog) {
    EXPECT_EQ(dialog.findChild<QLineEdit*>("icsTo")->text(), to);
    EXPECT_EQ(dialog.findChild<QLineEdit*>("icsFrom")->text(), "AB1CD");
    dialog.findChild<QLineEdit*>("icsSubject")->setText("Water");
    dialog.findChild<QPlainTextEdit*>("icsMessage")->setPlainText(answer.message);
    dialog.findChild<QCheckBox*>("icsMailbox")->setChecked(answer.fileAtFarEnd);
    // The fields are filled in even when this is false, so a cancelled dialog is tested with
    // content that could have been sent.
    return answer.send;
  });
}

struct ChatsFormsPage : ChatsFilesPage {
  // The form hook belongs to the class and not to a page, so without this it would carry over into
  // the next test.
  void TearDown() override { ChatsPage::setFormHookForTest(nullptr); }
  // Rebuilds the expected name from the sender and the current UTC date and minute, the time
  // written like 20:00Z. It is therefore called straight after the form is staged.
  QString mailboxNameNow() const {
    d::Ics213 form;
    form.from = QStringLiteral("AB1CD");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    form.date = now.toString("yyyy-MM-dd");
    form.time = now.toString("hh:mm") + 'Z';
    return form.mailboxName();
  }
  QStringList stagedForms() const {
    // Sorted by name, and empty when the folder does not exist yet, so callers can count the forms
    // before anything was staged.
    return QDir(d::paths::internalStagingDir()).entryList(QStringList{"ics213-*"}, QDir::Files, QDir::Name);
  }
};

// Three rounds on one page: a form to be filed by the other station, one that is not, and one that
// is cancelled. The chat is reopened between them to drop what the round before had staged.
TEST_F(ChatsFormsPage, AFormThatFitsIsStagedForEnter) {
  installFormHook({"Need 20 litres at the school.", true, true});
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send an ICS-213 form…"));
  const QString name = mailboxNameNow();
  EXPECT_EQ(box->text(), "Q2BBB#[" + name + "]");
  EXPECT_EQ(send->text(), "Transmit");
  EXPECT_EQ(page->armedActionPhrase(), "ICS-213");
  EXPECT_TRUE(note->text().endsWith("ICS-213 for Q2BBB is ready — press Enter to transmit it. Q2BBB will file it as " +
                                    name + " and send back a receipt. Esc cancels."))
      << note->text().toStdString();

  page->openChat("q2bbb");

  page->refresh();
  installFormHook({"Need 20 litres at the school.", false, true});
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send an ICS-213 form…"));
  // Without filing there is no mailbox marker in the box, and the note says that no receipt will
  // come.
  EXPECT_FALSE(box->text().contains('#')) << box->text().toStdString();
  EXPECT_EQ(send->text(), "Transmit");
  EXPECT_TRUE(note->text().endsWith("ICS-213 for Q2BBB is ready — press Enter to transmit it. It will NOT be "
                                    "acknowledged. Esc cancels."))
      << note->text().toStdString();

  page->openChat("q2bbb");

  page->refresh();
  installFormHook({"never sent", true, false});
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send an ICS-213 form…"));
  EXPECT_EQ(send->text(), "Send");
  EXPECT_TRUE(box->text().isEmpty());
  // The list is not cleared between the rounds, so this covers all three of them.
  EXPECT_TRUE(prompts.shown.isEmpty()) << prompts.shown.join('\n').toStdString();
}

TEST_F(ChatsFormsPage, AGroupFormFitsOrIsRefused) {
  page->openChat("#net");
  page->refresh();
  // The conversation's key is "#net" while the form is addressed to "#NET". The filing box is
  // ticked here and below, yet a group form is still announced as not acknowledged.
  installFormHook({QString(3000, u'w'), true, true}, "#NET");
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send an ICS-213 form…"));
  EXPECT_EQ(prompts.shown, QStringList{"ICS-213: This form is too long to send to a group in one message. Shorten it, "
                                       "or send it to each station or as mail."});
  EXPECT_EQ(send->text(), "Send");
  // No reset is needed before this second form, since the refused one armed nothing.
  installFormHook({"Net at 20:00.", true, true}, "#NET");
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send an ICS-213 form…"));
  EXPECT_EQ(send->text(), "Transmit");
  EXPECT_TRUE(note->text().endsWith("ICS-213 for #NET is ready — press Enter to send it to the group. It will NOT be "
                                    "acknowledged. Esc cancels."))
      << note->text().toStdString();
}

// Too long for one frame: it goes now as a file, through at most one relay,
// each form staged in a file of its own.
TEST_F(ChatsFormsPage, ALongFormTravelsAsAFile) {
  const QString longText(3000, u'l');
  struct Case {
    QString route;  // the standing route saved for the conversation
    QString shown;  // the warning, or the notice in the thread
  };
  const std::vector<Case> cases = {
      {"q1aaa;q3ccc",
       "ICS-213: This form is too long to send in one frame, so it travels as a file — and a file can only be relayed "
       "through ONE station. The route to Q2BBB has 2. Shorten the route, or send the form directly."},
      {"q1aaa", "ICS-213 left with Q1AAA to carry to Q2BBB — it is too long for one frame, so it travels as a held "
                "letter and Q1AAA delivers it when Q2BBB appears."},
      {"", "ICS-213 is going out as a file transfer — track it on the Files page. Q2BBB will see it as the form, not "
           "a file."},
  };
  // Counts the forms that really left. The refused case comes first and must leave the count, and
  // the staging folder, at zero.
  int kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route.toStdString());
    // Writes the route straight into the settings, for example "q2bbb|fsq|q1aaa", or an empty list
    // for no route.
    keldrin::test::chatsStore("chats/routes",
                              c.route.isEmpty() ? QStringList() : QStringList{"q2bbb|fsq|" + c.route});
    // The setting was changed behind the page's back, so the page has to load it again before the
    // chat is opened.
    page->reloadForProfile();
    page->openChat("q2bbb");
    page->refresh();
    prompts.shown.clear();
    installFormHook({longText, true, true});
    ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send an ICS-213 form…"));
    EXPECT_EQ(send->text(), "Send");  // nothing armed
    // The recorded warnings read "title: text", so the colon marks a case refused in a box. The
    // notices in the thread start with "ICS-213" and no colon.
    if (c.shown.startsWith("ICS-213: ")) {
      EXPECT_EQ(prompts.shown, QStringList{c.shown});
    } else {
      EXPECT_TRUE(prompts.shown.isEmpty()) << prompts.shown.join('\n').toStdString();
      const QStringList lines = keldrin::test::chatsPageTexts(*page, false);
      EXPECT_TRUE(lines.join('\n').contains(c.shown)) << lines.join('\n').toStdString();
      ++kept;
    }
    // Each form that went keeps a staged file of its own.
    EXPECT_EQ(stagedForms().size(), kept) << stagedForms().join(' ').toStdString();
  }
  const QStringList staged = stagedForms();
  // Had the second form reused the first one's file, there would be only one here. The check is
  // fatal because both entries are indexed next.
  ASSERT_EQ(staged.size(), 2);
  EXPECT_NE(staged[0], staged[1]);
  for (const QString& name : staged) {
    QFile file(QDir(d::paths::internalStagingDir()).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(file.readAll()).contains(longText));
  }
}

// A group form goes out as unverified chat with no route, even when the
// group is open with a route on the bar.
TEST(ChatsForms, AGroupFormGoesAsUnverifiedChat) {
  ChatsSend air(RadioTechnology::Fsq);
  StagingPrompts prompts;
  prompts.install();
  air.page->openChat("#net");
  air.page->refresh();
  installFormHook({"Net at 20:00.", true, true}, "#NET");
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*air.page, "Send an ICS-213 form…"));
  const auto before = air.rowIds();
  chatsChild<QPushButton>(*air.page, "sendButton")->click();
  // A plain TEST has no TearDown, so the hook is removed by hand once the form has been answered.
  ChatsPage::setFormHookForTest(nullptr);
  const std::vector<std::string> fresh = air.newOutgoing(before);
  ASSERT_EQ(fresh.size(), 1U) << prompts.shown.join('\n').toStdString();
  const tandrel::ConversationMessage& m = air.hub(0).history().at(fresh[0]).message;
  EXPECT_EQ(m.dest.value_or(""), "#net");
  EXPECT_TRUE(d::Ics213::looksLikeForm(QString::fromStdString(m.body))) << m.body;
  EXPECT_TRUE(QString::fromStdString(m.body).contains("Net at 20:00."));
  EXPECT_EQ(m.command, tandrel::DirectedCommand::None);  // chat, not a request
  EXPECT_FALSE(m.relay_via.has_value());
}

// ---- The relay prefill ----

TEST_F(ChatsFilesPage, ARelayIsPrefilledForThisMessageOnly) {
  QStringList asked;
  QString pick;
  // Replaces the hook the fixture installed, so its prompts record nothing here. The fixture's
  // destructor still clears whichever hook is set.
  d::setPromptHook([&](const PromptRequest& r) {
    asked << r.title + " | " + r.text + " | " + r.items.join(",");
    PromptAnswer a;
    // With no pick the station list is answered without a value, which leaves the text in the box
    // untouched.
    if (r.kind == PromptRequest::Kind::Item && !pick.isEmpty()) a.value = pick;
    return a;
  });
  // Nobody heard: it only explains.
  keldrin::test::chatsHear(h, {});
  // Text to lose: it must survive the explanation and a cancelled choice, and is replaced only
  // once a relay is picked.
  box->setText("kept as typed");
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send through a relay station…"));
  EXPECT_EQ(asked, QStringList{"Send through a relay | No other stations heard yet — a relay must be a station you can "
                               "hear. (Press Esc.) | "});
  EXPECT_EQ(box->text(), "kept as typed");

  // Heard stations, the open one left out, in the heard list's order.
  keldrin::test::chatsHear(h, {"q3ccc", "q2bbb", "q1aaa"});
  // The hook only appends, so the list is emptied to compare the next prompt on its own.
  asked.clear();
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send through a relay station…"));  // cancelled
  EXPECT_EQ(asked, QStringList{"Send through a relay | Relay station (they retransmit to Q2BBB): | Q3CCC,Q1AAA"});
  EXPECT_EQ(box->text(), "kept as typed");
  pick = "Q3CCC";
  ASSERT_TRUE(keldrin::test::chatsClickActionsRow(*page, "Send through a relay station…"));
  EXPECT_EQ(box->text(), "Q3CCC;Q2BBB ");
  // The cursor has to stand after the trailing space, so that typing goes on as the message:
  // "Q3CCC;Q2BBB hello".
  EXPECT_EQ(box->cursorPosition(), box->text().size());
  EXPECT_EQ(page->standingRoute("q2bbb"), "");  // not a standing route
  QTest::keyClicks(box, "hello");
  EXPECT_EQ(box->property("composeAction").toString(), "relay");

  // Not offered in a group.
  page->openChat("#net");
  page->refresh();
  // Starts as true so that the test also fails when the menu never opens or has no such row.
  bool enabled = true;
  ChatsPage::setMenuHookForTest([&](QMenu& menu) -> QAction* {
    for (QAction* a : menu.actions())
      if (a->text() == "Send through a relay station…") enabled = a->isEnabled();
    // Choosing no row closes the menu without an action; only the row's state is wanted here.
    return nullptr;
  });
  QTest::mouseClick(chatsChild<QToolButton>(*page, "actionsButton"), Qt::LeftButton);
  // The hook refers to a local variable, so it is removed before that variable goes out of scope.
  ChatsPage::setMenuHookForTest(nullptr);
  EXPECT_FALSE(enabled);
}

}  // namespace
