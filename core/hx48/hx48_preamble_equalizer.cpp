/*
 * Locates the training sequence, preamble plus sync, in a sample buffer and trains a filter from
 * it. Acquisition scores how purely each symbol holds its expected tone, first coarsely over a
 * cached grid, then finely in time, then over frequency offsets. The helpers after it take a start
 * and an offset, rebuild the sequence's ideal phase, refine the start by correlation and compute
 * filter taps, which the last function runs over a buffer. Both scoring paths use the same
 * four-tone Goertzel routine.
 */
#include "core/hx48/hx48_preamble_equalizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "core/hx48/hx48_modem.h"
#include "core/station/no_fuzz_coverage.h"

namespace tandrel::hx48 {
namespace {

constexpr std::size_t kAcqSymbolSamples = 80;  // 48000 / 600
constexpr std::size_t kAcqCheckSymbols = 24;
// Has to divide kAcqSymbolSamples so that symbol starts fall on grid cells: 80 / 20 is 4 cells per
// symbol.
constexpr std::size_t kAcqCoarseStep = 20;
constexpr std::size_t kAcqSearchSpan = 72000;  // 1.5 s of start positions
constexpr std::size_t kAcqCandidates = 8;

std::vector<int> acq_pattern_of(const char* preamble) {
  auto p = detail::digit_symbols(preamble);
  const auto sync = detail::digit_symbols(kSync);
  // The sync digits follow the preamble without a gap, so entry j of the pattern starts 80 * j
  // samples after the sequence does.
  p.insert(p.end(), sync.begin(), sync.end());
  return p;
}

}  // namespace

const char* acquisition_profile_word(Hx48AcquisitionProfile profile) {
  return profile == Hx48AcquisitionProfile::robust ? "robust" : "normal";
}

namespace detail {

const std::vector<int>& training_pattern(Hx48AcquisitionProfile profile) {
  // Built on the first call and kept, so the returned reference stays valid until the program
  // exits.
  static const std::vector<int> kNormal = acq_pattern_of(kNormalPreamble);
  static const std::vector<int> kRobust = acq_pattern_of(kRobustPreamble);
  return profile == Hx48AcquisitionProfile::robust ? kRobust : kNormal;
}

std::array<double, 4> goertzel_coefficients4(const std::array<double, 4>& frequencies_hz) {
  const auto coefficient = [](double hz) {
    // The recurrence's one constant depends only on the tone and the sample rate, so a set of
    // coefficients can serve any number of windows.
    return 2.0 * std::cos(2.0 * std::numbers::pi * hz / kHx48SampleRate);
  };
  return {coefficient(frequencies_hz[0]), coefficient(frequencies_hz[1]), coefficient(frequencies_hz[2]),
          coefficient(frequencies_hz[3])};
}

// Four recurrences side by side, each sample read once; each keeps the
// arithmetic of a single tone's pass, so the powers are the same to the bit.
// Named variables, not arrays: the sanitizer builds keep an array indexed in
// a loop in memory and check every access of it, sample by sample.
KELDRIN_NO_FUZZ_COVERAGE std::array<double, 4> goertzel_powers4_of(const float* samples, std::size_t a,
                                                                   std::size_t b,
                                                                   const std::array<double, 4>& coefficients) {
  const double c0 = coefficients[0];
  const double c1 = coefficients[1];
  const double c2 = coefficients[2];
  const double c3 = coefficients[3];
  // The state starts from zero for each window, which makes windows independent of each other; an
  // empty range gives four zero powers.
  double s1_0 = 0.0, s2_0 = 0.0, s1_1 = 0.0, s2_1 = 0.0, s1_2 = 0.0, s2_2 = 0.0, s1_3 = 0.0, s2_3 = 0.0;
  for (std::size_t i = a; i < b; ++i) {
    const double x = samples[i];
    const double t0 = x + c0 * s1_0 - s2_0;
    const double t1 = x + c1 * s1_1 - s2_1;
    const double t2 = x + c2 * s1_2 - s2_2;
    const double t3 = x + c3 * s1_3 - s2_3;
    // The older value must be saved before s1 is overwritten, or the recurrence loses its second
    // delay.
    s2_0 = s1_0;
    s1_0 = t0;
    s2_1 = s1_1;
    s1_1 = t1;
    s2_2 = s1_2;
    s1_2 = t2;
    s2_3 = s1_3;
    s1_3 = t3;
  }
  const auto power = [](double s1, double s2, double c) {
    // Rounding can push a near-zero power slightly below zero, and the clamp stops that. The power
    // is not divided by the window length, so only windows of equal length compare.
    return std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2);
  };
  return {power(s1_0, s2_0, c0), power(s1_1, s2_1, c1), power(s1_2, s2_2, c2), power(s1_3, s2_3, c3)};
}

std::array<double, 4> goertzel_powers4(const float* samples, std::size_t a, std::size_t b,
                                       const std::array<double, 4>& frequencies_hz) {
  return goertzel_powers4_of(samples, a, b, goertzel_coefficients4(frequencies_hz));
}

KELDRIN_NO_FUZZ_COVERAGE double pattern_score(const float* samples, std::size_t count, const std::vector<int>& pattern,
                     const std::vector<std::size_t>& symbols, double t, double df, std::size_t divisor) {
  double sum = 0.0;
  // One offset for every symbol: the tones' coefficients are worked out once.
  const std::array<double, 4> coefficients =
      goertzel_coefficients4({kAcqTones[0] + df, kAcqTones[1] + df, kAcqTones[2] + df, kAcqTones[3] + df});
  for (const std::size_t j : symbols) {
    const double a = t + static_cast<double>(kAcqSymbolSamples * j);
    const double b = a + kAcqSymbolSamples;
    // A window outside the buffer adds nothing while the divisor stays the same, so a partial fit
    // is marked down: 22 perfect symbols of 24 score 0.917.
    if (a < 0.0 || b > static_cast<double>(count)) continue;
    // a and b lie exactly 80 samples apart, so dropping the fraction from both still leaves 80
    // samples.
    const auto ia = static_cast<std::size_t>(a);
    const auto ib = static_cast<std::size_t>(b);
    const std::array<double, 4> p = goertzel_powers4_of(samples, ia, ib, coefficients);
    // The expected tone's share of the four powers: 6, 1, 1 and 2 with tone 0 expected give 0.6.
    // Loudness cancels out, and the 1e-18 keeps silence from becoming 0 / 0.
    sum += p[static_cast<std::size_t>(pattern[j])] / (p[0] + p[1] + p[2] + p[3] + 1e-18);
  }
  return divisor == 0 ? 0.0 : sum / static_cast<double>(divisor);
}

// One cell per stride for each start whose full symbol fits: 200 samples at stride 20 give (200 -
// 80) / 20 + 1 = 7 cells. The samples are not copied, so the buffer must outlive its use here.
// known_ is sized from purities_, so purities_ has to be declared first in the class.
PurityGrid::PurityGrid(const float* samples, std::size_t count, std::size_t stride)
    : samples_(samples),
      stride_(stride),
      coefficients_(goertzel_coefficients4(kAcqTones)),
      purities_(count >= kAcqSymbolSamples && stride > 0 ? (count - kAcqSymbolSamples) / stride + 1 : 0),
      known_(purities_.size(), 0) {}

void PurityGrid::reset(const float* samples, std::size_t count) {
  samples_ = samples;
  purities_.resize(count >= kAcqSymbolSamples && stride_ > 0 ? (count - kAcqSymbolSamples) / stride_ + 1 : 0);
  // Old purities may remain in the resized array, and clearing these flags is what keeps them from
  // being used for the new samples.
  known_.assign(purities_.size(), 0);
}

// Reuses cells when this buffer begins shift * stride samples after the earlier one: at stride 20,
// a shift of 50 cells means 1000 samples. The flags are copied too, so cells unknown there stay
// unknown here. Call it after reset, which would clear what was taken over.
void PurityGrid::take_over(const PurityGrid& earlier, std::size_t shift) {
  if (earlier.stride_ != stride_ || shift >= earlier.purities_.size()) return;
  const std::size_t n = std::min(purities_.size(), earlier.purities_.size() - shift);
  const auto from = static_cast<std::ptrdiff_t>(shift);
  const auto to = static_cast<std::ptrdiff_t>(shift + n);
  std::copy(earlier.purities_.begin() + from, earlier.purities_.begin() + to, purities_.begin());
  std::copy(earlier.known_.begin() + from, earlier.known_.begin() + to, known_.begin());
}

KELDRIN_NO_FUZZ_COVERAGE double PurityGrid::score(const std::vector<int>& pattern,
                                                  const std::vector<std::size_t>& symbols, std::size_t start,
                                                  std::size_t divisor) {
  double sum = 0.0;
  // start and cell count in strides, not samples. The stride must be nonzero and divide 80,
  // otherwise symbol starts drift away from the cells.
  const std::size_t per_symbol = kAcqSymbolSamples / stride_;
  for (const std::size_t j : symbols) {
    // A window past the buffer's end counts 0, as in pattern_score.
    const std::size_t cell = start + per_symbol * j;
    if (cell >= purities_.size()) continue;
    // Filled on first use and shared by overlapping positions: at 4 cells per symbol, symbol 1
    // from start 0 and symbol 0 from start 4 are both cell 4.
    if (known_[cell] == 0) {
      const std::size_t a = cell * stride_;
      const std::array<double, 4> p = goertzel_powers4_of(samples_, a, a + kAcqSymbolSamples, coefficients_);
      const double total = p[0] + p[1] + p[2] + p[3] + 1e-18;
      purities_[cell] = {p[0] / total, p[1] / total, p[2] / total, p[3] / total};
      known_[cell] = 1;
    }
    sum += purities_[cell][static_cast<std::size_t>(pattern[j])];
  }
  return divisor == 0 ? 0.0 : sum / static_cast<double>(divisor);
}

}  // namespace detail

Acq acquire_with_profile(const float* samples, std::size_t count, Hx48AcquisitionProfile profile) {
  const auto& pattern = detail::training_pattern(profile);
  const std::size_t n = pattern.size();
  // Two spare symbols are required so that the unsigned subtraction for the last start position
  // cannot wrap.
  if (samples == nullptr || count < kAcqSymbolSamples * (n + 2)) return Acq{};
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  std::vector<std::size_t> check;
  // Spreads the checked symbols from first to last: for a pattern of 100 they are 0, 4, 8 and so
  // on up to 99.
  for (std::size_t k = 0; k < kAcqCheckSymbols; ++k) check.push_back(k * (n - 1) / (kAcqCheckSymbols - 1));

  // Coarse timing: keep only the positions that set a new record.
  std::vector<std::pair<double, std::size_t>> candidates;
  double record = -1.0;
  // Leaves one symbol free behind the pattern, so a fine offset of up to 24 samples still fits in
  // the buffer.
  const std::size_t last = std::min(kAcqSearchSpan, count - kAcqSymbolSamples * (n + 1));
  detail::PurityGrid grid(samples, count, kAcqCoarseStep);
  for (std::size_t t = 0; t <= last; t += kAcqCoarseStep) {
    const double s = grid.score(pattern, check, t / kAcqCoarseStep, check.size());
    // The strict test keeps the earliest of equal scores. Each kept position beats the one before,
    // so the sort below in effect puts the latest record first.
    if (s > record) {
      record = s;
      candidates.emplace_back(s, t);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (candidates.size() > kAcqCandidates) candidates.resize(kAcqCandidates);

  double best = -1.0;
  double best_t = 0.0;
  for (const auto& cand : candidates) {
    // Reaches 24 samples either way, more than the coarse step of 20, so no gap is left beside a
    // candidate. All symbols are scored now, not just the 24 checked ones.
    for (int off = -24; off <= 24; off += 4) {
      const double t = static_cast<double>(cand.second) + off;
      if (t < 0.0) continue;
      const double s = detail::pattern_score(samples, count, pattern, all, t, 0.0, n);
      if (s > best) {
        best = s;
        best_t = t;
      }
    }
  }
  double best_df = 0.0;
  double coarse = 0.0;
  for (int df = -120; df <= 120; df += 20) {
    const double s = detail::pattern_score(samples, count, pattern, all, best_t, df, n);
    // best carries over from the timing search at zero offset, so an offset is taken only if it
    // improves on that score.
    if (s > best) {
      best = s;
      coarse = df;
    }
  }
  best_df = coarse;
  // Refines the 20 Hz grid to 4 Hz: if the coarse pass picks 40 for a true offset of 47, this
  // tries 20 to 60 and can land on 48.
  for (double df = coarse - 20.0; df <= coarse + 20.001; df += 4.0) {
    const double s = detail::pattern_score(samples, count, pattern, all, best_t, df, n);
    if (s > best) {
      best = s;
      best_df = df;
    }
  }
  const double score = detail::pattern_score(samples, count, pattern, all, best_t, best_df, n);
  // Time, offset and score are filled in even when the threshold is missed, so test the found flag
  // before using them.
  return Acq{score > kAcqFoundScore, best_t, best_df, score, profile};
}

namespace detail {

std::vector<double> training_phases(Hx48AcquisitionProfile profile, double frequency_offset_hz) {
  const auto& pattern = training_pattern(profile);
  std::vector<double> phases(kAcqSymbolSamples * pattern.size());
  double phase = 0.0;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (std::size_t l = 0; l < phases.size(); ++l) {
    // The phase runs on across tone changes, as one sum over the whole sequence. It is advanced
    // before being stored, so entry 0 is already one sample's step on from zero.
    phase += kTwoPi * (kAcqTones[static_cast<std::size_t>(pattern[l / kAcqSymbolSamples])] + frequency_offset_hz) /
             kHx48SampleRate;
    if (phase > kTwoPi) phase = std::fmod(phase, kTwoPi);
    phases[l] = phase;
  }
  return phases;
}

std::size_t training_sequence_start(const float* samples, std::size_t count, Hx48AcquisitionProfile profile,
                                    std::size_t start, double frequency_offset_hz, std::size_t reach) {
  if (samples == nullptr || !std::isfinite(frequency_offset_hz)) return start;
  const std::vector<double> phases = training_phases(profile, frequency_offset_hz);
  std::vector<double> re(phases.size());
  std::vector<double> im(phases.size());
  for (std::size_t l = 0; l < phases.size(); ++l) {
    re[l] = std::cos(phases[l]);
    im[l] = -std::sin(phases[l]);
  }
  std::size_t best_start = start;
  double best = -1.0;
  // The lower end is clamped to avoid unsigned wrap: start 10 with reach 24 searches 0 to 34.
  for (std::size_t t = start > reach ? start - reach : 0; t <= start + reach; ++t) {
    // Later positions would not fit either, so the loop can end. If not even the first one fits,
    // start is returned unchanged.
    if (t + phases.size() > count) break;
    double a = 0.0;
    double b = 0.0;
    for (std::size_t l = 0; l < phases.size(); ++l) {
      const double x = samples[t + l];
      a += x * re[l];
      b += x * im[l];
    }
    // Summing both quadratures makes the result independent of the carrier's unknown starting
    // phase.
    const double power = a * a + b * b;
    if (power > best) {
      best = power;
      best_start = t;
    }
  }
  return best_start;
}

PreambleEqualizer train_preamble_equalizer(const float* samples, std::size_t count, Hx48AcquisitionProfile profile,
                                           std::size_t start, std::size_t taps, double frequency_offset_hz) {
  PreambleEqualizer eq;
  if (taps < 8 || taps > 1024 || samples == nullptr || !std::isfinite(frequency_offset_hz)) return eq;
  const std::vector<double> phases = training_phases(profile, frequency_offset_hz);
  const std::size_t r_len = phases.size();
  std::vector<double> ref(r_len);
  // The filter's target is a cosine of peak 0.5, which sets the level its output is trained
  // towards.
  for (std::size_t l = 0; l < r_len; ++l) ref[l] = 0.5 * std::cos(phases[l]);
  const std::size_t h = taps / 2;
  // Requires the filter windows of the whole training sequence to fit, and keeps count + h - taps
  // below from wrapping.
  if (count + h < start + r_len + taps) return eq;
  const std::size_t p_begin = std::max(h, start);
  const std::size_t p_end = std::min(start + r_len, count + h - taps);
  // Asks for at least twice as many training samples as taps, so that the fit is well
  // overdetermined.
  if (p_end <= p_begin || p_end - p_begin < 2 * taps) return eq;
  // p is an output position and m = p - h the first input sample its window covers. With 64 taps
  // and a start of 100, m begins at 68 and ref[m + h - start] begins at ref[0].
  const std::size_t m_begin = p_begin - h;
  const std::size_t m_end = p_end - h;
  const auto x = [samples](std::size_t i) { return static_cast<double>(samples[i]); };

  // Normal equations: A is Toeplitz-like over sliding windows; each row i
  // comes from row i-1 by adding the new and removing the old products.
  std::vector<double> a(taps * taps, 0.0);
  std::vector<double> b(taps, 0.0);
  for (std::size_t j = 0; j < taps; ++j) {
    double s = 0.0;
    for (std::size_t m = m_begin; m < m_end; ++m) s += x(m) * x(m + j);
    a[j] = s;
  }
  for (std::size_t i = 1; i < taps; ++i) {
    for (std::size_t j = i; j < taps; ++j) {
      a[i * taps + j] = a[(i - 1) * taps + (j - 1)] + x(m_end + i - 1) * x(m_end + j - 1) -
                        x(m_begin + i - 1) * x(m_begin + j - 1);
      a[j * taps + i] = a[i * taps + j];
    }
  }
  for (std::size_t k = 0; k < taps; ++k) {
    double s = 0.0;
    for (std::size_t m = m_begin; m < m_end; ++m) s += x(m + k) * ref[m + h - start];
    b[k] = s;
  }
  double trace = 0.0;
  for (std::size_t i = 0; i < taps; ++i) trace += a[i * taps + i];
  // A thousandth of the mean diagonal is added to every diagonal entry, so the damping follows the
  // signal's level. Silence gives a delta of 0, and the negated test rejects that along with NaN.
  const double delta = 0.001 * trace / static_cast<double>(taps);
  if (!(delta > 0.0) || !std::isfinite(delta)) return eq;
  for (std::size_t i = 0; i < taps; ++i) a[i * taps + i] += delta;

  // Cholesky A = L L^T in place (lower triangle).
  for (std::size_t j = 0; j < taps; ++j) {
    double d = a[j * taps + j];
    for (std::size_t k = 0; k < j; ++k) d -= a[j * taps + k] * a[j * taps + k];
    // A pivot that is not positive and finite would spoil the square root and every later
    // division, so training gives up with eq still invalid.
    if (!(d > 0.0) || !std::isfinite(d)) return eq;
    const double l = std::sqrt(d);
    a[j * taps + j] = l;
    for (std::size_t i = j + 1; i < taps; ++i) {
      double s = a[i * taps + j];
      for (std::size_t k = 0; k < j; ++k) s -= a[i * taps + k] * a[j * taps + k];
      a[i * taps + j] = s / l;
    }
  }
  std::vector<double> w(taps);
  // Forward substitution with L, leaving its result in w; the loop after it goes back through the
  // transpose of L in the same array, last tap first.
  for (std::size_t i = 0; i < taps; ++i) {
    double s = b[i];
    for (std::size_t k = 0; k < i; ++k) s -= a[i * taps + k] * w[k];
    w[i] = s / a[i * taps + i];
  }
  for (std::size_t i = taps; i-- > 0;) {
    double s = w[i];
    for (std::size_t k = i + 1; k < taps; ++k) s -= a[k * taps + i] * w[k];
    w[i] = s / a[i * taps + i];
  }

  double err = 0.0;
  double energy = 0.0;
  // Every third sample is enough to judge the fit and costs a third of the work.
  for (std::size_t m = m_begin; m < m_end; m += 3) {
    double y = 0.0;
    for (std::size_t k = 0; k < taps; ++k) y += x(m + k) * w[k];
    const double r = ref[m + h - start];
    err += (y - r) * (y - r);
    energy += r * r;
  }
  // 1 is a perfect match, 0 no better than a silent output, and below 0 worse than that: an err of
  // 20 against an energy of 100 gives 0.8.
  eq.fit = energy > 0.0 ? 1.0 - err / energy : 0.0;
  // The taps are handed over only with a positive fit. A rejected result can still carry its fit
  // value, so go by valid.
  if (energy > 0.0 && std::isfinite(eq.fit) && eq.fit > 0.0) {
    eq.valid = true;
    eq.taps = std::move(w);
  }
  return eq;
}

std::vector<float> apply_preamble_equalizer(const float* samples, std::size_t count, const PreambleEqualizer& eq) {
  std::vector<float> out(count, 0.0f);
  const std::size_t taps = eq.taps.size();
  // An unusable filter or a short buffer gives silence of the full length, not the input passed
  // through.
  if (!eq.valid || taps == 0 || samples == nullptr || count < taps) return out;
  const std::size_t h = taps / 2;
  // Output is written at the window's centre to keep it in time with the input. The ends stay
  // zero: with 100 samples and 8 taps, outputs 4 to 96 are set.
  for (std::size_t i = 0; i + taps <= count; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < taps; ++k) s += samples[i + k] * eq.taps[k];
    out[i + h] = static_cast<float>(s);
  }
  return out;
}

}  // namespace detail
}  // namespace tandrel::hx48
