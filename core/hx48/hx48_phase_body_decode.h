#pragma once

// What the phase-coherent HX48 body decoders share: timing hypotheses ranked
// by tone purity, one sample window per body symbol, coherent correlation of
// each window against the four tones on one common phase reference, the tone
// phase steps, and the control and result records of a decode.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/hx48/hx48_modem.h"

namespace tandrel::hx48::detail {

struct SymbolWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last sample
};

struct ComplexSample {
  double re = 0.0;
  double im = 0.0;
};

// Bounds and cancels a long decode; checked at fixed points.
struct PhaseSoftControl {
  std::chrono::steady_clock::time_point deadline{};  // zero: none
  const std::atomic<std::uint64_t>* generation = nullptr;
  std::uint64_t expected_generation = 0;
  void (*heartbeat)(void* context) = nullptr;
  void* heartbeat_context = nullptr;
};

enum class PhaseBodyStatus : std::uint8_t {
  not_applicable = 0,
  no_windows = 1,
  crc_failed = 2,
  decoded = 3,
  limit_reached = 4,
  deadline_expired = 5,
  cancelled = 6,
};

struct PhaseBodyResult {
  PhaseBodyStatus status = PhaseBodyStatus::not_applicable;
  std::vector<std::uint8_t> bytes;
  double clock_ppm = 0.0;
  std::int32_t sample_offset = 0;
  double residual_cfo_steps = 0.0;
  double residual_cfo_hz = 0.0;
  double path_metric = 0.0;
  std::uint32_t attempts = 0;
  std::uint32_t hypotheses_scored = 0;
  std::uint32_t soft_decodes = 0;
  bool tries_exhausted = false;
  bool deadline_expired = false;
  bool cancelled = false;
  std::uint64_t branch_evaluations = 0;
  double hypothesis_seconds = 0.0;
  double correlation_seconds = 0.0;
  double metric_seconds = 0.0;
  double forward_seconds = 0.0;
  double backward_seconds = 0.0;
  double fec_seconds = 0.0;
};

// The bit pair of each tone index, first bit first (Gray order).
inline constexpr std::array<std::array<std::uint8_t, 2>, 4> kBits{{{0, 0}, {0, 1}, {1, 1}, {1, 0}}};
// Phase quantisation of 2400 b/s bodies: 1/48 cycle.
inline constexpr int kPhaseSteps2400 = 48;

// Symbols of a body of `length` bytes (CRC included) under its FEC.
std::size_t phase_body_symbol_count(std::size_t length, Hx48Fec fec);
// The windows of `symbols` symbols at a hypothesis; empty when any window
// does not fit in `count` samples.
std::vector<SymbolWindow> symbol_windows(std::size_t count, const Header& header, std::size_t symbols,
                                         double clock_ppm, std::int32_t sample_offset);
// Ten hypotheses ranked by tone purity, then nine fallbacks (0 ppm, -4..+4).
std::vector<TimingHypothesis> timing_hypotheses(const float* samples, std::size_t count, const Header& header,
                                                const Acq& acq);
// Four tone correlations per window, all on the phase reference of a
// 1200 Hz carrier started at the first window.
std::vector<std::array<ComplexSample, 4>> coherent_correlations(const float* samples,
                                                                const std::vector<SymbolWindow>& windows,
                                                                const ModeProfile& profile, double offset_hz);
// The same against a reference carrier of `reference_hz` (+ the offset);
// `first_sample_advanced` turns each tone by one sample's step more, for a
// transmitter that advances its phase before it computes each sample.
std::vector<std::array<ComplexSample, 4>> coherent_correlations_at(const float* samples,
                                                                   const std::vector<SymbolWindow>& windows,
                                                                   const ModeProfile& profile, double offset_hz,
                                                                   double reference_hz, bool first_sample_advanced);
// How a tone's own sinusoid energy in its window turns with the carrier
// phase, per window and tone: e^(2j r) G / L, where r is the rotation the
// correlations above give the window, G the sum of e^(2j w m) over its L
// samples (w the tone's step). A window holding few cycles of a tone (under
// half a cycle of 500 Hz in 40 samples) does not hold the same energy of it
// at every phase; a branch metric at phase p subtracts
// level/2 x (1 + Re(e^(2j p) image)) instead of level/2.
std::vector<std::array<ComplexSample, 4>> tone_images(const std::vector<SymbolWindow>& windows,
                                                      const ModeProfile& profile, double offset_hz,
                                                      double reference_hz, bool first_sample_advanced);
// Turns each window's images as `remove_phase_drift` turned its
// correlations by `drift_steps` (in 1/P cycles a symbol): twice the angle.
void turn_tone_images(std::vector<std::array<ComplexSample, 4>>& images, double drift_steps, int phase_states);
// Estimates the residual phase drift per symbol (in 1/P cycles) from the
// strongest tone of neighbouring symbols, less the step that tone explains,
// and removes it from every correlation. Symbol i uses
// step_vectors[symbol_vector[i]], or step_vectors[0] when `symbol_vector` is empty.
double remove_phase_drift(std::vector<std::array<ComplexSample, 4>>& corr,
                          const std::vector<std::array<int, 4>>& step_vectors,
                          const std::vector<std::uint8_t>& symbol_vector, int phase_states);
// The noise power each tone's window holds, relative to the others.
using ToneNoise = std::array<double, 4>;
inline constexpr ToneNoise kWhiteToneNoise{1.0, 1.0, 1.0, 1.0};
// The mode's four tones moved by the carrier offset.
std::array<double, 4> tone_frequencies(const ModeProfile& profile, double offset_hz);
// The noise each tone's window holds when white received noise has passed
// `filter` (causal taps; none: the audio as received, white): the window's
// own spectrum spreads over the neighbouring frequencies, so a short window
// holds the filtered noise of a wide band, not only the filter's gain at
// its tone. Relative values; `window` samples long.
ToneNoise window_noise_at(std::span<const double> filter, const std::array<double, 4>& hz, std::uint64_t window);
// How much each tone's correlation counts in a branch metric. A tilted
// channel delivers the tones at unequal levels, an emphasis branch colours
// the noise: a tone of level a in noise of power N scores, in proportion,
// (a / N) x (Re(C e^-jp) - a / 2 x (1 + Re(e^2jp image))), so a poor tone's
// window counts less and a strong tone's missing energy counts against it,
// as much as its sinusoid holds in the window at that phase.
struct ToneWeights {
  std::array<double, 4> gain{1.0, 1.0, 1.0, 1.0};
  std::array<double, 4> bias{};
};
// One branch of a phase metric: tone correlation `c` at phase state p
// (cos_p, sin_p), with the window's image of that tone at twice the phase
// (cos_2p, sin_2p); `gain` and `bias` from ToneWeights.
inline double phase_branch_metric(const ComplexSample& c, const ComplexSample& image, double cos_p, double sin_p,
                                  double cos_2p, double sin_2p, double gain, double bias) {
  return gain * (c.re * cos_p + c.im * sin_p) + bias * (1.0 + image.re * cos_2p - image.im * sin_2p);
}
// Each tone's level is its mean correlation magnitude over the symbols it
// wins (decided by magnitude, then again by the weighted score). Unit
// weights when the tones' SNRs lie within kHx48ToneSpreadDb of each other
// (a flat channel), a tone wins fewer than a few symbols or no level is read;
// with no bias the tone images then do not enter the metric either.
ToneWeights tone_weights(const std::vector<std::array<ComplexSample, 4>>& corr, const ToneNoise& noise);
// The upper median of the window lengths; `windows` must not be empty.
std::uint64_t median_window_samples(const std::vector<SymbolWindow>& windows);
// How far a symbol on each tone advances the reference phase, in 1/48 cycles.
std::array<int, 4> tone_phase_steps(const ModeProfile& profile, double offset_hz, std::uint64_t median_window);
std::vector<std::uint8_t> symbols_to_bytes(std::span<const int> symbols, std::size_t byte_count);
// The CRC-32C of all bytes but the last four equals those four (big-endian).
bool body_crc_valid(std::span<const std::uint8_t> bytes);
// Heartbeat, then cancellation, then deadline; the status that stops the
// decode, or not_applicable to go on.
PhaseBodyStatus check_phase_control(const PhaseSoftControl* control);

struct PhaseTrellisPath {
  std::vector<std::uint8_t> symbols;  // tone indices, one per symbol
  double metric = 0.0;
};

// Mode 6, F0, a valid header of at least 4 body bytes.
bool phase_body_applicable(const Header& header);
// Sequence detection over 48 carrier-phase states: a symbol on tone k moves
// the phase by steps[k]; the path may wander one state per symbol at a cost.
PhaseTrellisPath viterbi_phase(const std::vector<std::array<ComplexSample, 4>>& correlations,
                               const std::array<int, 4>& tone_steps, const ToneWeights& weights = {});
// One drift-corrected pass at one hypothesis.
PhaseBodyResult decode_hx2400_f0_phase_once(const float* samples, std::size_t count, const Header& header,
                                            const Acq& acq, double clock_ppm, std::int32_t sample_offset,
                                            std::span<const double> filter = {});
// Up to 19 hypotheses, each plain and then drift-corrected, until a body
// passes its CRC, the deadline passes or the generation changes.
PhaseBodyResult decode_hx2400_f0_phase(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                                       const PhaseSoftControl* control, std::span<const double> filter = {});

}  // namespace tandrel::hx48::detail
