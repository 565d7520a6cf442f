#include "core/audio/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tandrel::platform::resample;
using tandrel::platform::StreamingResampler;

std::vector<float> sine(double frequency, double rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate));
  }
  return v;
}

// Amplitude of the component at `frequency`, over samples [from, to).
double amplitude_at(const std::vector<float>& x, double frequency, double rate, std::size_t from, std::size_t to) {
  double re = 0;
  double im = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double a = 2 * std::numbers::pi * frequency * i / rate;
    re += x[i] * std::cos(a);
    im += x[i] * std::sin(a);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(to - from);
}

std::vector<float> run(StreamingResampler& r, const std::vector<float>& in) {
  std::vector<float> out;
  r.process(in.data(), in.size(), out);
  return out;
}

TEST(StreamingResampler, ZeroRatesThrow) {
  for (auto [in, out] : {std::pair{0u, 16000u}, std::pair{48000u, 0u}}) {
    try {
      StreamingResampler r(in, out);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "StreamingResampler: sample rates must be non-zero");
    }
    try {
      resample({1.0f}, in, out);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "resample: sample rates must be non-zero");
    }
  }
}

TEST(StreamingResampler, EqualRatesPassThrough) {
  StreamingResampler r(16000, 16000);
  std::vector<float> out = {7.0f};
  const std::vector<float> in = {0.1f, -0.2f, 0.3f};
  r.process(in.data(), in.size(), out);
  EXPECT_EQ(out, (std::vector<float>{7.0f, 0.1f, -0.2f, 0.3f}));
  EXPECT_EQ(r.history_size(), 0u);
}

TEST(StreamingResampler, DownByThreeTimeBase) {
  StreamingResampler r(48000, 16000);
  EXPECT_EQ(r.denominator(), 1);
  EXPECT_EQ(r.step(), 3);
  EXPECT_NEAR(r.cutoff(), 0.95 * 0.5 / 3, 1e-12);
  EXPECT_NEAR(r.half_width(), 16 / (0.95 / 3), 1e-9);  // about 50.5 input samples
  std::vector<float> out;
  const std::vector<float> one(1, 0.0f);
  std::size_t fed = 0;
  while (out.empty()) {
    r.process(one.data(), 1, out);
    ++fed;
  }
  EXPECT_EQ(fed, 52u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.size(), 1u);
    r.process(one.data(), 1, out);
  }
  EXPECT_EQ(out.size(), 2u);  // three more input samples, one more output sample
}

TEST(StreamingResampler, PassbandAndStopband) {
  struct Case {
    std::uint32_t in, out;
    double frequency;
    double min_gain, max_gain;
  };
  const std::vector<Case> cases = {
      {48000, 16000, 1000, 0.999, 1.001},   // passband
      {48000, 16000, 3000, 0.999, 1.001},
      {48000, 16000, 6000, 0.99, 1.01},     // top of the FSQ and HX48 audio
      {48000, 16000, 12000, 0, 1e-4},       // would alias to 4000 Hz: stopped
      {48000, 16000, 20000, 0, 1e-4},
      {16000, 48000, 1000, 0.999, 1.001},
      {16000, 48000, 5000, 0.999, 1.001},
      {44100, 48000, 3000, 0.999, 1.001},
  };
  for (const auto& c : cases) {
    StreamingResampler r(c.in, c.out);
    const auto out = run(r, sine(c.frequency, c.in, c.in / 4, 0.5));
    ASSERT_GT(out.size(), 2000u);
    // Measured at the frequency the output carries (an alias for stopband cases).
    double f_out = std::fmod(c.frequency, static_cast<double>(c.out));
    if (f_out > c.out / 2.0) f_out = c.out - f_out;
    const double gain = amplitude_at(out, f_out, c.out, 200, out.size() - 200) / 0.5;
    EXPECT_GE(gain, c.min_gain) << c.in << "->" << c.out << " " << c.frequency;
    EXPECT_LE(gain, c.max_gain) << c.in << "->" << c.out << " " << c.frequency;
  }
  // Upsampling leaves no image of a 1 kHz tone at 15 kHz.
  StreamingResampler up(16000, 48000);
  const auto out = run(up, sine(1000, 16000, 4000));
  EXPECT_LT(amplitude_at(out, 15000, 48000, 200, out.size() - 200), 0.5e-4);
}

TEST(StreamingResampler, BlockBoundariesLeaveNoTrace) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> in(20000);
  for (auto& x : in) x = noise(rng);
  for (auto [from, to] : {std::pair{48000u, 16000u}, std::pair{16000u, 48000u}, std::pair{44100u, 16000u}}) {
    StreamingResampler whole(from, to);
    const auto reference = run(whole, in);
    StreamingResampler pieces(from, to);
    pieces.reserve_input_samples(700);
    std::vector<float> out;
    std::uniform_int_distribution<std::size_t> size(0, 700);
    for (std::size_t pos = 0; pos < in.size();) {
      const std::size_t n = std::min(size(rng), in.size() - pos);
      pieces.process(in.data() + pos, n, out);
      pos += n;
    }
    ASSERT_EQ(out.size(), reference.size()) << from << "->" << to;
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], reference[i], 1e-5) << from << "->" << to << " at " << i;
    }
    EXPECT_LT(pieces.history_size(), 700 + 2 * pieces.half_width() + 8);
    EXPECT_GT(pieces.consumed(), 0);
  }
}

TEST(StreamingResampler, DownAndBackUpRestoresTheSignal) {
  // A 48 kHz signal inside 16 kHz's band survives 48000 -> 16000 -> 48000;
  // output sample m sits exactly at input m * in / out, so nothing is delayed.
  std::vector<float> in(24000);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double t = i / 48000.0;
    in[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 700 * t) +
                               0.2 * std::sin(2 * std::numbers::pi * 2900 * t + 1.0));
  }
  StreamingResampler down(48000, 16000);
  StreamingResampler up(16000, 48000);
  const auto mid = run(down, in);
  const auto back = run(up, mid);
  ASSERT_GT(back.size(), 20000u);
  double worst = 0;
  for (std::size_t i = 300; i < back.size(); ++i) worst = std::max(worst, std::abs(double(back[i]) - in[i]));
  EXPECT_LT(worst, 2e-3);
  down.reset();
  EXPECT_EQ(down.history_size(), 0u);
  EXPECT_EQ(run(down, in), mid);  // a reset returns to the start
}

TEST(Resample, OneShotConversion) {
  EXPECT_TRUE(resample({}, 48000, 16000).empty());
  EXPECT_EQ(resample({0.5f}, 48000, 16000).size(), 1u);
  EXPECT_EQ(resample({0.5f, 0.25f}, 8000, 8000), (std::vector<float>{0.5f, 0.25f}));
  const auto in = sine(1000, 48000, 4801);
  const auto out = resample(in, 48000, 16000);
  EXPECT_EQ(out.size(), 1601u);  // trunc(4800 / 3) + 1
  EXPECT_NEAR(amplitude_at(out, 1000, 16000, 200, 1400) / 0.5, 1.0, 1e-3);
  for (std::size_t j = 200; j < 1400; ++j) EXPECT_NEAR(out[j], in[3 * j], 1e-3) << j;
}

// Each output phase's weights are looked up, not recomputed: the result must
// be the kernel's own to rounding, fed in uneven blocks.
TEST(StreamingResampler, LookedUpWeightsGiveTheKernelsSums) {
  struct Case {
    std::uint32_t in;
    std::uint32_t out;
  };
  const Case cases[] = {{48000, 12000}, {44100, 12000}, {12000, 48000}, {8000, 11025}, {48000, 8000}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> input(20000);
  for (auto& v : input) v = uniform(rng);
  for (const Case& c : cases) {
    StreamingResampler looked(c.in, c.out);
    StreamingResampler reference(c.in, c.out);
    reference.forget_phase_weights_for_test();
    std::vector<float> a;
    std::vector<float> b;
    for (std::size_t at = 0, block = 1; at < input.size(); at += block, block = block * 3 % 997 + 1) {
      const std::size_t n = std::min(block, input.size() - at);
      looked.process(input.data() + at, n, a);
      reference.process(input.data() + at, n, b);
    }
    ASSERT_EQ(a.size(), b.size()) << c.in << " to " << c.out;
    ASSERT_GT(a.size(), 1000u);
    // The same weights summed in another order: equal to rounding.
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_NEAR(a[i], b[i], 1e-6) << c.in << " to " << c.out << " output " << i;
    }
  }
}

// Silence with lone samples in it, of either sign of zero, fed in uneven
// blocks: an output whose taps hold only zeros is +0, and one whose taps reach
// a lone sample is the kernel's sum (within rounding of the reference), even
// where that sample is the last of a block or the first after a long
// silence.
TEST(StreamingResampler, SilenceAroundLoneSamplesKeepsEveryTap) {
  struct Case {
    std::uint32_t in;
    std::uint32_t out;
  };
  const Case cases[] = {{48000, 16000}, {44100, 16000}, {16000, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
    std::vector<float> input(30000, 0.0f);
    for (std::size_t i = 10000; i < 14000; ++i) input[i] = -0.0f;
    const std::vector<std::size_t> lone = {3000, 3001 + 600, 9999, 14000, 20011, 29000};
    for (const std::size_t at : lone) input[at] = 0.5f;
    StreamingResampler looked(c.in, c.out);
    StreamingResampler reference(c.in, c.out);
    reference.forget_phase_weights_for_test();
    std::vector<float> a;
    std::vector<float> b;
    // Blocks ending on lone samples as well as inside the silence.
    std::vector<std::size_t> ends = {1, 2999, 3001, 3601, 3602, 10000, 14001, 20011, 20012, 29001};
    for (std::size_t at = 0; at < input.size(); at += 641) ends.push_back(at);
    ends.push_back(input.size());
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::size_t from = 0;
    for (const std::size_t end : ends) {
      looked.process(input.data() + from, end - from, a);
      reference.process(input.data() + from, end - from, b);
      from = end;
    }
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 8000u);
    const double ratio = static_cast<double>(c.in) / static_cast<double>(c.out);
    std::vector<float> loudest(lone.size(), 0.0f);
    for (std::size_t m = 0; m < a.size(); ++m) {
      const double f = static_cast<double>(m) * ratio;
      bool reaches = false;
      for (std::size_t i = 0; i < lone.size(); ++i) {
        const double d = std::abs(f - static_cast<double>(lone[i]));
        reaches = reaches || d < looked.half_width() + 1.0;
        if (d < 1.5) loudest[i] = std::max(loudest[i], std::abs(a[m]));
      }
      ASSERT_NEAR(a[m], b[m], 1e-6) << "output " << m;
      if (!reaches) {
        ASSERT_EQ(std::signbit(a[m]), false) << "output " << m;
        ASSERT_EQ(a[m], 0.0f) << "output " << m;
      }
    }
    // Every lone sample is heard at the outputs next to it (the kernel's main lobe).
    for (std::size_t i = 0; i < lone.size(); ++i) EXPECT_GT(loudest[i], 0.02f) << "sample " << lone[i];
  }
}

}  // namespace
