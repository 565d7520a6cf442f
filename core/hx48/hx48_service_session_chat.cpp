// Live and verified chat: sending, receiving, acknowledging, the verified
// senders' rounds and the ledger of everything handed to the channel.

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;
using transport::ZvkChatSenderState;

// Goes into abort_detail, where any non-empty text makes service_verified_senders end the chat, so
// this must not become an empty string.
constexpr const char* kHx48NotSent = "the transmitter did not send this message";
// Live chat has no acknowledgement or resend here, so a longer text is refused with status 4
// instead of being cut.
constexpr std::size_t kHx48MaxLiveFragments = 3;
// Compared with > after the count is raised: eight unsent rounds in a row are tolerated under
// transmitter_fault and the ninth aborts the chat. A fully sent round sets the count back to 0.
constexpr std::uint64_t kHx48UnsentRoundLimit = 8;

std::vector<std::uint8_t> hx48_chat_bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// An explicit choice wins, then the peer's own entry, then the default. Broadcasts arrive with an
// empty peer and so take the default. The lookup uses the lower-cased name, so an entry is found
// only if its key is stored in lower case.
bool Hx48ServiceSession::Impl::local_only_wanted(const std::string& peer, std::optional<bool> explicit_choice) const {
  if (explicit_choice) return *explicit_choice;
  if (local_only_peers.empty() || peer.empty()) return options.local_only_by_default;
  const auto it = local_only_peers.find(ascii_lower(peer));
  return it == local_only_peers.end() ? options.local_only_by_default : it->second;
}

// Status 0 means accepted, not sent; the outcome follows later as events. Status 1 means the
// channel took nothing and the chat was not kept waiting, 2 a route containing ';', 3 a route on a
// broadcast or group chat or a message that cannot be framed, 4 a text that is too long or that
// the ARQ sender rejects. The starting value 5 is replaced on each path that returns this result.
ZvkSubmitResult Hx48ServiceSession::Impl::submit_chat(const ZvkChatCommand& command, bool allow_pending,
                                                      std::optional<Hx48ChannelProfile> profile) {
  ZvkSubmitResult result;
  result.status = 5;
  const std::string destination = ascii_lower(command.destination);
  Packet packet;
  packet.type = PacketType::chat;
  packet.source = options.callsign;
  bool group = false;
  // A broadcast leaves the packet's destination empty, which handle_chat_live accepts at every
  // station.
  if (!command.broadcast) {
    group = thx::valid_hx48_group_name(destination);
    packet.destination = destination;
  }
  result.group = group;
  if (!command.route.empty()) {
    if (command.route.find(';') != std::string::npos) {
      result.status = 2;
    } else if (command.broadcast || group) {
      result.status = 3;
    } else {
      return submit_relayed_chat(ascii_lower(command.route), destination, command);
    }
    return result;
  }
  // Acknowledgement needs a single peer. A verified request for a broadcast or a group therefore
  // falls through to live chat, and result.verified is not set there.
  if (command.verified.value_or(false) && !command.broadcast && !group) {
    const bool local_only = local_only_wanted(destination, command.local_only);
    std::size_t room = thx::hx48_payload_capacity(PacketType::verified_chat, options.callsign, destination);
    // Local-only costs two bytes of payload. The guard keeps the unsigned subtraction from
    // wrapping: a room of 1 becomes 0, not a huge number.
    room = local_only ? (room > 2 ? room - 2 : 0) : room;
    const auto id = static_cast<std::uint32_t>(next_message_id++);
    transport::ZvkChatSenderArq arq(id, hx48_chat_bytes(command.text), room, options.chat_arq);
    if (!arq.valid()) {
      result.status = 4;
      return result;
    }
    VerifiedSender sender{std::move(arq), destination, {}, {}, false, false, false, {}, local_only, command.text,
                          0, false, std::nullopt};
    // The sender is stored before pumping so that the tickets land in the map's copy. Whatever the
    // queue cannot take stays in round, and service_verified_senders pumps it later. A framing
    // failure here still returns status 0 and is reported as a failed delivery on the next service
    // pass.
    auto [it, inserted] = verified_senders.insert_or_assign(id, std::move(sender));
    it->second.round = it->second.arq.pending_fragments();
    it->second.round_active = true;
    pump_verified_round(it->second);
    result.status = 0;
    result.request_id = id;
    result.verified = true;
    return result;
  }
  const bool local_only = local_only_wanted(packet.destination, command.local_only);
  std::size_t room = thx::hx48_payload_capacity(PacketType::chat, options.callsign, packet.destination);
  room = local_only ? (room > 2 ? room - 2 : 0) : room;
  if (room == 0) {
    result.status = 3;
    return result;
  }
  const std::size_t length = command.text.size();
  // Rounds up, and an empty text still takes one fragment. With a room of 100, 250 bytes give 349
  // / 100 = 3 fragments, while 301 bytes give 4 and are refused below.
  const std::size_t fragments = length == 0 ? 1 : (length + room - 1) / room;
  if (fragments > kHx48MaxLiveFragments) {
    result.status = 4;
    return result;
  }
  const auto id = static_cast<std::uint32_t>(next_message_id++);
  result.request_id = id;
  packet.local_only = local_only;
  Frames frames;
  // All fragments are encoded before any is queued, so a framing error leaves nothing half sent.
  // With a room of 100 and 250 bytes, the last pass copies bytes 200 to 249.
  for (std::size_t i = 0; i < fragments; ++i) {
    packet.fields = thx::Hx48ChatLiveFields{id, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(fragments)};
    const std::size_t begin = i * room;
    const std::size_t end = std::min(length, begin + room);
    packet.payload.assign(command.text.begin() + static_cast<std::ptrdiff_t>(begin),
                          command.text.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<std::uint8_t> bytes;
    if (!thx::encode_hx48_packet(packet, bytes)) {
      result.status = 3;
      return result;
    }
    frames.push_back(std::move(bytes));
  }
  const bool direct = !command.broadcast && !group;
  // Ticket 0 means the burst was not queued. The peer and text go into the ledger for direct chats
  // only; an empty peer keeps service_outgoing_ledger from noting the message as one sent to a
  // station.
  const std::uint64_t ticket = queue_burst(frames, profile);
  if (ticket != 0) {
    note_outgoing(id, ticket, direct ? destination : std::string(), direct ? command.text : std::string(), {});
    result.status = 0;
    return result;
  }
  // Waiting helps only when the queue was too full. If there was room for all fragments, the
  // refusal had another cause and the caller gets status 1 at once.
  if (channel.transmit_queue_room() >= fragments || !allow_pending || pending_chats.size() >= kHx48PendingChatCap) {
    ++stats.transmit_failures;
    result.status = 1;
    return result;
  }
  pending_chats.push_back(PendingChat{id, std::move(frames), packet.destination, command.text, group});
  result.status = 0;
  return result;
}

// Sends strictly in order of submission and stops at the first burst the channel refuses, so a
// later chat cannot overtake an earlier one. The front entry is removed only after note_outgoing
// has taken its data, since chat refers into the queue.
void Hx48ServiceSession::Impl::send_pending_chats() {
  while (!pending_chats.empty()) {
    PendingChat& chat = pending_chats.front();
    const std::uint64_t ticket = queue_burst(chat.frames, std::nullopt);
    if (ticket == 0) return;
    const bool direct = !chat.destination.empty() && !chat.group;
    note_outgoing(chat.message_id, ticket, direct ? chat.destination : std::string(),
                  direct ? chat.text : std::string(), {});
    pending_chats.pop_front();
  }
}

void Hx48ServiceSession::Impl::deliver_chat(const std::string& sender, const std::string& addressee, bool group,
                                            std::string text, std::uint32_t message_id,
                                            const ZvkReceptionFacts& facts) {
  ZvkChatReceived received;
  received.from = sender;
  received.to = addressee;
  received.to_group = group;
  received.text = std::move(text);
  received.message_id = message_id;
  received.physical_profile = current_frame ? current_frame->profile_label : std::string();
  received.reception = facts;
  push_event(std::move(received));
}

// A message in one fragment is delivered at once; a longer one is collected under its source and
// message id until every fragment is present. Keying on both keeps two stations that happen to use
// the same id apart.
void Hx48ServiceSession::Impl::handle_chat_live(const Packet& packet, const thx::Hx48ChatLiveFields& fields,
                                                TimePoint at) {
  const bool group = thx::valid_hx48_group_name(packet.destination);
  const bool subscribed = group && subscribed_to(packet.destination);
  if (!(packet.destination.empty() || packet.destination == options.callsign || subscribed)) {
    ++stats.frames_for_others;
    return;
  }
  if (fields.fragment_count <= 1) {
    if (duplicate(packet.source, fields.message_id, packet.payload)) {
      ++stats.duplicates_suppressed;
      return;
    }
    deliver_chat(packet.source, packet.destination, group, std::string(packet.payload.begin(), packet.payload.end()),
                 fields.message_id, current_frame->facts);
    return;
  }
  const auto key = std::make_pair(packet.source, fields.message_id);
  auto it = reassemblies.find(key);
  if (it == reassemblies.end()) {
    // Forged senders must not grow this without end: the oldest gives way.
    if (reassemblies.size() >= kHx48LiveReassemblyCap) {
      auto oldest = reassemblies.begin();
      for (auto r = reassemblies.begin(); r != reassemblies.end(); ++r) {
        if (r->second.started_at < oldest->second.started_at) oldest = r;
      }
      reassemblies.erase(oldest);
      ++stats.reassemblies_dropped;
    }
    // Whichever fragment arrives first, not necessarily index 0, fixes the destination and the
    // fragment count that the others must match.
    Reassembly fresh;
    fresh.destination = packet.destination;
    fresh.group = group;
    fresh.fragment_count = fields.fragment_count;
    fresh.fragments.resize(fields.fragment_count);
    fresh.received.assign(fields.fragment_count, false);
    // Set once and not refreshed by later fragments, so both eviction and expiry count from the
    // first one. Repeats cannot keep an incomplete message alive.
    fresh.started_at = at;
    it = reassemblies.emplace(key, std::move(fresh)).first;
  }
  Reassembly& r = it->second;
  // This test must come before the vectors are indexed: with a count of 3, only indexes 0 to 2
  // exist. A fragment that disagrees is ignored and the reassembly goes on.
  if (fields.fragment_count != r.fragment_count || fields.fragment_index >= r.fragment_count ||
      packet.destination != r.destination) {
    return;
  }
  merge_span(r.span, current_frame->span);
  // A repeated fragment must not raise received_count, or the message would look complete with a
  // gap in it.
  if (!r.received[fields.fragment_index]) {
    r.fragments[fields.fragment_index] = packet.payload;
    r.received[fields.fragment_index] = true;
    ++r.received_count;
  }
  if (r.received_count < r.fragment_count) return;
  std::vector<std::uint8_t> joined;
  // Joined by index, not by arrival, so fragments received as 2, 0, 1 still give the text in
  // order.
  for (const auto& fragment : r.fragments) joined.insert(joined.end(), fragment.begin(), fragment.end());
  // Everything still needed is copied out first, because r refers into the entry that the erase
  // destroys.
  const ZvkReceptionFacts facts = reception_over(r.span);
  const std::string destination = r.destination;
  const bool r_group = r.group;
  reassemblies.erase(it);
  if (duplicate(packet.source, fields.message_id, joined)) {
    ++stats.duplicates_suppressed;
    return;
  }
  // Checked on the joined text because submit_chat cuts at byte positions, so one character may be
  // split across two fragments that are not valid on their own.
  if (!thx::valid_utf8(joined)) return;
  deliver_chat(packet.source, destination, r_group, std::string(joined.begin(), joined.end()), fields.message_id,
               facts);
}

// An entry is dropped once its age reaches the window, and also when its time lies after at, so a
// clock that steps back cannot leave it silencing answers for long.
void Hx48ServiceSession::Impl::drop_stale_completions(TimePoint at) {
  const auto window = std::chrono::milliseconds(options.chat_arq.min_ack_wait_ms);
  for (auto it = completed_verified_chats.begin(); it != completed_verified_chats.end();) {
    if (it->second > at || at - it->second >= window) {
      it = completed_verified_chats.erase(it);
    } else {
      ++it;
    }
  }
}

// Feeds each fragment to a receiver kept per source and message id, and sends whatever
// acknowledgement that receiver asks for. Once the text is complete the receiver is removed, and
// later repeats are answered from the record of delivered messages.
void Hx48ServiceSession::Impl::handle_verified_chat(const Packet& packet, const thx::Hx48ChatVerifiedFields& fields,
                                                    TimePoint at) {
  const auto key = std::make_pair(packet.source, fields.message_id);
  auto it = verified_receivers.find(key);
  if (it == verified_receivers.end()) {
    // The fragment carries the whole text's CRC-32C: other words under a
    // reused id are a new message, not one to acknowledge as delivered.
    const bool delivered_before = seen_chat(packet.source, fields.message_id, fields.message_crc);
    if (delivered_before) {
      const auto done = completed_verified_chats.find(key);
      const auto window = std::chrono::milliseconds(options.chat_arq.min_ack_wait_ms);
      // Trailing fragments of a round may still arrive after the text is complete. Within
      // min_ack_wait_ms they get silence, as the acknowledgement has just been due; after that a
      // repeat suggests the sender missed it, so a complete answer is sent again.
      if (done != completed_verified_chats.end() && done->second <= at && at - done->second < window) return;
      if (done != completed_verified_chats.end()) completed_verified_chats.erase(done);
      if (automatic_traffic_held) {
        ++stats.work_dropped;
      } else {
        send_chat_ack(packet.source, fields.message_id, static_cast<std::uint8_t>(thx::Hx48AckStatus::complete),
                      fields.fragment_count, {});
      }
      return;
    }
    if (verified_receivers.size() >= kHx48VerifiedReassemblyCap) {
      auto oldest = verified_receivers.begin();
      for (auto r = verified_receivers.begin(); r != verified_receivers.end(); ++r) {
        // Eviction compares a running sequence number instead of a time, so two receivers created
        // at the same moment still have a clear order.
        if (r->second.created_seq < oldest->second.created_seq) oldest = r;
      }
      verified_receivers.erase(oldest);
    }
    it = verified_receivers
             .emplace(key, VerifiedReceiver{transport::ZvkChatReceiverArq(options.chat_arq), packet.destination,
                                            ++receiver_seq, {}})
             .first;
  }
  merge_span(it->second.span, current_frame->span);
  transport::ZvkChatFragmentResult result = it->second.arq.on_fragment(
      fields.fragment_index, fields.fragment_count, fields.message_length, fields.message_crc, packet.payload);
  // Each answer below goes through this one gate, so while automatic traffic is held nothing is
  // transmitted and the dropped work is counted.
  auto answer = [&](std::uint8_t status, std::uint8_t value, std::vector<std::uint8_t> bitmap) {
    if (automatic_traffic_held) {
      ++stats.work_dropped;
      return;
    }
    send_chat_ack(packet.source, fields.message_id, status, value, std::move(bitmap));
  };
  // The text is still incomplete. The receiver decides whether this fragment deserves an answer;
  // many fragments may pass without one.
  if (!result.text) {
    if (result.ack) answer(static_cast<std::uint8_t>(result.ack->kind), result.ack->value, result.ack->bitmap);
    return;
  }
  // The span lives in the receiver, so the facts must be taken before the erase.
  const ZvkReceptionFacts facts = reception_over(it->second.span);
  verified_receivers.erase(it);
  drop_stale_completions(at);
  // A text that is not UTF-8 is refused, not acknowledged as complete. It returns before
  // completed_verified_chats is written, so later repeats are not silenced by that record.
  if (!thx::valid_utf8(*result.text)) {
    ++stats.frames_undecodable;
    answer(static_cast<std::uint8_t>(thx::Hx48AckStatus::refused), 0, {});
    return;
  }
  // Only the event is held back for a duplicate. The acknowledgement after it is still sent,
  // because the sender needs it to stop repeating.
  if (!duplicate(packet.source, fields.message_id, *result.text)) {
    ZvkChatReceived received;
    received.from = packet.source;
    received.to = options.callsign;
    received.text.assign(result.text->begin(), result.text->end());
    received.message_id = fields.message_id;
    received.verified = true;
    received.physical_profile = current_frame->profile_label;
    received.reception = facts;
    push_event(std::move(received));
  }
  // This record only delays repeated answers. When the map is full it is left out, and a trailing
  // fragment is then answered at once instead of being met with silence.
  if (completed_verified_chats.size() < kHx48VerifiedReassemblyCap) completed_verified_chats[key] = at;
  if (result.ack) answer(static_cast<std::uint8_t>(result.ack->kind), result.ack->value, result.ack->bitmap);
}

// The ticket is checked for 0 and then forgotten, so a lost acknowledgement is not resent from
// here. A repeated fragment from the sender prompts the next one.
void Hx48ServiceSession::Impl::send_chat_ack(const std::string& peer, std::uint32_t message_id, std::uint8_t status,
                                             std::uint8_t value, std::vector<std::uint8_t> bitmap) {
  Packet packet;
  packet.type = PacketType::chat_ack;
  packet.source = options.callsign;
  packet.destination = peer;
  packet.fields = thx::Hx48ChatAckFields{message_id, static_cast<thx::Hx48AckStatus>(status), value};
  packet.payload = std::move(bitmap);
  if (transmit_frame_ticketed(packet, false, std::nullopt, std::nullopt) == 0) ++stats.transmit_failures;
}

// Looks among verified senders, then chats still waiting for queue room, then live chats already
// handed to the channel. False means the id is unknown or nothing could be withdrawn any more,
// such as a verified chat whose fragments have all gone out.
bool Hx48ServiceSession::Impl::cancel_chat(std::uint64_t id64) {
  const auto id = static_cast<std::uint32_t>(id64);
  if (const auto it = verified_senders.find(id); it != verified_senders.end()) {
    VerifiedSender& sender = it->second;
    bool withdrew = false;
    // cancel_ticket stands on the left of || on purpose: the other way round, the first success
    // would short-circuit and leave the remaining tickets queued.
    for (const std::uint64_t ticket : sender.tickets) withdrew = channel.cancel_ticket(ticket) || withdrew;
    if (!withdrew && sender.round.empty()) return false;
    // Tells finish_sender not to withdraw the same tickets again, and lets the ledger read their
    // unsent outcomes as a cancellation instead of a transmitter failure. The event itself comes
    // from service_verified_senders once the ARQ reports cancelled.
    sender.tickets_withdrawn = true;
    sender.round.clear();
    sender.arq.cancel();
    return true;
  }
  for (auto it = pending_chats.begin(); it != pending_chats.end(); ++it) {
    if (it->message_id != id) continue;
    pending_chats.erase(it);
    // This chat never got a ticket, so no outcome will arrive for it and the event must be pushed
    // here.
    push_event(ZvkChatDeliveryUpdate{id, 3, 0, {}});
    return true;
  }
  for (OutgoingChat& chat : outgoing_chats) {
    if (chat.message_id != id) continue;
    const bool withdrawn = channel.cancel_ticket(chat.ticket);
    // Marked only if the channel gave the ticket up; service_outgoing_ledger then reports a
    // cancellation instead of a transmission result when the ticket settles.
    if (withdrawn) chat.cancelled = true;
    return withdrawn;
  }
  return false;
}

// Drops waiting work of several kinds, not just chats. The counters are raised before each clear,
// as the sizes are lost afterwards. Verified senders and bursts already queued are left alone.
void Hx48ServiceSession::Impl::discard_pending_chat(const std::string& reason) {
  stats.probes_dropped_while_held += first_contact_probes.size();
  first_contact_probes.clear();
  stats.work_dropped += capability_answers.size();
  capability_answers.clear();
  drop_pending_action_answers();
  drop_signal_report_holds();
  for (const PendingChat& chat : pending_chats) push_event(ZvkChatDeliveryUpdate{chat.message_id, 2, 0, reason});
  pending_chats.clear();
}

void Hx48ServiceSession::Impl::expire_reassemblies(TimePoint at) {
  const auto timeout = std::chrono::seconds(options.reassembly_timeout_seconds);
  for (auto it = reassemblies.begin(); it != reassemblies.end();) {
    if (at - it->second.started_at >= timeout) {
      it = reassemblies.erase(it);
      ++stats.reassemblies_expired;
    } else {
      ++it;
    }
  }
}

// Estimates how long to wait by framing the acknowledgement the peer would send, with source and
// destination swapped and one bitmap bit per fragment: 10 fragments need 17 / 8 = 2 bytes. The
// model is never transmitted. If it cannot be framed, the largest packet size is used, so the wait
// is not set too short.
std::int64_t Hx48ServiceSession::Impl::verified_ack_wait(const VerifiedSender& sender) const {
  Packet model;
  model.type = PacketType::chat_ack;
  model.source = sender.destination;
  model.destination = options.callsign;
  model.fields = thx::Hx48ChatAckFields{sender.arq.message_id(), thx::Hx48AckStatus::progress,
                                        sender.arq.fragment_count()};
  model.payload.assign((sender.arq.fragment_count() + 7U) / 8U, 0xFF);
  std::vector<std::uint8_t> bytes;
  Hx48ChatAckWaitInputs inputs;
  inputs.frame_bytes = thx::encode_hx48_packet(model, bytes) ? bytes.size() : thx::kHx48MaxPacketBytes;
  const Hx48ChannelProfile profile = channel.channel_profile();
  inputs.mode = static_cast<std::uint8_t>(profile.mode);
  inputs.fec = static_cast<std::uint8_t>(profile.fec);
  inputs.turnaround_ms = channel.transmit_turnaround().count();
  inputs.ptt_lead_ms = channel.ptt_lead().count();
  inputs.audio_lead_ms = channel.audio_lead().count();
  return hx48_verified_chat_ack_wait(inputs);
}

// Moves as much of the round into the channel as fits, one ticket per burst. With room for 4 and
// 10 fragments left, 4 are queued and the room is asked again; what remains stays in round for the
// next call.
void Hx48ServiceSession::Impl::pump_verified_round(VerifiedSender& sender) {
  while (!sender.round.empty()) {
    const std::uint64_t room = channel.transmit_queue_room();
    if (room == 0) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, sender.round.size()));
    Frames frames;
    std::int64_t airtime = 0;
    for (std::size_t k = 0; k < n; ++k) {
      Packet packet;
      packet.type = PacketType::verified_chat;
      packet.source = options.callsign;
      packet.destination = sender.destination;
      packet.local_only = sender.local_only;
      packet.fields = thx::Hx48ChatVerifiedFields{sender.arq.message_id(), sender.round[k], sender.arq.fragment_count(),
                                                  sender.arq.total_length(), sender.arq.text_crc()};
      packet.payload = sender.arq.fragment_payload(sender.round[k]);
      std::vector<std::uint8_t> bytes;
      // The sender is not erased here because callers still hold a reference or iterator to it.
      // Setting abort_detail leaves that to the next service pass, which also withdraws bursts of
      // this round already queued.
      if (!thx::encode_hx48_packet(packet, bytes)) {
        ++stats.transmit_failures;
        sender.round.clear();
        sender.round_active = false;
        sender.abort_detail = "the message could not be framed for HX48";
        return;
      }
      airtime += frame_airtime(bytes.size(), std::nullopt);
      frames.push_back(std::move(bytes));
    }
    const std::uint64_t ticket = queue_burst(frames, std::nullopt);
    // The fragments are removed from round only after a ticket is granted, so a refused burst
    // stays there for a later attempt.
    if (ticket == 0) {
      ++stats.transmit_failures;
      return;
    }
    sender.tickets.push_back(ticket);
    sender.round.erase(sender.round.begin(), sender.round.begin() + static_cast<std::ptrdiff_t>(n));
    // A channel that never settles these tickets must not keep the chat forever:
    // allow the burst's airtime behind anything queued, plus the stall limit.
    const TimePoint due = now + std::chrono::milliseconds(airtime + options.chat_arq.stall_limit_ms);
    // Keeps the later of the two times: a burst due in 6 seconds must not pull in a limit already
    // set at 9.
    sender.outcomes_due = sender.outcomes_due ? std::max(*sender.outcomes_due, due) : due;
  }
}

// Withdraws bursts that no longer serve a purpose, such as repeats still queued when the
// acknowledgement arrives. The caller must erase the map entry afterwards; outcomes that come in
// later then match no sender.
void Hx48ServiceSession::Impl::finish_sender(VerifiedSender& sender) {
  sender.round.clear();
  if (!sender.tickets_withdrawn) {
    for (const std::uint64_t ticket : sender.tickets) {
      if (channel.cancel_ticket(ticket)) ++stats.verified_frames_withdrawn;
    }
  }
}

// Drives each verified chat from its ARQ state. The updates carry 0 for delivered, 1 for a retry,
// 2 for failed and 3 for cancelled, and every ending passes through finish_sender before the entry
// is erased.
void Hx48ServiceSession::Impl::service_verified_senders(TimePoint at) {
  const bool busy = channel.channel_busy() || channel.transmitting();
  for (auto it = verified_senders.begin(); it != verified_senders.end();) {
    VerifiedSender& sender = it->second;
    const std::uint32_t id = it->first;
    if (sender.abort_detail.empty() && !sender.tickets.empty() && sender.outcomes_due && at >= *sender.outcomes_due) {
      ++stats.verified_outcomes_overdue;
      sender.abort_detail = kHx48NotSent;
    }
    // Handled before the tick so that a chat marked for abort neither starts another round nor
    // reports a second ending.
    if (!sender.abort_detail.empty()) {
      push_event(ZvkChatDeliveryUpdate{id, 2, sender.arq.retries(), sender.abort_detail});
      finish_sender(sender);
      it = verified_senders.erase(it);
      continue;
    }
    sender.arq.tick(at, busy);
    bool finished = false;
    switch (sender.arq.state()) {
      case ZvkChatSenderState::ready:
        // An active round is only topped up. A new one waits until the old tickets are settled,
        // since after an unsent burst round_active is already false while other bursts of that
        // round may still be outstanding.
        if (sender.round_active) {
          pump_verified_round(sender);
        } else if (sender.tickets.empty()) {
          std::vector<std::uint8_t> pending = sender.arq.pending_fragments();
          if (!pending.empty()) {
            if (sender.arq.retries() != 0) push_event(ZvkChatDeliveryUpdate{id, 1, sender.arq.retries(), {}});
            sender.round = std::move(pending);
            sender.round_active = true;
            pump_verified_round(sender);
          }
        }
        break;
      case ZvkChatSenderState::awaiting_ack:
        break;
      case ZvkChatSenderState::delivered:
        push_event(ZvkChatDeliveryUpdate{id, 0, sender.arq.retries(), {}});
        finished = true;
        break;
      case ZvkChatSenderState::failed:
        push_event(ZvkChatDeliveryUpdate{id, 2, sender.arq.retries(), sender.arq.failure()});
        finished = true;
        break;
      case ZvkChatSenderState::cancelled:
        push_event(ZvkChatDeliveryUpdate{id, 3, sender.arq.retries(), {}});
        finished = true;
        break;
    }
    if (finished) {
      finish_sender(sender);
      it = verified_senders.erase(it);
    } else {
      ++it;
    }
  }
}

void Hx48ServiceSession::Impl::note_outgoing(std::uint32_t message_id, std::uint64_t ticket, std::string peer,
                                             std::string text, std::string relay) {
  // A channel that never settles its tickets must not grow the ledger without end.
  if (outgoing_chats.size() >= kHx48OutgoingChatCap) {
    // The dropped chat's ticket may still settle later, but it then matches nothing and produces
    // no event.
    outgoing_chats.pop_front();
    ++stats.outgoing_chats_dropped;
  }
  outgoing_chats.push_back(OutgoingChat{message_id, ticket, false, std::move(peer), std::move(text), std::move(relay)});
}

// Drains all settled tickets and matches each against the file bursts, live chats, verified
// senders and pending services, in that order. Submitted frames are reported ahead of the file
// burst's early continue, so a file burst's frames are not skipped.
void Hx48ServiceSession::Impl::service_outgoing_ledger(TimePoint at) {
  while (std::optional<Hx48FrameOutcome> outcome = channel.poll_frame_outcome()) {
    const std::uint64_t ticket = outcome->ticket;
    const bool file_burst_settled = settle_file_burst(*outcome, at);
    if (const auto frames = submitted_frames.find(ticket); frames != submitted_frames.end()) {
      if (outcome->sent) {
        // Frame times are on the steady clock and must be moved to wall time. Both clocks are read
        // once per burst, so the spacing between frames is kept: a frame 200 ms before steady_now
        // becomes wall_now minus 200 ms.
        const auto steady_now = std::chrono::steady_clock::now();
        const auto wall_now = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < frames->second.size(); ++i) {
          ZvkChannelFrame frame = std::move(frames->second[i]);
          if (i < outcome->frame_times.size()) {
            const auto wall = wall_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             outcome->frame_times[i] - steady_now);
            frame.on_air_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
          }
          push_event(std::move(frame));
        }
      }
      submitted_frames.erase(frames);
    }
    if (file_burst_settled) continue;
    const auto chat = std::find_if(outgoing_chats.begin(), outgoing_chats.end(),
                                   [&](const OutgoingChat& c) { return c.ticket == ticket; });
    if (chat != outgoing_chats.end()) {
      if (chat->cancelled) {
        push_event(ZvkChatDeliveryUpdate{chat->message_id, 3, 0, {}});
      } else {
        push_event(ZvkChatTransmitted{chat->message_id, outcome->sent});
        if (outcome->sent && !chat->peer.empty()) actions.note_transmitted(chat->peer, chat->text, at, chat->relay, 0);
      }
      outgoing_chats.erase(chat);
      continue;
    }
    VerifiedSender* sender = nullptr;
    for (auto& [id, candidate] : verified_senders) {
      const auto found = std::find(candidate.tickets.begin(), candidate.tickets.end(), ticket);
      if (found == candidate.tickets.end()) continue;
      candidate.tickets.erase(found);
      sender = &candidate;
      break;
    }
    if (sender != nullptr) {
      // With no ticket outstanding there is nothing left to be overdue; a stale limit would abort
      // the chat during its next round.
      if (sender->tickets.empty()) sender->outcomes_due.reset();
      if (outcome->sent) {
        // The wait for an acknowledgement starts only when nothing is left to queue and no burst
        // is unsettled. For 10 fragments sent as 4, 4 and 2, that is the third outcome.
        if (sender->round.empty() && sender->tickets.empty()) {
          sender->arq.on_burst_transmitted(at, verified_ack_wait(*sender));
          sender->round_active = false;
          sender->unsent_rounds = 0;
          sender->transmitter_fault = false;
          // Later rounds only repeat fragments, so the transmission is reported and noted once per
          // chat.
          if (!sender->transmitted_reported) {
            sender->transmitted_reported = true;
            push_event(ZvkChatTransmitted{sender->arq.message_id(), true});
            actions.note_transmitted(sender->destination, sender->text, at, {}, 0);
          }
        }
      } else {
        // One unsent burst ends the whole round. The round_active test counts it once even if
        // several of its tickets fail, and a fresh round can start when the last of them has
        // settled.
        sender->round.clear();
        if (sender->round_active) {
          sender->round_active = false;
          ++sender->unsent_rounds;
        }
        if (sender->tickets_withdrawn) {
          sender->arq.cancel();
        } else if (!sender->transmitter_fault || sender->unsent_rounds > kHx48UnsentRoundLimit) {
          sender->abort_detail = kHx48NotSent;
        }
        // Cleared only after the last ticket, so that all bursts of the same faulted round are
        // excused, not just the first to settle.
        if (sender->tickets.empty()) sender->transmitter_fault = false;
      }
      continue;
    }
    if (const auto service = pending_services.find(ticket); service != pending_services.end()) {
      const PendingService& s = service->second;
      if (s.kind == 0) {
        if (outcome->sent) {
          push_event(ZvkPresenceTransmitted{s.text});
        } else {
          presence_not_sent();
        }
      } else if (s.kind == 1) {
        push_event(ZvkActionTransmitted{s.action_id, outcome->sent});
        if (outcome->sent) {
          const auto action = outstanding_actions.find(s.action_id);
          const bool relayed_single =
              action != outstanding_actions.end() && !action->second.group && action->second.relayed;
          // The deadline runs from the transmission, not from the request, so time spent queued
          // does not count. A relayed action to a single station gets 180 seconds, others 120.
          action_deadlines[s.action_id] = at + std::chrono::seconds(relayed_single ? 180 : 120);
        } else {
          // An action that never went out can get no answer, so it is removed together with its
          // deadline.
          outstanding_actions.erase(s.action_id);
          action_deadlines.erase(s.action_id);
        }
      } else if (s.kind == 2 && outcome->sent) {
        ++stats.relays_forwarded;
        note_relay_carried(s.forwarded, at);
        push_event(s.forwarded);
      }
      // Must come last, since s refers into this entry. A forward that was not sent is removed
      // here without an event or a count.
      pending_services.erase(service);
    }
  }
}

}  // namespace tandrel::hx48
