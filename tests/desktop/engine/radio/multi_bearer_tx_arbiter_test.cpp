/*
 * Tests how three waveforms share one transmitter, and the pacing and policy functions around that
 * decision. The arbiter is driven in steps of 20 ms: a test alters the bearer states, takes a turn
 * and looks at who holds the grant and who may start. Holder, waiting times and busy spells live
 * in the arbiter between turns, so the order and number of turns are part of each test. The time
 * limits are probed one step before and exactly at the limit. The pacing and policy functions are
 * called directly with plain values and need no turns.
 */
#include "desktop/engine/radio/multi_bearer_tx_arbiter.h"

#include <gtest/gtest.h>

#include "desktop/engine/radio/tx_pacing.h"

namespace {

using namespace std::chrono_literals;
using tandrel::ReceiveSource;
using tandrel::desktop::BearerTxState;
using tandrel::desktop::CompanionTxPolicyInput;
using tandrel::desktop::DialSideband;
using tandrel::desktop::HfAutomaticRule;
using tandrel::desktop::MultiBearerTxArbiter;
using tandrel::desktop::MultiBearerTxDecision;
using tandrel::desktop::MultiBearerTxInput;
using tandrel::desktop::RadioTechnology;
using tandrel::desktop::TxSteadyTime;

// Positions of FSQ, AX1200 and HX48 in the per-bearer arrays of both input and decision.
constexpr std::size_t kF = 0, kA = 1, kH = 2;

// A turn-by-turn driver on a 20 ms clock.
struct ArbiterRun {
  MultiBearerTxArbiter arbiter;
  // Persists between turns, so a flag set by a test stays in force until the test clears it.
  MultiBearerTxInput in;
  TxSteadyTime t = TxSteadyTime{} + 1000s;

  explicit ArbiterRun(ReceiveSource primary) { in.primary = primary; }
  BearerTxState& b(std::size_t s) { return in.bearers[s]; }
  // The clock moves before the update, so a change made by a test is first seen 20 ms after the
  // previous turn.
  MultiBearerTxDecision turn() {
    t += 20ms;
    in.now = t;
    return arbiter.update(in);
  }
  // Repeats turns with unchanged input and returns the last decision. 1980 ms makes 99 turns; a
  // span that is no multiple of 20 ms is rounded up to a whole turn, and an empty span returns a
  // default decision without calling the arbiter.
  MultiBearerTxDecision runFor(std::chrono::milliseconds span) {
    MultiBearerTxDecision d;
    for (auto left = span; left > 0ms; left -= 20ms) d = turn();
    return d;
  }
};

TEST(MultiBearerTxArbiter, TwoOnAirIsAConflictWithoutAdoption) {
  ArbiterRun r(ReceiveSource::fsq);
  r.b(kF).transmitting = true;
  // Rendering audio counts as being on the air just as transmitting does, so these two flags on
  // different bearers already collide.
  r.b(kA).renderingAudio = true;
  const auto d = r.turn();
  EXPECT_TRUE(d.conflict);
  EXPECT_FALSE(d.holder.has_value());
  EXPECT_FALSE(d.mayStart[kF] || d.mayStart[kA] || d.mayStart[kH]);

  // One on the air alone is adopted; another starting beside it is a conflict.
  r.b(kA).renderingAudio = false;
  auto one = r.turn();
  // FSQ never asked to transmit here; being alone on the air is enough to make it the holder.
  ASSERT_EQ(one.holder, ReceiveSource::fsq);
  EXPECT_TRUE(one.mayStart[kF]);
  r.b(kH).transmitting = true;
  const auto both = r.turn();
  EXPECT_TRUE(both.conflict);
  EXPECT_FALSE(both.mayStart[kF]);
}

TEST(MultiBearerTxArbiter, UnusedGrantIsPassedOverThenGrantedAgain) {
  ArbiterRun r(ReceiveSource::hx48);
  r.b(kF).wantsToTransmit = true;  // an FSQ companion that never starts
  const auto first = r.turn();
  ASSERT_EQ(first.holder, ReceiveSource::fsq);
  EXPECT_TRUE(first.mayStart[kF]);
  // Still held just inside two seconds of open gates.
  EXPECT_EQ(r.runFor(1980ms).holder, ReceiveSource::fsq);
  // At two seconds the grant ends; nobody else wants, so passedOver is cleared.
  const auto lost = r.turn();
  // The turn that ends the grant leaves the radio without a holder although FSQ still wants it.
  // The renewed grant comes one turn later.
  EXPECT_FALSE(lost.holder.has_value());
  EXPECT_FALSE(r.arbiter.passedOver().has_value());
  EXPECT_EQ(r.turn().holder, ReceiveSource::fsq);
}

TEST(MultiBearerTxArbiter, PassedOverBearerYieldsToAnother) {
  ArbiterRun r(ReceiveSource::hx48);
  r.b(kF).wantsToTransmit = true;
  ASSERT_EQ(r.turn().holder, ReceiveSource::fsq);
  r.runFor(1980ms);
  // The second bearer asks just before the two seconds are up, so the turn that ends the unused
  // grant can hand it straight over. FSQ stays marked as passed over, unlike in the test above
  // where nobody else was asking.
  r.b(kA).wantsToTransmit = true;
  const auto next = r.turn();
  EXPECT_EQ(next.holder, ReceiveSource::ax1200);
  EXPECT_EQ(r.arbiter.passedOver(), ReceiveSource::fsq);
}

TEST(MultiBearerTxArbiter, PrimaryWithOperatorWorkKeepsAnUnusedGrant) {
  ArbiterRun r(ReceiveSource::ax1200);
  r.b(kA).wantsToTransmit = true;
  r.b(kA).operatorWork = true;
  ASSERT_EQ(r.turn().holder, ReceiveSource::ax1200);
  // Fifty seconds is far beyond the two-second window, which operator work on the primary
  // suspends.
  EXPECT_EQ(r.runFor(50s).holder, ReceiveSource::ax1200);
  // Without operator work the window ends it; with nobody else wanting it
  // is granted afresh on the next turn.
  r.b(kA).operatorWork = false;
  // The grant ends on the very next turn, so the unused time kept counting while operator work
  // protected it.
  EXPECT_FALSE(r.turn().holder.has_value());
  EXPECT_EQ(r.turn().holder, ReceiveSource::ax1200);
}

TEST(MultiBearerTxArbiter, StarvedCompanionBeatsTurnWorkNotOperatorWork) {
  struct Case {
    const char* name;
    bool operatorWork;
    ReceiveSource expected;
  } cases[] = {{"turn work", false, ReceiveSource::fsq}, {"operator work", true, ReceiveSource::ax1200}};
  for (const Case& c : cases) {
    ArbiterRun r(ReceiveSource::ax1200);
    r.b(kA).wantsToTransmit = true;
    r.b(kA).turnWork = true;
    r.b(kA).operatorWork = c.operatorWork;
    // With closed gates the two-second window for unused grants does not end this one, so the
    // primary can hold it through the whole six-second wait.
    r.b(kA).gatesOpen = false;  // granted, but its own gates keep it from starting
    ASSERT_EQ(r.turn().holder, ReceiveSource::ax1200) << c.name;
    // The companion reply waits eligible on an idle radio.
    r.b(kF).wantsToTransmit = true;
    // 299 turns of 20 ms bring the wait to 5.98 s at most, and the single turn after it reaches
    // the 6 s limit.
    r.runFor(5980ms);
    EXPECT_LT(r.arbiter.waited(ReceiveSource::fsq), 6s) << c.name;
    r.turn();
    EXPECT_GE(r.arbiter.waited(ReceiveSource::fsq), 6s) << c.name;
    // The primary airs a transmission (no idle accrual meanwhile) and ends it.
    r.b(kA).transmitting = true;
    r.turn();
    r.b(kA).transmitting = false;
    r.b(kA).gatesOpen = true;
    EXPECT_EQ(r.turn().holder, c.expected) << c.name;
  }
}

TEST(MultiBearerTxArbiter, StuckBusyReceiverStopsBlockingAfterAMinute) {
  ArbiterRun r(ReceiveSource::hx48);
  // HX48's busy channel holds back FSQ, a different bearer, because all of them share the one
  // radio.
  r.b(kH).channelBusy = true;
  r.b(kF).wantsToTransmit = true;
  auto d = r.turn();
  EXPECT_TRUE(d.receiverBusy[kH]);
  EXPECT_FALSE(d.holder.has_value());
  d = r.runFor(59980ms);  // 59.98 s into the busy spell
  EXPECT_FALSE(d.holder.has_value());
  // The wait reason is worked out from the input together with the decision. Code 4 means another
  // bearer's receiver is busy, and the bearer field names which one.
  EXPECT_EQ(tandrel::desktop::tx_wait_for(r.in, d, ReceiveSource::fsq).code, 4);
  EXPECT_EQ(tandrel::desktop::tx_wait_for(r.in, d, ReceiveSource::fsq).bearer, ReceiveSource::hx48);
  d = r.turn();  // 60 s of busy
  // The input still reports the channel as busy; it is the arbiter's decision that stops honouring
  // it after 60 s.
  EXPECT_FALSE(d.receiverBusy[kH]);
  EXPECT_EQ(d.holder, ReceiveSource::fsq);
}

TEST(MultiBearerTxArbiter, RoundRobinAfterHx48StartsAtFsq) {
  ArbiterRun r(ReceiveSource::hx48);
  for (auto& b : r.in.bearers) b.wantsToTransmit = true;
  // The primary has neither operator nor turn work: plain round-robin.
  EXPECT_EQ(r.turn().holder, ReceiveSource::fsq);
  // Without the reset FSQ would still be inside its two-second window as holder, and the next turn
  // would not show a fresh choice. The three choices together give the order FSQ, AX1200, HX48.
  r.arbiter.reset();
  r.b(kF).wantsToTransmit = false;
  EXPECT_EQ(r.turn().holder, ReceiveSource::ax1200);
  r.arbiter.reset();
  r.b(kA).wantsToTransmit = false;
  EXPECT_EQ(r.turn().holder, ReceiveSource::hx48);
}

TEST(MultiBearerTxArbiter, WaitReasons) {
  ArbiterRun r(ReceiveSource::ax1200);
  r.b(kF).wantsToTransmit = true;
  r.b(kA).wantsToTransmit = true;
  r.b(kA).operatorWork = true;
  auto d = r.turn();
  ASSERT_EQ(d.holder, ReceiveSource::ax1200);
  auto why = tandrel::desktop::tx_wait_for(r.in, d, ReceiveSource::fsq);
  // Code 1 means another bearer holds the grant and is named in the result; the holder itself gets
  // code 0, no wait.
  EXPECT_EQ(why.code, 1);
  EXPECT_EQ(why.bearer, ReceiveSource::ax1200);
  EXPECT_EQ(tandrel::desktop::tx_wait_for(r.in, d, ReceiveSource::ax1200).code, 0);

  // A hand-made decision without a holder. From here no turn is taken, so each reason can be set
  // up alone: 2 for a keyed PTT, 3 for a companion that may not transmit, 4 for another receiver
  // being busy, 5 for the bearer's own busy channel.
  MultiBearerTxDecision none;
  r.in.pttIsKeyed = true;
  EXPECT_EQ(tandrel::desktop::tx_wait_for(r.in, none, ReceiveSource::fsq).code, 2);
  r.in.pttIsKeyed = false;
  r.b(kF).companionMayTransmit = false;
  EXPECT_EQ(tandrel::desktop::tx_wait_for(r.in, none, ReceiveSource::fsq).code, 3);
  r.b(kF).companionMayTransmit = true;
  none.receiverBusy = {false, true, true};
  why = tandrel::desktop::tx_wait_for(r.in, none, ReceiveSource::fsq);
  EXPECT_EQ(why.code, 4);
  EXPECT_EQ(why.bearer, ReceiveSource::ax1200);  // AX1200 named before HX48
  none.receiverBusy = {false, false, false};
  r.b(kF).channelBusy = true;
  EXPECT_EQ(tandrel::desktop::tx_wait_for(r.in, none, ReceiveSource::fsq).code, 5);
  // A bearer that wants nothing has no wait reason, even though its channel is still marked busy.
  r.b(kF).wantsToTransmit = false;
  EXPECT_EQ(tandrel::desktop::tx_wait_for(r.in, none, ReceiveSource::fsq).code, 0);
}

TEST(MultiBearerTxArbiter, SelfTransmitBlanksReceivers) {
  using tandrel::desktop::self_transmit_erases_receivers;
  // A true first member is enough by itself. Otherwise only the array entry of the named bearer
  // counts, entry 2 for HX48, so three true entries without a bearer give false.
  EXPECT_TRUE(self_transmit_erases_receivers({true, std::nullopt, {}}));
  EXPECT_FALSE(self_transmit_erases_receivers({false, std::nullopt, {true, true, true}}));
  EXPECT_TRUE(self_transmit_erases_receivers({false, ReceiveSource::hx48, {false, false, true}}));
  EXPECT_FALSE(self_transmit_erases_receivers({false, ReceiveSource::hx48, {true, true, false}}));
}

TEST(TxPacing, FillRevealAndSeconds) {
  using tandrel::desktop::tx_may_queue_more;
  using tandrel::desktop::tx_revealable_samples;
  EXPECT_FALSE(tx_may_queue_more({0, 0, 1000}));
  // The first two figures may add up to exactly the limit: 900 + 100 passes and 901 + 100 does
  // not.
  EXPECT_TRUE(tx_may_queue_more({900, 100, 1000}));
  EXPECT_FALSE(tx_may_queue_more({901, 100, 1000}));
  EXPECT_FALSE(tx_may_queue_more({0, 1001, 1000}));
  // A plain 64-bit sum would wrap to 99 and look like plenty of room, so the comparison must not
  // depend on that addition.
  EXPECT_FALSE(tx_may_queue_more({~0ULL, 100, 1000}));
  EXPECT_EQ(tx_revealable_samples({1000, 1200, 0, 500}), 0U);  // nothing played yet
  // The result is the first figure less the second and third, 1000 - 400 - 100 = 500, capped by
  // the fourth, which gives 200 in the next check. A negative difference yields 0 and does not
  // wrap.
  EXPECT_EQ(tx_revealable_samples({1000, 400, 100, 900}), 500U);
  EXPECT_EQ(tx_revealable_samples({1000, 400, 100, 200}), 200U);
  EXPECT_EQ(tx_revealable_samples({1000, 400, 600, 200}), 0U);
  EXPECT_DOUBLE_EQ(tandrel::desktop::tx_queueable_seconds(24000, 48000), 0.5);
  // A sample rate of zero yields zero seconds instead of a division by zero.
  EXPECT_DOUBLE_EQ(tandrel::desktop::tx_queueable_seconds(24000, 0), 0.0);
}

// Letter case is ignored, and a data mode needs its U or L: plain "DIG" stays unknown and is not
// given a default sideband.
TEST(CompanionTxPolicy, DialSidebandOfModeNames) {
  using tandrel::desktop::dial_sideband_for_mode;
  const std::pair<const char*, DialSideband> cases[] = {
      {"PKT-USB", DialSideband::upper}, {"pkt-l", DialSideband::lower}, {"FM", DialSideband::unknown},
      {"", DialSideband::unknown},      {"DIGU", DialSideband::upper},  {"data-l", DialSideband::lower},
      {"LSB", DialSideband::lower},     {"DIG", DialSideband::unknown},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(dial_sideband_for_mode(name), expected) << name;
}

TEST(CompanionTxPolicy, FsqAudioExtent) {
  auto all = tandrel::desktop::fsq_transmit_audio_extent(nullptr, 0, 1);
  EXPECT_NEAR(all.first, 501.6, 1e-9);
  EXPECT_NEAR(all.second, 2498.2, 1e-9);
  // A one-lane slot far out widens the band by that lane's own edges only.
  const double centres[] = {2900.0, 300.0};
  auto wide = tandrel::desktop::fsq_transmit_audio_extent(centres, 2, 0);
  EXPECT_NEAR(wide.first, 300.0 - 142.5, 1e-9);
  EXPECT_NEAR(wide.second, 2900.0 + 143.3, 1e-9);
}

// The whole audio range, shifted by the dial, must lie within one segment. On upper sideband
// 14.0975 MHz with 1000 to 2000 Hz covers 14.0985 to 14.0995, touching the top edge, which still
// counts. From 14.0990 it covers 14.1000 to 14.1010, which straddles the start of the second
// segment and fails. Lower sideband subtracts: 3.5990 MHz covers 3.5970 to 3.5980.
TEST(CompanionTxPolicy, AutomaticControlVerdicts) {
  struct Case {
    const char* name;
    std::optional<double> dial;
    DialSideband sideband;
    bool current;
    HfAutomaticRule rule;
    // 1 is inside a segment, 2 outside, 3 undecidable because the sideband is unknown or the
    // reading stale, and 4 no restriction.
    int verdict;
    const char* segment;
  } cases[] = {
      {"inside 20 m, high edge included", 14.0975e6, DialSideband::upper, true, HfAutomaticRule::followUs97221, 1,
       "20 m 14.0950-14.0995 MHz"},
      {"between the 20 m segments", 14.0990e6, DialSideband::upper, true, HfAutomaticRule::followUs97221, 2, nullptr},
      {"second 20 m segment", 14.1000e6, DialSideband::upper, true, HfAutomaticRule::followUs97221, 1,
       "20 m 14.1005-14.112 MHz"},
      {"lower sideband inside 80 m", 3.5990e6, DialSideband::lower, true, HfAutomaticRule::followUs97221, 1,
       "80 m 3.585-3.600 MHz"},
      {"40 m phone band", 7.200e6, DialSideband::upper, true, HfAutomaticRule::followUs97221, 2, nullptr},
      {"sideband unknown", 14.0975e6, DialSideband::unknown, true, HfAutomaticRule::followUs97221, 3, nullptr},
      {"reading stale", 14.0975e6, DialSideband::upper, false, HfAutomaticRule::followUs97221, 3, nullptr},
      {"no restriction", 7.200e6, DialSideband::upper, true, HfAutomaticRule::noRestriction, 4, nullptr},
  };
  for (const Case& c : cases) {
    CompanionTxPolicyInput in;
    in.primary = RadioTechnology::Fsq;
    in.dialHz = c.dial;
    in.sideband = c.sideband;
    in.rigEvidenceCurrent = c.current;
    in.hfAutomaticRule = c.rule;
    in.fsqAudioLowHz = 1000.0;
    in.fsqAudioHighHz = 2000.0;
    const auto p = tandrel::desktop::companion_tx_policy(in);
    // The dial settles the band in all these cases, including those with a stale reading or an
    // unknown sideband; these affect the verdict alone.
    EXPECT_EQ(p.band, 0) << c.name;
    EXPECT_EQ(p.bandSource, 1) << c.name;
    EXPECT_EQ(p.automaticVerdict, c.verdict) << c.name;
    if (c.segment) {
      // Fatal, since the next line dereferences the segment; a null one ends the test here, with
      // the remaining cases not run.
      ASSERT_NE(p.segment, nullptr) << c.name;
      EXPECT_EQ(p.segment->label, c.segment) << c.name;
    } else {
      EXPECT_EQ(p.segment, nullptr) << c.name;
    }
    // Undecidable is treated like outside: answers only, limited to 500 Hz.
    const bool answersOnly = c.verdict == 2 || c.verdict == 3;
    EXPECT_EQ(p.answerOnly, answersOnly) << c.name;
    EXPECT_EQ(p.answerBandwidthLimitHz, answersOnly ? 500.0 : 0.0) << c.name;
    EXPECT_EQ(p.freeAutomaticAllowed, !answersOnly) << c.name;
    // Being inside a segment does not free HX48; automatic use of it is blocked under every
    // verdict except 4.
    EXPECT_EQ(p.blocksHx48Automatic, c.verdict != 4) << c.name;
  }
}

TEST(CompanionTxPolicy, WhoMayTransmitByBandAndChoice) {
  struct Case {
    const char* name;
    RadioTechnology primary;
    // 0 is off, 1 listens and 2 answers; the companions may transmit only with 2.
    int other;
    std::optional<bool> modeIsFm;
    std::optional<double> dial;
    bool claimHf;
    // In the order FSQ, AX1200, HX48. The primary's own entry is true in each case. With answering
    // on, band 1 opens all three, while band 0 admits FSQ as the only companion: an AX1200 primary
    // gets FSQ beside it, and an FSQ primary stays alone.
    std::array<bool, 3> may;
    int band;
    // Set when the rig's reported mode disagrees with an AX1200 primary. The operator's HF claim
    // gives the same band without raising it.
    bool contradicts;
  } cases[] = {
      {"listen: only the primary", RadioTechnology::Hx48, 1, true, std::nullopt, false, {false, false, true}, 1, false},
      {"answer on FM", RadioTechnology::Hx48, 2, true, std::nullopt, false, {true, true, true}, 1, false},
      {"answer on HF by mode", RadioTechnology::Ax1200, 2, false, std::nullopt, false, {true, true, false}, 0, true},
      {"answer by dial at 144 MHz", RadioTechnology::Fsq, 2, std::nullopt, 144.9e6, false, {true, true, true}, 1,
       false},
      {"answer by dial at 7 MHz", RadioTechnology::Fsq, 2, std::nullopt, 7.1e6, false, {true, false, false}, 0, false},
      {"no evidence, HF claim", RadioTechnology::Ax1200, 2, std::nullopt, std::nullopt, true, {true, true, false}, 0,
       false},
      {"no evidence, AX1200 primary", RadioTechnology::Ax1200, 2, std::nullopt, std::nullopt, false,
       {true, true, true}, 1, false},
      {"off", RadioTechnology::Fsq, 0, true, std::nullopt, false, {true, false, false}, 1, false},
  };
  for (const Case& c : cases) {
    CompanionTxPolicyInput in;
    in.primary = c.primary;
    in.otherWaveforms = c.other;
    in.modeIsFm = c.modeIsFm;
    in.dialHz = c.dial;
    in.claimRadioOnHf = c.claimHf;
    const auto p = tandrel::desktop::companion_tx_policy(in);
    EXPECT_EQ(p.mayTransmit, c.may) << c.name;
    EXPECT_EQ(p.band, c.band) << c.name;
    EXPECT_EQ(p.rigContradictsWaveform, c.contradicts) << c.name;
    EXPECT_EQ(p.enabled, c.other != 0) << c.name;
  }
  // With no field set there is neither mode nor dial to go by, so the HF band is an assumption,
  // and the result flags it as one.
  CompanionTxPolicyInput fsqAlone;
  EXPECT_TRUE(tandrel::desktop::companion_tx_policy(fsqAlone).fsqAssumedHf);
  EXPECT_EQ(tandrel::desktop::companion_tx_policy(fsqAlone).automaticVerdict, 0);
}

}  // namespace
