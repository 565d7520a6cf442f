// The AX.25 session's own automatic traffic: immediate answers, answers to
// group requests spread over the window and reported once, and echoes sent as
// broadcast chats against the shared budget. The real station-action service
// decides the answers; a recording outlet stands in for the endpoint.

#include "core/runtimes/ax25_session_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/services/echo_policy.h"
#include "core/station/group_name.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using transport::OutboundMessage;
using transport::TransportTransmitResult;
using transport::ax25::Ax25StationActionEvent;
using transport::ax25::Ax25StationActionResponse;
using transport::ax25::Tdn2ActionStatus;
using transport::ax25::Tdn2StationAction;
using Clock = std::chrono::steady_clock;

// It keeps what was accepted and returns a preset result. Setting response_result or
// outbound_result to a refusal makes the endpoint appear full, and the refused item is then not
// recorded.
struct RecordingOutlet final : Ax25AnswerOutlet {
  TransportTransmitResult submit_station_action_response(Ax25StationActionResponse r) override {
    if (response_result == TransportTransmitResult::accepted) responses.push_back(std::move(r));
    return response_result;
  }
  // Releases have no result to return, so each one is recorded with peer, session and message id.
  void release_declined_group_request(std::string_view peer, std::uint32_t session_id,
                                      std::uint32_t message_id) override {
    released.emplace_back(std::string(peer), session_id, message_id);
  }
  TransportTransmitResult submit_outbound(OutboundMessage m) override {
    if (outbound_result == TransportTransmitResult::accepted) outbound.push_back(std::move(m));
    return outbound_result;
  }
  std::vector<Ax25StationActionResponse> responses;
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> released;
  std::vector<OutboundMessage> outbound;
  TransportTransmitResult response_result = TransportTransmitResult::accepted;
  TransportTransmitResult outbound_result = TransportTransmitResult::accepted;
};

// Echoing is switched on here, and the limit of 200 bytes leaves room for the 100-byte echo used
// in the budget test.
StationActionPolicy answer_policy() {
  StationActionPolicy p;
  p.answer_interval_s = 0;
  p.echo.enabled = true;
  p.echo.max_text_bytes = 200;
  return p;
}

// The order of the members matters. They are initialised as declared, and answers is built from
// service, outlet and stats, so it must come after them. The 10000ms is the window over which
// group answers are spread.
struct Answers {
  explicit Answers(StationActionPolicy policy = answer_policy()) : service(std::move(policy), {}) {}
  StationActionService service;
  RecordingOutlet outlet;
  Ax25ApplicationSessionStats stats;
  Ax25SessionAnswers answers{service, outlet, stats, "Q9AAA", 10000ms, 512};
  // A start far from the clock's epoch keeps default time points clearly in the past.
  Clock::time_point t = Clock::time_point{} + 1000h;
  StationActionTime wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
};

// Without a group the request is for this station alone. The session id is fixed at 7, so tests
// make requests differ by sender and message id.
Ax25StationActionEvent request(const std::string& from, std::uint32_t message_id, const std::string& group = {},
                               Tdn2StationAction action = Tdn2StationAction::signal_report) {
  Ax25StationActionEvent e;
  e.type = Ax25StationActionEvent::Type::request_received;
  e.station = from;
  e.action = action;
  e.session_id = 7;
  e.message_id = message_id;
  e.group = group;
  e.metrics.has_snr = true;
  e.metrics.snr_db = 6.0;
  return e;
}

Ax25StationActionEvent echo_request(const std::string& from, std::uint32_t message_id, const std::string& text) {
  Ax25StationActionEvent e = request(from, message_id, {}, Tdn2StationAction::repeat_to_all);
  // The payload is the encoded form that the service decodes again; std::nullopt leaves the
  // request's optional first field unset.
  const std::string body = encode_echo_request(EchoRequest{std::nullopt, text});
  e.payload.assign(body.begin(), body.end());
  return e;
}

TEST(Ax25SessionAnswers, GroupKeyAndEchoAirtime) {
  // The key is sender, session id and message id joined by bars. The group name is not part of it.
  EXPECT_EQ(ax25_group_request_key(request("N0CALL-1", 4051, "#net")), "N0CALL-1|7|4051");
  // The figures fit 1200 bit/s: 100 bytes are 800 bits, about 667 ms, on top of the 266 ms that an
  // empty text costs. The second argument is added, so 300ms gives 1233 ms, and -1000ms would give
  // -734 ms without the lower limit.
  EXPECT_EQ(ax25_echo_airtime(100, 0ms), 933ms);
  EXPECT_EQ(ax25_echo_airtime(0, 0ms), 266ms);
  EXPECT_EQ(ax25_echo_airtime(100, 300ms), 1233ms);
  EXPECT_EQ(ax25_echo_airtime(0, -1000ms), 1ms) << "never below 1 ms";
}

TEST(Ax25SessionAnswers, RequestToThisStationIsAnsweredAtOnce) {
  Answers a;
  const Ax25StationActionEvent r = request("q9bbb", 11);
  // take_event returns whether the event should be reported further, which is a separate matter
  // from whether it was answered.
  EXPECT_TRUE(a.answers.take_event(r, a.t, a.wall));
  ASSERT_EQ(a.outlet.responses.size(), 1u);
  // Status none marks a plain answer, as opposed to a refusal.
  EXPECT_EQ(a.outlet.responses[0].status, Tdn2ActionStatus::none);
  Ax25AutomaticAnswer answer;
  ASSERT_TRUE(a.answers.poll_automatic_answer(answer));
  EXPECT_EQ(answer.request.message_id, 11u);
  // The recorded answer is the very response given to the outlet, matched by message id.
  EXPECT_EQ(answer.response.message_id, a.outlet.responses[0].message_id);
  EXPECT_FALSE(a.answers.poll_automatic_answer(answer));

  // A refused answer is counted and not recorded; the request is still reported.
  a.outlet.response_result = TransportTransmitResult::too_much_waiting;
  EXPECT_TRUE(a.answers.take_event(request("q9ccc", 12), a.t, a.wall));
  EXPECT_EQ(a.stats.responses_refused, 1u);
  EXPECT_FALSE(a.answers.poll_automatic_answer(answer));

  // Events other than requests are only reported.
  Ax25StationActionEvent answered = request("q9ddd", 13);
  answered.type = Ax25StationActionEvent::Type::answer_received;
  a.outlet.response_result = TransportTransmitResult::accepted;
  EXPECT_TRUE(a.answers.take_event(answered, a.t, a.wall));
  // The count is still 1, from the first request: neither the refused answer nor this received one
  // added to it.
  EXPECT_EQ(a.outlet.responses.size(), 1u);
}

TEST(Ax25SessionAnswers, GroupRequestIsSpreadOverTheWindowAndReportedOnce) {
  Answers a;
  const Ax25StationActionEvent r = request("q9bbb", 4051, "#net");
  // The delay is computed with the same function, call sign, key and window that the session uses.
  // It depends on these inputs alone, so the test can know when the answer is due.
  const auto delay =
      std::chrono::milliseconds(group_answer_delay("Q9AAA", ax25_group_request_key(r), 10000));
  ASSERT_GE(delay, 0ms);
  ASSERT_LE(delay, 10000ms);
  // Heard three times (through digipeaters): reported once, each copy scheduled.
  EXPECT_TRUE(a.answers.take_event(r, a.t, a.wall));
  EXPECT_FALSE(a.answers.take_event(r, a.t + 100ms, a.wall));
  EXPECT_FALSE(a.answers.take_event(r, a.t + 200ms, a.wall));
  EXPECT_EQ(a.stats.group_answers_scheduled, 3u);
  EXPECT_EQ(a.answers.scheduled_group_answer_count(), 3u);
  EXPECT_TRUE(a.outlet.responses.empty()) << "a group request is never answered at once";

  // With a delay of 0 there is no moment between hearing the request and its due time, so the
  // early check would make no sense.
  if (delay > 0ms) {
    a.answers.service(a.t + delay - 1ms, a.wall);
    EXPECT_TRUE(a.outlet.responses.empty());
  }
  a.answers.service(a.t + delay, a.wall);
  // At least one, because the copies were heard at different times and this test does not fix how
  // many of them are answered in this pass.
  ASSERT_GE(a.outlet.responses.size(), 1u);
  EXPECT_EQ(a.outlet.responses[0].status, Tdn2ActionStatus::none);
  EXPECT_EQ(a.stats.group_answers_sent, a.outlet.responses.size());
  Ax25AutomaticAnswer answer;
  ASSERT_TRUE(a.answers.poll_automatic_answer(answer));
  EXPECT_EQ(answer.request.group, "#net");
  // The last copy was heard 200 ms after the first and falls due by delay + 200 ms, so after this
  // pass none may be left waiting.
  a.answers.service(a.t + delay + 300ms, a.wall);
  // Each scheduled copy ends as either sent or dropped. The test fixes the sum and leaves the
  // split open.
  EXPECT_EQ(a.stats.group_answers_sent + a.stats.group_answers_dropped, 3u);
  EXPECT_EQ(a.answers.scheduled_group_answer_count(), 0u);

  // 45 s later the same request is new again.
  EXPECT_TRUE(a.answers.take_event(r, a.t + 46s, a.wall));
  EXPECT_TRUE(a.outlet.released.empty());
}

TEST(Ax25SessionAnswers, LaterDueAnswerGoesBeforeAnEarlierOneNotYetDue) {
  Answers a;
  // Find two keys whose delays order opposite to their arrival.
  std::uint32_t first_id = 0;
  std::uint32_t second_id = 0;
  for (std::uint32_t i = 1; i < 200 && second_id == 0; ++i) {
    const auto d1 = group_answer_delay("Q9AAA", ax25_group_request_key(request("q9bbb", i, "#net")), 10000);
    const auto d2 = group_answer_delay("Q9AAA", ax25_group_request_key(request("q9ccc", i, "#net")), 10000);
    // The first sender's delay must exceed the second's by more than 1000 ms, so that at d2 one
    // answer is due and the other clearly is not. The search stops at the first id that fits.
    if (d1 > d2 + 1000) {
      first_id = i;
      second_id = i;
    }
  }
  ASSERT_NE(second_id, 0u);
  const auto r1 = request("q9bbb", first_id, "#net");
  const auto r2 = request("q9ccc", second_id, "#net");
  const auto d2 = std::chrono::milliseconds(group_answer_delay("Q9AAA", ax25_group_request_key(r2), 10000));
  a.answers.take_event(r1, a.t, a.wall);
  a.answers.take_event(r2, a.t, a.wall);
  // r1 was heard first and stands first in the list. If servicing stopped at the first entry that
  // is not due, q9ccc would get no answer here.
  a.answers.service(a.t + d2, a.wall);
  ASSERT_EQ(a.outlet.responses.size(), 1u);
  EXPECT_EQ(a.outlet.responses[0].station, "q9ccc");
  EXPECT_EQ(a.answers.scheduled_group_answer_count(), 1u);
}

TEST(Ax25SessionAnswers, SeventeenthGroupRequestIsDeclinedAndReleased) {
  Answers a;
  // Sixteen different message ids at the same moment fill the schedule. No pass runs in between,
  // so none of them leaves it.
  for (std::uint32_t i = 1; i <= 16; ++i) a.answers.take_event(request("q9bbb", i, "#net"), a.t, a.wall);
  EXPECT_EQ(a.answers.scheduled_group_answer_count(), 16u);
  EXPECT_TRUE(a.answers.take_event(request("q9bbb", 17, "#net"), a.t, a.wall)) << "still reported";
  EXPECT_EQ(a.answers.scheduled_group_answer_count(), 16u);
  EXPECT_EQ(a.stats.group_answers_dropped, 1u);
  ASSERT_EQ(a.outlet.released.size(), 1u);
  // The release names peer, session and message, so the endpoint can tell which request will get
  // no answer.
  EXPECT_EQ(a.outlet.released[0], std::make_tuple(std::string("q9bbb"), 7u, 17u));
}

TEST(Ax25SessionAnswers, HeldOrDisabledAnsweringDropsGroupAnswers) {
  Answers a;
  a.answers.take_event(request("q9bbb", 1, "#net"), a.t, a.wall);
  a.answers.take_event(request("q9bbb", 2, "#net"), a.t, a.wall);
  a.answers.set_traffic_held(true);
  // After 20 s both answers are past the 10 s window, so they are due and are dropped because of
  // the hold.
  a.answers.service(a.t + 20s, a.wall);
  EXPECT_EQ(a.stats.group_answers_dropped, 2u);
  EXPECT_EQ(a.answers.scheduled_group_answer_count(), 0u);
  // Declined while held: released to the endpoint, not counted.
  EXPECT_TRUE(a.answers.take_event(request("q9bbb", 3, "#net"), a.t + 20s, a.wall));
  EXPECT_EQ(a.answers.scheduled_group_answer_count(), 0u);
  EXPECT_EQ(a.stats.group_answers_dropped, 2u);
  EXPECT_EQ(a.outlet.released.size(), 1u);
  a.answers.set_traffic_held(false);
  a.answers.service(a.t + 40s, a.wall);
  EXPECT_TRUE(a.outlet.responses.empty()) << "lifting the hold brings nothing back";

  StationActionPolicy no_groups = answer_policy();
  // With group reports switched off the request is declined on arrival, so it is released and does
  // not enter the schedule.
  no_groups.answer_group_signal_reports = false;
  Answers b(no_groups);
  b.answers.take_event(request("q9bbb", 1, "#net"), b.t, b.wall);
  EXPECT_EQ(b.answers.scheduled_group_answer_count(), 0u);
  EXPECT_EQ(b.outlet.released.size(), 1u);

  // Cancelling pending work drops what waits, counted.
  Answers c;
  c.answers.take_event(request("q9bbb", 1, "#net"), c.t, c.wall);
  // The drop happens in the call itself; no service pass is needed.
  c.answers.cancel_pending();
  EXPECT_EQ(c.answers.scheduled_group_answer_count(), 0u);
  EXPECT_EQ(c.stats.group_answers_dropped, 1u);
}

TEST(Ax25SessionAnswers, OnlyPlainAnswersGoToAGroup) {
  StationActionPolicy refusing = answer_policy();
  // The service now answers with a refusal. That may go to a single station, but if each member of
  // a group sent one the channel would fill with them, so it is dropped.
  refusing.answer_signal_report = false;
  Answers a(refusing);
  a.answers.take_event(request("q9bbb", 1, "#net"), a.t, a.wall);
  // Eleven seconds is past the longest possible delay of 10 s, so the test need not compute the
  // actual one.
  a.answers.service(a.t + 11s, a.wall);
  EXPECT_TRUE(a.outlet.responses.empty());
  Ax25AutomaticAnswer answer;
  EXPECT_FALSE(a.answers.poll_automatic_answer(answer));
  EXPECT_EQ(a.stats.group_answers_dropped, 1u);

  // A plain answer the endpoint refuses counts twice.
  Answers b;
  b.outlet.response_result = TransportTransmitResult::too_much_waiting;
  b.answers.take_event(request("q9bbb", 1, "#net"), b.t, b.wall);
  b.answers.service(b.t + 11s, b.wall);
  // The two counters answer different questions: a group answer was lost, and the endpoint refused
  // a response.
  EXPECT_EQ(b.stats.group_answers_dropped, 1u);
  EXPECT_EQ(b.stats.responses_refused, 1u);
  EXPECT_EQ(b.stats.group_answers_sent, 0u);
}

TEST(Ax25SessionAnswers, EchoGoesAsALiveBroadcastChargedToTheBudget) {
  StationActionPolicy policy = answer_policy();
  policy.echo.count_against_budget = true;
  Answers a(policy);
  // The budget is shared through a pointer, so the test reads the same charges that the session
  // makes.
  auto budget = std::make_shared<transport::AutomaticTxBudget>();
  a.answers.set_tx_budget(budget);
  const std::string text(100, 'e');
  // Taking the event sends nothing yet. The echo waits in the service and goes out in the pass one
  // second later.
  EXPECT_TRUE(a.answers.take_event(echo_request("q9ccc", 1, text), a.t, a.wall));
  a.answers.service(a.t + 1s, a.wall);
  ASSERT_EQ(a.outlet.outbound.size(), 1u);
  const OutboundMessage& m = a.outlet.outbound[0];
  EXPECT_EQ(m.destination, "allcall");
  EXPECT_TRUE(m.flag);
  EXPECT_EQ(m.delivery, transport::ServiceKind::broadcast_chat);
  const auto& meta = std::get<transport::Ax25OutboundMetadata>(m.metadata);
  EXPECT_EQ(meta.delivery, transport::Ax25DeliveryMode::live);
  EXPECT_EQ(meta.message_id, 0u);
  EXPECT_EQ(std::string(m.payload->begin(), m.payload->end()), text);
  EXPECT_EQ(a.stats.echoes_sent, 1u);
  {
    // The budget's mutex is held for each access here, since the budget is meant to be shared by
    // several users.
    const std::lock_guard lock(budget->mutex);
    // The charge is the airtime of the 100-byte text, the 933 ms worked out by ax25_echo_airtime.
    EXPECT_EQ(budget->sum_since(transport::AutomaticTxBudget::Pool::automatic, a.t + 1s), 933ms);
  }
  std::string note;
  ASSERT_TRUE(a.answers.poll_echo_sent(note));
  EXPECT_EQ(note, "q9ccc");
  EXPECT_FALSE(a.answers.poll_echo_sent(note));

  // Refused by the endpoint: the charge is given back.
  a.outlet.outbound_result = TransportTransmitResult::too_much_waiting;
  a.answers.take_event(echo_request("q9ddd", 2, "other text"), a.t + 2s, a.wall);
  a.answers.service(a.t + 3s, a.wall);
  EXPECT_EQ(a.stats.echoes_not_sent, 1u);
  {
    const std::lock_guard lock(budget->mutex);
    // The total is back at 933 ms, the first echo alone. A charge left behind would shrink the
    // allowance for an echo that was not transmitted.
    EXPECT_EQ(budget->sum_since(transport::AutomaticTxBudget::Pool::automatic, a.t + 3s), 933ms);
  }
  EXPECT_FALSE(a.answers.poll_echo_sent(note));

  // Over budget: not sent.
  a.outlet.outbound_result = TransportTransmitResult::accepted;
  {
    const std::lock_guard lock(budget->mutex);
    // The first echo already used 933 ms, and another of the same length would make 1866 ms, well
    // over 1000 ms.
    budget->automatic_allowance = 1000ms;
  }
  a.answers.take_event(echo_request("q9eee", 3, text), a.t + 4s, a.wall);
  a.answers.service(a.t + 5s, a.wall);
  EXPECT_EQ(a.stats.echoes_not_sent, 2u);
  // Still the first echo alone: the one over budget was stopped before it reached the outlet,
  // which would have accepted it.
  EXPECT_EQ(a.outlet.outbound.size(), 1u);
}

TEST(Ax25SessionAnswers, EchoesObeyBlockAndHold) {
  Answers a;
  // A block lets the echo fall due and then counts it as not sent.
  a.answers.set_transmissions_blocked(true);
  a.answers.take_event(echo_request("q9ccc", 1, "blocked"), a.t, a.wall);
  a.answers.service(a.t + 1s, a.wall);
  EXPECT_TRUE(a.outlet.outbound.empty());
  EXPECT_EQ(a.stats.echoes_not_sent, 1u);

  // Held: the service's pending echo is cancelled before it falls due.
  Answers b;
  b.answers.take_event(echo_request("q9ccc", 1, "held"), b.t, b.wall);
  b.answers.set_traffic_held(true);
  // The pass made during the hold is what cancels the echo, so the later pass without a hold finds
  // nothing to send.
  b.answers.service(b.t + 1s, b.wall);
  b.answers.set_traffic_held(false);
  b.answers.service(b.t + 2s, b.wall);
  EXPECT_TRUE(b.outlet.outbound.empty());
}

TEST(Ax25SessionAnswers, EchoNotesKeepTheNewestThirtyTwo) {
  Answers a;
  // n runs on across the rounds from 0 to 32, giving 33 senders from q9s10 to q9s42, each with its
  // own message id and text so that none looks like a repeat.
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 11; ++i, ++n) {
      a.answers.take_event(echo_request(std::string("q9s") + std::to_string(10 + n), n + 1, std::string("text ") + std::to_string(n)),
                           a.t + std::chrono::seconds(round), a.wall);
    }
    a.answers.service(a.t + std::chrono::seconds(round) + 500ms, a.wall);
  }
  // All 33 must have been sent, or a missing note could be due to an unsent echo and not to the
  // limit.
  ASSERT_EQ(a.stats.echoes_sent, 33u);
  std::vector<std::string> notes;
  std::string note;
  while (a.answers.poll_echo_sent(note)) notes.push_back(note);
  ASSERT_EQ(notes.size(), 32u);
  // The 33rd note pushed out the oldest, q9s10, so the list starts at q9s11 and the newest is
  // last.
  EXPECT_EQ(notes.front(), "q9s11");
  EXPECT_EQ(notes.back(), "q9s42");
}

}  // namespace
}  // namespace tandrel
