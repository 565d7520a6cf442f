// The custody manager's channel and timer machinery, limits, queues and the
// periodic step.
#include <gtest/gtest.h>

#include "tests/core/services/custody_fixture.h"

namespace tandrel::transport::testing {
namespace {

TEST_F(CustodyTest, FreshManagerTicksQuietlyAndFirstTickOnlySetsTheClock) {
  auto c = config();
  c.answer_idle_ms = 1000;
  ZvkMailCustodyManager m(c);
  m.send_query("k1aa", now());
  EXPECT_EQ(actions(m), Strings{"k1aa QUERY"});
  advance(5s);
  m.tick(now(), wall);  // the first advance only remembers the time
  EXPECT_TRUE(events(m).empty());
  advance(999ms);
  m.tick(now(), wall);
  EXPECT_TRUE(events(m).empty());
  advance(1ms);
  m.tick(now(), wall);
  EXPECT_EQ(events(m), Strings{"query_unanswered  k1aa"});
  EXPECT_TRUE(actions(m).empty());
}

// Each step sets the channel state, lets time pass and ticks; the query's
// wait must end exactly at the step marked.
TEST_F(CustodyTest, AnswerWaitsCountFreeChannelTimeWithSteadyCap) {
  struct Step {
    bool busy;
    std::chrono::nanoseconds pass;
  };
  struct Case {
    const char* name;
    std::int64_t idle_ms;
    std::int64_t deadline_ms;
    std::vector<Step> steps;
    std::size_t ends_at;  // index of the step after which the wait is over
  };
  std::vector<Step> small_steps(25, Step{false, 400us});
  const Case cases[] = {
      {"free time", 1000, 60000, {{false, 999ms}, {false, 1ms}}, 1},
      {"busy time not counted", 1000, 60000, {{true, 5000ms}, {false, 999ms}, {false, 1ms}}, 2},
      {"cap while busy", 1000, 3000, {{true, 2999ms}, {true, 1ms}}, 1},
      {"negative step", 1000, 60000, {{false, -500ms}, {false, 999ms}, {false, 1ms}}, 2},
      // 25 turns 0.4 ms apart make 10 ms: the rest under a millisecond is
      // carried, not dropped.
      {"sub-millisecond turns", 10, 60000, small_steps, 24},
      {"zero wait", 0, 60000, {{false, 0ms}}, 0},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.answer_idle_ms = c.idle_ms;
    cfg.answer_deadline_ms = c.deadline_ms;
    ZvkMailCustodyManager m(cfg);
    m.tick(now(), wall);
    m.send_query("k1aa", now());
    actions(m);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      m.channel_busy(c.steps[i].busy, now(), false);
      clock.advance(c.steps[i].pass);
      m.tick(now(), wall);
      const bool ended = !events(m).empty();
      EXPECT_EQ(ended, i == c.ends_at) << c.name << " step " << i;
    }
  }
}

// Deposits are the only traffic held back after another station's signal.
TEST_F(CustodyTest, QuietWindowHoldsBackFreshDepositOffers) {
  struct Case {
    const char* name;
    std::int64_t quiet_ms;
    bool other_station;
    Strings at_release;  // offers at the moment the channel comes free
  };
  const Case cases[] = {
      {"another station", 1000, true, {"k1aa DEPOSIT d-1"}},
      {"own transmission", 1000, false, {"k1aa DEPOSIT d-1", "k2bb DEPOSIT d-2"}},
      {"no quiet delay", 0, true, {"k1aa DEPOSIT d-1", "k2bb DEPOSIT d-2"}},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.quiet_delay_ms = c.quiet_ms;
    ZvkMailCustodyManager m(cfg);
    m.tick(now(), wall);
    ASSERT_TRUE(m.deposit(letter("d-1"), "k1aa"));
    ASSERT_TRUE(m.deposit(letter("d-2"), "k2bb"));
    m.station_heard("k1aa", now(), false);  // d-1 due now
    m.channel_busy(true, now(), c.other_station);
    clock.advance(2999ms);
    m.station_heard("k2bb", now(), false);  // d-2 due 1 ms before release
    clock.advance(1ms);
    m.channel_busy(false, now(), false);
    m.tick(now(), wall);
    EXPECT_EQ(actions(m), c.at_release) << c.name;
    clock.advance(999ms);  // the window lasts between 1 and 2 s
    m.tick(now(), wall);
    if (c.at_release.size() == 1) {
      EXPECT_TRUE(actions(m).empty()) << c.name;
      clock.advance(1001ms);
      m.tick(now(), wall);
      EXPECT_EQ(actions(m), Strings{"k2bb DEPOSIT d-2"}) << c.name;
    }
  }
}

TEST_F(CustodyTest, BusyByOwnSignalKeepsAnEarlierQuietDelayPending) {
  auto cfg = config();
  cfg.quiet_delay_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ASSERT_TRUE(m.deposit(letter("d-1"), "k1aa"));
  m.channel_busy(true, now(), true);
  m.channel_busy(true, now(), false);  // our own reply follows theirs
  m.station_heard("k1aa", now(), false);
  m.channel_busy(false, now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
}

// Thousands of stations heard within the silence time (forged callsigns on
// a busy channel) keep the table of last hearings bounded.
TEST_F(CustodyTest, HeardStationsStayBounded) {
  ZvkMailCustodyManager m(config());
  for (int i = 0; i < 3000; ++i) {
    std::string station = "f";
    station += std::to_string(i);
    m.station_heard(station, now(), false);
    advance(10ms);
  }
  EXPECT_EQ(m.heard_station_count(), 1024U);
}

TEST_F(CustodyTest, EffectiveLimits) {
  struct Case {
    std::uint64_t capacity, depositor_field, delivery_field, depositor, delivery;
  };
  const Case cases[] = {
      {32, 0, 0, 8, 16}, {100, 0, 0, 25, 50}, {8, 0, 0, 8, 16}, {32, 5, 7, 5, 7}};
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.holding_capacity = c.capacity;
    cfg.depositor_limit = c.depositor_field;
    cfg.delivery_limit = c.delivery_field;
    ZvkMailCustodyManager m(cfg);
    EXPECT_EQ(m.depositor_limit(), c.depositor) << c.capacity;
    EXPECT_EQ(m.delivery_limit(), c.delivery) << c.capacity;
  }
}

// A deposit's expiry minute comes from the air: one past the clock's range
// must still give a deadline, the retention limit, not an overflowed time.
TEST_F(CustodyTest, DepositDeadlineOfAnyExpiryMinute) {
  auto cfg = config();
  cfg.retention_hours = 48;
  ZvkMailCustodyManager m(cfg);
  const ZvkWallTime limit = wall + std::chrono::hours(48);
  const auto minute_of = [](ZvkWallTime t) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count());
  };
  EXPECT_EQ(m.deposit_deadline(0, wall), limit);
  EXPECT_EQ(m.deposit_deadline(minute_of(wall) + 60, wall), ZvkWallTime{} + std::chrono::minutes(minute_of(wall) + 60));
  for (const std::uint32_t minute : {200'000'000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(m.deposit_deadline(minute, wall), limit) << minute;
  }
}

TEST_F(CustodyTest, ExpiryAtTheWallTimeInStepOrder) {
  ZvkMailCustodyManager m(config());
  auto h1 = letter("h-1");
  h1.expires_at = wall;
  auto h2 = letter("h-2");
  h2.expires_at = wall + 1ns;
  auto d1 = letter("d-1");
  d1.expires_at = wall - 1min;
  ASSERT_TRUE(m.park(h2));
  ASSERT_TRUE(m.park(h1));
  ASSERT_TRUE(m.deposit(d1, "k1aa"));
  m.tick(now(), wall);
  EXPECT_EQ(events(m), (Strings{"expired d-1 k1aa", "expired h-1 w1aw"}));
  EXPECT_FALSE(m.holds("h-1"));
  EXPECT_TRUE(m.holds("h-2"));
  EXPECT_TRUE(m.deposit_holdings().empty());
}

TEST_F(CustodyTest, ReceiptMemoryBoundaryAndSeeding) {
  auto cfg = config();
  cfg.retention_hours = 800;  // the larger of the two counts
  cfg.receipt_hours = 720;
  ZvkMailCustodyManager m(cfg);
  const auto life = std::chrono::hours(800);
  m.seed_receipt("r-edge", wall - life);
  m.seed_receipt("r-old", wall - life - 1ns);
  m.seed_receipt("R-BAD", wall);
  m.seed_receipt("r-twice", wall - 5h);
  m.seed_receipt("r-twice", wall - 1h);
  m.tick(now(), wall);
  const auto receipts = m.receipts();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].first, "r-edge");
  EXPECT_EQ(receipts[1].first, "r-twice");
  EXPECT_EQ(receipts[1].second, wall - 1h);
}

TEST_F(CustodyTest, DeliveryStampExactlyOneWindowOldNoLongerCounts) {
  auto cfg = config();
  cfg.delivery_limit = 1;
  ZvkMailCustodyManager m(cfg);
  ASSERT_TRUE(m.park(letter("a-1")));
  ASSERT_TRUE(m.park(letter("a-2")));
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"a-1"}, now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw DELIVER a-1"});
  clock.advance(10min - 1ns);
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"a-2"}, now(), wall);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_FALSE(m.delivery_budget_available(now(), false));
  clock.advance(1ns);
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"a-2"}, now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw DELIVER a-2"});
}

// Queues are bounded: announce traffic gives way, letter endings and the
// answers that close an exchange are always kept.
TEST_F(CustodyTest, OutputQueuesAreBoundedAndKeepFinalEntries) {
  ZvkMailCustodyManager m(config());
  const std::size_t letters = ZvkMailCustodyManager::kMaxQueuedEvents + 44;
  for (std::size_t i = 0; i < letters; ++i) {
    const std::string station = "s" + std::to_string(i);
    ASSERT_TRUE(m.park(letter("l-" + std::to_string(i), station)));
    ASSERT_TRUE(m.nudge("l-" + std::to_string(i), now()));
  }
  m.tick(now(), wall);
  EXPECT_EQ(m.dropped_events(), 44u);
  EXPECT_EQ(m.dropped_actions(), 44u);
  ASSERT_TRUE(m.cancel("l-0"));
  m.seed_receipt("x-1", wall);
  ZvkMailDeliver again;
  again.message_id = "x-1";
  again.origin = "k1aa";
  again.final_recipient = "n0call";
  again.body = "hi";
  m.on_frame("k1aa", "n0call", again, now(), wall);
  EXPECT_EQ(m.dropped_events(), 45u);
  EXPECT_EQ(m.dropped_actions(), 45u);
  const Strings evs = events(m);
  ASSERT_EQ(evs.size(), ZvkMailCustodyManager::kMaxQueuedEvents);
  EXPECT_EQ(evs.back(), "cancelled l-0 s0");
  const Strings acts = actions(m);
  ASSERT_EQ(acts.size(), ZvkMailCustodyManager::kMaxQueuedActions);
  EXPECT_EQ(acts.back(), "k1aa ACK x-1");
}

TEST_F(CustodyTest, WaitingOnAndCounts) {
  ZvkMailCustodyManager m(config());
  ASSERT_TRUE(m.park(letter("own-1", "w1aw")));
  ASSERT_TRUE(m.deposit(letter("dep-1", "w2xx"), "k1aa"));
  EXPECT_TRUE(m.waiting_on("w1aw"));
  EXPECT_TRUE(m.waiting_on("k1aa"));
  EXPECT_FALSE(m.waiting_on("w2xx"));
  EXPECT_EQ(m.third_party_holdings(), 0u);
  // Announced letters are no longer waited on.
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_FALSE(m.waiting_on("w1aw"));
  EXPECT_FALSE(m.holds("dep-1"));
}

}  // namespace
}  // namespace tandrel::transport::testing
