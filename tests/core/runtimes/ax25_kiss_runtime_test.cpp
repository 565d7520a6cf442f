// The KISS runtime: the session over a KISS frame link, one frame in flight
// under an output token, and what losing the TNC or an emergency stop fails.
// Two runtimes wired back to back stand in for two stations with their TNCs.

#include "core/runtimes/ax25_kiss_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ax25/kiss.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using link::ax25::KissBuffer;
using link::ax25::KissConnectionState;
using link::ax25::KissLinkFailure;
using transport::Ax25DeliveryMode;
using transport::TransportTransmitResult;
using transport::ax25::Ax25DeliveryEvent;
using transport::ax25::test::chat_message;
using transport::ax25::test::station_config;

// The seed goes to the endpoint's configuration, and tests with two stations give each its own.
Ax25KissRuntimeOptions kiss_runtime_test_options(const std::string& call, std::uint64_t seed) {
  Ax25KissRuntimeOptions o;
  o.endpoint = station_config(call, seed);
  return o;
}

// A runtime together with what its session has reported. The vectors grow with each collect, so
// tests clear deliveries when just the later events matter.
struct KissRuntimeTestStation {
  explicit KissRuntimeTestStation(const std::string& call, std::uint64_t seed)
      : runtime(kiss_runtime_test_options(call, seed)) {}
  Ax25KissRuntime runtime;
  std::vector<Ax25DeliveryEvent> deliveries;
  std::vector<transport::InboundMessage> inbound;

  // Both queues are emptied. Events other than inbound messages are dropped here.
  void collect() {
    Ax25DeliveryEvent d;
    while (runtime.session().poll_delivery_event(d)) deliveries.push_back(d);
    while (auto e = runtime.session().poll_event()) {
      if (auto* m = std::get_if<transport::InboundMessage>(&e->value)) inbound.push_back(*m);
    }
  }
  // Ticks until the session offers a frame, which it hands out; false when
  // none came within `limit`.
  bool take_frame(std::chrono::steady_clock::time_point& now, KissBuffer& out, std::uint64_t& token,
                  std::chrono::milliseconds limit = 10s) {
    // The limit is in simulated time: 200 ms means at most ten ticks, at 0, 20, up to 180 ms. now
    // is the caller's clock and stays advanced by 20 ms for each tick that gave no frame, so time
    // keeps running across calls.
    for (auto t = 0ms; t < limit; t += 20ms) {
      runtime.tick(now);
      collect();
      // A true return means the frame is in flight under token. The caller must confirm or fail it
      // before the runtime hands out another.
      if (runtime.begin_kiss_output(out, token)) return true;
      now += 20ms;
    }
    return false;
  }
};

class KissRuntime : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000s;
};

TEST_F(KissRuntime, NewRuntimeIsDisconnectedAndHandsOutNothing) {
  Ax25KissRuntime r(kiss_runtime_test_options("Q9AAA", 1));
  EXPECT_EQ(r.connection_state(), KissConnectionState::disconnected);
  EXPECT_FALSE(r.transmit_inhibited());
  KissBuffer out;
  // The value 77 is a marker: a refused call must leave the caller's token as it was.
  std::uint64_t token = 77;
  EXPECT_FALSE(r.begin_kiss_output(out, token));
  EXPECT_EQ(token, 77u);
  const Ax25KissRuntimeStats s = r.runtime_stats();
  EXPECT_EQ(s.connection_state, KissConnectionState::disconnected);
  // The counters cannot be negative, so a sum of zero proves each of the four is zero.
  EXPECT_EQ(s.link_stats.queued + s.link_stats.handed_over + s.link_stats.failed + s.link_stats.received, 0u);
  const auto caps = r.link_capabilities();
  EXPECT_TRUE(caps.external_tnc);
  EXPECT_EQ(caps.handover_allowance, 1500ms);
  EXPECT_FALSE(caps.reports_channel_busy);
}

TEST_F(KissRuntime, AChatCrossesTwoTncsOneFrameInFlightAtATime) {
  KissRuntimeTestStation a("Q9AAA", 1), b("Q9BBB", 2);
  a.runtime.set_connection_state(KissConnectionState::connected, now_);
  b.runtime.set_connection_state(KissConnectionState::connected, now_);
  // Verified delivery makes b answer, so the frames have to travel in both directions before a
  // reports delivered.
  ASSERT_EQ(a.runtime.session().submit_outbound(chat_message("Q9BBB", "over the tnc", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  KissBuffer frame;
  std::uint64_t token = 0;
  ASSERT_TRUE(a.take_frame(now_, frame, token));
  // Tokens start at 1, so the 0 that the tests use to initialise theirs does not match a frame.
  EXPECT_EQ(token, 1u);
  // A KISS frame opens with the FEND delimiter, followed by a byte with the port in the high half
  // and the command in the low half; 0x00 is data on port 0.
  EXPECT_EQ(frame.bytes[0], link::ax25::kKissFend);
  EXPECT_EQ(frame.bytes[1], 0x00) << "data frame on port 0";
  KissBuffer again;
  std::uint64_t token2 = 0;
  EXPECT_FALSE(a.runtime.begin_kiss_output(again, token2)) << "one frame in flight";
  // A stale token changes nothing.
  a.runtime.confirm_kiss_output(token + 5);
  // Neither the confirmation nor the failure matches the frame in flight, so both counters stay at
  // zero and the frame can still be confirmed under its real token.
  a.runtime.fail_kiss_output(token + 5, KissLinkFailure::unspecified);
  EXPECT_EQ(a.runtime.runtime_stats().link_stats.handed_over, 0u);
  EXPECT_EQ(a.runtime.runtime_stats().link_stats.failed, 0u);
  a.runtime.confirm_kiss_output(token);
  EXPECT_EQ(a.runtime.runtime_stats().link_stats.handed_over, 1u);

  // The TNC's byte stream may split a frame anywhere.
  b.runtime.feed_kiss_bytes({});
  // The first five bytes end in the middle of the frame, so the decoder has to keep its state
  // between the two calls.
  b.runtime.feed_kiss_bytes(std::span<const std::uint8_t>(frame.bytes.data(), 5));
  b.runtime.feed_kiss_bytes(std::span<const std::uint8_t>(frame.bytes.data() + 5, frame.length - 5u));
  // b answers; its acknowledgement goes back the same way.
  std::uint64_t next_a = 2;
  // Frames are ferried by hand until a has a final report. The bound of 200 rounds ends the loop
  // if the exchange stalls, and the checks after it then fail.
  for (int round = 0; round < 200; ++round) {
    KissBuffer reply;
    std::uint64_t t = 0;
    if (b.take_frame(now_, reply, t, 200ms)) {
      b.runtime.confirm_kiss_output(t);
      a.runtime.feed_kiss_bytes(std::span<const std::uint8_t>(reply.bytes.data(), reply.length));
    }
    KissBuffer more;
    std::uint64_t ta = 0;
    // A limit of 20 ms gives a a single tick, after b has had up to ten to answer.
    if (a.take_frame(now_, more, ta, 20ms)) {
      // Tokens go up by one per frame handed out. The first frame had 1, so the next has 2, with
      // no gap for the stale token tried above.
      EXPECT_EQ(ta, next_a++);
      a.runtime.confirm_kiss_output(ta);
      b.runtime.feed_kiss_bytes(std::span<const std::uint8_t>(more.bytes.data(), more.length));
    }
    const Ax25DeliveryEvent* final_event = nullptr;
    for (const auto& d : a.deliveries) {
      // The pointer refers into a.deliveries, which the next collect may reallocate, so it is
      // found afresh each round and not kept.
      if (transport::ax25::is_final(d.state)) final_event = &d;
    }
    if (final_event) break;
  }
  // Exactly one message also shows that a repeated frame would not have been passed up twice.
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(std::string(b.inbound[0].payload.begin(), b.inbound[0].payload.end()), "over the tnc");
  bool delivered = false;
  for (const auto& d : a.deliveries) delivered |= d.state == transport::ax25::Ax25DeliveryState::delivered;
  EXPECT_TRUE(delivered);
}

TEST_F(KissRuntime, LeavingConnectedFailsOperationsTheFrameInFlightAndTheQueue) {
  KissRuntimeTestStation a("Q9AAA", 1);
  a.runtime.set_connection_state(KissConnectionState::connected, now_);
  ASSERT_EQ(a.runtime.session().submit_outbound(chat_message("Q9BBB", "lost on the way", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  KissBuffer frame;
  std::uint64_t token = 0;
  // The frame is deliberately left unconfirmed, so the change of state finds one in flight.
  ASSERT_TRUE(a.take_frame(now_, frame, token));
  // The queued report is removed here, so the count of final events below covers just what the
  // disconnection caused.
  a.deliveries.clear();

  // Connecting counts as gone, as Disconnected does.
  a.runtime.set_connection_state(KissConnectionState::connecting, now_);
  a.collect();
  const auto stats = a.runtime.runtime_stats();
  EXPECT_EQ(stats.link_stats.failed, 1u) << "the frame in flight";
  std::size_t finals = 0;
  for (const auto& d : a.deliveries) {
    // Reports that are not final may also arrive and carry other texts, so they are passed over.
    if (!transport::ax25::is_final(d.state)) continue;
    ++finals;
    EXPECT_EQ(d.text, "KISS TNC disconnected");
  }
  EXPECT_EQ(finals, 1u) << "failed at once, without a tick";
  EXPECT_TRUE(a.runtime.session().active_operations().empty());
  // The token was valid when issued, but its frame has been failed and is no longer in flight.
  a.runtime.confirm_kiss_output(token);
  EXPECT_EQ(a.runtime.runtime_stats().link_stats.handed_over, 0u) << "a late confirmation changes nothing";

  // Between the states that are not Connected, and Connected twice: nothing fails.
  a.deliveries.clear();
  a.runtime.set_connection_state(KissConnectionState::disconnected, now_);
  a.runtime.set_connection_state(KissConnectionState::connected, now_);
  ASSERT_EQ(a.runtime.session().submit_outbound(chat_message("Q9BBB", "second", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  a.runtime.tick(now_);
  // Setting Connected while connected must not be treated as a new connection, or the operation
  // just submitted would be failed.
  a.runtime.set_connection_state(KissConnectionState::connected, now_);
  a.collect();
  for (const auto& d : a.deliveries) EXPECT_FALSE(transport::ax25::is_final(d.state));
  // The operation is still active, which shows that the absence of final reports was not caused by
  // losing it silently.
  EXPECT_EQ(a.runtime.session().active_operations().size(), 1u);
}

TEST_F(KissRuntime, EmergencyStopKeepsTheFrameInFlightAndWithholdsTheRestUntilLifted) {
  KissRuntimeTestStation a("Q9AAA", 1);
  a.runtime.set_connection_state(KissConnectionState::connected, now_);
  ASSERT_EQ(a.runtime.session().submit_outbound(chat_message("Q9BBB", "stop me", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  KissBuffer frame;
  std::uint64_t token = 0;
  ASSERT_TRUE(a.take_frame(now_, frame, token));
  a.deliveries.clear();
  // Unlike a disconnection, the stop does not fail the frame in flight, though it does fail the
  // operation that frame belongs to.
  a.runtime.emergency_stop(now_);
  a.collect();
  EXPECT_TRUE(a.runtime.transmit_inhibited());
  bool failed_by_stop = false;
  for (const auto& d : a.deliveries) failed_by_stop |= transport::ax25::is_final(d.state) && d.text == "emergency stop";
  EXPECT_TRUE(failed_by_stop);
  // The TNC may already be sending the frame in flight: it can still be confirmed.
  a.runtime.confirm_kiss_output(token);
  EXPECT_EQ(a.runtime.runtime_stats().link_stats.handed_over, 1u);

  // While inhibited nothing goes out, and what the session still offers is dropped.
  ASSERT_EQ(a.runtime.session().submit_outbound(chat_message("Q9BBB", "not now", Ax25DeliveryMode::live)),
            TransportTransmitResult::accepted);
  KissBuffer out;
  std::uint64_t t = 0;
  // Fifty ticks of 20 ms cover one second in which the session may offer the live chat, and each
  // offer must be withheld.
  for (int i = 0; i < 50; ++i) {
    a.runtime.tick(now_);
    EXPECT_FALSE(a.runtime.begin_kiss_output(out, t));
    now_ += 20ms;
  }
  // Setting an inhibit that emergency_stop already set changes nothing: a single lift is enough,
  // as there is no count of requests.
  a.runtime.set_transmit_inhibited(true);
  a.runtime.set_transmit_inhibited(false);
  EXPECT_FALSE(a.runtime.transmit_inhibited());
  ASSERT_EQ(a.runtime.session().submit_outbound(chat_message("Q9BBB", "now again", Ax25DeliveryMode::live)),
            TransportTransmitResult::accepted);
  EXPECT_TRUE(a.take_frame(now_, out, t)) << "transmitting resumes once the inhibit is lifted";
  // The fifty refused calls used up no token, so the first frame after the lift follows directly
  // on the one sent before the stop, 2 after 1.
  EXPECT_EQ(t, token + 1);
}

// Lifting a real inhibit discards what was held back. This test calls the same setter with no
// inhibit in force, where the queue must survive.
TEST_F(KissRuntime, LiftingAnInhibitThatWasNotSetDiscardsNothing) {
  KissRuntimeTestStation a("Q9AAA", 1);
  a.runtime.set_connection_state(KissConnectionState::connected, now_);
  ASSERT_EQ(a.runtime.session().submit_outbound(chat_message("Q9BBB", "queued", Ax25DeliveryMode::live)),
            TransportTransmitResult::accepted);
  a.runtime.tick(now_);
  // The count is read after the tick, in which the session may hand its frame to the link, and is
  // compared again once the setter has run.
  const auto queued = a.runtime.runtime_stats().link_stats.queued;
  a.runtime.set_transmit_inhibited(false);
  EXPECT_EQ(a.runtime.runtime_stats().link_stats.failed, 0u);
  EXPECT_EQ(a.runtime.runtime_stats().link_stats.queued, queued);
  KissBuffer out;
  std::uint64_t t = 0;
  // Equal counters alone would not show that the frame is still usable, so it is taken out as
  // well.
  EXPECT_TRUE(a.take_frame(now_, out, t));
}

}  // namespace
}  // namespace tandrel
