// The sound-card runtime's receive path must not allocate in steady use:
// every operator new of this test program is counted, and the count must not
// move while audio, a frame among it, is pushed after warm-up.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/resampler.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"
#include "tests/core/runtimes/ax1200_runtime_bench.h"

#include "tests/support/counting_allocator.inc"

namespace tandrel::ax1200_test {
namespace {

TEST(Ax1200RuntimeAllocation, SteadyReceiveAllocatesNothing) {
  {
    // The counter sees ordinary allocations, so a steady count means something.
    const std::uint64_t start = keldrin_counted_allocations.load();
    auto probe = std::make_unique<std::vector<int>>(16);
    EXPECT_GE(keldrin_counted_allocations.load(), start + 2);
  }
  for (std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    ax1200::Ax25Afsk1200Modem source(ax1200::test::afsk_config(48000));
    const auto frame = link::ax25::test::ui_frame("steady receive allocates nothing");
    const std::vector<float> burst = platform::resample(ax1200::test::render_frame(source, frame), 48000, rate);
    ASSERT_FALSE(burst.empty());
    std::vector<float> stream(rate, 0.0f);
    for (int i = 0; i < 2; ++i) {
      stream.insert(stream.end(), burst.begin(), burst.end());
      stream.insert(stream.end(), rate / 2, 0.0f);
    }
    ax1200::test::add_noise(stream, 0.01);

    Ax1200RadioRuntime runtime(runtime_options("Q9AAA", rate));
    TimePoint now = TimePoint{} + 100s;
    const std::size_t block = 1024;
    const std::size_t warm_up = rate / 2;  // half a second of noise first
    std::uint64_t counted = 0;
    for (std::size_t at = 0; at + block <= stream.size(); at += block) {
      const std::uint64_t before = keldrin_counted_allocations.load();
      runtime.push_rx_audio(stream.data() + at, block, now);
      if (at >= warm_up) counted += keldrin_counted_allocations.load() - before;
      now += std::chrono::microseconds(block * 1000000 / rate);
    }
    EXPECT_EQ(counted, 0u);
    EXPECT_EQ(runtime.modem_runtime_stats().frames_decoded, 2u);  // the frames were really received
  }
}

// An allocation that fails on the receive worker's thread is told at the
// first tick after the worker has taken the audio, and only once: the tick
// looks at the worker's fault without its lock until there is one.
TEST(Ax1200RuntimeAllocation, AWorkersFailedAllocationIsToldAtTheNextTick) {
  ax1200::Ax25Afsk1200Modem source(ax1200::test::afsk_config(48000));
  std::vector<float> stream(48000, 0.0f);
  const std::vector<float> burst = ax1200::test::render_frame(source, link::ax25::test::ui_frame("worker fault"));
  stream.insert(stream.end(), burst.begin(), burst.end());
  stream.insert(stream.end(), 24000, 0.0f);
  ax1200::test::add_noise(stream, 0.01);
  Ax1200RadioRuntimeOptions o = runtime_options("Q9AAA");
  o.receive_worker = true;
  Ax1200RadioRuntime runtime(o);
  TimePoint now = TimePoint{} + 100s;
  const auto failures = [&] {
    std::vector<std::string> told;
    runtime.tick(now);
    while (auto e = runtime.poll_event()) {
      const auto* f = std::get_if<RadioRuntimeFault>(&e->value);
      if (f && f->message.rfind("AX1200 receiver failed", 0) == 0) told.push_back(f->message);
    }
    return told;
  };
  // Ticks with nothing failed first.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(failures().empty());
  keldrin_allocation_home = std::this_thread::get_id();
  keldrin_fail_foreign_allocation.store(true, std::memory_order_release);
  const std::size_t block = 960;
  for (std::size_t at = 0; at + block <= stream.size(); at += block) {
    runtime.push_rx_audio(stream.data() + at, block, now);
    now += 20ms;
  }
  runtime.settle_receive();
  keldrin_fail_foreign_allocation.store(false);
  const std::vector<std::string> told = failures();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("bad_alloc"), std::string::npos) << told[0];
  EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace tandrel::ax1200_test
