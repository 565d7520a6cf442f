#include "core/fsq/fsq_symbol_tracker.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using tandrel::native::detail::cadence_median;
using tandrel::native::detail::snr_histogram_percentile;

TEST(FsqSymbolTracker, SnrPercentilesComeFromTheHistogram) {
  std::array<std::uint32_t, 80> histogram{};
  const double snrs[] = {11.2, 11.9, 14.0, 14.3, 20.6};
  for (double v : snrs) ++histogram[static_cast<std::size_t>(std::floor(v) + 20)];
  EXPECT_DOUBLE_EQ(snr_histogram_percentile(histogram, 5, 11.2, 20.6, 0.1), 11.5);
  EXPECT_DOUBLE_EQ(snr_histogram_percentile(histogram, 5, 11.2, 20.6, 0.5), 14.5);
  // Clamped into the observed range: one value of 12.7 dB sits in bin 32.
  std::array<std::uint32_t, 80> one{};
  ++one[32];
  EXPECT_DOUBLE_EQ(snr_histogram_percentile(one, 1, 12.7, 12.7, 0.5), 12.7);
  EXPECT_DOUBLE_EQ(snr_histogram_percentile(one, 0, 0, 0, 0.5), 0.0);
}

TEST(FsqSymbolTracker, CadenceIsTheUpperMedian) {
  std::array<double, 9> values{7.9, 8.1, 8.0, 12.0};
  EXPECT_DOUBLE_EQ(cadence_median(values, 4, 8.0), 8.1);
  EXPECT_DOUBLE_EQ(cadence_median(values, 3, 8.0), 8.0);
  EXPECT_DOUBLE_EQ(cadence_median(values, 2, 7.996), 7.996);
}

}  // namespace
