#include "tests/support/gaussian_noise.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>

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
  // Both in one call, as gcc already compiles the pair: the C library's
  // sincos gives the very sine and cosine its sin and cos give (every one of
  // the 2^32 angles drawn here compared), in a sixth less time a draw.
  double sine = 0.0;
  double cosine = 0.0;
  ::sincos(angle, &sine, &cosine);
  spare_ = radius * sine;
  has_spare_ = true;
  return sigma_ * radius * cosine;
}

void GaussianNoise::add_to(std::span<float> samples) {
  for (float& s : samples) s = static_cast<float>(s + next());
}

void GaussianNoise::add_to(std::span<double> samples) {
  for (double& s : samples) s += next();
}

namespace {

// std::mt19937 with 32-bit words: the same numbers from the same state, but a
// type of this file's own, so its steps run as compiled here (optimised,
// unchecked) rather than as whichever copy of std::mt19937's the linker
// keeps. The caller's generator's state is handed over and back as text.
using GaussianNoiseEngine = std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0dfU, 11, 0xffffffffU, 7,
                                                         0x9d2c5680U, 15, 0xefc60000U, 18, 1812433253U>;

template <typename From, typename To>
void gaussian_noise_hand_over(const From& from, To& to) {
  std::stringstream state;
  state << from;
  state >> to;
}

// std::generate_canonical<Real, digits>(engine) of libstdc++, step for step,
// but for the bits a draw takes per uniform: that the library works out with
// two long double logarithms on every call (a quarter of what a noisy
// recording cost to make), here once.
template <typename Real>
struct GaussianNoiseUniform {
  long double range =
      static_cast<long double>(GaussianNoiseEngine::max()) - static_cast<long double>(GaussianNoiseEngine::min()) + 1.0L;
  std::size_t draws = 0;

  GaussianNoiseUniform() {
    const auto range_bits = static_cast<std::size_t>(std::log(range) / std::log(2.0L));
    draws = std::max<std::size_t>(1UL, (static_cast<std::size_t>(std::numeric_limits<Real>::digits) + range_bits - 1UL) /
                                           range_bits);
  }

  Real operator()(GaussianNoiseEngine& engine) const {
    Real sum = Real(0);
    Real scale = Real(1);
    for (std::size_t k = draws; k != 0; --k) {
      sum += Real(engine() - GaussianNoiseEngine::min()) * scale;
      scale *= range;
    }
    Real u = sum / scale;
    if (u >= Real(1)) u = std::nextafter(Real(1), Real(0));
    return u;
  }
};

// std::normal_distribution<Real> of libstdc++ (Marsaglia's polar method, the
// second value of a pair kept for the next draw), step for step, drawing its
// uniforms as above: the very numbers and generator state it gives.
template <typename Real>
class GaussianNoiseStandardNormal {
 public:
  GaussianNoiseStandardNormal(Real mean, Real stddev) : mean_(mean), stddev_(stddev) {}

  Real operator()(GaussianNoiseEngine& engine) {
    Real value;
    if (saved_available_) {
      saved_available_ = false;
      value = saved_;
    } else {
      Real x, y, r2;
      draw_point(engine, x, y, r2);
      const Real mult = std::sqrt(-2 * std::log(r2) / r2);
      saved_ = x * mult;
      saved_available_ = true;
      value = y * mult;
    }
    return value * stddev_ + mean_;
  }

  // Takes from the engine what `points` points inside the circle take (two
  // values each). While many are still wanted, runs of candidates are
  // counted, not branched on (about a fifth fall outside, at random):
  // a run never holds more points than are wanted, so it ends no later
  // than the last one would.
  void skip_points(GaussianNoiseEngine& engine, std::size_t points) const {
    constexpr std::size_t kRun = 64;
    while (points > kRun) {
      std::size_t inside = 0;
      for (std::size_t k = 0; k < kRun; ++k) {
        const Real x = Real(2.0) * uniform_(engine) - 1.0;
        const Real y = Real(2.0) * uniform_(engine) - 1.0;
        const Real r2 = x * x + y * y;
        inside += static_cast<std::size_t>(!(r2 > 1.0 || r2 == 0.0));
      }
      points -= inside;
    }
    Real x, y, r2;
    for (; points > 0; --points) draw_point(engine, x, y, r2);
  }

 private:
  // A point drawn uniformly inside the unit circle (not its centre).
  void draw_point(GaussianNoiseEngine& engine, Real& x, Real& y, Real& r2) const {
    do {
      x = Real(2.0) * uniform_(engine) - 1.0;
      y = Real(2.0) * uniform_(engine) - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
  }

  GaussianNoiseUniform<Real> uniform_;
  Real mean_;
  Real stddev_;
  Real saved_ = Real(0);
  bool saved_available_ = false;
};

}  // namespace

void add_standard_normal_noise(std::span<float> samples, float sigma, std::mt19937& rng) {
  GaussianNoiseEngine engine;
  gaussian_noise_hand_over(rng, engine);
  GaussianNoiseStandardNormal<float> gauss(0.0f, sigma);
  for (float& s : samples) s += gauss(engine);
  gaussian_noise_hand_over(engine, rng);
}

void skip_standard_normal_noise(std::size_t count, std::mt19937& rng) {
  GaussianNoiseEngine engine;
  gaussian_noise_hand_over(rng, engine);
  // A fresh draw's first value takes a point and its second the saved one.
  GaussianNoiseStandardNormal<float>(0.0f, 1.0f).skip_points(engine, count / 2 + count % 2);
  gaussian_noise_hand_over(engine, rng);
}

void mix_standard_normal_noise(std::span<float> samples, double sigma, double scale, std::mt19937& rng) {
  GaussianNoiseEngine engine;
  gaussian_noise_hand_over(rng, engine);
  GaussianNoiseStandardNormal<double> gauss(0.0, sigma);
  for (float& s : samples) s = static_cast<float>(scale * (s + gauss(engine)));
  gaussian_noise_hand_over(engine, rng);
}

}  // namespace keldrin::test
