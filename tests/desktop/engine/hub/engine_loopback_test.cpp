/*
 * Checks the simulated audio link between two sides, first on bare streams, with and without
 * noise, then under two engine hubs. A stream is opened for side 0 or 1, started, and written with
 * its current transmit generation. Samples cross only when the test advances the pair, so each
 * check follows an explicit step of time.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::LoopbackAudioPair;

TEST(LoopbackAudio, OneSidesTransmitAudioArrivesAtTheOtherAsTimeMoves) {
  LoopbackAudioPair pair(8000);
  auto a = pair.open(0);
  auto b = pair.open(1);
  a->start();
  b->start();
  const std::vector<float> tone = {0.5f, -0.5f, 0.25f, -0.25f};
  ASSERT_EQ(a->write_tx(tone.data(), tone.size(), a->tx_generation()), tone.size());
  EXPECT_EQ(b->rx_backlog(), 0u);
  pair.advance(std::chrono::milliseconds(1));  // 8 samples at 8000 Hz
  // Filled with 9.0 so that a sample read_rx left untouched cannot pass for silence.
  std::vector<float> got(8, 9.0f);
  ASSERT_EQ(b->read_rx(got.data(), got.size()), 8u);
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4), tone);
  EXPECT_EQ(got[4], 0.0f);  // silence once the queue ran dry
  EXPECT_EQ(a->rx_backlog(), 8u);  // b sent silence back
  // Counts only the 4 samples taken from the queue, not the 4 of silence that filled out the 8.
  EXPECT_EQ(pair.played(0), 4u);
  // A stale generation writes nothing; discarding moves it on.
  const auto old = a->tx_generation();
  a->discard_tx();
  EXPECT_EQ(a->write_tx(tone.data(), tone.size(), old), 0u);
  // Without output nothing is queued.
  auto quiet = pair.open(0, false);
  EXPECT_FALSE(quiet->has_output());
  EXPECT_EQ(quiet->write_tx(tone.data(), tone.size(), quiet->tx_generation()), 0u);
  // The replaced stream of a side is dead.
  EXPECT_EQ(a->read_rx(got.data(), got.size()), 0u);
}

TEST(LoopbackAudio, NoiseIsAddedWhenAsked) {
  LoopbackAudioPair pair(8000, 0.1, 7);
  auto a = pair.open(0);
  auto b = pair.open(1);
  a->start();
  b->start();
  // 100 ms at 8000 Hz gives 800 samples. Neither side writes, so all that b reads is noise.
  pair.advance(std::chrono::milliseconds(100));
  std::vector<float> got(800);
  ASSERT_EQ(b->read_rx(got.data(), got.size()), 800u);
  double power = 0.0;
  for (float v : got) power += double(v) * v;
  // The root mean square must lie between 0.08 and 0.12, around the 0.1 asked for.
  EXPECT_NEAR(std::sqrt(power / 800.0), 0.1, 0.02);
}

TEST(LoopbackAudio, TwoHubsInOneProcessHearEachOther) {
  keldrin::test::EngineScratch scratch;
  LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  auto lineA = std::make_shared<keldrin::test::FakePttController::State>();
  auto lineB = std::make_shared<keldrin::test::FakePttController::State>();
  // The hubs share the pair and the clock, but each has its own side and its own PTT state.
  tandrel::desktop::EngineController a(keldrin::test::loopbackSeams(pair, 0, clock, lineA));
  tandrel::desktop::EngineController b(keldrin::test::loopbackSeams(pair, 1, clock, lineB));
  a.start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
  b.start(keldrin::test::fsqConfig(QStringLiteral("W1AW")));
  ASSERT_TRUE(a.running());
  ASSERT_TRUE(b.running());
  ASSERT_NE(a.streamForTest(), b.streamForTest());
  const std::vector<float> burst(480, 0.3f);
  auto* out = a.streamForTest();
  ASSERT_EQ(out->write_tx(burst.data(), burst.size(), out->tx_generation()), burst.size());
  // The hubs' clock and the pair keep separate time, so both move by the same 10 ms. The burst's
  // 480 samples in that time make 48000 a second.
  clock.advance(std::chrono::milliseconds(10));
  pair.advance(std::chrono::milliseconds(10));
  std::vector<float> got(480);
  ASSERT_EQ(b.streamForTest()->read_rx(got.data(), got.size()), 480u);
  EXPECT_EQ(got, burst);
  a.stop();
  EXPECT_TRUE(b.running());  // one hub's stop leaves the other alone
}

}  // namespace
