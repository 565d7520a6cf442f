#pragma once

// The receive tilts every HX48 receiver stage tries, and their filters: FM
// receivers de-emphasise by different amounts, which tilts the four tones
// against each other.

#include <array>
#include <cstdint>
#include <vector>

namespace tandrel::hx48 {

// dB per octave, in the order they are tried.
inline constexpr std::array<double, 6> kAdaptiveSlopes{0.0, 3.0, 4.0, 5.0, 6.0, 8.0};
inline constexpr std::size_t kTiltTaps = 129;
// The filters' group delay, in samples.
inline constexpr std::size_t kTiltDelay = 64;

namespace detail {

// The 129 causal taps for a slope: within 0.1 of 3, 4, 5, 6 or 8 the tilt
// filter of that slope, anything else a pure 64-sample delay.
const std::array<double, kTiltTaps>& tilt_taps(double slope_db_per_octave);

// y[i] = sum over k <= min(i, 128) of h[k] x[i - k], in double precision.
std::vector<float> apply_fir(const float* samples, std::uint64_t count, double slope_db_per_octave);

}  // namespace detail
}  // namespace tandrel::hx48
