// Waiting traffic: what the station still has to send, taking it back, and
// what a radio stop does to each outgoing row of the run.

#include <algorithm>
#include <optional>
#include <set>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/engine/words/waiting_traffic.h"
#include "desktop/stores/mail/mail_overview.h"

namespace tandrel::desktop {

// Lists what the station still has to send, takes items back, and judges what a radio stop does to
// outgoing rows. waitingTraffic serves a cached scan of history rows, file transfers and, when
// asked, letters, and its items are what the cancel methods accept. cancelWaiting lets
// cancelWaitingNow act and then records the outcome under the item's key. Both the scan and
// cancelNote read that record, so a recorded cancel raises waitingRevision to make the cached
// lists stale. cancelAllWaiting joins the scan, a station filter and the batch cancel.
bool EngineController::cancellable(DeliveryState state) { return delivery_cancellable(state); }

// Wider than cancellable: it also takes in rows that are on the air or with the link, which are
// still unfinished but can no longer be taken back.
bool EngineController::stillGoing(DeliveryState state) {
  return cancellable(state) || state == DeliveryState::transmitting || state == DeliveryState::in_flight;
}

// Gives the stop outcome as a code: 0 leaves the row alone, 1 is a row still queued or waiting, 2
// one already on its way, 3 one that awaits an acknowledgement and 4 one delivered in part. A held
// row is 3 when it awaits a verified acknowledgement and 2 otherwise.
int EngineController::stopOutcomeForState(const SlotMessage& row, bool verifiedAwaitingAck) {
  const ConversationMessage& m = row.message;
  if (m.incoming) return 0;
  switch (m.delivery) {
    case DeliveryState::queued:
    case DeliveryState::waiting: return 1;
    case DeliveryState::transmitting:
    case DeliveryState::in_flight: return 2;
    case DeliveryState::sent:
      return verifiedAwaitingAck || (m.ax_delivery_mode == std::uint8_t{2} && m.ax_delivery_state == std::uint8_t{2})
                 ? 3
                 : 0;
    case DeliveryState::partly_delivered: return 4;
    case DeliveryState::held: return verifiedAwaitingAck ? 3 : 2;
    default: return 0;
  }
}

int EngineController::stopOutcomeFor(const std::string& id, const SlotMessage& row) const {
  // Rows of earlier runs are never touched.
  if (runIdPrefix.empty() || id.rfind(runIdPrefix, 0) != 0) return 0;
  return stopOutcomeForState(row, hxVerifiedRows.count(id) != 0);
}

int EngineController::messagesAStopWouldFail() const {
  if (!running() || runIdPrefix.empty()) return 0;
  int count = 0;
  for (const auto& [id, row] : historyRows) {
    // Just outcomes 1 and 2 count as failures, so rows that merely await an acknowledgement or are
    // partly delivered do not raise the number.
    const int outcome = stopOutcomeFor(id, row);
    if (outcome == 1 || outcome == 2) ++count;
  }
  return count;
}

namespace {

// Upper bound for remembered cancel outcomes. cancelWaiting erases entries from the front of the
// container until the count fits.
constexpr std::size_t kWaitingCancelOutcomeLimit = 256;

// A missing destination becomes an empty string, and a present one is trimmed and put in upper
// case, the form that file and letter rows use too.
QString waitingText(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text).trimmed().toUpper() : QString();
}

}  // namespace

// Tells whether a frame of this request has already been keyed, which the delivery state alone may
// not show. A row without a request id, or a radio whose primary is not AX1200, gives false.
bool EngineController::axRequestKeyed(const ConversationMessage& row) const {
  if (row.transport_kind != transport::LinkTransportKind::ax25 || row.client_request_id == 0) return false;
  const Ax1200RadioRuntime* ax = primaryKind() == 2 ? axRuntime() : nullptr;
  return ax && ax->session().request_frame_keyed(row.client_request_id);
}

std::vector<WaitingItem> EngineController::waitingTraffic(bool withLetters) const {
  if (!running()) return {};
  // Lists with and without letters are cached apart, so asking for one does not replace the other.
  std::optional<WaitingCache>& cache = waitingCaches[withLetters ? 1 : 0];
  const std::uint64_t mailGeneration = MailStore::writeGeneration();
  // The cached list is good only while all its keys match: pump turn, history, transfers, mail
  // store, cancel record and run. A new source for the scan needs a key here, or its changes may
  // go unseen until the pump generation moves.
  if (cache && cache->pumpTurn == pumpGeneration && cache->historyRevision == historyRevision &&
      cache->transferRevision == transferRevision && cache->mailGeneration == mailGeneration &&
      cache->waitingRevision == waitingRevision && cache->runPrefix == runIdPrefix) {
    return cache->items;
  }
  // Braced initialisers are evaluated from left to right, so the revisions are read before the
  // scan runs.
  cache = WaitingCache{pumpGeneration,  historyRevision, transferRevision, mailGeneration,
                       waitingRevision, runIdPrefix,     scanWaitingTraffic(withLetters)};
  return cache->items;
}

std::vector<WaitingItem> EngineController::scanWaitingTraffic(bool withLetters) const {
  std::vector<WaitingItem> items;
  const QString run = QString::fromStdString(runIdPrefix);
  // Tells whether the primary radio offers a route by which cancelMessage could take a row back.
  // Without one, rows are still listed but mostly not as cancellable.
  const bool takeBack = primaryKind() == 2 ? (axRuntime() != nullptr || impl_->primaryHxSession != nullptr)
                                           : (impl_->primaryHxSession != nullptr || (primaryKind() == 1 && engine()));
  std::set<std::string> heldRows;
  for (const HeldTurnRequest& held : heldTurnRequests) heldRows.insert(held.rowId);

  // Worded once per scan.
  const QString alreadySent = tr("Already sent");
  const QString sendingAgain = tr("No answer yet, sending again");
  const QString waitingToTransmit = tr("Waiting to transmit");
  const QString waitingForChannel = tr("Waiting for a clear channel");
  std::optional<std::vector<std::string>> changed;
  // With a known earlier revision just the changed rows are examined. If 3 of 10000 rows changed,
  // that means 3 lookups. When no change list is available, the set is rebuilt from the message
  // cache.
  if (waitingCandidatesRevision) changed = historyChangesSince(*waitingCandidatesRevision);
  if (changed) {
    for (const std::string& id : *changed) {
      const auto it = historyRows.find(id);
      // A changed row is added or removed according to its present state, so one that was deleted
      // or has finished leaves the set.
      if (it != historyRows.end() && stillGoing(it->second.message.delivery)) {
        waitingCandidates.insert(id);
      } else {
        waitingCandidates.erase(id);
      }
    }
  } else {
    // The message cache's keys say which rows may wait: a walk over one small
    // array instead of every row of the map.
    waitingCandidates.clear();
    (void)messages();
    // The call above discards its result; it is made for its effect on messagesCache, which this
    // loop walks.
    for (const MessageList::Entry& entry : messagesCache.order) {
      const CachedRow& cached = cachedRowAt(entry);
      if ((cached.keys.flags & CachedRowKeys::kWaiting) != 0) waitingCandidates.insert(cached.id());
    }
  }
  waitingCandidatesRevision = historyRevision;
  // The candidate set is a first sieve. Row existence and delivery state are checked again here,
  // since the cached flags decide nothing about what is finally listed.
  for (const std::string& id : waitingCandidates) {
    const auto found = historyRows.find(id);
    if (found == historyRows.end()) continue;
    const ConversationMessage& m = found->second.message;
    if (!stillGoing(m.delivery)) continue;
    // Incoming, automatic and carried rows are not the operator's own sending, so they are not
    // offered for taking back.
    if (m.incoming || m.automatic || m.role == MessageRole::carried || m.role == MessageRole::automatic) continue;
    if (m.transport_kind == transport::LinkTransportKind::ax25 && m.filename && m.ax_presentation == std::uint8_t{4}) {
      continue;
    }
    bool withLink = false;
    if (m.delivery == DeliveryState::transmitting || m.delivery == DeliveryState::in_flight) {
      withLink = true;
    } else {
      // A row can still read as waiting after its AX.25 frame has been keyed. Asking the session
      // keeps such a row from being shown as cancellable.
      withLink = axRequestKeyed(m);
    }
    WaitingItem item;
    item.kind = m.command != DirectedCommand::None ? WaitingKind::Request : WaitingKind::Message;
    item.key = QString::fromStdString(id);
    item.station = waitingText(m.dest);
    // The order matters: a row with the link says so whatever its detail text holds, and a held
    // row is being repeated. The link's own detail comes before the two general texts.
    if (withLink) {
      item.status = alreadySent;
    } else if (m.delivery == DeliveryState::held) {
      item.status = sendingAgain;
    } else if (!m.delivery_detail.empty()) {
      item.status = QString::fromStdString(m.delivery_detail);
    } else if (m.delivery == DeliveryState::queued) {
      item.status = waitingToTransmit;
    } else {
      item.status = waitingForChannel;
    }
    item.withLink = withLink;
    const bool heldForTurn = heldRows.count(id) != 0;
    // A request held for its turn can be taken back without the link's help. Other rows need a
    // cancel route, and an HX48 row also needs a request id, because cancel_chat finds the message
    // by it.
    item.cancellable = !withLink && (heldForTurn || (takeBack && !(m.transport_kind == transport::LinkTransportKind::hx48 &&
                                                                     m.client_request_id == 0)));
    item.runPrefix = run;
    items.push_back(std::move(item));
  }

  // The identities are loaded at the first usable file row, so a scan without files does not fetch
  // them.
  std::optional<std::set<QString>> identities;
  for (const AxTransferItem& row : waitingFileRows()) {
    // The id is the key for cancelling and for the outcome record, so a row without one could not
    // be acted on.
    if (row.id.isEmpty()) continue;
    if (!identities) {
      identities.emplace();
      for (const QString& name : mailProfileIdentities()) identities->insert(name.trimmed().toLower());
    }
    // Serving the shared folder or carrying another station's letter is the
    // station's own service, not the operator's to take back.
    if (serviceFileTransfer(row, *identities)) continue;
    WaitingItem item;
    item.kind = WaitingKind::File;
    item.key = row.id;
    item.station = row.peer.trimmed().toUpper();
    item.label = row.fileName;
    // Paused outranks the other phases. In states 0 and 1 the attempt count separates a file being
    // offered from one not offered yet. With 12 of 12 blocks confirmed the phase is
    // AwaitingConfirmation, while a total of 0 stays at Sending because it proves nothing is
    // complete.
    WaitingFilePhase phase = WaitingFilePhase::Sending;
    if (row.paused) {
      phase = WaitingFilePhase::Paused;
    } else if (row.state == 0 || row.state == 1) {
      phase = row.attempt >= 1 ? WaitingFilePhase::Offering : WaitingFilePhase::WaitingToOffer;
    } else if (row.state == 9) {
      phase = WaitingFilePhase::Retrying;
    } else if (row.totalBlocks >= 1 && row.confirmedBlocks >= row.totalBlocks) {
      phase = WaitingFilePhase::AwaitingConfirmation;
    }
    item.status = waiting_file_reason(phase, row.attempt, row.attemptLimit, row.confirmedBlocks, row.totalBlocks);
    item.cancellable = true;
    // A file can remain in the transfer list for a while after a successful cancel. It then shows
    // the cancel result, and cancelPending makes the batch cancel pass over it.
    if (const auto it = cancelOutcomes.find(item.key); it != cancelOutcomes.end() && waiting_cancel_done(it->second.first)) {
      item.status = waiting_cancel_result(it->second.first, it->second.second);
      item.cancellable = false;
      item.cancelPending = true;
    }
    item.runPrefix = run;
    items.push_back(std::move(item));
  }
  if (withLetters) appendWaitingLetters(items, run);
  return items;
}

void EngineController::appendWaitingLetters(std::vector<WaitingItem>& items, const QString& run) const {
  // Only the letters this station wrote are the operator's to give up; the
  // ones carried for others are the station's service.
  std::set<QString> identities;
  for (const QString& name : mailProfileIdentities()) identities.insert(name.trimmed().toLower());
  std::set<std::string> own;
  for (const MailMessage& letter : custodyMail()) {
    if (identities.count(letter.origin.trimmed().toLower()) != 0) own.insert(letter.id);
  }
  // Without letters of its own the station has nothing to offer here, so the custody overview is
  // not built.
  if (own.empty()) return;
  for (const MailCustodyRow& row : custodyOverview(false)) {
    if (own.count(row.id) == 0 || row.phase == mailphase::kFinished) continue;
    WaitingItem item;
    item.kind = WaitingKind::Letter;
    item.key = QString::fromStdString(row.id);
    item.station = row.recipient.trimmed().toUpper();
    item.status = mail_custody_phase_text(row);
    item.cancellable = true;
    // A letter in the standing-by phase may still be delivered by other stations, and
    // cancelWaitingNow uses this flag to choose between GivenUpHere and GivenUp.
    item.othersMayDeliver = row.phase == mailphase::kStandingBy;
    item.runPrefix = run;
    items.push_back(std::move(item));
  }
}

WaitingCancel EngineController::cancelWaitingNow(const WaitingItem& item) {
  // An item carries the prefix of the run it was listed in. After a restart its key may mean
  // something else, so it is refused; an item with an empty prefix skips this check.
  if (!item.runPrefix.isEmpty() && (item.runPrefix != QString::fromStdString(runIdPrefix) || !running())) {
    return WaitingCancel::AlreadyFinished;
  }
  if (item.kind == WaitingKind::Message || item.kind == WaitingKind::Request) {
    const std::string key = item.key.toStdString();
    // The row is looked up by key instead of keeping one pointer, because cancelMessage may change
    // the history in between.
    const auto lookUp = [this, &key]() -> const ConversationMessage* {
      const auto it = historyRows.find(key);
      return it == historyRows.end() || it->second.message.incoming ? nullptr : &it->second.message;
    };
    const ConversationMessage* m = lookUp();
    if (!m) return WaitingCancel::AlreadyFinished;
    const auto withLink = [this](const ConversationMessage& row) {
      return row.delivery == DeliveryState::transmitting || row.delivery == DeliveryState::in_flight ||
             axRequestKeyed(row);
    };
    if (withLink(*m)) return WaitingCancel::AlreadySent;
    if (!cancellable(m->delivery)) return WaitingCancel::AlreadyFinished;
    // Read before the cancel, which can change the state. A held row was already sent at least
    // once, so it ends as Cancelled and not as TakenBack.
    const bool repeating = m->delivery == DeliveryState::held;
    if (cancelMessage(item.key)) return repeating ? WaitingCancel::Cancelled : WaitingCancel::TakenBack;
    // The cancel was refused, so the row is read again to find out why: it may have vanished, gone
    // to the link or finished meanwhile.
    m = lookUp();
    if (!m) return WaitingCancel::AlreadyFinished;
    if (withLink(*m)) return WaitingCancel::AlreadySent;
    if (!cancellable(m->delivery)) return WaitingCancel::AlreadyFinished;
    // An HX48 chat with a request id that the session would not cancel is reported as already
    // sent; other refusals say that the link has it.
    const bool hxChat = impl_->primaryHxSession && m->transport_kind == transport::LinkTransportKind::hx48 &&
                        m->command == DirectedCommand::None && m->client_request_id != 0;
    return hxChat ? WaitingCancel::AlreadySent : WaitingCancel::LinkHasIt;
  }
  if (item.kind == WaitingKind::File) {
    const QString& key = item.key;
    const auto liveRow = [this, &key]() -> std::optional<AxTransferItem> {
      for (AxTransferItem& row : waitingFileRows()) {
        if (row.id == key) return row;
      }
      return std::nullopt;
    };
    const std::optional<AxTransferItem> row = liveRow();
    if (!row) return WaitingCancel::AlreadyFinished;
    // Noted before the cancel: from the first attempt, or from a state above 1, the other station
    // may know of the file. An untouched file that disappears is TakenBack, and one in state 2
    // that remains listed is Aborting.
    const bool told = row->attempt >= 1 || row->state > 1;
    if (!cancelZvkFile(item.key)) return WaitingCancel::AlreadyFinished;
    // A row that is still listed after an accepted cancel is winding down if the other side was
    // told, and otherwise counts as cancelled already.
    if (liveRow()) return told ? WaitingCancel::Aborting : WaitingCancel::Cancelled;
    return told ? WaitingCancel::Cancelled : WaitingCancel::TakenBack;
  }
  if (item.kind == WaitingKind::Letter) {
    if (!cancelCustody(item.key.toStdString())) return WaitingCancel::AlreadyFinished;
    return item.othersMayDeliver ? WaitingCancel::GivenUpHere : WaitingCancel::GivenUp;
  }
  return WaitingCancel::AlreadyFinished;
}

bool EngineController::cancelMessage(const QString& id) {
  if (!running()) return false;
  const std::string key = id.toStdString();
  // Requests held for their turn are looked for first, because they are kept in this controller's
  // own list and the sessions below are not asked about them.
  const auto held = std::find_if(heldTurnRequests.begin(), heldTurnRequests.end(),
                                 [&key](const HeldTurnRequest& h) { return h.rowId == key; });
  if (held != heldTurnRequests.end()) {
    // The raised revision makes the cached waiting lists stale, so the cancelled row leaves the
    // next scan.
    ++historyRevision;
    noteHistoryTouch(key);
    if (const auto it = historyRows.find(key); it != historyRows.end()) {
      it->second.message.delivery = DeliveryState::cancelled;
      it->second.message.delivery_detail.clear();
      if (historyStore) historyStore->upsert({it->second});
    }
    heldTurnRequests.erase(held);
    notifySnapshot();
    return true;
  }
  const auto it = historyRows.find(key);
  if (primaryKind() == 2 && axRuntime()) {
    // A request id of 0 cannot be named to the session, and a frame that has been keyed cannot be
    // recalled, so both cases are refused before the session is asked.
    if (it == historyRows.end() || it->second.message.client_request_id == 0 || axRequestKeyed(it->second.message)) {
      return false;
    }
    return axRuntime()->session().cancel_request(it->second.message.client_request_id);
  }
  if (impl_->primaryHxSession) {
    if (it == historyRows.end() || it->second.message.client_request_id == 0) return false;
    return impl_->primaryHxSession->cancel_chat(it->second.message.client_request_id);
  }
  if (primaryKind() == 1 && engine()) {
    std::string fsqId = key;
    // History keys carry the run prefix, but the FSQ engine is given ids without it. With the
    // prefix r7- the key r7-42 is cancelled as 42.
    if (!runIdPrefix.empty() && fsqId.rfind(runIdPrefix, 0) == 0) fsqId.erase(0, runIdPrefix.size());
    if (!engine()->cancel(fsqId)) return false;
    announceSnapshotAfterFsqSend();
    return true;
  }
  return false;
}

WaitingCancel EngineController::cancelWaiting(const WaitingItem& item) {
  // Checked here as well as in cancelWaitingNow, so an item from an earlier run leaves no recorded
  // outcome and does not raise the revision.
  if (!item.runPrefix.isEmpty() && (item.runPrefix != QString::fromStdString(runIdPrefix) || !running())) {
    return WaitingCancel::AlreadyFinished;
  }
  const WaitingCancel outcome = cancelWaitingNow(item);
  // Raised even when the cancel fails, because the outcome recorded below can change what the next
  // scan shows.
  ++waitingRevision;
  const auto it = cancelOutcomes.find(item.key);
  // A taken-back outcome is never overwritten by a later failure for the same key.
  if (!(it != cancelOutcomes.end() && waiting_cancel_done(it->second.first) && !waiting_cancel_done(outcome))) {
    cancelOutcomes[item.key] = {outcome, item.station};
  }
  while (cancelOutcomes.size() > kWaitingCancelOutcomeLimit) cancelOutcomes.erase(cancelOutcomes.begin());
  return outcome;
}

std::vector<std::pair<WaitingItem, WaitingCancel>> EngineController::cancelWaitingItems(
    const std::vector<WaitingItem>& items) {
  // A letter's text transfer goes with the letter: giving the letter up stops it.
  std::set<QString> letterTexts;
  for (const WaitingItem& item : items) {
    if (item.kind != WaitingKind::Letter) continue;
    const std::string letter = item.key.toStdString();
    for (const auto& [key, sending] : mailService().sendingMailBodies()) {
      // Text transfers that have no row id yet cannot match a listed file, so they are left out.
      if (sending.letterId == letter && !sending.rowId.isEmpty()) letterTexts.insert(sending.rowId);
    }
  }
  std::vector<WaitingItem> kept;
  std::set<std::pair<int, QString>> seen;
  for (const WaitingItem& item : items) {
    if (!item.cancellable || item.cancelPending) continue;
    if (item.kind == WaitingKind::File && letterTexts.count(item.key) != 0) continue;
    // The kind is part of the key, so a file and a message with equal ids are both kept while a
    // repeated item is cancelled once.
    if (!seen.insert({static_cast<int>(item.kind), item.key}).second) continue;
    kept.push_back(item);
  }
  // Letters go first, then files, then messages and requests. The stable sort keeps the caller's
  // order within each group.
  const auto rank = [](WaitingKind kind) { return kind == WaitingKind::Letter ? 0 : kind == WaitingKind::File ? 1 : 2; };
  std::stable_sort(kept.begin(), kept.end(),
                   [&rank](const WaitingItem& a, const WaitingItem& b) { return rank(a.kind) < rank(b.kind); });
  std::vector<std::pair<WaitingItem, WaitingCancel>> outcomes;
  for (const WaitingItem& item : kept) outcomes.emplace_back(item, cancelWaiting(item));
  // One notification covers the whole batch, and a batch in which nothing was tried sends none
  // from here.
  if (!outcomes.empty()) notifySnapshot();
  return outcomes;
}

int EngineController::cancelAllWaiting(const QString& station) {
  const QString wanted = station.trimmed();
  std::vector<WaitingItem> items = waitingTraffic(true);
  // An empty or blank station means no filter, so the whole list including letters is cancelled. A
  // given name is matched in full, ignoring case.
  if (!wanted.isEmpty()) {
    std::erase_if(items, [&wanted](const WaitingItem& item) {
      return item.station.compare(wanted, Qt::CaseInsensitive) != 0;
    });
  }
  int taken = 0;
  // Counts the cancels that waiting_cancel_done accepts, not the attempts, so the result can be
  // lower than the number of items listed.
  for (const auto& [item, outcome] : cancelWaitingItems(items)) taken += waiting_cancel_done(outcome) ? 1 : 0;
  return taken;
}

QString EngineController::cancelNote(const QString& key) const {
  const auto it = cancelOutcomes.find(key);
  if (it == cancelOutcomes.end()) return {};
  WaitingCancel outcome = it->second.first;
  // An abort needs time on the link. Once the file's row has gone the note reads Cancelled, worked
  // out at each call without altering the stored outcome.
  if (outcome == WaitingCancel::Aborting) {
    const auto rows = waitingFileRows();
    const bool stillGoing =
        std::any_of(rows.begin(), rows.end(), [&key](const AxTransferItem& row) { return row.id == key; });
    if (!stillGoing) outcome = WaitingCancel::Cancelled;
  }
  return waiting_cancel_result(outcome, it->second.second);
}

// False covers both a key with no recorded cancel and one whose cancel did not succeed.
bool EngineController::cancelTakenBack(const QString& key) const {
  const auto it = cancelOutcomes.find(key);
  return it != cancelOutcomes.end() && waiting_cancel_done(it->second.first);
}

// Drops both kinds of traffic that the primary HX48 session still has pending, its station actions
// and its chat, so neither goes out after a transmitter stop. The chat is discarded with a reason
// text.
void EngineController::cancelHxDeferredTransmissions() {
  if (!impl_->primaryHxSession) return;
  impl_->primaryHxSession->cancel_pending_station_actions();
  impl_->primaryHxSession->discard_pending_chat("transmitter stopped before air.");
}

// Does the same for the companion's session, kept apart so that one HX48 session can be emptied
// without touching the other.
void EngineController::cancelCompanionHxDeferredTransmissions() {
  if (!impl_->companionHxSession) return;
  impl_->companionHxSession->cancel_pending_station_actions();
  impl_->companionHxSession->discard_pending_chat("transmitter stopped before air.");
}

}  // namespace tandrel::desktop
