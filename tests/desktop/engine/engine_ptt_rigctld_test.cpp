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

#include "core/rig/rigctld_controller.h"
#include "desktop/rig/ptt_safety_timer.h"
#include "tests/core/rig/peer_process.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace std::chrono_literals;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;

class EnginePttRigctld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tandrel::test::program_exists("rigctld")) GTEST_SKIP() << "rigctld (Hamlib) is not installed";
    scratch_ = std::make_unique<keldrin::test::EngineScratch>();  // the peer inherits its private HOME
    port_ = tandrel::test::free_port();
    peer_ = std::make_unique<tandrel::test::PeerProcess>(
        std::vector<std::string>{"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", std::to_string(port_), "-P", "RIG"}, port_);
    ASSERT_TRUE(peer_->wait_ready(3s));
    auto seams = keldrin::test::loopbackSeams(pair_, 0, clock_, nullptr);
    seams.ptt = tandrel::desktop::makeConfiguredPtt;
    seams.clock = [] { return std::chrono::steady_clock::now(); };  // the safety thread reads the real clock
    hub_ = std::make_unique<EngineController>(seams);
    QObject::connect(hub_.get(), &EngineController::transmitAborted, hub_.get(),
                     [this](const QString& text) { aborted_.push_back(text); });
  }
  void TearDown() override {
    hub_.reset();
    peer_.reset();
  }

  // rigctld's own answer to "t" (get_ptt) on a fresh connection.
  std::optional<bool> rigPtt() const {
    tandrel::RigConfig c;
    c.host = "127.0.0.1";
    c.port = port_;
    tandrel::RigctldController probe(c);
    if (!probe.connect()) return std::nullopt;
    return probe.read_ptt();
  }
  RadioConfig catConfig() const {
    RadioConfig c = keldrin::test::fsqConfig();
    c.pttMode = 2;
    c.pttLeadMs = 5000;  // keeps the idle-key release out of the way
    c.rigBackend = tandrel::desktop::RigBackend::rigctld;
    c.rigPort = port_;
    c.rigPollMs = 250;
    return c;
  }
  // Runs the event loop (the hub's pump timer) with the loopback card
  // playing in real time, until `done` or the bound.
  bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
    auto last = std::chrono::steady_clock::now();
    const auto end = last + within;
    while (!done()) {
      const auto t = std::chrono::steady_clock::now();
      if (t > end) return false;
      pair_.advance(t - last);
      clock_.advance(t - last);
      last = t;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  void spinFor(std::chrono::milliseconds span) { spinUntil([] { return false; }, span); }
  bool rigReads(bool keyed, std::chrono::milliseconds within) {
    return spinUntil([&] { return rigPtt() == keyed; }, within);
  }
  void startAndKey() {
    hub_->start(catConfig());
    ASSERT_TRUE(hub_->running());
    auto channel = hub_->rig()->pttChannel();
    ASSERT_TRUE(spinUntil([&] { return channel->usable(); }, 5s));
    EXPECT_FALSE(hub_->keyPtt(std::chrono::steady_clock::now()));
    ASSERT_TRUE(rigReads(true, 5s));
  }
  int count(const QString& text) const { return static_cast<int>(std::count(aborted_.begin(), aborted_.end(), text)); }

  std::unique_ptr<keldrin::test::EngineScratch> scratch_;
  keldrin::test::LoopbackAudioPair pair_;
  keldrin::test::SimulatedClock clock_;
  std::uint16_t port_ = 0;
  std::unique_ptr<tandrel::test::PeerProcess> peer_;
  std::unique_ptr<EngineController> hub_;
  std::vector<QString> aborted_;
};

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
