// The KISS runtime and Zvk file transfers: losing the TNC or an emergency
// stop fails them with the rest (they are not kept, unlike a PTT failure on
// the sound card).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/ax25/kiss.h"
#include "core/runtimes/ax25_kiss_runtime.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using link::ax25::KissConnectionState;
using transport::ax25::Ax25DeliveryEvent;
using transport::ax25::Ax25DeliveryState;

constexpr std::uint32_t kKissZvkPeer = 0x0003DEFFu;  // an endpoint's offer, Zvk files included

// Both cases start the same transfer and differ in how it is ended and in the text its failure
// must carry.
TEST(KissRuntimeFiles, DisconnectAndEmergencyStopFailOutgoingZvkTransfers) {
  struct Case {
    const char* name;
    bool emergency;
    const char* text;
  };
  for (const Case c : {Case{"disconnect", false, "KISS TNC disconnected"}, Case{"emergency stop", true, "emergency stop"}}) {
    SCOPED_TRACE(c.name);
    Ax25KissRuntimeOptions o;
    o.endpoint = transport::ax25::test::station_config("Q9AAA", 1);
    Ax25KissRuntime runtime(o);
    // The clock starts at a non-zero time, so a time point left at its default cannot pass for the
    // current one.
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    runtime.set_connection_state(KissConnectionState::connected, now);
    link::ax25::KissBuffer in;
    ASSERT_TRUE(link::ax25::encode_kiss_data(transport::ax25::test::capability_frame("Q9BBB", "Q9AAA", kKissZvkPeer),
                                             in, 0));
    // The peer's capability record arrives as KISS bytes, as from a TNC. It has to be known before
    // the submission, or the file would not be sure to go as a Zvk transfer.
    runtime.feed_kiss_bytes(std::span<const std::uint8_t>(in.bytes.data(), in.length));
    runtime.tick(now);
    ASSERT_TRUE(runtime.session().peer_capabilities("Q9BBB").has_value());
    transport::Ax25OutboundMetadata meta = transport::ax25::test::file_meta(false, false, "log.txt");
    meta.message_id = 77;
    ASSERT_EQ(runtime.session().submit_file_source(
                  "Q9BBB", transport::ax25::test::memory_source(transport::ax25::test::file_bytes(5000)), meta),
              transport::TransportTransmitResult::accepted);
    ASSERT_EQ(runtime.session().active_operations().size(), 1u);
    ASSERT_TRUE(runtime.session().active_operations()[0].zvk_transfer);
    now += 20ms;
    // One pass 20 ms later lets the transfer get going before it is ended.
    runtime.tick(now);

    if (c.emergency) {
      runtime.emergency_stop(now);
    } else {
      runtime.set_connection_state(KissConnectionState::disconnected, now);
    }
    // There is no tick after the stop or the disconnect, so the failure must already be waiting in
    // the delivery queue.
    bool failed = false;
    Ax25DeliveryEvent d;
    while (runtime.session().poll_delivery_event(d)) {
      // Ending by the link is reported as failed; cancelled would be the wrong final state for
      // these transfers.
      EXPECT_NE(d.state, Ax25DeliveryState::cancelled);
      if (d.request_id == 77 && d.state == Ax25DeliveryState::failed) {
        failed = true;
        EXPECT_EQ(d.text, c.text);
      }
    }
    EXPECT_TRUE(failed);
  }
}

}  // namespace
}  // namespace tandrel
