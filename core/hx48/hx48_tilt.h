#pragma once

// The receive tilts every HX48 receiver stage tries, and their filters: FM
// receivers de-emphasise by different amounts, which tilts the four tones
// against each other.

#include <array>
#include <cstdint>
#include <vector>

#include "core/hx48/hx48_mode.h"

namespace tandrel::hx48 {

// dB per octave, in the order they are tried.
inline constexpr std::array<double, 6> kAdaptiveSlopes{0.0, 3.0, 4.0, 5.0, 6.0, 8.0};
inline constexpr std::size_t kTiltTaps = 129;
// The filters' group delay, in samples.
inline constexpr std::size_t kTiltDelay = 64;

// A received frame's own tilt, read from its training sequence: the four
// acquisition tones' levels (each less the noise in its window while another
// tone is sent) fitted against their octaves. Positive: the highs arrive
// weaker, as through de-emphasis.
struct FrameTilt {
  bool valid = false;
  double db_per_octave = 0.0;
};

// `samples` is the audio as received (no tilt filter); `start` and
// `frequency_offset_hz` place the training sequence of `profile` in it to
// within kFrameTiltSearch samples (a branch's acquisition, taken back by its
// filter's delay): the start is refined to the best-matching one near it.
inline constexpr int kFrameTiltSearch = 24;
FrameTilt measure_frame_tilt(const float* samples, std::uint64_t count, double start, double frequency_offset_hz,
                             Hx48AcquisitionProfile profile);

namespace detail {

// The 129 causal taps for a slope: within 0.1 of 3, 4, 5, 6 or 8 the tilt
// filter of that slope, anything else a pure 64-sample delay.
const std::array<double, kTiltTaps>& tilt_taps(double slope_db_per_octave);

// The power gain of a slope's filter at each frequency: what white noise
// on the received audio turns into at each tone through that branch.
std::array<double, 4> tilt_power_at(double slope_db_per_octave, const std::array<double, 4>& hz);
// y[i] = sum over k <= min(i, 128) of h[k] x[i - k], in double precision.
std::vector<float> apply_fir(const float* samples, std::uint64_t count, double slope_db_per_octave);

// The same emphasis designed for exactly this slope, not snapped to a table:
// what a frame's own measured tilt would read against the fixed branches.
std::vector<float> apply_measured_tilt(const float* samples, std::uint64_t count, double slope_db_per_octave);

}  // namespace detail
}  // namespace tandrel::hx48
