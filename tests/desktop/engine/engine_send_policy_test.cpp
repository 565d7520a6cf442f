// Changes that wait for a quiet channel, and the automatic-traffic policy.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SimulatedClock;
using tandrel::FsqMode;
using tandrel::Hx48Fec;
using tandrel::Hx48Mode;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// Drives an EngineController over a loopback card, a simulated clock and a fake push-to-talk line
// to check when a requested change lands, waits or is refused, and what holds automatic traffic.
// Tests build a PolicyRig, call start() with a technology, then make requests and read back both
// the hub's state and the signal counters. Keying goes through the shared `line` state, which the
// test writes and the hub's fake controller was given. Requests answer 0 for landed, 1 for waiting
// and 2 for refused.
struct PolicyRig {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  // Built from pair, clock and line, so it must stay declared after them; reverse destruction then
  // removes the hub first.
  EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};
  int fsqSignals = 0;
  // Counts only signals that carry true, while fsqSignals counts both kinds.
  int fsqLanded = 0;
  int hxSignals = 0;
  int netSignals = 0;
  PolicyRig() {
    QObject::connect(&hub, &EngineController::fsqModeChanged, [this](bool landed) {
      ++fsqSignals;
      fsqLanded += landed ? 1 : 0;
    });
    QObject::connect(&hub, &EngineController::hx48TransmitProfileChanged, [this](bool) { ++hxSignals; });
    QObject::connect(&hub, &EngineController::netModeChanged, [this](bool) { ++netSignals; });
  }
  void start(RadioTechnology technology, bool receiveOnly = false) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    if (receiveOnly) c.outputDevice = -2;
    hub.start(c);
    ASSERT_TRUE(hub.running());
  }
  // The destructor body runs while the counters and the line still exist, so a signal emitted
  // during the stop has somewhere to land.
  ~PolicyRig() { hub.stop(); }
};

TEST(EngineWaitingChanges, FsqModeLandsAtOnceWhenQuietAndWaitsWhileKeyed) {
  PolicyRig rig;
  rig.start(RadioTechnology::Fsq);
  // The mode it already has: at once, landed.
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq3), 0);
  // Asking for the current mode still signals a landing. That is the first of the two counted at
  // the end; the second comes after the release.
  EXPECT_EQ(rig.fsqLanded, 1);
  // Keyed: it waits, says why, and keeps waiting while keyed.
  rig.line->keyed = true;
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq6), 1);
  EXPECT_EQ(rig.hub.pendingFsqMode(), std::optional<FsqMode>(FsqMode::fsq6));
  EXPECT_EQ(rig.hub.fsqModeWaitReason(), QStringLiteral("this transmission finishes"));
  // The test calls this by hand because it runs no event loop. A failed try leaves the request
  // pending for the next one.
  EXPECT_FALSE(rig.hub.landPendingFsqMode(rig.clock.now()));
  // Released and nothing else blocking: it lands.
  rig.line->keyed = false;
  EXPECT_TRUE(rig.hub.landPendingFsqMode(rig.clock.now()));
  EXPECT_EQ(rig.hub.runningConfig().fsqMode, FsqMode::fsq6);
  // The engine is asked as well as the config, since a mode recorded only in the config would not
  // be in use.
  EXPECT_EQ(rig.hub.engine()->mode(), std::optional<FsqMode>(FsqMode::fsq6));
  EXPECT_FALSE(rig.hub.pendingFsqMode().has_value());
  EXPECT_EQ(rig.hub.fsqModeWaitReason(), QString());
  EXPECT_EQ(rig.fsqLanded, 2);
}

TEST(EngineWaitingChanges, AChangeForAWaveformNotRunningIsRefusedAndDropsTheOlderOne) {
  PolicyRig rig;
  rig.start(RadioTechnology::Ax1200);
  // Plants a waiting change directly, because a request under Ax1200 is refused and would leave
  // nothing to drop.
  rig.hub.holdFsqModeChangeForTest(FsqMode::fsq6);
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq4_5), 2);
  EXPECT_FALSE(rig.hub.waitingFsqModeChange());
  EXPECT_EQ(rig.fsqSignals, 1);
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq4_5), 2);
  EXPECT_EQ(rig.fsqSignals, 1);  // nothing was waiting the second time
  EXPECT_EQ(rig.hub.requestHx48TransmitProfile(Hx48Mode::b2400, Hx48Fec::F0), 2);
  EXPECT_FALSE(rig.hub.pendingHx48TransmitProfile().has_value());
}

TEST(EngineWaitingChanges, Hx48ProfileWaitsForQueuedChatsThenLands) {
  PolicyRig rig;
  rig.start(RadioTechnology::Hx48);
  const auto running = rig.hub.runningConfig().hx48Profile;
  EXPECT_EQ(rig.hub.requestHx48TransmitProfile(running.mode, running.fec), 0);
  ASSERT_EQ(rig.hub.sendMessage(QStringLiteral("Q9ABC"), QStringLiteral("hello"), false, false, {}, std::nullopt),
            QString());
  // Picks a FEC that differs from the running one whatever the default is; an equal profile would
  // land at once, as the first request did.
  const Hx48Fec other = running.fec == Hx48Fec::F0 ? Hx48Fec::F2 : Hx48Fec::F0;
  EXPECT_EQ(rig.hub.requestHx48TransmitProfile(running.mode, other), 1);
  // A queued chat alone gives the same reason text as a keyed line; this test never keys.
  EXPECT_EQ(rig.hub.hx48ProfileWaitReason(), QStringLiteral("this transmission finishes"));
  EXPECT_EQ(rig.hub.pendingHx48TransmitProfile(), std::make_optional(std::make_pair(running.mode, other)));
  // The chat taken back, the queue is empty and the profile lands.
  const auto waiting = rig.hub.waitingTraffic(false);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting.front().cancellable);
  EXPECT_EQ(rig.hub.cancelWaiting(waiting.front()), tandrel::desktop::WaitingCancel::TakenBack);
  // The repeated request lands the profile itself, so no separate landing call is needed.
  EXPECT_EQ(rig.hub.requestHx48TransmitProfile(running.mode, other), 0);
  EXPECT_EQ(rig.hub.runningConfig().hx48Profile.fec, other);
  EXPECT_FALSE(rig.hub.pendingHx48TransmitProfile().has_value());
}

TEST(EngineAutomaticTraffic, NetModeAndReceiveOnlyHoldEverySession) {
  PolicyRig rig;
  rig.start(RadioTechnology::Fsq);
  EXPECT_FALSE(rig.hub.automaticTrafficHolds()[0]);
  rig.hub.setNetMode(true);
  // Repeating the current setting emits nothing, so the count stays at 1 until net mode really
  // changes.
  rig.hub.setNetMode(true);
  EXPECT_EQ(rig.netSignals, 1);
  EXPECT_EQ(rig.hub.automaticTrafficHolds(), (std::array<bool, 4>{true, true, true, true}));
  rig.hub.setNetMode(false);
  EXPECT_EQ(rig.netSignals, 2);
  EXPECT_FALSE(rig.hub.automaticTrafficHolds()[0]);

  // Receive-only is chosen at start, hence a second rig. Its hold is independent of net mode, so
  // switching net mode off must not clear it.
  PolicyRig quiet;
  quiet.start(RadioTechnology::Hx48, true);
  EXPECT_TRUE(quiet.hub.automaticTrafficHolds()[0]);
  quiet.hub.setNetMode(true);
  quiet.hub.setNetMode(false);
  EXPECT_TRUE(quiet.hub.automaticTrafficHolds()[0]);  // receive-only releases nothing
}

TEST(EngineAutomaticTraffic, AirtimeSettingsAreClampedIntoTheSharedBudget) {
  struct Case {
    int minutes;
    int window;
    std::int64_t windowS;
    std::int64_t allowanceMs;
  };
  PolicyRig rig;
  // The window is capped at 60 minutes, and the allowance is kept between one minute and the
  // window. So 0 of 90 becomes 60000 ms in 3600 s, 45 of 30 becomes 1800000 ms in 1800 s, and 3 of
  // 10 passes unchanged.
  for (const Case& c : {Case{0, 90, 3600, 60000}, Case{45, 30, 1800, 1800000}, Case{3, 10, 600, 180000}}) {
    SCOPED_TRACE(c.minutes);
    tandrel::desktop::AirtimeSettings settings;
    settings.automaticMinutes = c.minutes;
    settings.automaticWindowMinutes = c.window;
    settings.forwardMinutes = c.minutes;
    settings.forwardWindowMinutes = c.window;
    rig.hub.applyAirtimePolicy(settings);
    const auto budget = rig.hub.automaticBudget();
    // The guard ends with each pass, so the mutex is free again before the next
    // applyAirtimePolicy().
    std::lock_guard lock(budget->mutex);
    EXPECT_EQ(budget->window.count(), c.windowS);
    EXPECT_EQ(budget->automatic_allowance.count(), c.allowanceMs);
    EXPECT_EQ(budget->forwarding_window.count(), c.windowS);
    EXPECT_EQ(budget->forwarding_allowance.count(), c.allowanceMs);
    EXPECT_EQ(budget->announcement_allowance.count(), 30000);
  }
}

}  // namespace
