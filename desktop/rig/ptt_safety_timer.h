#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/rig/ptt_controller.h"

namespace tandrel::desktop {

inline constexpr std::chrono::milliseconds kPttSafetyTimeout{6000};

// How long the pump's heartbeat may stay silent while keyed: the longest
// stretch of audio the sound card may still hold, plus 250 ms, at least 6 s.
std::chrono::milliseconds ptt_safety_limit(std::uint64_t capacity_samples, double sample_rate_hz,
                                           double output_latency_s);

// A PTT controller wrapping another, with a watchdog thread that releases a
// keyed line when the pump's heartbeat stops, and releases it on time at the
// planned end of the transmit audio when the pump is late.
//
// It keeps time on the clock it is given, the one the pump stamps its
// heartbeats and release plans with (the steady clock unless told
// otherwise); the watchdog reads it from its own thread, so it must be safe
// to call there. The watchdog's waits are real-time waits of at most 500 ms.
class PttSafetyTimer final : public PttController {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Clock = std::function<SteadyTime()>;

  struct Trip {
    std::int64_t heartbeat_age_ms = 0;
    bool release_accepted = false;
  };
  struct DrainRelease {
    std::uint64_t late_ms = 0;
    std::uint64_t heartbeat_age_ms = 0;
    bool release_accepted = false;
  };
  using TripHandler = std::function<void(const Trip&)>;
  using DrainReleaseHandler = std::function<void(const DrainRelease&)>;

  // An empty clock is the steady clock.
  PttSafetyTimer(std::unique_ptr<PttController> inner, std::chrono::milliseconds limit, TripHandler on_trip,
                 DrainReleaseHandler on_drain_release, Clock clock = {});
  ~PttSafetyTimer() override;
  PttSafetyTimer(const PttSafetyTimer&) = delete;
  PttSafetyTimer& operator=(const PttSafetyTimer&) = delete;

  bool key() override;
  bool unkey(UnkeyReason reason) override;
  bool keyed() const override;
  bool line_state_unknown() const override;
  bool recover() override;
  bool key_failed() const override;
  void operator_confirm_released() override;
  std::string describe() const override;
  std::string last_error() const override;

  void heartbeat(SteadyTime now);
  SteadyTime last_heartbeat() const;
  void plan_release(std::optional<SteadyTime> at);
  std::optional<SteadyTime> release_plan() const;
  std::optional<SteadyTime> last_drain_release_at() const;
  std::optional<SteadyTime> pending_drain_release() const;
  void clear_drain_release();
  std::optional<Trip> take_trip();
  void set_armed(bool armed);
  std::uint64_t trips() const { return trips_.load(std::memory_order_acquire); }
  std::uint64_t drain_releases() const { return drain_releases_.load(std::memory_order_acquire); }

  // The watchdog's check; public so that it can be driven directly.
  void trip_if_due();

 private:
  void run();
  void update_watching_locked();
  void clear_plan_locked();
  void raise_wake();
  SteadyTime now() const { return clock_(); }

  std::unique_ptr<PttController> inner_;
  std::chrono::milliseconds limit_;
  TripHandler on_trip_;
  DrainReleaseHandler on_drain_release_;
  Clock clock_;

  mutable std::mutex state_mutex_;
  bool tripped_ = false;
  Trip last_trip_;
  // Read by the watchdog loop without the state mutex.
  std::atomic<bool> keyed_after_trip_{false};
  bool released_at_drain_ = false;
  std::atomic<bool> drain_done_{false};
  // Time points as nanosecond counts of the timer's clock, 0 for none.
  std::atomic<std::int64_t> release_plan_{0};
  std::atomic<std::uint64_t> drain_releases_{0};
  std::atomic<std::int64_t> last_drain_release_{0};
  std::atomic<std::int64_t> heartbeat_{0};
  std::atomic<bool> watching_{false};
  std::atomic<std::uint64_t> trips_{0};

  std::mutex thread_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::uint64_t wake_counter_ = 0;
  std::uint64_t plan_counter_ = 0;
  std::thread thread_;
};

// Null for a null controller; else a timer with handlers that log.
std::unique_ptr<PttController> with_ptt_safety_timer(std::unique_ptr<PttController> inner,
                                                     std::chrono::milliseconds limit);

}  // namespace tandrel::desktop
