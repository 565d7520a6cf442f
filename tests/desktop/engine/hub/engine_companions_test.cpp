/*
 * Checks the receivers a hub runs beside its primary waveform. The otherWaveforms setting decides:
 * 0 starts none, 1 starts them to listen, 2 lets them answer as well. Some tests start a hub on
 * loopback audio and look at its companions and their sessions; others call the option builders on
 * a hub that was never started, since those work from the configuration handed in. The rest covers
 * a companion that can't start, the AX.25 source address, the mailbox store across restarts, and
 * the arbitration between AX1200 and FSQ.
 */
#include <gtest/gtest.h>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/hx48_service_session.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::SignalLog;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// The hub comes last because its seams are built from the pair, the clock and the line; it is also
// destroyed before them.
struct CompanionHub {
  EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};
};

// With the answering switches on in the configuration, an option that comes out off was switched
// off by the listen choice and not by a default.
RadioConfig everythingOn(RadioTechnology technology, int otherWaveforms) {
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.technology = technology;
  c.otherWaveforms = otherWaveforms;
  c.autoreply = true;
  c.relayForwardFsq = true;
  c.relayForwardAx1200 = true;
  c.relayForwardHx48 = true;
  c.chatReceipts = true;
  c.axAutomaticSignalReports = true;
  return c;
}

TEST(EngineCompanions, WhichCompanionsStartByPrimaryAndChoice) {
  struct Case {
    const char* name;
    RadioTechnology technology;
    int other;
    bool fsq, ax, hx;
  };
  // Listening and answering start the same receivers. The primary's waveform gets no companion, as
  // the hub hears it already.
  for (const Case& c : {Case{"FSQ, off", RadioTechnology::Fsq, 0, false, false, false},
                        Case{"FSQ, listen", RadioTechnology::Fsq, 1, false, true, true},
                        Case{"FSQ, answer", RadioTechnology::Fsq, 2, false, true, true},
                        Case{"AX1200, answer", RadioTechnology::Ax1200, 2, true, false, true},
                        Case{"HX48, answer", RadioTechnology::Hx48, 2, true, true, false}}) {
    SCOPED_TRACE(c.name);
    CompanionHub h;
    h.hub.start(everythingOn(c.technology, c.other));
    ASSERT_TRUE(h.hub.running());
    EXPECT_EQ(h.hub.fsqCompanion() != nullptr, c.fsq);
    EXPECT_EQ(h.hub.axCompanion() != nullptr, c.ax);
    EXPECT_EQ(h.hub.hxCompanion() != nullptr, c.hx);
    EXPECT_EQ(h.hub.fsqCompanionSession() != nullptr, c.fsq);
    EXPECT_EQ(h.hub.axCompanionSession() != nullptr, c.ax);
    EXPECT_EQ(h.hub.hxCompanionSession() != nullptr, c.hx);
    if (c.technology == RadioTechnology::Hx48) {
      // The rx getters give whichever receiver hears a waveform. Under an HX48 primary FSQ is
      // heard by the companion, while the HX48 service belongs to the primary itself.
      EXPECT_EQ(h.hub.rxFsq(), h.hub.fsqCompanion());
      EXPECT_NE(h.hub.rxHxService(), nullptr);
    }
    h.hub.stop();
    EXPECT_EQ(h.hub.fsqCompanion(), nullptr);
    EXPECT_EQ(h.hub.axCompanion(), nullptr);
    EXPECT_EQ(h.hub.hxCompanion(), nullptr);
  }
}

TEST(EngineCompanions, ListenSwitchesAnsweringOffAndAnswerKeepsTheConfiguredValues) {
  CompanionHub h;
  for (int other : {1, 2}) {
    SCOPED_TRACE(other);
    const RadioConfig c = everythingOn(RadioTechnology::Fsq, other);
    // The expected value for the switches below: off for 1, as configured for 2.
    const bool answer = other == 2;
    const auto fsq = h.hub.companionFsqOptions(c);
    EXPECT_EQ(fsq.auto_reply.enabled, answer);
    EXPECT_EQ(fsq.auto_reply.relay_enabled, answer);
    EXPECT_EQ(fsq.advertise_receipts, answer);
    // A companion keeps to a single slot in both modes; this doesn't follow the answering choice.
    EXPECT_EQ(fsq.slot_plan_mode, tandrel::SlotPlanMode::single_slot);
    const auto ax = h.hub.companionAxOptions(c);
    EXPECT_EQ(ax.station_actions.enabled, answer);
    EXPECT_EQ(ax.endpoint.application_relay, answer);
    EXPECT_EQ(ax.endpoint.automatic_signal_reports, answer);
    EXPECT_EQ(ax.endpoint.source_address, "AB1CD-7");
    const auto hx = h.hub.companionHxServiceOptions(c);
    EXPECT_EQ(hx.station_action_policy.enabled, answer);
    EXPECT_EQ(hx.application_relay_enabled, answer);
    // Answering also shows in what the station tells others, so both bits have to be clear while
    // it only listens.
    EXPECT_EQ((hx.capability_flags & 0x20) != 0, answer);
    EXPECT_EQ((hx.presence_flags & 0x02) != 0, answer);
  }
}

TEST(EngineCompanions, AFailingCompanionIsReportedAndTheOthersRunOn) {
  CompanionHub h;
  SignalLog log(h.hub);
  RadioConfig c = everythingOn(RadioTechnology::Fsq, 2);
  // The callsign changes but the AX.25 source keeps AB1CD, so the two no longer agree. The AX1200
  // companion refuses to start, and that must cost neither the primary nor the HX48 companion; the
  // user gets one notice with the reason.
  c.callsign = QStringLiteral("XY9Z");
  c.fsqIdentity = QStringLiteral("XY9Z");
  c.axSource = QStringLiteral("AB1CD-7");
  h.hub.start(c);
  ASSERT_TRUE(h.hub.running());
  EXPECT_EQ(h.hub.axCompanion(), nullptr);
  EXPECT_NE(h.hub.hxCompanion(), nullptr);
  ASSERT_EQ(log.notices.size(), 1u);
  EXPECT_EQ(log.notices[0],
            QStringLiteral("Multi-receive is not listening on AX1200: The AX.25 source must be your station callsign, "
                           "optionally with an SSID (for example XY9Z-7). It is currently AB1CD-7."));
}

TEST(EngineCompanions, CompanionAxSourceRules) {
  RadioConfig c;
  // Without a source of its own the address comes from the FSQ identity: " ab1cd/p " loses its
  // spaces and the "/p" and is put in capitals, with no SSID added.
  c.fsqIdentity = QStringLiteral(" ab1cd/p ");
  EXPECT_EQ(tandrel::desktop::companionAxSource(c), QStringLiteral("AB1CD"));
  c.axSource = QStringLiteral("ab1cd-9");
  EXPECT_EQ(tandrel::desktop::companionAxSource(c), QStringLiteral("AB1CD-9"));
  // An AX.25 address has room for six characters of callsign and this has eleven. The address is
  // refused, not shortened to another station's call.
  c.axSource = QStringLiteral("TOOLONGCALL");
  // Caught by hand so that the text of the message can be checked too; a return without an
  // exception is the failure.
  try {
    tandrel::desktop::companionAxSource(c);
    ADD_FAILURE() << "accepted a source AX.25 cannot carry";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The AX.25 source TOOLONGCALL is not an address AX.25 can carry.");
  }
  RadioConfig bad = everythingOn(RadioTechnology::Fsq, 2);
  bad.axDestination = QStringLiteral("NOT AN ADDRESS");
  CompanionHub h;
  EXPECT_THROW(h.hub.companionAxOptions(bad), std::invalid_argument);
}

TEST(EngineCompanions, TheAxMailboxStoreOutlivesARestart) {
  CompanionHub h;
  h.hub.start(everythingOn(RadioTechnology::Fsq, 2));
  ASSERT_NE(h.hub.axCompanion(), nullptr);
  const auto* axStore = h.hub.axMailbox();
  ASSERT_NE(axStore, nullptr);
  // Started again without a stop between. The same pointer shows that the store was kept and not
  // built anew.
  h.hub.start(everythingOn(RadioTechnology::Fsq, 2));
  EXPECT_EQ(h.hub.axMailbox(), axStore);
}

// AX1200 heeds FSQ's carrier before it keys: while an AX1200 frame waits,
// the arbitration has FSQ's receive worker hear every block at once rather
// than in batches (what turning it on hears first: the FSQ worker's tests).
TEST(EngineCompanions, AnAx1200FrameWaitingMakesFsqReceivePrompt) {
  CompanionHub h;
  h.hub.start(everythingOn(RadioTechnology::Fsq, 1));
  ASSERT_TRUE(h.hub.running());
  tandrel::FsqEngine* fsq = h.hub.engine();
  ASSERT_NE(fsq, nullptr);
  ASSERT_NE(h.hub.axCompanion(), nullptr);
  // The clock and the audio move by the same 20 ms before the pump runs, so the hub sees sound and
  // time in step.
  const auto turn = [&] {
    h.clock.advance(std::chrono::milliseconds(20));
    h.pair.advance(std::chrono::milliseconds(20));
    h.hub.pump();
  };
  // 100 ms with no frame waiting: prompt reception must still be off, or the last check would
  // prove nothing.
  for (int i = 0; i < 5; ++i) turn();
  EXPECT_FALSE(fsq->receive_prompt());
  ASSERT_TRUE(h.hub.axCompanion()->announce_presence("listening"));
  ASSERT_GT(h.hub.axCompanion()->queued_transmit_frames(), 0u);
  // The arbitration is asked directly, without a pump turn that could let the frame leave the
  // queue first.
  h.hub.transmitArbiterInput(h.clock.now());
  EXPECT_TRUE(fsq->receive_prompt());
}
}  // namespace
