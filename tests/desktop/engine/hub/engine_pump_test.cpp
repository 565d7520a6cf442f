// The pump turn: its order over the runtimes in play, the stall record,
// and start or stop asked for from inside a turn.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <QEvent>
#include <QObject>
#include <QRegularExpression>

#include "core/fsq/fsq_engine.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "desktop/diagnostics/thread_hold.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/support/logged_warnings.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SignalLog;
using keldrin::test::SimulatedClock;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using namespace std::chrono_literals;

struct PumpRig {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};
  std::vector<std::string> trace;
  PumpRig() {
    hub.setTurnTraceForTest([this](const char* step) { trace.emplace_back(step); });
  }
};

RadioConfig pumpConfig(RadioTechnology technology, int otherWaveforms) {
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.technology = technology;
  c.otherWaveforms = otherWaveforms;
  return c;
}

TEST(EnginePump, TurnOrderServesCompanionsBeforeThePrimary) {
  struct Case {
    const char* name;
    RadioTechnology technology;
    int other;
    bool kiss;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"AX1200 primary, both companions",
       RadioTechnology::Ax1200,
       2,
       false,
       {"supervise", "recover", "receive", "fsq-companion-tick", "hx-companion-tick", "ax-primary-tick",
        "arbitrate", "fsq-companion-transmit", "pump-hx48", "pump-ax1200", "end", "history-write",
        "channel-log-write", "ui-slots"}},
      {"HX48 primary, both companions",
       RadioTechnology::Hx48,
       2,
       false,
       {"supervise", "recover", "receive", "fsq-companion-tick", "ax-companion-tick", "hx-primary-tick",
        "arbitrate", "fsq-companion-transmit", "pump-ax1200", "pump-hx48", "end", "history-write",
        "channel-log-write", "ui-slots"}},
      {"FSQ primary, both companions",
       RadioTechnology::Fsq,
       2,
       false,
       {"supervise", "recover", "receive", "ax-companion-tick", "hx-companion-tick", "fsq-primary-tick",
        "arbitrate", "pump-ax1200", "pump-hx48", "fsq-primary-turn", "end", "history-write",
        "channel-log-write", "ui-slots"}},
      {"AX1200 primary alone",
       RadioTechnology::Ax1200,
       0,
       false,
       {"supervise", "recover", "receive", "ax-primary-tick", "arbitrate", "pump-ax1200", "end",
        "history-write", "channel-log-write", "ui-slots"}},
      // No sound card: no receive path and no arbitration.
      {"KISS primary",
       RadioTechnology::Ax1200,
       0,
       true,
       {"supervise", "recover", "pump-kiss", "end", "history-write", "channel-log-write", "ui-slots"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpRig rig;
    RadioConfig config = pumpConfig(c.technology, c.other);
    config.axSource = QStringLiteral("AB1CD-7");
    if (c.kiss) {
      config.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
      config.tcpPort = 1;
    }
    rig.hub.start(config);
    ASSERT_TRUE(rig.hub.running());
    EXPECT_EQ(rig.hub.receiveFanout() == nullptr, c.kiss);
    rig.clock.advance(20ms);
    rig.hub.pump();
    EXPECT_EQ(rig.trace, c.steps);
    rig.hub.stop();
  }
}

TEST(EnginePump, GenerationIsOddInsideATurnAndATurnWithoutRadioDoesNothing) {
  PumpRig rig;
  bool oddInside = false;
  rig.hub.setTurnTraceForTest([&](const char*) { oddInside = rig.hub.turnRunning(); });
  rig.hub.pump();  // no radio
  EXPECT_EQ(rig.hub.pumpTurnGeneration(), 0U);
  EXPECT_FALSE(oddInside);
  rig.hub.start(pumpConfig(RadioTechnology::Ax1200, 0));
  ASSERT_TRUE(rig.hub.running());
  const std::uint64_t before = rig.hub.pumpTurnGeneration();
  rig.hub.pump();
  EXPECT_TRUE(oddInside);
  EXPECT_FALSE(rig.hub.turnRunning());
  EXPECT_EQ(rig.hub.pumpTurnGeneration(), before + 2);
  rig.hub.stop();
  const std::uint64_t afterStop = rig.hub.pumpTurnGeneration();
  rig.hub.pump();  // a late timer event after a stop
  EXPECT_EQ(rig.hub.pumpTurnGeneration(), afterStop);
}

TEST(EnginePump, SixtyOneMillisecondsIsAStallAndSixtyPointNineIsNot) {
  PumpRig rig;
  rig.hub.start(pumpConfig(RadioTechnology::Ax1200, 0));
  ASSERT_TRUE(rig.hub.running());
  rig.hub.pump();  // the first turn measures no gap
  EXPECT_EQ(rig.hub.pumpStallCount(), 0U);
  struct Step {
    std::chrono::microseconds gap;
    std::uint64_t stalls;
  };
  for (const Step& s : {Step{20000us, 0}, Step{60900us, 0}, Step{61000us, 1}, Step{20000us, 1}, Step{60999us, 1},
                        Step{250000us, 2}, Step{61000us, 3}}) {
    SCOPED_TRACE(s.gap.count());
    rig.clock.advance(s.gap);
    rig.hub.pump();
    EXPECT_EQ(rig.hub.pumpStallCount(), s.stalls);
  }
  EXPECT_EQ(rig.hub.worstPumpStall().gapMs, 250);
  EXPECT_GE(rig.hub.lastTurnTiming().durationUs, 0);
}

// A listening radio's turns with nothing to do look at no store: the
// settings file is asked (its path built, the file system asked) only by
// the once-a-second refreshes, and no history row is written. Each waveform
// alone, and all three; the turns come at the timer's pace, so that the
// receivers keep up with the audio as they do in the program.
TEST(EnginePump, ATurnWithNothingToDoLooksAtNoStore) {
  struct Case {
    RadioTechnology technology;
    int others;
  };
  for (const Case c : {Case{RadioTechnology::Ax1200, 0}, Case{RadioTechnology::Hx48, 0}, Case{RadioTechnology::Fsq, 2}}) {
    SCOPED_TRACE(testing::Message() << "technology " << static_cast<int>(c.technology) << ", others " << c.others);
    PumpRig rig;
    rig.hub.start(pumpConfig(c.technology, c.others));
    ASSERT_TRUE(rig.hub.running());
    auto due = std::chrono::steady_clock::now();
    const auto turn = [&] {
      due += 20ms;
      std::this_thread::sleep_until(due);
      rig.pair.advance(20ms);
      rig.clock.advance(20ms);
      rig.hub.pump();
    };
    // The first turns settle what a start leaves to them.
    for (int i = 0; i < 30; ++i) turn();
    ASSERT_NE(rig.hub.historyDatabase(), nullptr);
    const std::uint64_t rowsBefore = rig.hub.historyDatabase()->upsertsCommitted();
    // A turn that said something had something to do (a receiver that fell
    // behind on a loaded machine says so).
    int said = 0;
    QObject::connect(&rig.hub, &EngineController::noticeOccurred, [&said] { ++said; });
    QObject::connect(&rig.hub, &EngineController::errorOccurred, [&said] { ++said; });
    int turnsThatLooked = 0;
    int quietTurns = 0;
    std::uint64_t looks = 0;
    constexpr int kTurns = 100;  // two seconds
    for (int i = 0; i < kTurns; ++i) {
      const std::uint64_t before = tandrel::desktop::settingsFileStampLooks();
      const int saidBefore = said;
      turn();
      if (said != saidBefore) continue;
      ++quietTurns;
      const std::uint64_t took = tandrel::desktop::settingsFileStampLooks() - before;
      looks += took;
      if (took > 0) ++turnsThatLooked;
    }
    ASSERT_GT(quietTurns, kTurns / 2);
    // Each second's refreshes may fall in two turns.
    EXPECT_LE(turnsThatLooked, 2 * 2) << "at most the once-a-second refreshes look, " << looks << " looks in "
                                      << quietTurns << " quiet turns";
    EXPECT_EQ(rig.hub.historyDatabase()->upsertsCommitted(), rowsBefore);
    rig.hub.stop();
  }
}

// What held the window's thread between two turns is named in the stall's
// second line: the event (its type, receiver class and name) and how long.
TEST(EnginePump, AStallNamesTheEventThatHeldTheThreadOutsideTheTurn) {
  PumpRig rig;
  rig.hub.start(pumpConfig(RadioTechnology::Ax1200, 0));
  ASSERT_TRUE(rig.hub.running());
  rig.hub.pump();
  QObject page;
  QObject input(&page);
  input.setObjectName(QStringLiteral("composeInput"));
  {
    // The compose line's Return, held 30 ms by the clock on the wall.
    tandrel::desktop::watchdog::DeliveryWatch watch(QEvent::KeyPress, "QLineEdit", &input);
    const auto end = std::chrono::steady_clock::now() + 30ms;
    while (std::chrono::steady_clock::now() < end) {
    }
  }
  const keldrin::test::LoggedWarnings warnings;
  rig.clock.advance(200ms);
  rig.hub.pump();
  const QStringList lines = warnings.taken().filter(QStringLiteral("pump stalled 200 ms"));
  ASSERT_EQ(lines.size(), 2) << warnings.taken().join('\n').toStdString();
  EXPECT_TRUE(lines[0].contains(QStringLiteral("ms outside it"))) << lines[0].toStdString();
  const QRegularExpressionMatch m =
      QRegularExpression(
          QStringLiteral("^pump stalled 200 ms: outside the turn.* the longest event, KeyPress @ "
                         "QLineEdit \"composeInput\" in QObject held it (\\d+) ms"))
          .match(lines[1]);
  ASSERT_TRUE(m.hasMatch()) << lines[1].toStdString();
  EXPECT_GE(m.captured(1).toInt(), 30);
  // The turn after it starts afresh: nothing held the thread since.
  const keldrin::test::LoggedWarnings next;
  rig.clock.advance(100ms);
  rig.hub.pump();
  const QStringList later = next.taken().filter(QStringLiteral("pump stalled 100 ms: outside the turn"));
  ASSERT_EQ(later.size(), 1) << next.taken().join('\n').toStdString();
  EXPECT_TRUE(later[0].endsWith(QStringLiteral("no event held the thread 20 ms or more")))
      << later[0].toStdString();
  rig.hub.stop();
}

TEST(EnginePump, TheFirstTurnOfALaterRunIsNoStall) {
  PumpRig rig;
  rig.hub.start(pumpConfig(RadioTechnology::Ax1200, 0));
  rig.hub.pump();
  rig.hub.stop();
  rig.clock.advance(10s);
  rig.hub.start(pumpConfig(RadioTechnology::Ax1200, 0));
  ASSERT_TRUE(rig.hub.running());
  rig.hub.pump();
  EXPECT_EQ(rig.hub.pumpStallCount(), 0U);
  rig.clock.advance(80ms);
  rig.hub.pump();
  EXPECT_EQ(rig.hub.pumpStallCount(), 1U);
}

// A slow step of the turn is named by its own section, wherever in the turn
// it ran: the time is spent inside the step, through a signal its work emits.
TEST(EnginePump, TheSlowestSectionNamesTheStepThatTookTheTime) {
  struct Case {
    const char* name;
    RadioTechnology technology;
    const char* section;
  };
  // An AX1200 companion drains its session before arbitration, a primary in
  // its own pump: both are the AX.25 drain.
  for (const Case& c : {Case{"AX1200 companion", RadioTechnology::Fsq, "ax-drain"},
                        Case{"AX1200 primary", RadioTechnology::Ax1200, "ax-drain"}}) {
    SCOPED_TRACE(c.name);
    PumpRig rig;
    RadioConfig config = pumpConfig(c.technology, 2);
    config.axSource = QStringLiteral("AB1CD-7");
    rig.hub.start(config);
    ASSERT_TRUE(rig.hub.running());
    rig.hub.pump();
    tandrel::Ax1200RadioRuntime* ax = c.technology == RadioTechnology::Ax1200 ? rig.hub.axRuntime() : rig.hub.axCompanion();
    ASSERT_NE(ax, nullptr);
    QObject context;
    QObject::connect(&rig.hub, &EngineController::noticeOccurred, &context, [&] { rig.clock.advance(70ms); });
    tandrel::RadioRuntimeFault fault;  // a receive gap is worded as a notice
    fault.reason = tandrel::AudioFaultReason::SampleIndexDiscontinuity;
    fault.message = "a notice that takes the drain 70 ms";
    ax->session().push_event(tandrel::RadioRuntimeEvent{fault});
    rig.clock.advance(20ms);
    rig.hub.pump();
    ASSERT_NE(rig.hub.lastTurnTiming().slowestSection, nullptr);
    EXPECT_STREQ(rig.hub.lastTurnTiming().slowestSection, c.section);
    EXPECT_GE(rig.hub.lastTurnTiming().slowestSectionUs, 70000);
    // The next turn comes late because of it: the stall names the drain.
    rig.clock.advance(20ms);
    rig.hub.pump();
    EXPECT_EQ(rig.hub.pumpStallCount(), 1U);
    EXPECT_STREQ(rig.hub.worstPumpStall().slowestSection, c.section);
    EXPECT_EQ(rig.hub.worstPumpStall().slowestSectionMs, 70);
    rig.hub.stop();
  }
}

// A section timed inside another counts for itself only: the enclosing one is
// named for its own time, without the inner section's.
TEST(EnginePump, AnEnclosingSectionIsNotNamedForTheWorkOfAnInnerOne) {
  struct Case {
    std::chrono::milliseconds outerOwn;
    std::chrono::milliseconds inner;
    const char* named;
    std::int64_t namedUs;
  };
  for (const Case& c : {Case{5ms, 30ms, "inner", 30000}, Case{40ms, 30ms, "outer", 40000}}) {
    SCOPED_TRACE(c.named);
    PumpRig rig;
    rig.hub.start(pumpConfig(RadioTechnology::Ax1200, 0));
    ASSERT_TRUE(rig.hub.running());
    rig.hub.setTurnTraceForTest([&](const char* step) {
      if (std::string(step) != "end") return;
      EngineController::SectionTimer outer(rig.hub, "outer");
      rig.clock.advance(c.outerOwn / 2);
      {
        EngineController::SectionTimer inner(rig.hub, "inner");
        rig.clock.advance(c.inner);
      }
      rig.clock.advance(c.outerOwn - c.outerOwn / 2);
    });
    rig.hub.pump();
    ASSERT_NE(rig.hub.lastTurnTiming().slowestSection, nullptr);
    EXPECT_STREQ(rig.hub.lastTurnTiming().slowestSection, c.named);
    EXPECT_EQ(rig.hub.lastTurnTiming().slowestSectionUs, c.namedUs);
    EXPECT_EQ(rig.hub.lastTurnTiming().durationUs, (c.outerOwn + c.inner).count() * 1000);
    rig.hub.setTurnTraceForTest({});
    rig.hub.stop();
  }
}

TEST(EnginePump, StartsArePermittedOnlyToARadioThatMayTransmit) {
  for (bool receiveOnly : {false, true}) {
    SCOPED_TRACE(receiveOnly);
    PumpRig rig;
    RadioConfig c = pumpConfig(RadioTechnology::Fsq, 0);
    if (receiveOnly) c.outputDevice = -2;
    rig.hub.start(c);
    ASSERT_TRUE(rig.hub.running());
    ASSERT_EQ(rig.hub.isReceiveOnly(), receiveOnly);
    // Queued traffic, so that the arbiter lets FSQ start once nothing bars it.
    tandrel::SendRequest chat;
    chat.destination = "allcall";
    chat.text = "hello";
    ASSERT_FALSE(rig.hub.engine()->send(chat).empty());
    bool barredInTurn = false;
    rig.hub.setTurnTraceForTest([&](const char* step) {
      if (std::string(step) == "fsq-primary-tick") {
        barredInTurn = !rig.hub.engine()->session().transmit_start_permitted();
      }
    });
    rig.hub.pump();
    EXPECT_TRUE(barredInTurn);  // every start is barred until arbitration
    EXPECT_EQ(rig.hub.engine()->session().transmit_start_permitted(), !receiveOnly);
  }
}

// A page slot that stops the radio while the turn still holds the runtimes:
// the stop waits for the turn's end (run under AddressSanitizer).
TEST(EnginePump, StopOrStartAskedForInsideATurnRunsAtItsEnd) {
  PumpRig rig;
  SignalLog log(rig.hub);
  rig.hub.start(pumpConfig(RadioTechnology::Ax1200, 2));
  ASSERT_TRUE(rig.hub.running());
  bool runningAfterStopCall = false;
  rig.hub.setTurnTraceForTest([&](const char* step) {
    if (std::string(step) == "hx-companion-tick") {
      rig.hub.stop();  // the primary's tick and pumps follow in this turn
      runningAfterStopCall = rig.hub.running();
    }
  });
  rig.hub.pump();
  EXPECT_TRUE(runningAfterStopCall);
  EXPECT_FALSE(rig.hub.running());
  EXPECT_EQ(log.count("stopped"), 1);

  // From a slot of the turn's batched snapshot: stop, then start again.
  rig.hub.start(pumpConfig(RadioTechnology::Ax1200, 2));
  ASSERT_TRUE(rig.hub.running());
  int slotRuns = 0;
  QObject context;
  QObject::connect(&rig.hub, &EngineController::snapshotUpdated, &context, [&] {
    if (!rig.hub.turnRunning() || slotRuns++ > 0) return;
    rig.hub.stop();
    rig.hub.start(pumpConfig(RadioTechnology::Hx48, 0));
    runningAfterStopCall = rig.hub.primaryKind() == 2;
  });
  rig.hub.setTurnTraceForTest([&](const char* step) {
    if (std::string(step) == "end") rig.hub.notifySnapshot();
  });
  const int stopsBefore = log.count("stopped");
  rig.hub.pump();
  EXPECT_EQ(slotRuns, 1);
  EXPECT_TRUE(runningAfterStopCall);
  EXPECT_EQ(log.count("stopped"), stopsBefore + 1);
  EXPECT_EQ(rig.hub.primaryKind(), 4);
  rig.hub.setTurnTraceForTest({});
  rig.hub.stop();
}

}  // namespace
