// Custody mail and delivery receipts carried over HX48.

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"
#include "core/services/zvk_receipt_protocol.h"
#include "core/station/callsign.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

enum class Hx48MailTreatment : std::uint8_t { free, booked, charged };

// Limits how many sent bursts are kept for withdraw_letter. Once a burst has dropped out of this
// memory its frames can still go on the air, but a letter in it can no longer be found and pulled
// back.
constexpr std::size_t kHx48MailBurstCap = 32;
// Frame size in bytes that the offer gate assumes when it estimates airtime. The gate decides
// before a frame is encoded, so the real size is not known there.
constexpr std::uint64_t kHx48LargestEnvelope = 384;

// How a mail frame meets the automatic-transmission budget: free frames are
// not charged, booked ones are counted but never held back, charged ones are
// dropped when the budget has no room.
Hx48MailTreatment hx48_mail_treatment(const transport::ZvkMailAction& action, const std::string& own) {
  using namespace transport;
  // This test comes before the message type, so it overrides the rules below: a deposit
  // acknowledgement, otherwise charged, is booked when it belongs to a charged exchange.
  if (action.charged_exchange) return Hx48MailTreatment::booked;
  const std::string own_base = callsign_base(own);
  // Compares base callsigns on both sides. An empty own base matches nothing, so headlines whose
  // origin also has an empty base are not taken for this station's own.
  auto lists_own = [&](const std::vector<ZvkMailHeadline>& lines) {
    return !own_base.empty() && std::any_of(lines.begin(), lines.end(), [&](const ZvkMailHeadline& line) {
      return callsign_base(line.origin) == own_base;
    });
  };
  return std::visit(
      [&](const auto& m) -> Hx48MailTreatment {
        using M = std::decay_t<decltype(m)>;
        // Delivering this station's own letter costs nothing, while a letter carried for somebody
        // else is counted.
        if constexpr (std::is_same_v<M, ZvkMailDeliver>) {
          return zvk_mail_origin_is(m.origin, own) ? Hx48MailTreatment::free : Hx48MailTreatment::booked;
        } else if constexpr (std::is_same_v<M, ZvkMailDeliveredNotice>) {
          return Hx48MailTreatment::booked;
        } else if constexpr (std::is_same_v<M, ZvkMailDepositAck>) {
          return Hx48MailTreatment::charged;
        } else if constexpr (std::is_same_v<M, ZvkMailAnnounce> || std::is_same_v<M, ZvkMailEnumerate>) {
          // One own headline makes the whole frame free. With four headlines of which one comes
          // from this station, the other three travel uncharged too.
          return lists_own(m.headlines) ? Hx48MailTreatment::free : Hx48MailTreatment::charged;
        } else {
          // Whatever is not named above, such as a query or a deposit, is free unless the
          // charged_exchange test has already caught it.
          return Hx48MailTreatment::free;
        }
      },
      action.message);
}

// Deliveries and deposits yield a letter id; other kinds give an empty string. The empty string
// marks a frame that must survive when a letter is withdrawn from its burst.
std::string hx48_mail_letter_id(const transport::ZvkMailMessage& message) {
  if (const auto* deliver = std::get_if<transport::ZvkMailDeliver>(&message)) return deliver->message_id;
  if (const auto* deposit = std::get_if<transport::ZvkMailDeposit>(&message)) return deposit->message_id;
  return {};
}

}  // namespace

// Multiplies by 31 and adds each byte, wrapping at 32 bits, then sets the lowest bit so the result
// is never 0, even for an empty callsign. "A" gives 65, and "B" gives 66, which becomes 67. A seed
// of 0 means "not configured" in build_mail_manager, so a derived seed has to differ from it.
std::uint32_t hx48_session_callsign_hash(const std::string& callsign) {
  std::uint32_t h = 0;
  for (const char c : callsign) h = h * 31U + static_cast<std::uint8_t>(c);
  return h | 1U;
}

// Copies the options into a new custody manager and resets the answer gate. Running it again
// replaces the manager, and with it the holdings the old one had in memory.
void Hx48ServiceSession::Impl::build_mail_manager() {
  const Hx48MailOptions& o = options.mail;
  transport::ZvkMailCustodyConfig config;
  config.station = options.callsign;
  config.schedule_jitter_ms = o.schedule_jitter_ms;
  config.announce_spacing_ms = o.announce_spacing_ms;
  config.max_attempts = o.max_attempts;
  config.answer_idle_ms = o.answer_idle_ms;
  config.confirm_idle_ms = o.confirm_idle_ms;
  config.answer_deadline_ms = o.answer_deadline_ms;
  config.retention_hours = o.retention_hours;
  config.receipt_hours = o.receipt_hours;
  config.silence_ms = o.silence_ms;
  config.acknowledged_keep_hours = o.acknowledged_keep_hours;
  config.honor_letter_expiry = o.honor_letter_expiry;
  config.accept_body_objects = o.accept_body_objects;
  config.rearm_when_addressed = o.rearm_when_addressed;
  config.announce_on_accept = o.announce_on_accept;
  config.serial_fetch = o.serial_fetch;
  config.quiet_delay_ms = o.quiet_delay_ms;
  // A configured seed wins. Otherwise the callsign supplies one, so a station gets the same seed
  // at each start, while different callsigns usually lead to different seeds.
  config.seed = o.seed != 0 ? o.seed : hx48_session_callsign_hash(options.callsign);
  config.headlines_per_announce = 4;
  config.accept_custody = o.accept_custody;
  mail = std::make_unique<transport::ZvkMailCustodyManager>(config);
  // The callback captures this, so the manager must not outlive this object, and the object must
  // stay at its address.
  mail->set_offer_gate([this](const transport::ZvkMailCustodyRecord& record, bool deposited) {
    return mail_offer_permitted(record, deposited);
  });
  const Hx48UndirectedGateOptions& g = options.undirected_answer_gate;
  // Starting from a fresh gate puts fields that are not copied below back to their defaults.
  mail_answer_gate = transport::UndirectedMailAnswerGate{};
  mail_answer_gate.enabled = g.enabled;
  mail_answer_gate.answer_jitter_ms = g.answer_jitter_ms;
  mail_answer_gate.answer_spacing_s = g.answer_spacing_s;
  mail_answer_gate.max_waiting = g.max_waiting;
  mail_answer_gate.stale_after_s = g.stale_after_s;
}

// Answers whether the budget could carry this offer; it charges nothing itself. The order matters:
// the station's own letters pass before the block and the budget are looked at, unless they were
// deposited here by somebody else. After that a block refuses, and a session without a budget
// permits.
bool Hx48ServiceSession::Impl::mail_offer_permitted(const transport::ZvkMailCustodyRecord& record, bool deposited) {
  const std::string own_base = transport::callsign_base(options.callsign);
  if (!deposited && !own_base.empty() && own_base == transport::callsign_base(record.origin)) return true;
  if (automatic_transmissions_blocked) return false;
  if (!tx_budget) return true;
  // Airtime is estimated per distinct addressee, not per letter. If A and B are already in the
  // set, a letter for C needs three envelopes' worth, while a second letter for B needs two.
  std::uint64_t addressees = offered_addressees.size();
  if (!offered_addressees.contains(record.final_recipient)) ++addressees;
  const auto needed = std::chrono::milliseconds(
      std::max<std::int64_t>(1, frame_airtime(kHx48LargestEnvelope, std::nullopt) * static_cast<std::int64_t>(addressees)));
  {
    // The sum and the limit must be read under one lock, or a charge made in between could make
    // them disagree.
    std::lock_guard lock(tx_budget->mutex);
    if (!tx_budget->automatic_unlimited &&
        tx_budget->sum_since(transport::AutomaticTxBudget::Pool::automatic, now) + needed >
            tx_budget->automatic_allowance) {
      return false;
    }
  }
  // Recorded after the budget check has passed, so a refused addressee does not raise the estimate
  // for the next letter.
  offered_addressees.insert(record.final_recipient);
  return true;
}

// Feeds a received mail frame to the manager and then services mail at once, so a reply need not
// wait for the next periodic call. build_mail_manager must have run before, since mail is used
// here without a test.
void Hx48ServiceSession::Impl::handle_mail_packet(const Packet& packet, TimePoint at) {
  const std::optional<transport::ZvkMailMessage> message = transport::decode_zvk_mail(packet.payload);
  if (!message) {
    ++stats.frames_undecodable;
    return;
  }
  std::string destination = packet.destination;
  const bool query = std::holds_alternative<transport::ZvkMailQuery>(*message);
  // A query to a subscribed group is treated like one to everybody when the option allows it.
  // Other kinds of mail keep the group name as their destination.
  if (query && thx::valid_hx48_group_name(destination) && options.undirected_answer_gate.answer_group_queries &&
      subscribed_to(destination)) {
    destination = "allcall";
  }
  // The asker is noted before the manager sees the frame, because service_zvk_mail, called below,
  // hands this list on when it takes the manager's actions.
  if (query) transport::zvk_mail_note_query(undirected_mail_askers, destination, packet.source, options.callsign);
  mail->on_frame(packet.source, destination, *message, at, std::chrono::system_clock::now());
  service_zvk_mail(at);
}

// Empties the manager's event queue into the session's own, keeping the order.
void Hx48ServiceSession::Impl::pass_mail_events() {
  while (std::optional<transport::ZvkMailEvent> event = mail->poll_event()) {
    push_event(ZvkMailServiceEvent{std::move(*event)});
  }
}

// One mail round: tell the manager the channel state, let it tick, take its actions, encode and
// charge them, queue them in bursts, refund what did not fit, and pass on events. While automatic
// traffic is held nothing runs, not even the tick.
void Hx48ServiceSession::Impl::service_zvk_mail(TimePoint at) {
  if (!mail || automatic_traffic_held) return;
  const bool busy = channel.channel_busy();
  mail->channel_busy(busy || channel.transmitting(), at, busy);
  mail->tick(at, std::chrono::system_clock::now());
  // The actions are left in the manager for a later round. The tick has already run, so the events
  // it may have produced are still passed on.
  if (file_exchange_reserved(at)) {
    ++stats.deferred_for_file_exchange;
    pass_mail_events();
    return;
  }
  const std::vector<transport::ZvkMailAction> step_actions = transport::zvk_mail_take_actions(
      *mail, undirected_mail_askers, mail_answer_gate, held_mail_answers, options.callsign,
      std::chrono::seconds(options.undirected_answer_gate.stale_after_s), at);
  Frames frames;
  std::vector<std::string> letter_ids;
  std::vector<bool> charged_marks;
  for (const transport::ZvkMailAction& action : step_actions) {
    if (action.station.empty()) continue;
    const Hx48MailTreatment treatment = hx48_mail_treatment(action, options.callsign);
    // Applies to refusals alone, and just while automatic traffic is bounded; an accepting
    // acknowledgement is not limited here. The check stands before encoding and charging, so a
    // suppressed refusal uses no budget.
    if (const auto* ack = std::get_if<transport::ZvkMailDepositAck>(&action.message);
        ack != nullptr && !ack->accepted && automatic_traffic_bounded && !decline_limiter.permit(action.station, at)) {
      continue;
    }
    Packet packet;
    packet.type = PacketType::mail;
    packet.source = options.callsign;
    packet.destination = ascii_lower(action.station);
    // The mail layer writes "allcall" for everybody, while a packet says the same with an empty
    // destination. Lowering the case first lets other spellings match as well.
    if (packet.destination == "allcall") packet.destination.clear();
    packet.payload = transport::encode_zvk_mail(action.message);
    // The room left for the payload depends on both callsigns, so it is checked once the final
    // destination is known. An oversized message is dropped without being counted.
    if (packet.payload.size() > thx::hx48_payload_capacity(PacketType::mail, options.callsign, packet.destination)) {
      continue;
    }
    std::vector<std::uint8_t> bytes;
    // Encoding comes before charging, because the charge is worked out from the encoded size and a
    // frame that cannot be encoded should cost nothing.
    if (!thx::encode_hx48_packet(packet, bytes)) {
      ++stats.transmit_failures;
      continue;
    }
    if (treatment == Hx48MailTreatment::charged) {
      if (!charge_automatic(bytes.size(), transport::AutomaticTxClass::answer, std::nullopt)) continue;
    } else if (treatment == Hx48MailTreatment::booked && tx_budget) {
      // The result is not used, so a full budget does not stop the frame. The airtime formula must
      // stay the same as in the refund below, or booking and refund would not cancel out.
      tx_budget->try_charge(transport::AutomaticTxClass::answer,
                            std::chrono::milliseconds(std::max<std::int64_t>(1, frame_airtime(bytes.size(), std::nullopt))),
                            at);
    }
    // The three lists grow together, and index i must mean the same frame in each. A new reason to
    // skip an action therefore belongs above this point.
    letter_ids.push_back(hx48_mail_letter_id(action.message));
    // Booked frames are refunded too when they never reach the channel: the
    // budget must not keep airtime that was not used.
    charged_marks.push_back(treatment != Hx48MailTreatment::free);
    frames.push_back(std::move(bytes));
  }
  // The round is over, so the offer gate starts counting addressees from zero.
  offered_addressees.clear();
  if (!frames.empty()) {
    const std::size_t queued = queue_mail_bursts(frames, letter_ids);
    // The queued frames are the leading ones, so those from this index on never got in. With five
    // frames and three queued, frames 3 and 4 are refunded if they were marked, and a single
    // failure is counted for the whole shortfall.
    if (queued < frames.size()) {
      ++stats.transmit_failures;
      for (std::size_t i = queued; i < frames.size(); ++i) {
        if (!charged_marks[i] || !tx_budget) continue;
        tx_budget->refund(transport::AutomaticTxClass::answer,
                          std::chrono::milliseconds(std::max<std::int64_t>(1, frame_airtime(frames[i].size(), std::nullopt))),
                          at);
      }
    }
  }
  pass_mail_events();
}

// Cuts the frames into bursts that fit the transmit queue and returns how many leading frames were
// accepted. With ten frames and room for six, the first burst takes six; the room is then read
// again, and if it is 0 the result is 6.
std::size_t Hx48ServiceSession::Impl::queue_mail_bursts(const Frames& frames, const std::vector<std::string>& ids) {
  std::size_t first = 0;
  while (first < frames.size()) {
    const std::uint64_t room = channel.transmit_queue_room();
    if (room == 0) break;
    // Both values are above zero here, so a burst is never empty and the loop always advances.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, frames.size() - first));
    const auto begin = static_cast<std::ptrdiff_t>(first);
    const auto end = static_cast<std::ptrdiff_t>(first + n);
    Frames part(frames.begin() + begin, frames.begin() + end);
    const std::uint64_t ticket = queue_burst(part, std::nullopt);
    if (ticket == 0) break;
    std::vector<std::string> part_ids(ids.begin() + begin, ids.begin() + end);
    // Bursts without a letter id hold nothing that could be withdrawn and are not remembered. The
    // frames are kept along with the ids, because withdraw_letter may have to queue part of them
    // again.
    if (std::any_of(part_ids.begin(), part_ids.end(), [](const std::string& id) { return !id.empty(); })) {
      remember_mail_burst(MailBurst{ticket, std::move(part), std::move(part_ids)});
    }
    first += n;
  }
  return first;
}

void Hx48ServiceSession::Impl::remember_mail_burst(MailBurst burst) {
  if (mail_bursts.size() >= kHx48MailBurstCap) mail_bursts.pop_front();
  mail_bursts.push_back(std::move(burst));
}

// A ticket covers a whole burst, so a single letter cannot be cut out of the queue. A burst
// holding other frames too is queued again without the letter and the original is then cancelled:
// ids a, b, a and "" leave b and "" when a is withdrawn. The result is true if at least one burst
// was cancelled.
bool Hx48ServiceSession::Impl::withdraw_letter(const std::string& message_id) {
  bool withdrawn = false;
  // Replacements wait here until the loop ends. Adding them at once could drop the front entry,
  // perhaps the one the iterator stands on.
  std::vector<MailBurst> set_aside;
  for (auto it = mail_bursts.begin(); it != mail_bursts.end();) {
    if (std::find(it->message_ids.begin(), it->message_ids.end(), message_id) == it->message_ids.end()) {
      ++it;
      continue;
    }
    Frames rest;
    std::vector<std::string> rest_ids;
    for (std::size_t i = 0; i < it->frames.size(); ++i) {
      if (it->message_ids[i] == message_id) continue;
      rest.push_back(it->frames[i]);
      rest_ids.push_back(it->message_ids[i]);
    }
    if (rest.empty()) {
      // The cancel stands on the left so that it still runs after an earlier burst has already set
      // the result to true.
      withdrawn = channel.cancel_ticket(it->ticket) || withdrawn;
      it = mail_bursts.erase(it);
      continue;
    }
    // Without room for the copy, the old burst and its entry stay as they are. The letter may
    // still go out, but a later call can try again.
    if (channel.transmit_queue_room() < rest.size()) {
      ++stats.transmit_failures;
      ++it;
      continue;
    }
    // The copy is queued before the original is cancelled. In the other order, a failure here
    // would lose the other letters of the burst.
    const std::uint64_t replacement = queue_burst(rest, std::nullopt);
    if (replacement == 0) {
      ++stats.transmit_failures;
      ++it;
      continue;
    }
    if (channel.cancel_ticket(it->ticket)) {
      withdrawn = true;
      if (std::any_of(rest_ids.begin(), rest_ids.end(), [](const std::string& id) { return !id.empty(); })) {
        set_aside.push_back(MailBurst{replacement, std::move(rest), std::move(rest_ids)});
      }
    } else {
      // The old burst is already beyond recall: take the copy back.
      channel.cancel_ticket(replacement);
    }
    // The old ticket is finished either way: it was cancelled, or it can no longer be recalled.
    it = mail_bursts.erase(it);
  }
  for (MailBurst& burst : set_aside) remember_mail_burst(std::move(burst));
  return withdrawn;
}

// Accepts "allcall", a subscribed group or a valid callsign. True means that the manager was given
// the query, not that it has been on the air.
bool Hx48ServiceSession::Impl::send_mail_query(const std::string& station) {
  if (!mail) return false;
  const std::string target = ascii_lower(station);
  if (target != "allcall") {
    if (thx::valid_hx48_group_name(target)) {
      if (!subscribed_to(target)) return false;
    } else if (!thx::valid_hx48_callsign(target)) {
      return false;
    }
  }
  mail->send_query(target, now);
  return true;
}

// Sends a receipt directly or through a relay. For a relay, the finished packet, still addressed
// to the final station, is encoded and becomes the content of a wrapper addressed to the relay. An
// invalid receipt or a failed inner encoding returns false without counting a transmit failure; a
// ticket of 0 is counted.
bool Hx48ServiceSession::Impl::submit_zvk_receipt(const std::string& station, const transport::ZvkReceipt& receipt,
                                                  const std::string& relay) {
  if (!transport::zvk_receipt_valid(receipt)) return false;
  Packet packet;
  packet.type = PacketType::delivery_receipt;
  packet.source = options.callsign;
  packet.destination = ascii_lower(station);
  packet.payload = transport::encode_zvk_receipt(receipt);
  std::uint64_t ticket = 0;
  if (relay.empty()) {
    ticket = transmit_frame_ticketed(packet, std::nullopt, transport::AutomaticTxClass::answer, std::nullopt);
  } else {
    std::vector<std::uint8_t> inner;
    if (!thx::encode_hx48_packet(packet, inner)) return false;
    ticket = transmit_frame_ticketed(relay_wrapper(ascii_lower(relay), std::move(inner)), std::nullopt, transport::AutomaticTxClass::answer, std::nullopt);
  }
  if (ticket == 0) {
    ++stats.transmit_failures;
    return false;
  }
  return true;
}

void Hx48ServiceSession::Impl::deliver_receipt(const std::string& source, const std::vector<std::uint8_t>& payload,
                                               const std::string& relay) {
  const std::optional<transport::ZvkReceipt> receipt = transport::decode_zvk_receipt(payload);
  // A receipt that decodes but breaks the validity rule is counted like one that does not decode.
  // It is the same rule that submit_zvk_receipt applies before sending.
  if (!receipt || !transport::zvk_receipt_valid(*receipt)) {
    ++stats.frames_undecodable;
    return;
  }
  ZvkReceiptReceived received;
  received.station = source;
  received.receipt = *receipt;
  received.relayed = !relay.empty();
  received.relayed_from = relay;
  push_event(std::move(received));
}

bool Hx48ServiceSession::submit_zvk_receipt(const std::string& station, const transport::ZvkReceipt& receipt,
                                            const std::string& relay) {
  return impl_->submit_zvk_receipt(station, receipt, relay);
}


// Public mail operations: most pass straight to the custody manager.

namespace {
using Hx48Wall = std::chrono::system_clock;
}  // namespace

// The mail operations from here on can be called in a session without a mail manager: they then
// return false, an empty list or an error code, or do nothing.
bool Hx48ServiceSession::park_mail(const transport::ZvkMailCustodyRecord& record) {
  return impl_->mail && impl_->mail->park(record);
}

bool Hx48ServiceSession::deposit_mail(const transport::ZvkMailCustodyRecord& record, const std::string& custodian) {
  return impl_->mail && impl_->mail->deposit(record, custodian);
}

// Two clocks are passed: the session's stored time and the current wall-clock time.
void Hx48ServiceSession::respond_mail_deposit(const std::string& message_id, bool accept, std::uint32_t object_id) {
  if (impl_->mail) impl_->mail->respond_deposit(message_id, accept, impl_->now, Hx48Wall::now(), object_id);
}

void Hx48ServiceSession::confirm_mail_delivery(const std::string& message_id, bool accept) {
  if (impl_->mail) impl_->mail->confirm_delivery(message_id, accept, impl_->now, Hx48Wall::now());
}

std::vector<std::string> Hx48ServiceSession::pending_mail_confirmations() const {
  return impl_->mail ? impl_->mail->pending_delivery_confirmations() : std::vector<std::string>{};
}

bool Hx48ServiceSession::nudge_mail(const std::string& message_id) {
  return impl_->mail &&
         impl_->mail->nudge_result(message_id, impl_->now, transport::ZvkMailNudgeBy::by_service) == 0;
}

// 0 is the one value nudge_mail takes as success, so a missing manager is reported as 1.
std::uint8_t Hx48ServiceSession::nudge_mail_result(const std::string& message_id, transport::ZvkMailNudgeBy by) {
  return impl_->mail ? impl_->mail->nudge_result(message_id, impl_->now, by) : 1;
}

void Hx48ServiceSession::mail_body_transfer_started(const std::string& message_id) {
  if (impl_->mail) impl_->mail->body_transfer_started(message_id);
}

void Hx48ServiceSession::mail_body_transfer_failed(const std::string& message_id) {
  if (impl_->mail) impl_->mail->body_transfer_failed(message_id);
}

void Hx48ServiceSession::rebind_mail_body(const std::string& message_id, std::uint32_t object_id,
                                          std::uint32_t body_size, const transport::ZvkMailBodyDigest& digest) {
  if (impl_->mail) impl_->mail->rebind_body(message_id, object_id, body_size, digest);
}

void Hx48ServiceSession::mail_body_send_completed(const std::string& message_id) {
  if (impl_->mail) impl_->mail->mail_body_send_completed(message_id, impl_->now);
}

void Hx48ServiceSession::mail_body_send_failed(const std::string& message_id) {
  if (impl_->mail) impl_->mail->mail_body_send_failed(message_id, impl_->now);
}

void Hx48ServiceSession::seed_mail_announce(const std::string& station, std::chrono::system_clock::time_point last) {
  if (impl_->mail) impl_->mail->seed_last_announce(station, last, impl_->now, Hx48Wall::now());
}

void Hx48ServiceSession::seed_mail_receipt(const std::string& text, std::chrono::system_clock::time_point at) {
  if (impl_->mail) impl_->mail->seed_receipt(text, at);
}

std::vector<transport::ZvkMailHoldingSnapshot> Hx48ServiceSession::mail_holdings() const {
  return impl_->mail ? impl_->mail->holdings() : std::vector<transport::ZvkMailHoldingSnapshot>{};
}

std::vector<transport::ZvkMailDepositSnapshot> Hx48ServiceSession::mail_deposits() const {
  return impl_->mail ? impl_->mail->deposit_holdings() : std::vector<transport::ZvkMailDepositSnapshot>{};
}

// The station is lowered to match the form that outgoing mail packets use.
void Hx48ServiceSession::mail_body_received(const std::string& message_id, const std::string& station) {
  if (impl_->mail) impl_->mail->body_received(message_id, impl_->now, Hx48Wall::now(), ascii_lower(station));
}

bool Hx48ServiceSession::send_mail_query(const std::string& station) { return impl_->send_mail_query(station); }

// Both steps must run, since the manager's cancel and the removal of frames already queued are
// separate. Joined in one || expression, a successful cancel would skip the withdrawal and leave
// the letter in the queue.
bool Hx48ServiceSession::cancel_mail(const std::string& message_id) {
  Impl& m = *impl_;
  if (!m.mail) return false;
  const bool cancelled = m.mail->cancel(message_id);
  const bool withdrawn = m.withdraw_letter(message_id);
  return cancelled || withdrawn;
}

bool Hx48ServiceSession::stop_mail(const std::string& message_id) {
  Impl& m = *impl_;
  if (!m.mail) return false;
  const bool stopped = m.mail->stop_delivery(message_id);
  // Asked after the stop: if the manager no longer holds the letter, its queued frames are left
  // alone. cancel_mail withdraws them without this condition.
  const bool withdrawn = m.mail->holds(message_id) && m.withdraw_letter(message_id);
  return stopped || withdrawn;
}

}  // namespace tandrel::hx48
