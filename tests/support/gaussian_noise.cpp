#include "tests/support/gaussian_noise.h"

#include <cmath>
#include <numbers>

namespace keldrin::test {

// Flattened: the engine's template code is inlined here, so a draw runs in
// this file's own compilation (uninstrumented in the sanitizer build, see
// tests/CMakeLists.txt) whichever copy of that template the linker keeps.
[[gnu::flatten]] double GaussianNoise::next() {
  if (has_spare_) {
    has_spare_ = false;
    return sigma_ * spare_;
  }
  // Both uniforms in (0, 1): the logarithm never sees 0.
  constexpr double kScale = 1.0 / 4294967296.0;
  const double u1 = (static_cast<double>(engine_()) + 0.5) * kScale;
  const double u2 = (static_cast<double>(engine_()) + 0.5) * kScale;
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  spare_ = radius * std::sin(angle);
  has_spare_ = true;
  return sigma_ * radius * std::cos(angle);
}

void GaussianNoise::add_to(std::span<float> samples) {
  for (float& s : samples) s = static_cast<float>(s + next());
}

void GaussianNoise::add_to(std::span<double> samples) {
  for (double& s : samples) s += next();
}

}  // namespace keldrin::test
