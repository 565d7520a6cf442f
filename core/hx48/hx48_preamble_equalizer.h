#pragma once

// Finding an HX48 frame's training sequence (preamble and sync word) in
// received 48 kHz audio, and a linear equaliser fitted to it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hx48/hx48_mode.h"

namespace tandrel::hx48 {

// Where a frame starts, how far its transmitter is off in frequency and how
// well the training sequence matches. All zero: the buffer was too short.
struct Acq {
  bool found = false;
  double start = 0.0;                // first preamble sample, in the analysed buffer
  double frequency_offset_hz = 0.0;  // added to every nominal tone of the frame
  double score = 0.0;                // mean tone purity of the training pattern, 0..1
  Hx48AcquisitionProfile profile = Hx48AcquisitionProfile::normal;
};

// Score above which a training sequence counts as found.
inline constexpr double kAcqFoundScore = 0.52;

Acq acquire_with_profile(const float* samples, std::size_t count, Hx48AcquisitionProfile profile);

// Words diagnostics write for a profile.
const char* acquisition_profile_word(Hx48AcquisitionProfile profile);

namespace detail {

// Digits of the profile's preamble followed by the sync word: 68 or 116.
const std::vector<int>& training_pattern(Hx48AcquisitionProfile profile);
// Goertzel powers of four tones over samples [a, b), each clamped at 0.
std::array<double, 4> goertzel_powers4(const float* samples, std::size_t a, std::size_t b,
                                       const std::array<double, 4>& frequencies_hz);
// The same from the tones' recurrence coefficients (2 cos(2 pi f / rate)),
// for callers that take many windows at the same tones.
std::array<double, 4> goertzel_coefficients4(const std::array<double, 4>& frequencies_hz);
std::array<double, 4> goertzel_powers4_of(const float* samples, std::size_t a, std::size_t b,
                                          const std::array<double, 4>& coefficients);
// Mean purity of the listed pattern symbols at start t and offset df; the
// sum is divided by `divisor`. Windows outside the buffer count 0.
double pattern_score(const float* samples, std::size_t count, const std::vector<int>& pattern,
                     const std::vector<std::size_t>& symbols, double t, double df, std::size_t divisor);

// The same scores for a search over starts a fixed stride apart, the
// offset 0: a symbol window one start reads is read by the starts one, two,
// ... symbols before it too, so each window's purities (the four tones'
// powers over their sum) are worked out once, when first read. The scores
// are pattern_score's to the bit. The stride divides a symbol's 80 samples;
// the samples outlive the grid.
class PurityGrid {
 public:
  PurityGrid(const float* samples, std::size_t count, std::size_t stride);
  // pattern_score(samples, count, pattern, symbols, start * stride, 0.0, divisor).
  double score(const std::vector<int>& pattern, const std::vector<std::size_t>& symbols, std::size_t start,
               std::size_t divisor);
  // The grid over other samples at the same stride, nothing worked out yet
  // (its storage kept).
  void reset(const float* samples, std::size_t count);
  // `earlier` (same stride) was over samples of the same stream whose first
  // lay `shift` strides before these: the windows both hold are the same
  // samples, so the purities it worked out for them are taken as they are.
  void take_over(const PurityGrid& earlier, std::size_t shift);

 private:
  const float* samples_;
  std::size_t stride_;
  std::array<double, 4> coefficients_;
  std::vector<std::array<double, 4>> purities_;
  std::vector<unsigned char> known_;
};

struct PreambleEqualizer {
  bool valid = false;
  double fit = 0.0;  // 1 - normalised squared error over the training sequence
  std::vector<double> taps;
};

// The training sequence's carrier phase at each of its samples, its tones
// moved by `frequency_offset_hz`, advanced before each sample as the
// transmitter advances it.
std::vector<double> training_phases(Hx48AcquisitionProfile profile, double frequency_offset_hz);
// The start within `reach` samples of `start` at which the training
// sequence, as sent at that offset, correlates most strongly with the audio
// (the complex correlation's power): the four tones' phases line up at one
// lag alone, where symbol purity changes little over a few samples.
std::size_t training_sequence_start(const float* samples, std::size_t count, Hx48AcquisitionProfile profile,
                                    std::size_t start, double frequency_offset_hz, std::size_t reach);
// The reference is the training sequence at the acquisition tones moved by
// `frequency_offset_hz`, where the frame's transmitter put them: a fixed
// filter cannot move a tone, so against the nominal tones a transmitter a
// few Hz off leaves the fit near 0.
PreambleEqualizer train_preamble_equalizer(const float* samples, std::size_t count, Hx48AcquisitionProfile profile,
                                           std::size_t start, std::size_t taps, double frequency_offset_hz = 0.0);
std::vector<float> apply_preamble_equalizer(const float* samples, std::size_t count, const PreambleEqualizer& eq);

}  // namespace detail
}  // namespace tandrel::hx48
