/*
 * Checks the modem's mode table against independently written rows: speed, symbol length and tone
 * spacing, then the lowest tones as literal values.
 */
#include "core/hx48/hx48_modem.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tandrel::hx48 {
namespace {

TEST(Hx48Modes, RowsMatchTheirSpeeds) {
  // Samples per symbol at the fixed 48 kHz rate, as a fraction, and the
  // spacing between neighbouring tones.
  struct Row {
    std::uint32_t bit_rate;
    std::uint32_t sps_numerator;
    std::uint32_t sps_denominator;
    double spacing;
  };
  const Row rows[] = {
      {1200, 80, 1, 600},  {1400, 480, 7, 550},  {1600, 60, 1, 550}, {1800, 160, 3, 650},
      {2000, 48, 1, 650},  {2200, 480, 11, 650}, {2400, 40, 1, 700},
  };
  // The loop indexes rows by the size of kModes, so the sizes must match first.
  ASSERT_EQ(kModes.size(), std::size(rows));
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    const auto& m = kModes[i];
    const auto& r = rows[i];
    // A mode's number is its index in the table.
    EXPECT_EQ(m.mode, i);
    EXPECT_EQ(m.bit_rate, r.bit_rate) << "mode " << i;
    EXPECT_EQ(m.baud * 2.0, static_cast<double>(m.bit_rate)) << "two bits per symbol, mode " << i;
    // Cross-multiplying keeps fractional symbol lengths exact: at 1400 b/s, 48000 * 7 = 700 * 480
    // = 336000, though a symbol lasts 68.57 samples.
    EXPECT_EQ(48000.0 * r.sps_denominator, m.baud * r.sps_numerator) << "samples per symbol, mode " << i;
    for (std::size_t t = 1; t < m.tones.size(); ++t) {
      EXPECT_EQ(m.tones[t] - m.tones[t - 1], r.spacing) << "mode " << i << ", tone " << t;
    }
  }
  EXPECT_EQ(kModes[0].tones, (std::array<double, 4>{500, 1100, 1700, 2300}));
  EXPECT_EQ(kModes[1].tones[0], 725.0);
  EXPECT_EQ(kModes[2].tones[0], 775.0);
  EXPECT_EQ(kModes[3].tones[0], 475.0);
  EXPECT_EQ(kModes[4].tones[0], 525.0);
  EXPECT_EQ(kModes[5].tones[0], 475.0);
  EXPECT_EQ(kModes[6].tones[0], 500.0);
}

}  // namespace
}  // namespace tandrel::hx48
