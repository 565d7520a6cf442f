/*
 * Pins down the exact text format_heard_list builds from the stations heard on one or more heads:
 * a line per station, newest first, or "none" when nothing qualifies. Most tests go through
 * one_head, which wraps a single station list as the only head. The current time is passed in as
 * now, so results do not depend on the system clock.
 */
#include "core/fsq/heard_list_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

using std::chrono::seconds;

// 2026-12-16 00:00:00 UTC.
const WallTime kMidnight{seconds(1797379200)};

WallTime at(int hour, int minute, int second) {
  return kMidnight + std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second);
}

// With no snr the line shows "?", and with an empty display it shows call instead.
HeardStation station(std::string call, WallTime last, std::optional<double> snr = std::nullopt,
                     std::string display = "") {
  HeardStation s;
  s.call = std::move(call);
  s.display = std::move(display);
  s.last_heard = last;
  s.last_snr_db = snr;
  return s;
}

std::string one_head(std::vector<HeardStation> heard, std::int64_t window_s, WallTime now) {
  const std::vector<std::vector<HeardStation>> heads{std::move(heard)};
  return format_heard_list(heads, window_s, now);
}

TEST(HeardListAnswer, LineFormat) {
  const WallTime now = at(15, 0, 0);
  struct Case {
    HeardStation heard;
    std::string line;
  };
  // Times are cut to the minute, not rounded: 14:05:59.999 prints 14:05. Signal figures are
  // rounded, 3.6 to 4, and -0.4 keeps its sign as "-0".
  const std::vector<Case> cases = {
      {station("q1aaa", at(14, 5, 59), -12.4, "Q1AAA"), "Q1AAA, 14:05, -12 db\n"},
      {station("q1aaa", at(14, 5, 59), std::nullopt, "Q1AAA"), "Q1AAA, 14:05, ? db\n"},
      {station("q1aaa", at(14, 5, 59) + std::chrono::milliseconds(999), 3.6), "q1aaa, 14:05, 4 db\n"},
      {station("q1aaa", at(0, 0, 0), 0.0, "Q1AAA/P"), "Q1AAA/P, 00:00, 0 db\n"},
      {station("q1aaa", at(9, 7, 0), -0.4), "q1aaa, 09:07, -0 db\n"},
      // Above the measurable range: the least figure past it, never the raw estimate.
      {station("q1aaa", at(9, 7, 0), 40.0), "q1aaa, 09:07, 40 db\n"},
      {station("q1aaa", at(9, 7, 0), 145.3), "q1aaa, 09:07, 41 db\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_head({c.heard}, 0, now), c.line);
  HeardStation above = station("q1aaa", at(9, 7, 0));
  // The flag alone gives 41, even though last_snr_db is empty.
  above.last_snr_above_range = true;
  EXPECT_EQ(one_head({above}, 0, now), "q1aaa, 09:07, 41 db\n");

  // An overlong name is cut, and the line keeps its line feed.
  const std::string long_name(80, 'w');
  const std::string line = one_head({station(long_name, at(1, 2, 3), 5.0)}, 0, now);
  EXPECT_EQ(line.size(), kHeardLineLimit);
  // 62 letters plus the line feed make 63 bytes, so the time and signal figure are cut away with
  // the rest of the name.
  EXPECT_EQ(line, std::string(62, 'w') + "\n");
}

TEST(HeardListAnswer, NoneWhenNothingQualifies) {
  const WallTime now = at(12, 0, 0);
  const std::vector<std::vector<HeardStation>> no_heads;
  EXPECT_EQ(format_heard_list(no_heads, 600, now), "none\n");
  EXPECT_EQ(one_head({}, 600, now), "none\n");
  // A default WallTime counts as never heard, so the station is left out even with window 0, which
  // sets no age limit.
  EXPECT_EQ(one_head({station("k1abc", WallTime{}, 3.0)}, 0, now), "none\n");
  EXPECT_EQ(one_head({station("k1abc", now - seconds(601))}, 600, now), "none\n");
  // Names that would break the lines on the air are left out.
  EXPECT_EQ(one_head({station("k1\nabc", now), station("k1 abc", now), station("", now)}, 0, now), "none\n");
}

TEST(HeardListAnswer, WindowEdges) {
  const WallTime now = at(12, 0, 0);
  struct Case {
    WallTime heard;
    std::int64_t window;
    bool listed;
  };
  // The window includes its far edge: exactly 600 s old is listed, one nanosecond more is not.
  // Zero and negative windows mean no limit. The largest int64 must also list the station,
  // although that many seconds would overflow if converted to nanoseconds.
  const std::vector<Case> cases = {
      {now - seconds(600), 600, true},
      {now - seconds(600) - std::chrono::nanoseconds(1), 600, false},
      {now - seconds(601), 600, false},
      {now + seconds(3600), 600, true},  // clock skew: listed
      {now - seconds(100000), 0, true},
      {now - seconds(100000), -5, true},
      {now - seconds(100000), std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const auto& c : cases) {
    const std::string text = one_head({station("k1abc", c.heard)}, c.window, now);
    EXPECT_EQ(text != "none\n", c.listed) << (now - c.heard).count() << " " << c.window;
  }
}

TEST(HeardListAnswer, MergesHeadsAndOrdersNewestFirst) {
  const WallTime now = at(20, 0, 0);
  // k1abc's newest entry sits in the middle head, so keeping the first, the last or the strongest
  // (9.0) would fail. Name and signal figure come from that same entry. The two 19:30 stations do
  // not follow head order: n3ccc precedes w2xyz.
  const std::vector<std::vector<HeardStation>> heads = {
      {station("k1abc", at(19, 10, 0), -3.0), station("w2xyz", at(19, 30, 0), 1.0)},
      {station("k1abc", at(19, 50, 0), 7.0, "K1ABC"), station("n3ccc", at(19, 30, 0))},
      {station("k1abc", at(19, 20, 0), 9.0)},
  };
  EXPECT_EQ(format_heard_list(heads, 0, now),
            "K1ABC, 19:50, 7 db\n"
            "n3ccc, 19:30, ? db\n"
            "w2xyz, 19:30, 1 db\n");
}

// The answer must fit one frame: the oldest lines give way.
TEST(HeardListAnswer, StaysWithinTheFrameLimit) {
  const WallTime now = at(23, 0, 0);
  std::vector<HeardStation> many;
  for (int i = 0; i < 400; ++i) {
    // Each station is one second older than the one before, so stn1000 is newest and stn1399
    // oldest. A line takes 23 bytes, 9200 for all 400.
    many.push_back(station("stn" + std::to_string(1000 + i), now - seconds(i), -10.0));
  }
  const std::string text = one_head(many, 0, now);
  EXPECT_LE(text.size() + kHeardAnswerPrefix.size() + 6, transport::fsq_legacy::kMaxPayloadBytes);
  // Unused space must be under 20 bytes, less than one more line needs.
  EXPECT_GT(text.size() + 20, kMaxHeardListBytes);  // filled, not cut early
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.rfind("stn1000, ", 0), 0u);  // the newest first
  EXPECT_EQ(text.find("stn1399"), std::string::npos);

  const std::vector<std::vector<HeardStation>> heads{many};
  // One 23-byte line fits in 40 bytes and two need 46, so the second is dropped whole, not cut.
  const std::string two = format_heard_list(heads, 0, now, 40);
  EXPECT_EQ(two, "stn1000, 23:00, -10 db\n");
}

}  // namespace
}  // namespace tandrel
