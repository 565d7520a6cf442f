#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tandrel::transport {

// What asks for automatic airtime.
enum class AutomaticTxClass : std::uint8_t { answer = 0, announcement = 1, relay = 2 };

// The airtime allowance for everything the station transmits by itself, shared
// by every waveform. Every member below `mutex` is guarded by it; the owner may
// rewrite the settings under the mutex at any time.
struct AutomaticTxBudget {
  using Clock = std::chrono::steady_clock;

  enum class Pool : std::uint8_t { automatic = 0, announcement = 1, forwarding = 2 };

  struct Entry {
    Clock::time_point at;
    Pool pool = Pool::automatic;
    std::chrono::milliseconds airtime{0};
  };

  mutable std::mutex mutex;
  std::chrono::seconds window{600};
  std::chrono::milliseconds automatic_allowance{120000};
  std::chrono::milliseconds announcement_allowance{30000};
  std::chrono::milliseconds forwarding_allowance{180000};
  std::chrono::seconds forwarding_window{600};
  bool automatic_unlimited = false;
  bool forwarding_unlimited = false;
  std::uint64_t max_entries = 4096;
  std::deque<Entry> entries;
  std::uint64_t charged_count = 0;
  std::uint64_t refused_count = 0;

  // Both take the mutex.
  bool try_charge(AutomaticTxClass cls, std::chrono::milliseconds airtime, Clock::time_point now);
  void refund(AutomaticTxClass cls, std::chrono::milliseconds airtime, Clock::time_point now);

  // Both require the caller to hold the mutex.
  void record(Clock::time_point now, Pool pool, std::chrono::milliseconds airtime);
  std::chrono::milliseconds sum_since(Pool pool, Clock::time_point now) const;

 private:
  std::chrono::nanoseconds window_of(Pool pool) const;
};

}  // namespace tandrel::transport
