/*
 * Checks how the table of heard stations keeps one entry per station, orders and ages the entries,
 * and turns them into the text of an answer. The tests feed note_heard with fixed times around
 * kTen and read the result back as a list, a count or a string. The limits are passed in with the
 * calls that need them, so a test can change the window between two reads of the same entries. No
 * real clock is read, which makes the expected strings exact.
 */
#include "core/services/station_action_heard_table.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// 2026-12-16 10:00:00 UTC.
const StationActionTime kTen = StationActionTime{std::chrono::seconds{1797415200}};

Tdn2SignalMetricsReport snr(double db) {
  Tdn2SignalMetricsReport report;
  report.snr_db = db;
  report.has_snr = true;
  return report;
}
const Tdn2SignalMetricsReport kNoSnr{};

TEST(HeardTable, UpdatesInPlace) {
  StationActionHeardTable table;
  const StationActionHeardLimits limits;
  table.note_heard("Q1ABC", snr(5), "Q3GHI", kTen, limits);
  table.note_heard("q1abc", snr(9), "other", kTen - 1min, limits);  // older: only best SNR moves
  auto list = table.heard_stations(kTen, limits);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].station, "q1abc");
  EXPECT_EQ(list[0].last_snr, 5.0);
  EXPECT_EQ(list[0].best_snr, 9.0);
  EXPECT_EQ(list[0].path, "q3ghi");
  // The newest hearing overwrites the last figure and the path even when it carries neither:
  // last_snr becomes empty and the path is cleared, while the best SNR of 9 stays.
  table.note_heard("q1abc", kNoSnr, "", kTen + 1min, limits);
  list = table.heard_stations(kTen + 1min, limits);
  EXPECT_FALSE(list[0].last_snr);
  EXPECT_EQ(list[0].best_snr, 9.0);
  EXPECT_EQ(list[0].path, "");
  EXPECT_EQ(table.format_heard_list(kTen + 1min, limits), "q1abc, 10:01, no snr\n");
  table.note_heard("", snr(1), "", kTen, limits);
  EXPECT_EQ(table.size(), 1u);
}

TEST(HeardTable, FullTableReplacesTheOldest) {
  StationActionHeardLimits limits;
  limits.heard_table_capacity = 3;
  StationActionHeardTable table;
  table.note_heard("a1aa", kNoSnr, "", kTen, limits);
  table.note_heard("b1bb", kNoSnr, "", kTen, limits);
  table.note_heard("c1cc", kNoSnr, "", kTen + 5min, limits);
  table.note_heard("d1dd", kNoSnr, "", kTen - 1min, limits);
  EXPECT_EQ(table.size(), 3u);
  table.note_heard("e1ee", kNoSnr, "", kTen + 1min, limits);
  // Newest first: c1cc at 10:05, e1ee at 10:01, b1bb at 10:00.
  const auto list = table.heard_stations(kTen + 5min, limits);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].station, "c1cc");
  EXPECT_EQ(list[1].station, "e1ee");
  EXPECT_EQ(list[2].station, "b1bb");  // a1aa went first among the equally old
  for (int i = 0; i < 1000; ++i)
    table.note_heard("f" + std::to_string(i) + "x", kNoSnr, "", kTen + std::chrono::seconds{i}, limits);
  EXPECT_EQ(table.size(), 3u);
}

TEST(HeardTable, AgeWindow) {
  StationActionHeardLimits limits;
  limits.heard_window_min = 1440;
  StationActionHeardTable table;
  table.note_heard("q1abc", snr(1), "", kTen, limits);
  // 1440 minutes are 24 h, and an entry exactly that old is still listed. One nanosecond more
  // drops it, so the age is compared at full clock precision and not in whole minutes.
  EXPECT_EQ(table.heard_stations(kTen + 24h, limits).size(), 1u);
  EXPECT_TRUE(table.heard_stations(kTen + 24h + 1ns, limits).empty());
  // Starts as true so that the check below proves build_heard_list writes the flag itself, even
  // with nothing to list.
  bool truncated = true;
  EXPECT_EQ(table.build_heard_list(kTen + 24h + 1ns, limits, truncated), "none");
  EXPECT_FALSE(truncated);
  EXPECT_EQ(table.heard_stations(kTen - 1h, limits).size(), 1u);  // stamped later than now
  // A window of 0 switches the age limit off.
  limits.heard_window_min = 0;
  EXPECT_EQ(table.heard_stations(kTen + 1000h, limits).size(), 1u);
  EXPECT_EQ(StationActionHeardTable{}.format_heard_list(kTen, limits), "none");
}

// What a reader keys its copy on: the revision moves at every hearing (also
// one that changes only a figure, and in another table) and stands
// otherwise; the count listed follows the listing as entries leave the
// window, under every window.
TEST(HeardTable, RevisionAndCountListedFollowTheListing) {
  StationActionHeardTable table;
  StationActionHeardTable other;
  StationActionHeardLimits limits;
  // Two tables that have heard nothing already differ, so a reader handed the other table does not
  // take its revision for the one it remembers.
  EXPECT_NE(table.revision(), other.revision());
  std::uint64_t seen = table.revision();
  // Takes over the new revision after comparing, so a check covers just the calls since the
  // previous check.
  const auto moved = [&] {
    const bool move = table.revision() != seen;
    seen = table.revision();
    return move;
  };
  table.note_heard("a1aa", kNoSnr, "", kTen, limits);
  EXPECT_TRUE(moved());
  table.note_heard("b1bb", snr(3), "", kTen + 10min, limits);
  EXPECT_TRUE(moved());
  table.note_heard("b1bb", snr(7), "", kTen + 5min, limits);  // older: the best SNR alone changes
  EXPECT_TRUE(moved());
  table.note_heard("", snr(7), "", kTen + 20min, limits);
  EXPECT_FALSE(moved());
  other.note_heard("a1aa", kNoSnr, "", kTen, limits);
  EXPECT_FALSE(moved());
  EXPECT_NE(other.revision(), table.revision());
  // The entries stand at 10:00 and 10:10. With a window of 60 both are listed at 10:30, b1bb alone
  // at 11:01 and 11:05, and neither at 11:11. A window of 5 has dropped both by 10:30, and 0 keeps
  // them throughout.
  for (const std::int64_t window : {60, 5, 0}) {
    limits.heard_window_min = window;
    for (const auto at : {kTen, kTen + 30min, kTen + 61min, kTen + 65min, kTen + 71min, kTen + 2h}) {
      SCOPED_TRACE(window);
      EXPECT_EQ(table.listed(at, limits), table.heard_stations(at, limits).size());
    }
  }
  limits.heard_window_min = 60;
  EXPECT_EQ(table.listed(kTen + 65min, limits), 1u);
  EXPECT_FALSE(moved());
}

TEST(HeardTable, AnswerShapeAndLimits) {
  StationActionHeardLimits limits;
  limits.heard_list_max_entries = 2;
  limits.heard_window_min = 0;
  StationActionHeardTable table;
  for (int i = 0; i < 3; ++i) table.note_heard("q" + std::to_string(i + 5) + "old", snr(1), "", kTen, limits);
  table.note_heard("Q2DEF", kNoSnr, "Q3GHI", kTen + 3h + 58min, limits);
  table.note_heard("Q1ABC", snr(7.4), "", kTen + 4h + 5min + 30s, limits);
  bool truncated = false;
  // Seconds are cut and not rounded, 14:05:30 giving 14:05, and the SNR of 7.4 goes out as 7.
  EXPECT_EQ(table.build_heard_list(kTen + 4h + 6min, limits, truncated),
            "q1abc, 14:05, 7 db\nq2def, 13:58, no snr, via q3ghi\n+3 more\n");
  EXPECT_TRUE(truncated);

  StationActionHeardTable twenty;
  StationActionHeardLimits wide;
  for (int i = 0; i < 20; ++i)
    twenty.note_heard("k" + std::to_string(10 + i) + "ab", snr(3), "", kTen + std::chrono::seconds{i}, wide);
  const std::string text = twenty.build_heard_list(kTen + 1min, wide, truncated);
  EXPECT_TRUE(truncated);
  // A line such as "k10ab, 10:00, 3 db" takes 19 bytes with its newline, and 12 of them make 228.
  // The other 8 of the 20 stations are in the count.
  EXPECT_EQ(text.size(), 228u + std::string("+8 more\n").size());
  EXPECT_TRUE(text.ends_with("\n+8 more\n"));
  wide.heard_list_max_entries = 4;
  EXPECT_TRUE(twenty.build_heard_list(kTen + 1min, wide, truncated).ends_with("\n+16 more\n"));
}

TEST(HeardTable, SnrRoundingAndUtf8Cut) {
  StationActionHeardTable table;
  StationActionHeardLimits limits;
  table.note_heard("q1abc", snr(-0.4), "", kTen, limits);
  table.note_heard("q2abc", snr(12.6), "", kTen - 1s, limits);
  EXPECT_EQ(table.format_heard_list(kTen, limits), "q1abc, 10:00, -0 db\nq2abc, 09:59, 13 db\n");
  // A figure past the measurable range goes out as the least one above it.
  StationActionHeardTable clean;
  clean.note_heard("q3abc", snr(145.2), "", kTen, limits);
  EXPECT_EQ(clean.format_heard_list(kTen, limits), "q3abc, 10:00, 41 db\n");

  // A line that does not fit leaves only the count; a tiny limit cuts even that.
  limits.heard_list_max_bytes = 20;
  StationActionHeardTable utf8;
  utf8.note_heard("q1abc", kNoSnr, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", kTen, limits);
  utf8.note_heard("q2abc", kNoSnr, "", kTen - 1s, limits);
  // The line for q1abc needs 39 bytes, 12 of them for the path, and the one for q2abc 21, so
  // neither fits into 20.
  EXPECT_EQ(utf8.format_heard_list(kTen, limits), "+2 more\n");
  limits.heard_list_max_bytes = 5;
  EXPECT_EQ(utf8.format_heard_list(kTen, limits), "+2 mo");
}

}  // namespace
}  // namespace tandrel
