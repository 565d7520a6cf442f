// The simulated channels' noise: its level sets every SNR a test claims, so
// its moments and shape are checked here, and its repeatability per seed.
#include "tests/support/gaussian_noise.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
