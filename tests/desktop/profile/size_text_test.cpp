/*
 * Pins the text of byte counts: steps of 1024, one decimal at most with a trailing .0 dropped, and
 * GB as the largest unit.
 */
#include "desktop/profile/size_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

using tandrel::desktop::size_text;
using tandrel::desktop::size_unit_label;
using tandrel::desktop::SizeUnit;

TEST(SizeText, OneUnitOneDecimalAtMost) {
  // Neighbouring counts show where the rounding turns: 1048063 / 1024 is just under 1023.5 and
  // stays in KB, while 1048575 would round to 1024 KB and becomes 1 MB.
  const std::vector<std::pair<std::uint64_t, QString>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1075, "1 KB"},      // 1.0498 rounds to 1.0
      {1076, "1.1 KB"},
      {1536, "1.5 KB"},
      {10240, "10 KB"},
      {15872, "15.5 KB"},
      {1048063, "1023.5 KB"},
      {1048575, "1 MB"},   // rounds up into the next unit
      {1572864, "1.5 MB"},
      {10485759, "10 MB"},
      {1073741823, "1 GB"},
      {1099511627776ULL, "1024 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(size_text(n), text) << n;
}

TEST(SizeText, UnitLabels) {
  EXPECT_EQ(size_unit_label(SizeUnit::bytes), "B");
  EXPECT_EQ(size_unit_label(SizeUnit::kilobytes), "KB");
  EXPECT_EQ(size_unit_label(SizeUnit::megabytes), "MB");
  EXPECT_EQ(size_unit_label(SizeUnit::gigabytes), "GB");
  // A number cast to the enum still gets a label.
  EXPECT_EQ(size_unit_label(static_cast<SizeUnit>(7)), "B");
}

}  // namespace
