#include "core/hx48/hx48_recovery.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <span>

#include "core/ax25/crc32c.h"
#include "core/hx48/hx48_frame_sync.h"
#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_phase_body_decode.h"
#include "core/hx48/hx48_phase_soft_demod.h"
#include "core/hx48/hx48_preamble_equalizer.h"
#include "core/hx48/hx48_tilt.h"

namespace tandrel::hx48 {
namespace {

using RcClock = std::chrono::steady_clock;

constexpr std::uint64_t kRcRefineSpan = 9984;
constexpr std::size_t kRcEqualizerTaps = 256;
constexpr std::uint32_t kRcPhaseSoftTries = 228;
constexpr std::uint32_t kRcEqualizedSoftTries = 38;
constexpr double kRcHeaderSamples = 5212.0;

struct RcEntry {
  double slope = 0.0;
  double t = 0.0;
  double df = 0.0;
  double b = 0.0;
  double score = 0.0;
};

struct RcStopContext {
  const Hx48RecoveryJob* job = nullptr;
  RcClock::time_point deadline{};
  bool has_deadline = false;
  bool enabled = false;
  bool stale = false;
  bool deadline_hit = false;
};

bool rc_stale(const Hx48RecoveryJob& job) {
  return job.generation_counter != nullptr && job.generation_counter->load() != job.generation;
}

double rc_seconds_since(RcClock::time_point t0) { return std::chrono::duration<double>(RcClock::now() - t0).count(); }

RcClock::time_point rc_deadline_in(std::uint32_t ms) {
  return ms == 0 ? RcClock::time_point{} : RcClock::now() + std::chrono::milliseconds(ms);
}

std::uint32_t rc_be32(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  return (std::uint32_t{b[n - 4]} << 24) | (std::uint32_t{b[n - 3]} << 16) | (std::uint32_t{b[n - 2]} << 8) |
         std::uint32_t{b[n - 1]};
}

Hx48FailedBodyEvidence rc_evidence(const std::vector<std::uint8_t>& bytes, double slope, double clock_ppm,
                                   std::int32_t offset, double score, double residual_cfo, double fit) {
  Hx48FailedBodyEvidence e;
  e.present = true;
  e.bytes = bytes;
  e.slope_db_per_octave = slope;
  e.clock_ppm = clock_ppm;
  e.sample_offset = offset;
  e.score = score;
  e.residual_cfo_hz = residual_cfo;
  e.received_crc32c = rc_be32(bytes);
  e.computed_crc32c =
      transport::ax25::crc32c(std::span<const std::uint8_t>(bytes.data(), bytes.size() - 4));
  e.preamble_eq_fit = fit;
  return e;
}

// The kept evidence gives way only to a strictly better score.
void rc_keep(Hx48FailedBodyEvidence& slot, const std::vector<std::uint8_t>& bytes, double score,
             const Hx48FailedBodyEvidence& candidate) {
  if (bytes.size() <= 3) return;
  if (!slot.present || score > slot.score) slot = candidate;
}

void rc_take_payload(Hx48RecoveryResult& r, const std::vector<std::uint8_t>& bytes) {
  const std::size_t n = bytes.size() >= 4 ? bytes.size() - 4 : 0;
  r.payload.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  r.payload_length = static_cast<std::uint32_t>(n);
  r.payload_hash = hx48_payload_hash(r.payload.data(), r.payload.size());
  r.recovered = true;
}

std::vector<float> rc_audio(const std::vector<float>& samples, std::size_t count, double slope) {
  if (slope == 0.0) return {samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count)};
  return detail::apply_fir(samples.data(), count, slope);
}

void rc_add_soft(Hx48RecoveryResult& r, const detail::PhaseBodyResult& p) {
  r.phase_branch_evaluations += p.branch_evaluations;
  r.phase_soft_hypotheses_scored += p.hypotheses_scored;
  r.phase_soft_decodes += p.soft_decodes;
  const std::array<double, 6> t{p.hypothesis_seconds, p.correlation_seconds, p.metric_seconds,
                                p.forward_seconds,    p.backward_seconds,    p.fec_seconds};
  for (std::size_t k = 0; k < t.size(); ++k) {
    r.phase_soft_times[k] += t[k];
    r.phase_soft_times[6] += t[k];
  }
}

void rc_phase_success(Hx48RecoveryResult& r, const detail::PhaseBodyResult& p) {
  r.phase_recovered = true;
  r.clock_ppm = p.clock_ppm;
  r.timing_retry_count = p.attempts > 0 ? p.attempts - 1 : 0;
  r.phase_sample_offset = p.sample_offset;
  r.phase_residual_cfo_hz = p.residual_cfo_hz;
  rc_take_payload(r, p.bytes);
}

// The slope stage's stop condition: a cleared stream always stops it, the
// deadline only once it has been enabled after the first decode.
bool energy_bank_should_stop(void* context) {
  auto& c = *static_cast<RcStopContext*>(context);
  if (rc_stale(*c.job)) {
    c.stale = true;
    return true;
  }
  if (c.enabled && c.has_deadline && RcClock::now() >= c.deadline) {
    c.deadline_hit = true;
    return true;
  }
  return false;
}

// The equaliser trained towards the training sequence at the carrier offset
// that fits it best, near the one the frame's entry found: a fixed filter
// cannot move a tone, so a reference a few Hz off the tones leaves no fit,
// and the offsets acquisition finds (on a 4 Hz grid, pulled by a tilt's
// weak tones) are not close enough.
struct RcTrained {
  detail::PreambleEqualizer eq;
  double df = 0.0;
  // The best fit stands out of the grid's: the offset is the carrier's.
  bool peaked = false;
};
// Off the carrier by more than a few Hz the fit falls to the level noise
// alone leaves (about a tenth of the carrier's); a tilt's weak tones pull
// the acquisition's offset up to about 45 Hz away, so a grid around the
// guess without a peak goes on outwards.
constexpr double kRcFitPeak = 3.0;
constexpr int kRcNearSteps = 5;
constexpr int kRcFarSteps = 10;
// Samples either side of the start the equaliser trained at.
constexpr std::size_t kRcTimingReach = 20;

RcTrained rc_train_equalizer(const std::vector<float>& s, Hx48AcquisitionProfile profile, std::size_t start,
                             double guess) {
  RcTrained best;
  bool any = false;
  std::vector<double> grid;
  const auto at = [&](double df) {
    auto eq = detail::train_preamble_equalizer(s.data(), s.size(), profile, start, kRcEqualizerTaps, df);
    const double fit = eq.fit;
    if (!any || eq.fit > best.eq.fit) best = {std::move(eq), df, false};
    any = true;
    return fit;
  };
  const auto stands_out = [&] {
    std::vector<double> sorted = grid;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    return best.eq.fit > kRcFitPeak * std::max(median, 0.0);
  };
  for (int k = -kRcNearSteps; k <= kRcNearSteps; ++k) grid.push_back(at(guess + 6.0 * k));
  if (!stands_out()) {
    for (int k = kRcNearSteps + 1; k <= kRcFarSteps; ++k) {
      grid.push_back(at(guess - 6.0 * k));
      grid.push_back(at(guess + 6.0 * k));
    }
  }
  const bool peaked = stands_out();
  const double coarse = best.df;
  for (const double d : {-3.0, -1.5, 1.5, 3.0}) at(coarse + d);
  best.peaked = peaked;
  return best;
}

}  // namespace

Hx48RecoveryResult run_recovery_job(const Hx48RecoveryJob& job) {
  const auto run_start = RcClock::now();
  Hx48RecoveryResult r;
  r.job_id = job.id;
  r.generation = job.generation;
  r.snr.status = SnrStatus::no_input;
  if (rc_stale(job)) {
    r.stream_cancelled = true;
    return r;
  }
  if (job.enqueued_at != RcClock::time_point{}) {
    r.queue_wait_seconds = std::max(0.0, rc_seconds_since(job.enqueued_at));
  }
  const auto finish = [&]() -> Hx48RecoveryResult {
    if (r.recovered) {
      r.energy_evidence = {};
      r.phase_evidence = {};
      r.equalizer_evidence = {};
      r.equalized_phase_evidence = {};
    }
    r.run_seconds = rc_seconds_since(run_start);
    return r;
  };
  // A header the synchroniser decoded is always in range; anything else is
  // nothing to decode.
  if (job.mode > 6 || job.fec > 3 || job.samples.empty() || job.id < job.span_start) return finish();

  const std::vector<float>& s = job.samples;
  const auto c = static_cast<double>(job.id - job.span_start);
  const auto body_rel = static_cast<double>(job.body_start) - static_cast<double>(job.span_start);
  detail::Header h0;
  h0.valid = true;
  h0.mode = static_cast<Hx48Mode>(job.mode);
  h0.fec = static_cast<Hx48Fec>(job.fec);
  h0.length = job.length;
  h0.body_start = body_rel;
  Acq a0;
  a0.found = true;
  a0.start = c;
  a0.frequency_offset_hz = job.frequency_offset_hz;
  a0.score = job.score;
  a0.profile = job.robust ? Hx48AcquisitionProfile::robust : Hx48AcquisitionProfile::normal;

  // Stage A: every tilt refined on the preamble.
  std::vector<RcEntry> entries;
  const std::size_t refine_count = std::min<std::size_t>(static_cast<std::size_t>(c) + kRcRefineSpan, s.size());
  for (const double slope : kAdaptiveSlopes) {
    const auto audio = rc_audio(s, refine_count, slope);
    RcEntry e;
    e.slope = slope;
    e.score = detail::frame_sync_refine(audio, job.robust, static_cast<std::int64_t>(c), e.t, e.df);
    e.b = body_rel + (e.t - c);
    entries.push_back(e);
  }
  // Stage B: best refinement first; ties keep the tilt order.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return entries[x].score > entries[y].score; });

  const auto header_at = [&](double b) {
    detail::Header h = h0;
    h.body_start = b;
    return h;
  };
  const auto acq_at = [&](double t, double df) {
    Acq a = a0;
    a.start = t;
    a.frequency_offset_hz = df;
    return a;
  };
  std::optional<std::size_t> recovering_entry;

  // Stage C: the energy decoder under each tilt.
  RcStopContext stop_ctx;
  stop_ctx.job = &job;
  stop_ctx.has_deadline = job.budget_ms > 0;
  stop_ctx.deadline = run_start + std::chrono::milliseconds(job.budget_ms);
  const detail::BodyDecodeStop stop{&energy_bank_should_stop, &stop_ctx};
  for (std::size_t k = 0; k < order.size(); ++k) {
    const RcEntry& e = entries[order[k]];
    ++r.slope_attempts;
    const auto audio = rc_audio(s, s.size(), e.slope);
    const auto d = detail::decode_body(audio.data(), audio.size(), header_at(e.b), acq_at(e.t, e.df), &stop);
    if (d.stopped) break;
    r.slope_stage_decoded = true;
    r.clock_ppm = d.clock_ppm;
    r.timing_score = d.score;
    r.timing_retry_count = d.failed_attempts;
    if (d.crc_ok) {
      r.slope_db_per_octave = e.slope;
      rc_take_payload(r, d.bytes);
      recovering_entry = order[k];
      break;
    }
    r.payload_length = static_cast<std::uint32_t>(d.bytes.size());
    if (d.bytes.size() > 3) {
      rc_keep(r.energy_evidence, d.bytes, d.score, rc_evidence(d.bytes, e.slope, d.clock_ppm, 0, d.score, 0.0, 0.0));
    }
    if (k + 1 == order.size()) break;
    stop_ctx.enabled = true;
    if (rc_stale(job)) {
      stop_ctx.stale = true;
      break;
    }
    if (stop_ctx.has_deadline && RcClock::now() >= stop_ctx.deadline) {
      stop_ctx.deadline_hit = true;
      break;
    }
  }
  r.energy_bank_deadline_exhausted = stop_ctx.deadline_hit;
  r.stream_cancelled = stop_ctx.stale;
  r.slope_stage_seconds = rc_seconds_since(run_start);

  // The carrier offset the equaliser fitted best, where its fit stood out:
  // the phase decoders follow the carrier's phase from symbol to symbol,
  // which an offset tens of Hz off (as a tilt pulls acquisition's) turns
  // away faster than their drift correction follows at low SNR.
  std::optional<double> fitted_df;
  // And where the training sequence starts at that offset: acquisition's
  // start, on a 4-sample grid and read from the tones' purity, strays by
  // up to 12 samples at low SNR, beyond the phase decoders' own search.
  std::optional<double> fitted_t;
  // Stage D: an equaliser trained on the training sequence.
  if (!r.recovered && !entries.empty() && !r.stream_cancelled) {
    const auto eq_start = RcClock::now();
    const auto S = static_cast<std::size_t>(std::max(0.0, std::round(entries[0].t)));
    r.preamble_eq_attempted = true;
    // Towards the training sequence where the transmitter put its tones, and
    // the body then decoded at that offset: trained on the nominal tones the
    // equaliser fitted nothing of a frame a few Hz off.
    const RcTrained trained = rc_train_equalizer(s, a0.profile, S, entries[0].df);
    const detail::PreambleEqualizer& eq = trained.eq;
    const double df = trained.df;
    r.preamble_eq_fit = eq.fit;
    if (eq.valid && trained.peaked) {
      fitted_df = df;
      fitted_t = static_cast<double>(
          detail::training_sequence_start(s.data(), s.size(), a0.profile, S, df, kRcTimingReach));
    }
    if (eq.valid) {
      const auto eqd = detail::apply_preamble_equalizer(s.data(), s.size(), eq);
      const double sync_end = job.robust ? 9280.0 : 5440.0;
      const detail::Header h2 = header_at(sync_end + static_cast<double>(S) + kRcHeaderSamples);
      const Acq a2 = acq_at(static_cast<double>(S), df);
      const auto d = detail::decode_body(eqd.data(), eqd.size(), h2, a2, nullptr);
      if (d.crc_ok) {
        r.preamble_eq_recovered = true;
        r.slope_db_per_octave = 0.0;
        r.clock_ppm = d.clock_ppm;
        r.timing_score = d.score;
        r.timing_retry_count = d.failed_attempts;
        rc_take_payload(r, d.bytes);
      } else if (d.bytes.size() > 3) {
        rc_keep(r.equalizer_evidence, d.bytes, d.score, rc_evidence(d.bytes, 0.0, d.clock_ppm, 0, d.score, 0.0, eq.fit));
        if (r.equalizer_evidence.present) r.equalizer_evidence.preamble_eq_fit = eq.fit;
      }
      const bool trellis2 = detail::phase_body_applicable(h2);
      if (!r.recovered && h2.fec == Hx48Fec::F0 && (trellis2 || detail::phase_soft_body_applicable(h2))) {
        std::uint32_t ms = job.phase_budget_ms;
        if (detail::phase_body_applicable(h0) && ms > 0) ms = std::max<std::uint32_t>(1, ms * 2 / 5);
        detail::PhaseSoftControl control;
        control.generation = job.generation_counter.get();
        control.expected_generation = job.generation;
        control.deadline = rc_deadline_in(ms);
        const auto p = trellis2 ? detail::decode_hx2400_f0_phase(eqd.data(), eqd.size(), h2, a2, &control)
                                : detail::decode_phase_soft_body(eqd.data(), eqd.size(), h2, a2,
                                                                 kRcEqualizedSoftTries, &control);
        ++r.phase_attempts;
        r.phase_hypotheses_max = std::max(r.phase_hypotheses_max, p.attempts);
        r.equalized_phase_deadline_exhausted = p.deadline_expired;
        r.phase_fallback_deadline_exhausted = r.phase_fallback_deadline_exhausted || p.deadline_expired;
        r.stream_cancelled = r.stream_cancelled || p.cancelled;
        if (p.status == detail::PhaseBodyStatus::decoded) {
          rc_phase_success(r, p);
        } else if (!p.deadline_expired && !p.cancelled && p.bytes.size() > 3) {
          rc_keep(r.equalized_phase_evidence, p.bytes, p.path_metric,
                  rc_evidence(p.bytes, 0.0, p.clock_ppm, p.sample_offset, p.path_metric, p.residual_cfo_hz, eq.fit));
        }
      }
    }
    r.preamble_eq_seconds = rc_seconds_since(eq_start);
  }

  // Stage E: the phase-coherent decoders under each tilt.
  const bool soft = job.phase_soft_enabled && h0.mode == Hx48Mode::b2400 && h0.fec == Hx48Fec::F3 &&
                    detail::phase_soft_body_applicable(h0);
  const bool trellis = detail::phase_body_applicable(h0);
  if (!r.stream_cancelled && !r.recovered && (soft || trellis)) {
    const auto stage_start = RcClock::now();
    r.phase_soft_attempted = soft;
    detail::PhaseSoftControl control;
    control.generation = job.generation_counter.get();
    control.expected_generation = job.generation;
    control.deadline = rc_deadline_in(soft ? job.phase_soft_budget_ms : job.phase_budget_ms);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const RcEntry& e = entries[k];
      if (rc_stale(job)) {
        r.stream_cancelled = true;
        break;
      }
      if (control.deadline != RcClock::time_point{} && RcClock::now() >= control.deadline) {
        (soft ? r.phase_soft_deadline_exhausted : r.phase_fallback_deadline_exhausted) = true;
        break;
      }
      const auto audio = rc_audio(s, s.size(), e.slope);
      ++r.phase_attempts;
      const double t = fitted_t.value_or(e.t);
      const auto h = header_at(fitted_t ? body_rel + (t - c) : e.b);
      const auto a = acq_at(t, fitted_df.value_or(e.df));
      // The branch's filter tilts the received noise as it tilts the tones;
      // the decoders weigh each tone by the noise its windows hold through it.
      const std::span<const double> filter =
          e.slope == 0.0 ? std::span<const double>{} : std::span<const double>(detail::tilt_taps(e.slope));
      const auto p = soft ? detail::decode_phase_soft_body(audio.data(), audio.size(), h, a,
                                                           kRcPhaseSoftTries - r.phase_soft_decodes, &control, filter)
                          : detail::decode_hx2400_f0_phase(audio.data(), audio.size(), h, a, &control, filter);
      if (soft) {
        rc_add_soft(r, p);
        r.phase_soft_tries_exhausted = r.phase_soft_tries_exhausted || p.tries_exhausted;
        r.phase_soft_limit_reached =
            r.phase_soft_limit_reached || p.status == detail::PhaseBodyStatus::limit_reached;
        r.phase_soft_deadline_exhausted = r.phase_soft_deadline_exhausted || p.deadline_expired;
      } else {
        r.phase_fallback_deadline_exhausted = r.phase_fallback_deadline_exhausted || p.deadline_expired;
      }
      r.phase_hypotheses_max = std::max(r.phase_hypotheses_max, p.attempts);
      r.stream_cancelled = r.stream_cancelled || p.cancelled;
      if (p.deadline_expired || p.cancelled || (soft && p.status == detail::PhaseBodyStatus::limit_reached)) break;
      if (p.status == detail::PhaseBodyStatus::decoded) {
        r.slope_db_per_octave = e.slope;
        rc_phase_success(r, p);
        recovering_entry = k;
        break;
      }
      if (p.bytes.size() > 3) {
        rc_keep(r.phase_evidence, p.bytes, p.path_metric,
                rc_evidence(p.bytes, e.slope, p.clock_ppm, p.sample_offset, p.path_metric, p.residual_cfo_hz, 0.0));
      }
      if (soft && r.phase_soft_decodes > kRcPhaseSoftTries - 1) {
        r.phase_soft_tries_exhausted = true;
        break;
      }
    }
    if (soft) r.phase_stage_seconds = rc_seconds_since(stage_start);
  }

  // Stage F: where the frame lay and how strong it was.
  if (!entries.empty()) {
    const RcEntry& e = entries[recovering_entry.value_or(0)];
    const std::size_t bits = detail::transmitted_bits(8u * job.length, h0.fec);
    const double sps = 48000.0 / mode_profile(h0.mode).baud;
    const double end = e.b + std::ceil(static_cast<double>(bits) / 2.0) * sps;
    if (end > 0.0) {
      const double u = std::max(e.t, 0.0);
      const auto P = static_cast<std::int64_t>(std::floor(u));
      const auto Q = static_cast<std::int64_t>(std::floor(end));
      if (P < Q) {
        r.measured = true;
        r.frame_start = job.span_start + static_cast<std::uint64_t>(std::llround(u));
        r.measured_body_end = job.span_start + static_cast<std::uint64_t>(Q);
        r.measured_frequency_offset_hz = e.df;
        std::vector<float> joined;
        joined.reserve(job.pre_context.size() + s.size());
        joined.insert(joined.end(), job.pre_context.begin(), job.pre_context.end());
        joined.insert(joined.end(), s.begin(), s.end());
        const auto pre = static_cast<std::int64_t>(job.pre_context.size());
        r.snr = estimate_hx48_snr(joined, P + pre, Q + pre, 48000);
        r.snr_measured = true;
      }
    }
  }
  return finish();
}

}  // namespace tandrel::hx48
