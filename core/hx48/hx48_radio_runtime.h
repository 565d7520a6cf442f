#pragma once

// The HX48 waveform's engine between the sound card and the HX48 modem: it
// resamples both ways, decodes on threads of its own, renders whole bursts of
// queued frames and runs the transmit phases the engine hub follows when it
// keys the transmitter. It never reads a clock for its decisions: the hub
// passes the time in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/ax25/packet_buffer.h"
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

// One decode attempt for the receive-attempt log, with its capture positions
// translated back to device sample indices.
struct Hx48ReceiveAttemptRecord {
  hx48::Hx48ReceiveAttempt receive_attempt;
  std::uint64_t device_start_sample = 0;
  std::uint64_t device_open_sample = 0;
  std::uint64_t device_end_sample = 0;
  std::uint32_t device_sample_rate_hz = 0;
  bool device_positions_valid = false;
};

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
  ModemConfig modem{};
};

class Hx48RadioRuntime final : public IRadioRuntime, public IHx48FrameChannel {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Throws std::invalid_argument for impossible options (and the modem's own
  // texts for a bad modem configuration). Starts three threads last.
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
  };
  Counters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
