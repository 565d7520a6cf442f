#include <bit>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_snr.h"
#include "core/hx48/hx48_tilt.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel::hx48 {
namespace {

// Noise of standard deviation sigma everywhere, a tone of amplitude a over
// [frame_start, frame_end).
std::vector<float> noisy_frame(std::size_t total, std::size_t frame_start, std::size_t frame_end, double sigma,
                               double a, double tone_hz = 1000.0, std::uint32_t rate = 48000, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> x(total);
  for (std::size_t i = 0; i < total; ++i) {
    double v = sigma * g(rng);
    if (i >= frame_start && i < frame_end) v += a * std::sin(2 * std::numbers::pi * tone_hz * i / rate);
    x[i] = static_cast<float>(v);
  }
  return x;
}

TEST(Hx48Snr, StatusesForUnusableSpans) {
  const auto x = noisy_frame(96000, 24000, 72000, 0.01, 0.3);
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::int64_t a, b;
    std::uint32_t rate;
    SnrStatus want;
  };
  const std::vector<float> silence(96000, 0.0f);
  auto clean = silence;
  for (std::size_t i = 24000; i < 72000; ++i) clean[i] = static_cast<float>(0.3 * std::sin(0.1 * i));
  const Case cases[] = {
      {"no rate", x, 24000, 72000, 0, SnrStatus::no_input},
      {"no samples", {}, 24000, 72000, 48000, SnrStatus::no_input},
      {"frame 294 ms in", x, 14159, 72000, 48000, SnrStatus::no_noise_window},
      {"frame under 50 ms", x, 24000, 26399, 48000, SnrStatus::no_signal_window},
      {"frame runs past the samples", x, 24000, 99000, 48000, SnrStatus::no_signal_window},
      {"silence before a clean frame", clean, 24000, 72000, 48000, SnrStatus::zero_noise_floor},
      {"silence everywhere", silence, 24000, 72000, 48000, SnrStatus::silent},
      {"noise only", noisy_frame(96000, 0, 0, 0.01, 0.0), 24000, 72000, 48000, SnrStatus::not_above_noise},
      {"too clean to measure", noisy_frame(96000, 24000, 72000, 1e-5, 0.5), 24000, 72000, 48000,
       SnrStatus::above_range},
  };
  for (const auto& c : cases) {
    const auto r = estimate_hx48_snr(c.samples, c.a, c.b, c.rate);
    EXPECT_EQ(r.status, c.want) << c.what;
    EXPECT_EQ(r.valid, c.want == SnrStatus::measured) << c.what;
  }
  EXPECT_TRUE(snr_above_range(SnrStatus::zero_noise_floor));
  EXPECT_TRUE(snr_above_range(SnrStatus::above_range));
  EXPECT_FALSE(snr_above_range(SnrStatus::measured));
}

// Power gain of the estimator's measuring band at one frequency, from the
// responses of its four sections, and the share of white noise it passes.
double snr_test_band_gain2(double f, double rate) {
  const auto section = [rate, f](double fc, bool high, double q) {
    const double w = 2 * std::numbers::pi * fc / rate, cw = std::cos(w), al = std::sin(w) / (2 * q);
    const double b0 = high ? (1 + cw) / 2 : (1 - cw) / 2, b1 = high ? -(1 + cw) : 1 - cw;
    const auto z = std::polar(1.0, -2 * std::numbers::pi * f / rate);
    return std::norm((b0 + b1 * z + b0 * z * z) / ((1 + al) - 2 * cw * z + (1 - al) * z * z));
  };
  return section(kSnrBandLowHz, true, 0.5412) * section(kSnrBandLowHz, true, 1.3066) *
         section(kSnrBandHighHz, false, 0.5412) * section(kSnrBandHighHz, false, 1.3066);
}
double snr_test_noise_bandwidth(double rate) {
  double s = 0;
  for (double f = 0.5; f < rate / 2; f += 1.0) s += snr_test_band_gain2(f, rate);
  return s;
}

TEST(Hx48Snr, MeasuresToneAgainstBandLimitedNoise) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    for (const double want_db : {0.0, 10.0, 20.0}) {
      const double sigma = 0.05;
      // Band-limited powers: the filters pass this share of white noise and
      // this gain at the tone.
      const double band_noise = sigma * sigma * snr_test_noise_bandwidth(rate) / (rate / 2.0);
      const double a =
          std::sqrt(2.0 * band_noise * std::pow(10.0, want_db / 10.0) / snr_test_band_gain2(1000.0, rate));
      const std::size_t start = rate / 2;
      // The mean of a few noise draws: one 13-window noise median alone
      // spreads by a few tenths of a dB, and at 0 dB that spread dominates.
      double sum = 0.0;
      for (unsigned seed = 11; seed < 15; ++seed) {
        const auto x = noisy_frame(rate * 3, start, start + rate, sigma, a, 1000.0, rate, seed);
        const auto r =
            estimate_hx48_snr(x, static_cast<std::int64_t>(start), static_cast<std::int64_t>(start + rate), rate);
        ASSERT_TRUE(r.valid) << rate << " " << want_db;
        EXPECT_NEAR(r.snr_db, r.raw_snr_db + kSnrCalibrationDb, 1e-9);
        sum += r.snr_db;
      }
      EXPECT_NEAR(sum / 4.0, want_db + kSnrCalibrationDb, want_db == 0.0 ? 1.0 : 0.4) << rate << " Hz, " << want_db << " dB";
    }
  }
}

// HX48 frames through the channel simulator (noise white in the radio's
// audio passband): the mean reading over a few noise draws is the channel's
// SNR within 0.2 dB, for slow and fast modes, without and with FEC, flat and
// through 6 dB/octave of de-emphasis (speaker audio; F0 only, to save time).
TEST(Hx48Snr, ReadsTheChannelSnrOfHx48Frames) {
  constexpr int kDraws = 10;
  for (const double tilt : {0.0, 6.0}) {
    for (const Hx48Mode mode : {Hx48Mode::b1200, Hx48Mode::b1800, Hx48Mode::b2400}) {
      for (const Hx48Fec fec : {Hx48Fec::F0, Hx48Fec::F3}) {
        for (const double snr_db : {0.0, 5.0, 10.0, 15.0}) {
          if (tilt != 0.0 && (snr_db == 0.0 || fec == Hx48Fec::F3)) continue;
          SCOPED_TRACE(tilt);
          double sum = 0.0;
          int valid = 0;
          for (int draw = 0; draw < kDraws; ++draw) {
            std::mt19937_64 rng(
                static_cast<std::uint64_t>(100 * static_cast<int>(mode) + 10 * static_cast<int>(fec) + draw));
            std::vector<std::uint8_t> payload(64);
            for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
            keldrin::test::Hx48Channel ch;
            ch.snr_db = snr_db;
            ch.tilt_db_per_octave = tilt;
            ch.seed = rng();
            const auto air = keldrin::test::hx48_channel(detail::render_frame(payload, mode, fec, 0, 0.5f), ch);
            const auto r = estimate_hx48_snr(air.samples, static_cast<std::int64_t>(air.frame_start),
                                             static_cast<std::int64_t>(air.frame_end), 48000);
            if (!r.valid) continue;
            sum += r.snr_db;
            ++valid;
          }
          ASSERT_EQ(valid, kDraws) << profile_label(mode, fec) << " at " << snr_db << " dB";
          EXPECT_NEAR(sum / kDraws, snr_db, 0.2) << profile_label(mode, fec) << " at " << snr_db << " dB";
        }
      }
    }
  }
}

TEST(Hx48Snr, LeadToneBeforeTheFrameIsNotNoise) {
  const double sigma = 0.05;
  const std::size_t start = 48000;
  const auto base = noisy_frame(144000, start, start + 48000, sigma, 0.1);
  const auto reference = estimate_hx48_snr(base, start, start + 48000, 48000);
  ASSERT_TRUE(reference.valid);
  for (const std::size_t lead_ms : {100u, 400u}) {
    auto x = base;
    const std::size_t lead = lead_ms * 48;
    for (std::size_t i = start - lead; i < start; ++i) x[i] += static_cast<float>(0.5 * std::cos(2 * std::numbers::pi * 1500 * i / 48000.0));
    const auto r = estimate_hx48_snr(x, start, start + 48000, 48000);
    // A short tone moves the noise region in front of it; a long one leaves
    // the region on the tone, and the quiet air before the tone, which the
    // span holds here, still outweighs it.
    ASSERT_TRUE(r.valid) << lead_ms << " ms";
    EXPECT_NEAR(r.snr_db, reference.snr_db, lead_ms == 100 ? 0.5 : 1.0) << lead_ms << " ms";
  }
}

double tilt_gain_db(const std::array<double, kTiltTaps>& h, double f) {
  std::complex<double> s = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) s += h[k] * std::polar(1.0, -2 * std::numbers::pi * f / 48000 * k);
  return 20 * std::log10(std::abs(s));
}

TEST(Hx48Tilt, TablesHaveTheirGainAndShape) {
  struct Row {
    double slope;
    double h0, h1, h2, sum;
    double tolerance_db;
  };
  const Row rows[] = {
      {3, 0.946056, -0.103873, -0.095079, 0.330619, 1.2}, {4, 0.929123, -0.135239, -0.121370, 0.229123, 1.8},
      {5, 0.912683, -0.165106, -0.145255, 0.158981, 2.4}, {6, 0.896720, -0.193545, -0.166893, 0.110458, 3.0},
      {8, 0.864721, -0.248852, -0.205632, 0.052999, 3.5},
  };
  for (const auto& r : rows) {
    const auto& h = detail::tilt_taps(r.slope);
    EXPECT_NEAR(h[0], r.h0, 0.01) << r.slope;
    EXPECT_NEAR(h[1], r.h1, 0.01) << r.slope;
    EXPECT_NEAR(h[2], r.h2, 0.01) << r.slope;
    double sum = 0;
    for (const double v : h) sum += v;
    EXPECT_NEAR(sum, r.sum, 0.015) << r.slope;
    for (std::size_t k = 1; k < h.size(); ++k) EXPECT_LT(std::abs(h[k]), h[0]) << r.slope << " tap " << k;
    EXPECT_LT(std::abs(h[128]), 1e-3);
    for (const double f : {300.0, 500.0, 1000.0, 2000.0, 3000.0, 4000.0}) {
      const double want = r.slope * std::log2(std::min(f, 3000.0) / 3000.0);
      EXPECT_NEAR(tilt_gain_db(h, f), want, r.tolerance_db) << r.slope << " dB/oct at " << f << " Hz";
    }
  }
  EXPECT_EQ(&detail::tilt_taps(3.05), &detail::tilt_taps(3.0));
  EXPECT_EQ(&detail::tilt_taps(3.2), &detail::tilt_taps(0.0));
  EXPECT_EQ(&detail::tilt_taps(-6.0), &detail::tilt_taps(0.0));
}

// What white received noise becomes at each tone through a branch: the
// branch filter's power gain there, and through the untilted one no change.
TEST(Hx48Tilt, TheNoiseEachToneSeesThroughABranch) {
  const std::array<double, 4> tones{500.0, 1200.0, 1900.0, 2600.0};
  for (const double slope : {0.0, 3.0, 4.0, 5.0, 6.0, 8.0}) {
    const auto p = detail::tilt_power_at(slope, tones);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(10.0 * std::log10(p[k]), tilt_gain_db(detail::tilt_taps(slope), tones[k]), 1e-9)
          << slope << " dB/oct at " << tones[k] << " Hz";
      if (slope == 0.0) {
        EXPECT_NEAR(p[k], 1.0, 1e-12);
      }
    }
  }
  // 6 dB/octave over the 2.38 octaves from 500 to 2600 Hz.
  const auto six = detail::tilt_power_at(6.0, tones);
  EXPECT_NEAR(10.0 * std::log10(six[3] / six[0]), 6.0 * std::log2(2600.0 / 500.0), 1.0);
}

TEST(Hx48Tilt, ApplyFir) {
  std::vector<float> x(300);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  const auto y = detail::apply_fir(x.data(), x.size(), 0.0);
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(y[i], 0.0f);
  for (std::size_t i = 64; i < y.size(); ++i) EXPECT_EQ(y[i], x[i - 64]);
  EXPECT_TRUE(detail::apply_fir(x.data(), 0, 6.0).empty());
  // The first outputs use only the taps that reach back to sample 0.
  const auto& h = detail::tilt_taps(6.0);
  const auto z = detail::apply_fir(x.data(), x.size(), 6.0);
  EXPECT_FLOAT_EQ(z[0], static_cast<float>(h[0] * 1));
  EXPECT_FLOAT_EQ(z[1], static_cast<float>(h[0] * 2 + h[1] * 1));
}

// The filter runs several outputs side by side: each must still be the plain
// sum, bit for bit, whatever the length (below, at and past the taps' span,
// and with a tail that is not a whole number of side-by-side outputs).
TEST(Hx48Tilt, ApplyFirEqualsThePlainSumForEveryLengthAndSlope) {
  std::vector<float> x(1000);
  std::uint32_t seed = 12345;
  for (auto& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<double>(seed >> 8) / (1u << 24) - 0.5);
  }
  x[150] = -0.0f;  // the sum turns it into +0: so must any shortcut
  for (const double slope : kAdaptiveSlopes) {
    const auto& h = detail::tilt_taps(slope);
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{128}, std::size_t{129},
                                std::size_t{130}, std::size_t{136}, std::size_t{137}, std::size_t{1000}}) {
      const auto y = detail::apply_fir(x.data(), n, slope);
      ASSERT_EQ(y.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t k = 0; k <= std::min<std::size_t>(i, kTiltTaps - 1); ++k) s += h[k] * x[i - k];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(static_cast<float>(s)))
            << "slope " << slope << " length " << n << " output " << i;
      }
    }
  }
}

// A measured tilt gets a filter of its own slope; on a table's slope it is
// that table.
TEST(Hx48Tilt, AMeasuredSlopeGetsAFilterOfThatSlope) {
  std::vector<float> x(600, 0.0f);
  x[0] = 1.0f;
  for (const double slope : {2.0, 5.5, 6.0, 6.4, 7.0, 10.0}) {
    const auto y = detail::apply_measured_tilt(x.data(), x.size(), slope);
    ASSERT_EQ(y.size(), x.size());
    std::array<double, kTiltTaps> h{};
    for (std::size_t k = 0; k < kTiltTaps; ++k) h[k] = y[k];
    for (std::size_t k = kTiltTaps; k < y.size(); ++k) ASSERT_EQ(y[k], 0.0f) << slope;
    const double octaves = std::log2(2300.0 / 500.0);
    EXPECT_NEAR(tilt_gain_db(h, 2300.0) - tilt_gain_db(h, 500.0), slope * octaves, 0.1 * slope * octaves)
        << slope << " dB/oct";
    EXPECT_NEAR(tilt_gain_db(h, 3000.0), 0.0, 0.5) << slope;
  }
  std::vector<float> noise(1000);
  std::uint32_t seed = 777;
  for (auto& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<double>(seed >> 8) / (1u << 24) - 0.5);
  }
  EXPECT_EQ(detail::apply_measured_tilt(noise.data(), noise.size(), 6.0),
            detail::apply_fir(noise.data(), noise.size(), 6.0));
  EXPECT_TRUE(detail::apply_measured_tilt(noise.data(), 0, 6.0).empty());
}

}  // namespace
}  // namespace tandrel::hx48
