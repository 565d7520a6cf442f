// History rows from the waveforms: the one door for single-row writes, the
// FSQ snapshot absorption, stable ids, the settling of rows an earlier run
// left open, the station-action rows, and the retry of refused store writes.


#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <QDateTime>

#include "core/hx48/hx48_modem.h"
#include "core/station/network_map.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/engine/hub/engine_history_outcomes.h"
#include "desktop/engine/words/ax1200_wording.h"

namespace tandrel::desktop {

namespace {

// The compared fields of an FSQ snapshot row: a change elsewhere is not
// worth a store write.
bool rowsAbsorbEqual(const SlotMessage& a, const SlotMessage& b, MessageAssurance assurance) {
  const ConversationMessage& x = a.message;
  const ConversationMessage& y = b.message;
  return x.delivery == y.delivery && x.body == y.body && a.slot == b.slot && x.snr == y.snr &&
         x.snr_above_range == y.snr_above_range && x.crc16_present == y.crc16_present && x.mode == y.mode &&
         x.rx_seconds == y.rx_seconds && assurance == y.assurance && x.crc_valid == y.crc_valid &&
         x.crc16_verified == y.crc16_verified && x.assurance_flags == y.assurance_flags;
}

std::string rowsDecimal(std::uint64_t n) { return std::to_string(n); }

// Where the ids of the next run after `prefix` begin: '0' follows '/'.
std::string rowsPastRun(std::string_view prefix) {
  std::string past(prefix);
  past.back() = '0';
  return past;
}

// Each run's prefix in a sorted container of ids offered to `accept` once,
// one run at a time: a skip from run to run instead of a walk over every
// row. Ids without a run prefix sort after those with one. The first answer
// `accept` gives is the answer.
template <typename Ids, typename KeyOf, typename Accept>
std::optional<std::string> rowsFindInRuns(const Ids& ids, KeyOf keyOf, Accept accept) {
  auto it = ids.begin();
  while (it != ids.end()) {
    const std::string& key = keyOf(*it);
    if (key.empty() || key[0] < '0' || key[0] > '9') break;
    const std::size_t length = runIdPrefixLength(key);
    if (length == 0) {
      ++it;
      continue;
    }
    const std::string prefix(key.data(), length);
    if (std::optional<std::string> found = accept(std::string_view(prefix))) return found;
    it = ids.lower_bound(rowsPastRun(prefix));
  }
  return std::nullopt;
}

// How a stored row stands to a message received under its numbers.
enum class RowsFit {
  other,  // another sender's, or other words: another message
  holds,  // the same sender's same words (a piece's at its index): a repeat
  open,   // the same sender's row of this message's pieces, missing this one
};

// A stored row is the received message again only when it came from the
// same sender with the same words: a sender that numbers afresh after its
// own restart can reuse the numbers for another message.
RowsFit rowsFitReceived(const ConversationMessage& stored, const EngineController::ReceivedText& received) {
  if (!stored.incoming || !stored.source || *stored.source != received.source) return RowsFit::other;
  if (!received.fragment) return stored.body == received.text ? RowsFit::holds : RowsFit::other;
  const auto piece = stored.ax_fragments.find(*received.fragment);
  if (piece != stored.ax_fragments.end()) {
    return piece->second == received.text ? RowsFit::holds : RowsFit::other;
  }
  const bool ofPieces = stored.ax_presentation &&
                        ax1200OneFragmentOfMany(*stored.ax_presentation, stored.ax_fragment_count) &&
                        stored.ax_fragment_count == received.pieces;
  return ofPieces ? RowsFit::open : RowsFit::other;
}

// A deleted row's words are in the file only; read for the rare number
// that matches one.
RowsFit rowsBinnedFit(const HistoryStore* store, const std::string& id,
                      const EngineController::ReceivedText& received) {
  const std::optional<SlotMessage> binned = store ? store->loadDeletedRow(id) : std::nullopt;
  return binned ? rowsFitReceived(binned->message, received) : RowsFit::other;
}

// The ids under one run's numbers: `base` itself, then base-2, base-3 ...
std::string rowsVariant(const std::string& base, std::uint64_t n) {
  return n <= 1 ? base : base + '-' + rowsDecimal(n);
}

// A run's rows under one sender's numbers looked at for a repeat, newest
// first: the air can reuse numbers without end, a repeat comes soon.
constexpr std::uint64_t kRowsRecentVariants = 16;

}  // namespace

std::size_t runIdPrefixLength(std::string_view id) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
    return i > from;
  };
  if (!digits() || i >= id.size() || id[i++] != '-') return 0;
  if (!digits() || i >= id.size() || id[i] != '/') return 0;
  return i + 1;
}

bool EngineController::storeHistoryRows(std::vector<SlotMessage> rows) {
  // A file that never opened was reported when it failed to open; nothing
  // is kept for a retry then.
  if (!historyStore || !historyStore->available()) return false;
  if (rows.empty()) return true;
  // With the profile folder gone the open file keeps nothing: the rows wait
  // in memory for the folder made again.
  if (!profileFolderWatch_.unmended && historyStore->upsert(std::move(rows))) {
    noteHistoryRowsSaved();
    return true;
  }
  // Kept in memory and written again on the next turn; the operator hears
  // of it once, not on every turn it keeps failing.
  for (const SlotMessage& row : rows) unsavedRowIds.insert(row.message.id);
  // At once: a run ended before the next turn leaves word of them.
  noteUnsavedMessages();
  if (!unsavedReported) {
    unsavedReported = true;
    Q_EMIT errorOccurred(historyNotSavedText());
  }
  return false;
}

QString EngineController::historyNotSavedText() {
  return tr("Could not save the message history; Keldrin keeps the messages and tries again.");
}

void EngineController::noteHistoryRowsSaved() {
  if (!unsavedReported || !unsavedRowIds.empty()) return;
  unsavedReported = false;
  Q_EMIT historySavedAgain();
}

EngineController::HistoryWriteBatch::HistoryWriteBatch(EngineController& controller)
    : controller_(controller),
      outermost_(controller.pendingHistoryWriteIds == nullptr),
      openedAt_(controller.historyRevision) {
  if (outermost_) controller_.pendingHistoryWriteIds = &ids_;
}

EngineController::HistoryWriteBatch::~HistoryWriteBatch() {
  if (!outermost_) return;
  controller_.pendingHistoryWriteIds = nullptr;
  // Most turns file nothing: no set, no journal walk, no store call.
  if (ids_.empty()) return;
  // A row deleted while the batch was open stays deleted.
  std::vector<SlotMessage> rows;
  rows.reserve(ids_.size());
  // Views of the batch's own ids: a repeat is found by hash, not by
  // comparing long ids that share their run's prefix.
  std::unordered_set<std::string_view> taken;
  taken.reserve(ids_.size());
  // Every id written was touched since the batch opened: the touched rows,
  // sorted and looked up once for the letters and the message cache after
  // this, answer for them without another walk down the row map.
  const TouchedRows* touched = controller_.touchedRowsSince(openedAt_);
  const auto live = [&](const std::string& id) -> const SlotMessage* {
    if (touched) {
      const auto at = std::lower_bound(touched->ids.begin(), touched->ids.end(), id);
      if (at != touched->ids.end() && *at == id) return touched->rows[static_cast<std::size_t>(at - touched->ids.begin())];
    }
    const auto it = controller_.historyRows.find(id);
    return it == controller_.historyRows.end() ? nullptr : &it->second;
  };
  for (const std::string& id : ids_) {
    if (!taken.insert(id).second) continue;
    if (const SlotMessage* row = live(id)) rows.push_back(*row);
  }
  controller_.storeHistoryRows(std::move(rows));
}

bool EngineController::retryUnsavedHistoryRows() {
  if (!historyStore) return true;
  if (profileFolderWatch_.unmended) {
    noteUnsavedMessages();
    return false;
  }
  // Asked every turn, nearly always with nothing to do: nothing to retry,
  // nothing waiting after a failed commit, and the marker says nothing.
  if (nothingUnsaved()) return true;
  // Rows the writer kept after a failed commit wait for the next upsert;
  // with nothing new to file they are tried here, each turn as the others.
  if (unsavedRowIds.empty() && !historyStore->idsNotCommitted().empty()) historyStore->commitWaiting();
  bool saved = true;
  if (!unsavedRowIds.empty()) {
    std::vector<SlotMessage> rows;
    rows.reserve(unsavedRowIds.size());
    for (const std::string& id : unsavedRowIds) {
      if (const auto it = historyRows.find(id); it != historyRows.end()) rows.push_back(it->second);
    }
    saved = rows.empty() || historyStore->upsert(rows);
    if (saved) {
      unsavedRowIds.clear();
      noteHistoryRowsSaved();
    }
  }
  noteUnsavedMessages();
  return saved;
}

std::vector<const SlotMessage*> EngineController::unsavedMessages() const {
  std::set<std::string> ids = unsavedRowIds;
  if (historyStore) {
    for (std::string& id : historyStore->idsNotCommitted()) ids.insert(std::move(id));
  }
  std::vector<const SlotMessage*> rows;
  rows.reserve(ids.size());
  // A row deleted since is not kept, and not missed.
  for (const std::string& id : ids) {
    if (const auto it = historyRows.find(id); it != historyRows.end()) rows.push_back(&it->second);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SlotMessage* a, const SlotMessage* b) {
    return a->message.timestamp < b->message.timestamp;
  });
  return rows;
}

std::size_t EngineController::saveHistoryBeforeExit() {
  if (!historyStore) return 0;
  // A folder gone since the last look is made again before the last tries.
  lookAtProfileFolder(true);
  // What waits for the writer first, so an older copy never lands last.
  historyStore->commitWaiting();
  retryUnsavedHistoryRows();
  return unsavedMessages().size();
}

void EngineController::openUnsavedMarker(const QString& historyFile) {
  const QString marker = UnsavedMessagesMarker::pathBeside(historyFile);
  lastRunUnkept_ = UnsavedMessagesMarker::read(marker);
  unsavedMarkerIds.clear();
  if (!unsavedMarker.open(marker)) {
    qWarning("The marker %s could not be made: messages the history cannot save at the end of this run will not be "
             "told at the next start.",
             qPrintable(marker));
  }
}

bool EngineController::nothingUnsaved() const {
  // With no row kept and no failed commit unsavedMessages() is empty; a
  // marker that lists nothing then has nothing to take back.
  return unsavedRowIds.empty() && unsavedMarkerIds.empty() && !(historyStore && historyStore->commitsFailing());
}

void EngineController::noteUnsavedMessages() {
  if (!unsavedMarker.isOpen() || nothingUnsaved()) return;
  const std::vector<const SlotMessage*> rows = unsavedMessages();
  // Each turn asks: the lines are worded again only when the rows changed.
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const SlotMessage* row : rows) ids.push_back(row->message.id);
  if (ids == unsavedMarkerIds) return;
  QStringList lines;
  for (const SlotMessage* row : rows) {
    // More than the marker's room holds are counted, not worded.
    if (lines.size() >= kUnsavedMarkerLines) break;
    const ConversationMessage& m = row->message;
    const QString time = QDateTime::fromMSecsSinceEpoch(
                             std::chrono::duration_cast<std::chrono::milliseconds>(m.timestamp.time_since_epoch()).count())
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    const QString station = QString::fromStdString(m.incoming ? m.source.value_or(std::string())
                                                              : m.dest.value_or(std::string()))
                                .toUpper();
    // Whole: chats that differ only at their end must read apart at the
    // next start. The window shortens them where room is short.
    const QString words = QString::fromStdString(m.body).simplified();
    lines << (m.incoming ? tr("%1, from %2: %3") : tr("%1, to %2: %3")).arg(time, station, words);
  }
  // A write that failed is tried again next time.
  if (unsavedMarker.write(rows.size(), lines)) unsavedMarkerIds = std::move(ids);
}

void EngineController::closeUnsavedMarker() {
  if (!unsavedMarker.isOpen()) return;
  saveHistoryBeforeExit();
  unsavedMarker.close();
  unsavedMarkerIds.clear();
}

EngineController::HistoryPlace EngineController::historyPlace(const std::string& id) {
  const auto at = historyRows.lower_bound(id);
  return HistoryPlace{at, at != historyRows.end() && at->first == id, historyRevision};
}

bool EngineController::upsertAxMessage(SlotMessage row, bool incoming) {
  // Found once for the hooks and the write below.
  const HistoryPlace place = historyPlace(row.message.id);
  return upsertAxMessage(std::move(row), incoming, place);
}

bool EngineController::upsertAxMessage(SlotMessage row, bool incoming, const HistoryPlace& place) {
  ConversationMessage& m = row.message;
  if (binnedMessageIds.count(m.id) != 0) return false;
  // Every change of the rows moves the revision on: an unmoved one means
  // the place still stands.
  HistoryPlace placed = place.revision == historyRevision ? place : historyPlace(m.id);
  if (placed.found) keep_route_evidence(m, placed.at->second.message);
  stampReceptionLinkQuality(m, placed.found ? &placed.at->second.message : nullptr, nullptr);
  if (incoming) {
    noteEchoHeard(m);
    noteRelayRefusalHeard(m);
    noteTurnAnswerHeard(m);
  }
  noteQuestionState(m);
  if (placed.revision != historyRevision) placed = historyPlace(m.id);
  ++historyRevision;
  const RowId id = m.id;
  noteHistoryTouch(id);
  if (placed.found) {
    placed.at->second = std::move(row);
  } else {
    placed.at = historyRows.emplace_hint(placed.at, id, std::move(row));
  }
  SlotMessage& stored = placed.at->second;
  // One text for the key and the row.
  stored.message.id = placed.at->first;
  share_repeated_texts(stored.message);
  if (stored.message.delivery_detail.rfind("No answer", 0) == 0) unansweredRowIds.insert(id);
  unsavedRowIds.erase(id);
  bool saved = true;
  if (pendingHistoryWriteIds) {
    pendingHistoryWriteIds->push_back(id);
    saved = historyStore && historyStore->available();
  } else {
    saved = storeHistoryRows({stored});
  }
  if (emitBatchDepth > 0) {
    snapshotPending = true;
    if (incoming) incomingPending = true;
  } else {
    if (incoming) Q_EMIT incomingMessage();
    notifySnapshot();
  }
  return saved;
}

void EngineController::absorbSnapshotIntoHistory(FsqEngine* fsq) {
  std::vector<SlotMessage> written;
  bool newIncoming = false;
  for (const SlotMessage& s : lastFsqSnapshot.messages) {
    std::string id = runIdPrefix;
    id += s.message.id;
    if (binnedMessageIds.count(id) != 0) continue;
    const bool approved = operatorApproved(id);
    const MessageAssurance assurance = approved ? MessageAssurance::trusted : s.message.assurance;
    const auto existing = historyRows.find(id);
    if (existing != historyRows.end() && rowsAbsorbEqual(s, existing->second, assurance)) continue;
    if (existing == historyRows.end() && s.message.incoming) {
      maybeSendReceipt(s.message);
      noteFsqSharedFolderRefusal(s.message);
      noteFsqRelayedAnswer(s.message);
      noteHeldFsqRequest(fsq, s.message, s.slot);
      noteTurnAnswerHeard(s.message);
      newIncoming = true;
    }
    SlotMessage n = s;
    ConversationMessage& m = n.message;
    m.id = id;
    if (existing != historyRows.end()) {
      const ConversationMessage& r = existing->second.message;
      // A reception was heard on one slot in one mode: a mode change that
      // lays the slots out anew renumbers the session's copy, not where and
      // how it was heard.
      if (r.incoming) {
        n.slot = existing->second.slot;
        m.mode = r.mode;
      }
      // The session's copy knows nothing of the carriage and the receipt
      // the hub filed: what they proved stays, and a row that differs from
      // the stored one only in them is not written again.
      if (keep_route_evidence(m, r) && rowsAbsorbEqual(n, existing->second, assurance)) continue;
      stampReceptionLinkQuality(m, &r, fsq);
      m.group_thread = r.group_thread;
      if (m.delivery == DeliveryState::delivered || m.end_to_end == 1) {
        if (m.delivery_detail.empty() && !is_unanswered_outcome_detail(r.delivery_detail)) {
          m.delivery_detail = r.delivery_detail;
        }
      } else if (m.delivery_detail.empty()) {
        m.delivery_detail = r.delivery_detail;
      }
      if (approved) m.assurance = MessageAssurance::trusted;
    } else {
      stampReceptionLinkQuality(m, nullptr, fsq);
      if (s.message.incoming && s.message.command == DirectedCommand::None && !s.message.relayed_from &&
          s.message.source && addressedToMe(s.message)) {
        if (parse_signal_report_reply(s.message.body)) {
          if (auto group = groupSignalReports.group_for_answer(*s.message.source, now())) m.group_thread = *group;
        }
      }
      if (approved) m.assurance = MessageAssurance::trusted;
      noteEchoHeard(m);
      noteRelayRefusalHeard(m);
      noteFsqAnswerHeard(m);
    }
    // The engine dropped it before the air and said why (an operator's own
    // cancel says nothing): the log keeps the reason once.
    if (m.delivery == DeliveryState::cancelled && !m.incoming && !s.message.delivery_detail.empty() &&
        (existing == historyRows.end() || existing->second.message.delivery != DeliveryState::cancelled)) {
      const std::string to = m.dest ? std::string(*m.dest) : std::string("allcall");
      qInfo("FSQ %s for %s cancelled. %s", m.automatic || m.role != MessageRole::none ? "automatic traffic" : "message",
            to.c_str(), std::string(s.message.delivery_detail).c_str());
    }
    noteQuestionState(m);
    ++historyRevision;
    noteHistoryTouch(id);
    historyRows[id] = n;
    if (n.message.delivery_detail.rfind("No answer", 0) == 0) unansweredRowIds.insert(id);
    unsavedRowIds.erase(id);
    written.push_back(std::move(n));
  }
  if (!written.empty() && historyStore) storeHistoryRows(written);
  if (newIncoming) Q_EMIT incomingMessage();
}

bool EngineController::rowIdTaken(const std::string& id) const {
  // A live row keeps its id too: a second file under the same object id
  // gets a row of its own instead of overwriting the first.
  const bool storeDeleted = historyStore && historyStore->deletedIds().count(id) != 0;
  return historyRows.count(id) != 0 || binnedMessageIds.count(id) != 0 || storeDeleted;
}

std::string EngineController::freshStableMessageId(const std::string& base) const {
  std::uint64_t n = 1;
  while (rowIdTaken(rowsVariant(base, n))) ++n;
  return rowsVariant(base, n);
}

EngineController::ReceivedFit EngineController::receivedFit(const std::string& base,
                                                            const ReceivedText& received) const {
  ReceivedFit fit;
  // How many ids the run gave under these numbers, one after another: a
  // bisection, as the air can make them many. Past the last one is free.
  if (rowIdTaken(base)) {
    std::uint64_t past = 2;
    fit.taken = 1;
    while (rowIdTaken(rowsVariant(base, past))) {
      fit.taken = past;
      past *= 2;
    }
    while (past - fit.taken > 1) {
      const std::uint64_t mid = fit.taken + (past - fit.taken) / 2;
      (rowIdTaken(rowsVariant(base, mid)) ? fit.taken : past) = mid;
    }
  }
  const std::uint64_t oldest = fit.taken > kRowsRecentVariants ? fit.taken - kRowsRecentVariants + 1 : 1;
  for (std::uint64_t n = fit.taken; n >= oldest && n != 0; --n) {
    std::string id = rowsVariant(base, n);
    const auto live = historyRows.find(id);
    const RowsFit rowFit = live != historyRows.end() ? rowsFitReceived(live->second.message, received)
                                                     : rowsBinnedFit(historyStore.get(), id, received);
    if (rowFit == RowsFit::holds) {
      fit.holds = std::move(id);
      break;
    }
    if (rowFit == RowsFit::open && !fit.open) fit.open = std::move(id);
  }
  return fit;
}

std::optional<std::string> EngineController::earlierRunRowId(const std::string& tail,
                                                             const ReceivedText& received) const {
  // Each earlier run's rows under the numbers, the other words it filed
  // under them too: after a restart of the program these are all the
  // history has of them. A run whose rows were all deleted is found among
  // the deleted ids.
  const auto holding = [&](std::string_view prefix) -> std::optional<std::string> {
    if (prefix == runIdPrefix) return std::nullopt;
    std::string base(prefix);
    base += tail;
    return receivedFit(base, received).holds;
  };
  if (auto live = rowsFindInRuns(
          historyRows, [](const auto& entry) -> const std::string& { return entry.first; }, holding)) {
    return live;
  }
  return rowsFindInRuns(binnedMessageIds, [](const std::string& id) -> const std::string& { return id; }, holding);
}

EngineController::ReceivedRow EngineController::receivedRowId(const std::string& tail,
                                                              const ReceivedText& received,
                                                              bool earlierRuns) const {
  ReceivedFit mine = receivedFit(runIdPrefix + tail, received);
  if (mine.holds) return {std::move(*mine.holds), true};
  // Pieces of one message fill one row as they come.
  if (mine.open) return {std::move(*mine.open), false};
  if (earlierRuns) {
    if (std::optional<std::string> earlier = earlierRunRowId(tail, received)) {
      return {std::move(*earlier), true};
    }
  }
  return {rowsVariant(runIdPrefix + tail, mine.taken + 1), false};
}

std::optional<SlotMessage> EngineController::settledFromEndedRun(const std::string& id, const SlotMessage& row) const {
  if (!runIdPrefix.empty() && id.rfind(runIdPrefix, 0) == 0) return std::nullopt;
  const ConversationMessage& m = row.message;
  if (m.incoming || static_cast<std::uint32_t>(m.delivery) > 9) return std::nullopt;
  if (runIdPrefixLength(id) == 0) return std::nullopt;
  QString detail;
  switch (m.delivery) {
    case DeliveryState::queued:
    case DeliveryState::waiting:
      detail = tr("Not sent: Keldrin closed before this went out. Send it again.");
      break;
    case DeliveryState::transmitting:
    case DeliveryState::in_flight:
    case DeliveryState::held:
      detail = tr("Keldrin closed before this transmission completed. Send it again.");
      break;
    case DeliveryState::sent:
      if (m.ax_delivery_mode == std::uint8_t{2} && m.ax_delivery_state == std::uint8_t{2}) {
        detail = tr("Sent, but Keldrin closed before the acknowledgment arrived. Send it again if it matters.");
      }
      break;
    case DeliveryState::partly_delivered:
      detail = tr("Partly delivered: Keldrin closed before the rest was confirmed. Send it again.");
      break;
    default:
      break;
  }
  if (detail.isEmpty()) return std::nullopt;
  SlotMessage copy = row;
  copy.message.delivery = DeliveryState::failed;
  copy.message.delivery_detail = detail.toStdString();
  if (copy.message.ax_delivery_state) copy.message.ax_delivery_state = std::uint8_t{6};
  return copy;
}

void EngineController::settleRowsFromEndedRuns() {
  std::vector<SlotMessage> settled;
  for (const auto& [id, row] : historyRows) {
    if (std::optional<SlotMessage> copy = settledFromEndedRun(id, row)) settled.push_back(std::move(*copy));
  }
  fileSettledRows(settled);
}

void EngineController::fileSettledRows(const std::vector<SlotMessage>& settled) {
  for (const SlotMessage& row : settled) {
    ++historyRevision;
    noteHistoryTouch(row.message.id);
    historyRows[row.message.id] = row;
  }
  if (!settled.empty() && historyStore) storeHistoryRows(settled);
}

// --- Station-action rows ---

void EngineController::noteAxRequestRow(std::uint64_t requestId, const std::string& rowId) {
  axRequestRows[requestId] = rowId;
  // Request ids only grow: the lowest are the oldest.
  while (axRequestRows.size() > kAxRequestRowLimit) axRequestRows.erase(axRequestRows.begin());
}

namespace {

SlotMessage rowsActionRow(std::string id, const QString& source, const QString& peer, const SendRequest& request,
                          DeliveryState state, const QString& detail) {
  SlotMessage row;
  ConversationMessage& m = row.message;
  m.id = std::move(id);
  m.source = source.toStdString();
  m.dest = peer.toLower().toStdString();
  m.body = request.text;
  m.command = request.command;
  m.filename = request.filename;
  if (!request.route.hops.empty()) {
    m.relay_via = request.route.wire();
    m.relay_progress = 1;
  }
  m.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  m.delivery = state;
  if (!detail.isEmpty()) m.delivery_detail = detail.toStdString();
  return row;
}

}  // namespace

QString EngineController::recordAxActionRow(const QString& peer, const SendRequest& request, std::uint64_t requestId,
                                            DeliveryState state, const QString& detail) {
  const std::uint64_t n = requestId != 0 ? requestId : localSequence++;
  std::string id = runIdPrefix;
  id += "ax-act-";
  id += rowsDecimal(n);
  SlotMessage row = rowsActionRow(id, localEndpoint(), peer, request, state, detail);
  ConversationMessage& m = row.message;
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.application_profile = radioConfig.aprsCoexistence ? 3 : 1;
  m.client_request_id = requestId;
  m.ax_delivery_mode = static_cast<std::uint8_t>(radioConfig.axDeliveryMode == transport::Ax25DeliveryMode::verified ? 2 : 1);
  const QString result = QString::fromStdString(id);
  if (requestId != 0) noteAxRequestRow(requestId, id);
  upsertAxMessage(std::move(row), false);
  return result;
}

QString EngineController::recordHxActionRow(const QString& peer, const SendRequest& request, std::uint32_t ticket,
                                            DeliveryState state, const QString& detail) {
  std::string id = runIdPrefix;
  if (ticket != 0) {
    id += "hx-act-";
    id += rowsDecimal(ticket);
  } else {
    id += "hx-act-f-";
    id += rowsDecimal(localSequence++);
  }
  SlotMessage row = rowsActionRow(id, localEndpoint(), peer, request, state, detail);
  ConversationMessage& m = row.message;
  m.transport_kind = transport::LinkTransportKind::hx48;
  m.application_profile = 2;
  m.physical_profile = hx48::profile_label(radioConfig.hx48Profile.mode, radioConfig.hx48Profile.fec);
  const QString result = QString::fromStdString(id);
  if (ticket != 0) {
    hxActionRows[ticket] = id;
    while (hxActionRows.size() > kHxActionRowLimit) hxActionRows.erase(hxActionRows.begin());
  }
  upsertAxMessage(std::move(row), false);
  return result;
}

}  // namespace tandrel::desktop
