/*
 * Checks how backlog readings become the time at which output ended. Each non-empty reading
 * forecasts its own time plus the unplayed samples divided by the rate, a newer forecast replaces
 * the older, and the moment of the empty reading caps the result.
 */
#include "core/runtimes/output_drain_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using TimePoint = OutputDrainClock::TimePoint;

struct Reading {
  std::chrono::milliseconds at;
  std::uint64_t unplayed;
};

TEST(OutputDrainClock, TheEndIsTheNewestForecastNeverLaterThanTheEmptyReading) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    bool restart_after;
    std::chrono::milliseconds empty_at;
    std::chrono::milliseconds ended;
  };
  // 48 samples a millisecond.
  const Case cases[] = {
      {"no reading: the empty reading itself", {}, false, 500ms, 500ms},
      {"read late: the forecast", {{100ms, 4800}}, false, 900ms, 200ms},
      {"emptied before the forecast", {{100ms, 4800}}, false, 150ms, 150ms},
      {"the newest reading wins, later", {{100ms, 4800}, {180ms, 4800}}, false, 900ms, 280ms},
      {"the newest reading wins, earlier", {{100ms, 48000}, {180ms, 480}}, false, 900ms, 190ms},
      {"an empty reading forecasts nothing", {{100ms, 4800}, {120ms, 0}}, false, 900ms, 200ms},
      {"a restart forgets the last transmission", {{100ms, 4800}}, true, 900ms, 900ms},
  };
  const TimePoint t0 = TimePoint{} + 1000s;
  // In the row where the newer reading is earlier, 48000 samples at 100 ms forecast 1100 ms. Then
  // 480 samples at 180 ms last 10 ms, so the end moves back to 190 ms.
  for (const Case& c : cases) {
    OutputDrainClock clock(48000);
    for (const Reading& r : c.readings) clock.note_backlog(r.unplayed, t0 + r.at);
    if (c.restart_after) clock.restart();
    EXPECT_EQ(clock.drained_at(t0 + c.empty_at), t0 + c.ended) << c.name;
  }
}

}  // namespace
}  // namespace tandrel
