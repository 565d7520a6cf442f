/*
 * Checks how NetworkMap merges evidence about who hears whom into one edge per ordered pair of
 * hearer and heard station. Own observations, proofs, their reports of us and reported links all
 * meet in the same edge, where the time heard decides which of them may change the reading. A
 * confirmation is set apart from that rule and sticks even when the evidence is too old to apply.
 * Edges and stations keep the order in which they first appeared, which is why the tests may
 * address edges by index.
 */
#include "core/station/network_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tandrel {
namespace {

using namespace std::chrono_literals;
const WallTime map_t0 = WallTime(std::chrono::seconds(1'700'000'000));

TEST(NetworkMap, EmptyMap) {
  const NetworkMap map;
  EXPECT_TRUE(map.edges().empty());
  EXPECT_TRUE(map.stations().empty());
  EXPECT_FALSE(map.has_reported("k1abc"));
}

TEST(NetworkMap, RejectsEmptyAndEqualNames) {
  NetworkMap map;
  for (const auto& [a, b] : {std::pair<std::string, std::string>{"", "b"}, {"a", ""}, {"a", "a"}}) {
    map.add_heard_us(a, b, map_t0, "proof");
    map.add_their_report_of_us(a, b, 5.0, map_t0);
    map.add_reported_edge(a, b, 5.0, map_t0, std::nullopt, false);
  }
  EXPECT_TRUE(map.edges().empty());
  // Unlike the three calls above, an own observation may pair a station with itself.
  map.add_own_observation("me", "me", 3.0, map_t0, false);
  ASSERT_EQ(map.edges().size(), 1u);
  EXPECT_TRUE(map.edges()[0].first_hand);
}

TEST(NetworkMap, ReadingsAreClampedOrDropped) {
  struct Case {
    double in;
    std::optional<double> stored;
  };
  // Finite readings are cut to -40..60 dB. NaN and infinity are dropped instead, yet the edge is
  // still made, so the link is known without a figure.
  const Case cases[] = {{75.0, 60.0}, {-55.0, -40.0}, {12.5, 12.5},
                        {std::nan(""), std::nullopt},
                        {std::numeric_limits<double>::infinity(), std::nullopt}};
  for (const auto& c : cases) {
    NetworkMap map;
    map.add_own_observation("me", "k1abc", c.in, map_t0, false);
    EXPECT_EQ(map.edges()[0].snr_db, c.stored) << c.in;
  }
}

TEST(NetworkMap, AnsweredFiguresStayWithinTheRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> snr;
    bool above_range;
    std::optional<double> answered;
  };
  // Figures up to 40 dB pass unchanged, and anything above becomes 41, which stands for "over 40":
  // 40.01 and 145 answer alike. The flag alone is enough for 41, even beside a reading of 12 dB or
  // with no reading.
  const Case cases[] = {
      {-12.4, false, -12.4}, {40.0, false, 40.0},         {40.01, false, 41.0},        {145.0, false, 41.0},
      {std::nullopt, true, 41.0}, {12.0, true, 41.0}, {std::nullopt, false, std::nullopt}, {nan, false, std::nullopt},
  };
  // The -999 only labels a failing case that has no SNR; it is not part of the comparison.
  for (const Case& c : cases) EXPECT_EQ(answered_snr_db(c.snr, c.above_range), c.answered) << c.snr.value_or(-999);
}

TEST(NetworkMap, OwnObservationUpdateRule) {
  NetworkMap map;
  map.add_own_observation("me", "k1abc", 5.0, map_t0, false);
  map.add_own_observation("me", "k1abc", 7.0, map_t0, true);  // same time applies
  EXPECT_EQ(map.edges()[0].snr_db, 7.0);
  EXPECT_TRUE(map.edges()[0].snr_above_range);
  map.add_own_observation("me", "k1abc", 9.0, map_t0 - 1s, false);  // older: ignored
  EXPECT_EQ(map.edges()[0].snr_db, 7.0);
  EXPECT_EQ(map.edges()[0].heard_at, map_t0);
  EXPECT_EQ(map.edges()[0].received_at, map_t0);
}

TEST(NetworkMap, ProofOnlyConfirmsAReading) {
  NetworkMap map;
  map.add_own_observation("k1abc", "me", 5.0, map_t0, true);
  // The proof is a minute newer, but it carries no figure, so it may not move heard_at: the 5 dB
  // would then look fresher than it is. confirmed_by stays empty because the edge rests on a
  // reading, not on the proof.
  map.add_heard_us("k1abc", "me", map_t0 + 1min, "its answer to your heard-list request");
  const auto e = map.edges()[0];
  EXPECT_TRUE(e.confirmed);
  EXPECT_EQ(e.snr_db, 5.0);
  EXPECT_EQ(e.heard_at, map_t0);
  EXPECT_TRUE(e.first_hand);
  EXPECT_EQ(e.confirmed_by, "");

  NetworkMap fresh;
  // The last argument is the time the other station states. It becomes heard_at and sets
  // by_their_clock, while received_at keeps the local arrival time.
  fresh.add_heard_us("k1abc", "me", map_t0, "a receipt", map_t0 - 5min);
  const auto f = fresh.edges()[0];
  EXPECT_TRUE(f.confirmed);
  EXPECT_EQ(f.confirmed_by, "a receipt");
  EXPECT_EQ(f.heard_at, map_t0 - 5min);
  EXPECT_EQ(f.received_at, map_t0);
  EXPECT_TRUE(f.by_their_clock);
  // An older proof still confirms but changes nothing else.
  fresh.add_heard_us("k1abc", "me", map_t0, "older", map_t0 - 10min);
  EXPECT_EQ(fresh.edges()[0].confirmed_by, "a receipt");
}

TEST(NetworkMap, TheirReport) {
  NetworkMap map;
  // An infinite figure is dropped, but their report still proves that they hear us, so the edge is
  // confirmed without an SNR.
  map.add_their_report_of_us("k1abc", "me", std::numeric_limits<double>::infinity(), map_t0);
  auto e = map.edges()[0];
  EXPECT_TRUE(e.confirmed);
  EXPECT_FALSE(e.snr_db);
  EXPECT_EQ(e.confirmed_by, "");

  map.add_reported_edge("w2xyz", "me", 3.0, map_t0, map_t0 + 1min, true);
  // The edge was heard at map_t0 + 1min and this report states map_t0, so its -3 dB loses to the
  // held 3 dB.
  map.add_their_report_of_us("w2xyz", "me", -3.0, map_t0, map_t0);  // older than the edge
  e = map.edges()[1];
  EXPECT_TRUE(e.confirmed);  // set even when the report does not apply
  EXPECT_EQ(e.snr_db, 3.0);
  // Without a stated time the arrival time counts as the time heard. Two minutes beats the edge's
  // one, so 80 dB applies, cut to 60, and the clock mark is cleared.
  map.add_their_report_of_us("w2xyz", "me", 80.0, map_t0 + 2min);
  EXPECT_EQ(map.edges()[1].snr_db, 60.0);
  EXPECT_FALSE(map.edges()[1].by_their_clock);
}

TEST(NetworkMap, ReportedEdgeOverFirstHand) {
  NetworkMap map;
  map.add_own_observation("me", "k1abc", 5.0, map_t0, true);
  map.add_heard_us("me", "k1abc", map_t0, "proof");  // confirms, reading stays
  // A newer report takes over the edge's time and its first-hand mark, but the figure, its
  // above-range flag and the confirmation remain from earlier evidence.
  map.add_reported_edge("me", "k1abc", std::nullopt, map_t0 + 1min, std::nullopt, true);
  const auto e = map.edges()[0];
  EXPECT_FALSE(e.first_hand);
  EXPECT_EQ(e.snr_db, 5.0);  // a report without a figure takes none away
  EXPECT_EQ(e.heard_at, map_t0 + 1min);
  EXPECT_TRUE(e.snr_above_range);
  EXPECT_TRUE(e.confirmed);
  EXPECT_FALSE(e.by_their_clock);  // no stated time
}

// A link's figure survives evidence that carries none, in either order: a
// relay passing on the heard station's traffic (a report without a figure)
// after the relay's heard list, or the heard list, whose clock time is cut to
// the minute and so reads older, after the carriage or a proof.
TEST(NetworkMap, EvidenceWithoutAFigureNeverLeavesALinkWithoutOne) {
  struct Case {
    const char* what;
    bool figureFirst;
    bool aboutUs;  // the reporter hears this station: a proof, then their report
  };
  const Case cases[] = {{"carriage after the heard list", true, false},
                        {"heard list after the carriage", false, false},
                        {"their report after a proof", false, true},
                        {"a proof after their report", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkMap map;
    // The listed time lies 40 s before arrival and 45 s before the evidence without a figure. A
    // plain "newest wins" rule would therefore discard the only figure when it comes second.
    const WallTime listed = map_t0 - 40s;  // "HH:MM" of the list, resolved
    const auto figure = [&] {
      if (c.aboutUs) {
        map.add_their_report_of_us("k1abc", "me", 51.0, map_t0, listed);
      } else {
        map.add_reported_edge("k1abc", "w1aw", 49.0, map_t0, listed, true);
      }
    };
    const auto evidence = [&] {
      if (c.aboutUs) {
        map.add_heard_us("k1abc", "me", map_t0 + 5s, "its answer");
      } else {
        map.add_reported_edge("k1abc", "w1aw", std::nullopt, map_t0 + 5s, std::nullopt, true);
      }
    };
    if (c.figureFirst) {
      figure();
      evidence();
    } else {
      evidence();
      figure();
    }
    ASSERT_EQ(map.edges().size(), 1u);
    const NetworkEdge e = map.edges()[0];
    EXPECT_EQ(e.snr_db, c.aboutUs ? 51.0 : 49.0);
    EXPECT_FALSE(e.first_hand);
    // Only evidence about this station confirms a link; a report on two other stations never does,
    // whichever order it came in.
    EXPECT_EQ(e.confirmed, c.aboutUs);
  }
  // An older figure never replaces a newer one.
  NetworkMap map;
  map.add_reported_edge("k1abc", "w1aw", 30.0, map_t0, std::nullopt, true);
  map.add_reported_edge("k1abc", "w1aw", 10.0, map_t0 - 1min, std::nullopt, true);
  map.add_their_report_of_us("k1abc", "me", 30.0, map_t0);
  // Both reports arrive at map_t0, so only the stated time, one minute earlier, marks this one as
  // older. The pair above differs in arrival time instead.
  map.add_their_report_of_us("k1abc", "me", 10.0, map_t0, map_t0 - 1min);
  EXPECT_EQ(map.edges()[0].snr_db, 30.0);
  EXPECT_EQ(map.edges()[1].snr_db, 30.0);
}

TEST(NetworkMap, AddReportTimes) {
  // 10:30:00 UTC on some day.
  const WallTime now = WallTime(std::chrono::seconds(19000LL * 86400 + 10 * 3600 + 30 * 60));
  NetworkMap map;
  // An empty heard list still marks its sender as having reported, which keeps "hears nobody"
  // apart from "never answered".
  map.add_report("k1abc", {}, now);
  EXPECT_TRUE(map.has_reported("k1abc"));
  EXPECT_TRUE(map.edges().empty());

  // Each entry resolves its time differently. The minute count 12 gives now - 12min; "09:41" is
  // read against 10:30 and gives 49 minutes ago; "yesterday" cannot be read as a time, so the
  // arrival time is used. Only the "HH:MM" form is marked as their clock.
  std::vector<HeardEntry> entries = {
      {"w2xyz", "12m ago", 4.0, 12},
      {"n0call", "09:41", std::nullopt, std::nullopt},
      {"ea8abc", "yesterday", 1.0, std::nullopt},
  };
  map.add_report("k1abc", entries, now);
  const auto edges = map.edges();
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].heard_at, now - 12min);
  EXPECT_FALSE(edges[0].by_their_clock);
  EXPECT_EQ(edges[1].heard_at, now - 49min);
  EXPECT_TRUE(edges[1].by_their_clock);
  EXPECT_EQ(edges[2].heard_at, now);
  EXPECT_FALSE(edges[2].by_their_clock);
  EXPECT_EQ(map.stations(), (std::vector<std::string>{"k1abc", "w2xyz", "n0call", "ea8abc"}));
}

TEST(NetworkMap, PairsAreDirectedAndKeepTheirPlace) {
  NetworkMap map;
  map.add_reported_edge("A", "B", 1.0, map_t0, std::nullopt, false);
  map.add_reported_edge("C", "A", 2.0, map_t0, std::nullopt, false);
  map.add_reported_edge("B", "A", 3.0, map_t0, std::nullopt, false);
  // Updates the first pair in its place, so index 0 now reads 4 dB and no fourth edge appears. B
  // hearing A is a separate link from A hearing B.
  map.add_reported_edge("A", "B", 4.0, map_t0 + 1s, std::nullopt, false);
  const auto edges = map.edges();
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].snr_db, 4.0);
  EXPECT_EQ(edges[2].hearer, "B");
  // Each name is listed once, where it first appeared, with the hearer before the station heard.
  EXPECT_EQ(map.stations(), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace tandrel
