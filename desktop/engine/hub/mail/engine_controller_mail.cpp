// The hub's custody-mail members: short forwards to the mail service, and
// the list members that only read the stores.

#include <QDir>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/mail/mailbox_folder.h"

namespace tandrel::desktop {

QString EngineController::parkMail(const QString& recipient, const QString& text, QString* error) {
  return mail_->parkMail(recipient, text, error);
}

QString EngineController::depositMail(const QString& recipient, const QString& custodian, const QString& text,
                                      QString* error) {
  return mail_->depositMail(recipient, custodian, text, error);
}

QString EngineController::depositAttachment(const QString& recipient, const QString& relay, const QFileInfo& file,
                                            const QByteArray& bytes, QString* error) {
  return mail_->depositAttachment(recipient, relay, file, bytes, error);
}

QString EngineController::lastMailNotice() const { return mail_->lastMailNotice(); }
QString EngineController::mailObjectPath(const std::string& id, const QString& name) const {
  return mail_->mailObjectPath(id, name);
}
void EngineController::removeMailObject(const std::string& id) { mail_->removeMailObject(id); }
QString EngineController::mailAttachmentPath(const std::string& id) const { return mail_->mailAttachmentPath(id); }
bool EngineController::saveMailAttachmentCopy(const std::string& id, const QString& target, QString* error) const {
  return mail_->saveMailAttachmentCopy(id, target, error);
}

std::vector<MailCustodyRow> EngineController::custodyOverview(bool finished) const {
  return mail_->custodyOverview(finished);
}
std::vector<MailMessage> EngineController::custodyMail() const { return mail_->custodyMail(); }
std::vector<MailMessage> EngineController::sentMail() const { return mail_->sentMail(); }
std::optional<MailMessage> EngineController::sentLetter(const std::string& id) const { return mail_->sentLetter(id); }
std::vector<MailMessage> EngineController::deletedMail() const { return mail_->deletedMail(); }

bool EngineController::isRead(const std::string& id) const {
  return historyStore && historyStore->readIds().count(id) != 0;
}

void EngineController::markRead(const std::string& id) {
  if (!historyStore || historyStore->readIds().count(id) != 0) return;
  historyStore->markRead(id);
  ++readMarkRevision;
  Q_EMIT inboxReadStateChanged();
}

void EngineController::markUnread(const std::string& id) {
  if (!historyStore || historyStore->readIds().count(id) == 0) return;
  historyStore->markUnread(id);
  ++readMarkRevision;
  Q_EMIT inboxReadStateChanged();
}

int EngineController::readMarkCount() const {
  return historyStore ? static_cast<int>(historyStore->readIds().size()) : 0;
}

QStringList EngineController::mailFolders() const {
  ensureServiceStores();
  return mailStore->folders();
}

bool EngineController::createMailFolder(const QString& name, QString* error) {
  ensureServiceStores();
  return mailStore->createFolder(name, error);
}

bool EngineController::deleteMailFolder(const QString& name, QString* error) {
  ensureServiceStores();
  return mailStore->deleteFolder(name, error);
}

bool EngineController::setMailFolder(const std::string& id, const QString& folder) {
  return mailStore && mailStore->setFolder(id, folder);
}

QString EngineController::mailboxDir() const { return paths::mailboxDir(); }

void EngineController::forgetFsqMailboxEntry(const QString& name) {
  for (FsqEngine* fsq : {primaryKind() == 1 ? engine() : nullptr, impl_->companionFsqEngine.get()}) {
    if (fsq) fsq->session().erase_mailbox_entry(name.toStdString());
  }
}

void EngineController::reloadFsqMailboxEntry(const QString& name) {
  const QString path = mailbox::existingEntryPath(paths::mailboxDir(), name);
  const std::optional<std::string> text = path.isEmpty() ? std::nullopt : mailbox::readEntry(path);
  if (!text) {
    forgetFsqMailboxEntry(name);
    return;
  }
  for (FsqEngine* fsq : {primaryKind() == 1 ? engine() : nullptr, impl_->companionFsqEngine.get()}) {
    if (fsq) fsq->session().set_mailbox_entry(name.toStdString(), *text);
  }
}

bool EngineController::letterDeliveredHere(const std::string& id) const { return mail_->letterDeliveredHere(id); }
MailSendNow EngineController::nudgeMail(const std::string& id, QString* refusal) { return mail_->nudgeMail(id, refusal); }
void EngineController::nudgeHeldMail() { mail_->nudgeHeldMail(); }
bool EngineController::cancelCustody(const std::string& id) { return mail_->cancelCustody(id); }
bool EngineController::stopMailDelivery(const std::string& id) { return mail_->stopMailDelivery(id); }
bool EngineController::queryMailFor(const QString& station, QString* refusal) {
  return mail_->queryMailFor(station, refusal);
}
QStringList EngineController::mailAskGroups() const { return mail_->mailAskGroups(); }
std::optional<int> EngineController::mailAskAvailableIn() const { return mail_->mailAskAvailableIn(); }
std::optional<QDateTime> EngineController::lastMailAsk() const { return mail_->lastMailAsk(); }
int EngineController::mailAskInterval() const { return mail_->mailAskInterval(); }
RadioTechnology EngineController::mailWaveform() const { return mail_->mailWaveform(); }

// --- What the pumps, the file side and the stores call ---

bool EngineController::handleMailEvent(const transport::ZvkMailEvent& event, const char* bearer,
                                       const EventSource& source) {
  return mail_->handleMailEvent(event, bearer, source);
}

bool EngineController::recordMailTransmission(const std::string& letterId, const char* bearer) {
  return mail_->recordMailTransmission(letterId, bearer);
}

bool EngineController::mailBodyAwaited(const std::string& bearer, const std::string& station,
                                       std::uint32_t transferId) const {
  return mail_->mailBodyAwaited(bearer, station, transferId);
}

void EngineController::noteMailBodyTransferEnded(const std::string& bearer, const std::string& station,
                                                 std::uint32_t objectId, std::uint64_t transferId, bool incoming,
                                                 bool completed, const QString& path, const EventSource& source) {
  const std::string key = mail_body_bearer(bearer);
  if (incoming) {
    const MailService::MailBodyKey body{key, station, objectId};
    if (mail_->pendingMailBodies().count(body) != 0) {
      mail_->settleMailBodyClaim(body, path, bearer, completed, source);
    }
    return;
  }
  std::string letter;
  if (mail_->sendingBodyFor(key, station, static_cast<std::uint32_t>(transferId), &letter) == 0) return;
  if (completed) recordMailTransmission(letter, key.c_str());
  mail_->reportMailBodySend(letter, completed, mail_->sourceForLabel(key));
}

void EngineController::removeMailBackingFiles(const MailMessage& letter) { mail_->removeMailBackingFiles(letter); }

void EngineController::maintainMailService() {
  mail_->maintainMailService();
  cleanUpCarriedFilesOnce();
  retryPendingAdoptions();
}

void EngineController::seedMailBearer() { mail_->seedMailBearer(); }

}  // namespace tandrel::desktop
