// The Deleted page: letters, chat messages and binned files in one list,
// restored and destroyed through its buttons, following the page's
// visibility.

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/engine/services/recycle_bin.h"
#include "desktop/pages/inbox/deleted_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "tests/desktop/pages/inbox/mail_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::MailHub;
using keldrin::test::MailPrompts;
using keldrin::test::chatsChild;
using keldrin::test::deletedClickKey;
using keldrin::test::deletedKeys;

// A mail hub whose bin already holds six items: letters in3 and in18, chat messages c1 to c3, and
// one file. The page is not built here, so a test can still change the bin or its index before
// makeDeletedPage reads them. Messages are found in the page under the key "m:" plus their id.
struct DeletedWorld : MailHub {
  DeletedWorld() {
    paths::ensureFilesDirs();
    // Two letters, three chat messages (one of them the same id as a letter) and one file.
    hub->deleteMessage("in3");
    hub->deleteMessage("in18");
    add(keldrin::test::chatRow("c1", 1000, "q9zz", "ab1cd", "An incoming chat line that is long enough to be cut "
                                                           "in the preview of its row."));
    add(keldrin::test::chatRow("c2", 2000, "ab1cd", "w1aw", "Outgoing line"));
    // Starts as an ordinary chat row; the MailboxWrite command is what makes the page list it as
    // Mail instead of as a message.
    tandrel::SlotMessage mailRow = keldrin::test::chatRow("c3", 3000, "q9mm", "ab1cd", "left in the mailbox");
    mailRow.message.command = tandrel::DirectedCommand::MailboxWrite;
    add(mailRow);
    for (const char* id : {"c1", "c2", "c3"}) hub->deleteMessage(id);
    // The file lies in a subfolder, so that a restore has to bring back the folder part of its
    // place and not just the name.
    file = QDir::cleanPath(paths::filesDir()) + QStringLiteral("/docs/report.txt");
    QDir().mkpath(QFileInfo(file).path());
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write("twelve bytes");
    // Closed before it is binned, so that the buffered bytes have reached the file by the time it
    // is taken away.
    f.close();
    recycle::binFile(file);
  }
  DeletedPage& makeDeletedPage() {
    deletedPage = std::make_unique<DeletedPage>(hub.get());
    deletedPage->resize(1000, 600);
    // A hidden page does not take up new deletions, so it is shown before a test looks at its
    // items.
    deletedPage->show();
    return *deletedPage;
  }
  // The page holds a pointer to the hub of the base class and is taken down first.
  ~DeletedWorld() { deletedPage.reset(); }
  DeletedWorld(const DeletedWorld&) = delete;
  DeletedWorld& operator=(const DeletedWorld&) = delete;
  QString file;
  std::unique_ptr<DeletedPage> deletedPage;
};

TEST(DeletedPageList, LettersMessagesAndFilesWithTheirTitles) {
  DeletedWorld w;
  DeletedPage& page = w.makeDeletedPage();
  // The pointers lead into the page's own list and hold only until that list is rebuilt; nothing
  // in this test deletes, restores or refreshes.
  std::map<QString, const DeletedPage::Entry*> byKey;
  for (const DeletedPage::Entry& e : page.items()) byKey[e.key()] = &e;
  ASSERT_EQ(page.items().size(), 6U) << deletedKeys(page).join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(byKey.at(QStringLiteral("m:in3"))->title, QStringLiteral("Letter from Q9S3"));
  EXPECT_EQ(byKey.at(QStringLiteral("m:in18"))->detail, QStringLiteral("Attachment: mail-att-plan.txt"));
  EXPECT_EQ(byKey.at(QStringLiteral("m:c1"))->title, QStringLiteral("Message from Q9ZZ"));
  // The text of c1 is 78 characters long and its preview is cut to exactly 48.
  EXPECT_EQ(byKey.at(QStringLiteral("m:c1"))->preview.size(), 48);
  EXPECT_EQ(byKey.at(QStringLiteral("m:c2"))->title, QStringLiteral("Message to W1AW"));
  EXPECT_EQ(byKey.at(QStringLiteral("m:c3"))->kind, QStringLiteral("Mail"));
  const DeletedPage::Entry* file = nullptr;
  for (const DeletedPage::Entry& e : page.items()) {
    if (e.isFile) file = &e;
  }
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->title, QStringLiteral("report.txt"));
  EXPECT_TRUE(file->detail.startsWith(QStringLiteral("File: report.txt\nSize: ")));
  // Restore needs a selected item and nothing is selected yet, while Empty works on the whole bin
  // and only needs it to hold something.
  EXPECT_FALSE(chatsChild<QPushButton>(page, "deletedRestoreButton")->isEnabled());
  EXPECT_TRUE(chatsChild<QPushButton>(page, "deletedEmptyButton")->isEnabled());
}

// Restores one item of each sort through the same button and looks for the result where it
// belongs: the letter in the hub's inbox, the file on disk under its old path.
TEST(DeletedPageActions, RestoreBringsALetterBackAndAFileToItsFolder) {
  DeletedWorld w;
  DeletedPage& page = w.makeDeletedPage();
  deletedClickKey(page, QStringLiteral("m:in3"));
  EXPECT_TRUE(chatsChild<QLabel>(page, "peerHeader")->text().startsWith(QStringLiteral("Letter from Q9S3 · deleted ")));
  EXPECT_EQ(chatsChild<QPlainTextEdit>(page, "deletedReader")->toPlainText(),
            QStringLiteral("Letter number 3 for the net."));
  QTest::mouseClick(chatsChild<QPushButton>(page, "deletedRestoreButton"), Qt::LeftButton);
  EXPECT_FALSE(deletedKeys(page).contains(QStringLiteral("m:in3")));
  // The reader must not go on showing a letter that has left the list.
  EXPECT_TRUE(chatsChild<QPlainTextEdit>(page, "deletedReader")->toPlainText().isEmpty());
  bool back = false;
  for (const MailMessage& m : w.hub->inboxMail()) back = back || m.id == "in3";
  EXPECT_TRUE(back);

  // The key of the file is taken from the list, since only the keys of messages can be written
  // down from their ids.
  for (const DeletedPage::Entry& e : page.items()) {
    if (e.isFile) {
      deletedClickKey(page, e.key());
      break;
    }
  }
  QTest::mouseClick(chatsChild<QPushButton>(page, "deletedRestoreButton"), Qt::LeftButton);
  EXPECT_TRUE(QFileInfo::exists(w.file));
  // Six items less the letter and the file.
  EXPECT_EQ(page.items().size(), 4U);
}

// An index entry whose place lies outside the files folder (no
// original_rel): the file comes back into the files folder, and the
// operator is told where and why.
TEST(DeletedPageActions, AFileListedFromOutsideTheFilesFolderIsRestoredIntoItAndSaysSo) {
  DeletedWorld w;
  // Takes the place of the message boxes: each question is recorded in asked and answered with
  // button, so no box waits for a click.
  MailPrompts prompts;
  // cleanPath folds the dots, so /a/b/files gives /a/elsewhere. The folded form matters because
  // the same path is compared with the text of the prompt below.
  const QString outside = QDir::cleanPath(paths::filesDir() + QStringLiteral("/../../elsewhere"));
  QDir().mkpath(outside);
  QJsonArray index = recycle::readIndex();
  ASSERT_EQ(index.size(), 1);
  QJsonObject o = index[0].toObject();
  // Without the relative place only the absolute one is left to go by, and that one points outside
  // the files folder.
  o.remove(QStringLiteral("original_rel"));
  o.insert(QStringLiteral("original"), outside + QStringLiteral("/report.txt"));
  // Replaces the whole index with the changed entry. This has to happen before the page is built,
  // so that the page lists the file from it.
  ASSERT_TRUE(recycle::writeIndex(QJsonArray{o}));
  DeletedPage& page = w.makeDeletedPage();
  for (const DeletedPage::Entry& e : page.items()) {
    if (e.isFile) deletedClickKey(page, e.key());
  }
  QTest::mouseClick(chatsChild<QPushButton>(page, "deletedRestoreButton"), Qt::LeftButton);
  // Just the file name is kept: it lands at the top of the files folder, neither in docs nor in
  // the outside folder.
  const QString restored = QDir::cleanPath(paths::filesDir()) + QStringLiteral("/report.txt");
  EXPECT_TRUE(QFileInfo::exists(restored));
  EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/report.txt")));
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].kind, PromptRequest::Kind::Information);
  EXPECT_EQ(prompts.asked[0].title, QStringLiteral("Restored elsewhere"));
  EXPECT_EQ(prompts.asked[0].text,
            QStringLiteral("The bin's index gives %1 as the place of this file, outside this profile's files folder: "
                           "it was restored to %2 instead.")
                .arg(outside + QStringLiteral("/report.txt"), restored));
  // The file has left the bin although it did not go back to its listed place; the two letters and
  // three messages remain.
  EXPECT_EQ(page.items().size(), 5U);
}

// Both ways of destroying items ask first, and the number of items shows whether the answer was
// obeyed: six after Cancel, five after Yes, none after Empty.
TEST(DeletedPageActions, DeleteForeverAndEmptyAskFirst) {
  DeletedWorld w;
  MailPrompts prompts;
  DeletedPage& page = w.makeDeletedPage();
  deletedClickKey(page, QStringLiteral("m:c2"));
  prompts.button = QMessageBox::Cancel;
  QTest::mouseClick(chatsChild<QPushButton>(page, "deletedPurgeButton"), Qt::LeftButton);
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].title, QStringLiteral("Delete forever?"));
  EXPECT_EQ(prompts.asked[0].text,
            QStringLiteral("Permanently delete Message to W1AW?\n\nThis cannot be undone."));
  EXPECT_EQ(page.items().size(), 6U);
  prompts.button = QMessageBox::Yes;
  // Cancel left the message selected, so the second click asks about the same one again.
  QTest::mouseClick(chatsChild<QPushButton>(page, "deletedPurgeButton"), Qt::LeftButton);
  EXPECT_EQ(page.items().size(), 5U);
  auto* empty = chatsChild<QLabel>(page, "deletedListEmpty");
  EXPECT_FALSE(empty->isVisible()) << "a list with items";
  // The answer is still Yes from the step above, and the question counts the five items that are
  // left at this moment.
  QTest::mouseClick(chatsChild<QPushButton>(page, "deletedEmptyButton"), Qt::LeftButton);
  EXPECT_EQ(prompts.asked.back().text,
            QStringLiteral("Permanently delete all 5 items in the bin?\n\nThis cannot be undone."));
  EXPECT_TRUE(page.items().empty());
  EXPECT_FALSE(chatsChild<QPushButton>(page, "deletedEmptyButton")->isEnabled());
  // Emptying has to reach the recycle bin itself; a page that merely cleared its list would still
  // leave the file here.
  EXPECT_TRUE(recycle::listFiles().empty());
  // The empty list says it is empty.
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->text(), QStringLiteral("The bin is empty: nothing was deleted in the last 30 days."));
}

// A snapshot that arrives while the page is hidden leaves the list at six items. The next show
// catches up with the missed deletion and makes it seven, without another snapshot.
TEST(DeletedPageVisibility, AHiddenPageWaitsForItsShow) {
  DeletedWorld w;
  DeletedPage& page = w.makeDeletedPage();
  page.hide();
  w.hub->deleteMessage("in4");
  page.noteSnapshot();
  EXPECT_EQ(page.items().size(), 6U);
  page.show();
  EXPECT_EQ(page.items().size(), 7U);
}

TEST(DeletedPageGrab, TheListWithAnItemOpen) {
  DeletedWorld w;
  DeletedPage& page = w.makeDeletedPage();
  deletedClickKey(page, QStringLiteral("m:c1"));
  const QImage image = page.grab().toImage();
  // A page that did not paint would come out in one or two flat colours; the floor of 8 tells the
  // two apart without comparing pixels.
  EXPECT_GE(keldrin::test::chatsColours(image), 8);
  const QByteArray dir = qgetenv("KELDRIN_BINARY_DIR");
  // The picture is written only where the environment names a folder; otherwise the test ends
  // after the colour check.
  if (!dir.isEmpty()) {
    EXPECT_TRUE(image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/deleted_page.png")));
  }
}

}  // namespace

namespace {

// Follows one letter out of a shared mailbox file and back. Deleting it takes away the letter and
// cuts its line from the file, which makes two items in the bin; restoring both must rebuild the
// file exactly.
TEST(DeletedPageMailbox, OneOfTwoLettersSharingAFileGoesAndComesBackInPlace) {
  MailHub h;
  MailPrompts prompts;
  paths::ensureFilesDirs();
  const std::string text = "First letter in the file.\nSecond letter in the file.\n";
  ASSERT_TRUE(mailbox::writeEntry(paths::mailboxDir(), "q9box.txt", text));
  const char* bodies[] = {"First letter in the file.", "Second letter in the file."};
  for (int i = 0; i < 2; ++i) {
    MailMessage m = keldrin::test::mailLetter("box" + std::to_string(i), QStringLiteral("q9box"),
                                              QStringLiteral("ab1cd"), 600 + i, QString::fromLatin1(bodies[i]));
    // Ties the letter to the shared file, so that deleting it also cuts its text out there.
    m.mailbox_file = QStringLiteral("q9box.txt");
    h.store->upsert(m);
  }
  InboxPage& mail = h.makeMailPage();
  const int row = keldrin::test::mailRowOf(mail, QStringLiteral("box0"));
  ASSERT_GE(row, 0);
  keldrin::test::mailClickRow(mail, row);
  keldrin::test::mailDeleteSelected(mail);
  const QString path = mailbox::entryPath(paths::mailboxDir(), QStringLiteral("q9box.txt"));
  // value_or turns a file that cannot be read into an empty string, so the check fails with a
  // message instead of an exception.
  EXPECT_EQ(mailbox::readEntry(path).value_or(""), "Second letter in the file.\n");

  // Declared after the hub, so it is destroyed before it.
  DeletedPage page(h.hub.get());
  page.show();
  ASSERT_EQ(page.items().size(), 2U);  // the letter, and its text cut out of the file
  keldrin::test::deletedRestoreAll(page);
  // An append would put the first letter after the second and fail here.
  EXPECT_EQ(mailbox::readEntry(path).value_or(""), text);  // byte for byte, in its place
  EXPECT_TRUE(page.items().empty());
  EXPECT_TRUE(recycle::listFiles().empty());
}

}  // namespace
