#include "core/hx48/hx48_tilt.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_preamble_equalizer.h"
#include "core/station/no_fuzz_coverage.h"

namespace tandrel::hx48 {

FrameTilt measure_frame_tilt(const float* samples, std::uint64_t count, double start, double frequency_offset_hz,
                             Hx48AcquisitionProfile profile) {
  FrameTilt out;
  if (samples == nullptr || !std::isfinite(start) || !std::isfinite(frequency_offset_hz)) return out;
  const std::vector<int>& pattern = detail::training_pattern(profile);
  constexpr std::size_t kSymbol = 80;
  std::vector<std::size_t> all(pattern.size());
  for (std::size_t j = 0; j < all.size(); ++j) all[j] = j;
  // The start the whole pattern matches best near the one given: a window
  // a few samples off would mix each symbol with its neighbour's tone.
  const double guess = std::round(start);
  double best_t = -1.0, best_score = -1.0;
  for (int d = -kFrameTiltSearch; d <= kFrameTiltSearch; d += 2) {
    const double t = guess + d;
    if (t < 0.0) continue;
    const double score =
        detail::pattern_score(samples, count, pattern, all, t, frequency_offset_hz, pattern.size());
    if (score > best_score) {
      best_score = score;
      best_t = t;
    }
  }
  if (best_t < 0.0) return out;
  std::array<double, 4> tones{};
  for (std::size_t k = 0; k < 4; ++k) tones[k] = kAcqTones[k] + frequency_offset_hz;
  const auto coefficients = detail::goertzel_coefficients4(tones);
  // Each tone's power while it is sent, and while another one is: the
  // latter is the noise in that tone's window (white or not).
  std::array<double, 4> on{}, off{};
  std::array<std::size_t, 4> on_n{}, off_n{};
  const auto t0 = static_cast<std::size_t>(best_t);
  for (std::size_t j = 0; j < pattern.size(); ++j) {
    const std::size_t a = t0 + kSymbol * j;
    if (a + kSymbol > count) break;
    const auto p = detail::goertzel_powers4_of(samples, a, a + kSymbol, coefficients);
    for (std::size_t k = 0; k < 4; ++k) {
      if (static_cast<std::size_t>(pattern[j]) == k) {
        on[k] += p[k];
        ++on_n[k];
      } else {
        off[k] += p[k];
        ++off_n[k];
      }
    }
  }
  // Least squares of each tone's level in dB on its octave.
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (on_n[k] < 4 || off_n[k] < 4) return out;
    const double level = on[k] / static_cast<double>(on_n[k]) - off[k] / static_cast<double>(off_n[k]);
    if (!(level > 0.0) || !std::isfinite(level)) return out;
    const double x = std::log2(kAcqTones[k]);
    const double y = 10.0 * std::log10(level);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double slope = (4.0 * sxy - sx * sy) / (4.0 * sxx - sx * sx);
  if (!std::isfinite(slope)) return out;
  out.valid = true;
  out.db_per_octave = -slope;
  return out;
}

}  // namespace tandrel::hx48

namespace tandrel::hx48::detail {
namespace {

constexpr std::size_t kTiltFftSize = 4096;
constexpr double kTiltRate = 48000.0;

void tilt_fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2.0 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1.0 : -1.0);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  if (inverse) {
    for (auto& v : a) v /= static_cast<double>(n);
  }
}

// Minimum-phase design from the magnitude by the folded cepstrum: all the
// energy sits in the first taps, so the group delay stays near zero.
std::array<double, kTiltTaps> tilt_design(double slope) {
  std::vector<std::complex<double>> c(kTiltFftSize);
  for (std::size_t k = 0; k < kTiltFftSize; ++k) {
    const std::size_t bin = k <= kTiltFftSize / 2 ? k : kTiltFftSize - k;
    const double f = std::clamp(static_cast<double>(bin) * kTiltRate / kTiltFftSize, 300.0, 3000.0);
    const double gain_db = slope * std::log2(f / 3000.0);
    c[k] = gain_db * std::log(10.0) / 20.0;  // natural log of the magnitude
  }
  tilt_fft(c, true);
  for (std::size_t k = 1; k < kTiltFftSize / 2; ++k) c[k] *= 2.0;
  for (std::size_t k = kTiltFftSize / 2 + 1; k < kTiltFftSize; ++k) c[k] = 0.0;
  tilt_fft(c, false);
  for (auto& v : c) v = std::exp(v);
  tilt_fft(c, true);
  std::array<double, kTiltTaps> h{};
  for (std::size_t k = 0; k < kTiltTaps; ++k) {
    // A half-Hann taper over the last quarter keeps the cut from ringing.
    const double t = static_cast<double>(k) / (kTiltTaps - 1);
    const double w = t < 0.75 ? 1.0 : 0.5 + 0.5 * std::cos(std::numbers::pi * (t - 0.75) / 0.25);
    h[k] = c[k].real() * w;
  }
  return h;
}

std::array<double, kTiltTaps> tilt_delay() {
  std::array<double, kTiltTaps> h{};
  h[kTiltDelay] = 1.0;
  return h;
}

}  // namespace

const std::array<double, kTiltTaps>& tilt_taps(double slope) {
  static const std::array<double, kTiltTaps> s0 = tilt_delay();
  static const std::array<double, kTiltTaps> s3 = tilt_design(3.0);
  static const std::array<double, kTiltTaps> s4 = tilt_design(4.0);
  static const std::array<double, kTiltTaps> s5 = tilt_design(5.0);
  static const std::array<double, kTiltTaps> s6 = tilt_design(6.0);
  static const std::array<double, kTiltTaps> s8 = tilt_design(8.0);
  const auto near = [slope](double v) { return std::abs(slope - v) <= 0.1; };
  if (near(3.0)) return s3;
  if (near(4.0)) return s4;
  if (near(5.0)) return s5;
  if (near(6.0)) return s6;
  if (near(8.0)) return s8;
  return s0;
}

std::array<double, 4> tilt_power_at(double slope, const std::array<double, 4>& hz) {
  const auto& h = tilt_taps(slope);
  std::array<double, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) {
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < kTiltTaps; ++n) {
      const double a = 2.0 * std::numbers::pi * hz[k] * static_cast<double>(n) / kTiltRate;
      re += h[n] * std::cos(a);
      im -= h[n] * std::sin(a);
    }
    out[k] = re * re + im * im;
  }
  return out;
}

namespace {

KELDRIN_NO_FUZZ_COVERAGE std::vector<float> filter_taps(const float* samples, std::uint64_t count,
                                                        const std::array<double, kTiltTaps>& h) {
  std::vector<float> out(count);
  constexpr std::uint64_t kFull = kTiltTaps - 1;
  const std::uint64_t head = std::min<std::uint64_t>(count, kFull);
  for (std::uint64_t i = 0; i < head; ++i) {
    double s = 0.0;
    for (std::uint64_t k = 0; k <= i; ++k) s += h[k] * samples[i - k];
    out[i] = static_cast<float>(s);
  }
  // Eight outputs at once: each keeps its own sum in the same order of taps
  // (so the result is the one the plain loop gives, bit for bit), and the
  // eight independent sums no longer wait on each other's additions.
  constexpr std::uint64_t kLanes = 8;
  std::uint64_t i = head;
  for (; i + kLanes <= count; i += kLanes) {
    double s[kLanes] = {};
    const float* x = samples + i;
    for (std::uint64_t k = 0; k <= kFull; ++k) {
      const double hk = h[k];
      const float* xk = x - k;
      for (std::uint64_t l = 0; l < kLanes; ++l) s[l] += hk * xk[l];
    }
    for (std::uint64_t l = 0; l < kLanes; ++l) out[i + l] = static_cast<float>(s[l]);
  }
  for (; i < count; ++i) {
    double s = 0.0;
    for (std::uint64_t k = 0; k <= kFull; ++k) s += h[k] * samples[i - k];
    out[i] = static_cast<float>(s);
  }
  return out;
}

}  // namespace

KELDRIN_NO_FUZZ_COVERAGE std::vector<float> apply_fir(const float* samples, std::uint64_t count, double slope) {
  const auto& h = tilt_taps(slope);
  if (&h == &tilt_taps(0.0)) {
    // The untilted branch is a pure delay: its one tap of 1 gives each sample
    // back unchanged (the zeros add nothing), without 129 multiplications an
    // output. Adding +0 turns a -0 into the +0 the sum would give.
    std::vector<float> out(count);
    for (std::uint64_t i = kTiltDelay; i < count; ++i) out[i] = samples[i - kTiltDelay] + 0.0f;
    return out;
  }
  return filter_taps(samples, count, h);
}

std::vector<float> apply_measured_tilt(const float* samples, std::uint64_t count, double slope_db_per_octave) {
  return filter_taps(samples, count, tilt_design(slope_db_per_octave));
}

}  // namespace tandrel::hx48::detail
