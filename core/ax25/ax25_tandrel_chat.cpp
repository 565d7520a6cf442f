// Chat: submission and routing, TDN2 fragments sent and acknowledged,
// reassembly and acknowledgements of received chat, and live TDN1 chat.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/crc32c.h"
#include "core/ax25/tdn1_envelope.h"

namespace tandrel::transport::ax25 {

namespace {

// Airtime budget for one chat packet, with a smaller one below for APRS mode. Two places spend it:
// routed_chat_capacity subtracts a packet name and its fixed cost, and submit_chat subtracts our
// own address and the TDN1 cost to see whether a text fits in a single envelope.
constexpr std::size_t kChatBudgetBytes = 256;
constexpr std::size_t kChatBudgetAprsBytes = 189;
constexpr std::size_t kChatNameOverhead = 72;
constexpr std::size_t kTdn1Overhead = 54;
// Here this is the age limit for entries in duplicate_memory: deliver_tdn1 forgets a TDN1 message
// 600 seconds after it was first heard.
constexpr auto kChatLinger = std::chrono::seconds(600);

std::uint32_t tandrel_chat_bits(const std::vector<bool>& bits) {
  return static_cast<std::uint32_t>(std::count(bits.begin(), bits.end(), true));
}

}  // namespace

// ---- identifiers ----

std::uint64_t Ax25TandrelEndpoint::Impl::take_request_id() {
  // Zero is never handed out, because submit reads a zero message_id as "not assigned yet" and
  // push_chat_on_air ignores request zero. The counter wraps from the maximum to 1 for the same
  // reason.
  const std::uint64_t v = next_request_id == 0 ? 1 : next_request_id;
  next_request_id = v == UINT64_MAX ? 1 : v + 1;
  return v;
}

// TDN2 chats and TDN1 messages draw from this one counter, so their delivery events within a
// session do not share an id until it wraps.
std::uint32_t Ax25TandrelEndpoint::Impl::take_message_id() {
  const std::uint32_t v = next_message_id == 0 ? 1 : next_message_id;
  next_message_id = v == UINT32_MAX ? 1 : v + 1;
  return v;
}

std::uint64_t Ax25TandrelEndpoint::Impl::take_envelope_id() {
  const std::uint64_t v = next_envelope_id == 0 ? 1 : next_envelope_id;
  next_envelope_id = v == UINT64_MAX ? 1 : v + 1;
  return v;
}

// ---- geometry ----

std::size_t Ax25TandrelEndpoint::Impl::chat_fragment_capacity() const { return config.aprs_mode ? 118 : 185; }

// Returns the payload bytes left once a name is carried in the packet, or 0 when nothing fits.
// With a 10-byte name that is 256 - 10 - 72 = 174 bytes, or 189 - 10 - 72 = 107 in APRS mode. The
// comparison comes before the subtraction because these are unsigned sizes and would wrap to a
// huge capacity.
std::size_t Ax25TandrelEndpoint::Impl::routed_chat_capacity(std::string_view name) const {
  if (name.empty()) return chat_fragment_capacity();
  const std::size_t budget = config.aprs_mode ? kChatBudgetAprsBytes : kChatBudgetBytes;
  return name.size() + kChatNameOverhead >= budget ? 0 : budget - name.size() - kChatNameOverhead;
}

// Adds up the chat text still held in memory, both split into fragments and waiting in held_work.
// Acknowledged or already sent fragments keep counting until service_outgoing_chats erases their
// chat, so room comes back per chat, not per fragment.
std::uint64_t Ax25TandrelEndpoint::Impl::queued_chat_bytes() const {
  std::uint64_t total = 0;
  for (const OutgoingChat& c : outgoing_chats) {
    for (const auto& f : c.fragments) total += f.size();
  }
  for (const PendingOutbound& p : held_work) {
    if (p.message.message_type == 1 && p.message.payload) total += p.message.payload->size();
  }
  return total;
}

std::size_t Ax25TandrelEndpoint::chat_fragment_capacity_bytes() const {
  // The public methods take mutex_ and the Impl methods do not, so Impl code must call Impl
  // methods directly and never come back through the public ones while the lock is held.
  std::lock_guard lock(mutex_);
  return impl_->chat_fragment_capacity();
}

std::size_t Ax25TandrelEndpoint::routed_chat_capacity_bytes(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return impl_->routed_chat_capacity(name);
}

// ---- submission ----

TransportTransmitResult Ax25TandrelEndpoint::submit_outbound(OutboundMessage message) {
  std::lock_guard lock(mutex_);
  // Order 0 means the message has no place in the reliable sequence yet; submit_chat then draws a
  // new one if the chat is verified.
  return impl_->submit(std::move(message), 0);
}

// Normalises the destination by kind of service and then routes by message type. The later steps
// rely on this: submit_chat tells a group chat only by a non-empty meta.group, and the capability
// lookup uses the rewritten destination. A malformed request returns invalid; a well-formed one
// that this transport does not offer returns not_carried.
TransportTransmitResult Ax25TandrelEndpoint::Impl::submit(OutboundMessage message, std::uint64_t order) {
  if (!identity_valid || !message.payload) return TransportTransmitResult::invalid;
  // Messages without AX.25 metadata get a default set, so the std::get here and the one in
  // submit_chat cannot throw.
  if (!std::holds_alternative<Ax25OutboundMetadata>(message.metadata)) message.metadata = Ax25OutboundMetadata{};
  auto& meta = std::get<Ax25OutboundMetadata>(message.metadata);
  if (meta.message_id == 0) meta.message_id = take_request_id();

  const auto kind = message.delivery;
  // The group may be named in the destination, in the metadata or in both, but two names must
  // agree apart from case. "NET1" with "net1" is accepted and both fields become "net1"; "net1"
  // with "net2" is invalid.
  if (kind == ServiceKind::group_message) {
    const std::string from_destination = lower_copy(message.destination);
    const std::string from_meta = lower_copy(meta.group);
    if (!from_destination.empty() && !from_meta.empty() && from_destination != from_meta) {
      return TransportTransmitResult::invalid;
    }
    const std::string group = from_destination.empty() ? from_meta : from_destination;
    if (!valid_tdn2_group_name(group)) return TransportTransmitResult::invalid;
    message.destination = group;
    meta.group = group;
    message.flag = false;
  } else if (!meta.group.empty()) {
    // A group name on another kind of service is refused, since submit_chat would otherwise treat
    // the message as group chat.
    return TransportTransmitResult::invalid;
  }

  if (kind == ServiceKind::broadcast_chat) {
    if (!equals_ci(message.destination, "allcall")) return TransportTransmitResult::not_carried;
    message.destination = "allcall";
    message.flag = true;
  } else if (kind == ServiceKind::directed_chat && (message.flag || equals_ci(message.destination, "allcall"))) {
    // Directed chat to allcall is refused, not quietly turned into a broadcast; the caller has to
    // ask for broadcast_chat.
    return TransportTransmitResult::not_carried;
  } else if (kind != ServiceKind::group_message) {
    const auto canonical = canonical_ax25_address(message.destination);
    if (!canonical) return TransportTransmitResult::invalid;
    message.destination = *canonical;
    message.flag = false;
  }
  if (message.options.reserved_a || message.options.reserved_b) return TransportTransmitResult::not_carried;

  const auto peer = current_peer_capabilities(message.destination);
  if (message.message_type == 1) {
    if (kind == ServiceKind::directed_chat || kind == ServiceKind::broadcast_chat || kind == ServiceKind::group_message) {
      return submit_chat(message, peer, order);
    }
    return TransportTransmitResult::not_carried;
  }
  if (message.message_type == 5) {
    if (kind == ServiceKind::file_offer || kind == ServiceKind::file_traffic) {
      return submit_file_source_internal(message, order);
    }
    return TransportTransmitResult::not_carried;
  }
  return TransportTransmitResult::not_carried;
}

// Makes every refusal before any state changes, then picks one of four ways out: a routed chat, a
// single TDN1 envelope, a wait for the peer's capabilities, or TDN2 fragments stored in
// outgoing_chats. For that last way, the message id and reliable order are drawn only once nothing
// can refuse the chat any more.
TransportTransmitResult Ax25TandrelEndpoint::Impl::submit_chat(OutboundMessage& message,
                                                               const std::optional<Tdn2Capabilities>& peer,
                                                               std::uint64_t order) {
  auto& meta = std::get<Ax25OutboundMetadata>(message.metadata);
  // Automatic resolves to mode 1, which is sent once without acknowledgement. Mode 2 is verified
  // chat, repeated until it is acknowledged or runs out of retries.
  const std::uint8_t mode =
      meta.delivery == Ax25DeliveryMode::automatic ? 1 : static_cast<std::uint8_t>(meta.delivery);
  const std::vector<std::uint8_t>& payload = *message.payload;

  // Chats parked in held_work count towards the limit too, so waiting for capabilities is no way
  // around it.
  std::uint64_t in_progress = outgoing_chats.size();
  for (const PendingOutbound& p : held_work) in_progress += p.message.message_type == 1 ? 1 : 0;
  if (in_progress >= config.max_chats_in_progress) return TransportTransmitResult::too_many_of_kind;
  const std::uint64_t queued = queued_chat_bytes();
  // The subtraction is guarded because the queued total may exceed the limit, and an unsigned wrap
  // would then report endless room. With a limit of 4096 and 4000 bytes queued, 96 bytes are left
  // and a 97-byte text is refused.
  const std::uint64_t room = config.max_queued_chat_bytes > queued ? config.max_queued_chat_bytes - queued : 0;
  if (room < payload.size()) return TransportTransmitResult::too_many_of_kind;

  const bool group = !meta.group.empty();
  const std::string target = group ? meta.group : lower_copy(message.destination);
  const bool broadcast = equals_ci(target, "allcall");
  // Verified chat needs one station to answer for it: process_chat_ack accepts an acknowledgement
  // only from the chat's own target, which neither allcall nor a group name can match.
  if (mode == 2 && (broadcast || group)) return TransportTransmitResult::not_carried;
  if (payload.size() > config.max_chat_bytes) return TransportTransmitResult::too_large;

  if (!meta.route.empty()) return submit_routed_chat(message, target, mode);

  const std::size_t budget = config.aprs_mode ? kChatBudgetAprsBytes : kChatBudgetBytes;
  // With a 9-byte own address, TDN1 has room for 256 - (9 + 54) = 193 bytes of text, or 126 in
  // APRS mode.
  const std::size_t overhead = own_address.size() + kTdn1Overhead;
  const std::size_t tdn1_room = budget > overhead ? budget - overhead : 0;
  // A short unverified text goes out as TDN1 without consulting the peer's capabilities. A
  // chat_format of 2 rules this path out, and a chat_format of 1 allows nothing else, so whatever
  // fails this test is then not carried.
  if (mode == 1 && !group && !meta.full_format && payload.size() <= tdn1_room && config.chat_format != 2) {
    return enqueue_tdn1(message) ? TransportTransmitResult::accepted : TransportTransmitResult::too_much_waiting;
  }
  if (config.chat_format == 1) return TransportTransmitResult::not_carried;
  if (!peer) {
    // For an unknown peer the chat is parked unless TDN2 was asked for explicitly. Broadcast and
    // group chats go ahead because there is no single peer whose capabilities could be awaited.
    if (!(broadcast || group || meta.full_format || config.chat_format == 2)) {
      return queue_pending_capability(std::move(message), nullptr);
    }
  } else {
    const std::uint32_t flags = peer->features;
    // Bit 0x1 is needed for any TDN2 chat, 0x2 for mode 1 and 0x4 for mode 2. A peer with features
    // 0x3 therefore takes unverified chat but not verified chat.
    if ((flags & 0x1) == 0 || (mode == 2 && (flags & 0x4) == 0) || (mode == 1 && (flags & 0x2) == 0)) {
      return TransportTransmitResult::not_carried;
    }
  }

  const std::string_view name = packet_destination(target);
  std::size_t fragment = name.empty() ? chat_fragment_capacity() : routed_chat_capacity(name);
  // A payload_limit of 0 means the peer set no limit, so it must not enter the minimum. The zero
  // check that follows also protects the division by fragment further down.
  if (peer && peer->payload_limit != 0) fragment = std::min<std::size_t>(fragment, peer->payload_limit);
  if (fragment == 0) return TransportTransmitResult::too_large;

  OutgoingChat chat;
  chat.target = target;
  chat.automatic = meta.automatic;
  chat.broadcast = broadcast;
  chat.group = group;
  chat.delivery = mode;
  chat.session_id = session_id;
  chat.message_id = take_message_id();
  chat.request_id = meta.message_id;
  chat.local_only = meta.local_only;
  std::uint8_t window = config.fragment_window;
  if (peer) window = std::min(window, peer->limit_a);
  // The window is the smaller of our setting and the peer's, but at least 1. With a window of 0
  // service_outgoing_chats would never queue a fragment of a verified chat, and it would neither
  // finish nor fail.
  chat.window = std::max<std::uint8_t>(window, 1);
  // A caller that already holds a place in the reliable sequence keeps it; otherwise the chat
  // joins at the end. reliable_transfer_active is given this number to decide whose turn it is for
  // a target.
  if (mode == 2) chat.reliable_order = order != 0 ? order : reliable_order++;
  // Rounds up, so 400 bytes at 185 per fragment give three fragments of 185, 185 and 30 bytes. The
  // minimum of 1 lets an empty text go out as one empty fragment, which still has something to
  // acknowledge.
  const std::size_t count = std::max<std::size_t>(1, (payload.size() + fragment - 1) / fragment);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * fragment;
    const std::size_t end = std::min(payload.size(), start + fragment);
    chat.fragments.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(std::min(start, payload.size())),
                                payload.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // These lists run parallel to fragments and must keep the same length, as they are all indexed
  // by fragment number. A default SteadyTime in last_on_air means the fragment is not known to
  // have been transmitted, so no timeout runs for it.
  chat.acknowledged.assign(count, false);
  chat.queued.assign(count, false);
  chat.on_air.assign(count, false);
  chat.last_on_air.assign(count, SteadyTime{});
  chat.retransmissions.assign(count, 0);

  // The event is built before the chat is moved into the list, because it still reads the chat's
  // fields.
  Ax25DeliveryEvent e = delivery_event(chat.target, chat.session_id, chat.message_id, Ax25DeliveryState::queued, 0,
                                       static_cast<std::uint32_t>(count), chat.request_id);
  outgoing_chats.push_back(std::move(chat));
  push_delivery(std::move(e));
  emit_aprs_warning();
  return TransportTransmitResult::accepted;
}

// ---- outgoing chat ----

bool Ax25TandrelEndpoint::Impl::queue_chat_fragment(OutgoingChat& chat, std::size_t i, bool retransmission) {
  const std::string_view name = packet_destination(chat.target);
  Tdn2PacketView p;
  p.type = chat.group ? Tdn2PacketType::group_message : Tdn2PacketType::chat;
  // Bit 0x01 marks the first fragment, 0x02 the last and 0x04 verified delivery, which
  // process_chat_data reads back. A chat of one fragment carries both end marks, giving 0x03, or
  // 0x07 when verified, before the name flag is added.
  p.flags = static_cast<std::uint8_t>((i == 0 ? 0x01 : 0) | (i + 1 == chat.fragments.size() ? 0x02 : 0) |
                                      (chat.delivery == 2 ? 0x04 : 0) | (name.empty() ? 0 : kTdn2FlagGroup));
  p.session_id = chat.session_id;
  p.object_id = chat.message_id;
  p.fragment_index = static_cast<std::uint32_t>(i);
  p.fragment_count = static_cast<std::uint32_t>(chat.fragments.size());
  p.group = name;
  p.payload = chat.fragments[i];
  TokenContext t;
  // The token ties the queued frame back to its chat. Its kind, message id and index let
  // process_chat_ack withdraw exactly the fragments that have become unnecessary.
  t.kind = kTokenChat;
  t.destination = chat.target;
  t.message_id = chat.message_id;
  t.index = static_cast<std::uint32_t>(i);
  t.request_id = chat.request_id;
  t.local_only = chat.local_only;
  t.operator_frame = !chat.automatic;
  // When the queue refuses the frame nothing is marked, so the fragment stays unqueued and a later
  // service pass tries it again.
  if (!enqueue_tdn2(p, kPriorityChat, std::move(t))) return false;
  chat.queued[i] = true;
  if (retransmission) {
    ++counters.chat_fragments_retransmitted;
    if (chat.retransmissions[i] < 255) ++chat.retransmissions[i];
  }
  return true;
}

// Runs in two passes: the first queues, repeats and fails fragments, the second erases chats that
// are over. Erasing separately keeps the first loop's references valid and also collects the chats
// that process_chat_ack has marked finished.
void Ax25TandrelEndpoint::Impl::service_outgoing_chats(SteadyTime now) {
  const auto handover = link.capabilities().handover_allowance;
  const std::uint64_t base_timeout =
      config.digipeater_path.empty() ? config.ack_timeout_direct_ms : config.ack_timeout_path_ms;
  for (OutgoingChat& chat : outgoing_chats) {
    if (chat.finished) continue;
    // A verified chat does nothing until it is its turn for that target, so its retry timers do
    // not run while it waits.
    if (chat.delivery == 2 && !reliable_transfer_active(chat.target, chat.reliable_order)) continue;
    const std::size_t count = chat.fragments.size();
    if (chat.delivery != 2) {
      for (std::size_t i = 0; i < count; ++i) {
        // Unverified fragments are each queued once. Stopping at the first refusal keeps them in
        // order, since the next pass resumes at the same fragment.
        if (!chat.queued[i] && !queue_chat_fragment(chat, i, false)) break;
      }
      continue;
    }
    // The window begins at the first unacknowledged fragment. With a window of 4 and fragments 0,
    // 1 and 3 acknowledged, it covers 2 to 5 and skips 3; it moves on only when 2 is acknowledged.
    std::size_t s = 0;
    while (s < count && chat.acknowledged[s]) ++s;
    for (std::size_t i = s; i < count && i < s + chat.window; ++i) {
      if (chat.acknowledged[i]) continue;
      std::uint64_t timeout = base_timeout;
      if (handover.count() > 0) {
        // Links with a handover allowance get extra time: the milliseconds this fragment plus 32
        // bytes takes at 1200 bit/s, and the allowance itself. For 185 bytes that is 217 * 8000 /
        // 1200 = 1446 after integer division.
        timeout += (chat.fragments[i].size() + 32) * 8000 / 1200 + static_cast<std::uint64_t>(handover.count());
      }
      // The timeout counts from transmission, not from queueing, so a fragment held up behind
      // other traffic does not use up its retries.
      const bool aired = chat.last_on_air[i] != SteadyTime{};
      if (aired && now - chat.last_on_air[i] >= std::chrono::milliseconds(timeout)) {
        // One fragment out of retries fails the whole chat. With a retry_limit of 3, the fragment
        // is repeated three times and the next timeout ends it.
        if (chat.retransmissions[i] >= config.retry_limit) {
          chat.finished = true;
          cancel_request_tokens(chat.request_id);
          Ax25DeliveryEvent e =
              delivery_event(chat.target, chat.session_id, chat.message_id, Ax25DeliveryState::failed,
                             tandrel_chat_bits(chat.acknowledged), static_cast<std::uint32_t>(count), chat.request_id);
          e.retries = chat.retransmissions[i];
          e.text = "verified chat retry limit exceeded";
          push_delivery(std::move(e));
          break;
        }
        chat.queued[i] = false;
        // Clearing the air time stops the timer until the repeat has really been transmitted; the
        // old time would trigger another repeat on the very next pass.
        chat.last_on_air[i] = SteadyTime{};
        if (!queue_chat_fragment(chat, i, true)) break;
        continue;
      }
      if (chat.queued[i]) continue;
      if (!queue_chat_fragment(chat, i, false)) break;
    }
  }
  for (auto it = outgoing_chats.begin(); it != outgoing_chats.end();) {
    // Unverified chats get no acknowledgement to end them, so they leave once every fragment has
    // been on air and remove_at has passed. Verified chats leave only when finished.
    const bool expired = it->delivery != 2 && it->all_on_air && now >= it->remove_at;
    if (it->finished) {
      const std::uint32_t message = it->message_id;
      cancel_tokens_if([&](const TokenContext& c) { return c.kind == kTokenChat && c.message_id == message; });
    }
    if (it->finished || expired) {
      it = outgoing_chats.erase(it);
    } else {
      ++it;
    }
  }
}

void Ax25TandrelEndpoint::Impl::process_chat_ack(const Ax25Candidate& c) {
  for (OutgoingChat& chat : outgoing_chats) {
    // Session, message id and sender must all match, so an acknowledgement from some other station
    // cannot complete this chat.
    if (chat.finished || chat.session_id != c.packet_ids[0] || chat.message_id != c.packet_ids[1] ||
        !equals_ci(chat.target, c.source)) {
      continue;
    }
    ++counters.chat_acks_received;
    const std::size_t count = chat.fragments.size();
    const std::uint32_t contiguous = c.packet_ids[2];
    // packet_ids[2] says how many fragments arrived without a gap, and packet_ids[3] maps the 32
    // positions from there on. Values 2 and binary 110 acknowledge fragments 0, 1, 3 and 4 and
    // leave 2 open. Marks are only ever set, so a late, older acknowledgement takes nothing back.
    for (std::size_t i = 0; i < count && i < contiguous; ++i) chat.acknowledged[i] = true;
    for (std::uint32_t j = 0; j < 32; ++j) {
      // The index is computed in 64 bits because contiguous comes off the air, and a value near
      // the 32-bit maximum would otherwise wrap round to low fragment numbers.
      const std::uint64_t index = std::uint64_t{contiguous} + j;
      if ((c.packet_ids[3] >> j & 1u) != 0 && index < count) chat.acknowledged[index] = true;
    }
    const std::uint32_t message = chat.message_id;
    // Repeats still queued for fragments that have now arrived are withdrawn, which saves their
    // airtime.
    cancel_tokens_if([&](const TokenContext& t) {
      return t.kind == kTokenChat && t.message_id == message && t.index < count && chat.acknowledged[t.index];
    });
    const std::uint32_t acked = tandrel_chat_bits(chat.acknowledged);
    push_delivery(delivery_event(chat.target, chat.session_id, chat.message_id,
                                 acked == count ? Ax25DeliveryState::delivered : Ax25DeliveryState::in_progress, acked,
                                 static_cast<std::uint32_t>(count), chat.request_id));
    if (acked == count) {
      chat.finished = true;
      cancel_request_tokens(chat.request_id);
    }
    return;
  }
}

void Ax25TandrelEndpoint::Impl::push_chat_on_air(std::uint64_t request_id, std::uint32_t message_id, SteadyTime at) {
  if (request_id == 0) return;
  // The list is bounded in case nobody polls it: the oldest record gives way and the loss is
  // counted.
  if (chat_on_air.size() >= kChatOnAirLimit) {
    chat_on_air.pop_front();
    ++counters.chat_on_air_dropped;
  }
  chat_on_air.push_back(Ax25ChatOnAir{request_id, message_id, at});
}

bool Ax25TandrelEndpoint::poll_chat_on_air(Ax25ChatOnAir& out) {
  std::lock_guard lock(mutex_);
  if (impl_->chat_on_air.empty()) return false;
  out = impl_->chat_on_air.front();
  impl_->chat_on_air.pop_front();
  return true;
}

// ---- incoming chat ----

void Ax25TandrelEndpoint::Impl::process_chat_data(const Ax25Candidate& c) {
  // Checks a fragment, files it under its reassembly and then follows one of two paths. Verified
  // chat is acknowledged and delivered as one message when complete; unverified chat is delivered
  // fragment by fragment as it arrives.
  const std::uint32_t index = c.packet_ids[2];
  const std::uint32_t count = c.packet_ids[3];
  if (count < 1 || count > kMaxChatFragments || index >= count || c.payload.size() > config.max_chat_bytes) {
    refuse_admitted_packet(c, "TDN2 chat fragment with illegal geometry");
    return;
  }
  // The sender is part of the key, in lower case, because two stations may use the same session
  // and message numbers.
  const ChatKey key{c.packet_ids[0], c.packet_ids[1], lower_copy(c.source)};
  auto found = incoming_chats.find(key);
  if (found == incoming_chats.end() && incoming_chats.size() >= kReassemblyLimit) {
    auto oldest = std::min_element(incoming_chats.begin(), incoming_chats.end(), [](const auto& a, const auto& b) {
      return a.second.last_activity < b.second.last_activity;
    });
    // The report has to come before the erase, as it reads the entry being dropped. The victim is
    // the reassembly that has been quiet the longest.
    emit_incomplete_reassembly(oldest->second);
    incoming_chats.erase(oldest);
    ++counters.reassemblies_evicted;
  }
  const bool verified = (c.packet_flags & 0x04) != 0;
  if (found == incoming_chats.end()) {
    IncomingChat chat;
    chat.source = c.source;
    chat.destination = c.destination;
    chat.to_allcall = c.to_allcall;
    chat.to_group = c.to_group;
    chat.verified = verified;
    chat.local_only = c.local_only;
    chat.session_id = c.packet_ids[0];
    chat.message_id = c.packet_ids[1];
    chat.fragment_count = count;
    chat.fragments.resize(count);
    chat.delivered_live.assign(count, false);
    chat.metadata = c.metadata;
    found = incoming_chats.emplace(key, std::move(chat)).first;
  }
  IncomingChat& chat = found->second;
  // The index was checked against the count in this packet, whereas the fragments list was sized
  // from the first packet. Without this comparison a packet claiming a larger count could index
  // past the end of the list.
  if (chat.fragment_count != count || chat.verified != verified) {
    refuse_admitted_packet(c, "TDN2 chat fragment contradicts its reassembly's metadata");
    return;
  }
  chat.last_activity = service_time;
  chat.metadata.snr_db = c.metadata.snr_db;
  const Ax25MessageMetadata& fm = c.metadata;
  // Widens the recorded sample range to span all fragments: 1000 to 2000 followed by 5000 to 6000
  // gives 1000 to 6000. At a different sample rate the positions are not comparable, so the new
  // range replaces the old one.
  if (fm.sample_rate != 0 && fm.start_sample < fm.end_sample) {
    Ax25MessageMetadata& sm = chat.metadata;
    if (sm.sample_rate == fm.sample_rate && sm.start_sample < sm.end_sample) {
      sm.start_sample = std::min(sm.start_sample, fm.start_sample);
      sm.end_sample = std::max(sm.end_sample, fm.end_sample);
    } else {
      sm.start_sample = fm.start_sample;
      sm.end_sample = fm.end_sample;
      sm.sample_rate = fm.sample_rate;
    }
  }
  if (chat.fragments[index].has_value()) {
    // A repeated verified fragment suggests that the sender missed our acknowledgement, so another
    // is scheduled. The stored text stays as it is and nothing is delivered twice.
    if (chat.verified) schedule_ack(c, false);
    return;
  }
  if (chat.total_bytes + c.payload.size() > config.max_chat_bytes) {
    // The whole reassembly goes, not just this fragment. The chat reference is dead after the
    // erase, so nothing below may run.
    incoming_chats.erase(found);
    refuse_admitted_packet(c, "TDN2 chat reassembly exceeded the configured message limit");
    return;
  }
  chat.fragments[index] = c.payload;
  chat.total_bytes += c.payload.size();
  ++counters.chat_fragments_received;

  if (chat.verified) {
    schedule_ack(c, false);
    const bool complete =
        std::all_of(chat.fragments.begin(), chat.fragments.end(), [](const auto& f) { return f.has_value(); });
    if (complete && !chat.delivered) {
      // The entry stays in incoming_chats after delivery so that send_chat_ack can still answer
      // late repeats; this flag prevents a second delivery.
      chat.delivered = true;
      InboundMessage m = base_inbound(c);
      for (const auto& f : chat.fragments) m.payload.insert(m.payload.end(), f->begin(), f->end());
      m.reception_marks.continuity_complete = true;
      m.reception_marks.delivery_complete = true;
      Ax25MessageMetadata md = c.metadata;
      md.start_sample = chat.metadata.start_sample;
      md.end_sample = chat.metadata.end_sample;
      md.sample_rate = chat.metadata.sample_rate;
      md.fragment_index = 0;
      md.fragment_count = chat.fragment_count;
      md.delivery_mode = 2;
      md.presentation = static_cast<std::uint8_t>(Ax25PresentationAction::complete);
      md.delivery_state = 4;
      m.metadata = std::move(md);
      push_inbound(std::move(m));
    }
    return;
  }
  // Of four fragments arriving as 0, 2, 1, fragment 2 has a gap before it because contiguous is
  // still 1, and fragment 1 then repairs that gap because 2 was already shown. Both tests must run
  // before contiguous advances past the new fragment.
  bool repairs_gap = false;
  for (std::uint32_t i = index + 1; i < count; ++i) repairs_gap = repairs_gap || chat.delivered_live[i];
  const bool gap_before = index > chat.contiguous;
  deliver_live_fragment(chat, index, gap_before, repairs_gap);
  while (chat.contiguous < count && chat.fragments[chat.contiguous].has_value()) ++chat.contiguous;
}

void Ax25TandrelEndpoint::Impl::deliver_live_fragment(IncomingChat& chat, std::uint32_t index, bool gap_before,
                                                      bool repairs_gap) {
  if (index >= chat.fragment_count || !chat.fragments[index].has_value()) return;
  InboundMessage m = inbound_record(chat.metadata);
  // A part of a longer chat is marked as such in the first word of the pair.
  if (chat.fragment_count > 1) m.routing_codes.integrity = 2;
  m.routing_codes.packet_format = 2;
  m.source = chat.source;
  m.destination = chat.destination;
  m.message_type = 1;
  m.payload = *chat.fragments[index];
  m.flags.addressed = equals_ci(chat.destination, own_address);
  m.flags.broadcast = chat.to_allcall;
  m.flags.local_only = chat.local_only;
  const bool multi = chat.fragment_count > 1;
  m.reception_marks.continuity_complete = !gap_before && !repairs_gap;
  m.reception_marks.delivery_complete = !multi;
  Ax25MessageMetadata md = chat.metadata;
  md.fragment_index = index;
  md.fragment_count = chat.fragment_count;
  md.delivery_mode = 1;
  // Repair takes precedence when both conditions hold. If 0 and 3 have been shown and 2 arrives
  // while 1 is missing, it is presented as a gap repair although a gap remains before it.
  const Ax25PresentationAction action = repairs_gap  ? Ax25PresentationAction::gap_repair
                                        : gap_before ? Ax25PresentationAction::live_append_with_gap
                                        : multi      ? Ax25PresentationAction::live_append
                                                     : Ax25PresentationAction::complete;
  md.presentation = static_cast<std::uint8_t>(action);
  md.multi_fragment = multi;
  md.gap_before = gap_before;
  md.fills_gap = repairs_gap;
  m.metadata = std::move(md);
  push_inbound(std::move(m));
  chat.delivered_live[index] = true;
}

void Ax25TandrelEndpoint::Impl::schedule_ack(const Ax25Candidate& c, bool file_ack) {
  // Our own address as the sender is another station using it: an ack
  // would go out addressed to this station.
  if (equals_ci(c.source, own_address)) return;
  const bool direct = c.metadata.digipeaters.empty();
  const std::uint64_t base = direct ? config.ack_delay_direct_ms : config.ack_delay_path_ms;
  const std::uint64_t jitter = direct ? config.ack_jitter_direct_ms : config.ack_jitter_path_ms;
  std::uint64_t offset = 0;
  // The offset is hashed from the packet's identity instead of drawn at random, so all fragments
  // of one message from one sender get the same value, between 0 and jitter inclusive.
  if (jitter >= 1) {
    const std::uint64_t h = splitmix_f(splitmix_f(c.packet_ids[0]) ^ splitmix_f(c.packet_ids[1]) ^
                                       splitmix_f(c.packet_type) ^ fnv1a_text(c.source));
    offset = h % (jitter + 1);
  }
  const SteadyTime due = service_time + std::chrono::milliseconds(static_cast<std::int64_t>(base + offset));
  for (PendingAck& a : pending_acks) {
    if (a.peer != c.source || a.session_id != c.packet_ids[0] || a.object_id != c.packet_ids[1] ||
        a.file_ack != file_ack) {
      continue;
    }
    a.last_seen = service_time;
    // A chat acknowledgement keeps its earliest due time, while a file acknowledgement moves back
    // with each new fragment so that one can cover more of them. Its deadline, 20 seconds after
    // the first due time, stops steady traffic from postponing it for ever.
    a.due = file_ack ? std::min(std::max(a.due, due), a.deadline) : std::min(a.due, due);
    return;
  }
  if (pending_acks.size() >= kPendingAckLimit) {
    const auto oldest = std::min_element(pending_acks.begin(), pending_acks.end(),
                                         [](const PendingAck& a, const PendingAck& b) { return a.last_seen < b.last_seen; });
    pending_acks.erase(oldest);
    ++counters.acks_dropped;
  }
  pending_acks.push_back(PendingAck{c.source, c.packet_ids[0], c.packet_ids[1], file_ack, due,
                                    due + std::chrono::seconds(20), service_time});
}

bool Ax25TandrelEndpoint::Impl::send_chat_ack(const PendingAck& ack) {
  const auto it = incoming_chats.find(ChatKey{ack.session_id, ack.object_id, lower_copy(ack.peer)});
  // With the reassembly gone there is nothing to report, and true tells the caller that this entry
  // is done with. False is kept for a full queue, where trying again makes sense.
  if (it == incoming_chats.end()) return true;
  const IncomingChat& chat = it->second;
  // The state is read at sending time, so one acknowledgement covers everything received since it
  // was scheduled. Fragments 0, 1, 3 and 4 of 5 give m = 2 and a bitmap of binary 110, the form
  // process_chat_ack decodes. Bit 0 is always clear, since m is the first missing fragment or lies
  // past the end.
  std::uint32_t m = 0;
  while (m < chat.fragment_count && chat.fragments[m].has_value()) ++m;
  std::uint32_t bitmap = 0;
  for (std::uint32_t j = 0; j < 32; ++j) {
    const std::uint64_t index = std::uint64_t{m} + j;
    if (index < chat.fragment_count && chat.fragments[index].has_value()) bitmap |= 1u << j;
  }
  const std::string_view name = packet_destination(ack.peer);
  Tdn2PacketView p;
  p.type = Tdn2PacketType::chat_ack;
  p.flags = static_cast<std::uint8_t>(0x44 | (name.empty() ? 0 : kTdn2FlagGroup));
  p.session_id = ack.session_id;
  p.object_id = ack.object_id;
  p.fragment_index = m;
  p.fragment_count = bitmap;
  p.group = name;
  TokenContext t;
  t.kind = kTokenControl;
  t.destination = ack.peer;
  t.message_id = ack.object_id;
  if (!enqueue_tdn2(p, kPriorityAck, std::move(t))) return false;
  ++counters.chat_acks_sent;
  return true;
}

// Drops acknowledgements whose sender has been quiet for over a minute, then spaces the rest at
// least two seconds apart, none earlier than now. At time 100, due times of 90, 95 and 110 become
// 100, 102 and 110.
void Ax25TandrelEndpoint::Impl::release_held_acks(SteadyTime now) {
  std::erase_if(pending_acks, [&](const PendingAck& a) { return now - a.last_seen > std::chrono::seconds(60); });
  // Insertion sort keeps equal times in order; the list holds at most 256.
  for (std::size_t i = 1; i < pending_acks.size(); ++i) {
    for (std::size_t j = i; j > 0 && pending_acks[j].due < pending_acks[j - 1].due; --j) {
      std::swap(pending_acks[j], pending_acks[j - 1]);
    }
  }
  SteadyTime t = now;
  for (PendingAck& a : pending_acks) {
    if (a.due < t) a.due = t;
    t = a.due;
    // The deadline must not fall before the due time, or the clamp in schedule_ack would pull a
    // file acknowledgement forward again.
    if (a.deadline < a.due) a.deadline = a.due;
    t += std::chrono::seconds(2);
  }
}

void Ax25TandrelEndpoint::Impl::emit_incomplete_reassembly(const IncomingChat& chat) {
  // Unverified chat was already shown as it arrived, so only a verified chat that never completed
  // has text nobody has seen.
  if (!chat.verified || chat.delivered) return;
  std::vector<std::uint32_t> missing;
  std::uint32_t received = 0;
  for (std::uint32_t i = 0; i < chat.fragment_count; ++i) {
    if (chat.fragments[i].has_value()) {
      ++received;
    } else {
      missing.push_back(i);
    }
  }
  if (received == 0) return;
  MonitorEvent e;
  e.kind = kMonitorIncomplete;
  e.source = chat.source;
  e.destination = chat.destination;
  e.text = "Verified chat incomplete \xE2\x80\x94 ";
  e.text += std::to_string(received);
  e.text += "/";
  e.text += std::to_string(chat.fragment_count);
  e.text += " fragments received; missing fragment";
  // Fragment numbers are given from zero. Missing 1 and 3 of 5 reads "3/5 fragments received;
  // missing fragments 1, 3"; beyond four missing, the first four are listed and an ellipsis
  // follows.
  if (missing.size() == 1) {
    e.text += " ";
    e.text += std::to_string(missing[0]);
  } else {
    e.text += "s ";
    for (std::size_t i = 0; i < missing.size() && i < 4; ++i) {
      if (i != 0) e.text += ", ";
      e.text += std::to_string(missing[i]);
    }
    if (missing.size() > 4) e.text += ", \xE2\x80\xA6";
  }
  for (std::uint32_t i = 0; i < chat.fragment_count; ++i) {
    if (chat.fragments[i].has_value()) {
      e.body.append(chat.fragments[i]->begin(), chat.fragments[i]->end());
    } else {
      e.body += " \xE2\x80\xA6 ";
    }
  }
  Ax25MessageMetadata md = chat.metadata;
  md.session_id = chat.session_id;
  md.object_id = chat.message_id;
  md.fragment_count = chat.fragment_count;
  md.multi_fragment = true;
  e.ax25 = std::move(md);
  push_monitor(std::move(e));
}

bool Ax25TandrelEndpoint::Impl::request_live_repair(std::string_view station, std::uint32_t session,
                                                    std::uint32_t message, std::uint32_t fragment_index) {
  // Asks a station to repeat one fragment of a live chat. It does not check that such a reassembly
  // exists here; false means the address was unusable or the packet could not be queued.
  const auto canonical = canonical_ax25_address(station);
  if (!canonical) return false;
  const std::string_view name = packet_destination(*canonical);
  Tdn2PacketView p;
  p.type = Tdn2PacketType::repair_request;
  p.flags = static_cast<std::uint8_t>(0x20 | (name.empty() ? 0 : kTdn2FlagGroup));
  p.session_id = session;
  p.object_id = message;
  p.fragment_index = fragment_index;
  p.fragment_count = 0;
  p.group = name;
  TokenContext t;
  t.kind = kTokenControl;
  t.destination = *canonical;
  t.message_id = message;
  t.index = fragment_index;
  return enqueue_tdn2(p, kPriorityAck, std::move(t));
}

bool Ax25TandrelEndpoint::request_live_repair(std::string_view station, std::uint32_t session_id,
                                              std::uint32_t message_id, std::uint32_t fragment_index) {
  std::lock_guard lock(mutex_);
  return impl_->request_live_repair(station, session_id, message_id, fragment_index);
}

// ---- live TDN1 chat ----

bool Ax25TandrelEndpoint::Impl::enqueue_tdn1(const OutboundMessage& message) {
  const auto* meta = std::get_if<Ax25OutboundMetadata>(&message.metadata);
  // Three numbers are in play: the envelope id travels in the message and serves the receiver's
  // duplicate check, the delivery id names the message in our own events, and the request id is
  // the one carried in the caller's metadata.
  const std::uint64_t envelope_id = take_envelope_id();
  TandrelEnvelopeView env;
  env.version = 1;
  env.message_type = message.message_type;
  env.message_id = envelope_id;
  env.source = own_address;
  env.destination = message.destination;
  env.payload = *message.payload;
  PacketBuffer bytes{};
  if (!encode_tandrel_envelope(env, bytes)) return false;
  const std::uint32_t delivery_id = take_message_id();
  const std::uint64_t request = meta != nullptr ? meta->message_id : 0;
  emit_aprs_warning();
  TokenContext t;
  t.kind = kTokenTdn1;
  t.destination = message.destination;
  t.message_id = delivery_id;
  t.request_id = request;
  t.label.assign(message.payload->begin(), message.payload->end());
  t.packet_ids = {session_id, delivery_id, 0, 0};
  if (meta != nullptr) t.local_only = meta->local_only;
  t.operator_frame = meta == nullptr || !meta->automatic;
  if (!enqueue_application({bytes.bytes.data(), std::min<std::size_t>(bytes.length, kMaxPacketBytes)},
                           message.destination, kPriorityChat, std::move(t), false)) {
    return false;
  }
  // Reported only after the queue has taken the frame, so a refused message leaves no queued event
  // behind. The count is 1 because TDN1 chat is never split.
  push_delivery(delivery_event(message.destination, session_id, delivery_id, Ax25DeliveryState::queued, 0, 1, request));
  return true;
}

void Ax25TandrelEndpoint::Impl::deliver_tdn1(const Ax25Candidate& c) {
  // Entries are in order of arrival, so the sweep can stop at the first one still young enough.
  // Hearing a duplicate does not renew its entry: the same message is delivered again if it
  // returns more than 600 seconds after the first copy.
  while (!duplicate_memory.empty() && service_time - duplicate_memory.front().heard > kChatLinger) {
    duplicate_memory.pop_front();
  }
  const std::string source = lower_copy(c.source);
  const std::uint32_t text_crc = crc32c(c.payload);
  // The text checksum is compared along with sender and id, so a station that starts its numbering
  // over and reuses an id with new text still gets through.
  const bool seen = std::any_of(duplicate_memory.begin(), duplicate_memory.end(), [&](const DuplicateEntry& d) {
    return d.source == source && d.message_id == c.message_id && d.text_crc == text_crc;
  });
  if (seen) {
    ++counters.duplicates_suppressed;
    MonitorEvent e = candidate_monitor(c, kMonitorDuplicate);
    e.text = "Suppressed duplicate TDN1 AX.25 message";
    e.duplicate = 1;
    push_monitor(std::move(e));
    return;
  }
  if (duplicate_memory.size() >= kDuplicateMemoryLimit) {
    duplicate_memory.pop_front();
    ++counters.duplicate_memory_dropped;
  }
  duplicate_memory.push_back(DuplicateEntry{source, c.message_id, text_crc, service_time});
  MonitorEvent e = candidate_monitor(c, kMonitorPacket);
  e.traffic_class = c.message_kind == 1 ? 1 : 3;
  e.body.assign(c.payload.begin(), c.payload.end());
  e.verdict = 3;
  e.text = "AX1200 received TDN1 ";
  e.text += c.message_kind == 1 ? "chat" : "message";
  e.text += " from ";
  e.text += c.source.empty() ? std::string("an unnamed station") : c.source;
  if (c.recovered) e.text += " (recovered: outer frame check failed, inner CRC-32 passed)";
  push_monitor(std::move(e));
  InboundMessage m = base_inbound(c);
  m.payload = c.payload;
  m.reception_marks.continuity_complete = true;
  m.reception_marks.delivery_complete = true;
  push_inbound(std::move(m));
  ++counters.tdn1_delivered;
}

}  // namespace tandrel::transport::ax25
