// Channel-log packets, link-quality evidence and the read-only views of the engine.

#include <algorithm>
#include <stdexcept>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_engine_impl.h"
#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"

namespace tandrel {

namespace fl = transport::fsq_legacy;
using transport::ChannelCandidateKey;
using transport::FsqMessageMetadata;
using transport::MonitorEvent;

namespace {

// Stands between the parts of an identity so that neighbouring numbers cannot run together: 1 and
// 23 stay distinct from 12 and 3.
constexpr char kViewSep = '\x1F';
// Passing this length drops nothing: append_channel_packet still queues the packet and counts it.
constexpr std::size_t kPacketsBound = 512;
constexpr std::size_t kIdentitiesKept = 512;
constexpr std::size_t kKeptFramesPerSlot = 16;
constexpr std::uint64_t kClusterSeconds = 2;
// How long evidence on one station is gathered before it is recorded; link_quality_at_reception
// subtracts it again to find when gathering began.
constexpr auto kLinkWindow = std::chrono::milliseconds(1500);

bool same_reception(const ChannelCandidateKey& a, const ChannelCandidateKey& b) {
  return a.stream_epoch == b.stream_epoch && a.burst == b.burst && a.slot == b.slot;
}

// "HEL" matches "HELLO" in either order, "HELP" does not. An empty text matches anything.
bool prefix_of_other(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  return longer.compare(0, shorter.size(), shorter) == 0;
}

std::string row_text(const MonitorEvent& e) {
  std::string text = e.source;
  if (!e.destination.empty()) text += ":" + e.destination;
  if (!e.body.empty()) text += " " + e.body;
  return text;
}

int packet_kind(MonitorVerdict v) {
  switch (v) {
    case MonitorVerdict::checked:
      return 2;
    case MonitorVerdict::review:
      return 5;
    default:
      return 1;
  }
}

}  // namespace

// The head comes first, so two heads reporting equal metadata still get different identities, and
// each may queue its own packet.
std::string FsqEngine::Impl::channel_identity(std::size_t head, const FsqMessageMetadata& md) const {
  std::string id = std::to_string(head);
  for (std::uint64_t v : {md.modem, md.epoch, md.reception, md.candidate}) {
    id += kViewSep;
    id += std::to_string(v);
  }
  return id;
}

// Returns true the first time an identity is seen, false while it is still remembered. The set
// answers the lookup and the deque keeps the age, so both must hold the same entries. The 513th
// identity pushes out the oldest, which could then be claimed again.
bool FsqEngine::Impl::claim_channel_identity(const std::string& identity) {
  if (!claimed_identities.insert(identity).second) return false;
  claimed_order.push_back(identity);
  if (claimed_order.size() > kIdentitiesKept) {
    // The set entry goes first, because its text is read from the front of the deque.
    claimed_identities.erase(claimed_order.front());
    claimed_order.pop_front();
  }
  return true;
}

// Raising the burst number gives the slot a new reception, so keys from the previous one no longer
// compare equal. The clusters, kept frames and notes belong to one reception and are cleared
// together; an index from match_finished_frame does not outlive this call.
void FsqEngine::Impl::open_channel_reception(std::size_t slot) {
  if (slot >= slot_rx.size()) return;
  SlotRx& r = slot_rx[slot];
  ++r.bursts;
  r.open = OpenReception{channel_stream_epoch, r.bursts, static_cast<std::uint32_t>(slot)};
  r.clusters.clear();
  r.kept.clear();
  r.noted.clear();
}

// Gives heads that decode the same text at nearly the same time one shared key. A head joins a
// cluster once, so when it reports the same text again it takes another cluster or starts a new
// one. An unknown slot gets a default key, and a slot with no open reception has one opened here.
ChannelCandidateKey FsqEngine::Impl::assign_channel_candidate(std::size_t slot, std::size_t head, std::uint64_t sample,
                                                              const std::string& text) {
  if (slot >= slot_rx.size()) return {};
  SlotRx& r = slot_rx[slot];
  if (!r.open) open_channel_reception(slot);
  const OpenReception& open = *r.open;
  constexpr std::uint64_t kClusterSpan = kClusterSeconds * kReceiveRate;  // in received samples
  for (CandidateCluster& c : r.clusters) {
    // The samples are unsigned, so the smaller is taken from the larger; 100 and 300 are 200 apart
    // in either order. The cluster keeps its first sample, so later heads do not stretch the span.
    const std::uint64_t apart = c.sample > sample ? c.sample - sample : sample - c.sample;
    if (c.key.stream_epoch == open.epoch && c.key.burst == open.burst && c.key.slot == open.slot && c.text == text &&
        head < c.heads.size() && !c.heads[head] && apart <= kClusterSpan) {
      c.heads[head] = true;
      return c.key;
    }
  }
  CandidateCluster c;
  // Numbering starts at 1 in each reception, because the clusters were cleared when it opened.
  c.key = ChannelCandidateKey{open.epoch, open.burst, open.slot, static_cast<std::uint32_t>(r.clusters.size() + 1)};
  c.sample = sample;
  c.text = text;
  c.heads.assign(heads.size(), false);
  if (head < c.heads.size()) c.heads[head] = true;
  r.clusters.push_back(c);
  return c.key;
}

// Finds the kept frame that a finished frame repeats, or keeps it as a new one, and returns its
// index in r.kept. On a match the event takes over the key of the kept frame, so copies from
// several heads carry one key. Empty means no key, an unverified verdict, an unknown slot or a
// full list.
std::optional<std::size_t> FsqEngine::Impl::match_finished_frame(std::size_t slot, std::size_t head,
                                                                 MonitorEvent& event) {
  // The waiting key is used up before the verdict is looked at, so an unverified frame also
  // consumes its own and the head's next frame takes the next key.
  if (head < candidate_keys.size() && !candidate_keys[head].empty()) {
    event.channel_candidate = candidate_keys[head].front();
    candidate_keys[head].pop_front();
  } else if (!event.channel_candidate) {
    return std::nullopt;
  }
  if (verdict_of(event.verdict, event.reasons) == MonitorVerdict::unverified) return std::nullopt;
  if (slot >= slot_rx.size()) return std::nullopt;
  SlotRx& r = slot_rx[slot];
  const ChannelCandidateKey key = *event.channel_candidate;
  const char trigger = event.fsq ? event.fsq->trigger : 0;
  for (std::size_t i = 0; i < r.kept.size(); ++i) {
    const engine::KeptChannelFrame& k = r.kept[i];
    // Another head must have heard it: the same words twice from one head count as two frames. One
    // body may be a shortened copy of the other, but sender, destination and trigger must agree
    // exactly.
    if (k.head != head && same_reception(k.key, key) && !event.source.empty() && event.source == k.sender &&
        event.destination == k.destination && trigger == k.trigger && prefix_of_other(event.body, k.body)) {
      event.channel_candidate = k.key;
      return i;
    }
  }
  if (r.kept.size() >= kKeptFramesPerSlot) return std::nullopt;
  r.kept.push_back({key, head, trigger, event.source, event.destination, event.body});
  // Runs parallel to r.kept, so both must grow and be cleared together.
  r.noted.push_back(false);
  return r.kept.size() - 1;
}

// Fills in the place and time itself, overwriting what the caller set. An unknown head is reported
// with slot 0 and frequency 0.
void FsqEngine::Impl::append_channel_packet(std::size_t head, FsqEngine::ChannelPacket packet, TimePoint now) {
  packet.slot = head < head_slots.size() ? head_slots[head] : 0;
  packet.head = head;
  packet.center_hz = head < heads.size() ? heads[head].center_hz : 0.0;
  packet.at = now;
  if (channel_packets.size() >= kPacketsBound) ++packets_past_bound;
  channel_packets.push_back(std::move(packet));
}

// Returns true if a packet was queued. An event with metadata must first claim its identity, so a
// second call for the same candidate returns false; one with just a channel candidate is queued
// without that check, and one with neither is refused.
bool FsqEngine::Impl::queue_channel_packet(std::size_t head, const MonitorEvent& event, MonitorVerdict verdict,
                                           TimePoint now, std::optional<double> snr, bool above_range) {
  if (event.fsq) {
    if (!claim_channel_identity(channel_identity(head, *event.fsq))) return false;
  } else if (!event.channel_candidate) {
    return false;
  }
  FsqEngine::ChannelPacket p;
  p.observation = observation_of(event);
  MonitorCandidateObservation& o = p.observation;
  o.disposition = event.verdict;
  o.reasons = event.reasons;
  o.channel_candidate = event.channel_candidate;
  o.automatic_action = event.automatic_action;
  o.snr_db = snr;
  // A measured figure wins: the above-range mark is set just when there is no SNR value.
  o.snr_above_range = above_range && !snr;
  if (head < heads.size() && heads[head].mode) o.fsq_mode = std::string(fsq_mode_info(*heads[head].mode).label);
  p.kind = packet_kind(verdict);
  p.text = (event.fsq && !event.fsq->raw_frame.empty()) ? event.fsq->raw_frame : row_text(event);
  append_channel_packet(head, std::move(p), now);
  return true;
}

void FsqEngine::Impl::queue_partial_channel_packet(std::size_t head, const MonitorEvent& event, TimePoint now) {
  // The prefix keeps partial identities apart from those of finished frames, so showing a partial
  // does not block the finished packet later.
  std::string identity = "partial";
  identity += kViewSep;
  identity += std::to_string(head);
  if (event.reception) {
    for (std::uint64_t v : {event.reception->modem_instance, event.reception->stream_epoch, event.reception->reception}) {
      identity += kViewSep;
      identity += std::to_string(v);
    }
  }
  if (!claim_channel_identity(identity)) return;
  FsqEngine::ChannelPacket p;
  p.observation = observation_of(event);
  MonitorCandidateObservation& o = p.observation;
  o.partial_rx = true;
  o.partial_known = event.sender_known;
  p.kind = event.sender_known ? 5 : 1;
  p.text = row_text(event);
  append_channel_packet(head, std::move(p), now);
}

// Stops at the first entry not yet due, so the queue must be in order of deadline.
void FsqEngine::Impl::flush_pending_channel_synthesis(TimePoint now) {
  while (!pending_syntheses.empty() && pending_syntheses.front().deadline <= now) {
    PendingChannelSynthesis p = std::move(pending_syntheses.front());
    pending_syntheses.pop_front();
    // The identity was claimed while this entry waited, so it is discarded and not counted.
    if (claimed_identities.contains(p.identity)) continue;
    if (queue_channel_packet(p.head, p.event, p.verdict, now, std::nullopt, false)) ++synthesized_packets;
  }
}

// Grades one reception, where a lower number is better, and holds the best grade per station until
// flush_link_quality records it. Several heads hearing one transmission thus yield one record. The
// window runs from the first evidence and later evidence does not extend it.
void FsqEngine::Impl::record_link_quality(const MonitorEvent& event, bool partial, TimePoint now) {
  if (event.source.empty()) return;
  std::uint8_t grade = 4;
  // Tested before the verdict, so a partial reception gets 3 whatever verdict it carries.
  if (partial) {
    grade = 3;
  } else if (event.verdict == 1 || event.verdict == 2) {
    grade = 2;
  } else if (event.verdict == 3) {
    grade = (event.fsq && event.fsq->admission_override != 0) ? 1 : 0;
  }
  LinkReceptionEvidence evidence;
  evidence.kind = grade;
  if (event.fsq) {
    const FsqMessageMetadata& md = *event.fsq;
    evidence.snr_db = md.snr_db;
    // Each of four signs of a whole reception adds a quarter: no erasure but an incomplete tail
    // gives 0.75 if the other two hold.
    evidence.quality = 0.25 * ((md.erasure ? 0 : 1) + (md.delivery_complete ? 1 : 0) +
                               (md.continuity_complete ? 1 : 0) + (md.tail_complete ? 1 : 0));
  }
  auto it = pending_link_quality.find(event.source);
  if (it == pending_link_quality.end()) {
    pending_link_quality.emplace(event.source, PendingLinkEvidence{event.source, evidence, now + kLinkWindow});
    return;
  }
  // With 3 pending, a 0 replaces it and a following 2 does not. Equal grades keep the earlier
  // evidence, and a 4 never replaces anything.
  if (grade != 4 && (it->second.evidence.kind >= 4 || it->second.evidence.kind > grade)) it->second.evidence = evidence;
}

void FsqEngine::Impl::flush_link_quality(TimePoint now) {
  for (auto it = pending_link_quality.begin(); it != pending_link_quality.end();) {
    if (it->second.due <= now) {
      link_quality.record(it->second.station, it->second.evidence, now);
      // Erasing yields the next entry, so the loop advances by hand only when nothing was erased.
      it = pending_link_quality.erase(it);
    } else {
      ++it;
    }
  }
}

bool FsqEngine::poll_channel_packet(ChannelPacket& out) {
  if (impl_->channel_packets.empty()) return false;
  out = std::move(impl_->channel_packets.front());
  impl_->channel_packets.pop_front();
  return true;
}

std::uint64_t FsqEngine::channel_packets_past_bound() const { return impl_->packets_past_bound; }
std::uint64_t FsqEngine::synthesized_channel_packets() const { return impl_->synthesized_packets; }

bool FsqEngine::test_queue_channel_packet(std::size_t head, const MonitorEvent& event, TimePoint now) {
  return impl_->queue_channel_packet(head, event, Impl::verdict_of(event.verdict, event.reasons), now, std::nullopt,
                                     false);
}

std::optional<std::size_t> FsqEngine::test_match_finished_frame(std::size_t slot, std::size_t head,
                                                                MonitorEvent& event) {
  return impl_->match_finished_frame(slot, head, event);
}

MultiChannelSnapshot FsqEngine::snapshot() const {
  MultiChannelSnapshot snap = impl_->session->snapshot();
  // Filters the copy; the session keeps its service messages.
  std::erase_if(snap.messages, [](const SlotMessage& m) {
    const std::string& b = m.message.body;
    return fl::is_zvk_file_envelope(b) || fl::is_zvk_mail_envelope(b) || fl::is_zvk_receipt_envelope(b);
  });
  return snap;
}

std::vector<FsqEngine::DecoderHeadSnapshot> FsqEngine::decoder_head_snapshots() const {
  const MultiChannelSnapshot snap = impl_->session->snapshot();
  std::vector<DecoderHeadSnapshot> out;
  for (std::size_t i = 0; i < impl_->heads.size(); ++i) {
    DecoderHeadSnapshot d;
    d.head = i;
    d.slot = impl_->head_slots[i];
    // With a worker running, figures come from the measures it handed over and not from the
    // receiver.
    if (impl_->rx_worker) {
      if (i < impl_->rx_measures.head_metrics.size()) d.metrics = impl_->rx_measures.head_metrics[i];
    } else if (impl_->receiver) {
      d.metrics = impl_->receiver->signal_metrics(i);
    }
    const auto rx = std::find_if(snap.receptions.begin(), snap.receptions.end(),
                                 [&](const SlotReception& r) { return r.head == i; });
    // A reception in progress outranks a busy slot: 2 for the first, 1 for the second, the default
    // otherwise.
    if (rx != snap.receptions.end()) {
      d.activity = 2;
      d.first_text = rx->from;
      d.second_text = rx->text;
    } else if (d.slot < snap.slot_busy.size() && snap.slot_busy[d.slot]) {
      d.activity = 1;
    }
    out.push_back(std::move(d));
  }
  return out;
}

NoiseStats FsqEngine::noise_stats(std::size_t slot) const {
  NoiseStats n;
  const auto& d = impl_->occupancy;
  if (!d || slot >= impl_->plan.size()) return n;
  if (impl_->rx_worker) {
    // As the last block handed over left it; the worker may be further on.
    if (slot >= impl_->rx_measures.slots.size()) return n;
    const FsqSlotMeasure& m = impl_->rx_measures.slots[slot];
    n.band = m.band_power;
    n.floor = m.floor_power;
    n.snr_db = m.snr_db;
    // An SNR of 10 dB leaves a margin of 4.
    n.margin_db = n.snr_db - 6.0;
    n.busy = m.busy;
    return n;
  }
  n.band = d->band_power(slot);
  n.floor = d->floor_power(slot);
  n.snr_db = d->snr_db(slot);
  n.margin_db = n.snr_db - 6.0;
  n.busy = d->busy(slot);
  return n;
}

// Throws for an unknown head, where noise_stats returns defaults. A valid head the worker has not
// measured yet also gets defaults.
NoiseStats FsqEngine::head_noise_stats(std::size_t head) const {
  if (!impl_->receiver || head >= impl_->heads.size()) {
    throw std::out_of_range("FsqEngine::head_noise_stats: head out of range");
  }
  if (impl_->rx_worker) {
    const auto& noise = impl_->rx_measures.head_noise;
    return head < noise.size() ? noise[head] : NoiseStats{};
  }
  return impl_->receiver->noise_stats(head);
}

std::string FsqEngine::monitor_text(std::size_t head) const {
  return impl_->monitor ? impl_->monitor->text(head) : std::string();
}

std::vector<MonitorSegment> FsqEngine::monitor_segments(std::size_t head, std::uint64_t after) const {
  return impl_->monitor ? impl_->monitor->segments(head, after) : std::vector<MonitorSegment>{};
}

std::string FsqEngine::raw_monitor_text(std::size_t slot) const {
  if (!impl_->receiver || slot >= impl_->slot_heads.size()) return {};
  // The text is read from the receiver itself, so quiesce has to come first.
  impl_->quiesce();
  return impl_->receiver->raw_monitor_text(impl_->slot_heads[slot]);
}

std::optional<LinkQualityTracker::State> FsqEngine::link_quality(std::string_view station) const {
  return impl_->link_quality.snapshot(station);
}

// Shows the link as if evidence still waiting had been recorded when its window opened, without
// changing the tracker.
std::optional<LinkQualityTracker::State> FsqEngine::link_quality_at_reception(std::string_view station) const {
  for (const auto& [key, pending] : impl_->pending_link_quality) {
    // Entries are keyed by the exact source text, so a search ignoring case has to walk the map.
    if (engine::equals_ignore_case(key, station)) {
      return impl_->link_quality.snapshot_after(station, pending.evidence, pending.due - kLinkWindow);
    }
  }
  return impl_->link_quality.snapshot(station);
}

LinkQualityTracker FsqEngine::link_quality_state() const { return impl_->link_quality; }
void FsqEngine::restore_link_quality(LinkQualityTracker tracker) { impl_->link_quality = std::move(tracker); }

}  // namespace tandrel
