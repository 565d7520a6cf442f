// CAT keying through the hub's rig service and its real worker thread to a
// rigctld the test starts (dummy rig, free port, private HOME), read back
// from rigctld itself. The safety timer's own thread must release the
// radio while the GUI thread is blocked; a release rigctld could not take
// is owed to the next run.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/rig/ptt_safety_timer.h"
#include "tests/desktop/engine/engine_rigctld_support.h"

namespace {

using namespace std::chrono_literals;

class EnginePttRigctld : public keldrin::test::RigctldHubTest {};

TEST_F(EnginePttRigctld, ATransmissionKeysAndReleasesTheRig) {
  startAndKey();
  EXPECT_TRUE(hub_->pttKeyed());
  hub_->unkeyPtt(tandrel::UnkeyReason::normal_end);
  EXPECT_TRUE(rigReads(false, 5s));
  EXPECT_TRUE(spinUntil([&] { return !hub_->pttKeyed(); }, 5s));
  hub_->stop();
  EXPECT_EQ(hub_->owedRelease(), 0);
}

TEST_F(EnginePttRigctld, TheSafetyThreadReleasesWhileTheGuiThreadIsBlocked) {
  startAndKey();
  const auto* stream = hub_->stream();
  ASSERT_NE(stream, nullptr);
  const auto limit = tandrel::desktop::ptt_safety_limit(stream->tx_capacity(), stream->sample_rate_hz(),
                                                        stream->output_latency_seconds());
  spinFor(100ms);  // a last heartbeat
  const auto blockedAt = std::chrono::steady_clock::now();
  std::atomic<bool> watching{true};
  std::atomic<std::int64_t> releasedAfterMs{-1};
  std::thread watcher([&] {
    while (watching.load()) {
      if (rigPtt() == false) {
        releasedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                blockedAt)
                              .count();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // The GUI thread does nothing for longer than the safety limit.
  std::this_thread::sleep_for(limit + 1500ms);
  watching = false;
  watcher.join();
  ASSERT_GE(releasedAfterMs.load(), 0) << "rigctld still reads PTT on";
  EXPECT_LE(releasedAfterMs.load(), (limit + 1s).count());
  // The GUI thread wakes: one trip text, one stop of every transmitter.
  ASSERT_TRUE(spinUntil([&] { return !aborted_.empty(); }, 2s));
  spinFor(300ms);
  int trips = 0;
  for (const QString& t : aborted_) trips += t.startsWith(QStringLiteral("PTT safety timer: Keldrin could not run")) ? 1 : 0;
  EXPECT_EQ(trips, 1);
  EXPECT_EQ(count(QStringLiteral("Transmission stopped.")), 1);
  EXPECT_TRUE(hub_->transmittersHeld() || !hub_->pttKeyed());
  hub_->stop();
}

TEST_F(EnginePttRigctld, AReleaseThePausedRigCouldNotTakeIsConfirmedByTheNextStart) {
  startAndKey();
  ASSERT_EQ(::kill(peer_->pid(), SIGSTOP), 0);
  hub_->stop();  // the radio stops while rigctld cannot answer
  const int owed = hub_->owedRelease();
  ASSERT_EQ(::kill(peer_->pid(), SIGCONT), 0);
  ASSERT_EQ(owed, 2);
  EXPECT_TRUE(hub_->pttKeyed());
  hub_->start(catConfig());
  ASSERT_TRUE(hub_->running());
  EXPECT_TRUE(spinUntil([&] { return hub_->owedRelease() == 0; }, 10s));
  EXPECT_EQ(rigPtt(), false);
  EXPECT_TRUE(spinUntil([&] { return !hub_->pttKeyed(); }, 5s));
  hub_->stop();
}

}  // namespace
