// Carrying TDN2 traffic one hop further for other stations, and declining.

#include <algorithm>
#include <cctype>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {


// What other stations are told about relaying. process_relay tests the first two conditions
// itself; blocked transmissions stop a relay later, when service_pending_relays tries to charge
// for it.
bool Ax25TandrelEndpoint::Impl::relaying_advertised() const {
  return config.application_relay && config.digipeater_path.empty() && !automatic_transmissions_blocked;
}

// Unwraps a frame another station relayed, delivers it here if it is meant for this station, and
// then decides whether to carry it one hop further, decline it or leave it alone.
void Ax25TandrelEndpoint::Impl::process_relay(const Ax25Candidate& c) {
  const std::vector<std::uint8_t>& ext = c.extension;
  // The extension holds the hop count, the length of the origin's name and the name itself. More
  // than two bytes are needed before both numbers can be read and a name can follow.
  if (ext.size() <= 2) return;
  const std::uint8_t n = ext[1];
  const std::uint8_t h = ext[0];
  // The length must match exactly: an 8-character origin needs an extension of 10 bytes. Hop
  // counts start at 1, and a frame at the maximum still passes, so it can be delivered here
  // although it is not carried on.
  if (n < 1 || n > 9 || ext.size() != std::size_t{n} + 2 || h == 0 || h > config.maximum_relay_hops) return;
  const auto origin_opt =
      canonical_ax25_address(std::string_view(reinterpret_cast<const char*>(ext.data() + 2), n));
  if (!origin_opt) return;
  const std::string origin = *origin_opt;
  Tdn2PacketView inner;
  // A relayed frame inside a relayed frame is refused, so wrapping does not nest.
  if (!decode_tdn2_packet(c.payload, inner) || inner.type == Tdn2PacketType::relayed_frame) return;
  // Hearing this station's own packet from a relay shows that it was carried. That is noted for
  // the host, and the packet goes no further.
  if (equals_ci(origin, own_address)) {
    if (carry_observations.size() >= kRelayObservationLimit) {
      carry_observations.pop_front();
      ++counters.carry_observations_dropped;
    }
    carry_observations.push_back(
        Ax25RelayCarryObservation{lower_copy(c.source), lower_copy(inner.group), inner.session_id, inner.object_id});
    return;
  }
  // The frame was sent to another relay by name, for a third station. Returning before
  // remember_relay matters: a copy that later comes through this station still counts as new.
  if (!config.aprs_mode && !c.to_local && !inner.group.empty() && !same_ax25_station(inner.group, c.destination) &&
      !same_ax25_station(inner.group, own_address)) {
    if (current_monitor_event != nullptr) {
      current_monitor_event->text += " (routed via ";
      current_monitor_event->text += c.destination;
      current_monitor_event->text += "; not carried here)";
    }
    return;
  }
  // A repeat means the packet is already on its way, so this station's own waiting copy is
  // withdrawn. Copies it was asked to carry stay, since the requester counts on this station for
  // them.
  if (!remember_relay(origin, inner, service_time)) {
    const auto before = pending_relays.size();
    std::erase_if(pending_relays, [&](const PendingRelay& r) {
      if (r.asked || !equals_ci(r.origin, origin)) return false;
      Tdn2PacketView stored;
      return decode_tdn2_packet({r.packet.bytes.data(), std::min<std::size_t>(r.packet.length, kMaxPacketBytes)},
                                stored) &&
             stored.type == inner.type && stored.session_id == inner.session_id &&
             stored.object_id == inner.object_id && stored.fragment_index == inner.fragment_index;
    });
    if (pending_relays.size() != before) ++counters.relays_dropped;
    return;
  }
  // Rebuilds the candidate as if the inner packet had come straight from the origin, so that
  // policy and dispatch treat it like direct traffic. The relay remains visible in the metadata.
  Ax25Candidate ic = c;
  ic.source = origin;
  // Without a named group the outer destination stands for the inner one.
  ic.destination = inner.group.empty() ? c.destination : lower_copy(inner.group);
  ic.packet_type = static_cast<std::uint8_t>(inner.type);
  ic.packet_flags = inner.flags;
  ic.packet_ids = {inner.session_id, inner.object_id, inner.fragment_index, inner.fragment_count};
  ic.payload = copy_payload(inner.payload);
  ic.extension = copy_payload(inner.extension);
  ic.message_kind = message_kind_of_packet(ic.packet_type);
  // Session in the upper half, object in the lower: session 2 and object 5 give
  // 0x0000000200000005.
  ic.message_id = (std::uint64_t{inner.session_id} << 32) | inner.object_id;
  ic.message_id_valid = true;
  ic.source_matches = true;
  ic.envelope_parsed = true;
  ic.to_local = equals_ci(ic.destination, own_address);
  ic.to_allcall = equals_ci(ic.destination, "allcall");
  ic.to_group = valid_tdn2_group_name(ic.destination);
  ic.metadata.source_address = origin;
  ic.metadata.relayed = true;
  ic.metadata.relay_unwrapped = true;
  ic.metadata.relay_station = c.source;
  ic.metadata.session_id = inner.session_id;
  ic.metadata.object_id = inner.object_id;
  ic.metadata.fragment_index = inner.fragment_index;
  ic.metadata.fragment_count = inner.fragment_count;
  ic.metadata.message_key = ic.message_id;
  // Answers to the origin can go back through the station that delivered this frame.
  if (ic.to_local) remember_return_route(origin, c.source, service_time);
  // The verdict governs local delivery; the carry decision below does not read it.
  const AdmissionDecision d = policy.evaluate(ic, service_for_packet(ic));
  if (d.verdict == static_cast<std::uint32_t>(AdmissionVerdict::admit) && (ic.to_local || ic.to_allcall || ic.to_group)) {
    dispatch_tdn2(ic);
  }
  const bool a = ic.to_local;
  const bool o = c.to_local;
  // The strict comparison leaves room for one more hop. With a maximum of 3, a frame at hop 2 is
  // sent on as hop 3, and one at hop 3 ends here.
  const bool can_carry = config.application_relay && config.digipeater_path.empty() && h < config.maximum_relay_hops;
  bool carry = false;
  bool decline = false;
  // Traffic that ends at this station is neither carried nor declined. A frame sent to this
  // station for someone else gets one or the other, whatever the relay_unaddressed setting.
  if (a || o) {
    carry = can_carry && !a;
    decline = !can_carry && !a;
  } else if (config.relay_unaddressed || config.aprs_mode) {
    carry = can_carry;
    decline = !can_carry;
  } else if (current_monitor_event != nullptr) {
    current_monitor_event->text += " (another relay's copy; not carried again here)";
  }
  if (carry) {
    if (c.payload.size() <= kMaxPacketBytes) {
      PacketBuffer buffer{};
      std::copy(c.payload.begin(), c.payload.end(), buffer.bytes.begin());
      buffer.length = static_cast<std::uint16_t>(c.payload.size());
      // The inner packet is passed on byte for byte; just the hop count in the new wrapper grows.
      // The flag o marks the relay as asked for, which protects it from withdrawal and earns the
      // requester an answer if it fails.
      schedule_relay(ic.destination, origin, buffer, static_cast<std::uint8_t>(h + 1), inner, o, c.source);
    }
    return;
  }
  if (!decline) return;
  MonitorEvent e = candidate_monitor(c, kMonitorRefused);
  e.destination = ic.destination;
  e.traffic_class = 3;
  e.text = "Relay declined: ";
  e.text += origin;
  e.text += " asked this station to carry traffic for ";
  e.text += ic.destination.empty() ? std::string("nobody named") : ic.destination;
  // Tests the parts of can_carry one at a time. Once relaying is on and hops remain, the
  // digipeater path is the one cause left.
  if (!config.application_relay) {
    e.text += ", and application relay is turned off here";
  } else if (h < config.maximum_relay_hops) {
    e.text += ", and an AX.25 digipeater path is configured";
  } else {
    e.text += ", and the relay hop limit is reached";
  }
  // Overwrites the event already being built for this packet, so the monitor shows one line for it
  // and not two.
  if (current_monitor_event != nullptr) {
    *current_monitor_event = std::move(e);
  } else {
    push_monitor(std::move(e));
  }
  // The origin is told just when it sent the request here and relaying is off; a configured path
  // or a reached hop limit appears in the monitor alone.
  if (o && !config.application_relay && !ic.destination.empty()) {
    refuse_relay(origin, c.source, ic.destination, RelayRefusalReason::not_relaying);
  }
}

// First hop for a packet heard directly: it is encoded again from the candidate and scheduled with
// hop count 1. Nobody asked for it, so a copy heard from another relay can withdraw it.
bool Ax25TandrelEndpoint::Impl::relay_candidate(const Ax25Candidate& c) {
  if (c.local_only) return false;
  const auto origin = canonical_ax25_address(c.source);
  if (!origin) return false;
  const Tdn2PacketView p = packet_view_of(c);
  PacketBuffer buffer{};
  if (!encode_tdn2_packet(p, buffer)) return false;
  // Comes after the encoding, so a packet that cannot be encoded is not marked as seen.
  if (!remember_relay(*origin, p, service_time)) return false;
  schedule_relay(c.destination, *origin, buffer, 1, p, false, {});
  return true;
}

// Returns true for a packet not seen in the last 600 s and records it. Entries are appended in
// order of time, which is why pruning from the front is enough.
bool Ax25TandrelEndpoint::Impl::remember_relay(std::string_view origin, const Tdn2PacketView& p, SteadyTime now) {
  while (!relay_seen.empty() && now - relay_seen.front().seen_at > std::chrono::seconds(600)) relay_seen.pop_front();
  const std::string key = lower_copy(origin);
  const auto type = static_cast<std::uint8_t>(p.type);
  // A repeat does not refresh seen_at. A packet first heard at 0 s is refused at 599 s and counts
  // as new again at 601 s, however often it was repeated in between.
  for (const RelaySeenEntry& e : relay_seen) {
    if (e.origin == key && e.session_id == p.session_id && e.message_id == p.object_id &&
        e.fragment_index == p.fragment_index && e.packet_type == type) {
      return false;
    }
  }
  if (relay_seen.size() >= kRelaySeenLimit) relay_seen.pop_front();
  relay_seen.push_back(RelaySeenEntry{key, p.session_id, p.object_id, p.fragment_index, type, now});
  return true;
}

// Queues a copy with a delay. The wait gives other relays the chance to be heard first, in which
// case process_relay removes an unasked copy.
void Ax25TandrelEndpoint::Impl::schedule_relay(std::string_view destination, std::string_view origin,
                                               const PacketBuffer& packet, std::uint8_t hops,
                                               const Tdn2PacketView& inner, bool asked, std::string_view requester) {
  // If the maximum is not above the minimum, the minimum is the whole delay.
  std::int64_t delay = config.relay_delay_min_ms;
  if (config.relay_delay_min_ms < config.relay_delay_max_ms) {
    // Each station draws its own repeatable delay for a given packet.
    const std::uint64_t x = splitmix_f(fnv1a_text(own_address) ^ fnv1a_text(origin) ^ splitmix_f(inner.session_id) ^
                                       splitmix_f(inner.object_id) ^ splitmix_f(inner.fragment_index));
    // The + 1 makes the upper bound reachable: 200 to 800 ms gives a span of 601, and a remainder
    // of 0 to 600 added to 200.
    const auto span = static_cast<std::uint64_t>(config.relay_delay_max_ms - config.relay_delay_min_ms + 1);
    delay += static_cast<std::int64_t>(x % span);
  }
  PendingRelay r;
  r.destination = lower_copy(destination);
  r.origin = lower_copy(origin);
  r.packet = packet;
  r.hops = hops;
  r.due = service_time + std::chrono::milliseconds(delay);
  r.heard_at = service_time;
  // The origin's own ids, kept for the forward observation, because the wrapper will carry this
  // station's ids.
  r.session_id = inner.session_id;
  r.message_id = inner.object_id;
  r.category = traffic_class_of_packet(static_cast<std::uint8_t>(inner.type));
  r.asked = asked;
  r.requester = lower_copy(requester);
  pending_relays.push_back(std::move(r));
}

// Starts the spacing interval for a pair when its transmission ends. Tokens that are not relays
// are ignored.
void Ax25TandrelEndpoint::Impl::note_relay_pair_finished(std::uint64_t token, SteadyTime at) {
  const auto it = relay_pairs_in_flight.find(token);
  if (it == relay_pairs_in_flight.end()) return;
  // A full history is cleared whole, not trimmed, so pairs that finished recently may be sent
  // again sooner than the spacing asks.
  if (relay_pair_history.size() > 63) relay_pair_history.clear();
  relay_pair_history[it->second] = at;
  relay_pairs_in_flight.erase(it);
}

// Sends the relays that are due. Each pass leaves an entry waiting, drops it or queues it; the
// iterator moves by increment or by the result of erase accordingly.
void Ax25TandrelEndpoint::Impl::service_pending_relays(SteadyTime now) {
  const auto spacing = std::chrono::milliseconds(static_cast<std::int64_t>(config.relay_pair_spacing_ms));
  for (auto it = pending_relays.begin(); it != pending_relays.end();) {
    PendingRelay& r = *it;
    if (r.due > now) {
      ++it;
      continue;
    }
    std::string pair;
    if (config.relay_pair_spacing_ms >= 1) {
      pair = r.origin;
      pair += "|";
      pair += r.destination;
      bool wait = false;
      // A token no longer in the table has finished without being noted, so it is moved to the
      // history with the present time. The sweep covers all pairs, and wait is set only by this
      // one.
      for (auto f = relay_pairs_in_flight.begin(); f != relay_pairs_in_flight.end();) {
        if (tokens.count(f->first) == 0) {
          relay_pair_history[f->second] = now;
          f = relay_pairs_in_flight.erase(f);
          continue;
        }
        wait = wait || f->second == pair;
        ++f;
      }
      const auto last = relay_pair_history.find(pair);
      // The entry keeps its due time and is tried again on the next pass. With a spacing of 2000
      // ms, a pair that finished at 10 s goes out again from 12 s on.
      if (wait || (last != relay_pair_history.end() && now - last->second < spacing)) {
        ++it;
        continue;
      }
    }
    // While automatic traffic is held, a due relay is dropped and not saved up, and no refusal is
    // sent.
    if (automatic_traffic_held) {
      ++counters.relays_dropped;
      it = pending_relays.erase(it);
      continue;
    }
    std::vector<std::uint8_t> ext;
    // Writes the layout process_relay reads: hop 2 for "n0call" becomes the bytes 2 and 6 followed
    // by the six letters.
    ext.push_back(r.hops);
    ext.push_back(static_cast<std::uint8_t>(r.origin.size()));
    ext.insert(ext.end(), r.origin.begin(), r.origin.end());
    const std::size_t bytes = ext.size() + r.packet.length;
    // Without a budget object, the blocked flag alone decides.
    bool charged = !automatic_transmissions_blocked;
    if (charged && automatic_tx_budget) {
      charged = automatic_tx_budget->try_charge(
          AutomaticTxClass::relay, std::chrono::milliseconds(static_cast<std::int64_t>(automatic_airtime_ms(bytes))),
          service_time);
    }
    if (!charged) {
      ++counters.relays_dropped;
      ++counters.automatic_charges_refused;
      // Moved out before the erase, because r refers to the element being removed and the refusal
      // still needs its names.
      const PendingRelay refused = std::move(r);
      it = pending_relays.erase(it);
      if (refused.asked) refuse_relay(refused.origin, refused.requester, refused.destination, RelayRefusalReason::busy);
      continue;
    }
    Tdn2PacketView p;
    p.type = Tdn2PacketType::relayed_frame;
    // The wrapper gets this station's session and a fresh object id; the origin's ids stay inside
    // the payload, where the next relay uses them to spot repeats.
    p.session_id = session_id;
    p.object_id = take_message_id();
    p.extension = ext;
    p.payload = {r.packet.bytes.data(), std::min<std::size_t>(r.packet.length, kMaxPacketBytes)};
    TokenContext t;
    t.kind = kTokenControl;
    t.destination = r.destination;
    t.message_id = p.object_id;
    t.turn_frame = true;
    // Read before queueing, because enqueue_tdn2 returns just success or failure and the token is
    // needed below to follow this transmission.
    const std::uint64_t token = next_token;
    if (!enqueue_tdn2(p, kPriorityControl, std::move(t))) {
      refund_automatic(bytes, AutomaticTxClass::relay);
      // A full queue is a passing state, so the charge is returned and the relay stays for another
      // try in 100 ms.
      r.due = now + std::chrono::milliseconds(100);
      ++it;
      continue;
    }
    if (forward_observations.size() >= kRelayObservationLimit) {
      forward_observations.pop_front();
      ++counters.forward_observations_dropped;
    }
    forward_observations.push_back(
        Ax25RelayForwardObservation{r.origin, r.destination, r.session_id, r.message_id, r.category, r.heard_at});
    // The token is followed only if it really is in the table; otherwise the pair would be taken
    // for finished on the next sweep.
    if (config.relay_pair_spacing_ms > 0 && tokens.count(token) != 0) relay_pairs_in_flight[token] = pair;
    it = pending_relays.erase(it);
  }
}

// Tells the origin in a short chat message that its traffic was not carried. It makes one attempt
// and does not queue a retry.
void Ax25TandrelEndpoint::Impl::refuse_relay(const std::string& origin, const std::string& requester,
                                             const std::string& destination, RelayRefusalReason reason) {
  const std::string who = lower_copy(origin);
  // These cases end quietly and are not counted as refusals not sent.
  if (!config.relay_refusals || who.empty() || same_ax25_station(who, config.local_callsign)) return;
  const std::string via = lower_copy(requester);
  // A request that came through another relay is answered back through it.
  const bool routed = !via.empty() && !same_ax25_station(via, who);
  // The pacing test stands last, so a refusal stopped by another condition does not use up the
  // origin's 10-second slot.
  if (automatic_traffic_held || !automatic_replies || !config.station_actions_enabled || config.aprs_mode ||
      !pace(relay_refusal_pacing, who, std::chrono::seconds(10), service_time)) {
    ++counters.relay_refusals_not_sent;
    return;
  }
  std::string text = "not relayed to ";
  text += lower_copy(destination);
  text += ": ";
  text += reason == RelayRefusalReason::not_relaying ? "not relaying" : "relay busy";
  // A routed refusal also carries the origin's name and the relay extension.
  const std::uint64_t charge = text.size() + (routed ? who.size() + 8 : 0);
  if (!charge_automatic(charge, AutomaticTxClass::answer)) {
    ++counters.relay_refusals_not_sent;
    return;
  }
  Tdn2PacketView p;
  p.type = Tdn2PacketType::chat;
  p.flags = static_cast<std::uint8_t>(0x03 | (routed ? kTdn2FlagGroup : 0));
  p.session_id = session_id;
  p.object_id = take_message_id();
  p.fragment_count = 1;
  // The frame is addressed to the relay, so the origin must be named here for the relay to know
  // whom it is for.
  if (routed) p.group = who;
  p.payload = {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  TokenContext t;
  t.kind = kTokenControl;
  // The next hop, not the final reader, when the refusal is routed.
  t.destination = routed ? via : who;
  t.message_id = p.object_id;
  const bool queued = routed ? enqueue_tdn2_via_relay(p, via, kPriorityControl, std::move(t))
                             : enqueue_tdn2(p, kPriorityControl, std::move(t));
  if (queued) {
    ++counters.relay_refusals_sent;
  } else {
    refund_automatic(charge, AutomaticTxClass::answer);
    ++counters.relay_refusals_not_sent;
  }
}

// Answers 0 when nothing speaks against the relay, 1 when it is taken not to relay, and 2 while
// that is still open. With 2, ask tells the caller whether a question should be sent.
std::uint8_t Ax25TandrelEndpoint::Impl::relay_gate(std::string_view relay, bool& ask) const {
  ask = false;
  const auto service = service_records.find(std::string(relay));
  // A record decides alone if its counter is not 0 and no different counter has been heard since;
  // otherwise the TDN2 capabilities below are used.
  if (service != service_records.end() && service->second.record && service->second.record->counter != 0 &&
      (service->second.newer_counter == 0 || service->second.newer_counter == service->second.record->counter)) {
    return (service->second.record->capabilities & 0x0200) != 0 ? 0 : 1;
  }
  const auto peer = peers.find(lower_copy(relay));
  // An unknown or expired peer is given the benefit of the doubt.
  if (peer == peers.end() || peer->second.expires_at <= service_time) return 0;
  if ((peer->second.capabilities.features & (1u << 8)) != 0) return 0;
  if (!releasing_relay.empty() && equals_ci(releasing_relay, relay)) return 1;
  // A question is already out, so the caller waits without sending a second one.
  if (questions.count(std::string(relay)) != 0) return 2;
  const auto recheck = relay_recheck_times.find(std::string(relay));
  // Limits repeated questions: after a recheck at 0 s the answer is 1 at 30 s, and from 60 s on a
  // new question is asked for.
  if (recheck != relay_recheck_times.end() && service_time - recheck->second < std::chrono::seconds(60)) return 1;
  ask = true;
  return 2;
}

// Names the cause in line with the evidence relay_gate uses: the relay declines if it said so, and
// is silent if it did not answer.
Ax25FailureReason Ax25TandrelEndpoint::Impl::relay_refusal_reason(std::string_view relay) const {
  const auto service = service_records.find(std::string(relay));
  if (service != service_records.end() && service->second.record && service->second.record->counter != 0 &&
      (service->second.newer_counter == 0 || service->second.newer_counter == service->second.record->counter) &&
      (service->second.record->capabilities & 0x0200) == 0) {
    return Ax25FailureReason::relay_declines;
  }
  if (!releasing_relay.empty() && equals_ci(releasing_relay, relay)) return Ax25FailureReason::relay_declines;
  const auto peer = peers.find(std::string(relay));
  const auto recheck = relay_recheck_times.find(std::string(relay));
  if (peer != peers.end() && recheck != relay_recheck_times.end()) {
    // A recheck later than the last capabilities received means that question went unanswered;
    // capabilities received after it are the relay's own word.
    return recheck->second > peer->second.received_at ? Ax25FailureReason::relay_silent
                                                      : Ax25FailureReason::relay_declines;
  }
  return Ax25FailureReason::relay_silent;
}

// ---- public ----

void Ax25TandrelEndpoint::set_application_relay_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  // Taken before the setting changes, because an announcement is due only if the advertised state
  // changes. With a digipeater path configured, for instance, it stays false either way.
  const bool before = i.relaying_advertised();
  i.config.application_relay = enabled;
  // Waiting relays are discarded without a refusal, including those this station was asked to
  // carry.
  if (!enabled) i.pending_relays.clear();
  if (before != i.relaying_advertised() && !i.own_record && i.identity_valid) {
    if (i.automatic_traffic_held || i.automatic_transmissions_blocked) {
      // Remembered as owed while sending is not possible, and likewise below if the packet cannot
      // be queued, so the change is not forgotten.
      i.capability_announcement_owed = true;
    } else {
      i.capability_announcement_owed = !i.queue_capability_packet("allcall", false, nullptr, {}, nullptr);
    }
  }
}

bool Ax25TandrelEndpoint::application_relay_advertised() const {
  std::lock_guard lock(mutex_);
  return impl_->relaying_advertised();
}

void Ax25TandrelEndpoint::set_maximum_relay_hops(std::uint8_t hops) {
  std::lock_guard lock(mutex_);
  // Relays already waiting keep their hop count. With 0, process_relay turns away every relayed
  // frame, even one meant for this station, since hop counts start at 1.
  impl_->config.maximum_relay_hops = hops;
}

std::uint8_t Ax25TandrelEndpoint::maximum_relay_hops() const {
  std::lock_guard lock(mutex_);
  return impl_->config.maximum_relay_hops;
}

bool Ax25TandrelEndpoint::poll_relay_forward_observation(Ax25RelayForwardObservation& out) {
  impl_->check_pump_thread();
  if (impl_->forward_observations.empty()) return false;
  // Oldest first. An entry means the relay was queued for sending, not that it was heard by
  // anyone.
  out = std::move(impl_->forward_observations.front());
  impl_->forward_observations.pop_front();
  return true;
}

bool Ax25TandrelEndpoint::poll_relay_carry_observation(Ax25RelayCarryObservation& out) {
  impl_->check_pump_thread();
  if (impl_->carry_observations.empty()) return false;
  // Each entry stems from this station's own packet heard back, so several relays carrying one
  // packet can give several entries.
  out = std::move(impl_->carry_observations.front());
  impl_->carry_observations.pop_front();
  return true;
}

}  // namespace tandrel::transport::ax25
