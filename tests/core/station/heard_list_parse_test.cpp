/*
 * Feeds text typed or sent by other stations to the parsers for signal reports and heard lists,
 * and to the resolver that turns a bare clock time into a full date. Parsers return an empty
 * optional when the text is not of the expected kind, which for heard lists differs from a
 * recognised list with no entries.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/station/network_map.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(ReportedSnr, Forms) {
  struct Case {
    const char* text;
    std::optional<double> snr;
  };
  // Values are clamped to -40 through 60, so 100 reads as 60 and -55.5 as -40. One plus may stand
  // before the number or before its minus, hence +-3 is -3, but -+3 is refused.
  const Case cases[] = {
      {"  12  ", 12.0}, {"100", 60.0}, {"-55.5", -40.0}, {"+-3", -3.0}, {"7", 7.0}, {"+7", 7.0},
      {"-7.5", -7.5},   {"7.", 7.0},   {".5", 0.5},  {"-.5", -0.5}, {"+-.5", -0.5}, {"007", 7.0},      {"- 3", {}},   {"3 dB", {}}, {"", {}},
      {"+", {}},        {"-", {}},     {".", {}},        {"7.5.1", {}}, {"7dB", {}},  {"1e3", {}},
      {"-+3", {}},      {"++3", {}},   {"--3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reported_snr(c.text), c.snr) << c.text;
  // Four hundred nines exceed the range of a double; the result is absent, not clamped to 60.
  EXPECT_EQ(parse_reported_snr(std::string(400, '9')), std::nullopt);
}

TEST(SignalReportReply, Forms) {
  struct Case {
    const char* text;
    std::optional<double> snr;
  };
  // The first snr in the text wins in either letter case, and a unit or further words may follow
  // the number. A malformed number such as 1.2.3 gives nothing, not a partial 1.2.
  const Case cases[] = {
      {"snr -12 dB", -12.0}, {"SNR:+3.5", 3.5}, {"snr=7db, offset 12 Hz", 7.0},
      {"snr=? db", {}},      {"sn r 5", {}},    {"snr5", 5.0},
      {"snr 1.2.3", {}},     {"SNR 5, snr 7", 5.0}, {"snr: 5", 5.0},
      {"snr = +5", 5.0},     {"snr", {}},       {"sn", {}},
      {"snr -", {}},         {"hear you snr 99", 60.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signal_report_reply(c.text), c.snr) << c.text;
}

TEST(HeardListReply, NoneAndHeaders) {
  EXPECT_EQ(parse_heard_list_reply(""), std::nullopt);
  EXPECT_EQ(parse_heard_list_reply("hello there"), std::nullopt);
  // These are recognised as heard lists, so the optional is set and the list inside it is empty.
  for (const char* empty : {"none", "  none \r\n", "Heard:", "Heard:\nnone", "x Heard: y"}) {
    const auto list = parse_heard_list_reply(empty);
    ASSERT_TRUE(list) << empty;
    EXPECT_TRUE(list->empty()) << empty;
  }
}

TEST(HeardListReply, Lines) {
  // Six entries come out. The line with one comma is dropped, and so is hello, although its time
  // and report are well formed. The two w2xyz lines leave one entry, carrying the later line's 90
  // minutes.
  const auto list = parse_heard_list_reply(
      "Heard: 6 stations\n"
      "K1ABC, 09:41, -12 dB\r\n"
      "only,one comma\n"
      "hello, 09:00, 3 dB\n"
      "w2xyz, 5m ago, ? db\n"
      "w2xyz, 90m ago, no snr, via k1abc\n"
      "ea8/n0call, 65535m ago, 7db\n"
      "n0call-7, x5m ago, +4.5\n"
      "n0call-8, 5 m ago, 2\n"
      "n0call-9, 5M AGO, 2");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 6u);
  const auto& l = *list;
  EXPECT_EQ(l[0].station, "k1abc");
  EXPECT_EQ(l[0].time_text, "09:41");
  EXPECT_EQ(l[0].snr_db, -12.0);
  EXPECT_FALSE(l[0].minutes_ago);
  EXPECT_EQ(l[1].station, "w2xyz");
  EXPECT_EQ(l[1].minutes_ago, 90);
  EXPECT_FALSE(l[1].snr_db);
  EXPECT_EQ(l[2].station, "ea8/n0call");
  // An age of 65535 minutes is not accepted, yet the entry stays and keeps its report of 7.
  EXPECT_FALSE(l[2].minutes_ago);
  EXPECT_EQ(l[2].snr_db, 7.0);
  EXPECT_EQ(l[3].time_text, "x5m ago");
  EXPECT_FALSE(l[3].minutes_ago);
  EXPECT_EQ(l[4].minutes_ago, 5);
  // The age suffix is matched in lower case, so 5M AGO gives no minutes.
  EXPECT_FALSE(l[5].minutes_ago);
}

TEST(HeardListReply, WithoutHeaderEveryLineIsACandidate) {
  const auto list = parse_heard_list_reply("k1abc,10:00,5\nnonsense\nw2xyz,1m ago,-3");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].station, "w2xyz");
  EXPECT_EQ((*list)[1].minutes_ago, 1);
}

// Days count from 1970-01-01 and may be negative.
WallTime utc(int day, int h, int m, int s = 0) {
  return WallTime(std::chrono::seconds(std::int64_t{day} * 86400 + h * 3600 + m * 60 + s));
}

TEST(ResolveHeardTime, NearestCandidate) {
  // Received at 00:03, 23:58 is five minutes back on the previous day but 23 h 55 min ahead on the
  // same day, so day 19999 is chosen.
  const WallTime day = utc(20000, 0, 3);
  EXPECT_EQ(resolve_heard_time("23:58", day), utc(19999, 23, 58));
  EXPECT_EQ(resolve_heard_time(" 7:05 ", utc(20000, 8, 0)), utc(20000, 7, 5));
  EXPECT_EQ(resolve_heard_time("07:05", utc(20000, 8, 0)), utc(20000, 7, 5));
  for (const char* bad : {"7:5", "24:00", "12:60", "12:3a", "1205", "", ":05", "123:05"}) {
    EXPECT_EQ(resolve_heard_time(bad, day), std::nullopt) << bad;
  }
  // Exactly twelve hours away on either side stays on the received time's own day.
  EXPECT_EQ(resolve_heard_time("00:00", utc(20000, 12, 0)), utc(20000, 0, 0));
  // Day 20000 puts 23:00 twelve hours ahead and day 19999 twelve hours back; the tie goes to the
  // received day.
  EXPECT_EQ(resolve_heard_time("23:00", utc(20000, 11, 0)), utc(20000, 23, 0));
  // Before 1970 the calendar day counts down.
  EXPECT_EQ(resolve_heard_time("23:00", utc(-1, 22, 0)), utc(-1, 23, 0));
  // Whole seconds: a sub-second part of the received time does not break ties.
  EXPECT_EQ(resolve_heard_time("00:00", utc(20000, 12, 0) + 500ms), utc(20000, 0, 0));
}

}  // namespace
}  // namespace tandrel
