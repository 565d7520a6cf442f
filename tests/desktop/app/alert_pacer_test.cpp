/*
 * Tests a notification limiter and a cached device list on supplied times, so nothing here sleeps.
 * The pacer lets a first request through, folds later ones within the interval into a single held
 * notification, and releases that once the interval has passed since the last one let out. A
 * caller asks pendingIn how long to wait, then calls firePending. The cache runs its lister on
 * first use, and again when the list reaches its time to live or is marked stale.
 */
#include "desktop/app/alert_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/fake_clock.h"

namespace {

using std::chrono::milliseconds;
using tandrel::desktop::CachedAudioDevices;
using tandrel::desktop::NotificationPacer;
using tandrel::platform::AudioDeviceInfo;

TEST(NotificationPacer, BurstGivesOneNowAndOneAtTheEndOfTheQuiet) {
  keldrin::test::FakeClock clock;
  const auto t0 = clock.now();
  auto at = [&](long long ms) { return t0 + milliseconds(ms); };
  NotificationPacer pacer(milliseconds(3000));
  EXPECT_FALSE(pacer.pendingIn(at(0)).has_value());
  EXPECT_FALSE(pacer.firePending(at(0)));

  // One step of the timeline: the call, its time and what it must answer.
  enum class Op { admit, pendingIn, fire };
  struct Step {
    Op op;
    long long ms;
    bool result;                      // admit and fire
    std::optional<std::int64_t> wait;  // pendingIn
  };
  // The steps share one pacer, so their order matters. The admit at 0 puts the end of the quiet at
  // 3000, which leaves 2000 at time 1000. The fire at 3000 starts a new quiet up to 6000, which
  // leaves 2500 at 3500. Asking at 3001 gives 0, not -1, and does not use up the held
  // notification: the fire after it still succeeds.
  const std::vector<Step> timeline = {
      {Op::admit, 0, true, {}},
      {Op::pendingIn, 0, false, std::nullopt},  // nothing held back
      {Op::admit, 1000, false, {}},
      {Op::pendingIn, 1000, false, 2000},
      {Op::admit, 2000, false, {}},             // still one held, last unchanged
      {Op::pendingIn, 2000, false, 1000},
      {Op::fire, 2999, false, {}},
      {Op::pendingIn, 2999, false, 1},
      {Op::pendingIn, 3001, false, 0},
      {Op::fire, 3000, true, {}},
      {Op::fire, 3000, false, {}},              // fired once only
      {Op::pendingIn, 3000, false, std::nullopt},
      {Op::admit, 3500, false, {}},             // last is 3000 now
      {Op::pendingIn, 3500, false, 2500},
      {Op::admit, 6000, true, {}},              // clears the held one
      {Op::fire, 9000, false, {}},
      {Op::pendingIn, 9000, false, std::nullopt},
  };
  for (const Step& s : timeline) {
    switch (s.op) {
      case Op::admit:
        EXPECT_EQ(pacer.admit(at(s.ms)), s.result) << "admit at " << s.ms;
        break;
      case Op::fire:
        EXPECT_EQ(pacer.firePending(at(s.ms)), s.result) << "fire at " << s.ms;
        break;
      case Op::pendingIn:
        // Comparing optionals keeps "nothing held" (nullopt) apart from "held and already due"
        // (0).
        EXPECT_EQ(pacer.pendingIn(at(s.ms)), s.wait) << "pendingIn at " << s.ms;
        break;
    }
  }
}

TEST(NotificationPacer, WaitIsRoundedUpToWholeMilliseconds) {
  keldrin::test::FakeClock clock;
  NotificationPacer pacer(milliseconds(3000));
  const auto t0 = clock.now();
  ASSERT_TRUE(pacer.admit(t0));
  ASSERT_FALSE(pacer.admit(t0 + std::chrono::microseconds(1)));
  // 999 microseconds remain, reported as 1. Rounding down would give 0 and wake the caller before
  // firePending is ready to answer true.
  EXPECT_EQ(pacer.pendingIn(t0 + std::chrono::microseconds(2999001)), 1);
  // 2998.5 ms remain, reported as 2999.
  EXPECT_EQ(pacer.pendingIn(t0 + std::chrono::microseconds(1500)), 2999);
}

TEST(CachedAudioDevices, ListsAgainOnlyWhenOld) {
  keldrin::test::FakeClock clock;
  int listed = 0;
  CachedAudioDevices cache(
      [&] {
        ++listed;
        AudioDeviceInfo d;
        // The name carries the number of the listing, so a test can tell a cached list from a
        // fresh one.
        d.name = "card " + std::to_string(listed);
        return std::vector<AudioDeviceInfo>{d};
      },
      [&] { return clock.now(); }, milliseconds(60000));
  // Construction alone does not list the devices.
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(cache.devices().at(0).name, "card 1");
  clock.advance_ms(59999);
  EXPECT_EQ(cache.devices().at(0).name, "card 1");
  EXPECT_EQ(listed, 1);
  clock.advance_ms(1);  // exactly the time to live
  EXPECT_EQ(cache.devices().at(0).name, "card 2");
  EXPECT_EQ(listed, 2);
  // The clock stands still from here, so the third listing comes from the mark alone, and the
  // second read shows that one listing clears it.
  cache.markStale();
  EXPECT_EQ(cache.devices().at(0).name, "card 3");
  EXPECT_EQ(cache.devices().at(0).name, "card 3");
  EXPECT_EQ(listed, 3);
}

TEST(CachedAudioDevices, EmptyFunctionsThrow) {
  keldrin::test::FakeClock clock;
  // An empty function is accepted at construction; the throw comes at the first devices() call.
  CachedAudioDevices noLister(nullptr, [&] { return clock.now(); }, milliseconds(1000));
  EXPECT_THROW(noLister.devices(), std::bad_function_call);
  CachedAudioDevices noClock([] { return std::vector<AudioDeviceInfo>{}; }, nullptr, milliseconds(1000));
  EXPECT_THROW(noClock.devices(), std::bad_function_call);
}

}  // namespace
