// What the main window reads of the hub: receive audio arrival and level for
// the meters, the slowest page refresh, and the inbox's unread count.

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/engine/radio/rx_audio_level.h"
#include "desktop/profile/station_identity.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::SoloHub;
using tandrel::DeliveryState;
using std::chrono::nanoseconds;

// One hub whose receive audio is noise of a known strength.
struct NoisyHub {
  keldrin::test::EngineScratch scratch;
  // The 0.1 is the RMS of the noise, which is 20·log10(0.1) = -20 dBFS, the level expected once
  // audio has been read.
  keldrin::test::LoopbackAudioPair pair{48000, 0.1};
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};
  // Audio and time move on together; the pump reads what arrived.
  void play(std::chrono::milliseconds d) {
    pair.advance(d);
    clock.advance(d);
    hub.pump();
  }
  // Runs even when a fatal assertion ends a test early, and stops the hub while the pair and clock
  // it uses still exist.
  ~NoisyHub() { hub.stop(); }
};

TEST(EngineRxLevel, BlockLevels) {
  // 4800 samples at 48 kHz are 100 whole cycles of 1 kHz, so the RMS comes out at 1/√2 with no
  // part cycle to skew it: -3.0103 dB.
  std::vector<float> sine(4800);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
  // Levels are RMS against a full scale of 1.0, so alternating ±1 gives 0 dB and ±0.1 gives -20
  // dB. An empty block and pure silence have no finite level and take the -120 floor.
  const std::pair<std::vector<float>, double> cases[] = {
      {{}, -120.0},
      {std::vector<float>(256, 0.0f), -120.0},
      {{1.0f, -1.0f, 1.0f, -1.0f}, 0.0},
      {sine, -3.0103},
      {std::vector<float>(64, 1e-7f), -120.0},  // -140 dB is floored
      {{0.1f, -0.1f}, -20.0},
  };
  for (const auto& [block, level] : cases) {
    EXPECT_NEAR(rx_level_dbfs_of(block), level, 0.001) << block.size();
  }
}

TEST(EngineRxLevel, NoAudioWarnings) {
  keldrin::test::engineApp();
  const QString sentence = rx_no_audio_sentence("USB Audio CODEC");
  EXPECT_TRUE(sentence.startsWith("No audio arriving from USB Audio CODEC — check the device, its cable, or "))
      << sentence.toStdString();
  // 38 characters is the longest name the status lines show whole.
  const QString exact(38, QChar('a'));
  EXPECT_TRUE(rx_no_audio_status_lines(exact).startsWith("No audio arriving from\n" + exact + " —\ncheck the device, "
                                                         "its cable,\nor "));
  // One character more makes 39, so the name is cut to 37 and an ellipsis added, which keeps the
  // line at 38.
  const QString longer = exact + "b";
  EXPECT_TRUE(rx_no_audio_status_lines(longer).startsWith("No audio arriving from\n" + QString(37, QChar('a')) +
                                                          QChar(0x2026) + " —\n"));
  EXPECT_EQ(rx_no_audio_meter_text(), "no audio");
}

TEST(EngineRxLevel, InputDeviceNameForTheWarnings) {
  SoloHub h;
  // The name wins when there is one, even with an index present; without it the index is shown,
  // and -1 means the system default.
  const std::tuple<QString, int, QString> cases[] = {
      {"USB Audio CODEC", 3, "USB Audio CODEC"},
      {"", 3, "input device 3"},
      {"", -1, "the system default input"},
  };
  for (const auto& [name, index, shown] : cases) {
    RadioConfig c = keldrin::test::fsqConfig();
    c.inputDeviceName = name;
    c.inputDevice = index;
    h.hub.start(c);
    ASSERT_TRUE(h.hub.running());
    EXPECT_EQ(h.hub.rxInputDeviceName(), shown);
    // Stopped before the next case so that start takes up the new device settings.
    h.hub.stop();
  }
}

TEST(EngineRxArrival, GraceThenArrivingThenNoAudio) {
  SoloHub h;
  EXPECT_EQ(h.hub.rxAudioArrival(), RxAudioArrival::NotRunning);
  const auto idle = h.hub.audioHealth();
  EXPECT_FALSE(idle.running);
  EXPECT_EQ(idle.sample_rate_hz, 0U);
  EXPECT_FALSE(idle.has_output);
  // One sum checks the six counters together: with no radio run yet, nothing may have been
  // counted.
  EXPECT_EQ(idle.captured_samples + idle.rx_dropped_samples + idle.rx_overruns + idle.tx_underruns +
                idle.input_overflows + idle.output_underflows,
            0U);

  h.start(RadioTechnology::Fsq);
  ASSERT_TRUE(h.hub.running());
  EXPECT_EQ(h.hub.rxAudioArrival(), RxAudioArrival::Starting);
  // The grace holds whether or not audio comes: nothing arrives here.
  h.clock.advance(nanoseconds(3999999999));
  EXPECT_EQ(h.hub.rxAudioArrival(), RxAudioArrival::Starting);
  // Audio arrives, and the judgement notices it when asked.
  h.pair.advance(std::chrono::milliseconds(100));
  h.clock.advance(nanoseconds(1));
  EXPECT_EQ(h.hub.rxAudioArrival(), RxAudioArrival::Arriving);
  EXPECT_GT(h.hub.audioHealth().captured_samples, 0U);
  // Silence is measured from the moment the audio was noticed, at 4 s. The pair is not advanced
  // again, so asking in between does not renew it: 1 ns short of 3 s is still arriving, and 3 s is
  // not.
  h.clock.advance(nanoseconds(2999999999));
  EXPECT_EQ(h.hub.rxAudioArrival(), RxAudioArrival::Arriving);
  h.clock.advance(nanoseconds(1));
  EXPECT_EQ(h.hub.rxAudioArrival(), RxAudioArrival::NoAudio);

  // A stop disarms it; the next start begins a new grace.
  h.hub.stop();
  EXPECT_EQ(h.hub.rxAudioArrival(), RxAudioArrival::NotRunning);
  h.start(RadioTechnology::Fsq);
  // More than 4 s have passed since the first start, so Starting here shows that the grace is
  // counted from the new one.
  h.clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(h.hub.rxAudioArrival(), RxAudioArrival::Starting);
}

TEST(EngineRxArrival, LevelFollowsTheLastBlockHeard) {
  NoisyHub h;
  EXPECT_DOUBLE_EQ(h.hub.rxLevelDbfs(), -120.0);
  h.hub.start(keldrin::test::fsqConfig());
  ASSERT_TRUE(h.hub.running());
  EXPECT_DOUBLE_EQ(h.hub.rxLevelDbfs(), -120.0);  // nothing read yet
  // Five turns make 100 ms of audio. The samples are random, so the level is checked to within 1
  // dB.
  for (int i = 0; i < 5; ++i) h.play(std::chrono::milliseconds(20));
  EXPECT_NEAR(h.hub.rxLevelDbfs(), -20.0, 1.0);  // noise of RMS 0.1
  h.hub.stop();
  // Stopping puts the level back to the floor, so a meter does not keep showing the last block
  // heard.
  EXPECT_DOUBLE_EQ(h.hub.rxLevelDbfs(), -120.0);
}

TEST(EngineUiRefresh, TheSlowestRefreshWhileRunningIsKept) {
  SoloHub h;
  {
    // Times its own scope on the hub's clock, so the inner braces matter: the refresh must end
    // before the hub is asked about it.
    EngineController::UiRefreshTimer timed(h.hub, "ChatsPage");
    h.clock.advance(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(h.hub.slowestUiRefreshName(), nullptr);  // no radio: nothing recorded
  h.start(RadioTechnology::Fsq);
  // The order is part of the test: 3 ms after 5 ms must not replace it, 9 ms must, and the second
  // 9 ms must not.
  const std::pair<const char*, int> refreshes[] = {{"TopBar", 5}, {"InboxPage", 3}, {"MapPage", 9}, {"ChatsPage", 9}};
  for (const auto& [name, ms] : refreshes) {
    EngineController::UiRefreshTimer timed(h.hub, name);
    h.clock.advance(std::chrono::milliseconds(ms));
  }
  ASSERT_NE(h.hub.slowestUiRefreshName(), nullptr);
  EXPECT_STREQ(h.hub.slowestUiRefreshName(), "MapPage");  // an equal one does not replace it
  EXPECT_EQ(h.hub.slowestUiRefreshUs(), 9000);
}

TEST(EngineRestartCost, CountsTheRunsOwnWaitingAndSendingRows) {
  SoloHub h;
  EXPECT_EQ(h.hub.restartCostWarning(), "");  // no radio
  h.start(RadioTechnology::Fsq);
  ASSERT_TRUE(h.hub.running());
  EXPECT_EQ(h.hub.restartCostWarning(), "");  // nothing to lose
  // Files one row straight into the hub without sending anything, so a test can set any delivery
  // state it needs.
  const auto row = [&h](const std::string& id, DeliveryState delivery, bool incoming = false) {
    tandrel::SlotMessage r;
    r.message.id = id;
    r.message.dest = "q9abc";
    r.message.delivery = delivery;
    r.message.incoming = incoming;
    h.hub.upsertAxMessage(r);
  };
  // Rows belong to the present run when their id starts with this prefix. Of the five below only
  // "a" and "b" count: the others are from an earlier run, received, or already sent.
  const std::string run = h.hub.runPrefix();
  row(run + "a", DeliveryState::queued);
  row(run + "b", DeliveryState::waiting);
  row("1-1/ax-tx-old", DeliveryState::queued);  // an earlier run's row
  row(run + "c", DeliveryState::queued, true);   // received
  row(run + "d", DeliveryState::sent);
  EXPECT_EQ(h.hub.restartCostWarning(),
            "2 message(s) still waiting to go out will not be sent, and are marked \"Not sent\". Send them again "
            "after the restart.");
  // A row on the air is counted apart from the waiting ones, so the first figure stays at 2 and a
  // second sentence appears.
  row(run + "e", DeliveryState::transmitting);
  EXPECT_EQ(h.hub.restartCostWarning(),
            "2 message(s) still waiting to go out will not be sent, and are marked \"Not sent\". 1 message(s) being "
            "sent now will be cut off, and are marked failed. Send them again after the restart.");
}

// The minute sets the time of receipt, and with it the letter's place in the newest-first inbox.
MailMessage inboxLetter(const char* id, const char* to, const char* custodian, int minute) {
  MailMessage m;
  m.id = id;
  m.origin = "q9xyz";
  m.final_recipient = to;
  m.custodian = custodian;
  m.body = "hello";
  m.received_at = QDateTime(QDate(2026, 12, 1), QTime(10, minute), Qt::UTC);
  return m;
}

TEST(EngineInbox, UnreadCountOverTheStationsLetters) {
  SoloHub h;
  // Opens the stores without starting a radio; the mail store is needed before any letter can be
  // filed.
  h.hub.ensureServiceStores();
  MailStore* store = h.hub.mailStoreForTest();
  ASSERT_NE(store, nullptr);
  // No identity known yet: every letter but one held here for another station.
  ASSERT_TRUE(store->upsert(inboxLetter("l1", "ab1cd", "", 1)));
  // Names a custodian other than this station, so it is left out of the count below.
  ASSERT_TRUE(store->upsert(inboxLetter("l2", "q9def", "q9zzz", 2)));
  ASSERT_TRUE(store->upsert(inboxLetter("l3", "q9def", "", 3)));
  EXPECT_EQ(h.hub.unreadInboxCount(), 2);
  const auto letters = h.hub.inboxMail();
  ASSERT_EQ(letters.size(), 2U);
  EXPECT_EQ(letters[0].id, "l3");  // newest first

  // With the station's identity only its own letters count, read marks aside.
  AppSettings settings;
  // The hub is not told of the change: the next count reads the identity. "AB1CD" matches the
  // letter addressed to "ab1cd" whatever the case, so l1 stays and l3, for q9def, drops out.
  save_station_identity(settings, {"AB1CD", "", 0, false});
  EXPECT_EQ(h.hub.unreadInboxCount(), 1);
  ASSERT_NE(h.hub.historyDatabase(), nullptr);
  // The mark goes into the history database under the letter's id; the letter in the mail store is
  // not touched.
  h.hub.historyDatabase()->markRead("l1");
  EXPECT_EQ(h.hub.unreadInboxCount(), 0);
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(), "SELECT COUNT(*) FROM read_marks;"), "1");
}

TEST(EngineSettingsApplied, GroupSignalReportLimitTakesEffectAtOnce) {
  SoloHub h;
  EXPECT_EQ(h.hub.groupSignalReportLimit(), std::chrono::minutes(5));
  // Zero is kept as given and not turned back into the default of 5 minutes, and the limit can go
  // down as well as up.
  for (const int minutes : {0, 30, 1}) {
    h.hub.setGroupSignalReportLimit(std::chrono::minutes(minutes));
    EXPECT_EQ(h.hub.groupSignalReportLimit(), std::chrono::minutes(minutes));
  }
}

}  // namespace
