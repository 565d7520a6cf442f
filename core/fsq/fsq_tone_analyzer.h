#pragma once

#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>

#include "core/fsq/fsq_reception_events.h"

namespace tandrel::native::detail {

// One block of samples through a bank of n detectors: every window sum
// gains the block's samples against its oscillator, which turns by its step
// a sample, and every oscillator ends turned by the block's whole turn, the
// leap (its step to the power count, worked out at once). The block's sum
// comes from a recurrence over its samples (see the kernel), the sum the
// sample-by-sample form gives within rounding. The plain and AVX2 forms give
// the same bits.
using FsqToneBankBlockFn = void (*)(const double* xs, std::size_t count, double* osc_re, double* osc_im,
                                    double* acc_re, double* acc_im, const double* step_re, const double* step_im,
                                    const double* leap_re, const double* leap_im, std::size_t n);
void fsq_tone_bank_block_plain(const double* xs, std::size_t count, double* osc_re, double* osc_im, double* acc_re,
                               double* acc_im, const double* step_re, const double* step_im, const double* leap_re,
                               const double* leap_im, std::size_t n);
// The form this processor runs (AVX2 where it has it).
FsqToneBankBlockFn fsq_tone_bank_block_choice();
// One block through the banks of 2 to 4 heads whose oscillators are in step
// and turn by the same steps, each head with its own samples and window sums:
// every head's sums and the oscillators end as that many separate blocks
// through fsq_tone_bank_block_plain would leave them, to the bit. same says
// every head's samples are those of the first (bit for bit): the block's
// recurrence then runs once for all of them.
using FsqToneBankSharedFn = void (*)(const double* const* xs, std::size_t heads, bool same, std::size_t count,
                                     double* osc_re, double* osc_im, double* const* acc_re, double* const* acc_im,
                                     const double* step_re, const double* step_im, const double* leap_re,
                                     const double* leap_im, std::size_t n);
void fsq_tone_bank_shared_plain(const double* const* xs, std::size_t heads, bool same, std::size_t count,
                                double* osc_re, double* osc_im, double* const* acc_re, double* const* acc_im,
                                const double* step_re, const double* step_im, const double* leap_re,
                                const double* leap_im, std::size_t n);
FsqToneBankSharedFn fsq_tone_bank_shared_choice();

// The powers of a window's sums turned three ways: row r of out (rows
// FsqToneAnalyzer::kMaxBins apart) holds, for each of the n bins,
// |sum over slots s of ring[s] x e^(j turn[r][s])|^2, the slots taken in
// order. ring_re and ring_im hold the eight slots kMaxBins apart; turn_cos
// and turn_sin the eight turns of each row one after another. The plain and
// AVX2 forms give the same bits.
using FsqQuarterPowersFn = void (*)(const double* ring_re, const double* ring_im, const double* turn_cos,
                                    const double* turn_sin, std::size_t n, float* out);
void fsq_quarter_powers_plain(const double* ring_re, const double* ring_im, const double* turn_cos,
                              const double* turn_sin, std::size_t n, float* out);
FsqQuarterPowersFn fsq_quarter_powers_choice();

// A received sample as the receiver hears it: what is not a number is
// silence, and what lies far beyond full scale (a source that hands its
// samples over unscaled) is clipped there, so that no window power reaches
// past a float's range: a tone at the limit fills the longest window to
// about 1e21.
inline constexpr double kFsqLoudestSample = 1e6;
inline double fsq_receive_sample(float sample) {
  const auto x = static_cast<double>(sample);
  if (!std::isfinite(x)) return 0.0;
  return x > kFsqLoudestSample ? kFsqLoudestSample : (x < -kFsqLoudestSample ? -kFsqLoudestSample : x);
}

class FsqBandFrame;

// The value of the given rank (from 0, ascending, below count) among the
// first count values, as std::nth_element would place it there. For values
// that are never NaN; what values holds afterwards is unspecified (scratch).
double fsq_value_at_rank(double* values, std::size_t count, std::size_t rank);

// The cosines and sines of the turns a tone `tones` from its bin gains from
// the window's oldest hop to each later one, by the hop's age, for the last
// few offsets asked for. A listening receiver asks for the same clamped fine
// offsets hop after hop, so many hops find them here; an offset not kept
// costs one cosine and sine, the later ages turned on from them. The values
// depend on the offset alone, not on what was asked for before.
class FsqHopTurns {
 public:
  static constexpr std::size_t kAges = 8;
  static constexpr std::size_t kKept = 8;
  struct Turns {
    std::array<double, kAges> cos{};
    std::array<double, kAges> sin{};
  };
  // Forgets every offset: the tone spacing, hop or rate changed.
  void set(double spacing_hz, std::uint32_t hop_samples, double sample_rate);
  const Turns& of(double tones);

 private:
  struct Entry {
    std::uint64_t key = 0;  // the offset's bits
    bool used = false;
    Turns turns;
  };
  double spacing_hz_ = 0.0;
  double hop_samples_ = 0.0;
  double sample_rate_ = 0.0;
  std::array<Entry, kKept> entries_{};
  std::size_t next_ = 0;
};

// The strongest tone of one hop.
struct HopObservation {
  double position = 0.0;  // tone units: p is centre + (p - 16) x spacing
  double power = 0.0;
  double snr_db = 0.0;
};

// Everything one hop evaluation measured, for the plateau tracker.
struct HopMeasurement {
  std::uint64_t hop = 0;
  HopObservation strongest{};
  double coarse_offset = 0.0;
  bool has_second = false;
  double position2 = 0.0;
  double power2 = 0.0;
  double snr2_db = -100.0;
  double coarse_offset2 = 0.0;
  double rms = 0.0;
  double peak = 0.0;
  double band_mean_square = 0.0;
  bool amplitude_low = false;
  bool present = false;
};

// The front of the FSQ receiver: a bank of sliding single-frequency detectors
// a quarter tone apart, evaluated once per hop (an eighth of a symbol).
class FsqToneAnalyzer {
 public:
  static constexpr std::size_t kMaxBins = 193;
  static constexpr std::size_t kRingHops = 8;
  static constexpr int kMaxBankOffset = 56;  // half tones
  // The oscillators are brought back to unit magnitude every this many samples.
  static constexpr std::uint64_t kRenormSamples = 65536;
  // The largest fine offset of a tone from its bin, in tones: a little over half a bin.
  static constexpr double kFineOffset = 0.13125;

  struct Params {
    double sample_rate = 0.0;
    double centre_hz = 1500.0;
    double spacing_hz = 8.7890625;
    int guard_tones = 8;
    std::size_t bins = kMaxBins;
    std::uint32_t hop_samples = 1;
    double squelch_db = 0.0;
    std::uint32_t busy_hops_needed = 1;
    std::uint32_t clear_hops_needed = 2;
    bool valid = false;
  };

  explicit FsqToneAnalyzer(FsqReceptionEvents& events) : events_(events) {}

  void set_params(const Params& params);
  const Params& params() const { return params_; }

  // Returns true when the sample completed a hop; measurement() then holds it.
  bool process_sample(double x) { return process_block(&x, 1); }
  // Samples that can go in one block: up to and including the next one that
  // completes a hop or is due the oscillators' renormalisation.
  std::size_t samples_to_boundary() const;
  // count samples, at most samples_to_boundary(), exactly as that many
  // process_sample calls; true when the last completed a hop.
  bool process_block(const double* xs, std::size_t count);
  // The most heads process_blocks_together takes.
  static constexpr std::size_t kMaxTogether = 4;
  // One block of count samples for each of up to kMaxTogether analyzers, each
  // with its own samples (count at most each one's samples_to_boundary()):
  // every analyzer ends as its own process_block would leave it, and
  // hop_done[h] is what that call would return. Analyzers whose banks are in
  // step turn their oscillators once between them.
  static void process_blocks_together(FsqToneAnalyzer* const* analyzers, const double* const* xs, bool* hop_done,
                                      std::size_t heads, std::size_t count);
  const HopMeasurement& measurement() const { return measurement_; }
  // Whether the hops' measurements take the strongest tone away from the
  // first (has_second and what goes with it); without, has_second is false.
  bool second_tone_wanted = true;
  // Window power of every bin at the last hop evaluation.
  const std::array<double, kMaxBins>& bin_powers() const { return power_; }
  // The same window's power a quarter of a bin below, a quarter above and
  // half a bin above every bin, in that order, kMaxBins each.
  void quarter_bin_powers(std::array<float, 3 * kMaxBins>& out) const;
  // quarter_bin_powers of a window whose hop sums are given as the ring holds
  // them (slots kMaxBins apart) with next_slot the slot the next hop fills,
  // not all zero.
  void quarter_bin_powers_of(const double* ring_re, const double* ring_im, std::size_t next_slot,
                             std::array<float, 3 * kMaxBins>& out) const;
  // The sum of the hop just finished as it went into the ring, and the slot
  // the next hop fills.
  const std::array<double, kMaxBins>& last_hop_sum_re() const {
    return ring_re_[(ring_slot_ + kRingHops - 1) % kRingHops];
  }
  const std::array<double, kMaxBins>& last_hop_sum_im() const {
    return ring_im_[(ring_slot_ + kRingHops - 1) % kRingHops];
  }
  std::size_t ring_slot() const { return ring_slot_; }
  // Every slot of the ring holds a hop's sum as that hop left it: the ring
  // was neither cleared nor moved in the last kRingHops hops.
  bool ring_holds_last_hops() const { return ring_kept_hops_ >= kRingHops; }
  // Every hop sum in the window is zero.
  bool window_all_zero() const { return zero_ring_hops_ >= kRingHops; }
  // Silence not analysed while the window holds nothing else: the hops it
  // ends go by unevaluated, as zero hops leave the window and its sums, so
  // the hops keep the places on the stream that hearing it gives them.
  void pass_silence(std::size_t count);
  // Every bin's window sum turned back by its oscillator's phase after the
  // window's last sample: the sum's angle is then the phase of a tone at the
  // bin at the window's centre plus the bin's turn over half a window, the
  // same whenever the window was taken.
  void window_sums_at_oscillator(std::array<float, kMaxBins>& re, std::array<float, kMaxBins>& im) const;

  // A fresh start; levels (noise floor and squelch floor) survive when asked.
  void reset_receive_state(bool keep_levels);
  void clear_detector_window();
  void shift_bank_array(std::array<double, kMaxBins>& values, int shift, double fill) const;
  bool recentre(int tones, bool diagnostics);
  void return_to_centre(bool diagnostics);
  double bin_frequency(std::size_t k, int bank_offset) const;
  bool band_filter_enabled() const { return filter_enabled_; }
  // At the start of a frame (its count samples, unconditioned, are this
  // analyzer's next): the first analyzer to join works the frame's band
  // samples out from where its filter stands, and every analyzer whose filter
  // stands there reads its blocks' band samples from the frame instead of
  // running its own. Each block of such an analyzer up to leave_band_frame()
  // must be the frame's next samples.
  void join_band_frame(FsqBandFrame& frame, const float* samples, std::size_t count);
  // At the frame's end: the filter stands where the frame left it.
  void leave_band_frame();
  // This frame's band samples come from the frame, not from its own filter.
  bool reads_band_frame() const { return band_frame_ != nullptr; }

  // Receiver state shared with the rest of the receiver.
  bool busy = false;
  bool reception_open = false;
  bool lock_reported = false;
  int bank_offset = 0;  // half tones, even
  std::uint64_t bank_recentres = 0;
  double max_bank_offset_hz = 0.0;
  double noise_floor = 0.0;
  double squelch_floor = 0.0;
  double signal_level = 0.0;
  double idle_band_min = 0.0;
  double idle_rms2 = 0.0;
  std::uint32_t idle_rms2_outliers = 0;
  std::uint64_t rx_hops = 0;
  double rx_rms2_sum = 0.0;
  double rx_band_sum = 0.0;
  double idle_rms2_at_start = 0.0;
  std::uint64_t idle_silent_hops = 0;  // idle hops of digital silence since the receive state was reset
  bool idle_silent_at_start = false;    // the idle channel before the reception was digital silence
  double idle_band_min_at_start = 0.0;
  double symbol_power_sum = 0.0;
  std::uint32_t symbol_power_count = 0;
  std::uint32_t busy_hops = 0;
  std::uint32_t clear_hops = 0;
  double afc_offset_tones = 0.0;
  bool afc_valid = false;
  std::uint64_t hop_counter = 0;
  std::uint64_t samples_processed = 0;

  // The calibrated in-band SNR from the reception's sums.
  bool calibrated_snr(double& snr_db) const;

 private:
  void compute_bank_frequencies();
  // process_block in three parts: the hop's level sums (true when every
  // sample is zero), the bank, then the counters and any hop it completes.
  bool add_block_sums(const double* xs, std::size_t count);
  void run_bank(const double* xs, std::size_t count, bool all_zero);
  void leap_oscillators(std::size_t count);
  struct Leap;
  // The oscillators' turn over count samples (none for an empty bank).
  const Leap* leap_of(std::size_t count);
  bool end_block(std::size_t count);
  // The same bins and oscillators, to the bit.
  bool bank_in_step_with(const FsqToneAnalyzer& other) const;
  void finish_hop();
  void evaluate_hop(double rms, double peak, double band_mean_square);
  double local_snr(std::size_t k, double peak_power) const;
  // The spectral tilt of the hop's window powers, dB an octave.
  double spectral_tilt() const;
  double phase_offset(std::size_t k) const;
  // The window power of a tone `tones` above bin k, from the hop ring.
  double power_at_offset(std::size_t k, double tones) const;
  double refined_offset(std::size_t k, double fine) const;
  std::size_t strongest_bin(std::size_t exclude, bool has_exclude) const;

  FsqReceptionEvents& events_;
  Params params_{};

  std::array<double, kMaxBins> osc_re_{};
  std::array<double, kMaxBins> osc_im_{};
  std::array<double, kMaxBins> step_re_{};
  std::array<double, kMaxBins> step_im_{};
  std::array<double, kMaxBins> log2_hz_{};
  // The oscillators' turns over blocks of the last few lengths (a length of
  // 0: none kept).
  struct Leap {
    std::size_t count = 0;
    std::array<double, kMaxBins> re{};
    std::array<double, kMaxBins> im{};
  };
  std::array<Leap, 8> leaps_{};
  std::size_t next_leap_ = 0;
  std::array<double, kMaxBins> acc_re_{};
  std::array<double, kMaxBins> acc_im_{};
  std::array<std::array<double, kMaxBins>, kRingHops> ring_re_{};
  std::array<std::array<double, kMaxBins>, kRingHops> ring_im_{};
  std::array<double, kMaxBins> window_re_{};
  std::array<double, kMaxBins> window_im_{};
  std::array<double, kMaxBins> previous_re_{};
  std::array<double, kMaxBins> previous_im_{};
  std::array<double, kMaxBins> power_{};
  mutable std::array<double, kMaxBins> scratch_{};
  mutable double tilt_ = 0.0;
  mutable bool tilt_known_ = false;
  mutable FsqHopTurns hop_turns_;
  std::size_t ring_slot_ = 0;
  std::size_t ring_filled_ = 0;
  // How many of the newest hop sums in the ring are all zero, up to kRingHops.
  std::size_t zero_ring_hops_ = kRingHops;
  // How many hops have filled ring slots since the ring was last cleared or
  // moved, up to kRingHops.
  std::size_t ring_kept_hops_ = 0;
  std::uint32_t samples_in_hop_ = 0;
  std::uint64_t samples_since_renorm_ = 0;
  double energy_sum_ = 0.0;
  double band_sum_ = 0.0;
  double hop_peak_ = 0.0;

  // Band filter: 200 Hz high-pass then 3200 Hz low-pass, direct form I.
  struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double run(double x);
  };
  bool filter_enabled_ = false;
  Biquad high_pass_;
  Biquad low_pass_;
  // The frame whose band samples this analyzer reads (none: it runs its own
  // filter), and how far into it its blocks have come.
  const FsqBandFrame* band_frame_ = nullptr;
  std::size_t band_frame_at_ = 0;
  friend class FsqBandFrame;

  HopMeasurement measurement_{};
  // quarter_bin_powers' turn of a hop's sum, by row and by the hop's age in
  // the window: fixed by the parameters.
  std::array<std::array<double, kRingHops>, 3> quarter_cos_{};
  std::array<std::array<double, kRingHops>, 3> quarter_sin_{};
};

static_assert(FsqHopTurns::kAges == FsqToneAnalyzer::kRingHops);

// One frame of received samples through the band filter, for the heads that
// hear the frame as it is (none conditions it): a filter's output depends
// only on where it stands and what it hears, so every head whose filter
// stands where the first one's stood gets the same samples to the bit. Cleared
// for each frame. A longer frame than it holds is not shared: each head runs
// its own filter over it, as alone.
class FsqBandFrame {
 public:
  static constexpr std::size_t kMostSamples = 4096;
  void clear() { ready_ = false; }

 private:
  friend class FsqToneAnalyzer;
  bool ready_ = false;
  std::size_t count_ = 0;
  FsqToneAnalyzer::Biquad high_start_;
  FsqToneAnalyzer::Biquad low_start_;
  FsqToneAnalyzer::Biquad high_end_;
  FsqToneAnalyzer::Biquad low_end_;
  std::array<double, kMostSamples> band_;  // the first count_ worked out
};

// The quarter_bin_powers of each of the last kHops hops, worked out when
// first asked for. Only a reception's symbol decisions read them, so while a
// station listens to an empty band nearly every hop costs a copy of its hop
// sum instead. A hop whose window cannot be put back together from the kept
// hop sums (within kRingHops hops of the ring being cleared or moved, or of a
// hop that was not stored) is worked out when stored, as before.
class FsqQuarterPowerHistory {
 public:
  static constexpr std::size_t kHops = 128;
  using Powers = std::array<float, 3 * FsqToneAnalyzer::kMaxBins>;

  explicit FsqQuarterPowerHistory(const FsqToneAnalyzer& analyzer) : analyzer_(analyzer) {}

  // Right after the analyzer evaluated the given hop.
  void store(std::uint64_t hop);
  // What quarter_bin_powers gave at that hop, one of the last kHops stored
  // (the first params().bins of each row).
  const Powers& powers(std::uint64_t hop) const;

 private:
  static constexpr std::size_t kSums = kHops + FsqToneAnalyzer::kRingHops;
  struct HopSum {
    std::array<double, FsqToneAnalyzer::kMaxBins> re{};
    std::array<double, FsqToneAnalyzer::kMaxBins> im{};
  };
  struct Entry {
    std::uint64_t hop = 0;
    std::size_t next_slot = 0;
    bool known = false;
    Powers powers{};
  };

  const FsqToneAnalyzer& analyzer_;
  std::array<HopSum, kSums> sums_{};
  mutable std::array<Entry, kHops> entries_{};
  // Consecutive hops stored up to the last one, and that hop.
  std::size_t run_ = 0;
  std::uint64_t last_hop_ = 0;
  // A window's hop sums laid out as the ring held them.
  mutable std::array<double, FsqToneAnalyzer::kRingHops * FsqToneAnalyzer::kMaxBins> ring_re_{};
  mutable std::array<double, FsqToneAnalyzer::kRingHops * FsqToneAnalyzer::kMaxBins> ring_im_{};
};

}  // namespace tandrel::native::detail
