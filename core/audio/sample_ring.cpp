/*
 * A ring of float samples passed from one producer thread to one consumer thread without a lock.
 * Positions only grow and are masked into the buffer; the producer stores the write position and
 * the consumer the read position. To throw away queued audio the producer records a target and a
 * request number, and the consumer skips to the target and acknowledges the number the next time
 * it reads. The functions after the class wait for that acknowledgement, and DeferredOutputDiscard
 * spreads the wait over several calls.
 */
#include "core/audio/sample_ring.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace tandrel::platform {

SampleRing::SampleRing(std::uint64_t capacity) : mask_(capacity == 0 ? 0 : capacity - 1) {
  // A power of two lets the mask stand in for a modulo: with capacity 8, position 10 is slot 2.
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) {
    throw std::invalid_argument("SampleRing: capacity must be a power of two");
  }
  buffer_.assign(capacity, 0.0f);
}

std::uint64_t SampleRing::write(const float* source, std::uint64_t n) {
  const std::uint64_t w = write_position_.load(std::memory_order_relaxed);
  // The acquire pairs with the consumer's release, so a slot is reused only after its sample has
  // been copied out.
  const std::uint64_t r = read_position_.load(std::memory_order_acquire);
  std::uint64_t free = 0;
  std::uint64_t taken = 0;
  if (w >= r && w - r < capacity()) {
    free = capacity() - (w - r);
    taken = std::min(n, free);
    for (std::uint64_t i = 0; i < taken; ++i) buffer_[(w + i) & mask_] = source[i];
    // Published after the samples are in place, so a consumer that sees the new position also sees
    // them.
    write_position_.store(w + taken, std::memory_order_release);
  }
  // What does not fit is dropped from the end of the source. With capacity 8, w 10 and r 4, a
  // write of 5 takes 2, adds 3 to dropped_ and counts one overrun.
  if (free < n) {
    dropped_ += n - taken;
    ++overruns_;
  }
  return taken;
}

// Producer side. The target is stored before the request number, whose release makes it visible to
// service_discard. Samples written afterwards lie beyond the target and survive.
std::uint64_t SampleRing::request_discard() {
  const std::uint64_t w = write_position_.load(std::memory_order_relaxed);
  const std::uint64_t target = discard_target_.load(std::memory_order_relaxed);
  discard_target_.store(std::max(target, w), std::memory_order_relaxed);
  const std::uint64_t id = discard_requested_.load(std::memory_order_relaxed) + 1;
  discard_requested_.store(id, std::memory_order_release);
  return id;
}

// Empties the ring whatever the target and acknowledges all requests so far. It stores positions
// that otherwise belong to the consumer, so the consumer must not be running.
std::uint64_t SampleRing::reset_while_consumer_stopped() {
  const std::uint64_t w = write_position_.load(std::memory_order_relaxed);
  const std::uint64_t r = read_position_.load(std::memory_order_relaxed);
  discard_target_.store(std::max(discard_target_.load(std::memory_order_relaxed), w),
                        std::memory_order_relaxed);
  read_position_.store(w, std::memory_order_release);
  discard_acknowledged_.store(discard_requested_.load(std::memory_order_relaxed), std::memory_order_release);
  return w > r ? w - r : 0;
}

// Unlike the full reset, this keeps what was written after the last request: with r 100, target
// 160 and w 200 it drops 60 and leaves 40. The consumer must be stopped here too.
std::uint64_t SampleRing::drop_discarded_while_consumer_stopped() {
  const std::uint64_t w = write_position_.load(std::memory_order_relaxed);
  const std::uint64_t r = read_position_.load(std::memory_order_relaxed);
  const std::uint64_t target = std::min(w, std::max(r, discard_target_.load(std::memory_order_relaxed)));
  read_position_.store(target, std::memory_order_release);
  discard_acknowledged_.store(discard_requested_.load(std::memory_order_relaxed), std::memory_order_release);
  return target > r ? target - r : 0;
}

std::uint64_t SampleRing::service_discard() {
  const std::uint64_t requested = discard_requested_.load(std::memory_order_acquire);
  if (requested == discard_acknowledged_.load(std::memory_order_relaxed)) return 0;
  const std::uint64_t w = write_position_.load(std::memory_order_acquire);
  const std::uint64_t r = read_position_.load(std::memory_order_relaxed);
  // A newer request may already have raised the target; the cap at w keeps the read position from
  // passing the samples seen as written.
  const std::uint64_t target = std::min(w, std::max(r, discard_target_.load(std::memory_order_relaxed)));
  std::uint64_t moved = 0;
  if (target > r) {
    read_position_.store(target, std::memory_order_release);
    moved = target - r;
  }
  // Acknowledged only after the read position has moved, so a producer that sees the
  // acknowledgement also sees the space freed.
  discard_acknowledged_.store(requested, std::memory_order_release);
  return moved;
}

// Discards are served first, so even a peek can move the read position, though not past the
// samples it returns.
std::uint64_t SampleRing::copy_out(float* destination, std::uint64_t n, bool advance) {
  service_discard();
  const std::uint64_t w = write_position_.load(std::memory_order_acquire);
  const std::uint64_t r = read_position_.load(std::memory_order_relaxed);
  const std::uint64_t count = std::min(n, w - r);
  for (std::uint64_t i = 0; i < count; ++i) destination[i] = buffer_[(r + i) & mask_];
  if (advance) read_position_.store(r + count, std::memory_order_release);
  return count;
}

std::uint64_t SampleRing::read(float* destination, std::uint64_t n) { return copy_out(destination, n, true); }

std::uint64_t SampleRing::peek(float* destination, std::uint64_t n) { return copy_out(destination, n, false); }

// Serves no discard, so a request arriving after a peek cannot shift what is consumed; it takes
// effect at the next read or peek.
void SampleRing::consume(std::uint64_t n) {
  const std::uint64_t w = write_position_.load(std::memory_order_acquire);
  const std::uint64_t r = read_position_.load(std::memory_order_relaxed);
  read_position_.store(r + std::min(n, w - r), std::memory_order_release);
}

// Consumer side: keeps only the newest samples. With 1000 queued and keep 200 it skips 800.
std::uint64_t SampleRing::drain_oldest(std::uint64_t keep) {
  const std::uint64_t w = write_position_.load(std::memory_order_acquire);
  const std::uint64_t r = read_position_.load(std::memory_order_relaxed);
  if (w - r <= keep) return 0;
  read_position_.store(w - keep, std::memory_order_release);
  return (w - keep) - r;
}

std::uint64_t SampleRing::readable() const {
  const std::uint64_t w = write_position_.load(std::memory_order_acquire);
  // Samples up to the target stop counting as soon as a discard is requested, although they occupy
  // space until the consumer skips them.
  const std::uint64_t from = std::max(read_position_.load(std::memory_order_acquire),
                                      discard_target_.load(std::memory_order_acquire));
  return w > from ? w - from : 0;
}

bool SampleRing::discard_acknowledged(std::uint64_t id) const {
  // Request numbers rise, so acknowledging a later one covers the earlier ones.
  return discard_acknowledged_.load(std::memory_order_acquire) >= id;
}

PendingOutputDiscard request_output_discard(SampleRing& ring) {
  PendingOutputDiscard pending;
  // Counted before the request, which raises the target to the write position and would make this
  // 0.
  pending.samples = ring.readable();
  pending.request_id = ring.request_discard();
  return pending;
}

OutputDiscardResult complete_output_discard(SampleRing& ring, const PendingOutputDiscard& pending,
                                            std::chrono::nanoseconds timeout,
                                            const ConsumerStopped& consumer_stopped) {
  OutputDiscardResult result;
  result.samples = pending.samples;
  // With nothing queued there is nothing to wait for, so this counts as acknowledged at once.
  if (pending.samples == 0 || ring.discard_acknowledged(pending.request_id)) {
    result.acknowledged = true;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ring.discard_acknowledged(pending.request_id)) {
      result.acknowledged = true;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // After the timeout the producer may move the read position itself only if the consumer is
  // reported stopped. Otherwise both flags stay false and the request stands until the consumer
  // next serves it.
  if (consumer_stopped && consumer_stopped()) {
    ring.drop_discarded_while_consumer_stopped();
    result.dropped_by_producer = true;
  }
  return result;
}

OutputDiscardResult discard_queued_output(SampleRing& ring, std::chrono::nanoseconds timeout,
                                          const ConsumerStopped& consumer_stopped) {
  return complete_output_discard(ring, request_output_discard(ring), timeout, consumer_stopped);
}

std::uint64_t DeferredOutputDiscard::begin(SampleRing& ring, std::chrono::steady_clock::time_point now,
                                           std::chrono::nanoseconds timeout) {
  const std::uint64_t samples = ring.readable();
  const std::uint64_t id = ring.request_discard();
  if (samples > 0) {
    // Only the first request sets the deadline, so repeated ones cannot prolong the wait. 480
    // samples followed by 240 before completion give 720 pending under the first deadline.
    if (!active) deadline = now + timeout;
    pending.samples += samples;
    pending.request_id = id;
    active = true;
    return samples;
  }
  // Nothing new was queued, but the wait moves on to the newest request.
  if (active) pending.request_id = id;
  return 0;
}

std::optional<OutputDiscardResult> DeferredOutputDiscard::poll(SampleRing& ring,
                                                               std::chrono::steady_clock::time_point now,
                                                               const ConsumerStopped& consumer_stopped) {
  if (!active) return std::nullopt;
  if (!ring.discard_acknowledged(pending.request_id) && now < deadline) return std::nullopt;
  const OutputDiscardResult result =
      complete_output_discard(ring, pending, std::chrono::nanoseconds(0), consumer_stopped);
  clear();
  return result;
}

std::optional<OutputDiscardResult> DeferredOutputDiscard::finish(SampleRing& ring,
                                                                 const ConsumerStopped& consumer_stopped) {
  if (!active) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // Waits only for what remains of the deadline set by begin, and not at all once it has passed.
  const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                                   : std::chrono::nanoseconds(0);
  const OutputDiscardResult result = complete_output_discard(ring, pending, left, consumer_stopped);
  clear();
  return result;
}

// Forgets the bookkeeping only; a request already made to the ring stays in force.
void DeferredOutputDiscard::clear() {
  pending = {};
  active = false;
  deadline = {};
}

}  // namespace tandrel::platform
