// The FSQ engine's transmit share of the pump turn, driven only through
// pump(): a message keyed, played into the loopback card and released, by
// the primary and by a companion; the tune carrier after the PTT lead; no
// working PTT; a waiting mode change; Stop TX filing what it stopped.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "desktop/engine/radio/tx_pacing.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace std::chrono_literals;
using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SimulatedClock;
using tandrel::DeliveryState;
using tandrel::UnkeyReason;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct FsqTurnHub {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  std::unique_ptr<EngineController> hub;
  std::vector<std::pair<bool, int>> txStates;
  std::vector<bool> tuning;
  std::vector<QString> aborted;

  explicit FsqTurnHub(bool workingPtt = true) {
    auto seams = keldrin::test::loopbackSeams(pair, 0, clock, line);
    if (!workingPtt) {
      seams.ptt = [](const RadioConfig&,
                     std::shared_ptr<tandrel::RigPttChannel>) -> std::unique_ptr<tandrel::PttController> {
        throw std::runtime_error("no such port");
      };
    }
    hub = std::make_unique<EngineController>(seams);
    QObject::connect(hub.get(), &EngineController::transmitStateChanged, hub.get(),
                     [this](bool on, int slot) { txStates.emplace_back(on, slot); });
    QObject::connect(hub.get(), &EngineController::tuningChanged, hub.get(), [this](bool on) { tuning.push_back(on); });
    QObject::connect(hub.get(), &EngineController::transmitAborted, hub.get(),
                     [this](const QString& text) { aborted.push_back(text); });
  }
  ~FsqTurnHub() { hub->stop(); }
  void start(RadioConfig c) {
    c.presenceEnabled = false;
    hub->start(c);
    ASSERT_TRUE(hub->running());
  }
  void turn(std::chrono::milliseconds d = 20ms) {
    clock.advance(d);
    pair.advance(d);
    hub->pump();
    // The FSQ receive workers run in real time: the simulated clock moves on
    // once they have done what they were fed.
    if (tandrel::FsqEngine* fsq = hub->engine()) fsq->settle_receive();
    if (tandrel::FsqEngine* fsq = hub->fsqCompanion()) fsq->settle_receive();
  }
  template <typename Done>
  bool turnUntil(Done done, int maxTurns) {
    for (int i = 0; i < maxTurns; ++i) {
      turn();
      if (done()) return true;
    }
    return false;
  }
  bool sawAborted(const QString& text) const {
    return std::find(aborted.begin(), aborted.end(), text) != aborted.end();
  }
};

RadioConfig fastFsq(RadioTechnology technology = RadioTechnology::Fsq) {
  RadioConfig c = keldrin::test::fsqConfig();
  c.technology = technology;
  c.fsqMode = tandrel::FsqMode::fsq6;
  return c;
}

const tandrel::SlotMessage* rowWithBody(const EngineController& hub, const std::string& body) {
  for (const auto& [id, row] : hub.history()) {
    if (!row.message.incoming && row.message.body == body) return &row;
  }
  return nullptr;
}

// The engine that sends: the primary, or the companion of an AX1200 primary.
struct SendingEngine {
  const char* name;
  RadioTechnology primary;
  bool companion;
};
constexpr SendingEngine kSendingEngines[] = {{"FSQ primary", RadioTechnology::Fsq, false},
                                             {"FSQ companion of AX1200", RadioTechnology::Ax1200, true}};

// Starts the hub for `c` and queues a chat to allcall on its sending engine.
tandrel::FsqEngine* startSending(FsqTurnHub& h, const SendingEngine& c, const std::string& text) {
  RadioConfig config = fastFsq(c.primary);
  config.otherWaveforms = c.companion ? 2 : 0;  // 2: the companions may transmit too
  h.start(config);
  tandrel::FsqEngine* fsq = c.companion ? h.hub->fsqCompanion() : h.hub->engine();
  if (!fsq) return nullptr;
  tandrel::SendRequest chat;
  chat.destination = "allcall";
  chat.text = text;
  return fsq->send(chat).empty() ? nullptr : fsq;
}

TEST(EngineFsqTurn, AMessageIsKeyedPlayedAndReleasedByThePump) {
  for (const SendingEngine& c : kSendingEngines) {
    SCOPED_TRACE(c.name);
    FsqTurnHub h;
    tandrel::FsqEngine* fsq = startSending(h, c, "pump keyed");
    ASSERT_NE(fsq, nullptr);
    ASSERT_TRUE(h.turnUntil([&] { return h.line->keyed; }, 500))
        << "never keyed; holder " << (h.hub->transmitHolder() ? static_cast<int>(*h.hub->transmitHolder()) : -1)
        << ", transmitting " << fsq->transmitting() << (h.aborted.empty() ? "" : h.aborted.front().toStdString());
    ASSERT_TRUE(h.turnUntil([&] { return h.pair.played(0) > 0; }, 50)) << "no audio reached the card";
    EXPECT_TRUE(fsq->transmitting());
    ASSERT_TRUE(h.turnUntil([&] { return !fsq->transmitting() && !h.line->keyed; }, 3000)) << "never released";
    EXPECT_EQ(h.line->keys, 1);
    EXPECT_EQ(h.line->lastReason, UnkeyReason::normal_end);
    // Over a second of audio went out, and the ring is empty.
    EXPECT_GT(h.pair.played(0), 48000u);
    EXPECT_EQ(h.hub->streamForTest()->unplayed_output_samples(), 0u);
    ASSERT_EQ(h.txStates.size(), 2u);
    EXPECT_TRUE(h.txStates[0].first);
    EXPECT_GE(h.txStates[0].second, 0);
    EXPECT_FALSE(h.txStates[1].first);
    EXPECT_TRUE(h.aborted.empty()) << h.aborted.front().toStdString();
  }
}

TEST(EngineFsqTurn, ALongMessageReachesTheCardAFewBlocksATurnWithoutAGap) {
  for (const SendingEngine& c : kSendingEngines) {
    SCOPED_TRACE(c.name);
    FsqTurnHub h;
    // Longer on the air than the card's whole ring holds.
    tandrel::FsqEngine* fsq =
        startSending(h, c, "a message long enough on the air to fill the whole of the sound card's ring, and more");
    ASSERT_NE(fsq, nullptr);
    tandrel::platform::IDuplexAudioStream* card = h.hub->streamForTest();

    const std::uint64_t perTurn = tandrel::desktop::kFsqTxBlocksPerTurn * 4096;
    std::uint64_t written = 0;
    std::uint64_t mostInOneTurn = 0;
    std::uint64_t deepest = 0;
    bool messageBegun = false;
    bool gap = false;
    bool handedOver = false;
    int turns = 0;
    for (; turns < 3000 && !(handedOver && !fsq->transmitting()); ++turns) {
      h.clock.advance(20ms);
      h.pair.advance(20ms);
      const std::uint64_t before = card->tx_backlog();
      h.hub->pump();
      fsq->settle_receive();
      const std::uint64_t after = card->tx_backlog();
      ASSERT_GE(after, before);
      written += after - before;
      mostInOneTurn = std::max(mostInOneTurn, after - before);
      deepest = std::max(deepest, after);
      // The key-up tone may run out before the message follows it; once the
      // message plays, the card never runs dry before its last sample.
      messageBegun = messageBegun || after > perTurn / 2;
      if (messageBegun && !handedOver && after == 0) gap = true;
      handedOver = handedOver || fsq->tx_audio_handed_over();
    }
    ASSERT_TRUE(handedOver && !fsq->transmitting()) << "still sending after " << turns << " turns";
    EXPECT_GT(h.pair.played(0), card->tx_capacity()) << "the message fits in the ring";
    EXPECT_LE(mostInOneTurn, perTurn);
    EXPECT_FALSE(gap);
    // Later turns still fill the ring to most of its depth.
    EXPECT_GT(deepest, card->tx_capacity() - perTurn - 4096);
    EXPECT_EQ(written, h.pair.played(0));
    EXPECT_EQ(card->unplayed_output_samples(), 0u);
    for (int i = 0; i < 10 && h.line->keyed; ++i) h.turn();
    EXPECT_FALSE(h.line->keyed);
    EXPECT_EQ(h.line->keys, 1);
  }
}

TEST(EngineFsqTurn, SentRowIsFiledAtOnceAndUpdatedByTheTurns) {
  FsqTurnHub h;
  h.start(fastFsq());
  ASSERT_EQ(h.hub->sendMessage(QStringLiteral("allcall"), QStringLiteral("filed by the turn"), true, std::nullopt,
                               QString(), std::nullopt),
            QString());
  // The engine's snapshot carries the row into the history before any turn.
  const tandrel::SlotMessage* row = rowWithBody(*h.hub, "filed by the turn");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->message.delivery, DeliveryState::queued);
  ASSERT_TRUE(h.turnUntil(
      [&] {
        const tandrel::SlotMessage* r = rowWithBody(*h.hub, "filed by the turn");
        return r && r->message.delivery == DeliveryState::sent && !h.line->keyed;
      },
      3000));
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT incoming, delivery FROM messages WHERE body = 'filed by "
                                                       "the turn'")),
            "0|4");
}

TEST(EngineFsqTurn, StopTxFilesTheStoppedMessageWithoutWaitingForATurn) {
  FsqTurnHub h;
  h.start(fastFsq());
  const QString body = QStringLiteral("stopped on the air, a message long enough to be cut");
  ASSERT_EQ(h.hub->sendMessage(QStringLiteral("allcall"), body, true, std::nullopt, QString(), std::nullopt),
            QString());
  ASSERT_TRUE(h.turnUntil([&] { return h.line->keyed; }, 500));
  h.turn();
  const tandrel::SlotMessage* before = rowWithBody(*h.hub, body.toStdString());
  ASSERT_NE(before, nullptr);
  const DeliveryState onAir = before->message.delivery;
  h.hub->emergencyStop();
  const tandrel::SlotMessage* after = rowWithBody(*h.hub, body.toStdString());
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after->message.delivery, onAir);
  // The row is what the stopped engine reports, already.
  bool found = false;
  for (const tandrel::SlotMessage& s : h.hub->engine()->snapshot().messages) {
    if (s.message.body != body.toStdString()) continue;
    found = true;
    EXPECT_EQ(after->message.delivery, s.message.delivery);
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(h.line->keyed);
}

// The radio stopped while the engine transmits (the Stop button, a profile
// switch, a lost sound card's restart): the transmission is over, and those
// who were told it began are told it ended, once, as at any other end.
TEST(EngineFsqTurn, ARadioStoppedMidTransmissionSaysTheTransmissionEnded) {
  for (const SendingEngine& c : kSendingEngines) {
    SCOPED_TRACE(c.name);
    FsqTurnHub h;
    tandrel::FsqEngine* fsq = startSending(h, c, "stopped in the middle of a message long enough to be cut");
    ASSERT_NE(fsq, nullptr);
    ASSERT_TRUE(h.turnUntil([&] { return !h.txStates.empty(); }, 500));
    ASSERT_EQ(h.txStates.size(), 1u);
    EXPECT_TRUE(h.txStates[0].first);
    h.hub->stop();
    EXPECT_FALSE(h.line->keyed);
    ASSERT_EQ(h.txStates.size(), 2u);
    EXPECT_EQ(h.txStates[1], std::make_pair(false, -1));
    // Stopped again, or started afresh and quiet, nothing more is said.
    h.hub->stop();
    h.start(fastFsq(c.primary));
    for (int i = 0; i < 10; ++i) h.turn();
    EXPECT_EQ(h.txStates.size(), 2u);
  }
}

TEST(EngineFsqTurn, TheTuneCarrierStartsAfterTheClampedLeadAndEndsWhenTheLineDrops) {
  struct Case {
    int leadMs;
    std::chrono::milliseconds waited;  // the first 20 ms turn at least the clamped lead after the key
  };
  for (const Case& c : {Case{250, 260ms}, Case{6000, 5000ms}, Case{-50, 20ms}}) {
    SCOPED_TRACE(c.leadMs);
    FsqTurnHub h;
    RadioConfig config = fastFsq();
    config.pttLeadMs = c.leadMs;
    h.start(config);
    const auto askedAt = h.clock.now();
    ASSERT_TRUE(h.hub->startTune());
    EXPECT_TRUE(h.line->keyed);
    ASSERT_TRUE(h.turnUntil([&] { return !h.tuning.empty(); }, 400));
    EXPECT_EQ(h.clock.now() - askedAt, c.waited);
    EXPECT_EQ(h.tuning, std::vector<bool>{true});
    EXPECT_EQ(h.line->keys, 1);
    // The carrier is at the card in the turn it starts.
    EXPECT_GT(h.hub->streamForTest()->unplayed_output_samples(), 0u);
    h.turn();
    EXPECT_TRUE(h.hub->tuning());
    h.line->keyed = false;  // the radio dropped out of transmit
    h.turn();
    EXPECT_EQ(h.tuning, (std::vector<bool>{true, false}));
    EXPECT_FALSE(h.hub->tuning());
    EXPECT_EQ(h.hub->streamForTest()->unplayed_output_samples(), 0u);
  }
}

TEST(EngineFsqTurn, WithoutAWorkingPttTheTransmissionIsRefusedAndStopped) {
  FsqTurnHub h(false);
  h.start(fastFsq());
  ASSERT_TRUE(h.hub->pttUnusable());
  tandrel::SendRequest chat;
  chat.destination = "allcall";
  chat.text = "no line";
  ASSERT_FALSE(h.hub->engine()->send(chat).empty());
  const QString refused = QStringLiteral("Cannot transmit: no working PTT.");
  ASSERT_TRUE(h.turnUntil([&] { return h.sawAborted(refused); }, 500));
  EXPECT_TRUE(h.hub->transmittersHeld());
  EXPECT_FALSE(h.hub->engine()->transmitting());
  EXPECT_TRUE(std::any_of(h.aborted.begin(), h.aborted.end(),
                          [](const QString& t) { return t.startsWith(QStringLiteral("Transmission stopped.")); }));
  for (int i = 0; i < 50; ++i) h.turn();
  EXPECT_EQ(h.hub->streamForTest()->unplayed_output_samples(), 0u);
  EXPECT_EQ(h.line->keys, 0);
}

TEST(EngineFsqTurn, AWaitingModeChangeLandsAtTheEndOfAQuietTurn) {
  FsqTurnHub h;
  h.start(fastFsq());
  h.hub->holdFsqModeChangeForTest(tandrel::FsqMode::fsq3);
  ASSERT_TRUE(h.hub->waitingFsqModeChange());
  h.turn();
  EXPECT_FALSE(h.hub->waitingFsqModeChange());
  ASSERT_NE(h.hub->engine(), nullptr);
  EXPECT_EQ(h.hub->engine()->mode(), std::optional<tandrel::FsqMode>(tandrel::FsqMode::fsq3));
}

}  // namespace
