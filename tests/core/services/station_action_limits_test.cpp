/*
 * Checks the limits of the station action service: answer and refusal intervals, the spacing of
 * attentions, delayed answers and echoes, the memory of side effects, and the table bounds under a
 * flood. handle decides a request at once, and work left for later is collected with
 * poll_due_response, poll_due_echo and poll_attention. Most tests start from the Limiters fixture
 * with a refusal interval of 60 s; the flood tests build their own service. For actions with a
 * side effect the same message id again is a repetition, not new work.
 */
#include "tests/core/services/station_action_fixture.h"

#include <string>

namespace tandrel::test_actions {
namespace {

StationActionPolicy refusals_limited() {
  StationActionPolicy policy;
  policy.refusal_interval_s = 60;
  return policy;
}

class Limiters : public StationActionTest {
 protected:
  Limiters() : StationActionTest(refusals_limited(), {"JO62qm", "", "", ""}) {}
};

TEST_F(Limiters, RefusalsAreAlwaysAnsweredWhenTheirIntervalIsZero) {
  set_policy([](StationActionPolicy& p) { p.refusal_interval_s = 0; });
  EXPECT_EQ(status_of(request("q1abc", Action::qth)), Status::none);
  // Ten more requests at the same instant, each refused aloud. With no interval to keep, the
  // refusal limiter stores no entry.
  for (std::uint32_t id = 2; id < 12; ++id) {
    EXPECT_EQ(status_of(request("q1abc", Action::qth, id)), Status::rate_limited);
  }
  EXPECT_EQ(service.table_sizes().refusal_limiter, 0u);
  EXPECT_EQ(service.station_action_stats().refusals_suppressed, 0u);
}

TEST_F(Limiters, ARefusalIsRepeatedOnlyAfterItsInterval) {
  EXPECT_TRUE(service.refusal_permitted("Q1ABC", clock.now()));
  EXPECT_FALSE(service.refusal_permitted("q1abc", clock.now() + 59s));
  // The interval runs from the refusal permitted at 0 s, not from the one suppressed at 59 s, and
  // is over at exactly 60 s.
  EXPECT_TRUE(service.refusal_permitted("q1abc", clock.now() + 60s));
  EXPECT_EQ(service.station_action_stats().refusals_suppressed, 1u);
  EXPECT_EQ(service.table_sizes().refusal_limiter, 1u);
}

TEST_F(Limiters, EntriesFromTheFutureExpireWhenTheClockRunsBackwards) {
  EXPECT_EQ(status_of(request("q1abc", Action::qth)), Status::none);
  // The limiter's entry now lies 1 s ahead of the clock and counts as expired. Taken as young, it
  // would block the station for its interval and the extra second.
  clock.advance(-1s);
  EXPECT_EQ(status_of(request("q1abc", Action::qth, 2)), Status::none);
}

TEST_F(Limiters, JitterFollowsTheStationAndAdvances) {
  set_policy([](StationActionPolicy& p) { p.answer_jitter_ms = 1500; });
  // The test runs its own copy of the service's generator: the bytes of the name are mixed into a
  // running 32-bit state, which three shift-and-xor steps then scramble. The state carries over
  // between calls, so the number of timed_jitter calls made before decides the value.
  std::uint32_t h = 0x6D2B79F5u;
  const auto advance = [&h] {
    for (unsigned char c : std::string("q1abc")) h = h * 31u + c;
    h ^= h << 13;
    h ^= h >> 17;
    h ^= h << 5;
  };
  for (int round = 0; round < 3; ++round) {
    advance();
    // A jitter of 1500 ms gives the divisor 1501, so results run from 0 to 1500 inclusive.
    EXPECT_EQ(service.timed_jitter("q1abc"), static_cast<std::int64_t>(h % 1501u)) << round;
  }
  set_policy([](StationActionPolicy& p) { p.answer_jitter_ms = 0; });
  EXPECT_EQ(service.timed_jitter("q1abc"), 0);  // and the state stays
  set_policy([](StationActionPolicy& p) { p.answer_jitter_ms = 0xFFFFFFFF; });  // the divisor wraps to 0
  advance();
  // Exactly one advance since the third round is expected, which shows that the call with a jitter
  // of 0 did not move the state. With no usable divisor the whole state is returned.
  EXPECT_EQ(service.timed_jitter("q1abc"), static_cast<std::int64_t>(h));
}

TEST_F(Limiters, DelayedRepeatIsDueAfterTheDelayItAsksFor) {
  struct Case {
    std::string_view payload;
    std::chrono::seconds delay;
  };
  // Blanks around the number are ignored, and 0 to 60 is accepted. A payload that is above 60,
  // empty or not a single number falls back to 15 s instead of being refused.
  const Case cases[] = {{" 7\t", 7s}, {"0", 0s}, {"60", 60s}, {"61", 15s}, {"100", 15s},
                        {"x", 15s},  {"", 15s}, {"7 7", 15s}};
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    const std::string station = "q1a" + std::to_string(id);
    service.note_transmitted(station, "the text", clock.now(), "", 0);
    EXPECT_FALSE(ask(request(station, Action::delayed_repeat, id++, c.payload))) << c.payload;
    Ax25StationActionResponse response;
    // With a delay of 0 there is no earlier moment to check. The answer still comes from
    // poll_due_response and not as the direct reply.
    if (c.delay > 0s) {
      EXPECT_FALSE(service.poll_due_response(clock.now() + c.delay - 1ms, response)) << c.payload;
    }
    ASSERT_TRUE(service.poll_due_response(clock.now() + c.delay, response)) << c.payload;
    EXPECT_EQ(response.station, station);
    EXPECT_EQ(response.status, Status::none);
    EXPECT_EQ(text_of(response.payload), "the text");
  }
  const auto stats = service.station_action_stats();
  EXPECT_EQ(stats.delayed_scheduled, std::size(cases));
  EXPECT_EQ(stats.answered, std::size(cases));
}

TEST_F(Limiters, ADelayedRepeatIsAnsweredOnceHoweverOftenItIsAsked) {
  service.note_transmitted("q1abc", "once", clock.now(), "", 0);
  const auto event = request("q1abc", Action::delayed_repeat, 5, "3");
  EXPECT_FALSE(ask(event));
  int answers = 0;
  Ax25StationActionResponse response;
  for (int second = 0; second < 600; ++second) {
    // Repetitions arrive before, at and after the due time of 3 s, from 0 to 599 s. That stays
    // within the ten minutes after which the same id is taken as a new request.
    EXPECT_FALSE(ask(event));
    while (service.poll_due_response(clock.now(), response)) ++answers;
    clock.advance(1s);
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(service.station_action_stats().side_effect_repeats, 600u);
}

TEST_F(Limiters, FullPendingListRefusesAsBusy) {
  for (std::uint32_t id = 1; id <= 17; ++id) {
    const std::string station = "q1s" + std::to_string(id);
    service.note_transmitted(station, "text", clock.now(), "", 0);
    const auto status = status_of(request(station, Action::delayed_repeat, id));
    // Silence means the request was taken and its answer comes later. The 17th finds all 16 places
    // used and is told so.
    if (id <= 16) {
      EXPECT_EQ(status, std::nullopt) << id;
    } else {
      EXPECT_EQ(status, Status::busy);
    }
  }
  EXPECT_EQ(service.table_sizes().pending_answers, 16u);
  // The busy refusal is remembered for the repetition.
  EXPECT_EQ(status_of(request("q1s17", Action::delayed_repeat, 17)), Status::busy);
}

TEST_F(Limiters, DelayedRepeatWithoutATextIsRememberedAsNotFound) {
  const auto event = request("q1abc", Action::delayed_repeat);
  EXPECT_EQ(status_of(event), Status::not_found);
  // A text noted later does not change the outcome: the same id gets its remembered not_found, and
  // nothing is scheduled.
  service.note_transmitted("q1abc", "now there is one", clock.now(), "", 0);
  EXPECT_EQ(status_of(event), Status::not_found);
  EXPECT_EQ(service.table_sizes().pending_answers, 0u);
}

TEST_F(Limiters, EchoesComeOutByDueTimeThenByArrival) {
  set_policy([](StationActionPolicy& p) { p.echo.enabled = true; });
  // The payload holds the delay in seconds up to the newline and the text after it.
  EXPECT_EQ(status_of(request("q1aaa", Action::repeat_to_all, 1, "20\nlater")), Status::accepted);
  EXPECT_EQ(status_of(request("q1bbb", Action::repeat_to_all, 1, "10\nfirst")), Status::accepted);
  EXPECT_EQ(status_of(request("q1ccc", Action::repeat_to_all, 1, "10\nsecond")), Status::accepted);
  StationActionEcho echo;
  EXPECT_FALSE(service.poll_due_echo(clock.now() + 9s, echo));
  std::vector<std::string> order;
  while (service.poll_due_echo(clock.now() + 20s, echo)) order.push_back(echo.text);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "later"}));
}

TEST_F(Limiters, CancellingKeepsSideEffectsSoCancelledWorkIsNotRedone) {
  set_policy([](StationActionPolicy& p) { p.echo.enabled = true; });
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const std::string station = "q1d" + std::to_string(id);
    service.note_transmitted(station, "text", clock.now(), "", 0);
    EXPECT_FALSE(ask(request(station, Action::delayed_repeat, id)));
  }
  EXPECT_EQ(status_of(request("q1e1", Action::repeat_to_all, 1, "\none")), Status::accepted);
  EXPECT_EQ(status_of(request("q1e2", Action::repeat_to_all, 1, "\ntwo")), Status::accepted);
  service.cancel_pending();
  EXPECT_EQ(service.station_action_stats().pending_cancelled, 5u);
  // The silence is the remembered outcome of the first request. Had the cancelling cleared that
  // memory too, the repeat would be scheduled again and pending_answers would be 1.
  EXPECT_FALSE(ask(request("q1d1", Action::delayed_repeat, 1)));
  EXPECT_EQ(service.table_sizes().pending_answers, 0u);
  EXPECT_EQ(status_of(request("q1e1", Action::repeat_to_all, 1, "\none")), Status::accepted);
  EXPECT_EQ(service.table_sizes().pending_echoes, 0u);
}

TEST_F(Limiters, WakeRepetitionsGetTwoMoreAnswersAndTheStationLimiterHolds) {
  const auto wake = request("Q1ABC", Action::wake, 1);
  EXPECT_EQ(status_of(wake), Status::accepted);
  clock.advance(30s);
  EXPECT_EQ(status_of(request("q1abc", Action::wake, 2)), Status::rate_limited);  // 60 s per station
  clock.advance(30s);
  // The same id gets its answer repeated without a second attention. Two go out; the third is held
  // back and counted as a suppressed refusal, while side_effect_repeats counts all three.
  EXPECT_EQ(status_of(wake), Status::accepted);
  EXPECT_EQ(status_of(wake), Status::accepted);
  EXPECT_EQ(status_of(wake), std::nullopt);
  const auto stats = service.station_action_stats();
  EXPECT_EQ(stats.attentions_raised, 1u);
  EXPECT_EQ(stats.side_effect_repeats, 3u);
  EXPECT_EQ(stats.refusals_suppressed, 1u);
  StationActionAttention attention;
  ASSERT_TRUE(service.poll_attention(attention));
  EXPECT_EQ(attention.kind, StationActionAttention::Kind::wake);
  EXPECT_EQ(attention.station, "q1abc");
  EXPECT_TRUE(attention.text.empty());
  EXPECT_FALSE(service.poll_attention(attention));
}

TEST_F(Limiters, WithoutARefusalIntervalRepetitionsAreAnsweredEveryTime) {
  set_policy([](StationActionPolicy& p) { p.refusal_interval_s = 0; });
  const auto wake = request("q1abc", Action::wake, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(wake), Status::accepted);
  EXPECT_EQ(service.station_action_stats().attentions_raised, 1u);
}

TEST_F(Limiters, AttentionsAreSpacedAcrossStations) {
  EXPECT_EQ(status_of(request("q1aaa", Action::wake)), Status::accepted);
  clock.advance(5s);
  EXPECT_EQ(status_of(request("q1bbb", Action::alert, 1, "hi")), Status::rate_limited);
  clock.advance(5s);
  // 10 s after the accepted wake. The alert refused at 5 s did not restart the interval, which is
  // shared between stations.
  EXPECT_EQ(status_of(request("q1ccc", Action::alert, 1, "hi")), Status::accepted);
}

TEST_F(Limiters, SideEffectsAreForgottenAfterTheirMemory) {
  set_policy([](StationActionPolicy& p) { p.refusal_interval_s = 0; });
  const auto wake = request("q1abc", Action::wake, 1);
  EXPECT_EQ(status_of(wake), Status::accepted);
  clock.advance(10min);
  EXPECT_EQ(status_of(wake), Status::accepted);  // a new request now: raises a new attention
  EXPECT_EQ(service.station_action_stats().attentions_raised, 2u);
  // The expired entry has made way for the new one, so the table does not grow by repeated use.
  EXPECT_EQ(service.table_sizes().side_effects, 1u);
}

// Requests from the air under many forged names: every table stays within its bound,
// the drops are counted, and the global attention interval holds for everyone.
TEST(StationActionFlood, ForgedCallsignsNeverGrowATablePastItsBound) {
  keldrin::test::FakeClock clock;
  StationActionPolicy policy;
  policy.refusal_interval_s = 60;
  policy.limiter_capacity = 64;
  policy.side_effect_limit = 32;
  policy.attention_queue_limit = 4;
  policy.pending_limit = 8;
  policy.heard_table_capacity = 16;
  policy.echo.enabled = true;
  StationActionService service(policy, {"JO62qm", "", "", ""});
  const Action actions[] = {Action::qth,   Action::wake,   Action::alert,         Action::delayed_repeat,
                            Action::repeat, Action::software, Action::repeat_to_all, Action::signal_report};
  std::uint64_t attentions = 0;
  std::uint64_t answers = 0;
  for (int i = 0; i < 4000; ++i) {
    // The trailing number makes each name unique, so the tables keep getting new stations and must
    // evict to stay within their bounds.
    const std::string station = "q" + std::to_string(i % 9) + "x" + std::to_string(i);
    service.note_transmitted(station, "text", clock.now(), "", 0);
    // Wall time moves 1 s per round, so the new station is the latest heard. Once 16 are stored
    // each further one costs an entry, hence exactly 4000 - 16 drops.
    service.note_heard(station, {}, "", kWall + std::chrono::seconds{i});
    const auto event = request(station, actions[i % std::size(actions)], static_cast<std::uint32_t>(i), "\nhello");
    if (service.handle(event, clock.now(), kWall)) ++answers;
    StationActionAttention attention;
    while (service.poll_attention(attention)) ++attentions;
    const auto sizes = service.table_sizes();
    ASSERT_LE(sizes.answer_limiter, 64u);
    ASSERT_LE(sizes.refusal_limiter, 64u);
    ASSERT_LE(sizes.attention_limiter, 64u);
    ASSERT_LE(sizes.side_effects, 32u);
    ASSERT_LE(sizes.attentions, 4u);
    ASSERT_LE(sizes.pending_answers, 8u);
    ASSERT_LE(sizes.pending_echoes, 8u);
    ASSERT_LE(sizes.heard, 16u);
    clock.advance(50ms);
  }
  // 200 s of flood: one attention per 10 s at most.
  EXPECT_LE(attentions, 21u);
  // Without a lower bound, a service that refused everything would pass.
  EXPECT_GE(attentions, 1u);
  const auto stats = service.station_action_stats();
  EXPECT_GT(stats.limiter_entries_dropped, 0u);
  EXPECT_GT(stats.side_effects_dropped, 0u);
  EXPECT_EQ(stats.heard_entries_dropped, 4000u - 16u);
  EXPECT_GT(answers, 0u);
}

TEST(StationActionFlood, OneStationIsAnsweredAtMostOncePerInterval) {
  keldrin::test::FakeClock clock;
  StationActionService service(refusals_limited(), {"JO62qm", "", "", ""});
  int answers = 0;
  int refusals = 0;
  for (std::uint32_t i = 0; i < 1000; ++i) {  // 100 s, ten requests a second, fresh ids
    const std::string station = (i % 2) ? "Q1ABC" : "q1abc";
    const auto response = service.handle(request(station, Action::qth, i), clock.now(), kWall);
    if (response && response->status == Status::none) ++answers;
    if (response && response->status == Status::rate_limited) ++refusals;
    clock.advance(100ms);
  }
  EXPECT_EQ(answers, 20);  // one every 5 s
  // The first refusal falls at 0.1 s and the next at 60.1 s; a third would need 120.1 s, past the
  // end of the run. Both spellings of the name share the same intervals, otherwise the counts
  // would double.
  EXPECT_EQ(refusals, 2);  // one a minute
}

TEST(StationActionFlood, StationsWithinTheLimiterCapacityKeepTheirInterval) {
  keldrin::test::FakeClock clock;
  StationActionService service({}, {"JO62qm", "", "", ""});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 500; ++i) {
      const std::string station = "q1n" + std::to_string(i);
      const auto status = service.handle(request(station, Action::qth, round + 1), clock.now(), kWall);
      ASSERT_TRUE(status);
      // A station's second request comes 500 ms after its first, well within the 5 s interval. Had
      // its entry been dropped to make room, it would be answered with none here.
      ASSERT_EQ(status->status, round == 0 ? Status::none : Status::rate_limited) << station;
      clock.advance(1ms);
    }
  }
  EXPECT_EQ(service.station_action_stats().limiter_entries_dropped, 0u);
}

}  // namespace
}  // namespace tandrel::test_actions
