#pragma once

#include <chrono>

namespace tandrel {

// Wall-clock time with signed 64-bit nanosecond ticks on every platform.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

}  // namespace tandrel
