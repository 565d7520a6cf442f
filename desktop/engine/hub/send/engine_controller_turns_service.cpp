// The request-turn service of every pump turn, and the file exchanges that
// keep a station busy the way an unanswered request does.

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"

namespace tandrel::desktop {

namespace {

using TurnClock = std::chrono::steady_clock;
using TurnMs = std::chrono::milliseconds;

// Bounds three things: how long a turn may wait to be sent, how long after opening a carrier can
// still prolong it, and how long a transfer not tied to a request keeps its station busy.
constexpr auto kTurnUnsentLimit = std::chrono::seconds(180);
// An answered turn closes only after this much quiet, which leaves room for further parts of the
// answer.
constexpr auto kTurnAnswerQuiet = std::chrono::seconds(3);
constexpr auto kTurnCarrierAfterSend = TurnMs(2000);
constexpr std::size_t kTurnRecordLimit = 64;

std::string turnServiceLower(const std::string& text) {
  return QString::fromStdString(text).trimmed().toLower().toStdString();
}

// Before an insertion, a record that already holds more than 63 entries is emptied.
template <typename Container>
void turnServiceBound(Container& records) {
  if (records.size() > kTurnRecordLimit - 1) records.clear();
}

// "No answer ..." and "Not relayed ..." details are the outcome of a request nobody answered.
bool turnUnansweredDetail(const std::string& detail) {
  // rfind at position 0 tests only the start of the text, so the same words further on do not
  // count.
  return (detail.rfind("No answer", 0) == 0 && detail.size() > 8) ||
         (detail.rfind("Not relayed", 0) == 0 && detail.size() > 10);
}

}  // namespace

// Asks the primary radio and the companion receivers alike, since an answer may be arriving on any
// of them. A runtime that is absent is null and is passed over.
bool EngineController::receiverHearsCarrier(SteadyTime at) const {
  const FsqEngine* fsq = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get();
  if (fsq) {
    const auto& session = fsq->session();
    for (std::uint64_t slot = 0; slot < session.slot_count(); ++slot) {
      if (session.slot_busy(slot, at)) return true;
    }
    if (fsq->whole_channel_gate_active() && !fsq->whole_channel_clear()) return true;
  }
  for (const Ax1200RadioRuntime* ax : {primaryKind() == 2 ? axRuntime() : nullptr,
                                       static_cast<const Ax1200RadioRuntime*>(impl_->companionAx1200Runtime.get())}) {
    if (ax && ax->channel_busy()) return true;
  }
  for (const Hx48RadioRuntime* hx : {primaryKind() == 4 ? hxRuntime() : nullptr,
                                     static_cast<const Hx48RadioRuntime*>(impl_->companionHx48Runtime.get())}) {
    if (hx && hx->channel_busy()) return true;
  }
  return false;
}

// Runs in a strict order: note the times, refresh the transfers, settle each turn, repeat requests
// that were not passed on, then release held ones. A turn left out of the kept list is closed,
// which is what frees its stations.
void EngineController::serviceRequestTurns(SteadyTime at) {
  // The two times are read only against a turn's own times, and a turn
  // opens no earlier than the clock it opens at: a time taken while nothing
  // is open or held changes no later outcome, so an idle station does not
  // ask every receiver's heads on every pump turn.
  if (requestTurns.empty() && heldTurnRequests.empty()) return;
  if (runtimeTransmitting()) turnLastTransmitAt = at;
  if (receiverHearsCarrier(at)) turnLastCarrierAt = at;
  refreshTurnTransfers(at, false);

  // Repeats are put off until the loop is over, because sending one adds to requestTurns and would
  // upset the iteration.
  std::vector<RequestTurn> notPassed;
  std::vector<RequestTurn> kept;
  kept.reserve(requestTurns.size());
  for (RequestTurn& turn : requestTurns) {
    // An answer implies that the request went out, so a missing send time is filled in as well.
    const auto markAnswered = [&turn, at] {
      turn.answered = true;
      if (!turn.sentAt) turn.sentAt = at;
      turn.lastAnswerAt = at;
    };
    bool done = false;
    const ConversationMessage* row = nullptr;
    if (turn.id.empty()) {
      // Without a row there is no delivery state to follow, so the window counts from the opening.
      if (!turn.sentAt) turn.sentAt = turn.openedAt;
    } else if (const auto it = historyRows.find(turn.id); it == historyRows.end()) {
      done = true;
    } else {
      row = &it->second.message;
      // A cancelled row closes the turn only if nothing was sent. Once the request has gone out,
      // the station may still answer, and the turn runs its course.
      if (row->delivery == DeliveryState::failed || (row->delivery == DeliveryState::cancelled && !turn.sentAt) ||
          turnUnansweredDetail(row->delivery_detail)) {
        done = true;
      } else if (!turn.answered) {
        if (row->ax_action_status) {
          markAnswered();
        } else if (row->delivery == DeliveryState::delivered) {
          // A delayed repeat is answered by the echo itself, not by its delivery.
          if (turn.command == DirectedCommand::DelayedRepeat) {
            if (!turn.sentAt) turn.sentAt = at;
          } else {
            markAnswered();
          }
        } else if (row->delivery == DeliveryState::sent && !turn.sentAt) {
          turn.sentAt = at;
        }
      } else if ((row->delivery == DeliveryState::sent || row->delivery == DeliveryState::delivered) && !turn.sentAt) {
        turn.sentAt = at;
      }
      // The row itself can show that the relay passed the request on, even when noteTurnCarried
      // was not called. Being carried also implies being sent.
      if (row && turn.hasRelays && !turn.carriedAt && row->relay_progress == 2) {
        turn.carriedAt = at;
        if (!turn.sentAt) turn.sentAt = at;
      }
    }
    // Looks for a carrier that began to matter more than 2 s after our own last transmission. Sent
    // at 100 s and transmitting until 104 s, a carrier at 105 does not count and one at 107 does.
    // The mark stays set and stops the repeat, since somebody may be passing the request on.
    if (turn.resendRequest && turn.sentAt && !turn.carrierAfterSend &&
        turnLastCarrierAt > std::max(*turn.sentAt, turnLastTransmitAt) + kTurnCarrierAfterSend) {
      turn.carrierAfterSend = true;
    }
    // A running file exchange counts as the answer. Its time is renewed on every pass, so the
    // quiet period begins only when the exchange ends.
    if (turnTransferStations.count(turn.station)) {
      if (!turn.answered) {
        markAnswered();
      } else {
        turn.lastAnswerAt = at;
      }
      if (!done) kept.push_back(std::move(turn));
      continue;
    }
    if (done) continue;
    // For the first 180 s after opening, a carrier pushes the deadline back. Later the clock's
    // zero time stands in and loses every comparison below, so a channel that is never quiet
    // cannot hold a turn open for ever.
    const SteadyTime carrier = at - turn.openedAt < kTurnUnsentLimit ? turnLastCarrierAt : SteadyTime{};
    if (turn.answered) {
      if (at - std::max(turn.lastAnswerAt, carrier) < kTurnAnswerQuiet) kept.push_back(std::move(turn));
      continue;
    }
    if (!turn.sentAt) {
      if (at - turn.openedAt < kTurnUnsentLimit) kept.push_back(std::move(turn));
      continue;
    }
    // The window starts again after each transmission of ours and after each carrier, so only time
    // in which an answer could have been heard is counted.
    const SteadyTime base = std::max({*turn.sentAt, turnLastTransmitAt, carrier});
    const auto elapsed = std::chrono::duration_cast<TurnMs>(at - base);
    const TurnMs window(turn.windowMs);
    if (turn.carriedAt) {
      if (turn.relayCount == 1) {
        const std::int64_t w = requestTurnWindow(true);
        // One relayed leg is done, so its time comes off. With a window of 49600 ms, (49600 -
        // 10000) / 3 = 13200 leaves 36400 ms, counted from when the request was carried. With
        // 90000 the whole-number division leaves 63334.
        const TurnMs carriedWindow(turn.windowMs - (w - 10000) / 3);
        const SteadyTime carriedBase = std::max({*turn.carriedAt, turnLastTransmitAt, carrier});
        if (at - carriedBase >= carriedWindow) continue;
      }
      // The full window still applies, so a late sign of being carried cannot stretch the turn
      // past it.
      if (elapsed >= window) continue;
      kept.push_back(std::move(turn));
      continue;
    }
    if (elapsed >= window) continue;
    // Reached only while the request has not been seen carried and no carrier followed it: the
    // relay most likely did not hear it.
    if (turn.resendRequest && !turn.carrierAfterSend) {
      const FsqModeInfo& info = fsq_mode_info(turn.fsqMode);
      const double x = 6.0 + std::max(4.0, 72.0 / std::max(1.0, info.baud * static_cast<double>(info.lanes)));
      // One message time plus 7 s. At a rate of 10, x is 13.2, so the repeat is due after 20200
      // ms, well inside the 49600 ms window.
      const TurnMs resendAfter(static_cast<std::int64_t>((x + 7.0) * 1000.0 + 1e-6));
      if (elapsed >= resendAfter) {
        // The turn is copied here and not kept, so it no longer blocks its own stations when
        // notPassedOn asks whether they are free.
        notPassed.push_back(turn);
        continue;
      }
    }
    kept.push_back(std::move(turn));
  }
  // Must come before the two steps below, as both open new turns that this assignment would
  // otherwise wipe out.
  requestTurns = std::move(kept);

  // Repeats go ahead of the release, so a request held for the same stations waits behind the
  // repeat.
  for (const RequestTurn& turn : notPassed) notPassedOn(turn);
  releaseHeldTurnRequests();
}

// Walks the queue from the oldest and sends each request that nothing blocks. A release opens a
// new turn, so a second request to the same station stays held while one to another station may go
// out in the same pass.
void EngineController::releaseHeldTurnRequests() {
  if (primaryKind() == 0) return;
  std::size_t i = 0;
  while (i < heldTurnRequests.size()) {
    HeldTurnRequest& h = heldTurnRequests[i];
    if (turnWaitFor(h.stations, &h)) {
      ++i;
      continue;
    }
    // A station request that followed the standing route takes up the route as it is now, which
    // may have changed while it waited.
    if (h.kind == 0 && h.relaysStanding && !h.stations.empty()) {
      const QStringList standing = standingRelaysFor(QString::fromStdString(h.stations.front()));
      if (!sameRelays(h.request.route.hops, standing)) {
        h.request.route.hops.clear();
        for (const QString& hop : standing) {
          if (!hop.trimmed().isEmpty()) h.request.route.hops.push_back(hop.trimmed().toStdString());
        }
        const QString addressee = h.request.destination ? QString::fromStdString(*h.request.destination) : QString();
        // New relays mean other stations to wait for. The next look at this entry finds the routes
        // equal, so it does not come through here again unless the setting changes.
        h.stations = turnStations(addressee, h.request.route.hops);
        if (const auto it = historyRows.find(h.rowId); it != historyRows.end()) {
          ++historyRevision;
          noteHistoryTouch(h.rowId);
          ConversationMessage& m = it->second.message;
          if (h.request.route.hops.empty()) {
            m.relay_via.reset();
            m.relay_progress = 0;
          } else {
            m.relay_via = h.request.route.wire();
            m.relay_progress = 1;
          }
          // Anything recorded about carrying or delivery belonged to the old route.
          m.end_to_end = 0;
          m.carried_evidence = RouteEvidenceKind::none;
          m.delivered_evidence = RouteEvidenceKind::none;
          m.carried_at.reset();
          m.delivered_at.reset();
          const QString sentence = turnWaitSentence(h.stations, &h);
          if (!sentence.isEmpty()) m.delivery_detail = sentence.toStdString();
        }
        continue;  // the same request is examined again under its new route
      }
    }
    // Taken out of the queue before sending, because erase shifts the entries and h would then
    // refer to another request. The index stays, as the next entry has moved into its place.
    HeldTurnRequest released = std::move(h);
    heldTurnRequests.erase(heldTurnRequests.begin() + static_cast<std::ptrdiff_t>(i));
    std::optional<SlotMessage> placeholder;
    // The placeholder leaves the history before the send, and the copy is kept so that a refused
    // request can come back under the same id.
    if (const auto it = historyRows.find(released.rowId); it != historyRows.end()) {
      placeholder = it->second;
      eraseHistoryRow(it);
      ++historyRevision;
      noteHistoryTouch(released.rowId);
    }
    bool sent = false;
    QString error;
    // Without this flag sendStationAction could put the request back in the queue it has just
    // left. It is lowered straight after the call so that ordinary requests are held again.
    releasingHeldTurn = true;
    switch (released.kind) {
      case 0: sendStationAction(released.request, sent, error); break;
      case 1: sent = requestLibraryListing(released.station, {}, &error); break;
      case 2:
        sent = requestLibraryFetch(released.station, released.entryIndex, released.fingerprint, &error,
                                   released.fileName);
        break;
      default: error = tr("Not sent."); break;
    }
    releasingHeldTurn = false;
    // The failed row goes to the store as well, its first entry there, with the reason the send
    // gave or a plain "Not sent." when there was none.
    if (!sent && placeholder) {
      placeholder->message.delivery = DeliveryState::failed;
      placeholder->message.delivery_detail = error.isEmpty() ? tr("Not sent.").toStdString() : error.toStdString();
      ++historyRevision;
      noteHistoryTouch(released.rowId);
      if (historyStore) historyStore->upsert({*placeholder});
      historyRows[released.rowId] = std::move(*placeholder);
    }
    notifySnapshot();
  }
}

// Handles a request whose single relay was not heard passing it on: sends it once more if the
// stations are free, then writes the outcome on the original row.
void EngineController::notPassedOn(const RequestTurn& turn) {
  if (!turn.resendRequest || turn.resendRequest->route.hops.empty()) return;
  const auto it = historyRows.find(turn.id);
  if (it == historyRows.end()) return;
  // A row that already has an outcome keeps it, and nothing is sent again.
  const DeliveryState delivery = it->second.message.delivery;
  if (delivery == DeliveryState::failed || delivery == DeliveryState::cancelled ||
      delivery == DeliveryState::delivered || turnUnansweredDetail(it->second.message.delivery_detail)) {
    return;
  }
  const QString relay = QString::fromStdString(turn.resendRequest->route.hops.front()).trimmed().toUpper();
  bool sentAgain = false;
  // With the first queue entry as the limit, turnWaitFor looks at open turns and transfers but at
  // no held request, so the repeat passes those waiting behind it.
  const HeldTurnRequest* front = heldTurnRequests.empty() ? nullptr : &heldTurnRequests.front();
  // Only a first attempt is repeated. The new turn is set to 2 below, so a second silence ends
  // with the message alone and not with another transmission.
  if (turn.attempt == 1 && running() && !turnWaitFor(turn.stations, front)) {
    bool sent = false;
    QString error;
    releasingHeldTurn = true;
    const QString rowId = sendStationAction(*turn.resendRequest, sent, error);
    releasingHeldTurn = false;
    sentAgain = sent && !rowId.isEmpty();
    // sendStationAction adds the new turn at the end. The check on resendRequest confirms that the
    // last turn is one that could be repeated before it is marked.
    if (sentAgain && !requestTurns.empty() && requestTurns.back().resendRequest) requestTurns.back().attempt = 2;
  }
  // The row may have moved while the request went out again.
  const auto row = historyRows.find(turn.id);
  if (row == historyRows.end()) return;
  ++historyRevision;
  noteHistoryTouch(turn.id);
  row->second.message.delivery_detail =
      (sentAgain ? tr("Not relayed: %1 was not heard passing it on. Sent again.")
                 : tr("Not relayed: %1 was not heard passing it on."))
          .arg(relay)
          .toStdString();
  // The outcome is said here; the question must not expire as unanswered later.
  waitingQuestions.erase(turn.id);
  if (historyStore) historyStore->upsert({row->second});
  notifySnapshot();
}

// Rebuilds the set of stations busy with a file exchange, at most once a second unless forced.
// Transfer rows and recent transfer events both feed it, and turnWaitFor and the turn service read
// it.
void EngineController::refreshTurnTransfers(SteadyTime at, bool force) {
  if (!force && at - turnTransfersRefreshedAt < std::chrono::seconds(1)) return;
  turnTransfersRefreshedAt = at;
  turnTransferStations.clear();
  if (primaryKind() == 0) return;
  if (netMode) {
    // Nobody is busy in net mode, and a stalled-looking transfer does not
    // turn free the moment net mode ends.
    for (auto& [station, progress] : turnTransferProgress) progress.second = at;
    return;
  }
  std::set<std::string> live;
  std::set<std::string> requestRelated;
  std::map<std::string, std::uint64_t> figure;
  std::map<std::string, SteadyTime> latest;
  for (const AxTransferItem& row : zvkServiceTransferRows()) {
    if (!row.active || row.paused) continue;
    const std::string s = turnServiceLower(row.peer.toStdString());
    live.insert(s);
    // An incoming file, or a transfer known from its events, is tied to a request and may hold the
    // station for as long as it moves.
    if (row.incoming || turnTransferEventStations.count(s)) requestRelated.insert(s);
    // The counters of all the station's rows are added into one figure; it serves only to show
    // change, so mixing units does no harm.
    figure[s] += row.confirmedBlocks + row.sentBlocks + row.framesRepeated + row.framesSent;
    if (row.lastActivity) {
      auto [it, fresh] = latest.emplace(s, *row.lastActivity);
      if (!fresh) it->second = std::max(it->second, *row.lastActivity);
    }
  }
  // A station with no active row loses its records, so its next transfer starts with new times.
  std::erase_if(turnTransferFirstSeen, [&live](const auto& e) { return !live.count(e.first); });
  std::erase_if(turnTransferEventStations, [&live](const std::string& s) { return !live.count(s); });
  std::erase_if(turnTransferProgress, [&live](const auto& e) { return !live.count(e.first); });
  const auto stallLimit = primaryKind() == 1 ? std::chrono::seconds(1200) : std::chrono::seconds(900);
  for (const std::string& s : live) {
    // emplace leaves an existing entry alone, so this stays the time the transfer was first seen.
    const SteadyTime first = turnTransferFirstSeen.emplace(s, at).first->second;
    auto [progress, fresh] = turnTransferProgress.emplace(s, std::make_pair(figure[s], at));
    // Any change in the figure counts as movement, a drop included, as when one of several
    // transfers ends.
    if (!fresh && progress->second.first != figure[s]) progress->second = {figure[s], at};
    SteadyTime moved = progress->second.second;
    if (const auto e = turnTransferEventAt.find(s); e != turnTransferEventAt.end()) moved = std::max(moved, e->second);
    if (const auto l = latest.find(s); l != latest.end()) moved = std::max(moved, l->second);
    // On a primary of kind 1, a request's transfer is busy until it has stood still for 1200 s, on
    // others 900 s. Any other transfer stops holding the station 180 s after it was first seen,
    // even if it is still moving.
    const bool busy = requestRelated.count(s) ? at - moved < stallLimit : at - first < kTurnUnsentLimit;
    if (busy) turnTransferStations.insert(s);
  }
  // A recent event keeps the station busy for 300 s even when no row shows the transfer. Older
  // entries are removed on the way.
  for (auto it = turnTransferEventAt.begin(); it != turnTransferEventAt.end();) {
    if (at - it->second < std::chrono::seconds(300)) {
      turnTransferStations.insert(it->first);
      ++it;
    } else {
      it = turnTransferEventAt.erase(it);
    }
  }
}

// An event of a transfer under way marks the station as busy; any other type is taken as its end
// and clears the records, unless another transfer with the station is still active.
void EngineController::noteTurnTransferEvent(const transport::ZvkFileTransferEvent& event, const std::string& bearer) {
  const std::string s = turnServiceLower(event.station);
  if (s.empty()) return;
  using Type = transport::ZvkFileTransferEventType;
  const bool underWay = event.type == Type::outgoing_accepted || event.type == Type::outgoing_progress ||
                        event.type == Type::outgoing_restarted || event.type == Type::incoming_started ||
                        event.type == Type::incoming_progress;
  if (underWay) {
    // A progress event that arrives after a pause must not make the station busy again. An id of 0
    // names no transfer and is not checked.
    if (event.transfer_id != 0 && pausedTurnTransfers.count({bearer, s, event.transfer_id})) return;
    turnServiceBound(turnTransferEventAt);
    turnTransferEventAt[s] = now();
    turnServiceBound(turnTransferEventStations);
    turnTransferEventStations.insert(s);
    return;
  }
  pausedTurnTransfers.erase({bearer, s, event.transfer_id});
  // The ended transfer's own row may still be listed as active, under either of these ids, and
  // must not be taken for another one.
  const QString zvk = QStringLiteral("zvk-") + QString::number(event.transfer_id);
  const QString hxf = QStringLiteral("hxf-") + QString::number(event.transfer_id);
  for (const AxTransferItem& row : zvkServiceTransferRows()) {
    if (!row.active || row.paused || turnServiceLower(row.peer.toStdString()) != s) continue;
    // Another transfer with the station keeps its records.
    if (row.incoming || event.transfer_id == 0 || (row.id != zvk && row.id != hxf)) return;
  }
  // The progress record is left to the next refresh, which drops it once the station has no active
  // row.
  turnTransferEventAt.erase(s);
  turnTransferEventStations.erase(s);
  turnTransferFirstSeen.erase(s);
}

// Resuming only lifts the block; the next event or refresh marks the station as busy again.
void EngineController::noteTurnTransferPause(const std::string& bearer, const std::string& station,
                                             std::uint64_t transferId, bool paused) {
  const std::string s = turnServiceLower(station);
  if (s.empty()) return;
  if (!paused) {
    pausedTurnTransfers.erase({bearer, s, transferId});
    return;
  }
  // Without this the last event would hold the station for up to 300 s into the pause.
  turnTransferEventAt.erase(s);
  turnServiceBound(pausedTurnTransfers);
  pausedTurnTransfers.insert({bearer, s, transferId});
  // Refreshed at once, so a request held for this station can go out on the next service pass
  // unless something else keeps it waiting.
  refreshTurnTransfers(now(), true);
}

// Clears the records but not turnTransferStations, which stays as it was until the next refresh or
// cancelHeldTurnRequests.
void EngineController::forgetTurnTransfers() {
  turnTransferFirstSeen.clear();
  turnTransferEventStations.clear();
  turnTransferProgress.clear();
  turnTransferEventAt.clear();
  pausedTurnTransfers.clear();
}

}  // namespace tandrel::desktop
