// Files: publishing received files into the shared folder, and carried
// arrivals (notes and forms that came as files) put away once filed.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <set>

#include "core/ax25/ax25_tandrel.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/engine/words/ics213_form.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/system_error.h"
#include "desktop/stores/mail/mail_store.h"

namespace tandrel::desktop {

namespace {

// The explicit length carries embedded NUL bytes through, which a plain C-string conversion would
// cut at.
QString publishText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Matches without regard to case: "Mail-Att-3.png" counts by its prefix, while the body name has
// to match in full. Both publish paths use this to leave the pieces of a letter out of the shared
// folder.
bool isLetterAttachmentName(const QString& name) {
  return name.compare(QLatin1String("mail-body.txt"), Qt::CaseInsensitive) == 0 ||
         name.startsWith(QLatin1String("mail-att-"), Qt::CaseInsensitive);
}

}  // namespace

// Moves one received file to the shared folder and returns its new path. An empty result means
// nothing was published; the caller then looks at *retryWait, where a nonzero value asks for
// another call after that many milliseconds. The caller has to set it to zero beforehand, because
// it is written only in the locked-file case.
QString EngineController::publishReceivedFile(const QString& path, const std::string& sender,
                                              std::uint32_t transferId, std::uint64_t attempt,
                                              unsigned long* retryWait) {
  const SharedFilesSettings settings = SharedFilesSettings::load();
  const QString who = publishText(sender).trimmed();
  const QFileInfo file(path);
  if (path.isEmpty() || !settings.publishesFrom(who) || !file.isFile()) return {};
  // Only files lying directly in the incoming folder qualify. absolutePath() drops the file name,
  // so a file in a subfolder of it compares unequal and is left alone. Cleaning both sides stops
  // "." parts or doubled slashes from causing a false mismatch.
  if (QDir::cleanPath(file.absolutePath()) != QDir::cleanPath(QFileInfo(paths::incomingDir()).absoluteFilePath())) {
    return {};
  }
  const QString name = file.fileName();
  if (name.startsWith(QLatin1String("mail-"), Qt::CaseInsensitive) &&
      name.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive)) {
    return {};
  }
  // From here on the file is one the settings want published, so a failure is logged and shown to
  // the operator. The returns above are silent because those files were never candidates.
  const auto fail = [&](const QString& reason) {
    qWarning("publish: %s from %s left in Incoming: %s", qUtf8Printable(name), qUtf8Printable(who),
             qUtf8Printable(reason));
    Q_EMIT noticeOccurred(tr("%1 sent %2, which could not be published to the shared folder (%3). It stays in "
                             "Incoming.")
                              .arg(who.toUpper(), name, reason));
    return QString();
  };
  const QString target = settings.publishFolder();
  if (target.isEmpty()) return fail(tr("no shared folder is chosen"));
  if (!QDir().mkpath(target)) {
    return fail(tr("the folder %1 could not be created").arg(QDir::toNativeSeparators(target)));
  }
  const QString moved = relocateReceivedFile(path, who.toLower().toStdString(), transferId, target);
  if (moved.isEmpty()) {
    // The limit also bounds the index into the wait table: attempts up to 5 can ask for a wait,
    // and attempt 6 falls through to the failure notice. A caller that passes no retryWait gets
    // that notice at once. While retries remain, only the log mentions the lock, so the operator
    // is not told of a failure that may clear by itself.
    if (retryWait && attempt <= 5) {
      const int code = syserr::renameBlockedCode(fs_path(path));
      if (code == 5 || code == syserr::kSharingViolation) {
        *retryWait = syserr::kTransientLockWaitsMs[attempt];
        qWarning("publish: %s from %s is locked by another program; trying again in %lu ms", qUtf8Printable(name),
                 qUtf8Printable(who), *retryWait);
        return {};
      }
    }
    return fail(tr("the folder %1 could not be written to").arg(QDir::toNativeSeparators(target)));
  }
  // The file ended up where it began, so it is reported as not published and the callers leave
  // their records and rows unchanged.
  if (QDir::cleanPath(QFileInfo(moved).absoluteFilePath()) == QDir::cleanPath(file.absoluteFilePath())) return {};
  auto& paths = fileTransfers_.publishedPaths;
  const std::pair<std::string, std::uint32_t> key{who.toLower().toStdString(), transferId};
  // Bounds the map at 256 entries. With 256 held, a new key empties the whole map first and adds
  // 256 to the dropped count; a key already present is simply overwritten.
  if (paths.size() > 255 && !paths.count(key)) {
    fileTransfers_.dropped += paths.size();
    paths.clear();
  }
  paths[key] = moved;
  qInfo("publish: %s from %s moved to %s", qUtf8Printable(name), qUtf8Printable(who),
        qUtf8Printable(QDir::toNativeSeparators(moved)));
  return moved;
}

// Publishes an arrival that already has a history record. On success the record, the conversation
// row and the file's real place have to agree, so all are updated together here.
void EngineController::publishFiledArrival(const std::string& recordId, const std::string& sender,
                                           std::uint32_t transferId, std::uint64_t attempt) {
  if (recordId.empty() || !fileHistoryStore) return;
  const auto found = fileHistoryStore->find(recordId);
  if (!found) return;
  FileHistoryRecord record = *found;
  // Skips records that are outgoing, already published, without a file, or carrying a letter or
  // form; those last go through putAwayCarriedArrival instead. The published flag also makes a
  // repeated call harmless.
  if (!record.incoming || record.purpose != FilePurpose::NoPurpose || record.adoption_pending || record.published ||
      record.local_path.isEmpty()) {
    return;
  }
  // The tests go by the name the sender gave, since the name on disk comes from the local path and
  // may differ from it.
  const QString name = record.advertised_filename.isEmpty() ? record.filename : record.advertised_filename;
  // Requested downloads are never published.
  if (isLetterAttachmentName(name) || arrivalWasRequested(sender, transferId, name)) return;
  unsigned long wait = 0;
  const QString oldPath = record.local_path;
  const QString moved = publishReceivedFile(oldPath, sender, transferId, attempt, &wait);
  if (!moved.isEmpty()) {
    record.local_path = moved;
    record.filename = QFileInfo(moved).fileName();
    record.published = true;
    fileHistoryStore->upsert(record);
    retargetAxArrivalPath(sender, transferId, oldPath, moved);
    fileRecordWritten();
  } else if (wait != 0) {
    // The retry passes the record id, not the record, so the next call looks it up afresh and sees
    // any change made during the wait. Using this as the timer's context drops the retry if the
    // controller is destroyed first.
    QTimer::singleShot(static_cast<int>(wait), this, [this, recordId, sender, transferId, attempt] {
      publishFiledArrival(recordId, sender, transferId, attempt + 1);
    });
  }
}

// Counterpart of publishFiledArrival for an arrival known only from its event. There is no record
// to look up, so one is built from the event after the move, with the new path already in it. The
// event is captured by value for the retry because it has to outlive this call.
void EngineController::publishLegacyAxArrival(const transport::ax25::Ax25FileEvent& event, const std::string& sender,
                                              std::uint64_t attempt) {
  ensureServiceStores();
  if (isLetterAttachmentName(publishText(event.name)) ||
      arrivalWasRequested(sender, event.transfer_id, publishText(event.name))) {
    return;
  }
  unsigned long wait = 0;
  const QString oldPath = publishText(event.path);
  const QString moved = publishReceivedFile(oldPath, sender, event.transfer_id, attempt, &wait);
  if (!moved.isEmpty()) {
    if (!fileHistoryStore) return;
    FileHistoryRecord r = axArrivalRecord(event, sender, moved);
    r.published = true;
    fileHistoryStore->upsertAttempt(r);
    retargetAxArrivalPath(sender, event.transfer_id, oldPath, moved);
    fileRecordWritten();
  } else if (wait != 0) {
    QTimer::singleShot(static_cast<int>(wait), this, [this, event, sender, attempt] {
      publishLegacyAxArrival(event, sender, attempt + 1);
    });
  }
}

// The record of a completed AX.25 file-transfer arrival, now lying at `path`.
FileHistoryRecord EngineController::axArrivalRecord(const transport::ax25::Ax25FileEvent& event,
                                                    const std::string& station, const QString& path) const {
  FileHistoryRecord r;
  // Transfer 42 from "station1" gives "zvkin-42-station1", so the same station and transfer number
  // always build the same id here.
  r.id = "zvkin-" + std::to_string(event.transfer_id) + "-" + station;
  r.transport = QStringLiteral("ax1200");
  r.incoming = true;
  r.station = publishText(station);
  // The name on disk and the name the sender announced are kept apart, because relocation can
  // change the first.
  r.filename = QFileInfo(path).fileName();
  r.advertised_filename = publishText(event.name);
  r.local_path = path;
  r.file_size = event.size;
  r.file_size_known = true;
  r.completed_at = QDateTime::fromMSecsSinceEpoch(seams_.wallClockMs(), Qt::UTC);
  r.status = QStringLiteral("completed");
  r.completed_blocks = event.blocks_received;
  r.total_blocks = event.block_count;
  r.rate_bps = event.rate;
  r.object_id = event.transfer_id;
  return r;
}

// Points the conversation row at the file's new place. The old path is part of the match, so this
// needs the path from before the move, and a row that already names another file is not touched.
// The sender is lowercased to match the form compared with the row's source.
void EngineController::retargetAxArrivalPath(const std::string& sender, std::uint32_t transferId,
                                             const QString& oldPath, const QString& newPath) {
  const std::string who = publishText(sender).toLower().toStdString();
  for (const auto& [id, row] : historyRows) {
    const ConversationMessage& m = row.message;
    // The received file's row on any waveform: AX1200's by its transfer,
    // FSQ's and HX48's by their object.
    if (!m.incoming || m.ax_object_id != transferId || m.source.value_or(std::string()) != who ||
        !m.local_file_path || publishText(*m.local_file_path) != oldPath) {
      continue;
    }
    // The row is a const reference into historyRows, so the change is made on a copy and stored
    // through upsertAxMessage. Returning straight afterwards means the loop never goes on over a
    // map that the call may have altered.
    SlotMessage copy = row;
    copy.message.local_file_path = newPath.toStdString();
    upsertAxMessage(std::move(copy), false);
    return;
  }
}

// --- Carried arrivals ---

void EngineController::noteCarriedAxArrival(const std::string& station, std::uint32_t transferId,
                                            const std::string& recordId, bool fromAxFileEvent) {
  auto& notes = fileTransfers_.carriedArrivals;
  if (notes.size() >= 256) {
    fileTransfers_.dropped += notes.size();
    notes.clear();
  }
  notes[{station, transferId}] = FileTransferService::CarriedArrivalNote{recordId, fromAxFileEvent, now()};
}

std::optional<FileTransferService::CarriedArrivalNote> EngineController::takeCarriedAxArrival(
    const std::string& station, std::uint32_t transferId, bool fromAxFileEvent) {
  auto& notes = fileTransfers_.carriedArrivals;
  const auto it = notes.find({station, transferId});
  // A note is handed over only to the opposite side from the one that left it, and only within 600
  // seconds, so that a later transfer reusing the number does not pick up an old record. A note
  // that fails these tests stays in the map; one that passes is erased and so serves once.
  if (it == notes.end() || it->second.fromAxFileEvent == fromAxFileEvent ||
      now() - it->second.notedAt > std::chrono::seconds(600)) {
    return std::nullopt;
  }
  auto note = it->second;
  notes.erase(it);
  return note;
}

// Makes sure a carried arrival has exactly one history record to work on, marks its purpose, and
// puts the file away if asked. If the other path came first, its record is taken from the note;
// otherwise one is created here and a note is left for that path.
void EngineController::settleAxCarriedArrival(const std::string& station, const transport::ax25::Ax25FileEvent& event,
                                              FilePurpose purpose, bool putAwayNow, bool filed) {
  if (purpose == FilePurpose::NoPurpose) return;
  ensureServiceStores();
  if (!fileHistoryStore) return;
  std::string recordId;
  if (const auto note = takeCarriedAxArrival(station, event.transfer_id, true)) {
    recordId = note->historyId;
  } else {
    FileHistoryRecord r = axArrivalRecord(event, station, publishText(event.path));
    r.purpose = purpose;
    // The id returned by the store is the one used from here on, not r.id; an empty one means
    // there is no record to go on with.
    recordId = fileHistoryStore->upsertAttempt(r);
    if (recordId.empty()) return;
    noteCarriedAxArrival(station, event.transfer_id, recordId, true);
  }
  // Needed for a record taken from a note, which this method did not build and whose purpose it
  // has not set.
  fileHistoryStore->updatePurpose(recordId, purpose);
  fileRecordWritten();
  if (putAwayNow) putAwayCarriedArrival(recordId, station, event.transfer_id, filed);
}

// Ends the handling of a carried file. With filed true its content is in the history, so the file
// moves to the internal folder and stops being pending. With filed false it stays where it is,
// flagged so that retryPendingAdoptions reads it in again.
void EngineController::putAwayCarriedArrival(const std::string& recordId, const std::string& station,
                                             std::uint32_t transferId, bool filed) {
  if (recordId.empty() || !fileHistoryStore) return;
  auto found = fileHistoryStore->find(recordId);
  if (!found || found->local_path.isEmpty()) return;
  FileHistoryRecord record = *found;
  if (filed) {
    QDir().mkpath(paths::internalFormsDir());
    const QString moved = relocateReceivedFile(record.local_path, station, transferId, paths::internalFormsDir());
    if (!moved.isEmpty()) {
      if (moved != record.local_path) {
        record.local_path = moved;
        record.filename = QFileInfo(moved).fileName();
      }
      record.adoption_pending = false;
      fileHistoryStore->upsert(record);
      consumeReceivedFile(moved, station, transferId);
      fileRecordWritten();
    } else if (fileHistoryStore->setAdoptionPending(recordId, false)) {
      fileRecordWritten();
    }
    return;
  }
  if (fileHistoryStore->setAdoptionPending(recordId, true)) {
    fileRecordWritten();
    qWarning("internal files: %s could not be saved to the history; kept at %s to be read in again", recordId.c_str(),
             qUtf8Printable(QDir::toNativeSeparators(record.local_path)));
  }
}

// Turns a plain file row into a mailbox note or form in place and returns which it was. On
// NoPurpose the row is unchanged. Files over 65536 bytes are not read at all, and text mode turns
// CRLF into a bare newline before the parsers see it.
FilePurpose EngineController::adoptAxFormIfRecognised(ConversationMessage& row) {
  if (!row.incoming || !row.local_file_path) return FilePurpose::NoPurpose;
  QFile file(publishText(*row.local_file_path));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > 65536) return FilePurpose::NoPurpose;
  const QString text = QString::fromUtf8(file.readAll());
  // The note wrapper is tested before the form, so a wrapped note whose text resembles a form is
  // still filed as a note.
  if (const auto note = unwrapAxMailboxNote(text)) {
    row.body = note->second.toStdString();
    row.filename = note->first.toStdString();
    row.command = DirectedCommand::MailboxWrite;
    row.ax_presentation = 0;
    row.delivery_detail =
        tr("Mailbox note from %1.").arg(publishText(row.source.value_or(std::string())).toUpper()).toStdString();
    return FilePurpose::MailBody;
  }
  if (Ics213::looksLikeForm(text)) {
    row.body = text.toStdString();
    row.command = DirectedCommand::MailboxWrite;
    return FilePurpose::Form;
  }
  return FilePurpose::NoPurpose;
}

// Rebuilds the conversation row for a pending file. It reuses an existing row where it can,
// keeping that row's id and timestamp, so the retry updates the entry instead of adding a second
// one.
SlotMessage EngineController::axCarriedRetryRow(const FileHistoryRecord& record) {
  const std::string station = record.station.toStdString();
  const std::string localPath = record.local_path.toStdString();
  const SlotMessage* exact = nullptr;
  const SlotMessage* fallback = nullptr;
  for (const auto& [id, row] : historyRows) {
    const ConversationMessage& m = row.message;
    if (!m.incoming || m.transport_kind != transport::LinkTransportKind::ax25 || m.ax_presentation != 4 ||
        m.ax_object_id != record.object_id || m.source.value_or(std::string()) != station) {
      continue;
    }
    // A row naming this very file wins whatever its delivery state. Failing that, a row of the
    // same transfer with another path or none will do, provided its delivery had not yet ended as
    // failed, cancelled or delivered.
    if (m.local_file_path == localPath) {
      exact = &row;
    } else if (m.delivery != DeliveryState::failed && m.delivery != DeliveryState::cancelled &&
               m.delivery != DeliveryState::delivered) {
      fallback = &row;
    }
  }
  SlotMessage row;
  if (exact || fallback) {
    row = exact ? *exact : *fallback;
  } else {
    const std::string base = "ax-file-rx-" + station + "-" + std::to_string(record.object_id);
    std::string id = base;
    // Avoids ids in use, binned or deleted, so the new row cannot collide with a message the
    // operator removed. If "ax-file-rx-station1-42" is taken, "-2" is tried, then "-3", and so on.
    for (int n = 2; historyRows.count(id) || binnedMessageIds.count(id) ||
                    (historyStore && historyStore->deletedIds().count(id));
         ++n) {
      id = base + "-" + std::to_string(n);
    }
    row.message.id = id;
    // Uses the time the file arrived, not the time of the retry, so the row is dated correctly in
    // the conversation.
    row.message.timestamp = WallTime(std::chrono::milliseconds(record.completed_at.toMSecsSinceEpoch()));
  }
  ConversationMessage& m = row.message;
  const QString name = record.advertised_filename.isEmpty() ? record.filename : record.advertised_filename;
  m.incoming = true;
  m.source = station;
  m.dest = endpointFor(ReceiveSource::ax1200).toStdString();
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.application_profile = radioConfig.aprsCoexistence ? 3 : 1;
  m.filename = name.toStdString();
  m.ax_object_id = record.object_id;
  m.ax_delivery_mode = 2;
  m.ax_presentation = 4;
  m.ax_delivery_state = 4;
  m.ax_file_size = record.file_size;
  m.ax_acknowledged_units = record.total_blocks;
  m.ax_total_units = record.total_blocks;
  m.local_file_path = localPath;
  m.body = "Received file: " + name.toStdString();
  m.delivery = DeliveryState::delivered;
  m.delivery_detail = "Whole-file SHA-256 verified";
  return row;
}

void EngineController::retryPendingAdoptions() {
  ensureServiceStores();
  if (!fileHistoryStore) return;
  for (const FileHistoryRecord& record : fileHistoryStore->list()) {
    if (!record.adoption_pending || !record.incoming || record.local_path.isEmpty()) continue;
    QFile file(record.local_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > 65536) continue;
    const QString text = QString::fromUtf8(file.readAll());
    // Closed before anything below moves the file or opens it again, since Windows can refuse to
    // rename a file that is still open.
    file.close();
    const auto note = unwrapAxMailboxNote(text);
    // The content is neither a note nor a form, so no later attempt could adopt it; clearing the
    // flag stops it from being read on each pass.
    if (!note && !Ics213::looksLikeForm(text)) {
      if (fileHistoryStore->setAdoptionPending(record.id, false)) fileRecordWritten();
      continue;
    }
    SlotMessage row;
    if (record.transport == QLatin1String("ax1200")) {
      // The order matters: the first call fills in the local path that the second one reads, and
      // the second then replaces the placeholder "Received file" body with the real content.
      row = axCarriedRetryRow(record);
      adoptAxFormIfRecognised(row.message);
    } else {
      row = zvkCarriedMessage(record, record.object_id, record.station.toStdString(), text, note, false);
    }
    // If the row could not be stored, the record stays pending and the file stays in place for a
    // later pass. Only a stored row leads to the file being put away.
    if (!upsertAxMessage(std::move(row), false)) continue;
    qInfo("internal files: %s read into the history on a later open", record.id.c_str());
    putAwayCarriedArrival(record.id, record.station.toStdString(), record.object_id, true);
  }
}

// Removes received letter bodies whose text the mail store already holds. It runs once per
// settings store, guarded by the key, and deletes nothing without a byte-for-byte match against a
// stored letter.
void EngineController::cleanUpCarriedFilesOnce() {
  AppSettings settings;
  const QString key = QStringLiteral("internal/carried_cleanup_done");
  if (settings.value(key, false).toBool()) return;
  ensureServiceStores();
  std::set<QByteArray> bodies;
  if (mailStore) {
    mailStore->forEachInInbox(QString(), [&bodies](const MailMessage& letter) { bodies.insert(letter.body.toUtf8()); });
    // Letters in the deleted list count as well: their text is still held by the store, so the
    // carried copy is just as redundant.
    for (const auto& letter : mailStore->deleted()) bodies.insert(letter.body.toUtf8());
  }
  const QString incoming = paths::incomingDir();
  int removed = 0;
  for (const FileHistoryRecord& record : fileHistoryRecords()) {
    if (!record.incoming || record.purpose != FilePurpose::MailBody || !path_is_under(record.local_path, incoming) ||
        !QFileInfo::exists(record.local_path)) {
      continue;
    }
    QFile file(record.local_path);
    // The size limit is checked first so that a large file is never loaded, and a file that cannot
    // be opened is kept.
    if (file.size() > 262144 || !file.open(QIODevice::ReadOnly) || !bodies.count(file.readAll())) continue;
    file.close();
    const std::string station = record.station.toStdString();
    bool gone = consumeReceivedFile(record.local_path, station, record.object_id);
    // Direct removal is the second choice, used only when consumeReceivedFile did not take the
    // file and no receipt names it. A file still named by a receipt is left in place.
    if (!gone && !receiptNames(record.local_path, station, record.object_id)) gone = QFile::remove(record.local_path);
    if (!gone) continue;
    ++removed;
    qInfo("internal files: removed carried file %s (letter body already in the mail store) from the received files",
          qUtf8Printable(QDir::toNativeSeparators(record.local_path)));
  }
  // A clean-up that found nothing (every new profile's) is not worth a line.
  if (removed > 0) {
    qInfo("internal files: one-time clean-up removed %d carried file(s) from %s", removed,
          qUtf8Printable(QDir::toNativeSeparators(incoming)));
  }
  // Set after the pass even if nothing was removed, so later starts skip the scan. If the program
  // stops midway the key is still unset and the scan runs again, passing over files already gone.
  settings.setValue(key, true);
}

}  // namespace tandrel::desktop
