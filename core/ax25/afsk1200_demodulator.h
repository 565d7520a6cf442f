#pragma once

// One AFSK1200 demodulator: tone correlators, carrier detector, bit clock,
// NRZI and HDLC deframing, bounded event queues, and (in the main one) the
// transmitter. The modem runs it as its main receive path and, inside the
// conditioning bank, on filtered copies of the audio. Private to the modem.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "core/ax25/modem_audio.h"
#include "core/fsq/modem.h"
#include "core/station/no_fuzz_coverage.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELDRIN_AFSK_AVX2_PATH 1
// The receive loops are compiled twice, the second time for processors with
// AVX2 and the bit instructions that come with it (BMI1, BMI2, POPCNT), but
// no fused multiply-add: every rounding stays as in the plain form.
#define KELDRIN_AFSK_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#else
#define KELDRIN_AFSK_AVX2_PATH 0
#endif

namespace tandrel::ax1200::detail {

// Four doubles side by side (the four mixer products of a sample), and a
// lane mask of the same width: one instruction in the AVX2 forms, two in the
// plain ones, every lane rounded as its scalar operation would be.
using Lanes4 = double __attribute__((vector_size(32)));
using LaneMask4 = std::int64_t __attribute__((vector_size(32)));

// Whether the processor has AVX2 and the bit instructions of the AVX2 forms.
bool cpu_has_avx2();
// Whether receivers built from now on run their AVX2 forms: the processor
// has them and `prefer_plain_kernels` was not asked for. Both forms give bit
// for bit the same results; tests compare them.
bool avx2_kernels();
void prefer_plain_kernels(bool plain);

enum class DemodRole : std::uint8_t {
  main,             // receive path RAW; also the transmitter
  filtered_branch,  // fed a filtered copy; no phase learner, bounded busy time
  recovery,         // frame sink of a recovery path
};

// Single-producer, single-consumer ring that keeps one slot empty.
template <typename T, std::size_t N>
class EventRing {
 public:
  bool push(const T& value) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t next = (head + 1) % N;
    if (next == tail_.load(std::memory_order_acquire)) return false;
    slots_[head] = value;
    head_.store(next, std::memory_order_release);
    return true;
  }
  T* front() {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[tail];
  }
  void pop() {
    tail_.store((tail_.load(std::memory_order_relaxed) + 1) % N, std::memory_order_release);
  }
  void clear() { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  std::array<T, N> slots_{};
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

// Second-order section, direct form I; Butterworth (Q 0.7071) unless told.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  void design(bool highpass, double cutoff_hz, double rate_hz, double q = 0.7071);
  // Amplitude response at a frequency.
  double gain_at(double hz, double rate_hz) const;
  KELDRIN_NO_FUZZ_COVERAGE double step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Mark and space phasors (mark re, im, space re, im), renormalised every
// 65536 steps.
struct TonePair {
  Lanes4 phasor = {1, 0, 1, 0};
  // A step multiplies each phasor by its step: (re, im) (c, s) is
  // (re c - im s, re s + im c), as re (c, s) + im (-s, c), lane by lane
  // (minus a product is the product of the negated step, exactly).
  Lanes4 step_re = {1, 0, 1, 0};
  Lanes4 step_im = {0, 1, 0, 1};
  std::uint32_t renorm = 0;

  void set_steps(double mark_hz, double space_hz, double rate) {
    const double mc = std::cos(2 * std::numbers::pi * mark_hz / rate);
    const double ms = std::sin(2 * std::numbers::pi * mark_hz / rate);
    const double sc = std::cos(2 * std::numbers::pi * space_hz / rate);
    const double ss = std::sin(2 * std::numbers::pi * space_hz / rate);
    step_re = Lanes4{mc, ms, sc, ss};
    step_im = Lanes4{-ms, mc, -ss, sc};
  }
  void restart() {
    phasor = Lanes4{1, 0, 1, 0};
    renorm = 0;
  }
  [[gnu::always_inline]] void rotate() {
    const Lanes4 re = {phasor[0], phasor[0], phasor[2], phasor[2]};
    const Lanes4 im = {phasor[1], phasor[1], phasor[3], phasor[3]};
    phasor = re * step_re + im * step_im;
    if (++renorm >= 65536) {
      renorm = 0;
      const double ml = std::hypot(phasor[0], phasor[1]);
      const double sl = std::hypot(phasor[2], phasor[3]);
      phasor = phasor / Lanes4{ml, ml, sl, sl};
    }
  }
};

// Receive-mask bits the main demodulator writes per sample for the recovery paths.
inline constexpr std::uint8_t kMaskCarrierBusy = 0x01;
inline constexpr std::uint8_t kMaskBelowFloor = 0x02;
inline constexpr std::uint8_t kMaskPowerMeasurable = 0x04;
inline constexpr std::uint8_t kMaskTrackLocked = 0x08;

// The configuration check of the modem; samples_per_bit is set when valid.
bool afsk_config_valid(const ModemConfig& config, std::uint32_t* samples_per_bit);

// Unstuffs raw HDLC bits into octets (least significant bit first).
struct UnstuffResult {
  std::size_t data_bits = 0;
  bool aborted = false;
  bool overlong = false;
};
inline constexpr std::size_t kMaxDataBits = 3088;
inline constexpr std::size_t kMaxCaptureOctets = kMaxDataBits / 8;
UnstuffResult unstuff_bits(const std::uint8_t* bits, std::size_t count,
                           std::array<std::uint8_t, kMaxCaptureOctets + 1>& octets);
// Unstuffing from bit `from` on, after a run of `ones` ones, carrying on
// from `r`; octets are written only when there are any.
template <typename BitAt>
UnstuffResult unstuff_from(BitAt bit_at, std::size_t from, std::size_t count, std::uint32_t ones, UnstuffResult r,
                           std::uint8_t* octets) {
  for (std::size_t i = from; i < count; ++i) {
    const bool bit = bit_at(i);
    if (bit) {
      if (++ones >= 6) {
        r.aborted = true;
        return r;
      }
    } else {
      const bool stuffed = ones == 5;
      ones = 0;
      if (stuffed) continue;
    }
    if (r.data_bits >= kMaxDataBits) {
      r.overlong = true;
      return r;
    }
    if (octets != nullptr && bit) octets[r.data_bits / 8] |= static_cast<std::uint8_t>(1u << (r.data_bits % 8));
    ++r.data_bits;
  }
  return r;
}
// The same on bits read through `bit_at(i)`, for captures stored packed.
template <typename BitAt>
UnstuffResult unstuff_with(BitAt bit_at, std::size_t count, std::array<std::uint8_t, kMaxCaptureOctets + 1>& octets) {
  octets.fill(0);
  return unstuff_from(bit_at, 0, count, 0, UnstuffResult{}, octets.data());
}

// Unstuffing 32 bits at a time from `chunk(c)` (bits 32c to 32c + 31, least
// significant first; bits past `count` are ignored), by masks: bit by bit it
// is a branch per bit, which noise makes unpredictable. Gives what
// unstuff_with gives, and with `octets` its octets too. Inline, so that it
// is compiled in the caller's form (the AVX2 form counts bits in one
// instruction).
template <typename Chunk32>
[[gnu::always_inline]] inline UnstuffResult unstuff_chunked(Chunk32 chunk, std::size_t count,
                                                            std::array<std::uint8_t, kMaxCaptureOctets + 1>* octets) {
  if (octets != nullptr) octets->fill(0);
  UnstuffResult r;
  std::uint32_t ones = 0;  // run of ones before the chunk, at most 5
  // Data bits not yet written out, least significant first.
  std::uint64_t pending = 0;
  unsigned pending_bits = 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < count; i += 32) {
    const auto n = static_cast<unsigned>(std::min<std::size_t>(32, count - i));
    const std::uint64_t valid = (std::uint64_t{1} << n) - 1;
    const std::uint64_t bits = static_cast<std::uint64_t>(chunk(i / 32)) & valid;
    // The run carried in sits in the six bits below the chunk.
    const std::uint64_t ext = (bits << 6) | (((std::uint64_t{1} << ones) - 1) << (6 - ones));
    std::uint64_t five = ext << 1;  // bit p: the five bits before p are ones
    for (unsigned k = 2; k <= 5; ++k) five &= ext << k;
    const std::uint64_t six = ((five & ext) >> 6) & valid;
    const std::uint64_t stuffed = ((five & ~ext) >> 6) & valid;
    // The bits before the first six ones (all of them without one): those
    // not stuffed are data bits, and the length limit comes at the first
    // data bit past it, before the abort.
    const std::uint64_t before = six != 0 ? (six & (0 - six)) - 1 : valid;
    auto kept = static_cast<unsigned>(std::popcount(before & ~stuffed));
    const bool overlong = r.data_bits + kept > kMaxDataBits;
    if (overlong) kept = static_cast<unsigned>(kMaxDataBits - r.data_bits);
    if (octets != nullptr) {
      // The stuffed zeros taken out from the top down, so that the places
      // of those below stay put.
      std::uint64_t data = bits & before;
      for (std::uint64_t s = stuffed & before; s != 0;) {
        const auto p = static_cast<unsigned>(63 - std::countl_zero(s));
        data = (data & ((std::uint64_t{1} << p) - 1)) | ((data >> (p + 1)) << p);
        s &= ~(std::uint64_t{1} << p);
      }
      pending |= (data & ((std::uint64_t{1} << kept) - 1)) << pending_bits;
      pending_bits += kept;
      for (; pending_bits >= 8; pending_bits -= 8, pending >>= 8)
        (*octets)[written++] = static_cast<std::uint8_t>(pending);
    }
    r.data_bits += kept;
    if (overlong) {
      r.overlong = true;
      break;
    }
    if (six != 0) {
      r.aborted = true;
      break;
    }
    const auto run = static_cast<unsigned>(std::countl_one(bits << (64 - n)));
    ones = run >= n ? ones + n : run;
  }
  if (octets != nullptr && pending_bits > 0) (*octets)[written] = static_cast<std::uint8_t>(pending);
  return r;
}

// The outcome alone (data bits, abort, overlong): most captures in noise
// abort within a few dozen bits, and only the rest need their octets.
template <typename Chunk32>
[[gnu::always_inline]] inline UnstuffResult unstuff_outcome(Chunk32 chunk, std::size_t count) {
  return unstuff_chunked(chunk, count, nullptr);
}

// True when the last two octets are the frame check sequence of the others
// and those decode as a UI frame.
bool fcs_matches(const std::uint8_t* octets, std::size_t count);

// A frame body (no check sequence) that is well-formed AX.25 beyond decoding
// as a UI frame. The paths that try many candidate bit patterns per frame
// deliver only these: a 16-bit check sequence passes about one random
// capture in 65536, and a search multiplies the captures it checks. Beyond
// the UI decoding (addresses of A-Z and 0-9 padded with spaces and shifted
// left, the SSID bytes' reserved bits and extension bits in place, 2 to 10
// addresses, a UI control): the digipeaters' repeated flags in a leading run,
// a protocol identifier AX.25 defines, and an information field that fits its
// kind: under "no layer 3" either the station's own binary envelopes, by
// their magic, or text (printable ASCII, tab, line ends, the control
// characters 0x1C to 0x1F and DEL that position reports carry, well-formed
// UTF-8).
bool well_formed_frame(const std::uint8_t* octets, std::size_t count);
// fcs_matches with the body also well_formed_frame.
bool fcs_matches_well_formed(const std::uint8_t* octets, std::size_t count);

class Demodulator {
 public:
  static constexpr std::size_t kRawBits = 6144;
  static constexpr std::size_t kTxBits = 8192;
  static constexpr std::size_t kMaxSamplesPerBit = 40;

  Demodulator(const ModemConfig& config, DemodRole role);
  Demodulator(const Demodulator&) = delete;
  Demodulator& operator=(const Demodulator&) = delete;

  // Copies and checks the configuration; the caller resets the receiver after.
  void set_config(const ModemConfig& config);
  // A receiver with no conditioning bank beside it takes its bits from a
  // second, band-limited correlator pair: one pair over a bit lets in noise
  // from far outside the tones; in the bank the filtered branches cover that.
  void set_solo_band_limit(bool on);
  bool solo_band_limit() const { return solo_band_; }
  const ModemConfig& config() const { return config_; }
  bool valid() const { return valid_; }
  std::uint32_t samples_per_bit() const { return spb_; }
  double open_ratio() const { return open_ratio_; }
  DemodRole role() const { return role_; }

  // Continuity check and demodulation of one block. With a mask, one byte per
  // sample is written (main demodulator feeding the recovery paths).
  void feed(AudioFrameView audio, std::uint8_t* mask = nullptr);

  // Full receive restart under the exclusive lock: new epoch, queues emptied,
  // carrier or packet signal ended with their events, state reset, published.
  void restart_receive();
  // reconfigure: the same as restart_receive with a new configuration, and
  // the transmitter cleared. Queues the invalid-configuration note.
  void reconfigure(const ModemConfig& config);
  // At construction: reset, publish and note an invalid configuration.
  void start();

  // Queues a diagnostic note (only when diagnostics are on, or forced).
  void note(std::string_view text, bool force = false);

  // Queues of the host side. Stale epochs are skipped by the callers.
  EventRing<ModemEvent, 32>& events() { return events_; }
  EventRing<ModemEvent, 32>& diagnostics() { return diagnostics_; }
  EventRing<FrameEvent, 32>& frames() { return frames_; }
  EventRing<FrameEvent, 16>& rejected() { return rejected_; }
  std::shared_mutex& lock() { return lock_; }

  // Published state, readable from any thread.
  struct Snapshot {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    bool channel_busy = false;
    bool packet_signal_active = false;
  };
  Snapshot snapshot() const;
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t published_epoch() const { return pub_epoch_.load(std::memory_order_acquire); }
  std::uint64_t modem_sample() const { return modem_sample_; }
  void set_modem_sample(std::uint64_t value) { modem_sample_ = value; }
  std::uint64_t next_sequence();
  const SignalMetrics& metrics() {
    settle_metrics();
    return metrics_;
  }
  // The SNR readings this receiver made: the one under way and the one
  // before it (a flag ending a capture or the carrier's edge starts a new
  // one), each with the stream samples of the first and the last bit it was
  // measured on. A frame recovered behind this receiver takes the reading
  // made over it, where one was.
  struct SnrReading {
    double snr_db = 0.0;
    bool valid = false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  using SnrReadings = std::array<SnrReading, 2>;
  const SnrReadings& snr_readings() const { return snr_readings_; }
  void adopt_metrics(const SignalMetrics& m, const SnrReadings& readings) {
    metrics_ = m;
    snr_readings_ = readings;
    floor_db_pending_ = false;
    rms_pending_ = false;
  }
  // Notes the start of a piece fed sample by sample from outside (recovery).
  void begin_external_block(std::uint64_t first_index) {
    block_first_index_ = first_index;
    block_span_start_ = span_counter_;
  }
  // The counters past samples a recovery path left out, or went through
  // (it brings them up to a sample only where it reads them).
  void skip_counters(std::uint64_t samples) {
    span_counter_ += samples;
    modem_sample_ += samples;
  }
  // Past `samples` of the stream that this receiver is not to hear: it
  // starts afresh after them, without events, keeping its queues, its
  // epoch and the continuity of the stream (a filtered branch leaving out
  // audio another path delivered a frame from).
  void skip_audio(std::uint64_t samples);
  // The stream samples of a good frame this receiver queued, that carried
  // no other frame: from the flag its capture began at (or, without one, as
  // many bit times before its closing flag as it has bits) to the closing
  // flag. The last kFrameExtents frames, written and read on the receiving
  // thread.
  struct FrameExtent {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  static constexpr std::size_t kFrameExtents = 8;
  const std::array<FrameExtent, kFrameExtents>& frame_extents() const { return frame_extents_; }
  // Good frames queued since construction.
  std::uint64_t frames_queued() const { return frames_queued_; }
  // The stream sample the capture under way began at (the first of the
  // flags before it), from which this receiver may still queue a frame;
  // none while it collects nothing or its capture holds an abort (seven 1
  // bits), which no frame does.
  std::optional<std::uint64_t> open_capture_start() const {
    if (!collecting_ || !span_valid_ || capture_aborted_) return std::nullopt;
    return span_start_;
  }
  std::uint64_t span_counter() const { return span_counter_; }
  std::uint64_t current_stream_index() const;
  bool frame_sink_push(const FrameEvent& event);  // counts decoded or dropped

  void add_rescued() { frames_rescued_.fetch_add(1, std::memory_order_relaxed); }
  ModemRuntimeStats stats() const;
  // stats().frame_queue_drops, without the other counters and the snapshot.
  std::uint64_t frame_queue_drops() const { return frame_queue_drops_.load(std::memory_order_relaxed); }

  // Transmitter.
  bool begin_transmit_frame(PacketView frame);
  std::size_t render(MutableAudioFrameView audio);
  void reset_transmit();
  bool transmit_active() const { return tx_active_; }

 private:
  struct LearnerState {
    double prev_w = 0.0;
    bool prev_known = false;
    double last_crossing = 0.0;
    bool armed = false;
    bool high = false;
    std::array<double, 2> reference{};
    std::array<double, 2> mean_cos{};
    std::array<double, 2> mean_sin{};
    // Mean length of the two mean phasors, kept with the means (they change
    // only at a crossing; the detector reads it on every busy sample).
    double coherence = 0.0;
    std::int64_t since_update = -1;
  };

  void begin_restart();
  void note_if_invalid();
  void reset_receive_state();
  void recompute_steps();
  void design_solo_band();
  // The sample loop of a block, in both forms (avx2_kernels).
  void demodulate_block(const float* samples, std::size_t count, std::uint8_t* mask);
#if KELDRIN_AFSK_AVX2_PATH
  KELDRIN_AFSK_AVX2_TARGET void demodulate_block_avx2(const float* samples, std::size_t count, std::uint8_t* mask);
#endif
  [[gnu::always_inline]] inline void demodulate_all(const float* samples, std::size_t count, std::uint8_t* mask);
  // The carrier detector's running means, held in a local through a block's
  // samples: as members each sample's update waited on the store of the one
  // before. Only the sample loop reads them; `carried_` gets them back when
  // the block ends.
  struct Carried {
    double fast = 0.0, slow = 0.0, slow_sq = 0.0, tone_w = 0.0, tone_v = 0.0, peak = 0.0;
  };
  // These run on every sample; kept inside the sample loop.
  // Returns the sample's receive mask when `masked` (else 0).
  [[gnu::always_inline]] inline std::uint8_t demodulate(double x, bool masked, Carried& run);
  [[gnu::always_inline]] inline void learner_step(double w);
  [[gnu::always_inline]] inline void carrier_step(double x, double e_mark, double e_space, double w,
                                                  Carried& run);
  void set_channel_busy(bool busy);
  void set_packet_signal_active(bool active);
  void bit_decision(double w);
  void hdlc_bit(bool bit);
  void finish_capture(std::size_t raw_count);
  void salvage();
  void queue_state_event(ModemEventType type, bool state, AudioFaultReason fault = AudioFaultReason::None);
  void queue_rejected(const std::uint8_t* octets, std::size_t count, bool fcs_ok, bool ax25_ok,
                      bool no_closing_flag);
  void queue_frame(const std::uint8_t* octets, std::size_t count_with_fcs);
  void fill_span(FrameEvent& event) const;
  void clear_busy_counters();
  void end_carrier_and_signal();
  void publish();
  void receive_fault(AudioFaultReason reason);
  void clear_measurements();
  // The square root of the noise floor, which holds while the carrier is busy.
  double floor_y_root() {
    if (floor_y_ != floor_root_of_) {
      floor_root_of_ = floor_y_;
      floor_root_ = std::sqrt(floor_y_);
    }
    return floor_root_;
  }
  // The idle noise floor in dB and the level are written on every sample but
  // read only with an event: the logarithm and the root wait for a reader.
  void settle_metrics() {
    if (rms_pending_) {
      metrics_.rms_level = std::sqrt(power_o_);
      rms_pending_ = false;
    }
    if (!floor_db_pending_) return;
    metrics_.noise_floor_db = 10.0 * std::log10(floor_db_source_);
    floor_db_pending_ = false;
  }

  ModemConfig config_{};
  DemodRole role_;
  bool avx2_ = false;
  bool valid_ = false;
  std::uint32_t spb_ = 40;
  double rate_ = 48000.0;
  double open_ratio_ = 3.0;
  std::size_t attack_len_ = 1;
  std::size_t hang_len_ = 1;
  std::size_t warmup_len_ = 1;
  std::uint64_t branch_limit_ = 0;
  std::uint64_t freeze_budget_ = 0;
  // Derived from the configuration once.
  bool rx_highpass_ = false;
  double open_frac_ = 0.18;
  double close_frac_ = 0.10;
  double hang_ratio_ = 1.5;
  std::uint64_t noisy_busy_len_ = 0;
  std::uint64_t stuck_len_ = 0;
  std::int64_t stuck_age_len_ = 0;

  // Input and correlators.
  double prev_raw_ = 0.0;
  bool solo_band_ = false;
  bool solo_lp_on_ = false;
  Biquad solo_hp_{}, solo_lp_{};
  double solo_mark_gain_ = 1.0, solo_space_gain_ = 1.0;
  // Delay lines by sample, the four mixer products side by side.
  std::array<Lanes4, kMaxSamplesPerBit> solo_delay_{};
  Lanes4 solo_sums_{};
  TonePair tones_{};
  std::array<Lanes4, kMaxSamplesPerBit> delay_{};
  Lanes4 sums_{};
  std::size_t ring_pos_ = 0;
  std::size_t fill_ = 0;
  double e_mark_ = 0.0, e_space_ = 0.0;

  std::uint64_t span_counter_ = 0;
  std::uint64_t modem_sample_ = 0;

  // Bit clock.
  bool locked_ = false;
  double countdown_ = 0.0;
  double prev_disc_ = 0.0;
  std::uint64_t since_transition_ = 0;
  bool acq_known_ = false;
  std::uint64_t acq_span_ = 0;
  bool prev_level_ = false;
  bool prev_level_known_ = false;
  bool skip_next_bit_ = false;

  // Frequency tracking.
  double prev_phase_ = 0.0;
  bool prev_phase_known_ = false;
  double mixer_offset_ = 0.0;
  double offset_estimate_ = 0.0;
  bool offset_estimate_known_ = false;

  // Measurements.
  SignalMetrics metrics_{};
  double floor_db_source_ = 1e-6;
  bool floor_db_pending_ = false;
  bool rms_pending_ = false;
  double signal_avg_ = 0.0;
  std::uint32_t signal_updates_ = 0;
  SnrReadings snr_readings_{};
  double noise_snapshot_ = 1e-6;
  double inband_noise_snapshot_ = 1e-9;

  // HDLC.
  std::uint8_t shift_ = 0;
  std::uint32_t bits_seen_ = 0;
  bool collecting_ = false;
  std::array<std::uint8_t, kRawBits> raw_{};
  std::size_t raw_count_ = 0;
  std::uint32_t ones_run_ = 0;
  // The capture under way holds seven 1 bits in a row.
  bool capture_aborted_ = false;
  std::uint32_t empty_flags_ = 0;

  // Span and continuity.
  bool span_valid_ = false;
  std::uint64_t span_start_ = 0;
  std::uint64_t block_first_index_ = 0;
  std::uint64_t block_span_start_ = 0;
  bool seen_block_ = false;
  std::uint64_t expected_index_ = 0;
  bool receive_fault_ = false;

  // Carrier detector.
  Biquad inband_hp_{}, inband_lp_{};
  bool inband_on_ = false;
  double power_o_ = 0.0, power_q_ = 0.0;
  Carried carried_{};
  double fast_alpha_ = 0.0, slow_alpha_ = 0.0, tone_v_alpha_ = 0.0;
  double mask_floor_e_ = 0.75;
  double floor_y_ = 1e-6, floor_z_ = 1e-9;
  double floor_root_of_ = -1.0, floor_root_ = 0.0;
  std::size_t warmup_ = 0;
  // False while the floors still hold what a reset left: the warm-up ended on
  // tone-rich audio or on silence, and no close or re-seed has set them from
  // the channel since.
  bool floor_measured_ = false;
  std::size_t attack_ = 0, hang_ = 0;
  std::uint64_t freeze_y_ = 0, freeze_z_ = 0;
  // Quiet samples the SNR's noise has taken since the reset.
  std::uint64_t quiet_z_ = 0;
  std::uint64_t busy_duration_ = 0;
  std::uint32_t seven_ones_ = 0;
  std::uint64_t stuck_ = 0;
  double stuck_reference_ = 0.0;
  double level_avg_ = 0.0;
  std::int64_t busy_age_ = -1;
  LearnerState learner_{};
  bool busy_ = false;
  bool packet_active_ = false;

  std::array<FrameExtent, kFrameExtents> frame_extents_{};
  std::size_t next_extent_ = 0;
  std::uint64_t frames_queued_ = 0;

  // Events and publication.
  std::uint64_t sequence_ = 0;
  std::uint64_t epoch_ = 1;
  bool hold_publication_ = false;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> pub_epoch_{1};
  std::atomic<bool> pub_busy_{false};
  std::atomic<bool> pub_packet_{false};
  std::atomic<std::uint64_t> last_sequence_{0};
  std::shared_mutex lock_;
  EventRing<ModemEvent, 32> events_;
  EventRing<ModemEvent, 32> diagnostics_;
  EventRing<FrameEvent, 32> frames_;
  EventRing<FrameEvent, 16> rejected_;

  // Counters.
  std::atomic<std::uint64_t> frames_decoded_{0}, captures_rejected_{0}, frames_salvaged_{0},
      frames_rescued_{0}, frame_queue_drops_{0}, rejected_queue_drops_{0}, event_queue_drops_{0},
      diagnostic_queue_drops_{0}, receive_discontinuities_{0}, transmit_discontinuities_{0},
      sample_rate_mismatches_{0};

  // Transmitter.
  std::array<std::uint8_t, kTxBits> tx_bits_{};
  std::size_t tx_count_ = 0;
  std::size_t tx_next_ = 0;
  std::uint32_t tx_sample_in_bit_ = 0;
  std::uint64_t tx_rendered_ = 0;
  std::uint64_t tx_total_ = 0;
  bool tx_mark_ = true;
  double tx_phase_ = 0.0;
  bool tx_active_ = false;
  bool tx_started_ = false;
  std::uint64_t tx_expected_ = 0;
};

}  // namespace tandrel::ax1200::detail
