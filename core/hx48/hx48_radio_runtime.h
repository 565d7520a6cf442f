#pragma once

// The HX48 waveform's engine between the sound card and the HX48 modem: it
// resamples both ways, decodes on threads of its own, renders whole bursts of
// queued frames and runs the transmit phases the engine hub follows when it
// keys the transmitter. It never reads a clock for its decisions: the hub
// passes the time in.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/ax25/packet_buffer.h"
#include "core/hx48/hx48_frame_sync.h"
#include "core/hx48/hx48_modem.h"
#include "core/runtimes/radio_runtime.h"

namespace tandrel {

struct Hx48FrameOutcome {
  std::uint64_t ticket = 0;
  bool sent = false;
  // When sent: when each frame's first sample reached the air.
  std::vector<std::chrono::steady_clock::time_point> frame_times;
  // When sent: when each frame's last sample left the air, which is what a
  // peer's answer is timed from.
  std::vector<std::chrono::steady_clock::time_point> frame_end_times;
};

struct Hx48SubmissionDiagnostics {
  bool ticket_known = false;
  std::uint64_t ticket_frames_remaining = 0;
  bool ticket_failed = false;
  std::uint64_t burst_ticket = 0;
  std::uint64_t burst_frames = 0;
  std::uint64_t queued_frames = 0;
  std::uint64_t tickets_outstanding = 0;
  std::uint64_t outcomes_waiting = 0;
  RadioTransmitPhase phase = RadioTransmitPhase::Idle;
  bool channel_busy = false;
  bool renderer_idle = true;
  std::uint64_t tx_samples_waiting = 0;
  std::uint64_t outcomes_past_bound = 0;
  std::uint64_t outcome_high_water = 0;
  std::uint64_t submissions_refused_for_room = 0;
};

// The measurement of a frame that arrives after the frame was handed up.
struct Hx48LateMeasurement {
  std::uint64_t payload_hash = 0;
  std::uint64_t frame_end_sample = 0;
  double snr_db = 0.0;
  bool snr_valid = false;
  bool snr_above_range = false;
  std::uint64_t measurement_start_sample = 0;
  std::uint64_t measurement_end_sample = 0;
  std::uint32_t measurement_sample_rate_hz = 0;
};

// One frame as handed up: two match when the hashes are equal and the frame
// ends lie at most 240 samples (5 ms) apart.
struct Hx48DeliveredIdentity {
  std::uint64_t payload_hash = 0;
  std::uint64_t frame_end_sample = 0;
};

// What a background recovery run tried; all false and zero when absent.
struct Hx48RecoveryAttemptEvidence {
  bool present = false;
  bool preamble_eq_attempted = false;
  bool preamble_eq_used = false;
  double preamble_eq_fit = 0.0;
  double preamble_eq_seconds = 0.0;
  bool phase_fallback_deadline_exhausted = false;
  bool energy_bank_deadline_exhausted = false;
  bool phase_soft_attempted = false;
  bool phase_soft_deadline_exhausted = false;
  bool stream_cancelled = false;
};

// One decode attempt for the receive-attempt log, with its capture positions
// translated back to device sample indices.
struct Hx48ReceiveAttemptRecord {
  hx48::Hx48ReceiveAttempt receive_attempt;
  Hx48RecoveryAttemptEvidence evidence;
  std::uint64_t device_start_sample = 0;
  std::uint64_t device_open_sample = 0;
  std::uint64_t device_end_sample = 0;
  std::uint32_t device_sample_rate_hz = 0;
  bool device_positions_valid = false;
};

// The payload hash of a frame's bytes (at most 384 are hashed).
std::uint64_t hx48_payload_hash(std::span<const std::uint8_t> bytes);
bool hx48_primary_duplicates_recovery(const Hx48DeliveredIdentity& identity, std::uint64_t payload_hash,
                                      std::uint64_t frame_end_sample);
// Lends an unmeasured recovered frame the primary twin's measurement; false
// (and nothing changed) when the recovered frame measured itself.
bool hx48_adopt_primary_measurement(FrameEvent& recovered, const FrameEvent& primary);
// The late measurement a refused primary frame gives its twin handed up
// without one (the twin's hash and frame end); nothing when the primary
// measured nothing either.
std::optional<Hx48LateMeasurement> hx48_late_measurement(std::uint64_t payload_hash, std::uint64_t frame_end_sample,
                                                         const FrameEvent& primary);
// The frame event of a recovered delivery; nothing for other kinds or a
// payload above 384 bytes.
std::optional<FrameEvent> hx48_recovery_frame_event(const hx48::Hx48RecoveryDelivery& delivery);
Hx48RecoveryAttemptEvidence hx48_recovery_attempt_evidence(const hx48::Hx48RecoveryResult& result,
                                                           const hx48::Hx48RecoveryDelivery& delivery);

// The runtime's counters for diagnostics; names are the report's keys.
struct Hx48RadioRuntimeStats {
  std::uint64_t receive_discontinuities = 0;
  // Digital silence passed at rest instead of heard, 48 kHz samples.
  std::uint64_t receive_silence_passed_samples = 0;
  std::uint64_t oversize_audio_blocks = 0;
  std::uint64_t rx_ring_overflow_blocks = 0;
  std::uint64_t rx_ring_high_water_samples = 0;
  std::uint64_t rx_ring_depth_samples = 0;
  std::uint64_t transmit_stalls = 0;
  std::uint64_t tx_fifo_starved_blocks = 0;
  std::uint64_t tx_samples_generated = 0;
  std::uint64_t tx_samples_delivered = 0;
  // From the frame synchroniser.
  std::uint64_t candidates = 0;
  std::uint64_t headers_valid = 0;
  std::uint64_t bodies_queued = 0;
  std::uint64_t bodies_completed = 0;
  std::uint64_t bodies_dropped = 0;
  std::uint64_t max_body_queue_depth = 0;
  std::uint64_t body_queue_depth = 0;
  std::uint64_t recovery_jobs_pending = 0;
  std::uint64_t body_queue_wait_us_total = 0;
  std::uint64_t max_body_queue_wait_us = 0;
  std::uint64_t max_body_job_us = 0;
  std::uint64_t p99_body_job_us = 0;
  std::uint64_t max_scan_call_us = 0;
  std::uint64_t scan_calls_over_budget = 0;
  std::uint64_t max_backlog_samples = 0;
  std::uint64_t ring_overrun_positions = 0;
  std::uint64_t unique_rf_frames = 0;
  std::uint64_t recovery_deliveries = 0;
  std::uint64_t trellis_attempts = 0;
  std::uint64_t trellis_recovered = 0;
  std::uint64_t trellis_max_hyps = 0;
  std::uint64_t trellis_edges = 0;
  std::uint64_t trellis_budget_exhausted = 0;
  std::uint64_t trellis_resource_limited = 0;
  std::uint64_t phase_soft_attempts = 0;
  std::uint64_t phase_soft_recovered = 0;
  std::uint64_t phase_soft_deadlines = 0;
  std::uint64_t preamble_eq_attempts = 0;
  std::uint64_t preamble_eq_recovered = 0;
  std::uint64_t phase_fallback_deadlines = 0;
  std::uint64_t energy_bank_deadlines = 0;
  std::uint64_t stale_results_discarded = 0;
  std::uint64_t max_phase_soft_us = 0;
  std::uint64_t duplicates_of_primary = 0;
  std::uint64_t collision_candidates = 0;
  std::uint64_t suppressed_in_payload = 0;
  // Recovery delivery.
  std::uint64_t primary_duplicates_of_recovery = 0;
  std::uint64_t duplicates_of_delivered = 0;
  std::uint64_t recovered_frames_dropped = 0;
  std::uint64_t refused_primary_recovered_queued = 0;
  std::uint64_t refused_primary_recovered_handed_up = 0;
  std::uint64_t refused_primary_recovered_not_found = 0;
  std::uint64_t refused_primary_snr_measured = 0;
  std::uint64_t refused_primary_snr_above_range = 0;
  std::uint64_t refused_primary_snr_unmeasured = 0;
  std::uint64_t refused_primary_measurement_adopted = 0;
  std::uint64_t late_measurements_published = 0;
  std::uint64_t late_measurements_dropped = 0;
  std::uint64_t refused_primary_queued_already_measured = 0;
  std::uint64_t refused_primary_handed_up_already_measured = 0;
  std::uint64_t recovered_frames_handed_up = 0;
  std::uint64_t recovered_frames_handed_up_measured = 0;
  std::uint64_t recovered_frames_handed_up_self_measured = 0;
  // Transmit.
  std::uint64_t ptt_failures = 0;
  std::uint64_t emergency_stops = 0;
  std::uint64_t frames_discarded = 0;
  std::uint64_t frames_refused = 0;
  std::uint64_t last_refused_ticket = 0;
  std::uint64_t self_echo_samples_dropped = 0;
  std::uint64_t start_deferrals = 0;
  std::uint64_t outcomes_past_bound = 0;
  std::uint64_t outcome_high_water = 0;
  std::uint64_t submissions_refused_for_room = 0;
  std::uint64_t frames_submitted = 0;
  std::uint64_t frames_rendered = 0;
  std::uint64_t frames_transmitted = 0;
  // Primary decoding.
  std::uint64_t decode_count = 0;
  std::uint64_t decode_last_us = 0;
  std::uint64_t decode_max_us = 0;
  std::uint64_t decode_total_us = 0;
  std::uint64_t rx_ring_depth_at_decode_max_samples = 0;
  std::uint64_t decode_us_at_ring_depth_max = 0;
  std::uint64_t first_rx_ring_overflow_at = 0;  // ms since the Unix epoch; 0 = none
  std::uint64_t last_rx_ring_overflow_at = 0;
  std::uint64_t decode_p95_us = 0;
};

// The p95 decode time: the upper edge of the 16-bucket histogram's bucket at
// which 95 % of the decodes (rounded up) are reached; 0 without decodes.
std::uint64_t hx48_decode_p95_us(const std::array<std::uint64_t, 16>& buckets);

// What the HX48 service session sends and receives through.
class IHx48FrameChannel {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~IHx48FrameChannel() = default;
  // 0 means refused.
  virtual std::uint64_t submit_frame(PacketView frame) = 0;
  virtual std::uint64_t submit_frames(std::span<const PacketView> frames) = 0;
  virtual std::uint64_t submit_frame_at(PacketView frame, Hx48ChannelProfile) { return submit_frame(frame); }
  virtual std::uint64_t submit_frames_at(std::span<const PacketView> frames, Hx48ChannelProfile) {
    return submit_frames(frames);
  }
  virtual std::optional<Hx48FrameOutcome> poll_frame_outcome() = 0;
  virtual bool cancel_ticket(std::uint64_t ticket) = 0;
  virtual std::uint64_t transmit_queue_room() const = 0;
  virtual std::optional<FrameEvent> poll_frame_event() = 0;
  virtual std::optional<Hx48LateMeasurement> poll_late_measurement() = 0;
  virtual bool transmitting() const = 0;
  virtual bool channel_busy() const = 0;
  virtual std::optional<TimePoint> rx_sample_on_air(std::uint64_t index_48k) const = 0;
  virtual Hx48SubmissionDiagnostics submission_diagnostics(std::uint64_t ticket) const = 0;
  virtual Hx48ChannelProfile channel_profile() const = 0;
  virtual std::chrono::milliseconds transmit_turnaround() const = 0;
  virtual std::chrono::milliseconds ptt_lead() const = 0;
  virtual std::chrono::milliseconds audio_lead() const = 0;
};

struct Hx48RadioRuntimeOptions {
  std::uint32_t device_sample_rate_hz = 0;
  std::uint64_t max_audio_block = 4096;
  std::chrono::milliseconds ptt_lead{100};
  std::chrono::milliseconds ptt_tail{100};
  // No turnaround unless the builder sets one.
  std::chrono::milliseconds transmit_turnaround{0};
  std::chrono::milliseconds receive_turnaround{0};
  std::chrono::milliseconds receive_holdoff{250};
  float tx_gain = 1.0f;
  std::uint32_t audio_lead_ms = 0;
  std::int64_t receive_backlog_seconds = 10;
  std::uint64_t transmit_queue_frames = 8;
  bool realtime_recovery = true;
  // No threads: the worker's, the decoder's and the recovery's work runs on
  // the caller's thread in settle(), in one order, so that a run is the same
  // every time (fuzzing; tests on a simulated clock). Nothing is received,
  // decoded or rendered between settle() calls.
  bool inline_workers = false;
  // Recovery's stages stop on the wall clock (the frame sync's budgets).
  // Off, each runs to the end of its own bounded tries, so what a run
  // recovers does not depend on the machine's speed or load (fuzzing).
  bool recovery_wall_budgets = true;
  ModemConfig modem{};
};

class Hx48RadioRuntime final : public IRadioRuntime, public IHx48FrameChannel {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Throws std::invalid_argument for impossible options (and the modem's own
  // texts for a bad modem configuration). Starts three threads last
  // (none with inline workers).
  explicit Hx48RadioRuntime(const Hx48RadioRuntimeOptions& options);
  ~Hx48RadioRuntime() override;
  Hx48RadioRuntime(const Hx48RadioRuntime&) = delete;
  Hx48RadioRuntime& operator=(const Hx48RadioRuntime&) = delete;

  // IRadioRuntime.
  void push_rx_audio(const float* samples, std::size_t count, TimePoint now) override;
  std::size_t pull_tx_audio(float* out, std::size_t count, TimePoint now) override;
  void tick(TimePoint now) override;
  bool transmitting() const override;
  bool tuning() const override { return false; }
  void end_tune() override {}
  void set_tx_gain(float gain) override;
  std::optional<RadioRuntimeEvent> poll_event() override;

  // IHx48FrameChannel.
  std::optional<TimePoint> rx_sample_on_air(std::uint64_t index_48k) const override;
  std::chrono::milliseconds transmit_turnaround() const override;
  std::chrono::milliseconds ptt_lead() const override;
  std::chrono::milliseconds audio_lead() const override;
  Hx48ChannelProfile channel_profile() const override;
  bool channel_busy() const override;
  std::uint64_t submit_frame(PacketView frame) override;
  std::uint64_t submit_frames(std::span<const PacketView> frames) override;
  std::uint64_t submit_frame_at(PacketView frame, Hx48ChannelProfile profile) override;
  std::uint64_t submit_frames_at(std::span<const PacketView> frames, Hx48ChannelProfile profile) override;
  std::optional<Hx48FrameOutcome> poll_frame_outcome() override;
  bool cancel_ticket(std::uint64_t ticket) override;
  std::uint64_t transmit_queue_room() const override;
  Hx48SubmissionDiagnostics submission_diagnostics(std::uint64_t ticket) const override;
  std::optional<FrameEvent> poll_frame_event() override;
  std::optional<Hx48LateMeasurement> poll_late_measurement() override;

  // Receive path.
  void push_rx_audio_indexed(const float* samples, std::size_t count, std::uint64_t first_index, TimePoint now);
  void reset_rx_continuity(AudioFaultReason reason);
  hx48::Hx48Diagnostics latest_diagnostics() const;
  std::optional<Hx48ReceiveAttemptRecord> poll_receive_attempt();
  const ModemConfig& modem_config() const;
  std::optional<ModemEvent> poll_modem_status_event();
  bool packet_signal_active() const;

  // Transmit queue.
  bool set_transmit_profile(Hx48Mode mode, Hx48Fec fec);
  bool transmit_work_pending() const;
  bool transmit_work_pending_besides(std::span<const std::uint64_t> tickets) const;
  bool transmit_work_pending_among(std::span<const std::uint64_t> tickets) const;
  void set_render_request_seam_for_test(std::function<void()> seam);
  void set_render_complete_seam_for_test(std::function<void()> seam);

  // Transmit phases and PTT.
  void set_transmit_turnaround(std::chrono::milliseconds value);
  std::chrono::milliseconds receive_turnaround() const;
  void set_receive_turnaround(std::chrono::milliseconds value);
  void set_ptt_tail(std::chrono::milliseconds value);
  void set_transmit_start_permitted(bool permitted);
  bool start_gates_open(TimePoint now) const;
  void set_transmit_enabled(bool enabled, TimePoint now);
  void emergency_stop(TimePoint now);
  void report_ptt_failure(TimePoint now);
  std::uint64_t ptt_failure_count() const;
  void set_ptt_asserted(bool asserted, TimePoint now);
  bool ptt_asserted() const;
  void set_tx_output_backlog(std::uint64_t unplayed_samples, TimePoint now);
  bool tx_audio_pending() const;
  RadioTransmitPhase transmit_phase() const;
  float tx_gain() const;

  // Background recovery and statistics.
  std::uint64_t recovery_jobs_pending() const;
  // True when the worker has taken every block of audio pushed so far, no
  // burst is being rendered, the decoder holds no capture and no recovery
  // job waits or runs: what a caller on a simulated clock waits for before
  // it moves the clock on.
  bool workers_settled() const;
  // Until workers_settled(): with inline workers their work is run here;
  // with threads this waits for them, at most `bound` of wall time (false
  // when that passes first).
  bool settle(std::chrono::milliseconds bound = std::chrono::seconds(10));
  Hx48RadioRuntimeStats runtime_stats() const;
  hx48::Hx48FrameSyncStats frame_sync_stats() const;
  hx48::Hx48ReceiveCounters receive_counters() const;
  ModemRuntimeStats modem_runtime_stats() const;
  void publish_late_measurement_for_test(const Hx48LateMeasurement& measurement);
  void publish_recovery_delivery_for_test(const hx48::Hx48RecoveryDelivery& delivery);
  void deliver_recovered_frame_for_test(FrameEvent event);

  // A few of the runtime's counters, for tests and the hub's diagnostics.
  struct Counters {
    std::uint64_t frames_submitted = 0;
    std::uint64_t frames_rendered = 0;
    std::uint64_t frames_discarded = 0;
    std::uint64_t frames_refused = 0;
    std::uint64_t frames_transmitted = 0;
    std::uint64_t tx_samples_generated = 0;
    std::uint64_t tx_samples_delivered = 0;
    std::uint64_t tx_fifo_starved_blocks = 0;
    std::uint64_t transmit_stalls = 0;
    std::uint64_t start_deferrals = 0;
    std::uint64_t ptt_failures = 0;
    std::uint64_t emergency_stops = 0;
    std::uint64_t oversize_audio_blocks = 0;
    std::uint64_t receive_discontinuities = 0;
    std::uint64_t self_echo_samples_dropped = 0;
    std::uint64_t rx_ring_overflow_blocks = 0;
    std::uint64_t decode_count = 0;
    std::uint64_t decode_max_us = 0;
    std::uint64_t primary_attempts_dropped = 0;
    std::uint64_t outcomes_dropped = 0;
    std::uint64_t thread_faults = 0;
    // Times the decode and recovery threads woke from waiting for work.
    std::uint64_t decode_idle_wakeups = 0;
    std::uint64_t recovery_idle_wakeups = 0;
  };
  Counters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
