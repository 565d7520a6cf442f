#pragma once

// The common interface of every modem (FSQ, AFSK1200, HX48) with its one
// configuration record, its events and its statistics record.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ax25/modem_audio.h"
#include "core/ax25/packet_buffer.h"
#include "core/fsq/fsq_speed.h"
#include "core/fsq/signal_metrics.h"
#include "core/hx48/hx48_mode.h"

namespace tandrel {

enum class ModemKind : std::uint32_t {
  fsq = 0,
  ax1200 = 1,
  hx48 = 2,
};

// One record configures all three modems; each copies it whole and reads the
// fields of its own waveform.
struct ModemConfig {
  std::uint32_t input_sample_rate = 48000;
  std::uint32_t internal_sample_rate = 0;
  // FSQ: the rate of the receive audio, when it is lower than the rate the
  // modem renders at (the tones span a few hundred hertz, so the bank needs
  // far fewer samples than the transmitter); 0: internal_sample_rate.
  std::uint32_t receive_sample_rate = 0;
  Speed fsq_speed = Speed::baud3;
  std::uint32_t fast_multiplier = 1;
  bool adaptive_rx_conditioning = true;
  double rx_emphasis_slope_db_per_octave = 0.0;
  double center_frequency_hz = 1500.0;
  double passband_low_hz = 0.0;
  double passband_high_hz = 0.0;
  // FSQ occupancy squelch; the AFSK modem only bounds it to -40..40.
  double squelch_db = 0.0;
  bool afc_enabled = true;
  bool diagnostics_enabled = false;
  ModemKind kind = ModemKind::fsq;
  double afsk_mark_hz = 1200.0;
  double afsk_space_hz = 2200.0;
  std::uint32_t afsk_baud = 1200;
  std::uint32_t tx_delay_ms = 300;
  std::uint32_t tx_tail_ms = 50;
  float tx_gain = 0.8f;
  // 1: the radio's audio path is emphasised; enables the receive high-pass
  // and the transmit tone balance.
  std::uint32_t afsk_emphasis_mode = 0;
  bool afsk_tx_tone_balance = false;
  bool afsk_rx_preemphasis = true;
  // The conditioning bank (48000 Hz only) and its two recovery paths.
  bool afsk_multi_branch_rx = true;
  bool afsk_phase_grid_branch = true;
  float afsk_rx_preemphasis_coefficient = 0.72f;
  float afsk_tx_tone_balance_gain = 0.82f;
  // Carrier detector; the receive profile writes these five.
  std::uint32_t dcd_attack_ms = 4;
  std::uint32_t dcd_hang_ms = 180;
  float dcd_open_threshold = 0.18f;
  float dcd_close_threshold = 0.10f;
  double dcd_open_margin_db = 0.0;
  bool afsk_tracking_branch = true;
  Hx48Mode hx48_mode = Hx48Mode{6};
  Hx48Fec hx48_fec = Hx48Fec{0};
  std::uint8_t hx48_acquisition = 0;
  float hx48_tx_amplitude = 0.8f;
  bool hx48_adaptive_rx_equalization = true;
  double hx48_dcd_open_margin_db = 0.0;
};

enum class ModemEventType : std::uint32_t {
  reception_started = 1,
  reception_ended = 2,
  channel_busy = 3,
  signal_state = 4,
  receive_discontinuity = 5,
  transmit_aborted = 6,
  diagnostic = 7,
  tone_note = 8,
};

// The receiver observation of a tone-note event; zero in every other event.
struct ReceptionMetadata {
  std::uint32_t kind = 0;
  std::uint32_t rereference_count = 0;
  std::uint32_t hop_count = 0;
  double cadence_hops = 0.0;
};

struct ModemEvent {
  static constexpr std::size_t kMaxTextBytes = 8192;

  ModemEventType type = ModemEventType::diagnostic;
  std::chrono::steady_clock::time_point steady_time{};
  std::chrono::system_clock::time_point wall_time{};
  std::string text;
  SignalMetrics metrics{};
  ReceptionMetadata reception{};
  // The modem's event counter, shared with its frame events.
  std::uint64_t sequence = 0;
  // Receive generation (epoch): raised at every receive reset or reconfiguration.
  std::uint64_t generation = 0;
  AudioFaultReason fault = AudioFaultReason::None;
  // The new state of a reception-start/end or channel-busy event.
  bool state = false;
};

// Fourteen counters and two flags; each frame modem says what its slots count.
struct ModemRuntimeStats {
  std::uint64_t frames_decoded = 0;
  std::uint64_t captures_rejected = 0;
  std::uint64_t frames_salvaged = 0;
  std::uint64_t frames_rescued = 0;
  std::uint64_t frame_queue_drops = 0;
  std::uint64_t rejected_queue_drops = 0;
  std::uint64_t event_queue_drops = 0;
  std::uint64_t diagnostic_queue_drops = 0;
  std::uint64_t receive_discontinuities = 0;
  std::uint64_t transmit_discontinuities = 0;
  std::uint64_t sample_rate_mismatches = 0;
  std::uint64_t epoch = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t snapshot_generation = 0;
  bool channel_busy = false;
  bool packet_signal_active = false;
};

// A host owns one modem and calls it from one thread: feed received audio,
// drain poll_event (and poll_frame_event), hand over text or a frame and pull
// transmit audio until transmit_complete.
class Modem {
 public:
  virtual ~Modem() = default;

  virtual const ModemConfig& config() const = 0;
  virtual void reconfigure(const ModemConfig& config) = 0;
  virtual void reset_receive() = 0;
  virtual void reset_transmit() = 0;
  virtual void process_receive_audio(AudioFrameView audio) = 0;
  virtual std::optional<ModemEvent> poll_event() = 0;
  virtual std::optional<FrameEvent> poll_frame_event() { return std::nullopt; }
  virtual ModemRuntimeStats runtime_stats() const { return ModemRuntimeStats{}; }
  // runtime_stats().frame_queue_drops alone, for a caller that asks at every
  // turn; a modem whose statistics cost more answers it by itself.
  virtual std::uint64_t frame_queue_drops() const { return runtime_stats().frame_queue_drops; }
  virtual bool channel_busy() const { return false; }
  virtual bool packet_signal_active() const { return false; }
  virtual void begin_transmit(std::string_view text) = 0;
  virtual bool supports_binary_frames() const { return false; }
  virtual bool begin_transmit_frame(PacketView) { return false; }
  // Returns the samples written that carry signal; the rest of the block is silence.
  virtual std::size_t render_transmit_audio(MutableAudioFrameView audio) = 0;
  virtual bool transmit_complete() const = 0;

 protected:
  Modem() = default;
  Modem(const Modem&) = default;
  Modem(Modem&&) = default;
  Modem& operator=(const Modem&) = default;
  Modem& operator=(Modem&&) = default;
};

}  // namespace tandrel
