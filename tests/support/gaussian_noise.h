#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

namespace keldrin::test {

// White Gaussian noise for the simulated channels, drawn sample by sample.
// libstdc++'s std::normal_distribution works out two long-double logarithms
// for every uniform number it takes, which made the noise alone a third of
// what the FSQ tests cost under the sanitizers; this draws pairs by the
// Box-Muller transform from a Mersenne Twister, in this library (optimised
// even where a test's own code is not).
class GaussianNoise {
 public:
  GaussianNoise(std::uint32_t seed, double sigma) : engine_(seed), sigma_(sigma) {}

  // One draw: mean 0, the sigma given.
  double next();
  // Adds a draw to every sample, in order.
  void add_to(std::span<float> samples);
  void add_to(std::span<double> samples);

  double sigma() const { return sigma_; }

 private:
  std::mt19937 engine_;
  double sigma_;
  double spare_ = 0.0;  // the second draw of the last pair, in units of sigma
  bool has_spare_ = false;
};

// Adds std::normal_distribution<float>(0, sigma) draws from rng to every
// sample, in order: the very numbers and generator state the standard
// library's own code gives, drawn in this library's optimised code.
void add_standard_normal_noise(std::span<float> samples, float sigma, std::mt19937& rng);
// Leaves rng as add_standard_normal_noise leaves it on count samples, at a
// fraction of the cost: for noise that is drawn only to reach what follows.
void skip_standard_normal_noise(std::size_t count, std::mt19937& rng);
// Each sample becomes scale * (sample + a std::normal_distribution<double>(0,
// sigma) draw from rng), in order, likewise.
void mix_standard_normal_noise(std::span<float> samples, double sigma, double scale, std::mt19937& rng);

}  // namespace keldrin::test
