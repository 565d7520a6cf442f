// Traffic sent through a chosen relay, and the ways back learnt from relayed
// arrivals.

#include <algorithm>
#include <cctype>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

namespace {

// Sends chat through a chosen relay by wrapping the encoded packet inside a second one, and
// remembers which relay each relayed arrival came through. submit_routed_chat asks relay_gate
// about the relay, then refuses the message, parks it in held_work or queues it wrapped. Parked
// work ends in release_relay_rechecks, which submits it again, or in fail_relay_rechecks, which
// reports it failed. Details of a refusal wait in the single route_refusal slot until
// take_route_refusal collects them. The public endpoint methods take mutex_, while the Impl
// methods take no lock of their own.
constexpr auto kRouteReturnLife = std::chrono::seconds(600);
constexpr auto kRouteRecheckAge = std::chrono::seconds(60);

// Gives 0 when the message carries other metadata, so events built from it then have request id 0.
std::uint64_t route_request_of(const OutboundMessage& m) {
  const auto* meta = std::get_if<Ax25OutboundMetadata>(&m.metadata);
  return meta != nullptr ? meta->message_id : 0;
}

// Takes unsigned char because std::isspace is undefined for negative char values.
bool route_space(unsigned char c) { return std::isspace(c) != 0; }

}  // namespace

// Accepts a single station only: allcall and group names are turned away before the address itself
// is parsed.
bool Ax25TandrelEndpoint::Impl::valid_action_destination(std::string_view text) {
  if (text.empty() || equals_ci(text, "allcall") || valid_tdn2_group_name(text)) return false;
  return canonical_ax25_address(text).has_value();
}

// Encodes the inner packet, then carries those bytes as the payload of a relayed_frame addressed
// to the relay. The outer extension names this station as origin: a 1, the callsign length, then
// the lower-case callsign, so a five-character callsign gives 7 bytes starting 1, 5. Returns false
// if either encoding or the queue refuses.
bool Ax25TandrelEndpoint::Impl::enqueue_tdn2_via_relay(const Tdn2PacketView& inner, std::string_view relay,
                                                       link::ax25::FramePriority priority, TokenContext context) {
  // The relay learns the final destination only from the name field.
  if (inner.group.empty()) return false;
  // The outer payload points into this buffer, so it has to live until the outer packet is
  // encoded.
  PacketBuffer encoded{};
  if (!encode_tdn2_packet(inner, encoded) || encoded.length > kMaxPacketBytes) return false;
  describe_frame(inner, context);
  mark_turn_frame(inner, context);
  const auto type = static_cast<std::uint8_t>(inner.type);
  // The frame is addressed to the relay, so the label adds the final destination for these types.
  if (type == 4 || type == 5) {
    context.label += " to ";
    context.label += lower_copy(inner.group);
  }
  const std::string origin = lower_copy(config.local_callsign);
  // At most 9 characters keeps the length in one byte and the extension within 11 bytes.
  if (origin.empty() || origin.size() > 9) return false;
  std::vector<std::uint8_t> extension;
  extension.reserve(origin.size() + 2);
  extension.push_back(1);
  extension.push_back(static_cast<std::uint8_t>(origin.size()));
  extension.insert(extension.end(), origin.begin(), origin.end());
  Tdn2PacketView outer;
  outer.type = Tdn2PacketType::relayed_frame;
  outer.flags = 0;
  outer.session_id = session_id;
  // The wrapper gets an id of its own; the token context keeps the id its caller set for the inner
  // packet.
  outer.object_id = take_message_id();
  outer.extension = extension;
  outer.payload = {encoded.bytes.data(), encoded.length};
  // Queued as a relayed frame, but labelled and marked by what it carries.
  PacketBuffer wrapped{};
  if (!encode_tdn2_packet(outer, wrapped)) return false;
  return enqueue_application({wrapped.bytes.data(), std::min<std::size_t>(wrapped.length, kMaxPacketBytes)},
                             relay, priority, std::move(context), true);
}

// Requires Ax25OutboundMetadata, since std::get throws otherwise, and a non-null payload. The
// message is moved from only when it is held, and then even if the hold is refused, so a caller
// must not reuse it after that path.
TransportTransmitResult Ax25TandrelEndpoint::Impl::submit_routed_chat(OutboundMessage& message,
                                                                      const std::string& target, std::uint8_t mode) {
  auto& meta = std::get<Ax25OutboundMetadata>(message.metadata);
  const std::string route = lower_copy(meta.route);
  const std::vector<std::uint8_t>& payload = *message.payload;
  if (config.chat_format == 1) {
    refuse_route(meta.message_id, Ax25FailureReason::format_cannot_route, route, 0, 0);
    return TransportTransmitResult::not_carried;
  }
  const std::size_t capacity = routed_chat_capacity(target);
  // Broadcast and group chat have no single final station to name, so they come back as
  // not_carried with no refusal recorded.
  if (equals_ci(target, "allcall") || !meta.group.empty()) return TransportTransmitResult::not_carried;
  if (mode == 2) {
    refuse_route(meta.message_id, Ax25FailureReason::relay_live_only, route, 0, 0);
    return TransportTransmitResult::not_carried;
  }
  // Routed chat goes out as one fragment, so the whole payload must fit. With a capacity of 60, a
  // payload of 61 is refused and both numbers are recorded; a capacity of 0 refuses even an empty
  // payload.
  if (capacity == 0 || payload.size() > capacity) {
    refuse_route(meta.message_id, Ax25FailureReason::too_long_to_relay, route, payload.size(), capacity);
    return TransportTransmitResult::not_carried;
  }
  // The relay must be a third station, neither the target nor this one. This counts as a malformed
  // request, so no refusal is stored.
  if (!valid_action_destination(route) || same_ax25_station(route, target) ||
      same_ax25_station(route, config.local_callsign)) {
    return TransportTransmitResult::invalid;
  }
  bool ask = false;
  // A gate of 1 refuses, 2 holds the message until the relay's state is known, and any other value
  // sends now. The ask flag tells hold_routed_chat whether to put the question to the relay.
  const std::uint8_t gate = relay_gate(route, ask);
  if (gate == 1) {
    refuse_route(meta.message_id, relay_refusal_reason(route), route, 0, 0);
    return TransportTransmitResult::not_carried;
  }
  if (gate == 2) return hold_routed_chat(std::move(message), route, target, ask);

  Tdn2PacketView p;
  p.type = Tdn2PacketType::chat;
  p.flags = static_cast<std::uint8_t>(0x01 | 0x02 | kTdn2FlagGroup);
  p.session_id = session_id;
  p.object_id = take_message_id();
  p.fragment_index = 0;
  p.fragment_count = 1;
  // The final target travels in the name field, which enqueue_tdn2_via_relay insists on.
  p.group = target;
  p.payload = payload;
  TokenContext t;
  t.kind = kTokenChat;
  // The frame goes to the relay, whereas the delivery event below names the target.
  t.destination = route;
  t.message_id = p.object_id;
  t.request_id = meta.message_id;
  t.operator_frame = !meta.automatic;
  if (!enqueue_tdn2_via_relay(p, route, kPriorityChat, std::move(t))) return TransportTransmitResult::too_much_waiting;
  // Room is made only once the frame is queued, so a refused message never pushes out the oldest
  // record.
  if (routed_chats.size() >= kRoutedChatLimit) {
    routed_chats.pop_front();
    ++counters.routed_chats_dropped;
  }
  routed_chats.push_back(RoutedChat{target, session_id, p.object_id, meta.message_id});
  push_delivery(delivery_event(target, session_id, p.object_id, Ax25DeliveryState::queued, 0, 1, meta.message_id));
  emit_aprs_warning();
  return TransportTransmitResult::accepted;
}

// Parks the message under its relay's lower-case name. That non-empty name is what lets
// fail_relay_rechecks tell it from work held for other reasons.
TransportTransmitResult Ax25TandrelEndpoint::Impl::hold_routed_chat(OutboundMessage message, std::string_view relay,
                                                                    std::string_view destination, bool ask) {
  if (held_work.size() >= kHeldWorkLimit) return TransportTransmitResult::too_many_of_kind;
  // Read before the message is moved into held_work on the next line.
  const std::uint64_t request = route_request_of(message);
  held_work.push_back(PendingOutbound{std::move(message), nullptr, 0, lower_copy(relay)});
  if (ask) {
    if (!request_capability_packet(relay, {}, false)) {
      // Takes back the entry just added; otherwise the message would wait on a question that was
      // never queued.
      held_work.pop_back();
      return TransportTransmitResult::too_much_waiting;
    }
    note_relay_recheck(relay);
  }
  // No packet exists yet, so the event carries object id 0 and is tied to the message by its
  // request id.
  Ax25DeliveryEvent e =
      delivery_event(std::string(destination), session_id, 0, Ax25DeliveryState::queued, 0, 1, request);
  e.text = "checking whether the chosen relay carries traffic";
  e.relay_checking = true;
  push_delivery(std::move(e));
  return TransportTransmitResult::accepted;
}

// Records when a relay was last asked. Names are compared exactly here, so callers need to pass
// one consistent case.
void Ax25TandrelEndpoint::Impl::note_relay_recheck(std::string_view relay) {
  if (relay_recheck_times.size() >= kRelayRecheckPurgeAt) {
    std::erase_if(relay_recheck_times,
                  [&](const auto& entry) { return service_time - entry.second >= kRouteRecheckAge; });
  }
  // Asked of many relays within a minute, the oldest time makes room: the
  // table stays bounded whatever the owner submits.
  if (relay_recheck_times.size() >= kRelayRecheckPurgeAt && relay_recheck_times.count(std::string(relay)) == 0) {
    const auto oldest = std::min_element(relay_recheck_times.begin(), relay_recheck_times.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    relay_recheck_times.erase(oldest);
  }
  relay_recheck_times[std::string(relay)] = service_time;
}

// Fails the messages and station actions waiting on this relay. Everything else is moved to a
// fresh queue in its old order, including entries with no relay name.
void Ax25TandrelEndpoint::Impl::fail_relay_rechecks(std::string_view relay, std::uint8_t attempts) {
  std::deque<PendingOutbound> kept;
  for (PendingOutbound& p : held_work) {
    if (p.relay.empty() || !equals_ci(p.relay, relay)) {
      kept.push_back(std::move(p));
      continue;
    }
    Ax25DeliveryEvent e = delivery_event(p.message.destination, session_id, 0, Ax25DeliveryState::failed, 0, 1,
                                         route_request_of(p.message));
    e.retries = attempts;
    e.reason = Ax25FailureReason::relay_silent;
    e.text = "the chosen relay did not answer whether it carries traffic";
    push_delivery(std::move(e));
    ++counters.held_work_failed;
  }
  held_work = std::move(kept);
  std::deque<PendingStationAction> waiting;
  for (PendingStationAction& p : pending_actions) {
    if (p.relay_check.empty() || !equals_ci(p.relay_check, relay)) {
      waiting.push_back(std::move(p));
      continue;
    }
    emit_station_action_failure(p.request.destination, p.request.action, Ax25FailureReason::relay_silent,
                                "the chosen relay did not answer whether it carries traffic", p.request_id, true);
  }
  pending_actions = std::move(waiting);
}

// Tries again the work that waited on a relay, and raises a failure for a message that is still
// not accepted.
void Ax25TandrelEndpoint::Impl::release_relay_rechecks(std::string_view relay, std::vector<PendingOutbound> work,
                                                       std::vector<PendingStationAction> actions) {
  // Stays set across all the resubmissions below and is cleared after the last one, so nested
  // calls can see that a release is under way.
  releasing_relay = std::string(relay);
  for (PendingOutbound& p : work) {
    const std::uint64_t request = route_request_of(p.message);
    // Copied first because submit takes the message away, and a failure event still needs the
    // name.
    const std::string destination = p.message.destination;
    const TransportTransmitResult result = submit(std::move(p.message), p.reliable_order);
    if (result == TransportTransmitResult::accepted) continue;
    Ax25DeliveryEvent e =
        delivery_event(destination, session_id, 0, Ax25DeliveryState::failed, 0, 1, request);
    if (result == TransportTransmitResult::not_carried) {
      e.reason = Ax25FailureReason::relay_declines;
      e.text = "the chosen relay still advertises that application relay is disabled";
    } else {
      e.reason = result == TransportTransmitResult::too_many_of_kind ? Ax25FailureReason::too_much_waiting
                                                                      : Ax25FailureReason::link_rejected;
      e.text = "the routed message could not start after its relay answered";
    }
    push_delivery(std::move(e));
  }
  for (const PendingStationAction& p : actions) {
    const TransportTransmitResult result = route_station_action(p.request, p.request_id);
    // Only these two results raise an event here; the others pass without one.
    if (result != TransportTransmitResult::too_much_waiting && result != TransportTransmitResult::too_many_of_kind) {
      continue;
    }
    emit_station_action_failure(p.request.destination, p.request.action,
                                result == TransportTransmitResult::too_many_of_kind ? Ax25FailureReason::too_much_waiting
                                                                                    : Ax25FailureReason::link_rejected,
                                "the action could not start after its relay answered", p.request_id, true);
  }
  releasing_relay.clear();
}

// Overwrites whatever refusal was there, so a host that wants the details must collect them before
// the next one. Size and limit are 0 unless length was the cause.
void Ax25TandrelEndpoint::Impl::refuse_route(std::uint64_t request_id, Ax25FailureReason reason,
                                             std::string_view relay, std::uint64_t size, std::uint64_t limit) {
  Ax25RouteRefusal r;
  r.request_id = request_id;
  r.reason = reason;
  r.relay = std::string(relay);
  r.size = size;
  r.limit = limit;
  if (reason == Ax25FailureReason::relay_declines || reason == Ax25FailureReason::relay_silent) {
    const auto peer = peers.find(std::string(relay));
    // A receive time later than service_time would give a negative age, which becomes huge once
    // cast to unsigned. Ages are cut to whole seconds, so 3.9 becomes 3.
    if (peer != peers.end() && peer->second.received_at <= service_time) {
      r.advertised_age_s = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(service_time - peer->second.received_at).count());
    }
  }
  route_refusal = std::move(r);
}

void Ax25TandrelEndpoint::Impl::remember_return_route(std::string_view origin, std::string_view relay, SteadyTime now) {
  // An origin equal to the relay was heard without a relay, and this station needs no route to
  // itself.
  if (origin.empty() || relay.empty() || equals_ci(origin, relay) || equals_ci(origin, own_address)) return;
  // Expiry comes first so that dead entries take no room and the drop counter counts only live
  // routes.
  expire_return_routes(now);
  const std::string key = lower_copy(origin);
  for (RelayReturnRoute& r : return_routes) {
    if (r.station == key) {
      // Refreshing leaves the entry where it stands, so a full table drops the route first learnt,
      // even if it was renewed a moment ago.
      r.relay = lower_copy(relay);
      r.expires_at = now + kRouteReturnLife;
      return;
    }
  }
  if (return_routes.size() >= kReturnRouteLimit) {
    return_routes.pop_front();
    ++counters.return_routes_dropped;
  }
  return_routes.push_back(RelayReturnRoute{key, lower_copy(relay), now + kRouteReturnLife});
}

void Ax25TandrelEndpoint::Impl::forget_return_route(std::string_view station) {
  const std::string key = lower_copy(station);
  std::erase_if(return_routes, [&](const RelayReturnRoute& r) { return r.station == key; });
}

// The end time is exclusive: a route learnt at second 100 still serves at 699 and is gone at 700.
void Ax25TandrelEndpoint::Impl::expire_return_routes(SteadyTime now) {
  std::erase_if(return_routes, [&](const RelayReturnRoute& r) { return r.expires_at <= now; });
}

// An empty string means no live route is known. Looking a route up does not extend its life.
std::string Ax25TandrelEndpoint::Impl::relay_return_route(std::string_view station) {
  expire_return_routes(service_time);
  const std::string key = lower_copy(station);
  for (const RelayReturnRoute& r : return_routes) {
    if (r.station == key) return r.relay;
  }
  return {};
}

// ---- public ----

std::optional<Ax25RouteRefusal> Ax25TandrelEndpoint::take_route_refusal(std::uint64_t request_id) {
  std::lock_guard lock(mutex_);
  auto& slot = impl_->route_refusal;
  // A different id leaves the slot untouched for its owner; a match can be collected once.
  if (!slot || slot->request_id != request_id) return std::nullopt;
  std::optional<Ax25RouteRefusal> out = std::move(slot);
  // A moved-from optional still holds a value, so without the reset the same refusal could be
  // handed out again.
  slot.reset();
  return out;
}

// Returns a copy, so the caller can read it after the lock is released.
std::map<std::string, bool> Ax25TandrelEndpoint::local_only_by_peer() const {
  std::lock_guard lock(mutex_);
  return impl_->local_only_by_peer;
}

void Ax25TandrelEndpoint::set_local_only_by_default(bool local_only) {
  std::lock_guard lock(mutex_);
  impl_->config.local_only_by_default = local_only;
}

// Recognises a relay's refusal in chat text, ignoring case and outer spaces. " Not relayed to
// AB1CD-7: Relay busy" gives station "ab1cd-7" and busy; text in any other shape gives nullopt.
std::optional<RelayRefusal> parse_relay_refusal(std::string_view text) {
  while (!text.empty() && route_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && route_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view prefix = "not relayed to ";
  // The prefix is 15 characters, so anything under 17 is rejected before the slicing below.
  if (lower.size() < prefix.size() + 2 || lower.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::size_t colon = prefix.size();
  for (;; ++colon) {
    colon = lower.find(':', colon);
    if (colon == std::string::npos) return std::nullopt;
    // Only a colon followed by a space ends the name, so in "a:b: relay busy" the station is
    // "a:b".
    if (colon + 1 < lower.size() && lower[colon + 1] == ' ') break;
  }
  const std::string station = lower.substr(prefix.size(), colon - prefix.size());
  // A space in the name marks ordinary prose, such as "not relayed to the club: relay busy".
  if (station.empty() ||
      std::any_of(station.begin(), station.end(), [](char c) { return route_space(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // The space found after the colon keeps this offset within the text. The reason must match
  // exactly, so a trailing full stop is enough to reject it.
  const std::string_view reason = std::string_view(lower).substr(colon + 2);
  if (reason == "relay busy") return RelayRefusal{station, RelayRefusalReason::busy};
  if (reason == "not relaying") return RelayRefusal{station, RelayRefusalReason::not_relaying};
  return std::nullopt;
}

}  // namespace tandrel::transport::ax25
