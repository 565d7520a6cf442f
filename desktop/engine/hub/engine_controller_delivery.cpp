// What happens to a row after it is written: AX.25 delivery events,
// receipts from the destination, the first relay heard carrying a routed
// FSQ message; the questions waiting for an answer and the receipts this
// station sends for relayed messages addressed to it.

#include <QString>

#include <algorithm>
#include <cmath>

#include "core/fsq/fsq_mode.h"
#include "core/runtimes/radio_technology.h"
#include "core/services/zvk_receipt_protocol.h"
#include "core/station/inbound_message_adapt.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/hub/engine_history_outcomes.h"
#include "desktop/engine/words/ax1200_wording.h"

namespace tandrel::desktop {

namespace {

// Shared by applyReceipt and applyFsqCarry. A row past this age can neither be marked nor make a
// match ambiguous, but one already marked still blocks the match at whatever age.
constexpr std::int64_t kDeliveryEvidenceMaxAgeS = 3600;

// Folds byte by byte with std::tolower, as deliveryCallEqual does, so names that compare equal
// there also hash to equal keys. The unsigned char parameter matters: a negative char passed to
// std::tolower is undefined behaviour.
std::string deliveryLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Station names compare without regard to case; an empty name never equals.
bool deliveryCallEqual(std::string_view a, std::string_view b) {
  // The size test also keeps the index into b within bounds in the loop below.
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Wall-clock time, because it is compared with row timestamps; question deadlines use the steady
// clock instead. The cast brings the platform's own clock tick to nanoseconds.
WallTime deliveryWallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// In the future, or at most an hour old.
bool deliveryEvidenceFresh(const WallTime& rowTime, const WallTime& now) {
  // The bound itself still counts: a row stamped 10:00:00 is accepted up to and including
  // 11:00:00.
  return rowTime >= now - std::chrono::seconds(kDeliveryEvidenceMaxAgeS);
}

// Digest over the raw bytes of the body. maybeSendReceipt digests a received body with this same
// function, so one changed byte, even in letter case or spacing, leaves a receipt not fitting its
// row.
std::uint32_t deliveryBodyDigest(const std::string& body) {
  return transport::zvk_receipt_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

QString deliveryRelayText(const std::string& route) { return QString::fromStdString(route); }

// Look-up keys: equal names (ignoring case) and equal texts give equal keys,
// so a row whose key differs cannot match; one whose key is equal is still
// tested in full.
std::uint64_t deliveryKey(std::string_view text) { return std::hash<std::string_view>{}(text); }
// Folding comes before hashing, since a hash taken of the name as written would file "Abc" and
// "abc" apart. std::hash values need not agree between program runs, so these keys serve look-ups
// in memory and must not be stored.
std::uint64_t deliveryNameKey(std::string_view name) { return deliveryKey(deliveryLower(name)); }
// The relay and addressee are folded but the text is hashed as it stands, matching the comparison
// in applyFsqCarry, where names ignore case and the text must be identical.
std::uint64_t deliveryCarryKey(std::string_view relay, std::string_view dest, std::string_view text) {
  std::uint64_t key = deliveryNameKey(relay);
  for (const std::uint64_t part : {deliveryNameKey(dest), deliveryKey(text)}) {
    // The running key is shifted into each step, so the order of the parts counts: relay A with
    // addressee B does not simply give the key of relay B with addressee A.
    key ^= part + 0x9e3779b97f4a7c15ull + (key << 6) + (key >> 2);
  }
  return key;
}

// The message id a receipt names this row by: its AX.25 wire id on AX.25,
// else its file name.
std::optional<std::string> deliveryReceiptWire(const ConversationMessage& m) {
  // Both ids are needed to build a wire id. An AX.25 row that lacks either falls back to its file
  // name, and a row without a file name has no id at all and can be named by digest alone.
  if (m.transport_kind == transport::LinkTransportKind::ax25 && m.ax_session_id && m.ax_object_id) {
    return transport::ax_wire_message_id(*m.ax_session_id, *m.ax_object_id);
  }
  return m.filename;
}

// Whether a receipt from `station` on `bearer` names this row.
bool deliveryReceiptFits(const ConversationMessage& m, const std::string& station,
                         const transport::ZvkReceipt& receipt, transport::LinkTransportKind bearer) {
  // Only this station's own plain rows on the bearer that brought the receipt can be confirmed by
  // it.
  if (m.incoming || m.transport_kind != bearer || m.role != MessageRole::none) return false;
  if (!m.dest || !deliveryCallEqual(*m.dest, station)) return false;
  // With an id, the id must match and the digest is a second check, skipped when it is 0. Without
  // an id the digest alone decides, so there a digest of 0 fits nothing.
  if (!receipt.message_id.empty()) {
    const std::optional<std::string> wire = deliveryReceiptWire(m);
    if (!wire || !deliveryCallEqual(*wire, receipt.message_id)) return false;
    return receipt.digest == 0 || receipt.digest == deliveryBodyDigest(m.body);
  }
  return receipt.digest != 0 && receipt.digest == deliveryBodyDigest(m.body);
}

// What the first relay of a routed FSQ row sends on: its name, and the
// addressee and text of the retransmission.
struct DeliveryCarry {
  std::string relay;
  std::string dest;
  std::string text;
};
// Works out from the stored row what its first relay should be heard sending. cachedRowKeys files
// the row under this result and applyFsqCarry compares it with what was heard, so both must keep
// using this one function.
std::optional<DeliveryCarry> deliveryExpectedCarry(const ConversationMessage& m) {
  if (m.incoming || m.role != MessageRole::none || m.transport_kind != transport::LinkTransportKind::fsq) return {};
  // Progress 0 means that the row is not followed; applyFsqCarry moves 1 to 2 once the relay is
  // heard. Without a route or an addressee there is no retransmission to predict.
  if (m.relay_progress == 0 || !m.relay_via || m.relay_via->empty() || !m.dest) return {};
  const MessageRoute route = MessageRoute::from_wire(*m.relay_via);
  if (route.hops.empty()) return {};
  DeliveryCarry carry;
  // The call fills carry.dest and carry.text through its last two arguments. An empty text is
  // refused as well, as it would give nothing to tell one message from another by.
  if (!expected_first_hop_retransmission(route.hops, *m.dest, m.command, m.body, m.filename, carry.dest, carry.text) ||
      carry.text.empty()) {
    return {};
  }
  // Only the first hop is watched for; what later relays send is not compared with this row.
  carry.relay = route.hops.front();
  return carry;
}

// Calls the free function of the wording header. Inside the member
// EngineController::ax1200FailureText the same unqualified name would find the member itself and
// recurse, so that member goes through this helper.
QString deliveryFailureText(transport::ax25::Ax25FailureReason reason) { return ax1200FailureText(reason); }

// An empty result means that the reason has no route wording, and applyAxDelivery then moves on to
// its next source of text. The default-constructed QDateTime is an invalid one, so no time is
// handed over.
QString deliveryRouteFailureText(transport::ax25::Ax25FailureReason reason, const QString& relay) {
  return ax1200RouteFailureText(reason, relay, QDateTime());
}

// The question commands and the noun of their no-answer notice.
const char* questionNoun(DirectedCommand command) {
  // The strings are only marked for translation here; expireQuestions passes the result through
  // tr(). The context given to the macro must stay the class name, or tr() would not find the
  // entries. A command added to isQuestionCommand needs a case here, or its notice just says
  // "question".
  switch (static_cast<std::uint32_t>(command)) {
    case 1: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "signal report request");
    case 2: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "repeat request");
    case 4: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "QTH request");
    case 5: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "QTC request");
    case 6: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "alert");
    case 12: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "software question");
    case 14: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "heard-list request");
    case 17: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "wake request");
    default: return QT_TRANSLATE_NOOP("tandrel::desktop::EngineController", "question");
  }
}

// One figure for both the charge and the refund in maybeSendReceipt: if the two differed, a failed
// send would leave the budget too low or too high.
std::chrono::milliseconds receiptAirtime(transport::LinkTransportKind kind) {
  return kind == transport::LinkTransportKind::ax25 ? std::chrono::milliseconds(1500)
                                                    : std::chrono::milliseconds(12000);
}

bool isQuestionCommand(DirectedCommand command) {
  const auto value = static_cast<std::uint32_t>(command);
  // Each set bit of the mask is a command value: 1, 2, 4, 5, 6, 12, 14 and 17, the same values as
  // the cases of questionNoun. For 14, 0x25076 >> 14 is 9, whose low bit is 1, so it is a
  // question; for 3 the low bit is 0. The range test comes first because shifting a 32-bit value
  // by 32 or more is undefined.
  return value < 32 && ((0x25076u >> value) & 1u) != 0;
}

}  // namespace

QString EngineController::ax1200FailureText(transport::ax25::Ax25FailureReason reason) {
  return deliveryFailureText(reason);
}

// --- Delivery updates ---

void EngineController::applyAxDelivery(const transport::ax25::Ax25DeliveryEvent& event) {
  using S = transport::ax25::Ax25DeliveryState;
  const bool final = event.state == S::delivered || event.state == S::failed || event.state == S::cancelled;
  // Done before the row look-up, because a served transfer has to be finished even when its
  // request has no history row and the function returns just below.
  if (final) finishServedLibraryTransfer(event.request_id, event.state == S::delivered, 0, QStringLiteral("ax1200"));
  const auto mapped = axRequestRows.find(event.request_id);
  if (mapped == axRequestRows.end()) return;
  const auto found = historyRows.find(mapped->second);
  if (found == historyRows.end()) return;
  // The changes are made on a copy and reach the history through upsertAxMessage at the end; the
  // stored row stays as it was until then.
  SlotMessage copy = found->second;
  ConversationMessage& m = copy.message;
  m.delivery = genericDeliveryState(event.state);
  m.ax_delivery_state = static_cast<std::uint8_t>(event.state);
  m.ax_session_id = event.session_id;
  m.ax_object_id = event.object_id;
  m.ax_acknowledged_units = event.acknowledged_units;
  m.ax_total_units = event.total_units;
  m.ax_retries = event.retries;
  m.ax_retries_known = true;
  m.ax_progress_units = event.transfer_value;
  m.ax_progress_bytes = event.retry_count;
  m.file_rate_bps = event.file_rate_bps;
  // The reason follows the latest event: one that carries no reason clears what an earlier event
  // left, so a request that recovers does not keep an old failure.
  if (event.reason != transport::ax25::Ax25FailureReason::none) {
    m.ax_failure_reason = static_cast<std::uint8_t>(event.reason);
  } else {
    m.ax_failure_reason.reset();
  }
  const QString route = deliveryRelayText(m.relay_via.value_or(std::string()));
  QString detail;
  // The first source that has something to say wins: a relay check in progress, then a failure
  // worded with the route, then the event's own text, then the general wording of the reason.
  if (event.relay_checking) {
    detail = tr("Checking whether %1 relays for others...").arg(route);
  } else if (const QString routeText = deliveryRouteFailureText(event.reason, route); !routeText.isEmpty()) {
    detail = routeText;
  } else if (!event.text.empty()) {
    detail = QString::fromStdString(event.text);
  } else {
    detail = deliveryFailureText(event.reason);
  }
  m.delivery_detail = detail.toStdString();
  // For a file row the body is the line shown in the chat, so it is rewritten when the transfer
  // ends. States that are not final leave it alone.
  if (m.filename) {
    const QString name = QString::fromStdString(*m.filename);
    if (event.state == S::delivered) m.body = tr("Sent file: %1").arg(name).toStdString();
    if (event.state == S::cancelled) m.body = tr("Cancelled file: %1").arg(name).toStdString();
    if (event.state == S::failed) m.body = tr("File failed: %1").arg(name).toStdString();
  }
  // The paused mark and the staged file are let go only at a final state, since the request is
  // still running before that. The path is read from m, so this has to precede the move below.
  if (final) fileTransfers_.pausedAxRequests.erase(event.request_id);
  if (final && m.local_file_path) retireStagedFile(QString::fromStdString(*m.local_file_path));
  // m refers into copy, so it must not be read after this move.
  upsertAxMessage(std::move(copy), false);
}

// Computes the keys a history row is filed under for applyReceipt and applyFsqCarry. It has to
// cover each row that deliveryReceiptFits or deliveryExpectedCarry would accept: a row left out
// here is never offered to those tests, and its receipt or carry is lost without a sign.
EngineController::CachedRowKeys EngineController::cachedRowKeys(const ConversationMessage& m) {
  CachedRowKeys keys;
  if (stillGoing(m.delivery)) keys.flags |= CachedRowKeys::kWaiting;
  if (m.delivery_detail.rfind("No answer", 0) == 0) keys.flags |= CachedRowKeys::kUnanswered;
  // The same rows that deliveryReceiptFits and deliveryExpectedCarry turn away, so they keep only
  // the two state flags and get no look-up keys.
  if (m.incoming || m.role != MessageRole::none) return keys;
  keys.flags |= CachedRowKeys::receiptKind(m.transport_kind);
  // A missing addressee is hashed as an empty name. That does no harm, because the full test
  // rejects a row without one.
  keys.dest = deliveryNameKey(m.dest.value_or(std::string()));
  keys.bodyDigest = deliveryBodyDigest(m.body);
  if (const std::optional<std::string> wire = deliveryReceiptWire(m)) {
    keys.flags |= CachedRowKeys::kWire;
    keys.wire = deliveryNameKey(*wire);
  }
  if (const std::optional<DeliveryCarry> carry = deliveryExpectedCarry(m)) {
    keys.flags |= CachedRowKeys::kCarry;
    keys.carry = deliveryCarryKey(carry->relay, carry->dest, carry->text);
  }
  return keys;
}

// Marks the one sent row that a receipt from its destination confirms. The receipt is turned into
// the same keys cachedRowKeys gives rows, the index offers the candidates, and a change is made
// only when exactly one recent row fits and none that fits is confirmed already.
void EngineController::applyReceipt(const std::string& station, const transport::ZvkReceipt& receipt,
                                    transport::LinkTransportKind bearer) {
  // The receipt must name this station as it is known on that bearer: the AX1200 endpoint for
  // AX.25, the FSQ endpoint for the others.
  const std::string own =
      endpointFor(bearer == transport::LinkTransportKind::ax25 ? ReceiveSource::ax1200 : ReceiveSource::fsq)
          .toStdString();
  if (!deliveryCallEqual(receipt.addressee, own)) return;
  if (receipt.message_id.empty() && receipt.digest == 0) return;  // names no row
  const WallTime wallNow = deliveryWallNow();
  // The rows filed under the receipt's key, from the cache brought up to
  // date; each is still tested in full.
  (void)messages();
  // Must be filled completely before the index key is taken from it below. An id selects the wire
  // index, otherwise the digest index is used.
  CachedRowKeys wanted;
  wanted.flags = CachedRowKeys::receiptKind(bearer);
  wanted.dest = deliveryNameKey(station);
  wanted.bodyDigest = receipt.digest;
  if (!receipt.message_id.empty()) {
    wanted.flags |= CachedRowKeys::kWire;
    wanted.wire = deliveryNameKey(receipt.message_id);
  }
  const std::string* first = nullptr;
  int counted = 0;
  bool alreadyApplied = false;
  const std::uint64_t key = receipt.message_id.empty() ? wanted.digestIndexKey() : wanted.wireIndexKey();
  messagesCacheByKey.forEachFiled(key, [&](const std::string& filed) {
    const auto row = historyRows.find(filed);
    // The index yields ids, so a row that is no longer in the history is passed over.
    if (row == historyRows.end()) return;
    const ConversationMessage& m = row->second.message;
    if (!deliveryReceiptFits(m, station, receipt, bearer)) return;
    // A row confirmed earlier stops the whole update, even if another row fits too. So a receipt
    // heard twice is not given to a second message with the same text.
    if (m.end_to_end == 1) {
      alreadyApplied = true;
    } else if (deliveryEvidenceFresh(m.timestamp, wallNow)) {
      // The first in id order, as a walk over the map would find it.
      const std::string& id = row->first;
      // The post-increment is tested first, so first is not dereferenced while it is still null.
      // It points at a key inside the map, which stays valid because the walk removes nothing.
      if (counted++ == 0 || id < *first) first = &id;
    }
  });
  // Two fitting rows cannot be told apart, for example the same words sent twice to one station
  // within the hour and a receipt with only a digest. Neither is marked then.
  if (counted != 1 || alreadyApplied) return;
  const std::string id = *first;
  ++historyRevision;
  noteHistoryTouch(id);
  SlotMessage copy = historyRows[id];
  // The time and the evidence are written only on the step from 0 to 1, so other values of
  // end_to_end stay as they are.
  if (copy.message.end_to_end == 0) {
    copy.message.delivered_at = wallNow;
    copy.message.end_to_end = 1;
    copy.message.delivered_evidence = RouteEvidenceKind::destination_receipt;
  }
  // The destination's own receipt is what "delivered" means: the row's state
  // says so too, so the bubble, its footer and the stored row agree. A row
  // never sent (cancelled) is not made delivered by a receipt that fits it.
  if (copy.message.delivery != DeliveryState::cancelled) copy.message.delivery = DeliveryState::delivered;
  historyRows[id] = copy;
  if (historyStore) storeHistoryRows({copy});
  notifySnapshot();
}

// Notes that the first relay was heard sending on one of this station's routed messages. It
// follows the pattern of applyReceipt: look up by key, test in full, and change a row only if it
// is the single recent match.
void EngineController::applyFsqCarry(const std::string& relay, const std::string& dest, const std::string& text) {
  if (relay.empty() || dest.empty()) return;
  const WallTime wallNow = deliveryWallNow();
  (void)messages();
  CachedRowKeys wanted;
  wanted.flags = CachedRowKeys::kCarry;
  wanted.carry = deliveryCarryKey(relay, dest, text);
  const std::string* first = nullptr;
  int counted = 0;
  bool alreadyCarried = false;
  messagesCacheByKey.forEachFiled(wanted.carryIndexKey(), [&](const std::string& filed) {
    const auto row = historyRows.find(filed);
    if (row == historyRows.end()) return;
    const ConversationMessage& m = row->second.message;
    // Worked out again from the row as it is now, since an equal key may be a chance collision of
    // hashes.
    const std::optional<DeliveryCarry> carry = deliveryExpectedCarry(m);
    if (!carry || !deliveryCallEqual(carry->relay, relay) || !deliveryCallEqual(carry->dest, dest) ||
        carry->text != text) {
      return;
    }
    const std::string& id = row->first;
    // Every row the relay was heard carrying tells its turn, whatever else
    // the carry does.
    noteTurnCarried(id, now());
    // As with receipts, a row already marked as carried stops the update, so a relay that repeats
    // itself does not mark a second row with the same text.
    if (m.relay_progress == 2) {
      alreadyCarried = true;
    } else if (deliveryEvidenceFresh(m.timestamp, wallNow)) {
      if (counted++ == 0 || id < *first) first = &id;
    }
  });
  if (counted != 1 || alreadyCarried) return;
  const std::string id = *first;
  ++historyRevision;
  noteHistoryTouch(id);
  SlotMessage copy = historyRows[id];
  // Only a row still waiting for its relay is stamped, which keeps the time and the evidence of
  // the first hearing.
  if (copy.message.relay_progress == 1) {
    copy.message.carried_at = wallNow;
    copy.message.relay_progress = 2;
    copy.message.carried_evidence = RouteEvidenceKind::relay_overheard;
  }
  historyRows[id] = copy;
  if (historyStore) storeHistoryRows({copy});
  notifySnapshot();
}

// --- Questions ---

void EngineController::noteQuestionState(const ConversationMessage& m) {
  if (m.incoming || m.role == MessageRole::automatic || m.automatic || !isQuestionCommand(m.command)) return;
  const bool ax = m.transport_kind == transport::LinkTransportKind::ax25;
  // Waits are kept for AX.25 and FSQ only; an HX48 question gets no deadline.
  if (!ax && m.transport_kind != transport::LinkTransportKind::fsq) return;
  const std::string peer = deliveryLower(m.dest.value_or(std::string()));
  // A question to everybody or to a group has no single station whose silence could be reported.
  // The empty test comes first because front() on an empty string is undefined.
  if (peer.empty() || peer == "allcall" || peer == "cqcqcq" || peer.front() == '@' || m.group_thread) return;
  // A question that failed, was cancelled or already has an action status no longer waits, so no
  // notice of a missing answer follows.
  if (m.delivery == DeliveryState::failed || m.delivery == DeliveryState::cancelled || m.ax_action_status) {
    waitingQuestions.erase(m.id);
    return;
  }
  // The wait starts once, when the row is sent. Later updates of a waiting row do not push its
  // deadline back, and a row already marked unanswered does not start again.
  if (m.delivery != DeliveryState::sent || !unanswered_outcome_text(m).empty() || waitingQuestions.count(m.id) != 0) {
    return;
  }
  // Keeps the table bounded. The container's own order picks the entry that leaves, not its
  // deadline, and that question then gets no notice.
  if (waitingQuestions.size() >= kWaitingQuestionLimit) waitingQuestions.erase(waitingQuestions.begin());
  const bool relayed = m.relay_via && !m.relay_via->empty();
  std::int64_t waitS = 0;
  if (ax) {
    waitS = relayed ? 180 : 120;
  } else {
    double rate = 3.0;
    if (m.mode) {
      const FsqModeInfo& info = fsq_mode_info(*m.mode);
      // Both lower bounds of 1 keep the division below away from zero or tiny rates, whatever the
      // mode table holds.
      rate = std::max(1.0, info.baud * static_cast<double>(std::max<std::uint32_t>(1, info.lanes)));
    }
    // Slower modes get longer, between 120 and 600 seconds. The default rate of 3.0 gives 720 / 3
    // = 240 s, a rate of 6 gives 120 s and a rate of 1 is capped at 600 s. Doubling for a relay
    // comes after the cap, so a relayed question may wait up to 1200 s.
    double wait = std::min(600.0, std::max(120.0, 720.0 / rate));
    if (relayed) wait *= 2.0;
    waitS = static_cast<std::int64_t>(wait);
  }
  // The peer is stored in lower case because noteFsqAnswerHeard compares it with folded names.
  waitingQuestions[m.id] = WaitingQuestion{peer, now() + std::chrono::seconds(waitS)};
}

// Turns each overdue wait into an outcome on its row and a notice to the operator. A deadline
// equal to the given time counts as overdue.
void EngineController::expireQuestions(SteadyTime at) {
  for (auto it = waitingQuestions.begin(); it != waitingQuestions.end();) {
    if (it->second.deadline > at) {
      ++it;
      continue;
    }
    // Copied out before the erase, which destroys the entry they live in. The erase comes ahead of
    // the checks, so a question settled in the meantime leaves the table without a notice.
    const std::string id = it->first;
    const std::string peer = it->second.peer;
    it = waitingQuestions.erase(it);
    const auto row = historyRows.find(id);
    if (row == historyRows.end()) continue;
    const ConversationMessage& m = row->second.message;
    if (m.ax_action_status || m.delivery != DeliveryState::sent || !unanswered_outcome_text(m).empty()) continue;
    SlotMessage copy = row->second;
    const QString upper = QString::fromStdString(peer).toUpper();
    copy.message.delivery_detail = tr("No answer from %1.").arg(upper).toStdString();
    const QString noun = tr(questionNoun(copy.message.command));
    ++historyRevision;
    noteHistoryTouch(id);
    historyRows[id] = copy;
    // Kept so that a late answer can still find this row in noteFsqAnswerHeard.
    unansweredRowIds.insert(id);
    if (historyStore) storeHistoryRows({copy});
    Q_EMIT mailActivity(QString::fromStdString(peer), tr("No answer from %1 to your %2.").arg(upper, noun),
                        ServiceNoticeBrief{});
    notifySnapshot();
  }
}

// Any message to this station from the asked peer counts as the answer; its words are not
// examined. It ends the waits on that peer or, if there were none, clears the newest recent row
// already marked unanswered.
void EngineController::noteFsqAnswerHeard(const ConversationMessage& m) {
  if (!m.incoming || !addressedToThisStation(m)) return;
  const std::string sender = deliveryLower(m.source.value_or(std::string()));
  // On a relayed message the source may be the relay, so the station that wrote it is compared as
  // well.
  const std::string origin = deliveryLower(m.relayed_from.value_or(std::string()));
  bool removed = false;
  for (auto it = waitingQuestions.begin(); it != waitingQuestions.end();) {
    const std::string& peer = it->second.peer;
    if (!peer.empty() && (peer == sender || (!origin.empty() && peer == origin))) {
      it = waitingQuestions.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) return;
  // Done once per run: rows marked in an earlier run are known only from the history. From then on
  // expireQuestions adds new ones itself.
  if (!unansweredRowIdsSeeded) {
    unansweredRowIdsSeeded = true;
    (void)messages();
    for (const MessageList::Entry& entry : messagesCache.order) {
      const CachedRow& cached = cachedRowAt(entry);
      if ((cached.keys.flags & CachedRowKeys::kUnanswered) != 0) unansweredRowIds.insert(cached.id());
    }
  }
  // Half an hour, counted from the time of the question and not from when the notice was given.
  const WallTime limit = deliveryWallNow() - std::chrono::seconds(1800);
  const std::string* best = nullptr;
  WallTime bestTime{};
  for (auto it = unansweredRowIds.begin(); it != unansweredRowIds.end();) {
    const auto row = historyRows.find(*it);
    const ConversationMessage* r = row == historyRows.end() ? nullptr : &row->second.message;
    // Gone, answered or too old to be answered now: never a candidate again.
    if (r == nullptr || r->delivery_detail.size() <= 8 || r->delivery_detail.rfind("No answer", 0) != 0 ||
        r->timestamp < limit) {
      // Other elements of the set are untouched by this erase, so best, which points at one kept
      // earlier, remains valid.
      it = unansweredRowIds.erase(it);
      continue;
    }
    const std::string dest = deliveryLower(r->dest.value_or(std::string()));
    const bool fits = !r->incoming && r->transport_kind == transport::LinkTransportKind::fsq && !dest.empty() &&
                      (dest == sender || (!origin.empty() && dest == origin));
    // Ids are walked in order, so on equal times the first by id stays.
    if (fits && (best == nullptr || r->timestamp > bestTime)) {
      // Only the newest fitting question is cleared by one answer; older ones to the same station
      // keep their outcome.
      best = &*it;
      bestTime = r->timestamp;
    }
    ++it;
  }
  if (best == nullptr) return;
  const std::string id = *best;
  SlotMessage copy = historyRows[id];
  clear_unanswered_outcome(copy.message);
  ++historyRevision;
  noteHistoryTouch(id);
  historyRows[id] = copy;
  if (historyStore) storeHistoryRows({copy});
}

// --- Receipts ---

bool EngineController::receiptAirtimeCharged(transport::LinkTransportKind kind) {
  // The HX48 session charges the shared budget itself when it frames the
  // receipt; FSQ and AX.25 receipts are charged here, a rough airtime of
  // one short automatic frame on each.
  if (kind == transport::LinkTransportKind::hx48 || !txBudget) return true;
  // True means that the airtime is already spent in the budget, so a caller whose send then fails
  // has to give it back.
  if (txBudget->try_charge(transport::AutomaticTxClass::answer, receiptAirtime(kind), now())) return true;
  ++receiptBudgetRefusals;
  return false;
}

// Sends the writer of a relayed message a receipt that it reached this station. The checks run
// from the cheap to the costly, and airtime is charged only when a receipt is ready and there is
// something to send it with.
void EngineController::maybeSendReceipt(const ConversationMessage& m) {
  if (netMode || receiveOnly) return;
  using K = transport::LinkTransportKind;
  const K kind = m.transport_kind;
  // Index of the transmit permission for the bearer: 1 for AX.25, 2 for HX48, 0 for FSQ and
  // whatever else.
  const std::size_t flag = kind == K::ax25 ? 1 : kind == K::hx48 ? 2 : 0;
  if (!companionTxAllowed[flag]) return;
  const std::string own = endpointFor(kind == K::ax25 ? ReceiveSource::ax1200 : ReceiveSource::fsq).toStdString();
  if (own.empty() || !radioConfig.chatReceipts) return;
  // A message heard directly has no relayed_from and gets no receipt here.
  if (!m.incoming || !m.relayed_from || m.relayed_from->empty() || m.role != MessageRole::none) return;
  // No receipt goes to this station's own name. The addressee must be this station itself, so a
  // message to "allcall" is not receipted.
  if (deliveryCallEqual(*m.relayed_from, own) || !m.dest || !deliveryCallEqual(*m.dest, own)) return;
  const std::string origin = *m.relayed_from;
  if (receiptedMessageIds.count(m.id) != 0) return;
  transport::ZvkReceipt receipt;
  receipt.kind = 0;
  receipt.addressee = origin;
  // A file name serves as the id unless the AX.25 wire id replaces it just below. This is the same
  // choice deliveryReceiptWire makes on the sender's side, and the two must agree for the receipt
  // to find its row.
  if (m.filename) receipt.message_id = *m.filename;
  if (kind == K::ax25 && m.ax_session_id && m.ax_object_id) {
    receipt.message_id = transport::ax_wire_message_id(*m.ax_session_id, *m.ax_object_id);
  }
  receipt.digest = deliveryBodyDigest(m.body);
  // Whole minutes since the epoch of the system clock: 1,700,000,000 seconds become 28,333,333,
  // well within 32 bits.
  receipt.receipted_at_min = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (!transport::zvk_receipt_valid(receipt)) return;
  bool sent = false;
  if (kind == K::fsq) {
    // The main engine is preferred, and the companion one serves when there is none.
    FsqEngine* fsq = engine() != nullptr ? engine() : impl_->companionFsqEngine.get();
    if (fsq == nullptr) return;
    MessageRoute route;
    // The route that came with the message is used if there is one. Otherwise, when the station
    // heard is not the writer, that station becomes the single hop; when they are the same, the
    // route stays empty.
    if (m.relay_via && !m.relay_via->empty()) {
      route = MessageRoute::from_wire(*m.relay_via);
    } else if (m.source && *m.source != origin) {
      route.hops = {*m.source};
    }
    // Charged last before sending, so none of the earlier returns costs airtime.
    if (!receiptAirtimeCharged(kind)) return;
    sent = fsq->send_receipt(origin, receipt, route);
  } else if (kind == K::ax25) {
    Ax25ApplicationSession* session = nullptr;
    if (Ax1200RadioRuntime* ax = axRuntime()) {
      session = &ax->session();
    } else if (impl_->companionAx1200Runtime) {
      session = &impl_->companionAx1200Runtime->session();
    } else {
      session = axSession();
    }
    // The order matters: without a session the charge is not attempted.
    if (session == nullptr || !receiptAirtimeCharged(kind)) return;
    sent = session->submit_zvk_receipt(origin, receipt) == transport::ax25::Ax25ReceiptResult::queued;
  } else if (kind == K::hx48) {
    hx48::Hx48ServiceSession* session =
        impl_->primaryHxSession != nullptr ? impl_->primaryHxSession : impl_->companionHxSession.get();
    if (session == nullptr) return;
    // No charge here, as receiptAirtimeCharged explains for HX48.
    sent = session->submit_zvk_receipt(origin, receipt, m.relay_via.value_or(std::string()));
  } else {
    return;
  }
  // The charge is returned and the id is not remembered, so a later call for the same message may
  // try again.
  if (!sent) {
    if (kind != K::hx48 && txBudget) txBudget->refund(transport::AutomaticTxClass::answer, receiptAirtime(kind), now());
    return;
  }
  // Bounded: the air can name endless message ids; the oldest leave first.
  receiptedMessageIds.insert(m.id);
  // The set answers whether an id was receipted and the queue remembers the order; both must
  // change together, or the trimming below would miss ids. An id trimmed away could be receipted
  // again.
  receiptedOrder.push_back(m.id);
  while (receiptedOrder.size() > kReceiptedIdLimit) {
    receiptedMessageIds.erase(receiptedOrder.front());
    receiptedOrder.pop_front();
    ++receiptedDropped;
  }
}

}  // namespace tandrel::desktop
