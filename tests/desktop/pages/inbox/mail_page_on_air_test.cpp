// Two stations on one simulated channel, each with its Mail page: a letter
// written in New mail on A's page goes over the air and shows unread in B's
// list; opening it there shows its body and marks it read; deleted, it waits
// on B's Deleted page until it is put back. Two FSQ mailbox notes kept in one
// mailbox file: one deleted and put back leaves the file as it was.

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "desktop/pages/inbox/deleted_page.h"
#include "desktop/pages/inbox/mail_compose_dialog.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/inbox/mail_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::chatsChild;
using keldrin::test::deletedKeys;
using keldrin::test::mailList;
using keldrin::test::mailListIds;
using keldrin::test::mailRowOf;

struct MailPagesOnAir : keldrin::test::ChatsAppFirst, keldrin::test::StationsOnAir {
  MailPagesOnAir() : StationsOnAir(2) {
    qputenv("TZ", "UTC");
    tzset();
  }
  ~MailPagesOnAir() { InboxPage::setComposeHookForTest(nullptr); }
  MailPagesOnAir(const MailPagesOnAir&) = delete;
  MailPagesOnAir& operator=(const MailPagesOnAir&) = delete;
  void use(std::size_t i) { paths::setActiveProfile(profiles[i]); }

  // B's Deleted page, as the operator opens it.
  std::unique_ptr<DeletedPage> deletedPageB() {
    use(1);
    auto page = std::make_unique<DeletedPage>(&hub(1));
    page->resize(1000, 600);
    page->show();
    return page;
  }
};

TEST(MailPageOnAir, ALetterWrittenOnOnePageArrivesUnreadOnTheOtherAndOpens) {
  struct Case {
    RadioTechnology technology;
    const char* name;
    const char* recipient;  // as typed in New mail on A's page
    int seconds;
  };
  const Case cases[] = {
      {RadioTechnology::Fsq, "fsq", "w1aw", 1200},
      {RadioTechnology::Ax1200, "ax1200", "w1aw-7", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailPagesOnAir air;
    keldrin::test::MailPrompts prompts;
    prompts.button = QMessageBox::Ok;
    air.start(0, keldrin::test::airConfig(c.technology, QStringLiteral("AB1CD")));
    air.start(1, keldrin::test::airConfig(c.technology, QStringLiteral("W1AW")));

    // B already has a letter, open in its reader: the new one must not be
    // opened (and so read) for the operator when it comes in.
    air.use(1);
    air.hub(1).ensureServiceStores();
    ASSERT_TRUE(air.hub(1).mailStoreForTest()->upsert(
        keldrin::test::mailLetter("older", QStringLiteral("k1abc"), QString::fromLatin1(c.recipient), 0,
                                  QStringLiteral("An older letter."))));
    InboxPage pageB(&air.hub(1));
    pageB.resize(1100, 700);
    pageB.show();
    ASSERT_EQ(pageB.currentSelectedId(), "older");

    // A writes the letter in its Mail page's New mail.
    air.use(0);
    InboxPage pageA(&air.hub(0));
    pageA.resize(1100, 700);
    pageA.show();
    const QString body = QStringLiteral("Net moves to 145.550 tonight at 20:00. 73");
    bool composed = false;
    InboxPage::setComposeHookForTest([&](MailComposeDialog& dialog) {
      composed = true;
      QComboBox* to = dialog.findChildren<QComboBox*>().at(0);
      QTest::keyClicks(to->lineEdit(), QString::fromLatin1(c.recipient));
      QTest::keyClicks(dialog.findChild<QPlainTextEdit*>(), body);
      auto* send = chatsChild<QPushButton>(dialog, "mailComposeSend");
      ASSERT_TRUE(send->isEnabled());
      QTest::mouseClick(send, Qt::LeftButton);
    });
    QTest::mouseClick(chatsChild<QPushButton>(pageA, "inboxComposeButton"), Qt::LeftButton);
    ASSERT_TRUE(composed);
    EXPECT_TRUE(prompts.asked.empty());
    const QString told = chatsChild<QLabel>(pageA, "mailLetterNotice")->text();
    EXPECT_TRUE(told.startsWith(QStringLiteral("Held for W1AW"))) << told.toStdString();
    const std::vector<MailMessage> sent = air.hub(0).sentMail();
    ASSERT_EQ(sent.size(), 1u);
    const QString id = QString::fromStdString(sent[0].id);
    EXPECT_EQ(sent[0].body, body);

    // Over the air, into B's list.
    const auto listed = [&] {
      air.use(1);
      pageB.refresh();
      return mailRowOf(pageB, id) >= 0;
    };
    ASSERT_TRUE(air.runSeconds(listed, c.seconds));
    air.use(1);
    const int row = mailRowOf(pageB, id);
    EXPECT_EQ(row, 0);  // the newest
    QAbstractItemModel* model = mailList(pageB)->model();
    EXPECT_TRUE(model->index(row, 0).data(InboxListModel::UnreadRole).toBool());
    EXPECT_EQ(pageB.currentSelectedId(), "older");
    EXPECT_FALSE(air.hub(1).isRead(id.toStdString()));

    // Opened, it shows its body and is read, in B's history on disk.
    keldrin::test::mailClickRow(pageB, row);
    EXPECT_EQ(pageB.currentSelectedId(), id.toStdString());
    EXPECT_EQ(chatsChild<QPlainTextEdit>(pageB, "inboxReader")->toPlainText(), body);
    EXPECT_TRUE(chatsChild<QLabel>(pageB, "peerHeader")->text().startsWith(QStringLiteral("From AB1CD")))
        << chatsChild<QLabel>(pageB, "peerHeader")->text().toStdString();
    EXPECT_FALSE(model->index(row, 0).data(InboxListModel::UnreadRole).toBool());
    EXPECT_TRUE(air.hub(1).isRead(id.toStdString()));
    EXPECT_EQ(keldrin::test::engineSqlite(air.histories[1],
                                          QStringLiteral("SELECT COUNT(*) FROM read_marks WHERE id='%1';").arg(id)),
              "1");

    // Deleted from B's Mail page, it waits on B's Deleted page; put back
    // there, it is in B's Mail page again.
    prompts.button = QMessageBox::Yes;
    keldrin::test::mailDeleteSelected(pageB);
    EXPECT_EQ(prompts.asked.back().title, QStringLiteral("Delete message"));
    EXPECT_EQ(mailRowOf(pageB, id), -1);
    const std::unique_ptr<DeletedPage> deletedB = air.deletedPageB();
    EXPECT_EQ(deletedKeys(*deletedB), QStringList{QStringLiteral("m:") + id});
    keldrin::test::deletedRestoreAll(*deletedB);
    EXPECT_TRUE(deletedB->items().empty());
    pageB.refresh();
    ASSERT_GE(mailRowOf(pageB, id), 0);
    keldrin::test::mailClickRow(pageB, mailRowOf(pageB, id));
    EXPECT_EQ(chatsChild<QPlainTextEdit>(pageB, "inboxReader")->toPlainText(), body);
    air.stopAll();
  }
}

// The mailbox file's bytes as they stand on disk.
std::string mailOnAirFileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

TEST(MailPageOnAir, OneOfTwoMailboxNotesSharingAFileComesBackInPlaceByteForByte) {
  MailPagesOnAir air;
  keldrin::test::MailPrompts prompts;
  air.start(0, keldrin::test::airConfig(RadioTechnology::Fsq, QStringLiteral("AB1CD")));
  air.start(1, keldrin::test::airConfig(RadioTechnology::Fsq, QStringLiteral("W1AW")));
  air.use(1);
  InboxPage pageB(&air.hub(1));
  pageB.resize(1100, 700);
  pageB.show();

  // A leaves two notes in B's mailbox: both go into the file named for A.
  const std::string notes[] = {"Meet at the repeater site Sunday.", "Bring the spare coax too."};
  std::vector<std::string> ids;
  const auto kept = [&] {
    air.use(1);
    ids.clear();
    for (const MailMessage& m : air.hub(1).inboxMail()) {
      if (m.mailbox_file == QStringLiteral("ab1cd.txt")) ids.push_back(m.id);
    }
    return ids;
  };
  // A's "W1AW#" line, until B keeps `count` notes from A.
  const auto leaveNote = [&](const std::string& text, std::size_t count) {
    tandrel::SendRequest note;
    note.destination = "w1aw";
    note.command = tandrel::DirectedCommand::MailboxWrite;
    note.text = text;
    air.use(0);
    return !air.hub(0).sendRequest(note).isEmpty() && air.runSeconds([&] { return kept().size() == count; }, 600);
  };
  ASSERT_TRUE(leaveNote(notes[0], 1));
  ASSERT_TRUE(leaveNote(notes[1], 2));
  air.use(1);
  const QString path = paths::mailboxDir() + QStringLiteral("/ab1cd.txt");
  const std::string before = mailOnAirFileBytes(path);
  ASSERT_EQ(before, notes[0] + "\n" + notes[1] + "\n");

  // The first is deleted through B's Mail page: only the second stays in the file.
  pageB.refresh();
  std::string first;
  for (const std::string& id : ids) {
    const std::optional<MailMessage> letter = air.hub(1).inboxLetter(id);
    if (letter && letter->body.toStdString() == notes[0]) first = id;
  }
  ASSERT_FALSE(first.empty());
  const int row = mailRowOf(pageB, QString::fromStdString(first));
  ASSERT_GE(row, 0);
  keldrin::test::mailClickRow(pageB, row);
  prompts.button = QMessageBox::Yes;
  keldrin::test::mailDeleteSelected(pageB);
  EXPECT_EQ(mailOnAirFileBytes(path), notes[1] + "\n");
  EXPECT_EQ(mailRowOf(pageB, QString::fromStdString(first)), -1);

  // Put back from B's Deleted page: the note and its text in the file.
  const std::unique_ptr<DeletedPage> deletedB = air.deletedPageB();
  ASSERT_EQ(deletedB->items().size(), 2U) << deletedKeys(*deletedB).join(QLatin1Char(' ')).toStdString();
  keldrin::test::deletedRestoreAll(*deletedB);
  EXPECT_TRUE(deletedB->items().empty());
  EXPECT_EQ(mailOnAirFileBytes(path), before);
  pageB.refresh();
  EXPECT_GE(mailRowOf(pageB, QString::fromStdString(first)), 0);

  // B's station serves the file it has again: a third note lands after both.
  const std::string third = "And the antenna analyser.";
  ASSERT_TRUE(leaveNote(third, 3));
  air.use(1);
  EXPECT_EQ(mailOnAirFileBytes(path), before + third + "\n");
  air.stopAll();
}

}  // namespace
