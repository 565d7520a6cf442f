// The session's event drain and the failure of operations under way when a
// runtime loses its link.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>
#include <string>

#include "core/runtimes/ax25_application_session.h"
#include "tests/core/runtimes/session_bench.h"

namespace tandrel::session_test {
namespace {

using namespace std::chrono_literals;
using transport::TransportTransmitResult;
using transport::ax25::Ax25FailureReason;
using transport::ax25::Ax25HeardObservation;
namespace frames = transport::ax25::test;

// Checks how the three reception flags collapse into one evidence kind, and that signal-to-noise
// ratio and quality stay unset in each case.
TEST(Ax25SessionDrain, ReceptionEvidenceTable) {
  struct Row {
    bool trusted, repaired, partial;
    std::uint8_t kind;
  };
  // The rows fix the precedence. Partial wins over the rest, so all three flags set still gives 3.
  // Next an untrusted copy gives 4 even when repaired, and only a trusted, whole copy is split
  // into repaired (1) and clean (0).
  const Row rows[] = {{true, false, false, 0}, {true, true, false, 1},  {false, false, true, 3},
                      {true, true, true, 3},   {false, false, false, 4}, {false, true, false, 4}};
  for (const Row& r : rows) {
    Ax25HeardObservation o;
    o.trusted = r.trusted;
    o.repaired = r.repaired;
    o.partial = r.partial;
    const LinkReceptionEvidence e = ax25_reception_evidence(o);
    EXPECT_EQ(e.kind, r.kind) << r.trusted << r.repaired << r.partial;
    EXPECT_FALSE(e.snr_db.has_value());
    EXPECT_FALSE(e.quality.has_value());
  }
}

// Five frames are heard before a single service pass and drain, so one drain has to push ten
// events through a queue with room for two. The oldest give way, and each one lost is counted.
TEST(Ax25SessionDrain, OnePassOverfillsABoundedQueueOldestFirst) {
  Ax25Air air;
  Ax25AirLink& link = air.add("Q9AAA");
  Ax25ApplicationSessionOptions o = session_options("Q9AAA", 1);
  o.max_queued_events = 2;
  Ax25ApplicationSession s(link, o);
  // Flushes whatever the session produces at start, then takes the drop counter as a baseline.
  // Without this, start-up events could take queue places or add to the drops measured below.
  s.service_endpoint(air.now());
  s.drain_events(air.now());
  while (s.poll_event()) {
  }
  const auto before = s.stats().events_dropped;
  for (int i = 1; i <= 5; ++i) {
    // Both the text and the number differ for each frame, 101 to 105, so the survivors can be told
    // apart.
    const auto info = frames::tdn1_bytes("q9bbb", "q9aaa", std::string("message ") + std::to_string(i), 100 + i);
    link.hear(frames::ui_frame_bytes("Q9BBB", "APZTV1", info));
  }
  s.service_endpoint(air.now());
  s.drain_events(air.now());
  std::vector<std::string> texts;
  std::size_t others = 0;
  while (auto e = s.poll_event()) {
    if (const auto* m = std::get_if<transport::InboundMessage>(&e->value)) {
      texts.emplace_back(m->payload.begin(), m->payload.end());
    } else {
      ++others;
    }
  }
  // Monitor events go in first, so only the last two messages are left.
  EXPECT_EQ(others, 0u);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "message 4");
  EXPECT_EQ(texts[1], "message 5");
  // A lower bound from the messages alone: five arrived and two were kept. The exact count below
  // adds the five monitor events, giving 8 drops.
  EXPECT_GE(s.stats().events_dropped - before, 3u);
  // Every frame left a monitor event and a message; all but two were dropped.
  const auto endpoint = s.endpoint_stats();
  EXPECT_EQ(s.stats().events_dropped - before, 5u + 5u - 2u) << endpoint.tdn1_messages_received;
}

// The drain skips the endpoint's queues only when none holds anything: a
// lone item in any one of them is still taken in the drain that follows it.
TEST(Ax25SessionDrain, ALoneItemInOneEndpointQueueIsTakenInTheNextDrain) {
  // Each row puts one item into a different endpoint queue through make, and taken tells whether
  // the next drain brought it out to the session's own poll.
  struct Row {
    const char* name;
    bool pass_first;  // whether the item comes out of a service pass
    std::function<void(Ax25AirLink&, Ax25ApplicationSession&)> make;
    std::function<bool(Ax25ApplicationSession&)> taken;
  };
  const std::vector<Row> rows = {
      {"a carrier notice (monitor queue only)", true,
       [](Ax25AirLink& link, Ax25ApplicationSession&) {
         ModemEvent carrier;
         carrier.type = ModemEventType::channel_busy;
         carrier.state = true;
         link.status(carrier);
       },
       [](Ax25ApplicationSession& s) {
         const auto e = s.poll_event();
         return e && std::holds_alternative<transport::MonitorEvent>(e->value);
       }},
      {"a submitted chat (delivery queue only)", false,
       [](Ax25AirLink&, Ax25ApplicationSession& s) {
         // A failed assertion here leaves only the lambda. The row still goes on to its drain and
         // its taken check.
         ASSERT_EQ(s.submit_outbound(session_chat("Q9BBB", "hi")), TransportTransmitResult::accepted);
       },
       [](Ax25ApplicationSession& s) {
         transport::ax25::Ax25DeliveryEvent d;
         return s.poll_delivery_event(d) && d.state == transport::ax25::Ax25DeliveryState::queued;
       }},
  };
  for (const Row& r : rows) {
    // Each row gets fresh objects. The session is declared last and so is destroyed before the
    // link it was built on.
    Ax25Air air;
    Ax25AirLink& link = air.add("Q9AAA");
    Ax25ApplicationSession s(link, session_options("Q9AAA", 3));
    // Three rounds of service and drain, 20 ms apart, work off the start-up items. Together with
    // the polling that follows, this makes the item from make the only thing the next drain should
    // find.
    for (int i = 0; i < 3; ++i) {
      s.service_endpoint(air.now());
      s.drain_events(air.now());
      air.advance(20ms);
    }
    while (s.poll_event()) {
    }
    r.make(link, s);
    // The heard carrier notice needs a service pass to reach its queue, while the chat's queued
    // event exists from submission. Running the pass for both would hide whether the drain alone
    // picks up the chat.
    if (r.pass_first) s.service_endpoint(air.now());
    s.drain_events(air.now());
    EXPECT_TRUE(r.taken(s)) << r.name;
  }
}

// Follows the steps for a lost link: fail the operations, cancel the pending station actions, then
// drain. The chat must end in exactly one final event, which carries the given text and not a
// cancellation.
TEST(Ax25SessionDrain, LostLinkFailsAChatOnceWithTheRuntimesReason) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  // Nobody answers: the verified chat stays under way.
  ASSERT_EQ(a.session->submit_outbound(frames::chat_message("Q9BBB", "are you there",
                                                            transport::Ax25DeliveryMode::verified, true)),
            TransportTransmitResult::accepted);
  bench.run(1s);
  // A copy of the list is kept because the operation is gone after the failure, and its id and
  // peer are still needed for the checks.
  const auto operations = a.session->active_operations();
  ASSERT_EQ(operations.size(), 1u);
  const std::uint64_t id = operations[0].request_id;
  a.deliveries.clear();

  a.session->fail_active_operations("KISS TNC disconnected", false);
  a.session->cancel_pending_station_actions();
  a.session->drain_events(bench.air.now());
  a.collect();
  std::size_t finals = 0;
  for (const auto& d : a.deliveries) {
    // Non-final states may also turn up in the collected events. They are skipped, so only the
    // outcome is counted and compared.
    if (!transport::ax25::is_final(d.state)) continue;
    ++finals;
    EXPECT_EQ(d.state, Ax25DeliveryState::failed);
    EXPECT_EQ(d.reason, Ax25FailureReason::link_rejected);
    EXPECT_EQ(d.text, "KISS TNC disconnected");
    EXPECT_EQ(d.request_id, id);
    EXPECT_EQ(d.peer, operations[0].peer);
  }
  EXPECT_EQ(finals, 1u) << "the endpoint's own cancellation is not shown";
  EXPECT_TRUE(a.session->active_operations().empty());

  // A second failure finds nothing to fail.
  a.deliveries.clear();
  a.session->fail_active_operations("emergency stop", false);
  a.session->drain_events(bench.air.now());
  a.collect();
  EXPECT_TRUE(a.deliveries.empty());
}

// One digipeated frame feeds two records under different names: link quality goes to the original
// sender, q9bbb, and the heard list to the digipeater, q9dig.
TEST(Ax25SessionDrain, HeardStationsFeedTheHeardListAndLinkQuality) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  // Heard through a digipeater: the sender is scored, the heard list names
  // the station the copy came from.
  const auto info = frames::tdn1_bytes("q9bbb", "q9aaa", "via digi", 55);
  a.link->hear(frames::ui_frame_bytes("Q9BBB", "APZTV1", info, {{"Q9DIG", true}}));
  bench.run(40ms);
  const auto quality = a.session->link_quality("q9bbb");
  ASSERT_TRUE(quality.has_value());
  // The expected score comes from a second tracker given one default evidence record, not from a
  // fixed number, so the test does not depend on the scoring formula itself.
  LinkQualityTracker reference;
  reference.record("q9bbb", LinkReceptionEvidence{}, bench.air.now());
  EXPECT_DOUBLE_EQ(quality->score, reference.snapshot("q9bbb")->score) << "a clean reception earns full weight";
  // The heard list is asked with wall-clock time, unlike the simulated time used for the tracker.
  // The cast is needed because the system clock's own tick may differ from nanoseconds.
  const auto heard = a.session->heard_stations(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].station, "q9dig");
}

}  // namespace
}  // namespace tandrel::session_test
