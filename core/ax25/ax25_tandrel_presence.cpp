// Capability records (this station's own, and those heard), presence
// announcements and the groups this station listens to.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

namespace {

// The low 16 bits are left free for the sender's record counter, so tag and counter can be added
// and split again without touching each other: counter 18 travels as 0x43000012.
constexpr std::uint32_t kPresenceHintTag = 0x43000000;  // 'C' in the top byte

}  // namespace

// Translates TDN2 feature flags into record bits through the table; flags not listed there are
// dropped, and the other record fields keep their defaults. For example, flags 1<<17 and 1<<8
// together give 0x0001 | 0x0200 = 0x0201. The bit 0x0200 is the one relay_gate tests.
CapabilityRecord capability_record_from_tdn2(std::uint32_t f) {
  static constexpr std::pair<std::uint32_t, std::uint16_t> kMap[] = {
      {1u << 17, 0x0001}, {1u << 2, 0x0002},  {1u << 3, 0x0004},  {1u << 18, 0x0008},
      {1u << 15, 0x0010}, {1u << 12, 0x0040}, {1u << 10, 0x0100}, {1u << 8, 0x0200},
  };
  CapabilityRecord r;
  for (const auto& [flag, bit] : kMap) {
    if ((f & flag) != 0) r.capabilities = static_cast<std::uint16_t>(r.capabilities | bit);
  }
  return r;
}

// Finds or creates the entry for a station. The lookup is exact, so callers pass the lower-cased
// name.
Ax25TandrelEndpoint::Impl::PeerServiceRecord& Ax25TandrelEndpoint::Impl::service_record_for(const std::string& station) {
  // Handed out to be written: what peer_capabilities answers may change.
  move_peer_revision();
  const auto it = service_records.find(station);
  if (it != service_records.end()) return it->second;
  // A known station has already returned above, so an eviction happens just for a new one. The
  // victim is the entry with the oldest learned_at, which is the time its record was adopted and
  // not the time the station was last heard.
  if (service_records.size() >= kPeerTableLimit) {
    const auto oldest = std::min_element(service_records.begin(), service_records.end(), [](const auto& a, const auto& b) {
      return a.second.learned_at < b.second.learned_at;
    });
    service_records.erase(oldest);
  }
  return service_records[station];
}

// Bounded queue for the host: when it is full the oldest observation makes room, so a host that
// polls late loses the earliest news.
void Ax25TandrelEndpoint::Impl::push_record_observation(Ax25CapabilityRecordObservation observation) {
  if (record_observations.size() >= kRecordObservationLimit) record_observations.erase(record_observations.begin());
  record_observations.push_back(std::move(observation));
}

// Builds the record to send to one destination from a copy, leaving own_record as the host set it.
// The relay bit is only ever cleared here, while the file bit is set or cleared by the callback's
// answer for that destination. With relaying off and no files to offer, 0x0248 goes out as 0x0040.
std::optional<CapabilityRecord> Ax25TandrelEndpoint::Impl::advertised_record(std::string_view destination) const {
  if (!own_record) return std::nullopt;
  CapabilityRecord r = *own_record;
  const bool relaying = relaying_advertised();
  if (!relaying) {
    r.capabilities = static_cast<std::uint16_t>(r.capabilities & ~0x0200);
    r.relay_hops = 0;
  }
  if (shared_files_available) {
    if (shared_files_available(std::string(destination))) {
      r.capabilities = static_cast<std::uint16_t>(r.capabilities | 0x0008);
    } else {
      r.capabilities = static_cast<std::uint16_t>(r.capabilities & ~0x0008);
    }
  }
  return r;
}

void Ax25TandrelEndpoint::Impl::process_capability_record(const Ax25Candidate& c) {
  // The size test must come first, because taking the first 6 bytes of a shorter span is
  // undefined. Bytes past the sixth do not affect the decoding; the software text is read from the
  // whole payload further down.
  const auto record = c.payload.size() >= 6 ? decode_capability_record(std::span(c.payload).first(6)) : std::nullopt;
  if (!record) {
    refuse_admitted_packet(c, "TDN2 capability record did not decode");
    return;
  }
  const std::string key = lower_copy(c.source);
  CapabilityRecordSource source = CapabilityRecordSource::announcement;
  bool adopt = true;
  const auto adopted = adopted_capabilities.find(key);
  // A recent adoption entry vouches for one record: it is erased once used, so a second record
  // from the station has to pass the test in the other branch.
  if (adopted != adopted_capabilities.end() && service_time - adopted->second.adopted_at <= std::chrono::seconds(30)) {
    if (adopted->second.solicited && !c.to_allcall) source = CapabilityRecordSource::answer;
    adopted_capabilities.erase(adopted);
  } else {
    const auto peer = peers.find(key);
    // Without such an entry, a record does not displace what is known while
    // automatic_traffic_bounds is set and the peer has unexpired, solicited capabilities.
    adopt = !(automatic_traffic_bounds && peer != peers.end() && peer->second.solicited &&
              peer->second.expires_at > service_time);
  }
  PeerServiceRecord& service = service_record_for(key);
  Ax25CapabilityRecordObservation o;
  o.station = key;
  if (adopt) {
    service.record = record;
    service.source = source;
    service.learned_at = service_time;
    // Zero means no other counter has been heard since this record, which lets relay_gate rely on
    // it.
    service.newer_counter = 0;
    o.record = record;
    o.source = source;
    const std::string software = tdn2_capability_record_software(c.payload);
    if (capability_software_valid(software)) o.software = software;
    // The signal reading belongs to the transmitter actually heard, so it is reported only when
    // that is the station itself; otherwise the relaying station is named instead.
    if (!c.heard_from.empty() && !equals_ci(c.heard_from, key)) {
      o.via = lower_copy(c.heard_from);
    } else if (c.reception.snr_valid) {
      o.measurement = c.reception.snr_db;
    }
  } else {
    // The stored record stays, but the counter heard is noted. If it differs from the stored one,
    // relay_gate stops using the old record.
    service.newer_counter = record->counter;
    o.source = CapabilityRecordSource::announcement;
    o.heard_counter = record->counter;
  }
  push_record_observation(std::move(o));
  MonitorEvent e;
  e.kind = kMonitorNotice;
  e.source = c.source;
  e.destination = c.destination;
  e.text = "TDN2 capability record from ";
  e.text += c.source;
  push_monitor(std::move(e));
  const auto release = answered_releases.find(key);
  if (release != answered_releases.end()) {
    // Copied, so the values passed on stay valid even if the map entry goes away during the call.
    const AnsweredRelease r = release->second;
    release_answered_work(key, r.station, r.station_actions, r.adopted);
    return;
  }
  // Only a record sent to a particular station, with work or a question waiting on it, settles
  // that work. Bit 0x0040 of the record decides whether the pending station actions count as
  // supported.
  if ((c.packet_flags & 0x40) != 0 && !c.to_allcall &&
      (questions.count(key) != 0 || late_capability_work.count(key) != 0)) {
    revive_late_capability_work(key, service_time);
    release_pending_station_actions(key, (record->capabilities & 0x0040) != 0, Ax25FailureReason::unsupported_by_peer,
                                    "peer does not advertise station-action support", true);
    drop_unwaited_capability_question(key);
  }
}

void Ax25TandrelEndpoint::Impl::process_presence(const Ax25Candidate& c) {
  const std::string_view text(reinterpret_cast<const char*>(c.payload.data()), c.payload.size());
  if (!valid_utf8_text(text, false)) {
    ++counters.malformed_packets_refused;
    refuse_admitted_packet(c, "TDN2 presence carried invalid text");
    return;
  }
  // The fourth packet id is the fragment count, which announce_presence uses to carry the record
  // hint.
  const std::uint32_t hint = c.packet_ids[3];
  const auto counter = static_cast<std::uint16_t>(hint & 0xFFFF);
  // A zero counter means there is no hint, even if the tag matches; the text is still delivered
  // below.
  if ((hint & 0xFFFF0000u) == kPresenceHintTag && counter != 0) {
    const std::string key = lower_copy(c.source);
    PeerServiceRecord& service = service_record_for(key);
    // Any difference counts, not just a higher number. With record 5 held, a hint of 6 stores 6,
    // and a later hint of 5 sets this back to 0.
    service.newer_counter = service.record && service.record->counter == counter ? 0 : counter;
    Ax25CapabilityRecordObservation o;
    o.station = key;
    o.source = CapabilityRecordSource::presence;
    o.heard_counter = counter;
    push_record_observation(std::move(o));
  }
  InboundMessage m = base_inbound(c);
  m.payload = c.payload;
  m.message_type = 11;
  // A presence is a single packet, so the message is complete as soon as it arrives.
  m.reception_marks.continuity_complete = true;
  m.reception_marks.delivery_complete = true;
  push_inbound(std::move(m));
}

// ---- public ----

void Ax25TandrelEndpoint::set_capability_record(std::optional<CapabilityRecord> record) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  // Kept before the overwrite, since the counters are compared afterwards. Setting a first record,
  // clearing the record or repeating the same counter announces nothing.
  const std::optional<CapabilityRecord> before = i.own_record;
  i.own_record = record;
  if (before && record && before->counter != record->counter && i.identity_valid) i.announce_capability_change();
}

// session announce-since
void Ax25TandrelEndpoint::announce_capability_change_since(const CapabilityRecord& previous) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  // Covers what set_capability_record cannot see: a first record set on this endpoint has no
  // predecessor there, but the caller can supply the earlier one here.
  if (i.own_record && i.own_record->counter != previous.counter && i.identity_valid) i.announce_capability_change();
}
// end session announce-since

std::optional<CapabilityRecord> Ax25TandrelEndpoint::capability_record() const {
  std::lock_guard lock(mutex_);
  return impl_->own_record;
}

void Ax25TandrelEndpoint::set_capability_software(std::optional<std::string> software) {
  std::lock_guard lock(mutex_);
  // An invalid text clears the stored one instead of leaving the previous value in force.
  if (software && capability_software_valid(*software)) {
    impl_->own_software = std::move(software);
  } else {
    impl_->own_software.reset();
  }
}

std::optional<std::string> Ax25TandrelEndpoint::capability_software() const {
  std::lock_guard lock(mutex_);
  return impl_->own_software;
}

std::vector<Ax25CapabilityRecordObservation> Ax25TandrelEndpoint::take_capability_record_observations() {
  std::lock_guard lock(mutex_);
  std::vector<Ax25CapabilityRecordObservation> out;
  // The swap hands over the whole queue, oldest first, and leaves it empty under the same lock, so
  // each observation is taken once.
  out.swap(impl_->record_observations);
  return out;
}

bool Ax25TandrelEndpoint::announce_presence(const std::string& text) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  // The limit of 128 counts bytes, not characters.
  if (!i.config.presence_enabled || text.size() > 128 || !valid_utf8_text(text, false)) return false;
  Tdn2PacketView p;
  p.type = Tdn2PacketType::presence;
  p.flags = kTdn2FlagGroup;
  p.session_id = i.session_id;
  p.object_id = i.take_message_id();
  // No record, or a record with counter 0, sends 0 here, which process_presence reads as no hint.
  p.fragment_count = i.own_record && i.own_record->counter != 0 ? kPresenceHintTag + i.own_record->counter : 0;
  p.group = "allcall";
  p.payload = {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  // The charge comes before queueing and is returned below with the same size and class if the
  // queue refuses, so a failed announcement costs no budget.
  if (!i.charge_automatic(text.size(), AutomaticTxClass::announcement)) return false;
  Impl::TokenContext t;
  t.kind = kTokenControl;
  t.destination = "allcall";
  t.message_id = p.object_id;
  if (i.enqueue_tdn2(p, kPriorityControl, std::move(t))) return true;
  i.refund_automatic(text.size(), AutomaticTxClass::announcement);
  return false;
}

void Ax25TandrelEndpoint::set_subscribed_groups(const std::vector<std::string>& groups) {
  std::lock_guard lock(mutex_);
  // The new list replaces the old one, so an empty argument ends all subscriptions. Names are
  // stored in lower case.
  impl_->config.subscribed_groups.clear();
  for (const std::string& g : groups) impl_->config.subscribed_groups.push_back(lower_copy(g));
}

}  // namespace tandrel::transport::ax25
