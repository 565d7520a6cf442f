// The per-waveform pumps and the arbitration before them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "tests/desktop/engine/engine_test_support.h"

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

// Steps a hub by hand in simulated 20 ms turns, to check how often a KISS primary publishes its
// channel snapshot and when a start of transmission is granted. Results hang on the number of
// turns pumped, not on wall time. The audio pair, clock and PTT line are declared before the hub
// because its seams are built from them, and reverse destruction then takes the hub down first.
struct PumpsRig {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};
  void turns(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(20ms);
      pair.advance(20ms);
      hub.pump();
    }
  }
  ~PumpsRig() { hub.stop(); }
};

RadioConfig pumpsConfig(RadioTechnology technology, int otherWaveforms) {
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.technology = technology;
  c.otherWaveforms = otherWaveforms;
  return c;
}

TEST(EngineWaveformPumps, AKissPrimarySynchronisesTheStoresEveryFiftiethQuietTurn) {
  PumpsRig rig;
  RadioConfig c = pumpsConfig(RadioTechnology::Ax1200, 0);
  c.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
  c.tcpPort = 1;
  rig.hub.start(c);
  ASSERT_EQ(rig.hub.primaryKind(), 3);
  // Attached after start, so a snapshot published while starting is not counted.
  SignalLog log(rig.hub);
  // 49 turns are 980 ms of quiet; the next turn is the fiftieth, at 1 s.
  rig.turns(49);
  EXPECT_EQ(log.count("snapshot"), 0);
  rig.turns(1);
  EXPECT_EQ(log.count("snapshot"), 1);
  rig.turns(50);
  EXPECT_EQ(log.count("snapshot"), 2);
  EXPECT_EQ(rig.hub.channelSnapshot().slot_busy, std::vector<bool>{false});
  EXPECT_FALSE(rig.hub.channelSnapshot().transmitting_slot.has_value());
}

TEST(EngineWaveformPumps, OnlyAWaveformWithWorkIsGrantedAStart) {
  PumpsRig rig;
  rig.hub.start(pumpsConfig(RadioTechnology::Fsq, 2));
  ASSERT_TRUE(rig.hub.running());
  ASSERT_NE(rig.hub.axCompanion(), nullptr);
  rig.turns(1);
  EXPECT_FALSE(rig.hub.engine()->session().transmit_start_permitted());
  tandrel::SendRequest chat;
  chat.allcall = true;
  chat.text = "cq";
  // Sent after an idle turn has shown no grant, so the grant can only come from the next pump
  // finding work.
  rig.hub.engine()->send(chat);
  rig.turns(1);
  EXPECT_TRUE(rig.hub.engine()->session().transmit_start_permitted());
}

}  // namespace
