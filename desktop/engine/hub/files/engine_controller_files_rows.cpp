// Files: every transfer as one list of rows, the operator's controls by row
// id, and settling unfinished transfers before the radio stops.

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/mail_service.h"

namespace tandrel::desktop {

namespace {

// Merges live transfers, AX.25 history rows and stored file records into one list, and carries out
// pause, resume and cancel on a row. The row id decides the route: "zvk-" goes to an FSQ engine,
// "hxf-" to an HX48 session, and any other id is looked up as a history row for AX.25. The merged
// list is cached against generation counters, so code that changes what a row shows must raise one
// of them. Before teardown the sessions abandon their files first and are polled afterwards, so
// the closing events still reach the controller's handlers.
QString rowText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The number after a 4-character row prefix; 0 when it is not a number.
std::uint64_t rowNumber(const QString& rowId) {
  bool ok = false;
  // Both prefixes are four characters long, so "hxf-17" gives 17. A prefix of another length would
  // need this offset changed too.
  const std::uint64_t n = rowId.mid(4).toULongLong(&ok);
  return ok ? n : 0;
}

}  // namespace

// The prefix and the key must belong to the same bearer: the prefix makes the row id that the
// controls later parse back, while the key finds the staged source path and the mode label.
std::vector<AxTransferItem> EngineController::zvkLiveTransferRows(
    const std::vector<transport::ZvkFileTransferSnapshot>& snapshots, const QString& prefix, const QString& key) const {
  std::vector<AxTransferItem> rows;
  const auto nowWall = std::chrono::system_clock::time_point(std::chrono::milliseconds(seams_.wallClockMs()));
  for (const auto& s : snapshots) {
    if (!s.active) continue;
    AxTransferItem item = zvk_live_transfer_item(s, nowWall);
    item.id = prefix + QString::number(s.transfer_id);
    if (s.outgoing) {
      // The source of an outgoing file is looked up by bearer key, transfer id and file name
      // together. The purpose is then worked out from that path, so the path has to be set first.
      item.sourcePath = zvk_outgoing_source(fileTransfers_.zvkOutgoingSources, key, s.transfer_id, s.file_name);
      item.purpose = static_cast<std::uint8_t>(stagedOutgoingPurpose(item.sourcePath));
    }
    item.mode = fileTransferModeLabel(key, !s.outgoing, s.station);
    rows.push_back(std::move(item));
  }
  return rows;
}

std::vector<AxTransferItem> EngineController::zvkServiceTransferRows() const {
  std::vector<AxTransferItem> rows;
  const auto add = [&rows](std::vector<AxTransferItem> more) {
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  // With primary kind 1 the main engine is read and the companion is left out; with another kind
  // the companion supplies the FSQ rows. A null engine adds none.
  if (const FsqEngine* fsq = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get()) {
    add(zvkLiveTransferRows(fsq->zvk_file_transfers(), QStringLiteral("zvk-"), QStringLiteral("zvk-fsq")));
  }
  // Both HX48 sessions are walked, not just the first one that exists, so rows of a primary and of
  // a companion can stand in the same result.
  for (const hx48::Hx48ServiceSession* hx : {impl_->primaryHxSession, impl_->companionHxSession.get()}) {
    if (hx) add(zvkLiveTransferRows(hx->file_transfers(), QStringLiteral("hxf-"), QStringLiteral("zvk-hx48")));
  }
  return rows;
}

// Outgoing files still under way: service rows first, then the AX.25 rows, newest first because
// axTransfers() sorts them. Unlike liveFileRows() this includes the FSQ and HX48 companions.
std::vector<AxTransferItem> EngineController::waitingFileRows() const {
  std::vector<AxTransferItem> rows = zvkServiceTransferRows();
  std::erase_if(rows, [](const AxTransferItem& row) { return row.incoming || !row.active; });
  // Without an AX.25 session no AX.25 row is under way.
  if (!axSession()) return rows;
  for (AxTransferItem& row : axTransfers()) {
    if (!row.incoming && row.active) rows.push_back(std::move(row));
  }
  return rows;
}

// The rows themselves come from the message history; the session only adds what is live about
// them. So a finished or interrupted transfer keeps its row, and without a session the list still
// works but has no active entries.
std::vector<AxTransferItem> EngineController::axTransfers() const {
  struct Live {
    bool paused = false;
    std::uint8_t attempt = 0;
    std::uint8_t attemptLimit = 0;
    std::optional<SteadyTime> lastActivity;
  };
  std::map<std::uint64_t, Live> live;
  if (const Ax25ApplicationSession* session = axSession()) {
    for (const auto& op : session->active_operations()) {
      // Operations are keyed by request id because the history row stores the same number in
      // client_request_id, which is how the two are joined further down.
      if (op.file) live[op.request_id] = Live{op.paused, op.attempt, op.attempt_limit, op.last_activity};
    }
  }
  std::vector<AxTransferItem> rows;
  // The AX.25 file rows are kept up from the history journal, so that the
  // list need not walk every row; one walk when the journal cannot tell.
  const auto isFileRow = [](const ConversationMessage& m) {
    return m.transport_kind == transport::LinkTransportKind::ax25 && m.filename && m.ax_presentation == 4;
  };
  std::optional<std::vector<std::string>> changed;
  // The result stays empty on the first call, when no revision has been recorded, and when the
  // journal cannot answer for that revision. Both cases take the full walk below.
  if (fileTransfers_.axFileRowsRevision) changed = historyChangesSince(*fileTransfers_.axFileRowsRevision);
  if (changed) {
    for (const std::string& id : *changed) {
      // One branch serves new and edited rows, the other serves deleted rows and rows that no
      // longer pass isFileRow. Erasing an id that was not in the set does nothing, so changes to
      // ordinary messages are harmless here.
      const auto it = historyRows.find(id);
      if (it != historyRows.end() && isFileRow(it->second.message)) {
        fileTransfers_.axFileRows.insert(id);
      } else {
        fileTransfers_.axFileRows.erase(id);
      }
    }
  } else {
    fileTransfers_.axFileRows.clear();
    for (const auto& [id, row] : historyRows) {
      if (isFileRow(row.message)) fileTransfers_.axFileRows.insert(id);
    }
  }
  // Recorded after the set has been brought up to date, by either path. The next call then asks
  // the journal only for what changed from here on.
  fileTransfers_.axFileRowsRevision = historyRevision;
  for (const std::string& id : fileTransfers_.axFileRows) {
    const SlotMessage* found = historyRow(id);
    if (!found) continue;
    const ConversationMessage& m = found->message;
    if (!isFileRow(m)) continue;
    AxTransferItem item;
    item.id = rowText(m.id);
    // The peer is the other station: the source of a file we received, the destination of one we
    // sent. A missing call gives an empty text.
    item.peer = rowText(m.incoming ? m.source.value_or(std::string()) : m.dest.value_or(std::string()));
    item.fileName = rowText(*m.filename);
    item.displayName = item.fileName;
    item.mimeType = rowText(m.mime_type.value_or(std::string()));
    item.localPath = rowText(m.local_file_path.value_or(std::string()));
    item.detail = rowText(m.delivery_detail);
    item.incoming = m.incoming;
    if (!m.incoming) item.purpose = static_cast<std::uint8_t>(stagedOutgoingPurpose(item.localPath));
    item.requestId = m.client_request_id;
    item.confirmedBlocks = m.ax_acknowledged_units;
    item.totalBlocks = m.ax_total_units;
    // A size that is missing or 0 leaves sizeBytes unset, so the row reads as "size not known" and
    // not as an empty file.
    if (m.ax_file_size && *m.ax_file_size != 0) item.sizeBytes = m.ax_file_size;
    item.state = static_cast<std::int32_t>(m.delivery);
    item.at = std::chrono::system_clock::time_point(m.timestamp.time_since_epoch());
    // A retry count of 0 is passed on only when it is known to be 0; otherwise the field stays
    // unset.
    if (m.ax_retries_known || m.ax_retries != 0) item.retries = m.ax_retries;
    item.parityRecovered = m.fec_recovered;
    item.sentBlocks = m.ax_progress_units;
    item.rateBps = m.file_rate_bps;
    item.mode = QStringLiteral("AX1200");
    item.objectId = m.ax_object_id.value_or(0);
    // Request id 0 means the row has no request. Without that check such rows could all be joined
    // to an operation that also reports 0.
    if (const auto it = live.find(item.requestId); item.requestId != 0 && it != live.end()) {
      item.active = true;
      item.paused = it->second.paused;
      item.attempt = it->second.attempt;
      item.attemptLimit = it->second.attemptLimit;
      item.lastActivity = it->second.lastActivity;
    } else {
      // The session no longer lists this operation, so the pause state comes from the set that
      // pauseAxFileOn() fills and resume and cancel clear.
      item.paused = fileTransfers_.pausedAxRequests.count(item.requestId) != 0;
    }
    rows.push_back(std::move(item));
  }
  // Newest first, and rows with equal times keep the order they were built in, so they do not swap
  // places between refreshes. fileTransfers() also relies on this order when two rows share an
  // object id.
  std::stable_sort(rows.begin(), rows.end(), [](const AxTransferItem& a, const AxTransferItem& b) { return a.at > b.at; });
  return rows;
}

// Live rows of the primary waveform alone: kind 4 reads the HX48 session, kind 1 the FSQ engine,
// and the remaining kinds use the AX.25 history. The ids carry the prefixes that the controls
// expect.
std::vector<AxTransferItem> EngineController::liveFileRows() const {
  switch (primaryKind()) {
    case 4:
      return impl_->primaryHxSession ? zvkLiveTransferRows(impl_->primaryHxSession->file_transfers(),
                                                           QStringLiteral("hxf-"), QStringLiteral("zvk-hx48"))
                                     : std::vector<AxTransferItem>{};
    case 1:
      return engine() ? zvkLiveTransferRows(engine()->zvk_file_transfers(), QStringLiteral("zvk-"),
                                            QStringLiteral("zvk-fsq"))
                      : std::vector<AxTransferItem>{};
    default: return axTransfers();
  }
}

// Folds four counters into one number a caller can compare. It works because a step up in one of
// them changes the sum; a counter that went down could cancel out another's rise.
std::uint64_t EngineController::fileRevision() const {
  return fileHistoryRevision + fileTransfers_.serviceStoreGeneration + fileTransfers_.waitingTrafficGeneration +
         mailClaimGeneration;
}

const std::vector<AxTransferItem>& EngineController::fileTransfers() const {
  // Several pages ask on every refresh: the list is rebuilt only when a pump
  // turn, a row, a record or a control changed something.
  auto& cache = fileTransfers_.rowsCache;
  // Every input of the list is compared here, so a new input needs its own field in the cache as
  // well. While there is no history store the cache does not count as valid, which gives
  // ensureServiceStores() another try on each call. The returned reference lasts until the next
  // rebuild or until forgetFileTransfer() resets the cache.
  if (cache && cache->pumpTurn == pumpGeneration && cache->historyRevision == historyRevision &&
      cache->fileHistoryRevision == fileHistoryRevision &&
      cache->serviceGeneration == fileTransfers_.serviceStoreGeneration &&
      cache->controls == fileTransfers_.waitingTrafficGeneration && cache->primary == primaryKind() &&
      cache->store == fileHistoryStore.get() && fileHistoryStore) {
    return cache->rows;
  }
  ensureServiceStores();
  std::vector<AxTransferItem> rows = liveFileRows();
  // Direction is part of the key, so a received object 7 and a sent object 7 stay apart. The value
  // is an index, not a pointer, because rows grows later. emplace keeps the first entry, which for
  // AX.25 is the newest row.
  std::map<std::pair<bool, std::uint32_t>, std::size_t> byObject;
  if (primaryKind() != 1) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].objectId != 0) byObject.emplace(std::make_pair(rows[i].incoming, rows[i].objectId), i);
    }
  }
  auto& stored = fileTransfers_.storedRows;
  // The converted records have their own cache that does not depend on the pump turn or the
  // message history, so ordinary traffic rebuilds the merged list without reading the whole store
  // again.
  if (!stored || stored->fileHistoryRevision != fileHistoryRevision ||
      stored->serviceGeneration != fileTransfers_.serviceStoreGeneration ||
      stored->binned != binnedMessageIds.size() || stored->store != fileHistoryStore.get()) {
    stored = FileTransferService::StoredRows{fileHistoryRevision, fileTransfers_.serviceStoreGeneration,
                                             binnedMessageIds.size(), fileHistoryStore.get(), {}};
    if (fileHistoryStore) {
      for (const FileHistoryRecord& r : fileHistoryStore->list()) {
        if (fileRecordIsBinned(r.id)) continue;
        AxTransferItem item;
        item.id = rowText(r.id);
        // The call is shown in upper case whatever the store holds.
        item.peer = r.station.toUpper();
        item.fileName = r.filename;
        item.displayName = r.advertised_filename.isEmpty() ? r.filename : r.advertised_filename;
        item.localPath = r.local_path;
        item.sourcePath = r.source_path;
        item.detail = r.transport;
        item.incoming = r.incoming;
        // A stored 0 is shown as a size only when file_size_known is set, so a really empty file
        // differs from one whose size was not recorded.
        if (r.file_size_known || r.file_size != 0) item.sizeBytes = r.file_size;
        item.confirmedBlocks = r.completed_blocks;
        item.totalBlocks = r.total_blocks;
        item.rateBps = r.rate_bps;
        item.mode = r.mode;
        item.purpose = static_cast<std::uint8_t>(r.purpose);
        item.published = r.published;
        item.retries = r.retries;
        item.objectId = r.object_id;
        // "completed" becomes 8 and "cancelled" 6; any other status word, an unfamiliar one
        // included, becomes 5.
        item.state = r.status == QLatin1String("completed") ? 8 : (r.status == QLatin1String("cancelled") ? 6 : 5);
        item.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(r.completed_at.toMSecsSinceEpoch()));
        stored->rows.push_back(std::move(item));
      }
    }
  }
  rows.reserve(rows.size() + stored->rows.size());
  for (const AxTransferItem& record : stored->rows) {
    // A record of a live AX.25 row describes that row rather than adding one.
    if (record.objectId != 0) {
      if (const auto it = byObject.find({record.incoming, record.objectId}); it != byObject.end()) {
        AxTransferItem& row = rows[it->second];
        row.purpose = record.purpose;
        row.published = record.published;
        // The record's path replaces the live row's only for a published file with a path, so an
        // empty record path cannot wipe out a usable one.
        if (record.published && !record.localPath.isEmpty()) row.localPath = record.localPath;
        continue;
      }
    }
    rows.push_back(record);
  }
  cache = FileTransferService::RowsCache{pumpGeneration,
                                         historyRevision,
                                         fileHistoryRevision,
                                         fileTransfers_.serviceStoreGeneration,
                                         fileTransfers_.waitingTrafficGeneration,
                                         primaryKind(),
                                         fileHistoryStore.get(),
                                         std::move(rows)};
  return cache->rows;
}

// --- Controls ---

namespace {

// A template, because the FSQ and HX48 snapshot lists are separate types that share these two
// fields. An id that is not listed gives an empty call.
template <typename Snapshots>
std::string peerOf(const Snapshots& snapshots, std::uint64_t id) {
  for (const auto& s : snapshots) {
    if (s.transfer_id == id) return s.station;
  }
  return {};
}

}  // namespace

// The generation is raised before anything can fail, so each attempt makes fileTransfers() rebuild
// its rows. A refused pause costs one needless rebuild, but no return path can leave an outdated
// list behind.
bool EngineController::pauseZvkFile(const QString& rowId) {
  ++fileTransfers_.waitingTrafficGeneration;
  const std::uint64_t n = rowNumber(rowId);
  if (rowId.startsWith(QLatin1String("zvk-"))) {
    FsqEngine* fsq = primaryKind() == 1 && engine() ? engine() : impl_->companionFsqEngine.get();
    if (!fsq || !fsq->pause_zvk_file(n)) return false;
    noteTurnTransferPause("fsq", peerOf(fsq->zvk_file_transfers(), n), n, true);
    return true;
  }
  if (rowId.startsWith(QLatin1String("hxf-"))) {
    hx48::Hx48ServiceSession* hx = impl_->primaryHxSession ? impl_->primaryHxSession : impl_->companionHxSession.get();
    if (!hx || !hx->pause_file(n)) return false;
    noteTurnTransferPause("hx48", peerOf(hx->file_transfers(), n), n, true);
    return true;
  }
  return pauseAxFile(rowId);
}

// Mirrors pauseZvkFile() and has to choose the same engine or session for a prefix, or a transfer
// paused on one would be resumed on another.
bool EngineController::resumeZvkFile(const QString& rowId) {
  ++fileTransfers_.waitingTrafficGeneration;
  const std::uint64_t n = rowNumber(rowId);
  if (rowId.startsWith(QLatin1String("zvk-"))) {
    FsqEngine* fsq = primaryKind() == 1 && engine() ? engine() : impl_->companionFsqEngine.get();
    if (!fsq || !fsq->resume_zvk_file(n)) return false;
    noteTurnTransferPause("fsq", peerOf(fsq->zvk_file_transfers(), n), n, false);
    return true;
  }
  if (rowId.startsWith(QLatin1String("hxf-"))) {
    hx48::Hx48ServiceSession* hx = impl_->primaryHxSession ? impl_->primaryHxSession : impl_->companionHxSession.get();
    if (!hx || !hx->resume_file(n)) return false;
    noteTurnTransferPause("hx48", peerOf(hx->file_transfers(), n), n, false);
    return true;
  }
  return resumeAxFile(rowId);
}

// Routes like pause and resume, but reports no pause change: the answer is simply whether the
// engine or session accepted the cancellation.
bool EngineController::cancelZvkFile(const QString& rowId) {
  ++fileTransfers_.waitingTrafficGeneration;
  const std::uint64_t n = rowNumber(rowId);
  if (rowId.startsWith(QLatin1String("zvk-"))) {
    FsqEngine* fsq = primaryKind() == 1 && engine() ? engine() : impl_->companionFsqEngine.get();
    return fsq && fsq->cancel_zvk_file(n);
  }
  if (rowId.startsWith(QLatin1String("hxf-"))) {
    hx48::Hx48ServiceSession* hx = impl_->primaryHxSession ? impl_->primaryHxSession : impl_->companionHxSession.get();
    return hx && hx->cancel_file(n);
  }
  return cancelAxFile(rowId);
}

namespace {

// Picks the AX.25 session that controls act on: the primary runtime for kind 2, else the
// companion, else whatever axSession() gives. The result can be null, and the callers check for
// it.
Ax25ApplicationSession* controlSession(EngineController& hub) {
  if (hub.primaryKind() == 2 && hub.axRuntime()) return &hub.axRuntime()->session();
  if (hub.axCompanion()) return &hub.axCompanion()->session();
  return hub.axSession();
}

}  // namespace

bool EngineController::pauseAxFile(const QString& rowId) {
  Ax25ApplicationSession* session = controlSession(*this);
  return session && pauseAxFileOn(session, rowId);
}

// The session is a parameter so that a caller can name the one that carries the transfer. A row
// without a request id cannot be paused, since the session knows the transfer by that number
// alone.
bool EngineController::pauseAxFileOn(Ax25ApplicationSession* session, const QString& rowId) {
  const SlotMessage* found = historyRow(rowId.toStdString());
  if (!session || !found || found->message.client_request_id == 0) return false;
  const std::uint64_t request = found->message.client_request_id;
  if (!session->pause_file(request)) return false;
  // Remembered apart from the session, so axTransfers() can still show the row as paused when the
  // operation is no longer in the active list.
  fileTransfers_.pausedAxRequests.insert(request);
  // The change is made on a copy, which goes back through upsertAxMessage(); found points into the
  // history and is not edited in place.
  SlotMessage row = *found;
  noteTurnTransferPause("ax1200", row.message.dest.value_or(std::string()), axEventTransferId(session, request), true);
  row.message.delivery_detail = "Paused by operator";
  upsertAxMessage(std::move(row), false);
  return true;
}

bool EngineController::resumeAxFile(const QString& rowId) {
  Ax25ApplicationSession* session = controlSession(*this);
  const SlotMessage* found = historyRow(rowId.toStdString());
  if (!session || !found || found->message.client_request_id == 0) return false;
  const std::uint64_t request = found->message.client_request_id;
  // Looked up before resume_file(), so the note names the operation as it stood while paused.
  const std::uint64_t transfer = axEventTransferId(session, request);
  if (!session->resume_file(request)) return false;
  fileTransfers_.pausedAxRequests.erase(request);
  SlotMessage row = *found;
  noteTurnTransferPause("ax1200", row.message.dest.value_or(std::string()), transfer, false);
  row.message.delivery_detail = "Transfer resumed";
  upsertAxMessage(std::move(row), false);
  return true;
}

// Asks the session to stop and notes the request in the row's detail. The delivery state is left
// as it is here.
bool EngineController::cancelAxFile(const QString& rowId) {
  Ax25ApplicationSession* session = controlSession(*this);
  const SlotMessage* found = historyRow(rowId.toStdString());
  if (!session || !found || found->message.client_request_id == 0) return false;
  const std::uint64_t request = found->message.client_request_id;
  if (!session->cancel_request(request)) return false;
  // Without this the cancelled row would go on showing as paused once its operation has left the
  // active list.
  fileTransfers_.pausedAxRequests.erase(request);
  SlotMessage row = *found;
  row.message.delivery_detail = "Cancellation requested";
  upsertAxMessage(std::move(row), false);
  return true;
}

// Gives the number under which events report a transfer. Request 12 carried as transfer 40 gives
// 40; with no such operation, no session, or a transfer id of 0, it gives 12 back.
std::uint64_t EngineController::axEventTransferId(const Ax25ApplicationSession* session,
                                                  std::uint64_t requestId) const {
  if (session) {
    for (const auto& op : session->active_operations()) {
      if (op.request_id == requestId && op.zvk_transfer && op.transfer_id != 0) return op.transfer_id;
    }
  }
  return requestId;
}

// Tells traffic the station carries for others from the operator's own files. The identities must
// be trimmed lower-case calls, because the letter's origin is brought to that form before the
// lookup.
bool EngineController::serviceFileTransfer(const AxTransferItem& row, const std::set<QString>& identities) const {
  std::uint64_t number = row.requestId;
  QString key = QStringLiteral("ax1200");
  if (row.id.startsWith(QLatin1String("zvk-"))) {
    number = rowNumber(row.id);
    key = QStringLiteral("zvk-fsq");
  } else if (row.id.startsWith(QLatin1String("hxf-"))) {
    number = rowNumber(row.id);
    key = QStringLiteral("zvk-hx48");
  }
  for (const auto& [served, serving] : library_->servings) {
    // A serving recorded without a bearer matches on the number alone; otherwise the bearer must
    // match too, since separate bearers can use the same transfer number.
    if (served.second == number && (served.first.isEmpty() || served.first == key)) return true;
  }
  for (const auto& [body, sending] : mail_->sendingMailBodies()) {
    if (sending.rowId != row.id) continue;
    // When the letter cannot be looked up, because there is no store or it is no longer in it, the
    // body counts as service traffic.
    if (!mailStore) return true;
    const std::optional<MailMessage> letter = mailStore->find(sending.letterId);
    // Another station's letter this station carries is service traffic; the
    // body of the operator's own letter is not.
    return !letter || identities.count(letter->origin.trimmed().toLower()) == 0;
  }
  return false;
}

// Removes a stored record and raises both counters that the record cache and the merged list
// depend on. A failed save still returns true, since the entry is gone from the running list; the
// operator is told it may come back.
bool EngineController::forgetFileTransfer(const QString& id) {
  if (id.isEmpty()) return false;
  ensureServiceStores();
  if (!fileHistoryStore || !fileHistoryStore->remove(id.toStdString())) return false;
  ++fileTransfers_.serviceStoreGeneration;
  ++fileHistoryRevision;
  fileTransfers_.rowsCache.reset();
  if (!fileHistoryStore->lastSaveOk()) {
    Q_EMIT mailActivity(QString(), tr("Could not save the deletion; the entry may return after restart."),
                        ServiceNoticeBrief{});
  }
  notifySnapshot();
  return true;
}

void EngineController::settleFileTransfersBeforeTeardown() {
  // The primary engine and the companion are both settled, and a null entry is skipped. Abandoning
  // comes before draining, because draining first would leave the abandonment events unread.
  for (FsqEngine* fsq : {primaryKind() == 1 ? engine() : nullptr, impl_->companionFsqEngine.get()}) {
    if (!fsq) continue;
    fsq->abandon_zvk_files();
    drainFsqServiceEvents(*fsq);
  }
  for (hx48::Hx48ServiceSession* hx : {impl_->primaryHxSession, impl_->companionHxSession.get()}) {
    if (!hx) continue;
    hx->abandon_files();
    const HxEventPoll poll = [hx](ZvkServiceEvent& e) { return hx->poll_event(e); };
    // All the work is in the condition, which handles events until none is reported. The limit of
    // 4096 rounds keeps teardown from hanging on a session that goes on producing them.
    for (int guard = 0; guard < 4096 && fileHxServiceEvents(poll, hx); ++guard) {
    }
  }
  Ax25ApplicationSession* companion =
      impl_->companionAx1200Runtime ? &impl_->companionAx1200Runtime->session() : nullptr;
  for (Ax25ApplicationSession* session : {axSession(), companion}) {
    if (!session) continue;
    // The same order as above: abandon, drain, then poll each of the three event queues to its end
    // while the session still exists.
    session->abandon_zvk_files();
    session->drain_events(now());
    transport::ax25::Ax25DeliveryEvent delivery;
    while (session->poll_delivery_event(delivery)) applyAxDelivery(delivery);
    transport::ax25::Ax25FileEvent file;
    while (session->poll_file_event(file)) handleAxFileEvent(file);
    transport::ZvkFileTransferEvent zvk;
    while (session->poll_zvk_file_event(zvk)) recordZvkFileEvent(zvk, "ax1200", FileEventSource(session));
  }
}

}  // namespace tandrel::desktop
