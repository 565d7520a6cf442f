// Receive audio intake on a stream whose queue, counters and state the test
// sets, and whose reads cost simulated time: the 6 s limit, capture loss,
// the catch-up and its suspensions, and the receive-audio watch, which
// restarts a stream that stalls or never delivers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/multi_receive_fanout.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::SignalLog;
using keldrin::test::SimulatedClock;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using namespace std::chrono_literals;

struct IntakeStreamState {
  std::uint32_t rate = 48000;
  std::uint64_t backlog = 0;
  std::uint64_t captured = 0;  // the card's delivery counter
  std::uint64_t overruns = 0;
  bool running = true;
  std::chrono::steady_clock::duration readCost{};
  std::uint64_t refillPerRead = 0;  // a backlog that never shrinks
  int opens = 0;
  std::uint64_t read = 0;
};

class IntakeStream final : public tandrel::platform::IDuplexAudioStream {
 public:
  IntakeStream(std::shared_ptr<IntakeStreamState> s, SimulatedClock& clock) : s_(std::move(s)), clock_(clock) {}
  void start() override {}
  void stop() override { s_->running = false; }
  void abort() override { s_->running = false; }
  bool running() const override { return s_->running; }
  std::uint32_t sample_rate_hz() const override { return s_->rate; }
  bool has_output() const override { return true; }
  double output_latency_seconds() const override { return 0.01; }
  std::uint64_t output_callback_count() const override { return 0; }
  std::uint64_t read_rx(float* destination, std::uint64_t n) override {
    const std::uint64_t k = std::min(n, s_->backlog);
    std::fill(destination, destination + k, 0.0F);
    s_->backlog -= k;
    s_->read += k;
    if (k) {
      s_->backlog += s_->refillPerRead;
      s_->captured += s_->refillPerRead;
      clock_.advance(s_->readCost);
    }
    return k;
  }
  std::uint64_t rx_backlog() const override { return s_->backlog; }
  std::uint64_t rx_in_flight() const override { return 0; }  // the ring holds all that was captured
  std::uint64_t drain_rx_backlog(std::uint64_t keep) override {
    if (s_->backlog <= keep) return 0;
    const std::uint64_t d = s_->backlog - keep;
    s_->backlog = keep;
    return d;
  }
  std::uint64_t discard_rx() override {
    const std::uint64_t d = s_->backlog;
    s_->backlog = 0;
    return d;
  }
  std::uint64_t tx_generation() const override { return 1; }
  std::uint64_t tx_capacity() const override { return 1U << 18; }
  std::uint64_t tx_backlog() const override { return 0; }
  std::uint64_t unplayed_output_samples() const override { return 0; }
  std::uint64_t write_tx(const float*, std::uint64_t n, std::uint64_t) override { return n; }
  std::uint64_t discard_tx() override { return 0; }
  void set_transmitting(bool) override {}
  void service_output(bool, std::chrono::steady_clock::time_point) override {}
  bool output_ready(std::chrono::steady_clock::time_point) const override { return true; }
  tandrel::platform::AudioStreamHealth health() const override {
    tandrel::platform::AudioStreamHealth h;
    h.running = s_->running;
    h.sample_rate_hz = s_->rate;
    h.has_output = true;
    h.captured_samples = s_->captured;
    h.rx_overruns = s_->overruns;
    return h;
  }
  void reset_health() override {}

 private:
  std::shared_ptr<IntakeStreamState> s_;
  SimulatedClock& clock_;
};

struct IntakeRig {
  EngineScratch scratch;
  SimulatedClock clock;
  std::shared_ptr<IntakeStreamState> card = std::make_shared<IntakeStreamState>();
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  std::unique_ptr<EngineController> hub;
  IntakeRig() {
    tandrel::desktop::EngineSeams seams = tandrel::desktop::defaultEngineSeams();
    seams.stream = [this](const tandrel::platform::PortAudioDuplexStream::Options&)
        -> std::unique_ptr<tandrel::platform::IDuplexAudioStream> {
      ++card->opens;
      card->running = true;
      return std::make_unique<IntakeStream>(card, clock);
    };
    seams.ptt = [this](const RadioConfig&, std::shared_ptr<tandrel::RigPttChannel>)
        -> std::unique_ptr<tandrel::PttController> { return std::make_unique<FakePttController>(line); };
    seams.clock = [this] { return clock.now(); };
    hub = std::make_unique<EngineController>(seams);
    hub->setRecoveryAudioScan([] { return std::vector<tandrel::platform::AudioDeviceInfo>{}; });
  }
  void start(RadioTechnology technology = RadioTechnology::Ax1200) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    hub->start(c);
    ASSERT_TRUE(hub->running());
  }
  std::uint64_t index() const { return hub->receiveFanout()->sample_index(); }
  void turn(std::chrono::steady_clock::duration after) {
    clock.advance(after);
    hub->pump();
  }
};

TEST(EngineIntake, SixSecondsAreKeptAndOneSampleMoreIsDroppedAndSkipped) {
  struct Case {
    const char* name;
    std::uint64_t queued;
    std::uint64_t overruns;
    std::uint64_t drained, discarded, read, skipped;
  };
  for (const Case& c : {Case{"exactly 6 s", 288000, 0, 0, 0, 288000, 0},
                        Case{"one sample more", 288001, 0, 1, 0, 288000, 1},
                        Case{"a new capture loss", 1000, 1, 0, 1000, 0, 1000},
                        Case{"a capture loss with 6 s and one more", 288001, 1, 1, 288000, 0, 288001}}) {
    SCOPED_TRACE(c.name);
    IntakeRig rig;
    rig.start();
    rig.turn(20ms);
    const std::uint64_t before = rig.index();
    rig.card->backlog = c.queued;
    rig.card->overruns = c.overruns;
    rig.card->read = 0;
    rig.turn(20ms);
    EXPECT_EQ(rig.hub->rxDrained(), c.drained);
    EXPECT_EQ(rig.hub->rxDiscarded(), c.discarded);
    EXPECT_EQ(rig.card->read, c.read);
    EXPECT_EQ(rig.index() - before, c.read + c.skipped);  // the shared index counts real time
    EXPECT_FALSE(rig.hub->rxBacklogLeftThisTurn());
  }
}

TEST(EngineIntake, AReadingBudgetLeavesABacklogAndBarsStarts) {
  IntakeRig rig;
  rig.start(RadioTechnology::Fsq);
  // Queued traffic, so that the arbiter lets FSQ start once nothing bars it.
  tandrel::SendRequest chat;
  chat.destination = "allcall";
  chat.text = "hello";
  ASSERT_FALSE(rig.hub->engine()->send(chat).empty());
  rig.turn(20ms);
  EXPECT_TRUE(rig.hub->engine()->session().transmit_start_permitted());
  rig.card->backlog = 48000 * 2;
  rig.card->readCost = 10ms;  // 4096 samples each
  rig.card->read = 0;
  rig.turn(20ms);
  // 960 owed samples, then 40 ms of reading: five reads of 4096.
  EXPECT_EQ(rig.card->read, 5U * 4096U);
  EXPECT_TRUE(rig.hub->rxBacklogLeftThisTurn());
  EXPECT_EQ(rig.hub->rxCatchUpTurnCount(), 1U);
  EXPECT_NE(rig.hub->rxCatchUpState().start, EngineController::SteadyTime{});
  EXPECT_FALSE(rig.hub->engine()->session().transmit_start_permitted());  // reading the backlog comes first
  // Reading the rest ends the catch-up.
  rig.card->readCost = {};
  rig.turn(20ms);
  EXPECT_FALSE(rig.hub->rxBacklogLeftThisTurn());
  EXPECT_EQ(rig.hub->rxCatchUpState().start, EngineController::SteadyTime{});
  EXPECT_EQ(rig.card->backlog, 0U);
  EXPECT_TRUE(rig.hub->engine()->session().transmit_start_permitted());
}

TEST(EngineIntake, ASuspensionIsExcludedFromACatchUpThatMakesNoProgress) {
  IntakeRig rig;
  rig.start();
  rig.turn(20ms);
  rig.card->backlog = 48000 * 3;
  rig.card->readCost = 10ms;
  rig.card->refillPerRead = 4096;  // the backlog never shrinks
  std::vector<EngineController::SteadyTime> turnStarts;
  rig.hub->setTurnTraceForTest([&](const char* step) {
    if (std::string(step) == "supervise") turnStarts.push_back(rig.clock.now());
  });
  rig.turn(20ms);
  const EngineController::RxCatchUp begun = rig.hub->rxCatchUpState();
  ASSERT_NE(begun.start, EngineController::SteadyTime{});

  // A 5 s suspension: its time beyond 1 s is paused and does not count
  // against the catch-up; the card went on capturing meanwhile.
  rig.card->backlog += 5 * 48000;
  rig.card->captured += 5 * 48000;
  rig.turn(5s);
  ASSERT_EQ(turnStarts.size(), 2U);
  const auto previousStart = turnStarts[0];
  const auto turnStart = turnStarts[1];
  const auto ns = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  };
  const std::int64_t gapNs = ns(turnStart - previousStart);
  const EngineController::RxCatchUp paused = rig.hub->rxCatchUpState();
  EXPECT_EQ(rig.hub->rxCatchUpGiveUpCount(), 0U);
  EXPECT_EQ(paused.start, begun.start);
  EXPECT_EQ(paused.pausedNs, gapNs - 1000000000);
  // The suspension's samples joined the baseline, so the drained backlog counts
  // as progress, at catch-up time excluding the pause.
  EXPECT_EQ(paused.progressNs, ns(turnStart - begun.start) - paused.pausedNs);
  EXPECT_LT(paused.progressNs, 2000000000);

  // Without progress it is given up once 3 s of its own time pass.
  bool gaveUp = false;
  for (int i = 0; i < 10 && !gaveUp; ++i) {
    const EngineController::RxCatchUp state = rig.hub->rxCatchUpState();
    const std::int64_t due = ns(rig.clock.now() + 900ms - state.start) - state.pausedNs - state.progressNs;
    rig.turn(900ms);
    gaveUp = due > 2999999999;
    EXPECT_EQ(rig.hub->rxCatchUpGiveUpCount(), gaveUp ? 1U : 0U) << i;
  }
  EXPECT_TRUE(gaveUp);
  EXPECT_GT(rig.hub->rxDrained(), 0U);
}

TEST(EngineIntake, AStreamDeadFromTheStartIsRestarted) {
  // Running but silent from the start, or stopped without ever delivering:
  // each is restarted once 4 s pass without a sample, as a stalled one is.
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running, silent" : "stopped");
    IntakeRig rig;
    SignalLog log(*rig.hub);
    rig.start();
    rig.card->running = running;
    int turns = 0;
    while (rig.card->opens == 1 && turns < 100) {
      rig.turn(100ms);
      ++turns;
    }
    ASSERT_EQ(rig.card->opens, 2);
    EXPECT_GE(turns, 39);
    EXPECT_LE(turns, 41);
    EXPECT_EQ(rig.hub->rxRecoveryCount(), 1U);
    EXPECT_TRUE(rig.hub->running());
    ASSERT_EQ(log.notices.size(), 1U);
    EXPECT_TRUE(log.notices[0].startsWith(running ? QStringLiteral("Receive audio delivered no samples since the "
                                                                   "radio started.")
                                                  : QStringLiteral("Receive audio stream stopped.")))
        << log.notices[0].toStdString();
    // The new stream delivers: it is kept.
    for (int i = 0; i < 100; ++i) {
      rig.card->captured += 4800;
      rig.turn(100ms);
    }
    EXPECT_EQ(rig.card->opens, 2);
    EXPECT_EQ(rig.hub->rxRecoveryCount(), 1U);
  }
}

TEST(EngineIntake, AStreamThatStallsIsRestartedOnce) {
  IntakeRig rig;
  SignalLog log(*rig.hub);
  rig.start();
  rig.turn(20ms);
  rig.card->captured += 960;
  rig.turn(20ms);  // delivered once, then nothing more
  int turns = 0;
  while (rig.card->opens == 1 && turns < 100) {
    rig.turn(100ms);
    ++turns;
  }
  ASSERT_EQ(rig.card->opens, 2);
  // At least 4 s after the watch began and 3 s after the last delivery.
  EXPECT_GE(turns, 39);
  EXPECT_LE(turns, 41);
  EXPECT_EQ(rig.hub->rxRecoveryCount(), 1U);
  EXPECT_TRUE(rig.hub->running());
  ASSERT_EQ(log.notices.size(), 1U);
  EXPECT_TRUE(log.notices[0].startsWith(QStringLiteral("Receive audio stopped delivering samples.")));
  // The new stream delivers: it is not restarted again.
  for (int i = 0; i < 100; ++i) {
    rig.card->captured += 4800;
    rig.turn(100ms);
  }
  EXPECT_EQ(rig.card->opens, 2);
  EXPECT_EQ(rig.hub->rxRecoveryCount(), 1U);
}

TEST(EngineIntake, QuickRestartsInARowAreCappedAndTheRadioStaysStopped) {
  IntakeRig rig;
  SignalLog log(*rig.hub);
  rig.start();
  for (int run = 0; run < 8 && rig.hub->running(); ++run) {
    rig.turn(20ms);
    rig.card->captured += 960;  // each new stream delivers briefly, then stalls
    rig.turn(20ms);
    rig.card->running = run % 2 == 0;  // stalled while active, or stopped outright
    for (int i = 0; i < 60 && rig.card->opens == run + 1 && rig.hub->running(); ++i) rig.turn(100ms);
  }
  EXPECT_FALSE(rig.hub->running());
  EXPECT_EQ(rig.card->opens, 1 + EngineController::kMaxQuickRxRestarts);
  EXPECT_EQ(rig.hub->rxRecoveryCount(), static_cast<std::uint64_t>(EngineController::kMaxQuickRxRestarts + 1));
  ASSERT_FALSE(log.errors.empty());
  EXPECT_TRUE(log.errors.back().contains(QStringLiteral("it has been stopped")));
  EXPECT_EQ(log.count("stopped"), 1 + EngineController::kMaxQuickRxRestarts);

  // A restart after a run of a minute or more starts the count afresh.
  IntakeRig slow;
  slow.start();
  for (int run = 0; run < 6; ++run) {
    slow.turn(20ms);
    slow.card->captured += 960;
    slow.turn(60s);
    slow.card->captured += 960;
    slow.turn(20ms);
    for (int i = 0; i < 60 && slow.card->opens == run + 1; ++i) slow.turn(100ms);
  }
  EXPECT_TRUE(slow.hub->running());
  EXPECT_EQ(slow.card->opens, 7);
}

}  // namespace
