/*
 * Runs a half-duplex AX1200 radio channel between a sound card, a PTT line and an application
 * session. Received blocks are checked for gaps, resampled to the internal rate and decoded by the
 * modem or by its worker. In the other direction the session hands a frame through a gate to the
 * modem, its audio is rendered before keying, and the card pulls it once PTT has been held for the
 * lead time. A phase runs from Idle through Pending, PttLead, Transmitting and PttTail back to
 * Idle, or to Failed. The audio calls mostly leave flags and counters behind; tick must be called
 * regularly, since it reports them, services the session and starts transmissions.
 */
#include "core/runtimes/ax1200_radio_runtime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/audio/resampler.h"
#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/frame_link.h"
#include "core/runtimes/ax1200_receive_worker.h"
#include "core/runtimes/output_drain_clock.h"
#include "core/runtimes/transmit_gated_frame_link.h"

namespace tandrel {

namespace {

using Phase = RadioTransmitPhase;
using transport::ax25::Ax25FailureReason;

// Zero samples pushed through the transmit resampler, twice, after the modem's last audio.
constexpr std::size_t kAx1200FlushSamples = 128;
constexpr std::size_t kAx1200PhaseRing = 16;
// Consecutive empty renders: eight are tolerated and the ninth counts as a stall.
constexpr std::uint32_t kAx1200EmptyRenderLimit = 9;
// How long a non-zero output backlog may stay at the same value before the card counts as stuck.
constexpr auto kAx1200DrainStallTime = std::chrono::seconds(3);

constexpr const char* kAx1200PttFailureText = "PTT failed before AX1200 audio completed";

// Checks and normalises the options; throws on an impossible configuration.
Ax1200RadioRuntimeOptions ax1200_validated(Ax1200RadioRuntimeOptions o) {
  if (o.device_sample_rate_hz == 0) {
    throw std::invalid_argument("Ax1200RadioRuntime: device sample rate must be non-zero");
  }
  // The default goes in before the geometry check, so it has to pass that check like a configured
  // rate.
  if (o.internal_sample_rate_hz == 0) o.internal_sample_rate_hz = 48000;
  const std::uint32_t rate = o.internal_sample_rate_hz;
  if (o.modem.afsk_baud != 1200 || !ax1200::Ax25Afsk1200Modem::sample_rate_supported(rate)) {
    throw std::invalid_argument("Ax1200RadioRuntime: internal sample rate must have integral 1200-baud geometry");
  }
  if (o.max_audio_block == 0) throw std::invalid_argument("Ax1200RadioRuntime: maximum audio block must be non-zero");
  // Zero is raised to one rather than refused, unlike the audio block size above.
  if (o.max_queued_events == 0) o.max_queued_events = 1;
  if (o.ptt_lead.count() < 0 || o.ptt_tail.count() < 0) {
    throw std::invalid_argument("Ax1200RadioRuntime: PTT timings cannot be negative");
  }
  if (o.endpoint.local_callsign.empty() || o.endpoint.source_address.empty()) {
    throw std::invalid_argument("Ax1200RadioRuntime: local_callsign and source_address are required");
  }
  o.tx_gain = clamped_tx_gain(o.tx_gain);
  // The modem is run at the internal rate on both sides, whatever its own config said; conversion
  // to and from the device rate is left to this runtime's two resamplers.
  o.modem.input_sample_rate = rate;
  o.modem.internal_sample_rate = rate;
  o.modem.kind = ModemKind::ax1200;
  return o;
}

Ax25ApplicationSessionOptions ax1200_session_options(const Ax1200RadioRuntimeOptions& o) {
  Ax25ApplicationSessionOptions s;
  s.max_queued_events = o.max_queued_events;
  s.endpoint = o.endpoint;
  s.station_actions = o.station_actions;
  s.station_action_profile = o.station_action_profile;
  return s;
}

// Integer ceiling of samples * to_rate / from_rate, so a buffer sized with it is not one short.
// 1024 samples from 44100 to 48000 Hz are 1114.6 and give 1115. from_rate must be non-zero, which
// ax1200_validated ensures for both rates.
std::size_t ax1200_ceil_scaled(std::uint64_t samples, std::uint32_t to_rate, std::uint32_t from_rate) {
  return static_cast<std::size_t>((samples * to_rate + from_rate - 1) / from_rate);
}

// The largest block the receive resampler hands the modem.
std::size_t ax1200_rx_block_bound(const Ax1200RadioRuntimeOptions& o) {
  // 256 samples of headroom sit on top of the exact ratio: 1024 device samples at 44100 Hz give
  // 1115 + 256 = 1371 at 48000 Hz. The receive buffer and the worker's block size both use this
  // figure, so they have to change together.
  return ax1200_ceil_scaled(o.max_audio_block, o.internal_sample_rate_hz, o.device_sample_rate_hz) + 256;
}

// Returns null when the worker is switched off, and the rest of the code tests that pointer to
// choose between worker and modem. A queue length of zero becomes one block.
std::unique_ptr<ax1200::Ax1200ReceiveWorker> ax1200_receive_worker(const Ax1200RadioRuntimeOptions& o,
                                                                   ax1200::Ax25Afsk1200Modem& modem) {
  if (!o.receive_worker) return nullptr;
  return std::make_unique<ax1200::Ax1200ReceiveWorker>(
      modem, static_cast<std::size_t>(std::max<std::uint64_t>(o.receive_worker_queue_blocks, 1)),
      ax1200_rx_block_bound(o));
}

}  // namespace

// All state behind the public class. Member order matters: the worker is built on the modem,
// audio_link on one of the two, gated on audio_link and session on gated. Members are built in
// declaration order and destroyed in reverse, so moving one could leave a layer holding a
// reference to something not yet built or already gone.
struct Ax1200RadioRuntime::Impl {
  // The other initialisers read the options member, because the parameter has been moved from by
  // then.
  explicit Impl(Ax1200RadioRuntimeOptions validated)
      : options(std::move(validated)),
        modem(options.modem),
        worker(ax1200_receive_worker(options, modem)),
        audio_link(worker ? static_cast<Modem&>(*worker) : static_cast<Modem&>(modem)),
        gated(audio_link),
        session(gated, ax1200_session_options(options)),
        rx_resampler(options.device_sample_rate_hz, options.internal_sample_rate_hz),
        tx_resampler(options.internal_sample_rate_hz, options.device_sample_rate_hz),
        drain_clock(options.device_sample_rate_hz),
        tx_gain(options.tx_gain) {
    const std::uint32_t device = options.device_sample_rate_hz;
    const std::uint32_t internal = options.internal_sample_rate_hz;
    const std::size_t r = ax1200_rx_block_bound(options);
    rx_buffer.reserve(r);
    render_chunk.assign(std::max<std::size_t>(r, 512), 0.0f);
    // Room for a full pull plus one rendered chunk after resampling, which is the most the top-up
    // loop in pull_tx_audio leaves here. The render before keying holds a whole frame and may grow
    // the buffer past this.
    tx_buffer.reserve(options.max_audio_block + ax1200_ceil_scaled(render_chunk.size(), device, internal) + 768);
    flush_block.assign(kAx1200FlushSamples, 0.0f);
    rx_resampler.reserve_input_samples(options.max_audio_block);
    tx_resampler.reserve_input_samples(render_chunk.size());
    // Starts closed to match transmit_enabled being false; nothing is sent until
    // set_transmit_enabled(true).
    gated.gate_open = false;
    session.set_transmit_permitted(false);
  }

  // --- phases and events
  void enter(Phase next) {
    // Re-entering the current phase makes no event, so callers need not check first.
    if (phase == next) return;
    phase = next;
    const std::uint64_t sequence = ++event_sequence;
    // A full ring gives up its oldest event. With head 0 and 16 stored, head becomes 1 and the
    // count 15, and the new event lands in slot (1 + 15) % 16 = 0. The sequence number still
    // counts the lost event, so a reader can see the gap.
    if (ring_count == kAx1200PhaseRing) {
      ring_head = (ring_head + 1) % kAx1200PhaseRing;
      --ring_count;
      ++phase_events_dropped;
    }
    ring[(ring_head + ring_count) % kAx1200PhaseRing] = RadioTransmitEvent{next, radio_phase_holds_ptt(next), sequence};
    ++ring_count;
  }

  // Phase changes can happen inside an audio pull, which just writes to the ring; tick moves them
  // to the session's event queue here, oldest first.
  void flush_phase_events() {
    while (ring_count > 0) {
      session.push_event(RadioRuntimeEvent{ring[ring_head]});
      ring_head = (ring_head + 1) % kAx1200PhaseRing;
      --ring_count;
    }
  }

  // Goes straight to the session's queue, so a fault raised by ptt_failure is pushed ahead of the
  // Failed phase event still waiting in the ring.
  void fault(AudioFaultReason reason, std::string message, bool is_error) {
    session.push_event(RadioRuntimeEvent{RadioRuntimeFault{reason, std::move(message), is_error}});
  }

  // Must follow any change to one of these three values made outside the paths that set the gate
  // themselves. start_permitted is not part of it; the gated link gets that flag separately.
  void recompute_gate() { gated.gate_open = transmit_enabled && !ptt_asserted && phase == Phase::Idle; }

  // PttTail is left out: by then the audio has played to its end, so a stop no longer cuts the
  // frame short.
  bool frame_on_air() const {
    return phase == Phase::Pending || phase == Phase::PttLead || phase == Phase::Transmitting;
  }

  // --- receive
  void receive_reset() {
    // Drops the resampler's history, the modem's receive state and the link timing together,
    // because timing is kept in modem_rx_index units and that index restarts at zero. The
    // device-side index is left alone.
    rx_resampler.reset();
    rx_buffer.clear();
    modem_rx_index = 0;
    if (worker) {
      worker->reset_receive();
    } else {
      modem.reset_receive();
    }
    gated.clear_timing();
  }

  // first is the device-rate index of samples[0]. Blocks that are not decoded still close the
  // current run, so audio on either side of them is not taken as continuous.
  void receive(const float* samples, std::size_t count, std::uint64_t first, TimePoint now) {
    // Returns before expected_first moves on, so once an index is known, a next block numbered
    // after this one counts as a discontinuity and resets the receiver.
    if (count > options.max_audio_block) {
      ++stats.oversized_blocks;
      oversized = true;
      gated.close_run();
      return;
    }
    // With 4800 expected, a block starting at 5280 means 480 samples were lost. The receiver
    // restarts and this block is then processed as the start of a new stream.
    if (index_known && first != expected_first) {
      ++stats.receive_discontinuities;
      pending_rx_fault = AudioFaultReason::SampleIndexDiscontinuity;
      receive_reset();
    }
    index_known = true;
    expected_first = first + count;
    // Keeps push_rx_audio numbering in step when indexed and unindexed pushes are mixed.
    stream_position = expected_first;
    // The station's own transmission is not decoded, but the index above has already advanced, so
    // the skipped blocks do not look like a gap afterwards.
    if (phase == Phase::Transmitting) {
      gated.close_run();
      return;
    }
    // Blanking runs from the end of the played audio, not from the release of PTT, and so can
    // cover the tail and the first moments of Idle.
    if (audio_ended && now - *audio_ended < options.receive_blanking) {
      ++stats.receive_blanked_blocks;
      gated.close_run();
      return;
    }
    // At the device's own rate the block goes on as it came: the worker
    // copies it into its queue anyway.
    const float* heard = samples;
    std::size_t heard_count = count;
    if (rx_resampler.input_rate_hz() != rx_resampler.output_rate_hz()) {
      rx_buffer.clear();
      rx_resampler.process(samples, count, rx_buffer);
      heard = rx_buffer.data();
      heard_count = rx_buffer.size();
    }
    // The resampler may take in a short block without giving output; there is nothing to index or
    // note then.
    if (heard_count == 0) return;
    const std::uint32_t rate = options.internal_sample_rate_hz;
    const AudioFrameView block{heard, heard_count, rate, modem_rx_index};
    if (!worker) {
      modem.process_receive_audio(block);
    } else if (!worker->offer(block)) {
      // Lost as captured samples are lost: the stream breaks here.
      ++stats.receive_worker_dropped_blocks;
      // Counted in device samples as captured, not in resampled ones.
      stats.receive_worker_dropped_samples += count;
      ++stats.receive_discontinuities;
      pending_rx_fault = AudioFaultReason::SampleIndexDiscontinuity;
      receive_reset();
      return;
    }
    const std::uint64_t start = modem_rx_index;
    const std::uint64_t end = start + heard_count;
    modem_rx_index = end;
    // The run is given in internal-rate samples since the last receive reset, matching the index
    // the block carried.
    gated.note_received_run(start, end, rate, now);
  }

  // --- transmit
  // At the start of a transmission the modem keeps its frame; after a failure
  // or a stop it is cleared as well.
  void transmit_reset(bool modem_too = true) {
    if (modem_too) modem.reset_transmit();
    tx_resampler.reset();
    tx_buffer.clear();
    read_position = 0;
    rendered_samples = 0;
    flushed = false;
    empty_renders = 0;
    // A backlog reading left from the previous transmission must not be judged against the new
    // one.
    output_backlog = 0;
    drain_clock.restart();
  }

  // One render call; false once rendering must stop (complete or stalled).
  bool render_once() {
    const std::size_t n = modem.render_transmit_audio(MutableAudioFrameView{
        render_chunk.data(), render_chunk.size(), options.internal_sample_rate_hz, rendered_samples});
    if (n > 0) {
      rendered_samples += n;
      empty_renders = 0;
      tx_resampler.process(render_chunk.data(), std::min(n, render_chunk.size()), tx_buffer);
      return true;
    }
    if (modem.transmit_complete()) return false;
    // Up to the limit an empty render returns true, so the callers' loops simply try again. At the
    // limit the modem is reset and render_stalled is left for the next tick, which treats it as a
    // PTT failure.
    if (++empty_renders >= kAx1200EmptyRenderLimit) {
      ++stats.stalls;
      render_stalled = true;
      modem.reset_transmit();
      return false;
    }
    return true;
  }

  // Runs once per transmission, after the modem's last sample. Two blocks of 128 zeros push out
  // what the resampler still holds, which would otherwise clip the end of the frame. At equal
  // rates no zeros are needed, but flushed is still set because everything_handed_out waits for
  // it.
  void flush() {
    if (!modem.transmit_complete() || flushed) return;
    if (options.internal_sample_rate_hz != options.device_sample_rate_hz) {
      tx_resampler.process(flush_block.data(), flush_block.size(), tx_buffer);
      tx_resampler.process(flush_block.data(), flush_block.size(), tx_buffer);
    }
    flushed = true;
  }

  // The frame is already in the modem here, hence the reset that spares it. The whole waveform is
  // rendered before Pending is entered, so PTT is not held while audio is still being made.
  void start_transmission(TimePoint now) {
    gated.gate_open = false;
    receive_reset();
    transmit_reset(false);
    while (!modem.transmit_complete() && render_once()) {
    }
    flush();
    stats.waveform_samples_at_key = tx_buffer.size();
    enter(Phase::Pending);
    advance(now);
  }

  // The tests run in sequence, so one call can pass through several phases: with a zero lead, an
  // asserted PTT takes Pending to Transmitting at once. With a 300 ms lead begun at t = 0, a call
  // at 299 ms stays in PttLead and one at 300 ms transmits. Tick, each accepted pull and PTT
  // assertion all come through here.
  void advance(TimePoint now) {
    if (phase == Phase::Pending && ptt_asserted) {
      lead_started = now;
      enter(Phase::PttLead);
    }
    if (phase == Phase::PttLead && ptt_asserted && now - lead_started >= options.ptt_lead) {
      enter(Phase::Transmitting);
    }
    if (phase == Phase::PttTail && audio_ended && now - *audio_ended >= options.ptt_tail) {
      end_tail();
    }
  }

  // PTT is usually still asserted at this point, so the gate stays shut until
  // set_ptt_asserted(false) recomputes it. The receiver restarts so that audio from before and
  // after the transmission is not joined.
  void end_tail() {
    enter(Phase::Idle);
    gated.gate_open = transmit_enabled && !ptt_asserted;
    receive_reset();
  }

  bool everything_handed_out() const {
    return phase == Phase::Transmitting && modem.transmit_complete() && flushed && read_position >= tx_buffer.size();
  }

  // `reading`: the backlog was read at `now`, not a stored reading checked again.
  void check_drain(TimePoint now, bool reading) {
    if (!everything_handed_out()) {
      drain_watch = false;
      return;
    }
    // Just a fresh reading feeds the drain clock, but stored ones are rechecked by tick so that a
    // card which stops reporting is noticed too. Any change in value restarts the watch: 960 seen
    // at 10 s and still 960 at 13 s is a stall, while 480 at 12 s starts a new three seconds.
    if (output_backlog != 0) {
      if (reading) drain_clock.note_backlog(output_backlog, now);
      if (!drain_watch || drain_watch_backlog != output_backlog) {
        drain_watch = true;
        drain_watch_backlog = output_backlog;
        drain_watch_since = now;
      } else if (now - drain_watch_since >= kAx1200DrainStallTime) {
        ++stats.stalls;
        drain_watch = false;
        drain_stalled = true;
      }
      return;
    }
    // A zero backlog with everything handed out means the card has played it all. The backlog
    // starts at zero for each transmission, so without any report the audio counts as played as
    // soon as the last sample is pulled.
    drain_watch = false;
    tx_buffer.clear();
    read_position = 0;
    // The end is when the card ran out, not when this turn saw it had.
    audio_ended = drain_clock.drained_at(now);
    gated.audio_ended = audio_ended;
    enter(Phase::PttTail);
    if (options.ptt_tail.count() == 0) end_tail();
  }

  // Transmission stays disabled after this until set_transmit_enabled(true); clearing ptt_asserted
  // here does not wait for the caller to confirm the release.
  void stop_transmitting_for_safety() {
    transmit_enabled = false;
    session.set_transmit_permitted(false);
    ptt_asserted = false;
    gated.gate_open = false;
  }

  // The keyed frame is abandoned before the phase changes, because frame_on_air reads the phase
  // and would be false in Failed. Enabling transmission again moves Failed back to Idle.
  void ptt_failure() {
    ++stats.ptt_failures;
    stop_transmitting_for_safety();
    if (frame_on_air()) session.abandon_keyed_frame(Ax25FailureReason::transmitter_off, kAx1200PttFailureText);
    session.fail_active_operations(kAx1200PttFailureText, true);
    session.cancel_pending_station_actions();
    session.withdraw_capability_questions(true);
    transmit_reset();
    enter(Phase::Failed);
    fault(AudioFaultReason::None, "PTT failed; AX1200 transmission cancelled", true);
  }

  // A deliberate stop, so it ends in Idle and its event is not marked as an error. Unlike
  // ptt_failure it cancels requests one by one and discards what was queued.
  void emergency_stop() {
    ++stats.emergency_stops;
    stop_transmitting_for_safety();
    if (frame_on_air()) {
      session.abandon_keyed_frame(Ax25FailureReason::transmitter_off, "cut short: the transmitter was switched off");
    }
    for (const transport::ax25::Ax25ActiveOperation& op : session.active_operations()) {
      // Operations marked zvk_transfer are passed over here; stop_outgoing_files is the call that
      // stops outgoing Zvk files.
      if (!op.zvk_transfer) session.cancel_request(op.request_id);
    }
    session.cancel_pending_station_actions();
    session.withdraw_capability_questions(true);
    session.discard_queued_transmissions();
    transmit_reset();
    enter(Phase::Idle);
    fault(AudioFaultReason::None, "emergency stop discarded AX1200 transmit audio", false);
  }

  Ax1200RadioRuntimeOptions options;
  // Without the worker the modem does both halves; with it, only transmit.
  ax1200::Ax25Afsk1200Modem modem;
  std::unique_ptr<ax1200::Ax1200ReceiveWorker> worker;
  link::ax25::Ax1200AudioFrameLink audio_link;
  ax1200::TransmitGatedFrameLink gated;
  Ax25ApplicationSession session;
  platform::StreamingResampler rx_resampler;
  platform::StreamingResampler tx_resampler;
  std::vector<float> rx_buffer;
  std::vector<float> render_chunk;
  std::vector<float> tx_buffer;
  std::vector<float> flush_block;
  // Next sample of tx_buffer to hand out, at the device rate; what lies before it has been played
  // out and is erased by the next pull.
  std::uint64_t read_position = 0;
  // Internal-rate samples given to the receiver since its last reset, unlike stream_position and
  // expected_first, which count device samples.
  std::uint64_t modem_rx_index = 0;
  std::uint64_t rendered_samples = 0;
  std::uint64_t stream_position = 0;
  std::uint64_t expected_first = 0;
  bool index_known = false;
  bool flushed = false;
  std::uint32_t empty_renders = 0;
  std::uint64_t output_backlog = 0;
  OutputDrainClock drain_clock;
  bool drain_watch = false;
  std::uint64_t drain_watch_backlog = 0;
  TimePoint drain_watch_since{};
  bool drain_stalled = false;
  // Applied as samples are handed out, so a change also reaches audio that was rendered earlier.
  float tx_gain = 1.0f;
  bool transmit_enabled = false;
  bool start_permitted = true;
  bool ptt_asserted = false;
  Phase phase = Phase::Idle;
  TimePoint lead_started{};
  // Kept after the tail ends, because receive blanking is still measured from it in Idle.
  std::optional<TimePoint> audio_ended;
  std::array<RadioTransmitEvent, kAx1200PhaseRing> ring{};
  std::size_t ring_head = 0;
  std::size_t ring_count = 0;
  std::uint64_t event_sequence = 0;
  std::uint64_t phase_events_dropped = 0;
  Ax1200RadioRuntimeStats stats;
  // Holds one reason, the latest since the last tick; the counters in stats keep the full number.
  AudioFaultReason pending_rx_fault = AudioFaultReason::None;
  bool oversized = false;
  bool render_stalled = false;
};

// Validation runs before Impl is built, so an impossible configuration throws without any modem or
// worker having been created.
Ax1200RadioRuntime::Ax1200RadioRuntime(Ax1200RadioRuntimeOptions options)
    : impl_(std::make_unique<Impl>(ax1200_validated(std::move(options)))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Ax1200RadioRuntime::~Ax1200RadioRuntime() = default;

// A null pointer with a count stands for lost audio: the position still advances. After 4800 known
// samples, a null push of 480 makes the next block start at 5280, which receive sees as a gap.
void Ax1200RadioRuntime::push_rx_audio(const float* samples, std::size_t count, TimePoint now) {
  Impl& m = *impl_;
  const std::uint64_t first = m.stream_position;
  m.stream_position += count;
  if (samples == nullptr || count == 0) return;
  m.receive(samples, count, first, now);
}

void Ax1200RadioRuntime::push_rx_audio_indexed(const float* samples, std::size_t count, std::uint64_t first_index,
                                               TimePoint now) {
  if (samples == nullptr || count == 0) return;
  impl_->receive(samples, count, first_index, now);
}

void Ax1200RadioRuntime::settle_receive() {
  if (impl_->worker) impl_->worker->settle();
}

// Forgetting the index lets the next block start at any number without a second discontinuity.
// With reason None the reset is neither counted nor reported.
void Ax1200RadioRuntime::reset_rx_continuity(AudioFaultReason reason) {
  Impl& m = *impl_;
  if (reason != AudioFaultReason::None) {
    ++m.stats.receive_discontinuities;
    m.pending_rx_fault = reason;
  }
  m.index_known = false;
  m.receive_reset();
}

// Returns 0 when there is nothing to play, otherwise count, with the unused end of the block left
// silent. An oversized request gets silence and does not advance the transmission.
std::size_t Ax1200RadioRuntime::pull_tx_audio(float* out, std::size_t count, TimePoint now) {
  if (count == 0 || out == nullptr) return 0;
  Impl& m = *impl_;
  std::fill(out, out + count, 0.0f);
  if (count > m.options.max_audio_block) {
    ++m.stats.oversized_blocks;
    m.oversized = true;
    return count;
  }
  m.advance(now);
  if (m.phase != Phase::Transmitting) return 0;
  // The played part is removed first, so the size test below measures unplayed samples alone.
  if (m.read_position > 0) {
    m.tx_buffer.erase(m.tx_buffer.begin(), m.tx_buffer.begin() + static_cast<std::ptrdiff_t>(m.read_position));
    m.read_position = 0;
  }
  while (m.tx_buffer.size() < count && !m.modem.transmit_complete() && m.render_once()) {
  }
  m.flush();
  const std::size_t k = std::min<std::size_t>(count, m.tx_buffer.size() - m.read_position);
  // Rendering that has not finished yields a silent block so the card keeps pulling; a finished
  // one yields 0. With 200 samples left and 512 asked for, this call returns 512 with 312 zeros,
  // and the next returns 0.
  if (k == 0) return (!m.modem.transmit_complete() || !m.flushed) ? count : 0;
  const float* from = m.tx_buffer.data() + m.read_position;
  for (std::size_t i = 0; i < k; ++i) out[i] = from[i] * m.tx_gain;
  m.read_position += k;
  return count;
}

// The order matters: stored faults are dealt with first, then the drain and the gate, then the
// session, which may put a frame in the modem that starts in this same call. Phase events go last,
// so those of this turn are delivered with it.
void Ax1200RadioRuntime::tick(TimePoint now) {
  Impl& m = *impl_;
  if (m.render_stalled) {
    m.render_stalled = false;
    m.ptt_failure();
  }
  if (m.drain_stalled) {
    m.drain_stalled = false;
    m.fault(AudioFaultReason::None, "the sound card stopped draining AX1200 transmit audio", false);
    m.ptt_failure();
  }
  if (m.pending_rx_fault != AudioFaultReason::None) {
    const AudioFaultReason reason = m.pending_rx_fault;
    m.pending_rx_fault = AudioFaultReason::None;
    m.fault(reason, audio_fault_reason_text(reason), false);
  }
  if (m.oversized) {
    m.oversized = false;
    m.fault(AudioFaultReason::None, "audio block exceeded configured runtime bound", false);
  }
  if (m.worker) {
    std::string failure = m.worker->take_fault();
    if (!failure.empty()) m.fault(AudioFaultReason::None, std::move(failure), true);
  }
  // Rechecks the stored backlog, so a stall is found even if no new reading arrives. A stall found
  // here is acted on at the start of the next tick.
  if (m.phase == Phase::Transmitting) {
    m.check_drain(now, false);
  } else {
    m.drain_watch = false;
  }
  m.recompute_gate();
  // Before a frame may start, the session hears everything pushed so far:
  // the carrier's end and the frame it closed come from the same block, and
  // the start restarts the receiver, dropping what the session has not taken.
  if (m.worker && m.gated.gate_open && m.start_permitted && m.session.queued_transmit_frames() > 0) {
    m.worker->settle();
  }
  m.session.service_endpoint(now);
  // An unfinished modem in Idle means the session has just handed over a frame.
  if (m.phase == Phase::Idle && !m.modem.transmit_complete()) {
    m.start_transmission(now);
  } else {
    m.advance(now);
  }
  m.session.drain_events(now);
  m.flush_phase_events();
}

bool Ax1200RadioRuntime::transmitting() const { return radio_phase_holds_ptt(impl_->phase); }

void Ax1200RadioRuntime::set_tx_gain(float gain) { impl_->tx_gain = clamped_tx_gain(gain); }

std::optional<RadioRuntimeEvent> Ax1200RadioRuntime::poll_event() { return impl_->session.poll_event(); }

void Ax1200RadioRuntime::set_transmit_enabled(bool enabled, TimePoint) {
  Impl& m = *impl_;
  if (!enabled) {
    // Disabling while the phase holds PTT is a full emergency stop; otherwise queued work is kept
    // and merely held back.
    if (radio_phase_holds_ptt(m.phase)) {
      m.emergency_stop();
      return;
    }
    m.transmit_enabled = false;
    m.session.set_transmit_permitted(false);
  } else {
    m.transmit_enabled = true;
    m.session.set_transmit_permitted(true);
    if (m.phase == Phase::Failed) m.enter(Phase::Idle);
  }
  m.recompute_gate();
}

void Ax1200RadioRuntime::emergency_stop(TimePoint) { impl_->emergency_stop(); }

void Ax1200RadioRuntime::report_ptt_failure(TimePoint) { impl_->ptt_failure(); }

void Ax1200RadioRuntime::set_ptt_asserted(bool asserted, TimePoint now) {
  Impl& m = *impl_;
  if (asserted) {
    // The gate closes at the next tick.
    m.ptt_asserted = true;
    m.advance(now);
    return;
  }
  // Losing PTT in these phases cuts the transmission short and is a failure, even in the tail. In
  // Pending it was never asserted, and in Idle after the tail this is the normal release that lets
  // the gate open again.
  if (m.phase == Phase::PttLead || m.phase == Phase::Transmitting || m.phase == Phase::PttTail) {
    m.ptt_failure();
    return;
  }
  m.ptt_asserted = false;
  m.recompute_gate();
}

void Ax1200RadioRuntime::set_transmit_start_permitted(bool permitted) {
  Impl& m = *impl_;
  m.start_permitted = permitted;
  m.gated.start_permitted = permitted;
  m.recompute_gate();
}

void Ax1200RadioRuntime::set_shared_medium_busy(bool busy) { impl_->gated.shared_medium_busy = busy; }

void Ax1200RadioRuntime::set_shared_heard_busy(bool busy) { impl_->gated.shared_heard_busy = busy; }

// Negative values are ignored. The tail is read anew on each advance, so a change also affects one
// that is running.
void Ax1200RadioRuntime::set_ptt_tail(std::chrono::milliseconds tail) {
  if (tail.count() >= 0) impl_->options.ptt_tail = tail;
}

// Report again after the final pull: the last value is kept, and a zero from before it would end
// the transmission at the next check.
void Ax1200RadioRuntime::set_tx_output_backlog(std::uint64_t samples, TimePoint now) {
  impl_->output_backlog = samples;
  impl_->check_drain(now, true);
}

bool Ax1200RadioRuntime::cancel_request(std::uint64_t request_id) {
  Impl& m = *impl_;
  const bool cancelled = m.session.cancel_request(request_id);
  // If the cancelled request owned the keyed frame, its audio is dropped and the phase returns to
  // Idle without a tail. The gate needs just transmit_enabled here, since the other two conditions
  // were met by the lines above.
  if (cancelled && radio_phase_holds_ptt(m.phase) && m.session.keyed_frame_withdrawn()) {
    m.transmit_reset();
    m.ptt_asserted = false;
    m.enter(Phase::Idle);
    m.gated.gate_open = m.transmit_enabled;
  }
  return cancelled;
}

// Reason none stands for a Stop TX and anything else for a transmitter that keeps failing; this
// picks the text for the cut frame. The phase, PTT and rendered audio are not changed here.
void Ax1200RadioRuntime::stop_outgoing_files(TimePoint now, transport::ZvkFileSenderFailureReason reason) {
  Impl& m = *impl_;
  if (m.frame_on_air()) {
    if (reason == transport::ZvkFileSenderFailureReason::none) {
      m.session.abandon_keyed_frame(Ax25FailureReason::transmit_stopped,
                                    "cut short by Stop TX before it was all on the air");
    } else {
      m.session.abandon_keyed_frame(Ax25FailureReason::transmitter_off, "cut short: the transmitter kept failing");
    }
  }
  // Whatever the phase, no outgoing Zvk file goes on after a stop.
  m.session.stop_outgoing_zvk_files(now, reason);
}

float Ax1200RadioRuntime::tx_gain() const { return impl_->tx_gain; }
RadioTransmitPhase Ax1200RadioRuntime::transmit_phase() const { return impl_->phase; }
bool Ax1200RadioRuntime::ptt_asserted() const { return impl_->ptt_asserted; }
std::uint64_t Ax1200RadioRuntime::ptt_failure_count() const { return impl_->stats.ptt_failures; }

// False in Pending and PttLead although audio is ready, and false again once the last sample is
// handed out, even if the card is still playing it.
bool Ax1200RadioRuntime::tx_audio_pending() const {
  const Impl& m = *impl_;
  return m.phase == Phase::Transmitting &&
         (!m.modem.transmit_complete() || !m.flushed || m.read_position < m.tx_buffer.size());
}

std::uint32_t Ax1200RadioRuntime::device_sample_rate_hz() const { return impl_->options.device_sample_rate_hz; }
const ModemConfig& Ax1200RadioRuntime::modem_config() const { return impl_->options.modem; }
// With a worker the modem handles just the transmit half, so receive state and receive statistics
// have to come from the worker.
bool Ax1200RadioRuntime::channel_busy() const {
  const Impl& m = *impl_;
  return m.worker ? m.worker->channel_busy() : m.modem.channel_busy();
}
bool Ax1200RadioRuntime::packet_signal_active() const {
  const Impl& m = *impl_;
  return m.worker ? m.worker->packet_signal_active() : m.modem.packet_signal_active();
}

Ax1200RadioRuntimeStats Ax1200RadioRuntime::runtime_stats() const {
  const Impl& m = *impl_;
  Ax1200RadioRuntimeStats s = m.stats;
  const ModemRuntimeStats modem = m.worker ? m.worker->runtime_stats() : m.modem.runtime_stats();
  // The names cross over easily: salvaged frames are those without a closing flag, rescued ones
  // those helped by conditioning.
  s.rescued_without_closing_flag = modem.frames_salvaged;
  s.rescued_by_conditioning = modem.frames_rescued;
  const Ax25ApplicationSessionStats session = m.session.stats();
  // Losses in the phase ring and in the session's queue are added: 2 and 3 give 5.
  s.dropped_events = m.phase_events_dropped + session.events_dropped;
  s.deliveries_dropped = session.deliveries_dropped;
  s.file_events_dropped = session.file_events_dropped;
  s.station_action_events_dropped = session.station_action_events_dropped;
  s.responses_refused = session.responses_refused;
  return s;
}

std::uint64_t Ax1200RadioRuntime::receive_worker_dropped_samples() const {
  return impl_->stats.receive_worker_dropped_samples;
}

ModemRuntimeStats Ax1200RadioRuntime::modem_runtime_stats() const {
  const Impl& m = *impl_;
  return m.worker ? m.worker->runtime_stats() : m.modem.runtime_stats();
}

Ax25ApplicationSession& Ax1200RadioRuntime::session() { return impl_->session; }
const Ax25ApplicationSession& Ax1200RadioRuntime::session() const { return impl_->session; }

// This and the calls below pass straight to the session without looking at phase or gate. Accepted
// work goes on the air when a later tick finds the gate open.
transport::TransportTransmitResult Ax1200RadioRuntime::submit_outbound(transport::OutboundMessage message) {
  return impl_->session.submit_outbound(std::move(message));
}
bool Ax1200RadioRuntime::announce_presence(std::string text) { return impl_->session.announce_presence(std::move(text)); }
transport::TransportTransmitResult Ax1200RadioRuntime::submit_station_action(
    transport::ax25::Ax25StationActionRequest request) {
  return impl_->session.submit_station_action(std::move(request));
}
transport::TransportTransmitResult Ax1200RadioRuntime::submit_file_source(
    std::string name, std::shared_ptr<const transport::ax25::IAx25FileSource> source,
    transport::Ax25OutboundMetadata metadata) {
  return impl_->session.submit_file_source(std::move(name), std::move(source), std::move(metadata));
}
bool Ax1200RadioRuntime::pause_file(std::uint64_t request_id) { return impl_->session.pause_file(request_id); }
bool Ax1200RadioRuntime::resume_file(std::uint64_t request_id) { return impl_->session.resume_file(request_id); }
bool Ax1200RadioRuntime::poll_file_event(transport::ax25::Ax25FileEvent& out) {
  return impl_->session.poll_file_event(out);
}
std::vector<transport::ax25::Ax25ActiveOperation> Ax1200RadioRuntime::active_operations() const {
  return impl_->session.active_operations();
}
bool Ax1200RadioRuntime::poll_delivery_event(transport::ax25::Ax25DeliveryEvent& out) {
  return impl_->session.poll_delivery_event(out);
}
bool Ax1200RadioRuntime::poll_station_action_event(transport::ax25::Ax25StationActionEvent& out) {
  return impl_->session.poll_station_action_event(out);
}
bool Ax1200RadioRuntime::poll_station_action_attention(StationActionAttention& out) {
  return impl_->session.poll_station_action_attention(out);
}
// Passes on a raw pointer and takes no ownership of the store.
void Ax1200RadioRuntime::set_mailbox_store(transport::ax25::IAx25MailboxStore* store) {
  impl_->session.set_mailbox_store(store);
}
void Ax1200RadioRuntime::set_library_host(StationActionLibraryHost* host) { impl_->session.set_library_host(host); }
void Ax1200RadioRuntime::set_shared_files_available(std::function<bool(std::string_view)> predicate) {
  impl_->session.set_shared_files_available(std::move(predicate));
}
void Ax1200RadioRuntime::set_station_action_policy(StationActionPolicy policy) {
  impl_->session.set_station_action_policy(std::move(policy));
}
void Ax1200RadioRuntime::set_station_action_profile(StationActionProfile profile) {
  impl_->session.set_station_action_profile(std::move(profile));
}
StationActionStats Ax1200RadioRuntime::station_action_stats() const { return impl_->session.station_action_stats(); }
std::vector<StationActionHeardEntry> Ax1200RadioRuntime::heard_stations(StationActionTime now) const {
  return impl_->session.heard_stations(now);
}
std::optional<transport::ax25::Ax25PeerCapabilities> Ax1200RadioRuntime::peer_capabilities(
    std::string_view station) const {
  return impl_->session.peer_capabilities(station);
}
std::size_t Ax1200RadioRuntime::chat_fragment_capacity_bytes() const {
  return impl_->session.chat_fragment_capacity_bytes();
}
std::size_t Ax1200RadioRuntime::routed_chat_capacity_bytes(std::string_view route) const {
  return impl_->session.routed_chat_capacity_bytes(route);
}
transport::ax25::Ax25ExtendedRuntimeStats Ax1200RadioRuntime::endpoint_stats() const {
  return impl_->session.endpoint_stats();
}
bool Ax1200RadioRuntime::operator_work_queued() const { return impl_->session.operator_frames_queued(); }
bool Ax1200RadioRuntime::turn_work_queued() const { return impl_->session.turn_frames_queued(); }
std::uint64_t Ax1200RadioRuntime::queued_transmit_frames() const { return impl_->session.queued_transmit_frames(); }

}  // namespace tandrel
