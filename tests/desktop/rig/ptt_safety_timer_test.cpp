/*
 * Tests a PTT wrapper that watches a heartbeat and releases the line by itself, either when the
 * heartbeat falls silent (a trip) or when a planned release time passes unserved (a drain
 * release). The timer tests build a Fixture, which hands a recording inner controller to the timer
 * and counts the callbacks it makes. The test plays the pump: it calls key, heartbeat,
 * plan_release and unkey, then compares what the timer reports with what reached the inner line.
 * Earlier tests run on real time with wide margins; later ones move a clock by hand, so that
 * limits can be checked to the nanosecond.
 */
#include "desktop/rig/ptt_safety_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what the timer asks of the line; the watchdog calls it from its
// own thread.
class RecordingPtt final : public PttController {
 public:
  bool key() override {
    std::lock_guard lock(mutex);
    keyed_ = true;
    return true;
  }
  // Records the request before looking at stuck, so refused attempts are counted too. A stuck line
  // returns false and stays keyed, which is how the tests imitate a release that does not take.
  bool unkey(UnkeyReason reason) override {
    std::lock_guard lock(mutex);
    unkeys.push_back(reason);
    if (stuck) return false;
    keyed_ = false;
    return true;
  }
  bool keyed() const override {
    std::lock_guard lock(mutex);
    return keyed_;
  }
  std::string describe() const override { return "recording"; }
  // The fixed text lets a test tell the timer's own error from one passed through from the wrapped
  // controller.
  std::string last_error() const override { return "inner error"; }

  // Returns a copy made under the lock, so the caller can compare it while the watchdog may still
  // be adding to the list.
  std::vector<UnkeyReason> unkey_calls() const {
    std::lock_guard lock(mutex);
    return unkeys;
  }
  void set_stuck(bool value) {
    std::lock_guard lock(mutex);
    stuck = value;
  }

 private:
  // Guards the three fields below, which the test's thread and the watchdog both use. It is
  // mutable so that the const readers can lock it.
  mutable std::mutex mutex;
  bool keyed_ = false;
  bool stuck = false;
  std::vector<UnkeyReason> unkeys;
};

// Polls pred until it holds or the time is up, then asks once more, so a condition that came true
// during the last sleep still counts. Pred runs on the test's thread: what it shares with the
// watchdog must be atomic or locked.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The timer is the last member and so the first destroyed: its callbacks use the counters, the
// mutex and the record above it, which must still exist until it is gone.
struct Fixture {
  RecordingPtt* inner = nullptr;
  std::atomic<int> trips{0};
  std::atomic<int> drains{0};
  std::mutex mutex;
  PttSafetyTimer::DrainRelease drain_record;
  std::unique_ptr<PttSafetyTimer> timer;

  explicit Fixture(std::chrono::milliseconds limit, PttSafetyTimer::Clock clock = {}) {
    auto owned = std::make_unique<RecordingPtt>();
    // Taken before the move below gives the controller to the timer. From then on this pointer
    // does not own it and is good only while the timer lives.
    inner = owned.get();
    timer = std::make_unique<PttSafetyTimer>(
        std::move(owned), limit, [this](const PttSafetyTimer::Trip&) { ++trips; },
        [this](const PttSafetyTimer::DrainRelease& d) {
          std::lock_guard lock(mutex);
          drain_record = d;
          // Raised after the record is stored and under the same lock, so a test that sees the new
          // count and then takes the mutex reads the complete record.
          ++drains;
        },
        std::move(clock));
  }
};

TEST(PttSafetyTimer, SilentHeartbeatTripsOnceAndRefusesKeyUntilTaken) {
  Fixture f(200ms);
  // Taken before key, so the measured span includes the whole silence. Taken afterwards, it could
  // come out just short of 200 ms although the timer was right.
  const auto keyed_at = Clock::now();
  ASSERT_TRUE(f.timer->key());
  ASSERT_TRUE(eventually([&] { return f.trips.load() == 1; }, 2000ms));
  EXPECT_GE(Clock::now() - keyed_at, 200ms);
  EXPECT_FALSE(f.inner->keyed());
  EXPECT_EQ(f.inner->unkey_calls(), std::vector<UnkeyReason>{UnkeyReason::watchdog_or_fault});
  EXPECT_FALSE(f.timer->keyed());
  EXPECT_EQ(f.timer->last_error(), "the PTT safety timer released the line");
  EXPECT_FALSE(f.timer->key()) << "refused until the trip is taken";
  EXPECT_FALSE(f.inner->keyed());

  auto trip = f.timer->take_trip();
  ASSERT_TRUE(trip.has_value());
  EXPECT_GE(trip->heartbeat_age_ms, 200);
  EXPECT_TRUE(trip->release_accepted);
  EXPECT_FALSE(f.timer->take_trip().has_value());
  EXPECT_EQ(f.timer->last_error(), "inner error");
  f.timer->heartbeat(Clock::now());
  EXPECT_TRUE(f.timer->key());
  EXPECT_TRUE(f.timer->unkey(UnkeyReason::normal_end));
  // Longer than the 200 ms limit, so a timer that went on counting after the unkey would trip a
  // second time here.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.trips.load(), 1) << "exactly one trip";
}

TEST(PttSafetyTimer, BeatingPumpNeverTrips) {
  Fixture f(500ms);
  ASSERT_TRUE(f.timer->key());
  // The beats run for more than twice the 500 ms limit. With 20 ms between them, a busy machine
  // can delay one by some 480 ms before the test fails wrongly.
  const auto end = Clock::now() + 1200ms;
  while (Clock::now() < end) {
    f.timer->heartbeat(Clock::now());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(f.trips.load(), 0);
  EXPECT_TRUE(f.timer->keyed());
  EXPECT_TRUE(f.timer->unkey(UnkeyReason::normal_end));
}

// A huge backlog gives a huge limit; it must still compare with heartbeat
// ages without wrapping round, whether it comes from ptt_safety_limit or is
// handed in directly.
TEST(PttSafetyTimer, HugeLimitNeverTripsABeatingPump) {
  // The last two exceed what a 64-bit count of nanoseconds can hold: 10^13 ms is 10^19 ns, while
  // the count ends near 9.22 * 10^18. Converting them without a cap would wrap round to a wrong,
  // possibly negative limit.
  const std::chrono::milliseconds limits[] = {
      ptt_safety_limit(std::numeric_limits<std::uint64_t>::max(), 1.0, 0.0),
      std::chrono::milliseconds::max(),
      std::chrono::milliseconds(10'000'000'000'000),
  };
  for (const auto limit : limits) {
    // Both sides are compared in milliseconds, so this check does not itself overflow on the
    // largest limit.
    EXPECT_GE(limit, std::chrono::hours(24 * 365)) << limit.count();
    Fixture f(limit);
    ASSERT_TRUE(f.timer->key());
    for (int i = 0; i < 5; ++i) {
      f.timer->heartbeat(Clock::now());
      // The loop lasts only about 100 ms, which may fall between two looks of the watchdog, so the
      // check is also made directly from here.
      f.timer->trip_if_due();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(f.trips.load(), 0) << limit.count();
    EXPECT_TRUE(f.timer->keyed()) << limit.count();
    EXPECT_TRUE(f.timer->unkey(UnkeyReason::normal_end));
  }
}

TEST(PttSafetyTimer, PlannedDrainEndReleasesWhenThePumpIsLate) {
  Fixture f(5000ms);
  ASSERT_TRUE(f.timer->key());
  // Taken after key has stamped the heartbeat. The release waits for 100 ms past the plan, so the
  // heartbeat is then at least 200 + 100 = 300 ms old. The upper bound on late_ms leaves another
  // 300 ms for a slow wake-up.
  const auto plan = Clock::now() + 200ms;
  f.timer->plan_release(plan);
  ASSERT_TRUE(eventually([&] { return f.drains.load() == 1; }, 1500ms));
  {
    std::lock_guard lock(f.mutex);
    EXPECT_GE(f.drain_record.late_ms, 100u);
    EXPECT_LT(f.drain_record.late_ms, 400u);
    EXPECT_GE(f.drain_record.heartbeat_age_ms, 300u);
    EXPECT_TRUE(f.drain_record.release_accepted);
  }
  EXPECT_FALSE(f.inner->keyed());
  EXPECT_TRUE(f.timer->keyed()) << "keyed until the engine catches up";
  ASSERT_TRUE(f.timer->pending_drain_release().has_value());
  EXPECT_EQ(f.timer->drain_releases(), 1u);
  EXPECT_EQ(f.inner->unkey_calls(), std::vector<UnkeyReason>{UnkeyReason::normal_end});

  EXPECT_TRUE(f.timer->unkey(UnkeyReason::normal_end));
  EXPECT_EQ(f.inner->unkey_calls().size(), 1u) << "the engine's unkey does not release again";
  EXPECT_FALSE(f.timer->keyed());
  EXPECT_FALSE(f.timer->pending_drain_release().has_value());
  EXPECT_EQ(f.trips.load(), 0);
}

// A drain release happens once per key: clearing the plan and setting another does not arm it
// again. The stuck line matters here, because it is still keyed and so would give a second release
// something to do.
TEST(PttSafetyTimer, ANewPlanAfterADrainReleaseWaitsForTheNextKey) {
  Fixture f(5000ms);
  f.inner->set_stuck(true);  // the drain release does not take
  ASSERT_TRUE(f.timer->key());
  f.timer->plan_release(Clock::now() + 20ms);
  ASSERT_TRUE(eventually([&] { return f.drains.load() == 1; }, 1500ms));
  f.timer->plan_release(std::nullopt);
  f.timer->plan_release(Clock::now() + 20ms);
  // The second plan would fall due after about 120 ms, its own 20 ms plus the 100 ms of grace,
  // well inside this wait.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(f.drains.load(), 1) << "drain done stays until key or unkey";
  f.inner->set_stuck(false);
  EXPECT_TRUE(f.timer->unkey(UnkeyReason::normal_end));
  ASSERT_TRUE(f.timer->key());
  f.timer->plan_release(Clock::now() + 20ms);
  ASSERT_TRUE(eventually([&] { return f.drains.load() == 2; }, 1500ms));
  EXPECT_FALSE(f.inner->keyed());
}

TEST(PttSafetyTimer, PlanIsLeftToABeatingPump) {
  Fixture f(5000ms);
  ASSERT_TRUE(f.timer->key());
  f.timer->plan_release(Clock::now() + 200ms);
  // The plan passes at 200 ms and its grace at 300 ms, yet beats go on until 700 ms. While the
  // pump is alive the release is its own to make, so the line stays keyed until the unkey below.
  const auto end = Clock::now() + 700ms;
  while (Clock::now() < end) {
    f.timer->heartbeat(Clock::now());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f.drains.load(), 0);
  EXPECT_TRUE(f.inner->keyed());
  EXPECT_TRUE(f.timer->unkey(UnkeyReason::normal_end));
  EXPECT_FALSE(f.inner->keyed());
}

TEST(PttSafetyTimer, StuckLineIsReleasedAgainEverySecond) {
  Fixture f(100ms);
  f.inner->set_stuck(true);
  ASSERT_TRUE(f.timer->key());
  ASSERT_TRUE(eventually([&] { return f.trips.load() == 1; }, 1000ms));
  // Three calls are the trip's own release and two retries. At one retry a second that takes about
  // two seconds, hence the longer wait.
  ASSERT_TRUE(eventually([&] { return f.inner->unkey_calls().size() >= 3; }, 3000ms));
  EXPECT_EQ(f.trips.load(), 1) << "retries are not new trips";
  f.inner->set_stuck(false);
  ASSERT_TRUE(eventually([&] { return !f.inner->keyed(); }, 1500ms));
  // Taken only after the line has let go, so that the record can show the later success and not
  // the first refusal.
  auto trip = f.timer->take_trip();
  ASSERT_TRUE(trip.has_value());
  EXPECT_TRUE(trip->release_accepted) << "the retry that worked is recorded";
}

TEST(PttSafetyTimer, UnkeyAfterDrainStillReleasesALineThatIsKeyed) {
  Fixture f(5000ms);
  f.inner->set_stuck(true);
  ASSERT_TRUE(f.timer->key());
  f.timer->plan_release(Clock::now() + 50ms);
  ASSERT_TRUE(eventually([&] { return f.drains.load() == 1; }, 1500ms));
  EXPECT_FALSE(f.timer->pending_drain_release().has_value()) << "the line did not report released";
  f.inner->set_stuck(false);
  EXPECT_TRUE(f.timer->unkey(UnkeyReason::normal_end));
  // One call is the refused drain release, the other the engine's unkey. Only a drain release that
  // was accepted spares the line the second call.
  EXPECT_EQ(f.inner->unkey_calls().size(), 2u);
}

TEST(PttSafetyTimer, IdleTimerIsDestroyedPromptlyAndNullIsNotWrapped) {
  const auto start = Clock::now();
  { Fixture f(6000ms); }
  // The limit is 6 s, so this passes only if destroying the timer wakes the watchdog early and
  // does not wait for a long sleep to end.
  EXPECT_LT(Clock::now() - start, 200ms);
  // Null comes back as null, so a caller can still tell that there is no PTT at all.
  EXPECT_EQ(with_ptt_safety_timer(nullptr, 6000ms), nullptr);
  auto wrapped = with_ptt_safety_timer(std::make_unique<VoxPttController>(), 6000ms);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->describe(), "VOX (radio keys on audio)");
}

// A clock the test moves by hand; the watchdog reads it from its own thread.
// It counts the watchdog's readings.
class PttTimerManualClock {
 public:
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void set(Clock::time_point t) { ticks_.store(t.time_since_epoch().count()); }
  // The returned function holds a pointer to this clock, so the clock must outlive the timer that
  // calls it. The count goes up before the time is read: it shows that a reading has begun, not
  // that it has ended.
  PttSafetyTimer::Clock reader() {
    return [this] {
      ++reads_;
      return now();
    };
  }
  int reads() const { return reads_.load(); }

 private:
  // Kept as a plain tick count so that it can be atomic. It starts at the real time and then
  // stands still until set moves it.
  std::atomic<Clock::rep> ticks_{Clock::now().time_since_epoch().count()};
  std::atomic<int> reads_{0};
};

// A timer on a clock the test moves by hand.
struct ManualClockFixture {
  // Declared before the other members because both are initialised from it, and because the timer
  // in f, which reads it, must be destroyed first.
  PttTimerManualClock clock;
  const Clock::time_point start = clock.now();
  Fixture f;
  explicit ManualClockFixture(std::chrono::milliseconds limit) : f(limit, clock.reader()) {}

  // Waits until the watchdog has looked at the clock as it stands now and
  // done what that look called for. A look reads the clock once, and once
  // more as it acts, so the third read from here on comes after a whole look.
  // Call it with the test's own thread off the clock.
  bool watchdog_looked_again() {
    const int from = clock.reads();
    return eventually([&] { return clock.reads() >= from + 3; }, 10s);
  }
};

// Real time that runs well past a limit on the timer's own clock.
constexpr auto kPttTimerRealSpan = 800ms;

TEST(PttSafetyTimer, TripsWhenItsOwnClockPassesTheLimitNotBefore) {
  ManualClockFixture m(300ms);
  EXPECT_EQ(m.f.timer->last_heartbeat(), m.start) << "the constructor stamps the heartbeat on the given clock";
  // Moved before key so that the two stamps differ. The limit now ends at 50 + 300 = 350 ms; a
  // timer still counting from its construction would trip 50 ms early.
  m.clock.set(m.start + 50ms);
  ASSERT_TRUE(m.f.timer->key());
  EXPECT_EQ(m.f.timer->last_heartbeat(), m.start + 50ms) << "key stamps the heartbeat on the given clock";
  // Real time runs well past the limit while the given clock stands still;
  // the watchdog waits for it without spinning.
  const int reads_before = m.clock.reads();
  std::this_thread::sleep_for(kPttTimerRealSpan);
  EXPECT_EQ(m.f.trips.load(), 0);
  // Looks at most 500 ms apart need only a few readings in 800 ms. Twenty leaves room for extra
  // wake-ups, while a busy loop would pass it at once.
  EXPECT_LT(m.clock.reads() - reads_before, 20);
  m.clock.set(m.start + 350ms - 1ns);
  m.f.timer->trip_if_due();
  EXPECT_TRUE(m.watchdog_looked_again()) << "the watchdog no longer reads its clock";
  EXPECT_EQ(m.f.trips.load(), 0) << "one nanosecond short of the limit";
  EXPECT_TRUE(m.f.inner->keyed());
  EXPECT_TRUE(m.f.inner->unkey_calls().empty());

  // Nothing wakes the watchdog as the clock moves: its next look finds it.
  const auto moved_at = Clock::now();
  m.clock.set(m.start + 350ms);
  ASSERT_TRUE(eventually([&] { return m.f.trips.load() == 1; }, 2000ms));
  EXPECT_LT(Clock::now() - moved_at, 1000ms) << "the watchdog looks at least every 500 ms";
  EXPECT_EQ(m.f.inner->unkey_calls(), std::vector<UnkeyReason>{UnkeyReason::watchdog_or_fault});
  const auto trip = m.f.timer->take_trip();
  ASSERT_TRUE(trip.has_value());
  // Exact, because the given clock stands still from the look to the record: 350 - 50 = 300.
  EXPECT_EQ(trip->heartbeat_age_ms, 300);
}

TEST(PttSafetyTimer, ADrainReleaseComesAtThePlanPlus100MsOfItsOwnClock) {
  ManualClockFixture m(6000ms);
  ASSERT_TRUE(m.f.timer->key());
  m.f.timer->plan_release(m.start + 200ms);
  m.clock.set(m.start + 300ms - 1ns);
  EXPECT_TRUE(m.watchdog_looked_again()) << "the watchdog no longer reads its clock";
  m.f.timer->trip_if_due();
  EXPECT_EQ(m.f.drains.load(), 0) << "one nanosecond short of plan + 100 ms";
  EXPECT_TRUE(m.f.inner->keyed());

  m.clock.set(m.start + 300ms);
  ASSERT_TRUE(eventually([&] { return m.f.drains.load() == 1; }, 2000ms));
  {
    std::lock_guard lock(m.f.mutex);
    // The plan is at 200 ms and the only heartbeat is key's at 0, so a release at 300 ms is 100 ms
    // late with a heartbeat 300 ms old.
    EXPECT_EQ(m.f.drain_record.late_ms, 100u);
    EXPECT_EQ(m.f.drain_record.heartbeat_age_ms, 300u);
    EXPECT_TRUE(m.f.drain_record.release_accepted);
  }
  EXPECT_EQ(m.f.inner->unkey_calls(), std::vector<UnkeyReason>{UnkeyReason::normal_end});
  // This is the moment of the release, 300 ms, and not the planned 200 ms.
  EXPECT_EQ(m.f.timer->pending_drain_release(), std::optional<Clock::time_point>(m.start + 300ms));
  EXPECT_EQ(m.f.timer->last_drain_release_at(), std::optional<Clock::time_point>(m.start + 300ms));
  EXPECT_TRUE(m.f.timer->keyed());
  EXPECT_EQ(m.f.trips.load(), 0);
}

// Silence is measured on the given clock only: heartbeats stamped on it keep
// the line with the pump, however slowly in real time its turns come.
TEST(PttSafetyTimer, ABeatOnItsOwnClockKeepsThePlanWithTheSlowPump) {
  ManualClockFixture m(300ms);
  ASSERT_TRUE(m.f.timer->key());
  m.f.timer->plan_release(m.start + 100ms);
  // Twenty turns of 20 ms make 400 ms on the given clock but at least 1200 ms of real time. From
  // turn 10 on, the plan's 100 ms plus the grace have passed, so only the fresh beat holds the
  // drain release back.
  for (int turn = 1; turn <= 20; ++turn) {
    const auto t = m.start + turn * 20ms;
    m.clock.set(t);
    m.f.timer->heartbeat(t);
    std::this_thread::sleep_for(60ms);  // each turn takes three times its span
    m.f.timer->trip_if_due();             // as the watchdog may check at any moment
  }
  EXPECT_EQ(m.f.drains.load(), 0);
  EXPECT_EQ(m.f.trips.load(), 0);
  EXPECT_TRUE(m.f.inner->keyed());
}

TEST(PttSafetyLimit, CoversTheSoundCardsBacklog) {
  struct Case {
    std::uint64_t capacity;
    double rate, latency;
    long long expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A capacity of 480000 at 48000 Hz is 10000 ms; adding 250 ms and a latency of 250 ms gives
  // 10500. A negative or infinite latency adds nothing, which leaves 10250. For 96000 the sum is
  // 2000 + 250 + 500 = 2750 ms, so the floor of 6000 applies, as it does when the rate is zero or
  // not a number.
  const Case cases[] = {
      {96000, 0.0, 0.5, 6000},       {96000, std::nan(""), 0.5, 6000}, {96000, 48000.0, 0.5, 6000},
      {480000, 48000.0, 0.25, 10500}, {480000, 48000.0, -3.0, 10250},  {480000, 48000.0, inf, 10250},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ptt_safety_limit(c.capacity, c.rate, c.latency).count(), c.expected) << c.capacity << " " << c.rate;
  }
}

}  // namespace
}  // namespace tandrel::desktop
