#pragma once

// A single-producer, single-consumer ring of N slots holding at most N - 1
// items: full when advancing the tail would reach the head. Head and tail are
// published with release and read with acquire ordering.

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace tandrel::hx48 {

template <typename T, std::size_t N>
class FixedQueue {
  static_assert(N >= 2, "a ring needs two slots to hold one item");

 public:
  // False when full; the item is then not stored.
  bool push(T item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t next = (tail + 1) % N;
    if (next == head_.load(std::memory_order_acquire)) return false;
    slots_[tail] = std::move(item);
    tail_.store(next, std::memory_order_release);
    return true;
  }

  std::optional<T> pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    std::optional<T> item(std::move(slots_[head]));
    head_.store((head + 1) % N, std::memory_order_release);
    return item;
  }

  std::size_t size() const {
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return (tail + N - head) % N;
  }

  static constexpr std::size_t capacity() { return N - 1; }

 private:
  std::array<T, N> slots_{};
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

}  // namespace tandrel::hx48
