// Keying and supervision of the transmitter with a fake line, the loopback
// sound card and the simulated clock: the ceiling, the FSQ airtime checks,
// the idle key, the output stall, the fault latch and its recovery
// spacing, the retry bound, Stop TX and the owed release across runs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/rig/ptt_controller.h"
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
  // While false, key() reports failure and leaves `keyed` as it was, and last_error() has a text
  // to show.
  bool keyWorks = true;
  bool keyed = false;
  // Set by the tests and cleared by them or by operator_confirm_released(). recover() leaves it
  // alone, so an alarm can stand through any number of recovery tries.
  bool unknown = false;
  std::vector<UnkeyReason> unkeys;
  std::vector<std::chrono::steady_clock::time_point> recoveries;
  // Runs before the release is recorded and before `keyed` drops, so a test can look at the state
  // the release meets.
  std::function<void(UnkeyReason)> onUnkey;
  // Must be set before the first recover(), since calling an empty std::function throws. PttHub's
  // constructor does so.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Counts attempts, including those that fail. An unchanged count therefore shows that the hub
  // refused before it reached the line.
  int keys = 0;
};

// The controller handed to the hub, with all of its state in the shared TestLine. The hub owns the
// controller, while the test keeps the line and can change or read it at any time.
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
  // A recovery is also a release: it calls unkey(), so it adds to `unkeys` and runs `onUnkey` as
  // well.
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

// A hub on the fake line, the loopback card and the simulated clock, with the texts of stopped
// transmissions collected in `aborted`. Time stands still until a test advances it, so limits can
// be checked to within one step. The constructor captures `this`, so the object must not move
// afterwards.
struct PttHub {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<TestLine> line = std::make_shared<TestLine>();
  std::unique_ptr<EngineController> hub;
  std::vector<QString> aborted;
  std::unique_ptr<SignalLog> log;
  // 960 samples are 20 ms at 48000 Hz, the length of one default turn.
  std::vector<float> block = std::vector<float>(960);

  explicit PttHub(std::function<void(tandrel::desktop::EngineSeams&)> adjust = {}) {
    line->clock = [this] { return clock.now(); };
    // No fake line is passed, because the PTT seam is replaced just below.
    auto seams = keldrin::test::loopbackSeams(pair, 0, clock, nullptr);
    seams.ptt = [l = line](const RadioConfig&, std::shared_ptr<tandrel::RigPttChannel>) {
      return std::make_unique<TestPtt>(l);
    };
    // Runs after the defaults are in place, so a test can replace any of them, as the owed-release
    // tests do with `ptt`.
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
  // One pump turn after `d` of air time.
  void turn(std::chrono::milliseconds d = 20ms) {
    // Clock and card move by the same amount before the pump, so the hub sees callbacks as recent
    // as its clock. The stall test moves the clock alone to break this.
    clock.advance(d);
    pair.advance(d);
    hub->pump();
  }
  // As the FSQ pump does: keys for the engine's transmission and, while
  // `feed`, hands its audio to the sound card.
  void fsqPumpStep(bool feed) {
    tandrel::FsqEngine* e = hub->engine();
    if (!e) return;
    e->tick(clock.now());  // the transmit pass after arbitration, with the start it was granted
    // Empties the engine's queue of actions; the loop needs none of their contents.
    while (e->poll_action()) {
    }
    if (!e->transmitting()) return;
    // The line is keyed before any audio is pulled, so no samples are written for a transmission
    // whose line has not been asked to key.
    if (!hub->pttKeyed()) hub->keyPtt(clock.now());
    // Without feeding, the engine stays in its transmission and the line stays keyed while the
    // card gets nothing. The ceiling and stall tests hold a send open this way.
    if (!feed) return;
    const std::size_t n = e->pull_tx_audio(block.data(), block.size(), clock.now());
    if (n > 0) hub->streamForTest()->write_tx(block.data(), n, hub->streamForTest()->tx_generation());
  }
  // Compares whole texts; sawStart() is for those that go on with varying details.
  int count(const QString& text) const { return static_cast<int>(std::count(aborted.begin(), aborted.end(), text)); }
  bool sawStart(const QString& start) const {
    return std::any_of(aborted.begin(), aborted.end(), [&](const QString& t) { return t.startsWith(start); });
  }
};

// Matches only a stop that discarded nothing, since queued audio adds a sentence to the text, as
// the Stop TX test shows.
const QString kStopped = QStringLiteral("Transmission stopped.");
const QString kCeiling =
    QStringLiteral("PTT watchdog: the radio was keyed for over two minutes, the transmit ceiling. The line has been "
                   "released.");

// An FSQ message queued and started: the session is mid-send.
void startFsqSend(PttHub& h, const std::string& text, bool feed) {
  tandrel::SendRequest chat;
  chat.destination = "allcall";
  chat.text = text;
  ASSERT_FALSE(h.hub->engine()->send(chat).empty());
  // Allows up to 20 s of simulated time, 1000 turns of 20 ms, for the engine to be granted the
  // channel, and ends on the turn that keys the line.
  for (int i = 0; i < 1000 && !h.hub->pttKeyed(); ++i) {
    h.turn();
    h.fsqPumpStep(feed);
  }
  ASSERT_TRUE(h.hub->pttKeyed()) << "the FSQ transmission never started";
}

TEST(EnginePtt, KeyingAnAlreadyKeyedLineChangesNothing) {
  PttHub h;
  h.start();
  // The result is false for a first keying, for a repeat and, in the next test, for a refusal.
  // Success has to be read from the line, not from this value.
  EXPECT_FALSE(h.hub->keyPtt(h.clock.now()));
  const auto keyedAt = h.hub->pttKeyedTime();
  // Moves time on so that a repeat which restarted the keyed time would show. Such a restart would
  // let repeated calls push the ceiling ahead of them.
  h.clock.advance(5ms);
  EXPECT_FALSE(h.hub->keyPtt(h.clock.now()));
  EXPECT_EQ(h.line->keys, 1);
  EXPECT_EQ(h.hub->pttKeyedTime(), keyedAt);
}

TEST(EnginePtt, ReceiveOnlyRefusalIsShownOnce) {
  PttHub h;
  RadioConfig c = keldrin::test::fsqConfig();
  // -2 selects no output device, which makes the station receive only.
  c.outputDevice = -2;
  h.start(c);
  ASSERT_TRUE(h.hub->isReceiveOnly());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.hub->keyPtt(h.clock.now()));
  ASSERT_EQ(h.aborted.size(), 1u);
  EXPECT_TRUE(h.aborted[0].startsWith(QStringLiteral("This radio is set to receive only")));
  // The refusal comes before the line is touched, and three attempts gave a single text.
  EXPECT_EQ(h.line->keys, 0);
}

TEST(EnginePtt, AnIdleKeyIsReleasedAfterTheLeadAndAGrace) {
  // Two leads show that the limit follows the setting. With 100 ms the key is still held at 840 ms
  // and gone at 860, either side of 850; with 400 ms it is held at 1140 and gone at 1160, either
  // side of 1150.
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
  // The text is eight copies of 32 characters, 256 in all. Its audio is never fed, so the send
  // cannot finish before the ceiling is reached.
  startFsqSend(h, text, false);
  // The length is known only once the engine has rendered the message, which may take some turns
  // after keying.
  for (int i = 0; i < 100 && !h.hub->engine()->tx_rendered_duration(); ++i) {
    h.turn();
    h.fsqPumpStep(false);
  }
  const auto rendered = h.hub->engine()->tx_rendered_duration();
  ASSERT_TRUE(rendered.has_value());
  // These bounds guard the premise of the test. A longer message would risk being cut at its
  // start, as in the next test, and the ceiling would never be reached.
  ASSERT_GT(*rendered, 90s);
  ASSERT_LT(*rendered, 115s);
  const auto keyedAt = h.hub->pttKeyedTime();
  // Steps of 100 ms leave the loop at 119.9 s or a little more but below 120 s, so the line must
  // still be keyed. The 200 ms turn after the checks then carries it past the ceiling.
  while (h.clock.now() - keyedAt < 119900ms && h.aborted.empty()) {
    h.turn(100ms);
    h.fsqPumpStep(false);
  }
  EXPECT_TRUE(h.line->keyed);
  EXPECT_GE(h.hub->engine()->session().tx_phase(), 2);  // the engine still sends
  EXPECT_TRUE(h.aborted.empty()) << h.aborted.front().toStdString();
  h.turn(200ms);
  EXPECT_FALSE(h.line->keyed);
  EXPECT_EQ(h.count(kCeiling), 1);
  EXPECT_EQ(h.count(kStopped), 1);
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
  // An empty result means that the session refused the message itself. Nothing would then reach
  // the transmitter, so there is no cut to observe.
  if (h.hub->engine()->send(chat).empty()) GTEST_SKIP() << "the FSQ session refuses it before air";
  for (int i = 0; i < 2000 && !h.hub->engine()->tx_rendered_duration(); ++i) {
    h.turn();
    h.fsqPumpStep(true);
  }
  ASSERT_TRUE(h.hub->engine()->tx_rendered_duration().has_value());
  // A single turn after the length is known must be enough: the message is judged by its rendered
  // length, without waiting for the ceiling to run out.
  h.turn();
  EXPECT_FALSE(h.line->keyed);
  EXPECT_TRUE(h.sawStart(QStringLiteral("A transmission of "))) << (h.aborted.empty() ? "" : h.aborted[0].toStdString());
  EXPECT_TRUE(std::any_of(h.aborted.begin(), h.aborted.end(), [](const QString& t) {
    return t.contains(QStringLiteral("longer than the 120 s transmit ceiling"));
  }));
}

TEST(EnginePtt, AnOutputStallStopsTheTransmissionAfter1500Ms) {
  PttHub h;
  h.start();
  startFsqSend(h, "stall", false);
  // The card takes no audio: its callbacks stop while the pump goes on.
  const auto stalledAt = h.clock.now();
  const QString stall = QStringLiteral(
      "The sound card stopped taking transmit audio while the radio was keyed. The transmission has been stopped and "
      "the line released; check the audio device.");
  // turn() would advance the card too, so the clock is moved by hand. The last callback came at
  // `stalledAt`; the loop ends 1480 ms later with no report, and the 40 ms step after it makes
  // 1520, past the limit of 1500.
  while (h.clock.now() - stalledAt < 1480ms) {
    h.clock.advance(20ms);
    h.hub->pump();
  }
  EXPECT_EQ(h.count(stall), 0);
  h.clock.advance(40ms);
  h.hub->pump();
  EXPECT_EQ(h.count(stall), 1);
  EXPECT_FALSE(h.line->keyed);
  EXPECT_EQ(h.count(kStopped), 1);
}

TEST(EnginePtt, StopTxDiscardsQueuedAudioBeforeTheUnkey) {
  PttHub h;
  h.start();
  h.hub->keyPtt(h.clock.now());
  // 24000 samples at 48000 Hz are the 500 ms named in the text expected below.
  std::vector<float> audio(24000, 0.1f);
  auto* stream = h.hub->streamForTest();
  // The card must take the whole block, or the discarded length would come out shorter.
  ASSERT_EQ(stream->write_tx(audio.data(), audio.size(), stream->tx_generation()), audio.size());
  std::optional<std::uint64_t> backlogAtUnkey;
  // Keeps the backlog at the first release only, so a later release, when the queue is empty
  // anyway, cannot hide a wrong order.
  h.line->onUnkey = [&](UnkeyReason) {
    if (!backlogAtUnkey) backlogAtUnkey = stream->tx_backlog();
  };
  h.hub->emergencyStop();
  // The hook refers to locals that are destroyed before the hub, so it must be gone before
  // teardown can release the line again.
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
  // Stays set through the recoveries, since the fake's recover() does not clear it. The hub
  // therefore keeps trying at growing intervals.
  h.line->unknown = true;
  h.turn();
  const auto latchedAt = h.clock.now();
  EXPECT_TRUE(h.hub->pttAlarmActive());
  EXPECT_TRUE(h.sawStart(QStringLiteral("PTT state unknown: the release was not confirmed. Transmitting has been "
                                        "stopped")));
  while (h.clock.now() - latchedAt < 24s) h.turn(100ms);
  // The expected gaps add up to 1 + 2 + 4 + 8 + 8 = 23 s, so the 24 s run above holds five tries.
  std::vector<long long> gaps;
  auto previous = latchedAt;
  for (const auto at : h.line->recoveries) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - previous).count());
    previous = at;
  }
  // The first try a second after latching, then doubling up to eight.
  ASSERT_GE(gaps.size(), 5u);
  const long long expected[] = {1000, 2000, 4000, 8000, 8000};
  // The hub is pumped every 100 ms here, so a try may come up to one turn late.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(gaps[i], expected[i], 100) << i;
  // Keying stays refused while the alarm stands.
  const int keysBefore = h.line->keys;
  // Refused before the line is reached, which the unchanged count of attempts shows.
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
  // With no alarm standing this must do nothing, not even give a notice.
  h.hub->confirmPttReleasedByOperator();
  EXPECT_TRUE(h.log->notices.empty());
  h.line->unknown = true;
  h.turn();
  ASSERT_TRUE(h.hub->pttAlarmActive());
  // Also reaches the fake's operator_confirm_released(), which clears `unknown`. Keying therefore
  // works right away, with no pump in between.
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
  // A verified chat is work the hub keeps for another try after a fault, which the assertion below
  // confirms before any fault is caused.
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
    // The waits add up, so the attempts fall at 0, 1, 3 and 8 s. No pump runs in the loop, so each
    // fault comes from the call below and not from a retry by the hub.
    h.clock.advance(wait);
    h.hub->keyPtt(h.clock.now());
    EXPECT_EQ(h.count(gaveUp), 0) << wait.count();
    EXPECT_TRUE(h.hub->keptTransmitWork()) << wait.count();
  }
  // The second hold-off runs 6 s from the fault at 3 s and ends at exactly 9 s, so a fault on the
  // boundary counts.
  h.clock.advance(1s);  // 9 s after the first fault: the third counted one
  h.hub->keyPtt(h.clock.now());
  EXPECT_EQ(h.count(gaveUp), 1);
  EXPECT_FALSE(h.hub->keptTransmitWork());
}

// --- Owed release across runs ---

struct SerialLine {
  // The answer of the line driver. It is read at each call, so a test can make a release fail on a
  // line that was keyed without trouble.
  bool works = true;
  // Read when the controller is made, so a change takes effect at the next start.
  bool opens = true;
};

PttHub serialHub(std::shared_ptr<SerialLine> state) {
  // Returned unnamed, so C++17 builds the PttHub directly in the caller's variable and the `this`
  // its constructor captured stays valid. Returning a named local would not guarantee that.
  return PttHub([state](tandrel::desktop::EngineSeams& seams) {
    seams.ptt = [state](const RadioConfig&, std::shared_ptr<tandrel::RigPttChannel>)
        -> std::unique_ptr<tandrel::PttController> {
      tandrel::SerialPttController::Options o;
      o.port_name = "ttyS9";  // never opened: the line driver stands for it
      o.use_rts = true;
      if (!state->opens) {
        // This path has no driver to stand in for the port, so the controller tries to open it for
        // real and fails.
        o.port_name = "/nonexistent/keldrin-tty";
        return std::make_unique<tandrel::SerialPttController>(o);
      }
      // The requested level is ignored: while `works` is false, keying and releasing fail alike.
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
  // `owedAfter` is 0 both for a release that was confirmed and for one that was given up. `reason`
  // tells the two apart, because only giving up reports an error.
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
    // Set after the keying has worked, so that only the release in stop() fails and is carried
    // over to the next run.
    state->works = false;  // the release cannot be driven
    h.hub->stop();
    ASSERT_EQ(h.hub->owedRelease(), 1);
    // The identity holds the port in upper case, which is why " ttys9 " in the first case still
    // counts as the same line.
    EXPECT_EQ(h.hub->owedReleaseLineIdentity(), QStringLiteral("serial:TTYS9"));
    EXPECT_TRUE(h.hub->pttKeyed());  // an owed release reads as keyed
    state->works = true;
    state->opens = c.opens;
    // Drops the errors of the first run, so the count below covers the next start alone.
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
    if (c.owedAfter != 0) {
      // Keying stays refused while the release is owed.
      EXPECT_TRUE(h.hub->pttAlarmActive());
      EXPECT_TRUE(h.hub->pttKeyed());
    }
    h.hub->stop();
  }
}

TEST(EngineOwedRelease, ACatReleaseOwedToAnotherRigIsGivenUp) {
  // Puts the real controller factory in place of the fake line, so that the hub makes its rig
  // service and CAT channel.
  PttHub h([](tandrel::desktop::EngineSeams& seams) { seams.ptt = tandrel::desktop::makeConfiguredPtt; });
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttMode = 2;
  c.rigBackend = tandrel::desktop::RigBackend::rigctld;
  c.rigPort = 1;  // nothing answers there
  h.start(c);
  ASSERT_NE(h.hub->rig(), nullptr);
  // With no rig answering, nothing can really be keyed, so the owed release is placed in the
  // channel directly. It must be there before stop(), which carries it over.
  h.hub->rig()->pttChannel()->seed_owed_release(h.clock.now());  // a release the rig never confirmed
  h.hub->stop();
  // The value is 2 where the serial cases gave 1, the same as the pttMode each of them ran with.
  ASSERT_EQ(h.hub->owedRelease(), 2);
  EXPECT_EQ(h.hub->owedReleaseLineIdentity(), QStringLiteral("cat:2:127.0.0.1:1"));
  RadioConfig other = c;
  // The identity includes host and port, so another host is another radio. A release confirmed
  // there would say nothing about the first one.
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
  // The 6000 ms asked for are cut to 5000.
  EXPECT_EQ(h.hub->derivedPttTail(), 5000);
  h.hub->stop();
  c.pttTailMs = 250;
  h.start(c);
  ASSERT_EQ(h.hub->derivedPttTail(), 250);  // the loopback card has no output latency
  h.hub->keyPtt(h.clock.now());
  const auto t0 = h.clock.now();
  // 9600 samples still queued at 48000 Hz play for 200 ms; with the tail of 250 ms the release
  // falls 450 ms after t0.
  h.hub->notePttDrain(t0, true, 9600, 48000);
  ASSERT_TRUE(h.hub->plannedPttReleaseTime().has_value());
  EXPECT_EQ(*h.hub->plannedPttReleaseTime() - t0, 450ms);
  // Now the queue is empty 200 ms later, and 200 + 0 + 250 gives the same 450 ms.
  h.hub->notePttDrain(t0 + 200ms, true, 0, 48000);
  const auto final = h.hub->plannedPttReleaseTime();
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(*final - t0, 450ms);
  // Worked out afresh, this call would give 300 + 250 = 550 ms. The plan has to hold, or each
  // further call with an empty queue would push the release back.
  h.hub->notePttDrain(t0 + 300ms, true, 0, 48000);  // frozen at a settled plan
  EXPECT_EQ(h.hub->plannedPttReleaseTime(), final);
  // False withdraws the plan, so no release time remains.
  h.hub->notePttDrain(t0 + 400ms, false, 0, 48000);
  EXPECT_FALSE(h.hub->plannedPttReleaseTime().has_value());
}

}  // namespace
