// Changes that wait for a quiet channel, and the automatic-traffic policy.

#include <gtest/gtest.h>

#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/hx48_service_session.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SimulatedClock;
using tandrel::FsqMode;
using tandrel::Hx48Fec;
using tandrel::Hx48Mode;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// A hub on a fake line and a simulated clock that counts the change signals it emits. The
// connections are made in the constructor, before start(), so a signal sent while the hub starts
// is counted too and would upset the exact counts the tests expect. The lambdas hold this, so a
// PolicyRig has to stay where it was built.
struct PolicyRig : keldrin::test::SoloHub {
  int fsqSignals = 0;
  int fsqLanded = 0;
  int hxSignals = 0;
  int netSignals = 0;
  PolicyRig() {
    // The signal's flag tells a change that took effect from one that was dropped. fsqSignals
    // counts both kinds and fsqLanded the first kind, so a test can tell a signalled drop from a
    // landing.
    QObject::connect(&hub, &EngineController::fsqModeChanged, [this](bool landed) {
      ++fsqSignals;
      fsqLanded += landed ? 1 : 0;
    });
    QObject::connect(&hub, &EngineController::hx48TransmitProfileChanged, [this](bool) { ++hxSignals; });
    QObject::connect(&hub, &EngineController::netModeChanged, [this](bool) { ++netSignals; });
  }
  // Hides SoloHub::start to add the running check. It returns void because ASSERT_TRUE needs that,
  // and a failed assertion here leaves this helper, not the calling test.
  void start(RadioTechnology technology, bool receiveOnly = false) {
    SoloHub::start(technology, receiveOnly);
    ASSERT_TRUE(hub.running());
  }
};

TEST(EngineWaitingChanges, FsqModeLandsAtOnceWhenQuietAndWaitsWhileKeyed) {
  PolicyRig rig;
  rig.start(RadioTechnology::Fsq);
  // The mode it already has: at once, landed.
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq3), 0);
  // Asking for the running mode still emits the landed signal. The count of exactly 1 also shows
  // that starting the hub emitted none.
  EXPECT_EQ(rig.fsqLanded, 1);
  // Keyed: it waits, says why, and keeps waiting while keyed.
  rig.line->keyed = true;
  // The request functions answer 0 when the change has landed, 1 when it waits and 2 when it is
  // refused. A waiting change is kept in the hub, and its reason is text that completes a sentence
  // such as "waits until".
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq6), 1);
  EXPECT_EQ(rig.hub.pendingFsqMode(), std::optional<FsqMode>(FsqMode::fsq6));
  EXPECT_EQ(rig.hub.fsqModeWaitReason(), QStringLiteral("this transmission finishes"));
  // A landing attempt that comes too early returns false and keeps the change, so it can be tried
  // again. The second attempt below succeeds with the same simulated time, which shows that the
  // released line decides here and not elapsed time.
  EXPECT_FALSE(rig.hub.landPendingFsqMode(rig.clock.now()));
  // Released and nothing else blocking: it lands.
  rig.line->keyed = false;
  EXPECT_TRUE(rig.hub.landPendingFsqMode(rig.clock.now()));
  // Both places have to agree after a landing: the running configuration and the mode of the live
  // engine. Checking one alone would miss a change that was stored but not applied.
  EXPECT_EQ(rig.hub.runningConfig().fsqMode, FsqMode::fsq6);
  EXPECT_EQ(rig.hub.engine()->mode(), std::optional<FsqMode>(FsqMode::fsq6));
  EXPECT_FALSE(rig.hub.pendingFsqMode().has_value());
  EXPECT_EQ(rig.hub.fsqModeWaitReason(), QString());
  // One landing came from the request for fsq3 and one from the late landing of fsq6. The request
  // that had to wait added nothing to this count.
  EXPECT_EQ(rig.fsqLanded, 2);
}

// A landed mode change keeps the stations heard on the other waveforms (and
// those remembered from earlier runs) in the heard list.
TEST(EngineWaitingChanges, AnFsqModeChangeKeepsTheStationsHeardElsewhere) {
  PolicyRig rig;
  rig.start(RadioTechnology::Fsq);
  // The snapshot is copied, extended and put back as a whole, so whatever the hub had already
  // heard stays in it. The added station has AX.25 as its last bearer, which makes it one that the
  // FSQ engine did not hear itself.
  tandrel::MultiChannelSnapshot snapshot = rig.hub.channelSnapshot();
  tandrel::HeardStation other;
  other.call = other.display = "w1aw-7";
  other.first_heard = other.last_heard = tandrel::WallTime{std::chrono::system_clock::now().time_since_epoch()};
  other.last_bearer = tandrel::transport::LinkTransportKind::ax25;
  snapshot.heard.push_back(other);
  rig.hub.setFsqSnapshotForTest(snapshot);
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq6), 0);
  EXPECT_EQ(rig.hub.engine()->mode(), std::optional<FsqMode>(FsqMode::fsq6));
  const auto& heard = rig.hub.channelSnapshot().heard;
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](const tandrel::HeardStation& h) { return h.call == "w1aw-7"; }))
      << heard.size();
}

TEST(EngineWaitingChanges, AChangeForAWaveformNotRunningIsRefusedAndDropsTheOlderOne) {
  PolicyRig rig;
  rig.start(RadioTechnology::Ax1200);
  // With AX1200 running, a request for an FSQ mode is refused and cannot leave a change waiting.
  // The older change is therefore planted directly, so that the refusal below has something to
  // drop.
  rig.hub.holdFsqModeChangeForTest(FsqMode::fsq6);
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq4_5), 2);
  EXPECT_FALSE(rig.hub.waitingFsqModeChange());
  // The one signal belongs to the planted change being dropped, not to the refusal as such: the
  // second request is refused in the same way and the count stays at 1.
  EXPECT_EQ(rig.fsqSignals, 1);
  EXPECT_EQ(rig.hub.requestFsqMode(FsqMode::fsq4_5), 2);
  EXPECT_EQ(rig.fsqSignals, 1);  // nothing was waiting the second time
  EXPECT_EQ(rig.hub.requestHx48TransmitProfile(Hx48Mode::b2400, Hx48Fec::F0), 2);
  EXPECT_FALSE(rig.hub.pendingHx48TransmitProfile().has_value());
}

TEST(EngineWaitingChanges, Hx48ProfileWaitsForQueuedChatsThenLands) {
  PolicyRig rig;
  rig.start(RadioTechnology::Hx48);
  // Taken by value before any change, because the later requests are built from the mode that was
  // running at this point.
  const auto running = rig.hub.runningConfig().hx48Profile;
  EXPECT_EQ(rig.hub.requestHx48TransmitProfile(running.mode, running.fec), 0);
  // An empty string from sendMessage means that the chat was accepted. The test does not pump the
  // hub, so the chat is still in the queue when the profile is requested.
  ASSERT_EQ(rig.hub.sendMessage(QStringLiteral("Q9ABC"), QStringLiteral("hello"), false, false, {}, std::nullopt),
            QString());
  // Picks an error-correction setting that differs from the running one, whatever the default is:
  // F0 gives F2, and anything else gives F0. With an equal value the request would return 0 at
  // once and nothing would wait.
  const Hx48Fec other = running.fec == Hx48Fec::F0 ? Hx48Fec::F2 : Hx48Fec::F0;
  EXPECT_EQ(rig.hub.requestHx48TransmitProfile(running.mode, other), 1);
  EXPECT_EQ(rig.hub.hx48ProfileWaitReason(), QStringLiteral("this transmission finishes"));
  EXPECT_EQ(rig.hub.pendingHx48TransmitProfile(), std::make_optional(std::make_pair(running.mode, other)));
  // The chat taken back, the queue is empty and the profile lands.
  const auto waiting = rig.hub.waitingTraffic(false);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting.front().cancellable);
  EXPECT_EQ(rig.hub.cancelWaiting(waiting.front()), tandrel::desktop::WaitingCancel::TakenBack);
  // The same request now returns 0 because no chat stands in the way, and no change is left
  // pending afterwards.
  EXPECT_EQ(rig.hub.requestHx48TransmitProfile(running.mode, other), 0);
  EXPECT_EQ(rig.hub.runningConfig().hx48Profile.fec, other);
  EXPECT_FALSE(rig.hub.pendingHx48TransmitProfile().has_value());
}

TEST(EngineAutomaticTraffic, NetModeAndReceiveOnlyHoldEverySession) {
  PolicyRig rig;
  rig.start(RadioTechnology::Fsq);
  // Entry 0 is the hold on the primary waveform; entries 1 to 3 are FSQ, AX1200 and HX48 as
  // companions. Net mode sets all four.
  EXPECT_FALSE(rig.hub.automaticTrafficHolds()[0]);
  rig.hub.setNetMode(true);
  rig.hub.setNetMode(true);
  // Setting net mode to the value it already has emits nothing, so two calls with true give one
  // signal.
  EXPECT_EQ(rig.netSignals, 1);
  EXPECT_EQ(rig.hub.automaticTrafficHolds(), (std::array<bool, 4>{true, true, true, true}));
  rig.hub.setNetMode(false);
  EXPECT_EQ(rig.netSignals, 2);
  EXPECT_FALSE(rig.hub.automaticTrafficHolds()[0]);

  PolicyRig quiet;
  quiet.start(RadioTechnology::Hx48, true);
  EXPECT_TRUE(quiet.hub.automaticTrafficHolds()[0]);
  // Net mode and receive-only are separate reasons to hold. Turning net mode on and off again must
  // take away its own hold and leave the one from the receive-only start.
  quiet.hub.setNetMode(true);
  quiet.hub.setNetMode(false);
  EXPECT_TRUE(quiet.hub.automaticTrafficHolds()[0]);  // receive-only releases nothing
}

TEST(EngineAutomaticTraffic, AirtimeSettingsAreClampedIntoTheSharedBudget) {
  struct Case {
    int minutes;
    int window;
    std::int64_t windowS;
    std::int64_t allowanceMs;
  };
  PolicyRig rig;
  // Minutes are held between 1 and the window, and the window to at most 60 minutes. 0 of 90
  // becomes 1 of 60, which is 60000 ms in 3600 s; 45 of 30 becomes 30 of 30, which is 1800000 ms
  // in 1800 s; 3 of 10 is in range and passes unchanged as 180000 ms in 600 s.
  for (const Case& c : {Case{0, 90, 3600, 60000}, Case{45, 30, 1800, 1800000}, Case{3, 10, 600, 180000}}) {
    SCOPED_TRACE(c.minutes);
    tandrel::desktop::AirtimeSettings settings;
    settings.automaticMinutes = c.minutes;
    settings.automaticWindowMinutes = c.window;
    settings.forwardMinutes = c.minutes;
    settings.forwardWindowMinutes = c.window;
    rig.hub.applyAirtimePolicy(settings);
    // The budget is a shared object with its own mutex, so its fields are read under the lock. The
    // lock ends with the loop body, before the next pass applies new settings.
    const auto budget = rig.hub.automaticBudget();
    std::lock_guard lock(budget->mutex);
    EXPECT_EQ(budget->window.count(), c.windowS);
    EXPECT_EQ(budget->automatic_allowance.count(), c.allowanceMs);
    EXPECT_EQ(budget->forwarding_window.count(), c.windowS);
    EXPECT_EQ(budget->forwarding_allowance.count(), c.allowanceMs);
    // The announcement allowance stays at 30 seconds in all three cases; the automatic and
    // forwarding settings do not move it.
    EXPECT_EQ(budget->announcement_allowance.count(), 30000);
  }
}

// --- the band rule through the hub ---

// The diagnostic lines of the policy.
struct PolicyLogLines : keldrin::test::LogLines {
  // Declare this before the rig, so that it is already collecting when the hub starts. take()
  // hands over the lines so far and empties the list, which lets a test check one step at a time.
  PolicyLogLines() : LogLines({"automatic traffic:", "multi-receive:"}) {}
};

// Builds its own configuration instead of using SoloHub::start, because the band rule depends on
// the companions. For otherWaveforms, 0 means no companions, 1 companions that listen, and 2
// companions that may also transmit.
struct BandRig : PolicyRig {
  void start(RadioTechnology technology, int otherWaveforms, int planMode = 1) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    c.otherWaveforms = otherWaveforms;
    c.planMode = planMode;
    c.presenceEnabled = true;
    hub.start(c);
    ASSERT_TRUE(hub.running());
  }
};

TEST(EngineBandRule, RigEvidenceClaimsAndTheHfRuleThroughTheHub) {
  using tandrel::desktop::HfAutomaticRule;
  struct Case {
    const char* name;
    bool fmClaim, hfClaim;
    HfAutomaticRule rule;
    std::optional<double> dialHz;
    std::optional<QString> mode;
    bool current;
    // 0: no evidence of HF, or evidence of FM or VHF, so no band limit. 1: inside an automatic
    // sub-band. 2: on HF outside them. 3: taken to be on HF, but the sub-band cannot be confirmed.
    // 4: on HF with the restriction switched off.
    int verdict;
    std::array<bool, 3> may;  // FSQ, AX1200, HX48
    const char* segment;
  };
  const auto follow = HfAutomaticRule::followUs97221;
  const auto free = HfAutomaticRule::noRestriction;
  const QString usb = QStringLiteral("USB");
  // The sideband matters as well as the dial. 14.0990 MHz on USB is below the segment's end at
  // 14.0995, but the signal lies above the dial with 500 Hz left, so the verdict is 2. 3.5990 MHz
  // on LSB extends downward and stays inside 3.585-3.600, so it is 1. Without a mode the side is
  // unknown, which gives 3.
  const std::vector<Case> cases = {
      {"no evidence, no claim", false, false, follow, {}, {}, true, 0, {true, false, false}, nullptr},
      {"no evidence, FM claim", true, false, follow, {}, {}, true, 0, {true, true, true}, nullptr},
      {"no evidence, HF claim", false, true, follow, {}, {}, true, 3, {true, false, false}, nullptr},
      {"20 m segment, upper sideband", false, false, follow, 14.0950e6, usb, true, 1, {true, false, false},
       "20 m 14.0950-14.0995 MHz"},
      {"between the 20 m segments", false, false, follow, 14.0990e6, usb, true, 2, {true, false, false}, nullptr},
      {"80 m segment, lower sideband", false, false, follow, 3.5990e6, QStringLiteral("LSB"), true, 1,
       {true, false, false}, "80 m 3.585-3.600 MHz"},
      {"stale reading in the segment", false, false, follow, 14.0950e6, usb, false, 3, {true, false, false}, nullptr},
      {"no mode: sideband unknown", false, false, follow, 14.0950e6, {}, true, 3, {true, false, false}, nullptr},
      {"FM mode on an HF dial", false, true, follow, 29.6e6, QStringLiteral("FM"), true, 0, {true, true, true},
       nullptr},
      {"VHF dial, no mode", false, false, follow, 145.0e6, {}, true, 0, {true, true, true}, nullptr},
      {"no restriction off the segments", false, false, free, 7.2e6, usb, true, 4, {true, false, false}, nullptr},
  };
  BandRig rig;
  rig.start(RadioTechnology::Fsq, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One hub serves all cases, so each pass sets both claims, the rule and the currency of the
    // evidence again; a value left out would carry over from the case before. The refresh comes
    // last because its result is judged from all of them.
    rig.hub.setRadioBandClaim(c.fmClaim, c.hfClaim);
    rig.hub.setHfAutomaticRule(c.rule);
    rig.hub.setRigEvidenceCurrentForTest(c.current);
    rig.hub.refreshCompanionTxPolicy(c.dialHz, c.mode);
    const tandrel::desktop::CompanionTxPolicy& p = rig.hub.companionTransmitPolicy();
    EXPECT_EQ(p.automaticVerdict, c.verdict);
    EXPECT_EQ(p.mayTransmit, c.may);
    // The segment is a null pointer when none applies. Both sides become strings, with empty for
    // null, so the text is compared and not the addresses.
    EXPECT_EQ(p.segment ? std::string(p.segment->label) : std::string(), c.segment ? c.segment : "");
    EXPECT_EQ(rig.hub.policyDialHz(), c.dialHz);
    // What the FSQ engine is told: narrow answers and no relaying while the
    // rule cannot be confirmed.
    const bool answerOnly = c.verdict == 2 || c.verdict == 3;
    const tandrel::AutomaticTrafficLimits limits = rig.hub.engine()->session().automatic_traffic_limits();
    // The 500 Hz limit and the relay ban go together, for verdicts 2 and 3. Inside a confirmed
    // sub-band, verdict 1, FSQ has no bandwidth limit and may relay.
    EXPECT_EQ(limits.max_bandwidth_hz, answerOnly ? std::optional<double>(500.0) : std::nullopt);
    EXPECT_EQ(limits.relay_for_others, !answerOnly);
    // This range is wider than answerOnly: verdict 1 frees FSQ but still blocks automatic AX1200
    // traffic.
    EXPECT_EQ(p.blocksAx1200Automatic, c.verdict >= 1 && c.verdict <= 3);
    // The companions that may not transmit are held; the FSQ primary is not.
    EXPECT_EQ(rig.hub.automaticTrafficHolds(), (std::array<bool, 4>{false, !c.may[0], !c.may[1], !c.may[2]}));
  }
}

TEST(EngineBandRule, ListenOnlyCompanionsMayNotTransmitButThePrimaryAlwaysMay) {
  struct Case {
    RadioTechnology primary;
    int otherWaveforms;
    std::array<bool, 3> may;
  };
  // No rig reading or claim is given, so the band rule limits nothing and the result depends on
  // the companion setting. With 1 just the primary may transmit, with 2 all three may, and with 0
  // the policy is not enabled but still names the primary.
  for (const Case& c : {Case{RadioTechnology::Fsq, 1, {true, false, false}},
                        Case{RadioTechnology::Ax1200, 1, {false, true, false}},
                        Case{RadioTechnology::Hx48, 0, {false, false, true}},
                        Case{RadioTechnology::Ax1200, 2, {true, true, true}},
                        Case{RadioTechnology::Hx48, 2, {true, true, true}}}) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.primary) << " other " << c.otherWaveforms);
    BandRig rig;
    rig.start(c.primary, c.otherWaveforms);
    EXPECT_EQ(rig.hub.companionTransmitPolicy().mayTransmit, c.may);
    EXPECT_EQ(rig.hub.companionTransmitPolicy().enabled, c.otherWaveforms != 0);
  }
}

TEST(EngineBandRule, ALineIsWrittenOnlyWhenTheOutcomeChanges) {
  PolicyLogLines log;
  BandRig rig;
  rig.start(RadioTechnology::Fsq, 2);
  EXPECT_TRUE(log.take().empty());  // no evidence: nothing changed since the start
  rig.hub.refreshCompanionTxPolicy(14.0990e6, QStringLiteral("USB"));
  // Kept to compare after the same reading is given again: the repeat must write no line and must
  // leave the holds as they were.
  const auto holds = rig.hub.automaticTrafficHolds();
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "automatic traffic: the radio is taken to be off FM (the rig is on 14.0990 MHz, outside "
                            "the US \u00a797.221(b) automatic-control sub-bands); automatic answers go only at narrow "
                            "FSQ speeds, relaying for others is off, and AX1200 and HX48 send nothing automatically. "
                            "What you send yourself is not affected."});
  rig.hub.refreshCompanionTxPolicy(14.0990e6, QStringLiteral("USB"));
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(rig.hub.automaticTrafficHolds(), holds);
  rig.hub.refreshCompanionTxPolicy(14.0950e6, QStringLiteral("USB"));
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "automatic traffic: the rig is on 14.0950 MHz, in the 20 m 14.0950-14.0995 MHz sub-band "
                            "(US \u00a797.221(b)); automatic FSQ answers and relaying may use any FSQ speed, and "
                            "AX1200 and HX48 send nothing automatically. What you send yourself is not affected."});
  rig.hub.setHfAutomaticRule(tandrel::desktop::HfAutomaticRule::noRestriction);
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "automatic traffic: Automatic traffic on HF is set to No restriction; automatic traffic is "
                            "not restricted by band. You are responsible for your station's rules."});
  // Without a reading or an HF claim the hub returns to the no-evidence outcome, although the rule
  // is still set to no restriction. The outcome is a different one, so a line is written.
  rig.hub.refreshCompanionTxPolicy(std::nullopt, std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"automatic traffic: no evidence the radio is off FM; automatic "
                                                 "answers are not restricted by band."});
}

TEST(EngineBandRule, AnHfReadingBesideAnFmWaveformIsWarnedOnceUntilItClears) {
  PolicyLogLines log;
  BandRig rig;
  rig.start(RadioTechnology::Ax1200, 0);
  // Discards whatever the start wrote, so that the next take() holds just the lines caused by the
  // two HF readings.
  log.take();
  rig.hub.refreshCompanionTxPolicy(14.1e6, std::nullopt);
  rig.hub.refreshCompanionTxPolicy(14.2e6, std::nullopt);
  std::vector<std::string> lines = log.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "multi-receive: rig control reports 14.100 MHz, an HF frequency, while AX1200 is selected; "
                           "AX1200 will still transmit when asked");
  // rfind with position 0 matches at the start of the line, so npos means that the line is no
  // multi-receive warning. The second reading, 14.2 MHz, must not add one, as the warning for 14.1
  // MHz still stands.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("multi-receive:", 0), std::string::npos);
  rig.hub.refreshCompanionTxPolicy(145.0e6, std::nullopt);  // cleared
  // The VHF reading ended the earlier warning, so HF evidence warns again. This reading carries a
  // mode, and the warning then names the mode instead of the frequency.
  rig.hub.refreshCompanionTxPolicy(14.1e6, QStringLiteral("USB"));
  lines = log.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("automatic traffic:", 0), 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "multi-receive: rig control reports mode USB, not an FM mode, while AX1200 is selected; AX1200 "
                      "will still transmit when asked"),
            lines.end());
}

TEST(EngineBandRule, TheBandClaimAndRuleSettersStoreAndSignalOnlyChanges) {
  BandRig rig;
  int relaySignals = 0;
  QObject::connect(&rig.hub, &EngineController::relayPolicyChanged, [&relaySignals] { ++relaySignals; });
  rig.start(RadioTechnology::Fsq, 2);
  rig.hub.refreshCompanionTxPolicy(std::nullopt, std::nullopt);
  // These are the values the hub started with, so neither setter may signal.
  rig.hub.setRadioBandClaim(false, false);
  rig.hub.setHfAutomaticRule(tandrel::desktop::HfAutomaticRule::followUs97221);
  EXPECT_EQ(relaySignals, 0);
  rig.hub.setRadioBandClaim(false, true);
  EXPECT_EQ(relaySignals, 1);
  EXPECT_TRUE(rig.hub.runningConfig().radioOnHf);
  EXPECT_TRUE(rig.hub.companionTransmitPolicy().hfByClaim);
  // The last rig reading is kept for the refresh a setter makes.
  rig.hub.refreshCompanionTxPolicy(14.0950e6, QStringLiteral("USB"));
  rig.hub.setHfAutomaticRule(tandrel::desktop::HfAutomaticRule::noRestriction);
  // The refresh with a rig reading just above added no signal; the second one comes from the
  // changed rule.
  EXPECT_EQ(relaySignals, 2);
  EXPECT_EQ(rig.hub.runningConfig().hfAutomaticNoRestriction, 1);
  EXPECT_EQ(rig.hub.policyDialHz(), std::optional<double>(14.0950e6));
  EXPECT_EQ(rig.hub.policyRigModeName(), std::optional<QString>(QStringLiteral("USB")));
  EXPECT_EQ(rig.hub.companionTransmitPolicy().automaticVerdict, 4);
  // An empty mode counts as none.
  rig.hub.refreshCompanionTxPolicy(14.0950e6, QString());
  EXPECT_FALSE(rig.hub.policyRigModeName().has_value());
}

// An FSQ primary sends receipts whatever the companions may do.
TEST(EngineBandRule, AnFsqPrimarySendsReceiptsWithListenOnlyCompanions) {
  for (const int other : {0, 1, 2}) {
    SCOPED_TRACE(other);
    BandRig rig;
    rig.start(RadioTechnology::Fsq, other);
    // A relayed message addressed to this station: k1abc passed it on for w1aw. The receipt is
    // seen through receiptedIds(), since maybeSendReceipt is called here for its effect alone.
    tandrel::ConversationMessage m;
    m.id = "relayed-1";
    m.incoming = true;
    m.source = "k1abc";
    m.dest = "ab1cd";
    m.body = "hello through k1abc";
    m.relayed_from = "w1aw";
    m.transport_kind = tandrel::transport::LinkTransportKind::fsq;
    rig.hub.maybeSendReceipt(m);
    EXPECT_EQ(rig.hub.receiptedIds(), std::set<std::string>{"relayed-1"});
  }
}

// The blocking flags reach the AX.25 and HX48 sessions: their automatic
// traffic is refused on HF under the US rule and goes again on FM.
TEST(EngineBandRule, BlockingFlagsStopAutomaticAx1200AndHx48Traffic) {
  {
    BandRig rig;
    rig.start(RadioTechnology::Ax1200, 0);
    tandrel::Ax1200RadioRuntime* ax = rig.hub.axRuntime();
    ASSERT_NE(ax, nullptr);
    rig.hub.refreshCompanionTxPolicy(14.1e6, QStringLiteral("USB"));
    // The counter is read first and the checks use the difference, so refusals made earlier do not
    // matter. On HF the announcement returns false and adds one; on FM it returns true and the
    // counter stays.
    const std::uint64_t refusedBefore = rig.hub.axSession()->endpoint_stats().automatic_charges_refused;
    EXPECT_FALSE(ax->announce_presence("on HF"));
    EXPECT_EQ(rig.hub.axSession()->endpoint_stats().automatic_charges_refused, refusedBefore + 1);
    rig.hub.refreshCompanionTxPolicy(145.0e6, QStringLiteral("FM"));
    EXPECT_TRUE(ax->announce_presence("on FM"));
    EXPECT_EQ(rig.hub.axSession()->endpoint_stats().automatic_charges_refused, refusedBefore + 1);
  }
  {
    BandRig rig;
    rig.start(RadioTechnology::Hx48, 0);
    tandrel::hx48::Hx48ServiceSession* hx = rig.hub.rxHxService();
    ASSERT_NE(hx, nullptr);
    rig.hub.refreshCompanionTxPolicy(14.1e6, QStringLiteral("USB"));
    const std::uint64_t refusedBefore = hx->stats().automatic_refusals;
    // Unlike the AX1200 call, this request is accepted even while automatic traffic is blocked.
    // The refusal comes later, when the pumped session tries to send.
    ASSERT_TRUE(hx->request_scheduled_presence());
    // Moves simulated time by 20 ms a pass, for at most 50 passes or one second, and stops as soon
    // as a refusal is counted.
    for (int i = 0; i < 50 && hx->stats().automatic_refusals == refusedBefore; ++i) {
      rig.clock.advance(std::chrono::milliseconds(20));
      rig.hub.pump();
    }
    EXPECT_GT(hx->stats().automatic_refusals, refusedBefore);
    // The refusal has to come before the line is keyed, so the fake line must show no keying at
    // all.
    EXPECT_EQ(rig.line->keys, 0);
  }
}

}  // namespace

namespace {

// The rule is told once the radio is up and can answer: start attempts that
// fail and a receive-only start say nothing, and a restart under the same
// rule says nothing again.
TEST(EngineBandRule, TheRuleIsToldOnceForAStartThatCanAnswer) {
  PolicyLogLines log;
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  bool cardMissing = true;
  tandrel::desktop::EngineSeams seams =
      keldrin::test::loopbackSeams(pair, 0, clock, std::make_shared<FakePttController::State>());
  // The factory reads cardMissing by reference at the time of each call, so one hub can fail first
  // and open the card later. pair and cardMissing are declared before the hub and so outlive it.
  seams.stream = [&pair, &cardMissing](const tandrel::platform::PortAudioDuplexStream::Options& options)
      -> std::unique_ptr<tandrel::platform::IDuplexAudioStream> {
    if (cardMissing) throw std::runtime_error("the sound card is not there");
    return pair.open(0, options.output_device != tandrel::platform::PortAudioDuplexStream::kNoOutput);
  };
  EngineController hub{std::move(seams)};
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  // The claim gives the rule something to say: with no rig reading, the sub-band cannot be
  // confirmed. Without it there would be no HF evidence to report.
  c.radioOnHf = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    hub.start(c);
    // The exception from the stream factory does not leave start(); the hub simply is not running,
    // and the same object can be started again.
    ASSERT_FALSE(hub.running());
  }
  EXPECT_TRUE(log.take().empty());
  cardMissing = false;
  // A copy, so that c keeps its output device for the runs that can transmit.
  RadioConfig listening = c;
  listening.outputDevice = tandrel::platform::PortAudioDuplexStream::kNoOutput;
  hub.start(listening);
  ASSERT_TRUE(hub.running());
  hub.stop();
  EXPECT_TRUE(log.take().empty());
  for (int run = 0; run < 2; ++run) {
    hub.start(c);
    ASSERT_TRUE(hub.running());
    hub.stop();
  }
  // Two full starts give one line. It also shows that the failed and receive-only starts did not
  // use up the message, as it is still written when the hub can answer.
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "automatic traffic: the radio is taken to be off FM (you said your radio is on an HF band "
                            "and no current frequency is known, so no \u00a797.221(b) sub-band can be confirmed); "
                            "automatic answers go only at narrow FSQ speeds, relaying for others is off, and AX1200 "
                            "and HX48 send nothing automatically. What you send yourself is not affected."});
}

}  // namespace
