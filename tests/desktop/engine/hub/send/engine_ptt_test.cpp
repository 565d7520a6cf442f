// Keying and supervision of the transmitter with a fake line, the loopback
// sound card and the simulated clock: the ceiling, the FSQ airtime checks,
// the idle key, the output stall, the fault latch and its recovery
// spacing, the retry bound, Stop TX and the owed release across runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/hx48_radio_runtime.h"
#include "core/rig/ptt_controller.h"
#include "desktop/rig/ptt_safety_timer.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace std::chrono_literals;
using keldrin::test::EngineScratch;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SignalLog;
using keldrin::test::SimulatedClock;
using tandrel::UnkeyReason;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// A line the test can make fail, with every call recorded.
struct TestLine {
  bool keyWorks = true;
  bool keyed = false;
  bool unknown = false;
  std::vector<UnkeyReason> unkeys;
  std::vector<std::chrono::steady_clock::time_point> recoveries;
  std::function<void(UnkeyReason)> onUnkey;
  std::function<std::chrono::steady_clock::time_point()> clock;
  int keys = 0;
};

class TestPtt final : public tandrel::PttController {
 public:
  explicit TestPtt(std::shared_ptr<TestLine> line) : line_(std::move(line)) {}
  bool key() override {
    ++line_->keys;
    if (!line_->keyWorks) return false;
    line_->keyed = true;
    return true;
  }
  bool unkey(UnkeyReason reason) override {
    if (line_->onUnkey) line_->onUnkey(reason);
    line_->unkeys.push_back(reason);
    line_->keyed = false;
    return true;
  }
  bool recover() override {
    line_->recoveries.push_back(line_->clock());
    return unkey(UnkeyReason::watchdog_or_fault);
  }
  bool keyed() const override { return line_->keyed; }
  bool line_state_unknown() const override { return line_->unknown; }
  void operator_confirm_released() override { line_->unknown = false; }
  std::string describe() const override { return "test line"; }
  std::string last_error() const override { return line_->keyWorks ? "" : "the line would not key"; }

 private:
  std::shared_ptr<TestLine> line_;
};

struct PttHub {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<TestLine> line = std::make_shared<TestLine>();
  std::unique_ptr<EngineController> hub;
  std::vector<QString> aborted;
  std::unique_ptr<SignalLog> log;

  explicit PttHub(std::function<void(tandrel::desktop::EngineSeams&)> adjust = {}) {
    line->clock = [this] { return clock.now(); };
    auto seams = keldrin::test::loopbackSeams(pair, 0, clock, nullptr);
    seams.ptt = [l = line](const RadioConfig&, std::shared_ptr<tandrel::RigPttChannel>) {
      return std::make_unique<TestPtt>(l);
    };
    if (adjust) adjust(seams);
    hub = std::make_unique<EngineController>(seams);
    log = std::make_unique<SignalLog>(*hub);
    QObject::connect(hub.get(), &EngineController::transmitAborted, hub.get(),
                     [this](const QString& text) { aborted.push_back(text); });
  }
  void start(RadioConfig c = keldrin::test::fsqConfig()) {
    hub->start(c);
    ASSERT_TRUE(hub->running());
  }
  // One pump turn after `d`, in which the card plays `played` of audio (a
  // card whose clock runs slow plays less than the time that passed).
  void turn(std::chrono::milliseconds d = 20ms, std::optional<std::chrono::milliseconds> played = std::nullopt) {
    clock.advance(d);
    pair.advance(played.value_or(d));
    hub->pump();
    // The FSQ receive workers run in real time: the simulated clock moves on
    // once they have done what they were fed.
    if (tandrel::FsqEngine* fsq = hub->engine()) fsq->settle_receive();
    if (tandrel::FsqEngine* fsq = hub->fsqCompanion()) fsq->settle_receive();
  }
  int count(const QString& text) const { return static_cast<int>(std::count(aborted.begin(), aborted.end(), text)); }
  int countStarting(const QString& start) const {
    return static_cast<int>(
        std::count_if(aborted.begin(), aborted.end(), [&](const QString& t) { return t.startsWith(start); }));
  }
  bool sawStart(const QString& start) const {
    return std::any_of(aborted.begin(), aborted.end(), [&](const QString& t) { return t.startsWith(start); });
  }
};

const QString kStopped = QStringLiteral("Transmission stopped.");
const QString kUnknown = QStringLiteral("PTT state unknown");
const QString kCeiling =
    QStringLiteral("PTT watchdog: the radio was keyed for over two minutes, the transmit ceiling. The line has been "
                   "released.");

// An FSQ message queued and started by the pump: the line is keyed and the
// transmission's audio is at the card.
void startFsqSend(PttHub& h, const std::string& text) {
  tandrel::SendRequest chat;
  chat.destination = "allcall";
  chat.text = text;
  ASSERT_FALSE(h.hub->engine()->send(chat).empty());
  for (int i = 0; i < 1000 && !h.hub->pttKeyed(); ++i) h.turn();
  ASSERT_TRUE(h.hub->pttKeyed()) << "the FSQ transmission never started";
  ASSERT_GT(h.hub->streamForTest()->unplayed_output_samples(), 0u);
}

TEST(EnginePtt, KeyingAnAlreadyKeyedLineChangesNothing) {
  PttHub h;
  h.start();
  EXPECT_FALSE(h.hub->keyPtt(h.clock.now()));
  const auto keyedAt = h.hub->pttKeyedTime();
  h.clock.advance(5ms);
  EXPECT_FALSE(h.hub->keyPtt(h.clock.now()));
  EXPECT_EQ(h.line->keys, 1);
  EXPECT_EQ(h.hub->pttKeyedTime(), keyedAt);
}

TEST(EnginePtt, ReceiveOnlyRefusalIsShownOnce) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.outputDevice = -2;
  h.start(c);
  ASSERT_TRUE(h.hub->isReceiveOnly());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.hub->keyPtt(h.clock.now()));
  ASSERT_EQ(h.aborted.size(), 1u);
  EXPECT_TRUE(h.aborted[0].startsWith(QStringLiteral("This radio is set to receive only")));
  EXPECT_EQ(h.line->keys, 0);
}

TEST(EnginePtt, AnIdleKeyIsReleasedAfterTheLeadAndAGrace) {
  for (const int lead : {100, 400}) {
    SCOPED_TRACE(lead);
    PttHub h;
    RadioConfig c = keldrin::test::fsqConfig();
    c.pttLeadMs = lead;
    h.start(c);
    h.hub->keyPtt(h.clock.now());
    const auto keyedAt = h.clock.now();
    while (h.clock.now() - keyedAt < std::chrono::milliseconds(lead + 740)) h.turn(10ms);
    EXPECT_TRUE(h.line->keyed);
    h.turn(20ms);  // past lead + 750 ms
    EXPECT_FALSE(h.line->keyed);
    ASSERT_FALSE(h.line->unkeys.empty());
    EXPECT_EQ(h.line->unkeys.back(), UnkeyReason::watchdog_or_fault);
    EXPECT_TRUE(h.aborted.empty());  // quietly
  }
}

TEST(EnginePtt, TheCeilingReleasesEvenMidSend) {
  PttHub h;
  h.start();
  // About 100 s on the air: it fits the ceiling with lead and tail, and its
  // own airtime check would only fire after the ceiling.
  std::string text;
  while (text.size() < 230) text += "a long message still on the air ";
  startFsqSend(h, text);
  for (int i = 0; i < 100 && !h.hub->engine()->tx_rendered_duration(); ++i) h.turn();
  const auto rendered = h.hub->engine()->tx_rendered_duration();
  ASSERT_TRUE(rendered.has_value());
  ASSERT_GT(*rendered, 90s);
  ASSERT_LT(*rendered, 115s);
  // The card plays at half speed: the transmission outlasts its own length.
  const auto keyedAt = h.hub->pttKeyedTime();
  while (h.clock.now() - keyedAt < 119900ms && h.aborted.empty()) h.turn(100ms, 50ms);
  EXPECT_TRUE(h.line->keyed);
  EXPECT_TRUE(h.hub->engine()->transmitting());
  EXPECT_GE(h.hub->engine()->session().tx_phase(), 2);  // the engine still sends
  EXPECT_TRUE(h.aborted.empty()) << h.aborted.front().toStdString();
  h.turn(200ms, 100ms);
  EXPECT_FALSE(h.line->keyed);
  EXPECT_EQ(h.count(kCeiling), 1);
  EXPECT_EQ(h.countStarting(kStopped), 1);  // with the queued audio it dropped
  ASSERT_GE(h.line->unkeys.size(), 2u);
  EXPECT_EQ(h.line->unkeys[0], UnkeyReason::watchdog_or_fault);  // released before the stop
}

TEST(EnginePtt, AnFsqTransmissionOverTheCeilingIsCutAtItsStart) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.fsqMode = tandrel::FsqMode::fsq2;
  h.start(c);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "this is far too long for one transmission at two baud ";
  tandrel::SendRequest chat;
  chat.destination = "allcall";
  chat.text = text;
  if (h.hub->engine()->send(chat).empty()) GTEST_SKIP() << "the FSQ session refuses it before air";
  // The pump plays its audio while the engine renders it; the check comes as
  // soon as its length is known, which also ends it.
  for (int i = 0; i < 2000 && !h.hub->engine()->tx_rendered_duration() && h.aborted.empty(); ++i) h.turn();
  h.turn();
  EXPECT_LT(h.pair.played(0), 60u * 48000u);  // cut near its start, long before the two-minute ceiling
  EXPECT_FALSE(h.line->keyed);
  EXPECT_TRUE(h.sawStart(QStringLiteral("A transmission of "))) << (h.aborted.empty() ? "" : h.aborted[0].toStdString());
  EXPECT_TRUE(std::any_of(h.aborted.begin(), h.aborted.end(), [](const QString& t) {
    return t.contains(QStringLiteral("longer than the 120 s transmit ceiling"));
  }));
}

TEST(EnginePtt, AnOutputStallStopsTheTransmissionAfter1500Ms) {
  PttHub h;
  h.start();
  // Long enough that the engine still sends when the stall is seen.
  startFsqSend(h, "the card stops taking audio in the middle of this message");
  // The card takes no audio: its output callbacks stop while the pump goes on.
  h.pair.stall_output(0, true);
  const auto stalledAt = h.clock.now();
  const QString stall = QStringLiteral(
      "The sound card stopped taking transmit audio while the radio was keyed. The transmission has been stopped and "
      "the line released; check the audio device.");
  while (h.clock.now() - stalledAt < 1480ms) h.turn();
  EXPECT_EQ(h.count(stall), 0);
  EXPECT_TRUE(h.line->keyed) << (h.aborted.empty() ? "" : h.aborted.front().toStdString());
  h.turn(40ms);
  EXPECT_EQ(h.count(stall), 1);
  EXPECT_FALSE(h.line->keyed);
  EXPECT_EQ(h.countStarting(kStopped), 1);
}

TEST(EnginePtt, StopTxDiscardsQueuedAudioBeforeTheUnkey) {
  PttHub h;
  h.start();
  h.hub->keyPtt(h.clock.now());
  std::vector<float> audio(24000, 0.1f);
  auto* stream = h.hub->streamForTest();
  ASSERT_EQ(stream->write_tx(audio.data(), audio.size(), stream->tx_generation()), audio.size());
  std::optional<std::uint64_t> backlogAtUnkey;
  h.line->onUnkey = [&](UnkeyReason) {
    if (!backlogAtUnkey) backlogAtUnkey = stream->tx_backlog();
  };
  h.hub->emergencyStop();
  h.line->onUnkey = nullptr;
  ASSERT_TRUE(backlogAtUnkey.has_value());
  EXPECT_EQ(*backlogAtUnkey, 0u);
  EXPECT_EQ(h.line->unkeys.front(), UnkeyReason::transmitters_stopped);
  ASSERT_FALSE(h.aborted.empty());
  EXPECT_EQ(h.aborted.back(), QStringLiteral("Transmission stopped. 500 ms of queued audio discarded."));
  EXPECT_TRUE(h.hub->transmittersHeld());
}

TEST(EnginePtt, TheFaultLatchRetriesAfterOneTwoFourAndEightSeconds) {
  PttHub h;
  h.start();
  h.line->unknown = true;
  h.turn();
  const auto latchedAt = h.clock.now();
  EXPECT_TRUE(h.hub->pttAlarmActive());
  EXPECT_TRUE(h.sawStart(QStringLiteral("PTT state unknown: the release was not confirmed. Transmitting has been "
                                        "stopped")));
  while (h.clock.now() - latchedAt < 24s) h.turn(100ms);
  std::vector<long long> gaps;
  auto previous = latchedAt;
  for (const auto at : h.line->recoveries) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - previous).count());
    previous = at;
  }
  // The first try a second after latching, then doubling up to eight.
  ASSERT_GE(gaps.size(), 5u);
  const long long expected[] = {1000, 2000, 4000, 8000, 8000};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(gaps[i], expected[i], 100) << i;
  // Keying stays refused while the alarm stands.
  const int keysBefore = h.line->keys;
  h.hub->keyPtt(h.clock.now());
  EXPECT_EQ(h.line->keys, keysBefore);
  EXPECT_TRUE(h.sawStart(QStringLiteral("Cannot transmit: the PTT line's state is unknown")));
  // The line reads down again: cleared with its notice.
  h.line->unknown = false;
  h.turn();
  EXPECT_FALSE(h.hub->pttAlarmActive());
  ASSERT_FALSE(h.log->notices.empty());
  EXPECT_EQ(h.log->notices.back(),
            QStringLiteral("PTT released: the line is confirmed down again, and transmitting is allowed."));
}

TEST(EnginePtt, TheOperatorClearsTheAlarmOnlyWhileItStands) {
  PttHub h;
  h.start();
  h.hub->confirmPttReleasedByOperator();
  EXPECT_TRUE(h.log->notices.empty());
  h.line->unknown = true;
  h.turn();
  ASSERT_TRUE(h.hub->pttAlarmActive());
  h.hub->confirmPttReleasedByOperator();
  EXPECT_FALSE(h.hub->pttAlarmActive());
  ASSERT_EQ(h.log->notices.size(), 1u);
  EXPECT_EQ(h.log->notices[0],
            QStringLiteral("PTT alarm cleared: you confirmed the radio is receiving. Keldrin did not confirm this "
                           "itself, and transmitting is allowed again."));
  h.hub->keyPtt(h.clock.now());
  EXPECT_TRUE(h.line->keyed);
}

TEST(EnginePtt, KeptWorkIsGivenUpAtTheThirdCountedFault) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.technology = RadioTechnology::Hx48;
  h.start(c);
  tandrel::ZvkChatCommand chat;
  chat.destination = "w2xyz";
  chat.text = "checked chat";
  chat.verified = true;
  h.hub->primaryServiceSession()->submit(chat);
  ASSERT_TRUE(h.hub->keptTransmitWork());
  h.line->keyWorks = false;
  const QString gaveUp = QStringLiteral(
      "The transmitter failed 3 time(s) without getting a transmission out. Outgoing files and checked chats waiting "
      "for it have been ended; check the radio's PTT and the sound card, then send them again.");
  // Faults inside a hold-off are not counted: 3 s after the first, then 6 s.
  // Counted at 0 s and 3 s; ignored at 1 s and 8 s.
  for (const auto wait : {0s, 1s, 2s, 5s}) {
    h.clock.advance(wait);
    h.hub->keyPtt(h.clock.now());
    EXPECT_EQ(h.count(gaveUp), 0) << wait.count();
    EXPECT_TRUE(h.hub->keptTransmitWork()) << wait.count();
  }
  h.clock.advance(1s);  // 9 s after the first fault: the third counted one
  h.hub->keyPtt(h.clock.now());
  EXPECT_EQ(h.count(gaveUp), 1);
  EXPECT_FALSE(h.hub->keptTransmitWork());
}

// --- Owed release across runs ---

struct SerialLine {
  bool works = true;
  bool opens = true;
};

PttHub serialHub(std::shared_ptr<SerialLine> state) {
  return PttHub([state](tandrel::desktop::EngineSeams& seams) {
    seams.ptt = [state](const RadioConfig&, std::shared_ptr<tandrel::RigPttChannel>)
        -> std::unique_ptr<tandrel::PttController> {
      tandrel::SerialPttController::Options o;
      o.port_name = "ttyS9";  // never opened: the line driver stands for it
      o.use_rts = true;
      if (!state->opens) {
        o.port_name = "/nonexistent/keldrin-tty";
        return std::make_unique<tandrel::SerialPttController>(o);
      }
      return std::make_unique<tandrel::SerialPttController>(o, [state](bool) { return state->works; });
    };
  });
}

RadioConfig serialConfig(const QString& port) {
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttMode = 1;
  c.pttPort = port;
  return c;
}

TEST(EngineOwedRelease, SettledByTheNextStartOrGivenUp) {
  const QString error =
      QStringLiteral("The previous radio session ended without confirming that the transmitter was released, and %1, "
                     "so Keldrin cannot confirm it now. Check that the radio is receiving.");
  struct Case {
    const char* name;
    RadioConfig next;
    bool opens;
    int owedAfter;
    QString reason;  // empty: no error
  } cases[] = {
      {"same port in other case, opens", serialConfig(QStringLiteral(" ttys9 ")), true, 0, {}},
      {"same port, fails to open", serialConfig(QStringLiteral("ttyS9")), false, 1, {}},
      {"another port", serialConfig(QStringLiteral("ttyS8")), true, 0, QStringLiteral("the PTT port has changed since")},
      {"VOX", keldrin::test::fsqConfig(), true, 0, QStringLiteral("the PTT setting has changed since")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<SerialLine>();
    PttHub h = serialHub(state);
    h.start(serialConfig(QStringLiteral("ttyS9")));
    h.hub->keyPtt(h.clock.now());
    state->works = false;  // the release cannot be driven
    h.hub->emergencyStop();
    h.turn();  // the line's state is unknown: the alarm stands
    ASSERT_EQ(h.countStarting(kUnknown), 1);
    h.hub->stop();
    ASSERT_EQ(h.hub->owedRelease(), 1);
    EXPECT_EQ(h.hub->owedReleaseLineIdentity(), QStringLiteral("serial:TTYS9"));
    EXPECT_TRUE(h.hub->pttKeyed());  // an owed release reads as keyed
    state->works = true;
    state->opens = c.opens;
    h.log->errors.clear();
    h.start(c.next);
    EXPECT_EQ(h.hub->owedRelease(), c.owedAfter);
    const auto owedErrors = std::count_if(h.log->errors.begin(), h.log->errors.end(), [](const QString& t) {
      return t.startsWith(QStringLiteral("The previous radio session"));
    });
    if (c.reason.isEmpty()) {
      EXPECT_EQ(owedErrors, 0);
    } else {
      EXPECT_EQ(owedErrors, 1);
      EXPECT_NE(std::find(h.log->errors.begin(), h.log->errors.end(), error.arg(c.reason)), h.log->errors.end());
    }
    for (int i = 0; i < 5; ++i) h.turn(100ms);
    // A latch that stood at the end of the run is kept into a run that still
    // owes the release, so the alarm is not raised a second time.
    EXPECT_EQ(h.countStarting(kUnknown), 1);
    EXPECT_EQ(h.hub->pttAlarmActive(), c.owedAfter != 0);
    if (c.owedAfter != 0) {
      // Keying stays refused while the release is owed.
      EXPECT_TRUE(h.hub->pttKeyed());
    }
    h.hub->stop();
  }
}

TEST(EngineOwedRelease, ACatReleaseOwedToAnotherRigIsGivenUp) {
  PttHub h([](tandrel::desktop::EngineSeams& seams) { seams.ptt = tandrel::desktop::makeConfiguredPtt; });
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttMode = 2;
  c.rigBackend = tandrel::desktop::RigBackend::rigctld;
  c.rigPort = 1;  // nothing answers there
  h.start(c);
  ASSERT_NE(h.hub->rig(), nullptr);
  h.hub->rig()->pttChannel()->seed_owed_release(h.clock.now());  // a release the rig never confirmed
  h.hub->stop();
  ASSERT_EQ(h.hub->owedRelease(), 2);
  EXPECT_EQ(h.hub->owedReleaseLineIdentity(), QStringLiteral("cat:2:127.0.0.1:1"));
  RadioConfig other = c;
  other.rigHost = QStringLiteral("192.0.2.1");
  h.log->errors.clear();
  h.start(other);
  EXPECT_EQ(h.hub->owedRelease(), 0);
  EXPECT_TRUE(std::any_of(h.log->errors.begin(), h.log->errors.end(), [](const QString& t) {
    return t.contains(QStringLiteral("and rig control now points at a different radio, so Keldrin"));
  }));
  h.hub->stop();
}

TEST(EngineOwedRelease, DerivedTailAndTheDrainPlan) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttTailMs = 6000;
  h.start(c);
  EXPECT_EQ(h.hub->derivedPttTail(), 5000);
  h.hub->stop();
  c.pttTailMs = 250;
  h.start(c);
  ASSERT_EQ(h.hub->derivedPttTail(), 250);  // the loopback card has no output latency
  h.hub->keyPtt(h.clock.now());
  const auto t0 = h.clock.now();
  h.hub->notePttDrain(t0, true, 9600, 48000);
  ASSERT_TRUE(h.hub->plannedPttReleaseTime().has_value());
  EXPECT_EQ(*h.hub->plannedPttReleaseTime() - t0, 450ms);
  h.hub->notePttDrain(t0 + 200ms, true, 0, 48000);
  const auto final = h.hub->plannedPttReleaseTime();
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(*final - t0, 450ms);
  h.hub->notePttDrain(t0 + 300ms, true, 0, 48000);  // frozen at a settled plan
  EXPECT_EQ(h.hub->plannedPttReleaseTime(), final);
  h.hub->notePttDrain(t0 + 400ms, false, 0, 48000);
  EXPECT_FALSE(h.hub->plannedPttReleaseTime().has_value());
}

// The safety timer's watchdog keeps time on the hub's clock: a pump that
// stops for the limit by that clock trips it (real time hardly passes), and
// a drain release is stamped with that clock.
template <typename Pred>
bool enginePttWithin(std::chrono::milliseconds realTime, Pred done) {
  const auto end = std::chrono::steady_clock::now() + realTime;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(EnginePtt, TheSafetyTimerTripsWhenTheHubsClockPassesTheLimit) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttLeadMs = 5000;
  h.start(c);
  const auto* stream = h.hub->stream();
  ASSERT_NE(stream, nullptr);
  const auto limit = tandrel::desktop::ptt_safety_limit(stream->tx_capacity(), stream->sample_rate_hz(),
                                                        stream->output_latency_seconds());
  h.hub->keyPtt(h.clock.now());
  h.turn();  // the last heartbeat
  h.clock.advance(limit - 1ms);
  std::this_thread::sleep_for(800ms);  // the watchdog looks at least every 500 ms
  EXPECT_TRUE(h.hub->pttKeyed());
  h.clock.advance(1ms);
  ASSERT_TRUE(enginePttWithin(2000ms, [&] { return !h.hub->pttKeyed(); }));
  EXPECT_EQ(h.line->unkeys, std::vector<UnkeyReason>{UnkeyReason::watchdog_or_fault});
  h.turn();
  EXPECT_EQ(h.countStarting(QStringLiteral("PTT safety timer: Keldrin could not run the radio for more than %1 s")
                                .arg(QString::number(static_cast<double>(limit.count()) / 1000.0, 'f', 1))),
            1);
}

TEST(EnginePtt, TheSafetyTimersDrainReleaseIsOnTheHubsClock) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttLeadMs = 5000;
  c.pttTailMs = 250;
  h.start(c);
  h.hub->keyPtt(h.clock.now());
  const auto t0 = h.clock.now();
  h.hub->notePttDrain(t0, true, 9600, 48000);  // audio to t0 + 200 ms, tail to t0 + 450 ms
  ASSERT_EQ(h.hub->plannedPttReleaseTime(), std::optional(t0 + 450ms));
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(h.hub->pttDrainReleasedAt().has_value()) << "the hub's clock has not moved";
  h.clock.advance(550ms);
  ASSERT_TRUE(enginePttWithin(2000ms, [&] { return h.hub->pttDrainReleasedAt().has_value(); }));
  EXPECT_EQ(h.hub->pttDrainReleasedAt(), std::optional(t0 + 550ms));
  EXPECT_EQ(h.line->unkeys, std::vector<UnkeyReason>{UnkeyReason::normal_end});
  EXPECT_TRUE(h.hub->pttKeyed()) << "until the pump catches up";
}

// --- Transmit audio display, level and gain ---

TEST(EngineTransmitAudio, PlayedAudioIsRevealedAndMeasured) {
  PttHub h;
  h.start();
  auto* stream = h.hub->streamForTest();
  // All of a long block at once: the display keeps the newest 8192.
  std::vector<float> ramp(10000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 20000.0f;
  h.hub->queueTransmitDisplay(ramp.data(), ramp.size());
  h.hub->revealPlayedTransmitAudio();
  bool transmitting = true;
  std::vector<float> shown;
  h.hub->displayAudio(8192, shown, transmitting);
  ASSERT_EQ(shown.size(), 8192u);
  EXPECT_EQ(shown.front(), ramp[10000 - 8192]);
  EXPECT_FALSE(transmitting);
  // Audio still in the sound card is not shown until it has played.
  h.hub->resetTransmitDisplay();
  std::vector<float> tone(4800, 0.25f);
  ASSERT_EQ(stream->write_tx(tone.data(), tone.size(), stream->tx_generation()), tone.size());
  h.hub->queueTransmitDisplay(tone.data(), tone.size());
  h.hub->revealPlayedTransmitAudio();
  h.hub->displayAudio(8192, shown, transmitting);
  EXPECT_EQ(shown.back(), ramp.back());
  h.pair.advance(75ms);  // 3600 samples played, 1200 left
  ASSERT_EQ(stream->unplayed_output_samples(), 1200u);
  h.hub->revealPlayedTransmitAudio();
  h.hub->displayAudio(8192, shown, transmitting);
  EXPECT_EQ(std::count(shown.end() - 3600, shown.end(), 0.25f), 3600);
  EXPECT_NE(shown[shown.size() - 3601], 0.25f);
  EXPECT_NEAR(h.hub->measureTxLevel(tone.data(), 10), 20.0 * std::log10(0.25), 1e-9);

  const float loud[] = {0.1f, -0.9995f, 0.3f};
  EXPECT_FALSE(h.hub->txClippingSeen());
  EXPECT_NEAR(h.hub->measureTxLevel(loud, 3), -0.004, 0.001);
  EXPECT_TRUE(h.hub->txClippingSeen());
  const float silence[] = {0.0f, 0.0f};
  EXPECT_EQ(h.hub->measureTxLevel(silence, 2), -120.0);
  EXPECT_EQ(h.hub->measureTxLevel(nullptr, 0), -120.0);

  // The level reported while a tune is asked for is the peak of what the
  // card has played, not of what waits in it.
  h.pair.advance(25ms);
  ASSERT_EQ(stream->unplayed_output_samples(), 0u);
  ASSERT_TRUE(h.hub->startTune());
  h.hub->resetTransmitDisplay();
  std::vector<float> block(2400, 0.125f);
  block[2000] = -0.5f;
  ASSERT_EQ(stream->write_tx(block.data(), block.size(), stream->tx_generation()), block.size());
  h.hub->queueTransmitDisplay(block.data(), block.size());
  h.pair.advance(25ms);  // the first 1200 played
  h.hub->revealPlayedTransmitAudio();
  EXPECT_NEAR(h.hub->txLevelDbfs(), 20.0 * std::log10(0.125), 1e-6);
  h.pair.advance(25ms);
  h.hub->revealPlayedTransmitAudio();
  EXPECT_NEAR(h.hub->txLevelDbfs(), 20.0 * std::log10(0.5), 1e-6);
  h.hub->stopTune();
  EXPECT_EQ(h.hub->txLevelDbfs(), -120.0);
}

TEST(EngineTransmitAudio, DriveSettingsAreClampedAndApplied) {
  PttHub h;
  h.start();
  struct Case {
    int db;
    int stored;
    float gain;
  } cases[] = {{-3, 0, 1.0f}, {6, 6, 0.501f}, {60, 45, 0.0056f}};
  for (const Case& c : cases) {
    h.hub->setTxAttenuationDb(tandrel::ReceiveSource::fsq, c.db);
    EXPECT_EQ(h.hub->runningConfig().txAttenuationByWaveformDb[0], c.stored) << c.db;
    EXPECT_EQ(h.hub->runningConfig().txAttenuationDb, c.stored) << c.db;  // FSQ is the configured waveform
    EXPECT_NEAR(h.hub->txGainFor(tandrel::ReceiveSource::fsq), c.gain, 0.0005f) << c.db;
    EXPECT_NEAR(h.hub->engine()->tx_gain(), c.gain, 0.0005f) << c.db;
  }
  h.hub->setTxAttenuationDb(tandrel::ReceiveSource::hx48, 12);  // no HX48 companion runs: stored only
  EXPECT_EQ(h.hub->runningConfig().txAttenuationByWaveformDb[2], 12);
  EXPECT_EQ(h.hub->runningConfig().txAttenuationDb, 45);

  RadioConfig vox = keldrin::test::fsqConfig();
  vox.hx48TransmitAmplitude = 1.2f;
  vox.hx48VoxAudioLeadMs = 2500;
  tandrel::Hx48RadioRuntimeOptions options;
  h.hub->applyHx48TransmitOptions(vox, options);
  EXPECT_FLOAT_EQ(options.modem.hx48_tx_amplitude, 0.95f);
  EXPECT_FLOAT_EQ(options.tx_gain, 1.0f);  // the drive setting's, not the amplitude's
  EXPECT_FLOAT_EQ(h.hub->hxRuntimeOptions(vox).modem.hx48_tx_amplitude, 0.95f);
  EXPECT_EQ(options.audio_lead_ms, 2000u);
  EXPECT_EQ(options.ptt_lead, 0ms);
  RadioConfig keyed = vox;
  keyed.pttMode = 1;
  keyed.pttLeadMs = 300;
  h.hub->applyHx48TransmitOptions(keyed, options);
  EXPECT_EQ(options.audio_lead_ms, 0u);
  EXPECT_EQ(options.ptt_lead, 300ms);
  EXPECT_EQ(EngineController::hx48VoxAudioLead(keyed), 0);
}

// --- Tune and transmit test ---

TEST(EngineTune, TheCarrierWaitsTheLeadFromTheKeyAndEnds) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttLeadMs = 300;
  h.start(c);
  std::vector<bool> tuning;
  QObject::connect(h.hub.get(), &EngineController::tuningChanged, h.hub.get(), [&](bool on) { tuning.push_back(on); });
  ASSERT_TRUE(h.hub->startTune());
  EXPECT_TRUE(h.line->keyed);
  EXPECT_TRUE(h.hub->tuneWaiting());
  EXPECT_FALSE(h.hub->startTune());  // already asked for
  h.turn(200ms);
  h.hub->serviceTune(h.clock.now());
  EXPECT_FALSE(h.hub->tuning());
  // The line dropped during the lead: keyed again, and the lead starts over.
  h.line->keyed = false;
  h.turn(120ms);
  h.hub->serviceTune(h.clock.now());
  EXPECT_TRUE(h.line->keyed);
  EXPECT_EQ(h.hub->tuneRequestTime(), h.clock.now());
  h.turn(280ms);
  h.hub->serviceTune(h.clock.now());
  EXPECT_FALSE(h.hub->tuning());
  h.turn(40ms);
  h.hub->serviceTune(h.clock.now());
  ASSERT_TRUE(h.hub->tuning());
  EXPECT_EQ(tuning, std::vector<bool>{true});
  // The carrier is no idle key.
  for (int i = 0; i < 20; ++i) h.turn(100ms);
  EXPECT_TRUE(h.line->keyed);
  h.hub->stopTune();
  EXPECT_FALSE(h.line->keyed);
  EXPECT_FALSE(h.hub->tuning());
  EXPECT_EQ(tuning, (std::vector<bool>{true, false}));
}

TEST(EngineTune, StoppedWhileWaitingForTheLeadAndRefusedOffFsq) {
  PttHub h;
  h.start();
  std::vector<bool> tuning;
  QObject::connect(h.hub.get(), &EngineController::tuningChanged, h.hub.get(), [&](bool on) { tuning.push_back(on); });
  ASSERT_TRUE(h.hub->startTune());
  h.hub->stopTune();
  EXPECT_FALSE(h.line->keyed);
  EXPECT_EQ(tuning, std::vector<bool>{false});
  h.hub->stop();
  RadioConfig hx = keldrin::test::fsqConfig();
  hx.technology = RadioTechnology::Hx48;
  h.start(hx);
  h.aborted.clear();
  EXPECT_FALSE(h.hub->startTune());
  EXPECT_TRUE(h.aborted.empty());
  EXPECT_FALSE(h.line->keyed);
}

TEST(EngineTransmitTest, APttTestOnASerialLineKeysReleasesAndReports) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttMode = 1;
  c.pttPort = QStringLiteral("ttyS9");
  h.start(c);
  int changes = 0;
  QObject::connect(h.hub.get(), &EngineController::transmitTestChanged, h.hub.get(), [&] { ++changes; });
  EXPECT_TRUE(h.hub->transmitStartsPermitted(h.clock.now()));
  h.hub->startTransmitTest(tandrel::desktop::TransmitTestKind::ptt);
  ASSERT_TRUE(h.hub->transmitTestActive());
  EXPECT_TRUE(h.line->keyed);
  // A running test bars every start, whatever the line reads.
  h.line->keyed = false;
  EXPECT_FALSE(h.hub->transmitStartsPermitted(h.clock.now()));
  h.line->keyed = true;
  const auto keyedAt = h.clock.now();
  while (h.clock.now() - keyedAt < 1480ms) h.turn();
  EXPECT_TRUE(h.line->keyed);  // no idle-key release during a test
  for (int i = 0; i < 10 && h.hub->transmitTestActive(); ++i) h.turn();
  EXPECT_FALSE(h.hub->transmitTestActive());
  EXPECT_FALSE(h.line->keyed);
  EXPECT_TRUE(h.hub->transmitStartsPermitted(h.clock.now())) << "starts are free again";
  using tandrel::desktop::TransmitTestKeying;
  using tandrel::desktop::TransmitTestOutcome;
  EXPECT_EQ(h.hub->transmitTestText(),
            tandrel::desktop::transmit_test_result_text(tandrel::desktop::TransmitTestKind::ptt,
                                                        TransmitTestKeying::serial,
                                                        TransmitTestOutcome::released_unconfirmed, QString()));
  EXPECT_EQ(changes, 2);
}

TEST(EngineTransmitTest, ADeviationTestOnFsqIsRefusedAndStopTxEndsARunningTestOnce) {
  PttHub h;
  h.start();
  h.hub->startTransmitTest(tandrel::desktop::TransmitTestKind::deviation);
  EXPECT_FALSE(h.hub->transmitTestActive());
  EXPECT_EQ(h.line->keys, 0);
  EXPECT_EQ(h.hub->transmitTestText(), QStringLiteral("The deviation test is for AX1200 and HX48. FSQ uses Tune."));
  int changes = 0;
  QObject::connect(h.hub.get(), &EngineController::transmitTestChanged, h.hub.get(), [&] { ++changes; });
  h.hub->startTransmitTest(tandrel::desktop::TransmitTestKind::ptt);
  ASSERT_TRUE(h.hub->transmitTestActive());
  h.hub->emergencyStop();
  EXPECT_FALSE(h.hub->transmitTestActive());
  EXPECT_FALSE(h.line->keyed);
  EXPECT_EQ(h.hub->transmitTestText(),
            tandrel::desktop::transmit_test_result_text(tandrel::desktop::TransmitTestKind::ptt,
                                                        tandrel::desktop::TransmitTestKeying::vox,
                                                        tandrel::desktop::TransmitTestOutcome::stopped, QString()));
  h.turn();
  h.hub->emergencyStop();
  EXPECT_EQ(changes, 2);  // started, then finished once
}

TEST(EngineTransmitArbitration, ACompanionReplyKeptWaitingIsNotedOnce) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  c.technology = RadioTechnology::Hx48;
  h.start(c);
  tandrel::desktop::MultiBearerTxInput in;
  in.primary = tandrel::ReceiveSource::hx48;
  in.bearers[0].wantsToTransmit = true;
  tandrel::desktop::MultiBearerTxDecision decision;
  decision.receiverBusy[2] = true;
  const auto t0 = h.clock.now();
  const auto note = [&](std::chrono::seconds at) {
    return h.hub->companionTxWaitNote(tandrel::ReceiveSource::fsq, in, decision, true, t0 + at);
  };
  EXPECT_FALSE(note(0s));
  EXPECT_FALSE(note(29s));
  const auto written = note(31s);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->text,
            QStringLiteral("Not sent yet on FSQ: a reply has waited 31 s — the HX48 receiver hears the channel busy."));
  ASSERT_TRUE(written->localNote.has_value());
  EXPECT_EQ(written->localNote->request, QStringLiteral("FSQ reply"));
  EXPECT_EQ(written->localNote->outcome, QStringLiteral("waiting: the HX48 receiver hears the channel busy"));
  EXPECT_FALSE(note(40s));  // once per wait
  in.bearers[0].wantsToTransmit = false;
  EXPECT_FALSE(note(41s));  // the wait ends
  in.bearers[0].wantsToTransmit = true;
  EXPECT_FALSE(note(42s));  // a new wait begins
  EXPECT_FALSE(note(80s));  // and stays within the ten-minute spacing
}

}  // namespace
