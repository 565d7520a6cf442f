#pragma once

// Pink noise at -23 dBFS RMS, the level a listening station hears a quiet
// band at.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/pink_noise.h"

namespace keldrin::bench {

inline std::vector<float> pink_noise_23dbfs(std::size_t count, std::uint32_t seed) {
  const std::vector<double> pink = keldrin::test::pink_noise(count, std::pow(10.0, -23.0 / 20.0), seed);
  return {pink.begin(), pink.end()};
}

}  // namespace keldrin::bench
