/*
 * Checks a ring of float samples from one thread, then with a producer and a consumer on two.
 * Positions are running totals that pass the capacity without wrapping. A discard has two halves:
 * the producer's request hides the queued samples at once, and the consumer's next read or
 * service_discard moves the read position past them and acknowledges it. The free functions wait
 * for that answer up to a limit, while DeferredOutputDiscard is polled for it.
 */
#include "core/audio/sample_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tandrel::platform::complete_output_discard;
using tandrel::platform::DeferredOutputDiscard;
using tandrel::platform::discard_queued_output;
using tandrel::platform::request_output_discard;
using tandrel::platform::SampleRing;

// Sample i holds start + i, so a value read back tells which sample it was.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(SampleRing, CapacityMustBeAPowerOfTwo) {
  // Zero is listed because the usual test, n & (n - 1) == 0, would accept it.
  for (std::uint64_t bad : {0ull, 3ull, 6ull, 1000ull}) {
    try {
      SampleRing ring(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "SampleRing: capacity must be a power of two");
    }
  }
  // The smallest legal size, 2^0, holds one sample: no slot is sacrificed to tell full from empty.
  SampleRing one(1);
  const float x = 0.5f;
  float y = 0.0f;
  EXPECT_EQ(one.write(&x, 1), 1u);
  EXPECT_EQ(one.write(&x, 1), 0u);
  EXPECT_EQ(one.read(&y, 1), 1u);
  EXPECT_EQ(y, 0.5f);
  EXPECT_EQ(one.write(&x, 1), 1u);
}

TEST(SampleRing, FullRingCountsWhatItRefuses) {
  SampleRing ring(4);
  const auto data = ramp(10);
  // A full ring keeps what it holds and refuses the newest samples. dropped() counts samples,
  // overruns() counts calls, and an empty write to a full ring adds to neither.
  EXPECT_EQ(ring.write(data.data(), 10), 4u);
  EXPECT_EQ(ring.dropped(), 6u);
  EXPECT_EQ(ring.overruns(), 1u);
  EXPECT_EQ(ring.write(data.data(), 0), 0u);
  EXPECT_EQ(ring.dropped(), 6u);
  EXPECT_EQ(ring.overruns(), 1u);
  std::vector<float> out(8);
  EXPECT_EQ(ring.peek(out.data(), 8), 4u);
  EXPECT_EQ(ring.readable(), 4u);
  ring.consume(1);
  EXPECT_EQ(ring.read(out.data(), 8), 3u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), ramp(3, 1.0f));
}

TEST(SampleRing, DrainOldestKeepsTheNewest) {
  SampleRing ring(16);
  const auto data = ramp(10);
  ring.write(data.data(), 10);
  // The argument is how many to keep: 12 of 10 removes none, 3 of 10 removes 0 to 6 and leaves 7
  // at the front.
  EXPECT_EQ(ring.drain_oldest(12), 0u);
  EXPECT_EQ(ring.drain_oldest(3), 7u);
  std::vector<float> out(10);
  ASSERT_EQ(ring.read(out.data(), 10), 3u);
  EXPECT_EQ(out[0], 7.0f);
}

TEST(SampleRing, DiscardHidesQueuedSamplesUntilServiced) {
  SampleRing ring(16);
  const auto data = ramp(8);
  ring.write(data.data(), 8);
  const std::uint64_t id = ring.request_discard();
  EXPECT_EQ(ring.readable(), 0u);
  EXPECT_EQ(ring.read_position(), 0u);
  EXPECT_FALSE(ring.discard_acknowledged(id));
  const float later[2] = {100.0f, 101.0f};
  ring.write(later, 2);
  EXPECT_EQ(ring.readable(), 2u);
  std::vector<float> out(16);
  // This read skips the 8 condemned samples, hands over the 2 written after the request and
  // acknowledges it, so service_discard finds nothing left.
  ASSERT_EQ(ring.read(out.data(), 16), 2u);
  EXPECT_EQ(out[0], 100.0f);
  EXPECT_EQ(out[1], 101.0f);
  EXPECT_TRUE(ring.discard_acknowledged(id));
  EXPECT_EQ(ring.service_discard(), 0u);
}

TEST(SampleRing, CompletingADiscardWithAStoppedConsumer) {
  const auto data = ramp(100);
  {
    SampleRing ring(128);
    ring.write(data.data(), 0);
    const auto result = discard_queued_output(ring, 1h, {});  // nothing queued: no wait
    EXPECT_TRUE(result.acknowledged);
    EXPECT_EQ(result.samples, 0u);
  }
  {
    SampleRing ring(128);
    ring.write(data.data(), 100);
    // The callback reports the consumer stopped, so once the 5 ms run out the producer may move
    // the read position itself.
    const auto result = discard_queued_output(ring, 5ms, [] { return true; });
    EXPECT_EQ(result.samples, 100u);
    EXPECT_FALSE(result.acknowledged);
    EXPECT_TRUE(result.dropped_by_producer);
    EXPECT_EQ(ring.read_position(), 100u);
  }
  {
    SampleRing ring(128);
    ring.write(data.data(), 100);
    // With no callback nothing vouches that the consumer has stopped, so the timeout leaves the
    // read position alone.
    const auto result = discard_queued_output(ring, 5ms, {});
    EXPECT_FALSE(result.acknowledged);
    EXPECT_FALSE(result.dropped_by_producer);
    EXPECT_EQ(ring.read_position(), 0u);  // still queued, though no longer readable
    EXPECT_EQ(ring.readable(), 0u);
  }
  {
    SampleRing ring(128);
    ring.write(data.data(), 50);
    // The reset advances the read position to 50 rather than returning it to zero.
    EXPECT_EQ(ring.reset_while_consumer_stopped(), 50u);
    EXPECT_EQ(ring.read_position(), 50u);
  }
}

TEST(SampleRing, DeferredDiscardAccumulatesAndKeepsTheFirstDeadline) {
  SampleRing ring(128);
  DeferredOutputDiscard deferred;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(deferred.begin(ring, t0, 10ms), 0u);
  EXPECT_FALSE(deferred.active);
  EXPECT_FALSE(deferred.poll(ring, t0, {}).has_value());
  EXPECT_FALSE(deferred.finish(ring, {}).has_value());

  const auto data = ramp(30);
  ring.write(data.data(), 20);
  EXPECT_EQ(deferred.begin(ring, t0, 10ms), 20u);
  ring.write(data.data(), 10);
  // Only the 10 samples queued since the first call are returned, while pending adds up 20 + 10.
  // The deadline stays at t0 + 10 ms, not t0 + 15 ms, so repeated calls cannot postpone it.
  EXPECT_EQ(deferred.begin(ring, t0 + 5ms, 10ms), 10u);
  EXPECT_EQ(deferred.pending.samples, 30u);
  EXPECT_EQ(deferred.deadline, t0 + 10ms);
  EXPECT_FALSE(deferred.poll(ring, t0 + 9ms, {}).has_value());  // not acknowledged, not due
  ring.service_discard();                                       // the consumer's turn
  const auto result = deferred.poll(ring, t0 + 9ms, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->acknowledged);
  EXPECT_EQ(result->samples, 30u);
  EXPECT_FALSE(deferred.active);
  EXPECT_EQ(ring.read_position(), 30u);

  ring.write(data.data(), 5);
  // finish takes no time argument, unlike poll, so this deadline comes from the current clock.
  deferred.begin(ring, std::chrono::steady_clock::now(), 2ms);
  const auto stalled = deferred.finish(ring, [] { return true; });
  ASSERT_TRUE(stalled.has_value());
  EXPECT_TRUE(stalled->dropped_by_producer);
  EXPECT_EQ(ring.readable(), 0u);
}

// A producer and a consumer on two threads: every sample arrives once, in
// order, and nothing is lost while the ring has room.
TEST(SampleRing, TwoThreadsPassEverySampleInOrder) {
  SampleRing ring(256);
  constexpr std::uint64_t kTotal = 200000;
  std::atomic<bool> failed{false};
  std::thread consumer([&] {
    // Neither 97 nor the producer's 61 divides 256, so blocks straddle the ring's end at changing
    // offsets.
    std::vector<float> block(97);
    std::uint64_t expected = 0;
    while (expected < kTotal) {
      const std::uint64_t got = ring.read(block.data(), block.size());
      for (std::uint64_t i = 0; i < got; ++i) {
        if (block[i] != static_cast<float>(expected % 65536)) failed = true;
        ++expected;
      }
      if (got == 0) std::this_thread::yield();
    }
  });
  std::vector<float> block(61);
  std::uint64_t next = 0;
  while (next < kTotal) {
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), kTotal - next);
    for (std::uint64_t i = 0; i < n; ++i) block[i] = static_cast<float>((next + i) % 65536);
    std::uint64_t done = 0;
    while (done < n) {
      // With 300 written and 100 read, 200 are queued and 56 free. The consumer can only add room
      // meanwhile, so a write of this size is never refused and dropped() stays 0.
      const std::uint64_t free = ring.capacity() - (ring.write_position() - ring.read_position());
      const std::uint64_t take = std::min(free, n - done);
      if (take == 0) {
        std::this_thread::yield();
        continue;
      }
      done += ring.write(block.data() + done, take);
    }
    next += n;
  }
  consumer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(ring.dropped(), 0u);
  EXPECT_EQ(ring.read_position(), kTotal);
}

// The consumer carries out discards on its own thread while the producer
// keeps writing; a discard never lets condemned samples through.
TEST(SampleRing, TwoThreadsDiscardHandshake) {
  SampleRing ring(1024);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<float> lowest_allowed{0.0f};
  std::thread consumer([&] {
    std::vector<float> block(64);
    while (!stop) {
      // Loaded before the read: loaded after it, the floor could have risen past samples that were
      // handed out legitimately before the request.
      const float floor_before = lowest_allowed.load();
      const std::uint64_t got = ring.read(block.data(), block.size());
      for (std::uint64_t i = 0; i < got; ++i) {
        if (block[i] < floor_before) failed = true;
      }
      std::this_thread::yield();
    }
  });
  float value = 0.0f;
  int acknowledged = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<float> block(100);
    for (auto& x : block) x = value++;
    ring.write(block.data(), block.size());
    // Everything written so far is condemned; once the request is posted the
    // consumer must never hand out any of it.
    const auto pending = request_output_discard(ring);
    // Raised only after the request is posted; earlier, the consumer could see the new floor while
    // the old samples were still readable, and fail wrongly.
    lowest_allowed = value;
    // The empty callback rules out a drop by the producer, so each of the 50 rounds needs the
    // consumer's own answer.
    const auto result = complete_output_discard(ring, pending, 2s, {});
    if (result.acknowledged) ++acknowledged;
  }
  stop = true;
  consumer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(acknowledged, 50);
}

}  // namespace
