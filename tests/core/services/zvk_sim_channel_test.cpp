/*
 * Exercises a simulated two-sided link on a fake clock, so delays, losses and reordering play out
 * without real waiting. Messages go in with send, and nothing comes out until the clock is
 * advanced and deliver_due is called, which deliver_all does one millisecond at a time. Random
 * behaviour comes from the seed in the config, which makes a run repeatable.
 */
#include "tests/support/zvk_sim_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldrin::test {
namespace {

using Channel = SimChannel<int>;

struct Received {
  Channel::Side to;
  int message;
};

// The clock moves before each delivery, so a message with a 30 ms delay appears in the 30th step.
// The result keeps arrival order across both directions.
std::vector<Received> deliver_all(Channel& channel, FakeClock& clock, int ms) {
  std::vector<Received> got;
  for (int i = 0; i < ms; ++i) {
    clock.advance_ms(1);
    channel.deliver_due([&](Channel::Side to, const int& m, FakeClock::time_point) { got.push_back({to, m}); });
  }
  return got;
}

TEST(SimChannel, DeliversToTheOtherSideAfterTheDelayInOrder) {
  FakeClock clock;
  SimChannelConfig config;
  config.delay = std::chrono::milliseconds(30);
  Channel channel(config, clock);
  channel.send(Channel::Side::a, 1);
  channel.send(Channel::Side::b, 2);
  channel.send(Channel::Side::a, 3);
  EXPECT_TRUE(deliver_all(channel, clock, 29).empty());
  const auto got = deliver_all(channel, clock, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].to, Channel::Side::b);
  EXPECT_EQ(got[0].message, 1);
  EXPECT_EQ(got[1].to, Channel::Side::a);
  EXPECT_EQ(got[1].message, 2);
  EXPECT_EQ(got[2].message, 3);
  EXPECT_TRUE(channel.idle());
}

TEST(SimChannel, SameSeedGivesSameLossesAndRatesAreNearTheirPercent) {
  auto run = [](std::uint64_t seed) {
    FakeClock clock;
    SimChannelConfig config;
    config.loss_percent = 20;
    config.duplicate_percent = 10;
    config.seed = seed;
    Channel channel(config, clock);
    // All 2000 messages are sent at one instant, before any delivery. At 20 percent loss about 400
    // should vanish, and the bounds of 300 and 500 leave wide room around that.
    for (int i = 0; i < 2000; ++i) channel.send(Channel::Side::a, i);
    std::vector<int> got;
    for (const auto& r : deliver_all(channel, clock, 100)) got.push_back(r.message);
    return std::make_pair(got, channel.counters());
  };
  const auto [first, counters] = run(7);
  const auto [again, counters_again] = run(7);
  const auto [other, counters_other] = run(8);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_GT(counters.dropped, 300u);
  EXPECT_LT(counters.dropped, 500u);
  EXPECT_GT(counters.duplicated, 100u);
  // A duplicate adds one delivery and a loss removes one: 2000 sent, 400 dropped and 160
  // duplicated would give 1760.
  EXPECT_EQ(counters.delivered, counters.sent - counters.dropped + counters.duplicated);
  EXPECT_EQ(first.size(), counters.delivered);
}

TEST(SimChannel, ReorderLetsLaterMessagesOvertake) {
  FakeClock clock;
  SimChannelConfig config;
  config.reorder_percent = 50;
  config.seed = 3;
  Channel channel(config, clock);
  for (int i = 0; i < 40; ++i) {
    channel.send(Channel::Side::a, i);
    // Sends are 5 ms apart, so a message must be held back by more than that to be overtaken.
    // Nothing is delivered during this loop; what is already due comes out in the first step of
    // deliver_all, and must still be in order of due time.
    clock.advance_ms(5);
  }
  const auto got = deliver_all(channel, clock, 400);
  ASSERT_EQ(got.size(), 40u);
  int overtaken = 0;
  // Counts neighbours that arrive in falling order: 1, 3, 2, 4 counts once.
  for (std::size_t i = 1; i < got.size(); ++i) overtaken += got[i].message < got[i - 1].message ? 1 : 0;
  EXPECT_GT(channel.counters().reordered, 0u);
  EXPECT_GT(overtaken, 0);
}

TEST(SimChannel, CutLinkBlocksOnlyThatSide) {
  FakeClock clock;
  Channel channel({}, clock);
  // The side named here is the sender: b's message is blocked and counted, while a's still reaches
  // b.
  channel.set_link_up(Channel::Side::b, false);
  channel.send(Channel::Side::b, 1);
  channel.send(Channel::Side::a, 2);
  const auto got = deliver_all(channel, clock, 100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, 2);
  EXPECT_EQ(channel.counters().blocked, 1u);
}

TEST(SimChannel, RunStopsWhenDoneOrAtTheLimit) {
  FakeClock clock;
  Channel channel({}, clock);
  int pumps = 0;
  const auto start = clock.now();
  EXPECT_FALSE(channel.run(std::chrono::milliseconds(10), std::chrono::seconds(1), [](auto, const int&, auto) {},
                           [&](FakeClock::time_point) { ++pumps; }, [] { return false; }));
  // One second in steps of 10 ms makes 100 pumps, after which run gives up and returns false.
  EXPECT_EQ(pumps, 100);
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(channel.run(std::chrono::milliseconds(10), std::chrono::seconds(1), [](auto, const int&, auto) {},
                          [&](FakeClock::time_point) { ++pumps; }, [&] { return pumps >= 103; }));
  // The count goes on from 100, so the condition holds after three more pumps and no fourth
  // follows. The limit is measured from the start of each call, as the clock already stands one
  // second on.
  EXPECT_EQ(pumps, 103);
}

}  // namespace
}  // namespace keldrin::test
