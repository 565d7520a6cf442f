/*
 * Carries mono float samples from one producer thread to one consumer thread and declares the
 * calls that throw away output still queued between them. Both threads share the atomic positions
 * and the atomic discard fields. A discard has two halves: the request yields a
 * PendingOutputDiscard, which the completing call takes back with a timeout and a callback about
 * the consumer. DeferredOutputDiscard keeps that value between calls, so a thread need not
 * complete it at once.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tandrel::platform {

// Lock-free single-producer/single-consumer ring of mono float samples, with a
// discard handshake: the producer asks, the consumer moves its read position.
class SampleRing {
 public:
  explicit SampleRing(std::uint64_t capacity);
  // Declaring the copies deleted also leaves the class without moves, so a ring stays at one
  // address and is passed by reference.
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Producer side.
  std::uint64_t write(const float* source, std::uint64_t n);
  std::uint64_t request_discard();
  std::uint64_t reset_while_consumer_stopped();
  std::uint64_t drop_discarded_while_consumer_stopped();
  // A plain, unsynchronised read: overlapping an update on another thread would be a data race.
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t overruns() const { return overruns_; }

  // Consumer side.
  std::uint64_t service_discard();
  std::uint64_t read(float* destination, std::uint64_t n);
  std::uint64_t peek(float* destination, std::uint64_t n);
  void consume(std::uint64_t n);
  std::uint64_t drain_oldest(std::uint64_t keep);

  // Either side.
  std::uint64_t readable() const;
  bool discard_acknowledged(std::uint64_t id) const;
  // The size is stored less one: a mask_ of 1023 gives a capacity of 1024.
  std::uint64_t capacity() const { return mask_ + 1; }
  // Each position is loaded on its own, so two calls in a row are not one snapshot; the other
  // thread may move either in between.
  std::uint64_t write_position() const { return write_position_.load(std::memory_order_acquire); }
  std::uint64_t read_position() const { return read_position_.load(std::memory_order_acquire); }
  std::uint64_t discard_target() const { return discard_target_.load(std::memory_order_acquire); }

 private:
  std::uint64_t copy_out(float* destination, std::uint64_t n, bool advance);

  std::vector<float> buffer_;
  std::uint64_t mask_;
  std::atomic<std::uint64_t> write_position_{0};
  std::atomic<std::uint64_t> read_position_{0};
  std::uint64_t dropped_ = 0;
  std::uint64_t overruns_ = 0;
  std::atomic<std::uint64_t> discard_target_{0};
  std::atomic<std::uint64_t> discard_requested_{0};
  std::atomic<std::uint64_t> discard_acknowledged_{0};
};

struct PendingOutputDiscard {
  std::uint64_t request_id = 0;
  std::uint64_t samples = 0;
};

struct OutputDiscardResult {
  std::uint64_t samples = 0;
  bool acknowledged = false;
  bool dropped_by_producer = false;
};

using ConsumerStopped = std::function<bool()>;

PendingOutputDiscard request_output_discard(SampleRing& ring);
OutputDiscardResult complete_output_discard(SampleRing& ring, const PendingOutputDiscard& pending,
                                            std::chrono::nanoseconds timeout,
                                            const ConsumerStopped& consumer_stopped);
OutputDiscardResult discard_queued_output(SampleRing& ring, std::chrono::nanoseconds timeout,
                                          const ConsumerStopped& consumer_stopped);

// A discard the control thread starts and completes on a later turn.
struct DeferredOutputDiscard {
  PendingOutputDiscard pending;
  bool active = false;
  // The default is the steady clock's epoch, an ordinary time point, so it cannot by itself say
  // that no discard is under way.
  std::chrono::steady_clock::time_point deadline{};

  std::uint64_t begin(SampleRing& ring, std::chrono::steady_clock::time_point now,
                      std::chrono::nanoseconds timeout);
  // An empty optional differs from a result with zero samples, so test the optional before reading
  // the count.
  std::optional<OutputDiscardResult> poll(SampleRing& ring, std::chrono::steady_clock::time_point now,
                                          const ConsumerStopped& consumer_stopped);
  std::optional<OutputDiscardResult> finish(SampleRing& ring, const ConsumerStopped& consumer_stopped);
  void clear();
};

}  // namespace tandrel::platform
