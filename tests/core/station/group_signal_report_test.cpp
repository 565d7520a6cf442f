/*
 * Tests two time-based records used around group signal reports. GroupAnswerMemory remembers keys
 * for a fixed window and up to a capacity, while GroupSignalReportLedger tracks when groups and
 * single stations were asked, so that an answer can be attributed to a group. The caller passes
 * the time into each query, so the tests step through exact boundaries without sleeping.
 */
#include "core/station/group_signal_report.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(GroupAnswerMemory, WindowAndCase) {
  GroupAnswerMemory memory(45s, 256);
  EXPECT_TRUE(memory.first_time("ab1|#net", t0));
  EXPECT_FALSE(memory.first_time("ab1|#net", t0 + 44s));
  EXPECT_TRUE(memory.contains("AB1|#NET", t0 + 44s));
  // Not refreshed by the second sighting: forgotten one window after the first.
  EXPECT_TRUE(memory.first_time("ab1|#net", t0 + 45s));
  memory.clear();
  EXPECT_FALSE(memory.contains("ab1|#net", t0 + 45s));
}

TEST(GroupAnswerMemory, CapacityEvictsOldest) {
  GroupAnswerMemory memory(45s, 0);  // taken as 1
  EXPECT_TRUE(memory.first_time("a", t0));
  // With room for one key, storing b pushes out a although a is just one second old.
  EXPECT_TRUE(memory.first_time("b", t0 + 1s));
  EXPECT_FALSE(memory.contains("a", t0 + 1s));
  EXPECT_TRUE(memory.contains("b", t0 + 1s));
}

TEST(GroupAnswerMemory, NonPositiveWindowForgetsAtOnce) {
  for (auto window : {0ns, -5ns}) {
    GroupAnswerMemory memory(window, 8);
    EXPECT_TRUE(memory.first_time("k", t0));
    // Even at the same instant, age 0 is not below a window of 0, so the key is already gone.
    EXPECT_FALSE(memory.contains("k", t0));
    EXPECT_TRUE(memory.first_time("k", t0));
  }
}

TEST(GroupSignalReportLedger, AskedRecently) {
  GroupSignalReportLedger ledger(5min);
  EXPECT_FALSE(ledger.asked_recently("#net", t0));
  ledger.note_group_request("#NET", t0);
  // The result is the time elapsed since the request, not the time left. The interval's end is
  // exclusive: at exactly 5 minutes nothing is returned.
  EXPECT_EQ(ledger.asked_recently("#net", t0 + 5min - 1ns), 5min - 1ns);
  EXPECT_FALSE(ledger.asked_recently("#net", t0 + 5min));
  EXPECT_EQ(ledger.asked_recently("#net", t0 - 1s), 0ns);  // a time before the request
  ledger.set_request_interval(0ns);
  EXPECT_FALSE(ledger.asked_recently("#net", t0 + 1s));
}

TEST(GroupSignalReportLedger, AnswerBelongsToGroup) {
  GroupSignalReportLedger ledger(5min);
  ledger.note_group_request("#Net", t0);
  // The answer period is inclusive, unlike the request interval: 120 s still counts and one
  // nanosecond more does not. The group comes back in lower case.
  EXPECT_EQ(ledger.group_for_answer("k1abc", t0 + 120s), "#net");
  EXPECT_FALSE(ledger.group_for_answer("k1abc", t0 + 120s + 1ns));
  EXPECT_FALSE(ledger.group_for_answer("k1abc", t0 - 1s));

  ledger.note_directed_request("w2xyz", t0 - 1s);  // before the group request: no effect
  EXPECT_EQ(ledger.group_for_answer("W2XYZ", t0 + 10s), "#net");
  ledger.note_directed_request("W2XYZ", t0);  // at the group request: the answer is directed
  EXPECT_FALSE(ledger.group_for_answer("w2xyz", t0 + 10s));
  EXPECT_EQ(ledger.group_for_answer("k1abc", t0 + 10s), "#net");

  // With two group requests in range, the later one claims the answer.
  ledger.note_group_request("#later", t0 + 5s);
  EXPECT_EQ(ledger.group_for_answer("k1abc", t0 + 10s), "#later");
}

}  // namespace
}  // namespace tandrel
