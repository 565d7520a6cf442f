/*
 * Exercises rig control from the GUI thread's side: a service that runs the rig link on a worker
 * thread, and two helpers that decide when a snapshot is published and when a lost link is
 * reported. The service is started against a silent listener, a closed port, a scripted server or
 * a real rigctld, and the tests then watch its snapshot, signals and PTT channel. Where they wait
 * for the worker they run the Qt event loop, so the application object from app() has to exist
 * first. Stopping gets the closest look: it must return in bounded time, refuse further work and
 * leave the rig released.
 */
#include "desktop/rig/rig_service.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/rig/ptt_panic.h"
#include "core/rig/rig_ptt_controller.h"
#include "core/rig/rigctld_controller.h"
#include "core/rig/tcp_socket.h"
#include "tests/core/rig/peer_process.h"
#include "tests/core/rig/scripted_server.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Built on the first call and never deleted, as a process may have only one. The argument
// variables are static because QCoreApplication keeps references to them for as long as it lives.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "keldrin-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// Runs the GUI thread's event loop until the condition holds (bounded).
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    // Signals queued from another thread are delivered only while this thread processes events, so
    // sleeping alone would not let them arrive.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(RigService, DefaultPortsAndConfig) {
  EXPECT_EQ(defaultRigPort(RigBackend::flrig), 12345);
  EXPECT_EQ(defaultRigPort(RigBackend::rigctld), 4532);
  EXPECT_EQ(defaultRigPort(RigBackend::none), 0);
  RigLinkConfig config;
  EXPECT_EQ(config.backend, RigBackend::none);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.poll_ms, 1000);
  EXPECT_FALSE(config.poll_while_tx);
}

TEST(RigPublishGate, ChangesAtOnceAndAHeartbeatPerPeriod) {
  RigPublishGate gate;
  gate.heartbeat_period = 250ms;
  const auto t0 = Clock::now();
  RigSnapshot a;
  a.active = true;
  a.state.frequency_hz = 7074000.0;
  // The first snapshot has nothing to be compared with, so it goes out whatever it holds.
  EXPECT_TRUE(gate.shouldPublish(a, t0, false));
  EXPECT_FALSE(gate.shouldPublish(a, t0 + 249ms, false));
  EXPECT_TRUE(gate.shouldPublish(a, t0 + 250ms, false)) << "heartbeat";
  RigSnapshot b = a;
  b.state.mode = "USB";
  EXPECT_TRUE(gate.shouldPublish(b, t0 + 260ms, false)) << "a change goes out at once";
  EXPECT_TRUE(gate.shouldPublish(b, t0 + 261ms, true)) << "forced";
  // NaN is unequal even to itself, so a snapshot that holds one counts as changed each time. That
  // is why both calls below publish, only 1 ms apart and far inside the 250 ms period.
  RigSnapshot nan = b;
  nan.state.frequency_hz = std::nan("");
  EXPECT_FALSE(rigSnapshotsEqual(nan, nan));
  EXPECT_TRUE(gate.shouldPublish(nan, t0 + 262ms, false));
  EXPECT_TRUE(gate.shouldPublish(nan, t0 + 263ms, false));

  struct Case {
    std::function<void(RigSnapshot&)> change;
    const char* what;
  };
  // Each case changes one field of a copy. A field left out of the comparison would make its
  // change invisible to the GUI until the next heartbeat, and the case's name tells which one it
  // was.
  const Case cases[] = {
      {[](RigSnapshot& s) { s.capabilities.bandwidths.push_back(2400); }, "bandwidths"},
      {[](RigSnapshot& s) { s.capabilities.can_read_swr = true; }, "a flag"},
      {[](RigSnapshot& s) { s.state.ptt = false; }, "a reading"},
      {[](RigSnapshot& s) { s.state.last_error.push_back('x'); }, "the error"},
      {[](RigSnapshot& s) { s.description = "y"; }, "the description"},
      {[](RigSnapshot& s) { s.active = false; }, "active"},
  };
  for (const auto& c : cases) {
    RigSnapshot changed = b;
    c.change(changed);
    EXPECT_FALSE(rigSnapshotsEqual(b, changed)) << c.what;
  }
  EXPECT_TRUE(rigSnapshotsEqual(b, RigSnapshot(b)));
}

TEST(RigLinkReporter, OneFailurePerLossOfTheLink) {
  RigLinkReporter reporter;
  EXPECT_FALSE(reporter.observe(RigLinkState::disconnected, "cannot reach")) << "never connected: no change";
  EXPECT_FALSE(reporter.observe(RigLinkState::connected, ""));
  // Only the step away from connected gives a message. With no error text to pass on, the state
  // itself is named.
  EXPECT_EQ(reporter.observe(RigLinkState::disconnected, ""), QStringLiteral("not connected"));
  EXPECT_FALSE(reporter.observe(RigLinkState::connecting, ""));
  // The loss has been reported, so further bad states stay quiet until connected is seen again,
  // which arms the reporter for the next loss.
  EXPECT_FALSE(reporter.observe(RigLinkState::disconnected, "again"));
  EXPECT_FALSE(reporter.observe(RigLinkState::degraded, ""));
  EXPECT_FALSE(reporter.observe(RigLinkState::connected, ""));
  EXPECT_EQ(reporter.observe(RigLinkState::degraded, "flrig is running but not connected to a radio"),
            QStringLiteral("flrig is running but not connected to a radio"));
  RigLinkReporter fresh;
  fresh.observe(RigLinkState::connected, "");
  EXPECT_EQ(fresh.observe(RigLinkState::degraded, ""), QStringLiteral("degraded"));
}

TEST(RigService, NoneStartsNothingAndSettersWaitForAWorker) {
  app();
  RigService service;
  // The channel exists before any start, so a caller can hold one while rig control is off.
  EXPECT_EQ(service.pttChannel()->description(), "CAT (rig control)");
  EXPECT_FALSE(service.start(RigLinkConfig{}));
  EXPECT_FALSE(service.accepting());
  service.setFrequency(7e6);  // ignored
  EXPECT_FALSE(service.snapshot().active);
}

TEST(RigService, StopsWithinItsBoundWhenTheRigNeverAnswers) {
  app();
  TcpListener silent;  // accepts connections (the kernel does) and never answers
  // Port 0 lets the system choose a free port, which port() then gives.
  ASSERT_TRUE(silent.listen(0));
  RigService service;
  QStringList failures;
  QObject::connect(&service, &RigService::failed, [&](const QString& m) { failures << m; });
  RigLinkConfig config;
  config.backend = RigBackend::rigctld;
  config.host = "  ";
  config.port = silent.port();
  ASSERT_TRUE(service.start(config));
  EXPECT_TRUE(service.accepting());
  std::this_thread::sleep_for(100ms);  // the worker is inside its connect now
  const auto start = Clock::now();
  service.stop();
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 4500ms);
  EXPECT_FALSE(service.accepting());
  EXPECT_FALSE(service.snapshot().active);
  // The channel stays in place after stop but reports itself unusable, so whoever asks for it can
  // see that it will not key the rig.
  EXPECT_EQ(service.pttChannel()->description(), "CAT (stopped)");
  EXPECT_FALSE(service.pttChannel()->usable());
  EXPECT_EQ(ptt_panic::prepared_cat_message_for_test(), "") << "the crash-release registration is withdrawn";
}

// A worker stuck past the stop bound is left behind: stop returns, says so,
// and the next start builds everything afresh; the stuck worker is cleaned
// up when it finally returns.
TEST(RigService, AbandonsAWorkerThatBlocksPastItsBound) {
  app();
  RigService service;
  QStringList failures;
  QObject::connect(&service, &RigService::failed, [&](const QString& m) { failures << m; });
  RigLinkConfig config;
  config.backend = RigBackend::rigctld;
  config.host = "127.0.0.1";
  config.port = test::free_port();  // nobody listens: connects fail at once
  ASSERT_TRUE(service.start(config));
  // The callback below uses these locals by reference and outlives stop, so the test must not
  // return before left is set.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  service.runOnWorkerForTest([&] {
    entered = true;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
    }
    left = true;  // the last touch of this test's locals
  });
  // Without this wait stop could come before the worker is blocked, and then it would end in the
  // ordinary way and prove nothing.
  ASSERT_TRUE(spin_until([&] { return entered.load(); }, 10s));
  const auto old_channel = service.pttChannel();
  service.stop();
  EXPECT_FALSE(left.load()) << "stop did not wait for the stuck worker";
  EXPECT_FALSE(service.accepting());
  EXPECT_FALSE(service.snapshot().active);
  EXPECT_NE(service.pttChannel(), old_channel) << "the stuck worker keeps its own channel";
  EXPECT_EQ(service.pttChannel()->description(), "CAT (stopped)");
  ASSERT_FALSE(failures.isEmpty());
  EXPECT_EQ(failures.back(),
            "Rig control did not shut down in time and was abandoned; the link will be rebuilt from scratch.");

  // Started while the first worker is still blocked: the new link must not wait for anything the
  // old one holds.
  ASSERT_TRUE(service.start(config));
  EXPECT_TRUE(service.accepting());
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the worker cannot miss it between checking the condition and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(spin_until([&] { return left.load(); }, 10s));
  service.stop();
  EXPECT_FALSE(service.accepting());
  // Let the abandoned thread's clean-up run on this thread.
  spin_until([] { return false; }, 300ms);
}

// The start's PTT is settled only by a reading or a release that reached
// the rig: a link lost between the two is no settling, and the next link
// reads the rig again and releases it.
TEST(RigService, TheStartsPttIsSettledOnlyWhenTheRigTookTheRelease) {
  app();
  // Guards keyed and reads, which the server's handler changes and the test reads.
  std::mutex mutex;
  bool keyed = true;  // left keyed by someone else
  int reads = 0;
  test::ScriptedServer fake(test::ScriptedServer::line_framer, [&](const std::string& line) {
    std::lock_guard lock(mutex);
    if (line == "+\\chk_vfo\n") return test::ScriptedServer::Reply{"ChkVFO: 0\n"};
    if (line == "+t\n") {
      // The second read, the start's own after the connect's probe, loses the link.
      if (++reads == 2) return test::ScriptedServer::Reply{"", true};
      // Reports the line as keyed until a "+T 0" has arrived, so the service has a reason to
      // release it on the second link.
      return test::ScriptedServer::Reply{std::string("get_ptt:\nPTT: ") + (keyed ? "1" : "0") + "\nRPRT 0\n"};
    }
    if (line == "+T 0\n") keyed = false;
    // Builds the echoed name for the other commands: drop the plus, cut at the first blank or line
    // end, drop a leading backslash. For "+T 0\n" the cut is at index 2, so one character is kept
    // and the reply is "T:\nRPRT 0\n".
    std::string head = line.substr(1, line.find_first_of(" \n") - 1);
    if (!head.empty() && head[0] == '\\') head.erase(0, 1);
    return test::ScriptedServer::Reply{head + ":\nRPRT 0\n"};
  });
  RigService service;
  RigLinkConfig config;
  config.backend = RigBackend::rigctld;
  config.port = fake.port();
  ASSERT_TRUE(service.start(config));
  const auto releases = [&] {
    int n = 0;
    for (const auto& r : fake.requests()) n += r == "+T 0\n";
    return n;
  };
  // The first link probes PTT and then drops at the second read. The next link reads the rig as
  // keyed and sends the release, and only then may the start count as settled.
  ASSERT_TRUE(spin_until([&] { return service.startPttSettled(); }, 10s));
  EXPECT_EQ(releases(), 1) << "settled before the release reached the rig";
  // One connection was lost at the second read, the other carried the release.
  EXPECT_EQ(fake.connections(), 2);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(keyed);
  }
  service.stop();
}

// Runs the service against a real rigctld with Hamlib's dummy rig, model 1, listening on this
// machine only. No radio is needed, but rigctld must be installed; otherwise the skip in SetUp
// keeps the test body from running.
class RealRigService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::program_exists("rigctld")) GTEST_SKIP() << "rigctld (Hamlib) is not installed";
    app();
    port_ = test::free_port();
    peer_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", std::to_string(port_), "-P", "RIG"},
        port_);
    ASSERT_TRUE(peer_->wait_ready(3000ms));
  }
  // Asks rigctld over a connection of its own, so the answer does not rest on what the service
  // believes. It tries twice to connect and gives no value if both fail, which matches neither
  // true nor false in the checks.
  std::optional<bool> rig_ptt() {
    RigConfig c;
    c.host = "127.0.0.1";
    c.port = port_;
    RigctldController probe(c);
    if (!probe.connect()) {
      std::this_thread::sleep_for(150ms);
      if (!probe.connect()) return std::nullopt;
    }
    return probe.read_ptt();
  }
  std::uint16_t port_ = 0;
  std::unique_ptr<test::PeerProcess> peer_;
};

TEST_F(RealRigService, PublishesTunesAndKeysOverCatOnItsOwnThread) {
  RigService service;
  int updates = 0;
  QStringList failures;
  QObject::connect(&service, &RigService::updated, [&] { ++updates; });
  QObject::connect(&service, &RigService::failed, [&](const QString& m) { failures << m; });
  RigLinkConfig config;
  config.backend = RigBackend::rigctld;
  config.port = port_;
  config.poll_ms = 100;  // raised to 250
  ASSERT_TRUE(service.start(config));
  // The link comes up on the worker, so start returning true says nothing yet about the rig.
  ASSERT_TRUE(spin_until([&] { return service.snapshot().state.link == RigLinkState::connected; }, 5000ms))
      << service.snapshot().state.last_error;
  EXPECT_TRUE(service.snapshot().active);
  EXPECT_TRUE(service.snapshot().description.startsWith("rigctld at 127.0.0.1:" + QString::number(port_)));
  EXPECT_EQ(ptt_panic::prepared_cat_message_for_test(), "+T 0\n") << "registered for the crash-time release";
  ASSERT_TRUE(spin_until([&] { return service.pttChannel()->usable(); }, 2000ms));

  service.setFrequency(10136000.0);
  // An exact comparison is fine here: a whole number of hertz this size has an exact value as a
  // double.
  ASSERT_TRUE(spin_until([&] { return service.snapshot().state.frequency_hz == 10136000.0; }, 3000ms));

  RigPttController ptt(service.pttChannel());
  ASSERT_TRUE(ptt.key());
  // A true result from key does not yet mean the rig is transmitting. The test waits for the
  // channel's reading, which is 2 once the rig is keyed and 1 once it is released.
  ASSERT_TRUE(spin_until([&] { return service.pttChannel()->observed() == 2; }, 3000ms)) << ptt.last_error();
  EXPECT_EQ(rig_ptt(), true);
  ASSERT_TRUE(ptt.unkey(UnkeyReason::normal_end));
  ASSERT_TRUE(spin_until([&] { return service.pttChannel()->observed() == 1; }, 3000ms)) << ptt.last_error();
  EXPECT_EQ(rig_ptt(), false);

  // Keyed when rig control stops: the worker's final release goes out.
  ASSERT_TRUE(ptt.key());
  ASSERT_TRUE(spin_until([&] { return service.pttChannel()->observed() == 2; }, 3000ms));
  const auto before_stop = Clock::now();
  service.stop();
  EXPECT_LT(Clock::now() - before_stop, 4000ms);
  // The service has no link any more, so only the separate probe can show that the rig was really
  // released.
  EXPECT_EQ(rig_ptt(), false);
  EXPECT_FALSE(service.snapshot().active);
  EXPECT_GT(updates, 0);
  EXPECT_TRUE(failures.isEmpty()) << failures.join("; ").toStdString();
  EXPECT_EQ(ptt_panic::prepared_cat_message_for_test(), "");
}

}  // namespace
}  // namespace tandrel::desktop
