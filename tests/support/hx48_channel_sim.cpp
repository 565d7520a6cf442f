/*
 * Takes clean 48 kHz frame audio through a chain of impairments and lays the result, with noise,
 * into a longer buffer. hx48_channel drives it all: it resamples for the clock error, shifts the
 * spectrum, applies the tilt filter, then measures the power and derives the noise level from it.
 * That order matters, because the SNR refers to the frame after its impairments. The work is done
 * in double and rounded to float at the very end, and no state outlives a call.
 */
#include "tests/support/hx48_channel_sim.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "tests/support/gaussian_noise.h"

namespace keldrin::test {
namespace {

constexpr double kSimRate = 48000.0;
constexpr int kSimHilbertHalf = 127;  // 255-tap Hilbert transformer
constexpr int kSimTiltHalf = 255;     // 511-tap tilt filter

// Four-point cubic interpolation at fractional position t.
double sim_cubic(const std::vector<float>& x, double t) {
  // For t = 2.25 this gives i = 2 and f = 0.25, and samples 1 to 4 are blended. At f = 0 the cubic
  // returns y1 itself, so a zero clock error passes the frame unchanged. Neighbours outside the
  // frame read as zero.
  const auto i = static_cast<long>(std::floor(t));
  const double f = t - static_cast<double>(i);
  const auto at = [&x](long k) {
    return k < 0 || k >= static_cast<long>(x.size()) ? 0.0 : static_cast<double>(x[static_cast<std::size_t>(k)]);
  };
  const double y0 = at(i - 1), y1 = at(i), y2 = at(i + 1), y3 = at(i + 2);
  const double a = -0.5 * y0 + 1.5 * y1 - 1.5 * y2 + 0.5 * y3;
  const double b = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
  const double c = -0.5 * y0 + 0.5 * y2;
  return ((a * f + b) * f + c) * f + y1;
}

// Convolution with the filter's middle tap placed over x[n]: with 255 taps, k = 127 reads x[n].
// The delay of an odd-length filter is thus taken out and the output stays aligned with the input,
// at the same length.
std::vector<double> sim_fir(const std::vector<double>& x, const std::vector<double>& h) {
  const long half = static_cast<long>(h.size() / 2);
  std::vector<double> y(x.size(), 0.0);
  for (long n = 0; n < static_cast<long>(x.size()); ++n) {
    double s = 0.0;
    for (long k = 0; k < static_cast<long>(h.size()); ++k) {
      const long i = n + half - k;
      if (i >= 0 && i < static_cast<long>(x.size())) s += h[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(i)];
    }
    y[static_cast<std::size_t>(n)] = s;
  }
  return y;
}

// Transposed direct form II with a0 already divided out. z1 and z2 carry over between samples, so
// each stream and each cascade position needs its own instance.
struct SimBiquad {
  double b0, b1, b2, a1, a2;
  double z1 = 0.0, z2 = 0.0;
  double run(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

SimBiquad sim_section(double f, double q, bool high_pass) {
  const double w = 2.0 * std::numbers::pi * f / kSimRate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  const double b0 = high_pass ? (1.0 + cw) / 2.0 : (1.0 - cw) / 2.0;
  const double b1 = high_pass ? -(1.0 + cw) : 1.0 - cw;
  return SimBiquad{b0 / a0, b1 / a0, b0 / a0, -2.0 * cw / a0, (1.0 - alpha) / a0};
}

// Unit-power noise, white within 300..3300 Hz (fourth-order Butterworth
// edges) unless full band.
std::vector<double> sim_noise(std::size_t n, std::uint64_t seed, bool full_band) {
  // The band filters start from zero state, so 4800 extra samples (0.1 s) are made here and cut
  // off after filtering.
  std::vector<double> v(n + (full_band ? 0 : 4800), 0.0);
  GaussianNoise(static_cast<std::uint32_t>(seed ^ (seed >> 32)), 1.0).add_to(v);
  if (!full_band) {
    // Butterworth fourth order: two sections with Q 0.5412 and 1.3066.
    SimBiquad f[4] = {sim_section(300, 0.5412, true), sim_section(300, 1.3066, true), sim_section(3300, 0.5412, false),
                      sim_section(3300, 1.3066, false)};
    for (auto& x : v) x = f[3].run(f[2].run(f[1].run(f[0].run(x))));
    v.erase(v.begin(), v.begin() + 4800);  // settle the filters
  }
  double p = 0.0;
  for (const double x : v) p += x * x;
  // Scaling by the measured power gives this very run unit mean square, not just its expectation.
  // An empty or silent run gets scale 0 instead of a division by zero.
  const double scale = v.empty() || p <= 0.0 ? 0.0 : 1.0 / std::sqrt(p / static_cast<double>(v.size()));
  for (auto& x : v) x *= scale;
  return v;
}

}  // namespace

// With 6 dB per octave, 3000 Hz is one octave up and gets -6 dB, about 0.501. The clamp also keeps
// log2 finite at 0 Hz, which the filter design asks for.
double hx48_tilt_gain(double hz, double tilt_db_per_octave) {
  return std::pow(10.0, -tilt_db_per_octave * std::log2(std::clamp(hz, 150.0, 6000.0) / 1500.0) / 20.0);
}

std::vector<double> hx48_linear_phase_fir(const std::function<double(double)>& gain) {
  const int n = 2 * kSimTiltHalf + 1;
  std::vector<double> h(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const double m = k - kSimTiltHalf;
    // Inverse DFT of a real, even response sampled every 48000 / 511 Hz, about 93.9 Hz. The
    // mirrored negative frequencies are folded into the factor 2.
    double s = gain(0.0);
    for (int j = 1; j <= kSimTiltHalf; ++j) s += 2.0 * gain(j * kSimRate / n) * std::cos(2.0 * std::numbers::pi * j * m / n);
    const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * m / (kSimTiltHalf + 1));
    h[static_cast<std::size_t>(k)] = s / n * w;
  }
  return h;
}

Hx48ChannelOutput hx48_channel(const std::vector<float>& frame, const Hx48Channel& ch) {
  // Sender clock: the frame was sampled at 48 kHz * (1 + ppm); we sample at 48 kHz.
  const double ratio = 1.0 + ch.clock_ppm * 1e-6;
  // A positive error shortens the frame: 48000 samples at +100 ppm become 47995, read at steps of
  // 1.0001.
  const auto out_len = static_cast<std::size_t>(std::floor(static_cast<double>(frame.size()) / ratio));
  std::vector<double> x(out_len);
  for (std::size_t i = 0; i < out_len; ++i) x[i] = sim_cubic(frame, static_cast<double>(i) * ratio);

  if (ch.carrier_offset_hz != 0.0) {
    std::vector<double> hilbert(2 * kSimHilbertHalf + 1, 0.0);
    for (int k = -kSimHilbertHalf; k <= kSimHilbertHalf; ++k) {
      // A Hilbert transformer's even taps are zero, and skipping them avoids dividing by zero at k
      // = 0.
      if (k % 2 == 0) continue;
      const double w = 0.54 + 0.46 * std::cos(std::numbers::pi * k / (kSimHilbertHalf + 1));
      hilbert[static_cast<std::size_t>(k + kSimHilbertHalf)] = 2.0 / (std::numbers::pi * k) * w;
    }
    const auto q = sim_fir(x, hilbert);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double ph = 2.0 * std::numbers::pi * ch.carrier_offset_hz * static_cast<double>(i) / kSimRate;
      // Single-sideband shift: a cosine in x has its sine in q, so the difference is one cosine at
      // the summed frequency, without a mirror image. A negative offset moves it down.
      x[i] = x[i] * std::cos(ph) - q[i] * std::sin(ph);
    }
  }
  if (ch.tilt_db_per_octave != 0.0) x = sim_fir(x, hx48_linear_phase_fir([&ch](double f) { return hx48_tilt_gain(f, ch.tilt_db_per_octave); }));

  Hx48ChannelOutput out;
  double power = 0.0;
  for (const double v : x) power += v * v;
  out.signal_power = x.empty() ? 0.0 : power / static_cast<double>(x.size());
  // The noise power in 3 kHz; full-band white noise carries 8 times that.
  const double in_band = out.signal_power / std::pow(10.0, ch.snr_db / 10.0);
  // Signal power 0.02 at 10 dB leaves 0.002 of noise in band, a sigma of about 0.045; full band
  // needs 0.016, about 0.126.
  out.noise_sigma = ch.noise ? std::sqrt(in_band * (ch.full_band_noise ? 24000.0 / 3000.0 : 1.0)) : 0.0;
  out.frame_start = ch.lead_samples;
  out.frame_end = ch.lead_samples + x.size();
  out.samples.assign(ch.lead_samples + x.size() + ch.trail_samples, 0.0f);
  // Noise spans the lead and trail as well as the frame. With noise off this stays empty, and the
  // loop below must not index it.
  const auto n = ch.noise ? sim_noise(out.samples.size(), ch.seed, ch.full_band_noise) : std::vector<double>{};
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    const double s = i >= out.frame_start && i < out.frame_end ? x[i - out.frame_start] : 0.0;
    out.samples[i] = static_cast<float>(s + (ch.noise ? out.noise_sigma * n[i] : 0.0));
  }
  return out;
}

}  // namespace keldrin::test
