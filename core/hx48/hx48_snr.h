#pragma once

// Signal-to-noise ratio of one received HX48 frame, in a 3 kHz bandwidth:
// the frame's power against the quiet channel just before it.

#include <cstdint>
#include <span>

namespace tandrel::hx48 {

enum class SnrStatus : std::uint8_t {
  measured = 0,
  no_input = 1,
  no_noise_window = 2,
  no_signal_window = 3,
  zero_noise_floor = 4,  // nothing measurable under a clean frame: above range
  silent = 5,
  not_above_noise = 6,
  not_finite = 7,
  above_range = 8,  // calibrated figure above 40 dB
};

struct SnrEstimate {
  double raw_snr_db = 0.0;
  double snr_db = 0.0;  // calibrated
  double noise_power = 0.0;
  double signal_power = 0.0;
  bool valid = false;
  SnrStatus status = SnrStatus::no_input;
};

// `frame_start` is the first preamble sample, `frame_end` one past the last
// body sample, both indices into `samples`.
SnrEstimate estimate_hx48_snr(std::span<const float> samples, std::int64_t frame_start, std::int64_t frame_end,
                              std::uint32_t sample_rate_hz);

// The measuring band (fourth-order Butterworth edges) and the calibration
// added to the raw figure: with noise white across a 300..3300 Hz audio
// passband the calibrated figure is the SNR in that band. The low edge only
// keeps a sound card's offset out: audio received through de-emphasis
// carries the frame's lowest skirts 15 to 20 dB up, and a 100 Hz edge took
// 0.4 to 0.7 dB of such a frame's power (20 Hz still 0.25), while the noise
// below the passband is too little to matter.
inline constexpr double kSnrBandLowHz = 5.0;
inline constexpr double kSnrBandHighHz = 4500.0;
inline constexpr double kSnrCalibrationDb = -0.155;

// A window before the noise region counts as quiet air while its power is
// at most this many times the region's noise: 20 ms of noise alone varies by
// about 13 %, so 1.5 times lies nearly four of those steps out.
inline constexpr double kSnrQuietAirLimit = 1.5;

// True for the statuses that mean the signal was too clean to measure.
inline bool snr_above_range(SnrStatus status) {
  return status == SnrStatus::zero_noise_floor || status == SnrStatus::above_range;
}

}  // namespace tandrel::hx48
