/*
 * Pins down what code built on the Modem interface may take for granted. A minimal modem overrides
 * only the required methods, and calls through the base class then show the answers a modem
 * without frames gives. The other tests fix default field values and constants, so a changed
 * default fails here first.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/ax25/modem_audio.h"
#include "core/fsq/modem.h"

namespace tandrel {
namespace {

// A text modem that overrides only what it must: the rest is the interface's
// base behaviour, which frame hosts rely on.
class TextOnlyModem final : public Modem {
 public:
  const ModemConfig& config() const override { return config_; }
  void reconfigure(const ModemConfig& c) override { config_ = c; }
  void reset_receive() override {}
  void reset_transmit() override {}
  void process_receive_audio(AudioFrameView) override {}
  std::optional<ModemEvent> poll_event() override { return std::nullopt; }
  void begin_transmit(std::string_view) override {}
  std::size_t render_transmit_audio(MutableAudioFrameView) override { return 0; }
  bool transmit_complete() const override { return true; }

 private:
  ModemConfig config_{};
};

TEST(ModemInterface, BaseBehaviourOfAFrameLessModem) {
  TextOnlyModem modem;
  // Calls go through the base reference, as from a host that knows only the interface.
  Modem& base = modem;
  const std::array<std::uint8_t, 3> bytes{1, 2, 3};
  // The frame is not empty, so false means that frames are not supported, not that there was
  // nothing to send.
  EXPECT_FALSE(base.begin_transmit_frame(PacketView{bytes.data(), bytes.size()}));
  EXPECT_FALSE(base.supports_binary_frames());
  EXPECT_FALSE(base.poll_frame_event().has_value());
  EXPECT_FALSE(base.channel_busy());
  EXPECT_FALSE(base.packet_signal_active());
  const ModemRuntimeStats stats = base.runtime_stats();
  EXPECT_EQ(stats.frames_decoded, 0u);
  EXPECT_EQ(stats.epoch, 0u);
  EXPECT_EQ(stats.last_sequence, 0u);
  EXPECT_FALSE(stats.channel_busy);
}

// The float fields use the float comparison because 0.8, 0.18 and 0.10 have no exact binary form.
TEST(ModemConfigRecord, DefaultsMatchTheAfskAndCarrierDetectRanges) {
  const ModemConfig c{};
  EXPECT_EQ(c.kind, ModemKind::fsq);
  EXPECT_EQ(c.internal_sample_rate, 0u);
  EXPECT_EQ(c.afsk_baud, 1200u);
  EXPECT_DOUBLE_EQ(c.afsk_mark_hz, 1200.0);
  EXPECT_DOUBLE_EQ(c.afsk_space_hz, 2200.0);
  EXPECT_EQ(c.tx_delay_ms, 300u);
  EXPECT_EQ(c.tx_tail_ms, 50u);
  EXPECT_FLOAT_EQ(c.tx_gain, 0.8f);
  EXPECT_EQ(c.dcd_attack_ms, 4u);
  EXPECT_EQ(c.dcd_hang_ms, 180u);
  EXPECT_FLOAT_EQ(c.dcd_open_threshold, 0.18f);
  EXPECT_FLOAT_EQ(c.dcd_close_threshold, 0.10f);
  EXPECT_EQ(static_cast<unsigned>(c.hx48_mode), 6u);
  EXPECT_EQ(c.fsq_speed, Speed::baud3);
}

TEST(FrameEventRecord, DefaultHasNoSpanAndRawLengthCapCoversCheckSequence) {
  const FrameEvent e{};
  EXPECT_EQ(e.span_sample_rate_hz, 0u);
  EXPECT_FALSE(e.hx48_profile.has_value());
  EXPECT_EQ(FrameEvent::kMaxRawLength, 386);
  // Fixes the number behind the name: inserting or moving an enumerator before it would change the
  // value.
  EXPECT_EQ(static_cast<std::uint32_t>(AudioFaultReason::SampleIndexDiscontinuity), 2u);
}

}  // namespace
}  // namespace tandrel
