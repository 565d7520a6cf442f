#pragma once

// A hub on the loopback card and the real clock, with a rigctld (dummy rig,
// free port, private HOME) the fixture starts and always stops.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/rig/rigctld_controller.h"
#include "tests/core/rig/peer_process.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace keldrin::test {

using namespace std::chrono_literals;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;

class RigctldHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tandrel::test::program_exists("rigctld")) GTEST_SKIP() << "rigctld (Hamlib) is not installed";
    scratch_ = std::make_unique<keldrin::test::EngineScratch>();  // the peer inherits its private HOME
    port_ = tandrel::test::free_port();
    peer_ = tandrel::test::start_dummy_rigctld(port_);
    ASSERT_TRUE(peer_->wait_ready(3s));
    makeHub();
  }
  // The hub alone, for a test that brings its own rig.
  void makeHub() {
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
  std::optional<bool> rigPtt() const { return tandrel::test::dummy_rig_ptt(port_); }
  std::optional<double> rigFrequency() const { return tandrel::test::dummy_rig_frequency(port_); }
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

}  // namespace keldrin::test
