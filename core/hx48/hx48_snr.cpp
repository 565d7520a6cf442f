#include "core/hx48/hx48_snr.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tandrel::hx48 {
namespace {

struct SnrBiquad {
  double b0, b1, b2, a1, a2;
  double z1 = 0.0, z2 = 0.0;
  double run(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// One section of a fourth-order Butterworth edge (Q 0.5412 or 1.3066).
SnrBiquad snr_section(double f, double rate, bool high_pass, double q) {
  const double w = 2.0 * std::numbers::pi * f / rate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  const double b0 = high_pass ? (1.0 + cw) / 2.0 : (1.0 - cw) / 2.0;
  const double b1 = high_pass ? -(1.0 + cw) : 1.0 - cw;
  return SnrBiquad{b0 / a0, b1 / a0, b0 / a0, -2.0 * cw / a0, (1.0 - alpha) / a0};
}

double snr_mean_square(const std::vector<double>& x, std::int64_t a, std::int64_t b) {
  double s = 0.0;
  for (std::int64_t i = a; i < b; ++i) s += x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
  return b > a ? s / static_cast<double>(b - a) : 0.0;
}

double snr_goertzel_1500(const std::vector<double>& x, std::int64_t a, std::int64_t b, double rate) {
  const double c = 2.0 * std::cos(2.0 * std::numbers::pi * 1500.0 / rate);
  double s1 = 0.0, s2 = 0.0;
  for (std::int64_t i = a; i < b; ++i) {
    const double s = x[static_cast<std::size_t>(i)] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2);
}

}  // namespace

SnrEstimate estimate_hx48_snr(std::span<const float> samples, std::int64_t a, std::int64_t b,
                              std::uint32_t sample_rate_hz) {
  SnrEstimate r;
  if (sample_rate_hz == 0 || samples.empty()) return r;
  const double rate = sample_rate_hz;
  const auto n = static_cast<std::int64_t>(samples.size());

  r.status = SnrStatus::no_noise_window;
  const std::int64_t far = std::llround(-0.295 * rate);
  const std::int64_t near = std::llround(-0.035 * rate);
  if (a + far < 0 || far >= near) return r;
  std::int64_t noise_begin = a + far;
  std::int64_t noise_end = a + near;

  r.status = SnrStatus::no_signal_window;
  const std::int64_t g = std::llround(0.025 * rate);
  if (a + g >= b - g || a >= b || n < b - g) return r;

  std::vector<double> x(samples.begin(), samples.end());
  // The band is wide and flat over a radio's whole audio passband: edges
  // inside it (a 3200 Hz corner) take about 1 dB of a receiver's noise, whose
  // skirts reach past 3300 Hz, but only a few tenths of the frame, and the
  // figure read high by that difference, more for some profiles than others.
  if (rate / 2.0 > kSnrBandHighHz * 1.25) {
    SnrBiquad f[4] = {snr_section(kSnrBandLowHz, rate, true, 0.5412), snr_section(kSnrBandLowHz, rate, true, 1.3066),
                      snr_section(kSnrBandHighHz, rate, false, 0.5412),
                      snr_section(kSnrBandHighHz, rate, false, 1.3066)};
    for (auto& v : x) v = f[3].run(f[2].run(f[1].run(f[0].run(v))));
  }
  const double p_frame = snr_mean_square(x, a + g, b - g);

  r.status = SnrStatus::no_noise_window;
  const std::int64_t e = std::llround(0.02 * rate);
  if (e == 0) return r;

  // A tone just before the frame (a transmitter's lead tone) is not noise:
  // move the noise region in front of it, unless it has lasted too long to
  // be a lead.
  std::int64_t earliest = -1;
  bool too_long = false;
  for (std::int64_t w = noise_end - e; w >= 0; w -= e) {
    const double ms = snr_mean_square(x, w, w + e);
    if (!(ms > 0.0) || ms < 0.7 * p_frame) break;
    const double gpow = snr_goertzel_1500(x, w, w + e, rate);
    if (2.0 * gpow / (static_cast<double>(e) * static_cast<double>(e) * ms) < 0.8) break;
    if (w < a - std::llround(0.25 * rate)) {
      too_long = true;
      break;
    }
    earliest = w;
  }
  if (!too_long && earliest >= 0) {
    const std::int64_t end = earliest - e;
    const std::int64_t begin = std::max<std::int64_t>(0, earliest - e - (near - far));
    if (end - begin >= 5 * e) {
      noise_begin = begin;
      noise_end = end;
    }
  }

  std::vector<double> means;
  for (std::int64_t w = noise_begin; w + e <= noise_end; w += e) means.push_back(snr_mean_square(x, w, w + e));
  if (means.empty()) return r;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size();
    return m % 2 == 1 ? v[m / 2] : 0.5 * (v[m / 2 - 1] + v[m / 2]);
  };
  // The region's 13 windows alone leave the median a few per cent off the
  // noise's power, which is the whole of a frame's power near -10 dB. The
  // quiet air before the region, where the span holds it, sharpens it: it is
  // taken back window by window, up to two seconds, until a window carries
  // clearly more than the noise (another frame, a tone), which no window of
  // noise alone comes near.
  const double nearby = median(means);
  const auto most = static_cast<std::size_t>(std::llround(2.0 * rate)) / static_cast<std::size_t>(e);
  for (std::int64_t w = noise_begin - e; w >= 0 && means.size() < most; w -= e) {
    const double ms = snr_mean_square(x, w, w + e);
    if (!(ms <= kSnrQuietAirLimit * nearby)) break;
    means.push_back(ms);
  }
  const double p_noise = median(means);

  if (p_noise > 1e-14) {
    r.status = SnrStatus::not_above_noise;
    if (p_frame > 1.05 * p_noise) {
      const double raw = 10.0 * std::log10((p_frame - p_noise) / p_noise);
      r.status = SnrStatus::not_finite;
      if (std::isfinite(raw)) {
        r.raw_snr_db = raw;
        r.snr_db = raw + kSnrCalibrationDb;
        r.noise_power = p_noise;
        r.signal_power = p_frame - p_noise;
        r.valid = r.snr_db <= 40.0;
        r.status = r.valid ? SnrStatus::measured : SnrStatus::above_range;
      }
    }
  } else {
    r.status = p_frame > 1.05e-14 ? SnrStatus::zero_noise_floor : SnrStatus::silent;
  }
  return r;
}

}  // namespace tandrel::hx48
