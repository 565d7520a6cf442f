/*
 * Wraps a PTT controller and releases the line from a thread of its own when the caller stops
 * sending heartbeats while keyed. The caller's key(), unkey() and similar calls pass through to
 * the inner controller under state_mutex_, while run() sleeps until the next deadline and lets
 * trip_if_due() decide under that same mutex. There are two kinds of release: a normal one shortly
 * after a planned end, and a trip once the heartbeat is older than the limit. thread_mutex_ guards
 * the stop flag and wake counters; it may be taken while state_mutex_ is held, never the other way
 * round.
 */
#include "desktop/rig/ptt_safety_timer.h"

#include <QtGlobal>
#include <algorithm>
#include <cmath>

namespace tandrel::desktop {
namespace {

using std::chrono::milliseconds;
using SteadyTime = PttSafetyTimer::SteadyTime;

std::int64_t to_count(SteadyTime t) { return t.time_since_epoch().count(); }
SteadyTime from_count(std::int64_t n) { return SteadyTime(SteadyTime::duration(n)); }
// The atomics hold clock counts, with 0 meaning that no time is set.
std::optional<SteadyTime> optional_time(std::int64_t n) {
  if (n == 0) return std::nullopt;
  return from_count(n);
}
std::int64_t whole_ms(SteadyTime::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

constexpr milliseconds kDrainGrace{100};
constexpr milliseconds kStuckRetry{1000};
constexpr milliseconds kLookPeriod{500};
// About 31 years: the watchdog compares limits in steady-clock nanoseconds
// and adds them to heartbeat times, which must not overflow.
constexpr milliseconds kLongestLimit{1'000'000'000'000};

}  // namespace

// The limit covers the time the buffered audio can play, plus 250 ms, and is never under
// kPttSafetyTimeout. 48000 samples at 48000 Hz with 0.25 s of latency give 1250 + 250 = 1500 ms
// before that minimum is applied. An unusable rate gives the minimum, and a latency that is
// negative or not finite counts as zero.
milliseconds ptt_safety_limit(std::uint64_t capacity_samples, double sample_rate_hz, double output_latency_s) {
  if (!(sample_rate_hz > 0.0)) return kPttSafetyTimeout;
  const double latency = std::isfinite(output_latency_s) ? std::max(output_latency_s, 0.0) : 0.0;
  const double ms = std::ceil((static_cast<double>(capacity_samples) / sample_rate_hz + latency) * 1000.0) + 250.0;
  if (!(ms < static_cast<double>(kLongestLimit.count()))) return kLongestLimit;
  return std::max(milliseconds(static_cast<long long>(ms)), kPttSafetyTimeout);
}

PttSafetyTimer::PttSafetyTimer(std::unique_ptr<PttController> inner, milliseconds limit, TripHandler on_trip,
                               DrainReleaseHandler on_drain_release, Clock clock)
    : inner_(std::move(inner)),
      limit_(std::min(limit, kLongestLimit)),
      on_trip_(std::move(on_trip)),
      on_drain_release_(std::move(on_drain_release)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // Set before the thread starts, so that it never sees a heartbeat of zero, which would look far
  // older than the limit.
  heartbeat_.store(to_count(now()), std::memory_order_release);
  thread_ = std::thread([this] { run(); });
}

PttSafetyTimer::~PttSafetyTimer() {
  {
    std::lock_guard lock(thread_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The thread uses the members, so it must have ended before they are destroyed. For the same
  // reason a handler, which runs on that thread, must not destroy the timer.
  if (thread_.joinable()) thread_.join();
}

void PttSafetyTimer::raise_wake() {
  {
    std::lock_guard lock(thread_mutex_);
    ++wake_counter_;
  }
  wake_.notify_all();
}

// Call with state_mutex_ held. Only the change from off to on wakes the thread; going off needs no
// wake, as the thread notices at its next look.
void PttSafetyTimer::update_watching_locked() {
  if (inner_->keyed()) {
    if (!watching_.exchange(true, std::memory_order_acq_rel)) raise_wake();
  } else {
    watching_.store(false, std::memory_order_release);
  }
}

// Call with state_mutex_ held. The three belong together: a drain_done_ left set would keep the
// next transmission's planned release from being acted on.
void PttSafetyTimer::clear_plan_locked() {
  released_at_drain_ = false;
  drain_done_.store(false, std::memory_order_release);
  release_plan_.store(0, std::memory_order_release);
}

bool PttSafetyTimer::key() {
  std::lock_guard lock(state_mutex_);
  // After a trip keying is refused until take_trip() has collected it, so the owner cannot key on
  // without learning of it.
  if (tripped_) return false;
  clear_plan_locked();
  // Renewed before keying: a heartbeat left from before a long receive period could trip the new
  // transmission at once.
  heartbeat_.store(to_count(now()), std::memory_order_release);
  const bool ok = inner_->key();
  // Done even when key() failed, because what counts is whether the inner controller says the line
  // is keyed.
  update_watching_locked();
  return ok;
}

bool PttSafetyTimer::unkey(UnkeyReason reason) {
  std::lock_guard lock(state_mutex_);
  const bool was_released_at_drain = released_at_drain_;
  clear_plan_locked();
  // The thread has already released this transmission, so the owner's unkey() merely acknowledges
  // it and no second command goes out. A line keyed again or in doubt still gets a real release.
  if (was_released_at_drain && !inner_->keyed() && !inner_->line_state_unknown()) {
    watching_.store(false, std::memory_order_release);
    return true;
  }
  const bool ok = inner_->unkey(reason);
  update_watching_locked();
  return ok;
}

bool PttSafetyTimer::keyed() const {
  std::lock_guard lock(state_mutex_);
  // A release by the thread stays hidden here until the owner acknowledges it, so the owner's own
  // end of transmission still runs.
  return released_at_drain_ || inner_->keyed();
}

bool PttSafetyTimer::line_state_unknown() const {
  std::lock_guard lock(state_mutex_);
  return inner_->line_state_unknown();
}

bool PttSafetyTimer::recover() {
  std::lock_guard lock(state_mutex_);
  const bool ok = inner_->recover();
  // A failed recovery keeps the plan and any unacknowledged release.
  if (ok) clear_plan_locked();
  update_watching_locked();
  return ok;
}

bool PttSafetyTimer::key_failed() const {
  std::lock_guard lock(state_mutex_);
  return inner_->key_failed();
}

void PttSafetyTimer::operator_confirm_released() {
  std::lock_guard lock(state_mutex_);
  clear_plan_locked();
  inner_->operator_confirm_released();
}

std::string PttSafetyTimer::describe() const {
  std::lock_guard lock(state_mutex_);
  return inner_->describe();
}

std::string PttSafetyTimer::last_error() const {
  std::lock_guard lock(state_mutex_);
  if (tripped_) return "the PTT safety timer released the line";
  return inner_->last_error();
}

// Takes no lock, so the caller is not held up by a slow key or unkey. The thread is not woken: it
// works out the later deadline at its next look.
void PttSafetyTimer::heartbeat(SteadyTime now) { heartbeat_.store(to_count(now), std::memory_order_release); }

SteadyTime PttSafetyTimer::last_heartbeat() const { return from_count(heartbeat_.load(std::memory_order_acquire)); }

void PttSafetyTimer::plan_release(std::optional<SteadyTime> at) {
  if (!at) {
    release_plan_.store(0, std::memory_order_release);
    return;
  }
  const std::int64_t value = to_count(*at);
  const std::int64_t before = release_plan_.exchange(value, std::memory_order_acq_rel);
  // A first plan may bring the deadline forward, so the thread is woken. A moved plan is picked up
  // at the next look, at most 500 ms later.
  if (before == 0 && value != 0) {
    {
      std::lock_guard lock(thread_mutex_);
      ++plan_counter_;
    }
    wake_.notify_all();
  }
}

std::optional<SteadyTime> PttSafetyTimer::release_plan() const {
  return optional_time(release_plan_.load(std::memory_order_acquire));
}

// Keeps its value after the release is acknowledged, unlike pending_drain_release().
std::optional<SteadyTime> PttSafetyTimer::last_drain_release_at() const {
  return optional_time(last_drain_release_.load(std::memory_order_acquire));
}

std::optional<SteadyTime> PttSafetyTimer::pending_drain_release() const {
  std::lock_guard lock(state_mutex_);
  if (!released_at_drain_) return std::nullopt;
  return last_drain_release_at();
}

void PttSafetyTimer::clear_drain_release() {
  std::lock_guard lock(state_mutex_);
  clear_plan_locked();
}

std::optional<PttSafetyTimer::Trip> PttSafetyTimer::take_trip() {
  std::lock_guard lock(state_mutex_);
  if (!tripped_) return std::nullopt;
  tripped_ = false;
  // Ends the once-a-second retries. If the line is still keyed it stays watched, and the limit
  // applies again from the last heartbeat.
  keyed_after_trip_.store(false, std::memory_order_release);
  update_watching_locked();
  return last_trip_;
}

// Sets the flag without asking the inner controller; if the line turns out not to be keyed,
// trip_if_due() clears it again.
void PttSafetyTimer::set_armed(bool armed) {
  watching_.store(armed, std::memory_order_release);
  if (armed) raise_wake();
}

// Checks everything afresh under the lock, since the owner may have unkeyed or sent a heartbeat
// after run() saw the deadline pass.
void PttSafetyTimer::trip_if_due() {
  std::optional<Trip> trip;
  std::optional<DrainRelease> drain;
  {
    std::lock_guard lock(state_mutex_);
    if (!inner_->keyed()) {
      keyed_after_trip_.store(false, std::memory_order_release);
      watching_.store(false, std::memory_order_release);
      return;
    }
    if (tripped_) {
      // The trip's release did not take, so it is tried again. The trip is neither counted nor
      // reported a second time, but take_trip() sees the latest answer.
      if (keyed_after_trip_.load(std::memory_order_acquire)) {
        last_trip_.release_accepted = inner_->unkey(UnkeyReason::watchdog_or_fault);
        keyed_after_trip_.store(inner_->keyed(), std::memory_order_release);
        update_watching_locked();
      } else {
        watching_.store(false, std::memory_order_release);
      }
      return;
    }
    const SteadyTime now = this->now();
    const auto age = now - last_heartbeat();
    const std::int64_t plan_count = release_plan_.load(std::memory_order_acquire);
    // Both the plan and the heartbeat must be 100 ms old, so a caller that is still running ends
    // its own transmission. With the plan at 5000 ms and the last heartbeat at 5040, this holds
    // from 5140.
    if (plan_count != 0 && !drain_done_.load(std::memory_order_acquire) &&
        now >= from_count(plan_count) + kDrainGrace && age >= kDrainGrace) {
      // Marked before the attempt, so a planned release is tried once; if the line stays keyed,
      // the heartbeat limit takes over.
      drain_done_.store(true, std::memory_order_release);
      const bool accepted = inner_->unkey(UnkeyReason::normal_end);
      released_at_drain_ = !inner_->keyed();
      if (released_at_drain_) {
        watching_.store(false, std::memory_order_release);
        last_drain_release_.store(to_count(now), std::memory_order_release);
        drain_releases_.fetch_add(1, std::memory_order_acq_rel);
      } else {
        update_watching_locked();
      }
      drain = DrainRelease{static_cast<std::uint64_t>(whole_ms(now - from_count(plan_count))),
                           static_cast<std::uint64_t>(whole_ms(age)), accepted};
    } else if (age >= limit_) {
      last_trip_.heartbeat_age_ms = whole_ms(age);
      last_trip_.release_accepted = inner_->unkey(UnkeyReason::watchdog_or_fault);
      tripped_ = true;
      keyed_after_trip_.store(inner_->keyed(), std::memory_order_release);
      update_watching_locked();
      trips_.fetch_add(1, std::memory_order_acq_rel);
      trip = last_trip_;
    }
  }
  // The handlers run after the lock is dropped, so they may call the timer's methods.
  if (drain && on_drain_release_) on_drain_release_(*drain);
  if (trip && on_trip_) on_trip_(*trip);
}

void PttSafetyTimer::run() {
  std::unique_lock lock(thread_mutex_);
  std::optional<SteadyTime> retry_deadline;
  for (;;) {
    if (stop_) return;
    const std::uint64_t wake = wake_counter_;
    const std::uint64_t plans = plan_counter_;
    if (!watching_.load(std::memory_order_acquire)) {
      wake_.wait(lock, [&] { return stop_ || wake_counter_ != wake || watching_.load(std::memory_order_acquire); });
      continue;
    }
    const SteadyTime now = this->now();
    SteadyTime deadline;
    if (keyed_after_trip_.load(std::memory_order_acquire)) {
      // Kept from one look to the next: set anew at each 500 ms look, the one second deadline
      // would never be reached.
      if (!retry_deadline) retry_deadline = now + kStuckRetry;
      deadline = *retry_deadline;
    } else {
      retry_deadline.reset();
      const SteadyTime beat = last_heartbeat();
      deadline = beat + limit_;
      const std::int64_t plan = release_plan_.load(std::memory_order_acquire);
      if (plan != 0 && !drain_done_.load(std::memory_order_acquire)) {
        // The later of the two plus the grace is the first moment at which trip_if_due() accepts
        // the planned release.
        deadline = std::min(deadline, std::max(beat, from_count(plan)) + kDrainGrace);
      }
    }
    if (now >= deadline) {
      // trip_if_due() takes state_mutex_, and key() can wait for thread_mutex_ while holding it,
      // so keeping this lock could deadlock.
      lock.unlock();
      trip_if_due();
      lock.lock();
      retry_deadline.reset();
      continue;
    }
    // The deadline is on the timer's clock, the wait in real time: the
    // clock need not run at the real clock's pace, so look again at least
    // every 500 ms.
    const auto wait = std::min<SteadyTime::duration>(deadline - now, kLookPeriod);
    wake_.wait_for(lock, wait, [&] { return stop_ || wake_counter_ != wake || plan_counter_ != plans; });
  }
}

std::unique_ptr<PttController> with_ptt_safety_timer(std::unique_ptr<PttController> inner, milliseconds limit) {
  // No keying to guard gives no timer, so a caller can pass a null controller through.
  if (!inner) return nullptr;
  return std::make_unique<PttSafetyTimer>(
      std::move(inner), limit,
      [](const PttSafetyTimer::Trip& trip) {
        qWarning("PTT safety timer: the radio pump had not run for %lld ms with the transmitter keyed; the line was "
                 "released (%s)",
                 static_cast<long long>(trip.heartbeat_age_ms),
                 trip.release_accepted ? "release accepted" : "release NOT accepted");
      },
      [](const PttSafetyTimer::DrainRelease& drain) {
        qInfo("PTT released at the end of the transmit audio, %lld ms after the pump's planned release; the radio "
              "pump had not run for %lld ms (%s)",
              static_cast<long long>(drain.late_ms), static_cast<long long>(drain.heartbeat_age_ms),
              drain.release_accepted ? "release accepted" : "release NOT accepted");
      });
}

}  // namespace tandrel::desktop
