/*
 * Drives NetworkMapper through its cycle: seed fills a queue of stations, next_request takes the
 * front one and leaves it pending, and on_reply or on_timeout closes it so that the next can go
 * out. Replies are also written to the NetworkMap passed in, and strong new stations in them join
 * the queue, to be reached through the station that answered. A query budget, a hop limit and a
 * least SNR keep the walk finite.
 */
#include "core/station/network_mapper.h"

#include <gtest/gtest.h>

#include <limits>

namespace tandrel {
namespace {

const WallTime now = WallTime(std::chrono::seconds(1'700'000'000));

// In order: own callsign, at most 6 queries, at most 2 hops, and at least 3 dB for a station
// learned from a reply.
MapperOptions page_options() { return MapperOptions{"me", 6, 2, 3.0}; }

std::vector<std::string> queue_of(const NetworkMapper& mapper) {
  std::vector<std::string> names;
  for (const auto& t : mapper.targets()) names.push_back(t.callsign);
  return names;
}

TEST(NetworkMapper, EmptySeed) {
  NetworkMapper mapper(page_options());
  mapper.seed({});
  EXPECT_TRUE(mapper.finished());
  EXPECT_FALSE(mapper.next_request());
  EXPECT_EQ(mapper.queries_sent(), 0u);
}

TEST(NetworkMapper, SeedOrderAndSkips) {
  NetworkMapper mapper(page_options());
  // Seeds with a usable SNR come first, strongest first, with 70 cut to 60 dB. A missing or NaN
  // figure counts as 0 dB but is queued last here, even behind -5 dB.
  mapper.seed({{"B", std::nullopt}, {"C", -5.0}, {"D", 12.0}, {"E", 70.0}, {"me", 20.0},
               {"F", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(queue_of(mapper)[0], "E");
  EXPECT_DOUBLE_EQ(mapper.targets()[0].snr_db, 60.0);
  EXPECT_EQ(queue_of(mapper)[1], "D");
  EXPECT_EQ(queue_of(mapper)[2], "C");
  ASSERT_EQ(mapper.targets().size(), 5u);  // own callsign left out
  EXPECT_DOUBLE_EQ(mapper.targets()[3].snr_db, 0.0);
  EXPECT_DOUBLE_EQ(mapper.targets()[4].snr_db, 0.0);

  const auto request = mapper.next_request();
  ASSERT_TRUE(request);
  mapper.on_timeout();
  // E left the queue when it was asked, and seeding it again does not bring it back, so four of
  // five remain.
  mapper.seed({{"E", 9.0}});  // already asked
  EXPECT_EQ(mapper.targets().size(), 4u);
}

TEST(NetworkMapper, RequestsAndBudget) {
  NetworkMapper mapper(page_options());
  mapper.seed({{"A", 10.0}, {"B", 9.0}, {"C", 8.0}, {"D", 7.0}, {"E", 6.0}, {"F", 5.0}, {"G", 4.0}});
  const auto first = mapper.next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->destination, "A");
  EXPECT_EQ(first->command, DirectedCommand::HeardList);
  EXPECT_TRUE(first->text.empty());
  EXPECT_TRUE(first->route.hops.empty());
  // While A is pending the same request is returned again and spends nothing from the budget.
  const auto again = mapper.next_request();
  EXPECT_EQ(again->destination, "A");
  EXPECT_EQ(mapper.queries_sent(), 1u);
  EXPECT_FALSE(mapper.finished());
  EXPECT_TRUE(mapper.already_asked("A"));

  mapper.on_timeout();
  // A and these five use up the budget of 6. G is never asked, and the queue is emptied rather
  // than left with targets that cannot be reached.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(mapper.next_request());
    mapper.on_timeout();
  }
  EXPECT_EQ(mapper.queries_sent(), 6u);
  EXPECT_TRUE(mapper.finished());
  EXPECT_FALSE(mapper.next_request());
  EXPECT_TRUE(mapper.targets().empty());
  mapper.on_timeout();  // nothing pending: no change
  EXPECT_TRUE(mapper.finished());

  NetworkMapper none(MapperOptions{"me", 0, 2, 3.0});
  none.seed({{"A", 1.0}});
  EXPECT_TRUE(none.finished());
  EXPECT_FALSE(none.next_request());
  EXPECT_TRUE(none.targets().empty());
}

TEST(NetworkMapper, RepliesQueueStrongNewStationsThroughTheAnswerer) {
  NetworkMap map;
  map.add_report("R", {}, now);  // an earlier reporter
  NetworkMapper mapper(page_options());
  mapper.seed({{"A", 10.0}, {"Q", 1.0}, {"Z", std::nullopt}, {"Y", -5.0}});
  ASSERT_TRUE(mapper.next_request());  // asks A
  // Only X qualifies. The rest are this station, the answerer, the already queued Q, the earlier
  // reporter R, N without an SNR, and W at 2.9 dB, just under the limit. X passes at exactly 3.0,
  // and its second entry does not raise that to 9.
  const std::vector<HeardEntry> entries = {
      {"me", "", 20.0, {}}, {"A", "", 20.0, {}}, {"Q", "", 20.0, {}},  {"R", "", 20.0, {}},
      {"N", "", std::nullopt, {}}, {"W", "", 2.9, {}}, {"X", "", 3.0, {}}, {"X", "", 9.0, {}},
  };
  mapper.on_reply("A", entries, now, map);
  EXPECT_TRUE(map.has_reported("A"));
  EXPECT_EQ(map.edges().size(), 6u);  // one link per named station but A itself
  // Seeded 1-hop stations first; the no-SNR seed (0 dB) now before the -5 dB one.
  EXPECT_EQ(queue_of(mapper), (std::vector<std::string>{"Q", "Z", "Y", "X"}));
  const auto& x = mapper.targets().back();
  EXPECT_EQ(x.hops, 2);
  EXPECT_EQ(x.via, "A");
  EXPECT_DOUBLE_EQ(x.snr_db, 3.0);

  // Q, Z and Y must be closed first, since one-hop targets go before X at two hops whatever their
  // SNR.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mapper.next_request());
    mapper.on_timeout();
  }
  const auto routed = mapper.next_request();
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->destination, "X");
  EXPECT_EQ(routed->route.hops, (std::vector<std::string>{"A"}));

  // An answer at depth 2 is mapped but queues nothing.
  mapper.on_reply("X", {{"V", "", 30.0, {}}}, now, map);
  EXPECT_TRUE(mapper.targets().empty());
  EXPECT_TRUE(map.has_reported("X"));
}

TEST(NetworkMapper, PathSnrLimitsDeeperTargets) {
  for (const auto& [seed_snr, expected] : {std::pair<double, double>{4.0, 4.0}}) {
    NetworkMap map;
    NetworkMapper mapper(MapperOptions{"me", 6, 4, 3.0});
    mapper.seed({{"A", 20.0}});
    ASSERT_TRUE(mapper.next_request());
    // A's own 20 dB does not limit B, which enters at 4 dB. C, reached through B, is then held to
    // the weakest link, min(9, 4) = 4.
    mapper.on_reply("A", {{"B", "", seed_snr, {}}}, now, map);  // depth 1: entry SNR
    EXPECT_DOUBLE_EQ(mapper.targets()[0].snr_db, seed_snr);
    ASSERT_TRUE(mapper.next_request());
    mapper.on_reply("B", {{"C", "", 9.0, {}}}, now, map);  // depth 2: min(9, 4)
    ASSERT_EQ(mapper.targets().size(), 1u);
    EXPECT_DOUBLE_EQ(mapper.targets()[0].snr_db, expected);
    EXPECT_EQ(mapper.targets()[0].hops, 3);
  }
}

TEST(NetworkMapper, UnaskedAnswerCountsFromDepthOne) {
  NetworkMap map;
  NetworkMapper mapper(page_options());
  mapper.seed({{"A", 20.0}});
  ASSERT_TRUE(mapper.next_request());
  // S was never asked, so it is treated as a direct neighbour: T lands at two hops through S. The
  // pending request to A must survive, or A's later answer would find nothing waiting.
  mapper.on_reply("S", {{"T", "", 10.0, {}}}, now, map);
  EXPECT_FALSE(mapper.finished());  // A is still pending
  ASSERT_EQ(mapper.targets().size(), 1u);
  EXPECT_EQ(mapper.targets()[0].via, "S");
  EXPECT_EQ(mapper.targets()[0].hops, 2);
  EXPECT_EQ(mapper.next_request()->destination, "A");
}

}  // namespace
}  // namespace tandrel
