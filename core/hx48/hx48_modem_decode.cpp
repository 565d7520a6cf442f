// Reading an HX48 frame's header and body from the tone energies of each
// symbol, once acquisition has anchored the frame.

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>

#include "core/ax25/crc32c.h"
#include "core/fsq/fsq_legacy.h"
#include "core/hx48/hx48_modem.h"
#include "core/station/no_fuzz_coverage.h"

namespace tandrel::hx48::detail {
namespace {

constexpr double kHx48SoftFloor = 1e-30;
constexpr double kHx48MetricNone = -1e300;
constexpr std::size_t kHx48ProbeSymbols = 96;
constexpr std::size_t kHx48KeptHypotheses = 10;

long hx48_round(double v) { return std::lround(v); }

std::size_t hx48_body_symbols(const Header& h) {
  return (transmitted_bits(8u * h.length, h.fec) + 1) / 2;
}

double hx48_samples_per_symbol(const Header& h, double clock_ppm) {
  return kHx48SampleRate * (1.0 + clock_ppm * 1e-6) / mode_profile(h.mode).baud;
}

// The body's last four bytes are the CRC-32C of those before them.
bool hx48_body_crc_ok(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 4) return false;
  const std::size_t payload = bytes.size() - 4u;
  const std::uint32_t crc = transport::ax25::crc32c(std::span<const std::uint8_t>(bytes.data(), payload));
  const std::uint32_t got = (std::uint32_t{bytes[payload]} << 24) | (std::uint32_t{bytes[payload + 1]} << 16) |
                            (std::uint32_t{bytes[payload + 2]} << 8) | bytes[payload + 3];
  return crc == got;
}

std::array<double, 4> hx48_coefficients(const std::array<double, 4>& tones, double offset_hz) {
  return goertzel_coefficients4(
      {tones[0] + offset_hz, tones[1] + offset_hz, tones[2] + offset_hz, tones[3] + offset_hz});
}

// tone_energies with the tones' coefficients worked out once for many windows.
std::array<double, 4> hx48_window_energies(const float* samples, std::size_t count, long a, long b,
                                           const std::array<double, 4>& coefficients) {
  if (samples == nullptr || a >= b || a < 0 || static_cast<std::size_t>(b) > count || b - a < 3) return {};
  return goertzel_powers4_of(samples, static_cast<std::size_t>(a), static_cast<std::size_t>(b), coefficients);
}

}  // namespace

KELDRIN_NO_FUZZ_COVERAGE std::array<double, 4> tone_energies(const float* samples, std::size_t count, long a, long b,
                                                             const std::array<double, 4>& tones, double offset_hz) {
  return hx48_window_energies(samples, count, a, b, hx48_coefficients(tones, offset_hz));
}

namespace {

// The fitted energies of many windows on the same four tones. A window's
// correlations need its Gram matrix and its phase turn, functions of the
// tone and the window's length alone, which takes two or three values over
// a body: each length's are worked out once.
class Hx48FittedTones {
 public:
  Hx48FittedTones(const std::array<double, 4>& tones, double offset_hz) {
    for (std::size_t k = 0; k < 4; ++k) {
      w_[k] = 2.0 * std::numbers::pi * (tones[k] + offset_hz) / kHx48SampleRate;
      cw_[k] = std::cos(w_[k]);
      sw_[k] = std::sin(w_[k]);
    }
  }

  KELDRIN_NO_FUZZ_COVERAGE std::array<double, 4> energies(const float* samples, std::size_t count, long a,
                                                          long b) {
    if (samples == nullptr || a >= b || a < 0 || static_cast<std::size_t>(b) > count || b - a < 3) return {};
    const Terms& terms = terms_of(b - a);
    std::array<double, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) {
      const double cw = cw_[k];
      const double sw = sw_[k];
      double s1 = 0.0, s2 = 0.0;
      for (long i = a; i < b; ++i) {
        const double t = static_cast<double>(samples[i]) + 2.0 * cw * s1 - s2;
        s2 = s1;
        s1 = t;
      }
      // The correlations with cos(wn) and sin(wn), n counted from the
      // window's first sample: the Goertzel state gives sum x e^{iw(L-1-n)}.
      const std::complex<double> y(s1 - cw * s2, sw * s2);
      const std::complex<double> x = y * terms.turn[k];
      const double c = x.real();
      const double s = -x.imag();
      if (!terms.fitted[k]) {
        out[k] = std::max(0.0, c * c + s * s);
        continue;
      }
      // The fitted sinusoid's energy, times L / 2 for the plain power's scale.
      out[k] = std::max(0.0, (terms.gss[k] * c * c - 2.0 * terms.gcs[k] * c * s + terms.gcc[k] * s * s) /
                                 terms.det[k] * 0.5 * terms.length);
    }
    return out;
  }

  // Each tone alone, at two phases a quarter turn apart (the mean of a
  // window's energy over the tone's phase is the mean of those two), read
  // in all four windows of this length.
  ToneLeakage leakage(long samples) {
    ToneLeakage out;
    if (samples < 3) return out;
    std::vector<float> wave(static_cast<std::size_t>(samples));
    for (std::size_t j = 0; j < 4; ++j) {
      std::array<double, 4> sum{};
      for (const double phase : {0.0, 0.5 * std::numbers::pi}) {
        for (std::size_t i = 0; i < wave.size(); ++i) {
          wave[i] = static_cast<float>(std::cos(w_[j] * static_cast<double>(i) + phase));
        }
        const auto e = energies(wave.data(), wave.size(), 0, samples);
        for (std::size_t k = 0; k < 4; ++k) sum[k] += e[k];
      }
      if (!(sum[j] > 0.0)) return out;
      for (std::size_t k = 0; k < 4; ++k) out.share[j][k] = sum[k] / sum[j];
    }
    out.valid = true;
    return out;
  }

 private:
  struct Terms {
    long samples = 0;
    double length = 0.0;
    std::array<std::complex<double>, 4> turn{};
    std::array<double, 4> gcc{}, gss{}, gcs{}, det{};
    std::array<bool, 4> fitted{};
  };

  const Terms& terms_of(long samples) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (terms_[i].samples == samples) return terms_[i];
    }
    Terms& t = terms_[used_ < terms_.size() ? used_++ : terms_.size() - 1];
    t.samples = samples;
    t.length = static_cast<double>(samples);
    const double length = t.length;
    for (std::size_t k = 0; k < 4; ++k) {
      const double w = w_[k];
      t.turn[k] = std::polar(1.0, -w * (length - 1.0));
      // The Gram matrix of cos(wn) and sin(wn) over the window, from the sum
      // of e^{2iwn}.
      const std::complex<double> z = std::polar(1.0, 2.0 * w);
      const std::complex<double> q = std::abs(1.0 - z) < 1e-12 ? std::complex<double>(length, 0.0)
                                                               : (1.0 - std::pow(z, length)) / (1.0 - z);
      t.gcc[k] = 0.5 * (length + q.real());
      t.gss[k] = 0.5 * (length - q.real());
      t.gcs[k] = 0.5 * q.imag();
      t.det[k] = t.gcc[k] * t.gss[k] - t.gcs[k] * t.gcs[k];
      t.fitted[k] = t.det[k] > 1e-9 * length * length;
    }
    return t;
  }

  std::array<double, 4> w_{}, cw_{}, sw_{};
  std::array<Terms, 4> terms_{};
  std::size_t used_ = 0;
};

}  // namespace

ToneLeakage tone_leakage(const std::array<double, 4>& tones, double offset_hz, long window_samples) {
  return Hx48FittedTones(tones, offset_hz).leakage(window_samples);
}

KELDRIN_NO_FUZZ_COVERAGE std::array<double, 4> fitted_tone_energies(const float* samples, std::size_t count,
                                                                    long a, long b,
                                                                    const std::array<double, 4>& tones,
                                                                    double offset_hz) {
  return Hx48FittedTones(tones, offset_hz).energies(samples, count, a, b);
}

std::array<double, 2> soft_pair(const std::array<double, 4>& energies) {
  std::array<double, 4> e{};
  for (std::size_t k = 0; k < 4; ++k) e[k] = std::max(energies[k], kHx48SoftFloor);
  return {std::log(e[0] + e[1]) - std::log(e[2] + e[3]), std::log(e[0] + e[3]) - std::log(e[1] + e[2])};
}

namespace {

// ln I0(x) for x >= 0: the series while it converges quickly, the
// asymptotic form beyond.
double hx48_log_i0(double x) {
  if (x > 6.0) return x - 0.5 * std::log(2.0 * std::numbers::pi * x) + std::log1p(1.0 / (8.0 * x));
  const double q = x * x / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 20; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    // Past here the terms only shrink, each below half the sum's last
    // place: adding them would leave the sum as it is.
    if (term < sum * 1e-18 && q < (k + 1.0) * (k + 1.0)) break;
  }
  return std::log(sum);
}

double hx48_log_add(double a, double b) { return std::max(a, b) + std::log1p(std::exp(-std::abs(a - b))); }

}  // namespace

ToneLevels estimate_tone_levels(std::span<const std::array<double, 4>> energies) {
  ToneLevels t;
  const std::size_t n = energies.size();
  if (n < 16) return t;
  // Beside the window a symbol's tone wins, the three others hold noise
  // alone (white after the tilt); the least of three exponential energies
  // has a third of their mean. Each tone's level comes from the symbols it
  // wins.
  double least = 0.0;
  std::array<double, 4> sum{};
  std::array<std::size_t, 4> wins{};
  for (const auto& e : energies) {
    const auto best = static_cast<std::size_t>(std::max_element(e.begin(), e.end()) - e.begin());
    double other = 1e300;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k != best) other = std::min(other, std::max(0.0, e[k]));
    }
    least += other;
    sum[best] += e[best];
    ++wins[best];
  }
  const double noise = 3.0 * least / static_cast<double>(n);
  if (!(noise > kHx48SoftFloor)) return t;
  t.noise.fill(noise);
  double lowest = 1e300, highest = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (wins[k] == 0 || wins[k] < n / 16) return t;
    t.signal[k] = std::max(0.0, sum[k] / static_cast<double>(wins[k]) - noise);
    lowest = std::min(lowest, t.signal[k]);
    highest = std::max(highest, t.signal[k]);
  }
  t.valid = lowest > 0.0;
  t.spread_db = t.valid ? 10.0 * std::log10(highest / lowest) : 0.0;
  return t;
}

std::array<double, 2> weighted_soft_pair(const std::array<double, 4>& energies, const ToneLevels& levels) {
  // The log-likelihood of each tone having been sent: a sinusoid at the
  // tone's own level in its own noise, the other tones' windows noise alone.
  std::array<double, 4> m{};
  for (std::size_t k = 0; k < 4; ++k) {
    const double snr = levels.signal[k] / levels.noise[k];
    const double e = std::max(energies[k], 0.0) / levels.noise[k];
    m[k] = hx48_log_i0(2.0 * std::sqrt(snr * e)) - snr;
  }
  return {hx48_log_add(m[0], m[1]) - hx48_log_add(m[2], m[3]), hx48_log_add(m[0], m[3]) - hx48_log_add(m[1], m[2])};
}

std::vector<double> body_soft_pairs(std::span<const std::array<double, 4>> energies) {
  std::vector<double> soft;
  soft.reserve(2 * energies.size());
  const ToneLevels levels = estimate_tone_levels(energies);
  const bool weighted = levels.valid && levels.spread_db > kHx48ToneSpreadDb;
  for (const auto& e : energies) {
    const auto pair = weighted ? weighted_soft_pair(e, levels) : soft_pair(e);
    soft.push_back(pair[0]);
    soft.push_back(pair[1]);
  }
  return soft;
}

ToneResponse measure_tone_response(std::span<const std::array<double, 4>> energies,
                                   std::span<const std::uint8_t> symbols, const ToneLeakage& leakage) {
  ToneResponse r;
  const std::size_t n = std::min(energies.size(), symbols.size());
  if (n < 16) return r;
  std::array<std::array<double, 4>, 4> mean{};
  std::array<std::size_t, 4> sent{};
  for (std::size_t u = 0; u < n; ++u) {
    const std::size_t j = symbols[u] & 3u;
    ++sent[j];
    for (std::size_t k = 0; k < 4; ++k) mean[j][k] += std::max(0.0, energies[u][k]);
  }
  for (std::size_t j = 0; j < 4; ++j) {
    if (sent[j] == 0 || sent[j] < n / 16) return r;
    for (auto& v : mean[j]) v /= static_cast<double>(sent[j]);
  }
  // A tone's window holds noise alone, or nearly, while the tone farthest
  // from it is sent; the least of the others' means is that noise.
  for (std::size_t k = 0; k < 4; ++k) {
    double least = 1e300;
    for (std::size_t j = 0; j < 4; ++j) {
      if (j != k) least = std::min(least, mean[j][k]);
    }
    if (!(least > kHx48SoftFloor) || !std::isfinite(least)) return r;
    r.noise[k] = least;
  }
  // Where the tones lie closer than a few baud even the farthest one's side
  // lobes stay in a window, and through a tilt a strong tone's outweigh a
  // weak one's noise: each tone's leakage, predicted from its level in its
  // own window, comes out of the others' means, and what is left of each is
  // the noise. They are weighed by their spread (a mean of energies spreads
  // as that mean over the root of its count), so the least leaking count
  // most. The levels lean on the noise in turn; a few rounds settle both.
  if (leakage.valid) {
    for (int round = 0; round < 3; ++round) {
      std::array<double, 4> noise{};
      for (std::size_t k = 0; k < 4; ++k) {
        double sum = 0.0, weights = 0.0;
        for (std::size_t j = 0; j < 4; ++j) {
          if (j == k) continue;
          const double level = std::max(0.0, mean[j][j] - r.noise[j]);
          const double weight = static_cast<double>(sent[j]) / (mean[j][k] * mean[j][k] + kHx48SoftFloor);
          sum += weight * (mean[j][k] - leakage.share[j][k] * level);
          weights += weight;
        }
        const double left = sum / weights;
        noise[k] = left > kHx48SoftFloor && std::isfinite(left) ? left : r.noise[k];
      }
      r.noise = noise;
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t j = 0; j < 4; ++j) r.signal[j][k] = std::max(0.0, mean[j][k] - r.noise[k]);
    if (!(r.signal[k][k] > 0.0)) return r;
  }
  r.valid = true;
  return r;
}

namespace {

// A measured response as the pairs read it: each sent tone's SNR in each
// window, worked out once for a whole body.
struct Hx48ResponseSnr {
  std::array<std::array<double, 4>, 4> snr{};
  std::array<double, 4> noise{};
};

Hx48ResponseSnr hx48_response_snr(const ToneResponse& response) {
  Hx48ResponseSnr r;
  r.noise = response.noise;
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t k = 0; k < 4; ++k) r.snr[j][k] = response.signal[j][k] / response.noise[k];
  }
  return r;
}

std::array<double, 2> hx48_response_pair(const std::array<double, 4>& energies,
                                         const Hx48ResponseSnr& response) {
  // Each window's energy given the tone sent: its own noise around the
  // sinusoid energy that tone leaves there.
  std::array<double, 4> e{};
  for (std::size_t k = 0; k < 4; ++k) e[k] = std::max(energies[k], 0.0) / response.noise[k];
  std::array<double, 4> m{};
  for (std::size_t j = 0; j < 4; ++j) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      const double snr = response.snr[j][k];
      if (snr <= 0.0) continue;
      sum += hx48_log_i0(2.0 * std::sqrt(snr * e[k])) - snr;
    }
    m[j] = sum;
  }
  return {hx48_log_add(m[0], m[1]) - hx48_log_add(m[2], m[3]), hx48_log_add(m[0], m[3]) - hx48_log_add(m[1], m[2])};
}

}  // namespace

std::array<double, 2> response_soft_pair(const std::array<double, 4>& energies,
                                         const ToneResponse& response) {
  return hx48_response_pair(energies, hx48_response_snr(response));
}

namespace {

// The levels a response gives each tone in its own window, and the noise
// there, for the weighted pairs.
ToneLevels own_window_levels(const ToneResponse& response) {
  ToneLevels t;
  if (!response.valid) return t;
  double lowest = 1e300, highest = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    t.signal[k] = response.signal[k][k];
    t.noise[k] = response.noise[k];
    lowest = std::min(lowest, t.signal[k] / t.noise[k]);
    highest = std::max(highest, t.signal[k] / t.noise[k]);
  }
  t.valid = true;
  t.spread_db = 10.0 * std::log10(highest / lowest);
  return t;
}

}  // namespace

namespace {

// For each register value (state | input << 6), the code's two output bits:
// bit 1 the 0x79 parity, bit 0 the 0x5B parity.
constexpr std::array<std::uint8_t, 128> kHx48CodeOutputs = [] {
  std::array<std::uint8_t, 128> t{};
  for (unsigned reg = 0; reg < 128; ++reg) {
    t[reg] =
        static_cast<std::uint8_t>((std::popcount(reg & 0x79u) & 1u) << 1 | (std::popcount(reg & 0x5Bu) & 1u));
  }
  return t;
}();

}  // namespace

std::vector<std::uint8_t> viterbi(const std::vector<double>& soft, std::size_t wanted) {
  const std::size_t steps = soft.size() / 2;
  // New state ns is reached from 2(ns mod 32) and 2(ns mod 32) + 1, with the
  // input ns / 32; one bit a state and step says which (1: the odd one), so
  // the traceback keeps 8 bytes a step. The odd predecessor wins only when
  // strictly better, as visiting states in increasing order would leave it.
  std::vector<std::uint64_t> odd(steps);
  std::array<double, 64> metric;
  metric.fill(kHx48MetricNone);
  metric[0] = 0.0;
  // Once every state is reached (six steps) and while no metric can be NaN
  // or overflow, each pair of old states feeds a pair of new ones: both code
  // taps see the oldest bit and the input, so the odd predecessor's and the
  // other input's outputs are the even one's inverted.
  const bool finite = std::all_of(soft.begin(), soft.end(), [](double v) { return std::abs(v) < 1e280; });
  for (std::size_t t = 0; t < steps; ++t) {
    const double s0 = soft[2 * t];
    const double s1 = soft[2 * t + 1];
    const std::array<double, 4> first{s0, s0, -s0, -s0};
    const std::array<double, 4> second{s1, -s1, s1, -s1};
    std::array<double, 64> next;
    std::uint64_t decisions = 0;
    if (finite && t >= 6) {
      for (unsigned m = 0; m < 32; ++m) {
        const unsigned o = kHx48CodeOutputs[2u * m];
        const double f = first[o];
        const double g = second[o];
        const double a = metric[2u * m];
        const double b = metric[2u * m + 1u];
        const double even0 = a + f + g;
        const double odd0 = b + -f + -g;
        const double even1 = a + -f + -g;
        const double odd1 = b + f + g;
        next[m] = odd0 > even0 ? odd0 : even0;
        next[m + 32u] = odd1 > even1 ? odd1 : even1;
        decisions |= static_cast<std::uint64_t>(odd0 > even0) << m | static_cast<std::uint64_t>(odd1 > even1)
                                                                         << (m + 32u);
      }
    } else {
      for (unsigned ns = 0; ns < 64; ++ns) {
        const unsigned even = 2u * (ns & 31u);
        const unsigned input = (ns >> 5) << 6;
        const unsigned oe = kHx48CodeOutputs[even | input];
        const unsigned oo = kHx48CodeOutputs[(even + 1u) | input];
        double best = kHx48MetricNone;
        std::uint64_t take_odd = 0;
        if (!(metric[even] < -5e299)) {
          const double m = metric[even] + first[oe] + second[oe];
          if (m > best) best = m;
        }
        if (!(metric[even + 1u] < -5e299)) {
          const double m = metric[even + 1u] + first[oo] + second[oo];
          if (m > best) {
            best = m;
            take_odd = 1;
          }
        }
        next[ns] = best;
        decisions |= take_odd << ns;
      }
    }
    odd[t] = decisions;
    metric = next;
  }
  std::vector<std::uint8_t> bits(steps);
  unsigned state = 0;
  for (std::size_t t = steps; t-- > 0;) {
    bits[t] = static_cast<std::uint8_t>(state >> 5);
    state = 2u * (state & 31u) + static_cast<unsigned>((odd[t] >> state) & 1u);
  }
  if (wanted < bits.size()) bits.resize(wanted);
  return bits;
}

std::vector<double> depuncture(std::span<const double> sent, Hx48Fec fec, std::size_t data_bits) {
  const std::size_t positions = 2 * (data_bits + 6);
  std::vector<double> out(positions, 0.0);
  std::size_t k = 0;
  for (std::size_t j = 0; j < positions && k < sent.size(); ++j) {
    if (puncture_keeps(fec, j)) out[j] = sent[k++];
  }
  return out;
}

std::vector<std::uint8_t> soft_to_body_bits(std::span<const double> soft, Hx48Fec fec, std::size_t data_bits) {
  std::vector<std::uint8_t> bits;
  if (fec == Hx48Fec::F0) {
    bits.reserve(soft.size());
    for (const double v : soft) bits.push_back(v < 0.0 ? 1 : 0);
    return bits;
  }
  return viterbi(depuncture(deinterleave<double>(soft, 32), fec, data_bits), data_bits);
}

std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> bits, std::size_t length) {
  std::vector<std::uint8_t> bytes(length, 0);
  for (std::size_t i = 0; i < bits.size() && i / 8 < length; ++i) {
    if (bits[i]) bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (0x80u >> (i % 8)));
  }
  return bytes;
}

Header decode_header(const float* samples, std::size_t count, const Acq& acq) {
  const double c =
      acq.start + static_cast<double>(preamble_samples(static_cast<std::uint8_t>(acq.profile)) + kSyncSamples);
  std::vector<std::array<double, 4>> energies;
  energies.reserve(kHeaderSymbols);
  std::vector<double> soft;
  soft.reserve(2 * kHeaderSymbols);
  const double sps = kHx48SampleRate / kHeaderBaud;
  for (std::size_t n = 0; n < kHeaderSymbols; ++n) {
    const auto e = tone_energies(samples, count, hx48_round(c + static_cast<double>(n) * sps),
                                 hx48_round(c + static_cast<double>(n + 1) * sps), kHeaderTones, acq.frequency_offset_hz);
    energies.push_back(e);
    const auto pair = soft_pair(e);
    soft.push_back(pair[0]);
    soft.push_back(pair[1]);
  }
  const auto word_of = [](const std::vector<double>& pairs, unsigned& word) {
    const auto bytes = pack_bits(viterbi(deinterleave<double>(pairs, 8), 32), 4);
    const std::uint16_t crc = transport::fsq_legacy::crc16_ccitt_false(std::span<const std::uint8_t>(bytes.data(), 2));
    word = (unsigned{bytes[0]} << 8) | bytes[1];
    const unsigned got = (unsigned{bytes[2]} << 8) | bytes[3];
    return crc == got && (word & 0x7FCu) != 0 && (word >> 13) != 7;
  };
  unsigned word = 0;
  bool ok = word_of(soft, word);
  if (!ok) {
    // Through a receive tilt the header's tones arrive at unlike levels: read
    // again with each weighed at its own.
    const ToneLevels levels = estimate_tone_levels(energies);
    if (levels.valid && levels.spread_db > kHx48ToneSpreadDb) {
      soft.clear();
      for (const auto& e : energies) {
        const auto pair = weighted_soft_pair(e, levels);
        soft.push_back(pair[0]);
        soft.push_back(pair[1]);
      }
      ok = word_of(soft, word);
    }
  }
  Header h;
  if (!ok) return h;
  h.valid = true;
  h.mode = static_cast<Hx48Mode>(word >> 13);
  h.fec = static_cast<Hx48Fec>((word >> 11) & 3u);
  h.length = static_cast<std::uint16_t>(word & 0x7FFu);
  h.body_start = c + static_cast<double>(kHeaderSamples);
  return h;
}

BodyDecodeResult decode_body_once(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                                  double clock_ppm, std::int32_t offset) {
  BodyDecodeResult r;
  r.clock_ppm = clock_ppm;
  const std::size_t n = 8u * header.length;
  const std::size_t sent = transmitted_bits(n, header.fec);
  const std::size_t symbols = (sent + 1) / 2;
  const ModeProfile& row = mode_profile(header.mode);
  const double s = hx48_samples_per_symbol(header, clock_ppm);
  std::vector<std::array<double, 4>> energies;
  energies.reserve(symbols);
  Hx48FittedTones fitted(row.tones, acq.frequency_offset_hz);
  for (std::size_t u = 0; u < symbols; ++u) {
    const double a = static_cast<double>(u) * s + offset + header.body_start;
    energies.push_back(fitted.energies(samples, count, hx48_round(a), hx48_round(a + s)));
  }
  std::vector<double> soft = body_soft_pairs(energies);
  soft.resize(std::min(soft.size(), sent));
  r.bytes = pack_bits(soft_to_body_bits(soft, header.fec, n), header.length);
  r.crc_ok = hx48_body_crc_ok(r.bytes);
  // A coded body that failed is mostly right after the code: the symbols it
  // implies tell each tone's level, leakage and noise far better than the
  // strongest tone of each symbol does near the code's threshold, or where
  // a tilt left the tones at unlike levels. Two readings follow from them,
  // each from the first one's symbols: each tone from its own window alone
  // (the likelihood in white noise, whatever the neighbours' windows hold),
  // then with the leakage each tone leaves in the others' windows counted
  // as evidence too (which carries some bodies a tilt filter's coloured
  // noise leaves to it); each carries frames the other loses.
  if (r.crc_ok || header.fec == Hx48Fec::F0) return r;
  const std::vector<std::uint8_t> first = r.bytes;
  const ToneLeakage leakage = fitted.leakage(hx48_round(s));
  for (const bool own_window : {true, false}) {
    r.bytes = first;
    for (int pass = 0; pass < kHx48ResponsePasses; ++pass) {
      // The own-window reading takes whatever else a window holds for its
      // noise, the neighbours' leakage with it; the other counts that
      // leakage as signal, so its noise is read without it.
      const ToneResponse response =
          measure_tone_response(energies, body_symbols(r.bytes, header.fec), own_window ? ToneLeakage{} : leakage);
      if (!response.valid) break;
      const ToneLevels levels = own_window_levels(response);
      const Hx48ResponseSnr snr = hx48_response_snr(response);
      soft.clear();
      for (const auto& e : energies) {
        const auto pair = own_window ? weighted_soft_pair(e, levels) : hx48_response_pair(e, snr);
        soft.push_back(pair[0]);
        soft.push_back(pair[1]);
      }
      soft.resize(std::min(soft.size(), sent));
      auto bytes = pack_bits(soft_to_body_bits(soft, header.fec, n), header.length);
      if (bytes == r.bytes) break;
      r.bytes = std::move(bytes);
      r.crc_ok = hx48_body_crc_ok(r.bytes);
      if (r.crc_ok) return r;
    }
  }
  return r;
}

std::vector<TimingHypothesis> rank_timing_hypotheses(const float* samples, std::size_t count, const Header& header,
                                                     const Acq& acq, const BodyDecodeStop* stop, bool* stopped) {
  const std::size_t symbols = hx48_body_symbols(header);
  const std::size_t probes = std::min(symbols, kHx48ProbeSymbols);
  const std::size_t d = probes > 1 ? probes - 1 : 1;
  const ModeProfile& row = mode_profile(header.mode);
  const auto coefficients = hx48_coefficients(row.tones, acq.frequency_offset_hz);
  std::vector<TimingHypothesis> ranked;
  ranked.reserve(325 + 9);
  for (int p = -300; p <= 300; p += 25) {
    if (stop != nullptr && stop->should_stop != nullptr && stop->should_stop(stop->context)) {
      if (stopped != nullptr) *stopped = true;
      return {};
    }
    const double s = hx48_samples_per_symbol(header, p);
    for (int o = -6; o <= 6; ++o) {
      double sum = 0.0;
      for (std::size_t j = 0; j < probes; ++j) {
        const std::size_t u = symbols > 1 ? j * (symbols - 1) / d : 0;
        const double a = static_cast<double>(u) * s + o + header.body_start;
        const auto e = hx48_window_energies(samples, count, hx48_round(a), hx48_round(a + s), coefficients);
        sum += *std::max_element(e.begin(), e.end()) / (e[0] + e[1] + e[2] + e[3] + 1e-18);
      }
      ranked.push_back({probes == 0 ? 0.0 : sum / static_cast<double>(probes), static_cast<double>(p), o});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  ranked.resize(kHx48KeptHypotheses);
  for (int o = -4; o <= 4; ++o) ranked.push_back({0.0, 0.0, o});
  return ranked;
}

BodyDecodeResult decode_body(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                             const BodyDecodeStop* stop) {
  const auto stop_now = [stop] { return stop != nullptr && stop->should_stop != nullptr && stop->should_stop(stop->context); };
  bool stopped = false;
  const auto ranked = rank_timing_hypotheses(samples, count, header, acq, stop, &stopped);
  if (stopped) {
    BodyDecodeResult r;
    r.stopped = true;
    return r;
  }
  const TimingHypothesis best = ranked.front();
  // The best-ranked hypothesis is read first; when all fail its reading is
  // the answer, as reading it again would give the same.
  BodyDecodeResult first;
  std::uint32_t failed = 0;
  for (const auto& hyp : ranked) {
    if (stop_now()) {
      BodyDecodeResult r;
      r.stopped = true;
      r.failed_attempts = failed;
      return r;
    }
    auto r = decode_body_once(samples, count, header, acq, hyp.clock_ppm, hyp.sample_offset);
    if (r.crc_ok) {
      r.score = hyp.score;
      r.failed_attempts = failed;
      return r;
    }
    if (failed == 0) first = std::move(r);
    ++failed;
  }
  first.score = best.score;
  first.failed_attempts = failed;
  return first;
}

}  // namespace tandrel::hx48::detail
