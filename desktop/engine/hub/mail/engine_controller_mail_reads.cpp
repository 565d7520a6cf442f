// The stations heard now, and a letter taken out of the mailbox folder into
// the deleted-items bin, for the mail pages.

#include <QFileInfo>

#include "core/fsq/fsq_engine.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/recycle_bin.h"
#include "desktop/stores/mail/mail_compose.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/mail/mailbox_folder.h"

namespace tandrel::desktop {

// Hands the mail pages the stations of the last FSQ snapshot and takes letters out of the
// mailboxes. An FSQ letter is looked up in the store, found in its mailbox file, copied to the bin
// and then cut from the file; when the cut cannot be made, the whole file is usually binned
// instead. The main and companion FSQ sessions are updated only after the file on disk has
// changed.
std::vector<HeardStation> EngineController::heardStations() const { return lastFsqSnapshot.heard; }

bool EngineController::removeAxMailboxEntry(const QString& name) {
  const std::string key = name.trimmed().toStdString();
  if (!axMailboxStore || key.empty()) return false;
  const transport::ax25::Ax25MailboxStatus status = axMailboxStore->remove(key);
  // An entry that is already gone counts as removed, so repeating the call succeeds.
  return status == transport::ax25::Ax25MailboxStatus::ok || status == transport::ax25::Ax25MailboxStatus::not_found;
}

bool EngineController::binFsqMailboxLetter(const QString& path, const std::string& id) {
  if (path.isEmpty()) return true;
  const QString fileName = QFileInfo(path).fileName();
  ensureServiceStores();
  const std::optional<MailMessage> letter = mailStore ? mailStore->find(id) : std::nullopt;
  auto forget = [this, &fileName] {
    if (FsqEngine* fsq = engine()) fsq->session().erase_mailbox_entry(fileName.toStdString());
    if (FsqEngine* fsq = fsqCompanion()) fsq->session().erase_mailbox_entry(fileName.toStdString());
  };
  auto binWhole = [&] {
    if (recycle::binFile(path)) {
      forget();
      return true;
    }
    Q_EMIT mailActivity(QString(),
                      tr("Could not take the letter out of the mailbox folder; stations can still read it with +."),
                      ServiceNoticeBrief{});
    return false;
  };
  if (!letter) return binWhole();
  // A letter from another transport leaves the file alone and still reports success; an empty
  // transport is treated as FSQ.
  if (!letter->source_transport.isEmpty() && letter->source_transport != QStringLiteral("fsq")) return true;
  if (letter->mailbox_file.trimmed().isEmpty() || letter->body_is_file) return binWhole();
  // The letters of the store outside its bin (the empty name visits them
  // all) that name the same file; only those can share it, so only those
  // are copied out.
  std::vector<MailMessage> all;
  mailStore->forEachInInbox(QString(), [&all, &letter](const MailMessage& other) {
    if (other.mailbox_file == letter->mailbox_file) all.push_back(other);
  });
  const recycle::EntrySharers sharers = entry_sharers(all, *letter);
  const std::string text = mailbox::letterText(letter->body.toStdString());
  const std::optional<std::string> file = mailbox::readEntry(path);
  if (!file) return binWhole();
  const std::optional<std::size_t> at = mailbox::findLetter(*file, text, sharers.bytesAfter, sharers.texts);
  if (!at) {
    // The text is not in the file. If other letters name the same file it stays, because binning
    // it would take theirs along.
    if (sharers.count > 0) return true;
    return binWhole();
  }
  // A text as long as the file is the whole file, so there would be no rest to write back.
  if (text.size() >= file->size()) return binWhole();
  std::string rest = *file;
  rest.erase(*at, text.size());
  const mailbox::LetterPlace place = mailbox::placeOf(*file, *at, text.size());
  // The bin copy is made before the file is rewritten, so the letter exists somewhere at each
  // step. If the rewrite fails, this copy is purged again, or the bin would hold the letter twice
  // once the whole file follows.
  const std::optional<recycle::BinnedFile> kept = recycle::binMailboxLetter(path, text, place);
  if (!kept) return binWhole();
  const QString folder = QFileInfo(path).path();
  if (!mailbox::writeEntry(folder, fileName.toStdString(), rest)) {
    recycle::purgeFile(*kept);
    return binWhole();
  }
  // Both sessions get the same shortened text that was just written, so they match the file.
  if (FsqEngine* fsq = engine()) fsq->session().set_mailbox_entry(fileName.toStdString(), rest);
  if (FsqEngine* fsq = fsqCompanion()) fsq->session().set_mailbox_entry(fileName.toStdString(), rest);
  return true;
}

}  // namespace tandrel::desktop
