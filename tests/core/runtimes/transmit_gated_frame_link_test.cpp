#include "core/runtimes/transmit_gated_frame_link.h"

#include <gtest/gtest.h>

#include <array>

namespace tandrel::ax1200 {
namespace {

using link::ax25::FrameTransmitResult;
using namespace std::chrono_literals;

// An inner link whose answers the test sets; counts what reaches it.
class ScriptedInnerLink final : public link::ax25::IAx25FrameLink {
 public:
  std::optional<FrameEvent> poll_received_frame() override { return std::nullopt; }
  std::optional<ModemEvent> poll_status_event() override { return std::nullopt; }
  FrameTransmitResult try_transmit_frame(PacketView) override {
    ++offered;
    return FrameTransmitResult::accepted;
  }
  bool channel_busy() const override { return carrier; }
  bool transmit_complete() const override { return complete; }
  link::ax25::FrameLinkCapabilities capabilities() const override {
    link::ax25::FrameLinkCapabilities c;
    c.reports_channel_busy = false;
    c.local_modem = true;
    c.max_frame_bytes = 200;
    return c;
  }
  link::ax25::FrameLinkRuntimeStats runtime_stats() const override {
    link::ax25::FrameLinkRuntimeStats s;
    s.received = 7;
    return s;
  }
  void service() override { ++serviced; }

  bool carrier = false;
  bool complete = true;
  int offered = 0;
  int serviced = 0;
};

const std::array<std::uint8_t, 3> kFrameBytes{1, 2, 3};
const PacketView kFrame{kFrameBytes.data(), kFrameBytes.size()};

TEST(TransmitGatedFrameLink, ClosedGateOnConstructionRefusesWithoutTouchingTheModemLink) {
  ScriptedInnerLink inner;
  TransmitGatedFrameLink gated(inner);
  EXPECT_EQ(gated.try_transmit_frame(kFrame), FrameTransmitResult::busy);
  EXPECT_EQ(inner.offered, 0);
  EXPECT_TRUE(gated.channel_busy());
  EXPECT_TRUE(gated.medium_busy());
  EXPECT_FALSE(gated.transmit_complete());
  EXPECT_FALSE(gated.last_transmit_audio_ended().has_value());
  gated.service();
  EXPECT_EQ(inner.serviced, 1);
  EXPECT_TRUE(gated.capabilities().reports_channel_busy);
  EXPECT_TRUE(gated.capabilities().local_modem);
  EXPECT_EQ(gated.capabilities().max_frame_bytes, 200u);
  EXPECT_EQ(gated.runtime_stats().received, 7u);
}

// Each flag's part in each busy answer, against the inner carrier detect.
TEST(TransmitGatedFrameLink, BusyAnswersFollowTheirOwnFlags) {
  struct Case {
    bool gate, permitted, medium, heard, carrier;
    bool channel_busy, medium_busy, heard_busy, complete, accepted;
  };
  const Case cases[] = {
      // gate open, permitted, nothing shared: the inner answers.
      {true, true, false, false, false, false, false, false, true, true},
      {true, true, false, false, true, true, true, true, true, true},
      // the host withholds the start: channel busy, medium shows the carrier.
      {true, false, false, false, false, true, false, false, false, false},
      {true, false, false, false, true, true, true, true, false, false},
      // shared heard busy counts even with the gate open and a clear channel.
      {true, true, false, true, false, false, false, true, true, true},
      // shared medium busy leaves the channel answer alone.
      {true, true, true, false, false, false, true, false, true, true},
      // gate closed: the heard answer still shows the carrier only.
      {false, true, false, false, false, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    ScriptedInnerLink inner;
    inner.carrier = c.carrier;
    TransmitGatedFrameLink gated(inner);
    gated.gate_open = c.gate;
    gated.start_permitted = c.permitted;
    gated.shared_medium_busy = c.medium;
    gated.shared_heard_busy = c.heard;
    SCOPED_TRACE(testing::Message() << c.gate << c.permitted << c.medium << c.heard << c.carrier);
    EXPECT_EQ(gated.channel_busy(), c.channel_busy);
    EXPECT_EQ(gated.medium_busy(), c.medium_busy);
    EXPECT_EQ(gated.heard_busy(), c.heard_busy);
    EXPECT_EQ(gated.transmit_complete(), c.complete);
    EXPECT_EQ(gated.try_transmit_frame(kFrame),
              c.accepted ? FrameTransmitResult::accepted : FrameTransmitResult::busy);
    EXPECT_EQ(inner.offered, c.accepted ? 1 : 0);
  }
}

TEST(TransmitGatedFrameLink, ReceiveSampleOnAirReadsTheTimingMap) {
  ScriptedInnerLink inner;
  TransmitGatedFrameLink gated(inner);
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_FALSE(gated.receive_sample_on_air(0, 48000).has_value());
  gated.note_received_run(0, 4800, 48000, t0);
  gated.note_received_run(4800, 9600, 48000, t0 + 100ms);  // extends the run
  ASSERT_EQ(gated.map_size, 1u);
  gated.close_run();
  gated.note_received_run(20000, 24000, 48000, t0 + 500ms);  // a new run
  ASSERT_EQ(gated.map_size, 2u);

  EXPECT_EQ(gated.receive_sample_on_air(24000, 48000), t0 + 500ms);
  EXPECT_EQ(gated.receive_sample_on_air(24000 - 1200, 48000), t0 + 475ms);
  EXPECT_EQ(gated.receive_sample_on_air(9600, 48000), t0 + 100ms);
  EXPECT_EQ(gated.receive_sample_on_air(0, 48000), t0 + 100ms - 200ms);
  gated.note_received_run(24000, 24010, 48000, t0 + 550ms);  // still open: extended
  EXPECT_EQ(gated.map_size, 2u);
  EXPECT_EQ(gated.receive_sample_on_air(24010, 48000), t0 + 550ms);
  gated.close_run();
  gated.note_received_run(24010, 24058, 48000, t0 + 600ms);  // closed: appended
  EXPECT_EQ(gated.map_size, 3u);
  // The newest run that covers a sample answers; its end sample is accepted.
  EXPECT_EQ(gated.receive_sample_on_air(24010, 48000), t0 + 599ms);
  EXPECT_FALSE(gated.receive_sample_on_air(12000, 48000).has_value());  // in no run
  EXPECT_FALSE(gated.receive_sample_on_air(24000, 44100).has_value());  // another rate
  EXPECT_FALSE(gated.receive_sample_on_air(30000, 48000).has_value());  // not heard yet

  // A different rate empties the map first. One sample at 44100 Hz is
  // 22675.7 ns, truncated to whole nanoseconds.
  gated.note_received_run(0, 441, 44100, t0 + 1s);
  EXPECT_EQ(gated.map_size, 1u);
  EXPECT_EQ(gated.receive_sample_on_air(440, 44100), t0 + 1s - 22675ns);
  EXPECT_FALSE(gated.receive_sample_on_air(440, 48000).has_value());
}

TEST(TransmitGatedFrameLink, TimingMapKeepsTheNewestSixteenRuns) {
  ScriptedInnerLink inner;
  TransmitGatedFrameLink gated(inner);
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  for (std::uint64_t i = 0; i < 17; ++i) {
    gated.close_run();
    gated.note_received_run(i * 1000, i * 1000 + 500, 48000, t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(gated.map_size, 16u);
  EXPECT_FALSE(gated.receive_sample_on_air(250, 48000).has_value());  // oldest dropped
  EXPECT_EQ(gated.receive_sample_on_air(1500, 48000), t0 + 1s);
  EXPECT_EQ(gated.receive_sample_on_air(16500, 48000), t0 + 16s);
  gated.clear_timing();
  EXPECT_FALSE(gated.receive_sample_on_air(16500, 48000).has_value());
}

}  // namespace
}  // namespace tandrel::ax1200
