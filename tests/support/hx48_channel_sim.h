#pragma once

// A simulated HX48 radio channel for modem round trips and the sensitivity
// bench: the sender's clock error, a carrier offset, an audio-path tilt and
// Gaussian noise at a stated SNR in 3 kHz, with quiet (noise-only) air before
// and after the frame. The noise is white within the radio's 300..3300 Hz
// audio passband (fourth-order edges), as a receiver's audio output is; a
// full-band option keeps 24 kHz white noise with the same power in 3 kHz. Seeded, so a failing run can
// be repeated exactly. Depends on nothing but the standard library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace keldrin::test {

struct Hx48Channel {
  double snr_db = 30.0;           // signal power against noise power in 3 kHz
  double clock_ppm = 0.0;         // the sender's sample clock error
  double carrier_offset_hz = 0.0; // added to every frequency
  // De-emphasis: the audio path loses this many dB per octave upwards from
  // 1500 Hz, as an FM receiver without matching emphasis gives it; a negative
  // value tilts the other way.
  double tilt_db_per_octave = 0.0;
  std::size_t lead_samples = 24000;   // quiet air before the frame
  std::size_t trail_samples = 12000;  // and after it
  std::uint64_t seed = 1;
  bool noise = true;  // false: the impaired signal alone, for clean checks
  bool full_band_noise = false;
};

struct Hx48ChannelOutput {
  std::vector<float> samples;
  std::size_t frame_start = 0;  // where the first frame sample landed
  std::size_t frame_end = 0;    // one past the last
  double signal_power = 0.0;    // mean square of the impaired frame
  double noise_sigma = 0.0;     // per-sample noise standard deviation
};

// The gain the channel's tilt gives a frequency: `tilt` dB per octave below
// unity at 1500 Hz, held flat below 150 Hz and above 6 kHz.
double hx48_tilt_gain(double hz, double tilt_db_per_octave);

// A linear-phase FIR of 511 taps at 48 kHz, Hann windowed, whose response
// follows `gain` (of a frequency in Hz) from 0 to 24 kHz: the tilt's filter,
// and any other response a bench needs on the same terms.
std::vector<double> hx48_linear_phase_fir(const std::function<double(double)>& gain);

// Passes 48 kHz frame audio through the channel.
Hx48ChannelOutput hx48_channel(const std::vector<float>& frame, const Hx48Channel& channel);

}  // namespace keldrin::test
