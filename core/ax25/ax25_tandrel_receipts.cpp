// Delivery receipts over AX.25: one TDN2 packet of type 27 per receipt, sent
// only to a station known to take receipts; held while that is not known yet
// and a capability question is out. Receipts heard here are queued for the
// host.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/services/zvk_file_protocol.h"

namespace tandrel::transport::ax25 {

namespace {

// The same feature flag that capability_record_from_tdn2 turns into record bit 0x0001.
constexpr std::uint32_t kReceiptCapability = 1u << 17;
constexpr std::size_t kPendingReceiptLimit = 32;
constexpr std::size_t kReceiptObservationLimit = 128;
// One nanosecond short of 600 s. Because the age test uses <=, a receipt held for exactly 600 s is
// already dropped.
constexpr auto kPendingReceiptLife = std::chrono::nanoseconds(599'999'999'999);

bool takes_receipts(const Tdn2Capabilities& c) { return (c.features & kReceiptCapability) != 0; }

}  // namespace

// Sends a receipt at once when the station is known to take them or a relay route exists, and
// holds it when neither is known. The result not_now means a later try may work, so the functions
// below keep such a receipt; invalid and not_taken are final.
Ax25ReceiptResult Ax25TandrelEndpoint::Impl::submit_zvk_receipt(const std::string& station, const ZvkReceipt& receipt,
                                                                const std::string& route) {
  const std::string lowered = lower_copy(station);
  // A receipt goes to one station, so broadcast and group names are refused before the address is
  // parsed.
  if (lowered.empty() || lowered == "allcall" || valid_tdn2_group_name(lowered)) return Ax25ReceiptResult::invalid;
  const auto canonical = canonical_ax25_address(lowered);
  if (!canonical || equals_ci(*canonical, own_address) || equals_ci(lowered, config.local_callsign) ||
      !zvk_receipt_valid(receipt)) {
    return Ax25ReceiptResult::invalid;
  }
  const std::string& s = *canonical;
  const auto caps = current_peer_capabilities(s);
  if (caps && !takes_receipts(*caps)) return Ax25ReceiptResult::not_taken;
  // A route given by the caller wins over the one learned from relayed traffic.
  const std::string via = !route.empty() ? route : relay_return_route(s);

  // With a relay route the receipt is sent even if the capabilities are unknown; holding is for
  // stations without a route.
  if (!caps && via.empty()) {
    if (pending_receipts.size() >= kPendingReceiptLimit) return Ax25ReceiptResult::not_now;
    // One question per station serves every receipt held for it.
    if (questions.count(s) == 0 && !request_capability_packet(s, {}, true)) return Ax25ReceiptResult::not_now;
    // A held receipt also reports queued to the caller. Its age runs from this service_time.
    pending_receipts.push_back(PendingReceipt{s, receipt, route, service_time});
    return Ax25ReceiptResult::queued;
  }

  const std::vector<std::uint8_t> payload = encode_zvk_receipt(receipt);
  Tdn2PacketView p;
  p.type = static_cast<Tdn2PacketType>(27);
  // Two copies of one receipt carry the same first id, so that a receiver
  // can tell a repeat from a new receipt.
  std::uint32_t first = static_cast<std::uint32_t>(splitmix_f(zvk_crc32c(payload)));
  if (first == 0) first = 1;
  // Wraps from 0xFFFFFFFF to 1, so 0 is not used as an object id.
  receipt_sequence = receipt_sequence == 0xFFFFFFFFu ? 1 : receipt_sequence + 1;
  p.session_id = first;
  p.object_id = receipt_sequence;
  // The packet views this local vector, which must therefore live until the enqueue call below.
  p.payload = payload;
  if (!via.empty()) {
    p.flags = kTdn2FlagGroup;
    // Through a relay the frame itself goes to the relay, so the final station has to be named
    // inside the packet, where process_relay reads it.
    p.group = s;
  }
  // This same amount is refunded if the queue refuses.
  const std::uint64_t bytes = payload.size() + s.size();
  if (!charge_automatic(bytes, AutomaticTxClass::answer)) return Ax25ReceiptResult::not_now;
  TokenContext context;
  context.kind = kTokenControl;
  context.destination = s;
  context.message_id = p.object_id;
  const bool queued = via.empty() ? enqueue_tdn2(p, kPriorityControl, std::move(context))
                                  : enqueue_tdn2_via_relay(p, via, kPriorityControl, std::move(context));
  if (!queued) {
    refund_automatic(bytes, AutomaticTxClass::answer);
    return Ax25ReceiptResult::not_now;
  }
  return Ax25ReceiptResult::queued;
}

void Ax25TandrelEndpoint::Impl::release_pending_receipts(std::string_view station) {
  const std::string s = lower_copy(station);
  std::deque<PendingReceipt> held;
  // Taken out before the loop, because submit_zvk_receipt may append to pending_receipts while the
  // held ones are being walked.
  held.swap(pending_receipts);
  std::deque<PendingReceipt> kept;
  for (PendingReceipt& r : held) {
    if (r.peer != s) {
      kept.push_back(std::move(r));
      continue;
    }
    const auto peer = peers.find(s);
    // Once the station's answer is in, receipts it does not take, or whose capabilities have
    // expired again, are dropped here and not held further.
    if (peer == peers.end() || peer->second.expires_at <= service_time || !takes_receipts(peer->second.capabilities)) {
      continue;
    }
    // A receipt that is kept retains its queued_at, so retries do not lengthen its life.
    if (submit_zvk_receipt(r.peer, r.receipt, r.route) == Ax25ReceiptResult::not_now) kept.push_back(std::move(r));
  }
  // Anything held meanwhile goes after the receipts already waiting.
  for (PendingReceipt& r : pending_receipts) kept.push_back(std::move(r));
  pending_receipts = std::move(kept);
}

void Ax25TandrelEndpoint::Impl::service_pending_receipts(SteadyTime now) {
  // Runs every pass; with nothing held it builds no queues.
  if (pending_receipts.empty()) return;
  std::deque<PendingReceipt> held;
  held.swap(pending_receipts);
  std::deque<PendingReceipt> kept;
  for (PendingReceipt& r : held) {
    const auto caps = current_peer_capabilities(r.peer);
    // Unknown capabilities keep the receipt waiting; known ones without receipt support let it go.
    // Either way the age limit below has the last word.
    bool waiting = !caps;
    if (caps && takes_receipts(*caps)) {
      waiting = submit_zvk_receipt(r.peer, r.receipt, r.route) == Ax25ReceiptResult::not_now;
    }
    if (waiting && now - r.queued_at <= kPendingReceiptLife) kept.push_back(std::move(r));
  }
  for (PendingReceipt& r : pending_receipts) kept.push_back(std::move(r));
  pending_receipts = std::move(kept);
}

void Ax25TandrelEndpoint::Impl::drop_pending_receipts(std::string_view station) {
  // Nothing is reported for the receipts removed, although their submission was answered with
  // queued.
  std::erase_if(pending_receipts, [&](const PendingReceipt& r) { return equals_ci(r.peer, station); });
}

bool Ax25TandrelEndpoint::Impl::receipts_wait_for(std::string_view station) const {
  return std::any_of(pending_receipts.begin(), pending_receipts.end(),
                     [&](const PendingReceipt& r) { return equals_ci(r.peer, station); });
}

void Ax25TandrelEndpoint::Impl::process_zvk_receipt(const Ax25Candidate& c) {
  if (c.source.empty()) return;
  const auto receipt = decode_zvk_receipt(c.payload);
  // Receipts that do not decode or fail the check are ignored without a counter or a monitor
  // notice.
  if (!receipt || !zvk_receipt_valid(*receipt)) return;
  // When the host does not keep up, the oldest observation is dropped and counted.
  if (receipt_observations.size() >= kReceiptObservationLimit) {
    receipt_observations.pop_front();
    ++receipt_observations_dropped;
  }
  Ax25ReceiptObservation o;
  // The sender is the station the packet came from, while station below is the addressee written
  // in the receipt; the two can differ.
  o.sender = lower_copy(c.source);
  o.kind = receipt->kind;
  o.station = receipt->addressee;
  o.message_id = receipt->message_id;
  o.digest = receipt->digest;
  o.minute = receipt->receipted_at_min;
  receipt_observations.push_back(std::move(o));
}

// ---- public members ----

Ax25ReceiptResult Ax25TandrelEndpoint::submit_zvk_receipt(const std::string& station, const ZvkReceipt& receipt) {
  // The receipt calls take no mutex and rely on running on the pump thread.
  impl_->check_pump_thread();
  return impl_->submit_zvk_receipt(station, receipt, {});
}

bool Ax25TandrelEndpoint::poll_receipt_observation(Ax25ReceiptObservation& out) {
  impl_->check_pump_thread();
  // On an empty queue the caller's object is left untouched.
  if (impl_->receipt_observations.empty()) return false;
  out = std::move(impl_->receipt_observations.front());
  impl_->receipt_observations.pop_front();
  return true;
}

}  // namespace tandrel::transport::ax25
