/*
 * Checks how a hub groups its signals, what it reports while stopped, and which error a failed
 * start passes on. Marks made inside a batch are held until the outermost batch ends and then go
 * out once, incoming before snapshot; without a batch a snapshot goes out at once. SignalLog
 * records the signals in order, and the scopes in the tests decide when a batch ends.
 */
#include <gtest/gtest.h>

#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::SignalLog;
using tandrel::desktop::EngineController;

TEST(EngineBatching, SnapshotAtOnceWithoutABatchAndOnceForNestedBatches) {
  EngineScratch scratch;
  EngineController hub;
  SignalLog log(hub);
  hub.notifySnapshot();
  EXPECT_EQ(log.count("snapshot"), 1);
  {
    EngineController::EmitBatch outer(hub);
    {
      EngineController::EmitBatch inner(hub);
      hub.notifySnapshot();
      hub.notifySnapshot();
    }
    // The inner batch has ended and nothing went out: its two marks wait for the outer one, which
    // sends them as a single snapshot.
    EXPECT_EQ(log.count("snapshot"), 1);
  }
  EXPECT_EQ(log.count("snapshot"), 2);
}

TEST(EngineBatching, IncomingBeforeSnapshotAndTurnRefreshLeavesLateMarksToTheBatch) {
  EngineScratch scratch;
  EngineController hub;
  SignalLog log(hub);
  {
    EngineController::EmitBatch batch(hub);
    // Marked in the opposite order to the one expected, so the order comes from the batch and not
    // from the calls.
    hub.notifySnapshot();
    hub.notifyIncoming();
  }
  ASSERT_EQ(log.names, (std::vector<std::string>{"incoming", "snapshot"}));
  log.names.clear();
  // A slot on incomingMessage that marks a change during the turn's refresh.
  QObject::connect(&hub, &EngineController::incomingMessage, &hub, [&hub] { hub.notifySnapshot(); });
  {
    EngineController::EmitBatch batch(hub);
    // Declared after the batch and so destroyed first. The refresh sends incoming and a snapshot;
    // the slot's mark arrives meanwhile and is left to the batch, which sends the second snapshot.
    EngineController::TurnRefresh refresh(hub);
    hub.notifyIncoming();
    hub.notifySnapshot();
  }
  EXPECT_EQ(log.names, (std::vector<std::string>{"incoming", "snapshot", "snapshot"}));
}

TEST(EngineController, StoppedHubHasNoRuntimeAndTheScratchBuffersAreSized) {
  EngineScratch scratch;
  EngineController hub;
  EXPECT_EQ(hub.primaryKind(), 0);
  EXPECT_EQ(hub.engine(), nullptr);
  EXPECT_EQ(hub.axRuntime(), nullptr);
  EXPECT_EQ(hub.kissRuntime(), nullptr);
  EXPECT_EQ(hub.hxRuntime(), nullptr);
  EXPECT_EQ(hub.rxFsq(), nullptr);
  EXPECT_EQ(hub.rxAx(), nullptr);
  EXPECT_EQ(hub.rxHx(), nullptr);
  EXPECT_EQ(hub.rxHxService(), nullptr);
  EXPECT_EQ(hub.axSession(), nullptr);
  EXPECT_FALSE(hub.pumpActive());
  EXPECT_TRUE(hub.historyAvailable());
}

TEST(EngineController, ErrorOutsideAStartIsNotCaptured) {
  EngineScratch scratch;
  tandrel::desktop::EngineSeams seams = tandrel::desktop::defaultEngineSeams();
  // Throws where the audio stream would be opened, so the start fails with a known text and
  // without a sound card.
  seams.stream = [](const tandrel::platform::PortAudioDuplexStream::Options&)
      -> std::unique_ptr<tandrel::platform::IDuplexAudioStream> { throw std::runtime_error("stream refused"); };
  EngineController hub(seams);
  SignalLog log(hub);
  // Sent before the start, so it must not be taken for the reason the start failed.
  Q_EMIT hub.errorOccurred(QStringLiteral("page error"));
  hub.start(keldrin::test::fsqConfig());
  ASSERT_EQ(log.failures.size(), 1u);
  EXPECT_EQ(log.failures[0], QStringLiteral("stream refused"));
  Q_EMIT hub.errorOccurred(QStringLiteral("later page error"));
  hub.start(tandrel::desktop::RadioConfig{});  // a blank FSQ start fails the same way
  ASSERT_EQ(log.failures.size(), 2u);
  EXPECT_EQ(log.failures[1], QStringLiteral("stream refused"));
}

}  // namespace
