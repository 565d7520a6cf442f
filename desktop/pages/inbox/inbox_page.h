#pragma once

// The Mail page: the letters left for this station, the letters it wrote
// and the operator's own folders on the left, a reader on the right.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/pages/inbox/inbox_entries.h"
#include "desktop/stores/mail/mail_overview.h"
#include "desktop/stores/mail/mail_store.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QModelIndex;
class QPlainTextEdit;
class QPushButton;

namespace tandrel::desktop {

class MailView;
class HoldingDialog;
class InboxListModel;
class MailComposeDialog;

class InboxPage : public QWidget {
  Q_OBJECT
 public:
  explicit InboxPage(MailView* engine, QWidget* parent = nullptr);

  bool searchActive() const;
  bool selectedRowIsSent() const;
  const std::string& currentSelectedId() const { return selectedId_; }
  // The row menu as showListMenu opens it, for the row at pos.
  QMenu* makeListMenu(const QPoint& pos);
  // With a hook set (offscreen tests) New mail and Reply show their compose
  // dialog and hand it to the hook, which types and clicks in it, instead of
  // running it modally; the letter counts as sent when its Send went through.
  using ComposeHook = std::function<void(MailComposeDialog&)>;
  static void setComposeHookForTest(ComposeHook hook);
  // The same for the Check for mail dialog.
  using CheckMailHook = std::function<void(QDialog&)>;
  static void setCheckMailHookForTest(CheckMailHook hook);

 public Q_SLOTS:
  void refresh();
  void refreshReadState();
  void setFolder(tandrel::desktop::MailFolder folder);
  void showUserFolder(const QString& name);
  void approveCurrent();
  void replyToCurrent();
  void deleteCurrent();
  void composeHeldMail();
  void showHolding();
  void checkForMail();
  void saveCurrent();
  void markCurrentUnread();
  void markAllRead();

 Q_SIGNALS:
  void openChatRequested(QString station);
  void replyByMailRequested(QString station);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  static QString checkMailTip();
  void updateCheckAvailability();
  void showEntry(const QModelIndex& index);
  void clearReader();
  void applyPaneTexts();
  void applyFolderUi();
  void applyAssuranceUi(MessageAssurance assurance);
  std::size_t refreshActivity(const std::vector<MailCustodyRow>& rows);
  void refreshFolderCombo();
  void folderActivated(int index);
  void createFolderFromCombo();
  QString askForNewFolder();
  void deleteUserFolder(const QString& name);
  void showListMenu(const QPoint& pos);
  void fileCurrentInto(const QString& folder);
  std::vector<InboxEntry> shownEntries() const;
  // One letter the mail store changed, as the two lists now hold it.
  struct LetterChange {
    std::string id;
    std::optional<MailMessage> received;
    std::optional<MailMessage> sent;
  };
  // The letters to place one by one; none when a full read is as cheap
  // (too many) or needed (a letter both received and sent).
  std::optional<std::vector<LetterChange>> gatherLetterChanges(const std::vector<std::string>& changed) const;
  bool changesTouchFolders(const std::vector<LetterChange>& changes) const;
  bool changesTouchCustody(const std::vector<LetterChange>& changes) const;
  void applyLetterChanges(std::vector<LetterChange>& changes, const std::vector<MailCustodyRow>& custody);
  QString signatureText(std::size_t sum) const;
  bool entryShown(const std::string& id) const;
  // The letter just written here: its sentence stays on the page and gives
  // way to the letter's state once that moves, so a sentence about asking
  // never outlives the answer.
  void followLetter(const MailComposeDialog& dialog);
  void refreshLetterNotice();

  MailView* controller_;
  MailFolder currentFolder_ = MailFolder::Inbox;
  QString userFolder_;
  bool selectedSent_ = false;
  bool selectedFinal_ = false;
  QStringList folderCache_;
  QString folderCacheName_;
  bool folderCacheBuilt_ = false;
  QPointer<HoldingDialog> holdingDialog_;
  std::string followedId_;
  std::optional<QString> followedState_;
  std::string selectedId_;
  QString selectedPeer_;
  QString selectedKind_;
  QString selectedBody_;
  QString selectedMailboxFile_;
  MessageAssurance selectedAssurance_ = MessageAssurance::trusted;
  QString listSignature_;
  QString structureSignature_;
  bool readStateRefresh_ = false;
  // A hidden page only notes that something changed; it catches up when shown.
  bool stale_ = true;
  // What the list was last built from: the mail store's writes, the history's
  // changes and the read marks; unchanged, a refresh has nothing to do.
  QString sourceKey_;
  QString folderComboKey_;
  // The rows last read from the hub, what they were read from, and the read
  // marks they carry.
  InboxRows receivedBase_;
  InboxRows sentBase_;
  QString baseKey_;
  QString baseOtherKey_;
  MailStore::ChangeMark baseMark_;
  // The view the model was last built for, its signature's prefix, and the
  // sums the signatures are made of.
  QString modelViewKey_;
  QString listPrefix_;
  std::size_t fullSum_ = 0;
  std::size_t structureSum_ = 0;
  // The custody overview last read with the radio stopped.
  std::vector<MailCustodyRow> custodyRows_;
  bool custodyKnown_ = false;
  std::uint64_t baseReadMarks_ = 0;
  std::uint64_t readMarkChanges_ = 0;

  QLabel* paneHeader_ = nullptr;
  QPushButton* inboxButton_ = nullptr;
  QPushButton* sentButton_ = nullptr;
  QComboBox* folderCombo_ = nullptr;
  QLineEdit* search_ = nullptr;
  QLabel* listEmpty_ = nullptr;
  QListView* list_ = nullptr;
  InboxListModel* model_ = nullptr;
  QLabel* activity_ = nullptr;
  QLabel* letterNotice_ = nullptr;
  QLabel* peerHeader_ = nullptr;
  QLabel* verdict_ = nullptr;
  QPlainTextEdit* reader_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* composeButton_ = nullptr;
  QPushButton* checkButton_ = nullptr;
  QPushButton* replyButton_ = nullptr;
  QPushButton* approveButton_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* deleteButton_ = nullptr;
  QPushButton* unreadButton_ = nullptr;
  QPushButton* holdingButton_ = nullptr;
  QPushButton* markAllButton_ = nullptr;
};

}  // namespace tandrel::desktop
