/*
 * Declares calls only and holds no state, so a page can run on the hub or on a small fake.
 * Letters, custody rows and deleted messages are handed over by value or through a visitor
 * callback, and later actions such as markRead name a letter by its id. To follow the mail, a page
 * pairs mailChangeMark with mailChangedSince; deleted messages have binnedMessagesRevision
 * instead.
 */
#pragma once

// What the Inbox page, the Deleted page, the Holding dialog and the mail
// compose dialog read and ask of the hub: the letters received, sent, held
// and deleted, their read marks and folders, custody, and asking for mail.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/services/mail_hold.h"
#include "desktop/engine/views/hub_view.h"
#include "desktop/stores/history/history_store.h"
#include "desktop/stores/mail/mail_overview.h"
#include "desktop/stores/mail/mail_store.h"

namespace tandrel::desktop {

// The virtual base lets one class implement this view beside the others and still hold a single
// HubView. Some methods, such as heardStations, isRead and deleteMessage, are declared with the
// same signature in ChatsView, where one override serves both; a signature changed here alone
// would split them.
class MailView : public virtual HubView {
 public:
  // Own names.
  virtual QString savedIdentity() const = 0;
  virtual std::vector<QString> mailProfileIdentities() const = 0;
  virtual std::vector<HeardStation> heardStations() const = 0;
  virtual bool isGroupPeer(const QString& peer) const = 0;
  virtual QString axTransmitAddressWarning(const QString& destination) const = 0;

  // The letters, as the inbox and the sent list show them.
  virtual void forEachInboxLetter(const std::function<void(const MailMessage&)>& visit) const = 0;
  virtual std::optional<MailMessage> inboxLetter(const std::string& id) const = 0;
  virtual std::optional<MailMessage> sentLetter(const std::string& id) const = 0;
  virtual std::vector<MailMessage> sentMail() const = 0;
  virtual std::vector<MailMessage> deletedMail() const = 0;
  // Take the mark before reading the letters: a change in between is then reported once too often,
  // whereas with a mark taken afterwards it would be missed.
  virtual MailStore::ChangeMark mailChangeMark() const = 0;
  // An empty vector means no ids to report, while an empty optional means there is no list at all,
  // so the two must not be treated alike.
  virtual std::optional<std::vector<std::string>> mailChangedSince(const MailStore::ChangeMark& mark) const = 0;
  virtual bool inCustodyHere(const std::string& id) const = 0;
  virtual std::vector<MailCustodyRow> custodyOverview(bool finished) const = 0;
  virtual QString mailAttachmentPath(const std::string& id) const = 0;
  // Const covers the hub's own state only; the call still writes a file at the target.
  virtual bool saveMailAttachmentCopy(const std::string& id, const QString& target, QString* error) const = 0;
  virtual void reloadFsqMailboxEntry(const QString& name) = 0;
  virtual bool binFsqMailboxLetter(const QString& path, const std::string& id) = 0;

  // Read marks and folders.
  virtual bool isRead(const std::string& id) const = 0;
  virtual void markRead(const std::string& id) = 0;
  virtual void markUnread(const std::string& id) = 0;
  virtual QStringList mailFolders() const = 0;
  virtual bool createMailFolder(const QString& name, QString* error) = 0;
  virtual bool deleteMailFolder(const QString& name, QString* error) = 0;
  virtual bool setMailFolder(const std::string& id, const QString& folder) = 0;

  // Sending, custody and asking for mail.
  virtual QString parkMail(const QString& recipient, const QString& text, QString* error) = 0;
  virtual QString depositMail(const QString& recipient, const QString& custodian, const QString& text,
                              QString* error) = 0;
  virtual QString lastMailNotice() const = 0;
  virtual MailSendNow nudgeMail(const std::string& id, QString* refusal) = 0;
  virtual bool cancelCustody(const std::string& id) = 0;
  virtual bool queryMailFor(const QString& station, QString* refusal) = 0;
  virtual QStringList mailAskGroups() const = 0;
  // Zero and empty are different answers, so test for a value before reading the number.
  virtual std::optional<int> mailAskAvailableIn() const = 0;
  virtual std::optional<QDateTime> lastMailAsk() const = 0;
  virtual int mailAskInterval() const = 0;

  // Deleted messages.
  virtual std::vector<HistoryStore::Binned> deletedMessages() const = 0;
  virtual std::uint64_t binnedMessagesRevision() const = 0;
  virtual bool deleteMessage(const std::string& id) = 0;
  virtual bool restoreMessage(const std::string& id) = 0;
  virtual bool purgeMessage(const std::string& id) = 0;
  virtual bool purgeAllDeletedMessages() = 0;
  virtual void approveMessage(const std::string& id) = 0;
};

}  // namespace tandrel::desktop
