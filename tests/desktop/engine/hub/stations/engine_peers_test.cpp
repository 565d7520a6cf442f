// The hub against real outside parts: PortAudio on a machine without a
// sound card, and CAT keying through rigctld.

#include <gtest/gtest.h>

#include "core/rig/rigctld_controller.h"
#include "tests/core/rig/peer_process.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::SignalLog;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;

// The text the sound-card layer itself gives for the configured devices on
// this machine, or nothing when a stream opens (a machine with a card).
std::optional<std::string> streamRefusal(const RadioConfig& c) {
  tandrel::platform::PortAudioDuplexStream::Options o;
  o.input_device = c.inputDevice;
  o.output_device = c.outputDevice;
  o.sample_rate_hz = c.sampleRate;
  try {
    tandrel::platform::PortAudioDuplexStream stream(o);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

TEST(EngineRealAudio, StartWithoutASoundCardFailsWithTheStreamsText) {
  EngineScratch scratch;
  const RadioConfig c = keldrin::test::fsqConfig();
  const auto refusal = streamRefusal(c);
  if (!refusal) GTEST_SKIP() << "this machine's ALSA opens a sound card";
  // With the test's ALSA (no card) this is the no-device text.
  if (qEnvironmentVariable("ALSA_CONFIG_PATH").endsWith(QStringLiteral("alsa-no-card.conf"))) {
    EXPECT_EQ(*refusal, "no audio input device available");
  }
  EngineController hub;  // the real PortAudio layer
  SignalLog log(hub);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    hub.start(c);
    EXPECT_FALSE(hub.running());
    EXPECT_FALSE(hub.pumpActive());
    EXPECT_EQ(hub.stream(), nullptr);
    EXPECT_EQ(hub.pttController(), nullptr);
    EXPECT_EQ(hub.receiveFanout(), nullptr);
    ASSERT_EQ(log.failures.size(), static_cast<std::size_t>(attempt + 1));
    EXPECT_EQ(log.failures.back(), QString::fromStdString(*refusal));
    ASSERT_FALSE(log.errors.empty());
    EXPECT_EQ(log.errors.back(), QString::fromStdString(*refusal));
  }
  EXPECT_EQ(log.count("started"), 0);
  EXPECT_EQ(log.count("stopped"), 0);
}

class EngineRigctld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tandrel::test::program_exists("rigctld")) GTEST_SKIP() << "rigctld (Hamlib) is not installed";
    port_ = tandrel::test::free_port();
    peer_ = tandrel::test::start_dummy_rigctld(port_);
    ASSERT_TRUE(peer_->wait_ready(std::chrono::seconds(3)));
  }
  std::optional<bool> rigPtt() const { return tandrel::test::dummy_rig_ptt(port_); }
  std::uint16_t port_ = 0;
  std::unique_ptr<tandrel::test::PeerProcess> peer_;
};

TEST_F(EngineRigctld, CatKeyingThroughTheHubsRigService) {
  EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  int rigUpdates = 0;
  EngineController hub(keldrin::test::loopbackSeams(pair, 0, clock, line));
  SignalLog log(hub);
  QObject::connect(&hub, &EngineController::rigUpdated, &hub, [&] { ++rigUpdates; });
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttMode = 2;
  c.rigBackend = tandrel::desktop::RigBackend::rigctld;
  c.rigPort = port_;
  c.rigPollMs = 250;
  c.pttLeadMs = 5000;  // keeps the hub's idle-key release out of the way
  hub.start(c);
  ASSERT_TRUE(hub.running()) << (log.errors.empty() ? std::string() : log.errors.back().toStdString());
  ASSERT_NE(hub.rig(), nullptr);
  ASSERT_NE(hub.pttForTest(), nullptr);
  auto channel = hub.rig()->pttChannel();
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return channel->usable(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(keldrin::test::spinUntil([&] { return rigUpdates > 0; }, std::chrono::seconds(5)));
  EXPECT_FALSE(hub.keyPtt(clock.now()));
  ASSERT_TRUE(hub.pttForTest()->keyed());
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return channel->observed() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(rigPtt(), true);
  EXPECT_EQ(line->keys, 0);  // the fake line was never used for CAT
  hub.stop();
  EXPECT_EQ(rigPtt(), false);  // stop released the transmitter through the rig
  EXPECT_EQ(hub.owedRelease(), 0);
  EXPECT_EQ(hub.rig(), nullptr);
  EXPECT_EQ(log.count("stopped"), 1);
}

}  // namespace
