// The simulated channels' noise: its level sets every SNR a test claims, so
// its moments and shape are checked here, and its repeatability per seed.
#include "tests/support/gaussian_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using keldrin::test::GaussianNoise;

TEST(GaussianNoise, HasTheMeanSigmaAndShapeOfANormalDistribution) {
  for (const double sigma : {0.003, 1.0, 25.0}) {
    SCOPED_TRACE(sigma);
    GaussianNoise noise(11, sigma);
    constexpr int kDraws = 200000;
    double sum = 0.0;
    double squares = 0.0;
    int within_one = 0;
    int beyond_three = 0;
    double lagged = 0.0;  // x[i] * x[i - 1]: draws of one pair must not go together
    double previous = 0.0;
    for (int i = 0; i < kDraws; ++i) {
      const double x = noise.next();
      sum += x;
      squares += x * x;
      lagged += x * previous;
      previous = x;
      if (std::abs(x) < sigma) ++within_one;
      if (std::abs(x) > 3.0 * sigma) ++beyond_three;
    }
    const double mean = sum / kDraws;
    const double deviation = std::sqrt(squares / kDraws - mean * mean);
    EXPECT_NEAR(mean / sigma, 0.0, 0.01);
    EXPECT_NEAR(deviation / sigma, 1.0, 0.01);
    EXPECT_NEAR(lagged / kDraws / (sigma * sigma), 0.0, 0.01);
    EXPECT_NEAR(static_cast<double>(within_one) / kDraws, 0.6827, 0.005);
    EXPECT_NEAR(static_cast<double>(beyond_three) / kDraws, 0.0027, 0.0006);
  }
}

TEST(GaussianNoise, TheSameSeedGivesTheSameNoiseAndAddsItInOrder) {
  GaussianNoise a(5, 0.5);
  GaussianNoise b(5, 0.5);
  GaussianNoise other(6, 0.5);
  std::vector<float> samples(9, 1.0f);
  b.add_to(samples);
  int differs = 0;
  for (const float s : samples) {
    const double x = a.next();
    EXPECT_FLOAT_EQ(s, static_cast<float>(1.0 + x));
    if (other.next() != x) ++differs;
  }
  EXPECT_EQ(differs, 9);
}

// The draws are the Box-Muller pairs of the Mersenne Twister's uniforms,
// number for number: the cosine's draw first, then the sine's, each scaled
// by the sigma. The simulated air's noise (and so what every on-air test
// hears) stays the same however the library works the pair out.
TEST(GaussianNoise, DrawsAreTheBoxMullerPairsOfTheGeneratorsUniforms) {
  for (const std::uint32_t seed : {11u, 20261229u}) {
    for (const double sigma : {1.0, 0.003}) {
      SCOPED_TRACE(std::to_string(seed) + " " + std::to_string(sigma));
      GaussianNoise noise(seed, sigma);
      std::mt19937 uniforms(seed);
      std::size_t differ = 0;
      for (int pair = 0; pair < 150000; ++pair) {
        const double u1 = (static_cast<double>(uniforms()) + 0.5) / 4294967296.0;
        const double u2 = (static_cast<double>(uniforms()) + 0.5) / 4294967296.0;
        const double radius = std::sqrt(-2.0 * std::log(u1));
        const double angle = 2.0 * 3.141592653589793 * u2;
        differ += noise.next() != sigma * radius * std::cos(angle) ? 1 : 0;
        differ += noise.next() != sigma * (radius * std::sin(angle)) ? 1 : 0;
      }
      EXPECT_EQ(differ, 0u);
    }
  }
}

// The recordings' noise is the standard library's own normal distribution,
// number for number, and leaves the generator where that would: on 300000
// samples each of a float and a double draw, at two sigmas.
TEST(StandardNormalNoise, IsTheStandardLibrarysDrawsAndGeneratorState) {
  for (const std::uint32_t seed : {1u, 20260101u}) {
    SCOPED_TRACE(seed);
    std::vector<float> added(300000, 0.25f);
    std::mt19937 ours(seed);
    keldrin::test::add_standard_normal_noise(added, 0.7f, ours);
    std::mt19937 theirs(seed);
    std::normal_distribution<float> gauss_float(0.0f, 0.7f);
    std::size_t differ = 0;
    for (const float s : added) differ += s != 0.25f + gauss_float(theirs) ? 1 : 0;
    EXPECT_EQ(differ, 0u);
    EXPECT_TRUE(ours == theirs);

    std::vector<float> mixed(300000, -0.5f);
    keldrin::test::mix_standard_normal_noise(mixed, 3.0, 0.125, ours);
    std::normal_distribution<double> gauss_double(0.0, 3.0);
    for (const float s : mixed) differ += s != static_cast<float>(0.125 * (-0.5f + gauss_double(theirs))) ? 1 : 0;
    EXPECT_EQ(differ, 0u);
    EXPECT_TRUE(ours == theirs);
  }
}

// Noise only drawn to reach what follows leaves the generator where adding
// it would: on odd and even counts (the draws come in pairs) and over runs
// long enough for the polar method to reject points.
TEST(StandardNormalNoise, SkippingLeavesTheGeneratorWhereAddingWould) {
  // Counts about the skip's runs of 64 points (128 values) too.
  for (const std::size_t count : {0UL, 1UL, 2UL, 7UL, 127UL, 128UL, 129UL, 130UL, 131UL, 1000UL, 300001UL}) {
    SCOPED_TRACE(count);
    std::mt19937 skipped(7);
    keldrin::test::skip_standard_normal_noise(count, skipped);
    std::mt19937 added(7);
    std::vector<float> samples(count, 0.0f);
    keldrin::test::add_standard_normal_noise(samples, 0.7f, added);
    EXPECT_TRUE(skipped == added);
    EXPECT_EQ(skipped(), added());
  }
}

}  // namespace
