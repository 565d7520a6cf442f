// Files: the transfer events of every waveform into file-history records and
// history rows, with the hand-overs to placement, publishing and carried
// arrivals.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/mail_file_readers.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/engine/words/ics213_form.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/engine/words/service_traffic_label.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Turns file-transfer events into file-history records and chat-history rows. recordZvkFileEvent
// handles the end of transfers on all three bearers, while handleAxFileEvent keeps the AX1200 rows
// current from offer to end; plain FSQ and HX48 files get their row from fileZvkTransferRow. Mail
// bodies and requested folder listings are picked out first and handed to their services, and
// received text that proves to be a mailbox note or a form is filed as such. The tables in
// fileTransfers_ are keyed by lower-case station, so events and the reception notes that precede
// them must use the same form. Records are written before the row that reads them back.
QString eventText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Lowers byte by byte without trimming. The keys of the reception tables are made with it, so
// lookups must use an equally lowered station.
std::string eventLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Unlike eventLower this trims the ends and, by way of QString, also lowers letters outside ASCII.
std::string eventTrimmedLower(const std::string& s) { return QString::fromStdString(s).trimmed().toLower().toStdString(); }

}  // namespace

// Remembers the mode a station's file blocks were last received in; the row of a completed file
// reads it back.
void EngineController::noteFsqFileReception(const std::string& station, std::optional<FsqMode> mode) {
  fileTransfers_.noteFsqReception(eventLower(station), mode);
}

void EngineController::noteHxFileFrameReceived(const ZvkChannelFrame& frame) {
  // Frames with another direction or kind, without a station, or rejected leave the station's
  // remembered profile as it was.
  if (frame.direction != 0 || frame.frame_kind != 4 || frame.station.empty() || frame.rejected) return;
  fileTransfers_.noteHxProfile(eventLower(frame.station), frame.speed_label);
}

std::vector<FileHistoryRecord> EngineController::fileHistoryRecords() const {
  return fileHistoryStore ? fileHistoryStore->list() : std::vector<FileHistoryRecord>{};
}

// Tries the whole id first, then the id behind a "legacy-" prefix. For "legacy-abc#2" the lookups
// are "legacy-abc#2" and then "abc". An id without that prefix matches only as a whole: removing
// its "#2" leads to no further lookup.
bool EngineController::fileRecordIsBinned(const std::string& id) const {
  const auto binned = [this](const std::string& key) {
    return !key.empty() && binnedMessageIds.count(key) != 0;
  };
  if (binned(id)) return true;
  std::string rest = id;
  // The suffix is cut only when digits alone follow the last '#'. The size test matters because
  // all_of is true for an empty range, so a trailing '#' would otherwise count as a number.
  if (const auto hash = rest.rfind('#'); hash != std::string::npos && hash + 1 < rest.size() &&
                                         std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(hash) + 1, rest.end(),
                                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
    rest.erase(hash);
  }
  if (rest.empty()) return false;
  if (rest.rfind("legacy-", 0) == 0) return binned(rest.substr(7));
  return false;
}

// To be called after a change to the history store. The counters and the cache are updated before
// the notification, so a page that reads at once does not get the old rows.
void EngineController::fileRecordWritten() {
  ++fileHistoryRevision;
  ++fileTransfers_.serviceStoreGeneration;
  fileTransfers_.rowsCache.reset();
  notifySnapshot();
}

// Builds the delivered, incoming mailbox row for a note or form that came as a file. With a note,
// its first part is the title and its second the body; without one the whole text is the body.
SlotMessage EngineController::zvkCarriedMessage(const FileHistoryRecord& record, std::uint32_t objectId,
                                                const std::string& station, const QString& text,
                                                const std::optional<std::pair<QString, QString>>& note, bool fresh) {
  SlotMessage row;
  row.slot = 0;
  ConversationMessage& m = row.message;
  m.id = freshStableMessageId("zvk-ics-rx-" + std::to_string(objectId) + "-" + station);
  m.source = record.station.toStdString();
  m.dest = receiveEndpointForBearer(record.transport).toStdString();
  m.incoming = true;
  m.command = DirectedCommand::MailboxWrite;
  m.assurance = static_cast<MessageAssurance>(0);
  // A fresh arrival is stamped with the current time, an older record with its own completion
  // time. The remembered profile or mode is likewise used for a fresh arrival only, since it tells
  // of the last reception and not of the one behind an old record.
  const std::int64_t at = fresh ? seams_.wallClockMs() : record.completed_at.toMSecsSinceEpoch();
  m.timestamp = WallTime(std::chrono::milliseconds(at));
  const std::string s = eventLower(record.station.toStdString());
  if (record.transport == QLatin1String("zvk-hx48")) {
    m.transport_kind = transport::LinkTransportKind::hx48;
    m.application_profile = 2;
    const auto it = fileTransfers_.hxFileFrameProfiles.find(s);
    if (fresh && it != fileTransfers_.hxFileFrameProfiles.end() && !it->second.empty()) m.physical_profile = it->second;
  } else if (record.transport == QLatin1String("zvk-fsq")) {
    const auto it = fileTransfers_.fsqFileReceptionModes.find(s);
    if (fresh && it != fileTransfers_.fsqFileReceptionModes.end()) m.mode = it->second;
  }
  if (note) {
    m.filename = note->first.toStdString();
    m.body = note->second.toStdString();
    m.delivery_detail = tr("Mailbox note from %1.").arg(record.station.toUpper()).toStdString();
  } else {
    m.body = text.toStdString();
  }
  m.delivery = DeliveryState::delivered;
  return row;
}

// Files the end of a transfer. Library and mail services see the event first, then the received
// file is located, the record is written, its text is examined, and last a plain file gets its
// chat row. Later steps depend on the purpose settled by earlier ones.
void EngineController::recordZvkFileEvent(const transport::ZvkFileTransferEvent& event, const char* bearer,
                                          const FileEventSource& source) {
  using Type = transport::ZvkFileTransferEventType;
  EmitBatch batch(*this);
  const QString label = QString::fromLatin1(bearer);
  const std::string tag = mail_body_bearer(bearer);
  const std::string station = eventTrimmedLower(event.station);
  // The tests below rely on the enum's numeric order: 2 to 4 end an outgoing transfer (completed,
  // failed, cancelled), 8 to 11 end an incoming one, and 0, 1, 5, 6 and 7 are steps that file no
  // record. An enumerator inserted in between would shift them all.
  const int kind = static_cast<int>(event.type);
  const SteadyTime at = now();
  // The transfer of a list this station asked for is followed first; one no
  // longer awaited ends here.
  const bool listingHandled = noteLibraryListingTransferEvent(event, tag, at);
  // A cancelled reception that another one has replaced stops here, before the record, the purpose
  // or an awaited mail body is touched.
  if (event.type == Type::incoming_cancelled && event.superseded) return;
  // Kinds 0 to 2 count as progress for the retry bound; a failure or a cancellation does not.
  if (kind <= 2) pttRetryBound.note_kept_progress();
  noteTurnTransferEvent(event, tag);
  if (kind == 0 || kind == 1 || kind == 5 || kind == 6 || kind == 7) return;
  const bool incoming = kind >= 6;
  if (kind >= 2 && kind <= 4) finishServedLibraryTransfer(event.transfer_id, kind == 2, event.bytes_transmitted, label);
  const bool mailObject = mailBodyAwaited(tag, station, event.object_id);
  // The waiting request is told that its list will not come. It is skipped when the call above has
  // already dealt with the event, and for a mail body that happens to bear a listing's name.
  if (kind >= 9 && kind <= 11 && !mailObject && !listingHandled && shared_folder_listing_filename(event.file_name) &&
      libraryListingTransferExpected(event, tag, at)) {
    noteLibraryListingTransferFailed(station);
  }
  // Kind 10 and kind 4 match neither test and become "cancelled"; 9 and 11 both count as failed.
  const QString status = (kind == 2 || kind == 8)                ? QStringLiteral("completed")
                         : (kind == 3 || kind == 9 || kind == 11) ? QStringLiteral("failed")
                                                                  : QStringLiteral("cancelled");
  ensureServiceStores();
  FilePurpose purpose = FilePurpose::NoPurpose;
  // A mail body wins over a listing name. A listing name alone is not enough either: this station
  // must have asked that station for one.
  if (mailObject) {
    purpose = FilePurpose::MailBody;
  } else if (incoming && shared_folder_listing_filename(event.file_name) && libraryListingAskedOf(station, tag)) {
    purpose = FilePurpose::LibraryListing;
  }
  // Reason 4 alone gets a notice, because the user can act on it by changing the mode or the file;
  // other failures appear in the record.
  if (event.type == Type::outgoing_failed && event.failure_reason == 4) {
    Q_EMIT mailActivity(eventText(station),
                        tr("File transfer to %1 stopped: the same block failed every round. This is usually a "
                           "decode problem at their end at this speed - try a slower FSQ mode or a smaller file.")
                            .arg(eventText(station).toUpper()),
                        ServiceNoticeBrief{});
  }
  QString localPath;
  bool published = false;
  if (event.type == Type::incoming_completed) {
    localPath = QString::fromStdU16String(event.completed.path.u16string());
    // The file may already have been moved out of the store's folder. The in-memory table is asked
    // first and its path is checked on disk, then the history store. If neither knows a place, the
    // record keeps the path the event named.
    if (!localPath.isEmpty() && !QFileInfo::exists(localPath)) {
      const auto known = fileTransfers_.publishedPaths.find({station, event.object_id});
      QString found = known != fileTransfers_.publishedPaths.end() && QFileInfo::exists(known->second)
                          ? known->second
                          : QString();
      if (found.isEmpty() && fileHistoryStore) {
        found = published_row_path(*fileHistoryStore, event.station, event.object_id, event.session_id);
      }
      if (!found.isEmpty()) {
        localPath = found;
        published = true;
      }
    }
    // The list this station waits for goes to the pages as text, with no
    // record of its own.
    if (!listingHandled && !mailObject && libraryListingTransferExpected(event, tag, at) &&
        takeLibraryListingFile(station, localPath, event.object_id, false)) {
      return;
    }
    // A listing nobody waits for any longer is an ordinary file.
    if (purpose != FilePurpose::MailBody && !localPath.isEmpty() &&
        QDir::cleanPath(QFileInfo(localPath).absolutePath()) ==
            QDir::cleanPath(QFileInfo(paths::internalListingsDir()).absoluteFilePath())) {
      const QString moved = relocateReceivedFile(localPath, station, event.object_id, paths::incomingDir());
      // If the move fails, the path stays as it was and the record points into the listings
      // folder.
      if (!moved.isEmpty()) localPath = moved;
    }
  }
  FileHistoryRecord record;
  // Object 12 received from n0abc gives "zvkin-12-n0abc". This is only the proposed id: the store
  // returns the one it filed under, and the steps after filing must use recordId.
  record.id = std::string(incoming ? "zvkin-" : "zvkout-") + std::to_string(event.object_id) + "-" + event.station;
  record.transport = label;
  record.incoming = incoming;
  record.station = eventText(station);
  record.filename = incoming && !event.completed.name.empty() ? eventText(event.completed.name)
                                                              : eventText(event.file_name);
  // The name on disk wins over the offered one, which stays in advertised_filename.
  if (!localPath.isEmpty()) record.filename = QFileInfo(localPath).fileName();
  if (incoming) {
    record.advertised_filename = eventText(event.file_name);
    if (event.type == Type::incoming_completed) {
      record.local_path = localPath;
      record.published = published;
      record.file_size = event.completed.size;
    } else {
      record.file_size = event.file_size;
    }
  } else {
    record.source_path =
        zvk_outgoing_source(fileTransfers_.zvkOutgoingSources, label, event.transfer_id, event.file_name);
    // sendAxFile notes no outgoing source, so for AX1200 the path comes from the history row with
    // the same object id and destination. handleAxFileEvent puts the object id on that row.
    if (record.source_path.isEmpty() && label == QLatin1String("ax1200")) {
      for (const auto& [id, row] : historyRows) {
        const ConversationMessage& m = row.message;
        if (!m.incoming && m.transport_kind == transport::LinkTransportKind::ax25 && m.ax_object_id &&
            *m.ax_object_id == event.object_id && m.dest &&
            QString::fromStdString(*m.dest).compare(record.station, Qt::CaseInsensitive) == 0 && m.local_file_path) {
          record.source_path = eventText(*m.local_file_path);
          break;
        }
      }
    }
    record.retries = event.retries;
    record.file_size = event.file_size;
  }
  record.file_size_known = true;
  record.completed_at = QDateTime::fromMSecsSinceEpoch(seams_.wallClockMs(), Qt::UTC);
  record.status = status;
  record.completed_blocks = event.blocks_done;
  record.total_blocks = event.block_count;
  record.rate_bps = event.rate;
  record.session_id = event.session_id;
  record.object_id = event.object_id;
  record.mode = fileTransferModeLabel(label, incoming, station);
  // A staged note's purpose was noted under its path, so this must come after source_path is known
  // and before the purpose is erased below.
  if (!incoming && purpose == FilePurpose::NoPurpose) purpose = stagedOutgoingPurpose(record.source_path);
  record.purpose = purpose;

  std::string recordId;
  bool tookCarried = false;
  if (fileHistoryStore) {
    if (event.type == Type::incoming_completed && label == QLatin1String("ax1200") &&
        purpose == FilePurpose::NoPurpose) {
      // When this arrival was already put away as a carried note or form, its existing record is
      // completed instead of a second one being filed. Id, name, path, purpose and adoption state
      // are taken from the kept record, because the new one knows only where the transfer left the
      // file.
      if (const auto note = takeCarriedAxArrival(station, event.object_id, false)) {
        if (const auto kept = fileHistoryStore->find(note->historyId)) {
          record.id = kept->id;
          record.filename = kept->filename;
          record.local_path = kept->local_path;
          record.purpose = kept->purpose;
          record.adoption_pending = kept->adoption_pending;
          fileHistoryStore->upsert(record);
          recordId = record.id;
          tookCarried = true;
        }
      }
    }
    if (!tookCarried) recordId = fileHistoryStore->upsertAttempt(record);
    // An offer that never completes must not stay for ever: the oldest
    // failed incoming records go once there are too many.
    if (incoming && status != QLatin1String("completed")) {
      bool pruned = false;
      for (const std::string& old : fileTransfers_.noteFailedIncoming(recordId)) {
        // prune stands on the left so that it runs for each id; the other way round, the first
        // success would end the pruning.
        pruned = fileHistoryStore->prune(old) || pruned;
      }
      if (pruned) fileHistoryStore->saveSoon();
    }
  }
  if (!incoming) {
    fileTransfers_.outgoingPurposes.erase(QFileInfo(record.source_path).absoluteFilePath());
    // Done for failed and cancelled sends as well. A source outside the staging folder is left in
    // place.
    if (!record.source_path.isEmpty()) retireStagedFile(record.source_path);
    // The final event is filed: the transfer's source is no longer needed.
    fileTransfers_.zvkOutgoingSources.erase({label, event.transfer_id});
  }
  fileRecordWritten();
  // Follows the filing so that the mail service finds the record written. localPath is empty
  // except for a completed reception.
  noteMailBodyTransferEnded(tag, station, event.object_id, event.transfer_id, incoming,
                            status == QLatin1String("completed"), localPath, source);

  // Keeps a note or form from getting a plain file row as well. The purpose alone does not show
  // it: without a history store, record.purpose stays unset although the message row was filed.
  bool carriedRowFiled = false;
  if (event.type == Type::incoming_completed && record.purpose == FilePurpose::NoPurpose && !localPath.isEmpty()) {
    if (label == QLatin1String("ax1200")) {
      // On AX1200 only the record's purpose is settled here and the arrival noted by station and
      // object id; the chat row belongs to handleAxFileEvent.
      if (!tookCarried && !recordId.empty()) {
        if (const auto text = readCarriedText(localPath)) {
          // The mailbox wrapping is tested first, so a form sent inside a note is filed as a mail
          // body.
          const FilePurpose found = unwrapAxMailboxNote(*text)       ? FilePurpose::MailBody
                                    : Ics213::looksLikeForm(*text) ? FilePurpose::Form
                                                                   : FilePurpose::NoPurpose;
          if (found != FilePurpose::NoPurpose && fileHistoryStore) {
            fileHistoryStore->updatePurpose(recordId, found);
            record.purpose = found;
            fileRecordWritten();
            putAwayCarriedArrival(recordId, station, event.object_id, false);
            noteCarriedAxArrival(station, event.object_id, recordId, false);
          }
        }
      }
    } else if (const auto text = readCarriedText(localPath)) {
      const auto note = unwrapAxMailboxNote(*text);
      if (note || Ics213::looksLikeForm(*text)) {
        // FSQ and HX48 have no other handler for the message, so the mailbox row is built here.
        // Whether it was stored is passed on to the step that puts the file away.
        SlotMessage row = zvkCarriedMessage(record, event.object_id, station, *text, note, true);
        const bool stored = upsertAxMessage(std::move(row), true);
        carriedRowFiled = true;
        if (!recordId.empty() && fileHistoryStore) {
          record.purpose = note ? FilePurpose::MailBody : FilePurpose::Form;
          fileHistoryStore->updatePurpose(recordId, record.purpose);
          fileRecordWritten();
        }
        putAwayCarriedArrival(recordId, station, event.object_id, stored);
      }
    }
  }
  // Runs after the purpose is settled and before the chat row, which reads the record again to
  // show the path the file has by then.
  if (event.type == Type::incoming_completed) publishFiledArrival(recordId, station, event.object_id, 0);
  if (label != QLatin1String("ax1200") && record.purpose == FilePurpose::NoPurpose && !carriedRowFiled) {
    fileZvkTransferRow(event, record, recordId);
  }
}

// recordId may be empty when there is no history store; the row is then filled from the record
// passed in.
void EngineController::fileZvkTransferRow(const transport::ZvkFileTransferEvent& event,
                                          const FileHistoryRecord& record, const std::string& recordId) {
  using Type = transport::ZvkFileTransferEventType;
  // A plain file's end, in the chat history as AX1200's rows are: a received
  // file, and the sender's file sent, given up or cancelled. An incoming
  // transfer that does not complete stays on the Files page only: offers
  // from the air leave no rows behind.
  const bool incoming = event.type == Type::incoming_completed;
  if (!incoming && event.type != Type::outgoing_completed && event.type != Type::outgoing_failed &&
      event.type != Type::outgoing_cancelled) {
    return;
  }
  const std::string station = eventTrimmedLower(event.station);
  const bool hx = record.transport == QLatin1String("zvk-hx48");
  SlotMessage row;
  ConversationMessage& m = row.message;
  // With the run prefix, an object id used again in a later run gives a different base, for
  // example "1700-3/zvk-file-rx-fsq-12-n0abc".
  const std::string base = runIdPrefix + (incoming ? "zvk-file-rx-" : "zvk-file-tx-") + (hx ? "hx-" : "fsq-") +
                           std::to_string(event.object_id) + "-" + station;
  m.id = freshStableMessageId(base);
  m.incoming = incoming;
  const std::string own = endpointFor(hx ? ReceiveSource::hx48 : ReceiveSource::fsq).toStdString();
  m.source = incoming ? station : own;
  m.dest = incoming ? own : station;
  m.timestamp = WallTime(std::chrono::milliseconds(seams_.wallClockMs()));
  m.transport_kind = hx ? transport::LinkTransportKind::hx48 : transport::LinkTransportKind::fsq;
  if (hx) {
    m.application_profile = 2;
    const auto it = fileTransfers_.hxFileFrameProfiles.find(station);
    // The remembered profile describes frames heard from that station, so it says nothing about a
    // file this station sent.
    if (incoming && it != fileTransfers_.hxFileFrameProfiles.end() && !it->second.empty()) {
      m.physical_profile = it->second;
    }
  } else if (incoming) {
    const auto it = fileTransfers_.fsqFileReceptionModes.find(station);
    if (it != fileTransfers_.fsqFileReceptionModes.end()) m.mode = it->second;
  }
  // The name as the page shows it; a received file's path as it now lies,
  // published or not.
  std::optional<FileHistoryRecord> kept = fileHistoryStore && !recordId.empty() ? fileHistoryStore->find(recordId)
                                                                                : std::nullopt;
  // A reference to either kept or record: kept must not be reset or reassigned while shown is in
  // use.
  const FileHistoryRecord& shown = kept ? *kept : record;
  const std::string name = shown.filename.toStdString();
  m.filename = name;
  m.ax_object_id = event.object_id;
  m.ax_total_units = event.block_count;
  m.ax_acknowledged_units = event.blocks_done;
  m.ax_file_size = shown.file_size;
  if (incoming && !shown.local_path.isEmpty()) m.local_file_path = shown.local_path.toStdString();
  switch (event.type) {
    case Type::incoming_completed:
      m.body = tr("Received file: %1").arg(shown.filename).toStdString();
      m.delivery = DeliveryState::delivered;
      m.delivery_detail = tr("Whole-file SHA-256 verified").toStdString();
      break;
    case Type::outgoing_completed:
      m.body = tr("Sent file: %1").arg(shown.filename).toStdString();
      m.delivery = DeliveryState::delivered;
      break;
    case Type::outgoing_failed:
      m.body = tr("File failed: %1").arg(shown.filename).toStdString();
      m.delivery = DeliveryState::failed;
      // Other failures leave the detail empty here.
      if (event.radio_stopped) m.delivery_detail = tr("The radio stopped before the file was through.").toStdString();
      break;
    // Only cancelled sends reach this branch, as the test at the top returns for the types not
    // named here.
    default:
      m.body = tr("Cancelled file: %1").arg(shown.filename).toStdString();
      m.delivery = DeliveryState::cancelled;
      break;
  }
  upsertAxMessage(std::move(row), false);
}

// Gives the events of one reception the same row. The id is remembered until handleAxFileEvent
// sees the end; a new offer gets a new id if the remembered row has ended or is gone, because a
// station can use a transfer id again.
std::string EngineController::incomingTransferHistoryId(const transport::ax25::Ax25FileEvent& event,
                                                        const std::string& station) {
  const std::pair<std::string, std::uint32_t> key{station, event.transfer_id};
  if (const auto it = fileTransfers_.incomingTransferIds.find(key); it != fileTransfers_.incomingTransferIds.end()) {
    if (event.kind != transport::ax25::Ax25FileEventKind::Accepted) return it->second;
    const auto row = historyRows.find(it->second);
    // A row missing from the history counts as ended, so a new offer does not write under its id
    // again.
    const bool ended = row == historyRows.end() || row->second.message.delivery == DeliveryState::failed ||
                       row->second.message.delivery == DeliveryState::cancelled ||
                       row->second.message.delivery == DeliveryState::delivered;
    if (!ended) return it->second;
  }
  const std::string base = "ax-file-rx-" + station + "-" + std::to_string(event.transfer_id);
  // Binned and deleted ids count as taken too, so a new reception does not share an id with a row
  // the user removed.
  const auto taken = [this](const std::string& candidate) {
    return historyRows.count(candidate) || binnedMessageIds.count(candidate) ||
           (historyStore && historyStore->deletedIds().count(candidate));
  };
  std::string id = base;
  // These ids carry no run prefix and can meet rows of earlier runs. If "ax-file-rx-n0abc-5" is
  // taken, "ax-file-rx-n0abc-5-2" is tried, then "-3" and so on.
  for (int n = 2; taken(id); ++n) {
    id = base + "-" + std::to_string(n);
  }
  fileTransfers_.noteIncomingTransferId(key, id);
  return id;
}

// Updates one history row per transfer. A completed reception is first offered to the mail
// service; events of a requested listing return before a row is made; the rest overwrite the row's
// state, and a completed reception is then put away or published.
void EngineController::handleAxFileEvent(const transport::ax25::Ax25FileEvent& event) {
  using Kind = transport::ax25::Ax25FileEventKind;
  EmitBatch batch(*this);
  const std::string station = eventTrimmedLower(event.peer);
  const bool incoming = event.request_id == 0;
  std::string id;
  const MailService::MailBodyKey bodyKey{"ax1200", station, event.transfer_id};
  if (incoming) {
    if (event.kind == Kind::Completed && !event.path.empty()) {
      if (mail_->pendingMailBodies().count(bodyKey) != 0) {
        mail_->settleMailBodyClaim(bodyKey, eventText(event.path), "ax1200", true, mail_->sourceForLabel("ax1200"));
      } else if (mail_->mailBodyFiled(bodyKey) && !mail_->mailBodySaving(bodyKey)) {
        // A repeat of a body already filed: the copy goes.
        consumeReceivedFile(eventText(event.path), station, event.transfer_id);
      }
    }
    if (libraryListingObjectExpected(station, "ax1200", event.transfer_id, now()) &&
        shared_folder_listing_filename(event.name)) {
      // Offer and progress of a listing end here without a trace; only its completion or failure
      // is passed on.
      if (event.kind == Kind::Completed || event.kind == Kind::Failed) {
        if (event.kind == Kind::Completed) {
          takeLibraryListingFile(station, eventText(event.path), event.transfer_id, true);
        } else {
          noteLibraryListingTransferFailed(station);
        }
      }
      return;
    }
    id = incomingTransferHistoryId(event, station);
  } else {
    id = runIdPrefix + "ax-file-tx-" + std::to_string(event.request_id);
  }
  SlotMessage row;
  // Starting from the stored row keeps what the event does not carry, such as the destination
  // recordAxFileRow wrote for an outgoing file.
  if (const SlotMessage* cached = historyRow(id)) row = *cached;
  ConversationMessage& m = row.message;
  // Read now, because the switch below overwrites the state and the id is set two lines on.
  const DeliveryState before = m.delivery;
  const bool wasFresh = m.id.empty();
  m.id = id;
  m.incoming = incoming;
  if (incoming) {
    m.source = station;
    m.dest = endpointFor(ReceiveSource::ax1200).toStdString();
  }
  // Gives a new row its time; a row that already has one keeps it through offer and progress.
  if (m.timestamp == WallTime{}) m.timestamp = WallTime(std::chrono::milliseconds(seams_.wallClockMs()));
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.application_profile = radioConfig.aprsCoexistence ? 3 : 1;
  m.filename = event.name;
  m.client_request_id = event.request_id;
  m.ax_object_id = event.transfer_id;
  m.ax_delivery_mode = 2;
  m.ax_presentation = 4;
  m.ax_acknowledged_units = event.blocks_received;
  m.ax_total_units = event.block_count;
  if (event.rate) m.file_rate_bps = event.rate;
  // An outgoing event with size 0 keeps the size noted at sending, while an incoming one takes the
  // event's value even when it is 0.
  if (incoming || event.size != 0) m.ax_file_size = event.size;
  if (event.reason != transport::ax25::Ax25FailureReason::none) {
    m.ax_failure_reason = static_cast<std::uint8_t>(event.reason);
  }
  if (!event.path.empty()) m.local_file_path = event.path;
  // The file may have been published before this event was handled. The row then gets the
  // published path; if none is found, it keeps the path from the event.
  if (event.kind == Kind::Completed && event.zvk_completed != 0 && !event.path.empty() &&
      !QFileInfo::exists(eventText(event.path))) {
    const auto known = fileTransfers_.publishedPaths.find({station, event.transfer_id});
    if (known != fileTransfers_.publishedPaths.end() && QFileInfo::exists(known->second)) {
      m.local_file_path = known->second.toStdString();
    } else if (fileHistoryStore) {
      const QString found = published_row_path(*fileHistoryStore, station, event.transfer_id, std::nullopt);
      if (!found.isEmpty()) m.local_file_path = found.toStdString();
    }
  }
  const std::string name = event.name;
  std::string detail;
  // The two states must move together: in_flight goes with 3, delivered with 4 and failed with 6.
  switch (event.kind) {
    case Kind::Accepted:
      m.body = "File offered: " + name;
      m.delivery = DeliveryState::in_flight;
      m.ax_delivery_state = 3;
      detail = "Offer accepted; waiting for file blocks";
      break;
    case Kind::Progress:
      m.body = "Receiving file: " + name;
      m.delivery = DeliveryState::in_flight;
      m.ax_delivery_state = 3;
      detail = "Receiving verified file blocks";
      break;
    case Kind::Resumed:
      m.body = "Resuming file: " + name;
      m.delivery = DeliveryState::in_flight;
      m.ax_delivery_state = 3;
      detail = "Resumed from durable partial state";
      break;
    case Kind::Completed:
      m.body = "Received file: " + name;
      m.delivery = DeliveryState::delivered;
      m.ax_delivery_state = 4;
      detail = "Whole-file SHA-256 verified";
      break;
    case Kind::Failed:
      m.body = "File failed: " + name;
      m.delivery = DeliveryState::failed;
      m.ax_delivery_state = 6;
      detail = ax1200FailureText(event.reason).toStdString();
      break;
  }
  // Text that comes with the event replaces the standard wording.
  m.delivery_detail = event.text.empty() ? detail : event.text;
  FilePurpose adopted = FilePurpose::NoPurpose;
  if (event.kind == Kind::Completed) {
    // A reception takes its completion time when it first becomes delivered. A row that was
    // already delivered keeps its time, so it does not jump in the history.
    if (incoming && (before != DeliveryState::delivered || wasFresh)) {
      m.timestamp = WallTime(std::chrono::milliseconds(seams_.wallClockMs()));
    }
    // Takes the message itself and must run before the row is stored, so that what it changes is
    // saved with it.
    adopted = adoptAxFormIfRecognised(m);
  }
  const bool stored = upsertAxMessage(row, false);
  fileTransfers_.rowsCache.reset();
  const bool final = event.kind == Kind::Completed || event.kind == Kind::Failed;
  // Once the end is on the row the lookup entry has done its work; dropping it keeps the table
  // from growing and makes a later reception with the same transfer id choose a new row.
  if (final && incoming) fileTransfers_.incomingTransferIds.erase({station, event.transfer_id});
  if (final && !incoming) fileTransfers_.axFileRowIds.erase(event.request_id);
  if (incoming && event.kind == Kind::Completed && !event.path.empty()) {
    // A letter's body is the letter's, never a received file of its own.
    const bool letterBody = mail_->mailBodyFiled(bodyKey) || mail_->mailBodySaving(bodyKey);
    const bool formAdopted = adopted != FilePurpose::NoPurpose;
    // Being a letter's body outranks being recognised as a form: such a file is settled as a mail
    // body and not as an adopted form.
    settleAxCarriedArrival(station, event, letterBody ? FilePurpose::MailBody : adopted, !letterBody && formAdopted,
                           stored);
    // Left to plain files without a ZVK completion; those with one are published by
    // recordZvkFileEvent.
    if (event.zvk_completed == 0 && !formAdopted && !letterBody) publishLegacyAxArrival(event, station, 0);
  }
}

// Looks up the bearer the station was last heard on and leaves it unset when the station is not in
// the heard list. The comparison lowers only the station passed in, so it relies on lower-case
// calls in that list.
std::string EngineController::answerStatusText(const ConversationMessage& row, const std::string& station) const {
  std::optional<transport::LinkTransportKind> lastHeardOn;
  const std::string who = eventLower(station);
  for (const HeardStation& h : lastFsqSnapshot.heard) {
    if (h.call == who) {
      lastHeardOn = h.last_bearer;
      break;
    }
  }
  // The qualified name picks the free function; an unqualified call would find this member
  // instead.
  return tandrel::desktop::answerStatusText(row, lastHeardOn).toStdString();
}

}  // namespace tandrel::desktop
