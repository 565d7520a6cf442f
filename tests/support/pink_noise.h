#pragma once

// Pink noise as a listening station hears a quiet band: Paul Kellet's
// three-pole approximation over white noise, scaled to an RMS level. Seeded,
// so a run can be repeated exactly; shared by the AFSK1200 tests and the
// listening benches.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace keldrin::test {

inline std::vector<double> pink_noise(std::size_t count, double rms, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  double sum = 0.0;
  std::vector<double> pink(count);
  for (auto& p : pink) {
    const double w = white(rng);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    p = b0 + b1 + b2 + w * 0.1848;
    sum += p * p;
  }
  if (count == 0) return pink;
  const double gain = rms / std::sqrt(sum / static_cast<double>(count));
  for (auto& p : pink) p *= gain;
  return pink;
}

}  // namespace keldrin::test
