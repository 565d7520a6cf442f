// The Mail page as the operator uses it: rows, the reader, read marks,
// Approve, folders, Sent, the row menu, the keys and deleting.

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktop/pages/inbox/inbox_entries.h"
#include "tests/desktop/pages/inbox/mail_test_support.h"
#include "tests/support/heard_row.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::MailHub;
using keldrin::test::MailPrompts;
using keldrin::test::chatsChild;
using keldrin::test::mailList;
using keldrin::test::mailListIds;
using keldrin::test::mailRowOf;

// Drives a real InboxPage over a MailHub filled with known letters, through clicks, keys, combo
// signals and menus, and compares what the widgets show with the hub, the store and files on disk.
// Each test builds its own hub and page, and the short helpers here find the page's widgets by
// name. Where the page would ask the operator something, MailPrompts records the question and
// gives the prepared answer, so answers are set before the action that asks. The refresh tests
// count the list model's signals, to show that a change touches single rows and does not rebuild
// the list.
QPushButton* button(QWidget& page, const char* name) { return chatsChild<QPushButton>(page, name); }
QString header(QWidget& page) { return chatsChild<QLabel>(page, "peerHeader")->text(); }
QString reader(QWidget& page) { return chatsChild<QPlainTextEdit>(page, "inboxReader")->toPlainText(); }

void clickRow(QWidget& page, int row) { keldrin::test::mailClickRow(page, row); }

TEST(MailPageInbox, OpensOnTheNewestLetterAndMarksItReadWithoutARebuild) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  const QStringList ids = mailListIds(page);
  ASSERT_EQ(ids.size(), 21);  // folders and Sent are not in the Inbox
  EXPECT_EQ(ids.front(), QStringLiteral("in20"));
  // Nothing has been clicked yet: building the page selects the first row, and that alone marks
  // its letter read.
  EXPECT_EQ(page.currentSelectedId(), "in20");
  EXPECT_TRUE(h.hub->isRead("in20"));
  EXPECT_EQ(reader(page), QStringLiteral("Letter number 20 for the net."));
  EXPECT_TRUE(header(page).startsWith(QStringLiteral("From Q9S6 · ")));
  EXPECT_TRUE(header(page).endsWith(QStringLiteral(" · Message")));
  // The row's dot is gone; the other rows keep theirs.
  QAbstractItemModel* model = mailList(page)->model();
  EXPECT_FALSE(model->index(0, 0).data(InboxListModel::UnreadRole).toBool());
  EXPECT_TRUE(model->index(1, 0).data(InboxListModel::UnreadRole).toBool());
  EXPECT_TRUE(model->index(1, 0).data(InboxListModel::NameMarkupRole).toString().startsWith(
      QStringLiteral("<span style='color:#4da3ff'>●</span> <b>")));
  // Read from the history database itself, so the mark is shown to be stored and not just held by
  // the hub.
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        "SELECT COUNT(*) FROM read_marks WHERE id='in20';"),
            "1");

  // A click on another row shows it and marks it read, repainting that row
  // only; Mark unread puts its dot back.
  int resets = 0;
  // Connected after the page is built, so filling the list at the start is not counted; a reset
  // from here on means the click rebuilt it.
  QObject::connect(model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
  clickRow(page, 3);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(page.currentSelectedId(), ids[3].toStdString());
  EXPECT_TRUE(h.hub->isRead(ids[3].toStdString()));
  // The letter stays open in the reader while it turns unread, so showing a letter must not keep
  // marking it read.
  QTest::mouseClick(button(page, "inboxUnreadButton"), Qt::LeftButton);
  EXPECT_FALSE(h.hub->isRead(ids[3].toStdString()));
  EXPECT_TRUE(model->index(3, 0).data(InboxListModel::UnreadRole).toBool());
  // Mark all read clears every dot of the Inbox and of the folders.
  QTest::mouseClick(button(page, "inboxMarkAllButton"), Qt::LeftButton);
  EXPECT_EQ(h.hub->unreadInboxCount(), 0);
  // With nothing left unread the button has no work and goes grey.
  EXPECT_FALSE(button(page, "inboxMarkAllButton")->isEnabled());
}

// in19 is a letter held for review. The same verdict shows in two places, as a short text on the
// row and as a full sentence above the reader, and the label's "level" property carries the grade.
// Approving hides the sentence and disables the button, as there is nothing left to approve.
TEST(MailPageInbox, ReviewLetterIsApprovedAndItsChipGoes) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  const int row = mailRowOf(page, QStringLiteral("in19"));
  ASSERT_GE(row, 0);
  QAbstractItemModel* model = mailList(page)->model();
  EXPECT_EQ(model->index(row, 0).data(InboxListModel::VerdictRole).toString(), QStringLiteral("⚠ UNVERIFIED"));
  clickRow(page, row);
  auto* verdict = chatsChild<QLabel>(page, "inboxVerdict");
  EXPECT_TRUE(verdict->isVisible());
  EXPECT_TRUE(verdict->text().contains(QStringLiteral("this station did not ask for it")));
  EXPECT_EQ(verdict->property("level").toString(), QStringLiteral("review"));
  ASSERT_TRUE(button(page, "inboxApproveButton")->isEnabled());
  QTest::mouseClick(button(page, "inboxApproveButton"), Qt::LeftButton);
  EXPECT_FALSE(verdict->isVisible());
  EXPECT_FALSE(button(page, "inboxApproveButton")->isEnabled());
}

// Letters run from the newest, so row 0 is out3 (given up), row 1 out2 (delivered) and row 2 out1
// (still held). Delete follows the state of the selected letter: offered for out3, refused for
// out1 while it waits for delivery.
TEST(MailPageSent, ShowsStatesAndRefusesReplyAndHeldDeletes) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  QTest::mouseClick(button(page, "mailFolderSentButton"), Qt::LeftButton);
  const QStringList ids = mailListIds(page);
  ASSERT_EQ(ids, (QStringList{"out3", "out2", "out1", "out0"}));
  EXPECT_EQ(chatsChild<QLabel>(page, "paneHeader")->text(), QStringLiteral("SENT — LETTERS YOU WROTE"));
  QAbstractItemModel* model = mailList(page)->model();
  EXPECT_EQ(model->index(0, 0).data(InboxListModel::KindTextRole).toString(), QStringLiteral("Given up"));
  EXPECT_EQ(model->index(1, 0).data(InboxListModel::KindTextRole).toString(), QStringLiteral("Delivered"));
  EXPECT_EQ(model->index(2, 0).data(InboxListModel::KindTextRole).toString(),
            QStringLiteral("Holding — waiting to deliver"));
  EXPECT_FALSE(button(page, "inboxReplyButton")->isEnabled());
  EXPECT_EQ(button(page, "inboxReplyButton")->toolTip(), QStringLiteral("Replying belongs to mail somebody sent you."));
  EXPECT_FALSE(button(page, "inboxMarkAllButton")->isVisible());
  // Switching to Sent has already selected the first row, so the button speaks for out3 before any
  // click.
  EXPECT_TRUE(button(page, "inboxDeleteButton")->isEnabled());  // out3 is final
  clickRow(page, 2);
  EXPECT_TRUE(header(page).startsWith(QStringLiteral("To W1OUT · ")));
  EXPECT_FALSE(button(page, "inboxDeleteButton")->isEnabled());
  EXPECT_TRUE(button(page, "inboxDeleteButton")->toolTip().startsWith(QStringLiteral("This letter is still being")));
  // The row menu of a sent letter: nothing about folders.
  QListView* list = mailList(page);
  // makeListMenu takes a point in the list's viewport, which is what visualRect gives. The caller
  // owns the menu, hence the unique_ptr; it is never popped up, as that would wait for the
  // operator.
  std::unique_ptr<QMenu> menu(page.makeListMenu(list->visualRect(model->index(2, 0)).center()));
  ASSERT_NE(menu, nullptr);
  QStringList texts;
  for (QAction* a : menu->actions()) {
    if (!a->isSeparator()) texts << a->text();
  }
  EXPECT_EQ(texts, (QStringList{"Reply", "Save…", "Mark unread", "Delete"}));
}

TEST(MailPageFolders, FilingShowingAndDeletingAFolder) {
  MailHub h;
  MailPrompts prompts;
  InboxPage& page = h.makeMailPage();
  auto* combo = chatsChild<QComboBox>(page, "mailUserFolderCombo");
  // "Folders…", the two folders, a separator, "Create a folder…".
  ASSERT_EQ(combo->count(), 5);
  // Each folder's entry carries its name as data. Index 0 is the "Folders…" heading, so a real
  // folder is found above it.
  const int nets = combo->findData(QStringLiteral("Nets"));
  ASSERT_GT(nets, 0);
  // Sends the signal Qt emits when the operator picks an entry; setCurrentIndex would not emit it
  // and the page would not react.
  combo->activated(nets);
  EXPECT_EQ(mailListIds(page), (QStringList{"net2", "net1", "net0"}));
  EXPECT_EQ(chatsChild<QLabel>(page, "paneHeader")->text(), QStringLiteral("FOLDER — NETS"));
  // The last entry depends on what is shown: "Create a folder…" before, and the deletion of the
  // open folder now. Callers that use count() - 1 rely on this.
  EXPECT_EQ(combo->itemText(combo->count() - 1), QStringLiteral("Delete folder “Nets”…"));

  // File the open letter back into the Inbox through the row menu.
  QListView* list = mailList(page);
  // Row 0 is net2, the newest letter in the folder.
  std::unique_ptr<QMenu> menu(page.makeListMenu(list->visualRect(list->model()->index(0, 0)).center()));
  ASSERT_NE(menu, nullptr);
  QAction* back = nullptr;
  QAction* netsItem = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == QStringLiteral("Move back to Inbox")) back = a;
    if (a->text() == QStringLiteral("Nets")) netsItem = a;
  }
  ASSERT_NE(back, nullptr);
  ASSERT_NE(netsItem, nullptr);
  // The folder a letter is filed in carries the check mark in its menu.
  EXPECT_TRUE(netsItem->isChecked());
  back->trigger();
  EXPECT_EQ(mailListIds(page), (QStringList{"net1", "net0"}));

  // Deleting the folder asks, counting its letters, and shows the Inbox.
  combo->activated(combo->count() - 1);
  ASSERT_FALSE(prompts.asked.empty());
  EXPECT_EQ(prompts.asked.back().title, QStringLiteral("Delete folder"));
  EXPECT_TRUE(prompts.asked.back().text.contains(
      QStringLiteral("The 2 letters in it move back to the Inbox. No letter is deleted.")));
  // 21 letters at the start, plus net2 moved back by hand, plus the two freed by deleting the
  // folder, make 24.
  EXPECT_EQ(mailListIds(page).size(), 24);
  EXPECT_EQ(combo->findData(QStringLiteral("Nets")), -1);
}

TEST(MailPageFolders, CreatingRefusesADuplicateThenAcceptsAName) {
  MailHub h;
  MailPrompts prompts;
  // The answers are used in order. "nets" is refused because "Nets" exists and case does not tell
  // folders apart; "  Contest  " is accepted with its outer spaces removed.
  prompts.values = {QStringLiteral("nets"), QStringLiteral("  Contest  ")};
  InboxPage& page = h.makeMailPage();
  auto* combo = chatsChild<QComboBox>(page, "mailUserFolderCombo");
  combo->activated(combo->count() - 1);  // "Create a folder…"
  ASSERT_EQ(prompts.asked.size(), 2U);
  EXPECT_EQ(prompts.asked[1].initial, QStringLiteral("nets"));  // asked again, prefilled
  // The second question puts the reason for the refusal before the usual request, separated by a
  // blank line; so it ends with that request but does not begin with it.
  EXPECT_TRUE(prompts.asked[1].text.endsWith(QStringLiteral("\n\nName the new folder:")));
  EXPECT_FALSE(prompts.asked[1].text.startsWith(QStringLiteral("Name")));
  // The new folder is opened at once. The heading is in capitals, while the hub keeps the name as
  // typed.
  EXPECT_EQ(chatsChild<QLabel>(page, "paneHeader")->text(), QStringLiteral("FOLDER — CONTEST"));
  EXPECT_TRUE(h.hub->mailFolders().contains(QStringLiteral("Contest")));
}

// The page stays on the Inbox throughout, yet the search reaches filed and sent letters too. It
// matches part of a word without regard to case, in the peer ("n0net"), the body ("OUTGOING") and
// the folder name ("famil").
TEST(MailPageSearch, OneTextFindsPeersBodiesAndFoldersInEveryList) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  auto* search = chatsChild<QLineEdit>(page, "mailSearch");
  QTest::keyClicks(search, QStringLiteral("n0net"));
  EXPECT_EQ(mailListIds(page), (QStringList{"net2", "net1", "net0"}));
  // keyClicks adds to what the field holds, so the old text has to go before the next search is
  // typed.
  search->clear();
  QTest::keyClicks(search, QStringLiteral("OUTGOING"));
  EXPECT_EQ(mailListIds(page).size(), 4);
  search->clear();
  QTest::keyClicks(search, QStringLiteral("famil"));  // the folder's name
  EXPECT_EQ(mailListIds(page), (QStringList{"fam1", "fam0"}));
  search->clear();
  QTest::keyClicks(search, QStringLiteral("zzz nothing"));
  EXPECT_TRUE(mailListIds(page).isEmpty());
  // The empty list quotes the search text, so that the operator sees why no letters are there.
  EXPECT_EQ(chatsChild<QLabel>(page, "mailListEmpty")->text(), QStringLiteral("No letters match “zzz nothing”."));
}

TEST(MailPageKeys, ReturnOpensTheReaderAndDeleteAsksFirst) {
  MailHub h;
  MailPrompts prompts;
  InboxPage& page = h.makeMailPage();
  QListView* list = mailList(page);
  list->setFocus();
  // Down moves from the first row to the second and selects it. Its id is kept, as both delete
  // keys below must act on this letter.
  QTest::keyClick(list, Qt::Key_Down);
  const std::string second = page.currentSelectedId();
  QTest::keyClick(list, Qt::Key_Return);
  // focusWidget() gives the page's own focus child and does not need the window to be active,
  // which a test run cannot count on.
  EXPECT_EQ(page.focusWidget(), chatsChild<QPlainTextEdit>(page, "inboxReader"));

  // Delete, answered Cancel: nothing goes.
  list->setFocus();
  prompts.button = QMessageBox::Cancel;
  QTest::keyClick(list, Qt::Key_Delete);
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].title, QStringLiteral("Delete message"));
  EXPECT_TRUE(prompts.asked[0].text.startsWith(QStringLiteral("Delete this message from Q9S5?")));
  EXPECT_EQ(mailListIds(page).size(), 21);
  // Backspace, answered Yes: it leaves the Inbox.
  prompts.button = QMessageBox::Yes;
  // Backspace does the same as Delete, and asks again: the earlier Cancel is not remembered. One
  // letter fewer makes 20.
  QTest::keyClick(list, Qt::Key_Backspace);
  EXPECT_EQ(prompts.asked.size(), 2U);
  EXPECT_FALSE(mailListIds(page).contains(QString::fromStdString(second)));
  EXPECT_EQ(mailListIds(page).size(), 20);
}

// in18 carries an attachment, so Save asks for a place to put that, as the title shows. The
// prepared answer is a path in the hub's scratch folder.
TEST(MailPageSave, TheLetterAndTheAttachmentAreWrittenWhole) {
  MailHub h;
  MailPrompts prompts;
  InboxPage& page = h.makeMailPage();
  const QString target = keldrin::test::engineQpath(h.scratch.path()) + QStringLiteral("/saved.txt");
  prompts.values = {target};
  clickRow(page, mailRowOf(page, QStringLiteral("in18")));
  QTest::mouseClick(button(page, "inboxSaveButton"), Qt::LeftButton);
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].title, QStringLiteral("Save attachment"));
  QFile saved(target);
  // Opened without text mode, so the bytes are compared as they are, line end included.
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("the plan\n"));
}

// Renders the page off screen. Eight different colours or more show that the rows and the reader
// were painted and the picture is not blank; the picture itself is kept only where the build
// folder is given.
TEST(MailPageGrab, ALetterOpenInTheReader) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  clickRow(page, mailRowOf(page, QStringLiteral("in19")));
  const QImage image = page.grab().toImage();
  EXPECT_GE(keldrin::test::chatsColours(image), 8);
  const QByteArray dir = qgetenv("KELDRIN_BINARY_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/mail_page.png")));
  }
}

}  // namespace

namespace {

// Asking for mail needs a radio: while none runs "Check mail…" is not
// offered and its tool tip says why; it comes and goes with the radio.
TEST(MailPageCheck, CheckMailIsOfferedOnlyWhileTheRadioRuns) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  QPushButton* check = button(page, "inboxCheckButton");
  const QString why = QStringLiteral("Start the radio first to ask.");
  EXPECT_FALSE(check->isEnabled());
  // The reason stands on a line of its own below the button's usual tool tip.
  EXPECT_TRUE(check->toolTip().endsWith("\n" + why)) << check->toolTip().toStdString();
  // The test never calls refresh() here: the button has to follow the radio's start, and the stop
  // below, without it.
  h.runOn(tandrel::desktop::RadioTechnology::Fsq);
  EXPECT_TRUE(check->isEnabled());
  EXPECT_FALSE(check->toolTip().contains(why));
  h.hub->stop();
  EXPECT_FALSE(check->isEnabled());
  EXPECT_TRUE(check->toolTip().endsWith(why));
}

// The dialog offers everyone, the joined groups and the heard stations; a
// group typed in lower case asks that group; blank asks nobody; a second ask
// of everyone within the interval shows the limit and the engine's refusal.
TEST(MailPageCheck, TheChoicesTheLimitNoteAndTheEnginesRefusal) {
  MailHub h;
  // The joined group and the station heard next are the sources of the second and third choice in
  // the dialog.
  h.runOn(tandrel::desktop::RadioTechnology::Fsq, [](tandrel::desktop::RadioConfig& c) { c.fsqGroups = "@ares"; });
  keldrin::test::chatsHear(h, {"w1aw"});
  MailPrompts prompts;
  InboxPage& page = h.makeMailPage();
  QString typed;
  QStringList offered;
  QString limit;
  bool hasLimit = false;
  // Runs on the open dialog each time the button is clicked. It copies what the dialog shows into
  // the locals outside, where the checks are made after the click, and then types and accepts as
  // the operator would.
  InboxPage::setCheckMailHookForTest([&](QDialog& dialog) {
    auto* box = dialog.findChild<QComboBox*>(QStringLiteral("checkMailStation"));
    ASSERT_NE(box, nullptr);
    offered.clear();
    // Keeps text and data together: "@ARES=@ares" means @ARES is shown and @ares is asked.
    for (int i = 0; i < box->count(); ++i) offered << box->itemText(i) + "=" + box->itemData(i).toString();
    // Nothing is chosen beforehand, so accepting the dialog untouched asks nobody.
    EXPECT_EQ(box->currentText(), QString());
    auto* note = dialog.findChild<QLabel*>(QStringLiteral("checkMailLimit"));
    // The note exists only while a limit applies; its absence is the sign that everyone may be
    // asked.
    hasLimit = note != nullptr;
    limit = note ? note->text() : QString();
    QTest::keyClicks(box, typed);
    if (hasLimit) {
      dialog.resize(520, 260);
      const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
      EXPECT_TRUE(dialog.grab().save(dir + QStringLiteral("/mail_check_limit.png")));
    }
    dialog.accept();
  });
  // `typed` is set before the click, because the hook reads it while the click is still being
  // handled.
  const auto check = [&](const QString& what) {
    typed = what;
    QTest::mouseClick(button(page, "inboxCheckButton"), Qt::LeftButton);
  };

  // Spaces alone count as blank: no question is sent and no message appears.
  check(QStringLiteral("   "));
  EXPECT_TRUE(prompts.asked.empty()) << "blank asks nobody";
  EXPECT_EQ(offered, (QStringList{"All stations=allcall", "@ARES=@ares", "W1AW=W1AW"}));
  EXPECT_FALSE(hasLimit);

  // The answer names the group in capitals. This ask also starts the interval that the next one
  // runs into.
  check(QStringLiteral("@ares"));
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].kind, PromptRequest::Kind::Information);
  EXPECT_TRUE(prompts.asked[0].text.startsWith(QStringLiteral("Asked @ARES. Only a station holding mail")))
      << prompts.asked[0].text.toStdString();

  // Typed by hand in mixed case, the text still means the "All stations" choice. The group was
  // asked just before, and groups and everyone share one limit, so the engine refuses and a
  // warning replaces the confirmation.
  check(QStringLiteral("all STATIONS"));
  ASSERT_EQ(prompts.asked.size(), 2U);
  EXPECT_EQ(prompts.asked[1].kind, PromptRequest::Kind::Warning);
  EXPECT_EQ(prompts.asked[1].title, QStringLiteral("Check for mail"));
  EXPECT_TRUE(prompts.asked[1].text.startsWith(QStringLiteral("You asked everyone or a group for mail ")))
      << prompts.asked[1].text.toStdString();
  EXPECT_TRUE(hasLimit);
  // Set when the dialog opened for the refused ask. Hardly any time has passed since the group was
  // asked, so the wait still reads as the full 10 minutes.
  EXPECT_TRUE(limit.startsWith(QStringLiteral("You asked all stations or a group ")) &&
              limit.contains(QStringLiteral("limited to once every 10 minutes")) &&
              limit.contains(QStringLiteral("You may ask them again in 10 minutes.")))
      << limit.toStdString();

  check(QStringLiteral("w1aw"));  // one station is never limited
  ASSERT_EQ(prompts.asked.size(), 3U);
  EXPECT_EQ(prompts.asked[2].kind, PromptRequest::Kind::Information);
  EXPECT_TRUE(prompts.asked[2].text.startsWith(QStringLiteral("Asked W1AW. Anything they hold")))
      << prompts.asked[2].text.toStdString();
  // The hook is static and refers to this function's locals, so it is taken out before they go.
  InboxPage::setCheckMailHookForTest(nullptr);
}

}  // namespace

namespace {

TEST(MailPageRefresh, AHiddenPageOnlyNotesTheSnapshotAndAnUnchangedOneKeepsItsList) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  int resets = 0;
  QObject::connect(mailList(page)->model(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
  page.refresh();
  page.refresh();
  EXPECT_EQ(resets, 0);  // nothing changed: the list stays as it is
  page.hide();
  // Put straight into the store, with a minute later than the letters already there, so it belongs
  // in the first row.
  h.store->upsert(keldrin::test::mailLetter("late", QStringLiteral("q9new"), QStringLiteral("ab1cd"), 500,
                                            QStringLiteral("Arrived while hidden")));
  page.refresh();
  // While hidden, refresh() leaves the list untouched; the work is put off until the page is
  // shown.
  EXPECT_EQ(resets, 0);
  EXPECT_FALSE(mailListIds(page).contains(QStringLiteral("late")));
  int inserted = 0;
  QObject::connect(mailList(page)->model(), &QAbstractItemModel::rowsInserted, [&inserted] { ++inserted; });
  // No refresh() follows: showing the page is enough to bring the list up to date.
  page.show();
  // Caught up on showing, by the one row that changed.
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(mailListIds(page).front(), QStringLiteral("late"));
}

// After a letter changes, the list moves by that letter's row alone, and
// ends as a full read of every letter would have built it.
TEST(MailPageRefresh, ALetterThatChangesMovesItsOwnRowOnly) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  QAbstractItemModel* model = mailList(page)->model();
  int resets = 0, inserted = 0, removed = 0, changed = 0;
  QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(model, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
  QObject::connect(model, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
  QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++changed; });
  const std::string selected = page.currentSelectedId();
  ASSERT_EQ(selected, "in20");
  struct Step {
    const char* name;
    std::function<void()> change;
    int inserted, removed;
  };
  // Gives a copy, so a step can change the letter and store it again under its id. The id must
  // exist, as the result is used unchecked.
  const auto letter = [&h](const std::string& id) { return *h.store->find(id); };
  const Step steps[] = {
      {"a new letter, the newest", [&] {
         h.store->upsert(keldrin::test::mailLetter("new1", QStringLiteral("q9new"), QStringLiteral("ab1cd"), 900,
                                                   QStringLiteral("The newest")));
       }, 1, 0},
      {"an older letter arrives late", [&] {
         // Minute 5 places it well down the list, so the insertion is not at the top. Its address
         // is in capitals and must still count as this station's.
         h.store->upsert(keldrin::test::mailLetter("old1", QStringLiteral("q9old"), QStringLiteral("AB1CD"), 5,
                                                   QStringLiteral("Late but old")));
       }, 1, 0},
      {"a body corrected in place", [&] {
         // Same id with another body: the row stays where it is, so neither an insertion nor a
         // removal may be seen.
         MailMessage m = letter("in7");
         m.body = QStringLiteral("Letter number 7, corrected.");
         h.store->upsert(m);
       }, 0, 0},
      {"a letter filed away", [&] { h.hub->setMailFolder("in3", QStringLiteral("Nets")); }, 0, 1},
      {"a letter for another station", [&] {
         // The newest letter so far, but addressed to another station: the store changes and the
         // list must not.
         h.store->upsert(keldrin::test::mailLetter("other", QStringLiteral("q9new"), QStringLiteral("w9zzz"), 950,
                                                   QStringLiteral("Not ours")));
       }, 0, 0},
      {"a letter erased", [&] { h.store->erase("in5"); }, 0, 1},
      {"two at once", [&] {
         // Both changes come before a single refresh, which has to work out one insertion and one
         // removal together.
         h.store->upsert(keldrin::test::mailLetter("new2", QStringLiteral("q9new"), QStringLiteral("ab1cd"), 901,
                                                   QStringLiteral("Second")));
         h.store->erase("in6");
       }, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Cleared for every step, so that the counts belong to this change alone.
    resets = inserted = removed = changed = 0;
    step.change();
    page.refresh();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(inserted, step.inserted);
    EXPECT_EQ(removed, step.removed);
    QStringList truth;
    for (const InboxEntry& e : visible_entries(h.hub.get(), QString(), MailFolder::Inbox, QString())) {
      truth << QString::fromStdString(e.id);
    }
    EXPECT_EQ(mailListIds(page), truth);
    // The selection follows the letter and not the row number: in20 stays selected although newer
    // letters have gone in above it.
    EXPECT_EQ(page.currentSelectedId(), selected);
  }
  // The corrected row kept its place, so its preview is what proves that it took the new text.
  EXPECT_EQ(model->index(mailRowOf(page, QStringLiteral("in7")), 0).data(InboxListModel::PreviewRole).toString(),
            QStringLiteral("Letter number 7, corrected."));
  // The Sent list follows its own letters the same way.
  QTest::mouseClick(button(page, "mailFolderSentButton"), Qt::LeftButton);
  // Cleared after the switch, since filling the list with the Sent letters may signal changes of
  // its own.
  resets = inserted = 0;
  // Its sender is this station, which makes it a sent letter, and minute 990 puts it first.
  MailMessage out = keldrin::test::mailLetter("out9", QStringLiteral("ab1cd"), QStringLiteral("w9out"), 990,
                                              QStringLiteral("Another letter out"));
  h.store->upsert(out);
  page.refresh();
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(inserted, 1);
  QStringList sent;
  for (const InboxEntry& e : visible_entries(h.hub.get(), QString(), MailFolder::Sent, QString())) {
    sent << QString::fromStdString(e.id);
  }
  EXPECT_EQ(mailListIds(page), sent);
  EXPECT_EQ(sent.front(), QStringLiteral("out9"));
}

// History rows filed while the letters stay as they are leave the list
// alone; a letter's id put in the history's bin takes its row out.
TEST(MailPageRefresh, HistoryRowsLeaveTheListAndABinnedLetterLeavesIt) {
  MailHub h;
  InboxPage& page = h.makeMailPage();
  QAbstractItemModel* model = mailList(page)->model();
  int resets = 0, removed = 0;
  QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(model, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
  const QStringList before = mailListIds(page);
  ASSERT_TRUE(before.contains(QStringLiteral("in7")));
  for (int n = 0; n < 3; ++n) {
    const std::uint64_t revision = h.hub->currentHistoryRevision();
    keldrin::test::file_heard_row(*h.hub, "heard-" + std::to_string(n));
    // Makes sure the history really moved; otherwise the refresh would have nothing to ignore and
    // the check would prove nothing.
    ASSERT_NE(h.hub->currentHistoryRevision(), revision);
    page.refresh();
  }
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(mailListIds(page), before);
  const std::uint64_t binned = h.hub->binnedMessagesRevision();
  ASSERT_TRUE(h.hub->deleteMessage("in7"));
  // The bin has a revision of its own. It must change with the deletion, so that a page watching
  // it can tell this from the heard rows above.
  EXPECT_NE(h.hub->binnedMessagesRevision(), binned);
  page.refresh();
  EXPECT_FALSE(mailListIds(page).contains(QStringLiteral("in7")));
  QStringList truth;
  for (const InboxEntry& e : visible_entries(h.hub.get(), QString(), MailFolder::Inbox, QString())) {
    truth << QString::fromStdString(e.id);
  }
  // visible_entries leaves the binned letter out as well, so the list and a full read still agree.
  EXPECT_EQ(mailListIds(page), truth);
}

}  // namespace
