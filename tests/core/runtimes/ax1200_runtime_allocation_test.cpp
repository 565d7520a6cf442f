// The sound-card runtime's receive path must not allocate in steady use:
// every operator new of this test program is counted, and the count must not
// move while audio, a frame among it, is pushed after warm-up.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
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

}  // namespace
}  // namespace tandrel::ax1200_test
