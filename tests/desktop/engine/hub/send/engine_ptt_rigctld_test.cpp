// CAT keying through the hub's rig service and its real worker thread to a
// rigctld the test starts (dummy rig, free port, private HOME), read back
// from rigctld itself. The safety timer's own thread must release the
// radio while the GUI thread is blocked; a release rigctld could not take
// is owed to the next run. A run killed while keyed is released by the
// next start, and a radio start releases a rig it finds keyed.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "desktop/profile/app_paths.h"
#include "desktop/rig/ptt_left_keyed.h"
#include "desktop/rig/ptt_safety_timer.h"
#include "tests/desktop/engine/engine_rigctld_support.h"
#include "tests/support/logged_warnings.h"

namespace {

using namespace std::chrono_literals;

class EnginePttRigctld : public keldrin::test::RigctldHubTest {};

constexpr const char* kKeyedChildRoot = "KELDRIN_KEYED_CHILD_ROOT";
constexpr const char* kKeyedChildPort = "KELDRIN_KEYED_CHILD_PORT";

// What rigctl, a program of its own, reads from the rig: "1" keyed, "0" not.
QString rigctlReads(std::uint16_t port) {
  QProcess rigctl;
  rigctl.start(QStringLiteral("rigctl"),
               {QStringLiteral("-m"), QStringLiteral("2"), QStringLiteral("-r"),
                QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("t")});
  if (!rigctl.waitForFinished(10000)) return QStringLiteral("(rigctl did not finish)");
  return QString::fromUtf8(rigctl.readAllStandardOutput()).trimmed();
}

// Keys the dummy rig on a connection of its own, as another program would.
void keyRigFromOutside(std::uint16_t port) { ASSERT_TRUE(tandrel::test::key_dummy_rig(port)); }

using keldrin::test::LoggedWarnings;

// The station that transmits and is killed, as a process of its own: it
// keys through the parent's rigctld with the profile folder the parent
// reads, and transmits until the parent kills it.
class KeyedChild : public keldrin::test::RigctldHubTest {
 protected:
  void SetUp() override {
    if (!qEnvironmentVariableIsSet(kKeyedChildRoot)) GTEST_SKIP() << "runs only as the kill test's child";
    scratch_ = std::make_unique<keldrin::test::EngineScratch>();
    tandrel::desktop::paths::setRootDir(qEnvironmentVariable(kKeyedChildRoot));
    port_ = static_cast<std::uint16_t>(qEnvironmentVariableIntValue(kKeyedChildPort));
    makeHub();
  }
};

TEST_F(KeyedChild, TransmitsUntilKilled) {
  tandrel::desktop::RadioConfig config = catConfig();
  config.pttLeadMs = 0;
  hub_->start(config);
  ASSERT_TRUE(hub_->running());
  auto channel = hub_->rig()->pttChannel();
  ASSERT_TRUE(spinUntil([&] { return channel->usable(); }, 10s));
  EXPECT_FALSE(hub_->keyPtt(std::chrono::steady_clock::now()));
  ASSERT_TRUE(rigReads(true, 10s));
  std::fputs("keyed\n", stdout);
  std::fflush(stdout);
  // Keeps the line keyed, heartbeat and all, until the kill.
  spinFor(60s);
}

TEST_F(EnginePttRigctld, ARunKilledWhileKeyedIsReleasedByTheNextStart) {
  if (!tandrel::test::program_exists("rigctl")) GTEST_SKIP() << "rigctl (Hamlib) is not installed";
  const QString profile = tandrel::desktop::paths::profileDir();
  {
    tandrel::desktop::AppSettings settings;
    settings.setValue(QStringLiteral("ptt/mode"), 2);
    settings.setValue(QStringLiteral("rig/backend"), static_cast<int>(tandrel::desktop::RigBackend::rigctld));
    settings.setValue(QStringLiteral("rig/host"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("rig/port"), port_);
  }
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kKeyedChildRoot), tandrel::desktop::paths::rootDir());
  env.insert(QString::fromLatin1(kKeyedChildPort), QString::number(port_));
  env.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
  env.remove(QStringLiteral("GTEST_SHARD_INDEX"));
  child.setProcessEnvironment(env);
  child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=KeyedChild.TransmitsUntilKilled")});
  ASSERT_TRUE(child.waitForStarted(30000));
  QByteArray out;
  const bool keyed = spinUntil(
      [&] {
        child.waitForReadyRead(5);
        out += child.readAllStandardOutput();
        return out.contains("keyed\n") || child.state() == QProcess::NotRunning;
      },
      60s);
  ASSERT_TRUE(keyed && out.contains("keyed\n")) << out.toStdString();
  const QString marker = tandrel::desktop::pttKeyedMarkerPath(profile);
  EXPECT_TRUE(QFile::exists(marker));

  ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), SIGKILL), 0);
  ASSERT_TRUE(child.waitForFinished(30000));
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
  // Nothing ran at the kill: the rig is still keyed.
  EXPECT_EQ(rigctlReads(port_), QStringLiteral("1"));

  // The next start.
  LoggedWarnings log;
  {
    const tandrel::desktop::AppSettings settings;
    EXPECT_TRUE(tandrel::desktop::releasePttLeftKeyed(profile, settings));
  }
  EXPECT_EQ(rigctlReads(port_), QStringLiteral("0"));
  EXPECT_FALSE(QFile::exists(marker));
  const QStringList warnings = log.taken();
  ASSERT_EQ(warnings.size(), 1) << warnings.join(QStringLiteral("\n")).toStdString();
  EXPECT_EQ(warnings[0], QStringLiteral("The last run may have ended with the transmitter keyed: PTT off commanded "
                                        "on CAT (rigctld at 127.0.0.1:%1).")
                             .arg(port_));
}

TEST_F(EnginePttRigctld, WithoutTheMarkerTheStartLeavesTheRigAlone) {
  // Keyed by someone else (another program, the operator): a start with no
  // marker commands nothing.
  keyRigFromOutside(port_);
  ASSERT_EQ(rigPtt(), true);
  tandrel::desktop::AppSettings settings;
  settings.setValue(QStringLiteral("rig/backend"), static_cast<int>(tandrel::desktop::RigBackend::rigctld));
  settings.setValue(QStringLiteral("rig/port"), port_);
  EXPECT_FALSE(tandrel::desktop::releasePttLeftKeyed(tandrel::desktop::paths::profileDir(), settings));
  EXPECT_EQ(rigPtt(), true);
}

TEST_F(EnginePttRigctld, ARadioStartReleasesARigItFindsKeyed) {
  keyRigFromOutside(port_);
  ASSERT_EQ(rigPtt(), true);
  LoggedWarnings log;
  hub_->start(catConfig());
  ASSERT_TRUE(hub_->running());
  EXPECT_TRUE(rigReads(false, 5s));
  EXPECT_FALSE(hub_->pttKeyed());
  // The rig worker says so just after its release reaches the rig, on its
  // own thread: the line may come a moment after rigctl reads 0.
  const QString said = QStringLiteral(
      "Rig control found the transmitter keyed at the radio start, with nothing transmitting; PTT off commanded.");
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!log.taken().contains(said) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.taken().contains(said)) << log.taken().join(QStringLiteral("\n")).toStdString();
  hub_->stop();
}

// The radio's first receive turn waits for the start's PTT reading: with
// rigctld held (SIGSTOP) at the start, nothing is received until it
// answers, and by then rigctl reads the rig unkeyed. Held past the wait's
// bound, receive goes on and says why; the window's loop runs throughout.
TEST_F(EnginePttRigctld, TheFirstReceiveTurnWaitsForTheStartsPttReading) {
  struct Case {
    std::chrono::milliseconds held;
    bool settledFirst;
  };
  for (const Case c : {Case{400ms, true}, Case{2500ms, false}}) {
    SCOPED_TRACE(c.held.count());
    keyRigFromOutside(port_);
    ASSERT_EQ(rigPtt(), true);
    LoggedWarnings log;
    std::atomic<bool> held{true};
    std::optional<std::chrono::steady_clock::time_point> firstReceive;
    QString readAtFirstReceive;
    // The test's own rigctl run inside the first receive turn: the loop
    // waits for it, not for the rig.
    std::chrono::steady_clock::duration readingTook{};
    hub_->setTurnTraceForTest([&](const char* step) {
      if (firstReceive || std::string_view(step) != "receive") return;
      firstReceive = std::chrono::steady_clock::now();
      readAtFirstReceive = held ? QStringLiteral("(held)") : rigctlReads(port_);
      readingTook = std::chrono::steady_clock::now() - *firstReceive;
    });
    ASSERT_EQ(::kill(peer_->pid(), SIGSTOP), 0);
    const auto began = std::chrono::steady_clock::now();
    hub_->start(catConfig());
    ASSERT_TRUE(hub_->running());
    auto longestLoopGap = 0ms;
    auto last = std::chrono::steady_clock::now();
    spinUntil(
        [&] {
          const auto t = std::chrono::steady_clock::now();
          longestLoopGap = std::max(longestLoopGap,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(t - last - readingTook));
          readingTook = {};
          last = t;
          if (held && t - began >= c.held) {
            held = false;
            ::kill(peer_->pid(), SIGCONT);
          }
          return !held && firstReceive.has_value();
        },
        10s);
    if (held) ::kill(peer_->pid(), SIGCONT);
    ASSERT_TRUE(firstReceive.has_value());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*firstReceive - began);
    EXPECT_LT(longestLoopGap, 500ms) << "the window's loop must not wait for the rig";
    if (c.settledFirst) {
      EXPECT_EQ(readAtFirstReceive, QStringLiteral("0"));
      EXPECT_GE(waited, c.held);
      EXPECT_FALSE(log.taken().join(QLatin1Char('\n')).contains(QStringLiteral("did not read PTT")));
    } else {
      EXPECT_EQ(readAtFirstReceive, QStringLiteral("(held)"));
      EXPECT_GE(waited, tandrel::desktop::EngineController::kStartPttWait);
      EXPECT_LT(waited, c.held);
      EXPECT_TRUE(log.taken().contains(QStringLiteral(
          "Rig control did not read PTT within 1500 ms of the radio start; receiving without that reading.")));
      EXPECT_TRUE(rigReads(false, 5s));  // released once rigctld answers
    }
    hub_->setTurnTraceForTest(nullptr);
    hub_->stop();
  }
}

TEST_F(EnginePttRigctld, TheMarkerStandsWhileKeyedAndGoesWithTheRelease) {
  const QString marker = tandrel::desktop::pttKeyedMarkerPath(tandrel::desktop::paths::profileDir());
  EXPECT_FALSE(QFile::exists(marker));
  startAndKey();
  EXPECT_TRUE(QFile::exists(marker));
  hub_->unkeyPtt(tandrel::UnkeyReason::normal_end);
  EXPECT_TRUE(rigReads(false, 5s));
  EXPECT_TRUE(spinUntil([&] { return !QFile::exists(marker); }, 5s));
  hub_->stop();
}

// The release removes the marker inside the turn that ends the
// transmission: a marker with data would free a block there, and a disk
// that discards freed blocks holds that removal (and the turn) for as long
// as it is busy.
TEST_F(EnginePttRigctld, TheMarkerHoldsNoBlockForTheReleaseToFree) {
  const QString marker = tandrel::desktop::pttKeyedMarkerPath(tandrel::desktop::paths::profileDir());
  startAndKey();
  ASSERT_TRUE(QFile::exists(marker));
  EXPECT_EQ(QFileInfo(marker).size(), 0);
  hub_->unkeyPtt(tandrel::UnkeyReason::normal_end);
  EXPECT_TRUE(rigReads(false, 5s));
  hub_->stop();
}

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
  std::promise<void> released;
  const std::future<void> rigReleased = released.get_future();
  std::thread watcher([&] {
    while (watching.load()) {
      if (rigPtt() == false) {
        releasedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                blockedAt)
                              .count();
        released.set_value();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // The GUI thread does nothing for longer than the safety limit: until the
  // rig reads PTT off, or well past the limit when it never does.
  rigReleased.wait_until(blockedAt + limit + 1500ms);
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
