/*
 * Drives the channel scheduler by hand against a scripted link and a fake clock, so every send,
 * deferral and refusal can be tied to one service call. A test sets the link's flags or lists its
 * answers, enqueues frames, calls service with a chosen time and then reads the link's counters,
 * the scheduler's stats and its token polls. The link must exist before the scheduler and outlive
 * it, because tests change its flags afterwards and expect the next service call to see them.
 * Random draws come from a fixed seed, which keeps results repeatable.
 */
#include "core/ax25/channel_scheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "tests/support/fake_clock.h"

namespace tandrel::link::ax25 {
namespace {

using std::chrono::milliseconds;

// A link whose answers the test scripts.
class ScriptedLink final : public IAx25FrameLink {
 public:
  std::optional<FrameEvent> poll_received_frame() override { return std::nullopt; }
  std::optional<ModemEvent> poll_status_event() override { return std::nullopt; }
  // Answers come from results first, one per offer, and from next_result once that list is empty.
  // Refused offers count in offers too, but only accepted frames reach sent.
  FrameTransmitResult try_transmit_frame(PacketView frame) override {
    ++offers;
    FrameTransmitResult r = next_result;
    if (!results.empty()) {
      r = results.front();
      results.pop_front();
    }
    if (r == FrameTransmitResult::accepted) {
      sent.push_back(frame.data[0]);
      // With holds_frames set, acceptance turns complete off, so the frame stays in flight until
      // the test sets complete itself. Otherwise the frame is finished before the service call
      // returns.
      complete = !holds_frames;
    }
    return r;
  }
  bool channel_busy() const override {
    // Counted so that a test can prove the scheduler never asked, which the returned value alone
    // could not show.
    ++busy_queries;
    return busy;
  }
  bool transmit_complete() const override { return complete; }
  bool transmit_failed() const override { return failed; }
  void clear_transmit_failure() override { failed = false; }
  bool transmit_dropped() const override { return dropped; }
  void clear_transmit_dropped() override { dropped = false; }
  FrameLinkCapabilities capabilities() const override { return caps; }
  FrameLinkRuntimeStats runtime_stats() const override { return {}; }
  void service() override { ++services; }

  // These values are positional, so reordering the struct's flags would still compile but change
  // what the link claims to support. Tests that need another capability set it by name before
  // building the scheduler.
  FrameLinkCapabilities caps{false, false, true, false, true, false, kMaxPacketBytes, FrameLinkKind::sound_card_modem,
                             milliseconds(0)};
  std::deque<FrameTransmitResult> results;
  FrameTransmitResult next_result = FrameTransmitResult::accepted;
  bool holds_frames = false;  // accepted frames stay pending until the test completes them
  bool complete = true;
  bool failed = false;
  bool dropped = false;
  bool busy = false;
  mutable int busy_queries = 0;
  int offers = 0;
  int services = 0;
  std::vector<std::uint8_t> sent;  // first byte of every accepted frame
};

// Direct and digipeated frames get the same timing here, so the path makes no difference unless a
// test overrides one of the two. The defaults leave no clear wait, which lets a frame go out on
// its first service call when persistence is 1.
ChannelSchedulerConfig config(float persistence, milliseconds clear_wait = milliseconds(0),
                              milliseconds slot = milliseconds(50), std::uint64_t seed = 12345) {
  ChannelSchedulerConfig c;
  c.direct = {slot, clear_wait, persistence};
  c.via_digipeaters = {slot, clear_wait, persistence};
  c.max_queued_frames = 16;
  c.random_seed = seed;
  c.fairness_limit = 2;
  return c;
}

// A frame whose first byte is `tag`, so the link can tell frames apart.
ScheduledFrame frame(std::uint64_t token, FramePriority priority = 1, std::uint8_t tag = 0,
                     std::uint8_t digipeaters = 0) {
  ScheduledFrame f;
  f.frame.bytes[0] = tag;
  f.frame.bytes[1] = 0x55;
  f.frame.length = 20;
  f.priority = priority;
  f.digipeater_count = digipeaters;
  f.token = token;
  return f;
}

// The draws the scheduler makes from a seed (xorshift64, high 32 bits).
std::vector<float> draws(std::uint64_t seed, int n) {
  std::vector<float> out;
  std::uint64_t x = seed;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The largest 32-bit values round up to exactly 1.0f, so a draw can equal 1. Comparing with
    // "at or below" therefore lets persistence 1 send on every draw.
    out.push_back(static_cast<float>(static_cast<std::uint32_t>(x >> 32)) / 4294967296.0f);
  }
  return out;
}

// Polling removes tokens, so a second call returns only what has completed since the first.
std::vector<std::uint64_t> drain_transmitted(Ax25ChannelScheduler& s) {
  std::vector<std::uint64_t> out;
  while (auto t = s.poll_transmitted_token()) out.push_back(*t);
  return out;
}

TEST(ChannelScheduler, FullPersistenceSendsOnFirstService) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  Ax25ChannelScheduler s(link, config(1.0f));
  ASSERT_TRUE(s.enqueue(frame(7)));
  // One call covers the whole path: no clear wait, a draw that passes, an accepted offer and,
  // because the link reports completion at once, a token ready to poll.
  s.service(clock.now());
  EXPECT_EQ(link.offers, 1);
  EXPECT_EQ(link.services, 1);
  EXPECT_EQ(drain_transmitted(s), (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.runtime_stats().transmitted, 1u);
  EXPECT_EQ(s.runtime_stats().queued, 1u);
}

TEST(ChannelScheduler, ClearWaitCountsFromFirstClearStep) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  Ax25ChannelScheduler s(link, config(1.0f, milliseconds(100)));
  s.enqueue(frame(1));
  const auto start = clock.now();
  // The first clear step only starts the 100 ms wait, so nothing can be sent before start + 100.
  s.service(start);
  for (int ms : {1, 50, 99}) {
    s.service(start + milliseconds(ms));
    EXPECT_EQ(link.offers, 0) << ms;
  }
  s.service(start + milliseconds(100));
  EXPECT_EQ(link.offers, 1);
  // After a send the wait starts again for the next frame.
  s.enqueue(frame(2));
  // This step starts the second wait at 101 ms. At 200 ms only 99 ms have passed, so 201 is the
  // first step that may send.
  s.service(start + milliseconds(101));
  s.service(start + milliseconds(200));
  EXPECT_EQ(link.offers, 1);
  s.service(start + milliseconds(201));
  EXPECT_EQ(link.offers, 2);
}

TEST(ChannelScheduler, ZeroPersistenceDefersEachSlot) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  Ax25ChannelScheduler s(link, config(0.0f, milliseconds(0), milliseconds(50)));
  s.enqueue(frame(1));
  const auto t0 = clock.now();
  const struct {
    int at_ms;
    // A failed draw blocks further draws until its 50 ms slot ends, so 10 and 49 add nothing. The
    // step at 60 does not move the slot begun at 50, and the next draw falls at 100 rather than
    // 110.
    std::uint64_t deferrals;
  } steps[] = {{0, 1}, {10, 1}, {49, 1}, {50, 2}, {60, 2}, {100, 3}, {149, 3}, {150, 4}};
  for (const auto& step : steps) {
    s.service(t0 + milliseconds(step.at_ms));
    EXPECT_EQ(s.runtime_stats().persistence_deferrals, step.deferrals) << step.at_ms;
  }
  EXPECT_EQ(link.offers, 0);
  EXPECT_EQ(s.queued_frames(), 1u);
}

TEST(ChannelScheduler, PersistenceFollowsTheSeededDraws) {
  constexpr std::uint64_t kSeed = 0xC0FFEE1234ull;
  constexpr float kPersistence = 0.4f;
  const std::vector<float> expected_draws = draws(kSeed, 40);
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  Ax25ChannelScheduler s(link, config(kPersistence, milliseconds(0), milliseconds(10), kSeed));
  for (std::uint64_t t = 1; t <= 10; ++t) s.enqueue(frame(t));
  // One draw per step (each step is one slot later); a draw at or below the
  // persistence sends the next frame.
  std::size_t sent = 0;
  std::uint64_t deferrals = 0;
  for (float d : expected_draws) {
    // An empty scheduler has nothing to draw for, so carrying on would put the expected draws out
    // of step with the real ones.
    if (s.empty()) break;
    s.service(clock.advance_ms(10));
    if (d <= kPersistence) {
      ++sent;
    } else {
      ++deferrals;
    }
    ASSERT_EQ(static_cast<std::size_t>(link.offers), sent);
    ASSERT_EQ(s.runtime_stats().persistence_deferrals, deferrals);
  }
  // Both outcomes must have occurred, otherwise the loop would have exercised only one side of the
  // comparison.
  EXPECT_GT(sent, 0u);
  EXPECT_GT(deferrals, 0u);
}

TEST(ChannelScheduler, SeedsGiveRepeatableOrDistinctSequences) {
  // The pattern of sends over many half-persistence draws identifies the sequence.
  auto pattern = [](std::uint64_t seed) {
    keldrin::test::FakeClock clock;
    ScriptedLink link;
    Ax25ChannelScheduler s(link, config(0.5f, milliseconds(0), milliseconds(1), seed));
    std::vector<int> offers;
    for (int i = 0; i < 64; ++i) {
      // The result is ignored because deferrals can fill the 16-frame queue and cause refusals.
      // Each service call still finds a frame waiting, which is all the pattern needs.
      s.enqueue(frame(static_cast<std::uint64_t>(i + 1)));
      s.service(clock.advance_ms(1));
      offers.push_back(link.offers);
      drain_transmitted(s);
    }
    return offers;
  };
  EXPECT_EQ(pattern(99), pattern(99));
  EXPECT_NE(pattern(99), pattern(100));
  // Seed 0 is checked only for being repeatable, not against any particular sequence.
  EXPECT_NE(pattern(0), pattern(0));
}

TEST(ChannelScheduler, BusyChannelRestartsClearWait) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  Ax25ChannelScheduler s(link, config(1.0f, milliseconds(100)));
  s.enqueue(frame(1));
  const auto t0 = clock.now();
  s.service(t0);  // armed
  link.busy = true;
  // The busy step discards the 60 ms already waited. Had the wait kept running from t0, the frame
  // would have gone out at 100 instead of 200.
  s.service(t0 + milliseconds(60));
  EXPECT_EQ(s.runtime_stats().busy_deferrals, 1u);
  link.busy = false;
  s.service(t0 + milliseconds(100));  // armed again here
  s.service(t0 + milliseconds(199));
  EXPECT_EQ(link.offers, 0);
  s.service(t0 + milliseconds(200));
  EXPECT_EQ(link.offers, 1);
}

TEST(ChannelScheduler, ChannelStateIgnoredWhereNotReportedOrLinkDoesAccess) {
  struct Case {
    const char* name;
    bool reports_busy;
    bool link_access;
    bool sends_at_once;
  };
  const Case cases[] = {
      {"link does channel access", true, true, true},
      {"busy not reported", false, false, false},  // still waits for clear_wait, but never asks
  };
  for (const Case& c : cases) {
    keldrin::test::FakeClock clock;
    ScriptedLink link;
    link.caps.reports_channel_busy = c.reports_busy;
    link.caps.link_channel_access = c.link_access;
    link.busy = true;
    // Persistence 0, a 100 ms wait and a busy channel would each hold the frame back, so an
    // immediate send shows that all three are skipped when the link does channel access. In the
    // other case the first step only starts the wait, so no draw is made and no deferral is
    // counted.
    Ax25ChannelScheduler s(link, config(0.0f, milliseconds(100)));
    s.enqueue(frame(1));
    s.service(clock.now());
    EXPECT_EQ(link.offers, c.sends_at_once ? 1 : 0) << c.name;
    EXPECT_EQ(link.busy_queries, 0) << c.name;
    EXPECT_EQ(s.runtime_stats().busy_deferrals, 0u) << c.name;
    EXPECT_EQ(s.runtime_stats().persistence_deferrals, 0u) << c.name;
  }
}

TEST(ChannelScheduler, FairnessPromotesLeastUrgentClass) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  Ax25ChannelScheduler s(link, config(1.0f));
  const FramePriority classes[] = {0, 0, 0, 2, 3};
  // With a fairness limit of 2, two class-0 sends in a row while others wait hand the next turn to
  // the least urgent class, 3, ahead of class 2. The count then starts over, so the last class-0
  // frame goes before class 2. Tokens are the tags plus one.
  for (std::uint8_t i = 0; i < 5; ++i) s.enqueue(frame(i + 1u, classes[i], i));
  for (int i = 0; i < 6; ++i) s.service(clock.advance_ms(1));
  // Tags in sending order: two class-0 frames, the class-3 frame, the last class 0, class 2.
  EXPECT_EQ(link.sent, (std::vector<std::uint8_t>{0, 1, 4, 2, 3}));
  EXPECT_EQ(s.runtime_stats().fairness_promotions, 1u);
  EXPECT_EQ(drain_transmitted(s), (std::vector<std::uint64_t>{1, 2, 5, 3, 4}));
}

TEST(ChannelScheduler, FairnessLimitZeroActsAsOne) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  ChannelSchedulerConfig c = config(1.0f);
  c.fairness_limit = 0;
  Ax25ChannelScheduler s(link, c);
  s.enqueue(frame(1, 0, 0));
  s.enqueue(frame(2, 0, 1));
  s.enqueue(frame(3, 1, 2));
  for (int i = 0; i < 3; ++i) s.service(clock.advance_ms(1));
  // A limit of 1 allows one class-0 frame, then the waiting class-1 frame, then the other class-0
  // frame.
  EXPECT_EQ(link.sent, (std::vector<std::uint8_t>{0, 2, 1}));
}

TEST(ChannelScheduler, EnqueueRefusals) {
  ScriptedLink link;
  ChannelSchedulerConfig c = config(1.0f);
  c.max_queued_frames = 2;
  Ax25ChannelScheduler s(link, c);
  ScheduledFrame empty = frame(1);
  empty.frame.length = 0;
  EXPECT_FALSE(s.enqueue(empty));
  EXPECT_TRUE(s.enqueue(frame(2)));
  EXPECT_TRUE(s.enqueue(frame(3)));
  EXPECT_FALSE(s.enqueue(frame(4)));
  // Both kinds of refusal count as dropped: the zero-length frame and the one that found the queue
  // full. Neither adds to queued.
  EXPECT_EQ(s.runtime_stats().dropped, 2u);
  EXPECT_EQ(s.runtime_stats().queued, 2u);
  EXPECT_EQ(s.queued_frames(), 2u);

  c.max_queued_frames = 0;  // becomes 1
  Ax25ChannelScheduler one(link, c);
  EXPECT_TRUE(one.enqueue(frame(1)));
  EXPECT_FALSE(one.enqueue(frame(2)));
}

TEST(ChannelScheduler, CancelInEveryState) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  link.holds_frames = true;
  Ax25ChannelScheduler s(link, config(1.0f));
  s.enqueue(frame(1));
  s.enqueue(frame(2));
  s.enqueue(frame(3));
  EXPECT_TRUE(s.cancel_token(3));  // queued: removed
  EXPECT_EQ(s.queued_frames(), 2u);

  s.service(clock.advance_ms(1));
  ASSERT_EQ(s.in_flight_token(), std::optional<std::uint64_t>(1));
  EXPECT_TRUE(s.token_on_air(1));
  // Withdrawing cannot recall a frame the link already holds. It only changes where the token ends
  // up: in the cancelled-on-air poll instead of the transmitted one.
  EXPECT_TRUE(s.cancel_token(1));  // in flight: withdrawn
  EXPECT_TRUE(s.in_flight_withdrawn());
  EXPECT_FALSE(s.cancel_token(1));
  s.service(clock.advance_ms(1));  // still pending: nothing happens
  EXPECT_EQ(link.offers, 1);
  link.complete = true;
  s.service(clock.advance_ms(1));  // completes 1, offers 2
  EXPECT_EQ(s.poll_cancelled_on_air_token(), std::optional<std::uint64_t>(1));
  EXPECT_FALSE(s.poll_cancelled_on_air_token());
  EXPECT_FALSE(s.poll_transmitted_token());

  // Accepting frame 2 in the previous step turned complete off again, so it has to be set once
  // more.
  link.complete = true;
  s.service(clock.advance_ms(1));  // 2 completes into the transmitted list
  EXPECT_FALSE(s.frame_in_flight());
  EXPECT_TRUE(s.token_on_air(2));
  EXPECT_TRUE(s.cancel_token(2));  // after completion, before polling: moved
  EXPECT_FALSE(s.token_on_air(2));
  EXPECT_FALSE(s.poll_transmitted_token());
  EXPECT_EQ(s.poll_cancelled_on_air_token(), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(s.cancel_token(2));
  EXPECT_FALSE(s.cancel_token(99));
  // Tokens 3, 1 and 2 count once each; the repeated cancels and the unknown token 99 were refused
  // and add nothing.
  EXPECT_EQ(s.runtime_stats().cancelled, 3u);
}

TEST(ChannelScheduler, LinkAnswers) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  link.results = {FrameTransmitResult::rejected, FrameTransmitResult::not_connected, FrameTransmitResult::busy};
  Ax25ChannelScheduler s(link, config(1.0f, milliseconds(30)));
  s.enqueue(frame(1));
  s.enqueue(frame(2));
  s.enqueue(frame(3));
  const auto t0 = clock.now();
  s.service(t0);                       // arms
  // Only an accepted frame uses up the clear wait. After each of these refusals the next frame is
  // offered just 1 ms later instead of 30 ms.
  s.service(t0 + milliseconds(30));    // rejected
  EXPECT_EQ(s.poll_failed_token(), std::optional<std::uint64_t>(1));
  s.service(t0 + milliseconds(31));    // still armed: not connected
  EXPECT_EQ(s.poll_failed_token(), std::optional<std::uint64_t>(2));
  s.service(t0 + milliseconds(32));    // busy: stays queued and armed
  EXPECT_EQ(s.queued_frames(), 1u);
  s.service(t0 + milliseconds(33));    // accepted without a new clear wait
  EXPECT_EQ(drain_transmitted(s), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(s.runtime_stats().dropped, 2u);
  // Four offers for three frames, because the busy answer kept frame 3 queued and it was offered
  // twice.
  EXPECT_EQ(link.offers, 4);
}

TEST(ChannelScheduler, InFlightFailureAndDrop) {
  struct Case {
    const char* name;
    bool withdraw;
    bool fail;  // else dropped
    // Empty after a withdrawal: the caller has already cancelled the token, so it is not reported
    // as failed.
    std::optional<std::uint64_t> failed_token;
    std::uint64_t dropped_count;
  };
  const Case cases[] = {
      {"failed", false, true, 5, 1},
      {"failed after withdrawal", true, true, std::nullopt, 1},
      {"dropped", false, false, 5, 0},
      {"dropped after withdrawal", true, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    keldrin::test::FakeClock clock;
    ScriptedLink link;
    link.holds_frames = true;
    Ax25ChannelScheduler s(link, config(1.0f));
    s.enqueue(frame(5));
    s.service(clock.advance_ms(1));
    ASSERT_TRUE(s.frame_in_flight()) << c.name;
    if (c.withdraw) s.cancel_token(5);
    if (c.fail) {
      // The link's complete flag stays false here, so the failure alone has to end the flight.
      link.failed = true;
    } else {
      // Complete is set as well, so the scheduler must look at the drop before it reports the
      // frame as transmitted.
      link.dropped = true;
      link.complete = true;
    }
    s.service(clock.advance_ms(1));
    EXPECT_FALSE(s.frame_in_flight()) << c.name;
    EXPECT_EQ(s.poll_failed_token(), c.failed_token) << c.name;
    EXPECT_FALSE(s.poll_transmitted_token()) << c.name;
    EXPECT_FALSE(s.poll_cancelled_on_air_token()) << c.name;
    EXPECT_FALSE(link.failed) << c.name;
    EXPECT_FALSE(link.dropped) << c.name;
    EXPECT_EQ(s.runtime_stats().dropped, c.dropped_count) << c.name;
  }
}

TEST(ChannelScheduler, NothingIsOfferedWhileLinkIsPending) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  link.complete = false;  // something else of the link's is still going out
  Ax25ChannelScheduler s(link, config(1.0f));
  s.enqueue(frame(1));
  s.service(clock.advance_ms(1));
  // The scheduler has no frame of its own in flight, so it must ask the link whether it is free.
  // The frame stays queued and goes on the first step after completion.
  EXPECT_EQ(link.offers, 0);
  link.complete = true;
  s.service(clock.advance_ms(1));
  EXPECT_EQ(link.offers, 1);
}

TEST(ChannelScheduler, LinkWithoutCompletionReportsSendsAtOnce) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  link.caps.reports_transmit_complete = false;
  // Holding the frame leaves complete false for good, which shows that acceptance alone counts as
  // transmitted when the link cannot report completion.
  link.holds_frames = true;
  Ax25ChannelScheduler s(link, config(1.0f));
  s.enqueue(frame(1));
  s.service(clock.advance_ms(1));
  EXPECT_FALSE(s.frame_in_flight());
  EXPECT_EQ(drain_transmitted(s), (std::vector<std::uint64_t>{1}));
}

TEST(ChannelScheduler, AbandonInFlight) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  link.holds_frames = true;
  Ax25ChannelScheduler s(link, config(1.0f));
  EXPECT_FALSE(s.abandon_in_flight());
  s.enqueue(frame(8));
  s.enqueue(frame(9));
  s.service(clock.advance_ms(1));
  EXPECT_EQ(s.abandon_in_flight(), std::optional<std::uint64_t>(8));
  EXPECT_EQ(s.poll_failed_token(), std::optional<std::uint64_t>(8));
  EXPECT_FALSE(s.frame_in_flight());
  // Abandoning frees only the scheduler's side. The link still reports a pending transmission, so
  // frame 9 cannot be offered until this is set.
  link.complete = true;
  s.service(clock.advance_ms(1));
  ASSERT_EQ(s.in_flight_token(), std::optional<std::uint64_t>(9));
  s.cancel_token(9);
  EXPECT_FALSE(s.abandon_in_flight());
  EXPECT_FALSE(s.poll_failed_token());
  // Both abandoned frames count as dropped, although the withdrawn one returns no token and is not
  // reported as failed.
  EXPECT_EQ(s.runtime_stats().dropped, 2u);
}

TEST(ChannelScheduler, DigipeatedFramesUseTheirOwnTiming) {
  keldrin::test::FakeClock clock;
  ScriptedLink link;
  ChannelSchedulerConfig c = config(1.0f);
  c.via_digipeaters.persistence = 0.0f;
  c.direct.persistence = 5.0f;  // clamped to 1
  Ax25ChannelScheduler s(link, c);
  s.enqueue(frame(1, 0, 0, 2));
  // Two digipeaters select the via_digipeaters timing, whose persistence of 0 defers the frame
  // even though direct frames would go at once.
  s.service(clock.advance_ms(100));
  EXPECT_EQ(link.offers, 0);
  EXPECT_EQ(s.runtime_stats().persistence_deferrals, 1u);
  s.enqueue(frame(2, 0, 1, 0));
  // Removing frame 1 leaves the direct frame next in line. The 100 ms step also outlasts the 50 ms
  // slot begun by the earlier deferral.
  s.cancel_token(1);
  s.service(clock.advance_ms(100));
  EXPECT_EQ(link.sent, (std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace tandrel::link::ax25
