// The radio-runtime contract: phase and fault words, the gain rule, the event
// variant's order, and what an idle runtime answers through the interface.

#include "core/runtimes/radio_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/hx48/hx48_radio_runtime.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// PTT is held in phases 1 to 4, lead and tail included, and released in idle, failed and any
// unknown value. The event's transmitting flag must follow the same rule, so it is already true
// while the phase is only pending.
TEST(RadioRuntimeContract, PhaseWordsAndPttHold) {
  struct Row {
    std::uint8_t value;
    const char* text;
    bool holds_ptt;
  };
  const Row rows[] = {{0, "idle", false},         {1, "pending", true},  {2, "PTT lead", true},
                      {3, "transmitting", true},  {4, "PTT tail", true}, {5, "failed", false},
                      {6, "unknown", false},      {255, "unknown", false}};
  for (const Row& r : rows) {
    const auto phase = static_cast<RadioTransmitPhase>(r.value);
    EXPECT_STREQ(radio_transmit_phase_text(phase), r.text) << int(r.value);
    EXPECT_EQ(radio_phase_holds_ptt(phase), r.holds_ptt) << int(r.value);
    const RadioRuntimeEvent e = radio_transmit_event(phase, 7);
    // Has to stop the test on a mismatch, because std::get throws when the variant holds another
    // alternative.
    ASSERT_EQ(e.value.index(), kRadioEventTransmit);
    EXPECT_EQ(std::get<RadioTransmitEvent>(e.value).transmitting, r.holds_ptt) << int(r.value);
    EXPECT_EQ(std::get<RadioTransmitEvent>(e.value).sequence, 7u);
  }
}

// None has no word of its own and reads as unknown, just like a value outside the enum.
TEST(RadioRuntimeContract, FaultWordsAndVariantOrder) {
  EXPECT_STREQ(audio_fault_reason_text(AudioFaultReason::SampleRateMismatch), "sample-rate mismatch");
  EXPECT_STREQ(audio_fault_reason_text(AudioFaultReason::SampleIndexDiscontinuity), "sample-index discontinuity");
  EXPECT_STREQ(audio_fault_reason_text(static_cast<AudioFaultReason>(3)), "unknown");
  EXPECT_STREQ(audio_fault_reason_text(AudioFaultReason::None), "unknown");

  RadioRuntimeEvent fault{RadioRuntimeFault{AudioFaultReason::None, "x", true}};
  // The literal indexes pin the order of the alternatives, so reordering the variant fails here
  // even though the code would still compile.
  EXPECT_EQ(fault.value.index(), 3u);
  RadioRuntimeEvent monitor{transport::MonitorEvent{}};
  EXPECT_EQ(monitor.value.index(), 0u);
  RadioRuntimeEvent inbound{transport::InboundMessage{}};
  EXPECT_EQ(inbound.value.index(), 1u);
}

// NaN needs a rule of its own: every ordered comparison with it is false, so a plain clamp would
// let it through. It must become 0, which is silence, and not full level.
TEST(RadioRuntimeContract, GainIsClampedToUnitRange) {
  struct Row {
    float in;
    float out;
  };
  const Row rows[] = {{-0.5f, 0.0f}, {3.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                      {0.25f, 0.25f}, {1.0f, 1.0f}, {-std::numeric_limits<float>::infinity(), 0.0f}};
  for (const Row& r : rows) EXPECT_EQ(clamped_tx_gain(r.in), r.out) << r.in;
}

// The HX48 runtime through the interface alone, as the hub holds it.
TEST(RadioRuntimeContract, IdleRuntimeThroughTheInterface) {
  Hx48RadioRuntimeOptions o;
  o.device_sample_rate_hz = 48000;
  o.modem.kind = ModemKind::hx48;
  auto concrete = std::make_unique<Hx48RadioRuntime>(o);
  // Calls go through the interface reference, and concrete stays at hand to own the runtime and to
  // read back tx_gain.
  IRadioRuntime& rt = *concrete;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;

  EXPECT_FALSE(rt.poll_event().has_value());
  EXPECT_FALSE(rt.transmitting());
  EXPECT_FALSE(rt.tuning());
  // Called with no tune running: the idle checks that follow must still hold afterwards.
  rt.end_tune();

  EXPECT_EQ(rt.pull_tx_audio(nullptr, 480, now), 0u);
  // Filled with a non-zero value so that it shows whether a pull wrote to the block. A pull of
  // zero samples must leave the 0.75, while a full idle pull returns 0 and still overwrites all
  // 480 samples with silence.
  std::vector<float> block(480, 0.75f);
  EXPECT_EQ(rt.pull_tx_audio(block.data(), 0, now), 0u);
  EXPECT_EQ(block.front(), 0.75f) << "a zero count writes nothing";
  EXPECT_EQ(rt.pull_tx_audio(block.data(), block.size(), now), 0u);
  for (float v : block) ASSERT_EQ(v, 0.0f) << "an idle pull zero-fills the block";

  // The setter must apply the same rule as clamped_tx_gain, NaN included.
  rt.set_tx_gain(-0.5f);
  EXPECT_EQ(concrete->tx_gain(), 0.0f);
  rt.set_tx_gain(3.0f);
  EXPECT_EQ(concrete->tx_gain(), 1.0f);
  rt.set_tx_gain(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(concrete->tx_gain(), 0.0f);
}

}  // namespace
}  // namespace tandrel
