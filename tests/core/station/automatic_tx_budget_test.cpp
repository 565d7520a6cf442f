/*
 * Tests an airtime allowance over a sliding ten-minute window, with separate pools for answers,
 * announcements and relays. A charge is granted or refused as a whole, and a granted one becomes
 * an entry that counts until it is ten minutes old or refunded. Announcements that don't fit their
 * own pool are charged to the automatic pool that answers use. Times are passed in by the caller,
 * so the tests move through the window without waiting.
 */
#include "core/station/automatic_tx_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tandrel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pool = AutomaticTxBudget::Pool;
// Far enough past the clock's epoch that a window reaching back ten minutes from here stays on
// positive times.
const Clock::time_point t0 = Clock::time_point{} + 100000s;

// sum_since is called with the budget's mutex held by the caller, unlike try_charge and refund,
// which are called without it.
std::chrono::milliseconds sum(AutomaticTxBudget& b, Pool pool, Clock::time_point now) {
  std::lock_guard lock(b.mutex);
  return b.sum_since(pool, now);
}

TEST(AutomaticTxBudget, AnswersWithinTheWindow) {
  AutomaticTxBudget budget;
  for (int i = 0; i < 120; ++i) {
    EXPECT_TRUE(budget.try_charge(AutomaticTxClass::answer, 1000ms, t0 + i * 1s)) << i;
  }
  EXPECT_FALSE(budget.try_charge(AutomaticTxClass::answer, 1000ms, t0 + 120s));
  EXPECT_EQ(budget.refused_count, 1u);
  // Granted again once the first charge is ten minutes old.
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::answer, 1000ms, t0 + 600s));
  // Just one second of airtime was freed: the next charge, made at t0 + 1 s, still counts until t0
  // + 601 s.
  EXPECT_FALSE(budget.try_charge(AutomaticTxClass::answer, 1000ms, t0 + 600s));
  EXPECT_EQ(sum(budget, Pool::automatic, t0 + 600s), 120000ms);
}

TEST(AutomaticTxBudget, BoundaryIsInclusive) {
  AutomaticTxBudget budget;
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::answer, 119999ms, t0));
  // 119999 + 1 reaches the limit of 120000 ms exactly and is granted; one more millisecond is not.
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::answer, 1ms, t0));
  EXPECT_FALSE(budget.try_charge(AutomaticTxClass::answer, 1ms, t0));
}

TEST(AutomaticTxBudget, AnnouncementsBorrowFromAutomatic) {
  AutomaticTxBudget budget;
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::announcement, 20000ms, t0));
  EXPECT_EQ(sum(budget, Pool::announcement, t0), 20000ms);
  // The second 20000 ms does not fit beside the first, so it moves whole to the automatic pool
  // instead of being split between the two.
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::announcement, 20000ms, t0 + 1s));
  EXPECT_EQ(sum(budget, Pool::announcement, t0 + 1s), 20000ms);
  EXPECT_EQ(sum(budget, Pool::automatic, t0 + 1s), 20000ms);
  // The borrowed charge counts against answers.
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::answer, 100000ms, t0 + 2s));
  EXPECT_FALSE(budget.try_charge(AutomaticTxClass::answer, 1ms, t0 + 2s));
  // A refund for an announcement finds the borrowed charge.
  budget.refund(AutomaticTxClass::announcement, 20000ms, t0 + 1s);
  // The refund names the time of the original charge, t0 + 1 s, not the present. Of 120000 ms the
  // borrowed 20000 go, and the answer's 100000 stay.
  EXPECT_EQ(sum(budget, Pool::automatic, t0 + 2s), 100000ms);
}

TEST(AutomaticTxBudget, PoolsStaySeparate) {
  AutomaticTxBudget budget;
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::relay, 180000ms, t0));
  EXPECT_FALSE(budget.try_charge(AutomaticTxClass::relay, 1ms, t0));
  EXPECT_EQ(sum(budget, Pool::automatic, t0), 0ms);
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::answer, 120000ms, t0));
  EXPECT_EQ(sum(budget, Pool::forwarding, t0), 180000ms);
  budget.forwarding_unlimited = true;
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::relay, 5000ms, t0));
}

TEST(AutomaticTxBudget, UnlimitedStillRecords) {
  AutomaticTxBudget budget;
  budget.automatic_unlimited = true;
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::answer, 500000ms, t0));
  EXPECT_EQ(sum(budget, Pool::automatic, t0), 500000ms);
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::announcement, 30000ms, t0));
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::announcement, 5000ms, t0));
  // The 30000 ms fit the announcement pool and do not show here. The further 5000 ms do not fit
  // and are borrowed, which gives 500000 + 5000.
  EXPECT_EQ(sum(budget, Pool::automatic, t0), 505000ms);
}

TEST(AutomaticTxBudget, ZeroChargesAndRefunds) {
  AutomaticTxBudget budget;
  budget.refund(AutomaticTxClass::answer, 1ms, t0);  // nothing held
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::answer, 0ms, t0));
  ASSERT_EQ(budget.entries.size(), 1u);
  // A zero charge is raised to 1 ms, so it leaves an entry that can be refunded. A refund of 0 ms
  // is raised the same way, which is why it finds this entry below.
  EXPECT_EQ(budget.entries.front().airtime, 1ms);
  budget.refund(AutomaticTxClass::answer, 0ms, t0 + 1ns);  // other time
  budget.refund(AutomaticTxClass::answer, 2ms, t0);        // other airtime
  budget.refund(AutomaticTxClass::relay, 0ms, t0);         // other pool
  EXPECT_EQ(budget.entries.size(), 1u);
  budget.refund(AutomaticTxClass::answer, 0ms, t0);
  EXPECT_TRUE(budget.entries.empty());
}

TEST(AutomaticTxBudget, BoundedQueueKeepsThePoolTotal) {
  AutomaticTxBudget budget;
  budget.automatic_unlimited = true;
  for (int i = 0; i < 4097; ++i) {
    ASSERT_TRUE(budget.try_charge(AutomaticTxClass::answer, 10ms, t0 + i * 1ms));
  }
  EXPECT_EQ(budget.entries.size(), 4096u);
  EXPECT_EQ(sum(budget, Pool::automatic, t0 + 5s), 40970ms);
  // The 4097th charge is one too many, so the two oldest are merged into one of 20 ms. No airtime
  // is lost: 4097 times 10 ms is still 40970 ms.
  EXPECT_EQ(budget.entries.front().airtime, 20ms);

  budget.max_entries = 0;  // counts as 2
  EXPECT_TRUE(budget.try_charge(AutomaticTxClass::relay, 10ms, t0 + 5s));
  // The lowered bound takes effect with the next charge, which shrinks the whole backlog at once.
  EXPECT_EQ(budget.entries.size(), 2u);
}

TEST(AutomaticTxBudget, SharedBetweenThreads) {
  AutomaticTxBudget budget;
  std::atomic<int> granted{0};
  const auto charge = [&](int offset) {
    for (int i = 0; i < 1000; ++i) {
      if (budget.try_charge(AutomaticTxClass::answer, 100ms, t0 + (offset + i) * 1ms)) ++granted;
    }
  };
  std::thread a(charge, 0);
  // The two threads' times may reach the budget out of order. They all lie within six seconds, so
  // nothing expires and the number granted does not depend on the interleaving.
  std::thread b(charge, 5000);
  a.join();
  b.join();
  // 120 s of allowance at 100 ms each: exactly 1200 of the 2000 charges fit.
  EXPECT_EQ(granted.load(), 1200);
  // Read without the mutex, which is fine after both joins.
  EXPECT_EQ(budget.entries.size(), 1200u);
  EXPECT_EQ(budget.refused_count, 800u);
}

}  // namespace
}  // namespace tandrel::transport
