/*
 * Drives an EngineController through start, refusal, stop, rebuild and automatic restart, and
 * checks the state it leaves and the signals it sends. A test takes a RadioConfig, alters the one
 * setting under study, hands it to the hub of a Rig and reads the hub's accessors beside a
 * SignalLog, which gives both counts and order of signals. The Rig's seams replace the sound card,
 * the PTT line and the clocks, and its flags are read when the next stream opens, so they may
 * change between starts. KISS tests put a TCP server or a pseudo-terminal in place of the card.
 * Where the log is attached matters: it counts from that point on, so a preparatory start belongs
 * before it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/hx48_service_session.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "core/runtimes/ax25_kiss_runtime.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/links/ble_kiss_client.h"
#include "desktop/links/serial_kiss_client.h"
#include "desktop/links/tcp_kiss_client.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SignalLog;
using keldrin::test::SimulatedClock;
using tandrel::DeliveryState;
using tandrel::SlotMessage;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// One hub on side 0 of a loopback pair, a fake PTT and the simulated clock;
// `failStream` and `mismatch` make the next stream refuse to open.
struct Rig {
  // Members are destroyed in reverse order, so the hub, declared last, goes first, while the pair,
  // clock, line and flags that its seams refer to still exist. A new member the seams use belongs
  // above `hub`.
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  // The rig shares this state with the fake controller, so a test can set `unknown` before a stop
  // and still read `lastReason` after the hub has let its controller go.
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  bool failStream = false;
  bool mismatch = false;
  bool noOutput = false;
  // Wall-clock time stands still unless a test moves it, which makes run prefixes predictable
  // whole strings: the first start gives "1700000000000-1/".
  qint64 wallMs = 1700000000000;
  // Empty until a stream opens. A refused open throws before the assignment, so the options of the
  // last successful open stay here.
  std::optional<tandrel::platform::PortAudioDuplexStream::Options> opened;
  std::unique_ptr<EngineController> hub;
  Rig() {
    tandrel::desktop::EngineSeams seams = keldrin::test::loopbackSeams(pair, 0, clock, line);
    // Replaces the stream factory that loopbackSeams supplied. The lambda holds `this` and reads
    // the flags at each call, so a flag set after the hub was built governs the next open, and the
    // rig has to stay at its address.
    seams.stream = [this](const tandrel::platform::PortAudioDuplexStream::Options& o)
        -> std::unique_ptr<tandrel::platform::IDuplexAudioStream> {
      // A type of its own, because the hub turns it into a sentence naming both audio systems,
      // whereas the text of the runtime_error below reaches the operator as it stands.
      if (mismatch) throw tandrel::platform::AudioHostApiMismatch("ALSA", "JACK");
      if (failStream) throw std::runtime_error("no audio input device available");
      opened = o;
      // The stream lacks an output in two ways: the card refuses one (`noOutput`), or the hub
      // asked for none (kNoOutput). The receive-only test needs to tell the two apart.
      return pair.open(0, !noOutput && o.output_device != tandrel::platform::PortAudioDuplexStream::kNoOutput);
    };
    seams.wallClockMs = [this] { return wallMs; };
    hub = std::make_unique<EngineController>(seams);
  }
  // Adds up a comparison that is 0 or 1 for each stored entry, so the result is the number of
  // dividers in what loadAll returns.
  int dividers() const {
    int n = 0;
    for (const auto& e : hub->channelLogStore()->loadAll(24)) n += e.kind == tandrel::desktop::ChannelLog::kKindDivider;
    return n;
  }
};

// The station callsign and the AX.25 source are separate arguments so that a test can make them
// disagree. The link kind is left as fsqConfig sets it, which the sound-card tests rely on.
RadioConfig axConfig(const QString& call, const QString& source) {
  RadioConfig c = keldrin::test::fsqConfig(call);
  c.technology = RadioTechnology::Ax1200;
  c.axSource = source;
  return c;
}

// --- refusals -------------------------------------------------------------

struct Refusal {
  const char* name;
  // Takes the rig as well as the configuration, since one refusal comes from the card and the
  // others from settings. It may replace the whole configuration, so it runs after the callsign
  // has been set.
  std::function<void(Rig&, RadioConfig&)> set;
  QString text;
};

// Tries every refusal twice: on a hub that has never run, where no configuration may be adopted,
// and on a hub running as W1AW, where the refused K9ZZ must not take over the identity.
TEST(EngineStart, EveryRefusalIsReportedOnceAndKeepsTheConfigurationThatRan) {
  const std::vector<Refusal> refusals = {
      {"CAT without a backend",
       [](Rig&, RadioConfig& c) {
         c.pttMode = 2;
         c.rigBackend = tandrel::desktop::RigBackend::none;
       },
       QStringLiteral("Keying is set to CAT, but rig control has no backend. Choose flrig or rigctld under Rig "
                      "control, or pick another keying mode \u2014 the radio has not been started.")},
      {"AX.25 source not the station callsign",
       [](Rig&, RadioConfig& c) { c = axConfig(QStringLiteral("AB1CD"), QStringLiteral("XY9Z-7")); },
       QStringLiteral("The AX.25 source must be your station callsign, optionally with an SSID (for example "
                      "AB1CD-7). It is currently XY9Z-7.")},
      {"blank HX48 callsign",
       [](Rig&, RadioConfig& c) {
         // Three blanks rather than an empty string: a callsign made of spaces counts as none.
         c.technology = RadioTechnology::Hx48;
         c.callsign = QStringLiteral("   ");
       },
       QStringLiteral("HX48 requires a station callsign")},
      {"host-API mismatch", [](Rig& r, RadioConfig&) { r.mismatch = true; },
       QStringLiteral("The input (ALSA) and output (JACK) must use the same audio system (on Windows, both WASAPI or "
                      "both DirectSound). Pick matching devices on the Radio page.")},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Rig rig;
    // Never started: a refused start leaves the saved identity in charge.
    {
      RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("K9ZZ"));
      Rig fresh;
      refusal.set(fresh, c);
      fresh.hub->start(c);
      EXPECT_FALSE(fresh.hub->configLoaded());
    }
    rig.hub->start(keldrin::test::fsqConfig(QStringLiteral("W1AW")));
    ASSERT_TRUE(rig.hub->running());
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("K9ZZ"));
    refusal.set(rig, c);
    // Attached after the W1AW start, so the zero "started" and the single "stopped" below belong
    // to the refused start alone.
    SignalLog log(*rig.hub);
    rig.hub->start(c);
    EXPECT_FALSE(rig.hub->running());
    EXPECT_FALSE(rig.hub->pumpActive());
    EXPECT_EQ(rig.hub->stream(), nullptr);
    EXPECT_EQ(rig.hub->pttController(), nullptr);
    ASSERT_FALSE(log.errors.empty());
    EXPECT_EQ(log.errors.back(), refusal.text);
    // One failure per refused start, with the same text as the last error. The error list is held
    // only to its last entry, the failure list to exactly one.
    ASSERT_EQ(log.failures.size(), 1u);
    EXPECT_EQ(log.failures[0], refusal.text);
    EXPECT_EQ(log.count("started"), 0);
    // The running radio was stopped first.
    EXPECT_EQ(log.count("stopped"), 1);
    EXPECT_TRUE(rig.hub->configLoaded());
    // Nothing is running now, yet the hub still answers with the last configuration that ran, and
    // endpointFor gives its callsign in lower case.
    EXPECT_EQ(rig.hub->runningConfig().callsign, QStringLiteral("W1AW"));
    EXPECT_EQ(rig.hub->endpointFor(tandrel::ReceiveSource::fsq), QStringLiteral("w1aw"));
  }
}

// A serial run that stops with its line in an unknown state leaves a release owed. The KISS start
// that follows has no line on which to settle it, so it tells the operator once and drops the
// debt.
TEST(EngineStart, AKissStartAbandonsAnOwedSerialReleaseInWords) {
  Rig rig;
  SignalLog log(*rig.hub);
  // An owed serial release abandoned by a start that then fails on the card.
  rig.line->unknown = true;
  RadioConfig serial = keldrin::test::fsqConfig();
  serial.pttMode = 1;
  serial.pttPort = QStringLiteral("ttyS9");
  rig.hub->start(serial);
  ASSERT_TRUE(rig.hub->running());
  rig.hub->stop();
  ASSERT_EQ(rig.hub->owedRelease(), 1);
  // The debt was recorded at the stop, so setting the line back to a known state afterwards does
  // not clear it; the error below still comes.
  rig.line->unknown = false;
  log.errors.clear();
  // With the card set to refuse, a start that succeeds shows that the KISS run never opened a
  // stream.
  rig.failStream = true;
  RadioConfig kiss = axConfig(QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7"));
  kiss.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
  kiss.tcpPort = 1;  // nothing listens; the link reports later, not during the start
  rig.hub->start(kiss);
  ASSERT_TRUE(rig.hub->running());  // a KISS run needs no sound card
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0],
            QStringLiteral("The previous radio session ended without confirming that the transmitter was released, "
                           "and this radio session keys through an external TNC, so Keldrin cannot confirm it now. "
                           "Check that the radio is receiving."));
  EXPECT_EQ(rig.hub->owedRelease(), 0);
}

TEST(EngineStart, OfTwoErrorTextsTheLastIsTheFailureReason) {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  auto line = std::make_shared<FakePttController::State>();
  tandrel::desktop::EngineSeams seams = keldrin::test::loopbackSeams(pair, 0, clock, line);
  // The seam has to exist before the hub does, so it captures this pointer by reference and the
  // pointer is filled in once the hub is built. Starting before that assignment would dereference
  // null.
  EngineController* self = nullptr;
  seams.stream = [&self](const tandrel::platform::PortAudioDuplexStream::Options&)
      -> std::unique_ptr<tandrel::platform::IDuplexAudioStream> {
    // An error sent from within the start, before the exception that ends it. Both must reach the
    // log in this order, while the single failure carries the later text.
    Q_EMIT self->errorOccurred(QStringLiteral("first text"));
    throw std::runtime_error("second text");
  };
  EngineController hub(seams);
  self = &hub;
  SignalLog log(hub);
  hub.start(keldrin::test::fsqConfig());
  EXPECT_EQ(log.errors, (std::vector<QString>{QStringLiteral("first text"), QStringLiteral("second text")}));
  EXPECT_EQ(log.failures, std::vector<QString>{QStringLiteral("second text")});
}

// --- a running radio --------------------------------------------------------

TEST(EngineStart, FsqOnVoxBringsUpStreamFanoutPttRunIdentityAndDivider) {
  Rig rig;
  SignalLog log(*rig.hub);
  rig.hub->start(keldrin::test::fsqConfig());
  ASSERT_TRUE(rig.hub->running());
  // The values met in these tests: 0 after a refused start, 1 for FSQ, 2 for AX1200 on the sound
  // card, 3 for a KISS link and 4 for HX48.
  EXPECT_EQ(rig.hub->primaryKind(), 1);
  ASSERT_NE(rig.hub->stream(), nullptr);
  EXPECT_TRUE(rig.hub->stream()->running());
  // Playback in buffers of one pump turn (the release is timed by the DAC
  // time of the last sample played, not by the buffer); capture, which
  // nothing waits on, in buffers of four pump turns.
  ASSERT_TRUE(rig.opened.has_value());
  // Multiplied out so that no division rounds: 20 ms at 48000 Hz is 960 frames, and 960 * 1000
  // equals 20 * 48000. The 80 ms capture buffer would be 3840 frames.
  EXPECT_EQ(rig.opened->frames_per_buffer * 1000, 20 * rig.opened->sample_rate_hz);
  EXPECT_EQ(rig.opened->capture_frames_per_buffer * 1000, 80 * rig.opened->sample_rate_hz);
  EXPECT_NE(rig.hub->receiveFanout(), nullptr);
  ASSERT_NE(rig.hub->pttController(), nullptr);
  EXPECT_EQ(rig.hub->rig(), nullptr);  // rig control set to none
  EXPECT_NE(rig.hub->primaryServiceSession(), nullptr);
  EXPECT_TRUE(rig.hub->pumpActive());
  EXPECT_EQ(rig.hub->runPrefix(), "1700000000000-1/");
  // One divider in every slot of the FSQ plan.
  EXPECT_EQ(rig.dividers(), static_cast<int>(std::max<std::size_t>(1, rig.hub->engine()->plan().size())));
  EXPECT_EQ(log.count("started"), 1);
  // Whoever draws from a snapshot must already know that the radio runs, so the order counts here
  // and not just the presence of both signals.
  EXPECT_GT(log.index("snapshot"), log.index("started"));
  EXPECT_EQ(log.count("transmitDisabled"), 0);
  EXPECT_FALSE(rig.hub->isReceiveOnly());
}

TEST(EngineStart, TwoStartsInOneMillisecondGetDifferentPrefixes) {
  Rig rig;
  rig.hub->start(keldrin::test::fsqConfig());
  const std::string first = rig.hub->runPrefix();
  // The wall clock has not moved since the first start. The counter after the dash, 1 and then 2,
  // is what keeps the message ids of the two runs apart.
  rig.hub->start(keldrin::test::fsqConfig());
  ASSERT_TRUE(rig.hub->running());
  EXPECT_EQ(first, "1700000000000-1/");
  EXPECT_EQ(rig.hub->runPrefix(), "1700000000000-2/");
}

TEST(EngineStart, NoOutputReceivesAndSaysSoUnlessTheOperatorChoseIt) {
  {
    Rig rig;
    SignalLog log(*rig.hub);
    // Here the operator wanted an output and the card gave none, so the hub keeps receiving and
    // states the reason once.
    rig.noOutput = true;
    rig.hub->start(keldrin::test::fsqConfig());
    ASSERT_TRUE(rig.hub->running());
    EXPECT_TRUE(rig.hub->isReceiveOnly());
    ASSERT_EQ(log.disabled.size(), 1u);
    EXPECT_EQ(log.disabled[0], QStringLiteral("No audio output device could be opened."));
  }
  {
    Rig rig;
    SignalLog log(*rig.hub);
    RadioConfig c = keldrin::test::fsqConfig();
    // `noOutput` stays false, so the receive-only state follows from this setting alone, and no
    // signal announces what the operator picked.
    c.outputDevice = -2;
    rig.hub->start(c);
    ASSERT_TRUE(rig.hub->running());
    EXPECT_TRUE(rig.hub->isReceiveOnly());
    EXPECT_EQ(log.count("transmitDisabled"), 0);
    // What would transmit without being asked is switched off in the hub's own copy of the
    // configuration: automatic replies, presence and soundings.
    EXPECT_FALSE(rig.hub->runningConfig().autoreply);
    EXPECT_FALSE(rig.hub->runningConfig().presenceEnabled);
    EXPECT_EQ(rig.hub->runningConfig().soundingMinutes, 0);
    EXPECT_TRUE(c.autoreply);  // the caller's record is untouched
  }
}

TEST(EngineStart, TransmitAttenuationIsLimitedAndWrittenBack) {
  Rig rig;
  // The attenuation is held to 0 through 45 dB: 60 becomes 45, -3 becomes 0 and 12 passes
  // unchanged.
  for (auto [given, kept] : {std::pair{60, 45}, std::pair{-3, 0}, std::pair{12, 12}}) {
    RadioConfig c = keldrin::test::fsqConfig();
    c.txAttenuationDb = given;
    rig.hub->start(c);
    ASSERT_TRUE(rig.hub->running());
    EXPECT_EQ(rig.hub->runningConfig().txAttenuationDb, kept);
    EXPECT_EQ(rig.hub->runningConfig().txAttenuationByWaveformDb[0], kept);
    // Slot 0 takes the limited value, while slot 1 stays at 10 through all three starts: the
    // write-back does not spread to it.
    EXPECT_EQ(rig.hub->runningConfig().txAttenuationByWaveformDb[1], 10);
  }
}

TEST(EngineStart, RepeatMemoryFollowsTheCallsignEvenIntoARefusedStart) {
  Rig rig;
  rig.hub->start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
  const auto first = rig.hub->sharedRepeatMemory();
  // Blanks and letter case do not make another station: " ab1cd " finds the memory kept for AB1CD.
  rig.hub->start(keldrin::test::fsqConfig(QStringLiteral(" ab1cd ")));
  EXPECT_EQ(rig.hub->sharedRepeatMemory(), first);
  RadioConfig refused = keldrin::test::fsqConfig(QStringLiteral("W1AW"));
  // CAT keying with no rig backend, which the start refuses. The memory below has changed all the
  // same, so the switch to the new callsign comes before that refusal.
  refused.pttMode = 2;
  rig.hub->start(refused);
  EXPECT_FALSE(rig.hub->running());
  EXPECT_NE(rig.hub->sharedRepeatMemory(), first);
}

TEST(EngineStart, Ax1200OnTheSoundCardWithTheStationCallsignAndSsid) {
  Rig rig;
  // The source matches the station although it is in lower case and carries an SSID: the
  // comparison looks at the callsign alone, without regard to case.
  rig.hub->start(axConfig(QStringLiteral("AB1CD"), QStringLiteral("ab1cd-7")));
  ASSERT_TRUE(rig.hub->running());
  EXPECT_EQ(rig.hub->primaryKind(), 2);
  EXPECT_EQ(tandrel::desktop::policy_for(rig.hub.get()).address_grammar, tandrel::desktop::AddressGrammar::Ax25);
  EXPECT_NE(rig.hub->axSession(), nullptr);
  EXPECT_NE(rig.hub->axMailbox(), nullptr);
  EXPECT_NE(rig.hub->stream(), nullptr);
  // An empty station callsign skips the comparison.
  rig.hub->start(axConfig(QString(), QStringLiteral("XY9Z-3")));
  EXPECT_TRUE(rig.hub->running());
}

TEST(EngineStart, Hx48PrimaryGetsItsServiceSessionAndNamedFlags) {
  Rig rig;
  RadioConfig c = keldrin::test::fsqConfig();
  c.technology = RadioTechnology::Hx48;
  c.receiveFiles = true;
  c.relayForwardHx48 = true;
  rig.hub->start(c);
  ASSERT_TRUE(rig.hub->running());
  EXPECT_EQ(rig.hub->primaryKind(), 4);
  EXPECT_EQ(tandrel::desktop::policy_for(rig.hub.get()).address_grammar, tandrel::desktop::AddressGrammar::Hx48);
  EXPECT_NE(rig.hub->rxHxService(), nullptr);
  EXPECT_EQ(rig.hub->rxFsq(), nullptr);  // no companions with multi-receive off
  const auto options = rig.hub->hxServiceOptions(c);
  // Receiving files adds 0x04 and relaying adds 0x20. Both bits are clear in 0x1DB, so the two
  // together give 0x1FF, and a lost flag would show.
  EXPECT_EQ(options.capability_flags, 0x1DB | 0x04 | 0x20);
  c.receiveFiles = false;
  c.relayForwardHx48 = false;
  EXPECT_EQ(rig.hub->hxServiceOptions(c).capability_flags, 0x1DB);
}

TEST(EngineStart, FixedValuesByName) {
  using tandrel::desktop::RadioStartValues;
  const auto limits = RadioStartValues::mailboxLimits();
  EXPECT_EQ(limits.max_text_bytes, 4096u);
  EXPECT_EQ(limits.max_entries, 256u);
  EXPECT_EQ(limits.max_entries_per_owner, 16u);
  // 30 days: 30 * 86400 s.
  EXPECT_EQ(limits.receipt_retention_seconds, 2592000);
  EXPECT_EQ(limits.max_receipts, 4096u);
  // (max(4, 72 / r) + 2) s with r the symbol rate times the lanes: FSQ-3
  // runs at 12000/4096 baud, FSQ-2 at 8000/4096, FSQ-42 far above 18.
  EXPECT_EQ(RadioStartValues::fsqCustodyRecordMs(tandrel::FsqMode::fsq3), 26576);
  // 8000 / 4096 is 1.953125 baud, so 72 / r is 36.864 s, and two more make 38.864 s. FSQ-3 goes
  // the same way: 24.576 s and 2 s.
  EXPECT_EQ(RadioStartValues::fsqCustodyRecordMs(tandrel::FsqMode::fsq2), 38864);
  // Here 72 / r falls below 4, so the floor applies: 4 s and 2 s make 6000 ms.
  EXPECT_EQ(RadioStartValues::fsqCustodyRecordMs(tandrel::FsqMode::fsq42), 6000);
  EXPECT_EQ(RadioStartValues::kAxCustodyRecordMs, 4000);
  EXPECT_EQ(RadioStartValues::kHxCustodyRecordMs, 6000);
  RadioConfig c;
  c.mailbox = true;
  c.relayForwardHx48 = true;
  c.receiveFiles = false;
  c.acceptCustody = true;
  // The two booleans account for 0x02 and 0x10: the same configuration with both false, in the
  // next check, leaves 0x01 | 0x08.
  EXPECT_EQ(RadioStartValues::hx48OfferFlags(c, true, true), 0x01 | 0x02 | 0x08 | 0x10);
  EXPECT_EQ(RadioStartValues::hx48OfferFlags(c, false, false), 0x01 | 0x08);
  // With receiveFiles off the 0x04 bit stays out, and relaying adds 0x20.
  EXPECT_EQ(RadioStartValues::hx48CapabilityWord(c, true), 0x1DB | 0x20);
}

// --- start values reaching the runtimes ---------------------------------------

TEST(EngineStart, CustodyQuietDelayAndClearGuardReachTheOptionsByName) {
  using tandrel::desktop::RadioStartValues;
  Rig rig;
  RadioConfig c = keldrin::test::fsqConfig();
  c.fsqMode = tandrel::FsqMode::fsq3;
  rig.hub->start(c);
  ASSERT_TRUE(rig.hub->running());
  // The FSQ engine hands its custody block on to the custody manager.
  EXPECT_EQ(rig.hub->engine()->options().custody.quiet_delay_ms, 26576);
  EXPECT_EQ(tandrel::fsq_engine_custody_config(rig.hub->engine()->options()).quiet_delay_ms, 26576);
  c.fsqMode = tandrel::FsqMode::fsq2;
  // The options are worked out from the configuration passed in and not from the running radio,
  // which is still on FSQ-3 here.
  EXPECT_EQ(rig.hub->primaryFsqOptions(c).custody.quiet_delay_ms, 38864);
  EXPECT_EQ(rig.hub->hxServiceOptions(c).mail.quiet_delay_ms, RadioStartValues::kHxCustodyRecordMs);

  struct Guard {
    int setting;
    std::int64_t ms;
  };
  // The guard is held to 0 through 5000 ms: -20 becomes 0 and 9000 becomes 5000, while 0 itself is
  // kept as a valid setting.
  for (const Guard g : {Guard{100, 100}, Guard{0, 0}, Guard{-20, 0}, Guard{750, 750}, Guard{9000, 5000}}) {
    SCOPED_TRACE(g.setting);
    RadioConfig ax = axConfig(QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7"));
    ax.axClearGuardMs = g.setting;
    const auto endpoint = rig.hub->ax1200Options(ax).endpoint;
    // Direct frames and frames through digipeaters have separate scheduler settings, and one guard
    // has to reach both.
    EXPECT_EQ(endpoint.scheduler.direct.clear_wait.count(), g.ms);
    EXPECT_EQ(endpoint.scheduler.via_digipeaters.clear_wait.count(), g.ms);
    // The custody delay keeps its fixed 4000 ms whatever the guard is.
    EXPECT_EQ(endpoint.custody_mail.quiet_delay_ms, 4000u);
  }
}

TEST(EngineStart, Hx48SessionAnswersMailboxWritesFromTheHx48MailboxFolder) {
  namespace thx = tandrel::transport::hx48;
  Rig rig;
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("BB2BBB"));
  c.technology = RadioTechnology::Hx48;
  c.mailbox = true;
  rig.hub->start(c);
  ASSERT_TRUE(rig.hub->running());
  ASSERT_NE(rig.hub->rxHxService(), nullptr);
  ASSERT_NE(rig.hub->hxMailbox(), nullptr);
  thx::Hx48Packet ask;
  ask.type = thx::Hx48PacketType::action_request;
  ask.source = "aa1aaa";
  ask.destination = "bb2bbb";
  ask.fields = thx::Hx48ActionRequestFields{thx::Hx48ActionKind::mailbox_write, 7};
  // The first line of the argument names the entry and what follows the line break is its text:
  // "news" and "net at 8".
  const std::string argument = "news\nnet at 8";
  ask.payload.assign(argument.begin(), argument.end());
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(thx::encode_hx48_packet(ask, bytes));
  // Hands the encoded packet straight to the service session, so the whole path from decoding to
  // the mailbox is tried without any audio.
  rig.hub->rxHxService()->test_receive_envelope(bytes, rig.clock.now());
  const auto entries = rig.hub->hxMailbox()->list_all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "news");
  EXPECT_EQ(entries[0].text, "net at 8");
  // On disk in the HX48 folder.
  tandrel::transport::ax25::FileSystemAx25MailboxStore reread(
      QDir(tandrel::desktop::paths::mailboxDir()).filePath(QStringLiteral("hx48")).toStdString(),
      tandrel::desktop::RadioStartValues::mailboxLimits());
  ASSERT_EQ(reread.list_all().size(), 1u);
  EXPECT_EQ(reread.list_all()[0].text, "net at 8");
}

// --- KISS over TCP -----------------------------------------------------------

TEST(EngineStart, KissTncRunOpensNoCardNoPttAndWritesNoDivider) {
  Rig rig;
  QTcpServer tnc;  // the fake TNC: accepts the link
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the configuration
  // then takes the number from serverPort().
  ASSERT_TRUE(tnc.listen(QHostAddress::LocalHost, 0));
  RadioConfig c = axConfig(QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7"));
  c.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
  c.tcpPort = tnc.serverPort();
  c.otherWaveforms = 2;  // a KISS run starts no companion whatever it says
  SignalLog log(*rig.hub);
  rig.hub->start(c);
  ASSERT_TRUE(rig.hub->running());
  EXPECT_EQ(rig.hub->primaryKind(), 3);
  EXPECT_EQ(tandrel::desktop::policy_for(rig.hub.get()).address_grammar, tandrel::desktop::AddressGrammar::Ax25);
  EXPECT_EQ(rig.hub->axRuntime(), nullptr);
  EXPECT_NE(rig.hub->axSession(), nullptr);
  EXPECT_EQ(rig.hub->stream(), nullptr);
  EXPECT_EQ(rig.hub->receiveFanout(), nullptr);
  EXPECT_EQ(rig.hub->pttController(), nullptr);
  EXPECT_EQ(rig.hub->fsqCompanion(), nullptr);
  EXPECT_EQ(rig.hub->axCompanion(), nullptr);
  EXPECT_EQ(rig.hub->hxCompanion(), nullptr);
  EXPECT_EQ(rig.hub->runPrefix(), "1700000000000-1/");
  // The run gets a prefix for its message ids like any other, but the channel log belongs to
  // sound-card runs and gets no divider here.
  EXPECT_EQ(rig.dividers(), 0);
  EXPECT_TRUE(log.errors.empty());  // nothing owed, so nothing said
  // The connection is made after start() has returned, so the test waits for it, for at most 5 s.
  EXPECT_TRUE(keldrin::test::spinUntil([&] { return tnc.hasPendingConnections(); }, std::chrono::seconds(5)));
  rig.hub->stop();
  EXPECT_EQ(log.count("stopped"), 1);
  // A stopped radio, like no engine at all, composes for FSQ.
  EXPECT_EQ(tandrel::desktop::policy_for(rig.hub.get()).address_grammar, tandrel::desktop::AddressGrammar::Fsq);
  EXPECT_EQ(tandrel::desktop::policy_for(nullptr).address_grammar, tandrel::desktop::AddressGrammar::Fsq);
}

TEST(EngineStart, KissTncPortNoSocketCanReachRefusesTheStartNamingThePort) {
  // 0 and 65536 lie just outside the valid range on either side. These are refused during the
  // start itself, unlike a valid port where nobody listens, which lets the radio start.
  for (const int port : {0, -1, 65536}) {
    SCOPED_TRACE(port);
    Rig rig;
    RadioConfig c = axConfig(QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7"));
    c.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
    c.tcpPort = port;
    SignalLog log(*rig.hub);
    rig.hub->start(c);
    EXPECT_FALSE(rig.hub->running());
    EXPECT_EQ(rig.hub->stream(), nullptr);
    ASSERT_EQ(log.failures.size(), 1u);
    EXPECT_EQ(log.failures[0],
              QStringLiteral("The TNC port %1 is not valid: a TCP port is a number from 1 to 65535.").arg(port));
  }
}

// The TNC's side of a pseudo-terminal; the hub opens the terminal by its path.
class KissTestPty {
 public:
  // Any step that fails returns early and leaves path_ empty. ok() then reports false, and the
  // destructor still closes the master if it was opened.
  KissTestPty() {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, where a
    // hang-up could send the process a signal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    path_ = QString::fromLocal8Bit(name);
    // Opened and closed once, so the master reads a hang-up whenever no one holds it.
    const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) ::close(terminal);
  }
  ~KissTestPty() {
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && !path_.isEmpty(); }
  QString path() const { return path_; }
  // True while nothing holds the terminal side open.
  bool hungUp() const {
    pollfd p{master_, POLLIN, 0};
    // A zero timeout makes this a plain query that never waits. poll reports POLLHUP whether or
    // not it was asked for, so other events alone must not count as a hang-up.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
  }

 private:
  int master_ = -1;
  QString path_;
};

TEST(EngineStart, SerialKissRunOpensThePortAndStopClosesIt) {
  // Declared before the rig, so the terminal outlives the hub that opens it.
  KissTestPty pty;
  ASSERT_TRUE(pty.ok());
  // The starting point has to be hung up; otherwise the later check that it no longer is would not
  // prove that the hub opened the port.
  ASSERT_TRUE(pty.hungUp());
  Rig rig;
  RadioConfig c = axConfig(QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7"));
  c.linkKind = tandrel::desktop::Ax25LinkKind::SerialKiss;
  c.serialPort = pty.path();
  c.serialBaud = 19200;
  SignalLog log(*rig.hub);
  rig.hub->start(c);
  ASSERT_TRUE(rig.hub->running());
  EXPECT_EQ(rig.hub->primaryKind(), 3);
  EXPECT_EQ(rig.hub->stream(), nullptr);
  EXPECT_EQ(rig.hub->receiveFanout(), nullptr);
  EXPECT_EQ(rig.hub->pttController(), nullptr);
  EXPECT_EQ(rig.dividers(), 0);
  using tandrel::link::ax25::KissConnectionState;
  // start() returns before the link is up, so the state is awaited rather than checked at once.
  ASSERT_TRUE(keldrin::test::spinUntil(
      [&] { return rig.hub->kissRuntime()->connection_state() == KissConnectionState::connected; },
      std::chrono::seconds(5)));
  EXPECT_FALSE(pty.hungUp());
  EXPECT_TRUE(log.errors.empty());
  rig.hub->stop();
  EXPECT_FALSE(rig.hub->running());
  EXPECT_EQ(log.count("stopped"), 1);
  // The close is observed from the master's side, as a real TNC would see it, and is given time
  // because stop() may return before the hang-up shows.
  EXPECT_TRUE(keldrin::test::spinUntil([&] { return pty.hungUp(); }, std::chrono::seconds(5)));
}

TEST(EngineStart, SerialKissPortThatFailsToOpenIsReported) {
  const keldrin::test::TempDir dir;
  Rig rig;
  RadioConfig c = axConfig(QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7"));
  c.linkKind = tandrel::desktop::Ax25LinkKind::SerialKiss;
  // A name inside a new, empty directory, so the open has to fail on any machine.
  c.serialPort = QString::fromStdString((dir.path() / "no-such-tty").string());
  SignalLog log(*rig.hub);
  rig.hub->start(c);
  ASSERT_TRUE(rig.hub->running());  // the port opens on the link's thread, after the start
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !log.errors.empty(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(log.errors[0].startsWith(QStringLiteral("KISS TNC: "))) << log.errors[0].toStdString();
  // By this time the start has succeeded, so the trouble is an error of a running link and not a
  // failed start.
  EXPECT_TRUE(log.failures.empty());
  rig.hub->stop();
}

TEST(EngineStart, KissLinksThatCannotBeTriedRefuseTheStartAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    tandrel::desktop::Ax25LinkKind kind;
    QString text;
  };
  const std::vector<Case> cases = {
      {"serial port not chosen", tandrel::desktop::Ax25LinkKind::SerialKiss, QStringLiteral("No serial port chosen.")},
      {"no Bluetooth service", tandrel::desktop::Ax25LinkKind::BluetoothKiss,
       QStringLiteral("No Bluetooth adapter is available: this machine has none, or the Bluetooth service (bluetoothd) "
                      "is not running. Connect or switch on an adapter and start the Bluetooth service, then try "
                      "again.")},
  };
  // The Bluetooth service is looked for on a private system bus where
  // nothing listens, whatever this machine has.
  ASSERT_TRUE(qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QDir::tempPath().toUtf8() + "/keldrin-no-system-bus"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    RadioConfig c = axConfig(QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7"));
    c.linkKind = k.kind;
    // A device is named so that the Bluetooth case gets past the check for a chosen device and is
    // refused for the missing service.
    c.bleDeviceId = QStringLiteral("device-1");
    SignalLog log(*rig.hub);
    // The second attempt must end just as the first did: a refused start may leave nothing behind
    // that changes the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      rig.hub->start(c);
      EXPECT_FALSE(rig.hub->running());
      EXPECT_EQ(rig.hub->primaryKind(), 0);
      EXPECT_EQ(rig.hub->axSession(), nullptr);
      EXPECT_FALSE(rig.hub->pumpActive());
      EXPECT_FALSE(rig.hub->configLoaded());
      ASSERT_EQ(log.failures.size(), static_cast<std::size_t>(attempt + 1));
      EXPECT_EQ(log.failures.back(), k.text);
      EXPECT_EQ(log.errors.back(), k.text);
    }
    EXPECT_EQ(log.count("started"), 0);
  }
}

// The Radio page hands the hub its own clients and tells them where to
// connect only after the start: a start with nowhere to connect is refused
// all the same, by name, whichever link it would use.
TEST(EngineStart, AKissLinkWithNowhereToConnectIsRefusedWhenThePageOwnsTheClient) {
  using tandrel::desktop::Ax25LinkKind;
  struct Case {
    const char* name;
    Ax25LinkKind kind;
    QString refusal;
    // Fills in the one destination the case lacks, so that the same configuration can then start.
    void (*name_it)(RadioConfig&);
  };
  const std::vector<Case> cases = {
      {"serial port", Ax25LinkKind::SerialKiss, QStringLiteral("No serial port chosen."),
       [](RadioConfig& c) { c.serialPort = QStringLiteral("/dev/ttyKISS0"); }},
      {"TNC address", Ax25LinkKind::NetworkKiss, QStringLiteral("No TNC address has been set."),
       [](RadioConfig& c) { c.tcpHost = QStringLiteral("127.0.0.1"); }},
      {"Bluetooth device", Ax25LinkKind::BluetoothKiss, QStringLiteral("No Bluetooth device chosen."),
       [](RadioConfig& c) { c.bleDeviceId = QStringLiteral("device-1"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    tandrel::desktop::TcpKissClient tcp;
    tandrel::desktop::SerialKissClient serial;
    tandrel::desktop::BleKissClient ble;
    // The clients are declared after the rig and so are destroyed before its hub. They are taken
    // back at the end of the loop body, or the hub would be left holding pointers to dead objects.
    rig.hub->useKissClients(&tcp, &serial, &ble);
    RadioConfig c = axConfig(QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7"));
    c.linkKind = k.kind;
    c.serialPort.clear();
    // Blanks count as no address. The other two destinations are cleared as well, so the refusal
    // has to name the link that is in use.
    c.tcpHost = QStringLiteral("  ");
    c.bleDeviceId.clear();
    SignalLog log(*rig.hub);
    rig.hub->start(c);
    EXPECT_FALSE(rig.hub->running());
    EXPECT_EQ(log.count("started"), 0);
    ASSERT_EQ(log.failures.size(), 1u);
    EXPECT_EQ(log.failures[0], k.refusal);
    // Named, the start goes ahead; the page's client connects.
    k.name_it(c);
    rig.hub->start(c);
    EXPECT_TRUE(rig.hub->running());
    // Still the one failure from before: the second start added none.
    EXPECT_EQ(log.failures.size(), 1u);
    rig.hub->stop();
    rig.hub->useKissClients(nullptr, nullptr, nullptr);
  }
}

// --- stop ----------------------------------------------------------------------

SlotMessage outgoing(const std::string& id, DeliveryState delivery) {
  SlotMessage row;
  row.message.id = id;
  // Stop settles outgoing rows and leaves incoming ones alone, so a row marked incoming would
  // never change in these tests.
  row.message.incoming = false;
  row.message.source = "ab1cd";
  row.message.dest = "w1aw";
  row.message.body = "hello";
  row.message.delivery = delivery;
  return row;
}

// The ids of other runs can sort right before and right after this run's
// (a run whose counter has one digit more, a longer start time): only the
// rows under this run's prefix are settled, the first and the last of them too.
TEST(EngineStop, SettlesEveryRowOfThisRunAndNoRowOfARunWhoseIdsSortBesideIt) {
  Rig rig;
  rig.hub->start(keldrin::test::fsqConfig());
  ASSERT_TRUE(rig.hub->running());
  const std::string run = rig.hub->runPrefix();
  ASSERT_EQ(run.back(), '/');
  // The prefix without its slash. In ASCII '.' comes right before '/' and '0' right after it, so
  // "1700000000000-1./q" and "1700000000000-10/q" sort directly on either side of this run's rows.
  const std::string bare = run.substr(0, run.size() - 1);
  struct Case {
    std::string id;
    bool thisRun;
  };
  // '!' and '~' stand near the two ends of printable ASCII, so these rows are the first and last
  // under the prefix and would show a range that is one row short.
  const std::vector<Case> cases = {
      {run + "!first", true},  {run + "~last", true},      {run + "m", true},
      {bare + "0/q", false},   {bare + "./q", false},      {"0" + run + "q", false},
      {bare, false},           {"~" + run + "q", false},
  };
  for (const Case& c : cases) rig.hub->upsertAxMessage(outgoing(c.id, DeliveryState::queued));
  SignalLog log(*rig.hub);
  rig.hub->stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(rig.hub->history().at(c.id).message.delivery,
              c.thisRun ? DeliveryState::failed : DeliveryState::queued);
  }
  // One signal with the total, and not one signal per row.
  EXPECT_EQ(log.notSent, std::vector<int>{3});
}

TEST(EngineStop, SettlesThisRunsRowsByDeliveryStateAndCountsTheQueuedAfterStopped) {
  Rig rig;
  rig.hub->start(keldrin::test::fsqConfig());
  ASSERT_TRUE(rig.hub->running());
  const std::string run = rig.hub->runPrefix();
  struct Case {
    const char* id;
    DeliveryState delivery;
    bool verifiedAwaiting;
    DeliveryState after;
    const char* detail;
  };
  const char* queued = "Not sent: the radio stopped or restarted before this went out. Send it again.";
  const char* cut = "The radio stopped before this transmission completed. Send it again.";
  const char* unacked = "Sent, but the radio stopped before the acknowledgment arrived. Send it again if it matters.";
  const char* partly = "Partly delivered: the radio stopped before the rest was confirmed. Send it again.";
  const std::vector<Case> cases = {
      {"q", DeliveryState::queued, false, DeliveryState::failed, queued},
      {"w", DeliveryState::waiting, false, DeliveryState::failed, queued},
      {"t", DeliveryState::transmitting, false, DeliveryState::failed, cut},
      {"f", DeliveryState::in_flight, false, DeliveryState::failed, cut},
      {"s", DeliveryState::sent, false, DeliveryState::sent, ""},
      {"v", DeliveryState::sent, true, DeliveryState::failed, unacked},
      {"p", DeliveryState::partly_delivered, false, DeliveryState::failed, partly},
      {"h", DeliveryState::held, false, DeliveryState::failed, cut},
      {"d", DeliveryState::delivered, false, DeliveryState::delivered, ""},
      {"x", DeliveryState::failed, false, DeliveryState::failed, ""},
  };
  for (const Case& c : cases) {
    SlotMessage row = outgoing(run + c.id, c.delivery);
    // Rows "s" and "v" are both `sent`; these two values are what separates them. "v" still awaits
    // an acknowledgment and fails, while "s" has nothing more to wait for and stays sent.
    if (c.verifiedAwaiting) {
      row.message.ax_delivery_mode = 2;
      row.message.ax_delivery_state = 2;
    }
    rig.hub->upsertAxMessage(row);
  }
  SlotMessage incoming = outgoing(run + "in", DeliveryState::queued);
  incoming.message.incoming = true;
  rig.hub->upsertAxMessage(incoming);
  rig.hub->upsertAxMessage(outgoing("1-1/old", DeliveryState::queued));

  SignalLog log(*rig.hub);
  rig.hub->stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& m = rig.hub->history().at(run + c.id).message;
    EXPECT_EQ(m.delivery, c.after);
    EXPECT_EQ(m.delivery_detail, c.detail);
  }
  // The AX.25 state moves along with the delivery, from 2 to 6, so the two fields do not
  // contradict each other.
  EXPECT_EQ(rig.hub->history().at(run + "v").message.ax_delivery_state, std::optional<std::uint8_t>(6));
  EXPECT_EQ(rig.hub->history().at(run + "in").message.delivery, DeliveryState::queued);
  EXPECT_EQ(rig.hub->history().at("1-1/old").message.delivery, DeliveryState::queued);
  // Only "q" and "w" had not gone out at all. The rows cut off during or after sending also fail,
  // but are not counted here.
  ASSERT_EQ(log.notSent, std::vector<int>{2});
  // The order around a stop: aboutToBeDestroyed while the radio's objects can still be used, then
  // "stopped", then the count of unsent messages.
  EXPECT_GT(log.index("queuedNotSent"), log.index("stopped"));
  EXPECT_LT(log.index("aboutToBeDestroyed"), log.index("stopped"));
  EXPECT_EQ(log.count("snapshot"), 1);  // one batch for the whole settlement
  // The settled rows are in the database too.
  tandrel::desktop::HistoryStore reread(
      QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("history.sqlite")));
  // Without this flag the loop would pass on a database that does not hold the row at all.
  bool found = false;
  for (const auto& row : reread.loadAll()) {
    if (row.message.id == run + "q") {
      found = true;
      EXPECT_EQ(row.message.delivery_detail, queued);
    }
  }
  EXPECT_TRUE(found);

  // A second stop changes nothing visible.
  SignalLog again(*rig.hub);
  rig.hub->stop();
  EXPECT_EQ(again.count("stopped"), 0);
  EXPECT_EQ(again.count("aboutToBeDestroyed"), 0);
  EXPECT_EQ(again.count("queuedNotSent"), 0);
}

TEST(EngineStop, OwedReleaseIsRecordedByKeying) {
  struct Case {
    const char* name;
    int pttMode;
    bool unknown;
    int owed;
    QString line;
  };
  // Two things must meet for a release to be owed: keying through a line the hub controls, and a
  // line left in an unknown state. VOX owes nothing even with `unknown` set.
  for (const Case& c : {Case{"serial line of unknown state", 1, true, 1, QStringLiteral("serial:TTYS9")},
                        Case{"serial line released", 1, false, 0, QString()},
                        Case{"VOX", 0, true, 0, QString()}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    RadioConfig config = keldrin::test::fsqConfig();
    config.pttMode = c.pttMode;
    config.pttPort = QStringLiteral("ttyS9");
    rig.hub->start(config);
    ASSERT_TRUE(rig.hub->running());
    // Set after the start, so that the start goes normally and the release at the stop is the one
    // that stays unconfirmed.
    rig.line->unknown = c.unknown;
    rig.hub->stop();
    EXPECT_EQ(rig.hub->owedRelease(), c.owed);
    EXPECT_EQ(rig.hub->owedReleaseLineIdentity(), c.line);
    // The reason reaches the line in all three cases, whether or not a release is owed.
    EXPECT_EQ(rig.line->lastReason, tandrel::UnkeyReason::radio_stopped);
  }
}

TEST(EngineStop, PttLineIdentity) {
  RadioConfig c;
  // Without a line to key, as in a default configuration, the identity is empty. Otherwise blanks
  // are trimmed and case is levelled, so spellings of one line compare equal: serial ports go to
  // upper case, CAT hosts to lower case.
  EXPECT_EQ(EngineController::pttLineIdentity(c), QString());
  c.pttMode = 1;
  c.pttPort = QStringLiteral(" /dev/ttyUSB0 ");
  EXPECT_EQ(EngineController::pttLineIdentity(c), QStringLiteral("serial:/DEV/TTYUSB0"));
  c.pttMode = 2;
  c.rigBackend = tandrel::desktop::RigBackend::rigctld;
  c.rigHost = QStringLiteral(" LocalHost ");
  c.rigPort = 4532;
  EXPECT_EQ(EngineController::pttLineIdentity(c), QStringLiteral("cat:2:localhost:4532"));
}

TEST(EngineStop, RebuildKeepsTheWaitingFsqModeAndStartDropsIt) {
  Rig rig;
  rig.hub->start(keldrin::test::fsqConfig());
  // Puts a mode change in the waiting state directly. A rebuild carries on the same session and
  // must keep it; a start by the operator begins anew and drops it.
  rig.hub->holdFsqModeChangeForTest(tandrel::FsqMode::fsq6);
  rig.hub->rebuild(keldrin::test::fsqConfig());
  ASSERT_TRUE(rig.hub->running());
  EXPECT_TRUE(rig.hub->waitingFsqModeChange());
  rig.hub->start(keldrin::test::fsqConfig());
  EXPECT_FALSE(rig.hub->waitingFsqModeChange());
}

// --- automatic restart on the same cards ----------------------------------------

tandrel::platform::AudioDeviceInfo device(int index, const char* name, int in, int out) {
  tandrel::platform::AudioDeviceInfo d;
  d.index = index;
  d.name = name;
  // The stored device key joins the name and this host API, as in "USB Audio (ALSA)". With the API
  // fixed, the cases differ by name alone.
  d.host_api = "ALSA";
  d.max_input_channels = in;
  d.max_output_channels = out;
  return d;
}

TEST(EngineRestart, AmbiguousOrMissingCardsStopTheRadioWithoutAnotherStart) {
  const QString tail = QStringLiteral(" The radio has stopped; it was not restarted on another card.");
  struct Case {
    const char* name;
    std::vector<tandrel::platform::AudioDeviceInfo> devices;
    QString text;
  };
  const std::vector<Case> cases = {
      {"input listed twice",
       {device(0, "USB Audio", 1, 1), device(3, "USB Audio", 1, 1)},
       QStringLiteral("More than one connected audio input is named 'USB Audio', and the radio can't tell which "
                      "one it was using. Choose the card again on the Radio page and start the radio.") +
           tail},
      {"input gone",
       {device(1, "Other", 1, 1)},
       QStringLiteral("Audio input 'USB Audio' isn't connected. Plug it in or choose another card on the Radio "
                      "page.") +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    RadioConfig config = keldrin::test::fsqConfig();
    config.inputDevice = 0;
    config.inputDeviceKey = QStringLiteral("USB Audio (ALSA)");
    rig.hub->start(config);
    ASSERT_TRUE(rig.hub->running());
    // The number of opens so far; comparing it after the call shows whether another start was
    // tried.
    const auto opened = rig.pair.opened(0);
    // The list is copied into the callback, which the hub keeps beyond this statement.
    rig.hub->setRecoveryAudioScan([devices = c.devices] { return devices; });
    SignalLog log(*rig.hub);
    EXPECT_FALSE(rig.hub->restartOnSameAudioDevices(QStringLiteral("The audio stopped.")));
    EXPECT_FALSE(rig.hub->running());
    EXPECT_EQ(rig.pair.opened(0), opened);  // no start was attempted
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], c.text);
    // No start was tried, so none failed: the operator gets one error that says what to do.
    EXPECT_EQ(log.count("startFailed"), 0);
  }
}

TEST(EngineRestart, RestartFindsTheCardByKeyOrReportsTheFailedStart) {
  Rig rig;
  RadioConfig config = keldrin::test::fsqConfig();
  config.inputDevice = 0;
  config.inputDeviceKey = QStringLiteral("USB Audio (ALSA)");
  rig.hub->start(config);
  // Index 0 now belongs to another card. Restarting by the old index would open the wrong one,
  // while the key leads to index 5.
  rig.hub->setRecoveryAudioScan([] { return std::vector{device(0, "Other", 1, 1), device(5, "USB Audio", 1, 0)}; });
  {
    SignalLog log(*rig.hub);
    EXPECT_TRUE(rig.hub->restartOnSameAudioDevices(QStringLiteral("The audio stopped.")));
    EXPECT_EQ(rig.hub->runningConfig().inputDevice, 5);
    EXPECT_EQ(rig.hub->runningConfig().inputDeviceName, QStringLiteral("USB Audio"));
    ASSERT_EQ(log.notices.size(), 1u);
    EXPECT_EQ(log.notices[0], QStringLiteral("The audio stopped. The radio was restarted automatically."));
  }
  // The card is still found, but opening it fails. Unlike an ambiguous or missing card, this is a
  // start that was tried, so startFailed is sent once.
  rig.failStream = true;
  SignalLog log(*rig.hub);
  EXPECT_FALSE(rig.hub->restartOnSameAudioDevices(QStringLiteral("The audio stopped.")));
  EXPECT_EQ(log.count("startFailed"), 1);
  ASSERT_FALSE(log.errors.empty());
  // The cause of the stop and the cause of the failed start are joined in one text, so the
  // operator sees both.
  EXPECT_EQ(log.errors.back(),
            QStringLiteral("The audio stopped. The radio could not be restarted: no audio input device available"));
}

}  // namespace

namespace {

TEST(EngineStart, InsideABatchTheSnapshotFollowsStartedAtTheBatchEnd) {
  Rig rig;
  SignalLog log(*rig.hub);
  {
    // The batch holds snapshots back until it is destroyed at the closing brace, while "started"
    // passes through at once.
    EngineController::EmitBatch batch(*rig.hub);
    rig.hub->start(keldrin::test::fsqConfig());
    EXPECT_EQ(log.count("started"), 1);
    EXPECT_EQ(log.count("snapshot"), 0);
  }
  EXPECT_EQ(log.count("snapshot"), 1);
  EXPECT_GT(log.index("snapshot"), log.index("started"));
}

TEST(EngineStart, FsqHeardWindowFallsBackToADay) {
  Rig rig;
  RadioConfig c = keldrin::test::fsqConfig();
  // The window is the first positive value of activeMinutes and forgetMinutes, else a day: 0 and
  // -5 give 86400 s, 30 gives 1800 s, and 7 then takes precedence with 420 s.
  c.activeMinutes = 0;
  c.forgetMinutes = -5;
  EXPECT_EQ(rig.hub->primaryFsqOptions(c).auto_reply.heard_window_s, 86400);
  c.forgetMinutes = 30;
  EXPECT_EQ(rig.hub->primaryFsqOptions(c).auto_reply.heard_window_s, 1800);
  c.activeMinutes = 7;
  EXPECT_EQ(rig.hub->primaryFsqOptions(c).auto_reply.heard_window_s, 420);
}

TEST(EngineStart, AMissingSerialPttLineReceivesWithoutKeying) {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  auto line = std::make_shared<FakePttController::State>();
  tandrel::desktop::EngineSeams seams = keldrin::test::loopbackSeams(pair, 0, clock, line);
  seams.ptt = tandrel::desktop::makeConfiguredPtt;  // the real serial line
  EngineController hub(seams);
  SignalLog log(hub);
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttMode = 1;
  c.pttPort = QStringLiteral("/dev/keldrin-no-such-tty");
  hub.start(c);
  ASSERT_TRUE(hub.running());
  // The controller stays installed and refuses every key.
  ASSERT_NE(hub.pttController(), nullptr);
  // A controller that refuses to key keeps the radio receiving: the operator gets one error and
  // one transmitDisabled signal, and the start itself does not count as failed.
  EXPECT_FALSE(hub.pttForTest()->key());
  EXPECT_TRUE(hub.pttUnusable());
  ASSERT_EQ(log.disabled.size(), 1u);
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_TRUE(log.errors[0].startsWith(QStringLiteral("PTT unavailable: "))) << log.errors[0].toStdString();
  EXPECT_TRUE(log.errors[0].endsWith(QStringLiteral(". Receiving only — transmissions will be refused until this is fixed.")));
  EXPECT_EQ(log.count("startFailed"), 0);
}

}  // namespace

namespace {

TEST(EngineStart, PttTailIsRaisedToTheStreamsOutputLatency) {
  Rig rig;  // the loopback card reports 20 ms of output latency
  RadioConfig c = keldrin::test::fsqConfig();
  c.pttTailMs = 10;
  rig.hub->start(c);
  ASSERT_TRUE(rig.hub->running());
  // The 10 ms asked for would release the transmitter while the card still plays its last 20 ms,
  // so the tail is raised to 25 ms.
  EXPECT_EQ(rig.hub->derivedPttTail(), 25);
  c.pttTailMs = 9000;
  rig.hub->start(c);
  // The tail is capped at 5000 ms, however much is asked for.
  EXPECT_EQ(rig.hub->derivedPttTail(), 5000);
  rig.hub->stop();
  // Back to 10 ms, so that the result without a stream can be told from both the cap and the
  // raised value.
  c.pttTailMs = 10;
  rig.hub->start(c);
  rig.hub->stop();
  EXPECT_EQ(rig.hub->derivedPttTail(), 10);  // no stream, no latency
}

}  // namespace
