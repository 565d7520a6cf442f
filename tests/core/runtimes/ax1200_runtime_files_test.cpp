// The AX1200 runtime's file members: files, pause and resume and file
// events through the runtime, and stopping outgoing files, which also stops
// every outgoing Zvk file transfer whatever the transmit phase.

#include <gtest/gtest.h>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"
#include "tests/core/runtimes/ax1200_runtime_bench.h"

namespace tandrel::ax1200_test {
namespace {

using transport::TransportTransmitResult;
using transport::ax25::Ax25DeliveryEvent;
using transport::ax25::Ax25DeliveryState;
using transport::ax25::Ax25FailureReason;

constexpr std::uint32_t kRuntimeZvkPeer = 0x0003DEFFu;  // an endpoint's offer, Zvk files included

// Q9BBB's capability record heard on the air, so that a file to it goes the Zvk way.
void hear_zvk_peer(RuntimeDriver& d) {
  ax1200::Ax25Afsk1200Modem source(ax1200::test::afsk_config(48000));
  const auto frame = transport::ax25::test::capability_frame("Q9BBB", "Q9AAA", kRuntimeZvkPeer);
  std::vector<float> audio(4800, 0.0f);
  const auto burst = ax1200::test::render_frame(source, frame);
  ASSERT_FALSE(burst.empty());
  audio.insert(audio.end(), burst.begin(), burst.end());
  audio.insert(audio.end(), 24000, 0.0f);
  for (std::size_t at = 0; at + 960 <= audio.size(); at += 960) {
    d.runtime->push_rx_audio(audio.data() + at, 960, d.now);
    d.turn();
  }
}

TEST(Ax1200RuntimeFiles, StoppingFilesStopsOutgoingZvkTransfersInEveryPhase) {
  for (const bool on_air : {false, true}) {
    SCOPED_TRACE(on_air ? "frame on the air" : "idle");
    RuntimeDriver d(runtime_options("Q9AAA"));
    d.keying = false;
    hear_zvk_peer(d);
    ASSERT_TRUE(d.runtime->peer_capabilities("Q9BBB").has_value());
    transport::Ax25OutboundMetadata meta = transport::ax25::test::file_meta(false, false, "log.txt");
    meta.message_id = 99;
    ASSERT_EQ(d.runtime->submit_file_source("Q9BBB",
                                            transport::ax25::test::memory_source(transport::ax25::test::file_bytes(5000)),
                                            meta),
              TransportTransmitResult::accepted);
    ASSERT_EQ(d.runtime->active_operations().size(), 1u);
    ASSERT_TRUE(d.runtime->active_operations()[0].zvk_transfer);
    EXPECT_TRUE(d.runtime->pause_file(99));
    EXPECT_TRUE(d.runtime->resume_file(99));
    if (on_air) {
      d.runtime->set_transmit_enabled(true, d.now);
      while (d.runtime->transmit_phase() == RadioTransmitPhase::Idle && d.now < d.start + 100s) d.turn();
      ASSERT_EQ(d.runtime->transmit_phase(), RadioTransmitPhase::Pending);
    }

    d.runtime->stop_outgoing_files(d.now, transport::ZvkFileSenderFailureReason::transmitter_failed);
    d.turn();
    EXPECT_TRUE(d.runtime->active_operations().empty());
    bool failed = false;
    Ax25DeliveryEvent e;
    while (d.runtime->poll_delivery_event(e)) {
      if (e.request_id == 99 && e.state == Ax25DeliveryState::failed) {
        failed = true;
        EXPECT_EQ(e.reason, Ax25FailureReason::transmitter_off);
      }
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(d.runtime->pause_file(99)) << "the transfer is over";
  }
}

}  // namespace
}  // namespace tandrel::ax1200_test
