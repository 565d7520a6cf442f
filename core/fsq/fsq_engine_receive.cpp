// The listening half of the engine: building the receive side and draining
// the receiver into the session, the services and the channel log.

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_engine_impl.h"
#include "core/fsq/multi_channel_session.h"
#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"
#include "core/station/callsign.h"
#include "core/station/inbound_message_adapt.h"

namespace tandrel {

namespace fl = transport::fsq_legacy;
using transport::FsqMessageMetadata;
using transport::InboundMessage;
using transport::MonitorEvent;

namespace {

// Builds the heads, receiver, busy detectors and monitor for the current options, then turns what
// the receiver hears into work for the rest of the engine. Decoded messages and monitor events
// arrive together in one batch: messages feed the session and the file, mail and receipt services,
// while monitor events feed the session, the live monitor and the channel packets. A frame can
// reach both paths and several heads, so identities, short time windows and candidate keys keep it
// from being counted twice. The head and slot maps made by the build must match the plan, since
// later steps index by them. Slot readings come from a snapshot, not from the detectors
// themselves.
constexpr std::size_t kObservationBound = 128;
constexpr char kSep = '\x1F';

// An invalid reading becomes empty instead of a number, so those given it can tell "not measured"
// from a real 0 dB.
std::optional<double> calibrated(const SignalMetrics& m) {
  if (!m.snr_valid) return std::nullopt;
  return m.snr_db;
}

// A full queue loses its oldest entry first: with 128 waiting, the next push leaves 128 with the
// newest at the back.
template <typename T>
void push_bounded(std::deque<T>& queue, T value) {
  if (queue.size() >= kObservationBound) queue.pop_front();
  queue.push_back(std::move(value));
}

// What a finished frame without an automatic-action verdict of its own gets.
std::optional<transport::AutomaticActionVerdict> automatic_fallback(const MonitorEvent& e,
                                                                    const FsqMessageMetadata& md) {
  using V = transport::AutomaticActionVerdict;
  // The order of the tests decides the result. Routing scope comes before the admission override,
  // and the reason bits count last: reasons of 0x208 give code 3, because 0x8 is tested before
  // 0x200.
  if (md.routing.scope == 6) return V{4, 0};
  if (md.routing.scope == 1 || md.routing.scope == 4 || md.routing.scope == 5) return V{0, 0};
  if (md.admission_override == 2) return V{2, e.reasons};
  if (md.trigger == 0 || md.trigger == ' ') return V{0, 0};
  // A verdict of 3 that reaches this point gets no fallback, and the event goes on without an
  // automatic action.
  if (e.verdict == 3) return std::nullopt;
  if ((e.reasons & 0x8u) != 0) return V{3, e.reasons};
  if ((e.reasons & 0x200u) != 0) return V{4, e.reasons};
  if ((e.reasons & 0x20000u) != 0) return V{6, e.reasons};
  return V{2, e.reasons};
}

}  // namespace

// Masking out 0x200 shows whether any other reason is left. Disposition 0 with reasons 0x200 is
// checked, with 0x208 the 0x8 remains and it is unverified, and disposition 1 is unverified
// whatever the reasons.
MonitorVerdict FsqEngine::Impl::verdict_of(std::uint32_t disposition, std::uint32_t reasons) {
  if (disposition == 2) return MonitorVerdict::review;
  // A reject for nothing but "service not permitted" (or for no reason at
  // all) was still read correctly.
  if (disposition == 3 || (disposition == 0 && (reasons & ~0x200u) == 0)) {
    return MonitorVerdict::checked;
  }
  return MonitorVerdict::unverified;
}

// Answers from the last snapshot, so the result is as old as the latest measure_receive. A slot
// outside the snapshot counts as idle, and slot_snr_db likewise gives 0 dB for it.
bool FsqEngine::Impl::slot_busy_now(std::size_t slot) const {
  return slot < rx_measures.slots.size() && rx_measures.slots[slot].busy;
}

double FsqEngine::Impl::slot_snr_db(std::size_t slot) const {
  return slot < rx_measures.slots.size() ? rx_measures.slots[slot].snr_db : 0.0;
}

// Bounded by the shorter of plan and snapshot, so neither is indexed past its end if their lengths
// differ.
bool FsqEngine::Impl::any_slot_busy() const {
  const std::size_t slots = std::min(plan.size(), rx_measures.slots.size());
  for (std::size_t s = 0; s < slots; ++s) {
    if (rx_measures.slots[s].busy) return true;
  }
  return false;
}

// Reads the receive side as it stands; called where the worker cannot be
// running (on it, or with it idle).
void FsqEngine::Impl::measure_receive(FsqReceiveMeasures& out) const {
  // A missing detector or receiver counts as zero entries, so the resize below also wipes readings
  // left from an earlier layout.
  const std::size_t slots = occupancy ? occupancy->slot_count() : 0;
  out.slots.resize(slots);
  for (std::size_t s = 0; s < slots; ++s) {
    out.slots[s] = FsqSlotMeasure{occupancy->busy(s), occupancy->snr_db(s), occupancy->band_power(s),
                                  occupancy->floor_power(s)};
  }
  const std::size_t n = receiver ? receiver->head_count() : 0;
  out.head_metrics.resize(n);
  out.head_noise.resize(n);
  out.head_rx_emphasis.resize(n);
  for (std::size_t h = 0; h < n; ++h) {
    out.head_metrics[h] = receiver->signal_metrics(h);
    out.head_noise[h] = receiver->noise_stats(h);
    out.head_rx_emphasis[h] = receiver->rx_emphasis_db_per_octave(h);
  }
  // Kept apart from the busy list so that a reader can tell "no whole-channel detector" from a
  // detector that hears nothing.
  out.whole_present = whole_detector != nullptr;
  out.whole_busy.clear();
  if (whole_detector) {
    for (std::size_t s = 0; s < whole_detector->slot_count(); ++s) out.whole_busy.push_back(whole_detector->busy(s));
  }
}

// Can throw at two points. An empty plan is refused before any member changes, but a slot without
// an own-mode head is found after the old objects are gone, which is why change_mode moves them
// aside beforehand and rolls back on an exception.
void FsqEngine::Impl::build_receive_side() {
  std::vector<Slot> new_plan = make_slot_plan(options.slot_plan_mode, options.speed, options.slot_plan, options.lanes);
  if (new_plan.empty()) throw std::invalid_argument("FsqEngine: slot plan is empty");
  plan = std::move(new_plan);

  heads.clear();
  head_slots.clear();
  slot_heads.clear();
  receiver.reset();
  occupancy.reset();
  whole_detector.reset();
  monitor.reset();
  whole_gate = false;
  slot_rx.clear();
  candidate_keys.clear();
  squelch_peaks.clear();

  // A speed and lane count that match no named mode leave this empty: payload_crc is then taken as
  // true and the plain head plan below is used.
  const std::optional<FsqMode> own = fsq_mode_for(options.speed, options.lanes);
  payload_crc = own ? fsq_mode_sends_payload_crc(*own, options.payload_crc) : true;
  if (own) heads = make_head_plan(*own, plan, options.head_plan);
  // The fallback gives one head per slot, on the slot's own centre and with no mode recorded.
  // Three slots give heads 0, 1 and 2, serving slots 0, 1 and 2.
  if (heads.empty()) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      heads.push_back(ReceiveHead{static_cast<std::int32_t>(i), plan[i].center_hz, options.speed, options.lanes,
                                  ReceiveHeadKind::own_mode, std::nullopt});
    }
  }

  std::vector<NativeMultiHeadReceiver::HeadConfig> configs;
  for (const ReceiveHead& h : heads) {
    // A head with a negative slot is filed under slot 0, because head_slots is used directly as an
    // index into per-slot state.
    head_slots.push_back(static_cast<std::size_t>(std::max(0, h.slot)));
    configs.push_back({h.center_hz, h.speed, h.lanes});
  }
  for (std::size_t s = 0; s < plan.size(); ++s) {
    // The reverse map, from a slot to the head that speaks the engine's own mode there.
    // slot_transmit_head answers from it, so a gap cannot be allowed.
    const auto own_head = own_mode_head_for_slot(heads, static_cast<int>(s));
    if (!own_head) throw std::invalid_argument("FsqEngine: slot with no own-mode head");
    slot_heads.push_back(*own_head);
  }

  ModemConfig modem;
  modem.input_sample_rate = kRenderRate;
  modem.internal_sample_rate = kRenderRate;
  modem.receive_sample_rate = kReceiveRate;
  modem.fsq_speed = options.speed;
  modem.fast_multiplier = options.lanes;
  modem.adaptive_rx_conditioning = options.rx_emphasis_adaptive;
  modem.rx_emphasis_slope_db_per_octave = options.rx_emphasis_seed_db_per_octave;
  modem.squelch_db = options.busy_margin_db;
  FsqStationOptions station;
  station.callsign = options.callsign;
  station.groups = options.subscribed_groups;
  station.rx_profile = static_cast<RxProfile>(options.receive_effort);
  station.payload_crc = true;
  // The lookup gets a weak pointer to the callsign store, so the receiver does not keep the store
  // alive.
  receiver = std::make_unique<NativeMultiHeadReceiver>(
      configs, modem, std::move(station), make_known_callsign_lookup(std::weak_ptr<const KnownCallsignStore>(known)));

  // Sized here to match the plan and heads. handle_monitor checks the head number once and then
  // indexes these vectors without further checks.
  slot_rx.assign(plan.size(), SlotRx{});
  candidate_keys.assign(heads.size(), {});
  squelch_peaks.assign(heads.size(), SquelchPeak{});

  std::vector<double> centres;
  for (const Slot& s : plan) centres.push_back(s.center_hz);
  const double own_width = fsq_occupied_bandwidth_hz(options.speed, options.lanes);
  const SlotOccupancyOptions heard = occupancy_options_at(kReceiveRate);
  occupancy = std::make_unique<SlotOccupancyDetector>(centres, own_width, kReceiveRate, heard);

  // The compatible plan, not the chosen one, decides whether the speed leaves room for more than
  // one slot. If it does not, a detector on that single centre is made and whole_gate is set,
  // which change_mode combines with the whole_channel_wait option.
  const std::vector<Slot> symmetric =
      make_slot_plan(SlotPlanMode::compatible, options.speed, options.slot_plan, options.lanes);
  if (symmetric.size() <= 1) {
    const double centre = symmetric.empty() ? 1500.0 : symmetric.front().center_hz;
    whole_detector =
        std::make_unique<SlotOccupancyDetector>(std::vector<double>{centre}, own_width, kReceiveRate, heard);
    whole_gate = true;
  } else {
    double widest = 0.0;
    double centre = 1500.0;
    for (const ReceiveHead& h : heads) {
      // Heads with no more lanes than our own add nothing here, so an engine with no wider head
      // gets no whole-channel detector in this branch, and whole_gate stays false.
      if (h.lanes <= options.lanes) continue;
      widest = std::max(widest, fsq_occupied_bandwidth_hz(h.speed, h.lanes));
      centre = h.center_hz;
    }
    if (widest > 0.0) {
      // The detector is no wider than the slot band: a 2600 Hz head in a 2400 Hz band gives a 2400
      // Hz detector.
      const double band = options.slot_plan.high_edge_hz - options.slot_plan.low_edge_hz;
      whole_detector =
          std::make_unique<SlotOccupancyDetector>(std::vector<double>{centre}, std::min(widest, band), kReceiveRate,
                                                  heard);
    }
  }

  // The monitor takes both maps, so it is made after they are filled. The measurement then
  // replaces the old layout's snapshot, which slot_busy_now and any_slot_busy would otherwise go
  // on reading.
  monitor = std::make_unique<MonitorStream>(head_slots, slot_heads);
  measure_receive(rx_measures);
}

// Handles the events in the order they came, as messages and finished-frame events can refer to
// the same frame. Monitor events are moved out, and the caller gets its vector back empty, ready
// to be filled again.
void FsqEngine::Impl::drain_receiver(std::vector<NativeMultiHeadReceiver::HeadEvent>& events, TimePoint now) {
  for (NativeMultiHeadReceiver::HeadEvent& e : events) {
    const std::size_t h = static_cast<std::size_t>(e.head);
    if (auto* m = std::get_if<InboundMessage>(&e.event)) {
      handle_inbound(h, *m, e, now);
    } else if (auto* ev = std::get_if<MonitorEvent>(&e.event)) {
      handle_monitor(h, std::move(*ev), e, now);
    }
  }
  events.clear();
}

// A head of another speed sometimes reads a frame with a valid sender check
// and wrong text: such a copy is not shown, whether or not the own-speed head
// decoded the frame. The frame's symbols are counted from its characters as
// read, framing and checks included, as its time on the air spans them.
bool FsqEngine::Impl::off_speed_copy(std::size_t h, const FsqMessageMetadata& md, const std::string& source,
                                     const std::string& destination, std::string_view payload,
                                     std::optional<double> seconds) const {
  // Without a measured duration there is nothing to compare, so the copy is accepted as it was
  // read.
  if (!seconds || h >= heads.size()) return false;
  double symbols = 0.0;
  if (!md.raw_frame.empty()) {
    // Less the frame's fixed six the count adds for framing the raw text holds.
    symbols = static_cast<double>(fsq_varicode_symbols(md.raw_frame) - 6);
  } else {
    // The text as it went on the air; ":00" stands for the colon and the two check digits.
    std::string air = source;
    air += ":00";
    air += destination;
    // A missing trigger is counted as the space that was sent in its place: source "ab",
    // destination "cd" and payload "hi" are measured as "ab:00cd hi".
    air += md.trigger == 0 ? ' ' : md.trigger;
    air += payload;
    symbols = static_cast<double>(fsq_varicode_symbols(air));
  }
  return fsq_fits_other_speed(symbols, heads[h].speed, heads[h].lanes, *seconds);
}

// An off-speed copy leaves early. For the rest the sender is learned and reported to mail, the
// origin worked out, and the body passed either to the session as text or to one service as an
// envelope. The channel packet is queued last.
void FsqEngine::Impl::handle_inbound(std::size_t h, const InboundMessage& message,
                                     const NativeMultiHeadReceiver::HeadEvent& e, TimePoint now) {
  const auto* md = std::get_if<FsqMessageMetadata>(&message.metadata);
  const std::optional<double> snr = calibrated(e.metrics);
  const std::string payload(message.payload.begin(), message.payload.end());
  if (md && off_speed_copy(h, *md, message.source, message.destination, payload, e.rx_seconds)) {
    // Only the channel log keeps it, as monitored text.
    FsqMessageMetadata monitored = *md;
    // A verdict of 1 makes await_frame_packet label the text unverified. Returning after it keeps
    // the wrong text from the session, the callsign store and the services.
    monitored.verdict = 1;
    await_frame_packet(h, message, std::move(monitored), now);
    return;
  }

  // Learn the sender once per frame, however many heads decoded it.
  if (md && md->verdict == 3 && md->admission_override != 2 &&
      (md->callsign_crc_valid || (md->crc16_state == 2 && md->crc16_verified))) {
    // Old entries go first, since the emplace below fails for a key still present. A second head's
    // copy within 8 s is therefore not learned again, and does not extend the window either. The
    // separator keeps "ab" + "c" apart from "a" + "bc".
    std::erase_if(recent_learned_callsigns, [&](const auto& entry) { return now - entry.second > std::chrono::seconds(8); });
    std::string key = message.source + kSep + message.destination + kSep + payload;
    if (recent_learned_callsigns.emplace(std::move(key), now).second) {
      // A verified CRC-16 earns the stronger source; a valid callsign check alone gives the plain
      // one.
      const auto source = (md->crc16_state == 2 && md->crc16_verified) ? KnownCallsignSource::learned_verified
                                                                        : KnownCallsignSource::learned;
      known->learn_validated(message.source, source, engine::wall_ms_now());
    }
  }

  if (mail && !message.source.empty()) {
    bool addressed = message.flags.addressed;
    if (!addressed && !options.callsign.empty()) addressed = engine::equals_ignore_case(message.destination, options.callsign);
    mail->station_heard(message.source, now, addressed);
  }

  const ParsedMessage parsed = parsed_message_from_inbound(message);
  const std::string& body = parsed.body;
  // A relayed frame names its author in the text. When the trigger is '[' but no author could be
  // read, the origin stays empty, so that the station relaying it is not taken for the author; the
  // services below ignore envelopes with no origin.
  std::string origin;
  if (parsed.relayed_from) {
    origin = *parsed.relayed_from;
  } else if (!(md && md->trigger == '[') && parsed.source) {
    origin = *parsed.source;
  }

  // The tests exclude one another in this order, so a body is handled by at most one service.
  const bool file = fl::is_zvk_file_envelope(body);
  const bool mail_envelope = !file && fl::is_zvk_mail_envelope(body);
  const bool receipt = !file && !mail_envelope && fl::is_zvk_receipt_envelope(body);
  if (!file && !mail_envelope && !receipt) {
    session->ingest(h, message, now, e.rx_seconds, snr, true);
  } else {
    session->ingest_heard(h, message, now, snr, true);
    if (file) {
      ingest_zvk_envelope(h, message, body, origin, now);
    } else if (mail_envelope) {
      ingest_zvk_mail_envelope(message, body, origin, now, h, e.rx_seconds);
    } else if (!origin.empty()) {
      // A receipt that decodes but fails the validity check is dropped here, so those who poll see
      // valid ones.
      if (auto r = fl::decode_zvk_receipt_fsq(body); r && transport::zvk_receipt_valid(*r)) {
        push_bounded(receipt_observations, ReceiptObservation{origin, *r});
      }
    }
  }

  if (md) await_frame_packet(h, message, *md, now);
}

// The channel packet of a message's frame, written when the wait is over in
// case the head's finished-frame event did not claim it first.
void FsqEngine::Impl::await_frame_packet(std::size_t h, const InboundMessage& message, FsqMessageMetadata md,
                                         TimePoint now) {
  // When the finished-frame event has already claimed this identity, its packet exists and a
  // second would show the frame twice. Otherwise the stand-by packet waits 2 s for that event.
  std::string identity = channel_identity(h, md);
  if (claimed_identities.contains(identity)) return;
  MonitorEvent ev;
  ev.kind = 7;
  ev.source = message.source;
  ev.destination = message.destination;
  ev.body.assign(message.payload.begin(), message.payload.end());
  // Negative verdicts are raised to 0 before the cast; -1 would otherwise turn into 4294967295.
  ev.verdict = static_cast<std::uint32_t>(std::max(0, md.verdict));
  ev.reasons = 0;
  const MonitorVerdict v = md.verdict == 2                       ? MonitorVerdict::review
                           : (md.verdict == 0 || md.verdict == 3) ? MonitorVerdict::checked
                                                                  : MonitorVerdict::unverified;
  ev.fsq = std::move(md);
  pending_syntheses.push_back({std::move(identity), h, std::move(ev), v, now + std::chrono::seconds(2)});
}

void FsqEngine::Impl::ingest_zvk_envelope(std::size_t h, const InboundMessage& message, const std::string& body,
                                          const std::string& origin, TimePoint now) {
  if (!files || origin.empty() || !message.flags.addressed) return;
  // Several heads can decode the same envelope, so its hash is kept for 5 s. It is noted before
  // decoding, so a body that cannot be decoded is not tried again in that time. The time is not
  // renewed by a repeat: copies at 0 s and 4 s are one, a copy at 6 s is new.
  const std::uint64_t hash = std::hash<std::string>{}(origin + kSep + message.destination + kSep + body);
  while (!recent_zvk_file_envelopes.empty() &&
         now - recent_zvk_file_envelopes.front().second > std::chrono::seconds(5)) {
    recent_zvk_file_envelopes.pop_front();
  }
  for (const auto& entry : recent_zvk_file_envelopes) {
    if (entry.first == hash) return;
  }
  recent_zvk_file_envelopes.emplace_back(hash, now);
  const auto decoded = fl::decode_zvk_file_fsq(body);
  if (!decoded) return;
  const std::string station = engine::ascii_lower(origin);
  // At 256 stations a new one empties the map, while a known one just overwrites its entry. What
  // is lost is the mode last heard from each station, until it is heard again.
  if (zvk_file_rx_modes.size() >= 256 && !zvk_file_rx_modes.contains(station)) zvk_file_rx_modes.clear();
  zvk_file_rx_modes[station] = h < heads.size() ? heads[h].mode : std::nullopt;
  files_at_work().on_inbound(origin, *decoded, now);
  // files_at_work has just woken the idle gate, so this pass runs and an answer need not wait for
  // a later turn.
  service_zvk_files(now);
}

// The kind picks the path: 0 is running text, 1 a candidate, 7 a finished frame and 8 a partial
// one. Candidate keys are set before the session sees the event, and the monitor and channel
// packets follow after it.
void FsqEngine::Impl::handle_monitor(std::size_t h, MonitorEvent event, const NativeMultiHeadReceiver::HeadEvent& e,
                                     TimePoint now) {
  if (h >= heads.size()) return;
  const std::uint64_t sample = e.sample;
  const SignalMetrics& metrics = e.metrics;
  const std::size_t s = head_slots[h];
  std::optional<std::size_t> kept;
  bool kept_matched = false;

  // Lowered before the frame is matched and before the session sees it, so the high verdict, the
  // routing and the automatic action of a misread copy have no effect further down.
  if (event.kind == 7 && (event.verdict == 2 || event.verdict == 3) && event.fsq &&
      off_speed_copy(h, *event.fsq, event.source, event.destination, event.body, e.rx_seconds)) {
    event.verdict = 1;
    event.fsq->verdict = 1;
    event.fsq->routing = {};
    event.automatic_action.reset();
    event.fsq->automatic_action.reset();
  }

  if (event.kind == 1) {
    const std::string text = event.source + kSep + event.destination + kSep + event.body;
    const transport::ChannelCandidateKey key = assign_channel_candidate(s, h, sample, text);
    event.channel_candidate = key;
    // Remembered per head so that a finished frame can be matched to its candidate; a key still
    // waiting here also blocks a mode change.
    candidate_keys[h].push_back(key);
  } else if (event.kind == 7) {
    kept = match_finished_frame(s, h, event);
    kept_matched = true;
    if (event.fsq) {
      event.fsq->channel_candidate = event.channel_candidate;
      // A verdict the event brought with it is kept. The result is then copied into the FSQ
      // metadata so that both places agree.
      if (!event.automatic_action) event.automatic_action = automatic_fallback(event, *event.fsq);
      event.fsq->automatic_action = event.automatic_action;
    }
  }

  session->ingest_monitor(h, event, now);

  if (event.kind == 0 && monitor) {
    bool attributed = true;
    if (monitor_squelch_db > 0.0) {
      const double snr = slot_snr_db(s);
      double peak = snr;
      if (event.reception) {
        SquelchPeak& p = squelch_peaks[h];
        if (p.present && p.key == *event.reception) {
          // The peak is held for the whole reception. With the squelch at 8 dB, a signal that
          // starts at 12 dB and fades to 4 dB stays attributed, and a new reception key starts the
          // peak afresh.
          p.peak_db = std::max(p.peak_db, snr);
        } else {
          p = SquelchPeak{*event.reception, true, snr};
        }
        peak = p.peak_db;
      }
      attributed = peak >= monitor_squelch_db;
    }
    // Text below the squelch is still fed, but without its reception key.
    monitor->feed(h, event.text, session->slot_busy(s, now),
                  attributed ? event.reception : std::optional<PhysicalReceptionKey>{}, !event.source.empty(), now);
  } else if (event.kind == 1 && monitor) {
    monitor->note_candidate(h, event.source);
  } else if (event.kind == 7) {
    const MonitorVerdict verdict = verdict_of(event.verdict, event.reasons);
    note_carry_evidence(event, verdict);
    if (verdict == MonitorVerdict::checked && event.fsq && !event.source.empty() &&
        (event.verdict <= 1 || event.fsq->routing.disposition == 0 || event.fsq->routing.disposition == 4) &&
        !event.fsq->duplicate_suppressed) {
      bool report = true;
      // Several heads can finish the same kept candidate. The first one marks it as noted and the
      // others do not report the sender again; a frame that matched no kept candidate is reported.
      if (kept_matched && kept && *kept < slot_rx[s].noted.size()) {
        report = !slot_rx[s].noted[*kept];
        slot_rx[s].noted[*kept] = true;
      }
      if (report) {
        session->note_overheard(h, event.source, event.fsq->callsign_crc_valid, now, calibrated(metrics), true);
      }
    }
    if (monitor) monitor->note_verdict(h, event, verdict, now);
    queue_channel_packet(h, event, verdict, now, calibrated(metrics), false);
    record_link_quality(event, false, now);
  } else if (event.kind == 8) {
    if (monitor) monitor->note_partial(h, event, event.sender_known, now);
    queue_partial_channel_packet(h, event, now);
    record_link_quality(event, true, now);
  }
}

// Looks for proof that another station passed on one of our messages: a checked frame with the '['
// trigger, sent by someone else, whose text names our callsign as its origin. Callsigns are
// normalized before comparing, so differences in writing do not hide a match.
void FsqEngine::Impl::note_carry_evidence(const MonitorEvent& event, MonitorVerdict verdict) {
  if (!event.fsq || verdict != MonitorVerdict::checked || options.callsign.empty() || event.fsq->trigger != '[' ||
      event.source.empty()) {
    return;
  }
  const std::string own = normalize_callsign(options.callsign);
  const std::string sender = normalize_callsign(event.source);
  if (sender == own) return;
  std::string origin;
  std::string rest;
  if (!split_relayed_origin(event.body, origin, rest) || origin.empty() || normalize_callsign(origin) != own) return;
  push_bounded(carry_observations, CarryObservation{sender, normalize_callsign(event.destination), rest});
}

// Hands out the oldest observation first; on false the output is left as it was.
bool FsqEngine::poll_carry_observation(CarryObservation& out) {
  if (impl_->carry_observations.empty()) return false;
  out = std::move(impl_->carry_observations.front());
  impl_->carry_observations.pop_front();
  return true;
}

void FsqEngine::reset_rx_continuity(bool report) {
  // Every block pushed before the restart is heard before it.
  impl_->settle();
  impl_->rx_resampler.reset();
  impl_->rx_scratch.clear();
  if (impl_->receiver) impl_->receiver->reset_receive_continuity(report);
  // With a worker, rx_emphasis_db_per_octave reads the snapshot, so it has to be taken again after
  // the reset.
  if (impl_->rx_worker) impl_->measure_receive(impl_->rx_measures);
}

void FsqEngine::take_rx_emphasis_events(std::vector<std::pair<std::size_t, native::RxEmphasisEvent>>& out) {
  // Those raised by a block come with it; with no worker the receiver is read
  // for any raised between blocks too (a restart, a new layout).
  out.insert(out.end(), std::make_move_iterator(impl_->rx_emphasis_taken.begin()),
             std::make_move_iterator(impl_->rx_emphasis_taken.end()));
  impl_->rx_emphasis_taken.clear();
  if (impl_->receiver && !impl_->rx_worker) impl_->receiver->take_rx_emphasis_events(out);
}

// The first own-mode head is also the one change_mode takes its emphasis seed from, so both agree
// on which head counts.
std::optional<std::size_t> FsqEngine::authoritative_rx_emphasis_head() const {
  if (!impl_->receiver) return std::nullopt;
  for (std::size_t i = 0; i < impl_->heads.size(); ++i) {
    if (impl_->heads[i].kind == ReceiveHeadKind::own_mode) return i;
  }
  return std::nullopt;
}

// With a worker the receiver may be in use on another thread, so the snapshot is read instead. An
// unknown head gives 0.0 there.
double FsqEngine::rx_emphasis_db_per_octave(std::size_t head) const {
  if (impl_->rx_worker) {
    const auto& e = impl_->rx_measures.head_rx_emphasis;
    return head < e.size() ? e[head] : 0.0;
  }
  return impl_->receiver ? impl_->receiver->rx_emphasis_db_per_octave(head) : 0.0;
}

// An unknown head gives 0, the same as a head that really is on slot 0, so callers that care must
// check the range first. slot_transmit_head does likewise.
std::size_t FsqEngine::head_slot(std::size_t head) const {
  return head < impl_->head_slots.size() ? impl_->head_slots[head] : 0;
}

std::size_t FsqEngine::slot_transmit_head(std::size_t slot) const {
  return slot < impl_->slot_heads.size() ? impl_->slot_heads[slot] : 0;
}

}  // namespace tandrel
