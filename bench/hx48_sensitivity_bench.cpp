// HX48 frame success rate against SNR for every mode and FEC, through the
// channel simulator (noise in 3 kHz, random clock error within +-100 ppm,
// carrier offset within +-50 Hz), decoded by the modem's own capture and
// decode step with adaptive receive equalisation. Each profile reports the
// success rate of 64-byte frames on a flat channel at its reference SNR and
// 2 dB above it ("fsr_0", "fsr_p2", the reference in "ref_snr_db"), and at
// the reference + 2 dB through 6 dB/octave of de-emphasis ("fsr_p2_tilt6"),
// and 2 dB below the reference ("fsr_m2");
// ten trials a point keep the run within the better part of an hour on a
// busy two-core machine. The
// reference is the SNR the operator's mode advice assumes for F0 and F3, and
// one third and two thirds of the way from the F3 to the F0 figure for F1 and
// F2. CPU benchmarks follow: the decode step on a 15 s capture (real-time
// factor), the carrier detector per second of audio, and the p95 decode time
// of the sensitivity trials, all in CPU time of the decoding thread. Trials
// run on three threads.
//
// BM_Hx48SensitivityTiltPre sends the tilted row's very audio through the
// hub's receive pre-emphasis before the modem sees it: corner 150 Hz, where
// the simulator's tilt levels off ("fsr_p2_tilt6_pre"), and the default
// 210 Hz ("fsr_p2_tilt6_pre210"), beside the row without it;
// BM_Hx48TiltPreReasons shows what holds that row down.
//
// BM_Hx48Sweep finds the 50 % and 90 % points of every F0 and F3 profile in
// 1 dB steps (30 trials a point), for the primary decode and for delivery.
// BM_Hx48TiltSweep finds the same points for every profile on a flat channel
// and through -6 dB/octave of de-emphasis (a frame sent flat and received on
// a radio's speaker audio), with the least an ideal receiver pays for the
// tilt there (BM_Hx48TiltBound that bound alone, in a moment, and beside
// it the bound of a receiver that reads each symbol's bits apart, as this
// waveform's code does),
// BM_Hx48TiltStages where recovery loses the tilted frames,
// BM_Hx48SnrBias the SNR estimator's error on both, BM_Hx48ReportedSnrBias
// the error of the figure each decoded frame is reported with, and
// BM_Hx48MeasuredTilt the tilt a frame's training sequence reads and what
// emphasis at exactly that slope reads against the fixed 6 dB/octave branch.
// BM_Hx48TiltCoherent sets beside them, for every profile, what a
// coherent receiver told the timing, the carrier's phase and the true
// channel pays for the tilt: for the uncoded profiles the bounds of a
// symbol read alone and of the body read as one sequence, and for all real
// frames read through an ideal linear MMSE equaliser
// (BM_Hx48TiltCoherentBound the bounds alone, in seconds);
// BM_Hx48TiltLosses why the receiver loses the tilted F0 frames it loses.
// KELDRIN_HX48_SWEEP_TRIALS sets the trials a sweep point (30 unless set),
// so that a quick look costs a fraction of the full run.
//
// Every trial also feeds the same audio to the frame synchroniser, as the
// runtime's worker does, and runs each recovery job it queues as the
// runtime's recovery thread does: "fsr_*" counts the primary decode alone,
// "fsr_*_rec" a frame delivered by either. BM_Hx48RecoveryCost reports the
// recovery jobs' CPU time and their stage times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

#include "core/hx48/hx48_frame_sync.h"
#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_phase_body_decode.h"
#include "core/hx48/hx48_phase_soft_demod.h"
#include "core/hx48/hx48_preamble_equalizer.h"
#include "core/hx48/hx48_recovery.h"
#include "core/hx48/hx48_snr.h"
#include "core/hx48/hx48_tilt.h"
#include "desktop/engine/radio/rx_emphasis.h"
#include "tests/support/hx48_channel_sim.h"

namespace {

using tandrel::Hx48Fec;
using tandrel::Hx48Mode;
namespace hx = tandrel::hx48;

constexpr int kHx48BenchTrials = 10;
constexpr int kHx48BenchThreads = 3;
constexpr std::size_t kHx48BenchPayload = 64;
constexpr double kHx48SnrF0[7] = {11.5, 6.5, 8.8, 8.2, 11.0, 10.5, 11.5};
constexpr double kHx48SnrF3[7] = {2.7, 3.7, 5.0, 6.4, 7.8, 7.8, 6.2};
constexpr double kHx48Offsets[2] = {0.0, 2.0};

// CPU seconds of the calling thread: decode figures that a busy shared
// machine does not inflate.
double bench_thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::mutex g_decode_times_mutex;
std::vector<double> g_decode_times_ms;
// Per recovery job: CPU ms, then the run's slope, equaliser and phase stage
// times and its whole run time in wall ms.
struct BenchRecoveryCost {
  double cpu_ms = 0.0;
  double slope_ms = 0.0;
  double eq_ms = 0.0;
  double phase_ms = 0.0;
  double run_ms = 0.0;
};
std::vector<BenchRecoveryCost> g_recovery_costs;

// Carrier-detect open margin of the trials; the low-margin rows show what
// the decoder reaches once the detector opens.
thread_local double g_bench_dcd_margin_db = 0.0;

tandrel::ModemConfig bench_config(Hx48Mode mode, Hx48Fec fec) {
  tandrel::ModemConfig c;
  c.kind = tandrel::ModemKind::hx48;
  c.input_sample_rate = 48000;
  c.internal_sample_rate = 48000;
  c.hx48_mode = mode;
  c.hx48_fec = fec;
  c.hx48_tx_amplitude = 0.5f;
  c.hx48_adaptive_rx_equalization = true;
  c.hx48_dcd_open_margin_db = g_bench_dcd_margin_db;
  return c;
}

double reference_snr(unsigned mode, unsigned fec) {
  const double f0 = kHx48SnrF0[mode];
  const double f3 = kHx48SnrF3[mode];
  switch (fec) {
    case 0: return f0;
    case 1: return f3 + (f0 - f3) * 2.0 / 3.0;
    case 2: return f3 + (f0 - f3) / 3.0;
    default: return f3;
  }
}

// Where `tilt` dB/octave from 1500 Hz (the simulator's law) leaves a mode's weakest tone against the
// flat channel at the same measured SNR: the noise comes after the tilt, so
// that tone's own SNR is lost to every receive filter alike.
double weakest_tone_db(Hx48Mode mode, double tilt) {
  double mean = 0.0;
  double weakest = 1e9;
  for (const double f : hx::mode_profile(mode).tones) {
    const double g2 = std::pow(10.0, -tilt * std::log2(f / 1500.0) / 10.0);
    mean += g2 / 4.0;
    weakest = std::min(weakest, g2);
  }
  return 10.0 * std::log10(weakest / mean);
}

// What the tilt costs an ideal receiver: one that knows every tone's level
// and loses nothing to timing or frequency, so only the per-tone SNRs the
// channel leaves count. Through the tilt at a measured SNR each tone keeps
// its own share of the frame's power (the noise comes after the tilt, white
// in the 3 kHz band): tone k at g_k / mean(g) of a flat channel's. For an
// uncoded profile its 90 % point is where 90 % of 64-byte frames have every
// symbol right (non-coherent detection; a coherent receiver's errors fall
// as steeply with each tone's SNR, so the weakest tone costs it as much);
// for a coded one, where the channel carries the information per symbol the
// code's rate needs (2 R bits), the capacity bound of any decoder (a real
// code works above it, where the weak tone weighs more). The rise of that
// point under the tilt is the least any receiver pays: above 2 dB the goal
// is out of reach in that cell.
constexpr double kBoundBandHz = 3000.0;

// Symbol error of non-coherent orthogonal 4-FSK at Es/N0 `g` (linear).
double fsk4_symbol_error(double g) {
  return 1.5 * std::exp(-g / 2.0) - std::exp(-2.0 * g / 3.0) + 0.25 * std::exp(-3.0 * g / 4.0);
}

double bound_log_i0(double x) {
  return x < 50.0 ? std::log(std::cyl_bessel_i(0.0, x)) : x - 0.5 * std::log(2.0 * 3.141592653589793 * x);
}

// Information per symbol, in bits, kept by a reading of non-coherent 4-FSK
// with tone k at Es/N0 es[k], for a receiver that knows the levels: 2 less
// the mean of `unknown` (bits left unknown by one received symbol, given the
// log-likelihoods l of the four tones and the tone k sent). The same noise
// draws for every call, so the bisection below sees a smooth function.
template <typename Unknown>
double fsk4_reading_information(const std::array<double, 4>& es, Unknown unknown) {
  constexpr int kDraws = 3000;
  std::mt19937_64 rng(12345);
  std::normal_distribution<double> n(0.0, std::sqrt(0.5));
  double loss = 0.0;
  for (int d = 0; d < kDraws; ++d) {
    for (std::size_t k = 0; k < 4; ++k) {
      std::array<double, 4> l{};
      for (std::size_t j = 0; j < 4; ++j) {
        const double re = n(rng) + (j == k ? std::sqrt(es[j]) : 0.0);
        const double im = n(rng);
        l[j] = -es[j] + bound_log_i0(2.0 * std::sqrt(es[j] * (re * re + im * im)));
      }
      loss += unknown(l, k);
    }
  }
  return 2.0 - loss / (4.0 * kDraws);
}

// The symbol read whole: what the channel itself carries.
double fsk4_information(const std::array<double, 4>& es) {
  return fsk4_reading_information(es, [](const std::array<double, 4>& l, std::size_t k) {
    double sum = 0.0;
    for (std::size_t j = 0; j < 4; ++j) sum += std::exp(l[j] - l[k]);
    return std::log2(sum);
  });
}

// The same channel read as this waveform's decoder reads it: each symbol's
// two bits apart (the Gray pairs 00, 01, 11, 10 on tones 0 to 3), each bit's
// log-likelihood ratio exact, and the code working on those bits alone: the
// sum of the two bits' mutual information, never more than
// `fsk4_information` of the same levels.
double fsk4_bitwise_information(const std::array<double, 4>& es) {
  constexpr std::array<std::array<int, 2>, 4> kBits{{{0, 0}, {0, 1}, {1, 1}, {1, 0}}};
  return fsk4_reading_information(es, [&](const std::array<double, 4>& l, std::size_t k) {
    double unknown = 0.0;
    for (std::size_t b = 0; b < 2; ++b) {
      // log2(all tones / the tones carrying the sent bit): what reading
      // that bit alone leaves unknown.
      double all = 0.0, same = 0.0;
      for (std::size_t j = 0; j < 4; ++j) {
        const double w = std::exp(l[j] - l[k]);
        all += w;
        if (kBits[j][b] == kBits[k][b]) same += w;
      }
      unknown += std::log2(all / same);
    }
    return unknown;
  });
}

// Tone k's Es/N0 through `tilt` at measured SNR `snr_db`.
std::array<double, 4> tone_es(Hx48Mode mode, double tilt, double snr_db) {
  const auto& p = hx::mode_profile(mode);
  std::array<double, 4> g{};
  double mean = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    g[k] = std::pow(10.0, -tilt * std::log2(p.tones[k] / 1500.0) / 10.0);
    mean += g[k] / 4.0;
  }
  const double es = std::pow(10.0, snr_db / 10.0) * kBoundBandHz / p.baud;
  for (auto& v : g) v = es * v / mean;
  return g;
}

// The SNR (dB) at which `score` of the channel reaches `wanted`, score rising
// with the SNR.
template <typename Score>
double bound_snr(Score score, double wanted, double lo = -20.0, double hi = 40.0, int halvings = 40) {
  for (int i = 0; i < halvings; ++i) {
    const double mid = 0.5 * (lo + hi);
    (score(mid) >= wanted ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
}

// The SNR at which the ideal receiver delivers 90 % of 64-byte frames (F0)
// or reaches the code's rate (F1 to F3), flat and through `tilt`.
struct IdealPoints {
  double flat_db = 0.0;
  double tilted_db = 0.0;
};

IdealPoints ideal_points(Hx48Mode mode, Hx48Fec fec, double tilt) {
  if (fec == Hx48Fec::F0) {
    const double symbols = static_cast<double>(hx::detail::transmitted_bits(8 * (kHx48BenchPayload + 4), fec)) / 2.0;
    const double wanted = std::pow(0.9, 1.0 / symbols);  // symbols right, 90 % of frames whole
    const auto correct = [&](double t) {
      return [&, t](double snr) {
        double e = 0.0;
        for (const double es : tone_es(mode, t, snr)) e += fsk4_symbol_error(es) / 4.0;
        return 1.0 - e;
      };
    };
    return {bound_snr(correct(0.0), wanted), bound_snr(correct(tilt), wanted)};
  }
  const double rate = fec == Hx48Fec::F1 ? 0.75 : fec == Hx48Fec::F2 ? 2.0 / 3.0 : 0.5;
  const auto info = [&](double t) { return [&, t](double snr) { return fsk4_information(tone_es(mode, t, snr)); }; };
  return {bound_snr(info(0.0), 2.0 * rate), bound_snr(info(tilt), 2.0 * rate)};
}

// The same points for a coded profile read bit by bit: where the bit-wise
// information reaches the code's rate, flat and through `tilt`. What the
// tilt costs here and not in `ideal_points` is the price of reading each
// symbol's bits apart, which the tone plan and Gray pairs set. Coded
// profiles only: an uncoded one has no rate to reach.
IdealPoints bitwise_points(Hx48Mode mode, Hx48Fec fec, double tilt) {
  const double rate = fec == Hx48Fec::F1 ? 0.75 : fec == Hx48Fec::F2 ? 2.0 / 3.0 : 0.5;
  const auto info = [&](double t) {
    return [&, t](double snr) { return fsk4_bitwise_information(tone_es(mode, t, snr)); };
  };
  return {bound_snr(info(0.0), 2.0 * rate), bound_snr(info(tilt), 2.0 * rate)};
}

struct BenchTrialResult {
  bool primary = false;
  bool recovered = false;
  // The frame synchroniser's stages for this frame.
  std::uint64_t candidates = 0;
  std::uint64_t headers = 0;
  std::uint64_t jobs = 0;
  // Which recovery stage delivered it: the energy decoder on a tilt, the
  // preamble equaliser, or a phase decoder.
  bool by_energy = false;
  bool by_equaliser = false;
  bool by_phase = false;
  // Frames delivered whose bytes are not those sent (primary or recovery).
  std::uint64_t wrong = 0;
  // This thread's CPU seconds: all of the receive, the primary decode steps,
  // the recovery jobs.
  double cpu_s = 0.0;
  double decode_cpu_s = 0.0;
  double recovery_cpu_s = 0.0;
  // The SNR reported with the frame sent, by the primary decode and by
  // recovery; NaN where that path delivered it without a figure, or not.
  double primary_snr_db = std::numeric_limits<double>::quiet_NaN();
  double recovered_snr_db = std::numeric_limits<double>::quiet_NaN();
  // The best fit recovery's preamble equaliser reached over the frame's
  // jobs, and whether its phase decode on the equalised audio ran out of
  // time in any of them.
  double eq_fit = 0.0;
  bool eq_phase_deadline = false;
};

// The receive pre-emphasis corner of the trials; 0 leaves the audio as the
// channel made it.
thread_local double g_bench_preemphasis_hz = 0.0;
// False: the impaired frames without the channel's noise.
thread_local bool g_bench_noise = true;

// One trial's frame on the air: its payload, clock and carrier errors and
// noise all drawn from the trial's seed.
struct BenchAir {
  std::vector<std::uint8_t> payload;
  keldrin::test::Hx48Channel channel;
  keldrin::test::Hx48ChannelOutput out;
};

// KELDRIN_HX48_FULL_BAND_NOISE=1: the trials' noise white over the whole
// 24 kHz at the same density in 3 kHz, not in the radio's passband alone,
// so that no part of a tilted frame's spectrum (the tilt lifts what lies
// below 300 Hz by up to 20 dB) arrives free of noise.
bool bench_full_band_noise() {
  const char* text = std::getenv("KELDRIN_HX48_FULL_BAND_NOISE");
  return text != nullptr && std::string(text) == "1";
}

BenchAir bench_air(Hx48Mode mode, Hx48Fec fec, double snr_db, double tilt, std::uint64_t seed) {
  BenchAir a;
  std::mt19937_64 rng(seed);
  a.payload.resize(kHx48BenchPayload);
  for (auto& b : a.payload) b = static_cast<std::uint8_t>(rng());
  const auto frame = hx::detail::render_frame(a.payload, mode, fec, 0, 0.5f);
  keldrin::test::Hx48Channel& ch = a.channel;
  ch.snr_db = snr_db;
  ch.clock_ppm = std::uniform_real_distribution<double>(-100.0, 100.0)(rng);
  ch.carrier_offset_hz = std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
  ch.tilt_db_per_octave = tilt;
  ch.lead_samples = 48000;
  ch.trail_samples = 24000;
  ch.seed = rng();
  ch.noise = g_bench_noise;
  ch.full_band_noise = bench_full_band_noise();
  a.out = keldrin::test::hx48_channel(frame, ch);
  return a;
}

// Where a bench frame's body starts in the samples received, and how long
// a body symbol lasts there: the sender's clock runs 1 + ppm fast, so its
// samples last 1 / (1 + ppm) of ours, as the channel simulator resamples
// them.
struct BodyTiming {
  double start = 0.0;
  double sps = 0.0;
};

BodyTiming body_timing(const BenchAir& air, Hx48Mode mode) {
  const double ratio = 1.0 + air.channel.clock_ppm * 1e-6;
  return {static_cast<double>(air.out.frame_start) +
              static_cast<double>(hx::preamble_samples(0) + hx::kSyncSamples + hx::kHeaderSamples) / ratio,
          48000.0 / hx::mode_profile(mode).baud / ratio};
}

// The receive of one capture as the runtime's worker and recovery thread do
// it, against the payload sent (none: every frame delivered is wrong).
BenchTrialResult bench_receive(Hx48Mode mode, Hx48Fec fec, keldrin::test::Hx48ChannelOutput& air,
                               const std::vector<std::uint8_t>& payload) {
  const double start_cpu = bench_thread_cpu_seconds();
  if (g_bench_preemphasis_hz > 0.0) {
    // Block by block, as the hub's intake filters each block it reads.
    double previous = 0.0;
    for (std::size_t i = 0; i < air.samples.size(); i += 960) {
      const std::size_t n = std::min<std::size_t>(960, air.samples.size() - i);
      tandrel::desktop::rx_preemphasis_apply(air.samples.data() + i, n, 48000.0, g_bench_preemphasis_hz, previous);
    }
  }
  hx::Hx48Modem modem(bench_config(mode, fec));
  hx::Hx48FrameSync sync(0.45, 30, 0.45);
  bool ok = false;
  bool rec = false;
  BenchTrialResult stages;
  const auto matches = [&](const std::vector<std::uint8_t>& p) { return p == payload; };
  const auto run_jobs = [&] {
    while (auto job = sync.poll_recovery_job()) {
      // As the runtime's live recovery sets a 2400/F3 job up.
      job->phase_soft_enabled = job->mode == 6 && job->fec == 3;
      if (job->phase_soft_enabled) job->phase_soft_budget_ms = 2000;
      const double t0 = bench_thread_cpu_seconds();
      const auto r = hx::run_recovery_job(*job);
      BenchRecoveryCost c;
      c.cpu_ms = (bench_thread_cpu_seconds() - t0) * 1000.0;
      stages.recovery_cpu_s += c.cpu_ms / 1000.0;
      c.slope_ms = r.slope_stage_seconds * 1000.0;
      c.eq_ms = r.preamble_eq_seconds * 1000.0;
      c.phase_ms = r.phase_stage_seconds * 1000.0;
      c.run_ms = r.run_seconds * 1000.0;
      {
        const std::lock_guard lock(g_decode_times_mutex);
        g_recovery_costs.push_back(c);
      }
      stages.eq_fit = std::max(stages.eq_fit, r.preamble_eq_fit);
      stages.eq_phase_deadline = stages.eq_phase_deadline || r.equalized_phase_deadline_exhausted;
      if (r.recovered && !matches(r.payload)) ++stages.wrong;
      if (r.recovered && matches(r.payload)) {
        rec = true;
        if (r.snr.valid) stages.recovered_snr_db = r.snr.snr_db;
        stages.by_equaliser = r.preamble_eq_recovered;
        stages.by_phase = r.phase_recovered && !r.preamble_eq_recovered;
        stages.by_energy = !r.phase_recovered && !r.preamble_eq_recovered;
      }
    }
  };
  for (std::size_t i = 0; i < air.samples.size(); i += 960) {
    const std::size_t n = std::min<std::size_t>(960, air.samples.size() - i);
    modem.process_receive_audio({air.samples.data() + i, n, 48000, i});
    sync.push_audio(air.samples.data() + i, n, i);
    sync.service_scan();
    sync.service_headers();
    sync.service_body_scheduling();
    run_jobs();
    for (;;) {
      const double t0 = bench_thread_cpu_seconds();
      if (modem.service_receive_decode() == 0) break;
      const double ms = (bench_thread_cpu_seconds() - t0) * 1000.0;
      stages.decode_cpu_s += ms / 1000.0;
      {
        const std::lock_guard lock(g_decode_times_mutex);
        g_decode_times_ms.push_back(ms);
      }
      while (auto e = modem.poll_frame_event()) {
        if (e->kind != tandrel::FrameEvent::kFrame) continue;
        if (e->frame.length == payload.size() && !payload.empty() &&
            std::equal(payload.begin(), payload.end(), e->frame.bytes.begin())) {
          ok = true;
          if (e->metrics.snr_valid) stages.primary_snr_db = e->metrics.snr_db;
        } else {
          ++stages.wrong;
        }
      }
    }
  }
  // The end of the audio is a gap, as a restart of the receive stream is:
  // what is complete is scheduled without the half-second margin.
  sync.push_audio(nullptr, 0, air.samples.size() + 48000);
  run_jobs();
  const auto st = sync.stats();
  stages.primary = ok;
  stages.recovered = ok || rec;
  stages.candidates = st.candidates;
  stages.headers = st.headers_valid;
  stages.jobs = st.bodies_queued;
  stages.cpu_s = bench_thread_cpu_seconds() - start_cpu;
  return stages;
}

BenchTrialResult bench_trial(Hx48Mode mode, Hx48Fec fec, double snr_db, double tilt, std::uint64_t seed) {
  BenchAir on_air = bench_air(mode, fec, snr_db, tilt, seed);
  return bench_receive(mode, fec, on_air.out, on_air.payload);
}

struct BenchRates {
  double primary = 0.0;
  double with_recovery = 0.0;
  // Per trial: the synchroniser's candidates, valid headers and body jobs,
  // and the shares of the trials each recovery stage delivered.
  double candidates = 0.0;
  double headers = 0.0;
  double jobs = 0.0;
  double by_energy = 0.0;
  double by_equaliser = 0.0;
  double by_phase = 0.0;
  // Trials that delivered a frame not sent (a count, not a share).
  std::uint64_t wrong = 0;
};

// KELDRIN_BENCH_THREADS sets the number of trial threads on a larger machine.
int bench_threads() {
  const char* text = std::getenv("KELDRIN_BENCH_THREADS");
  return text != nullptr ? std::clamp(std::atoi(text), 1, 64) : kHx48BenchThreads;
}

BenchRates success_rate(Hx48Mode mode, Hx48Fec fec, double snr_db, double tilt, std::uint64_t seed_base,
                        double dcd_margin_db = 0.0, int trials = kHx48BenchTrials, double preemphasis_hz = 0.0,
                        bool noise = true) {
  std::atomic<int> next{0};
  std::atomic<int> good{0};
  std::atomic<int> good_rec{0};
  std::atomic<std::uint64_t> candidates{0}, headers{0}, jobs{0}, by_energy{0}, by_equaliser{0}, by_phase{0}, wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < bench_threads(); ++t) {
    pool.emplace_back([&] {
      g_bench_dcd_margin_db = dcd_margin_db;
      g_bench_preemphasis_hz = preemphasis_hz;
      g_bench_noise = noise;
      for (int i = next++; i < trials; i = next++) {
        const auto r = bench_trial(mode, fec, snr_db, tilt, seed_base + static_cast<std::uint64_t>(i));
        if (r.primary) ++good;
        if (r.recovered) ++good_rec;
        candidates += r.candidates;
        headers += r.headers;
        jobs += r.jobs;
        by_energy += r.by_energy ? 1 : 0;
        by_equaliser += r.by_equaliser ? 1 : 0;
        by_phase += r.by_phase ? 1 : 0;
        wrong += r.wrong;
      }
    });
  }
  for (auto& th : pool) th.join();
  const auto per_trial = [trials](std::uint64_t n) { return static_cast<double>(n) / trials; };
  return {per_trial(good.load()), per_trial(good_rec.load()), per_trial(candidates.load()),
          per_trial(headers.load()), per_trial(jobs.load()), per_trial(by_energy.load()),
          per_trial(by_equaliser.load()), per_trial(by_phase.load()), wrong.load()};
}

void BM_Hx48Sensitivity(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const double ref = reference_snr(mode, fec);
  BenchRates rates[2] = {};
  BenchRates tilted;
  BenchRates below;
  const std::uint64_t seed = 1000 * (mode * 4 + fec);
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      rates[k] = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + kHx48Offsets[k], 0.0, seed + 100 * k);
    }
    tilted = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + 2.0, 6.0, seed + 500);
    // How far below the reference background recovery still carries frames.
    below = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref - 2.0, 0.0, seed + 700);
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  state.counters["ref_snr_db"] = ref;
  state.counters["fsr_0"] = rates[0].primary;
  state.counters["fsr_p2"] = rates[1].primary;
  state.counters["fsr_p2_tilt6"] = tilted.primary;
  state.counters["fsr_0_rec"] = rates[0].with_recovery;
  state.counters["fsr_p2_rec"] = rates[1].with_recovery;
  state.counters["fsr_p2_tilt6_rec"] = tilted.with_recovery;
  state.counters["fsr_m2"] = below.primary;
  state.counters["fsr_m2_rec"] = below.with_recovery;
}
BENCHMARK(BM_Hx48Sensitivity)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The tilted row (same seeds, so the same audio) without and with the
// receive pre-emphasis at 150 Hz and at 210 Hz. The simulator adds its
// noise after the tilt, so the filter lifts the noise above the corner with
// the signal.
void BM_Hx48SensitivityTiltPre(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const double ref = reference_snr(mode, fec);
  const std::uint64_t seed = 1000 * (mode * 4 + fec) + 500;
  BenchRates plain, at150, at210;
  for (auto _ : state) {
    plain = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + 2.0, 6.0, seed);
    at150 = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + 2.0, 6.0, seed, 0.0, kHx48BenchTrials, 150.0);
    at210 = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + 2.0, 6.0, seed, 0.0, kHx48BenchTrials, 210.0);
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  state.counters["ref_snr_db"] = ref;
  state.counters["fsr_p2_tilt6"] = plain.primary;
  state.counters["fsr_p2_tilt6_rec"] = plain.with_recovery;
  state.counters["fsr_p2_tilt6_pre"] = at150.primary;
  state.counters["fsr_p2_tilt6_pre_rec"] = at150.with_recovery;
  state.counters["fsr_p2_tilt6_pre210"] = at210.primary;
  state.counters["fsr_p2_tilt6_pre210_rec"] = at210.with_recovery;
}
BENCHMARK(BM_Hx48SensitivityTiltPre)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Why the pre-emphasised row stays low, for the F0 profiles at 1800, 2000
// and 2200 b/s (same seeds as the tilted row). "weakest_tone_db" is where
// the tilt leaves the mode's highest tone against the flat channel at the
// same measured SNR (the noise comes after the tilt, so no receive filter
// can raise it); "fsr_tilt6_pre_clean" the tilted frames through the filter
// without noise (the filter's shape undoes the tilt); "fsr_p2_tilt6_lowdcd"
// and "fsr_p2_tilt6_pre_lowdcd" the row without and with the filter with the
// carrier detector opening 6 dB lower (the filter lowers the signal's share
// of the wide-band level the detector opens on); "fsr_p2_flat_pre" the
// filter on a flat channel; "wideband_snr_db" and "wideband_snr_pre_db" the
// frame against the noise over the whole band, as the carrier detector
// measures them, without and with the filter.
void BM_Hx48TiltPreReasons(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const unsigned fec = 0;
  const double ref = reference_snr(mode, fec);
  const std::uint64_t seed = 1000 * (mode * 4 + fec) + 500;
  BenchRates clean, lowdcd, lowdcdPre, flatPre;
  for (auto _ : state) {
    clean = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + 2.0, 6.0, seed, 0.0, kHx48BenchTrials, 150.0, false);
    lowdcd = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + 2.0, 6.0, seed, -6.0);
    lowdcdPre = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + 2.0, 6.0, seed, -6.0, kHx48BenchTrials, 150.0);
    flatPre = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + 2.0, 0.0, seed, 0.0, kHx48BenchTrials, 150.0);
  }
  // The frame's share of the wide-band level the carrier detector opens on
  // (three times the noise floor's), without and with the filter.
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> payload(kHx48BenchPayload);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  const auto frame = hx::detail::render_frame(payload, Hx48Mode(mode), Hx48Fec(fec), 0, 0.5f);
  keldrin::test::Hx48Channel ch;
  ch.snr_db = ref + 2.0;
  ch.tilt_db_per_octave = 6.0;
  ch.seed = seed;
  ch.noise = false;
  auto signal = keldrin::test::hx48_channel(frame, ch);
  ch.noise = true;
  const auto noisy = keldrin::test::hx48_channel(frame, ch);
  std::vector<float> noise(noisy.samples.size());
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = noisy.samples[i] - signal.samples[i];
  const auto power = [](const std::vector<float>& v, std::size_t from, std::size_t to) {
    double p = 0.0;
    for (std::size_t i = from; i < to; ++i) p += static_cast<double>(v[i]) * v[i];
    return p / static_cast<double>(std::max<std::size_t>(1, to - from));
  };
  const double plainDb = 10.0 * std::log10(power(signal.samples, signal.frame_start, signal.frame_end) /
                                           power(noise, 0, noise.size()));
  double before = 0.0;
  tandrel::desktop::rx_preemphasis_apply(signal.samples.data(), signal.samples.size(), 48000.0, 150.0, before);
  before = 0.0;
  tandrel::desktop::rx_preemphasis_apply(noise.data(), noise.size(), 48000.0, 150.0, before);
  const double preDb = 10.0 * std::log10(power(signal.samples, signal.frame_start, signal.frame_end) /
                                         power(noise, 0, noise.size()));
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  state.counters["wideband_snr_db"] = plainDb;
  state.counters["wideband_snr_pre_db"] = preDb;
  state.counters["weakest_tone_db"] = weakest_tone_db(Hx48Mode(mode), 6.0);
  state.counters["fsr_tilt6_pre_clean"] = clean.primary;
  state.counters["fsr_p2_tilt6_lowdcd"] = lowdcd.primary;
  state.counters["fsr_p2_tilt6_pre_lowdcd"] = lowdcdPre.primary;
  state.counters["fsr_p2_flat_pre"] = flatPre.primary;
}
BENCHMARK(BM_Hx48TiltPreReasons)->DenseRange(3, 5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same flat-channel points with the carrier detector opening 6 dB lower
// (1.5 times the noise floor instead of 3).
void BM_Hx48SensitivityLowDcd(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const double ref = reference_snr(mode, fec);
  BenchRates rates[2] = {};
  const std::uint64_t seed = 1000 * (mode * 4 + fec);
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      rates[k] = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref + kHx48Offsets[k], 0.0, seed + 100 * k, -6.0);
    }
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  state.counters["ref_snr_db"] = ref;
  state.counters["fsr_0"] = rates[0].primary;
  state.counters["fsr_p2"] = rates[1].primary;
}
BENCHMARK(BM_Hx48SensitivityLowDcd)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The sweep: every F0 and F3 profile from 9 dB below its table figure
// upwards in 1 dB steps, 30 trials a point, until both the primary decode and
// the frames delivered (primary or recovery) reach 90 %, or 4 dB above the
// figure (13 dB at least: the primary decode opens near 9 dB). The 50 % and
// 90 % points are interpolated between the steps; "delivered_need_db" is the
// delivered 90 % point against the figure (negative: it works below it). A
// point not reached reads as 99.
constexpr int kHx48SweepTrials = 30;

int sweep_trials() {
  const char* text = std::getenv("KELDRIN_HX48_SWEEP_TRIALS");
  return text != nullptr ? std::clamp(std::atoi(text), 1, 1000) : kHx48SweepTrials;
}

double crossing(const std::vector<double>& snr, const std::vector<double>& rate, double level) {
  for (std::size_t i = 0; i < snr.size(); ++i) {
    if (rate[i] < level) continue;
    if (i == 0) return snr[0];
    return snr[i - 1] + (level - rate[i - 1]) / (rate[i] - rate[i - 1]) * (snr[i] - snr[i - 1]);
  }
  return 99.0;
}

void BM_Hx48Sweep(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const double ref = reference_snr(mode, fec);
  std::vector<double> snr, primary, delivered;
  for (auto _ : state) {
    for (double at = std::floor(ref) - 9.0; at <= std::max(ref + 4.0, 13.0); at += 1.0) {
      const auto r = success_rate(Hx48Mode(mode), Hx48Fec(fec), at, 0.0, 50000 + 1000 * (mode * 4 + fec), 0.0,
                                  sweep_trials());
      snr.push_back(at);
      primary.push_back(r.primary);
      delivered.push_back(r.with_recovery);
      if (r.primary >= 0.9 && r.with_recovery >= 0.9) break;
    }
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  state.counters["ref_snr_db"] = ref;
  state.counters["primary_50_db"] = crossing(snr, primary, 0.5);
  state.counters["primary_90_db"] = crossing(snr, primary, 0.9);
  state.counters["delivered_50_db"] = crossing(snr, delivered, 0.5);
  state.counters["delivered_90_db"] = crossing(snr, delivered, 0.9);
  state.counters["delivered_need_db"] = crossing(snr, delivered, 0.9) - ref;
}
BENCHMARK(BM_Hx48Sweep)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 3}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The 50 % and 90 % points of one profile on one channel, primary decode and
// delivered. The sweep starts 4 dB below the profile's figure (3 dB under
// the tilt), steps down 2 dB at a time while the first point still delivers
// half the frames, then climbs in 1 dB steps until delivery reaches 90 %
// and in 2 dB steps on until the primary decode does, or the figure plus
// 14 dB is passed. Every point uses the same seeds, so the curves differ
// only by the SNR.
struct SweepPoints {
  double primary_50 = 99.0;
  double primary_90 = 99.0;
  double delivered_50 = 99.0;
  double delivered_90 = 99.0;
  // Wrong frames delivered over every trial of every point, and the trials.
  std::uint64_t wrong = 0;
  std::uint64_t trials = 0;
};

SweepPoints sweep_points(Hx48Mode mode, Hx48Fec fec, double tilt, std::uint64_t seed) {
  const double ref = reference_snr(static_cast<unsigned>(mode), static_cast<unsigned>(fec));
  const int trials = sweep_trials();
  std::vector<double> snr, primary, delivered;
  std::uint64_t wrong = 0;
  std::uint64_t runs = 0;
  const auto at = [&](double s) {
    const auto r = success_rate(mode, fec, s, tilt, seed, 0.0, trials);
    wrong += r.wrong;
    runs += static_cast<std::uint64_t>(trials);
    return std::pair{r.primary, r.with_recovery};
  };
  double from = std::floor(ref) - (tilt != 0.0 ? 3.0 : 4.0);
  auto first = at(from);
  for (int down = 0; down < 3 && first.second >= 0.5; ++down) {
    snr.insert(snr.begin(), from);
    primary.insert(primary.begin(), first.first);
    delivered.insert(delivered.begin(), first.second);
    from -= 2.0;
    first = at(from);
  }
  snr.insert(snr.begin(), from);
  primary.insert(primary.begin(), first.first);
  delivered.insert(delivered.begin(), first.second);
  for (double s = snr.back() + 1.0; s <= ref + 14.0 && (primary.back() < 0.9 || delivered.back() < 0.9);
       s += delivered.back() < 0.9 ? 1.0 : 2.0) {
    const auto r = at(s);
    snr.push_back(s);
    primary.push_back(r.first);
    delivered.push_back(r.second);
  }
  return {crossing(snr, primary, 0.5), crossing(snr, primary, 0.9), crossing(snr, delivered, 0.5),
          crossing(snr, delivered, 0.9), wrong, runs};
}

// Every profile, flat ("flat_*") and through 6 dB/octave of de-emphasis
// ("tilt6_*"); "tilt6_cost_db" is the delivered 90 % point's rise under the
// tilt, the goal being at most 2 dB.
// KELDRIN_HX48_SWEEP_SEED moves every seed of the sweep (new noise, clock
// and carrier errors each value); KELDRIN_HX48_SWEEP_TILT_ONLY=1 leaves the
// flat channel out (its points read 99), for the tilted table alone.
// KELDRIN_HX48_SWEEP_TILT gives the tilted channel another slope in dB per
// octave ("tilt_db_per_octave"; the "tilt6_*" counters then hold that
// channel's points), for what the advice assumes beyond 6.
std::uint64_t sweep_seed_shift() {
  const char* text = std::getenv("KELDRIN_HX48_SWEEP_SEED");
  return text != nullptr ? 1000000ull * std::strtoull(text, nullptr, 10) : 0;
}

double sweep_tilt() {
  const char* text = std::getenv("KELDRIN_HX48_SWEEP_TILT");
  const double tilt = text != nullptr ? std::strtod(text, nullptr) : 6.0;
  return std::isfinite(tilt) && tilt != 0.0 ? tilt : 6.0;
}

void BM_Hx48TiltSweep(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const char* tilt_only = std::getenv("KELDRIN_HX48_SWEEP_TILT_ONLY");
  const bool with_flat = tilt_only == nullptr || std::string(tilt_only) != "1";
  const std::uint64_t shift = sweep_seed_shift();
  SweepPoints flat, tilted;
  for (auto _ : state) {
    if (with_flat) flat = sweep_points(Hx48Mode(mode), Hx48Fec(fec), 0.0, shift + 50000 + 1000 * (mode * 4 + fec));
    tilted = sweep_points(Hx48Mode(mode), Hx48Fec(fec), sweep_tilt(), shift + 80000 + 1000 * (mode * 4 + fec));
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  state.counters["ref_snr_db"] = reference_snr(mode, fec);
  state.counters["trials"] = sweep_trials();
  state.counters["tilt_db_per_octave"] = sweep_tilt();
  state.counters["flat_primary_50_db"] = flat.primary_50;
  state.counters["flat_primary_90_db"] = flat.primary_90;
  state.counters["flat_delivered_50_db"] = flat.delivered_50;
  state.counters["flat_delivered_90_db"] = flat.delivered_90;
  state.counters["tilt6_primary_50_db"] = tilted.primary_50;
  state.counters["tilt6_primary_90_db"] = tilted.primary_90;
  state.counters["tilt6_delivered_50_db"] = tilted.delivered_50;
  state.counters["tilt6_delivered_90_db"] = tilted.delivered_90;
  state.counters["tilt6_cost_db"] = tilted.delivered_90 - flat.delivered_90;
  state.counters["flat_wrong_frames"] = static_cast<double>(flat.wrong);
  state.counters["flat_trials"] = static_cast<double>(flat.trials);
  state.counters["tilt6_wrong_frames"] = static_cast<double>(tilted.wrong);
  state.counters["tilt6_trials"] = static_cast<double>(tilted.trials);
  state.counters["weakest_tone_db"] = weakest_tone_db(Hx48Mode(mode), sweep_tilt());
  // What the tilt costs the ideal receiver, and the tilted 90 % point that
  // leaves from this flat one: "bound_cost_db" above 2 puts the goal out of
  // any receiver's reach in this cell.
  const IdealPoints ideal = ideal_points(Hx48Mode(mode), Hx48Fec(fec), sweep_tilt());
  state.counters["bound_cost_db"] = ideal.tilted_db - ideal.flat_db;
  state.counters["bound_tilt6_delivered_90_db"] = flat.delivered_90 + ideal.tilted_db - ideal.flat_db;
  // The same for a receiver that reads each symbol's bits apart, as this
  // waveform's code does (coded profiles only: an uncoded one has no rate).
  if (fec != 0) {
    const IdealPoints bitwise = bitwise_points(Hx48Mode(mode), Hx48Fec(fec), sweep_tilt());
    state.counters["bitwise_bound_cost_db"] = bitwise.tilted_db - bitwise.flat_db;
  }
}
BENCHMARK(BM_Hx48TiltSweep)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The ideal receiver's tilt cost alone, every profile, in a moment: the
// bound BM_Hx48TiltSweep adds to its flat 90 % point, and the weakest tone.
void BM_Hx48TiltBound(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  IdealPoints ideal, bitwise;
  for (auto _ : state) {
    ideal = ideal_points(Hx48Mode(mode), Hx48Fec(fec), 6.0);
    bitwise = bitwise_points(Hx48Mode(mode), Hx48Fec(fec), 6.0);
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  state.counters["ideal_flat_90_db"] = ideal.flat_db;
  state.counters["ideal_tilt6_90_db"] = ideal.tilted_db;
  state.counters["bound_cost_db"] = ideal.tilted_db - ideal.flat_db;
  // Read bit by bit (coded profiles only: an uncoded one has no rate).
  if (fec != 0) {
    state.counters["bitwise_flat_db"] = bitwise.flat_db;
    state.counters["bitwise_tilt6_db"] = bitwise.tilted_db;
    state.counters["bitwise_cost_db"] = bitwise.tilted_db - bitwise.flat_db;
  }
  state.counters["weakest_tone_db"] = weakest_tone_db(Hx48Mode(mode), 6.0);
}
BENCHMARK(BM_Hx48TiltBound)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})->Iterations(1);

// Runs `each` for the trials numbered 0 to `trials` - 1 on the bench's
// trial threads, each trial once.
template <typename Each>
void for_each_trial(int trials, Each each) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < bench_threads(); ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < trials; i = next++) each(i);
    });
  }
  for (auto& th : pool) th.join();
}

// The share of `trials` trials (numbered from 0) for which `trial` holds,
// run on the bench's trial threads.
template <typename Trial>
double share_of_trials(int trials, Trial trial) {
  std::atomic<int> good{0};
  for_each_trial(trials, [&](int i) { good += trial(static_cast<std::uint64_t>(i)) ? 1 : 0; });
  return static_cast<double>(good.load()) / trials;
}

// A reading's 90 % points flat and through 6 dB/octave, with the tilted
// sweep's seeds, as "<name>_flat_90_db", "<name>_tilt6_90_db" and
// "<name>_cost_db".
template <typename Point>
void bench_tilt_points(benchmark::State& state, const std::string& name, Point point_90) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  double flat = 99.0, tilted = 99.0;
  for (auto _ : state) {
    flat = point_90(Hx48Mode(mode), Hx48Fec(fec), 0.0, 50000 + 1000 * (mode * 4 + fec));
    tilted = point_90(Hx48Mode(mode), Hx48Fec(fec), 6.0, 80000 + 1000 * (mode * 4 + fec));
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  state.counters[name + "_flat_90_db"] = flat;
  state.counters[name + "_tilt6_90_db"] = tilted;
  state.counters[name + "_cost_db"] = tilted - flat;
}

// The tilt's cost with nothing left to estimate: a receiver told each
// frame's body start, clock and carrier errors, and each tone's response
// (level, leakage, noise) measured on the symbols actually sent, reading the
// body once (raw, and through the matching slope branch) with the energy
// decoder's soft pairs and Viterbi. Unlike the capacity bound it pays what
// the K=7 code and the bit-wise reading of each symbol's two bits pay; what
// it costs is the waveform's, not the estimation's (the receiver itself,
// with its many timing and slope tries checked by the CRC and the phase
// decoders, can land a little below it). Same frames as BM_Hx48TiltSweep's
// trials (KELDRIN_HX48_SWEEP_TRIALS a point), the SNR climbing from 6 dB
// under the profile's figure in 0.5 dB steps.
bool genie_trial(Hx48Mode mode, Hx48Fec fec, double snr_db, double tilt, std::uint64_t seed) {
  const BenchAir air = bench_air(mode, fec, snr_db, tilt, seed);
  const std::vector<std::uint8_t> body = hx::detail::body_bytes(air.payload);
  const std::size_t bits = 8 * body.size();
  const std::size_t sent = hx::detail::transmitted_bits(bits, fec);
  const auto symbols = hx::detail::body_symbols(body, fec);
  const auto& row = hx::mode_profile(mode);
  const BodyTiming timing = body_timing(air, mode);
  const double start = timing.start;
  const double sps = timing.sps;
  // The audio as received and, through a tilt, through the receiver's
  // matching slope branch too (it evens out the strong tones' spill into
  // the weak ones' windows); on each the body start the tones fit best
  // within the branch filter's delay.
  std::vector<std::vector<float>> branches{air.out.samples};
  if (tilt != 0.0) branches.push_back(hx::detail::apply_fir(air.out.samples.data(), air.out.samples.size(), tilt));
  for (const auto& audio : branches) {
    const auto energies_at = [&](int shift) {
      std::vector<std::array<double, 4>> e;
      for (std::size_t u = 0; u < symbols.size(); ++u) {
        const double a = start + shift + static_cast<double>(u) * sps;
        e.push_back(hx::detail::fitted_tone_energies(audio.data(), audio.size(), std::lround(a), std::lround(a + sps),
                                                     row.tones, air.channel.carrier_offset_hz));
      }
      return e;
    };
    std::vector<std::array<double, 4>> energies;
    double best = -1.0;
    for (int shift = -12; shift <= 12; shift += 2) {
      auto e = energies_at(shift);
      double purity = 0.0;
      for (std::size_t u = 0; u < e.size(); ++u) purity += e[u][symbols[u]] / (e[u][0] + e[u][1] + e[u][2] + e[u][3] + 1e-18);
      if (purity > best) {
        best = purity;
        energies = std::move(e);
      }
    }
    const auto response = hx::detail::measure_tone_response(energies, symbols);
    if (!response.valid) continue;
    std::vector<double> soft;
    for (const auto& e : energies) {
      const auto pair = hx::detail::response_soft_pair(e, response);
      soft.insert(soft.end(), pair.begin(), pair.end());
    }
    soft.resize(std::min(soft.size(), sent));
    if (hx::detail::pack_bits(hx::detail::soft_to_body_bits(soft, fec, bits), body.size()) == body) return true;
  }
  return false;
}

double genie_90(Hx48Mode mode, Hx48Fec fec, double tilt, std::uint64_t seed) {
  const int trials = sweep_trials();
  const double ref = reference_snr(static_cast<unsigned>(mode), static_cast<unsigned>(fec));
  std::vector<double> snr, rate;
  for (double at = std::floor(ref) - 6.0; at <= ref + 14.0; at += 0.5) {
    snr.push_back(at);
    rate.push_back(share_of_trials(trials, [&](std::uint64_t i) { return genie_trial(mode, fec, at, tilt, seed + i); }));
    if (rate.back() >= 0.9) break;
  }
  return crossing(snr, rate, 0.9);
}

void BM_Hx48TiltGenie(benchmark::State& state) { bench_tilt_points(state, "genie", genie_90); }
BENCHMARK(BM_Hx48TiltGenie)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The waveform's own reading with nothing left to the receiver: each body
// symbol sent as one of four independent tone bins, tone k at Es/N0
// tone_es(k) (the model of the bounds above: white noise after the tilt,
// orthogonal tones, no timing, carrier or leakage), each symbol's two bits
// read apart with their exact log-likelihood ratios for the levels known,
// then this waveform's own de-interleaving, de-puncturing and Viterbi (hard
// decisions for F0) on 64-byte frames. Its 90 % point, flat and through
// 6 dB/octave ("code_flat_90_db", "code_tilt6_90_db", "code_cost_db"), is
// what the tone plan, the Gray pairs, the code and the frame length cost
// under the tilt; a receiver's cost well above it is the receiver's loss.
// KELDRIN_HX48_CODE_TRIALS frames a point (1000 unless set), the same frames
// at every SNR, so the bisection sees a function that rises in steps.
int code_trials() {
  const char* text = std::getenv("KELDRIN_HX48_CODE_TRIALS");
  return text != nullptr ? std::clamp(std::atoi(text), 10, 100000) : 1000;
}

// ln I0(x), quick: the series to x = 8, beyond it the asymptotic form with
// its next term (under 0.1 % of I0 there); a frame needs some 2,000 of them.
double code_log_i0(double x) {
  if (x > 8.0) return x - 0.5 * std::log(2.0 * 3.141592653589793 * x) + std::log1p(1.0 / (8.0 * x) + 9.0 / (128.0 * x * x));
  const double q = x * x / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 40 && term > sum * 1e-16; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return std::log(sum);
}

bool code_trial(Hx48Mode mode, Hx48Fec fec, double snr_db, double tilt, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> payload(kHx48BenchPayload);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  const std::vector<std::uint8_t> body = hx::detail::body_bytes(payload);
  const std::size_t bits = 8 * body.size();
  const std::size_t sent = hx::detail::transmitted_bits(bits, fec);
  const auto symbols = hx::detail::body_symbols(body, fec);
  const auto es = tone_es(mode, tilt, snr_db);
  std::normal_distribution<double> n(0.0, std::sqrt(0.5));
  std::vector<double> soft;
  soft.reserve(2 * symbols.size());
  for (const std::uint8_t k : symbols) {
    std::array<double, 4> l{};
    for (std::size_t j = 0; j < 4; ++j) {
      const double re = n(rng) + (j == k ? std::sqrt(es[j]) : 0.0);
      const double im = n(rng);
      l[j] = -es[j] + code_log_i0(2.0 * std::sqrt(es[j] * (re * re + im * im)));
    }
    const auto log_add = [](double a, double b) { return std::max(a, b) + std::log1p(std::exp(-std::abs(a - b))); };
    // Positive favours bit 0, as the decoder's soft pairs do (tones 0 and 1
    // carry a first bit 0, tones 0 and 3 a second bit 0).
    soft.push_back(log_add(l[0], l[1]) - log_add(l[2], l[3]));
    soft.push_back(log_add(l[0], l[3]) - log_add(l[1], l[2]));
  }
  soft.resize(std::min(soft.size(), sent));
  return hx::detail::pack_bits(hx::detail::soft_to_body_bits(soft, fec, bits), body.size()) == body;
}

double code_90(Hx48Mode mode, Hx48Fec fec, double tilt, std::uint64_t seed) {
  const int trials = code_trials();
  const auto share = [&](double snr) {
    return share_of_trials(trials, [&](std::uint64_t i) { return code_trial(mode, fec, snr, tilt, seed + i); });
  };
  // Every 90 % point lies between these; 12 halvings leave under 0.01 dB.
  return bound_snr(share, 0.9, -10.0, 30.0, 12);
}

void BM_Hx48TiltCode(benchmark::State& state) { bench_tilt_points(state, "code", code_90); }
BENCHMARK(BM_Hx48TiltCode)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// What a coherent receiver would pay for the tilt on an uncoded profile,
// told everything: the body's start, the clock and carrier errors, the
// carrier phase at each symbol's start and the channel's true response.
// The SNR is the simulator's: the tilted frame's own mean power (preamble
// to body, after the tilt) against the noise in 3 kHz, white in 300..3300
// Hz; the tilt moves power between the tones, not in or out of the frame.
//
// "mfb": the matched-filter bound, each body symbol read alone with its
// phase at its start known and nothing taken from its neighbours: the
// four candidate symbols through the tilt (the filter's spill kept), the
// pairwise distances between them, and a symbol error of the sum of the
// pairwise errors (union bound), averaged over the start phase; noise white
// at its in-band density everywhere, so no frequency comes free of it.
// "sequence": the same for a receiver that reads the whole body as one
// sequence of continuous phase (as the phase decoders do): the error
// events of two and three symbols whose phases meet again at their end
// (at 1200 b/s, whose tones differ by whole cycles a symbol, every single
// symbol), the union bound over them. 90 % of frames: no error event in
// 90 % of bodies.
constexpr double kCoherentRate = 48000.0;

// Symbols `tones` of continuous phase from `phase`, `length` samples each,
// amplitude 0.5, alone on the air, through `tilt`: every sample they leave,
// the filter's spill too.
std::vector<double> lone_symbols(const std::array<double, 4>& tones, std::span<const int> sent, double phase,
                                 std::size_t length, double tilt) {
  constexpr std::size_t kPad = 600;  // beyond the simulator's filter
  std::vector<float> frame(sent.size() * length + 2 * kPad, 0.0f);
  for (std::size_t u = 0; u < sent.size(); ++u) {
    for (std::size_t i = 0; i < length; ++i) {
      frame[kPad + u * length + i] = static_cast<float>(0.5 * std::cos(phase));
      phase += 2.0 * 3.141592653589793 * tones[static_cast<std::size_t>(sent[u])] / kCoherentRate;
    }
  }
  keldrin::test::Hx48Channel ch;
  ch.tilt_db_per_octave = tilt;
  ch.noise = false;
  ch.lead_samples = 0;
  ch.trail_samples = 0;
  const auto out = keldrin::test::hx48_channel(frame, ch);
  return {out.samples.begin(), out.samples.end()};
}

// The mean power of a whole frame through `tilt`, as the simulator measures
// it for its SNR.
double tilted_frame_power(Hx48Mode mode, double tilt) {
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> payload(kHx48BenchPayload);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  keldrin::test::Hx48Channel ch;
  ch.tilt_db_per_octave = tilt;
  ch.noise = false;
  return keldrin::test::hx48_channel(hx::detail::render_frame(payload, mode, Hx48Fec::F0, 0, 0.5f), ch).signal_power;
}

double coherent_q(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

// The squared distances, through `tilt`, between each string of `n`
// symbols sent and its rivals, per start phase (the strings weighed alike).
// With `memory` (n = 3) a rival differs from the string in its first
// symbol and again two or three symbols on, and the same after, its phase
// meeting the string's there (the phase a symbol of tone k turns is k
// spacings a baud, so where the tone numbers add up alike); without, every
// other single symbol is a rival (n = 1).
struct CoherentRivals {
  double weight = 0.0;
  std::vector<double> d2;
};

std::vector<CoherentRivals> coherent_rivals(Hx48Mode mode, double tilt, int n, bool memory) {
  const auto& row = hx::mode_profile(mode);
  const auto length = static_cast<std::size_t>(std::lround(kCoherentRate / row.baud));
  constexpr int kPhases = 16;
  int strings = 1;
  for (int k = 0; k < n; ++k) strings *= 4;
  const auto digits = [n](int v) {
    std::vector<int> d(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k, v /= 4) d[static_cast<std::size_t>(k)] = v % 4;
    return d;
  };
  const auto rival = [&](const std::vector<int>& a, const std::vector<int>& b) {
    if (!memory) return a != b;
    if (a[0] == b[0]) return false;
    for (std::size_t last = 1; last < a.size(); ++last) {
      int sum = 0;
      for (std::size_t k = 0; k <= last; ++k) sum += a[k] - b[k];
      bool same_after = true;
      for (std::size_t k = last + 1; k < a.size(); ++k) same_after = same_after && a[k] == b[k];
      if (a[last] != b[last] && sum == 0 && same_after) return true;
    }
    return false;
  };
  std::vector<CoherentRivals> out;
  for (int p = 0; p < kPhases; ++p) {
    std::vector<std::vector<double>> wave(static_cast<std::size_t>(strings));
    for (int v = 0; v < strings; ++v)
      wave[static_cast<std::size_t>(v)] = lone_symbols(row.tones, digits(v), 2.0 * 3.141592653589793 * p / kPhases, length, tilt);
    for (int a = 0; a < strings; ++a) {
      CoherentRivals r;
      r.weight = 1.0 / (strings * kPhases);
      for (int b = 0; b < strings; ++b) {
        if (!rival(digits(a), digits(b))) continue;
        double d2 = 0.0;
        const auto& x = wave[static_cast<std::size_t>(a)];
        const auto& y = wave[static_cast<std::size_t>(b)];
        for (std::size_t i = 0; i < x.size(); ++i) d2 += (x[i] - y[i]) * (x[i] - y[i]);
        r.d2.push_back(d2);
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The 90 % point of a body of the bench's length under those rivals, an
// error event starting at each symbol with the chance the sum of its
// rivals' pairwise errors gives (union bound: at most what a receiver
// that knows the phase and the channel pays), or its nearest rival's
// alone (`nearest`: at least, the genie telling the receiver which two
// strings to choose between).
double coherent_bound_90(Hx48Mode mode, double tilt, const std::vector<CoherentRivals>& rivals, bool nearest) {
  const double power = tilted_frame_power(mode, tilt);
  const double symbols = static_cast<double>(hx::detail::transmitted_bits(8 * (kHx48BenchPayload + 4), Hx48Fec::F0)) / 2.0;
  const auto whole = [&](double snr_db) {
    // In-band noise of sigma^2 a sample is, over the whole 24 kHz, white
    // noise of 8 sigma^2 a sample.
    const double sigma_w = std::sqrt(8.0 * power / std::pow(10.0, snr_db / 10.0));
    double e = 0.0;
    for (const auto& r : rivals) {
      double er = 0.0;
      if (r.d2.empty()) {
        // No rival meets this string within three symbols (one of the
        // lowest tones alone, say): its events are longer, and farther.
      } else if (nearest) {
        er = coherent_q(std::sqrt(*std::min_element(r.d2.begin(), r.d2.end())) / (2.0 * sigma_w));
      } else {
        for (const double d2 : r.d2) er += coherent_q(std::sqrt(d2) / (2.0 * sigma_w));
      }
      e += r.weight * std::min(1.0, er);
    }
    return std::pow(1.0 - e, symbols);
  };
  return bound_snr(whole, 0.9);
}

// Flat and tilted 90 % points: the symbol read alone (union), then the
// sequence's union and nearest-rival points.
struct CoherentBounds {
  std::array<double, 2> mfb{}, sequence_union{}, sequence_nearest{};
};

CoherentBounds coherent_bounds(Hx48Mode mode) {
  CoherentBounds b;
  for (int t = 0; t < 2; ++t) {
    const double tilt = 6.0 * t;
    const auto alone = coherent_rivals(mode, tilt, 1, false);
    b.mfb[static_cast<std::size_t>(t)] = coherent_bound_90(mode, tilt, alone, false);
    // Tones a whole number of cycles apart a symbol leave the phase alike
    // whatever was sent: each symbol is its own event.
    const auto seq = mode == Hx48Mode::b1200 ? alone : coherent_rivals(mode, tilt, 3, true);
    b.sequence_union[static_cast<std::size_t>(t)] = coherent_bound_90(mode, tilt, seq, false);
    b.sequence_nearest[static_cast<std::size_t>(t)] = coherent_bound_90(mode, tilt, seq, true);
  }
  return b;
}

void coherent_bound_counters(benchmark::State& state, const CoherentBounds& b) {
  const auto put = [&](const std::string& name, const std::array<double, 2>& p) {
    state.counters[name + "_flat_90_db"] = p[0];
    state.counters[name + "_tilt6_90_db"] = p[1];
    state.counters[name + "_cost_db"] = p[1] - p[0];
  };
  put("mfb", b.mfb);
  put("seq_union", b.sequence_union);
  put("seq_nearest", b.sequence_nearest);
}

// The share of the same frames a reading delivers, read on real frames of
// the simulator (its clock, carrier errors and noise, BM_Hx48TiltSweep's
// seeds), three readings of each:
// "raw": coherent symbol decisions on the audio as received, against each
//   tone at the level the true channel gives it (the matched filter of a
//   symbol, the spill of its neighbours left in);
// "mmse_energy": an ideal linear MMSE equaliser on the true channel (taps
//   from the channel's own response and the true noise level, the signal
//   taken white over the tones +- one baud within the radio's passband; no
//   training error), then the decoder's own symbol decisions: each
//   window's fitted tone energies, its soft pairs, their signs;
// "mmse_coherent": the same equaliser, then coherent decisions at the
//   level it leaves each tone.
// The two readings by symbol decisions ("raw", "mmse_coherent") are for the
// uncoded profiles only: a coded body is read through its code.
// The body's own phase decoder (the phase-soft one at 1400 to 2200 b/s,
// the phase trellis at 2400; none at 1200) told the body start and the
// carrier offset, with recovery's tries and no deadline, and through the
// code's soft decoding on a coded body, on:
// "phase_raw": the audio as received;
// "phase_mmse": the ideal equaliser's output;
// "phase_trained": the output of recovery's own preamble equaliser (256
//   taps), trained at the frame's true start and offset: what its
//   training error costs against the ideal one.
constexpr int kCoherentReadings = 6;
constexpr std::array<const char*, kCoherentReadings> kCoherentReadingNames{
    "raw", "mmse_energy", "mmse_coherent", "phase_raw", "phase_mmse", "phase_trained"};
// Recovery's tries of the phase-soft decoder on equalised audio.
constexpr std::uint32_t kCoherentPhaseTries = 38;

bool coherent_phase_decode(const std::vector<float>& audio, const hx::detail::Header& header, const tandrel::hx48::Acq& acq,
                           const std::vector<std::uint8_t>& body) {
  const auto p = hx::detail::phase_body_applicable(header)
                     ? hx::detail::decode_hx2400_f0_phase(audio.data(), audio.size(), header, acq, nullptr)
                     : hx::detail::decode_phase_soft_body(audio.data(), audio.size(), header, acq, kCoherentPhaseTries,
                                                          nullptr);
  return p.status == hx::detail::PhaseBodyStatus::decoded && p.bytes == body;
}

double fir_gain_at(const std::vector<double>& h, double hz) {
  const long half = static_cast<long>(h.size() / 2);
  double s = 0.0;
  for (long k = 0; k < static_cast<long>(h.size()); ++k)
    s += h[static_cast<std::size_t>(k)] * std::cos(2.0 * 3.141592653589793 * hz * static_cast<double>(k - half) / kCoherentRate);
  return s;
}

// Over the body: the SNR of the ideal equaliser's output, of recovery's
// trained one (at the true start and offset) and of the audio as received,
// each against the frame sent without tilt or noise at its best gain, dB.
struct CoherentOutputSnr {
  double ideal_db = 0.0;
  double trained_db = 0.0;
  double raw_db = 0.0;
};

double body_output_snr_db(const std::vector<float>& out, const std::vector<float>& sent, long a, long b) {
  double os = 0.0, ss = 0.0;
  for (long n = a; n < b; ++n) {
    os += static_cast<double>(out[static_cast<std::size_t>(n)]) * sent[static_cast<std::size_t>(n)];
    ss += static_cast<double>(sent[static_cast<std::size_t>(n)]) * sent[static_cast<std::size_t>(n)];
  }
  const double g = os / ss;
  double err = 0.0;
  for (long n = a; n < b; ++n) {
    const double e = out[static_cast<std::size_t>(n)] - g * sent[static_cast<std::size_t>(n)];
    err += e * e;
  }
  return 10.0 * std::log10(g * g * ss / err);
}

// Whether the mode and code have reading `k`: symbol decisions for an
// uncoded body only, a phase decoder at 1400 b/s and up.
bool coherent_reading_applies(Hx48Mode mode, Hx48Fec fec, int k) {
  if (k == 0 || k == 2) return fec == Hx48Fec::F0;
  if (k >= 3) return mode != Hx48Mode::b1200;
  return true;
}

std::array<bool, kCoherentReadings> coherent_trial(Hx48Mode mode, Hx48Fec fec, double snr_db, double tilt,
                                                   std::uint64_t seed, CoherentOutputSnr* output_snr = nullptr) {
  const BenchAir air = bench_air(mode, fec, snr_db, tilt, seed);
  const std::vector<std::uint8_t> body = hx::detail::body_bytes(air.payload);
  const std::size_t bits = 8 * body.size();
  const auto symbols = hx::detail::body_symbols(body, fec);
  const bool decisions = fec == Hx48Fec::F0;
  const auto& row = hx::mode_profile(mode);
  const double offset = air.channel.carrier_offset_hz;
  // The sender's clock runs 1 + ppm fast: its tones sound that much higher.
  const double ratio = 1.0 + air.channel.clock_ppm * 1e-6;
  const BodyTiming timing = body_timing(air, mode);
  const double sps = timing.sps;
  const double start = timing.start;
  std::array<double, 4> hz{};
  std::array<double, 4> w{};
  for (std::size_t k = 0; k < 4; ++k) {
    hz[k] = row.tones[k] * ratio + offset;
    w[k] = 2.0 * 3.141592653589793 * hz[k] / kCoherentRate;
  }
  // The same frame without noise or tilt: each symbol's carrier phase.
  keldrin::test::Hx48Channel clean_ch = air.channel;
  clean_ch.noise = false;
  clean_ch.tilt_db_per_octave = 0.0;
  const auto clean =
      keldrin::test::hx48_channel(hx::detail::render_frame(air.payload, mode, fec, 0, 0.5f), clean_ch).samples;

  // The equaliser, over the body and a filter's length either side.
  // The noise in 3 kHz (full-band noise carries 8 times that).
  const double noise_density = air.out.noise_sigma * air.out.noise_sigma /
                               (air.channel.full_band_noise ? 8.0 : 1.0) / 3000.0;
  const double lo = std::max(300.0, row.tones[0] - row.baud), hi = std::min(3300.0, row.tones[3] + row.baud);
  const double signal_density = 0.125 / (hi - lo);
  const auto mmse = keldrin::test::hx48_linear_phase_fir([&](double f) {
    if (f < lo || f > hi) return 0.0;
    const double g = keldrin::test::hx48_tilt_gain(f, tilt);
    return g * signal_density / (g * g * signal_density + noise_density);
  });
  const long first = std::max(0L, std::lround(start) - 600);
  const long last = std::min(static_cast<long>(air.out.samples.size()),
                             std::lround(start + static_cast<double>(symbols.size()) * sps) + 600);
  std::vector<float> eq(air.out.samples.size(), 0.0f);
  const long half = static_cast<long>(mmse.size() / 2);
  for (long n = first; n < last; ++n) {
    double s = 0.0;
    for (long k = 0; k < static_cast<long>(mmse.size()); ++k) {
      const long i = n + half - k;
      if (i >= 0 && i < static_cast<long>(air.out.samples.size()))
        s += mmse[static_cast<std::size_t>(k)] * air.out.samples[static_cast<std::size_t>(i)];
    }
    eq[static_cast<std::size_t>(n)] = static_cast<float>(s);
  }
  std::array<double, 4> raw_level{}, eq_level{};
  for (std::size_t k = 0; k < 4; ++k) {
    raw_level[k] = 0.5 * keldrin::test::hx48_tilt_gain(hz[k], tilt);
    eq_level[k] = raw_level[k] * fir_gain_at(mmse, hz[k]);
  }

  std::array<bool, kCoherentReadings> right{decisions, true, decisions, false, false, false};
  std::vector<std::array<double, 4>> energies;
  for (std::size_t u = 0; u < symbols.size(); ++u) {
    const long a = std::lround(start + static_cast<double>(u) * sps);
    const long b = std::lround(start + static_cast<double>(u + 1) * sps);
    energies.push_back(hx::detail::fitted_tone_energies(eq.data(), eq.size(), a, b, row.tones, offset));
    if (!decisions) continue;
    // The sent tone's phase at the window's start, fitted to the clean copy
    // (a least-squares sine and cosine: a window may hold under a cycle).
    const double ws = w[symbols[u]];
    double cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
    for (long n = a; n < b; ++n) {
      const double c = std::cos(ws * static_cast<double>(n - a)), s = std::sin(ws * static_cast<double>(n - a));
      const double y = clean[static_cast<std::size_t>(n)];
      cc += c * c;
      ss += s * s;
      cs += c * s;
      yc += y * c;
      ys += y * s;
    }
    const double det = cc * ss - cs * cs;
    const double alpha = (yc * ss - ys * cs) / det, beta = (ys * cc - yc * cs) / det;
    const double phase = std::atan2(-beta, alpha);
    const auto decide = [&](const std::vector<float>& audio, const std::array<double, 4>& level) {
      std::size_t best = 0;
      double best_score = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < 4; ++k) {
        double score = 0.0;
        for (long n = a; n < b; ++n) {
          const double r = level[k] * std::cos(phase + w[k] * static_cast<double>(n - a));
          score += static_cast<double>(audio[static_cast<std::size_t>(n)]) * r - 0.5 * r * r;
        }
        if (score > best_score) {
          best_score = score;
          best = k;
        }
      }
      return best;
    };
    if (decide(air.out.samples, raw_level) != symbols[u]) right[0] = false;
    if (decide(eq, eq_level) != symbols[u]) right[2] = false;
  }
  auto soft = hx::detail::body_soft_pairs(energies);
  soft.resize(std::min(soft.size(), hx::detail::transmitted_bits(bits, fec)));
  right[1] = hx::detail::pack_bits(hx::detail::soft_to_body_bits(soft, fec, bits), body.size()) == body;

  // The header and acquisition the synchroniser would give at the truth, in
  // the sender's samples as recovery counts them.
  hx::detail::Header header;
  header.valid = true;
  header.mode = mode;
  header.fec = fec;
  header.length = static_cast<std::uint16_t>(body.size());
  header.body_start = static_cast<double>(air.out.frame_start + hx::preamble_samples(0) + hx::kSyncSamples + hx::kHeaderSamples);
  tandrel::hx48::Acq acq;
  acq.found = true;
  acq.start = static_cast<double>(air.out.frame_start);
  acq.frequency_offset_hz = offset;
  acq.score = 1.0;
  const bool phase = hx::detail::phase_body_applicable(header) || hx::detail::phase_soft_body_applicable(header);
  if (!phase && output_snr == nullptr) return right;
  const auto trained = hx::detail::train_preamble_equalizer(air.out.samples.data(), air.out.samples.size(),
                                                            tandrel::Hx48AcquisitionProfile::normal,
                                                            air.out.frame_start, 256, offset);
  const auto trained_out = hx::detail::apply_preamble_equalizer(air.out.samples.data(), air.out.samples.size(), trained);
  if (phase) {
    right[3] = coherent_phase_decode(air.out.samples, header, acq, body);
    right[4] = coherent_phase_decode(eq, header, acq, body);
    right[5] = trained.valid && coherent_phase_decode(trained_out, header, acq, body);
  }
  if (output_snr != nullptr) {
    const long a = std::lround(start);
    const long b = std::lround(start + static_cast<double>(symbols.size()) * sps);
    output_snr->ideal_db = body_output_snr_db(eq, clean, a, b);
    output_snr->trained_db = body_output_snr_db(trained_out, clean, a, b);
    output_snr->raw_db = body_output_snr_db(air.out.samples, clean, a, b);
  }
  return right;
}

// Each reading's 90 % point on the frames of `seed` on (99 where the mode
// has no such reading): from 6 dB under the profile's figure, 2 dB lower
// at a time (at most four times) while any reading still delivers half the
// frames there, then up in 0.5 dB steps until every reading delivers 90 %,
// and 0.5 dB steps within a step down where a reading's point lies.
std::array<double, kCoherentReadings> coherent_90(Hx48Mode mode, Hx48Fec fec, double tilt, std::uint64_t seed) {
  const int trials = sweep_trials();
  const double ref = reference_snr(static_cast<unsigned>(mode), static_cast<unsigned>(fec));
  const auto shares = [&](double at) {
    std::array<std::atomic<int>, kCoherentReadings> good{};
    for_each_trial(trials, [&](int i) {
      const auto r = coherent_trial(mode, fec, at, tilt, seed + static_cast<std::uint64_t>(i));
      for (int k = 0; k < kCoherentReadings; ++k) good[static_cast<std::size_t>(k)] += r[static_cast<std::size_t>(k)] ? 1 : 0;
    });
    std::array<double, kCoherentReadings> out{};
    for (int k = 0; k < kCoherentReadings; ++k)
      out[static_cast<std::size_t>(k)] = static_cast<double>(good[static_cast<std::size_t>(k)].load()) / trials;
    return out;
  };
  const auto any_at_least = [&](const std::array<double, kCoherentReadings>& r, double level) {
    bool any = false;
    for (int k = 0; k < kCoherentReadings; ++k)
      any = any || (coherent_reading_applies(mode, fec, k) && r[static_cast<std::size_t>(k)] >= level);
    return any;
  };
  std::vector<double> snr;
  std::array<std::vector<double>, kCoherentReadings> rate;
  // Keeps the points in order of SNR.
  const auto put = [&](double at, const std::array<double, kCoherentReadings>& r) {
    const auto i = std::lower_bound(snr.begin(), snr.end(), at) - snr.begin();
    snr.insert(snr.begin() + i, at);
    for (int k = 0; k < kCoherentReadings; ++k) {
      auto& v = rate[static_cast<std::size_t>(k)];
      v.insert(v.begin() + i, r[static_cast<std::size_t>(k)]);
    }
  };
  double from = std::floor(ref) - 6.0;
  put(from, shares(from));
  const auto lowest = [&] {
    std::array<double, kCoherentReadings> first{};
    for (int k = 0; k < kCoherentReadings; ++k) first[static_cast<std::size_t>(k)] = rate[static_cast<std::size_t>(k)].front();
    return first;
  };
  for (int down = 0; down < 4 && any_at_least(lowest(), 0.5); ++down) {
    from -= 2.0;
    put(from, shares(from));
  }
  for (double at = snr.back() + 0.5; at <= ref + 14.0; at += 0.5) {
    bool all = true;
    for (int k = 0; k < kCoherentReadings; ++k)
      all = all && (!coherent_reading_applies(mode, fec, k) || rate[static_cast<std::size_t>(k)].back() >= 0.9);
    if (all) break;
    put(at, shares(at));
  }
  // A reading that first reaches 90 % across one of the 2 dB steps down
  // has that step filled in 0.5 dB ones, so that its point is not read off
  // a line over 2 dB.
  std::vector<std::pair<double, double>> gaps;
  for (int k = 0; k < kCoherentReadings; ++k) {
    if (!coherent_reading_applies(mode, fec, k)) continue;
    const auto& v = rate[static_cast<std::size_t>(k)];
    const auto i = static_cast<std::size_t>(std::find_if(v.begin(), v.end(), [](double r) { return r >= 0.9; }) - v.begin());
    if (i == 0 || i == v.size() || snr[i] - snr[i - 1] <= 0.75) continue;
    const std::pair<double, double> gap{snr[i - 1], snr[i]};
    if (std::find(gaps.begin(), gaps.end(), gap) == gaps.end()) gaps.push_back(gap);
  }
  for (const auto& gap : gaps)
    for (double at = gap.first + 0.5; at < gap.second - 0.25; at += 0.5) put(at, shares(at));
  std::array<double, kCoherentReadings> points{};
  for (int k = 0; k < kCoherentReadings; ++k) points[static_cast<std::size_t>(k)] = crossing(snr, rate[static_cast<std::size_t>(k)], 0.9);
  return points;
}

// Every profile: "<reading>_flat_90_db", "<reading>_tilt6_90_db" and
// "<reading>_cost_db" for each reading the profile has, and for the
// uncoded ones the bounds. A cost above 2 dB for "mfb" puts the goal out
// of a coherent receiver's reach at that rate; "mmse_energy" against the
// sweep's own cost shows what training and acquisition add, and on a coded
// profile "phase_mmse" what the tilt costs a phase decoder given the body.
void BM_Hx48TiltCoherent(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const std::uint64_t seeds = sweep_seed_shift() + 1000 * (mode * 4 + fec);
  CoherentBounds bounds;
  std::array<double, kCoherentReadings> flat{}, tilted{};
  for (auto _ : state) {
    if (fec == 0) bounds = coherent_bounds(Hx48Mode(mode));
    flat = coherent_90(Hx48Mode(mode), Hx48Fec(fec), 0.0, seeds + 50000);
    tilted = coherent_90(Hx48Mode(mode), Hx48Fec(fec), 6.0, seeds + 80000);
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  if (fec == 0) coherent_bound_counters(state, bounds);
  for (int k = 0; k < kCoherentReadings; ++k) {
    if (!coherent_reading_applies(Hx48Mode(mode), Hx48Fec(fec), k)) continue;
    const std::string name = kCoherentReadingNames[static_cast<std::size_t>(k)];
    state.counters[name + "_flat_90_db"] = flat[static_cast<std::size_t>(k)];
    state.counters[name + "_tilt6_90_db"] = tilted[static_cast<std::size_t>(k)];
    state.counters[name + "_cost_db"] = tilted[static_cast<std::size_t>(k)] - flat[static_cast<std::size_t>(k)];
  }
}
BENCHMARK(BM_Hx48TiltCoherent)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The tilted frames of one point of the losses benches: mode, SNR (the
// second argument in tenths of a dB), trials and the sweep's first seed.
struct TiltLossPoint {
  Hx48Mode mode;
  double snr_db;
  int trials;
  std::uint64_t seed;
};

TiltLossPoint tilt_loss_point(const benchmark::State& state) {
  const auto mode = Hx48Mode(state.range(0));
  return {mode, static_cast<double>(state.range(1)) / 10.0, sweep_trials(),
          sweep_seed_shift() + 80000 + 1000 * (static_cast<unsigned>(mode) * 4)};
}

// Each rate's tilted 90 % point and its flat 90 % point + 2 dB (sweep seed 101).
void tilt_loss_points(benchmark::internal::Benchmark* b) {
  for (const auto& [mode, tenths] : std::array<std::pair<int, int>, 9>{
           {{1, 40}, {1, 55}, {2, 60}, {3, 50}, {3, 75}, {4, 65}, {4, 95}, {5, 60}, {5, 95}}})
    b->Args({mode, tenths});
}

// Why the tilted F0 frames at 1400 to 2200 b/s are lost, frame by frame, at
// SNRs given in tenths of a dB (by default each rate's tilted 90 % point
// and its flat 90 % point + 2 dB, sweep seed 101): each frame the receiver
// (primary decode and recovery, as BM_Hx48TiltSweep runs them) did not
// deliver is put under the first of: no recovery job ("no_job"); the phase
// decoder on recovery's own equaliser decodes it when both are told the
// true start and offset ("acquisition": the start or offset recovery had
// lost it); only on the ideal equaliser's output ("training", though
// BM_Hx48TiltEqualiserSnr finds the trained one's output no noisier: a
// frame that one equaliser suits and the other not); only on
// the audio as received ("equaliser": what an equaliser trained towards a
// flat frame takes away); on none ("decoder": the phase decoder's own
// limit at this SNR). Also how the frames delivered were delivered (the
// primary decode first, then recovery's equaliser, phase decoders or
// energy decoder), the equaliser's
// mean best fit over the frames delivered and lost, and the lost frames
// whose phase decode on equalised audio ran out of time.
void BM_Hx48TiltLosses(benchmark::State& state) {
  const TiltLossPoint p = tilt_loss_point(state);
  std::mutex m;
  int delivered = 0, no_job = 0, acquisition = 0, training = 0, equaliser = 0, decoder = 0, deadline = 0;
  int by_primary = 0, by_energy = 0, by_equaliser = 0, by_phase = 0;
  double fit_delivered = 0.0, fit_lost = 0.0;
  for (auto _ : state) {
    for_each_trial(p.trials, [&](int i) {
      const auto got = bench_trial(p.mode, Hx48Fec::F0, p.snr_db, 6.0, p.seed + static_cast<std::uint64_t>(i));
      const auto genie = coherent_trial(p.mode, Hx48Fec::F0, p.snr_db, 6.0, p.seed + static_cast<std::uint64_t>(i));
      const std::lock_guard lock(m);
      if (got.recovered) {
        ++delivered;
        fit_delivered += got.eq_fit;
        // The first that delivered it: the primary decode, or recovery's
        // energy decoder, equaliser or phase decoders.
        if (got.primary) ++by_primary;
        else if (got.by_equaliser) ++by_equaliser;
        else if (got.by_phase) ++by_phase;
        else if (got.by_energy) ++by_energy;
        return;
      }
      fit_lost += got.eq_fit;
      deadline += got.eq_phase_deadline ? 1 : 0;
      if (got.jobs == 0) ++no_job;
      else if (genie[5]) ++acquisition;
      else if (genie[4]) ++training;
      else if (genie[3]) ++equaliser;
      else ++decoder;
    });
  }
  state.SetLabel(hx::profile_label(p.mode, Hx48Fec::F0));
  state.counters["snr_db"] = p.snr_db;
  state.counters["frames"] = p.trials;
  state.counters["delivered"] = delivered;
  state.counters["by_primary"] = by_primary;
  state.counters["by_energy"] = by_energy;
  state.counters["by_equaliser"] = by_equaliser;
  state.counters["by_phase"] = by_phase;
  state.counters["lost_no_job"] = no_job;
  state.counters["lost_acquisition"] = acquisition;
  state.counters["lost_training"] = training;
  state.counters["lost_equaliser"] = equaliser;
  state.counters["lost_decoder"] = decoder;
  state.counters["lost_deadline"] = deadline;
  state.counters["fit_delivered"] = delivered > 0 ? fit_delivered / delivered : 0.0;
  state.counters["fit_lost"] = p.trials > delivered ? fit_lost / (p.trials - delivered) : 0.0;
}
BENCHMARK(BM_Hx48TiltLosses)->Apply(tilt_loss_points)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The training error at the same points: the mean over the frames of the
// body's output SNR (dB) through the ideal equaliser, through recovery's
// trained at the true start and offset, and as received, each against the
// frame sent flat and clean.
void BM_Hx48TiltEqualiserSnr(benchmark::State& state) {
  const TiltLossPoint p = tilt_loss_point(state);
  std::mutex m;
  CoherentOutputSnr sum;
  for (auto _ : state) {
    for_each_trial(p.trials, [&](int i) {
      CoherentOutputSnr one;
      coherent_trial(p.mode, Hx48Fec::F0, p.snr_db, 6.0, p.seed + static_cast<std::uint64_t>(i), &one);
      const std::lock_guard lock(m);
      sum.ideal_db += one.ideal_db / p.trials;
      sum.trained_db += one.trained_db / p.trials;
      sum.raw_db += one.raw_db / p.trials;
    });
  }
  state.SetLabel(hx::profile_label(p.mode, Hx48Fec::F0));
  state.counters["snr_db"] = p.snr_db;
  state.counters["ideal_out_snr_db"] = sum.ideal_db;
  state.counters["trained_out_snr_db"] = sum.trained_db;
  state.counters["raw_out_snr_db"] = sum.raw_db;
  state.counters["training_loss_db"] = sum.ideal_db - sum.trained_db;
}
BENCHMARK(BM_Hx48TiltEqualiserSnr)->Apply(tilt_loss_points)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();


// The coherent bounds alone, every F0 profile, in seconds.
void BM_Hx48TiltCoherentBound(benchmark::State& state) {
  const auto mode = Hx48Mode(state.range(0));
  CoherentBounds bounds;
  for (auto _ : state) bounds = coherent_bounds(mode);
  state.SetLabel(hx::profile_label(mode, Hx48Fec::F0));
  coherent_bound_counters(state, bounds);
}
BENCHMARK(BM_Hx48TiltCoherentBound)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kSecond);

// Why background recovery's preamble equaliser delivered nothing: trained to
// turn the received training sequence into the sequence at the nominal
// tones, and the body then decoded at no carrier offset, it fits nothing of
// a frame whose transmitter is a few Hz off (a fixed filter cannot move a
// tone). At the profile's F3 figure + 2 dB, flat and tilted (argument 1: 0
// or 6 dB/octave), with the bench's carrier offsets and the nominal
// reference ("nominal_*"), with them and the reference at the channel's own
// offset, which recovery now searches for ("offset_*"), and with no carrier
// offset ("zero_*"): the share of frames whose equaliser trains
// valid, its mean fit, the share its decode delivers, and the plain energy
// decode of the same frames at the offset acquisition found ("plain_*").
void BM_Hx48EqualiserFit(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const double tilt = static_cast<double>(state.range(1));
  const unsigned fec = 3;
  const double snr = reference_snr(mode, fec) + 2.0;
  const int trials = sweep_trials();
  struct Tally {
    double valid = 0.0, fit = 0.0, decoded = 0.0, plain = 0.0;
  };
  Tally tally[3];
  for (auto _ : state) {
    for (int z = 0; z < 3; ++z) {
      Tally t;
      for (int i = 0; i < trials; ++i) {
        std::mt19937_64 rng(95000 + 1000 * mode + static_cast<std::uint64_t>(i));
        std::vector<std::uint8_t> payload(kHx48BenchPayload);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        const auto frame = hx::detail::render_frame(payload, Hx48Mode(mode), Hx48Fec(fec), 0, 0.5f);
        keldrin::test::Hx48Channel ch;
        ch.snr_db = snr;
        ch.clock_ppm = std::uniform_real_distribution<double>(-100.0, 100.0)(rng);
        const double offset = std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
        ch.carrier_offset_hz = z < 2 ? offset : 0.0;
        ch.tilt_db_per_octave = tilt;
        ch.lead_samples = 24000;
        ch.seed = rng();
        const auto air = keldrin::test::hx48_channel(frame, ch);
        const auto& x = air.samples;
        const hx::Acq acq = hx::acquire_with_profile(x.data(), x.size(), tandrel::Hx48AcquisitionProfile::normal);
        if (!acq.found) continue;
        const auto header = hx::detail::decode_header(x.data(), x.size(), acq);
        if (!header.valid) continue;
        const auto plain = hx::detail::decode_body(x.data(), x.size(), header, acq, nullptr);
        t.plain += plain.crc_ok ? 1.0 : 0.0;
        const auto start = static_cast<std::size_t>(std::max(0.0, std::round(acq.start)));
        const double df = z == 0 ? 0.0 : ch.carrier_offset_hz;
        const auto eq = hx::detail::train_preamble_equalizer(x.data(), x.size(), acq.profile, start, 256, df);
        t.fit += eq.fit;
        if (!eq.valid) continue;
        t.valid += 1.0;
        const auto eqd = hx::detail::apply_preamble_equalizer(x.data(), x.size(), eq);
        hx::Acq at_zero = acq;
        at_zero.start = static_cast<double>(start);
        at_zero.frequency_offset_hz = df;
        t.decoded += hx::detail::decode_body(eqd.data(), eqd.size(), header, at_zero, nullptr).crc_ok ? 1.0 : 0.0;
      }
      tally[z] = {t.valid / trials, t.fit / trials, t.decoded / trials, t.plain / trials};
    }
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  for (int z = 0; z < 3; ++z) {
    const std::string at = z == 0 ? "nominal_" : z == 1 ? "offset_" : "zero_";
    state.counters[at + "eq_valid"] = tally[z].valid;
    state.counters[at + "eq_fit"] = tally[z].fit;
    state.counters[at + "eq_decoded"] = tally[z].decoded;
    state.counters[at + "plain_decoded"] = tally[z].plain;
  }
}
BENCHMARK(BM_Hx48EqualiserFit)
    ->ArgsProduct({{0, 3, 5, 6}, {0, 6}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Where background recovery loses the tilted frames: 6 and 3 dB below the
// profile's figure, flat and tilted, the delivered share, the
// synchroniser's candidates, valid headers and body jobs per frame, and the
// shares each recovery stage delivered.
void BM_Hx48TiltStages(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const double ref = reference_snr(mode, fec);
  BenchRates r[2][2];
  for (auto _ : state) {
    for (int t = 0; t < 2; ++t) {
      for (int k = 0; k < 2; ++k) {
        r[t][k] = success_rate(Hx48Mode(mode), Hx48Fec(fec), ref - 6.0 + 3.0 * k, 6.0 * t,
                               80000 + 1000 * (mode * 4 + fec), 0.0, sweep_trials());
      }
    }
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  for (int t = 0; t < 2; ++t) {
    for (int k = 0; k < 2; ++k) {
      const std::string at = std::string(t ? "tilt6" : "flat") + (k ? "_m3" : "_m6");
      state.counters[at + "_delivered"] = r[t][k].with_recovery;
      state.counters[at + "_candidates"] = r[t][k].candidates;
      state.counters[at + "_headers"] = r[t][k].headers;
      state.counters[at + "_jobs"] = r[t][k].jobs;
      state.counters[at + "_by_energy"] = r[t][k].by_energy;
      state.counters[at + "_by_equaliser"] = r[t][k].by_equaliser;
      state.counters[at + "_by_phase"] = r[t][k].by_phase;
    }
  }
}
BENCHMARK(BM_Hx48TiltStages)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Emphasis at the frame's measured tilt against the fixed 6 dB/octave
// branch, on the tilted sweep's frames (KELDRIN_HX48_SWEEP_TRIALS of them) at
// the profile's figure and 4 and 8 dB above it: each frame acquired on the s6
// branch as the decode step does, its tilt read from its training sequence
// on the audio as received ("tilt_mean_db", "tilt_sd_db", the share read at
// all, "tilt_valid", and the share within 0.1 dB of 6, which the branch
// table takes for s6 itself, "tilt_at_s6"), then the header and body read
// once through s6 ("s6_p0", "s6_p4", "s6_p8") and once through a filter designed for the
// measured slope ("measured_*"), and the frames only the latter reads
// ("measured_only_*"). The noise comes after the tilt, so no receive filter
// changes a tone's own SNR: what emphasis can change is only how the tones
// compare with each other.
struct MeasuredTiltTrial {
  bool valid = false;
  double tilt = 0.0;
  bool s6 = false;
  bool measured = false;
};

MeasuredTiltTrial measured_tilt_trial(Hx48Mode mode, Hx48Fec fec, double snr_db, std::uint64_t seed) {
  const BenchAir air = bench_air(mode, fec, snr_db, 6.0, seed);
  const auto& raw = air.out.samples;
  MeasuredTiltTrial t;
  const auto decodes = [&](const std::vector<float>& audio) {
    const hx::Acq acq = hx::acquire_with_profile(audio.data(), audio.size(), tandrel::Hx48AcquisitionProfile::normal);
    if (!acq.found) return std::pair{false, acq};
    const auto header = hx::detail::decode_header(audio.data(), audio.size(), acq);
    if (!header.valid) return std::pair{false, acq};
    const auto body = hx::detail::decode_body(audio.data(), audio.size(), header, acq, nullptr);
    const bool ok = body.crc_ok && body.bytes.size() == air.payload.size() + 4 &&
                    std::equal(air.payload.begin(), air.payload.end(), body.bytes.begin());
    return std::pair{ok, acq};
  };
  const auto s6 = hx::detail::apply_fir(raw.data(), raw.size(), 6.0);
  const auto [s6_ok, s6_acq] = decodes(s6);
  t.s6 = s6_ok;
  if (s6_acq.score <= 0.0) return t;
  const auto tilt = hx::measure_frame_tilt(raw.data(), raw.size(), s6_acq.start, s6_acq.frequency_offset_hz,
                                           s6_acq.profile);
  if (!tilt.valid) return t;
  t.valid = true;
  t.tilt = tilt.db_per_octave;
  t.measured = decodes(hx::detail::apply_measured_tilt(raw.data(), raw.size(), tilt.db_per_octave)).first;
  return t;
}

void BM_Hx48MeasuredTilt(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const int trials = sweep_trials();
  const double ref = reference_snr(mode, fec);
  const std::uint64_t seed = sweep_seed_shift() + 80000 + 1000 * (mode * 4 + fec);
  std::vector<MeasuredTiltTrial> r[3];
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      r[k].assign(static_cast<std::size_t>(trials), {});
      for_each_trial(trials, [&](int i) {
        r[k][static_cast<std::size_t>(i)] =
            measured_tilt_trial(Hx48Mode(mode), Hx48Fec(fec), ref + 4.0 * k, seed + static_cast<std::uint64_t>(i));
      });
    }
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  double n = 0.0, sum = 0.0, sum2 = 0.0, at_s6 = 0.0;
  for (const auto& trial : r[0]) {
    if (!trial.valid) continue;
    n += 1.0;
    sum += trial.tilt;
    sum2 += trial.tilt * trial.tilt;
    at_s6 += std::abs(trial.tilt - 6.0) <= 0.1 ? 1.0 : 0.0;
  }
  state.counters["tilt_valid"] = n / trials;
  state.counters["tilt_mean_db"] = n > 0.0 ? sum / n : 0.0;
  state.counters["tilt_sd_db"] = n > 1.0 ? std::sqrt(std::max(0.0, (sum2 - sum * sum / n) / (n - 1.0))) : 0.0;
  state.counters["tilt_at_s6"] = n > 0.0 ? at_s6 / n : 0.0;
  for (int k = 0; k < 3; ++k) {
    const std::string at = "_p" + std::to_string(4 * k);
    double s6 = 0.0, measured = 0.0, only = 0.0;
    for (const auto& trial : r[k]) {
      s6 += trial.s6 ? 1.0 : 0.0;
      measured += trial.measured ? 1.0 : 0.0;
      only += trial.measured && !trial.s6 ? 1.0 : 0.0;
    }
    state.counters["s6" + at] = s6 / trials;
    state.counters["measured" + at] = measured / trials;
    state.counters["measured_only" + at] = only / trials;
  }
}
BENCHMARK(BM_Hx48MeasuredTilt)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The SNR estimator against the channel's own figure, over every mode's F0
// frame at 4, 8, ..., 20 dB (KELDRIN_HX48_SWEEP_TRIALS frames each), flat
// (argument 0) and tilted by 6 or 9 dB/octave (6, 9): "bias_*_db" the mean error at
// each SNR over all modes, "bias_worst_db" the largest mean error of one
// mode at one SNR, in size, and "bias_worst_mode" that mode.
void BM_Hx48SnrBias(benchmark::State& state) {
  const double tilt = static_cast<double>(state.range(0));
  const int trials = sweep_trials();
  double bias[5] = {};
  double worst = 0.0;
  unsigned worst_mode = 0;
  for (auto _ : state) {
    for (int k = 0; k < 5; ++k) {
      const double snr = 4.0 + 4.0 * k;
      double sum = 0.0;
      int n = 0;
      for (unsigned mode = 0; mode < 7; ++mode) {
        double mode_sum = 0.0;
        int mode_n = 0;
        for (int i = 0; i < trials; ++i) {
          std::mt19937_64 rng(90000 + 1000 * mode + static_cast<std::uint64_t>(i));
          std::vector<std::uint8_t> payload(kHx48BenchPayload);
          for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
          const auto frame = hx::detail::render_frame(payload, Hx48Mode(mode), Hx48Fec::F0, 0, 0.5f);
          keldrin::test::Hx48Channel ch;
          ch.snr_db = snr;
          ch.tilt_db_per_octave = tilt;
          ch.lead_samples = 24000;
          ch.seed = rng();
          const auto air = keldrin::test::hx48_channel(frame, ch);
          const auto e = hx::estimate_hx48_snr(air.samples, static_cast<std::int64_t>(air.frame_start),
                                               static_cast<std::int64_t>(air.frame_end), 48000);
          if (!e.valid) continue;
          mode_sum += e.snr_db - snr;
          ++mode_n;
        }
        const double mode_bias = mode_n > 0 ? mode_sum / mode_n : 99.0;
        if (std::abs(mode_bias) > std::abs(worst)) {
          worst = mode_bias;
          worst_mode = mode;
        }
        sum += mode_sum;
        n += mode_n;
      }
      bias[k] = n > 0 ? sum / n : 99.0;
    }
  }
  for (int k = 0; k < 5; ++k) state.counters["bias_" + std::to_string(4 + 4 * k) + "_db"] = bias[k];
  state.counters["bias_worst_db"] = worst;
  state.counters["bias_worst_mode"] = worst_mode;
}
BENCHMARK(BM_Hx48SnrBias)->Arg(0)->Arg(6)->Arg(9)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The SNR each frame is reported with, against the channel's own figure, as
// the receiver reads it: at the frame's start and end as the primary decode
// and recovery found them, through the bench's clock and carrier errors.
// Every profile, flat ("flat_*") and through 6 dB/octave ("tilt6_*"), at
// its figure plus 2, 6 and 10 dB (KELDRIN_HX48_SWEEP_TRIALS frames each):
// "*_primary_bias_pN_db" the mean error of the primary decode's figures
// there, "*_recovered_bias_pN_db" that of recovery's (frames the primary
// decode lost), and "*_primary_n_pN", "*_recovered_n_pN" how many figures
// each mean holds.
void BM_Hx48ReportedSnrBias(benchmark::State& state) {
  const auto mode = static_cast<unsigned>(state.range(0));
  const auto fec = static_cast<unsigned>(state.range(1));
  const int trials = sweep_trials();
  const double ref = reference_snr(mode, fec);
  const std::uint64_t seed = sweep_seed_shift() + 95000 + 1000 * (mode * 4 + fec);
  struct Mean {
    double sum = 0.0;
    int n = 0;
    void add(double v) {
      if (!std::isfinite(v)) return;
      sum += v;
      ++n;
    }
    double value() const { return n > 0 ? sum / n : 99.0; }
  };
  Mean primary[2][3], recovered[2][3];
  for (auto _ : state) {
    for (int t = 0; t < 2; ++t) {
      for (int k = 0; k < 3; ++k) {
        const double snr = ref + 2.0 + 4.0 * k;
        std::vector<BenchTrialResult> r(static_cast<std::size_t>(trials));
        for_each_trial(trials, [&](int i) {
          r[static_cast<std::size_t>(i)] = bench_trial(Hx48Mode(mode), Hx48Fec(fec), snr, 6.0 * t,
                                                       seed + 100 * k + static_cast<std::uint64_t>(i));
        });
        for (const auto& trial : r) {
          primary[t][k].add(trial.primary_snr_db - snr);
          if (!trial.primary) recovered[t][k].add(trial.recovered_snr_db - snr);
        }
      }
    }
  }
  state.SetLabel(hx::profile_label(Hx48Mode(mode), Hx48Fec(fec)));
  for (int t = 0; t < 2; ++t) {
    for (int k = 0; k < 3; ++k) {
      const std::string at = std::string(t == 0 ? "flat" : "tilt6");
      const std::string p = "_p" + std::to_string(2 + 4 * k);
      state.counters[at + "_primary_bias" + p + "_db"] = primary[t][k].value();
      state.counters[at + "_primary_n" + p] = primary[t][k].n;
      state.counters[at + "_recovered_bias" + p + "_db"] = recovered[t][k].value();
      state.counters[at + "_recovered_n" + p] = recovered[t][k].n;
    }
  }
}
BENCHMARK(BM_Hx48ReportedSnrBias)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The decode step over a full 15 s capture: a 384-byte 1200/F3 frame and
// then a carrier that holds the detector open until the buffer is full.
void BM_Hx48DecodeStep15s(benchmark::State& state) {
  std::vector<std::uint8_t> payload(384, 0x3C);
  const auto frame = hx::detail::render_frame(payload, Hx48Mode::b1200, Hx48Fec::F3, 0, 0.5f);
  std::vector<float> carried = frame;
  for (std::size_t i = 0; carried.size() < 16 * 48000; ++i) {
    carried.push_back(static_cast<float>(0.5 * std::cos(2 * 3.141592653589793 * 1700.0 * i / 48000)));
  }
  keldrin::test::Hx48Channel ch;
  ch.snr_db = 10.0;
  ch.lead_samples = 48000;
  ch.trail_samples = 24000;
  const auto air = keldrin::test::hx48_channel(carried, ch);
  double seconds = 0.0;
  int decodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    hx::Hx48Modem modem(bench_config(Hx48Mode::b1200, Hx48Fec::F3));
    for (std::size_t i = 0; i < air.samples.size(); i += 960) {
      modem.process_receive_audio({air.samples.data() + i, std::min<std::size_t>(960, air.samples.size() - i), 48000, i});
    }
    state.ResumeTiming();
    const double t0 = bench_thread_cpu_seconds();
    while (modem.service_receive_decode() != 0) ++decodes;
    seconds += bench_thread_cpu_seconds() - t0;
  }
  // CPU seconds of one core per second of captured audio.
  state.counters["cpu_realtime_factor"] = seconds / (15.0 * std::max(1, decodes));
}
BENCHMARK(BM_Hx48DecodeStep15s)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The carrier detector and capture per second of received audio.
void BM_Hx48CaptureStage(benchmark::State& state) {
  keldrin::test::Hx48Channel ch;
  ch.snr_db = 10.0;
  const auto air = keldrin::test::hx48_channel(
      hx::detail::render_frame(std::vector<std::uint8_t>(100, 1), Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f), ch);
  hx::Hx48Modem modem(bench_config(Hx48Mode::b2400, Hx48Fec::F0));
  std::uint64_t pos = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < air.samples.size(); i += 960) {
      const std::size_t n = std::min<std::size_t>(960, air.samples.size() - i);
      modem.process_receive_audio({air.samples.data() + i, n, 48000, pos});
      pos += n;
    }
    while (modem.service_receive_decode() != 0) {
    }
    while (modem.poll_receive_attempt()) {
    }
    while (modem.poll_frame_event()) {
    }
  }
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(static_cast<double>(air.samples.size()) / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Hx48CaptureStage)->Unit(benchmark::kMillisecond);

// p95 of the decode step's CPU time per capture seen in the sensitivity
// trials (run it last).
void BM_Hx48DecodeTimeP95(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::vector<double> t;
  {
    const std::lock_guard lock(g_decode_times_mutex);
    t = g_decode_times_ms;
  }
  std::sort(t.begin(), t.end());
  state.counters["decodes"] = static_cast<double>(t.size());
  state.counters["p50_cpu_ms"] = t.empty() ? 0.0 : t[t.size() / 2];
  state.counters["p95_cpu_ms"] = t.empty() ? 0.0 : t[std::min(t.size() - 1, t.size() * 95 / 100)];
  state.counters["max_cpu_ms"] = t.empty() ? 0.0 : t.back();
}
BENCHMARK(BM_Hx48DecodeTimeP95)->Iterations(1);

// CPU time of the recovery jobs run in the sensitivity trials, and the mean
// wall time of their stages (run it after them).
void BM_Hx48RecoveryCost(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::vector<BenchRecoveryCost> c;
  {
    const std::lock_guard lock(g_decode_times_mutex);
    c = g_recovery_costs;
  }
  std::vector<double> cpu;
  BenchRecoveryCost mean;
  for (const auto& x : c) {
    cpu.push_back(x.cpu_ms);
    mean.slope_ms += x.slope_ms;
    mean.eq_ms += x.eq_ms;
    mean.phase_ms += x.phase_ms;
    mean.run_ms += x.run_ms;
  }
  std::sort(cpu.begin(), cpu.end());
  const double n = std::max<double>(1.0, static_cast<double>(c.size()));
  state.counters["jobs"] = static_cast<double>(c.size());
  state.counters["p50_cpu_ms"] = cpu.empty() ? 0.0 : cpu[cpu.size() / 2];
  state.counters["p95_cpu_ms"] = cpu.empty() ? 0.0 : cpu[std::min(cpu.size() - 1, cpu.size() * 95 / 100)];
  state.counters["max_cpu_ms"] = cpu.empty() ? 0.0 : cpu.back();
  state.counters["mean_slope_ms"] = mean.slope_ms / n;
  state.counters["mean_eq_ms"] = mean.eq_ms / n;
  state.counters["mean_phase_ms"] = mean.phase_ms / n;
  state.counters["mean_run_ms"] = mean.run_ms / n;
}
BENCHMARK(BM_Hx48RecoveryCost)->Iterations(1);

// Pink noise (equal power per octave), unit-ish RMS: three first-order
// sections spread over the band.
std::vector<float> bench_pink_noise(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<float> out(count);
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  for (auto& v : out) {
    const double w = white(rng);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    v = static_cast<float>(0.25 * (b0 + b1 + b2 + w * 0.1848));
  }
  return out;
}

// Noise alone read as a frame: KELDRIN_HX48_NOISE_CANDIDATES candidates
// (10^4 unless set) at random starts and carrier offsets in 60 s of white
// (arg 0) or pink (arg 1) noise. "header_passes" counts headers whose CRC
// and fields pass over ten times that many readings; "body_passes" bodies
// of this profile, 64 bytes and their CRC, whose CRC passes, each candidate
// read once at the nominal timing (the runtime reads up to 19 timings).
void BM_Hx48NoiseCandidates(benchmark::State& state) {
  const auto mode = static_cast<Hx48Mode>(state.range(0));
  const auto fec = static_cast<Hx48Fec>(state.range(1));
  const bool pink = state.range(2) != 0;
  const char* text = std::getenv("KELDRIN_HX48_NOISE_CANDIDATES");
  const int candidates = text != nullptr ? std::clamp(std::atoi(text), 1, 10000000) : 10000;
  std::vector<float> noise;
  if (pink) {
    noise = bench_pink_noise(60 * 48000, 7);
  } else {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> white(0.0, 0.25);
    noise.resize(60 * 48000);
    for (auto& v : noise) v = static_cast<float>(white(rng));
  }
  std::uint64_t header_passes = 0;
  std::uint64_t body_passes = 0;
  double header_cpu = 0.0;
  double body_cpu = 0.0;
  for (auto _ : state) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> start(0.0, 50.0 * 48000);
    std::uniform_real_distribution<double> offset(-50.0, 50.0);
    double t0 = bench_thread_cpu_seconds();
    for (int i = 0; i < 10 * candidates; ++i) {
      hx::Acq acq;
      acq.found = true;
      acq.start = std::floor(start(rng));
      acq.frequency_offset_hz = offset(rng);
      if (hx::detail::decode_header(noise.data(), noise.size(), acq).valid) ++header_passes;
    }
    header_cpu += bench_thread_cpu_seconds() - t0;
    t0 = bench_thread_cpu_seconds();
    for (int i = 0; i < candidates; ++i) {
      hx::Acq acq;
      acq.found = true;
      acq.start = std::floor(start(rng));
      acq.frequency_offset_hz = offset(rng);
      hx::detail::Header h;
      h.valid = true;
      h.mode = mode;
      h.fec = fec;
      h.length = static_cast<std::uint16_t>(kHx48BenchPayload + 4);
      h.body_start = acq.start;
      if (hx::detail::decode_body_once(noise.data(), noise.size(), h, acq, 0.0, 0).crc_ok) ++body_passes;
    }
    body_cpu += bench_thread_cpu_seconds() - t0;
  }
  state.SetLabel(hx::profile_label(mode, fec) + (pink ? " pink" : " white"));
  state.counters["header_readings"] = 10.0 * candidates;
  state.counters["header_passes"] = static_cast<double>(header_passes);
  state.counters["body_readings"] = candidates;
  state.counters["body_passes"] = static_cast<double>(body_passes);
  state.counters["header_us"] = 1e6 * header_cpu / (10.0 * candidates);
  state.counters["body_us"] = 1e6 * body_cpu / candidates;
}
BENCHMARK(BM_Hx48NoiseCandidates)
    ->ArgsProduct({{0, 3, 6}, {3}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The receiver's CPU per second of audio, as the runtime's worker (frame
// synchroniser and primary decode) and recovery thread spend it together:
// arg 0 on 60 s of pink noise, arg 1 on a stream of twenty 64-byte frames
// through 6 dB/octave of de-emphasis at the profile's figure.
// "cpu_per_audio_s" all of it, "decode_per_audio_s" the primary decode
// steps, "recovery_per_audio_s" the recovery jobs; "wrong_frames" frames
// delivered that were not sent.
void BM_Hx48ReceiveCpu(benchmark::State& state) {
  const auto mode = static_cast<Hx48Mode>(state.range(0));
  const auto fec = static_cast<Hx48Fec>(state.range(1));
  const bool frames = state.range(2) != 0;
  double cpu = 0.0, decode = 0.0, recovery = 0.0, audio = 0.0;
  std::uint64_t wrong = 0;
  for (auto _ : state) {
    if (!frames) {
      keldrin::test::Hx48ChannelOutput air;
      air.samples = bench_pink_noise(60 * 48000, 13);
      const auto r = bench_receive(mode, fec, air, {});
      cpu += r.cpu_s;
      decode += r.decode_cpu_s;
      recovery += r.recovery_cpu_s;
      wrong += r.wrong;
      audio += static_cast<double>(air.samples.size()) / 48000.0;
      continue;
    }
    const double ref = reference_snr(static_cast<unsigned>(mode), static_cast<unsigned>(fec));
    for (std::uint64_t i = 0; i < 20; ++i) {
      BenchAir on_air = bench_air(mode, fec, ref, 6.0, 90000 + i);
      const auto r = bench_receive(mode, fec, on_air.out, on_air.payload);
      cpu += r.cpu_s;
      decode += r.decode_cpu_s;
      recovery += r.recovery_cpu_s;
      wrong += r.wrong;
      audio += static_cast<double>(on_air.out.samples.size()) / 48000.0;
    }
  }
  state.SetLabel(hx::profile_label(mode, fec) + (frames ? " tilted frames" : " pink"));
  state.counters["audio_s"] = audio;
  state.counters["cpu_per_audio_s"] = cpu / audio;
  state.counters["decode_per_audio_s"] = decode / audio;
  state.counters["recovery_per_audio_s"] = recovery / audio;
  state.counters["wrong_frames"] = static_cast<double>(wrong);
}
BENCHMARK(BM_Hx48ReceiveCpu)
    ->ArgsProduct({{0, 3, 6}, {0, 3}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
