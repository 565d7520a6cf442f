#include "core/audio/goertzel_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

// The recursion's power is the squared magnitude of the block's transform at
// that frequency; eleven frequencies cover a full group of eight and a part.
TEST(GoertzelBank, EachPowerIsTheBlocksSquaredTransformAtItsFrequency) {
  constexpr double kRate = 48000.0;
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.1);
  std::vector<double> x(2048);
  for (std::size_t j = 0; j < x.size(); ++j)
    x[j] = 0.4 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(j) / kRate) + noise(random);
  std::vector<double> hz;
  for (int i = 0; i < 11; ++i) hz.push_back(300.0 + 350.0 * i);
  std::vector<double> c;
  for (const double f : hz) c.push_back(2.0 * std::cos(2.0 * std::numbers::pi * f / kRate));
  std::vector<double> powers(hz.size(), -1.0);
  tandrel::platform::goertzel_powers(x.data(), x.size(), c.data(), hz.size(), powers.data());
  for (std::size_t i = 0; i < hz.size(); ++i) {
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j)
      sum += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * hz[i] * static_cast<double>(j) / kRate);
    EXPECT_NEAR(powers[i], std::norm(sum), 1e-6 * std::norm(sum) + 1e-6) << hz[i];
  }
  // The tone's frequency stands far above its neighbours.
  EXPECT_GT(powers[2] / 100.0, powers[1]);
}

// Every grouping of the frequencies gives each the powers of its own
// recursion run alone, to the bit: counts below, at and past whole groups
// of the narrow and of the wide passes.
TEST(GoertzelBank, EachFrequencysPowerIsItsOwnRecursionWhateverTheCount) {
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 0.2);
  std::vector<double> x(2048);
  for (double& v : x) v = noise(random);
  for (const std::size_t bins : std::initializer_list<std::size_t>{1, 7, 8, 23, 24, 25, 48, 61, 63, 64, 65, 128, 331, 484}) {
    std::vector<double> c(bins);
    for (std::size_t i = 0; i < bins; ++i) c[i] = 2.0 * std::cos(0.01 + 3.0 * static_cast<double>(i) / static_cast<double>(bins));
    std::vector<double> powers(bins, -1.0);
    tandrel::platform::goertzel_powers(x.data(), x.size(), c.data(), bins, powers.data());
    for (std::size_t i = 0; i < bins; ++i) {
      double s1 = 0, s2 = 0;
      for (const double v : x) {
        const double s0 = v + c[i] * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      EXPECT_EQ(powers[i], std::max(0.0, s1 * s1 + s2 * s2 - c[i] * s1 * s2)) << bins << " frequencies, #" << i;
    }
  }
}

}  // namespace
