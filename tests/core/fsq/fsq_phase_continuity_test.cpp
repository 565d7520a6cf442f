// Phase continuity between a reception's tones: a sender that keeps its
// oscillator running from tone to tone tells a decision whose runner-up was
// the sent tone; a sender whose phase jumps at every tone gets no verdict.
#include "core/fsq/fsq_phase_continuity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/fsq/fsq_admission.h"
#include "core/fsq/fsq_modem.h"
#include "tests/support/fsq_receive_path.h"
#include "tests/support/temp_dir.h"

namespace {

namespace dn = tandrel::native::detail;
using dn::FsqPhaseContinuity;
using tandrel::FsqMode;

// A reception of `count` decisions from a sender whose symbols are
// clock_ppm long and whose oscillator runs on (or, with jumps, starts each
// tone at a phase of its own), decided on windows `late` samples after each
// symbol's start. Every decision is sure except those listed as misread:
// there the decided tone is a noise peak at a phase of its own and the
// runner-up is the sent tone; elsewhere the runner-up is such a peak.
struct PhaseReception {
  std::vector<FsqPhaseContinuity::Decision> decisions;
};

constexpr double kPhaseRate = 16000.0;
constexpr double kPhaseSymbol = kPhaseRate / 2.9296875;  // FSQ-3
constexpr double kPhaseHop = kPhaseSymbol / 8.0;
constexpr double kPhaseSpacing = 8.7890625;

double phase_omega_of(int tone) {
  return 2.0 * std::numbers::pi * (1500.0 + (tone - 16) * kPhaseSpacing) / kPhaseRate;
}

constexpr double kTieWeight = 25.0;

PhaseReception make_phase_reception(int count, double clock_ppm, double late, bool jumps,
                                    const std::vector<int>& misread, unsigned seed,
                                    double omega_error = 0.0) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(1, 32);
  std::uniform_real_distribution<double> any(-std::numbers::pi, std::numbers::pi);
  PhaseReception r;
  const double symbol = kPhaseSymbol * (1.0 + clock_ppm * 1e-6);
  int tone = 10;
  double phase = 0.3;  // the oscillator's phase at the current symbol's start
  for (int i = 0; i < count; ++i) {
    tone = (tone + step(rng)) % 33;
    if (jumps) phase = any(rng);
    const double start = 1000.0 + i * symbol;
    const double centre = start + late + kPhaseSymbol / 2.0;
    const double w = phase_omega_of(tone);
    const FsqPhaseContinuity::TonePhase sent{true, phase + w * (centre - start), w + omega_error};
    const int other = (tone + 5) % 33;
    const FsqPhaseContinuity::TonePhase peak{true, any(rng), phase_omega_of(other)};
    FsqPhaseContinuity::Decision d;
    d.aligned_hop = 100 + 8 * static_cast<std::uint64_t>(i);
    d.centre = centre;
    const bool wrong = std::find(misread.begin(), misread.end(), i) != misread.end();
    d.log_ratio = wrong ? 5.0 : 20.0;
    // Both tones as strong as a tie by the powers weighs them.
    d.decided_weight = kTieWeight;
    d.runner_weight = kTieWeight;
    d.decided = wrong ? peak : sent;
    d.runner_up = wrong ? sent : peak;
    r.decisions.push_back(d);
    phase += w * symbol;
  }
  return r;
}

std::vector<FsqPhaseContinuity::Verdict> phase_verdicts_of(const PhaseReception& r) {
  FsqPhaseContinuity c;
  c.start(kPhaseSymbol, kPhaseSymbol, kPhaseHop, 8);
  for (const auto& d : r.decisions) c.add(d);
  std::vector<FsqPhaseContinuity::Verdict> out;
  for (std::size_t i = 0; i < r.decisions.size(); ++i) out.push_back(c.verdict(i));
  return out;
}

struct PhaseLatticeCase {
  const char* name;
  double clock_ppm;
  double late;  // samples from a symbol's start to its window's
  // Radians a symbol by which the tones' measured frequencies miss them:
  // every boundary's residual turns by this much alike.
  double turn = 0.0;
};

class FsqPhaseLattice : public ::testing::TestWithParam<PhaseLatticeCase> {};

// Whatever the sender's clock and wherever the windows fall, the sent tone
// continues the phase of the tones either side and a noise peak does not.
TEST_P(FsqPhaseLattice, TheSentToneFitsAndANoisePeakDoesNot) {
  const PhaseLatticeCase c = GetParam();
  const std::vector<int> misread = {20, 33};
  const PhaseReception r =
      make_phase_reception(50, c.clock_ppm, c.late, false, misread, 7, c.turn / kPhaseSymbol);
  const auto v = phase_verdicts_of(r);
  int given = 0;
  int peak_fits_better = 0;
  int sure_by_phase = 0;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (!v[i].given) continue;
    ++given;
    if (i == 20 || i == 33) {
      EXPECT_GT(v[i].runner_fit, 1.7) << "decision " << i;
      EXPECT_GT(v[i].runner_fit, v[i].own_fit) << "decision " << i;
      continue;
    }
    // Beside a misread one boundary is the misread's: anyone's phase.
    if (i == 19 || i == 21 || i == 32 || i == 34) continue;
    // Both boundaries of the sent tone agree (2 at most, a little less off the rates fitted); a peak's phase
    // is anyone's, and now and then it agrees too.
    EXPECT_GT(v[i].own_fit, 1.7) << "decision " << i;
    if (v[i].runner_fit >= v[i].own_fit) ++peak_fits_better;
    if (v[i].coherent_ratio > 16.0) ++sure_by_phase;
  }
  EXPECT_LE(peak_fits_better, given / 10);
  // In a tie by the powers the phase makes most sent tones sure, and never
  // a noise peak in the sent tone's place.
  EXPECT_GE(sure_by_phase, given / 3);
  EXPECT_LT(v[20].coherent_ratio, 1.0);
  EXPECT_LT(v[33].coherent_ratio, 1.0);
  EXPECT_TRUE(v[20].given);
  EXPECT_TRUE(v[33].given);
  EXPECT_GE(given, 40);
}

INSTANTIATE_TEST_SUITE_P(Senders, FsqPhaseLattice,
                         ::testing::Values(PhaseLatticeCase{"OnTime", 0.0, 0.0},
                                           PhaseLatticeCase{"Fast300ppm", -300.0, 0.0},
                                           PhaseLatticeCase{"Slow300ppm", 300.0, -1.4 * kPhaseHop},
                                           PhaseLatticeCase{"Slow450ppmLate", 450.0, 2.2 * kPhaseHop},
                                           PhaseLatticeCase{"Fast480ppmEarly", -480.0, -2.6 * kPhaseHop},
                                           PhaseLatticeCase{"TonesOffTheirFrequencies", 0.0, 0.0, 2.0},
                                           PhaseLatticeCase{"TonesOffAndSlow300ppm", 300.0, 0.0, -2.5}),
                         [](const ::testing::TestParamInfo<PhaseLatticeCase>& info) {
                           return std::string(info.param.name);
                         });

// Phase that jumps at every tone: the sure transitions agree on no lattice,
// so no decision gets a verdict, however many seeds are tried.
TEST(FsqPhaseContinuity, ASenderWhosePhaseJumpsAtEveryToneGetsNoVerdict) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const PhaseReception r = make_phase_reception(80, 0.0, 0.0, true, {30}, seed);
    FsqPhaseContinuity c;
    c.start(kPhaseSymbol, kPhaseSymbol, kPhaseHop, 8);
    for (const auto& d : r.decisions) c.add(d);
    EXPECT_LT(c.reception_coherence(), FsqPhaseContinuity::kCoherence) << "seed " << seed;
    for (std::size_t i = 0; i < r.decisions.size(); ++i) EXPECT_FALSE(c.verdict(i).given) << "seed " << seed;
  }
}

// A lost symbol breaks the chain: no transition spans it and the decisions
// beside it get no verdict.
TEST(FsqPhaseContinuity, NoVerdictAcrossALostSymbol) {
  const PhaseReception r = make_phase_reception(50, 0.0, 0.0, false, {}, 3);
  FsqPhaseContinuity c;
  c.start(kPhaseSymbol, kPhaseSymbol, kPhaseHop, 8);
  for (std::size_t i = 0; i < r.decisions.size(); ++i) {
    if (i == 25) c.mark_break();
    c.add(r.decisions[i]);
  }
  EXPECT_TRUE(c.verdict(23).given);
  EXPECT_FALSE(c.verdict(24).given);
  EXPECT_FALSE(c.verdict(25).given);
  EXPECT_TRUE(c.verdict(27).given);
}

TEST(FsqPhaseContinuity, SettledConfidence) {
  struct Case {
    double confidence;
    double log_ratio;
    bool given;
    double own;
    double runner;
    double settled;
    double coherent = 0.0;
  };
  const Case cases[] = {
      {0.9, 7.0, true, 0.5, 1.5, 0.34},   // runner-up fits better, not sure by its powers: under review
      {0.2, 2.0, true, -1.0, 0.0, 0.2},   // already under it: kept
      {0.9, 8.5, true, 0.5, 1.5, 0.9},    // sure by its powers: kept
      {0.9, 7.0, true, 1.9, 1.95, 0.9},   // a tie tells nothing
      {0.9, 7.0, true, 1.6, 1.9, 0.34},   // runner-up better by more than a tie
      {0.45, 4.0, true, 1.9, 0.2, 0.6},   // own tone clearly better: admit level
      {0.45, 2.5, true, 1.9, 0.2, 0.45},  // too unsure by its powers for the admit level: kept
      {0.25, 2.5, true, 1.9, 0.2, 0.4},   // weak by its powers, own tone clearly better: review level
      {0.03, 0.3, true, 1.9, -1.7, 0.4},  // the same however weak
      {0.15, 4.0, true, 1.9, 0.2, 0.4},   // a low-confidence decision reaches only the review level
      {0.25, 2.5, true, 1.9, 0.5, 0.25},  // weak, own tone better, not clearly: kept
      {0.25, 2.5, true, 1.0, 1.9, 0.25},  // weak, runner-up better: kept under the floor
      {0.45, 4.0, true, 1.9, 0.5, 0.45},  // own tone better, not clearly
      {0.8, 4.0, true, 1.9, 0.2, 0.8},    // never lowered by a raise
      {0.5, 5.0, false, 0.0, 2.0, 0.5},   // no verdict: as decided
      {0.13, 1.1, true, 1.99, 0.81, 0.4, 17.0},   // a tie by the powers, sure with the phase: review level
      {0.13, 1.1, true, 1.99, 0.81, 0.13, 15.0},  // not sure enough with it: kept
      {0.45, 4.0, true, 1.9, 0.5, 0.45, 40.0},    // never to the admit level on that ground
      {0.9, 7.0, true, 1.6, 1.9, 0.34, 30.0},     // a runner-up that fits better still withholds
      {0.13, 1.1, false, 0.0, 0.0, 0.13, 30.0},   // no verdict: as decided
  };
  for (const Case& c : cases) {
    FsqPhaseContinuity::Verdict v;
    v.given = c.given;
    v.own_fit = c.own;
    v.runner_fit = c.runner;
    v.coherent_ratio = c.coherent;
    EXPECT_DOUBLE_EQ(FsqPhaseContinuity::settled_confidence(c.confidence, c.log_ratio, v), c.settled)
        << c.confidence << " " << c.log_ratio << " " << c.own << " " << c.runner << " " << c.coherent;
  }
}

// Once a misread decision is read again as its runner-up (the sent tone),
// the decision after it is judged against that tone's phase: its own tone
// continues it again, where against the noise peak it did not.
TEST(FsqPhaseContinuity, TheDecisionAfterAToneReadAgainContinuesFromIt) {
  const PhaseReception r = make_phase_reception(60, 0.0, 2.0 * kPhaseHop, false, {40}, 11);
  FsqPhaseContinuity c;
  c.start(kPhaseSymbol, kPhaseSymbol, kPhaseHop, 8);
  for (const auto& d : r.decisions) c.add(d);
  const FsqPhaseContinuity::Verdict before = c.verdict(41);
  ASSERT_TRUE(before.given);
  EXPECT_LT(before.own_fit, 1.5);
  c.take_runner_up(40);
  const FsqPhaseContinuity::Verdict misread = c.verdict(40);
  const FsqPhaseContinuity::Verdict after = c.verdict(41);
  ASSERT_TRUE(after.given);
  EXPECT_GT(after.own_fit, 1.9);
  // The tone read again is now the decided one and continues both boundaries.
  EXPECT_GT(misread.own_fit, 1.9);
  EXPECT_GT(misread.own_fit - misread.runner_fit, 1.5);
}

// The whole receiver, on the receive bench's frame from the station's own
// transmitter and from one whose phase jumps at every tone.
struct PhaseModemRun {
  std::string text;
  tandrel::native::FsqPhysicalRuntimeStats stats;
};

PhaseModemRun phase_receive_with_modem(FsqMode mode, const std::vector<float>& recording) {
  tandrel::ModemConfig config;
  config.input_sample_rate = keldrin::test::kFsqPathRate;
  config.internal_sample_rate = keldrin::test::kFsqPathRate;
  config.fsq_speed = tandrel::fsq_mode_info(mode).speed;
  tandrel::native::FsqModem rx(config);
  PhaseModemRun run;
  constexpr std::size_t kBlock = keldrin::test::kFsqPathRate / 50;
  for (std::size_t pos = 0; pos + kBlock <= recording.size(); pos += kBlock) {
    rx.process_receive_audio({recording.data() + pos, kBlock, keldrin::test::kFsqPathRate, pos});
    while (auto e = rx.poll_physical_event()) {
      if (e->kind == tandrel::native::FsqPhysicalEventKind::decoded_chunk)
        run.text.append(reinterpret_cast<const char*>(e->chunk.bytes), e->chunk.length);
    }
    while (rx.poll_event()) {
    }
  }
  run.stats = rx.physical_runtime_stats();
  return run;
}

TEST(FsqPhaseContinuityReceive, TheOwnTransmittersTonesGetVerdictsAndJumpingOnesNone) {
  const std::string text = "phase kept or not 73";
  std::mt19937 rng(5);
  keldrin::test::FsqPathSender own;
  keldrin::test::FsqPathSender jumping;
  jumping.phase_jumps = true;
  const PhaseModemRun kept = phase_receive_with_modem(
      FsqMode::fsq3, keldrin::test::fsq_path_recording(
                         keldrin::test::fsq_path_sender_frame(FsqMode::fsq3, text, own), -6.0, rng));
  const PhaseModemRun jumped = phase_receive_with_modem(
      FsqMode::fsq3, keldrin::test::fsq_path_recording(
                         keldrin::test::fsq_path_sender_frame(FsqMode::fsq3, text, jumping), -6.0, rng));
  // Both are read whole: the phase only settles confidences.
  EXPECT_NE(kept.text.find(text), std::string::npos) << kept.text;
  EXPECT_NE(jumped.text.find(text), std::string::npos) << jumped.text;
  EXPECT_GT(kept.stats.phase_verdicts, 40u);
  EXPECT_EQ(kept.stats.phase_withheld, 0u);
  EXPECT_EQ(jumped.stats.phase_verdicts, 0u);
}

// A recording of the receive bench's ladder (FSQ-2, the station's own tones
// through a sound card 300 ppm slow, seed 7, -19 dB, trial 21): one tone of
// the body is read from a noise peak beside the sent one, and the frame was
// admitted with that wrong character at a confidence of 0.63. The sent tone
// was the runner-up and continues the phase of the tones either side; the
// decision falls under the review floor and the frame is not shown.
TEST(FsqPhaseContinuityReceive, AMisreadTheRunnerUpsPhaseTellsIsNotShown) {
  const keldrin::test::FsqPathTrial t =
      keldrin::test::fsq_path_ladder_trial(FsqMode::fsq2, 3, -20, 32, -19, 21, 7);
  keldrin::test::TempDir dir("keldrin-fsq-phase");
  bool misread = false;
  for (const keldrin::test::FsqPathFrame& f :
       keldrin::test::fsq_path_receive(FsqMode::fsq2, t.recording, dir / "store", true)) {
    if (f.sender != "w1aw" || f.is(t.text)) continue;
    misread = true;
    EXPECT_FALSE(f.shown()) << f.destination << ":" << f.body << " for " << t.text << " verdict "
                            << f.disposition << " minimum " << f.minimum_confidence;
  }
  EXPECT_TRUE(misread) << "the trial is no longer read wrongly: it no longer shows the phase's work";
}

// A trial of the receive bench's ladders, received with the own-speed head:
// its sent text and the frames read from it.
struct LadderTrial {
  FsqMode mode;
  int sender;
  int low_db;
  int snr_db;
  int trial;
  std::uint32_t seed;
};
struct LadderReading {
  std::string text;
  std::vector<keldrin::test::FsqPathFrame> frames;
};

LadderReading receive_ladder_trial(const LadderTrial& c) {
  keldrin::test::FsqPathTrial t =
      keldrin::test::fsq_path_ladder_trial(c.mode, c.sender, c.low_db, 32, c.snr_db, c.trial, c.seed);
  keldrin::test::TempDir dir("keldrin-fsq-phase");
  return {std::move(t.text), keldrin::test::fsq_path_receive(c.mode, t.recording, dir / "store", true)};
}

// The trial's own-speed head reads the sent text exactly and shows it, over
// the review floor; `what` names the work the trial stands for.
void expect_read_exactly_and_shown(const LadderTrial& c, const char* what) {
  const LadderReading r = receive_ladder_trial(c);
  bool exact = false;
  for (const keldrin::test::FsqPathFrame& f : r.frames) {
    if (!f.own_head || !f.is(r.text)) continue;
    exact = true;
    EXPECT_TRUE(f.shown()) << "trial " << c.trial << " verdict " << f.disposition << " minimum "
                           << f.minimum_confidence;
    EXPECT_GE(f.minimum_confidence, 0.35) << "trial " << c.trial;
  }
  EXPECT_TRUE(exact) << "trial " << c.trial << " is no longer read exactly: it no longer shows " << what;
}

// Recordings of the receive bench's ladders, each an exact frame whose
// tones were all sure but one, decided with a weak margin over the runner-up
// (a log ratio of 2.3 and of 0.3) and held back from the operator by that
// one tone. Its own tone continues the phase of the tones either side far
// better than the runner-up does: the frame is shown for review, and not
// admitted on that ground.
TEST(FsqPhaseContinuityReceive, AWeakToneThatContinuesThePhaseNoLongerHoldsBackItsFrame) {
  const LadderTrial cases[] = {
      {FsqMode::fsq3, 2, -19, -17, 20, 7},   // a sound card 300 ppm fast
      {FsqMode::fsq6, 2, -16, -14, 19, 99},  // the same, the weak tone at a confidence of 0.03
  };
  for (const LadderTrial& c : cases) {
    const LadderReading r = receive_ladder_trial(c);
    bool exact = false;
    for (const keldrin::test::FsqPathFrame& f : r.frames) {
      if (!f.own_head || !f.is(r.text)) continue;
      exact = true;
      EXPECT_EQ(f.disposition, 2u) << "trial " << c.trial << " minimum " << f.minimum_confidence;
      EXPECT_GE(f.minimum_confidence, 0.35) << "trial " << c.trial;
    }
    EXPECT_TRUE(exact) << "trial " << c.trial << " is no longer read exactly: it no longer shows the raise";
  }
}

// Recordings of the receive bench's ladders, each an exact frame held back
// by a symbol at the reception's start. The acquisition's symbols went to the
// text at once, each buffered one scored where its plateau peaked, where the
// window can already hold part of the next tone (0.31 and 0.11 in the first
// two), and none of them, nor the clock's first decision, was judged by the
// phase of the tones either side (the last two). They now wait with the
// clock's decisions, scored at the clock's hops and settled by phase as the
// clock's own decisions are: each frame is shown.
TEST(FsqPhaseContinuityReceive, AFramesFirstSymbolsAreSettledAsTheClocksAre) {
  const LadderTrial cases[] = {
      {FsqMode::fsq6, 2, -16, -14, 18, 99},    // a sound card 300 ppm fast
      {FsqMode::fsq3, 2, -19, -16, 23, 99},    // the same, the first symbol at 0.11
      {FsqMode::fsq2, 3, -20, -18, 12, 7},     // 300 ppm slow, a weak tone that continues the phase
      {FsqMode::fsq4_5, 1, -17, -14, 16, 99},  // a third of a tone off, the same
  };
  for (const LadderTrial& c : cases) expect_read_exactly_and_shown(c, "the settling");
}

// Recordings of the receive bench's ladders, each an exact frame held back
// by one weak tone whose own phase continues the tones either side. The sure
// transitions around it all miss the lattice by the same turn (the sender's
// tones sit a little off the frequencies their phases are carried at), so
// the own tone's fit, counted from zero, was no better than a noise peak's;
// counted from the turn they share it is clearly better, and the tone is
// raised over the review floor. The first frame is shown. The second's
// raised tone is its only letter under the admit confidence, and with a mean
// of 0.963 it is left to the monitor as any frame with a weak letter and a
// middling mean is: the weak letter holds it back, not the floor.
TEST(FsqPhaseContinuityReceive, AToneThatMeetsTheTurnTheSureTransitionsShareIsRaisedOverTheFloor) {
  // A sound card 300 ppm fast, above the exact 90 % point.
  expect_read_exactly_and_shown({FsqMode::fsq2, 2, -20, -18, 31, 99}, "the turn");
  // A third of a tone off.
  const LadderReading r = receive_ladder_trial({FsqMode::fsq2, 1, -20, -18, 13, 7});
  bool exact = false;
  for (const keldrin::test::FsqPathFrame& f : r.frames) {
    if (!f.own_head || !f.is(r.text)) continue;
    exact = true;
    EXPECT_GE(f.minimum_confidence, 0.35);
    EXPECT_EQ(f.reasons, tandrel::transport::fsq_legacy::kReasonConfidence) << "mean " << f.mean_confidence;
    EXPECT_EQ(f.disposition, 1u) << "mean " << f.mean_confidence;
  }
  EXPECT_TRUE(exact) << "the trial is no longer read exactly: it no longer shows the turn";
}

// Recordings of the receive bench's ladders, each an exact frame held back
// by one tone that the powers left nearly tied with a noise peak beside it
// (log ratios 3.3, 3.9 and 3.6). Its own tone continues the phase of the
// tones either side (fits 1.93, 1.89, 1.98 of 2) and the peak only partly
// (0.82, 0.61, 0.90): not by the margin a raise on the fits alone asks, but
// weighed with the two tones' powers the decision is sure, and the frame is
// shown for review.
TEST(FsqPhaseContinuityReceive, ATieByThePowersThatThePhaseDecidesIsShown) {
  const LadderTrial cases[] = {
      {FsqMode::fsq3, 1, -19, -16, 10, 7},      // a third of a tone off
      {FsqMode::fsq3, 1, -19, -16, 28, 4321},   // the same, another seed
      {FsqMode::fsq4_5, 0, -17, -14, 14, 7},    // on the grid
  };
  for (const LadderTrial& c : cases) expect_read_exactly_and_shown(c, "the phase weighed with the powers");
}

// The ladders' other recorded misreads, each a tone read from a noise peak
// while the sent tone came second: a weak decision raised for continuing the
// phase must not let one of them through.
TEST(FsqPhaseContinuityReceive, TheLaddersMisreadsStayUnshown) {
  const LadderTrial cases[] = {
      // The second was trial 9 at -17 dB until the heads heard at half the
      // rate they render at, where it is read whole.
      {FsqMode::fsq3, 2, -19, -16, 25, 7},     {FsqMode::fsq3, 2, -19, -18, 12, 7},
      {FsqMode::fsq4_5, 1, -17, -15, 3, 4321}, {FsqMode::fsq6, 1, -16, -14, 12, 7},
      {FsqMode::fsq6, 1, -16, -14, 24, 7},
      // Held back by a weak tone the phase weighs nearly sure (coherent
      // ratios 15.5 and 12.7): a raise trusted lower would show them.
      {FsqMode::fsq2, 1, -20, -19, 20, 4321},  {FsqMode::fsq3, 0, -19, -17, 8, 4321},
  };
  for (const LadderTrial& c : cases) {
    const LadderReading r = receive_ladder_trial(c);
    bool misread = false;
    for (const keldrin::test::FsqPathFrame& f : r.frames) {
      if (f.sender != "w1aw" || f.is(r.text)) continue;
      misread = true;
      EXPECT_FALSE(f.shown()) << "trial " << c.trial << " " << f.destination << ":" << f.body << " for "
                              << r.text;
    }
    EXPECT_TRUE(misread) << "trial " << c.trial << " is no longer read wrongly";
  }
}

}  // namespace
