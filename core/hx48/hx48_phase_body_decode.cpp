/*
 * Recovers the bytes of an uncoded 2400 b/s body by following the carrier phase across symbols.
 * Each pass lays one sample window per symbol for a clock and offset guess, correlates it with
 * four tones on a shared phase reference, may remove a steady drift, and runs a trellis search
 * over 48 phase states. The chosen tones become bytes, and the CRC in the last four decides
 * success. The top-level decoder repeats passes over ranked timing guesses, polling the caller's
 * control record between them. Windows, correlations and phase steps must share one mode,
 * frequency offset and 1200 Hz reference, or the trellis sees phases that do not add up.
 */
#include "core/hx48/hx48_phase_body_decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "core/ax25/crc32c.h"

namespace tandrel::hx48::detail {
namespace {

// Nearest integer, halves away from zero.
long phase_rnd(double x) { return std::lround(x); }

// Charged in the same units as the projected correlation, so its strength depends on the scale of
// the samples and of the tone gains.
constexpr double kPhaseWanderCost = 0.5;
constexpr double kPhaseTwoPi = 2.0 * std::numbers::pi;

// The result means something only when fitted is true; fitted stays false when the windows run
// outside the samples, which lets callers tell that from a CRC failure.
struct PhasePass {
  bool fitted = false;
  PhaseBodyResult result;
};

// Steps 1-3 and 5-6 of a pass; `drift` adds the residual drift removal.
PhasePass phase_pass(const float* samples, std::size_t count, const Header& header, const Acq& acq, double clock_ppm,
                     std::int32_t sample_offset, bool drift, std::span<const double> filter) {
  PhasePass pass;
  const std::size_t n = phase_body_symbol_count(header.length, Hx48Fec::F0);
  const auto windows = symbol_windows(count, header, n, clock_ppm, sample_offset);
  // The windows come all or none, and this test also meets the need of median_window_samples for a
  // non-empty list.
  if (windows.empty() || windows.size() != n) return pass;
  pass.fitted = true;
  const std::uint64_t median = median_window_samples(windows);
  // One step vector serves the whole body. Rounding makes single windows a sample longer or
  // shorter, so the median length stands for them all.
  const auto steps = tone_phase_steps(kModes[6], acq.frequency_offset_hz, median);
  auto corr = coherent_correlations(samples, windows, kModes[6], acq.frequency_offset_hz);
  double t = 0.0;
  // Nine symbols give at least eight phase differences to average; a shorter body goes on
  // uncorrected with t = 0. The empty symbol vector makes every symbol use the one step vector.
  if (drift && corr.size() >= 9) t = remove_phase_drift(corr, {steps}, {}, kPhaseSteps2400);
  const auto noise = window_noise_at(filter, tone_frequencies(kModes[6], acq.frequency_offset_hz), median);
  // The weights read only correlation magnitudes, which drift removal does not alter as it merely
  // rotates, so they can be taken after it.
  const auto path = viterbi_phase(corr, steps, tone_weights(corr, noise));
  std::vector<int> symbols(path.symbols.begin(), path.symbols.end());
  auto& r = pass.result;
  r.bytes = symbols_to_bytes(symbols, header.length);
  r.status = body_crc_valid(r.bytes) ? PhaseBodyStatus::decoded : PhaseBodyStatus::crc_failed;
  r.clock_ppm = clock_ppm;
  r.sample_offset = sample_offset;
  // This is what remains on top of the acquired frequency offset: 0.4 steps, for example, is 10
  // Hz.
  r.residual_cfo_steps = t;
  r.residual_cfo_hz = t * (kModes[6].baud / kPhaseSteps2400);  // 25 Hz per step, exactly
  r.path_metric = path.metric;
  r.attempts = 1;
  return pass;
}

// Builds a result without bytes for a decode ended by its control record, keeping the two flags in
// agreement with the status.
PhaseBodyResult phase_stopped(PhaseBodyStatus status, std::uint32_t attempts) {
  PhaseBodyResult r;
  r.status = status;
  r.attempts = attempts;
  r.cancelled = status == PhaseBodyStatus::cancelled;
  r.deadline_expired = status == PhaseBodyStatus::deadline_expired;
  return r;
}

}  // namespace

std::size_t phase_body_symbol_count(std::size_t length, Hx48Fec fec) {
  // Two bits travel in each symbol and an odd last bit still needs a whole one: 17 bits take 9
  // symbols.
  return (transmitted_bits(8 * length, fec) + 1) / 2;
}

std::vector<SymbolWindow> symbol_windows(std::size_t count, const Header& header, std::size_t symbols,
                                         double clock_ppm, std::int32_t sample_offset) {
  // Samples per symbol, stretched by the clock error; a positive ppm makes the windows longer.
  const double e = kHx48SampleRate * (1.0 + clock_ppm * 1e-6) / mode_profile(header.mode).baud;
  const double f = header.body_start + sample_offset;
  std::vector<SymbolWindow> out;
  out.reserve(symbols);
  for (std::size_t k = 0; k < symbols; ++k) {
    // Each edge is computed from the body start, not by adding up rounded lengths, so rounding
    // error does not build up. With f = 100 and e = 40.5 the edges are 100, 141, 181 and 222,
    // giving lengths 41, 40 and 41. One window's end is the next one's start, so no sample is
    // skipped or used twice.
    const long a = phase_rnd(f + static_cast<double>(k) * e);
    const long b = phase_rnd(f + static_cast<double>(k + 1) * e);
    // The sign test on a comes first: with b above a non-negative a, the cast of b to an unsigned
    // type cannot wrap.
    if (a < 0 || b <= a || static_cast<std::size_t>(b) > count) return {};
    out.push_back({static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)});
  }
  return out;
}

std::vector<TimingHypothesis> timing_hypotheses(const float* samples, std::size_t count, const Header& header,
                                                const Acq& acq) {
  return rank_timing_hypotheses(samples, count, header, acq, nullptr, nullptr);
}

std::vector<std::array<ComplexSample, 4>> coherent_correlations(const float* samples,
                                                                const std::vector<SymbolWindow>& windows,
                                                                const ModeProfile& profile, double offset_hz) {
  // The 1200 Hz here must equal the reference that tone_phase_steps subtracts, since those steps
  // describe motion against this carrier.
  return coherent_correlations_at(samples, windows, profile, offset_hz, 1200.0, false);
}

std::vector<std::array<ComplexSample, 4>> coherent_correlations_at(const float* samples,
                                                                   const std::vector<SymbolWindow>& windows,
                                                                   const ModeProfile& profile, double offset_hz,
                                                                   double reference_hz, bool first_sample_advanced) {
  std::vector<std::array<ComplexSample, 4>> out(windows.size());
  if (windows.empty()) return out;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  // The reference carrier has phase zero at the first window, so the body's own starting phase is
  // still unknown; viterbi_phase therefore lets every state start equal.
  const auto origin = static_cast<double>(windows[0].start);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const SymbolWindow& w = windows[i];
    // An empty window keeps its zero correlations, so the output still has one entry per window.
    if (w.end <= w.start) continue;
    // The phase the reference has reached at this window's start. Reducing it to within half a
    // turn keeps the angle small however far into the body the window lies.
    const double a = std::remainder(
        kTwoPi * (reference_hz + offset_hz) * (static_cast<double>(w.start) - origin) / kHx48SampleRate, kTwoPi);
    for (std::size_t k = 0; k < 4; ++k) {
      const double step = -kTwoPi * (profile.tones[k] + offset_hz) / kHx48SampleRate;
      const double cs = std::cos(step);
      const double ss = std::sin(step);
      // The transmitter steps its phase before each sample, so a symbol's
      // first sample already carries one step of its tone.
      const double rot = a + (first_sample_advanced ? std::atan2(-ss, cs) : 0.0);
      // Turning back by the reference phase leaves the tone's phase relative to the reference at
      // the window start, which is the quantity the trellis states count.
      const double ca = std::cos(-rot);
      const double sa = std::sin(-rot);
      // The local oscillator restarts at phase zero in every window, so rounding error in its
      // recurrence is confined to one symbol.
      double lo_re = 1.0, lo_im = 0.0, z_re = 0.0, z_im = 0.0;
      // Indexing is absolute and unchecked here; the windows must already lie inside the sample
      // buffer, as symbol_windows ensures against its count.
      for (std::uint64_t n = w.start; n < w.end; ++n) {
        z_re += samples[n] * lo_re;
        z_im += samples[n] * lo_im;
        // The new real part waits in r because the imaginary part still needs the old one.
        const double r = lo_re * cs - lo_im * ss;
        lo_im = lo_re * ss + lo_im * cs;
        lo_re = r;
      }
      out[i][k] = {z_re * ca - z_im * sa, z_re * sa + z_im * ca};
    }
  }
  return out;
}

std::vector<std::array<ComplexSample, 4>> tone_images(const std::vector<SymbolWindow>& windows,
                                                      const ModeProfile& profile, double offset_hz,
                                                      double reference_hz, bool first_sample_advanced) {
  std::vector<std::array<ComplexSample, 4>> out(windows.size());
  if (windows.empty()) return out;
  const auto origin = static_cast<double>(windows[0].start);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const SymbolWindow& w = windows[i];
    if (w.end <= w.start) continue;
    const auto length = static_cast<double>(w.end - w.start);
    // The correlations' own rotation of this window, as coherent_correlations_at turns it.
    const double a = std::remainder(
        kPhaseTwoPi * (reference_hz + offset_hz) * (static_cast<double>(w.start) - origin) / kHx48SampleRate,
        kPhaseTwoPi);
    for (std::size_t k = 0; k < 4; ++k) {
      const double step = kPhaseTwoPi * (profile.tones[k] + offset_hz) / kHx48SampleRate;
      const double rot = a + (first_sample_advanced ? std::atan2(std::sin(step), std::cos(step)) : 0.0);
      // G = sum of e^(2j step m), m = 0 .. L-1: a geometric series.
      double g_re = length, g_im = 0.0;
      const double half = std::sin(step);
      // When sin(step) is near zero, every term of the series is about 1, so the sum stays at its
      // preset value, the length, and the division by zero is avoided.
      if (std::abs(half) > 1e-12) {
        const double mag = std::sin(step * length) / half;
        g_re = mag * std::cos(step * (length - 1.0));
        g_im = mag * std::sin(step * (length - 1.0));
      }
      // The angle is doubled because the energy of a sinusoid varies with twice its phase.
      // Dividing by the length below keeps an image's magnitude at or under 1.
      const double c2 = std::cos(2.0 * rot), s2 = std::sin(2.0 * rot);
      out[i][k] = {(g_re * c2 - g_im * s2) / length, (g_re * s2 + g_im * c2) / length};
    }
  }
  return out;
}

void turn_tone_images(std::vector<std::array<ComplexSample, 4>>& images, double drift_steps, int phase_states) {
  if (std::abs(drift_steps) < 1e-15) return;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The sign is opposite to the turn in remove_phase_drift: the correlations lose the drift from
    // their phase, while the images must add it back to find the true carrier phase.
    const double a = 2.0 * kPhaseTwoPi * drift_steps * static_cast<double>(i) / phase_states;
    const double ca = std::cos(a), sa = std::sin(a);
    for (auto& z : images[i]) z = {z.re * ca - z.im * sa, z.re * sa + z.im * ca};
  }
}

double remove_phase_drift(std::vector<std::array<ComplexSample, 4>>& corr,
                          const std::vector<std::array<int, 4>>& step_vectors,
                          const std::vector<std::uint8_t>& symbol_vector, int phase_states) {
  // A non-empty symbol vector needs an entry for every symbol but the last, since only the step
  // from a symbol to its successor is looked up.
  const auto steps_of = [&](std::size_t i) -> const std::array<int, 4>& {
    return step_vectors[symbol_vector.empty() ? 0 : symbol_vector[i]];
  };
  std::vector<std::size_t> tone(corr.size());
  std::vector<double> phase(corr.size());
  for (std::size_t i = 0; i < corr.size(); ++i) {
    std::size_t best = 0;
    double best_e = -1.0;
    for (std::size_t k = 0; k < 4; ++k) {
      const double e = corr[i][k].re * corr[i][k].re + corr[i][k].im * corr[i][k].im;
      if (e > best_e) {
        best_e = e;
        best = k;
      }
    }
    tone[i] = best;
    phase[i] = std::atan2(corr[i][best].im, corr[i][best].re);
  }
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i + 1 < corr.size(); ++i) {
    // Phase is measured at window starts, so the change from symbol i to i + 1 is caused by the
    // tone of symbol i. What is left after its step is drift, noise or a wrong tone choice.
    const double d = phase[i + 1] - phase[i] - kPhaseTwoPi * steps_of(i)[tone[i]] / phase_states;
    // Summing unit vectors averages the angles without trouble at the wrap from one turn to the
    // next, and gives every pair equal weight.
    re += std::cos(d);
    im += std::sin(d);
  }
  // The result lies within half a turn per symbol, 24 steps either way for 48 states; a larger
  // drift folds back into that range. With fewer than two symbols both sums are zero and so is t.
  const double t = std::atan2(im, re) * phase_states / kPhaseTwoPi;
  if (std::abs(t) >= 1e-15) {
    for (std::size_t i = 0; i < corr.size(); ++i) {
      // The correction grows with the symbol index: a drift of 0.5 steps in 48 turns symbol 48
      // back by 24 steps, half a cycle.
      const double a = -kPhaseTwoPi * t * static_cast<double>(i) / phase_states;
      const double ca = std::cos(a), sa = std::sin(a);
      for (auto& z : corr[i]) z = {z.re * ca - z.im * sa, z.re * sa + z.im * ca};
    }
  }
  return t;
}

std::array<double, 4> tone_frequencies(const ModeProfile& profile, double offset_hz) {
  return {profile.tones[0] + offset_hz, profile.tones[1] + offset_hz, profile.tones[2] + offset_hz,
          profile.tones[3] + offset_hz};
}

ToneNoise window_noise_at(std::span<const double> filter, const std::array<double, 4>& hz, std::uint64_t window) {
  if (filter.empty() || window == 0) return kWhiteToneNoise;
  // E|Z_k|^2 = sum over lags d of (L - |d|) r(d) cos(w_k d), r the taps'
  // autocorrelation: the filtered noise's correlation within one window.
  const std::size_t lags = std::min<std::size_t>(filter.size(), static_cast<std::size_t>(window));
  std::vector<double> r(lags, 0.0);
  for (std::size_t d = 0; d < lags; ++d) {
    for (std::size_t n = 0; n + d < filter.size(); ++n) r[d] += filter[n] * filter[n + d];
  }
  ToneNoise out{};
  const auto length = static_cast<double>(window);
  for (std::size_t k = 0; k < 4; ++k) {
    const double w = kPhaseTwoPi * hz[k] / kHx48SampleRate;
    double sum = length * r[0];
    for (std::size_t d = 1; d < lags; ++d) {
      // Each lag counts twice, once for either sign, while lag zero counted once above. For taps 1
      // and -1 and a window of 40, r is 2 and -1, so the result is 2 - 1.95 cos(w): little noise
      // on low tones and more on high ones.
      sum += 2.0 * (length - static_cast<double>(d)) * r[d] * std::cos(w * static_cast<double>(d));
    }
    out[k] = sum / length;
  }
  return out;
}

// Every early return hands back w before it has been changed, that is unit gains and zero bias,
// which makes the trellis metric the plain projection.
ToneWeights tone_weights(const std::vector<std::array<ComplexSample, 4>>& corr, const ToneNoise& noise) {
  // Fewer wins than this and a tone's level is too uncertain to weigh by.
  constexpr std::size_t kLeastWins = 8;
  ToneWeights w;
  for (const double n : noise) {
    // Written as a negated comparison so that NaN is refused along with zero and negative noise,
    // as the levels are divided by these values below.
    if (!(n > 0.0) || !std::isfinite(n)) return w;
  }
  std::array<double, 4> level{};
  // The first round picks each symbol's tone by magnitude and measures the levels; the second
  // picks again with those levels and noise figures, so that a weak tone can win its own symbols,
  // and measures anew.
  for (int round = 0; round < 2; ++round) {
    std::array<double, 4> sum{};
    std::array<std::size_t, 4> wins{};
    for (const auto& c : corr) {
      std::array<double, 4> mag{};
      for (std::size_t k = 0; k < 4; ++k) mag[k] = std::hypot(c[k].re, c[k].im);
      std::size_t best = 0;
      double best_v = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < 4; ++k) {
        const double v = round == 0 ? mag[k] : level[k] / noise[k] * (mag[k] - level[k] / 2.0);
        if (v > best_v) {
          best_v = v;
          best = k;
        }
      }
      sum[best] += mag[best];
      ++wins[best];
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // This applies in both rounds, so one tone that is seldom sent is enough to keep the whole
      // body on plain weights.
      if (wins[k] < kLeastWins) return w;
      level[k] = sum[k] / static_cast<double>(wins[k]);
    }
  }
  // SNRs alike (a flat channel) keep the plain metric, as the energy
  // reading keeps its plain pairs.
  std::array<double, 4> snr{}, g{};
  for (std::size_t k = 0; k < 4; ++k) {
    snr[k] = level[k] * level[k] / noise[k];
    g[k] = level[k] / noise[k];
  }
  const auto [lowest, highest] = std::minmax_element(snr.begin(), snr.end());
  // The positive and finite tests come before the ratio, so the logarithm gets a usable argument.
  if (!(*lowest > 0.0) || !std::isfinite(*highest) || 10.0 * std::log10(*highest / *lowest) <= kHx48ToneSpreadDb) {
    return w;
  }
  // Scaled to a mean gain of 1, so the phase wander keeps its cost.
  const double mean = (g[0] + g[1] + g[2] + g[3]) / 4.0;
  for (std::size_t k = 0; k < 4; ++k) {
    w.gain[k] = g[k] / mean;
    // The bias puts a tone's zero score at half its level. With levels 20, 20, 20, 10 and unit
    // noise, the mean gain is 17.5: the strong tones get gain 1.143 and bias -11.43, the weak one
    // 0.571 and -2.86.
    w.bias[k] = -w.gain[k] * level[k] / 2.0;
  }
  return w;
}

std::uint64_t median_window_samples(const std::vector<SymbolWindow>& windows) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(windows.size());
  for (const auto& w : windows) lengths.push_back(w.end - w.start);
  // Selection reorders only this copy of the lengths. For an even count the higher middle value is
  // taken: 40 and 41 give 41.
  const auto mid = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
  std::nth_element(lengths.begin(), mid, lengths.end());
  return *mid;
}

std::array<int, 4> tone_phase_steps(const ModeProfile& profile, double offset_hz, std::uint64_t median_window) {
  std::array<int, 4> steps{};
  for (std::size_t k = 0; k < 4; ++k) {
    // The offset cancels, because the reference carrier is shifted by it too. A tone 300 Hz above
    // the reference over 1/1200 s gains a quarter cycle, 12 steps.
    const double cycles = ((profile.tones[k] + offset_hz) - (offset_hz + 1200.0)) * kPhaseSteps2400 *
                          static_cast<double>(median_window) / kHx48SampleRate;
    long s = phase_rnd(cycles) % kPhaseSteps2400;
    // The remainder keeps the sign of its operand, so a tone 300 Hz below gives -12, which becomes
    // 36. viterbi_phase relies on steps from 0 to 47.
    if (s < 0) s += kPhaseSteps2400;
    steps[k] = static_cast<int>(s);
  }
  return steps;
}

std::vector<std::uint8_t> symbols_to_bytes(std::span<const int> symbols, std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count, 0);
  std::size_t bit = 0;
  for (const int s : symbols) {
    // Surplus symbols or a padding bit are dropped, and bytes that no symbol reaches stay zero.
    if (bit >= 8 * byte_count) break;
    const auto& pair = kBits[static_cast<std::size_t>(s) & 3u];
    for (int k = 0; k < 2 && bit < 8 * byte_count; ++k, ++bit) {
      // The first bit goes to the top of the byte: tones 0, 1, 2, 3 give 00 01 11 10, which is
      // 0x1E.
      if (pair[static_cast<std::size_t>(k)]) bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (0x80u >> (bit % 8)));
    }
  }
  return bytes;
}

bool body_crc_valid(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  const std::size_t n = bytes.size() - 4;
  // Widening before the shift matters: a byte would otherwise be promoted to signed int and could
  // be shifted into its sign bit.
  const std::uint32_t want = (std::uint32_t{bytes[n]} << 24) | (std::uint32_t{bytes[n + 1]} << 16) |
                             (std::uint32_t{bytes[n + 2]} << 8) | bytes[n + 3];
  return transport::ax25::crc32c(bytes.first(n)) == want;
}

PhaseBodyStatus check_phase_control(const PhaseSoftControl* control) {
  if (control == nullptr) return PhaseBodyStatus::not_applicable;
  // The heartbeat runs on every check, even one that then reports a stop. Without a control record
  // nothing can end the decode early.
  if (control->heartbeat != nullptr) control->heartbeat(control->heartbeat_context);
  if (control->generation != nullptr && control->generation->load() != control->expected_generation) {
    return PhaseBodyStatus::cancelled;
  }
  if (control->deadline != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() >= control->deadline) {
    return PhaseBodyStatus::deadline_expired;
  }
  return PhaseBodyStatus::not_applicable;
}

bool phase_body_applicable(const Header& header) {
  return header.valid && header.mode == Hx48Mode::b2400 && header.fec == Hx48Fec::F0 && header.length >= 4;
}

// A state is the phase at a symbol boundary. For every end state the search keeps the best start
// state and tone, then walks those choices back from the end.
PhaseTrellisPath viterbi_phase(const std::vector<std::array<ComplexSample, 4>>& correlations,
                               const std::array<int, 4>& tone_steps, const ToneWeights& weights) {
  PhaseTrellisPath path;
  const std::size_t n = correlations.size();
  if (n == 0) return path;
  constexpr int kS = kPhaseSteps2400;
  std::array<double, kS> cosv{}, sinv{};
  for (int s = 0; s < kS; ++s) {
    cosv[static_cast<std::size_t>(s)] = s == 0 ? 1.0 : std::cos(kPhaseTwoPi * s / kS);
    sinv[static_cast<std::size_t>(s)] = s == 0 ? 0.0 : std::sin(kPhaseTwoPi * s / kS);
  }
  // All zeros: the body may begin at any phase without penalty.
  std::array<double, kS> metric{};
  // Two tables of one byte per symbol and state, so memory grows by 96 bytes a symbol; 48 states
  // fit easily in a byte.
  std::vector<std::uint8_t> from(n * kS), tone(n * kS);
  const double none = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    std::array<double, kS> next;
    next.fill(none);
    for (int t = 0; t < kS; ++t) {
      double best = none;
      int best_p = 0, best_k = 0;
      for (int k = 0; k < 4; ++k) {
        const auto uk = static_cast<std::size_t>(k);
        const auto& z = correlations[i][uk];
        for (const int d : {1, 0, -1}) {
          // Works backwards from end state t to the start state p, with d as the wander. For t = 5
          // and a step of 12 the candidates are -6, -7 and -8, which wrap to 42, 41 and 40.
          int p = (t - tone_steps[uk] + d) % kS;
          if (p < 0) p += kS;
          const auto ps = static_cast<std::size_t>(p);
          // The correlation is projected on the start phase p, not on t, because it was measured
          // relative to the window's start.
          double v = metric[ps] + weights.gain[uk] * (z.re * cosv[ps] + z.im * sinv[ps]) + weights.bias[uk];
          if (d != 0) v -= kPhaseWanderCost;
          if (v > best) {  // NaN never wins
            best = v;
            best_p = p;
            best_k = k;
          }
        }
      }
      next[static_cast<std::size_t>(t)] = best;
      from[i * kS + static_cast<std::size_t>(t)] = static_cast<std::uint8_t>(best_p);
      tone[i * kS + static_cast<std::size_t>(t)] = static_cast<std::uint8_t>(best_k);
    }
    // The old metrics are replaced only after all end states are done, since each of them reads
    // several old states.
    metric = next;
  }
  std::size_t state = 0;
  // The final phase is free as well, so the best of all end states wins, and the lowest-numbered
  // one on a tie.
  for (std::size_t s = 1; s < kS; ++s) {
    if (metric[s] > metric[state]) state = s;
  }
  path.metric = metric[state];
  path.symbols.resize(n);
  for (std::size_t i = n; i-- > 0;) {
    // The tone must be read before the state moves back, as both tables are indexed by the state
    // at the symbol's end.
    path.symbols[i] = tone[i * kS + state];
    state = from[i * kS + state];
  }
  return path;
}

// Always asks for drift removal. An unsuitable header gives not_applicable, a misfit no_windows,
// and a failed CRC still returns the bytes that were read.
PhaseBodyResult decode_hx2400_f0_phase_once(const float* samples, std::size_t count, const Header& header,
                                            const Acq& acq, double clock_ppm, std::int32_t sample_offset,
                                            std::span<const double> filter) {
  if (!phase_body_applicable(header)) return {};
  auto pass = phase_pass(samples, count, header, acq, clock_ppm, sample_offset, true, filter);
  if (!pass.fitted) {
    PhaseBodyResult r;
    r.status = PhaseBodyStatus::no_windows;
    return r;
  }
  return pass.result;
}

PhaseBodyResult decode_hx2400_f0_phase(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                                       const PhaseSoftControl* control, std::span<const double> filter) {
  if (!phase_body_applicable(header)) return {};
  // Checked before the hypotheses are ranked, so a decode that is already cancelled or late skips
  // that work.
  if (const auto s = check_phase_control(control); s != PhaseBodyStatus::not_applicable) return phase_stopped(s, 0);
  const auto hyps = timing_hypotheses(samples, count, header, acq);
  std::uint32_t attempts = 0;
  std::optional<PhaseBodyResult> fallback;
  for (const auto& h : hyps) {
    if (const auto s = check_phase_control(control); s != PhaseBodyStatus::not_applicable) {
      // A stop discards any bytes kept from earlier hypotheses; only the attempt count is passed
      // on.
      return phase_stopped(s, attempts);
    }
    // The uncorrected pass goes first, so a body that passes its CRC this way does not depend on a
    // drift estimate.
    auto plain = phase_pass(samples, count, header, acq, h.clock_ppm, h.sample_offset, false, filter);
    if (plain.fitted) {
      // Counts hypotheses that fitted, not passes: the plain and corrected passes of one
      // hypothesis add one together.
      ++attempts;
      plain.result.residual_cfo_steps = 0.0;
      plain.result.residual_cfo_hz = 0.0;
      if (plain.result.status == PhaseBodyStatus::decoded) {
        plain.result.attempts = attempts;
        return plain.result;
      }
      if (!fallback) fallback = plain.result;
    }
    // A pass cannot be interrupted from within, so checking between the two limits the delay of a
    // stop to about one pass.
    if (const auto s = check_phase_control(control); s != PhaseBodyStatus::not_applicable) {
      return phase_stopped(s, attempts);
    }
    auto corrected = phase_pass(samples, count, header, acq, h.clock_ppm, h.sample_offset, true, filter);
    if (corrected.fitted) {
      if (!plain.fitted) ++attempts;
      if (corrected.result.status == PhaseBodyStatus::decoded) {
        corrected.result.attempts = attempts;
        return corrected.result;
      }
      // The first fitted result is kept, so when nothing decodes the caller receives the bytes of
      // the best-ranked hypothesis that fitted.
      if (!fallback) fallback = corrected.result;
    }
  }
  if (!fallback) {
    PhaseBodyResult r;
    r.status = PhaseBodyStatus::no_windows;
    return r;
  }
  fallback->status = PhaseBodyStatus::crc_failed;
  fallback->attempts = attempts;
  return *fallback;
}

}  // namespace tandrel::hx48::detail
