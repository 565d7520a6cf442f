#pragma once

// Signal measurements every modem reports with its events and frames. Kept in
// a header of its own so the audio/frame records and the modem interface can
// both include it without including each other.

namespace tandrel {

// The top of the SNR range a receiver here measures; a figure above it is
// shown as "40+ dB".
inline constexpr double kSnrRangeTopDb = 40.0;

struct SignalMetrics {
  double snr_db = 0.0;
  bool snr_valid = false;
  double peak_over_floor_db = 0.0;
  double noise_floor_db = 0.0;
  double frequency_offset_hz = 0.0;
  bool frequency_offset_valid = false;
  double mean_confidence = 0.0;
  double rms_level = 0.0;
  double peak_level = 0.0;
  // Magnitude of the normalised mark-minus-space discriminator (0..1); only
  // the AFSK modem fills it.
  double tone_contrast = 0.0;
};

}  // namespace tandrel
