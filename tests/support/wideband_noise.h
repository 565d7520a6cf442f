#pragma once

// White Gaussian noise over the whole band up to half the sample rate, sized
// from the signal's own power (the mean square of its non-zero samples):
// Eb/N0 = (S / bit rate) / (noise power / (rate / 2)). The sum is scaled for
// headroom so a 16-bit file does not clip the noise peaks. Seeded, so a run
// can be repeated exactly; shared by the AFSK1200 tests and bench.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>

#include "tests/support/gaussian_noise.h"
#include "tests/support/wav_file.h"

namespace keldrin::test {

inline WavAudio with_wideband_noise(WavAudio audio, double ebn0_db, unsigned seed, double bit_rate = 1200.0) {
  double signal_power = 0.0;
  std::size_t keyed = 0;
  for (float s : audio.samples) {
    if (s != 0.0f) {
      signal_power += static_cast<double>(s) * s;
      ++keyed;
    }
  }
  signal_power /= static_cast<double>(std::max<std::size_t>(1, keyed));
  const double ebn0 = std::pow(10.0, ebn0_db / 10.0);
  const double noise_power = signal_power / bit_rate / ebn0 * (audio.sample_rate / 2.0);
  const double scale = 0.25 / std::sqrt(signal_power + noise_power);
  std::mt19937 rng(seed);
  mix_standard_normal_noise(audio.samples, std::sqrt(noise_power), scale, rng);
  return audio;
}

}  // namespace keldrin::test
