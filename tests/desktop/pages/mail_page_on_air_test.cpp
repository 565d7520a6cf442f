// Two stations on one simulated channel, each with its Mail page: a letter
// written in New mail on A's page goes over the air and shows unread in B's
// list; opening it there shows its body and marks it read.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "desktop/pages/mail_compose_dialog.h"
#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/mail_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::chatsChild;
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
    ASSERT_FALSE(prompts.asked.empty());
    EXPECT_EQ(prompts.asked.back().title, QStringLiteral("New mail"));
    EXPECT_TRUE(prompts.asked.back().text.startsWith(QStringLiteral("Held for W1AW")))
        << prompts.asked.back().text.toStdString();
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
    air.stopAll();
  }
}

}  // namespace
