/*
 * Recovers body bits by following the carrier phase from symbol to symbol through a trellis, then
 * undoing the code on the resulting soft values. The search takes timing hypotheses in turn and
 * tries each plain and then with drift removed. Each try calls the demodulator, which goes from
 * symbol windows to tone correlations, branch metrics, a forward pass and a backward pass; the
 * order is fixed, as each stage reads arrays the earlier ones filled. A control object is polled
 * along the way, so a deadline or cancellation ends the work early but keeps the timings gathered
 * so far.
 */
#include "core/hx48/hx48_phase_soft_demod.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace tandrel::hx48::detail {
namespace {

constexpr double kSoftTwoPi = 2.0 * std::numbers::pi;
// Charged when the phase lands one step away from where the tone should have left it. A larger
// cost holds paths closer to the ideal phase, a smaller one lets them follow drift and noise more
// readily.
constexpr double kSoftWanderCost = 0.5;
constexpr double kSoftNegInf = -std::numeric_limits<double>::infinity();

using SoftClock = std::chrono::steady_clock;

double soft_seconds_since(SoftClock::time_point t0) {
  return std::chrono::duration<double>(SoftClock::now() - t0).count();
}

// Successor tables of the phase trellis, one per distinct step vector.
struct SoftTopology {
  // step_vectors[v] and successors[v] belong together, and symbol_topology[i] holds the v that
  // symbol i uses. Symbols with equal steps share one table.
  std::vector<std::array<int, 4>> step_vectors;
  std::vector<std::vector<std::uint16_t>> successors;  // [(p * 4 + k) * 3 + {exact, lower, upper}]
  std::vector<std::uint8_t> symbol_topology;
};

// A C++ remainder takes the sign of the dividend, so -3 % 84 is -3 and adding 84 gives state 81. p
// must be positive; the result lies in 0..p-1.
int soft_mod(long v, int p) {
  long r = v % p;
  return static_cast<int>(r < 0 ? r + p : r);
}

// Call once per symbol in air order, because the table index is appended. Returns false and adds
// nothing when a 257th distinct vector would be needed, since the index is stored in one byte.
bool soft_add_symbol(SoftTopology& topo, const std::array<int, 4>& steps, int phase_states) {
  for (std::size_t v = 0; v < topo.step_vectors.size(); ++v) {
    if (topo.step_vectors[v] == steps) {
      topo.symbol_topology.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
  }
  if (topo.step_vectors.size() >= 256) return false;
  std::vector<std::uint16_t> table(static_cast<std::size_t>(phase_states) * 12);
  for (int p = 0; p < phase_states; ++p) {
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = (static_cast<std::size_t>(p) * 4 + static_cast<std::size_t>(k)) * 3;
      const long exact = p + steps[static_cast<std::size_t>(k)];
      table[at] = static_cast<std::uint16_t>(soft_mod(exact, phase_states));
      // With 84 states, p = 83 and a step of 5 give exact = 88, stored as state 4, with 3 and 5 as
      // its neighbours. The wrap is needed because phase is circular.
      table[at + 1] = static_cast<std::uint16_t>(soft_mod(exact - 1, phase_states));
      table[at + 2] = static_cast<std::uint16_t>(soft_mod(exact + 1, phase_states));
    }
  }
  topo.symbol_topology.push_back(static_cast<std::uint8_t>(topo.step_vectors.size()));
  topo.step_vectors.push_back(steps);
  topo.successors.push_back(std::move(table));
  return true;
}

// A stop at a check point: the status, with the stage's time so far.
bool soft_stopped(const PhaseSoftControl* control, PhaseSoftBitsResult& r, double* stage_seconds,
                  SoftClock::time_point stage_start) {
  const PhaseBodyStatus s = check_phase_control(control);
  // Here not_applicable means "carry on"; any other value stops the stage and becomes the result's
  // status.
  if (s == PhaseBodyStatus::not_applicable) return false;
  r.status = s;
  if (stage_seconds != nullptr) *stage_seconds = soft_seconds_since(stage_start);
  return true;
}

}  // namespace

bool phase_soft_body_applicable(const Header& header) {
  if (!header.valid || header.length < 4) return false;
  const auto mode = static_cast<std::uint8_t>(header.mode);
  return (mode >= 1 && mode <= 5) || (mode == 6 && header.fec != Hx48Fec::F0);
}

std::vector<SymbolWindow> soft_symbol_windows(std::size_t count, const Header& header, std::size_t symbols,
                                              double clock_ppm, std::int32_t sample_offset) {
  // Samples per symbol, usually not whole: 48000 samples a second at 700 baud would give 68.571. A
  // positive clock_ppm stretches the symbols.
  const double e = kHx48SampleRate * (1.0 + clock_ppm * 1e-6) / mode_profile(header.mode).baud;
  const auto base = static_cast<std::int64_t>(std::lround(header.body_start + sample_offset));
  std::vector<SymbolWindow> out;
  out.reserve(symbols);
  auto edge = [&](std::size_t k) {
    // Each edge is worked out from k, not added to the previous edge, so rounding cannot build up.
    // With e = 68.571 the edges fall 0, 69, 138 and 206 samples after base, giving windows of 69,
    // 69 and 68. The 1e-9 keeps a product a hair above a whole number from being pushed up by a
    // full sample.
    return base + static_cast<std::int64_t>(std::ceil(static_cast<double>(k) * e - 1e-9));
  };
  std::int64_t a = edge(0);
  for (std::size_t k = 0; k < symbols; ++k) {
    const std::int64_t b = edge(k + 1);
    // The sign is tested before the cast to unsigned, which would turn a negative start into a
    // huge index. One window that does not fit discards them all, so the caller only has to
    // compare the size.
    if (a < 0 || b <= a || static_cast<std::uint64_t>(b) > count) return {};
    out.push_back({static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)});
    a = b;
  }
  return out;
}

std::array<int, 4> soft_tone_steps(Hx48Mode mode, std::uint64_t window_samples) {
  const ModeProfile& profile = mode_profile(mode);
  const int p = kSoftPhaseStates[static_cast<std::size_t>(profile.mode)];
  std::array<int, 4> steps{};
  for (std::size_t k = 0; k < 4; ++k) {
    // The window length matters: with 84 states, a tone 700 Hz above tone 1 moves 83.3 steps over
    // 68 samples, stored as 83, but 84.5 over 69 samples, rounded to 85 and stored as 1.
    const double v = (profile.tones[k] - profile.tones[1]) * static_cast<double>(window_samples) / kHx48SampleRate * p;
    // Mode 0 has no phase states, and this test keeps soft_mod from dividing by zero.
    steps[k] = p == 0 ? 0 : soft_mod(std::lround(v), p);
  }
  return steps;
}

// The soft values are usable only when the status is kSoftBitsComplete. A stop during the backward
// pass leaves soft_bits at full size with just the later symbols filled in.
PhaseSoftBitsResult demodulate_phase_soft_once(const float* samples, std::size_t count, const Header& header,
                                               const Acq& acq, double clock_ppm, std::int32_t sample_offset,
                                               bool remove_residual_cfo, const PhaseSoftControl* control,
                                               std::span<const double> filter) {
  PhaseSoftBitsResult r;
  if (soft_stopped(control, r, nullptr, SoftClock::now())) return r;
  if (!phase_soft_body_applicable(header) || samples == nullptr) return r;
  const std::size_t n_bits = transmitted_bits(8u * header.length, header.fec);
  // Two bits per symbol, rounded up: 101 bits take 51 symbols.
  const std::size_t n_sym = (n_bits + 1) / 2;
  if (n_sym > kSoftMaxSymbols) {
    r.status = PhaseBodyStatus::limit_reached;
    return r;
  }
  const bool mode6 = header.mode == Hx48Mode::b2400;
  const auto windows = mode6 ? symbol_windows(count, header, n_sym, clock_ppm, sample_offset)
                             : soft_symbol_windows(count, header, n_sym, clock_ppm, sample_offset);
  if (windows.size() != n_sym || n_sym == 0) {
    r.status = PhaseBodyStatus::no_windows;
    return r;
  }
  const ModeProfile& profile = mode_profile(header.mode);
  const int P = kSoftPhaseStates[static_cast<std::size_t>(profile.mode)];
  const auto up = static_cast<std::size_t>(P);
  r.phase_states = P;

  auto t0 = SoftClock::now();
  auto corr = mode6 ? coherent_correlations(samples, windows, profile, acq.frequency_offset_hz)
                    : coherent_correlations_at(samples, windows, profile, acq.frequency_offset_hz,
                                               profile.tones[1], true);
  r.correlation_seconds = soft_seconds_since(t0);
  if (soft_stopped(control, r, nullptr, t0)) return r;

  // The metric time also covers the topology, the drift removal and the weights below, not just
  // the metric loop.
  t0 = SoftClock::now();
  SoftTopology topo;
  if (mode6) {
    const auto steps = tone_phase_steps(profile, acq.frequency_offset_hz, median_window_samples(windows));
    // Every symbol gets the same vector, taken from the median window, so the table limit cannot
    // be reached and the return value needs no test.
    for (std::size_t i = 0; i < n_sym; ++i) soft_add_symbol(topo, steps, P);
  } else {
    for (const auto& w : windows) {
      if (!soft_add_symbol(topo, soft_tone_steps(header.mode, w.end - w.start), P)) {
        r.status = PhaseBodyStatus::limit_reached;  // more step vectors than the index can name
        return r;
      }
    }
  }
  if (remove_residual_cfo) {
    // Needs the topology of every symbol, so it follows the loops above, and it comes before the
    // weights and the metric because both read corr.
    r.residual_cfo_steps = remove_phase_drift(corr, topo.step_vectors, topo.symbol_topology, P);
  }
  std::vector<double> cos_t(up), sin_t(up);
  for (std::size_t p = 0; p < up; ++p) {
    cos_t[p] = std::cos(kSoftTwoPi * static_cast<double>(p) / P);
    sin_t[p] = std::sin(kSoftTwoPi * static_cast<double>(p) / P);
  }
  const ToneWeights weights =
      tone_weights(corr, window_noise_at(filter, tone_frequencies(profile, acq.frequency_offset_hz),
                                         median_window_samples(windows)));
  // The images enter the metric only through the weights' bias, which a flat
  // body does not have: they are worked out for weighted bodies alone.
  std::vector<std::array<ComplexSample, 4>> images(n_sym);
  if (std::any_of(weights.bias.begin(), weights.bias.end(), [](double b) { return b != 0.0; })) {
    images = tone_images(windows, profile, acq.frequency_offset_hz, mode6 ? 1200.0 : profile.tones[1], !mode6);
    turn_tone_images(images, r.residual_cfo_steps, P);
  }
  // metric[(i * P + p) * 4 + k]
  std::vector<double> metric(n_sym * up * 4);
  for (std::size_t i = 0; i < n_sym; ++i) {
    // Polling at every eighth symbol keeps the clock and control checks cheap while bounding how
    // long a stop can go unnoticed.
    if (i % 8 == 0 && soft_stopped(control, r, &r.metric_seconds, t0)) return r;
    for (std::size_t p = 0; p < up; ++p) {
      // The doubled angle is looked up in the same tables: with 48 states, p = 30 is 225 degrees,
      // and 60 % 48 = 12 is 90 degrees, the same angle as 450.
      const std::size_t p2 = (2 * p) % up;
      for (std::size_t k = 0; k < 4; ++k) {
        metric[(i * up + p) * 4 + k] = phase_branch_metric(corr[i][k], images[i][k], cos_t[p], sin_t[p], cos_t[p2],
                                                           sin_t[p2], weights.gain[k], weights.bias[k]);
      }
    }
  }
  r.metric_seconds = soft_seconds_since(t0);

  // An odd bit count leaves the last symbol one bit, sent on tone 0 or 3.
  const bool odd = n_bits % 2 == 1;
  const auto allowed = [&](std::size_t i, std::size_t k) { return !(odd && i + 1 == n_sym) || k == 0 || k == 3; };
  const auto allowed_count = [&](std::size_t i) -> std::uint64_t { return odd && i + 1 == n_sym ? 2 : 4; };

  t0 = SoftClock::now();
  // alpha[i * P + p] is the best score of a path entering symbol i in state p. Row 0 is all zero,
  // so no starting phase is preferred; the other rows start at minus infinity so that the first
  // arrival wins.
  std::vector<double> alpha((n_sym + 1) * up, kSoftNegInf);
  std::fill(alpha.begin(), alpha.begin() + static_cast<std::ptrdiff_t>(up), 0.0);
  for (std::size_t i = 0; i < n_sym; ++i) {
    if (i % 8 == 0 && soft_stopped(control, r, &r.forward_seconds, t0)) return r;
    const auto& succ = topo.successors[topo.symbol_topology[i]];
    const double* a = &alpha[i * up];
    double* next = &alpha[(i + 1) * up];
    for (std::size_t p = 0; p < up; ++p) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (!allowed(i, k)) continue;
        const double c = a[p] + metric[(i * up + p) * 4 + k];
        const std::size_t at = (p * 4 + k) * 3;
        // Several branches can reach one state and only the best survives, at full score for the
        // exact phase and kSoftWanderCost less for either neighbour.
        next[succ[at]] = std::max(next[succ[at]], c);
        next[succ[at + 1]] = std::max(next[succ[at + 1]], c - kSoftWanderCost);
        next[succ[at + 2]] = std::max(next[succ[at + 2]], c - kSoftWanderCost);
      }
    }
    // Taking the row's maximum off every state keeps the numbers small over long bodies and
    // cancels out in the soft differences. The amounts removed add up in path_metric, which ends
    // as the best path's score: maxima of 7 and then 5 give 12.
    const double m = *std::max_element(next, next + up);
    for (std::size_t p = 0; p < up; ++p) next[p] -= m;
    r.path_metric += m;
    // With 84 states a full symbol counts 3 * 84 * 4 = 1008 branches per pass, and a one-bit last
    // symbol 504.
    r.branch_evaluations += 3 * up * allowed_count(i);
  }
  r.forward_seconds = soft_seconds_since(t0);

  t0 = SoftClock::now();
  r.soft_bits.assign(n_bits, 0.0);
  std::vector<double> beta((n_sym + 1) * up, kSoftNegInf);
  // The last row is all zero because the final phase is as free as the first.
  std::fill(beta.begin() + static_cast<std::ptrdiff_t>(n_sym * up), beta.end(), 0.0);
  for (std::size_t i = n_sym; i-- > 0;) {
    if (i % 8 == 0 && soft_stopped(control, r, &r.backward_seconds, t0)) return r;
    const auto& succ = topo.successors[topo.symbol_topology[i]];
    const double* b_next = &beta[(i + 1) * up];
    double* b_row = &beta[i * up];
    std::array<double, 4> best_t{kSoftNegInf, kSoftNegInf, kSoftNegInf, kSoftNegInf};
    for (std::size_t p = 0; p < up; ++p) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (!allowed(i, k)) continue;
        const std::size_t at = (p * 4 + k) * 3;
        const double b = std::max({b_next[succ[at]], b_next[succ[at + 1]] - kSoftWanderCost,
                                   b_next[succ[at + 2]] - kSoftWanderCost});
        const double m = metric[(i * up + p) * 4 + k];
        b_row[p] = std::max(b_row[p], m + b);
        // Score of the best whole path that sends tone k at symbol i: alpha up to it, m for it, b
        // after it. This reads every alpha row, so the forward pass must have finished.
        best_t[k] = std::max(best_t[k], alpha[i * up + p] + m + b);
      }
    }
    if (odd && i + 1 == n_sym) {
      // Only the first bit exists here; 2 * i + 1 would equal n_bits, one past the end.
      r.soft_bits[2 * i] = best_t[0] - best_t[3];
    } else {
      // Tones 0 to 3 carry the bit pairs 00, 01, 11 and 10, so adjacent tones differ in one bit.
      // With best_t of 10, 7, 2 and 4, the first value is 10 - 4 = 6 and the second 10 - 7 = 3:
      // both bits read 0, the second less surely.
      r.soft_bits[2 * i] = std::max(best_t[0], best_t[1]) - std::max(best_t[2], best_t[3]);
      r.soft_bits[2 * i + 1] = std::max(best_t[0], best_t[3]) - std::max(best_t[1], best_t[2]);
    }
    const double m = *std::max_element(b_row, b_row + up);
    // Not added to path_metric, since the forward pass has already counted the whole path.
    for (std::size_t p = 0; p < up; ++p) b_row[p] -= m;
    r.branch_evaluations += 3 * up * allowed_count(i);
  }
  r.backward_seconds = soft_seconds_since(t0);
  r.status = kSoftBitsComplete;
  return r;
}

PhaseBodyResult decode_phase_soft_once(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                                       double clock_ppm, std::int32_t sample_offset, bool remove_residual_cfo,
                                       const PhaseSoftControl* control, std::span<const double> filter) {
  PhaseBodyResult r;
  const auto soft =
      demodulate_phase_soft_once(samples, count, header, acq, clock_ppm, sample_offset, remove_residual_cfo, control, filter);
  // Status, flags and times are copied before the completeness test, so a stopped try still
  // reports the work it did.
  r.status = soft.status;
  r.deadline_expired = soft.status == PhaseBodyStatus::deadline_expired;
  r.cancelled = soft.status == PhaseBodyStatus::cancelled;
  r.branch_evaluations = soft.branch_evaluations;
  r.correlation_seconds = soft.correlation_seconds;
  r.metric_seconds = soft.metric_seconds;
  r.forward_seconds = soft.forward_seconds;
  r.backward_seconds = soft.backward_seconds;
  if (soft.status != kSoftBitsComplete) return r;
  const PhaseBodyStatus stop = check_phase_control(control);
  if (stop != PhaseBodyStatus::not_applicable) {
    r.status = stop;
    r.deadline_expired = stop == PhaseBodyStatus::deadline_expired;
    r.cancelled = stop == PhaseBodyStatus::cancelled;
    return r;
  }
  const auto t0 = SoftClock::now();
  r.bytes = pack_bits(soft_to_body_bits(soft.soft_bits, header.fec, 8u * header.length), header.length);
  r.fec_seconds = soft_seconds_since(t0);
  // Until here the status held kSoftBitsComplete, which is the same value as crc_failed; the CRC
  // now decides what it means.
  r.status = body_crc_valid(r.bytes) ? PhaseBodyStatus::decoded : PhaseBodyStatus::crc_failed;
  r.clock_ppm = clock_ppm;
  r.sample_offset = sample_offset;
  r.residual_cfo_steps = soft.residual_cfo_steps;
  // One step per symbol is 1/P of a cycle per symbol, so 2 steps at 700 baud with 84 states would
  // be 2 * 700 / 84 = 16.7 Hz.
  r.residual_cfo_hz = soft.residual_cfo_steps * mode_profile(header.mode).baud / soft.phase_states;
  r.path_metric = soft.path_metric;
  r.attempts = 1;
  r.soft_decodes = 1;
  return r;
}

namespace {

// A stop of the search: the status and its flag on the totals so far, no bytes.
PhaseBodyResult soft_search_stopped(PhaseBodyResult totals, PhaseBodyStatus status) {
  totals.status = status;
  totals.bytes.clear();
  totals.deadline_expired = status == PhaseBodyStatus::deadline_expired;
  totals.cancelled = status == PhaseBodyStatus::cancelled;
  return totals;
}

// The held try's own fields over the search's totals.
PhaseBodyResult soft_report(PhaseBodyResult totals, const PhaseBodyResult& held) {
  totals.status = held.status;
  totals.bytes = held.bytes;
  totals.clock_ppm = held.clock_ppm;
  totals.sample_offset = held.sample_offset;
  totals.residual_cfo_steps = held.residual_cfo_steps;
  totals.residual_cfo_hz = held.residual_cfo_hz;
  totals.path_metric = held.path_metric;
  return totals;
}

// Adds only what an interrupted try can have spent. Attempts, soft decodes and code time are added
// by the search itself, for tries that ran to their end.
void soft_add_work(PhaseBodyResult& totals, const PhaseBodyResult& t) {
  totals.branch_evaluations += t.branch_evaluations;
  totals.correlation_seconds += t.correlation_seconds;
  totals.metric_seconds += t.metric_seconds;
  totals.forward_seconds += t.forward_seconds;
  totals.backward_seconds += t.backward_seconds;
}

constexpr std::uint32_t kSoftHypothesisGrid = 325;

}  // namespace

PhaseBodyResult decode_phase_soft_body(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                                       std::uint32_t max_tries, const PhaseSoftControl* control,
                                       std::span<const double> filter) {
  PhaseBodyResult totals;
  if (!phase_soft_body_applicable(header)) return totals;
  if (const auto s = check_phase_control(control); s != PhaseBodyStatus::not_applicable) {
    return soft_search_stopped(totals, s);
  }
  const auto t0 = SoftClock::now();
  const auto hypotheses = timing_hypotheses(samples, count, header, acq);
  totals.hypothesis_seconds = soft_seconds_since(t0);
  totals.hypotheses_scored = kSoftHypothesisGrid;
  if (const auto s = check_phase_control(control); s != PhaseBodyStatus::not_applicable) {
    return soft_search_stopped(totals, s);
  }
  std::optional<PhaseBodyResult> held;
  for (const auto& h : hypotheses) {
    for (const bool drift : {false, true}) {
      // A stop here returns no bytes even when a body is already held, unlike running out of
      // tries.
      if (const auto s = check_phase_control(control); s != PhaseBodyStatus::not_applicable) {
        return soft_search_stopped(totals, s);
      }
      // Tested before a try starts, so tries_exhausted means another try was still waiting. Three
      // hypotheses make six tries: a max_tries of 6 ends the loops with the flag unset, 5 sets it.
      // With 0 the result is limit_reached and nothing is tried.
      if (totals.attempts >= max_tries) {
        totals.tries_exhausted = true;
        if (held) return soft_report(totals, *held);
        return soft_search_stopped(totals, PhaseBodyStatus::limit_reached);
      }
      const auto t = decode_phase_soft_once(samples, count, header, acq, h.clock_ppm, h.sample_offset, drift, control, filter);
      if (t.status == PhaseBodyStatus::deadline_expired || t.status == PhaseBodyStatus::cancelled) {
        soft_add_work(totals, t);
        return soft_search_stopped(totals, t.status);
      }
      // A hypothesis that does not fit the buffer is not counted against max_tries, as a later
      // offset may still fit.
      if (t.status == PhaseBodyStatus::no_windows) continue;
      if (t.status == PhaseBodyStatus::limit_reached) return soft_search_stopped(totals, PhaseBodyStatus::limit_reached);
      // Only the first finished try is held. The hypotheses come best first, so later failures
      // must not replace it.
      if (!held) held = t;
      soft_add_work(totals, t);
      totals.soft_decodes += t.soft_decodes;
      totals.fec_seconds += t.fec_seconds;
      totals.attempts += 1;
      if (t.status == PhaseBodyStatus::decoded) return soft_report(totals, t);
    }
  }
  if (held) return soft_report(totals, *held);
  return soft_search_stopped(totals, PhaseBodyStatus::no_windows);
}

}  // namespace tandrel::hx48::detail
