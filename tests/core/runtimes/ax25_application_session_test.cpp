// The AX.25 application session as a runtime drives it: its bounded queues,
// its polls, the settings it forwards, link quality across radio runs and its
// notion of the latest service time.

#include "core/runtimes/ax25_application_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/core/runtimes/session_bench.h"

namespace tandrel::session_test {
namespace {

using namespace std::chrono_literals;
using transport::MonitorEvent;
using transport::TransportTransmitResult;
using transport::ax25::Ax25StationActionEvent;

// The text is the mark by which the queue tests tell entries apart; the reason and the flag stay
// the same for each event.
RadioRuntimeEvent fault_event(const std::string& text) {
  return RadioRuntimeEvent{RadioRuntimeFault{AudioFaultReason::None, text, false}};
}

// A bound of zero acts as a bound of one: pushing still succeeds, and each new entry displaces the
// one before it.
TEST(Ax25ApplicationSession, ZeroQueueBoundKeepsOnlyTheNewestEntry) {
  Ax25Air air;
  Ax25AirLink& link = air.add("Q9AAA");
  Ax25ApplicationSessionOptions o = session_options("Q9AAA", 1);
  o.max_queued_events = 0;
  Ax25ApplicationSession s(link, o);
  // Four events leave "fault 3" and three drops. Three deliveries, 100 to 102, leave 102 and two
  // drops. Each queue has its own drop counter.
  for (int i = 0; i < 4; ++i) s.push_event(fault_event(std::string("fault ") + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    Ax25DeliveryEvent d;
    d.request_id = 100 + i;
    s.push_delivery(d);
  }
  const auto e = s.poll_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<RadioRuntimeFault>(e->value).message, "fault 3");
  EXPECT_FALSE(s.poll_event().has_value());
  Ax25DeliveryEvent d;
  ASSERT_TRUE(s.poll_delivery_event(d));
  EXPECT_EQ(d.request_id, 102u);
  EXPECT_FALSE(s.poll_delivery_event(d));
  EXPECT_EQ(s.stats().events_dropped, 3u);
  EXPECT_EQ(s.stats().deliveries_dropped, 2u);
  // Nothing was pushed to the station-action queue, so drops in the other two must not be counted
  // against it.
  EXPECT_EQ(s.stats().station_action_events_dropped, 0u);
}

// With a bound of 3, pushing "0" to "4" discards "0" and then "1" from the front, and the rest
// come out oldest first as "234".
TEST(Ax25ApplicationSession, QueuesKeepTheirOrderUpToTheBound) {
  Ax25Air air;
  Ax25AirLink& link = air.add("Q9AAA");
  Ax25ApplicationSessionOptions o = session_options("Q9AAA", 1);
  o.max_queued_events = 3;
  Ax25ApplicationSession s(link, o);
  for (int i = 0; i < 5; ++i) s.push_event(fault_event(std::to_string(i)));
  std::string order;
  while (auto e = s.poll_event()) order += std::get<RadioRuntimeFault>(e->value).message;
  EXPECT_EQ(order, "234");
  EXPECT_EQ(s.stats().events_dropped, 2u);
}

// The polls fill a record passed by reference and return whether they did. Each record is marked
// "keep" beforehand, so a poll that cleared or half filled it while returning false would be
// caught.
TEST(Ax25ApplicationSession, EmptyPollsLeaveTheirRecordUntouched) {
  Ax25Air air;
  Ax25AirLink& link = air.add("Q9AAA");
  Ax25ApplicationSession s(link, session_options("Q9AAA", 1));
  EXPECT_FALSE(s.poll_event().has_value());

  Ax25DeliveryEvent d;
  d.peer = "keep";
  EXPECT_FALSE(s.poll_delivery_event(d));
  EXPECT_EQ(d.peer, "keep");
  Ax25StationActionEvent a;
  a.station = "keep";
  EXPECT_FALSE(s.poll_station_action_event(a));
  EXPECT_EQ(a.station, "keep");
  Ax25AutomaticAnswer answer;
  answer.request.station = "keep";
  EXPECT_FALSE(s.poll_automatic_answer(answer));
  EXPECT_EQ(answer.request.station, "keep");
  std::string echo = "keep";
  EXPECT_FALSE(s.poll_echo_sent(echo));
  EXPECT_EQ(echo, "keep");
  StationActionAttention attention;
  attention.text = "keep";
  EXPECT_FALSE(s.poll_station_action_attention(attention));
  EXPECT_EQ(attention.text, "keep");
  transport::ax25::Ax25RelayCarryObservation carry;
  carry.relay = "keep";
  EXPECT_FALSE(s.poll_relay_carry_observation(carry));
  EXPECT_EQ(carry.relay, "keep");
  EXPECT_EQ(s.scheduled_group_answer_count(), 0u);
  // Asking for the refusal of an id that was not refused gives an empty optional.
  EXPECT_FALSE(s.take_route_refusal(1).has_value());
}

// The service time is the largest time passed in so far. Both service_endpoint and drain_events
// can raise it, and neither can lower it.
TEST(Ax25ApplicationSession, ServiceTimeOnlyMovesForward) {
  Ax25Air air;
  Ax25AirLink& link = air.add("Q9AAA");
  Ax25ApplicationSession s(link, session_options("Q9AAA", 1));
  // Before the first pass it is the clock's epoch, the default time point.
  EXPECT_EQ(s.last_service_time(), Ax25ApplicationSession::SteadyTime{});
  const auto t = air.now();
  s.service_endpoint(t + 10s);
  EXPECT_EQ(s.last_service_time(), t + 10s);
  // An earlier pass still services the endpoint: the frame heard is taken in.
  const auto info = transport::ax25::test::tdn1_bytes("q9bbb", "q9aaa", "hello", 77);
  link.hear(transport::ax25::test::ui_frame_bytes("Q9BBB", "APZTV1", info));
  // This pass runs 10 s behind the previous one, so the time must stay at t + 10s while the frame
  // is still processed.
  s.service_endpoint(t);
  EXPECT_EQ(s.last_service_time(), t + 10s);
  // Draining is what moves the message into the event queue; without it poll_event would have no
  // inbound event to return.
  s.drain_events(t);
  bool inbound = false;
  while (auto e = s.poll_event()) inbound = inbound || e->value.index() == kRadioEventInbound;
  EXPECT_TRUE(inbound);
  s.drain_events(t + 5s);
  EXPECT_EQ(s.last_service_time(), t + 10s);
  // The drain at t + 5s changed nothing, while t + 11s is past the stored t + 10s and so becomes
  // the new service time.
  s.drain_events(t + 11s);
  EXPECT_EQ(s.last_service_time(), t + 11s);
}

// Two sessions share one simulated channel, and the test follows a chat from a's submission to b's
// event queue and to a's own delivery reports.
TEST(Ax25ApplicationSession, ChatBetweenSessionsReachesTheQueues) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  SessionStation& b = bench.add("Q9BBB", 2);
  ASSERT_EQ(a.session->submit_outbound(session_chat("Q9BBB", "hello bob")), TransportTransmitResult::accepted);
  bench.run(3s);
  const auto inbound = b.inbound();
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(std::string(inbound[0].payload.begin(), inbound[0].payload.end()), "hello bob");
  // The frame's monitor event comes before the message it carried.
  std::size_t first_monitor = b.events.size();
  // The vector's size stands for "not found" in both variables. The first match replaces it, and
  // the comparison with size in the loop keeps later matches from doing so.
  std::size_t first_inbound = b.events.size();
  for (std::size_t i = 0; i < b.events.size(); ++i) {
    if (b.events[i].value.index() == kRadioEventMonitor && first_monitor == b.events.size()) first_monitor = i;
    if (b.events[i].value.index() == kRadioEventInbound && first_inbound == b.events.size()) first_inbound = i;
  }
  EXPECT_LT(first_monitor, first_inbound);
  // An ordinary chat gives two reports, queued and then sent; there is no delivered report because
  // this one did not ask for verification.
  ASSERT_EQ(a.deliveries.size(), 2u);
  EXPECT_EQ(a.deliveries.front().state, Ax25DeliveryState::queued);
  EXPECT_EQ(a.deliveries.back().state, Ax25DeliveryState::sent);
  // The shift leaves the top 8 bits of the 64-bit id, so ids made by the session itself are
  // recognised by 0xB5 there.
  EXPECT_EQ(a.deliveries.back().request_id >> 56, 0xB5u);
}

TEST(Ax25ApplicationSession, LinkQualityIsRecordedAndReplacedByARestore) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  SessionStation& b = bench.add("Q9BBB", 2);
  // b transmits so that a has a reception to score. Quality is kept by the listener, which is why
  // b holds nothing about itself.
  ASSERT_EQ(b.session->submit_outbound(session_chat("Q9AAA", "one")), TransportTransmitResult::accepted);
  bench.run(3s);
  const auto heard = a.session->link_quality("q9bbb");
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->receptions, 1);
  EXPECT_GT(heard->score, 0.0);
  EXPECT_FALSE(b.session->link_quality("q9bbb").has_value()) << "its own frames score nothing";
  // What the hub saved from the last run replaces what this run recorded.
  LinkQualityTracker saved;
  saved.record("q9zzz", LinkReceptionEvidence{}, bench.air.now());
  // A restore replaces the whole tracker and does not merge: q9bbb disappears, q9zzz takes its
  // place and the station count is 1, not 2.
  a.session->restore_link_quality(saved);
  EXPECT_FALSE(a.session->link_quality("q9bbb").has_value());
  ASSERT_TRUE(a.session->link_quality("q9zzz").has_value());
  const LinkQualityTracker state = a.session->link_quality_state();
  EXPECT_EQ(state.station_count(), 1u);
  EXPECT_TRUE(state.snapshot("q9zzz").has_value());
  // The heard list is kept by the station-action service.
  const auto list = a.session->heard_stations(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now()));
  // The restore left this list alone, so q9bbb is still in it though its link quality is gone.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].station, "q9bbb");
}

TEST(Ax25ApplicationSession, SettingsReachTheEndpoint) {
  Ax25Air air;
  Ax25AirLink& link = air.add("Q9AAA");
  Ax25ApplicationSession s(link, session_options("Q9AAA", 1));
  s.set_maximum_relay_hops(3);
  EXPECT_EQ(s.maximum_relay_hops(), 3);
  // Peer names are folded to lower case on the way in: "Q9BBB" comes back as "q9bbb", and the
  // values are kept, false ones included.
  s.set_local_only_by_peer({{"Q9BBB", true}, {"q9ccc", false}});
  const std::map<std::string, bool> expected{{"q9bbb", true}, {"q9ccc", false}};
  EXPECT_EQ(s.local_only_by_peer(), expected);
  // The advertised state is read after each change, so both directions of the switch are seen to
  // take effect.
  s.set_application_relay_enabled(true);
  EXPECT_TRUE(s.application_relay_advertised());
  s.set_application_relay_enabled(false);
  EXPECT_FALSE(s.application_relay_advertised());
  // The remaining checks fix the state of a session that has neither heard nor sent a frame.
  EXPECT_GT(s.chat_fragment_capacity_bytes(), 0u);
  EXPECT_FALSE(s.peer_capabilities("q9bbb").has_value());
  EXPECT_TRUE(s.active_operations().empty());
  EXPECT_FALSE(s.operator_frames_queued());
}

}  // namespace
}  // namespace tandrel::session_test
