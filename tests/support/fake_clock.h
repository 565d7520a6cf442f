#pragma once

#include <chrono>

namespace keldrin::test {

// Core components take the current steady-clock time on every call; tests
// hand them this clock's time and move it by hand.
class FakeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // Starts well away from the epoch so "time minus interval" never underflows.
  FakeClock() : now_(time_point{} + std::chrono::hours(1000)) {}
  explicit FakeClock(time_point start) : now_(start) {}

  time_point now() const { return now_; }
  time_point advance(duration d) {
    now_ += d;
    return now_;
  }
  time_point advance_ms(long long ms) { return advance(std::chrono::milliseconds(ms)); }
  void set(time_point t) { now_ = t; }

 private:
  time_point now_;
};

}  // namespace keldrin::test
