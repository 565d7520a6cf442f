/*
 * Tests MultiReceiveFanout, which feeds one stream of received audio to up to three receive lanes,
 * cut into pieces of limited size and numbered by one running sample index. A local transmission
 * restarts the lanes and withholds audio until a release point, given as a sample index or as a
 * time after a guard; the lanes are restarted once more before audio resumes. The fixture's lanes
 * write to one shared log, so tests can check content and order together. Two further tests put
 * real radio runtimes behind the fan-out and read their counters.
 */
#include "core/hx48/multi_receive_fanout.h"

#include "core/hx48/hx48_radio_runtime.h"
#include "core/runtimes/ax1200_radio_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One logged call of either kind. For a restart the audio fields keep their defaults, and for
// audio the reason stays None. The samples pointer is stored, not the data, so it may be compared
// but is readable only while the pushed block lives.
struct LaneCall {
  bool reset = false;
  AudioFaultReason reason = AudioFaultReason::None;
  const float* samples = nullptr;
  std::uint64_t count = 0;
  std::uint64_t first = 0;
  Clock::time_point time{};
};

// Records every call, in one log shared by all lanes so the order across
// lanes shows too.
class RecordingLane final : public IReceiveLane {
 public:
  RecordingLane(ReceiveSource source, std::vector<std::pair<ReceiveSource, LaneCall>>& log)
      : source_(source), log_(log) {}
  ReceiveSource source() const override { return source_; }
  void push_rx_audio(const float* samples, std::uint64_t count, std::uint64_t first, Clock::time_point time) override {
    log_.push_back({source_, LaneCall{false, AudioFaultReason::None, samples, count, first, time}});
  }
  void reset_rx_continuity(AudioFaultReason reason) override { log_.push_back({source_, LaneCall{true, reason}}); }

 private:
  ReceiveSource source_;
  std::vector<std::pair<ReceiveSource, LaneCall>>& log_;
};

class FanoutTest : public ::testing::Test {
 protected:
  // Must stay ahead of the lanes: they hold a reference to it, and members are built in
  // declaration order and destroyed in reverse.
  std::vector<std::pair<ReceiveSource, LaneCall>> log;
  RecordingLane fsq{ReceiveSource::fsq, log};
  RecordingLane ax{ReceiveSource::ax1200, log};
  RecordingLane hx{ReceiveSource::hx48, log};
  std::vector<float> block = std::vector<float>(20000, 0.25f);
  // Far enough from the clock's zero that subtracting piece durations leaves a positive time.
  const Clock::time_point t0 = Clock::time_point{} + 1000s;

  MultiReceiveFanout make(std::int64_t guard_ms = 250, std::array<IReceiveLane*, 3> lanes = {}) {
    // An array of three nulls stands for "use all lanes", so a fan-out without lanes cannot be
    // made here; ConstructionRules builds that one directly.
    if (lanes == std::array<IReceiveLane*, 3>{}) lanes = {&fsq, &ax, &hx};
    return MultiReceiveFanout({48000, 4096, guard_ms}, lanes);
  }
  std::vector<LaneCall> calls_of(ReceiveSource s) const {
    std::vector<LaneCall> out;
    for (const auto& [src, c] : log) {
      if (src == s) out.push_back(c);
    }
    return out;
  }
};

// The time passed in belongs to the end of the block, and each piece is stamped with its own end.
// The first piece of 4096 ends 5904 samples before the block does, so it is timed 5904 / 48000 =
// 123 ms earlier.
TEST_F(FanoutTest, CutsBlocksAndTimesEachPiece) {
  auto f = make();
  f.push_rx_audio(block.data(), 10000, t0);
  EXPECT_EQ(f.sample_index(), 10000u);
  for (const auto s : {ReceiveSource::fsq, ReceiveSource::ax1200, ReceiveSource::hx48}) {
    const auto c = calls_of(s);
    ASSERT_EQ(c.size(), 3u);
    const std::uint64_t counts[] = {4096, 4096, 1808};
    const std::uint64_t firsts[] = {0, 4096, 8192};
    const std::int64_t after[] = {5904, 1808, 0};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c[i].count, counts[i]);
      EXPECT_EQ(c[i].first, firsts[i]);
      // Pieces point into the caller's block; nothing is copied on the way to a lane.
      EXPECT_EQ(c[i].samples, block.data() + firsts[i]);
      // The cast truncates to whole nanoseconds: 1808 samples are 37666666.67 ns and count as
      // 37666666. Rounding in the fan-out would miss this by one.
      EXPECT_EQ(c[i].time, t0 - std::chrono::nanoseconds(static_cast<std::int64_t>(after[i] / 48000.0 * 1e9)));
    }
  }
  // Slot order within each piece: FSQ, AX1200, HX48.
  EXPECT_EQ(log[0].first, ReceiveSource::fsq);
  EXPECT_EQ(log[1].first, ReceiveSource::ax1200);
  EXPECT_EQ(log[2].first, ReceiveSource::hx48);
}

TEST_F(FanoutTest, ConstructionRules) {
  const auto error = [](auto build) -> std::string {
    try {
      build();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error([] { MultiReceiveFanout f({0, 4096, 0}, {}); }),
            "MultiReceiveFanout: rate and maximum block must be nonzero");
  EXPECT_EQ(error([] { MultiReceiveFanout f({48000, 0, 0}, {}); }),
            "MultiReceiveFanout: rate and maximum block must be nonzero");
  // The lane's own source() is compared with the slot it was put in; here an HX48 lane sits in the
  // AX1200 slot.
  EXPECT_EQ(error([this] { MultiReceiveFanout f({48000, 4096, 0}, {nullptr, &hx, nullptr}); }),
            "MultiReceiveFanout: lane is in the wrong source slot");
  EXPECT_EQ(error([] { MultiReceiveFanout f({48000, 4096, 0}, nullptr, nullptr, nullptr); }), "");
  auto f = make(250, {nullptr, nullptr, &hx});
  EXPECT_FALSE(f.source_enabled(ReceiveSource::fsq));
  EXPECT_TRUE(f.source_enabled(ReceiveSource::hx48));
  // A source value past the three slots answers false.
  EXPECT_FALSE(f.source_enabled(static_cast<ReceiveSource>(3)));
  MultiReceiveFanout none({48000, 4096, 0}, std::array<IReceiveLane*, 3>{});
  none.push_rx_audio(block.data(), 500, t0);
  EXPECT_EQ(none.sample_index(), 500u) << "a fan-out without lanes only counts";
}

TEST_F(FanoutTest, WithholdsWhileTransmittingAndReleasesAtTheSampleIndex) {
  auto f = make();
  f.set_local_transmitting(true, t0);
  // Repeating the switch must not restart the lanes again, or a caller that reports its state
  // regularly would keep breaking them.
  f.set_local_transmitting(true, t0);
  EXPECT_EQ(f.epoch(), 1u) << "restarted once";
  ASSERT_EQ(log.size(), 3u);
  for (const auto& [s, c] : log) {
    EXPECT_TRUE(c.reset);
    EXPECT_EQ(c.reason, AudioFaultReason::None);
  }
  log.clear();
  // Withheld pushes still advance the index.
  std::vector<float> big(1010000, 0.0f);
  f.push_rx_audio(big.data(), big.size(), t0);
  EXPECT_EQ(f.sample_index(), 1010000u);
  EXPECT_TRUE(log.empty());
  // The 250 ms guard is 12000 samples at 48 kHz, added to the given end index.
  f.end_local_transmission_at(1000000);        // release at 1012000
  f.end_local_transmission_at(1005000);        // later: the earlier release stays
  f.push_rx_audio(big.data(), 4096, t0 + 1s);  // 1010000..1014095
  // Three restarts come first, then one trimmed piece for each lane. The block spans the release
  // point, so its first 2000 samples are dropped and 2096 are delivered.
  ASSERT_EQ(log.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log[static_cast<std::size_t>(i)].second.reset);
  const auto c = log[3].second;
  EXPECT_FALSE(c.reset);
  EXPECT_EQ(c.first, 1012000u);
  EXPECT_EQ(c.count, 1014096u - 1012000u);
  EXPECT_EQ(c.samples, big.data() + 2000);
  EXPECT_FALSE(f.erased());
  EXPECT_EQ(f.epoch(), 2u);
}

TEST_F(FanoutTest, AnEarlierEndMovesTheRelease) {
  auto f = make();
  f.set_local_transmitting(true, t0);
  f.end_local_transmission_at(100000);
  // The release moves from 112000 to 62000. With pieces of 4096, the one starting at 61440 spans
  // that point and is cut so that delivery begins exactly there.
  f.end_local_transmission_at(50000);  // release at 62000
  log.clear();
  std::vector<float> big(70000, 0.0f);
  f.push_rx_audio(big.data(), big.size(), t0);
  const auto c = calls_of(ReceiveSource::hx48);
  ASSERT_FALSE(c.empty());
  EXPECT_TRUE(c[0].reset);
  EXPECT_EQ(c[1].first, 62000u);
}

TEST_F(FanoutTest, TimeReleaseAfterTheGuard) {
  auto f = make(250);
  f.set_local_transmitting(true, t0);
  // The guard runs from this moment, so audio is released at t0 + 250 ms.
  f.set_local_transmitting(false, t0);
  log.clear();
  // Pieces end at t0 + 200 ms (withheld) and t0 + 300 ms (delivered whole).
  f.push_rx_audio(block.data(), 960, t0 + 200ms);
  EXPECT_TRUE(log.empty());
  f.push_rx_audio(block.data(), 960, t0 + 300ms);
  const auto c = calls_of(ReceiveSource::ax1200);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].reset);
  EXPECT_EQ(c[1].count, 960u);
  // The withheld 960 samples still advanced the index, so delivery starts at 960 and not at 0.
  EXPECT_EQ(c[1].first, 960u);

  auto g = make(0);
  g.set_local_transmitting(true, t0);
  // Both fan-outs write to the same log, so this also removes what the first one recorded.
  log.clear();
  g.set_local_transmitting(false, t0);
  EXPECT_EQ(log.size(), 3u) << "no guard: restarted at once";
  g.push_rx_audio(block.data(), 100, t0);
  EXPECT_EQ(calls_of(ReceiveSource::fsq).back().count, 100u);
}

TEST_F(FanoutTest, BreaksAndBadInput) {
  auto f = make();
  // Skipping nothing is no break, so no new epoch begins.
  f.skip_rx_samples(0);
  EXPECT_EQ(f.epoch(), 0u);
  f.skip_rx_samples(480);
  EXPECT_EQ(f.sample_index(), 480u);
  EXPECT_EQ(f.epoch(), 1u);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].second.reason, AudioFaultReason::SampleIndexDiscontinuity);
  f.reset_rx_continuity();
  f.new_epoch(AudioFaultReason::SampleRateMismatch);
  // The skip made epoch 1; the plain reset and new_epoch add one each.
  EXPECT_EQ(f.epoch(), 3u);
  EXPECT_EQ(log.back().second.reason, AudioFaultReason::SampleRateMismatch);

  // Bad blocks are reported, not thrown, and change nothing.
  log.clear();
  // Null with a count of zero is an empty block and goes unreported; null with a nonzero count is
  // an error.
  f.push_rx_audio(nullptr, 0, t0);
  EXPECT_FALSE(f.poll_event().has_value());
  f.push_rx_audio(nullptr, 10, t0);
  const auto e = f.poll_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "MultiReceiveFanout: null audio block");
  EXPECT_EQ(f.sample_index(), 480u);
  // Brings the index to ten below the 64-bit maximum, so a push of 20 samples would wrap it.
  f.skip_rx_samples(std::numeric_limits<std::uint64_t>::max() - 10 - 480);
  const std::uint64_t before = f.sample_index();
  log.clear();
  f.push_rx_audio(block.data(), 20, t0);
  EXPECT_EQ(f.sample_index(), before);
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(f.poll_event().has_value());
  // The same overflow throws here, while a push reports it as an event.
  EXPECT_THROW(f.skip_rx_samples(20), std::overflow_error);
  f.set_local_transmitting(true);
  // The end index itself fits; adding the 12000-sample guard is what overflows.
  EXPECT_THROW(f.end_local_transmission_at(std::numeric_limits<std::uint64_t>::max() - 5), std::overflow_error);
  // The event queue is bounded and counts what it drops.
  for (int i = 0; i < 20; ++i) f.push_rx_audio(nullptr, 1, t0);
  // The two earlier events were polled, so 20 reports with 4 lost mean that 16 fit.
  EXPECT_EQ(f.events_dropped(), 4u);
}

// The HX48 runtime behind its lane: oversize pieces never reach it, the
// shared index numbers its blocks, and a restart with a reason is a fault.
TEST(FanoutHx48Lane, FeedsTheRuntimeWithTheSharedIndex) {
  Hx48RadioRuntimeOptions o;
  o.device_sample_rate_hz = 48000;
  // Matches the fan-out's maximum block, so 2500 samples arrive as 1000, 1000 and 500.
  o.max_audio_block = 1000;
  o.modem.kind = ModemKind::hx48;
  o.modem.hx48_tx_amplitude = 0.5f;
  Hx48RadioRuntime rt(o);
  MultiReceiveFanout f({48000, 1000, 250}, nullptr, nullptr, &rt);
  EXPECT_TRUE(f.source_enabled(ReceiveSource::hx48));
  EXPECT_FALSE(f.source_enabled(ReceiveSource::fsq));
  const std::vector<float> block(2500, 0.0f);
  const auto t = Clock::time_point{} + 10s;
  f.push_rx_audio(block.data(), block.size(), t);
  rt.tick(t);
  EXPECT_EQ(rt.counters().oversize_audio_blocks, 0u) << "pieces of at most the runtime's block";
  EXPECT_EQ(rt.counters().receive_discontinuities, 0u) << "consecutive indexes";
  // The next block is numbered 2600 after 2500. The lane is restarted first, so the runtime counts
  // that restart and does not report the gap a second time.
  f.skip_rx_samples(100);
  f.push_rx_audio(block.data(), 500, t);
  rt.tick(t);
  std::vector<std::string> messages;
  while (auto e = rt.poll_event()) {
    if (const auto* fault = std::get_if<RadioRuntimeFault>(&e->value)) messages.push_back(fault->message);
  }
  EXPECT_EQ(messages, std::vector<std::string>{"sample-index discontinuity"});
  EXPECT_EQ(rt.counters().receive_discontinuities, 1u) << "the restart, not the jump it announced";
}

TEST(FanoutAx1200Lane, FeedsTheRuntimeWithTheSharedIndex) {
  Ax1200RadioRuntimeOptions o;
  o.device_sample_rate_hz = 48000;
  o.max_audio_block = 1000;
  o.endpoint.local_callsign = "W1AW";
  o.endpoint.source_address = "W1AW";
  Ax1200RadioRuntime rt(o);
  MultiReceiveFanout f({48000, 1000, 250}, nullptr, &rt, nullptr);
  EXPECT_TRUE(f.source_enabled(ReceiveSource::ax1200));
  EXPECT_FALSE(f.source_enabled(ReceiveSource::hx48));
  const std::vector<float> block(2500, 0.0f);
  const auto t = Clock::time_point{} + 10s;
  f.push_rx_audio(block.data(), block.size(), t);
  rt.tick(t);
  EXPECT_EQ(rt.runtime_stats().oversized_blocks, 0u) << "pieces of at most the runtime's block";
  EXPECT_EQ(rt.runtime_stats().receive_discontinuities, 0u) << "consecutive indexes";
  f.skip_rx_samples(100);
  f.push_rx_audio(block.data(), 500, t);
  rt.tick(t);
  EXPECT_EQ(rt.runtime_stats().receive_discontinuities, 1u) << "the restart the skip announced";
}

TEST_F(FanoutTest, SwitchWithoutTime) {
  auto f = make();
  f.set_local_transmitting(true);
  f.set_local_transmitting(true);
  EXPECT_EQ(f.epoch(), 1u);
  // Without a time there is no guard to wait for: the lanes restart at once, even though the guard
  // is set to 250 ms.
  f.set_local_transmitting(false);
  EXPECT_EQ(f.epoch(), 2u);
  EXPECT_FALSE(f.erased());
}

}  // namespace
}  // namespace tandrel
