/*
 * Pins down the limits that keep a transmitter from staying keyed too long: airtime estimates and
 * text budgets, a detector for stalled audio output, a latch for PTT faults and a bound on
 * retries. The estimates are plain calculations, while the three classes carry state from call to
 * call and are given the time by the caller. Their tests drive a FakeClock, whose advance calls
 * return the new time, so both sides of a deadline can be checked without waiting.
 */
#include "desktop/rig/ptt_safety.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/support/fake_clock.h"

namespace tandrel::desktop {
namespace {

using std::chrono::milliseconds;

TEST(PttSafetyRules, CeilingAndWatchdogAllowance) {
  // Lead, airtime and tail are added and may reach 120000 ms but not pass it: 5000 + 110000 + 5000
  // still fits, and a single millisecond of lead on a full 120000 does not.
  EXPECT_TRUE(fits_ptt_ceiling(milliseconds(0), milliseconds(120000), milliseconds(0)));
  EXPECT_FALSE(fits_ptt_ceiling(milliseconds(1), milliseconds(120000), milliseconds(0)));
  EXPECT_TRUE(fits_ptt_ceiling(milliseconds(5000), milliseconds(110000), milliseconds(5000)));
  // Both results agree with the airtime plus a quarter of it in whole milliseconds, plus the
  // second argument, plus 10 s: 10000 + 2500 + 500 + 10000 = 23000, and 3 + 0 + 0 + 10000 = 10003.
  EXPECT_EQ(expected_airtime_limit(milliseconds(10000), milliseconds(500)), milliseconds(23000));
  EXPECT_EQ(expected_airtime_limit(milliseconds(3), milliseconds(0)), milliseconds(10003));
}

TEST(PttSafetyRules, FsqEstimatesCountTheFixedOverhead) {
  const double rate = 3.90625;
  // An empty text still costs 48 symbols. At 3.90625 symbols a second each takes 256 ms, and 48 x
  // 256 = 12288.
  EXPECT_EQ(fsq_estimated_airtime(rate, "", milliseconds(0), milliseconds(0)), milliseconds(12288));
  EXPECT_EQ(fsq_estimated_airtime(rate, "", milliseconds(200), milliseconds(300)), milliseconds(12788));
  // A rate of zero or below gives the largest duration, so no limit can accept it and there is no
  // division by zero to handle in the caller.
  EXPECT_EQ(fsq_estimated_airtime(0.0, "hi", milliseconds(0), milliseconds(0)), milliseconds::max());
  EXPECT_EQ(fsq_estimated_airtime(-1.0, "hi", milliseconds(0), milliseconds(0)), milliseconds::max());
  EXPECT_FALSE(fsq_fits_one_transmission(0.0, "", milliseconds(0), milliseconds(0)));
  EXPECT_EQ(fsq_single_transmission_budget(), milliseconds(110000));
  // Each character takes one or two symbols, so a longer text costs more.
  const auto short_text = fsq_estimated_airtime(rate, "cq", milliseconds(0), milliseconds(0));
  const auto long_text = fsq_estimated_airtime(rate, "cq cq cq de test", milliseconds(0), milliseconds(0));
  EXPECT_GT(short_text, milliseconds(12288));
  // The longer text has 16 characters against 2, and each of the 14 extra ones adds at least one
  // 256 ms symbol. Subtracting 1 turns the strict comparison into "at least".
  EXPECT_GT(long_text, short_text + milliseconds(14 * 256 - 1));
  // 110 s at 3.90625 symbols/s: a text fits while lead + airtime + tail stays within the budget.
  std::string text;
  while (fsq_fits_one_transmission(rate, text + "e", milliseconds(0), milliseconds(0))) text += "e";
  EXPECT_LE(fsq_estimated_airtime(rate, text, milliseconds(0), milliseconds(0)), milliseconds(110000));
  EXPECT_GT(fsq_estimated_airtime(rate, text + "e", milliseconds(0), milliseconds(0)), milliseconds(110000));
  // Even at two symbols a character, 190 characters need 48 + 380 = 428 symbols, or 109568 ms,
  // which is within the 110000 ms budget.
  EXPECT_GE(text.size(), 190u) << "the worst-case byte budget always fits";
}

// The budget assumes two symbols for every byte and rounds down, then applies the cap. Lead and
// tail that use up or exceed the 110 s give 0, which matters because the result is unsigned and
// must not wrap.
TEST(PttSafetyRules, WorstCaseByteBudget) {
  struct Case {
    double rate;
    long long lead, tail;
    std::uint64_t cap, expected;
  };
  const Case cases[] = {
      {3.90625, 0, 0, 10000, 190},  // (110 x 3.90625 - 48) / 2 = 190.8
      {3.90625, 0, 0, 100, 100},
      {3.90625, 0, 0, 0, 0},
      {3.90625, 60000, 50000, 10000, 0},
      {3.90625, 100000, 20000, 10000, 0},
      {0.0, 0, 0, 10000, 0},
      {1.0, 0, 0, 10000, 31},  // 110 - 48 = 62 symbols
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsq_worst_case_byte_budget(c.rate, milliseconds(c.lead), milliseconds(c.tail), c.cap), c.expected)
        << c.rate << " " << c.lead << " " << c.tail << " " << c.cap;
  }
}

// The detector watches a progress counter while output is active. A stall is reported when the
// counter has stood still for the full 1500 ms, so 1499 ms is not enough.
TEST(OutputStallDetector, ReportsOncePerStallAndRearms) {
  keldrin::test::FakeClock clock;
  OutputStallDetector detector(milliseconds(1500));
  EXPECT_FALSE(detector.update(true, 7, clock.now()));
  clock.advance_ms(1499);
  EXPECT_FALSE(detector.update(true, 7, clock.now()));
  clock.advance_ms(1);
  EXPECT_TRUE(detector.update(true, 7, clock.now()));
  clock.advance_ms(5000);
  EXPECT_FALSE(detector.update(true, 7, clock.now())) << "one report per stall";
  EXPECT_FALSE(detector.update(true, 8, clock.now())) << "progress restarts the watch";
  clock.advance_ms(1500);
  EXPECT_TRUE(detector.update(true, 8, clock.now()));
  // The counter is 8 before and after the inactive call, so the new wait comes from the inactivity
  // alone and not from progress.
  EXPECT_FALSE(detector.update(false, 8, clock.now()));
  EXPECT_FALSE(detector.update(true, 8, clock.now()));
  clock.advance_ms(1500);
  EXPECT_TRUE(detector.update(true, 8, clock.now())) << "going inactive re-arms it";
}

// The first recovery is due 1 s after the fault latches. Each attempt then doubles the wait,
// counted from that attempt, up to 8 s.
TEST(PttFaultLatch, LatchesOnceAndBacksOffToEightSeconds) {
  keldrin::test::FakeClock clock;
  PttFaultLatch latch;
  EXPECT_EQ(latch.observe(false, clock.now()), PttFaultLatch::Event::none);
  EXPECT_EQ(latch.observe(true, clock.now()), PttFaultLatch::Event::latched);
  EXPECT_EQ(latch.observe(true, clock.now()), PttFaultLatch::Event::none);
  EXPECT_FALSE(latch.recovery_due(clock.advance_ms(999)));
  EXPECT_TRUE(latch.recovery_due(clock.advance_ms(1)));
  const long long expected[] = {2000, 4000, 8000, 8000};
  for (long long wait : expected) {
    latch.note_recovery_attempt(clock.now());
    EXPECT_EQ(latch.backoff(), milliseconds(wait));
    EXPECT_FALSE(latch.recovery_due(clock.advance_ms(wait - 1)));
    EXPECT_TRUE(latch.recovery_due(clock.advance_ms(1)));
  }
  EXPECT_EQ(latch.observe(false, clock.now()), PttFaultLatch::Event::cleared);
  // The loop ended with a recovery due, so this shows that clearing the fault withdraws it.
  EXPECT_FALSE(latch.recovery_due(clock.now()));
  EXPECT_EQ(latch.faults(), 1u);
  EXPECT_EQ(latch.attempts(), 4u);
  latch.reset();
  EXPECT_EQ(latch.backoff(), milliseconds(1000));
  EXPECT_EQ(latch.attempts(), 4u) << "reset keeps the counts";
}

// The hold-off after a counted fault climbs from 3 s to 6 s and then 12 s. `note_fault` returns
// true when it is time to give up.
TEST(PttRetryBound, LadderGivesUpOnTheThirdKeptFault) {
  keldrin::test::FakeClock clock;
  PttRetryBound bound;
  EXPECT_FALSE(bound.note_fault(clock.now(), true));
  EXPECT_TRUE(bound.holding(clock.advance_ms(2999)));
  EXPECT_FALSE(bound.note_fault(clock.now(), true)) << "inside the hold-off: not counted";
  EXPECT_FALSE(bound.holding(clock.advance_ms(1)));
  // This is the third call but the second counted fault. Had the one inside the hold-off counted,
  // this call would already have returned true.
  EXPECT_FALSE(bound.note_fault(clock.now(), true));
  EXPECT_TRUE(bound.holding(clock.advance_ms(5999)));
  clock.advance_ms(1);
  EXPECT_TRUE(bound.note_fault(clock.now(), true));
  EXPECT_TRUE(bound.holding(clock.advance_ms(11999)));
  clock.advance_ms(1);
  // A fault on work that is not kept clears the count but climbs the ladder (already at its top: 12 s).
  EXPECT_FALSE(bound.note_fault(clock.now(), false));
  EXPECT_TRUE(bound.holding(clock.advance_ms(11999)));
  clock.advance_ms(1);
  bound.note_aired();
  EXPECT_FALSE(bound.note_fault(clock.now(), true));
  EXPECT_FALSE(bound.holding(clock.advance_ms(3000))) << "after airing, the ladder starts again at 3 s";
}

// A span counts only if retrying was on at both its ends and a fault is counted, so the first 70 s
// add nothing.
TEST(PttRetryBound, SixtySecondsOfRetryingSpendTheWindow) {
  keldrin::test::FakeClock clock;
  PttRetryBound bound;
  bound.accrue(clock.now(), true);
  bound.accrue(clock.advance_ms(70000), true);
  EXPECT_FALSE(bound.window_spent()) << "nothing accrues while no fault is counted";
  bound.note_fault(clock.now(), true);
  bound.accrue(clock.now(), true);
  bound.accrue(clock.advance_ms(30000), true);
  bound.accrue(clock.advance_ms(20000), false);  // a pause is not counted
  // This span began in the pause and adds nothing. The total is 30 s here and 59.999 s after the
  // next call, just short of the window.
  bound.accrue(clock.advance_ms(20000), true);
  bound.accrue(clock.advance_ms(29999), true);
  EXPECT_FALSE(bound.window_spent());
  bound.accrue(clock.advance_ms(1), true);
  // The extra nanosecond takes the total past 60 s, so the test leaves open whether exactly 60 s
  // would be enough.
  bound.accrue(clock.advance(std::chrono::nanoseconds(1)), true);
  EXPECT_TRUE(bound.window_spent());
  bound.note_kept_progress();
  EXPECT_FALSE(bound.window_spent());
}

}  // namespace
}  // namespace tandrel::desktop

namespace tandrel::desktop {
namespace {

TEST(PttSafetyRules, FsqModeEstimatesUseTheModesTotalRate) {
  using std::chrono::milliseconds;
  // FSQ-4.5 sends 3.90625 symbols a second on one lane.
  ASSERT_DOUBLE_EQ(fsq_mode_info(FsqMode::fsq4_5).baud, 3.90625);
  EXPECT_EQ(fsq_estimated_airtime(FsqMode::fsq4_5, "", milliseconds(0), milliseconds(0)), milliseconds(12288));
  EXPECT_EQ(fsq_worst_case_byte_budget(FsqMode::fsq4_5, milliseconds(0), milliseconds(0), 10000), 190u);
  for (const auto& info : fsq_modes()) {
    const std::string text = "cq cq de test";
    // The overload taking a mode must give the same answer as the one taking that mode's `baud`,
    // so the two cannot drift apart for any listed mode.
    EXPECT_EQ(fsq_estimated_airtime(info.mode, text, milliseconds(100), milliseconds(200)),
              fsq_estimated_airtime(info.baud, text, milliseconds(100), milliseconds(200)))
        << info.label;
    EXPECT_EQ(fsq_fits_one_transmission(info.mode, text, milliseconds(0), milliseconds(0)),
              fsq_fits_one_transmission(info.baud, text, milliseconds(0), milliseconds(0)))
        << info.label;
  }
  // More lanes at the same speed send the text faster.
  EXPECT_LT(fsq_estimated_airtime(FsqMode::fsq12, "hello", milliseconds(0), milliseconds(0)),
            fsq_estimated_airtime(FsqMode::fsq4_5, "hello", milliseconds(0), milliseconds(0)));
}

}  // namespace
}  // namespace tandrel::desktop
