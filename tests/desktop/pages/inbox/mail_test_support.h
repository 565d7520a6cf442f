#pragma once

// The mail pages on a real hub whose mail store holds 30 letters: 21 in the
// Inbox (one to review, one with an attachment), three filed in "Nets", two
// in "Family", four sent (two still held, two finished).

#include <QDir>
#include <QFile>
#include <QListView>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <string>

#include "desktop/pages/inbox/deleted_page.h"
#include "desktop/pages/inbox/inbox_list_model.h"
#include "desktop/pages/inbox/inbox_page.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace keldrin::test {

inline tandrel::desktop::MailMessage mailLetter(const std::string& id, const QString& from, const QString& to,
                                                int minute, const QString& body) {
  tandrel::desktop::MailMessage m;
  m.id = id;
  m.origin = from;
  m.final_recipient = to;
  m.custodian = to;
  m.body = body;
  m.received_at = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC).addSecs(60LL * minute);
  return m;
}

struct MailHub : ChatsHub {
  MailHub() {
    hub->ensureServiceStores();
    store = hub->mailStoreForTest();
    for (int i = 0; i < 21; ++i) {
      tandrel::desktop::MailMessage m = mailLetter("in" + std::to_string(i), QStringLiteral("q9s%1").arg(i % 7),
                                                   QStringLiteral("ab1cd"), i,
                                                   QStringLiteral("Letter number %1 for the net.").arg(i));
      if (i == 19) {
        m.assurance = 1;  // nothing vouches for it
        m.body = QStringLiteral("Unasked letter about the repeater.");
      }
      if (i == 18) {
        m.body_is_file = true;
        attachment = engineQpath(scratch.path()) + QStringLiteral("/mail-att-plan.txt");
        QFile f(attachment);
        f.open(QIODevice::WriteOnly);
        f.write("the plan\n");
        m.attachment_path = attachment;
      }
      store->upsert(m);
    }
    for (int i = 0; i < 3; ++i) {
      tandrel::desktop::MailMessage m =
          mailLetter("net" + std::to_string(i), QStringLiteral("n0net"), QStringLiteral("ab1cd"), 30 + i,
                     QStringLiteral("Net report %1").arg(i));
      m.folder = QStringLiteral("Nets");
      store->upsert(m);
    }
    for (int i = 0; i < 2; ++i) {
      tandrel::desktop::MailMessage m = mailLetter("fam" + std::to_string(i), QStringLiteral("k1mom"),
                                                   QStringLiteral("ab1cd"), 40 + i, QStringLiteral("Family news"));
      m.folder = QStringLiteral("Family");
      store->upsert(m);
    }
    const char* states[] = {"", "", "delivered", "cancelled"};
    for (int i = 0; i < 4; ++i) {
      tandrel::desktop::MailMessage m =
          mailLetter("out" + std::to_string(i), QStringLiteral("ab1cd"), QStringLiteral("w%1out").arg(i), 50 + i,
                     QStringLiteral("Outgoing letter %1").arg(i));
      m.custodian = QStringLiteral("ab1cd");
      m.custody_state = QString::fromLatin1(states[i]);
      store->upsert(m);
    }
  }

  tandrel::desktop::InboxPage& makeMailPage() {
    mailPage = std::make_unique<tandrel::desktop::InboxPage>(hub.get());
    mailPage->resize(1100, 700);
    mailPage->show();
    return *mailPage;
  }
  ~MailHub() { mailPage.reset(); }
  MailHub(const MailHub&) = delete;
  MailHub& operator=(const MailHub&) = delete;

  tandrel::desktop::MailStore* store = nullptr;
  QString attachment;
  std::unique_ptr<tandrel::desktop::InboxPage> mailPage;
};

inline QListView* mailList(QWidget& page) { return chatsChild<QListView>(page, "conversationList"); }

inline QStringList mailListIds(QWidget& page) {
  QStringList ids;
  QAbstractItemModel* model = mailList(page)->model();
  for (int i = 0; i < model->rowCount(); ++i) ids << model->index(i, 0).data(Qt::UserRole).toString();
  return ids;
}

inline int mailRowOf(QWidget& page, const QString& id) { return static_cast<int>(mailListIds(page).indexOf(id)); }

// The operator's click on a row of the Mail page's list.
inline void mailClickRow(QWidget& page, int row) {
  QListView* list = mailList(page);
  const QRect rect = list->visualRect(list->model()->index(row, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

// The operator's Delete on the Mail page for the letter open in its reader;
// the question it asks goes to the prompt hook.
inline void mailDeleteSelected(QWidget& page) {
  QTest::mouseClick(chatsChild<QPushButton>(page, "inboxDeleteButton"), Qt::LeftButton);
}

// The Deleted page's rows by key ("m:" and a letter or message id, "f:" and a bin file).
inline QStringList deletedKeys(tandrel::desktop::DeletedPage& page) { return mailListIds(page); }

inline void deletedClickKey(tandrel::desktop::DeletedPage& page, const QString& key) {
  const int row = static_cast<int>(deletedKeys(page).indexOf(key));
  ASSERT_GE(row, 0) << key.toStdString();
  mailClickRow(page, row);
}

// Every row of the Deleted page put back through its Restore button, in the
// page's order.
inline void deletedRestoreAll(tandrel::desktop::DeletedPage& page) {
  for (const QString& key : deletedKeys(page)) {
    deletedClickKey(page, key);
    QTest::mouseClick(chatsChild<QPushButton>(page, "deletedRestoreButton"), Qt::LeftButton);
  }
}

// Every prompt answered from a script; the prompts seen are kept.
struct MailPrompts {
  MailPrompts() {
    tandrel::desktop::setPromptHook([this](const tandrel::desktop::PromptRequest& request) {
      asked.push_back(request);
      tandrel::desktop::PromptAnswer answer;
      answer.button = button;
      if (!values.empty()) {
        answer.value = values.front();
        values.erase(values.begin());
      }
      return answer;
    });
  }
  ~MailPrompts() { tandrel::desktop::setPromptHook(nullptr); }
  MailPrompts(const MailPrompts&) = delete;
  MailPrompts& operator=(const MailPrompts&) = delete;

  QMessageBox::StandardButton button = QMessageBox::Yes;
  std::vector<std::optional<QString>> values;
  std::vector<tandrel::desktop::PromptRequest> asked;
};

}  // namespace keldrin::test
