// Relaying through a named third station: chats sent through a relay, relay
// packets heard, the rules for carrying other stations' traffic, the queue of
// relays waiting for their turn, refusal notices and the announcement of a
// changed relay offer.

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"
#include "core/services/zvk_receipt_protocol.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

constexpr std::uint8_t kHx48RelayBusy = 0;
constexpr std::uint8_t kHx48RelayOff = 1;

bool hx48_relay_carries(thx::Hx48PacketType type) {
  using T = thx::Hx48PacketType;
  return type == T::action_request || type == T::action_answer || type == T::chat || type == T::delivery_receipt;
}

std::string hx48_relay_carry_key(const std::string& origin, const std::string& destination) {
  std::string key = origin;
  key += '|';
  key += destination;
  return key;
}

}  // namespace

ZvkSubmitResult Hx48ServiceSession::Impl::submit_relayed_chat(const std::string& relay, const std::string& destination,
                                                              const ZvkChatCommand& command) {
  ZvkSubmitResult result;
  result.status = 5;
  Packet inner;
  inner.type = PacketType::chat;
  inner.source = options.callsign;
  inner.destination = destination;
  const auto id = static_cast<std::uint32_t>(next_message_id++);
  inner.fields = thx::Hx48ChatLiveFields{id, 0, 1};
  inner.payload.assign(command.text.begin(), command.text.end());
  std::vector<std::uint8_t> inner_bytes;
  if (!thx::encode_hx48_packet(inner, inner_bytes)) {
    result.status = 4;
    return result;
  }
  const Packet outer = relay_wrapper(relay, std::move(inner_bytes));
  std::vector<std::uint8_t> bytes;
  if (!thx::encode_hx48_packet(outer, bytes)) {
    result.status = 4;
    return result;
  }
  const std::uint64_t ticket = channel.submit_frame(PacketView{bytes.data(), bytes.size()});
  if (ticket == 0) {
    ++stats.transmit_failures;
    result.status = 1;
    return result;
  }
  note_submitted(ticket, Frames{bytes}, std::nullopt);
  result.request_id = id;
  note_outgoing(id, ticket, destination, command.text, relay);
  result.status = 0;
  return result;
}

Hx48ServiceSession::Impl::Packet Hx48ServiceSession::Impl::relay_wrapper(const std::string& relay,
                                                                        std::vector<std::uint8_t> inner) const {
  Packet outer;
  outer.type = PacketType::relay;
  outer.source = options.callsign;
  outer.destination = relay;
  outer.fields = thx::Hx48RelayFields{0, options.maximum_relay_hops, {}};
  outer.payload = std::move(inner);
  return outer;
}

void Hx48ServiceSession::Impl::handle_relay_data(const Packet& packet, const thx::Hx48RelayFields& fields,
                                                 TimePoint at) {
  using T = thx::Hx48PacketType;
  Packet inner;
  if (thx::decode_hx48_packet(packet.payload, inner) != thx::Hx48DecodeResult::ok) {
    ++stats.frames_undecodable;
    return;
  }
  if (inner.source == options.callsign) {
    ZvkRelayCarried carried;
    carried.relay = packet.source;
    carried.destination = inner.destination;
    if (const auto* chat = std::get_if<thx::Hx48ChatLiveFields>(&inner.fields)) {
      carried.message_id = chat->message_id;
    } else if (const auto* request = std::get_if<thx::Hx48ActionRequestFields>(&inner.fields)) {
      carried.message_id = request->request_id;
      carried.action = true;
    }
    push_event(std::move(carried));
    return;
  }
  if (packet.destination != options.callsign) {
    ++stats.frames_for_others;
    return;
  }
  HeardStation& origin = heard[inner.source];
  origin.last_heard = std::chrono::system_clock::now();
  origin.via_relay = true;
  trim_heard();
  if (inner.destination != options.callsign) {
    maybe_forward(packet, fields, inner, at);
    return;
  }
  switch (inner.type) {
    case T::action_request:
      handle_relayed_action_request(inner, std::get<thx::Hx48ActionRequestFields>(inner.fields), packet.source);
      break;
    case T::action_answer:
      deliver_action_response(inner, std::get<thx::Hx48ActionResponseFields>(inner.fields), packet.source);
      break;
    case T::chat: {
      const auto& chat = std::get<thx::Hx48ChatLiveFields>(inner.fields);
      if (chat.fragment_index != 0 || chat.fragment_count != 1) {
        ++stats.relay_unsupported;
        break;
      }
      if (duplicate(inner.source, chat.message_id, inner.payload)) {
        ++stats.duplicates_suppressed;
        break;
      }
      if (!thx::valid_utf8(inner.payload)) break;
      ZvkChatReceived received;
      received.from = inner.source;
      received.to = options.callsign;
      received.text.assign(inner.payload.begin(), inner.payload.end());
      received.message_id = chat.message_id;
      // The inner sender is only what the relay says it is: never verified.
      received.verified = false;
      received.relayed = true;
      received.relayed_from = packet.source;
      received.physical_profile = current_frame ? current_frame->profile_label : std::string();
      if (current_frame) received.reception = current_frame->facts;
      push_event(std::move(received));
      break;
    }
    case T::delivery_receipt:
      deliver_receipt(inner.source, inner.payload, packet.source);
      break;
    default:
      ++stats.relay_unsupported;
      break;
  }
}

void Hx48ServiceSession::Impl::maybe_forward(const Packet& packet, const thx::Hx48RelayFields& fields,
                                             const Packet& inner, TimePoint at) {
  using T = thx::Hx48PacketType;
  const bool carried_type = hx48_relay_carries(inner.type);
  const bool good_destination = thx::valid_hx48_callsign(inner.destination);
  if (!options.application_relay_enabled) {
    ++stats.relays_declined;
    if (carried_type && good_destination) {
      refuse_relay(inner.source, packet.source, inner.destination, kHx48RelayOff, at);
    }
    return;
  }
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    return;
  }
  if (!carried_type || !good_destination) {
    ++stats.relay_unsupported;
    return;
  }
  if (fields.hop_count >= std::min(fields.hop_limit, options.maximum_relay_hops)) {
    ++stats.relay_hop_limit_reached;
    return;
  }
  const std::uint32_t digest = transport::zvk_receipt_digest(packet.payload);
  if (std::find(recent_relay_digests.begin(), recent_relay_digests.end(), digest) != recent_relay_digests.end()) {
    ++stats.relay_duplicates;
    return;
  }
  recent_relay_digests.push_back(digest);
  while (recent_relay_digests.size() > kHx48RelayDigestCap) recent_relay_digests.pop_front();
  if (relay_pending.size() >= kHx48RelayPendingCap) {
    ++stats.relays_declined;
    refuse_relay(inner.source, packet.source, inner.destination, kHx48RelayBusy, at);
    return;
  }
  RelayPending pending;
  pending.packet.type = PacketType::relay;
  pending.packet.source = options.callsign;
  pending.packet.destination = inner.destination;
  pending.packet.fields =
      thx::Hx48RelayFields{static_cast<std::uint8_t>(fields.hop_count + 1), fields.hop_limit, packet.source};
  pending.packet.payload = packet.payload;
  pending.due = at + relay_wait();
  pending.origin = inner.source;
  pending.final_destination = inner.destination;
  if (const auto* chat = std::get_if<thx::Hx48ChatLiveFields>(&inner.fields)) pending.message_id = chat->message_id;
  pending.kind = inner.type == T::delivery_receipt ? "receipt" : inner.type == T::chat ? "chat" : "action";
  pending.requester = packet.source;
  relay_pending.push_back(std::move(pending));
}

std::chrono::milliseconds Hx48ServiceSession::Impl::relay_wait() {
  relay_rng = relay_rng * 1664525U + 1013904223U;
  const std::uint64_t low = options.relay_delay_min_ms;
  const std::uint64_t span = std::max(low, options.relay_delay_max_ms) - low + 1;
  return std::chrono::milliseconds(low + (relay_rng >> 8) % span);
}

void Hx48ServiceSession::Impl::service_relay_pending(TimePoint at) {
  for (auto it = relay_pending.begin(); it != relay_pending.end();) {
    if (it->due > at) {
      ++it;
      continue;
    }
    if (options.relay_carry_window_ms > 0) {
      const std::string key = hx48_relay_carry_key(it->origin, it->final_destination);
      const auto carried = recently_carried.find(key);
      const bool too_soon = carried != recently_carried.end() &&
                            at - carried->second < std::chrono::milliseconds(options.relay_carry_window_ms);
      const bool in_flight = std::any_of(pending_services.begin(), pending_services.end(), [&](const auto& entry) {
        return entry.second.kind == 2 &&
               hx48_relay_carry_key(entry.second.forwarded.origin, entry.second.forwarded.destination) == key;
      });
      if (too_soon || in_flight) {
        ++it;
        continue;
      }
    }
    if (automatic_traffic_held) {
      ++stats.work_dropped;
      it = relay_pending.erase(it);
      continue;
    }
    const std::uint64_t ticket =
        transmit_frame_ticketed(it->packet, std::nullopt, transport::AutomaticTxClass::relay, std::nullopt);
    if (ticket != 0) {
      PendingService service;
      service.kind = 2;
      service.forwarded = ZvkRelayForwarded{it->origin, it->final_destination, it->message_id, it->kind};
      pending_services[ticket] = std::move(service);
      it = relay_pending.erase(it);
      continue;
    }
    if (last_charge_refused) {
      ++stats.relays_declined;
      const RelayPending dropped = std::move(*it);
      it = relay_pending.erase(it);
      const std::ptrdiff_t index = it - relay_pending.begin();
      refuse_relay(dropped.origin, dropped.requester, dropped.final_destination, kHx48RelayBusy, at);
      it = relay_pending.begin() + index;
      continue;
    }
    ++stats.transmit_failures;
    ++it->attempts;
    if (it->attempts <= 5) {
      it->due = at + relay_wait();
      ++it;
    } else {
      ++stats.relays_declined;
      it = relay_pending.erase(it);
    }
  }
}

void Hx48ServiceSession::Impl::note_relay_carried(const ZvkRelayForwarded& forwarded, TimePoint at) {
  if (options.relay_carry_window_ms == 0) return;
  if (recently_carried.size() > kHx48RelayCarriedCap - 1) recently_carried.clear();
  recently_carried[hx48_relay_carry_key(forwarded.origin, forwarded.destination)] = at;
}

void Hx48ServiceSession::Impl::refuse_relay(const std::string& origin, const std::string& requester,
                                            const std::string& final_destination, std::uint8_t reason,
                                            TimePoint at) {
  if (!options.relay_refusal_notices) return;
  if (automatic_traffic_held || automatic_transmissions_blocked || !actions.policy().enabled) {
    ++stats.relay_refusals_suppressed;
    return;
  }
  const std::string o = ascii_lower(origin);
  if (o.empty() || o == options.callsign) {
    ++stats.relay_refusals_suppressed;
    return;
  }
  if (const auto last = relay_refusal_memory.find(o);
      last != relay_refusal_memory.end() && at - last->second < std::chrono::seconds(10)) {
    ++stats.relay_refusals_suppressed;
    return;
  }
  ZvkChatCommand notice;
  notice.destination = o;
  notice.text = "not relayed to ";
  notice.text += ascii_lower(final_destination);
  notice.text += ": ";
  notice.text += reason == kHx48RelayBusy ? "relay busy" : "not relaying";
  notice.verified = false;
  const std::string via = ascii_lower(requester);
  if (!via.empty() && via != o) notice.route = via;
  const std::optional<Hx48ChannelProfile> profile = answer_profile(via.empty() ? o : via);
  const std::uint64_t bytes = notice.text.size() + 32;
  if (!charge_automatic(bytes, transport::AutomaticTxClass::answer, profile)) {
    ++stats.relay_refusals_suppressed;
    return;
  }
  if (submit_chat(notice, false, profile).status != 0) {
    if (tx_budget) {
      tx_budget->refund(transport::AutomaticTxClass::answer,
                        std::chrono::milliseconds(std::max<std::int64_t>(1, frame_airtime(bytes, profile))), now);
    }
    ++stats.relay_refusals_suppressed;
    return;
  }
  ++stats.relay_refusals_sent;
  if (relay_refusal_memory.size() > kHx48RelayRefusalCap - 1) relay_refusal_memory.clear();
  relay_refusal_memory[o] = at;
}

void Hx48ServiceSession::Impl::set_application_relay_enabled(bool enabled) {
  const bool old_offer = options.application_relay_enabled && !automatic_transmissions_blocked;
  options.application_relay_enabled = enabled;
  if (enabled) {
    options.capability_flags = static_cast<std::uint16_t>(options.capability_flags | 0x0020U);
    options.presence_flags = static_cast<std::uint8_t>(options.presence_flags | 0x02U);
  } else {
    options.capability_flags = static_cast<std::uint16_t>(options.capability_flags & ~0x0020U);
    options.presence_flags = static_cast<std::uint8_t>(options.presence_flags & ~0x02U);
    relay_pending.clear();
  }
  const bool new_offer = enabled && !automatic_transmissions_blocked;
  if (new_offer != old_offer && !own_capability_record) announce_relay_change();
}

void Hx48ServiceSession::Impl::announce_relay_change() {
  if (automatic_traffic_held || automatic_transmissions_blocked || file_exchange_reserved(now)) {
    announce_deferred = true;
    return;
  }
  if (!send_presence({}, false)) {
    announce_deferred = true;
    return;
  }
  announce_deferred = false;
  if (announce_is_capability_change) {
    ++stats.capability_changes_announced;
    announce_is_capability_change = false;
  } else {
    ++stats.relay_changes_announced;
  }
  presence_sent = true;
  last_presence_at = now;
}

std::optional<Hx48ChannelProfile> Hx48ServiceSession::Impl::answer_profile(const std::string& station) const {
  if (!answers_in_askers_profile) return std::nullopt;
  const auto it = asker_profiles.find(ascii_lower(station));
  if (it == asker_profiles.end()) return std::nullopt;
  const Hx48ChannelProfile asked{static_cast<Hx48Mode>(it->second.first), static_cast<Hx48Fec>(it->second.second)};
  const Hx48ChannelProfile current = channel.channel_profile();
  if (asked.mode == current.mode && asked.fec == current.fec) return std::nullopt;
  return asked;
}

}  // namespace tandrel::hx48
