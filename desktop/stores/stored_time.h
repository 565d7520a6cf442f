#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/station/wall_time.h"

// Times the stores read back as milliseconds since the epoch. A file another
// program, a damaged disk or a hand edit wrote can hold any count, and one
// past what nanosecond ticks hold (the year 2262) would overflow on the way
// to a wall time.
namespace tandrel::desktop {

inline constexpr std::int64_t kStoredTimeMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;

// Whether the count is a wall time the ticks can hold.
constexpr bool storedTimeFits(std::int64_t ms) { return ms >= -kStoredTimeMaxMs && ms <= kStoredTimeMaxMs; }

// The wall time of the count, held at the ends of that range.
constexpr WallTime storedTime(std::int64_t ms) {
  const std::int64_t held = ms > kStoredTimeMaxMs ? kStoredTimeMaxMs : ms < -kStoredTimeMaxMs ? -kStoredTimeMaxMs : ms;
  return WallTime(std::chrono::milliseconds(held));
}

}  // namespace tandrel::desktop
