/*
 * Runs a half-duplex radio link around one modem: device-rate audio goes in, decoded frames come
 * out, and submitted frames leave as device-rate audio keyed by PTT. Received blocks queue for a
 * worker thread, which resamples them to 48 kHz and feeds the modem and the synchroniser. A decode
 * thread and a recovery thread finish their work, and polling for frames merges both results
 * without repeats. Submitted frames wait under a ticket until a tick asks the worker to render
 * them; further ticks, PTT reports and backlog reports then move the transmit phase along. The
 * caller drives ticks, audio and PTT from one thread, as part of that state has no lock. Where two
 * locks nest, phase_mutex is taken before work_mutex.
 */
#include "core/hx48/hx48_radio_runtime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "core/audio/flush_denormals.h"
#include "core/audio/resampler.h"
#include "core/audio/silence_rest.h"
#include "core/runtimes/output_drain_clock.h"

namespace tandrel {
namespace {

using Ms = std::chrono::milliseconds;
constexpr std::size_t kRtRenderStep = 4800;      // 100 ms at 48 kHz
constexpr std::size_t kRtInterframeGuard = 960;  // 20 ms of silence between frames
// Zeros pushed through the transmit resampler at the end of a burst, in two blocks of this size,
// when the device does not run at 48 kHz.
constexpr std::size_t kRtFlushBlock = 128;
constexpr std::size_t kRtMaxEvents = 32;
constexpr std::size_t kRtMaxAttempts = 256;
constexpr std::size_t kRtRoomBound = 256;       // tickets outstanding plus outcomes waiting
constexpr std::size_t kRtOutcomeHardCap = 1024;  // never reached while submissions respect the room bound
constexpr std::size_t kRtDeliveredIdentities = 64;
constexpr std::size_t kRtRecoveredFrames = 32;
constexpr std::size_t kRtPublishedRecoveries = 16;
// The decode and recovery threads wait for a wake; this bound only limits
// how long a wake that never came could hold work back.
constexpr std::chrono::milliseconds kRtIdleWaitBound{250};
constexpr std::size_t kRtHandedUp = 64;
constexpr std::size_t kRtSelfMeasured = 32;
constexpr std::size_t kRtLateMeasurements = 64;
constexpr std::size_t kRtRecoveryAttempts = 64;
// Two frame ends at most this far apart count as the same frame: 240 samples are 5 ms at 48 kHz.
constexpr std::uint64_t kRtSameFrameSamples = 240;
constexpr std::uint64_t kRtAnchorSpan = 1920000;  // 40 s at 48 kHz
// How far the 48 kHz receive position leaps at a gap marker, one second. Audio before and after a
// gap can then not be taken for one continuous stretch.
constexpr std::uint64_t kRtGapJump = 48000;
// Renders in a row that may yield no samples. The ninth gives up on the burst.
constexpr int kRtMaxEmptyRenders = 8;

// One frame waiting to be rendered. An absent profile means the channel profile in force when the
// burst begins, not when the frame was submitted.
struct RtQueuedFrame {
  std::array<std::uint8_t, kMaxPacketBytes> bytes{};
  std::uint16_t length = 0;
  std::uint64_t ticket = 0;
  std::optional<Hx48ChannelProfile> profile;
};

// Progress of one submission. `remaining` counts its frames not yet settled and `failed` stays set
// once any of them fails. The offsets are 48 kHz samples from the start of the burst, lead tone
// included; they become clock times only once `air_start` is known.
struct RtTicketState {
  std::uint64_t remaining = 0;
  bool failed = false;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> end_offsets;
  std::chrono::steady_clock::time_point air_start{};
  bool air_start_known = false;
};

// One pushed block at the device rate, with the device index of its first sample. A block without
// samples is a marker: the stream is broken here, and the worker restarts its receive state when
// it reaches it.
struct RtRxBlock {
  std::vector<float> samples;
  std::uint64_t first_index = 0;
  bool energy = false;
};

// A recovered frame the caller already has. It is remembered so that a primary decode of the same
// frame arriving later can still supply a measurement, unless `measured` says the frame left with
// a final one.
struct RtHandedUp {
  std::uint64_t payload_hash = 0;
  std::uint64_t frame_end_sample = 0;
  bool measured = false;
};

// The length is capped at the buffer's size, so an event that declares more than it holds is
// hashed over the buffer alone.
std::uint64_t rt_event_hash(const FrameEvent& e) {
  return hx48::hx48_payload_hash(e.frame.bytes.data(), std::min<std::size_t>(e.frame.length, e.frame.bytes.size()));
}

bool rt_has_window(const FrameEvent& e) {
  return e.span_sample_rate_hz != 0 && e.span_start_sample < e.span_end_sample;
}

// The larger minus the smaller, since an unsigned difference taken the wrong way round would wrap
// to a huge number. The limit is inclusive: 1000 and 1240 are near, 1000 and 1241 are not.
bool rt_near(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= kRtSameFrameSamples; }

// Ties a position in the 48 kHz stream to the device sample it came from. deviceSampleFor
// interpolates from the last anchor at or before an index.
struct RtAnchor {
  std::uint64_t index_48k = 0;
  std::uint64_t device_index = 0;
};

// Cast to unsigned, so one comparison per field also turns away a negative value, which wraps to a
// large one.
bool rt_valid_profile(Hx48ChannelProfile p) {
  return static_cast<unsigned>(p.mode) <= 6 && static_cast<unsigned>(p.fec) <= 3;
}

// Builds the tone sent ahead of the first frame. The phase step of pi/16 gives 32 samples a cycle,
// 1500 Hz at 48 kHz. Raised-cosine ramps of 240 samples (5 ms) shape both ends; a tone too short
// for two of them gets ramps of half its length, so 1 ms is 48 samples with ramps of 24. Zero
// length, or an amplitude that is zero, negative or NaN, gives no tone.
std::vector<float> rt_lead_tone(std::uint32_t lead_ms, float amplitude) {
  std::vector<float> tone;
  if (lead_ms == 0 || !(amplitude > 0.0f)) return tone;
  const std::size_t n = static_cast<std::size_t>(lead_ms) * 48;
  const std::size_t r = std::min<std::size_t>(240, n / 2);
  tone.resize(n);
  const double a = amplitude;
  for (std::size_t i = 0; i < n; ++i) {
    double e = a;
    if (r > 0 && i < r) {
      e = a * (1.0 - std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(r))) / 2.0;
    } else if (r > 0 && i + r >= n) {
      // The same ramp mirrored: at i = n - r it is at full amplitude and it falls towards 0 at the
      // last sample, so the tone ends without a click.
      e = a * (1.0 - std::cos(std::numbers::pi * static_cast<double>(n - i) / static_cast<double>(r))) / 2.0;
    }
    tone[i] = static_cast<float>(std::cos(static_cast<double>(i) * std::numbers::pi / 16.0) * e);
  }
  return tone;
}

// Runs before Impl is built, whose constructor divides by the device rate and sizes buffers from
// the block limit. Settings that cannot work throw; those with a sensible nearest value are
// clamped instead.
Hx48RadioRuntimeOptions rt_checked(Hx48RadioRuntimeOptions o) {
  if (o.device_sample_rate_hz == 0) {
    throw std::invalid_argument("Hx48RadioRuntime: device sample rate must be non-zero");
  }
  if (o.max_audio_block == 0) throw std::invalid_argument("Hx48RadioRuntime: maximum audio block must be non-zero");
  if (o.ptt_lead.count() < 0 || o.ptt_tail.count() < 0) {
    throw std::invalid_argument("Hx48RadioRuntime: PTT timings cannot be negative");
  }
  if (o.audio_lead_ms > 5000) throw std::invalid_argument("Hx48RadioRuntime: audio lead must be 0..5000 ms");
  // NaN has to be caught first: std::clamp compares, every comparison with NaN is false, and the
  // NaN would come back and spoil every output sample.
  o.tx_gain = std::isnan(o.tx_gain) ? 0.0f : std::clamp(o.tx_gain, 0.0f, 1.0f);
  o.receive_backlog_seconds = std::max<std::int64_t>(o.receive_backlog_seconds, 1);
  o.transmit_queue_frames = std::max<std::uint64_t>(o.transmit_queue_frames, 1);
  // The modem runs at 48 kHz whatever the device does; the two resamplers bridge the difference.
  o.modem.input_sample_rate = 48000;
  o.modem.internal_sample_rate = 48000;
  o.modem.kind = ModemKind::hx48;
  return o;
}

std::chrono::steady_clock::time_point rt_plus_samples(std::chrono::steady_clock::time_point t, std::uint64_t n48k) {
  // One sample lasts 1000000 / 48000 = 125 / 6 microseconds. Multiplying before dividing keeps the
  // error below one microsecond in total, not per sample: 4800 samples give exactly 100000.
  return t + std::chrono::microseconds(static_cast<std::int64_t>(n48k * 125 / 6));
}

// A budget of 0 is none: every stage still ends after its bounded tries.
// Kept out of line so the seeds' coverage report can tell it ran.
[[gnu::noinline]] void rt_lift_wall_budgets(hx48::Hx48RecoveryJob& job) {
  job.budget_ms = 0;
  job.phase_budget_ms = 0;
  job.phase_soft_budget_ms = 0;
}

}  // namespace

std::uint64_t hx48_payload_hash(std::span<const std::uint8_t> bytes) {
  return hx48::hx48_payload_hash(bytes.data(), bytes.size());
}

// Both the content and the place must agree. The hash alone would swallow a packet that was sent
// twice on purpose, and the end position alone could join two different frames.
bool hx48_primary_duplicates_recovery(const Hx48DeliveredIdentity& identity, std::uint64_t payload_hash,
                                      std::uint64_t frame_end_sample) {
  return identity.payload_hash == payload_hash && rt_near(identity.frame_end_sample, frame_end_sample);
}

// Gives a recovered frame that is still queued the measurement of its primary twin. The first
// final measurement stands: a second call changes nothing and returns false. The recovered frame's
// own window is kept when the primary has none, and a valid SNR clears the above-range mark, so
// the two are not set together.
bool hx48_adopt_primary_measurement(FrameEvent& recovered, const FrameEvent& primary) {
  if (recovered.measurement_final) return false;
  recovered.metrics.snr_db = primary.metrics.snr_db;
  recovered.metrics.snr_valid = primary.metrics.snr_valid;
  recovered.snr_above_range = primary.metrics.snr_valid ? false : primary.snr_above_range;
  if (rt_has_window(primary)) {
    recovered.span_start_sample = primary.span_start_sample;
    recovered.span_end_sample = primary.span_end_sample;
    recovered.span_sample_rate_hz = primary.span_sample_rate_hz;
  }
  recovered.measurement_final = true;
  recovered.measurement_adopted = true;
  return true;
}

// Packs a measurement for a recovered frame the caller already holds. The hash and end sample
// passed in are that frame's own, not the primary's, whose end may differ by a few samples, so the
// receiver can match them exactly. Nothing is returned when the primary has no window, no SNR and
// no above-range mark.
std::optional<Hx48LateMeasurement> hx48_late_measurement(std::uint64_t payload_hash, std::uint64_t frame_end_sample,
                                                         const FrameEvent& primary) {
  const bool window = rt_has_window(primary);
  if (!window && !primary.metrics.snr_valid && !primary.snr_above_range) return std::nullopt;
  Hx48LateMeasurement m;
  m.payload_hash = payload_hash;
  m.frame_end_sample = frame_end_sample;
  m.snr_db = primary.metrics.snr_db;
  m.snr_valid = primary.metrics.snr_valid;
  m.snr_above_range = primary.metrics.snr_valid ? false : primary.snr_above_range;
  if (window) {
    m.measurement_start_sample = primary.span_start_sample;
    m.measurement_end_sample = primary.span_end_sample;
    m.measurement_sample_rate_hz = primary.span_sample_rate_hz;
  }
  return m;
}

// Turns a recovery into the same kind of event a primary decode gives. Other delivery kinds, and
// payloads too long for a packet buffer, give nothing. The end of the body becomes modem_sample,
// the position that all duplicate checks compare.
std::optional<FrameEvent> hx48_recovery_frame_event(const hx48::Hx48RecoveryDelivery& d) {
  if (d.kind != hx48::Hx48RecoveryDelivery::kRecovered || d.payload.size() > kMaxPacketBytes) return std::nullopt;
  FrameEvent e;
  e.kind = FrameEvent::kFrame;
  e.steady_time = std::chrono::steady_clock::now();
  e.wall_time = std::chrono::system_clock::now();
  std::copy(d.payload.begin(), d.payload.end(), e.frame.bytes.begin());
  e.frame.length = static_cast<std::uint16_t>(d.payload.size());
  e.declared_length = static_cast<std::uint16_t>(std::min<std::size_t>(d.payload.size(), 65535));
  e.body_valid = true;
  e.hx48_profile = std::make_pair(d.mode, d.fec);
  e.modem_sample = d.body_end;
  if (d.measured) {
    e.span_start_sample = d.frame_start;
    e.span_end_sample = d.measured_body_end;
    e.span_sample_rate_hz = 48000;
    e.metrics.frequency_offset_hz = d.measured_frequency_offset_hz;
    // Without a measured span the window falls back on the job's id, used here as a 48 kHz start
    // sample, provided it lies before the end of the body.
    e.metrics.frequency_offset_valid = true;
  } else if (d.job_id < d.body_end) {
    e.span_start_sample = d.job_id;
    e.span_end_sample = d.body_end;
    e.span_sample_rate_hz = 48000;
  }
  // With no input or no noise window, nothing was learnt about the SNR. The event then stays open,
  // so that a primary twin's measurement may still be adopted.
  if (d.snr_measured && d.snr.status != hx48::SnrStatus::no_input && d.snr.status != hx48::SnrStatus::no_noise_window) {
    e.measurement_final = true;
    if (d.snr.valid) {
      e.metrics.snr_valid = true;
      e.metrics.snr_db = d.snr.snr_db;
      // The logarithm needs a positive power; a noise power of 0 leaves the floor at 0 dB.
      e.metrics.noise_floor_db = d.snr.noise_power > 0.0 ? 10.0 * std::log10(d.snr.noise_power) : 0.0;
    } else {
      e.snr_above_range = hx48::snr_above_range(d.snr.status);
    }
  }
  return e;
}

// Draining can turn up a delivery from another job than the one just run. The evidence is copied
// only if job id and generation both match; otherwise the record comes back with `present` unset.
Hx48RecoveryAttemptEvidence hx48_recovery_attempt_evidence(const hx48::Hx48RecoveryResult& r,
                                                           const hx48::Hx48RecoveryDelivery& d) {
  Hx48RecoveryAttemptEvidence v;
  using D = hx48::Hx48RecoveryDelivery;
  if (r.job_id != d.job_id || r.generation != d.generation) return v;
  if (d.kind != D::kRecovered && d.kind != D::kDuplicateOfPrimary && d.kind != D::kNotRecovered) return v;
  v.present = true;
  v.preamble_eq_attempted = r.preamble_eq_attempted;
  v.preamble_eq_used = r.preamble_eq_recovered;
  v.preamble_eq_fit = r.preamble_eq_fit;
  v.preamble_eq_seconds = r.preamble_eq_seconds;
  v.phase_fallback_deadline_exhausted = r.phase_fallback_deadline_exhausted;
  v.energy_bank_deadline_exhausted = r.energy_bank_deadline_exhausted;
  v.phase_soft_attempted = r.phase_soft_attempted;
  v.phase_soft_deadline_exhausted = r.phase_soft_deadline_exhausted;
  v.stream_cancelled = r.stream_cancelled;
  return v;
}

// Estimates the 95th percentile from the histogram by reporting the upper edge of the bucket that
// holds it. With 18 decodes in bucket 0 and 2 in bucket 3, the total is 20 and the target (1900 +
// 99) / 100 = 19; the sum reaches it in bucket 3, which gives 1000 * 16 = 16000 us. The result is
// therefore rounded up, and 0 means no decodes.
std::uint64_t hx48_decode_p95_us(const std::array<std::uint64_t, 16>& buckets) {
  std::uint64_t total = 0;
  for (const auto b : buckets) total += b;
  if (total == 0) return 0;
  const std::uint64_t target = (95 * total + 99) / 100;
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < buckets.size(); ++k) {
    sum += buckets[k];
    if (sum >= target) return 1000 * (std::uint64_t{1} << (k + 1));
  }
  return 0;
}

// All state of the runtime, grouped by what protects it: a mutex, an atomic, or belonging to one
// thread alone. Methods ending in Locked expect their mutex held and would deadlock if they took
// it again.
struct Hx48RadioRuntime::Impl {
  explicit Impl(const Hx48RadioRuntimeOptions& o)
      : opt(o),
        modem(o.modem),
        sync(0.45, 30, 0.45),
        rx_resampler(o.device_sample_rate_hz, 48000),
        tx_resampler(48000, o.device_sample_rate_hz),
        scratch(kRtRenderStep, 0.0f),
        flush(kRtFlushBlock, 0.0f),
        lead(rt_lead_tone(o.audio_lead_ms, o.modem.hx48_tx_amplitude)) {
    profile_mode.store(static_cast<std::uint8_t>(o.modem.hx48_mode));
    profile_fec.store(static_cast<std::uint8_t>(o.modem.hx48_fec));
    live_gain.store(o.tx_gain);
    // The backlog limit is counted in device samples, before resampling: 2 seconds at 44100 Hz
    // allow 88200.
    rx_bound = static_cast<std::uint64_t>(o.device_sample_rate_hz) * static_cast<std::uint64_t>(o.receive_backlog_seconds);
    // Weight of a new sample in the running mean square. At 48 kHz it is 1/480, a time constant of
    // 10 ms; dividing by the rate keeps that time the same on other devices.
    alpha = 100.0 / o.device_sample_rate_hz;
    // Samples in a row the mean must stay above the threshold: 5 ms, so 240 at 48 kHz. At very low
    // rates the division could reach 0, hence the floor of 1.
    loud_run_needed = o.device_sample_rate_hz >= 400 ? o.device_sample_rate_hz / 200 : 1;
    ptt_tail_ms.store(o.ptt_tail.count());
    transmit_turnaround_ms.store(std::max<std::int64_t>(o.transmit_turnaround.count(), 0));
    receive_turnaround_ms.store(std::max<std::int64_t>(o.receive_turnaround.count(), 0));
    // Room for the largest block either side will pass: the caller's block limit on receive, one
    // render step on transmit.
    rx_resampler.reserve_input_samples(static_cast<std::size_t>(o.max_audio_block));
    tx_resampler.reserve_input_samples(kRtRenderStep);
  }

  // Must stay ahead of drain_clock: members are initialised in declaration order, and that one
  // reads the device rate from here.
  Hx48RadioRuntimeOptions opt;
  hx48::Hx48Modem modem;
  hx48::Hx48FrameSync sync;
  platform::StreamingResampler rx_resampler;
  platform::StreamingResampler tx_resampler;
  std::vector<float> scratch;
  std::vector<float> flush;
  std::vector<float> lead;
  std::vector<float> rx_out;
  std::vector<float> tx_out;

  // work_mutex
  mutable std::mutex work_mutex;
  std::condition_variable work_cv;
  std::deque<RtRxBlock> rx_blocks;
  // Device samples held in rx_blocks. It has to change together with the queue; markers hold no
  // samples and leave it as it is.
  std::uint64_t rx_queued = 0;
  std::uint64_t rx_bound = 0;
  // The energy flag of the block the worker has in hand. That block has left the queue, so without
  // this a signal in it would be missed when tick decides whether to key up.
  bool decoding_energy = false;
  // work_mutex held to change: a block taken off rx_blocks is still being
  // fed to the modem and the synchroniser.
  bool receiving = false;
  std::deque<RtQueuedFrame> queued_frames;
  std::map<std::uint64_t, RtTicketState> tickets;
  std::deque<Hx48FrameOutcome> outcomes;
  // Tickets start at 1 and skip 0 when they wrap, because 0 stands for a refused submission and
  // for no burst.
  std::uint64_t next_ticket = 1;
  // The ticket being rendered or sent, 0 for none. burst_frames counts its frames already taken
  // off the queue but not settled; both are cleared together.
  std::uint64_t burst_ticket = 0;
  std::uint64_t burst_frames = 0;
  // Set by tick and cleared by the worker when it begins the burst, or by whatever discards the
  // burst first.
  bool render_requested = false;
  std::vector<float> tx_audio;
  // Read position in tx_audio. Samples are not erased as they are pulled; the buffer is cleared
  // once the position reaches its end.
  std::size_t tx_read = 0;
  std::deque<Hx48ReceiveAttemptRecord> primary_attempts;
  bool worker_stop = false;
  std::function<void()> render_request_seam;
  std::function<void()> render_complete_seam;

  // Guards the anchors alone, since the worker adds them while the decode and recovery threads and
  // callers look positions up.
  mutable std::mutex anchor_mutex;
  std::deque<RtAnchor> anchors;

  mutable std::mutex capture_mutex;
  // Device index just past the newest pushed block and the time it was pushed, the fixed point
  // from which rx_sample_on_air counts back.
  std::uint64_t capture_end = 0;
  TimePoint capture_time{};
  bool capture_seen = false;

  // phase_mutex
  mutable std::mutex phase_mutex;
  // Changed only under phase_mutex, but atomic so that other code may glance at it without the
  // lock.
  std::atomic<RadioTransmitPhase> phase{RadioTransmitPhase::Idle};
  TimePoint lead_start{};
  TimePoint air_start{};
  // When the last completed burst should have finished playing, going by the samples rendered. A
  // new burst's air time does not begin before it.
  TimePoint expected_air_end{};
  TimePoint tail_start{};
  // Stays set after the tail has ended, so the receive holdoff can outlast the tail. The next
  // key-up clears it.
  bool tail_started = false;
  OutputDrainClock drain_clock{opt.device_sample_rate_hz};
  // Whether a backlog reading is being watched for a stall, which reading it was, and when it was
  // first seen.
  bool drain_armed = false;
  std::uint64_t drain_backlog = 0;
  TimePoint drain_seen{};
  std::deque<RadioRuntimeEvent> events;
  std::uint64_t tx_event_sequence = 0;

  mutable std::mutex recovery_mutex;
  std::condition_variable recovery_cv;
  std::deque<Hx48ReceiveAttemptRecord> recovery_attempts;
  std::deque<Hx48LateMeasurement> late_measurements;
  // Identities of the frames last handed to the caller from either path. Whichever copy is polled
  // second is recognised here.
  std::deque<Hx48DeliveredIdentity> delivered_identities;
  std::deque<FrameEvent> recovered_frames;
  // Identities of recovered frames, noted when they are queued and not when they are polled. A
  // primary twin that comes later is held back even though the recovered copy has not left yet.
  std::deque<Hx48DeliveredIdentity> published_recoveries;
  std::deque<RtHandedUp> recovered_handed_up;
  // Recovered frames that had a final measurement of their own when published. When they are
  // handed up, this tells them from frames that adopted one while queued.
  std::deque<std::uint64_t> self_measured_sequences;
  std::uint64_t recovery_sequence = 0;
  std::atomic<bool> recovery_stop{false};

  std::mutex decode_mutex;
  std::condition_variable decode_cv;
  std::atomic<bool> decode_stop{false};
  // Wake counts, each under the mutex its thread waits on: a wake given
  // while the thread works runs one more turn instead of being lost, so the
  // threads sleep until there is audio instead of polling.
  std::uint64_t decode_wakes = 0;    // decode_mutex
  std::uint64_t recovery_wakes = 0;  // recovery_mutex
  std::atomic<std::uint64_t> decode_idle_wakeups{0};
  std::atomic<std::uint64_t> recovery_idle_wakeups{0};
  // Set before the decode thread looks for a capture, cleared once the
  // captures it found are decoded and their attempts collected.
  std::atomic<bool> decode_busy{false};
  // Set while the recovery thread takes a job and works on it.
  std::atomic<bool> recovery_busy{false};

  // Worker-owned.
  std::uint64_t rx_index_48k = 0;
  // Digital silence passed at rest after ten seconds of it heard.
  platform::SilenceRest rx_silence{10};
  // Length of the current burst so far in 48 kHz samples, counting lead tone and guards. The
  // worker moves it on and the drain check reads it from the caller's thread, hence the atomic.
  std::atomic<std::uint64_t> burst_48k{0};
  // Set once the end of the burst has been flushed, so that the closing steps run once per burst.
  bool burst_closed = false;
  int empty_renders = 0;

  // Shared flags.
  std::atomic<bool> renderer_idle{true};
  // Asks the worker to reset the modem's transmit side, which other threads must leave alone while
  // a render step may be using it.
  std::atomic<bool> discard_requested{false};
  std::atomic<bool> ptt_failure_pending{false};
  std::atomic<bool> drain_stalled{false};
  std::atomic<bool> refused_frame{false};
  std::atomic<std::uint64_t> refused_ticket{0};
  // A fault reason kept as a number until the next tick reports it, 0 for none. Several faults
  // between two ticks collapse into the last one.
  std::atomic<std::uint32_t> rx_fault{0};
  std::atomic<bool> oversize_flag{false};
  std::atomic<bool> ptt_is_asserted{false};
  std::atomic<std::uint8_t> profile_mode{6};
  std::atomic<std::uint8_t> profile_fec{0};
  std::atomic<float> live_gain{1.0f};
  std::atomic<std::int64_t> ptt_tail_ms{100};
  std::atomic<std::int64_t> transmit_turnaround_ms{0};
  std::atomic<std::int64_t> receive_turnaround_ms{0};

  // Hub-thread state.
  bool transmit_enabled = false;
  bool start_permitted = true;
  std::optional<TimePoint> last_tx_end;
  std::optional<TimePoint> last_busy;
  std::uint64_t output_backlog = 0;
  // While false, the next block's index is accepted as it comes instead of being checked for a
  // jump.
  bool expected_known = false;
  std::uint64_t expected_index = 0;
  std::uint64_t running_index = 0;
  double mean_square = 0.0;
  double alpha = 0.0;
  std::uint64_t loud_run = 0;
  std::uint64_t loud_run_needed = 1;

  // Counters.
  std::atomic<std::uint64_t> frames_submitted{0}, frames_rendered{0}, frames_discarded{0}, frames_refused{0},
      last_refused_ticket{0}, frames_transmitted{0}, tx_samples_generated{0}, tx_samples_delivered{0},
      tx_fifo_starved_blocks{0}, transmit_stalls{0}, start_deferrals{0}, ptt_failures{0}, emergency_stops{0},
      oversize_audio_blocks{0}, receive_discontinuities{0}, self_echo_samples_dropped{0}, rx_ring_overflow_blocks{0},
      first_rx_ring_overflow_at{0}, last_rx_ring_overflow_at{0}, rx_ring_depth_samples{0},
      rx_ring_high_water_samples{0}, decode_count{0}, decode_last_us{0}, decode_max_us{0}, decode_total_us{0},
      primary_attempts_dropped{0}, outcomes_past_bound{0}, outcome_high_water{0}, submissions_refused_for_room{0},
      outcomes_dropped{0}, thread_faults{0}, duplicates_of_delivered{0}, rx_ring_depth_at_decode_max_samples{0},
      decode_us_at_ring_depth_max{0}, recovery_attempts_dropped{0}, primary_duplicates_of_recovery{0},
      recovered_frames_dropped{0}, recovered_frames_handed_up{0}, recovered_frames_handed_up_measured{0},
      recovered_frames_handed_up_self_measured{0}, refused_primary_snr_measured{0},
      refused_primary_snr_above_range{0}, refused_primary_snr_unmeasured{0}, refused_primary_recovered_queued{0},
      refused_primary_recovered_handed_up{0}, refused_primary_recovered_not_found{0},
      refused_primary_measurement_adopted{0}, refused_primary_queued_already_measured{0},
      refused_primary_handed_up_already_measured{0}, late_measurements_published{0}, late_measurements_dropped{0};
  std::array<std::atomic<std::uint64_t>, 16> decode_histogram{};

  std::thread worker;
  std::thread recovery;
  std::thread decode;

  Hx48ChannelProfile channelProfile() const {
    return {static_cast<Hx48Mode>(profile_mode.load()), static_cast<Hx48Fec>(profile_fec.load())};
  }

  // Events (phase_mutex).
  void pushEventLocked(RadioRuntimeEvent e) {
    // A caller that polls too rarely loses the oldest events and keeps the newest 32.
    if (events.size() >= kRtMaxEvents) events.pop_front();
    events.push_back(std::move(e));
  }
  // Takes phase_mutex itself, so it must not be called with that mutex held, nor with work_mutex
  // held, as that would reverse the lock order.
  void emitFault(AudioFaultReason reason, std::string message, bool error) {
    const std::lock_guard lock(phase_mutex);
    pushEventLocked(RadioRuntimeEvent{RadioRuntimeFault{reason, std::move(message), error}});
  }
  void queuePhaseLocked(RadioTransmitPhase p) {
    // Asking for the phase already in force gives no event, so each queued event is a real change
    // and the sequence numbers have no gaps at their source.
    if (phase.load() == p) return;
    phase.store(p);
    pushEventLocked(radio_transmit_event(p, ++tx_event_sequence));
  }

  void pushMarker() {
    {
      // advancePhaseLocked gets here with phase_mutex held. That is one of the places that fix the
      // order phase_mutex before work_mutex; the other way round could deadlock.
      const std::lock_guard lock(work_mutex);
      rx_blocks.push_back(RtRxBlock{});
    }
    work_cv.notify_all();
  }

  // work_mutex held.
  void settleFrameLocked(std::uint64_t ticket, bool sent) {
    // Counts one frame of a ticket as done, and queues an outcome when it was the last. Of three
    // frames with one failure, `remaining` goes 3, 2, 1, 0 and a single outcome with `sent` false
    // appears. A ticket of 0, or one already settled, is ignored, so extra calls do no harm.
    if (ticket == 0) return;
    const auto it = tickets.find(ticket);
    if (it == tickets.end()) return;
    auto& t = it->second;
    if (!sent) t.failed = true;
    if (t.remaining > 0) {
      --t.remaining;
      if (t.remaining > 0) return;
    }
    if (outcomes.size() >= kRtRoomBound) outcomes_past_bound.fetch_add(1);
    if (outcomes.size() >= kRtOutcomeHardCap) {
      outcomes.pop_front();
      outcomes_dropped.fetch_add(1);
    }
    Hx48FrameOutcome o;
    o.ticket = ticket;
    o.sent = !t.failed;
    // Clock times are given only for a submission that went out whole, and only once the drain
    // check has recorded when the burst began.
    if (o.sent && t.air_start_known) {
      for (const auto off : t.offsets) o.frame_times.push_back(rt_plus_samples(t.air_start, off));
      for (const auto off : t.end_offsets) o.frame_end_times.push_back(rt_plus_samples(t.air_start, off));
    }
    outcomes.push_back(std::move(o));
    outcome_high_water.store(std::max<std::uint64_t>(outcome_high_water.load(), outcomes.size()));
    tickets.erase(it);
  }

  // work_mutex held: drop queued frames and the burst, settling them failed.
  void discardAllLocked() {
    // Counted before the queue is emptied below, which would take the number away.
    frames_discarded.fetch_add(burst_frames + queued_frames.size());
    while (!queued_frames.empty()) {
      const auto ticket = queued_frames.front().ticket;
      queued_frames.pop_front();
      settleFrameLocked(ticket, false);
    }
    // The burst's frames have left the queue, so they are settled here, one call for each, to
    // bring the ticket's count to 0.
    for (std::uint64_t i = 0; i < burst_frames; ++i) settleFrameLocked(burst_ticket, false);
    render_requested = false;
    // Audio is cleared here at once, but the modem and the transmit resampler are reset by the
    // worker on its next turn.
    discard_requested.store(true);
    burst_ticket = 0;
    burst_frames = 0;
    tx_audio.clear();
    tx_read = 0;
  }

  void appendTx(const std::vector<float>& device_samples) {
    // Held only for the copy. The resampling happens before it, so the audio callback does not
    // wait for that.
    const std::lock_guard lock(work_mutex);
    tx_audio.insert(tx_audio.end(), device_samples.begin(), device_samples.end());
  }

  void resampleTx(const float* x, std::size_t n) {
    tx_out.clear();
    tx_resampler.process(x, n, tx_out);
    appendTx(tx_out);
  }

  void refuseFrame(std::uint64_t ticket) {
    // The ticket is stored before refused_frame is raised, because tick reads it as soon as it
    // sees the flag. The renderer is called idle since nothing more of this burst will be
    // rendered; tick then withdraws the whole ticket.
    refused_ticket.store(ticket);
    frames_refused.fetch_add(1);
    last_refused_ticket.store(ticket);
    refused_frame.store(true);
    renderer_idle.store(true);
  }

  // Worker, render requested, lock held on entry and exit.
  void beginBurst(std::unique_lock<std::mutex>& lk) {
    // Takes the first queued frame as a new burst, renders the lead tone and hands the frame to
    // the modem. The lock is let go in between, and burst_ticket and burst_frames are already set
    // by then, so a cancel or discard meanwhile finds the frame as part of the burst.
    render_requested = false;
    // The frames may have been cancelled between the request and this turn. The renderer was
    // marked busy with the request and has to be freed again, or no later burst would be asked
    // for.
    if (queued_frames.empty()) {
      renderer_idle.store(true);
      return;
    }
    const RtQueuedFrame f = queued_frames.front();
    burst_ticket = f.ticket;
    burst_frames = 1;
    // Busy from the moment the burst exists: a discard carried out since the
    // render was asked for called the renderer idle, and a current burst
    // with an idle renderer is one ready for the air (its lead alone).
    renderer_idle.store(false);
    const Hx48ChannelProfile profile = f.profile.value_or(channelProfile());
    if (const auto it = tickets.find(f.ticket); it != tickets.end()) {
      // The first frame starts right after the lead tone: 100 ms of lead put it at sample 4800.
      it->second.offsets = {lead.size()};
      it->second.end_offsets.clear();
    }
    queued_frames.pop_front();
    // resampleTx ends in appendTx, which takes work_mutex itself, so keeping the lock here would
    // deadlock.
    lk.unlock();
    // Clears what the previous burst left in the resampler, so it cannot leak into the start of
    // this one.
    tx_resampler.reset();
    burst_closed = false;
    empty_renders = 0;
    burst_48k.store(0);
    if (!lead.empty()) {
      for (std::size_t o = 0; o < lead.size(); o += kRtRenderStep) {
        resampleTx(lead.data() + o, std::min(kRtRenderStep, lead.size() - o));
      }
      burst_48k.store(lead.size());
    }
    (void)modem.set_transmit_profile(profile.mode, profile.fec);
    if (!modem.begin_transmit_frame(PacketView{f.bytes.data(), f.length})) refuseFrame(f.ticket);
    lk.lock();
  }

  // Worker, renderer busy, no lock held.
  void renderSome() {
    // Renders at most one step of 4800 samples, so the worker looks for a discard between steps.
    // When the modem has finished a frame, the burst either goes on with the next frame of the
    // same ticket or is closed.
    if (!modem.transmit_complete()) {
      const std::size_t n = modem.render_transmit_audio({scratch.data(), scratch.size(), 48000, burst_48k.load()});
      if (n > 0) {
        empty_renders = 0;
        tx_samples_generated.fetch_add(n);
        burst_48k.fetch_add(n);
        resampleTx(scratch.data(), n);
      } else if (++empty_renders > kRtMaxEmptyRenders) {
        // The modem makes no progress: cancel the burst as a PTT failure.
        transmit_stalls.fetch_add(1);
        // The worker only raises the flag. The next tick turns it into a PTT failure, because the
        // phase and the hub state are changed there.
        ptt_failure_pending.store(true);
        modem.reset_transmit();
      }
    }
    if (!modem.transmit_complete() || burst_closed) return;
    std::optional<RtQueuedFrame> next;
    {
      const std::lock_guard lock(work_mutex);
      if (const auto it = tickets.find(burst_ticket); it != tickets.end() && burst_ticket != 0) {
        it->second.end_offsets.push_back(burst_48k.load());
      }
      // Only frames of the same ticket join the burst. Another ticket's frames stay queued and get
      // their own key-up.
      if (!queued_frames.empty() && queued_frames.front().ticket == burst_ticket && burst_ticket != 0) {
        next = queued_frames.front();
        queued_frames.pop_front();
        ++burst_frames;
        if (const auto it = tickets.find(burst_ticket); it != tickets.end()) {
          // The guard is not yet counted in burst_48k, so it is added here. If a frame ends at
          // 52800, the next one starts at 52800 + 960 = 53760.
          it->second.offsets.push_back(burst_48k.load() + kRtInterframeGuard);
        }
      }
    }
    if (next) {
      frames_rendered.fetch_add(1);
      const std::vector<float> guard(kRtInterframeGuard, 0.0f);
      resampleTx(guard.data(), guard.size());
      burst_48k.fetch_add(kRtInterframeGuard);
      empty_renders = 0;
      // No profile is set again: all frames of a ticket share one, and beginBurst has set it.
      if (!modem.begin_transmit_frame(PacketView{next->bytes.data(), next->length})) refuseFrame(next->ticket);
      return;
    }
    if (opt.device_sample_rate_hz != 48000) {
      // Zeros push the last real audio out of the resampler's filter. They are not counted in
      // burst_48k, so the frame times are unaffected.
      resampleTx(flush.data(), flush.size());
      resampleTx(flush.data(), flush.size());
    }
    burst_closed = true;
    frames_rendered.fetch_add(1);
    std::function<void()> seam;
    {
      const std::lock_guard lock(work_mutex);
      renderer_idle.store(true);
      // Copied under the lock but called after it is released, so the seam may call back into the
      // runtime.
      seam = render_complete_seam;
    }
    if (seam) seam();
  }

  // Worker, no lock held.
  void receiveStep(const RtRxBlock& b) {
    // Feeds one block to both receive paths. The modem and the synchroniser are given the same 48
    // kHz index, which is what lets a primary decode and a recovery of the same frame be matched
    // by position later.
    if (b.samples.empty()) {
      rx_resampler.reset();
      rx_silence.restart();
      rx_index_48k += kRtGapJump;
      // A forward jump: the synchroniser restarts its scan there.
      sync.push_audio(nullptr, 0, rx_index_48k);
    } else {
      // Silence resamples cheaply, so even silence to be passed goes through:
      // the stream's position then moves on by the very count heard.
      rx_out.clear();
      rx_resampler.process(b.samples.data(), b.samples.size(), rx_out);
      if (rx_silence.passes(rx_out.data(), rx_out.size(), 48000, [this] { return receiveAtRest(); })) {
        // Passed, not heard: the position moves on as if it had been.
        modem.pass_silence(rx_index_48k, rx_out.size());
        sync.pass_silence(rx_out.size());
        rx_index_48k += rx_out.size();
      } else if (!rx_out.empty()) {
        {
          const std::lock_guard lock(anchor_mutex);
          // Recorded before the position moves on, so it pairs the first resampled sample with the
          // block's first device sample. Silence that is passed adds no anchor; lookups there
          // carry on from the last one at the rate ratio.
          anchors.push_back({rx_index_48k, b.first_index});
          // The oldest anchor goes only when the next one is also at least 40 s back. One anchor
          // at or before that point remains, so any position within the span can still be looked
          // up.
          while (anchors.size() >= 2 && anchors[0].index_48k + kRtAnchorSpan < rx_index_48k &&
                 anchors[1].index_48k + kRtAnchorSpan <= rx_index_48k) {
            anchors.pop_front();
          }
        }
        modem.process_receive_audio({rx_out.data(), rx_out.size(), 48000, rx_index_48k});
        sync.push_audio(rx_out.data(), rx_out.size(), rx_index_48k);
        sync.service_scan();
        sync.service_headers();
        sync.service_body_scheduling();
        rx_index_48k += rx_out.size();
      }
    }
    // Each thread is woken only when the block left it work: a closed
    // capture to decode, a recovery job. Most blocks leave neither, and each
    // thread takes all its work once woken, so none is missed; the idle
    // bound of their waits stays a backstop.
    if (sync.recovery_job_waiting()) wakeRecovery();
    if (modem.hx48_receive_counters().decode_queue_depth != 0) wakeDecode();
  }

  // No carrier, no capture to decode and no recovery job queued or running:
  // silence from here on changes nothing a later frame is heard by.
  bool receiveAtRest() const {
    // The queue depth is read before decode_busy. The decode thread raises the flag before it
    // takes a capture, so a capture that has just left the queue still shows as busy.
    return !modem.channel_busy() && !modem.packet_signal_active() &&
           modem.hx48_receive_counters().decode_queue_depth == 0 && !decode_busy.load() && !recovery_busy.load() &&
           !sync.recovery_job_waiting() && sync.recovery_jobs_pending() == 0;
  }

  void wakeDecode() {
    {
      const std::lock_guard lock(decode_mutex);
      ++decode_wakes;
    }
    decode_cv.notify_all();
  }

  void wakeRecovery() {
    {
      const std::lock_guard lock(recovery_mutex);
      ++recovery_wakes;
    }
    recovery_cv.notify_all();
  }

  // Worker: one turn of its loop, work_mutex held on entry and exit; false
  // when there is nothing to do.
  bool workerTurn(std::unique_lock<std::mutex>& lk) {
    // One turn does one thing, in this order: a discard, a render request, a received block if the
    // renderer is idle, else one render step. Received audio therefore waits in its queue while a
    // burst is being rendered.
    if (!discard_requested.load() && !render_requested && rx_blocks.empty() && renderer_idle.load()) return false;
    if (discard_requested.exchange(false)) {
      // Cleared a second time on purpose: a render step under way when the discard was asked for
      // may have appended its samples after the first clearing.
      tx_audio.clear();
      tx_read = 0;
      lk.unlock();
      modem.reset_transmit();
      tx_resampler.reset();
      burst_closed = false;
      empty_renders = 0;
      renderer_idle.store(true);
      lk.lock();
      return true;
    }
    if (render_requested) {
      beginBurst(lk);
      return true;
    }
    if (renderer_idle.load()) {
      if (rx_blocks.empty()) return true;
      RtRxBlock b = std::move(rx_blocks.front());
      rx_blocks.pop_front();
      // Both the queue and its sample count are brought up to date before the lock goes, so a push
      // in the meantime measures the backlog correctly.
      rx_queued -= b.samples.size();
      rx_ring_depth_samples.store(rx_queued);
      decoding_energy = b.energy;
      receiving = true;
      // Receiving a block can take long; the caller can go on pushing and pulling audio meanwhile.
      lk.unlock();
      receiveStep(b);
      lk.lock();
      receiving = false;
      decoding_energy = false;
      return true;
    }
    lk.unlock();
    renderSome();
    lk.lock();
    return true;
  }

  // A turn that throws: a failed allocation must not end the thread or the
  // program.
  bool workerTurnCaught(std::unique_lock<std::mutex>& lk) {
    try {
      return workerTurn(lk);
    } catch (const std::exception& e) {
      // The turn may have thrown with or without the lock. Taking it if needed and then releasing
      // it gives one known state, and the fault is reported without work_mutex because emitFault
      // takes phase_mutex. The lock is held again on return, as the loop expects.
      if (!lk.owns_lock()) lk.lock();
      lk.unlock();
      noteThreadFault("HX48 worker", e.what());
      lk.lock();
      return true;
    }
  }

  void workerMain() {
    const platform::FlushDenormals flush;
    std::unique_lock lk(work_mutex);
    while (!worker_stop) {
      // The wait needs no condition of its own: the turn has just checked for work under the same
      // mutex, which stays held until the thread sleeps. A spurious wake costs one idle turn.
      if (!workerTurnCaught(lk)) work_cv.wait(lk);
    }
  }

  void noteThreadFault(const char* who, const char* what) {
    thread_faults.fetch_add(1);
    std::string m = who;
    m += " failed: ";
    m += what;
    emitFault(AudioFaultReason::None, std::move(m), true);
  }

  // Finds the last anchor at or before the index and adds the distance scaled to the device rate,
  // rounded to the nearest sample. At 44100 Hz, an index 480 past an anchor at device sample 10000
  // gives 10441. An index older than the oldest anchor has no answer.
  std::optional<std::uint64_t> deviceSampleFor(std::uint64_t index_48k) const {
    const std::lock_guard lock(anchor_mutex);
    if (anchors.empty() || index_48k < anchors.front().index_48k) return std::nullopt;
    auto it = std::upper_bound(anchors.begin(), anchors.end(), index_48k,
                               [](std::uint64_t v, const RtAnchor& a) { return v < a.index_48k; });
    --it;
    const double rel = static_cast<double>(index_48k - it->index_48k);
    return it->device_index +
           static_cast<std::uint64_t>(std::floor(opt.device_sample_rate_hz / 48000.0 * rel + 0.5));
  }

  void collectReceiveAttempts() {
    while (auto a = modem.poll_receive_attempt()) {
      Hx48ReceiveAttemptRecord r;
      r.receive_attempt = std::move(*a);
      r.device_sample_rate_hz = opt.device_sample_rate_hz;
      const auto s = deviceSampleFor(r.receive_attempt.modem_start_sample);
      const auto o = deviceSampleFor(r.receive_attempt.modem_open_sample);
      const auto e = deviceSampleFor(r.receive_attempt.modem_end_sample);
      // The three device positions are filled in together or not at all, so a reader need check
      // only the one flag.
      if (s && o && e) {
        r.device_start_sample = *s;
        r.device_open_sample = *o;
        r.device_end_sample = *e;
        r.device_positions_valid = true;
      }
      const auto& at = r.receive_attempt;
      if (at.outcome == hx48::Hx48ReceiveOutcome::received) {
        // So that background recovery does not deliver the frame again.
        sync.note_primary_delivery(at.modem_start_sample, at.modem_end_sample, at.payload_hash,
                                   static_cast<Hx48Mode>(at.diagnostics.decoded_mode),
                                   static_cast<Hx48Fec>(at.diagnostics.decoded_fec),
                                   at.diagnostics.advertised_body_bytes, at.delivered_end_sample);
      }
      const std::lock_guard lock(work_mutex);
      if (primary_attempts.size() >= kRtMaxAttempts) {
        primary_attempts.pop_front();
        primary_attempts_dropped.fetch_add(1);
      }
      primary_attempts.push_back(std::move(r));
    }
  }

  // Bucket k holds whole milliseconds from 2^k up to 2^(k+1) - 1; bucket 0 takes everything below
  // 2 ms and bucket 15 everything from 32768 ms up. For 5300 us, ms is 5: 4 <= 5 moves k to 2, 8
  // <= 5 fails, so the bucket is 2.
  static std::size_t histogramBucket(std::uint64_t us) {
    if (us < 2000) return 0;
    const std::uint64_t ms = us / 1000;
    if (ms >= 32768) return 15;
    std::size_t k = 1;
    while ((std::uint64_t{1} << (k + 1)) <= ms) ++k;
    return k;
  }

  // Decode: every capture the modem holds, and their attempts collected;
  // false when there was none.
  bool decodeTurn() {
    bool worked = false;
    // Raised before the first capture is taken, so that receiveAtRest and workers_settled do not
    // see an empty queue and an idle thread while a capture is in hand.
    decode_busy.store(true);
    try {
      for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        if (modem.service_receive_decode() == 0) break;
        worked = true;
        const auto us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() /
            1000);
        collectReceiveAttempts();
        decode_count.fetch_add(1);
        decode_last_us.store(us);
        decode_total_us.fetch_add(us);
        decode_max_us.store(std::max(decode_max_us.load(), us));
        decode_histogram[histogramBucket(us)].fetch_add(1);
        const std::uint64_t depth = rx_ring_depth_samples.load();
        // Remembers how long a decode took at the deepest receive backlog seen. On a tie the later
        // decode replaces the earlier.
        if (depth >= rx_ring_depth_at_decode_max_samples.load()) {
          rx_ring_depth_at_decode_max_samples.store(depth);
          decode_us_at_ring_depth_max.store(us);
        }
      }
      collectReceiveAttempts();
    } catch (const std::exception& e) {
      noteThreadFault("HX48 decode", e.what());
    }
    decode_busy.store(false);
    return worked;
  }

  void decodeMain() {
    const platform::FlushDenormals flush;
    for (;;) {
      std::uint64_t seen = 0;
      {
        const std::lock_guard lock(decode_mutex);
        // Noted before looking for work. A wake that comes during the turn makes the count differ,
        // and the wait below then returns at once.
        seen = decode_wakes;
      }
      // Read before the turn, not after it. The thread ends only after a full turn that began with
      // the stop set and found nothing, so captures already closed are still decoded.
      const bool stopping = decode_stop.load();
      const bool worked = decodeTurn();
      if (stopping && !worked) return;
      if (!worked) {
        std::unique_lock l(decode_mutex);
        decode_cv.wait_for(l, kRtIdleWaitBound, [&] { return decode_wakes != seen || decode_stop.load(); });
        decode_idle_wakeups.fetch_add(1);
      }
    }
  }

  // Synchroniser lock held (it calls this as its publisher).
  void publishRecovery(const hx48::Hx48RecoveryDelivery& d, const Hx48RecoveryAttemptEvidence& evidence) {
    using hx48::Hx48RecoveryDelivery;
    // Records an attempt for each delivery kind, then queues a frame for a real recovery only. The
    // duplicate kind is recorded as received with a valid body, and only a failed recovery as a
    // body CRC failure.
    Hx48ReceiveAttemptRecord rec;
    auto& a = rec.receive_attempt;
    a.source = hx48::Hx48ReceiveAttempt::kStreamRecovery;
    a.outcome = d.kind == Hx48RecoveryDelivery::kNotRecovered ? hx48::Hx48ReceiveOutcome::body_crc_failed
                                                              : hx48::Hx48ReceiveOutcome::received;
    auto& g = a.diagnostics;
    g.acquisition_found = true;
    g.header_crc_valid = true;
    g.body_crc_valid = d.kind != Hx48RecoveryDelivery::kNotRecovered;
    g.decoded_mode = d.mode;
    g.decoded_fec = d.fec;
    g.advertised_body_bytes = d.length;
    g.decoded_body_bytes = static_cast<std::uint16_t>(std::min<std::uint32_t>(d.payload_length, 65535));
    g.acquisition_score = d.score;
    g.selected_rx_emphasis_db_per_octave = d.slope_db_per_octave;
    g.clock_ppm = d.clock_ppm;
    g.timing_score = d.timing_score;
    g.timing_retry_count = d.timing_retry_count;
    g.phase_trellis_used = d.phase_recovered;
    g.trellis_attempts = d.phase_attempts;
    g.trellis_hypotheses = d.phase_hypotheses_max;
    g.trellis_sample_offset = d.phase_sample_offset;
    g.residual_body_cfo_hz = d.phase_residual_cfo_hz;
    g.failed_energy_body = d.energy_evidence;
    g.failed_phase_body = d.phase_evidence;
    g.failed_equalized_energy_body = d.equalizer_evidence;
    g.failed_equalized_phase_body = d.equalized_phase_evidence;
    if (d.measured) g.frequency_offset_hz = d.measured_frequency_offset_hz;
    a.modem_start_sample = d.job_id;
    a.modem_open_sample = d.body_start;
    a.modem_end_sample = d.body_end;
    a.snr_valid = d.snr.valid;
    if (d.snr.valid) {
      a.snr_db = d.snr.snr_db;
      if (d.snr.noise_power > 0.0) a.noise_floor_db = 10.0 * std::log10(d.snr.noise_power);
    }
    rec.evidence = evidence;
    rec.device_sample_rate_hz = opt.device_sample_rate_hz;
    const auto s = deviceSampleFor(a.modem_start_sample);
    const auto o = deviceSampleFor(a.modem_open_sample);
    const auto e = deviceSampleFor(a.modem_end_sample);
    if (s && o && e) {
      rec.device_start_sample = *s;
      rec.device_open_sample = *o;
      rec.device_end_sample = *e;
      rec.device_positions_valid = true;
    }
    {
      const std::lock_guard lock(recovery_mutex);
      if (recovery_attempts.size() >= kRtRecoveryAttempts) {
        recovery_attempts.pop_front();
        recovery_attempts_dropped.fetch_add(1);
      }
      recovery_attempts.push_back(std::move(rec));
    }
    if (d.kind != Hx48RecoveryDelivery::kRecovered) return;
    auto ev = hx48_recovery_frame_event(d);
    if (!ev) return;
    const std::uint64_t h = rt_event_hash(*ev);
    const std::lock_guard lock(recovery_mutex);
    // When the queue is full the new frame is dropped, not an old one. Its identity is not
    // published either, so a primary decode of the same frame is not refused on its account.
    if (recovered_frames.size() >= kRtRecoveredFrames) {
      recovered_frames_dropped.fetch_add(1);
      return;
    }
    // Numbers start at 1 and rise only for frames that are queued, so dropped ones leave no gaps.
    ev->recovery_sequence = ++recovery_sequence;
    published_recoveries.push_back({h, d.body_end});
    while (published_recoveries.size() > kRtPublishedRecoveries) published_recoveries.pop_front();
    if (ev->measurement_final) {
      self_measured_sequences.push_back(ev->recovery_sequence);
      while (self_measured_sequences.size() > kRtSelfMeasured) self_measured_sequences.pop_front();
    }
    recovered_frames.push_back(std::move(*ev));
  }

  // True once a live runtime is stopping. With realtime_recovery off it stays false, and recovery
  // work is finished even during shutdown.
  bool recoveryAbandoned() const { return opt.realtime_recovery && recovery_stop.load(); }

  void drainRecoveryDeliveries(const hx48::Hx48RecoveryResult* result, bool live) {
    while (auto d = sync.poll_recovery_delivery()) {
      if (live && recoveryAbandoned()) return;
      // The synchroniser decides whether the delivery still counts; publishing happens inside its
      // call, with its lock held.
      sync.publish_recovery_delivery_if_current(*d, [&](const hx48::Hx48RecoveryDelivery& dd) {
        publishRecovery(dd, result != nullptr ? hx48_recovery_attempt_evidence(*result, dd)
                                              : Hx48RecoveryAttemptEvidence{});
      });
    }
  }

  void runRecoveryJob(hx48::Hx48RecoveryJob& job, bool live) {
    if (live) {
      // The soft phase search is limited to live operation with mode 6 and FEC 3, and gets a bound
      // of 2000 ms.
      job.phase_soft_enabled = opt.realtime_recovery && job.mode == 6 && job.fec == 3;
      if (job.phase_soft_enabled) job.phase_soft_budget_ms = 2000;
    }
    // Has to come after the step above: it also removes the 2000 ms bound just set.
    if (!opt.recovery_wall_budgets) rt_lift_wall_budgets(job);
    const auto result = hx48::run_recovery_job(job);
    // The stop may have come while the job ran; its result is then dropped unsubmitted.
    if (live && recoveryAbandoned()) return;
    sync.submit_recovery_result(result);
    drainRecoveryDeliveries(&result, live);
  }

  // Recovery: one job run; false when none waits.
  bool recoveryTurn() {
    try {
      // Busy before the job leaves the queue, so a job is never in
      // neither place while it is taken.
      recovery_busy.store(true);
      auto job = sync.poll_recovery_job();
      if (!job) {
        recovery_busy.store(false);
        return false;
      }
      runRecoveryJob(*job, true);
      recovery_busy.store(false);
    } catch (const std::exception& e) {
      recovery_busy.store(false);
      // A job's audio copies are large; a failed allocation loses that job only.
      noteThreadFault("HX48 recovery", e.what());
    }
    return true;
  }

  void recoveryMain() {
    const platform::FlushDenormals flush;
    while (!recovery_stop.load()) {
      std::uint64_t seen = 0;
      {
        const std::lock_guard lock(recovery_mutex);
        seen = recovery_wakes;
      }
      if (!recoveryTurn()) {
        std::unique_lock l(recovery_mutex);
        recovery_cv.wait_for(l, kRtIdleWaitBound, [&] { return recovery_wakes != seen || recovery_stop.load(); });
        recovery_idle_wakeups.fetch_add(1);
      }
    }
    try {
      // Without live recovery, jobs still queued at the stop are run to the end here, so a
      // recording processed offline loses none of them. The drain afterwards publishes deliveries
      // still waiting in either mode.
      if (!opt.realtime_recovery) {
        while (auto job = sync.poll_recovery_job()) runRecoveryJob(*job, false);
      }
      drainRecoveryDeliveries(nullptr, false);
    } catch (const std::exception& e) {
      noteThreadFault("HX48 recovery", e.what());
    }
  }

  // The three workers' turns on the caller's thread: each block of audio
  // (or render step) is followed by the decodes and recoveries it made
  // ready, as three threads that keep up would run it.
  void runInline() {
    // Repeats until a full pass finds nothing to do, so on return no turn has work left.
    for (;;) {
      bool worked = false;
      {
        std::unique_lock lk(work_mutex);
        worked = workerTurnCaught(lk);
      }
      worked = decodeTurn() || worked;
      while (recoveryTurn()) worked = true;
      if (!worked) return;
    }
  }

  void noteRefusedPrimary(const FrameEvent& primary, std::uint64_t h) {
    // Called for a primary frame the caller will not get because a copy went ahead of it. Its SNR
    // may still be of use: if the recovered twin is queued, it adopts the measurement in place; if
    // the twin has already been handed up unmeasured, a late measurement is queued to follow it.
    if (primary.metrics.snr_valid) {
      refused_primary_snr_measured.fetch_add(1);
    } else if (primary.snr_above_range) {
      refused_primary_snr_above_range.fetch_add(1);
    } else {
      refused_primary_snr_unmeasured.fetch_add(1);
    }
    const std::lock_guard lock(recovery_mutex);
    for (auto& r : recovered_frames) {
      // The cheap comparisons come first, so the payload is hashed only for a frame at the right
      // place.
      if (r.kind != FrameEvent::kFrame || !rt_near(r.modem_sample, primary.modem_sample) || rt_event_hash(r) != h) {
        continue;
      }
      refused_primary_recovered_queued.fetch_add(1);
      if (r.measurement_final) {
        refused_primary_queued_already_measured.fetch_add(1);
      } else {
        hx48_adopt_primary_measurement(r, primary);
        refused_primary_measurement_adopted.fetch_add(1);
      }
      return;
    }
    const auto it = std::find_if(recovered_handed_up.begin(), recovered_handed_up.end(), [&](const RtHandedUp& u) {
      return u.payload_hash == h && rt_near(u.frame_end_sample, primary.modem_sample);
    });
    if (it == recovered_handed_up.end()) {
      refused_primary_recovered_not_found.fetch_add(1);
      return;
    }
    refused_primary_recovered_handed_up.fetch_add(1);
    if (it->measured) {
      refused_primary_handed_up_already_measured.fetch_add(1);
      return;
    }
    auto m = hx48_late_measurement(it->payload_hash, it->frame_end_sample, primary);
    if (!m) return;
    // When full, the new measurement is dropped and the 64 waiting ones are kept.
    if (late_measurements.size() >= kRtLateMeasurements) {
      late_measurements_dropped.fetch_add(1);
      return;
    }
    late_measurements.push_back(*m);
    late_measurements_published.fetch_add(1);
  }

  // recovery_mutex held.
  bool deliveredLocked(std::uint64_t h, std::uint64_t end) const {
    return std::any_of(delivered_identities.begin(), delivered_identities.end(),
                       [&](const Hx48DeliveredIdentity& id) { return hx48_primary_duplicates_recovery(id, h, end); });
  }
  void noteDeliveredLocked(std::uint64_t h, std::uint64_t end) {
    delivered_identities.push_back({h, end});
    while (delivered_identities.size() > kRtDeliveredIdentities) delivered_identities.pop_front();
  }

  std::optional<FrameEvent> pollFrameEvent() {
    // Primary frames go first, recovered ones only when the modem has none left. Each is compared
    // with what was handed up before, and a refused copy makes the loop try the next event instead
    // of returning empty.
    while (auto e = modem.poll_frame_event()) {
      e->steady_time = std::chrono::steady_clock::now();
      e->wall_time = std::chrono::system_clock::now();
      // A primary frame's measurement is final when it arrives.
      e->measurement_final = true;
      // Events that are not frames, or that have no sample position, cannot be compared by place,
      // so they pass unchecked.
      if (e->kind != FrameEvent::kFrame || e->modem_sample == 0) return e;
      const std::uint64_t h = rt_event_hash(*e);
      // A recovered copy may be queued but not yet polled. It was published first, so it is kept
      // and the primary is refused, leaving only its measurement behind.
      bool twin_published = false;
      {
        const std::lock_guard lock(recovery_mutex);
        twin_published = std::any_of(
            published_recoveries.begin(), published_recoveries.end(),
            [&](const Hx48DeliveredIdentity& id) { return hx48_primary_duplicates_recovery(id, h, e->modem_sample); });
      }
      if (twin_published) {
        primary_duplicates_of_recovery.fetch_add(1);
        noteRefusedPrimary(*e, h);
        continue;
      }
      bool seen = false;
      {
        const std::lock_guard lock(recovery_mutex);
        // Looking up and noting happen under one lock, so two pollers cannot both take copies of
        // the same frame as new.
        seen = deliveredLocked(h, e->modem_sample);
        if (seen) {
          duplicates_of_delivered.fetch_add(1);
        } else {
          noteDeliveredLocked(h, e->modem_sample);
        }
      }
      if (seen) {
        noteRefusedPrimary(*e, h);
        continue;
      }
      return e;
    }
    for (;;) {
      FrameEvent e;
      bool self_measured = false;
      {
        const std::lock_guard lock(recovery_mutex);
        if (recovered_frames.empty()) return std::nullopt;
        e = std::move(recovered_frames.front());
        recovered_frames.pop_front();
        const auto it = std::find(self_measured_sequences.begin(), self_measured_sequences.end(), e.recovery_sequence);
        if (it != self_measured_sequences.end()) {
          self_measured_sequences.erase(it);
          self_measured = true;
        }
      }
      if (e.kind != FrameEvent::kFrame || e.modem_sample == 0) return e;
      const std::uint64_t h = rt_event_hash(e);
      {
        const std::lock_guard lock(recovery_mutex);
        if (deliveredLocked(h, e.modem_sample)) {
          duplicates_of_delivered.fetch_add(1);
          continue;
        }
        noteDeliveredLocked(h, e.modem_sample);
      }
      {
        const std::lock_guard lock(recovery_mutex);
        // Whether the frame leaves with a final measurement is kept here, adopted ones included.
        // It decides if a primary twin that turns up later still has something to add.
        recovered_handed_up.push_back({h, e.modem_sample, e.measurement_final});
        while (recovered_handed_up.size() > kRtHandedUp) recovered_handed_up.pop_front();
      }
      recovered_frames_handed_up.fetch_add(1);
      if (e.measurement_final) recovered_frames_handed_up_measured.fetch_add(1);
      if (self_measured) recovered_frames_handed_up_self_measured.fetch_add(1);
      return e;
    }
  }

  void stopThreads() {
    {
      // Stops the threads in the order of the flow: the worker first, as it feeds the others, then
      // recovery, then decode. Threads that were not started are not joinable and are skipped, so
      // this also serves a constructor that failed halfway and a runtime with inline workers.
      const std::lock_guard lock(work_mutex);
      worker_stop = true;
      recovery_stop.store(true);
    }
    // Live recovery abandons work in flight: a reset makes it stale.
    if (opt.realtime_recovery) sync.reset();
    work_cv.notify_all();
    if (worker.joinable()) worker.join();
    // A second reset, because the worker may have queued more recovery jobs between the first one
    // and its own end.
    if (opt.realtime_recovery) sync.reset();
    wakeRecovery();
    if (recovery.joinable()) recovery.join();
    decode_stop.store(true);
    wakeDecode();
    if (decode.joinable()) decode.join();
  }

  // phase_mutex held.
  void advancePhaseLocked(TimePoint now) {
    // The checks follow one another without returning, so one call can pass through several
    // phases. With PTT already asserted and a lead time of 0, Pending becomes PttLead and then
    // Transmitting at once.
    if (phase.load() == RadioTransmitPhase::Pending && ptt_is_asserted.load()) {
      lead_start = now;
      queuePhaseLocked(RadioTransmitPhase::PttLead);
    }
    if (phase.load() == RadioTransmitPhase::PttLead && ptt_is_asserted.load() && now - lead_start >= opt.ptt_lead) {
      // The lead begins when PTT is reported asserted, not when it was asked for. Air time does
      // not start before the previous burst's expected end, so the reported frame times of two
      // bursts do not overlap.
      air_start = std::max(now, expected_air_end);
      drain_clock.restart();
      queuePhaseLocked(RadioTransmitPhase::Transmitting);
    }
    if (phase.load() == RadioTransmitPhase::PttTail && now - tail_start >= Ms(ptt_tail_ms.load())) {
      // The receiver heard nothing of the transmission, so the stream has a hole. The marker makes
      // the worker restart its receive state before the next block.
      pushMarker();
      last_tx_end = now;
      queuePhaseLocked(RadioTransmitPhase::Idle);
    }
  }

  // phase_mutex held.
  // `reading`: the backlog was read at `now`, not a stored reading checked again.
  void drainCheckLocked(TimePoint now, bool reading) {
    // Decides when a burst has really left the sound card: nothing left to render, nothing left to
    // pull, and the card's backlog at 0. Any other phase, or work still to do, also ends a stall
    // watch.
    if (phase.load() != RadioTransmitPhase::Transmitting) {
      drain_armed = false;
      return;
    }
    bool busy = false;
    {
      const std::lock_guard lock(work_mutex);
      busy = !renderer_idle.load() || tx_read < tx_audio.size();
    }
    if (busy) {
      drain_armed = false;
      return;
    }
    if (output_backlog == 0) {
      drain_armed = false;
      std::uint64_t frames = 0;
      {
        const std::lock_guard lock(work_mutex);
        const std::uint64_t ticket = burst_ticket;
        frames = burst_frames;
        burst_ticket = 0;
        burst_frames = 0;
        // The air time must be in the ticket before its frames are settled: the last one to settle
        // removes the ticket and builds the outcome from it.
        if (const auto it = tickets.find(ticket); it != tickets.end()) {
          it->second.air_start = air_start;
          it->second.air_start_known = true;
        }
        expected_air_end = rt_plus_samples(air_start, burst_48k.load());
        for (std::uint64_t i = 0; i < frames; ++i) settleFrameLocked(ticket, true);
      }
      frames_transmitted.fetch_add(frames);
      // The end is when the card ran out, not when this turn saw it had.
      tail_start = drain_clock.drained_at(now);
      tail_started = true;
      queuePhaseLocked(RadioTransmitPhase::PttTail);
      advancePhaseLocked(now);
      return;
    }
    if (reading) drain_clock.note_backlog(output_backlog, now);
    if (drain_armed && drain_backlog == output_backlog) {
      // A stall means the very same backlog for about 3 s. A change of even one sample starts the
      // count anew. tick calls this with the stored reading, so a stall is noticed even if the
      // caller has stopped reporting.
      if (now - drain_seen > std::chrono::nanoseconds(2999999999)) {
        drain_armed = false;
        drain_stalled.store(true);
      }
      return;
    }
    drain_armed = true;
    drain_backlog = output_backlog;
    drain_seen = now;
  }

  // A burst counts as ready when its rendering has finished, so audio cannot run short once the
  // transmitter is keyed.
  bool burstReadyLocked() const { return burst_ticket != 0 && !render_requested && renderer_idle.load(); }

  // True when both waiting times are over: one since our own last transmission ended, one since
  // the channel was last heard busy. A wait whose event has not happened yet does not hold
  // anything back.
  bool turnaroundsHold(TimePoint now) const {
    if (last_tx_end && now - *last_tx_end < Ms(transmit_turnaround_ms.load())) return false;
    if (last_busy && now - *last_busy < Ms(receive_turnaround_ms.load())) return false;
    return true;
  }

  // Emergency stop and PTT failure share this path. Both throw away all queued frames and leave
  // transmission disabled until set_transmit_enabled is called again; a failure also leaves the
  // phase at Failed until then. The two mutexes are taken one after the other, not nested, and the
  // fault is emitted with neither held.
  void stopAll(TimePoint, bool failure) {
    (failure ? ptt_failures : emergency_stops).fetch_add(1);
    transmit_enabled = false;
    ptt_is_asserted.store(false);
    {
      const std::lock_guard lock(work_mutex);
      discardAllLocked();
    }
    work_cv.notify_all();
    {
      const std::lock_guard lock(phase_mutex);
      queuePhaseLocked(failure ? RadioTransmitPhase::Failed : RadioTransmitPhase::Idle);
    }
    if (failure) {
      emitFault(AudioFaultReason::None, "PTT failed; HX48 transmission cancelled", true);
    } else {
      emitFault(AudioFaultReason::None, "emergency stop discarded HX48 transmit audio", false);
    }
  }

  // A refused frame takes down its whole ticket: the frames still queued, and the burst if it
  // belongs to that ticket, with the audio not yet pulled. Frames of other tickets stay queued and
  // can form the next burst.
  void handleRefusedFrame() {
    const std::uint64_t ticket = refused_ticket.exchange(0);
    emitFault(AudioFaultReason::None,
              "HX48 modem refused a frame in the queued burst for ticket " + std::to_string(ticket), false);
    bool was_burst = false;
    {
      const std::lock_guard lock(work_mutex);
      std::uint64_t count = 0;
      for (auto it = queued_frames.begin(); it != queued_frames.end();) {
        if (it->ticket == ticket) {
          it = queued_frames.erase(it);
          ++count;
        } else {
          ++it;
        }
      }
      if (ticket != 0 && ticket == burst_ticket) {
        count += burst_frames;
        was_burst = true;
      }
      frames_discarded.fetch_add(count);
      // One call for each frame removed, so the ticket reaches 0 and its failed outcome is queued
      // here.
      for (std::uint64_t i = 0; i < count; ++i) settleFrameLocked(ticket, false);
      if (was_burst) {
        burst_ticket = 0;
        burst_frames = 0;
        tx_audio.clear();
        tx_read = 0;
      }
    }
    if (was_burst) {
      const std::lock_guard lock(phase_mutex);
      const auto p = phase.load();
      if (p == RadioTransmitPhase::Pending || p == RadioTransmitPhase::PttLead ||
          p == RadioTransmitPhase::Transmitting) {
        queuePhaseLocked(RadioTransmitPhase::Idle);
      }
    }
  }

  std::uint64_t submitBurst(std::span<const PacketView> frames, std::optional<Hx48ChannelProfile> profile) {
    // Accepts all the frames or none, and 0 means refused. The checks and copies are made before
    // the lock is taken, so a bad frame leaves no trace and the caller's buffers need only last
    // for the call. Nothing wakes the worker; the next tick finds the frames.
    if (frames.empty() || !transmit_enabled) return 0;
    std::vector<RtQueuedFrame> copies;
    copies.reserve(frames.size());
    for (const auto& f : frames) {
      if (f.data == nullptr || f.size == 0 || f.size > kMaxPacketBytes) return 0;
      RtQueuedFrame q;
      std::copy_n(f.data, f.size, q.bytes.begin());
      q.length = static_cast<std::uint16_t>(f.size);
      q.profile = profile;
      copies.push_back(q);
    }
    std::uint64_t ticket = 0;
    {
      const std::lock_guard lock(work_mutex);
      // The burst must fit as a whole: with a limit of 8 and 6 frames queued, a burst of 3 is
      // refused although 2 places are free.
      if (queued_frames.size() + copies.size() > opt.transmit_queue_frames) return 0;
      // Each ticket will need a place for its outcome, so open tickets and unread outcomes are
      // counted together. A caller that does not poll its outcomes is refused here in the end.
      if (tickets.size() + outcomes.size() >= kRtRoomBound) {
        submissions_refused_for_room.fetch_add(1);
        return 0;
      }
      ticket = next_ticket;
      next_ticket = next_ticket == std::numeric_limits<std::uint64_t>::max() ? 1 : next_ticket + 1;
      tickets[ticket] = RtTicketState{copies.size(), false, {}, {}, {}, false};
      for (auto& q : copies) {
        q.ticket = ticket;
        queued_frames.push_back(q);
      }
    }
    frames_submitted.fetch_add(copies.size());
    return ticket;
  }
};

Hx48RadioRuntime::Hx48RadioRuntime(const Hx48RadioRuntimeOptions& options)
    : impl_(std::make_unique<Impl>(rt_checked(options))) {
  // Threads start last; if one cannot start, those already running are
  // stopped and joined before the failure leaves the constructor.
  if (impl_->opt.inline_workers) return;
  try {
    impl_->worker = std::thread([this] { impl_->workerMain(); });
    impl_->recovery = std::thread([this] { impl_->recoveryMain(); });
    impl_->decode = std::thread([this] { impl_->decodeMain(); });
  } catch (...) {
    impl_->stopThreads();
    throw;
  }
}

Hx48RadioRuntime::~Hx48RadioRuntime() { impl_->stopThreads(); }

void Hx48RadioRuntime::push_rx_audio(const float* samples, std::size_t count, TimePoint now) {
  // The position moves on even if the block is then refused as too large. The next block's index
  // no longer matches the expected one, so the lost audio shows as a discontinuity.
  const std::uint64_t first = impl_->running_index;
  impl_->running_index += count;
  push_rx_audio_indexed(samples, count, first, now);
}

void Hx48RadioRuntime::push_rx_audio_indexed(const float* samples, std::size_t n, std::uint64_t first, TimePoint now) {
  auto& m = *impl_;
  if (samples == nullptr || n == 0) return;
  if (n > m.opt.max_audio_block) {
    m.oversize_audio_blocks.fetch_add(1);
    m.oversize_flag.store(true);
    return;
  }
  // The marker is queued ahead of the block below, so the worker restarts its receive state before
  // it hears the new audio.
  if (m.expected_known && first != m.expected_index) {
    m.receive_discontinuities.fetch_add(1);
    m.rx_fault.store(2);
    m.pushMarker();
  }
  m.expected_known = true;
  m.expected_index = first + n;
  m.running_index = first + n;
  {
    // The expected index and the capture time are brought up to date before the echo check can
    // drop the block. Positions stay right through a transmission, and its end is not mistaken for
    // a gap in the device's stream.
    const std::lock_guard lock(m.capture_mutex);
    m.capture_end = first + n;
    m.capture_time = now;
    m.capture_seen = true;
  }
  {
    const std::lock_guard lock(m.phase_mutex);
    const auto p = m.phase.load();
    // Pending is not among these phases: until PTT is asserted the transmitter is silent, and the
    // audio is still heard.
    const bool keyed = p == RadioTransmitPhase::PttLead || p == RadioTransmitPhase::Transmitting ||
                       p == RadioTransmitPhase::PttTail;
    // Our own transmission, and its echo just after the tail starts.
    if (keyed || (m.tail_started && now < m.tail_start + m.opt.receive_holdoff)) {
      m.self_echo_samples_dropped.fetch_add(n);
      return;
    }
  }
  const double thr = m.modem.dcd_open_threshold();
  bool energy = false;
  if (thr > 0.0) {
    // The mean square is compared with the squared threshold, which saves a square root for each
    // sample.
    const double thr2 = thr * thr;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = samples[i];
      m.mean_square += (x * x - m.mean_square) * m.alpha;
      if (m.mean_square > thr2) {
        // Once the run is long enough the whole block is marked, and it stays marked if the level
        // falls later in the block. The run carries over from block to block, so short blocks can
        // still reach it.
        if (++m.loud_run >= m.loud_run_needed) energy = true;
      } else {
        m.loud_run = 0;
      }
    }
    if (energy) m.last_busy = now;
  } else {
    // With no threshold there is no energy decision, but the mean is still followed, so it is
    // current if a threshold is set later.
    for (std::size_t i = 0; i < n; ++i) {
      const double x = samples[i];
      m.mean_square += (x * x - m.mean_square) * m.alpha;
    }
    m.loud_run = 0;
  }
  {
    std::unique_lock lock(m.work_mutex);
    if (m.rx_queued + n > m.rx_bound) {
      // pushMarker takes work_mutex itself, so it has to be released first. The block is dropped
      // whole and the marker stands in its place, so the worker does not join the audio on either
      // side of the hole.
      lock.unlock();
      m.rx_ring_overflow_blocks.fetch_add(1);
      const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
      std::uint64_t zero = 0;
      // Succeeds only while the value is still 0, so the time of the first overflow is kept and
      // only the last one moves.
      m.first_rx_ring_overflow_at.compare_exchange_strong(zero, ms);
      m.last_rx_ring_overflow_at.store(ms);
      m.pushMarker();
      return;
    }
    m.rx_blocks.push_back(RtRxBlock{std::vector<float>(samples, samples + n), first, energy});
    m.rx_queued += n;
    m.rx_ring_depth_samples.store(m.rx_queued);
    m.rx_ring_high_water_samples.store(std::max(m.rx_ring_high_water_samples.load(), m.rx_queued));
  }
  m.work_cv.notify_all();
}

// Tells the runtime that the stream is about to restart. Without a reason it is a planned restart
// and is neither counted nor reported. In both cases the next block may begin at any index.
void Hx48RadioRuntime::reset_rx_continuity(AudioFaultReason reason) {
  auto& m = *impl_;
  if (reason != AudioFaultReason::None) {
    m.receive_discontinuities.fetch_add(1);
    m.rx_fault.store(static_cast<std::uint32_t>(reason));
  }
  m.expected_known = false;
  m.pushMarker();
}

// Fills `out` with silence first, so whatever is returned the buffer is fit to play. The result is
// the number of burst samples delivered, 0 outside Transmitting; a request over the block limit
// gets silence and reports its full count.
std::size_t Hx48RadioRuntime::pull_tx_audio(float* out, std::size_t count, TimePoint now) {
  auto& m = *impl_;
  if (out == nullptr || count == 0) return 0;
  std::fill_n(out, count, 0.0f);
  if (count > m.opt.max_audio_block) {
    m.oversize_audio_blocks.fetch_add(1);
    m.oversize_flag.store(true);
    return count;
  }
  {
    const std::lock_guard lock(m.phase_mutex);
    // Phases advance here as well as in tick, so the audio can start with this very block once the
    // lead time is over.
    m.advancePhaseLocked(now);
  }
  if (m.phase.load() != RadioTransmitPhase::Transmitting) return 0;
  std::size_t n = 0;
  bool drained_normally = false;
  {
    const std::lock_guard lock(m.work_mutex);
    n = std::min(count, m.tx_audio.size() - m.tx_read);
    std::copy_n(m.tx_audio.begin() + static_cast<std::ptrdiff_t>(m.tx_read), n, out);
    m.tx_read += n;
    if (m.tx_read >= m.tx_audio.size()) {
      m.tx_audio.clear();
      m.tx_read = 0;
    }
    // A short block at the end of a burst is expected. Only one that falls short while the
    // renderer still has work counts as starved.
    drained_normally = m.renderer_idle.load() && m.tx_audio.empty();
  }
  const float gain = m.live_gain.load();
  for (std::size_t i = 0; i < n; ++i) out[i] *= gain;
  if (n > 0) m.work_cv.notify_all();
  m.tx_samples_delivered.fetch_add(n);
  if (n < count && !drained_normally) m.tx_fifo_starved_blocks.fetch_add(1);
  return n;
}

void Hx48RadioRuntime::tick(TimePoint now) {
  auto& m = *impl_;
  // Trouble raised by other threads is dealt with before anything new is begun. A failure here
  // disables transmission, so the key-up further down cannot happen in the same tick.
  if (m.ptt_failure_pending.exchange(false)) report_ptt_failure(now);
  if (m.drain_stalled.exchange(false)) {
    m.emitFault(AudioFaultReason::None, "the sound card stopped draining HX48 transmit audio", false);
    report_ptt_failure(now);
  }
  if (m.refused_frame.exchange(false)) m.handleRefusedFrame();
  if (const std::uint32_t r = m.rx_fault.exchange(0); r != 0) {
    const auto reason = static_cast<AudioFaultReason>(r);
    m.emitFault(reason, audio_fault_reason_text(reason), false);
  }
  if (m.oversize_flag.exchange(false)) {
    m.emitFault(AudioFaultReason::None, "audio block exceeded configured runtime bound", false);
  }
  if (m.phase.load() == RadioTransmitPhase::Transmitting) {
    const std::lock_guard lock(m.phase_mutex);
    m.drainCheckLocked(now, false);
  }
  if (m.phase.load() == RadioTransmitPhase::Idle) {
    bool requested = false;
    std::function<void()> seam;
    {
      const std::lock_guard lock(m.work_mutex);
      // Rendering is asked for while the phase is still Idle, ahead of any key-up, and for one
      // burst at a time. Marking the renderer busy in the same locked step stops a second tick
      // from asking again.
      if (!m.queued_frames.empty() && !m.render_requested && m.burst_ticket == 0 && m.renderer_idle.load()) {
        m.render_requested = true;
        m.renderer_idle.store(false);
        requested = true;
        seam = m.render_request_seam;
      }
    }
    if (requested) {
      m.work_cv.notify_all();
      if (seam) {
        seam();
        m.work_cv.notify_all();
      }
    }
  }
  if (m.modem.channel_busy()) m.last_busy = now;
  if (m.phase.load() == RadioTransmitPhase::Idle && m.transmit_enabled && !m.modem.channel_busy() &&
      m.start_permitted && !m.refused_frame.load()) {
    bool start = false;
    {
      const std::lock_guard lock(m.work_mutex);
      if (m.burstReadyLocked() && m.turnaroundsHold(now)) {
        // Blocks the worker has not reached may hold a signal the modem does not know of yet.
        // Keying up would talk over it, so the start is put off to a later tick; the block in the
        // worker's hand counts too.
        bool energy = m.decoding_energy;
        for (const auto& b : m.rx_blocks) energy = energy || b.energy;
        if (energy) {
          m.start_deferrals.fetch_add(1);
        } else {
          // Queued in the same locked step as the check, so it comes right after the last audio
          // heard before the transmission.
          m.rx_blocks.push_back(RtRxBlock{});
          start = true;
        }
      }
    }
    if (start) {
      m.work_cv.notify_all();
      const std::lock_guard lock(m.phase_mutex);
      m.tail_started = false;
      // Only announces the wish to transmit. The phase goes on to PttLead when PTT is reported
      // asserted through set_ptt_asserted.
      m.queuePhaseLocked(RadioTransmitPhase::Pending);
    }
  }
  const std::lock_guard lock(m.phase_mutex);
  m.advancePhaseLocked(now);
}

bool Hx48RadioRuntime::transmitting() const { return radio_phase_holds_ptt(impl_->phase.load()); }

void Hx48RadioRuntime::set_tx_gain(float gain) {
  impl_->live_gain.store(clamped_tx_gain(gain));
}
float Hx48RadioRuntime::tx_gain() const { return impl_->live_gain.load(); }

std::optional<RadioRuntimeEvent> Hx48RadioRuntime::poll_event() {
  const std::lock_guard lock(impl_->phase_mutex);
  if (impl_->events.empty()) return std::nullopt;
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

// Works out when a 48 kHz sample was captured by counting back from the newest pushed block. If
// that block ended at device sample 96000 and the sample maps to 48000 at 48 kHz, the answer is 1
// s before the block's time. Positions that are too old, or later than what was pushed, give
// nothing.
std::optional<Hx48RadioRuntime::TimePoint> Hx48RadioRuntime::rx_sample_on_air(std::uint64_t index_48k) const {
  const auto& m = *impl_;
  const auto device = m.deviceSampleFor(index_48k);
  if (!device) return std::nullopt;
  const std::lock_guard lock(m.capture_mutex);
  if (!m.capture_seen || m.capture_end < *device) return std::nullopt;
  const double seconds = static_cast<double>(m.capture_end - *device) / m.opt.device_sample_rate_hz;
  return m.capture_time - std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

std::chrono::milliseconds Hx48RadioRuntime::transmit_turnaround() const {
  return Ms(impl_->transmit_turnaround_ms.load());
}
std::chrono::milliseconds Hx48RadioRuntime::ptt_lead() const { return impl_->opt.ptt_lead; }
std::chrono::milliseconds Hx48RadioRuntime::audio_lead() const { return Ms(impl_->opt.audio_lead_ms); }
Hx48ChannelProfile Hx48RadioRuntime::channel_profile() const { return impl_->channelProfile(); }
bool Hx48RadioRuntime::channel_busy() const { return impl_->modem.channel_busy(); }

std::uint64_t Hx48RadioRuntime::submit_frame(PacketView frame) {
  return impl_->submitBurst(std::span<const PacketView>(&frame, 1), std::nullopt);
}
std::uint64_t Hx48RadioRuntime::submit_frames(std::span<const PacketView> frames) {
  return impl_->submitBurst(frames, std::nullopt);
}
std::uint64_t Hx48RadioRuntime::submit_frame_at(PacketView frame, Hx48ChannelProfile profile) {
  if (!rt_valid_profile(profile)) return 0;
  return impl_->submitBurst(std::span<const PacketView>(&frame, 1), profile);
}
std::uint64_t Hx48RadioRuntime::submit_frames_at(std::span<const PacketView> frames, Hx48ChannelProfile profile) {
  if (!rt_valid_profile(profile)) return 0;
  return impl_->submitBurst(frames, profile);
}

std::optional<Hx48FrameOutcome> Hx48RadioRuntime::poll_frame_outcome() {
  const std::lock_guard lock(impl_->work_mutex);
  if (impl_->outcomes.empty()) return std::nullopt;
  auto o = std::move(impl_->outcomes.front());
  impl_->outcomes.pop_front();
  return o;
}

// Withdraws what can still be withdrawn. Queued frames go in any phase; a burst already rendered
// goes only before the key-up. If the first of three frames is on air, the other two are removed,
// `remaining` drops from 3 to 1, and the outcome comes as failed when the burst has drained. False
// means there was nothing to withdraw.
bool Hx48RadioRuntime::cancel_ticket(std::uint64_t ticket) {
  auto& m = *impl_;
  bool abandoned = false;
  {
    const std::lock_guard lock(m.work_mutex);
    if (ticket == 0 || m.tickets.find(ticket) == m.tickets.end()) return false;
    std::uint64_t k = 0;
    for (auto it = m.queued_frames.begin(); it != m.queued_frames.end();) {
      if (it->ticket == ticket) {
        it = m.queued_frames.erase(it);
        ++k;
      } else {
        ++it;
      }
    }
    const auto p = m.phase.load();
    if (ticket == m.burst_ticket && (p == RadioTransmitPhase::Idle || p == RadioTransmitPhase::Failed) &&
        m.burst_frames > 0) {
      m.render_requested = false;
      m.discard_requested.store(true);
      k += m.burst_frames;
      m.burst_ticket = 0;
      m.burst_frames = 0;
      m.tx_audio.clear();
      m.tx_read = 0;
      abandoned = true;
    } else if (k == 0) {
      return false;
    }
    // Set even if some frames still go out, so that the outcome does not claim the whole
    // submission was sent.
    m.tickets[ticket].failed = true;
    m.frames_discarded.fetch_add(k);
    for (std::uint64_t i = 0; i < k; ++i) m.settleFrameLocked(ticket, false);
  }
  if (abandoned) m.work_cv.notify_all();
  return true;
}

std::uint64_t Hx48RadioRuntime::transmit_queue_room() const {
  const std::lock_guard lock(impl_->work_mutex);
  const std::uint64_t q = impl_->queued_frames.size();
  return q >= impl_->opt.transmit_queue_frames ? 0 : impl_->opt.transmit_queue_frames - q;
}

// Phase, channel and counters are read before the lock is taken, the queue figures under it, so
// the two groups may be a moment apart. An unknown ticket leaves ticket_known unset and its fields
// at their defaults.
Hx48SubmissionDiagnostics Hx48RadioRuntime::submission_diagnostics(std::uint64_t ticket) const {
  const auto& m = *impl_;
  Hx48SubmissionDiagnostics d;
  d.phase = m.phase.load();
  d.channel_busy = m.modem.channel_busy();
  d.renderer_idle = m.renderer_idle.load();
  d.outcomes_past_bound = m.outcomes_past_bound.load();
  d.outcome_high_water = m.outcome_high_water.load();
  d.submissions_refused_for_room = m.submissions_refused_for_room.load();
  const std::lock_guard lock(m.work_mutex);
  if (const auto it = m.tickets.find(ticket); it != m.tickets.end()) {
    d.ticket_known = true;
    d.ticket_frames_remaining = it->second.remaining;
    d.ticket_failed = it->second.failed;
  }
  d.burst_ticket = m.burst_ticket;
  d.burst_frames = m.burst_frames;
  d.queued_frames = m.queued_frames.size();
  d.tickets_outstanding = m.tickets.size();
  d.outcomes_waiting = m.outcomes.size();
  d.tx_samples_waiting = m.tx_audio.size() - m.tx_read;
  return d;
}

std::optional<FrameEvent> Hx48RadioRuntime::poll_frame_event() { return impl_->pollFrameEvent(); }

std::optional<Hx48LateMeasurement> Hx48RadioRuntime::poll_late_measurement() {
  const std::lock_guard lock(impl_->recovery_mutex);
  if (impl_->late_measurements.empty()) return std::nullopt;
  auto l = impl_->late_measurements.front();
  impl_->late_measurements.pop_front();
  return l;
}

hx48::Hx48Diagnostics Hx48RadioRuntime::latest_diagnostics() const { return impl_->modem.latest_hx48_diagnostics(); }

// Primary attempts are handed out before recovery attempts, so the order is by path and not by
// time on air.
std::optional<Hx48ReceiveAttemptRecord> Hx48RadioRuntime::poll_receive_attempt() {
  auto& m = *impl_;
  {
    const std::lock_guard lock(m.work_mutex);
    if (!m.primary_attempts.empty()) {
      auto r = std::move(m.primary_attempts.front());
      m.primary_attempts.pop_front();
      return r;
    }
  }
  const std::lock_guard lock(m.recovery_mutex);
  if (m.recovery_attempts.empty()) return std::nullopt;
  auto r = std::move(m.recovery_attempts.front());
  m.recovery_attempts.pop_front();
  return r;
}

const ModemConfig& Hx48RadioRuntime::modem_config() const { return impl_->opt.modem; }
std::optional<ModemEvent> Hx48RadioRuntime::poll_modem_status_event() { return impl_->modem.poll_event(); }
bool Hx48RadioRuntime::packet_signal_active() const { return impl_->modem.packet_signal_active(); }

bool Hx48RadioRuntime::set_transmit_profile(Hx48Mode mode, Hx48Fec fec) {
  auto& m = *impl_;
  const std::lock_guard lock(m.work_mutex);
  const auto p = m.phase.load();
  // The profile may change only with no transmit work at all, open tickets included, so a burst
  // already prepared is not sent with settings other than those it was submitted under. The stored
  // pair changes only after the modem has accepted the new one.
  if (!m.queued_frames.empty() || m.burst_ticket != 0 || !m.tickets.empty() || m.render_requested ||
      m.discard_requested.load() || !m.renderer_idle.load() ||
      (p != RadioTransmitPhase::Idle && p != RadioTransmitPhase::Failed)) {
    return false;
  }
  if (!m.modem.set_transmit_profile(mode, fec)) return false;
  m.profile_mode.store(static_cast<std::uint8_t>(mode));
  m.profile_fec.store(static_cast<std::uint8_t>(fec));
  return true;
}

bool Hx48RadioRuntime::transmit_work_pending() const {
  const std::lock_guard lock(impl_->work_mutex);
  return !impl_->queued_frames.empty() || impl_->burst_ticket != 0;
}

// With an empty list any pending work counts. Only queued frames and the current burst are looked
// at; outcomes waiting to be read do not count.
bool Hx48RadioRuntime::transmit_work_pending_besides(std::span<const std::uint64_t> list) const {
  const auto& m = *impl_;
  const auto in = [&list](std::uint64_t t) { return std::find(list.begin(), list.end(), t) != list.end(); };
  const std::lock_guard lock(m.work_mutex);
  if (m.burst_ticket != 0 && !in(m.burst_ticket)) return true;
  return std::any_of(m.queued_frames.begin(), m.queued_frames.end(), [&](const auto& f) { return !in(f.ticket); });
}

bool Hx48RadioRuntime::transmit_work_pending_among(std::span<const std::uint64_t> list) const {
  const auto& m = *impl_;
  const auto in = [&list](std::uint64_t t) { return std::find(list.begin(), list.end(), t) != list.end(); };
  const std::lock_guard lock(m.work_mutex);
  if (m.burst_ticket != 0 && in(m.burst_ticket)) return true;
  return std::any_of(m.queued_frames.begin(), m.queued_frames.end(), [&](const auto& f) { return in(f.ticket); });
}

void Hx48RadioRuntime::set_render_request_seam_for_test(std::function<void()> seam) {
  const std::lock_guard lock(impl_->work_mutex);
  impl_->render_request_seam = std::move(seam);
}
void Hx48RadioRuntime::set_render_complete_seam_for_test(std::function<void()> seam) {
  const std::lock_guard lock(impl_->work_mutex);
  impl_->render_complete_seam = std::move(seam);
}

void Hx48RadioRuntime::set_transmit_turnaround(std::chrono::milliseconds v) {
  impl_->transmit_turnaround_ms.store(std::max<std::int64_t>(v.count(), 0));
}
std::chrono::milliseconds Hx48RadioRuntime::receive_turnaround() const {
  return Ms(impl_->receive_turnaround_ms.load());
}
void Hx48RadioRuntime::set_receive_turnaround(std::chrono::milliseconds v) {
  impl_->receive_turnaround_ms.store(std::max<std::int64_t>(v.count(), 0));
}
void Hx48RadioRuntime::set_ptt_tail(std::chrono::milliseconds v) {
  // A negative tail is ignored and the old value kept, unlike the turnaround setters, which clamp
  // it to 0.
  if (v.count() >= 0) impl_->ptt_tail_ms.store(v.count());
}
void Hx48RadioRuntime::set_transmit_start_permitted(bool permitted) { impl_->start_permitted = permitted; }

// Once the phase has left Idle there is no gate left to wait for, so the answer is true. Otherwise
// it covers the rendered burst and the turnaround times only, not a busy channel or the start
// permission, which tick checks itself.
bool Hx48RadioRuntime::start_gates_open(TimePoint now) const {
  const auto& m = *impl_;
  if (m.phase.load() != RadioTransmitPhase::Idle) return true;
  const std::lock_guard lock(m.work_mutex);
  return m.burstReadyLocked() && m.turnaroundsHold(now);
}

// Enabling is also the way out of Failed. Disabling while PTT is held becomes an emergency stop,
// which discards everything; disabling at rest keeps the queued frames for later, though new
// submissions are refused.
void Hx48RadioRuntime::set_transmit_enabled(bool enabled, TimePoint now) {
  auto& m = *impl_;
  if (enabled) {
    m.transmit_enabled = true;
    const std::lock_guard lock(m.phase_mutex);
    if (m.phase.load() == RadioTransmitPhase::Failed) m.queuePhaseLocked(RadioTransmitPhase::Idle);
    return;
  }
  if (radio_phase_holds_ptt(m.phase.load())) {
    emergency_stop(now);
    return;
  }
  m.transmit_enabled = false;
}

void Hx48RadioRuntime::emergency_stop(TimePoint now) { impl_->stopAll(now, false); }
void Hx48RadioRuntime::report_ptt_failure(TimePoint now) { impl_->stopAll(now, true); }
std::uint64_t Hx48RadioRuntime::ptt_failure_count() const { return impl_->ptt_failures.load(); }

void Hx48RadioRuntime::set_ptt_asserted(bool asserted, TimePoint now) {
  auto& m = *impl_;
  const auto p = m.phase.load();
  // Losing PTT between the lead and the end of the tail is a failure, not a normal release. The
  // caller should therefore let go of PTT only after the phase has returned to Idle.
  if (!asserted && (p == RadioTransmitPhase::PttLead || p == RadioTransmitPhase::Transmitting ||
                    p == RadioTransmitPhase::PttTail)) {
    report_ptt_failure(now);
    return;
  }
  m.ptt_is_asserted.store(asserted);
  const std::lock_guard lock(m.phase_mutex);
  m.advancePhaseLocked(now);
}

bool Hx48RadioRuntime::ptt_asserted() const { return impl_->ptt_is_asserted.load(); }

// Takes the number of samples the card has yet to play. The value is stored in any phase, since
// tick checks it again, but it is examined only while transmitting; a report of 0 after the last
// pull is what ends the burst.
void Hx48RadioRuntime::set_tx_output_backlog(std::uint64_t unplayed, TimePoint now) {
  auto& m = *impl_;
  m.output_backlog = unplayed;
  if (m.phase.load() == RadioTransmitPhase::Transmitting) {
    const std::lock_guard lock(m.phase_mutex);
    m.drainCheckLocked(now, true);
  }
}

bool Hx48RadioRuntime::tx_audio_pending() const {
  const auto& m = *impl_;
  if (m.phase.load() != RadioTransmitPhase::Transmitting) return false;
  const std::lock_guard lock(m.work_mutex);
  return !m.renderer_idle.load() || m.tx_read < m.tx_audio.size();
}

RadioTransmitPhase Hx48RadioRuntime::transmit_phase() const { return impl_->phase.load(); }

// Each counter is read on its own while the threads go on, so two of them may differ by work that
// was under way. The same holds for runtime_stats.
Hx48RadioRuntime::Counters Hx48RadioRuntime::counters() const {
  const auto& m = *impl_;
  Counters c;
  c.frames_submitted = m.frames_submitted.load();
  c.frames_rendered = m.frames_rendered.load();
  c.frames_discarded = m.frames_discarded.load();
  c.frames_refused = m.frames_refused.load();
  c.frames_transmitted = m.frames_transmitted.load();
  c.tx_samples_generated = m.tx_samples_generated.load();
  c.tx_samples_delivered = m.tx_samples_delivered.load();
  c.tx_fifo_starved_blocks = m.tx_fifo_starved_blocks.load();
  c.transmit_stalls = m.transmit_stalls.load();
  c.start_deferrals = m.start_deferrals.load();
  c.ptt_failures = m.ptt_failures.load();
  c.emergency_stops = m.emergency_stops.load();
  c.oversize_audio_blocks = m.oversize_audio_blocks.load();
  c.receive_discontinuities = m.receive_discontinuities.load();
  c.self_echo_samples_dropped = m.self_echo_samples_dropped.load();
  c.rx_ring_overflow_blocks = m.rx_ring_overflow_blocks.load();
  c.decode_count = m.decode_count.load();
  c.decode_max_us = m.decode_max_us.load();
  c.primary_attempts_dropped = m.primary_attempts_dropped.load();
  c.outcomes_dropped = m.outcomes_dropped.load();
  c.thread_faults = m.thread_faults.load();
  c.decode_idle_wakeups = m.decode_idle_wakeups.load();
  c.recovery_idle_wakeups = m.recovery_idle_wakeups.load();
  return c;
}

std::uint64_t Hx48RadioRuntime::recovery_jobs_pending() const { return impl_->sync.recovery_jobs_pending(); }

bool Hx48RadioRuntime::workers_settled() const {
  auto& m = *impl_;
  {
    const std::lock_guard lock(m.work_mutex);
    if (!m.rx_blocks.empty() || m.receiving || m.render_requested || m.discard_requested.load()) return false;
    if (!m.renderer_idle.load()) return false;
  }
  // The queue before the flag: a capture taken off the queue is in hand
  // until the flag drops.
  if (m.modem.hx48_receive_counters().decode_queue_depth != 0) return false;
  if (m.decode_busy.load()) return false;
  // Background recovery too: what it hands up then arrives in the same turn
  // of simulated time however loaded the machine is.
  return !m.recovery_busy.load() && m.sync.stats().body_queue_depth == 0;
}

// With inline workers this is where all their work is done, and the bound is not used. With
// threads it looks every 200 us, and a bound of 0 still gives one check before it fails.
bool Hx48RadioRuntime::settle(std::chrono::milliseconds bound) {
  if (impl_->opt.inline_workers) {
    impl_->runInline();
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!workers_settled()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

hx48::Hx48FrameSyncStats Hx48RadioRuntime::frame_sync_stats() const { return impl_->sync.stats(); }

hx48::Hx48ReceiveCounters Hx48RadioRuntime::receive_counters() const {
  auto c = impl_->modem.hx48_receive_counters();
  // Records this runtime dropped from its own two queues are added to the modem's count, so the
  // figure covers the whole way to the caller.
  c.dropped_attempt_records += impl_->primary_attempts_dropped.load() + impl_->recovery_attempts_dropped.load();
  return c;
}

ModemRuntimeStats Hx48RadioRuntime::modem_runtime_stats() const { return impl_->modem.runtime_stats(); }

Hx48RadioRuntimeStats Hx48RadioRuntime::runtime_stats() const {
  const auto& m = *impl_;
  Hx48RadioRuntimeStats r;
  r.receive_discontinuities = m.receive_discontinuities.load();
  r.receive_silence_passed_samples = m.rx_silence.passed();
  r.oversize_audio_blocks = m.oversize_audio_blocks.load();
  r.rx_ring_overflow_blocks = m.rx_ring_overflow_blocks.load();
  r.rx_ring_high_water_samples = m.rx_ring_high_water_samples.load();
  r.rx_ring_depth_samples = m.rx_ring_depth_samples.load();
  r.transmit_stalls = m.transmit_stalls.load();
  r.tx_fifo_starved_blocks = m.tx_fifo_starved_blocks.load();
  r.tx_samples_generated = m.tx_samples_generated.load();
  r.tx_samples_delivered = m.tx_samples_delivered.load();
  const auto f = m.sync.stats();
  r.candidates = f.candidates;
  r.headers_valid = f.headers_valid;
  r.bodies_queued = f.bodies_queued;
  r.bodies_completed = f.bodies_completed;
  r.bodies_dropped = f.bodies_dropped;
  r.max_body_queue_depth = f.max_body_queue_depth;
  r.body_queue_depth = f.body_queue_depth;
  r.recovery_jobs_pending = f.recovery_jobs_pending;
  r.body_queue_wait_us_total = static_cast<std::uint64_t>(f.body_queue_wait_seconds_total * 1e6);
  r.max_body_queue_wait_us = static_cast<std::uint64_t>(f.max_body_queue_wait_seconds * 1e6);
  r.max_body_job_us = f.max_body_job_us;
  r.p99_body_job_us = f.p99_body_job_us;
  r.max_scan_call_us = f.max_scan_call_us;
  r.scan_calls_over_budget = f.scan_calls_over_budget;
  r.max_backlog_samples = f.max_backlog_samples;
  r.ring_overrun_positions = f.ring_overrun_positions;
  r.unique_rf_frames = f.recovered_results;
  r.recovery_deliveries = f.recovery_deliveries;
  r.trellis_attempts = f.trellis_attempts;
  r.trellis_recovered = f.trellis_recovered;
  r.trellis_max_hyps = f.trellis_max_hyps;
  r.trellis_edges = f.trellis_edges;
  r.trellis_budget_exhausted = f.trellis_budget_exhausted;
  r.trellis_resource_limited = f.trellis_resource_limited;
  r.phase_soft_attempts = f.phase_soft_attempts;
  r.phase_soft_recovered = f.phase_soft_recovered;
  r.phase_soft_deadlines = f.phase_soft_deadlines;
  r.preamble_eq_attempts = f.preamble_eq_attempts;
  r.preamble_eq_recovered = f.preamble_eq_recovered;
  r.phase_fallback_deadlines = f.phase_fallback_deadlines;
  r.energy_bank_deadlines = f.energy_bank_deadlines;
  r.stale_results_discarded = f.stale_results_discarded;
  r.max_phase_soft_us = f.max_phase_soft_us;
  r.duplicates_of_primary = f.duplicates_of_primary;
  r.collision_candidates = f.collision_candidates;
  r.suppressed_in_payload = f.suppressed_in_payload;
  r.primary_duplicates_of_recovery = m.primary_duplicates_of_recovery.load();
  r.duplicates_of_delivered = m.duplicates_of_delivered.load();
  r.recovered_frames_dropped = m.recovered_frames_dropped.load();
  r.refused_primary_recovered_queued = m.refused_primary_recovered_queued.load();
  r.refused_primary_recovered_handed_up = m.refused_primary_recovered_handed_up.load();
  r.refused_primary_recovered_not_found = m.refused_primary_recovered_not_found.load();
  r.refused_primary_snr_measured = m.refused_primary_snr_measured.load();
  r.refused_primary_snr_above_range = m.refused_primary_snr_above_range.load();
  r.refused_primary_snr_unmeasured = m.refused_primary_snr_unmeasured.load();
  r.refused_primary_measurement_adopted = m.refused_primary_measurement_adopted.load();
  r.late_measurements_published = m.late_measurements_published.load();
  r.late_measurements_dropped = m.late_measurements_dropped.load();
  r.refused_primary_queued_already_measured = m.refused_primary_queued_already_measured.load();
  r.refused_primary_handed_up_already_measured = m.refused_primary_handed_up_already_measured.load();
  r.recovered_frames_handed_up = m.recovered_frames_handed_up.load();
  r.recovered_frames_handed_up_measured = m.recovered_frames_handed_up_measured.load();
  r.recovered_frames_handed_up_self_measured = m.recovered_frames_handed_up_self_measured.load();
  r.ptt_failures = m.ptt_failures.load();
  r.emergency_stops = m.emergency_stops.load();
  r.frames_discarded = m.frames_discarded.load();
  r.frames_refused = m.frames_refused.load();
  r.last_refused_ticket = m.last_refused_ticket.load();
  r.self_echo_samples_dropped = m.self_echo_samples_dropped.load();
  r.start_deferrals = m.start_deferrals.load();
  r.outcomes_past_bound = m.outcomes_past_bound.load();
  r.outcome_high_water = m.outcome_high_water.load();
  r.submissions_refused_for_room = m.submissions_refused_for_room.load();
  r.frames_submitted = m.frames_submitted.load();
  r.frames_rendered = m.frames_rendered.load();
  r.frames_transmitted = m.frames_transmitted.load();
  r.decode_count = m.decode_count.load();
  r.decode_last_us = m.decode_last_us.load();
  r.decode_max_us = m.decode_max_us.load();
  r.decode_total_us = m.decode_total_us.load();
  r.rx_ring_depth_at_decode_max_samples = m.rx_ring_depth_at_decode_max_samples.load();
  r.decode_us_at_ring_depth_max = m.decode_us_at_ring_depth_max.load();
  r.first_rx_ring_overflow_at = m.first_rx_ring_overflow_at.load();
  r.last_rx_ring_overflow_at = m.last_rx_ring_overflow_at.load();
  // The live buckets are copied to plain numbers first, so the percentile's total and its running
  // sum are taken from the same values.
  std::array<std::uint64_t, 16> buckets{};
  for (std::size_t k = 0; k < buckets.size(); ++k) buckets[k] = m.decode_histogram[k].load();
  r.decode_p95_us = hx48_decode_p95_us(buckets);
  return r;
}

// Goes past the limit of 64 that applies to measurements from the normal path.
void Hx48RadioRuntime::publish_late_measurement_for_test(const Hx48LateMeasurement& measurement) {
  const std::lock_guard lock(impl_->recovery_mutex);
  impl_->late_measurements.push_back(measurement);
  impl_->late_measurements_published.fetch_add(1);
}

void Hx48RadioRuntime::publish_recovery_delivery_for_test(const hx48::Hx48RecoveryDelivery& delivery) {
  // Takes the normal publishing path, but without the synchroniser's check that the delivery is
  // current, and with no evidence.
  impl_->publishRecovery(delivery, Hx48RecoveryAttemptEvidence{});
}

// Puts the event straight into the queue without publishing its identity. A primary twin is
// therefore not refused; it is polled first, and this copy is then dropped as already delivered.
void Hx48RadioRuntime::deliver_recovered_frame_for_test(FrameEvent event) {
  const std::lock_guard lock(impl_->recovery_mutex);
  impl_->recovered_frames.push_back(std::move(event));
}

}  // namespace tandrel
