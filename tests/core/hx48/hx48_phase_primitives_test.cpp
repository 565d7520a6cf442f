#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/hx48/hx48_phase_body_decode.h"
#include "core/hx48/hx48_phase_soft_demod.h"
#include "core/hx48/hx48_preamble_equalizer.h"
#include "core/hx48/hx48_tilt.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel::hx48::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hx48PhasePrimitives, SymbolsToBytesAndBodyCrc) {
  const int four[] = {0, 1, 2, 3};
  EXPECT_EQ(symbols_to_bytes(four, 1), (Bytes{0x1E}));
  EXPECT_EQ(symbols_to_bytes(four, 2), (Bytes{0x1E, 0x00})) << "missing bits stay zero";
  const int many[] = {3, 3, 3, 3, 2, 2};
  EXPECT_EQ(symbols_to_bytes(many, 1), (Bytes{0xAA})) << "extra symbols ignored";
  EXPECT_TRUE(body_crc_valid(Bytes{0, 0, 0, 0})) << "an empty payload's CRC is 0";
  EXPECT_FALSE(body_crc_valid(Bytes{0, 0, 0, 1}));
  EXPECT_FALSE(body_crc_valid(Bytes{0, 0, 0}));
  Bytes body{'h', 'i'};
  const auto crc = transport::ax25::crc32c(body);
  for (int k = 3; k >= 0; --k) body.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  EXPECT_TRUE(body_crc_valid(body));
  EXPECT_EQ(phase_body_symbol_count(4, Hx48Fec::F0), 16u);
}

TEST(Hx48PhasePrimitives, ToneStepsAndMedian) {
  EXPECT_EQ(tone_phase_steps(kModes[6], 0.0, 40), (std::array<int, 4>{20, 0, 28, 8}));
  EXPECT_EQ(tone_phase_steps(kModes[6], 0.0, 41), (std::array<int, 4>{19, 0, 29, 9}));
  EXPECT_EQ(tone_phase_steps(kModes[6], 37.0, 40), (std::array<int, 4>{20, 0, 28, 8})) << "the offset cancels";
  EXPECT_EQ(median_window_samples({{0, 3}, {3, 4}, {4, 6}, {6, 10}}), 3u) << "upper of the two middle lengths";
  EXPECT_EQ(median_window_samples({{0, 40}, {40, 81}, {81, 121}}), 40u);
}

TEST(Hx48PhasePrimitives, CorrelationsShareOnePhaseReference) {
  // A clean 2400 b/s body: from each symbol to the next the reference phase
  // advances by the step of the tone sent.
  Bytes payload(20);
  std::mt19937 rng(3);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  const auto audio = render_frame(payload, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  Acq acq;
  const auto h = decode_header(audio.data(), audio.size(), acq);
  ASSERT_TRUE(h.valid);
  const std::size_t n = phase_body_symbol_count(h.length, h.fec);
  const auto windows = symbol_windows(audio.size(), h, n, 0.0, 0);
  ASSERT_EQ(windows.size(), n);
  const auto corr = coherent_correlations(audio.data(), windows, kModes[6], 0.0);
  Bytes body(payload);
  const auto crc = transport::ax25::crc32c(payload);
  for (int k = 3; k >= 0; --k) body.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  const auto sent = body_symbols(body, Hx48Fec::F0);
  const auto steps = tone_phase_steps(kModes[6], 0.0, median_window_samples(windows));
  double error_sum = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto& z0 = corr[i][sent[i]];
    const auto& z1 = corr[i + 1][sent[i + 1]];
    // The tone sent carries the window's energy.
    for (std::size_t k = 0; k < 4; ++k) {
      if (k != sent[i]) {
        EXPECT_LT(std::hypot(corr[i][k].re, corr[i][k].im), std::hypot(z0.re, z0.im)) << i;
      }
    }
    const double turn = std::atan2(z1.im, z1.re) - std::atan2(z0.im, z0.re);
    const double want = 2 * std::numbers::pi * steps[sent[i]] / kPhaseSteps2400;
    // A 40-sample window holds under a cycle of the low tones, so each
    // reading carries some image error; it does not accumulate.
    const double error = std::remainder(turn - want, 2 * std::numbers::pi);
    EXPECT_NEAR(error, 0.0, 0.6) << "symbol " << i;
    error_sum += error;
  }
  EXPECT_NEAR(error_sum / static_cast<double>(n - 1), 0.0, 0.02) << "no drift of the common reference";
  // A window of no length correlates to nothing.
  const auto empty = coherent_correlations(audio.data(), {{10, 10}}, kModes[6], 0.0);
  for (const auto& z : empty[0]) EXPECT_EQ(std::hypot(z.re, z.im), 0.0);
}

// A clean sinusoid of amplitude A in a window scores, at its own phase, the
// metric A Re(C e^-jp) - A^2 L / 4 (1 + Re(e^2jp image)) of exactly half its
// energy (the squared error to it is then zero), and no phase scores more.
// Under half a cycle of 500 Hz in 40 samples, the energy term without the
// image misses that by far.
TEST(Hx48PhasePrimitives, ToneImagesGiveEachPhaseItsOwnEnergy) {
  struct Case {
    const ModeProfile* profile;
    double reference_hz;
    bool advanced;
    std::uint64_t start, length;
    double offset_hz;
  };
  const Case cases[] = {
      {&kModes[6], 1200.0, false, 147, 40, 0.0},
      {&kModes[6], 1200.0, false, 1003, 41, -23.0},
      {&kModes[2], kModes[2].tones[1], true, 160, 60, 31.0},
  };
  constexpr double kA = 0.37;
  double worst_without_image = 0.0;
  for (const auto& c : cases) {
    for (std::size_t k = 0; k < 4; ++k) {
      for (const double phi : {0.0, 0.9, 2.2, -1.7, 3.0}) {
        std::vector<float> audio(c.start + c.length + 8, 0.0f);
        const double w = 2.0 * std::numbers::pi * (c.profile->tones[k] + c.offset_hz) / 48000.0;
        double energy = 0.0;
        for (std::uint64_t m = 0; m < c.length; ++m) {
          audio[c.start + m] = static_cast<float>(kA * std::cos(w * static_cast<double>(m) + phi));
          energy += static_cast<double>(audio[c.start + m]) * audio[c.start + m];
        }
        const std::vector<SymbolWindow> windows{{100, 100 + c.length}, {c.start, c.start + c.length}};
        const auto corr =
            coherent_correlations_at(audio.data(), windows, *c.profile, c.offset_hz, c.reference_hz, c.advanced);
        const auto images = tone_images(windows, *c.profile, c.offset_hz, c.reference_hz, c.advanced);
        ASSERT_EQ(images.size(), 2u);
        const auto& z = corr[1][k];
        const auto& e = images[1][k];
        const auto length = static_cast<double>(c.length);
        double best = -1e300, best_plain = -1e300;
        for (int g = 0; g < 20000; ++g) {
          const double p = 2.0 * std::numbers::pi * g / 20000.0;
          const double score = kA * (z.re * std::cos(p) + z.im * std::sin(p));
          best = std::max(best, score - kA * kA * length / 4.0 *
                                            (1.0 + e.re * std::cos(2.0 * p) - e.im * std::sin(2.0 * p)));
          best_plain = std::max(best_plain, score - kA * kA * length / 4.0);
        }
        EXPECT_NEAR(best, energy / 2.0, 1e-5 * energy) << "mode " << c.profile->mode << " tone " << k << " phase " << phi;
        worst_without_image = std::max(worst_without_image, std::abs(best_plain - energy / 2.0) / energy);
      }
    }
  }
  EXPECT_GT(worst_without_image, 0.05);
  // A drift turns each window's image by twice the drift's angle.
  std::vector<std::array<ComplexSample, 4>> images(3, {ComplexSample{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}, {0.0, 0.0}});
  turn_tone_images(images, 3.0, 48);
  const double a = 2.0 * 2.0 * std::numbers::pi * 3.0 * 2.0 / 48.0;
  EXPECT_NEAR(images[2][0].re, std::cos(a), 1e-12);
  EXPECT_NEAR(images[2][0].im, std::sin(a), 1e-12);
  EXPECT_NEAR(images[0][1].im, 1.0, 1e-12) << "the first window does not turn";
}

TEST(Hx48PhasePrimitives, TimingHypotheses) {
  const auto audio = render_frame(Bytes(30, 0x5C), Hx48Mode::b2000, Hx48Fec::F2, 0, 0.5f);
  Acq acq;
  const auto h = decode_header(audio.data(), audio.size(), acq);
  ASSERT_TRUE(h.valid);
  const auto hyps = timing_hypotheses(audio.data(), audio.size(), h, acq);
  ASSERT_EQ(hyps.size(), 19u);
  EXPECT_GT(hyps[0].score, 0.7);
  EXPECT_TRUE(decode_body_once(audio.data(), audio.size(), h, acq, hyps[0].clock_ppm, hyps[0].sample_offset).crc_ok);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(hyps[10 + static_cast<std::size_t>(i)].sample_offset, i - 4);
    EXPECT_EQ(hyps[10 + static_cast<std::size_t>(i)].score, 0.0);
  }
  // The energy decoder ranks with the same hypotheses.
  EXPECT_EQ(decode_body(audio.data(), audio.size(), h, acq, nullptr).score, hyps[0].score);
  // A body outside the samples scores nothing anywhere.
  const auto none = timing_hypotheses(audio.data(), 5000, h, acq);
  ASSERT_EQ(none.size(), 19u);
  for (const auto& t : none) EXPECT_EQ(t.score, 0.0);
  EXPECT_TRUE(symbol_windows(5000, h, 10, 0.0, 0).empty()) << "a window past the end gives up the hypothesis";
}

TEST(Hx48PhasePrimitives, ControlChecks) {
  EXPECT_EQ(check_phase_control(nullptr), PhaseBodyStatus::not_applicable);
  std::atomic<std::uint64_t> generation{4};
  int beats = 0;
  PhaseSoftControl c;
  c.heartbeat = [](void* p) { ++*static_cast<int*>(p); };
  c.heartbeat_context = &beats;
  c.generation = &generation;
  c.expected_generation = 4;
  EXPECT_EQ(check_phase_control(&c), PhaseBodyStatus::not_applicable);
  c.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(check_phase_control(&c), PhaseBodyStatus::deadline_expired);
  generation.store(5);
  EXPECT_EQ(check_phase_control(&c), PhaseBodyStatus::cancelled) << "cancellation before the deadline";
  EXPECT_EQ(beats, 3);
}

}  // namespace
}  // namespace tandrel::hx48::detail

namespace tandrel::hx48::detail {
namespace {

// A mode-6 F0 frame and its decoded header.
struct PhaseFrame {
  std::vector<float> audio;
  Header header;
  Bytes body;
};

PhaseFrame phase_frame(const Bytes& payload, bool wrong_crc = false) {
  PhaseFrame f;
  f.body = payload;
  const auto crc = transport::ax25::crc32c(payload) ^ (wrong_crc ? 0x10u : 0u);
  for (int k = 3; k >= 0; --k) f.body.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  f.audio = render_frame(payload, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  Acq acq;
  f.header = decode_header(f.audio.data(), f.audio.size(), acq);
  if (wrong_crc) {
    // Same header, body symbols carrying the wrong CRC.
    const auto syms = body_symbols(f.body, Hx48Fec::F0);
    double phase = 0.0;
    Bytes pre, sync;
    for (const int d : digit_symbols(kNormalPreamble)) pre.push_back(static_cast<std::uint8_t>(d));
    for (const int d : digit_symbols(kSync)) sync.push_back(static_cast<std::uint8_t>(d));
    f.audio.clear();
    append_cpfsk(f.audio, pre, kAcqTones, kAcqBaud, 0.5f, phase);
    append_cpfsk(f.audio, sync, kAcqTones, kAcqBaud, 0.5f, phase);
    append_cpfsk(f.audio, header_symbols(Hx48Mode::b2400, Hx48Fec::F0, f.body.size()), kHeaderTones, kHeaderBaud, 0.5f,
                 phase);
    append_cpfsk(f.audio, syms, kModes[6].tones, kModes[6].baud, 0.5f, phase);
  }
  f.audio.insert(f.audio.end(), 2000, 0.0f);
  return f;
}

TEST(Hx48PhaseTrellis, CleanBodyDecodesOnThePlainPass) {
  Bytes payload(40);
  std::mt19937 rng(9);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  const auto f = phase_frame(payload);
  ASSERT_TRUE(phase_body_applicable(f.header));
  Acq acq;
  const auto r = decode_hx2400_f0_phase(f.audio.data(), f.audio.size(), f.header, acq, nullptr);
  ASSERT_EQ(r.status, PhaseBodyStatus::decoded);
  EXPECT_EQ(r.bytes, f.body);
  EXPECT_EQ(r.residual_cfo_steps, 0.0);
  EXPECT_EQ(r.residual_cfo_hz, 0.0);
  EXPECT_EQ(r.attempts, 1u);
  const auto once = decode_hx2400_f0_phase_once(f.audio.data(), f.audio.size(), f.header, acq, 0.0, 0);
  EXPECT_EQ(once.status, PhaseBodyStatus::decoded);
  EXPECT_EQ(once.residual_cfo_hz, once.residual_cfo_steps * 25.0);
  // Through noise (about 12 dB in 3 kHz) the phase path still carries it.
  auto noisy = f.audio;
  std::normal_distribution<float> g(0.0f, 0.25f);
  for (auto& x : noisy) x += g(rng);
  const auto n = decode_hx2400_f0_phase(noisy.data(), noisy.size(), f.header, acq, nullptr);
  EXPECT_EQ(n.status, PhaseBodyStatus::decoded);
}

TEST(Hx48PhaseTrellis, RefusalsAndStops) {
  const auto f = phase_frame(Bytes(12, 0x42));
  Acq acq;
  Header coded = f.header;
  coded.fec = Hx48Fec::F1;
  EXPECT_EQ(decode_hx2400_f0_phase(f.audio.data(), f.audio.size(), coded, acq, nullptr).status,
            PhaseBodyStatus::not_applicable);
  Header slow = f.header;
  slow.mode = Hx48Mode::b2200;
  EXPECT_FALSE(phase_body_applicable(slow));
  const auto cut = decode_hx2400_f0_phase(f.audio.data(), 12000, f.header, acq, nullptr);
  EXPECT_EQ(cut.status, PhaseBodyStatus::no_windows);
  EXPECT_EQ(cut.attempts, 0u);

  int beats = 0;
  std::atomic<std::uint64_t> generation{1};
  PhaseSoftControl late;
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  late.heartbeat = [](void* p) { ++*static_cast<int*>(p); };
  late.heartbeat_context = &beats;
  const auto expired = decode_hx2400_f0_phase(f.audio.data(), f.audio.size(), f.header, acq, &late);
  EXPECT_EQ(expired.status, PhaseBodyStatus::deadline_expired);
  EXPECT_TRUE(expired.deadline_expired);
  EXPECT_EQ(expired.attempts, 0u);
  EXPECT_TRUE(expired.bytes.empty());
  EXPECT_EQ(beats, 1);
  late.generation = &generation;
  late.expected_generation = 2;
  const auto cancelled = decode_hx2400_f0_phase(f.audio.data(), f.audio.size(), f.header, acq, &late);
  EXPECT_EQ(cancelled.status, PhaseBodyStatus::cancelled) << "cancellation wins over the deadline";
  EXPECT_TRUE(cancelled.cancelled);
}

TEST(Hx48PhaseTrellis, WrongCrcTriesEveryHypothesis) {
  const auto f = phase_frame(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, true);
  Acq acq;
  ASSERT_TRUE(f.header.valid);
  const auto r = decode_hx2400_f0_phase(f.audio.data(), f.audio.size(), f.header, acq, nullptr);
  EXPECT_EQ(r.status, PhaseBodyStatus::crc_failed);
  EXPECT_EQ(r.attempts, 19u);
  EXPECT_EQ(r.bytes, f.body) << "the bytes as sent";
  EXPECT_EQ(r.residual_cfo_steps, 0.0) << "the first ranked hypothesis' plain pass";
  const auto first = timing_hypotheses(f.audio.data(), f.audio.size(), f.header, acq)[0];
  EXPECT_EQ(r.clock_ppm, first.clock_ppm);
  EXPECT_EQ(r.sample_offset, first.sample_offset);
}

// One strong tone per symbol on the phase the path has reached, the phase
// slipping by `drift` steps a symbol: every slip is followed at a cost of 0.5,
// which is far cheaper than a symbol of strength 100 missed or misaligned.
TEST(Hx48PhaseTrellis, FollowsAWanderingPhaseAtItsCost) {
  const std::array<int, 4> steps{20, 0, 28, 8};
  constexpr double kStrength = 100.0;
  constexpr std::size_t kSymbols = 60;
  for (const int drift : {0, 1, -1}) {
    std::mt19937 rng(static_cast<std::uint32_t>(5 + drift));
    std::vector<std::array<ComplexSample, 4>> z(kSymbols);
    std::vector<std::uint8_t> sent(kSymbols);
    int state = 7;
    for (std::size_t i = 0; i < kSymbols; ++i) {
      const auto k = static_cast<std::size_t>(rng() % 4);
      sent[i] = static_cast<std::uint8_t>(k);
      const double phi = 2.0 * std::numbers::pi * state / 48.0;
      z[i][k] = ComplexSample{kStrength * std::cos(phi), kStrength * std::sin(phi)};
      state = ((state + steps[k] + drift) % 48 + 48) % 48;
    }
    const auto path = viterbi_phase(z, steps);
    EXPECT_EQ(path.symbols, sent) << drift;
    const double slips = drift == 0 ? 0.0 : static_cast<double>(kSymbols - 1);
    EXPECT_NEAR(path.metric, kStrength * kSymbols - 0.5 * slips, 1e-9) << drift;
  }
  // One slip between two symbols: following it costs 0.5, staying a step
  // behind costs the second symbol 1 - cos(2 pi / 48) of its strength.
  const double behind = 1.0 - std::cos(2.0 * std::numbers::pi / 48.0);
  for (const double strength : {100.0, 40.0}) {
    std::vector<std::array<ComplexSample, 4>> z(2);
    z[0][1] = ComplexSample{strength, 0.0};  // tone 1 does not move the phase
    const double phi = 2.0 * std::numbers::pi / 48.0;
    z[1][1] = ComplexSample{strength * std::cos(phi), strength * std::sin(phi)};
    const auto path = viterbi_phase(z, steps);
    EXPECT_EQ(path.symbols, (std::vector<std::uint8_t>{1, 1})) << strength;
    const double want = 2.0 * strength - std::min(0.5, strength * behind);
    EXPECT_NEAR(path.metric, want, 1e-9) << strength;
  }
}

// 2400 b/s F0 bodies through the channel at 0 ppm and no offset, read
// through the receive emphasis of `slope` (0: as received), so the body
// sits where the noise-free copy's header puts it: each tone's weight, and
// the trellis's symbol errors with the weights and with unit ones.
struct TrellisCount {
  std::array<double, 4> gain_sum{};
  std::size_t weighted_errors = 0;
  std::size_t unit_errors = 0;
  std::size_t symbols = 0;
  int frames = 0;
};

TrellisCount trellis_count(double tilt, double slope, double snr_db, int frames, bool window_noise = true) {
  TrellisCount out;
  for (int f = 0; f < frames; ++f) {
    std::mt19937 rng(static_cast<std::uint32_t>(40 + f));
    Bytes payload(48);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    const auto clean = render_frame(payload, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
    keldrin::test::Hx48Channel ch;
    ch.tilt_db_per_octave = tilt;
    ch.snr_db = snr_db;
    ch.seed = static_cast<std::uint64_t>(900 + f);
    ch.noise = false;
    auto quiet = keldrin::test::hx48_channel(clean, ch).samples;
    ch.noise = true;
    auto noisy = keldrin::test::hx48_channel(clean, ch).samples;
    quiet = apply_fir(quiet.data(), quiet.size(), slope);
    noisy = apply_fir(noisy.data(), noisy.size(), slope);
    const Acq acq = acquire_with_profile(quiet.data(), quiet.size(), Hx48AcquisitionProfile::normal);
    const Header h = decode_header(quiet.data(), quiet.size(), acq);
    if (!h.valid) continue;
    const std::size_t n = phase_body_symbol_count(h.length, h.fec);
    const auto windows = symbol_windows(noisy.size(), h, n, 0.0, 0);
    if (windows.size() != n) continue;
    auto corr = coherent_correlations(noisy.data(), windows, kModes[6], acq.frequency_offset_hz);
    const auto steps = tone_phase_steps(kModes[6], acq.frequency_offset_hz, median_window_samples(windows));
    Bytes body(payload);
    const auto crc = transport::ax25::crc32c(payload);
    for (int k = 3; k >= 0; --k) body.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
    const auto sent = body_symbols(body, Hx48Fec::F0);
    std::array<double, 4> tones{};
    for (std::size_t k = 0; k < 4; ++k) tones[k] = kModes[6].tones[k] + acq.frequency_offset_hz;
    const auto filter = slope == 0.0 ? std::span<const double>{} : std::span<const double>(tilt_taps(slope));
    const ToneWeights w = tone_weights(
        corr, window_noise ? window_noise_at(filter, tones, median_window_samples(windows)) : tilt_power_at(slope, tones));
    const auto weighted = viterbi_phase(corr, steps, w);
    const auto unit = viterbi_phase(corr, steps);
    for (std::size_t i = 0; i < n && i < sent.size(); ++i) {
      out.weighted_errors += weighted.symbols[i] != (sent[i] & 3u) ? 1 : 0;
      out.unit_errors += unit.symbols[i] != (sent[i] & 3u) ? 1 : 0;
    }
    for (std::size_t k = 0; k < 4; ++k) out.gain_sum[k] += w.gain[k];
    out.symbols += n;
    ++out.frames;
  }
  return out;
}

// Through 6 dB/octave of de-emphasis the 500 Hz tone arrives 14.3 dB above
// the 2600 Hz one (5.2 times its level) in white noise: each tone's window
// counts by its level, the strongest most. Through the 6 dB/octave branch
// the levels come out even but the noise its windows hold is tilted up
// 8 dB: the 500 Hz window, quietest, counts most again. On a flat channel every tone counts
// alike and the trellis decides as it does unweighted.
TEST(Hx48PhaseTrellis, WeighsEachToneByItsSnr) {
  const auto flat = trellis_count(0.0, 0.0, 6.0, 6);
  ASSERT_EQ(flat.frames, 6);
  EXPECT_EQ(flat.weighted_errors, flat.unit_errors);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(flat.gain_sum[k], 6.0) << k;
  for (const double slope : {0.0, 6.0}) {
    SCOPED_TRACE(slope);
    const auto tilted = trellis_count(6.0, slope, 9.0, 6);
    ASSERT_EQ(tilted.frames, 6);
    for (std::size_t k = 0; k + 1 < 4; ++k) EXPECT_GT(tilted.gain_sum[k], tilted.gain_sum[k + 1]) << k;
    // As received the weight follows the level (5.2 : 1 less the noise in
    // the weak tone's level); through the branch the noise its windows hold
    // (6.8 : 1, against 27 : 1 in the filter's gain at the tones alone).
    const double ratio = tilted.gain_sum[0] / tilted.gain_sum[3];
    EXPECT_GT(ratio, slope == 0.0 ? 3.0 : 4.0);
    EXPECT_LT(ratio, slope == 0.0 ? 6.0 : 9.0);
  }
}

// White noise through a branch filter, correlated over 2400 b/s windows at
// each tone: the noise each window holds, measured, against
// window_noise_at. A 40-sample window hears a wide band around its tone, so
// through the 6 dB/octave branch the 500 Hz window holds much more than the
// filter's gain at 500 Hz (a third less than 2600 Hz's, not a twenty-seventh).
TEST(Hx48PhaseTrellis, TheNoiseAWindowHoldsThroughABranch) {
  const std::array<double, 4> tones{500.0, 1200.0, 1900.0, 2600.0};
  std::mt19937 rng(77);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> white(400000);
  for (auto& v : white) v = static_cast<float>(g(rng));
  for (const double slope : {3.0, 6.0, 8.0}) {
    SCOPED_TRACE(slope);
    const auto y = apply_fir(white.data(), white.size(), slope);
    std::vector<SymbolWindow> windows;
    for (std::uint64_t a = 200; a + 40 <= y.size(); a += 40) windows.push_back({a, a + 40});
    const auto corr = coherent_correlations(y.data(), windows, kModes[6], 0.0);
    std::array<double, 4> measured{};
    for (const auto& c : corr) {
      for (std::size_t k = 0; k < 4; ++k) measured[k] += c[k].re * c[k].re + c[k].im * c[k].im;
    }
    const auto model = window_noise_at(tilt_taps(slope), tones, 40);
    const auto gain = tilt_power_at(slope, tones);
    for (std::size_t k = 0; k < 4; ++k) {
      // Against the 2600 Hz window, within the measurement's spread.
      EXPECT_NEAR((measured[k] / measured[3]) / (model[k] / model[3]), 1.0, 0.05) << tones[k];
    }
    EXPECT_GT(model[0] / model[3], 1.4 * gain[0] / gain[3]);
  }
  // No filter: white, every window alike.
  EXPECT_EQ(window_noise_at({}, tones, 40), kWhiteToneNoise);
}

// The trellis through the 8 dB/octave branch (2400 b/s F0, 6 dB/octave of
// de-emphasis, 8 dB, 20 frames at the true timing): weighed by the noise
// its windows hold it errs least; weighed by the filter's gain at each tone
// it errs more than with no weights at all.
TEST(Hx48PhaseTrellis, WeighsABranchByTheNoiseItsWindowsHold) {
  const auto by_window = trellis_count(6.0, 8.0, 8.0, 20, true);
  const auto by_gain = trellis_count(6.0, 8.0, 8.0, 20, false);
  ASSERT_EQ(by_window.frames, 20);
  ASSERT_EQ(by_gain.frames, 20);
  // 304, 1,415 and 599 of 4,160 symbols.
  EXPECT_LT(by_window.weighted_errors, by_window.unit_errors * 3 / 4);
  EXPECT_LT(by_window.weighted_errors, by_gain.weighted_errors / 2);
  EXPECT_GT(by_gain.weighted_errors, by_gain.unit_errors);
}

// The phase-soft decoder at a frame's true start and carrier offset, on the
// channel simulator's frames: 64-byte 2400/F3 bodies through 6 dB/octave of
// de-emphasis (the weak 2600 Hz tone 9.3 dB under the mean) that a metric
// without the tones' images loses, beside a flat frame that decodes either
// way, and the phase trellis's uncoded frames (read without the images).
struct TrueStartCase {
  Hx48Fec fec;
  double snr_db;
  double tilt;
  std::uint64_t seed;
};

bool decodes_at_true_start(const TrueStartCase& c) {
  std::mt19937_64 rng(c.seed);
  Bytes payload(64);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  const auto frame = render_frame(payload, Hx48Mode::b2400, c.fec, 0, 0.5f);
  keldrin::test::Hx48Channel ch;
  ch.snr_db = c.snr_db;
  ch.clock_ppm = std::uniform_real_distribution<double>(-100.0, 100.0)(rng);
  ch.carrier_offset_hz = std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
  ch.tilt_db_per_octave = c.tilt;
  ch.lead_samples = 48000;
  ch.trail_samples = 24000;
  ch.seed = rng();
  const auto out = keldrin::test::hx48_channel(frame, ch);
  Header h;
  h.valid = true;
  h.mode = Hx48Mode::b2400;
  h.fec = c.fec;
  h.length = 68;
  h.body_start = static_cast<double>(out.frame_start) +
                 static_cast<double>(preamble_samples(0) + kSyncSamples + kHeaderSamples) * (1.0 + ch.clock_ppm * 1e-6);
  Acq acq;
  acq.found = true;
  acq.start = static_cast<double>(out.frame_start);
  acq.frequency_offset_hz = ch.carrier_offset_hz;
  const auto r = c.fec == Hx48Fec::F0
                     ? decode_hx2400_f0_phase(out.samples.data(), out.samples.size(), h, acq, nullptr)
                     : decode_phase_soft_body(out.samples.data(), out.samples.size(), h, acq, 38, nullptr);
  return r.status == PhaseBodyStatus::decoded && r.bytes.size() == payload.size() + 4 &&
         std::equal(payload.begin(), payload.end(), r.bytes.begin());
}

TEST(Hx48PhaseSoftBody, TiltedFramesDecodeWithEachPhasesOwnEnergy) {
  const TrueStartCase cases[] = {
      {Hx48Fec::F3, 3.0, 6.0, 113}, {Hx48Fec::F3, 3.0, 6.0, 131}, {Hx48Fec::F3, 3.0, 6.0, 134},
      {Hx48Fec::F3, 0.0, 0.0, 100}, {Hx48Fec::F0, 4.0, 0.0, 101}, {Hx48Fec::F0, 9.0, 6.0, 101},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decodes_at_true_start(c)) << "FEC " << static_cast<int>(c.fec) << " at " << c.snr_db << " dB, tilt "
                                          << c.tilt << ", seed " << c.seed;
  }
}

TEST(Hx48PhaseTrellis, SilenceDecodesAsToneZero) {
  std::vector<std::array<ComplexSample, 4>> zeros(20);
  const auto path = viterbi_phase(zeros, {20, 0, 28, 8});
  EXPECT_EQ(path.symbols, std::vector<std::uint8_t>(20, 0));
  EXPECT_EQ(path.metric, 0.0);
  EXPECT_TRUE(viterbi_phase({}, {20, 0, 28, 8}).symbols.empty());
  Header h;
  h.valid = true;
  h.mode = Hx48Mode::b2400;
  h.fec = Hx48Fec::F0;
  h.length = 4;
  h.body_start = 100;
  const std::vector<float> silent(2000, 0.0f);
  Acq acq;
  const auto once = decode_hx2400_f0_phase_once(silent.data(), silent.size(), h, acq, 0.0, 0);
  EXPECT_EQ(once.status, PhaseBodyStatus::decoded) << "four zero bytes carry a valid empty CRC";
  EXPECT_EQ(once.bytes, Bytes(4, 0));
}

}  // namespace
}  // namespace tandrel::hx48::detail
