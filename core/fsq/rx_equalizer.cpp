#include "core/fsq/rx_equalizer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <tuple>

#include "core/fsq/fsq_tone_analyzer.h"
#include "core/fsq/goertzel_lanes.h"
#include "core/fsq/rx_equalizer_probes.h"
#include "core/station/no_fuzz_coverage.h"

namespace tandrel::native {
namespace {

constexpr std::size_t kDesignBins = 1024;
constexpr std::size_t kHalfBins = kDesignBins / 2;
constexpr std::size_t kCentreTap = AdaptiveRxEqualizer::kTaps / 2;
constexpr double kFloor = 1e-24;

// The middle value (the upper one of an even count) of values, which serve
// as scratch.
double median_in(std::vector<double>& values) {
  return detail::fsq_value_at_rank(values.data(), values.size(), values.size() / 2);
}

std::vector<double> wanted_magnitude(double slope, double rate, double low, double high) {
  std::vector<double> m(kHalfBins + 1);
  const double centre = std::sqrt(low * high);
  for (std::size_t k = 0; k <= kHalfBins; ++k) {
    double f = std::max(1.0, static_cast<double>(k) * rate / static_cast<double>(kDesignBins));
    f = std::clamp(f, low, high);
    const double gain_db = slope * std::log2(f / centre);
    m[k] = std::pow(10.0, gain_db / 20.0);
  }
  return m;
}

// The cosines a linear-phase design sums its magnitudes with: the same for
// every design, so they are worked out once. A radio start builds one design
// per receive head and slope, and each computing its own 50 000 cosines held
// the window's thread for about a second.
struct LinearPhaseCosines {
  std::vector<double> bin;     // [n * kHalfBins + k - 1]: cos(2 pi k t / bins), k = 1 .. kHalfBins
  std::vector<double> window;  // [n]: the Hann window at tap n
};

const LinearPhaseCosines& linear_phase_cosines() {
  static const LinearPhaseCosines cosines = [] {
    const double two_pi = 2.0 * std::numbers::pi;
    constexpr std::size_t taps = AdaptiveRxEqualizer::kTaps;
    LinearPhaseCosines c;
    c.bin.resize(taps * kHalfBins);
    c.window.resize(taps);
    for (std::size_t n = 0; n < taps; ++n) {
      const double t = static_cast<double>(n) - static_cast<double>(kCentreTap);
      for (std::size_t k = 1; k <= kHalfBins; ++k) {
        c.bin[n * kHalfBins + k - 1] = std::cos(two_pi * static_cast<double>(k) * t / kDesignBins);
      }
      c.window[n] = 0.5 - 0.5 * std::cos(two_pi * static_cast<double>(n) / (taps - 1));
    }
    return c;
  }();
  return cosines;
}

std::vector<double> linear_phase_taps(const std::vector<double>& m) {
  const LinearPhaseCosines& cosines = linear_phase_cosines();
  std::vector<double> taps(AdaptiveRxEqualizer::kTaps);
  for (std::size_t n = 0; n < taps.size(); ++n) {
    const double* row = &cosines.bin[n * kHalfBins];
    double sum = m[0];
    for (std::size_t k = 1; k <= kHalfBins; ++k) sum += 2.0 * m[k] * row[k - 1];
    const double value = sum / kDesignBins;
    taps[n] = cosines.window[n] * value;
  }
  return taps;
}

std::vector<double> minimum_phase_taps(const std::vector<double>& m) {
  const double two_pi = 2.0 * std::numbers::pi;
  std::vector<double> log_mag(kDesignBins);
  for (std::size_t k = 0; k <= kHalfBins; ++k) log_mag[k] = std::log(std::max(m[k], 1e-8));
  for (std::size_t k = kHalfBins + 1; k < kDesignBins; ++k) log_mag[k] = log_mag[kDesignBins - k];
  std::vector<double> cepstrum(kDesignBins);
  for (std::size_t n = 0; n < kDesignBins; ++n) {
    double sum = 0.0;
    for (std::size_t k = 0; k < kDesignBins; ++k) {
      sum += log_mag[k] * std::cos(two_pi * static_cast<double>((k * n) % kDesignBins) / kDesignBins);
    }
    cepstrum[n] = sum / kDesignBins;
  }
  std::vector<double> folded(kDesignBins, 0.0);
  folded[0] = cepstrum[0];
  for (std::size_t n = 1; n < kHalfBins; ++n) folded[n] = 2.0 * cepstrum[n];
  folded[kHalfBins] = cepstrum[kHalfBins];
  std::vector<std::complex<double>> spectrum(kDesignBins);
  for (std::size_t k = 0; k < kDesignBins; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n <= kHalfBins; ++n) {
      const double angle = -two_pi * static_cast<double>((k * n) % kDesignBins) / kDesignBins;
      sum += folded[n] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    spectrum[k] = std::exp(sum);
  }
  std::vector<double> taps(AdaptiveRxEqualizer::kTaps);
  for (std::size_t n = 0; n < taps.size(); ++n) {
    double sum = 0.0;
    for (std::size_t k = 0; k < kDesignBins; ++k) {
      const double angle = two_pi * static_cast<double>((k * n) % kDesignBins) / kDesignBins;
      sum += spectrum[k].real() * std::cos(angle) - spectrum[k].imag() * std::sin(angle);
    }
    taps[n] = sum / kDesignBins;
  }
  return taps;
}

double rx_eq_gain_db(const std::vector<double>& taps, double frequency_hz, double rate) {
  std::complex<double> h = 0.0;
  for (std::size_t n = 0; n < taps.size(); ++n) {
    const double angle = -2.0 * std::numbers::pi * frequency_hz * static_cast<double>(n) / rate;
    h += taps[n] * std::complex<double>(std::cos(angle), std::sin(angle));
  }
  return 10.0 * std::log10(std::max(std::norm(h), kFloor));
}

struct RxEqDesign {
  std::vector<double> taps;
  std::vector<double> probe_gains;
};

struct RxEqDesignKey {
  double slope = 0.0;
  double rate = 0.0;
  double low = 0.0;
  double high = 0.0;
  bool minimum_phase = false;
  std::vector<double> probes;
  bool operator<(const RxEqDesignKey& o) const {
    return std::tie(slope, rate, low, high, minimum_phase, probes) <
           std::tie(o.slope, o.rate, o.low, o.high, o.minimum_phase, o.probes);
  }
};

RxEqDesign rx_eq_design(const RxEqDesignKey& key) {
  RxEqDesign design;
  if (key.slope == 0.0) {
    design.taps.assign(AdaptiveRxEqualizer::kTaps, 0.0);
    design.taps[kCentreTap] = 1.0;
  } else {
    const auto m = wanted_magnitude(key.slope, key.rate, key.low, key.high);
    design.taps = key.minimum_phase ? minimum_phase_taps(m) : linear_phase_taps(m);
  }
  for (double f : key.probes) {
    design.probe_gains.push_back(key.slope == 0.0 ? 1.0 : std::pow(10.0, rx_eq_gain_db(design.taps, f, key.rate) / 10.0));
  }
  return design;
}

// Every receive head of an engine, and every engine a radio restart builds,
// asks for the same few designs, and one design takes some 50 000 cosines:
// designs are kept by their parameters (a handful of configurations in
// practice; the store is emptied should it ever pass 64).
RxEqDesign rx_eq_designed(const RxEqDesignKey& key) {
  const auto finite = [](double x) { return std::isfinite(x); };
  if (!finite(key.slope) || !finite(key.rate) || !finite(key.low) || !finite(key.high) ||
      !std::all_of(key.probes.begin(), key.probes.end(), finite)) {
    return rx_eq_design(key);  // not a key that orders
  }
  static std::mutex mutex;
  static std::map<RxEqDesignKey, RxEqDesign> designs;
  std::lock_guard lock(mutex);
  if (const auto it = designs.find(key); it != designs.end()) return it->second;
  if (designs.size() >= 64) designs.clear();
  return designs.emplace(key, rx_eq_design(key)).first->second;
}

}  // namespace

namespace detail {
namespace {

// The idle-statistics probes (Goertzel) over a run of samples: each probe's
// two states stay in registers across the run instead of being loaded and
// stored once a sample, with its arithmetic, sample by sample, unchanged.
// Sixteen probes go side by side; a last group of fewer runs as sixteen with
// unused lanes, or, when only a few are left, with the group before it. No
// fused multiply-add: neither form enables one.
constexpr std::size_t kRxEqProbeLanes = tandrel::detail::kGoertzelLanes;

// One sample through four probes. By reference: a 32-byte vector passed by
// value changes the calling convention where AVX is off, which the compiler
// warns of.
struct RxEqProbeStep {
  [[gnu::always_inline]] static void run(tandrel::detail::GoertzelV4& a, tandrel::detail::GoertzelV4& b,
                                         const tandrel::detail::GoertzelV4& c, double v) {
    const tandrel::detail::GoertzelV4 s0 = c * a - b + v;
    b = a;
    a = s0;
  }
};

template <bool Wide>
[[gnu::always_inline]] inline void rx_eq_probe_group(const double* x, std::size_t count, const double* c, double* s1,
                                                     double* s2) {
  tandrel::detail::goertzel_lanes16<RxEqProbeStep, Wide>(x, count, c, s1, s2);
}

// Lanes of the last pass: sixteen, or twenty when it takes the few probes
// left over after the groups of sixteen along (49 probes: a pass of 16, 16
// and 17 instead of four of 16).
constexpr std::size_t kRxEqProbeWideLanes = kRxEqProbeLanes + 4;

[[gnu::always_inline]] inline void rx_eq_probe_block_body(const double* x, std::size_t count,
                                                          const double* coefficients, double* s1, double* s2,
                                                          std::size_t probes) {
  const std::size_t over = probes % kRxEqProbeLanes;
  const bool wide = probes > kRxEqProbeLanes && over != 0 && over <= kRxEqProbeWideLanes - kRxEqProbeLanes;
  // Where the groups of sixteen end; the probes after run in the last pass.
  const std::size_t grouped = wide ? probes - over - kRxEqProbeLanes : probes - over;
  for (std::size_t first = 0; first < grouped; first += kRxEqProbeLanes) {
    rx_eq_probe_group<false>(x, count, coefficients + first, s1 + first, s2 + first);
  }
  if (grouped == probes) return;
  const std::size_t left = probes - grouped;
  double c[kRxEqProbeWideLanes] = {};
  double a[kRxEqProbeWideLanes] = {};
  double b[kRxEqProbeWideLanes] = {};
  std::copy(coefficients + grouped, coefficients + probes, c);
  std::copy(s1 + grouped, s1 + probes, a);
  std::copy(s2 + grouped, s2 + probes, b);
  if (wide) {
    rx_eq_probe_group<true>(x, count, c, a, b);
  } else {
    rx_eq_probe_group<false>(x, count, c, a, b);
  }
  std::copy(a, a + left, s1 + grouped);
  std::copy(b, b + left, s2 + grouped);
}

}  // namespace

KELDRIN_NO_FUZZ_COVERAGE void rx_eq_probe_block_plain(const double* x, std::size_t count, const double* coefficients,
                                                      double* s1, double* s2, std::size_t probes) {
  rx_eq_probe_block_body(x, count, coefficients, s1, s2, probes);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
KELDRIN_NO_FUZZ_COVERAGE __attribute__((target("avx2"))) void rx_eq_probe_block_avx2(
    const double* x, std::size_t count, const double* coefficients, double* s1, double* s2, std::size_t probes) {
  rx_eq_probe_block_body(x, count, coefficients, s1, s2, probes);
}

RxEqProbeBlockFn rx_eq_probe_block_choice() {
  return __builtin_cpu_supports("avx2") != 0 ? &rx_eq_probe_block_avx2 : &rx_eq_probe_block_plain;
}
#else
RxEqProbeBlockFn rx_eq_probe_block_choice() { return &rx_eq_probe_block_plain; }
#endif

double rx_eq_q90(const std::vector<double>& scores) {
  double top = std::max(scores[0], scores[1]);
  double second = std::min(scores[0], scores[1]);
  for (std::size_t i = 2; i < scores.size(); ++i) {
    const double x = scores[i];
    if (x > top) {
      second = top;
      top = x;
    } else if (x > second) {
      second = x;
    }
  }
  return second;
}

}  // namespace detail

namespace {

// The input ring after count more samples, as that many single writes at
// the write position leave it: the slots from there on take them in order,
// wrapping round, and of a run longer than the ring only its last samples
// stay.
void push_history(std::vector<double>& ring, std::size_t& pos, const double* xs, std::size_t count) {
  const std::size_t size = ring.size();
  if (count >= size) {
    pos = (pos + count - size) % size;
    xs += count - size;
    count = size;
  }
  const std::size_t first = std::min(count, size - pos);
  std::copy(xs, xs + first, ring.begin() + static_cast<std::ptrdiff_t>(pos));
  std::copy(xs + first, xs + count, ring.begin());
  pos = (pos + count) % size;
}

// The emphasis filter over a chunk: out[j] is the sum, tap by tap from the
// newest sample back, of taps[m] times line[kTaps - 1 + j - m], in that order,
// as the sample-by-sample form adds them. One output's sum is a chain of
// dependent additions; sixteen outputs go side by side (four four-wide
// vectors), each lane keeping its own chain in order, so the sums are the
// same to the bit. No fused multiply-add: neither form enables one.
constexpr std::size_t kRxEqFirChunk = AdaptiveRxEqualizer::kFirChunk;
constexpr std::size_t kRxEqFirLine = RxEqFirShare::kLine;
using RxEqFirBlockFn = void (*)(const double* line, std::size_t count, const double* taps, double* out);
using RxEqV4 = double __attribute__((vector_size(32)));

// By reference: a 32-byte vector passed by value changes the calling
// convention where AVX is off, which the compiler warns of.
[[gnu::always_inline]] inline void rx_eq_add_product(RxEqV4& sum, double tap, const double* p) {
  RxEqV4 v;
  __builtin_memcpy(&v, p, sizeof v);
  sum += tap * v;
}

[[gnu::always_inline]] inline void rx_eq_fir_block_body(const double* __restrict line, std::size_t count,
                                                        const double* __restrict taps,
                                                        double* __restrict out) {
  constexpr std::size_t reach = AdaptiveRxEqualizer::kTaps - 1;
  std::size_t j = 0;
  for (; j + 16 <= count; j += 16) {
    RxEqV4 s0 = {0.0, 0.0, 0.0, 0.0};
    RxEqV4 s1 = s0;
    RxEqV4 s2 = s0;
    RxEqV4 s3 = s0;
    const double* const newest = line + reach + j;
    for (std::size_t m = 0; m <= reach; ++m) {
      const double t = taps[m];
      rx_eq_add_product(s0, t, newest - m);
      rx_eq_add_product(s1, t, newest + 4 - m);
      rx_eq_add_product(s2, t, newest + 8 - m);
      rx_eq_add_product(s3, t, newest + 12 - m);
    }
    __builtin_memcpy(out + j, &s0, sizeof s0);
    __builtin_memcpy(out + j + 4, &s1, sizeof s1);
    __builtin_memcpy(out + j + 8, &s2, sizeof s2);
    __builtin_memcpy(out + j + 12, &s3, sizeof s3);
  }
  for (; j < count; ++j) {
    double sum = 0.0;
    for (std::size_t m = 0; m <= reach; ++m) sum += taps[m] * line[reach + j - m];
    out[j] = sum;
  }
}

KELDRIN_NO_FUZZ_COVERAGE void rx_eq_fir_block_plain(const double* line, std::size_t count, const double* taps,
                                                    double* out) {
  rx_eq_fir_block_body(line, count, taps, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
KELDRIN_NO_FUZZ_COVERAGE __attribute__((target("avx2"))) void rx_eq_fir_block_avx2(const double* line,
                                                                                   std::size_t count,
                                                                                   const double* taps,
                                                                                   double* out) {
  rx_eq_fir_block_body(line, count, taps, out);
}

RxEqFirBlockFn rx_eq_fir_block_choice() {
  return __builtin_cpu_supports("avx2") != 0 ? &rx_eq_fir_block_avx2 : &rx_eq_fir_block_plain;
}
#else
RxEqFirBlockFn rx_eq_fir_block_choice() {
  return &rx_eq_fir_block_plain;
}
#endif

}  // namespace

AdaptiveRxEqualizer::AdaptiveRxEqualizer(const Config& config) : sample_rate_(config.sample_rate_hz) {
  const bool minimum_phase = std::getenv("KELDRIN_FSQ_MINPHASE") != nullptr;
  branches_.reserve(config.slopes_db_per_octave.size());
  for (double slope : config.slopes_db_per_octave) {
    Branch branch;
    branch.slope_db_per_octave = slope;
    RxEqDesign design = rx_eq_designed(RxEqDesignKey{slope, sample_rate_, config.band_low_hz, config.band_high_hz,
                                                     minimum_phase, config.probe_frequencies_hz});
    branch.taps = std::move(design.taps);
    branch.probe_gains = std::move(design.probe_gains);
    branch.scores.reserve(kMaxScores);
    branches_.push_back(std::move(branch));
  }
  history_.assign(kTaps, 0.0);
  window_length_ = std::max<std::uint64_t>(config.window_samples, 32);
  window_samples_.assign(static_cast<std::size_t>(window_length_), 0.0);
  quiet_rms_ = config.quiet_rms;
  const double window_seconds = static_cast<double>(window_length_) / std::max(1.0, sample_rate_);
  guard_windows_ = static_cast<std::uint64_t>(std::ceil(std::max(config.guard_seconds, 0.0) / window_seconds));
  lock_samples_ = static_cast<std::uint64_t>(std::ceil(std::max(config.lock_seconds, 0.0) * sample_rate_));
  last_q90_db_.assign(branches_.size(), std::numeric_limits<double>::quiet_NaN());
  for (double f : config.probe_frequencies_hz) {
    coefficients_.push_back(2.0 * std::cos(2.0 * std::numbers::pi * f / sample_rate_));
  }
  s1_.assign(coefficients_.size(), 0.0);
  s2_.assign(coefficients_.size(), 0.0);
  probe_powers_.assign(coefficients_.size(), 0.0);
  shaped_.assign(coefficients_.size(), 0.0);
  events_.reserve(kMaxEvents + 1);
  for (std::size_t i = 0; i < branches_.size(); ++i) {
    if (branches_[i].slope_db_per_octave == config.initial_slope_db_per_octave) {
      initial_slope_matched_ = true;
      if (branches_[i].slope_db_per_octave != 0.0) {
        selected_ = i;
        locked_ = true;
      }
      break;
    }
  }
}

double AdaptiveRxEqualizer::gain_db(const std::vector<double>& taps, double frequency_hz) const {
  return rx_eq_gain_db(taps, frequency_hz, sample_rate_);
}

KELDRIN_NO_FUZZ_COVERAGE void AdaptiveRxEqualizer::process_block(double* samples, std::size_t count,
                                                                  RxEqFirShare* share) {
  std::size_t done = 0;
  while (done < count) {
    double* const x = samples + done;
    const bool adapting = adaptation_allowed_ && !coefficients_.empty();
    // A segment ends where a window does: its evaluation may switch the
    // branch, which filters the samples after it.
    const std::size_t segment =
        adapting ? static_cast<std::size_t>(std::min<std::uint64_t>(count - done, window_length_ - window_count_))
                 : count - done;
    if (adapting) {
      // The probes run when the window is complete, and only on a window
      // that is scored: a quiet or guarded one never reads them.
      for (std::size_t j = 0; j < segment; ++j) window_energy_ += x[j] * x[j];
      std::copy(x, x + segment, window_samples_.begin() + static_cast<std::ptrdiff_t>(window_count_));
      window_count_ += segment;
    }
    const std::uint64_t unswitched = std::numeric_limits<std::uint64_t>::max();
    since_switch_ = unswitched - since_switch_ <= segment ? unswitched : since_switch_ + segment;
    const bool filtering = !branches_.empty() && branches_[selected_].slope_db_per_octave != 0.0;
    if (filtering) {
      static const RxEqFirBlockFn fir_block = rx_eq_fir_block_choice();
      double line[kRxEqFirLine];
      for (std::size_t from = 0; from < segment; from += kRxEqFirChunk) {
        const std::size_t chunk = std::min(kRxEqFirChunk, segment - from);
        // The taps' reach before the chunk, oldest first: every slot of the
        // ring but the oldest (the write position), in two runs, then the chunk.
        const auto oldest = history_.begin() + static_cast<std::ptrdiff_t>(history_pos_);
        double* const wrapped = std::copy(oldest + 1, history_.end(), line);
        std::copy(history_.begin(), oldest, wrapped);
        std::copy(x + from, x + from + chunk, line + kTaps - 1);
        const std::vector<double>& taps = branches_[selected_].taps;
        const std::size_t reach = kTaps - 1 + chunk;
        // To the bit: a zero of the other sign is another sample.
        if (share != nullptr && share->count_ == chunk && taps.size() == kTaps &&
            std::memcmp(taps.data(), share->taps_.data(), kTaps * sizeof(double)) == 0 &&
            std::memcmp(line, share->line_.data(), reach * sizeof(double)) == 0) {
          std::copy_n(share->out_.begin(), chunk, x + from);
        } else {
          fir_block(line, chunk, taps.data(), x + from);
          if (share != nullptr) {
            share->count_ = chunk;
            std::copy(taps.begin(), taps.end(), share->taps_.begin());
            std::copy(line, line + reach, share->line_.begin());
            std::copy_n(x + from, chunk, share->out_.begin());
          }
        }
        push_history(history_, history_pos_, line + kTaps - 1, chunk);
      }
    } else {
      push_history(history_, history_pos_, x, segment);
    }
    done += segment;
    if (adapting && window_count_ >= window_length_) finish_window();
  }
}

void AdaptiveRxEqualizer::finish_window() {
  window_count_ = 0;
  const double rms = std::sqrt(window_energy_ / static_cast<double>(window_length_));
  window_energy_ = 0.0;
  if (rms < quiet_rms_) {
    ++quiet_windows_;
    after_quiet_ = true;
    return;
  }
  if (after_quiet_) {
    after_quiet_ = false;
    guard_countdown_ = guard_windows_;
  }
  if (guard_countdown_ > 0) {
    --guard_countdown_;
    ++guarded_windows_;
    return;
  }
  static const detail::RxEqProbeBlockFn probe_block = detail::rx_eq_probe_block_choice();
  probe_block(window_samples_.data(), static_cast<std::size_t>(window_length_), coefficients_.data(), s1_.data(),
              s2_.data(), coefficients_.size());
  for (std::size_t i = 0; i < coefficients_.size(); ++i) {
    probe_powers_[i] = std::max(0.0, s1_[i] * s1_[i] + s2_[i] * s2_[i] - coefficients_[i] * s1_[i] * s2_[i]);
    s1_[i] = 0.0;
    s2_[i] = 0.0;
  }
  double total = 0.0;
  for (double p : probe_powers_) total += p;
  if (probe_powers_.empty() || total < 1e-18) {
    ++quiet_windows_;
    return;
  }
  const double peak = *std::max_element(probe_powers_.begin(), probe_powers_.end());
  // shaped_ is the scratch of the medians: first the probe powers' own.
  std::vector<double>& shaped = shaped_;
  std::copy(probe_powers_.begin(), probe_powers_.end(), shaped.begin());
  const double median = median_in(shaped);
  if (10.0 * std::log10(std::max(peak, kFloor) / std::max(median, kFloor)) > 24.0) {
    ++tonal_windows_;
    return;
  }
  for (std::size_t b = 0; b < branches_.size(); ++b) {
    Branch& branch = branches_[b];
    for (std::size_t i = 0; i < shaped.size(); ++i) shaped[i] = branch.probe_gains[i] * probe_powers_[i];
    const double top = *std::max_element(shaped.begin(), shaped.end());
    const double score = 10.0 * std::log10(std::max(top, kFloor) / std::max(median_in(shaped), kFloor));
    if (branch.scores.size() >= kMaxScores) branch.scores.erase(branch.scores.begin());
    branch.scores.push_back(score);
    if (branch.scores.size() >= 2) last_q90_db_[b] = detail::rx_eq_q90(branch.scores);
  }
  const std::uint64_t before = windows_++;
  ++scored_since_check_;
  rms_sum_ += rms;
  if (before % 64 == 63) queue_event(RxEmphasisEvent::Kind::status, selected_slope_db_per_octave());
  run_selection();
}

void AdaptiveRxEqualizer::run_selection() {
  if (branches_[selected_].scores.size() <= 3) {
    confirmations_ = 0;
    return;
  }
  double margin = 0.5;
  std::uint32_t needed = 2;
  if (locked_) {
    if (since_switch_ < lock_samples_) {
      confirmations_ = 0;
      return;
    }
    if (scored_since_check_ < 12) return;
    margin = 1.5;
    needed = 6;
  } else if (scored_since_check_ < 4) {
    return;
  }
  scored_since_check_ = 0;
  double best = detail::rx_eq_q90(branches_[selected_].scores);
  std::size_t candidate = selected_;
  for (std::size_t i = 0; i < branches_.size(); ++i) {
    if (i == selected_) continue;
    const double q = detail::rx_eq_q90(branches_[i].scores);
    if (q < best - margin) {
      candidate = i;
      best = q;
    }
  }
  if (candidate == selected_) {
    confirmations_ = 0;
    return;
  }
  if (candidate != candidate_) {
    candidate_ = candidate;
    confirmations_ = 1;
    return;
  }
  if (++confirmations_ < needed) return;
  const double previous = selected_slope_db_per_octave();
  ++switches_;
  if (switches_ > 1) ++later_switches_;
  selected_ = candidate;
  confirmations_ = 0;
  locked_ = true;
  since_switch_ = 0;
  queue_event(RxEmphasisEvent::Kind::selected, previous);
}

void AdaptiveRxEqualizer::queue_event(RxEmphasisEvent::Kind kind, double previous) {
  RxEmphasisEvent event;
  event.kind = kind;
  event.slope_db_per_octave = selected_slope_db_per_octave();
  event.previous_slope_db_per_octave = previous;
  event.selected_q90_db = selected_q90_db();
  event.raw_q90_db = raw_q90_db();
  event.windows = windows_;
  event.guarded_windows = guarded_windows_;
  event.locked = locked_;
  events_.push_back(event);
  while (events_.size() > kMaxEvents) events_.erase(events_.begin());
}

void AdaptiveRxEqualizer::set_adaptation_allowed(bool allowed) {
  if (allowed == adaptation_allowed_) return;
  adaptation_allowed_ = allowed;
  std::fill(s1_.begin(), s1_.end(), 0.0);
  std::fill(s2_.begin(), s2_.end(), 0.0);
  window_count_ = 0;
  window_energy_ = 0.0;
}

void AdaptiveRxEqualizer::reset() {
  std::fill(history_.begin(), history_.end(), 0.0);
  history_pos_ = 0;
  std::fill(s1_.begin(), s1_.end(), 0.0);
  std::fill(s2_.begin(), s2_.end(), 0.0);
  window_count_ = 0;
  window_energy_ = 0.0;
  confirmations_ = 0;
  after_quiet_ = false;
  guard_countdown_ = 0;
  for (Branch& branch : branches_) branch.scores.clear();
}

void AdaptiveRxEqualizer::take_events(std::vector<RxEmphasisEvent>& out) {
  out.insert(out.end(), events_.begin(), events_.end());
  events_.clear();
}

int AdaptiveRxEqualizer::latency_samples() const {
  return selected_slope_db_per_octave() != 0.0 ? static_cast<int>(kCentreTap) : 0;
}

double AdaptiveRxEqualizer::selected_slope_db_per_octave() const {
  return branches_.empty() ? 0.0 : branches_[selected_].slope_db_per_octave;
}

double AdaptiveRxEqualizer::branch_slope_db_per_octave(std::size_t i) const {
  return i < branches_.size() ? branches_[i].slope_db_per_octave : 0.0;
}

std::optional<double> AdaptiveRxEqualizer::branch_q90_db(std::size_t i) const {
  if (i >= branches_.size()) return std::nullopt;
  if (branches_[i].scores.size() >= 2) return detail::rx_eq_q90(branches_[i].scores);
  if (!std::isnan(last_q90_db_[i])) return last_q90_db_[i];
  return std::nullopt;
}

std::optional<double> AdaptiveRxEqualizer::selected_q90_db() const {
  if (branches_.empty() || branches_[selected_].scores.size() < 4) return std::nullopt;
  return detail::rx_eq_q90(branches_[selected_].scores);
}

std::optional<double> AdaptiveRxEqualizer::raw_q90_db() const {
  for (const Branch& branch : branches_) {
    if (branch.slope_db_per_octave != 0.0) continue;
    if (branch.scores.size() < 4) return std::nullopt;
    return detail::rx_eq_q90(branch.scores);
  }
  return std::nullopt;
}

double AdaptiveRxEqualizer::branch_gain_db(std::size_t i, double frequency_hz) const {
  if (i >= branches_.size()) return 0.0;
  return gain_db(branches_[i].taps, frequency_hz);
}

RxEqualizerLearningStats AdaptiveRxEqualizer::learning_stats() const {
  RxEqualizerLearningStats stats;
  stats.windows = windows_;
  stats.guarded_windows = guarded_windows_;
  stats.quiet_windows = quiet_windows_;
  stats.tonal_windows = tonal_windows_;
  stats.switches = switches_;
  stats.later_switches = later_switches_;
  stats.mean_window_rms = windows_ == 0 ? 0.0 : rms_sum_ / static_cast<double>(windows_);
  stats.locked = locked_;
  return stats;
}

AdaptiveRxEqualizer::Config ax1200_rx_equalizer_config(double sample_rate_hz, double initial_slope) {
  AdaptiveRxEqualizer::Config config;
  config.sample_rate_hz = sample_rate_hz;
  config.band_low_hz = 300.0;
  config.band_high_hz = 3000.0;
  config.probe_frequencies_hz = {400, 600, 800, 1000, 1200, 1500, 1800, 2200, 2500, 2800};
  config.window_samples = static_cast<std::uint64_t>(std::trunc(sample_rate_hz * 0.0213));
  config.slopes_db_per_octave = {0.0, 4.0, 6.0};
  config.quiet_rms = 0.001;
  config.guard_seconds = 0.2;
  config.lock_seconds = 15.0;
  config.initial_slope_db_per_octave = initial_slope;
  return config;
}

}  // namespace tandrel::native
