/*
 * Compares the histogram's percentiles with those of a sorted list of the same turns, then checks
 * its summary text and its reset. A percentile may exceed the exact turn by up to one step, never
 * fall below it, while the count and the longest turn must match exactly. Turns are recorded in
 * microseconds with a step name; the summary prints milliseconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/engine/radio/pump_turn_histogram.h"

namespace {

using tandrel::desktop::PumpTurnHistogram;

// The percentile a sorted list of the same turns gives, rounded up to the
// histogram's step at that duration.
std::int64_t exactPercentileUs(std::vector<std::int64_t> turns, double fraction) {
  std::sort(turns.begin(), turns.end());
  // Nearest rank, counted from 1: ten turns at 0.99 give ceil(9.9) = 10, the slowest. The floor of
  // 1 keeps rank - 1 from wrapping at fraction 0; the list must hold at least one turn.
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(fraction * static_cast<double>(turns.size()))));
  return turns[rank - 1];
}

// The error allowed at a duration: 999 may read up to 1009, but 1000 up to 1100.
std::int64_t stepAt(std::int64_t us) { return us < 1000 ? 10 : us < 100000 ? 100 : 10000; }

TEST(PumpTurnHistogram, PercentilesLieWithinOneStepAboveTheSortedTurns) {
  const std::vector<std::vector<std::int64_t>> cases = {
      {5},
      {0, 0, 0, 0},
      {120, 130, 140, 150, 160, 170, 180, 190, 200, 48000},  // one slow turn among quick ones
      {999, 1000, 1001, 99999, 100000, 100001, 650000},       // every step's edges
      {3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
       3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
       3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
       3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
       3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
       3000, 3000, 3000, 3000, 3000, 70000},  // the 1 % above p99
  };
  for (const auto& turns : cases) {
    PumpTurnHistogram h;
    for (const std::int64_t us : turns) h.record(us, "receive");
    EXPECT_EQ(h.turns(), turns.size());
    EXPECT_EQ(h.longestUs(), *std::max_element(turns.begin(), turns.end()));
    for (const double f : {0.5, 0.99, 1.0}) {
      const std::int64_t exact = exactPercentileUs(turns, f);
      const std::int64_t got = h.percentileUs(f);
      EXPECT_GE(got, exact) << "fraction " << f << " of " << turns.size() << " turns";
      EXPECT_LE(got, exact + stepAt(exact)) << "fraction " << f << " of " << turns.size() << " turns";
    }
  }
}

TEST(PumpTurnHistogram, TheSummaryNamesTheLongestTurnsStepAndAClearStartsOver) {
  PumpTurnHistogram h;
  EXPECT_EQ(h.percentileUs(0.5), 0);
  EXPECT_EQ(h.summary(), "0 turns, p50 0.00 ms, p99 0.00 ms, longest 0.00 ms (step (none))");
  h.record(400, "receive");
  h.record(61000, "service");
  h.record(20000000, "history-write");  // beyond the table
  h.record(700, "ui-slots");
  // A turn too long for the table comes back unrounded.
  EXPECT_EQ(h.percentileUs(1.0), 20000000);
  EXPECT_EQ(h.longestStep(), std::string("history-write"));
  // The middle rank of four is 2, the 700 us turn, reported as its step's upper edge, 710 us.
  EXPECT_EQ(h.summary(), "4 turns, p50 0.71 ms, p99 20000.00 ms, longest 20000.00 ms (step history-write)");
  h.clear();
  EXPECT_EQ(h.turns(), 0U);
  // With no turns the name is a null pointer, which the summary prints as (none).
  EXPECT_EQ(h.longestStep(), nullptr);
}

}  // namespace
