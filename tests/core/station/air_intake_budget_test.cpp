#include "core/station/air_intake_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

using Clock = AirIntakeBudget::Clock;
using std::chrono::seconds;

TEST(AirIntakeBudget, EachStationAndTheWholeAirHaveTheirMinute) {
  struct Case {
    const char* name;
    int stations;
    int each;
    std::size_t admitted;
  };
  // Limits of 5 a station and 12 in all.
  const Case cases[] = {
      {"one quiet station", 1, 4, 4},
      {"one station past its share", 1, 9, 5},
      {"two stations within both", 2, 5, 10},
      {"four stations past the whole", 4, 5, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AirIntakeBudget budget({5, 12, seconds(60)});
    const Clock::time_point t0{};
    std::size_t admitted = 0;
    for (int round = 0; round < c.each; ++round) {
      for (int s = 0; s < c.stations; ++s) {
        admitted += budget.admit("k" + std::to_string(s), t0 + seconds(round)) ? 1 : 0;
      }
    }
    EXPECT_EQ(admitted, c.admitted);
    const std::uint64_t dropped = std::uint64_t(c.stations * c.each) - admitted;
    // The count comes once its minute is over, not before, and only once.
    EXPECT_FALSE(budget.takeDropped(t0 + seconds(59)).has_value());
    const auto taken = budget.takeDropped(t0 + seconds(60));
    if (dropped == 0) {
      EXPECT_FALSE(taken.has_value());
      continue;
    }
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->total, dropped);
    std::uint64_t named = taken->others;
    for (const auto& [station, count] : taken->stations) named += count;
    EXPECT_EQ(named, dropped);
    EXPECT_FALSE(budget.takeDropped(t0 + seconds(200)).has_value());
    // A new minute admits again.
    EXPECT_TRUE(budget.admit("k0", t0 + seconds(200)));
  }
}

TEST(AirIntakeBudget, AFloodOfInventedCallsKeepsTheBudgetSmallAndNamesTheWorst) {
  AirIntakeBudget budget({120, 1200, seconds(60)});
  const Clock::time_point t0{};
  std::size_t admitted = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string call = i % 2 == 0 ? std::string("n0flood") : "x" + std::to_string(i);
    admitted += budget.admit(call, t0 + std::chrono::microseconds(i * 100)) ? 1 : 0;
  }
  EXPECT_LE(admitted, 1200u);
  const auto taken = budget.takeDropped(t0 + seconds(61));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->total, 200000u - admitted);
  ASSERT_FALSE(taken->stations.empty());
  EXPECT_LE(taken->stations.size(), AirIntakeBudget::kStationsTracked);
  EXPECT_EQ(taken->stations.front().first, "n0flood");
  EXPECT_EQ(taken->stations.front().second, 100000u - 120u);
}

// Arrivals a full queue dropped before they were offered count in the same
// minute as the stations' drops, under no station, and end a quiet minute too.
TEST(AirIntakeBudget, DropsBeforeTheBudgetCountInItsMinuteUnderNoStation) {
  AirIntakeBudget budget({2, 100, seconds(60)});
  const Clock::time_point t0{};
  for (int i = 0; i < 5; ++i) budget.admit("k1", t0 + seconds(i));
  budget.countDropped(40, t0 + seconds(10));
  budget.countDropped(0, t0 + seconds(11));
  EXPECT_FALSE(budget.takeDropped(t0 + seconds(59)).has_value());
  const auto taken = budget.takeDropped(t0 + seconds(60));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->total, 43u);
  ASSERT_EQ(taken->stations.size(), 2u);
  EXPECT_EQ(taken->stations[0], (std::pair<std::string, std::uint64_t>{"", 40}));
  EXPECT_EQ(taken->stations[1], (std::pair<std::string, std::uint64_t>{"k1", 3}));
  // Only drops of the queue in a minute: still one count when it ends.
  budget.countDropped(7, t0 + seconds(100));
  const auto alone = budget.takeDropped(t0 + seconds(160));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->total, 7u);
}

}  // namespace
}  // namespace tandrel
