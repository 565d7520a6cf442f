#pragma once

// The power of one frequency over a run of samples, by Goertzel's recursion:
// what the tests that tell which tone a recording holds measure with.

#include <cmath>
#include <cstddef>

namespace keldrin::test {

inline double goertzel_power(const float* samples, std::size_t count, double radians_per_sample) {
  const double c = 2.0 * std::cos(radians_per_sample);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s0 = samples[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

}  // namespace keldrin::test
