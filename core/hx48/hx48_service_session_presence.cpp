// Presence and capability records: the presence packet and its schedule,
// capability requests to stations about to be worked, answers to stations
// that ask, and this station's own record.

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

// Serves three times for probes: the wait after first contact, the quiet time the channel must
// show, and the pause before a retry.
constexpr auto kHx48ProbeDelay = std::chrono::milliseconds(1500);
// The basic wait before a capability answer, and also the pause before a retry.
constexpr auto kHx48AnswerDelay = std::chrono::milliseconds(600);
constexpr auto kHx48AnswerQuiet = std::chrono::milliseconds(300);
// How long after the last sign of a file exchange other automatic sending still keeps back.
constexpr auto kHx48FileQuiet = std::chrono::seconds(5);

// Erases from begin(), so the entry that goes is the first in the container's order, not
// necessarily the oldest.
template <typename Map>
void hx48_presence_cap(Map& map, std::size_t cap) {
  while (map.size() > cap) map.erase(map.begin());
}

}  // namespace

// Returns a copy with the abilities removed that current settings rule out, leaving the stored
// record and its counter untouched. own_capability_record must be set, so callers test it first.
CapabilityRecord Hx48ServiceSession::Impl::adjusted_own_record() const {
  CapabilityRecord record = *own_capability_record;
  // The relay bit and the hop count change together, so the record never offers hops without
  // relaying.
  if (!(options.application_relay_enabled && !automatic_transmissions_blocked)) {
    record.capabilities = static_cast<std::uint16_t>(record.capabilities & ~kCapabilityRelays);
    record.relay_hops = 0;
  }
  if (!(actions.policy().enabled && actions.policy().answer_heard_list)) {
    record.capabilities = static_cast<std::uint16_t>(record.capabilities & ~kCapabilityHeardList);
  }
  return record;
}

// Periodic presence carries just the record's counter, which is enough for a listener to notice a
// change; presence sent on request carries the whole record. Empty text selects the configured
// one.
bool Hx48ServiceSession::Impl::send_presence(const std::string& text, bool periodic) {
  Packet packet;
  packet.type = PacketType::presence;
  packet.source = options.callsign;
  packet.fields = thx::Hx48PresenceFields{options.presence_flags};
  if (own_capability_record) {
    const CapabilityRecord record = adjusted_own_record();
    if (periodic) {
      // The counter goes out high byte first: 300, or 0x012C, becomes 0x01, 0x2C.
      packet.extensions.push_back(thx::Hx48Extension{
          thx::kHx48TagCapabilityCounter,
          {static_cast<std::uint8_t>(record.counter >> 8), static_cast<std::uint8_t>(record.counter & 0xFF)}});
    } else {
      const auto encoded = encode_capability_record(record);
      packet.extensions.push_back(thx::Hx48Extension{thx::kHx48TagCapabilityRecord, {encoded.begin(), encoded.end()}});
    }
  }
  const std::string& chosen = text.empty() ? options.presence_text : text;
  std::size_t room = thx::hx48_payload_capacity(PacketType::presence, options.callsign, {});
  for (const auto& extension : packet.extensions) {
    // Each extension takes two bytes besides its value, so the counter costs four. The subtraction
    // stops at 0, because an unsigned value would otherwise wrap to a huge room.
    const std::size_t need = extension.value.size() + 2;
    room = room > need ? room - need : 0;
  }
  // The cut is made by bytes and may split a character. The loop after it drops bytes from the end
  // until the text is valid: a two-byte letter cut after its first byte loses that byte too.
  packet.payload.assign(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(std::min(room, chosen.size())));
  while (!packet.payload.empty() && !thx::valid_utf8(packet.payload)) packet.payload.pop_back();
  const std::uint64_t ticket = transmit_frame_ticketed(
      packet, std::nullopt,
      periodic ? std::optional<transport::AutomaticTxClass>(transport::AutomaticTxClass::announcement) : std::nullopt,
      std::nullopt);
  if (ticket == 0) {
    ++stats.transmit_failures;
    return false;
  }
  // Kept under the ticket until the outcome is known. Kind 0 is what presence_pending looks for,
  // and the text is the shortened one that was really queued.
  PendingService service;
  service.kind = 0;
  service.text.assign(packet.payload.begin(), packet.payload.end());
  pending_services[ticket] = std::move(service);
  return true;
}

// Takes back what service_presence noted when it queued the frame, so the interval is not measured
// from a presence that never went out.
void Hx48ServiceSession::Impl::presence_not_sent() {
  presence_sent = false;
  last_presence_at.reset();
  // A failed periodic presence must not silence the schedule: it goes again
  // at the next tick.
  presence_due = true;
}

// Sends a periodic presence when one is due. State changes after a successful queueing, so a
// deferred or failed attempt stays due and is tried again on the next call.
void Hx48ServiceSession::Impl::service_presence(TimePoint at) {
  // Stands before the presence_enabled test, so a postponed announcement goes out even where
  // periodic presence is switched off.
  if (announce_deferred && !automatic_traffic_held && !automatic_transmissions_blocked) announce_relay_change();
  // Without a last time the interval can never fall due. Starting the clock here puts the first
  // interval presence one full interval later: first serviced at 12:00 with 30 minutes, it is due
  // at 12:30.
  if (options.presence_clock_at_start && !presence_clock_started) {
    presence_clock_started = true;
    if (!last_presence_at) last_presence_at = at;
  }
  if (!options.presence_enabled || automatic_traffic_held) return;
  const bool interval_due = last_presence_at && options.presence_interval_minutes > 0 &&
                            at - *last_presence_at >= std::chrono::minutes(options.presence_interval_minutes);
  // Several reasons can hold at once; one frame satisfies them together, and the flags are then
  // cleared in one go.
  const bool due = (options.presence_at_start && !presence_sent) || presence_due || interval_due || presence_requested;
  if (!due) return;
  if (file_exchange_reserved(at)) {
    ++stats.deferred_for_file_exchange;
    return;
  }
  if (!send_presence({}, true)) return;
  presence_sent = true;
  presence_due = false;
  presence_requested = false;
  last_presence_at = at;
}

// True while a file exchange awaits a response, and for five seconds after the last wait seen or
// the last data received. At 4.9 seconds the channel is still reserved, at exactly 5 it is not.
bool Hx48ServiceSession::Impl::file_exchange_reserved(TimePoint at) const {
  if (!files) return false;
  if (files->awaiting_response()) return true;
  if (file_wait_seen_at && at - *file_wait_seen_at < kHx48FileQuiet) return true;
  const auto accepted = files->last_data_received();
  return accepted && at - *accepted < kHx48FileQuiet;
}

// Plans a capability request to a newly heard station. Nothing is sent here;
// service_first_contact_probes does that once the delay has passed. The station's own callsign and
// group names are ignored.
void Hx48ServiceSession::Impl::probe_on_first_contact(const std::string& station) {
  if (station.empty() || station == options.callsign || thx::valid_hx48_group_name(station)) return;
  if (!first_contact_probes.contains(station) && own_capability_record) {
    const auto latest = latest_counters.find(station);
    const auto answered = answer_counters.find(station);
    // True when a counter is known for the station and it is not the one stored with its answer,
    // or no answer counter is stored.
    const bool counter_differs =
        latest != latest_counters.end() && (answered == answer_counters.end() || answered->second != latest->second);
    const auto sent = probe_sent_at.find(station);
    // A probe with no recorded sending time counts as old, so a lost entry cannot block the
    // station for good.
    const bool unanswered_probe_old =
        probed_stations.contains(station) && !answered_stations.contains(station) &&
        (sent == probe_sent_at.end() || now - sent->second >= std::chrono::minutes(5));
    // A station that answered with counter 7 and now shows 8 is forgotten and can be probed again.
    // This happens at most once in five minutes per station, however often its counter changes.
    if (counter_differs && (answered_stations.contains(station) || unanswered_probe_old)) {
      const auto reprobed = reprobe_at.find(station);
      if (reprobed == reprobe_at.end() || now - reprobed->second >= std::chrono::minutes(5)) {
        reprobe_at[station] = now;
        hx48_presence_cap(reprobe_at, kHx48PeerMapCap);
        // The first two must go, or the check below would still return early.
        answered_stations.erase(station);
        probed_stations.erase(station);
        probe_memory.erase(station);
        ++stats.first_contact_reprobes;
      }
    }
  }
  if (answered_stations.contains(station) || probed_stations.contains(station) ||
      first_contact_probes.contains(station)) {
    return;
  }
  // When the list is full the newcomer is left out and the waiting probes keep their places; a
  // later contact can try again.
  if (first_contact_probes.size() >= kHx48PeerMapCap) return;
  first_contact_probes[station] = ScheduledSend{now + kHx48ProbeDelay, 0, {}};
}

// Moves a station from waiting to probed. The name passed in must not refer to the key in
// first_contact_probes, because that entry is erased at the end while other containers are still
// using the name before it.
void Hx48ServiceSession::Impl::note_probe_sent(const std::string& station) {
  probed_stations.insert(station);
  // Bounded like the probe memory; a forgotten station is only probed again.
  while (probed_stations.size() > kHx48PeerMapCap) {
    probed_stations.erase(probed_stations.begin());
    ++stats.capability_memory_dropped;
  }
  probe_memory.insert(station);
  while (probe_memory.size() > kHx48PeerMapCap) probe_memory.erase(probe_memory.begin());
  probe_sent_at[station] = now;
  hx48_presence_cap(probe_sent_at, kHx48PeerMapCap);
  first_contact_probes.erase(station);
}

std::uint64_t Hx48ServiceSession::Impl::send_capability_request(const std::string& station) {
  Packet packet;
  packet.type = PacketType::capability_request;
  packet.source = options.callsign;
  packet.destination = station;
  return transmit_frame_ticketed(packet, std::nullopt, std::nullopt, std::nullopt);
}

// Common gate for probes and answers. A busy channel also records the time, so the quiet period is
// counted from the last activity noted. It must be exceeded: with 300 ms, a send still waits at
// 300 and may go at 301.
bool Hx48ServiceSession::Impl::scheduled_send_may_go(TimePoint at, std::chrono::milliseconds quiet) {
  if (file_exchange_reserved(at)) {
    ++stats.deferred_for_file_exchange;
    return false;
  }
  if (channel.transmitting() || channel.channel_busy()) {
    last_channel_activity_at = at;
    return false;
  }
  return !(last_channel_activity_at && at - *last_channel_activity_at <= quiet);
}

// Sends at most one due probe per call. While automatic traffic is held the waiting probes are
// discarded, but the stations are not marked as probed, so later contact can plan them again.
void Hx48ServiceSession::Impl::service_first_contact_probes(TimePoint at) {
  if (first_contact_probes.empty()) return;
  if (automatic_traffic_held) {
    stats.probes_dropped_while_held += first_contact_probes.size();
    first_contact_probes.clear();
    return;
  }
  const auto due = std::find_if(first_contact_probes.begin(), first_contact_probes.end(),
                                [&](const auto& entry) { return entry.second.due <= at; });
  if (due == first_contact_probes.end()) return;
  if (!scheduled_send_may_go(at, kHx48ProbeDelay)) return;
  // Copied because note_probe_sent erases the entry this name comes from.
  const std::string station = due->first;
  // The station may have answered during the wait, which makes the request pointless.
  if (answered_stations.contains(station) || probed_stations.contains(station)) {
    first_contact_probes.erase(due);
    return;
  }
  if (send_capability_request(station) != 0) {
    note_probe_sent(station);
    ++stats.probes_sent;
    return;
  }
  ++stats.probe_failures;
  ScheduledSend& entry = first_contact_probes[station];
  ++entry.attempts;
  // The first three failures each plan another try 1.5 seconds later and the fourth gives up. The
  // station is not marked as probed, so a new contact can start over.
  if (entry.attempts > 3) {
    first_contact_probes.erase(station);
    ++stats.probes_dropped;
  } else {
    entry.due = at + kHx48ProbeDelay;
  }
}

// Derives a delay of 0 to 3000 ms from both callsigns, using an FNV-1a hash. The same pair always
// gets the same delay, while different stations hearing one broadcast request mostly get different
// ones and so do not all answer together.
std::chrono::milliseconds Hx48ServiceSession::Impl::broadcast_capability_holdoff(const std::string& station) const {
  std::uint32_t h = 0x811C9DC5U;
  auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 16777619U;
  };
  for (const char c : options.callsign) mix(static_cast<std::uint8_t>(c));
  // The separator keeps the two names apart: "AB" with "C" and "A" with "BC" would otherwise feed
  // in the same bytes.
  mix(0x1F);
  for (const char c : station) mix(static_cast<std::uint8_t>(c));
  mix(0x1F);
  // Final mixing lets the high bits influence the low ones before the remainder is taken.
  h ^= h >> 16;
  h *= 0x85EBCA6BU;
  h ^= h >> 13;
  h *= 0xC2B2AE35U;
  h ^= h >> 16;
  return std::chrono::milliseconds(h % 3001U);
}

// Admission used while automatic traffic is bounded. A station already waiting is refused without
// being counted, since its answer is on the way; the other refusals are counted.
bool Hx48ServiceSession::Impl::admit_capability_request(const std::string& station, bool broadcast, TimePoint at) {
  for (auto it = recent_capability_answers.begin(); it != recent_capability_answers.end();) {
    it = at - it->second > std::chrono::seconds(60) ? recent_capability_answers.erase(it) : std::next(it);
  }
  if (capability_answers.contains(station)) return false;
  // Refuses a station answered within the last 60 seconds, and refuses everybody while that memory
  // is full or eight answers are waiting. Making room instead would forget stations that were
  // answered a moment ago.
  if (recent_capability_answers.contains(station) || recent_capability_answers.size() >= kHx48PeerMapCap ||
      capability_answers.size() >= 8) {
    ++stats.capability_requests_refused;
    return false;
  }
  // One broadcast request is admitted per 60 seconds, whoever sends it. The time is taken at
  // admission, so it counts even if the answer never goes out.
  if (broadcast) {
    if (last_broadcast_answer_at && at - *last_broadcast_answer_at <= std::chrono::seconds(60)) {
      ++stats.capability_requests_refused;
      return false;
    }
    last_broadcast_answer_at = at;
  }
  return true;
}

// Plans an answer to a request addressed to this station or to everybody; an empty destination
// means a broadcast.
void Hx48ServiceSession::Impl::handle_capability_request(const Packet& packet, TimePoint at) {
  const bool broadcast = packet.destination.empty();
  if (!broadcast && packet.destination != options.callsign) return;
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    return;
  }
  // A directed request waits 600 ms. Under bounded traffic a broadcast adds the holdoff: with 1200
  // ms the answer is due after 1800 ms, and the limit is 3600.
  auto delay = kHx48AnswerDelay;
  if (automatic_traffic_bounded) {
    if (!admit_capability_request(packet.source, broadcast, at)) return;
    if (broadcast) delay += broadcast_capability_holdoff(packet.source);
  }
  if (!capability_answers.contains(packet.source) && capability_answers.size() >= kHx48PeerMapCap) {
    // Unbounded traffic from forged callsigns gives way oldest-name first.
    capability_answers.erase(capability_answers.begin());
    ++stats.capability_memory_dropped;
  }
  // With unbounded traffic a repeated request overwrites the waiting entry, so its delay and
  // attempts start afresh.
  capability_answers[packet.source] = ScheduledSend{at + delay, 0, at};
}

// Builds the answer with a capability word and, if set, the full record and the software text. On
// failure the caller reads last_charge_refused to decide whether another try makes sense.
bool Hx48ServiceSession::Impl::send_capability_response(const std::string& station) {
  Packet packet;
  packet.type = PacketType::capabilities;
  packet.source = options.callsign;
  packet.destination = station;
  std::uint16_t word = options.capability_flags;
  if (automatic_transmissions_blocked) word = static_cast<std::uint16_t>(word & ~0x0020U);
  if (!(actions.policy().enabled && actions.policy().answer_heard_list)) word = static_cast<std::uint16_t>(word & ~0x0040U);
  // Three cases: with no callback the configured bit stays as it is, otherwise it is set or
  // cleared for this particular station. The same result goes into the record below, so word and
  // record agree.
  std::optional<bool> shares;
  if (shared_files_available) shares = shared_files_available(station);
  if (shares) word = static_cast<std::uint16_t>(*shares ? (word | 0x0200U) : (word & ~0x0200U));
  packet.fields = thx::Hx48CapabilityResponseFields{word, options.maximum_relay_hops};
  if (own_capability_record) {
    CapabilityRecord record = adjusted_own_record();
    if (shares) {
      record.capabilities = static_cast<std::uint16_t>(*shares ? (record.capabilities | kCapabilitySharesFiles)
                                                               : (record.capabilities & ~kCapabilitySharesFiles));
    }
    const auto encoded = encode_capability_record(record);
    packet.extensions.push_back(thx::Hx48Extension{thx::kHx48TagCapabilityRecord, {encoded.begin(), encoded.end()}});
  }
  if (own_capability_software) {
    packet.extensions.push_back(thx::Hx48Extension{
        thx::kHx48TagSoftware, {own_capability_software->begin(), own_capability_software->end()}});
  }
  if (transmit_frame_ticketed(packet, std::nullopt, transport::AutomaticTxClass::answer, answer_profile(station)) ==
      0) {
    ++stats.transmit_failures;
    return false;
  }
  return true;
}

// Sends at most one due answer per call. Held traffic drops the waiting answers and counts each of
// them.
void Hx48ServiceSession::Impl::service_capability_answers(TimePoint at) {
  if (capability_answers.empty()) return;
  if (automatic_traffic_held) {
    stats.work_dropped += capability_answers.size();
    capability_answers.clear();
    return;
  }
  if (automatic_traffic_bounded) {
    // Requests older than 30 seconds are dropped before one is chosen, so a long busy spell does
    // not end in answers nobody is waiting for.
    for (auto it = capability_answers.begin(); it != capability_answers.end();) {
      if (at - it->second.requested_at > std::chrono::seconds(30)) {
        ++stats.capability_requests_refused;
        it = capability_answers.erase(it);
      } else {
        ++it;
      }
    }
    if (capability_answers.empty()) return;
  }
  const auto due = std::find_if(capability_answers.begin(), capability_answers.end(),
                                [&](const auto& entry) { return entry.second.due <= at; });
  if (due == capability_answers.end()) return;
  if (!scheduled_send_may_go(at, kHx48AnswerQuiet)) return;
  // Copied because the entry that owns the name is erased before the name is used again.
  const std::string station = due->first;
  if (send_capability_response(station)) {
    capability_answers.erase(station);
    // This entry is what makes admit_capability_request refuse the same station for the next 60
    // seconds.
    recent_capability_answers[station] = at;
    hx48_presence_cap(recent_capability_answers, kHx48PeerMapCap);
    ++stats.capability_answers_sent;
    return;
  }
  // A refusal by the budget ends the matter at once, while other failures are retried every 600 ms
  // and dropped at the fourth.
  if (last_charge_refused) {
    capability_answers.erase(station);
    ++stats.capability_requests_refused;
    return;
  }
  ++stats.capability_answer_failures;
  ScheduledSend& entry = capability_answers[station];
  ++entry.attempts;
  if (entry.attempts > 3) {
    capability_answers.erase(station);
    ++stats.capability_answers_dropped;
  } else {
    entry.due = at + kHx48AnswerDelay;
  }
}

// Without bounded traffic each answer is accepted. With it, the station must have been probed, or
// have had a probed answer accepted less than 30 minutes ago.
bool Hx48ServiceSession::Impl::accept_capability_answer(const std::string& station, TimePoint at) {
  if (!automatic_traffic_bounded) return true;
  if (probed_stations.contains(station) || probe_memory.contains(station)) {
    capability_answer_accepted_at[station] = at;
    // Here the entry with the earliest time is searched for and removed, because the 30-minute
    // rule depends on the age of entries, not on their names.
    while (capability_answer_accepted_at.size() > kHx48PeerMapCap) {
      auto oldest = capability_answer_accepted_at.begin();
      for (auto it = capability_answer_accepted_at.begin(); it != capability_answer_accepted_at.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      capability_answer_accepted_at.erase(oldest);
    }
    return true;
  }
  const auto accepted = capability_answer_accepted_at.find(station);
  // The time is not renewed here. After an accepted probed answer at minute 0, an unasked one
  // passes at minute 29 and is ignored at minute 30.
  if (accepted != capability_answer_accepted_at.end() && at - accepted->second < std::chrono::minutes(30)) return true;
  ++stats.capability_answers_ignored;
  return false;
}

// Dropping a name at the cap makes the station count as unanswered again.
void Hx48ServiceSession::Impl::note_answered(const std::string& station) {
  answered_stations.insert(station);
  while (answered_stations.size() > kHx48PeerMapCap) {
    answered_stations.erase(answered_stations.begin());
    ++stats.capability_memory_dropped;
  }
}

// Public presence and capability operations.

bool Hx48ServiceSession::request_scheduled_presence() {
  Impl& m = *impl_;
  if (!m.options.presence_enabled || m.automatic_traffic_held) return false;
  // Sets a flag for service_presence, which sends when the file exchange and the channel budget
  // let it. Several requests before that lead to one presence.
  m.presence_requested = true;
  return true;
}

bool Hx48ServiceSession::presence_pending() const {
  return std::any_of(impl_->pending_services.begin(), impl_->pending_services.end(),
                     [](const auto& entry) { return entry.second.kind == 0; });
}

std::optional<CapabilityRecord> Hx48ServiceSession::capability_record() const { return impl_->own_capability_record; }

// Announces a change if an old and a new record both exist and their counters differ; setting the
// first record or clearing it stays silent. The new record is stored before the announcement is
// made.
void Hx48ServiceSession::set_capability_record(std::optional<CapabilityRecord> record) {
  Impl& m = *impl_;
  const bool changed = m.own_capability_record && record && m.own_capability_record->counter != record->counter;
  m.own_capability_record = record;
  if (changed) {
    m.announce_is_capability_change = true;
    m.announce_relay_change();
  }
}

// For a caller that still has an earlier record: compares its counter with the current one and
// announces in the same way if they differ.
void Hx48ServiceSession::announce_capability_change_since(const CapabilityRecord& previous) {
  Impl& m = *impl_;
  if (!m.own_capability_record || m.own_capability_record->counter == previous.counter) return;
  m.announce_is_capability_change = true;
  m.announce_relay_change();
}

// Invalid text clears the stored value instead of leaving the previous one in force.
void Hx48ServiceSession::set_capability_software(std::optional<std::string> software) {
  if (software && capability_software_valid(*software)) {
    impl_->own_capability_software = std::move(software);
  } else {
    impl_->own_capability_software.reset();
  }
}

std::optional<std::string> Hx48ServiceSession::capability_software() const { return impl_->own_capability_software; }

// Counts entries that are not yet due as well.
bool Hx48ServiceSession::capability_traffic_scheduled() const {
  return !impl_->first_contact_probes.empty() || !impl_->capability_answers.empty();
}

void Hx48ServiceSession::set_shared_files_available(std::function<bool(const std::string&)> available) {
  impl_->shared_files_available = std::move(available);
}

// Changes the flag that later presence packets carry; it sends nothing by itself.
void Hx48ServiceSession::set_shared_files_advertised(bool advertised) {
  std::uint8_t& flags = impl_->options.presence_flags;
  flags = static_cast<std::uint8_t>(advertised ? (flags | 0x10U) : (flags & ~0x10U));
}

bool Hx48ServiceSession::shared_files_advertised() const { return (impl_->options.presence_flags & 0x10U) != 0; }

}  // namespace tandrel::hx48
