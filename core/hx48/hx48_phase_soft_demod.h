#pragma once

// Phase-coherent soft bits for HX48 bodies: a max-log forward-backward pass
// over a trellis of quantised carrier phase, whose branches are the four
// tones, each moving the phase by a known number of steps. Continuous phase
// ties neighbouring symbols together, which a per-symbol energy decision
// throws away.

#include <array>
#include <cstdint>
#include <vector>

#include "core/hx48/hx48_phase_body_decode.h"

namespace tandrel::hx48::detail {

// Phase states per cycle by mode; mode 0 is never demodulated this way.
inline constexpr std::array<int, 7> kSoftPhaseStates{0, 84, 48, 72, 60, 132, 48};
inline constexpr std::size_t kSoftMaxSymbols = 4096;
// In a soft-bits result status 2 means the soft values are complete.
inline constexpr PhaseBodyStatus kSoftBitsComplete = PhaseBodyStatus::crc_failed;

struct PhaseSoftBitsResult {
  PhaseBodyStatus status = PhaseBodyStatus::not_applicable;
  std::vector<double> soft_bits;  // one per transmitted bit, air order; positive favours 0
  std::int32_t phase_states = 0;
  std::uint64_t branch_evaluations = 0;
  double path_metric = 0.0;
  double residual_cfo_steps = 0.0;
  double correlation_seconds = 0.0;
  double metric_seconds = 0.0;
  double forward_seconds = 0.0;
  double backward_seconds = 0.0;
};

// 1400 to 2200 b/s bodies with any FEC, 2400 b/s bodies with a code.
bool phase_soft_body_applicable(const Header& header);
// The body's symbol windows at a hypothesis for modes 1..5 (boundaries where
// the transmitter changes tone at 0 ppm); empty when one does not fit.
std::vector<SymbolWindow> soft_symbol_windows(std::size_t count, const Header& header, std::size_t symbols,
                                              double clock_ppm, std::int32_t sample_offset);
// Phase steps (0..P-1) of the four tones, against tone 1, over a window of
// `window_samples` samples of a mode 1..5 body.
std::array<int, 4> soft_tone_steps(Hx48Mode mode, std::uint64_t window_samples);

PhaseSoftBitsResult demodulate_phase_soft_once(const float* samples, std::size_t count, const Header& header,
                                               const Acq& acq, double clock_ppm, std::int32_t sample_offset,
                                               bool remove_residual_cfo, const PhaseSoftControl* control,
                                               std::span<const double> filter = {});

// One try: soft bits at one hypothesis, then the code undone and the CRC checked.
PhaseBodyResult decode_phase_soft_once(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                                       double clock_ppm, std::int32_t sample_offset, bool remove_residual_cfo,
                                       const PhaseSoftControl* control, std::span<const double> filter = {});
// Every timing hypothesis, best first, plain and then drift-removed, until a
// CRC matches, `max_tries` tries are counted, the deadline passes or the
// generation changes. Without a match the first body decoded is reported.
PhaseBodyResult decode_phase_soft_body(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                                       std::uint32_t max_tries, const PhaseSoftControl* control,
                                       std::span<const double> filter = {});

}  // namespace tandrel::hx48::detail
