// What each waveform is said to be doing, on a running hub with companions.

#include <gtest/gtest.h>

#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::ReceiveSource;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using tandrel::desktop::WaveformStatus;

// Checks the sentence and flags the hub gives for FSQ, AX1200 and HX48, and the relay holds that
// go with them. A test starts the hub with one waveform selected, feeds it a dial frequency and
// mode through refreshCompanionTxPolicy, and then reads the rows back. The same policy state feeds
// both waveformStatus and relayStatusInput, so a change of wording or of band rule can show up in
// either. Rows are read only after the policy has been refreshed, except in the stopped case.
struct StatusRig : keldrin::test::SoloHub {
  void start(RadioTechnology technology, int otherWaveforms, bool receiveOnly = false) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    c.otherWaveforms = otherWaveforms;
    // This device value leaves the hub without an audio output. It still runs and receives, which
    // is why the check below holds for receive-only cases too.
    if (receiveOnly) c.outputDevice = -2;
    hub.start(c);
    // A fatal assertion in a helper returns from the helper only; the calling test goes on with
    // its own checks.
    ASSERT_TRUE(hub.running());
  }
  std::string text(ReceiveSource s) const { return hub.waveformStatus(s).text.toStdString(); }
};

TEST(EngineWaveformStatus, StoppedEveryRowIsNotRunningAndTheSelectedOneIsMarked) {
  StatusRig rig;
  rig.start(RadioTechnology::Ax1200, 2);
  // Started first and then stopped, so that the hub has a selected waveform to mark. The selection
  // outlives the stop: the AX1200 row stays selected while its running and answering flags are
  // false.
  rig.hub.stop();
  for (const ReceiveSource s : {ReceiveSource::fsq, ReceiveSource::ax1200, ReceiveSource::hx48}) {
    const WaveformStatus st = rig.hub.waveformStatus(s);
    EXPECT_EQ(st.text, QStringLiteral("Not running"));
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.answering);
    EXPECT_EQ(st.selected, s == ReceiveSource::ax1200);
  }
}

TEST(EngineWaveformStatus, TheSelectedWaveformAndTheCompanionsSayWhatHoldsThem) {
  struct Case {
    const char* name;
    RadioTechnology technology;
    int otherWaveforms;
    bool receiveOnly;
    bool netMode;
    // An empty dial and mode stand for no rig report. What the hub then assumes depends on the
    // selected waveform: with FSQ selected the companions only listen, as on HF, while with AX1200
    // selected they answer.
    std::optional<double> dialHz;
    std::optional<QString> mode;
    const char* fsq;
    const char* ax1200;
    const char* hx48;
  };
  const QString usb = QStringLiteral("USB");
  // The last three strings in a case are the expected rows for FSQ, AX1200 and HX48, whichever is
  // selected. They are compared whole, so a change to the wording in the hub has to be made here
  // as well.
  const std::vector<Case> cases = {
      {"FSQ on 20 m inside the segment", RadioTechnology::Fsq, 2, false, false, 14.0970e6, usb,
       "Selected — what you type goes out here; automatic answers and relaying may use any FSQ speed, because the "
       "rig is on 14.0970 MHz, in the 20 m 14.0950-14.0995 MHz sub-band (US §97.221(b)). AX1200 and HX48 send "
       "nothing automatically.",
       "Listening only: the rig reports USB.", "Listening only: the rig reports USB."},
      {"FSQ between the 20 m segments", RadioTechnology::Fsq, 2, false, false, 14.0990e6, usb,
       "Selected — what you type goes out here; automatic answers use narrow FSQ speeds only and nobody else's "
       "traffic is relayed, because the rig is on 14.0990 MHz, outside the US §97.221(b) automatic-control "
       "sub-bands.",
       "Listening only: the rig reports USB.", "Listening only: the rig reports USB."},
      {"FSQ, nothing tells the band", RadioTechnology::Fsq, 2, false, false, {}, {},
       "Selected — what you type goes out here. Keldrin cannot tell whether your radio is on FM or HF: say which "
       "under Radio › Setup › My radio is tuned to, or connect rig control, so automatic answers can follow the "
       "band.",
       "Listening only: FSQ is selected, so the radio is taken to be on HF.",
       "Listening only: FSQ is selected, so the radio is taken to be on HF."},
      {"AX1200 on FM: both companions answer", RadioTechnology::Ax1200, 2, false, false, {}, {},
       "Listening and answering.", "Selected — what you type goes out here.", "Listening and answering."},
      {"AX1200 with the rig on 20 m", RadioTechnology::Ax1200, 2, false, false, 14.0990e6, usb,
       "Listening and answering.",
       "Selected — what you type goes out here; automatic answers are held: the rig reports USB, not FM, and AX1200 "
       "is too wide to send unattended off FM.",
       "Listening only: the rig reports USB."},
      {"listen only", RadioTechnology::Hx48, 1, false, false, {}, {},
       "Listening only (Radio › Receive › Multi-receive).", "Listening only (Radio › Receive › Multi-receive).",
       "Selected — what you type goes out here."},
      {"other waveforms off", RadioTechnology::Hx48, 0, false, false, {}, {},
       "Not running: Other waveforms is Off.", "Not running: Other waveforms is Off.",
       "Selected — what you type goes out here."},
      {"net mode and no output", RadioTechnology::Ax1200, 2, true, true, {}, {},
       "Held: receive only, no audio output is selected.",
       "Selected — receiving only: no audio output is selected.",
       "Held: receive only, no audio output is selected."},
      {"net mode", RadioTechnology::Ax1200, 2, false, true, {}, {}, "Held: net mode is on.",
       "Selected — what you type goes out here; net mode holds automatic answers.", "Held: net mode is on."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub for each case, so that net mode or a rig report from one case cannot colour the
    // next.
    StatusRig rig;
    rig.start(c.technology, c.otherWaveforms, c.receiveOnly);
    if (c.netMode) rig.hub.setNetModeForTest(true);
    rig.hub.refreshCompanionTxPolicy(c.dialHz, c.mode);
    EXPECT_EQ(rig.text(ReceiveSource::fsq), c.fsq);
    EXPECT_EQ(rig.text(ReceiveSource::ax1200), c.ax1200);
    EXPECT_EQ(rig.text(ReceiveSource::hx48), c.hx48);
    // Answering follows the sentence: only "answering" rows and an unheld selected row.
    for (const ReceiveSource s : {ReceiveSource::fsq, ReceiveSource::ax1200, ReceiveSource::hx48}) {
      const WaveformStatus st = rig.hub.waveformStatus(s);
      // These words are looked for in the selected row only, and the match is case-sensitive. A
      // companion's "Held:" is not meant to match here; companions are judged by their whole
      // sentence below.
      const bool heldSelected = st.text.contains(QStringLiteral("held")) || st.text.contains(QStringLiteral("holds")) ||
                                st.text.contains(QStringLiteral("receiving only"));
      // With AX1200 selected and the rig on USB, the AX1200 text contains "held", so it is not
      // answering; the FSQ row reads "Listening and answering." and is; the HX48 row starts
      // "Listening only" and is not. A selected FSQ limited to narrow speeds has none of the three
      // words and still counts as answering.
      EXPECT_EQ(st.answering, st.selected ? !heldSelected : st.text == QStringLiteral("Listening and answering."))
          << st.text.toStdString();
      // A held or listen-only waveform is still running; only the rows worded "Not running" are
      // not.
      EXPECT_EQ(st.running, !st.text.startsWith(QStringLiteral("Not running")));
    }
  }
}

TEST(EngineWaveformStatus, EqualPublicationsEmitOnceAndTheRelayRecordFollowsThePolicy) {
  int emitted = 0;  // outlives the hub, which publishes once more as it stops
  StatusRig rig;
  rig.start(RadioTechnology::Fsq, 2);
  QObject::connect(&rig.hub, &EngineController::waveformStatusChanged, [&] { ++emitted; });
  rig.hub.refreshCompanionTxPolicy(14.0990e6, QStringLiteral("USB"));
  // Taken as a baseline because one refresh may publish more than once. Later checks compare with
  // it instead of expecting a fixed count.
  const int afterChange = emitted;
  EXPECT_GE(afterChange, 1);
  // Nothing changed since the refresh, so these repeats must not emit. Without that, listeners
  // would be woken for an identical status.
  rig.hub.publishWaveformStatus();
  rig.hub.publishWaveformStatus();
  rig.hub.publishWaveformStatus();
  EXPECT_EQ(emitted, afterChange);

  // A copy taken while the rig is on 14.0990 MHz. It does not follow the policy changes further
  // down, which is why those ask the hub again.
  const tandrel::desktop::RelayStatusInput in = rig.hub.relayStatusInput();
  EXPECT_TRUE(in.radioRunning);
  EXPECT_EQ(in.primary, ReceiveSource::fsq);
  EXPECT_EQ(in.otherWaveforms, 2);
  // Outside the sub-bands: FSQ relaying is held with the wide waveforms, and the rule is worded.
  EXPECT_EQ(in.hfHold, (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(in.hfRuleText.toStdString(),
            "the rig is on 14.0990 MHz, outside the US §97.221(b) automatic-control sub-bands");
  rig.hub.refreshCompanionTxPolicy(std::nullopt, std::nullopt);
  EXPECT_GT(emitted, afterChange);
  // Nothing tells the band: FSQ relays, while AX1200 and HX48, which only
  // listen (the radio taken to be on HF), relay nothing either.
  EXPECT_EQ(rig.hub.relayStatusInput().hfHold, (std::array<bool, 3>{false, true, true}));
  EXPECT_EQ(rig.hub.relayStatusInput().hfRuleText.toStdString(),
            "FSQ is selected and you have not said your radio is on an FM channel");
  // The claim alone lifts all three holds and empties the rule text, with no further call to
  // refreshCompanionTxPolicy.
  rig.hub.setRadioBandClaim(true, false);
  EXPECT_EQ(rig.hub.relayStatusInput().hfHold, (std::array<bool, 3>{false, false, false}));
  EXPECT_TRUE(rig.hub.relayStatusInput().hfRuleText.isEmpty());
}

}  // namespace
