#include "core/audio/flush_denormals.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Read through a volatile so the compiler cannot work the product out itself.
double halved(double x) {
  volatile double v = x;
  return v * 0.5;
}

// A running mean that digital silence decays below the smallest normal
// number becomes zero inside the guard; the thread's own mode comes back when
// the guard goes, nested guards included.
TEST(FlushDenormals, SmallerThanNormalIsZeroOnlyWhileAGuardStands) {
  constexpr double kLeast = std::numeric_limits<double>::min();
  ASSERT_GT(halved(kLeast), 0.0);
  {
    const tandrel::platform::FlushDenormals outer;
    EXPECT_EQ(halved(kLeast), 0.0);
    {
      const tandrel::platform::FlushDenormals inner;
      EXPECT_EQ(halved(kLeast), 0.0);
    }
    EXPECT_EQ(halved(kLeast), 0.0);
    // Normal numbers are as they were.
    EXPECT_EQ(halved(4.0 * kLeast), 2.0 * kLeast);
  }
  EXPECT_GT(halved(kLeast), 0.0);
}

}  // namespace
