#include "core/hx48/hx48_phase_soft_demod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_preamble_equalizer.h"
#include "core/hx48/hx48_tilt.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel::hx48::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SoftFrame {
  std::vector<float> audio;
  Header header;
  Acq acq;
  std::vector<std::uint8_t> air_bits;  // the body's bits as sent, one per entry
};

// Renders a frame, finds it as a receiver would and lists the body's air
// bits from the transmitter's own symbols.
SoftFrame soft_frame(Hx48Mode mode, Hx48Fec fec, std::size_t payload_len, std::uint32_t seed,
                     const keldrin::test::Hx48Channel* channel = nullptr) {
  std::mt19937 rng(seed);
  Bytes body(payload_len);
  for (auto& b : body) b = static_cast<std::uint8_t>(rng());
  SoftFrame f;
  f.audio = render_frame(body, mode, fec, 0, 0.5f);
  if (channel != nullptr) f.audio = keldrin::test::hx48_channel(f.audio, *channel).samples;
  f.acq = acquire_with_profile(f.audio.data(), f.audio.size(), Hx48AcquisitionProfile::normal);
  f.header = decode_header(f.audio.data(), f.audio.size(), f.acq);
  const std::uint32_t crc = transport::ax25::crc32c(body);
  for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<std::uint8_t>(crc >> s));
  const std::size_t n_bits = transmitted_bits(8 * body.size(), fec);
  for (const auto sym : body_symbols(body, fec)) {
    for (const auto bit : kBits[sym & 3u]) {
      if (f.air_bits.size() < n_bits) f.air_bits.push_back(bit);
    }
  }
  return f;
}

// A control whose generation moves at the n-th check, counted by its heartbeat.
struct SoftCancelAt {
  std::atomic<std::uint64_t> gen{0};
  int calls = 0;
  int bump_at = 0;
  PhaseSoftControl control;
  explicit SoftCancelAt(int n) : bump_at(n) {
    control.generation = &gen;
    control.heartbeat = [](void* ctx) {
      auto* b = static_cast<SoftCancelAt*>(ctx);
      if (++b->calls == b->bump_at) b->gen.store(1);
    };
    control.heartbeat_context = this;
  }
};

std::size_t soft_errors(const std::vector<double>& soft, const std::vector<std::uint8_t>& bits) {
  std::size_t e = 0;
  for (std::size_t i = 0; i < bits.size() && i < soft.size(); ++i) e += (soft[i] < 0.0) != (bits[i] == 1) ? 1 : 0;
  return e;
}

TEST(Hx48PhaseSoftDemod, WindowLengthsAndStepVectors) {
  Header h;
  h.valid = true;
  h.length = 8;
  h.mode = Hx48Mode::b1400;
  const auto w1 = soft_symbol_windows(100000, h, 14, 0.0, 0);
  ASSERT_EQ(w1.size(), 14u);
  const std::uint64_t want[] = {69, 69, 68, 69, 68, 69, 68};
  for (std::size_t i = 0; i < w1.size(); ++i) EXPECT_EQ(w1[i].end - w1[i].start, want[i % 7]) << i;
  EXPECT_EQ(w1[7].start, 480u);

  struct StepCase {
    Hx48Mode mode;
    std::uint64_t window;
    std::array<int, 4> steps;
  };
  for (const auto& c : {StepCase{Hx48Mode::b1400, 68, {19, 0, 65, 47}}, StepCase{Hx48Mode::b1400, 69, {18, 0, 66, 49}},
                        StepCase{Hx48Mode::b1600, 60, {15, 0, 33, 18}}, StepCase{Hx48Mode::b2000, 48, {21, 0, 39, 18}}}) {
    EXPECT_EQ(soft_tone_steps(c.mode, c.window), c.steps) << static_cast<int>(c.mode) << " " << c.window;
  }
  h.mode = Hx48Mode::b1600;
  for (const auto& w : soft_symbol_windows(100000, h, 20, 0.0, 0)) EXPECT_EQ(w.end - w.start, 60u);
}

TEST(Hx48PhaseSoftDemod, CorrelationsShareOnePhaseReference) {
  // At 1600 b/s every tone moves the phase by a whole number of the 48
  // states per symbol, so on clean audio the sent tone's correlation of
  // symbol i sits exactly the summed steps of the earlier symbols from
  // symbol 0's: a tone-dependent phase error would break the trellis.
  auto f = soft_frame(Hx48Mode::b1600, Hx48Fec::F0, 30, 13);
  ASSERT_TRUE(f.header.valid);
  // The exact body start of the rendered frame: a fraction of a sample off
  // would turn each tone by its own angle too.
  f.header.body_start = static_cast<double>(preamble_samples(0) + kSyncSamples + kHeaderSamples);
  const std::size_t n_sym = f.air_bits.size() / 2;
  const auto windows = soft_symbol_windows(f.audio.size(), f.header, n_sym, 0.0, 0);
  ASSERT_EQ(windows.size(), n_sym);
  const auto& profile = mode_profile(Hx48Mode::b1600);
  const auto corr = coherent_correlations_at(f.audio.data(), windows, profile, 0.0, profile.tones[1], true);
  const auto steps = soft_tone_steps(Hx48Mode::b1600, 60);
  const auto tone_of = [&](std::size_t i) {
    for (std::size_t k = 0; k < 4; ++k) {
      if (kBits[k][0] == f.air_bits[2 * i] && kBits[k][1] == f.air_bits[2 * i + 1]) return k;
    }
    return std::size_t{0};
  };
  const auto phase = [&](std::size_t i) { return std::atan2(corr[i][tone_of(i)].im, corr[i][tone_of(i)].re); };
  const double p0 = phase(0);
  long sum = 0;
  // A real tone's image term leaves each window a few hundredths of a
  // radian of jitter; a wrong reference shifts whole tones by up to 0.2.
  std::array<double, 4> error_sum{};
  std::array<double, 4> count{};
  for (std::size_t i = 0; i < n_sym; ++i) {
    const double want = p0 + 2.0 * std::numbers::pi * static_cast<double>(sum) / 48.0;
    error_sum[tone_of(i)] += std::remainder(phase(i) - want, 2.0 * std::numbers::pi);
    count[tone_of(i)] += 1.0;
    sum += steps[tone_of(i)];
  }
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_GT(count[k], 10.0);
    EXPECT_NEAR(error_sum[k] / count[k], error_sum[0] / count[0], 0.03) << "tone " << k;
  }
}

TEST(Hx48PhaseSoftDemod, StatusOfWhatItCannotDo) {
  const float x[16] = {};
  std::atomic<std::uint64_t> gen{3};
  PhaseSoftControl moved;
  moved.generation = &gen;
  moved.expected_generation = 2;
  PhaseSoftControl late;
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  struct StatusCase {
    const char* what;
    Hx48Mode mode;
    Hx48Fec fec;
    std::uint16_t length;
    bool valid;
    const float* samples;
    double body_start;
    const PhaseSoftControl* control;
    PhaseBodyStatus status;
  };
  const StatusCase cases[] = {
      {"1200 b/s", Hx48Mode::b1200, Hx48Fec::F3, 8, true, x, 0.0, nullptr, PhaseBodyStatus::not_applicable},
      {"2400 uncoded", Hx48Mode::b2400, Hx48Fec::F0, 8, true, x, 0.0, nullptr, PhaseBodyStatus::not_applicable},
      {"invalid header", Hx48Mode::b1800, Hx48Fec::F0, 8, false, x, 0.0, nullptr, PhaseBodyStatus::not_applicable},
      {"no CRC room", Hx48Mode::b1800, Hx48Fec::F0, 3, true, x, 0.0, nullptr, PhaseBodyStatus::not_applicable},
      {"null samples", Hx48Mode::b1800, Hx48Fec::F0, 8, true, nullptr, 0.0, nullptr, PhaseBodyStatus::not_applicable},
      {"too many symbols", Hx48Mode::b1400, Hx48Fec::F3, 1100, true, x, 0.0, nullptr, PhaseBodyStatus::limit_reached},
      {"window before 0", Hx48Mode::b1800, Hx48Fec::F0, 4, true, x, -10.0, nullptr, PhaseBodyStatus::no_windows},
      {"past the samples", Hx48Mode::b2400, Hx48Fec::F3, 4, true, x, 0.0, nullptr, PhaseBodyStatus::no_windows},
      {"generation moved", Hx48Mode::b1800, Hx48Fec::F0, 8, true, x, 0.0, &moved, PhaseBodyStatus::cancelled},
      {"deadline passed", Hx48Mode::b1800, Hx48Fec::F0, 8, true, x, 0.0, &late, PhaseBodyStatus::deadline_expired},
  };
  for (const auto& c : cases) {
    Header h;
    h.valid = c.valid;
    h.mode = c.mode;
    h.fec = c.fec;
    h.length = c.length;
    h.body_start = c.body_start;
    const auto r = demodulate_phase_soft_once(c.samples, 16, h, Acq{}, 0.0, 0, false, c.control);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.soft_bits.empty()) << c.what;
    EXPECT_EQ(r.phase_states, 0) << c.what;
  }
}

TEST(Hx48PhaseSoftDemod, CleanBodiesGiveEveryBitItsSign) {
  struct BodyCase {
    Hx48Mode mode;
    Hx48Fec fec;
    std::size_t payload;
    std::size_t bits;  // 0: not checked
  };
  // Payload 0 is a body of 4 bytes: N = 32 (F0), 51 (F1, odd), 57 (F2, odd).
  const BodyCase cases[] = {
      {Hx48Mode::b1400, Hx48Fec::F0, 0, 32}, {Hx48Mode::b1400, Hx48Fec::F1, 0, 51},
      {Hx48Mode::b1600, Hx48Fec::F2, 0, 57}, {Hx48Mode::b1800, Hx48Fec::F3, 20, 0},
      {Hx48Mode::b2000, Hx48Fec::F0, 30, 0}, {Hx48Mode::b2200, Hx48Fec::F1, 25, 0},
      {Hx48Mode::b2400, Hx48Fec::F2, 25, 0}, {Hx48Mode::b2400, Hx48Fec::F3, 10, 0},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(profile_label(c.mode, c.fec) + " payload " + std::to_string(c.payload));
    const auto f = soft_frame(c.mode, c.fec, c.payload, seed++);
    ASSERT_TRUE(f.header.valid);
    if (c.bits != 0) {
      EXPECT_EQ(f.air_bits.size(), c.bits);
    }
    for (const bool drift : {false, true}) {
      const auto r = demodulate_phase_soft_once(f.audio.data(), f.audio.size(), f.header, f.acq, 0.0, 0, drift, nullptr);
      ASSERT_EQ(r.status, kSoftBitsComplete);
      EXPECT_EQ(r.phase_states, kSoftPhaseStates[static_cast<std::size_t>(c.mode)]);
      ASSERT_EQ(r.soft_bits.size(), f.air_bits.size());
      EXPECT_EQ(soft_errors(r.soft_bits, f.air_bits), 0u);
      const std::uint64_t symbols = (f.air_bits.size() + 1) / 2;
      const std::uint64_t last = f.air_bits.size() % 2 == 1 ? 2 : 4;
      EXPECT_EQ(r.branch_evaluations,
                2 * 3 * static_cast<std::uint64_t>(r.phase_states) * ((symbols - 1) * 4 + last));
      EXPECT_GT(r.path_metric, 0.0);
      if (!drift) {
        EXPECT_EQ(r.residual_cfo_steps, 0.0);
      }
    }
  }
}

TEST(Hx48PhaseSoftDemod, NoiseAndAnUntoldDriftAreRiddenOut) {
  keldrin::test::Hx48Channel ch;
  ch.snr_db = 12.0;
  ch.carrier_offset_hz = 4.0;  // beyond what acquisition resolves
  ch.seed = 21;
  const auto f = soft_frame(Hx48Mode::b1600, Hx48Fec::F3, 60, 5, &ch);
  ASSERT_TRUE(f.header.valid);
  Acq told = f.acq;
  told.frequency_offset_hz = 0.0;
  const auto plain = demodulate_phase_soft_once(f.audio.data(), f.audio.size(), f.header, told, 0.0, 0, false, nullptr);
  const auto fixed = demodulate_phase_soft_once(f.audio.data(), f.audio.size(), f.header, told, 0.0, 0, true, nullptr);
  ASSERT_EQ(fixed.status, kSoftBitsComplete);
  // 4 Hz over an 800 Bd symbol is 4 / 800 of a cycle: 0.24 of the 48 steps.
  EXPECT_NEAR(fixed.residual_cfo_steps, 4.0 * 48 / 800, 0.08);
  const std::size_t errors = soft_errors(fixed.soft_bits, f.air_bits);
  EXPECT_LT(errors, f.air_bits.size() / 50);
  EXPECT_LE(errors, soft_errors(plain.soft_bits, f.air_bits));
}

// 2400 b/s F3 bodies through 6 dB/octave of de-emphasis in white noise,
// read through the 3 dB/octave branch: the tones arrive 7 dB apart and the
// noise is tilted up by 7 dB. Read with one weight for every tone the poor
// high tones' windows decide as much as the good low ones', and at 3.5 dB
// hardly a body survives the code (1 of 10, 2,734 bits of 11,000 wrong);
// weighed by each tone's SNR, with the noise its windows hold through the
// branch, most do (7, 2,209 wrong). Told the noise is white, the levels
// alone weigh it, and less well. The header comes from a
// noise-free copy, so the body sits at 0 ppm and no shift.
struct SoftTiltCount {
  int decoded = 0;
  std::size_t errors = 0;
  std::size_t bits = 0;
};

// Both readings of the same frames: each frame's channel, acquisition and
// header are worked out once for the two.
struct SoftTiltCounts {
  SoftTiltCount weighed;  // with the noise the branch's windows hold
  SoftTiltCount white;    // told the noise is white
};

SoftTiltCounts soft_tilt_counts() {
  SoftTiltCounts out;
  for (int f = 0; f < 10; ++f) {
    std::mt19937 rng(static_cast<std::uint32_t>(100 + f));
    Bytes payload(64);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    const auto clean = render_frame(payload, Hx48Mode::b2400, Hx48Fec::F3, 0, 0.5f);
    keldrin::test::Hx48Channel ch;
    ch.tilt_db_per_octave = 6.0;
    ch.snr_db = 3.5;
    ch.seed = static_cast<std::uint64_t>(5000 + f);
    ch.noise = false;
    auto quiet = keldrin::test::hx48_channel(clean, ch).samples;
    ch.noise = true;
    auto noisy = keldrin::test::hx48_channel(clean, ch).samples;
    quiet = apply_fir(quiet.data(), quiet.size(), 3.0);
    noisy = apply_fir(noisy.data(), noisy.size(), 3.0);
    const Acq acq = acquire_with_profile(quiet.data(), quiet.size(), Hx48AcquisitionProfile::normal);
    const Header h = decode_header(quiet.data(), quiet.size(), acq);
    if (!h.valid) continue;
    Bytes body(payload);
    const std::uint32_t crc = transport::ax25::crc32c(payload);
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<std::uint8_t>(crc >> s));
    std::vector<std::uint8_t> air;
    const std::size_t n_bits = transmitted_bits(8 * body.size(), Hx48Fec::F3);
    for (const auto sym : body_symbols(body, Hx48Fec::F3)) {
      for (const auto bit : kBits[sym & 3u]) {
        if (air.size() < n_bits) air.push_back(bit);
      }
    }
    for (const bool branch_noise : {true, false}) {
      SoftTiltCount& count = branch_noise ? out.weighed : out.white;
      const auto filter = branch_noise ? std::span<const double>(tilt_taps(3.0)) : std::span<const double>{};
      const auto r = decode_phase_soft_body(noisy.data(), noisy.size(), h, acq, 38, nullptr, filter);
      count.decoded += r.status == PhaseBodyStatus::decoded ? 1 : 0;
      const auto soft =
          demodulate_phase_soft_once(noisy.data(), noisy.size(), h, acq, 0.0, 0, false, nullptr, filter);
      count.errors += soft_errors(soft.soft_bits, air);
      count.bits += air.size();
    }
  }
  return out;
}

TEST(Hx48PhaseSoftDemod, AWeakToneCountsByItsSnr) {
  const auto [weighed, white] = soft_tilt_counts();
  ASSERT_EQ(weighed.bits, 11000u);
  EXPECT_GE(weighed.decoded, 4);
  EXPECT_LT(weighed.errors, 2450u);
  // Told white noise: 3 decoded, 2,686 wrong.
  EXPECT_GT(weighed.decoded, white.decoded);
  EXPECT_LT(weighed.errors, white.errors);
}

TEST(Hx48PhaseSoftDemod, StopsInsideThePasses) {
  const auto f = soft_frame(Hx48Mode::b1800, Hx48Fec::F3, 40, 9);
  // Entry and the post-correlation check are calls 1 and 2; later calls fall
  // inside the metric, forward and backward loops.
  for (const int bump_at : {3, 40, 90}) {
    SoftCancelAt beat(bump_at);
    const auto r =
        demodulate_phase_soft_once(f.audio.data(), f.audio.size(), f.header, f.acq, 0.0, 0, false, &beat.control);
    EXPECT_EQ(r.status, PhaseBodyStatus::cancelled) << bump_at;
    EXPECT_EQ(beat.calls, bump_at);
  }
}

TEST(Hx48PhaseSoftBody, WhichHeadersItTakes) {
  struct ApplicableCase {
    Hx48Mode mode;
    Hx48Fec fec;
    std::uint16_t length;
    bool valid;
    bool soft;
  };
  for (const auto& c : {ApplicableCase{Hx48Mode::b2400, Hx48Fec::F0, 8, true, false},
                        ApplicableCase{Hx48Mode::b2400, Hx48Fec::F1, 8, true, true},
                        ApplicableCase{Hx48Mode::b1800, Hx48Fec::F0, 8, true, true},
                        ApplicableCase{Hx48Mode::b1200, Hx48Fec::F3, 8, true, false},
                        ApplicableCase{Hx48Mode::b1400, Hx48Fec::F2, 3, true, false},
                        ApplicableCase{Hx48Mode::b1400, Hx48Fec::F2, 4, true, true},
                        ApplicableCase{Hx48Mode::b2000, Hx48Fec::F3, 8, false, false}}) {
    Header h;
    h.valid = c.valid;
    h.mode = c.mode;
    h.fec = c.fec;
    h.length = c.length;
    EXPECT_EQ(phase_soft_body_applicable(h), c.soft) << profile_label(c.mode, c.fec) << " L " << c.length;
    EXPECT_FALSE(phase_soft_body_applicable(h) && phase_body_applicable(h));
    if (!c.soft) {
      const float x[4] = {};
      const auto r = decode_phase_soft_body(x, 4, h, Acq{}, 38, nullptr);
      EXPECT_EQ(r.status, PhaseBodyStatus::not_applicable);
      EXPECT_EQ(r.hypotheses_scored, 0u);
    }
  }
}

TEST(Hx48PhaseSoftBody, CleanBodiesDecodeOnTheBestHypothesis) {
  struct DecodeCase {
    Hx48Mode mode;
    Hx48Fec fec;
  };
  std::uint32_t seed = 40;
  for (const auto& c : {DecodeCase{Hx48Mode::b1400, Hx48Fec::F1}, DecodeCase{Hx48Mode::b1600, Hx48Fec::F0},
                        DecodeCase{Hx48Mode::b1800, Hx48Fec::F2}, DecodeCase{Hx48Mode::b2000, Hx48Fec::F3},
                        DecodeCase{Hx48Mode::b2200, Hx48Fec::F0}, DecodeCase{Hx48Mode::b2400, Hx48Fec::F1}}) {
    SCOPED_TRACE(profile_label(c.mode, c.fec));
    const auto f = soft_frame(c.mode, c.fec, 24, seed++);
    ASSERT_TRUE(f.header.valid);
    const auto r = decode_phase_soft_body(f.audio.data(), f.audio.size(), f.header, f.acq, 38, nullptr);
    ASSERT_EQ(r.status, PhaseBodyStatus::decoded);
    ASSERT_EQ(r.bytes.size(), 28u);
    EXPECT_TRUE(body_crc_valid(r.bytes));
    // The best hypothesis, with or without drift removal.
    EXPECT_LE(r.attempts, 2u);
    EXPECT_EQ(r.soft_decodes, r.attempts);
    EXPECT_EQ(r.hypotheses_scored, 325u);
    EXPECT_FALSE(r.tries_exhausted);
    EXPECT_GT(r.branch_evaluations, 0u);
  }
}

TEST(Hx48PhaseSoftBody, BudgetAndFailedCrcReportTheFirstBody) {
  // A header one byte short makes every body fail its CRC.
  auto f = soft_frame(Hx48Mode::b1800, Hx48Fec::F3, 24, 77);
  ASSERT_TRUE(f.header.valid);
  f.header.length = static_cast<std::uint16_t>(f.header.length - 1);
  const auto first = decode_phase_soft_once(f.audio.data(), f.audio.size(), f.header, f.acq,
                                            timing_hypotheses(f.audio.data(), f.audio.size(), f.header, f.acq)[0].clock_ppm,
                                            timing_hypotheses(f.audio.data(), f.audio.size(), f.header, f.acq)[0].sample_offset,
                                            false, nullptr);
  ASSERT_EQ(first.status, PhaseBodyStatus::crc_failed);
  struct BudgetCase {
    std::uint32_t max_tries;
    PhaseBodyStatus status;
    std::uint32_t attempts;
    bool exhausted;
  };
  for (const auto& c : {BudgetCase{0, PhaseBodyStatus::limit_reached, 0, true},
                        BudgetCase{1, PhaseBodyStatus::crc_failed, 1, true},
                        BudgetCase{5, PhaseBodyStatus::crc_failed, 5, true},
                        BudgetCase{38, PhaseBodyStatus::crc_failed, 38, false},  // the last try used the budget up
                        BudgetCase{100, PhaseBodyStatus::crc_failed, 38, false}}) {
    SCOPED_TRACE(c.max_tries);
    const auto r = decode_phase_soft_body(f.audio.data(), f.audio.size(), f.header, f.acq, c.max_tries, nullptr);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(r.soft_decodes, c.attempts);
    EXPECT_EQ(r.tries_exhausted, c.exhausted);
    if (c.attempts > 0) {
      EXPECT_EQ(r.bytes, first.bytes);
      EXPECT_EQ(r.clock_ppm, first.clock_ppm);
      EXPECT_EQ(r.sample_offset, first.sample_offset);
      EXPECT_EQ(r.residual_cfo_steps, 0.0);
    } else {
      EXPECT_TRUE(r.bytes.empty());
    }
  }
}

TEST(Hx48PhaseSoftBody, ShortAudioAndStops) {
  const auto f = soft_frame(Hx48Mode::b2000, Hx48Fec::F2, 24, 91);
  ASSERT_TRUE(f.header.valid);
  const auto cut = static_cast<std::size_t>(f.header.body_start) + 100;
  const auto r = decode_phase_soft_body(f.audio.data(), cut, f.header, f.acq, 38, nullptr);
  EXPECT_EQ(r.status, PhaseBodyStatus::no_windows);
  EXPECT_EQ(r.attempts, 0u);
  EXPECT_EQ(r.hypotheses_scored, 325u);

  for (const int bump_at : {1, 2, 3, 30}) {
    SoftCancelAt beat(bump_at);
    const auto s = decode_phase_soft_body(f.audio.data(), f.audio.size(), f.header, f.acq, 38, &beat.control);
    EXPECT_EQ(s.status, PhaseBodyStatus::cancelled) << bump_at;
    EXPECT_TRUE(s.cancelled);
    EXPECT_TRUE(s.bytes.empty());
    EXPECT_EQ(s.hypotheses_scored, bump_at == 1 ? 0u : 325u) << bump_at;
  }
}

}  // namespace
}  // namespace tandrel::hx48::detail
