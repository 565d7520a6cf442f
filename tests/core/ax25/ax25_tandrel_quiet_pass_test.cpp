// A listening station's passes find the timer hub and the owner's queues
// empty and leave them at once; whatever arrives or falls due afterwards is
// still acted on in the pass it is due in.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::uint8_t> verified_fragment(std::string_view from, std::string_view to, std::string_view text,
                                            std::uint32_t index, std::uint32_t count) {
  return ui_frame_bytes(from, to, tdn2_bytes(chat_packet(span_of(text), 7, 70, index, count, true)));
}

struct QuietCase {
  const char* name;
  // Starts the work on a station that has been idle for a minute.
  std::function<void(TandrelBench&, Station& me, Station& far)> start;
  seconds run_for;
  // What must have happened by then.
  std::function<bool(const Station& me, const Station& far)> done;
};

TEST(Ax25TandrelQuietPass, WorkAfterIdlePassesIsStillDoneOnTime) {
  const std::vector<QuietCase> cases = {
      {"a verified chat to a silent station is retried until it fails",
       [](TandrelBench& bench, Station& me, Station&) {
         bench.air.set_loss([](const std::string& from, const std::string&, std::size_t) { return from == "Q9AAA"; });
         ASSERT_EQ(me.endpoint->submit_outbound(chat_message("Q9BBB", "anyone?", Ax25DeliveryMode::verified, true)),
                   TransportTransmitResult::accepted);
       },
       seconds(90),
       [](const Station& me, const Station&) {
         // Once and retry_limit (5) times again.
         return me.link->sent.size() == 6u && !me.deliveries.empty() &&
                me.deliveries.back().state == Ax25DeliveryState::failed;
       }},
      {"a received verified fragment is acknowledged",
       [](TandrelBench&, Station& me, Station&) { me.link->hear(verified_fragment("Q9BBB", "Q9AAA", "half", 0, 2)); },
       seconds(5), [](const Station& me, const Station&) { return me.link->sent.size() == 1u; }},
      {"a reassembly missing a fragment is reported after ten minutes",
       [](TandrelBench&, Station& me, Station&) { me.link->hear(verified_fragment("Q9BBB", "Q9AAA", "half", 0, 2)); },
       seconds(602),
       [](const Station& me, const Station&) { return me.monitor_count("Verified chat incomplete") == 1u; }},
      {"a chat between two stations is delivered and acknowledged",
       [](TandrelBench&, Station& me, Station&) {
         ASSERT_EQ(me.endpoint->submit_outbound(chat_message("Q9BBB", "hello", Ax25DeliveryMode::verified, true)),
                   TransportTransmitResult::accepted);
       },
       seconds(20),
       [](const Station& me, const Station& far) {
         return far.inbound.size() == 1u && me.has_delivery(Ax25DeliveryState::delivered);
       }},
  };
  for (const QuietCase& c : cases) {
    TandrelBench bench;
    Station& me = bench.add("Q9AAA", station_config("Q9AAA", 21));
    Station& far = bench.add("Q9BBB", station_config("Q9BBB", 22));
    bench.run(seconds(60));
    ASSERT_TRUE(me.link->sent.empty()) << c.name;
    c.start(bench, me, far);
    bench.run(c.run_for);
    EXPECT_TRUE(c.done(me, far)) << c.name << ": sent " << me.link->sent.size() << ", deliveries "
                                 << me.deliveries.size() << ", monitor " << me.monitor.size();
  }
}

// The transmitter-off clock starts in the first pass that sees the
// transmitter off, even when no table holds work then: a question asked
// later fails 120 s after that pass, not 120 s after it was asked.
TEST(Ax25TandrelQuietPass, TransmitterOffClockStartsInAnIdlePass) {
  TandrelBench bench;
  Station& me = bench.add("Q9AAA", station_config("Q9AAA", 31));
  bench.run(seconds(10));
  me.endpoint->set_transmit_permitted(false);
  bench.run(seconds(100));
  ASSERT_TRUE(me.endpoint->request_capabilities("Q9BBB"));
  bench.run(seconds(19));
  EXPECT_EQ(me.monitor_count("capability discovery failed"), 0u);
  bench.run(seconds(2));
  EXPECT_EQ(me.monitor_count("capability discovery failed for q9bbb (the transmitter is off)"), 1u);
}

// A remembered station-action request is forgotten when its time is up even
// though nothing else is under way: a copy heard later is a new request.
TEST(Ax25TandrelQuietPass, ARememberedRequestExpiresInAnOtherwiseIdlePass) {
  TandrelBench bench;
  Station& me = bench.add("Q9AAA", station_config("Q9AAA", 41));
  const auto request = station_action_frame("Q9BBB", "Q9AAA", 0x24, Tdn2StationAction::qth, Tdn2ActionStatus::none,
                                            5, 50);
  me.link->hear(request);
  bench.run(seconds(10 * 60 + 5));
  me.link->hear(request);
  bench.run(seconds(1));
  const auto stats = me.endpoint->extended_runtime_stats();
  EXPECT_EQ(stats.action_requests_received, 2u);
  EXPECT_EQ(stats.action_duplicates, 0u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
