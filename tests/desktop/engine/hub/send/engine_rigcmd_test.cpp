// Rig commands from the engine against rigctld, and the retune race: a
// change the rig worker has not carried out holds every transmission start,
// and the worker drops a change it meets while the radio transmits.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/fsq/fsq_engine.h"
#include "tests/desktop/engine/engine_rigctld_support.h"

namespace {

using namespace std::chrono_literals;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;

class EngineRigCommands : public keldrin::test::RigctldHubTest {
 protected:
  void startConnected(RadioConfig c) {
    hub_->start(c);
    ASSERT_TRUE(hub_->running());
    ASSERT_TRUE(spinUntil(
        [&] { return hub_->rigSnapshot().state.link == tandrel::RigLinkState::connected; }, 5s));
  }
};

TEST(EngineRigCommandsWithoutRig, EveryChangeIsRefused) {
  keldrin::test::EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  EngineController hub(keldrin::test::loopbackSeams(pair, 0, clock,
                                                    std::make_shared<keldrin::test::FakePttController::State>()));
  hub.start(keldrin::test::fsqConfig());
  ASSERT_TRUE(hub.running());
  EXPECT_FALSE(hub.rigSnapshot().active);
  EXPECT_FALSE(hub.setRigFrequency(14.1e6));
  EXPECT_FALSE(hub.setRigMode(QStringLiteral("USB"), 0));
  EXPECT_FALSE(hub.setRigPower(0.5));
  hub.readCatForBandGate();
  EXPECT_TRUE(hub.rigEvidenceIsCurrent());
}

TEST_F(EngineRigCommands, RefusalsAndAcceptedChanges) {
  RadioConfig c = catConfig();
  c.pttMode = 0;  // VOX: the rig is only tuned here
  startConnected(c);
  EXPECT_FALSE(hub_->setRigFrequency(0.0));
  EXPECT_FALSE(hub_->setRigFrequency(-7.1e6));
  EXPECT_FALSE(hub_->setRigMode(QStringLiteral("   "), 0));
  EXPECT_FALSE(hub_->setRigPower(1.01));
  EXPECT_EQ(hub_->rig()->pendingChanges(), 0);  // none of them reached the service
  const bool canPower = hub_->rigSnapshot().capabilities.can_set_power;
  EXPECT_EQ(hub_->setRigPower(1.0), canPower);
  ASSERT_TRUE(hub_->rigSnapshot().capabilities.can_tune);
  EXPECT_TRUE(hub_->setRigFrequency(7.1e6));
  EXPECT_TRUE(spinUntil([&] { return rigFrequency() == 7.1e6; }, 5s));
  // The worker's next poll brings the new dial into the hub's snapshot; it
  // need not poll while the line is keyed, so wait for it here.
  EXPECT_TRUE(spinUntil(
      [&] { return hub_->rigSnapshot().state.frequency_hz == std::optional<double>(7.1e6); }, 5s));
  EXPECT_TRUE(hub_->setRigMode(QStringLiteral("  USB "), 0));
  // Keyed (here: the VOX line), nothing is changed.
  EXPECT_FALSE(hub_->keyPtt(std::chrono::steady_clock::now()));
  ASSERT_TRUE(hub_->pttKeyed());
  EXPECT_FALSE(hub_->setRigFrequency(14.1e6));
  EXPECT_FALSE(hub_->setRigMode(QStringLiteral("LSB"), 0));
  // The rig's reading becomes the band evidence.
  hub_->readCatForBandGate();
  EXPECT_TRUE(hub_->rigEvidenceIsCurrent());
  EXPECT_EQ(hub_->rigDialHz(), 7.1e6);
  hub_->stop();
}

// Every rig reading is the band evidence of the transmit policy at once; a
// rig that stops answering leaves its last reading, marked not current.
TEST_F(EngineRigCommands, EachRigReadingFeedsTheTransmitPolicy) {
  RadioConfig c = catConfig();
  c.pttMode = 0;
  c.otherWaveforms = 2;
  c.presenceEnabled = false;
  startConnected(c);
  const auto readingIs = [&](double hz) {
    return spinUntil([&] {
      return hub_->policyDialHz() == std::optional<double>(hz) &&
             hub_->policyRigModeName() == std::optional<QString>(QStringLiteral("USB"));
    }, 10s);
  };
  ASSERT_TRUE(hub_->setRigFrequency(14.095e6));
  ASSERT_TRUE(hub_->setRigMode(QStringLiteral("USB"), 0));
  ASSERT_TRUE(readingIs(14.095e6));
  EXPECT_EQ(hub_->companionTransmitPolicy().automaticVerdict, 1);
  ASSERT_NE(hub_->companionTransmitPolicy().segment, nullptr);
  EXPECT_EQ(hub_->companionTransmitPolicy().segment->label, "20 m 14.0950-14.0995 MHz");
  // Refused while anything is keyed; asked again once it is not.
  ASSERT_TRUE(spinUntil([&] { return hub_->setRigFrequency(14.099e6); }, 10s));
  ASSERT_TRUE(readingIs(14.099e6));
  EXPECT_EQ(hub_->companionTransmitPolicy().automaticVerdict, 2);
  peer_.reset();  // rig control stops answering
  ASSERT_TRUE(spinUntil([&] { return hub_->companionTransmitPolicy().automaticVerdict == 3; }, 10s));
  EXPECT_TRUE(hub_->companionTransmitPolicy().rigNotReporting);
  EXPECT_EQ(hub_->policyDialHz(), std::optional<double>(14.099e6));
  hub_->stop();
}

TEST_F(EngineRigCommands, NoTransmissionStartsWhileARetuneIsQueued) {
  RadioConfig c = catConfig();
  c.pttMode = 0;
  startConnected(c);
  // A slow rig: the worker is busy for a while before it reaches the change.
  std::atomic<bool> release{false};
  hub_->rigForTest()->runOnWorkerForTest([&] {
    while (!release.load()) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(hub_->setRigFrequency(10.142e6));
  ASSERT_EQ(hub_->rig()->pendingChanges(), 1);
  // A chat queued behind the change waits for it: the pump starts and keys
  // an FSQ transmission as soon as the start is granted.
  tandrel::SendRequest chat;
  chat.destination = "allcall";
  chat.text = "after the retune";
  ASSERT_FALSE(hub_->engine()->send(chat).empty());
  spinFor(300ms);
  EXPECT_FALSE(hub_->engine()->session().transmit_start_permitted());
  EXPECT_FALSE(hub_->pttKeyed());
  EXPECT_FALSE(hub_->engine()->transmitting());
  release = true;
  EXPECT_TRUE(spinUntil([&] { return hub_->rig()->pendingChanges() == 0; }, 5s));
  EXPECT_TRUE(spinUntil([&] { return hub_->pttKeyed(); }, 5s));
  EXPECT_EQ(rigFrequency(), 10.142e6);
  hub_->stop();
}

TEST_F(EngineRigCommands, AStuckRigHoldsStartsOnlyForABoundedTime) {
  RadioConfig c = catConfig();
  c.pttMode = 0;
  startConnected(c);
  std::atomic<bool> release{false};
  hub_->rigForTest()->runOnWorkerForTest([&] {
    while (!release.load()) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(hub_->setRigFrequency(10.142e6));
  const auto queued = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub_->rigChangeHolding(queued));
  EXPECT_FALSE(hub_->rigChangeHolding(queued + EngineController::kRigChangeHold + 50ms));
  release = true;
  hub_->stop();
}

TEST_F(EngineRigCommands, TheRigWorkerDropsARetuneMetWhileTransmitting) {
  tandrel::desktop::RigService service;
  std::vector<QString> failures;
  QObject::connect(&service, &tandrel::desktop::RigService::failed, &service,
                   [&](const QString& t) { failures.push_back(t); });
  tandrel::desktop::RigLinkConfig link;
  link.backend = tandrel::desktop::RigBackend::rigctld;
  link.port = port_;
  link.poll_ms = 250;
  ASSERT_TRUE(service.start(link));
  ASSERT_TRUE(spinUntil([&] { return service.snapshot().state.link == tandrel::RigLinkState::connected; }, 5s));
  service.setFrequency(7.05e6);
  ASSERT_TRUE(spinUntil([&] { return service.pendingChanges() == 0 && rigFrequency() == 7.05e6; }, 5s));
  // The keying reached the worker before the change did.
  service.setTransmitting(true);
  service.setFrequency(14.2e6);
  ASSERT_TRUE(spinUntil([&] { return service.pendingChanges() == 0; }, 5s));
  spinFor(100ms);
  EXPECT_EQ(rigFrequency(), 7.05e6);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], QStringLiteral("a rig change was not made because the radio was transmitting"));
  service.setTransmitting(false);
  service.setFrequency(14.2e6);
  EXPECT_TRUE(spinUntil([&] { return rigFrequency() == 14.2e6; }, 5s));
  service.stop();
}

}  // namespace
