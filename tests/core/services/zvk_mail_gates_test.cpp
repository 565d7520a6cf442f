/*
 * Checks how often declines are permitted, when an undirected mail query may be answered, and
 * whether a letter's origin matches a callsign. The limiter and the gate take the time as an
 * argument, so a fake clock or an added offset moves them through their windows without waiting.
 * admit returns the time to answer at, or nothing when it refuses.
 */
#include "core/services/zvk_mail_gates.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace tandrel::transport {
namespace {

using namespace std::chrono_literals;

TEST(ZvkMailDeclineLimiter, OneDeclinePerBaseCallsignPerMinute) {
  keldrin::test::FakeClock clock;
  ZvkMailDeclineLimiter limiter;
  EXPECT_TRUE(limiter.permit("N0CALL/P", clock.now()));
  EXPECT_FALSE(limiter.permit("n0call-7", clock.now()));
  EXPECT_FALSE(limiter.permit("EA8/n0call", clock.now() + 59s));
  EXPECT_TRUE(limiter.permit("w1aw", clock.now()));
  clock.advance(60s);  // exactly a minute: the old entry is gone
  // The minute counts from the permitted call at 0 s; the refusals, the last at 59 s, did not
  // restart it.
  EXPECT_TRUE(limiter.permit("n0call-7", clock.now()));
}

TEST(ZvkMailDeclineLimiter, FutureEntriesDoNotBlock) {
  keldrin::test::FakeClock clock;
  ZvkMailDeclineLimiter limiter;
  EXPECT_TRUE(limiter.permit("n0call", clock.now()));
  EXPECT_TRUE(limiter.permit("n0call", clock.now() - 1s));  // clock given an earlier time
}

TEST(ZvkMailDeclineLimiter, TableOf256IsFull) {
  keldrin::test::FakeClock clock;
  ZvkMailDeclineLimiter limiter;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(limiter.permit("k" + std::to_string(i) + "aa", clock.now())) << i;
  }
  // A full table refuses even a callsign it has never seen, rather than evict an entry that is
  // still inside its minute.
  EXPECT_FALSE(limiter.permit("w9new", clock.now()));
  EXPECT_FALSE(limiter.permit("k0aa", clock.now()));
  clock.advance(60s);
  EXPECT_TRUE(limiter.permit("w9new", clock.now()));
}

TEST(UndirectedMailAnswerGate, AdmissionRules) {
  keldrin::test::FakeClock clock;
  const auto t0 = clock.now();
  UndirectedMailAnswerGate gate;
  gate.answer_jitter_ms = 0;
  EXPECT_EQ(gate.admit("n0call", "W1AW", 0, t0), t0);
  EXPECT_FALSE(gate.admit("n0call", "w1aw", 0, t0 + 1s));  // same key, any case
  EXPECT_TRUE(gate.admit("n0call", "w1aw-7", 0, t0 + 1s));  // an SSID is another key
  EXPECT_FALSE(gate.admit("n0call", "k1aa", 8, t0 + 1s));   // too many held back
  EXPECT_EQ(gate.admit("n0call", "k1aa", 7, t0 + 1s), t0 + 1s);  // not recorded above
  EXPECT_EQ(gate.admit("n0call", "w1aw", 0, t0 + 60s), t0 + 60s);  // spacing passed

  UndirectedMailAnswerGate off;
  // Switched off, the gate ignores the held-back count and the spacing, adds no stagger and
  // records nothing.
  off.enabled = false;
  EXPECT_EQ(off.admit("n0call", "w1aw", 100, t0), t0);
  EXPECT_EQ(off.admit("n0call", "w1aw", 100, t0 + 1s), t0 + 1s);
  EXPECT_TRUE(off.answered.empty());
}

TEST(UndirectedMailAnswerGate, StaggerDependsOnlyOnTheStationPair) {
  keldrin::test::FakeClock clock;
  const auto t0 = clock.now();
  UndirectedMailAnswerGate gate;
  const auto first = gate.admit("N0CALL", "w1aw", 0, t0);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, t0);
  EXPECT_LE(*first, t0 + 10s);
  // 61 s is past the spacing, and the letter case is swapped, so the delay may depend on neither
  // time nor case.
  const auto again = gate.admit("n0call", "W1AW", 0, t0 + 61s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again - (t0 + 61s), *first - t0);

  // Different custodians answering one asker spread out.
  std::vector<std::chrono::steady_clock::duration> delays;
  for (const char* own : {"k1aa", "k2bb", "k3cc", "k4dd", "k5ee"}) {
    UndirectedMailAnswerGate g;
    delays.push_back(*g.admit(own, "w1aw", 0, t0) - t0);
  }
  // After sorting, front and back are the shortest and longest delay; the check fails only if all
  // five are equal.
  std::sort(delays.begin(), delays.end());
  EXPECT_NE(delays.front(), delays.back());
}

TEST(UndirectedMailAnswerGate, KeepsAtMost256AnsweredKeys) {
  keldrin::test::FakeClock clock;
  UndirectedMailAnswerGate gate;
  gate.answer_jitter_ms = 0;
  // All 257 keys arrive at one instant, so none has aged out; the last one pushes out s0, where
  // the decline limiter would refuse.
  for (int i = 0; i < 257; ++i) {
    ASSERT_TRUE(gate.admit("n0call", "s" + std::to_string(i), 0, clock.now()));
  }
  EXPECT_EQ(gate.answered.size(), 256u);
  EXPECT_TRUE(gate.admit("n0call", "s0", 0, clock.now()));  // the oldest fell out
}

TEST(UndirectedMailAnswerGate, LoweredTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(UndirectedMailAnswerGate::lowered("N0CALL/P-7"), "n0call/p-7");
  EXPECT_EQ(UndirectedMailAnswerGate::lowered("\xC3\x89t\xE9"), "\xC3\x89t\xE9");
}

TEST(ZvkMailOriginIs, ComparesBaseCallsigns) {
  EXPECT_TRUE(zvk_mail_origin_is("n0call-7", "N0CALL"));
  EXPECT_TRUE(zvk_mail_origin_is("EA8/N0CALL/P", "n0call"));
  EXPECT_FALSE(zvk_mail_origin_is("w1aw", "n0call"));
  // An empty callsign matches nothing, not even another empty one.
  EXPECT_FALSE(zvk_mail_origin_is("n0call", ""));
  EXPECT_FALSE(zvk_mail_origin_is("", ""));
}

}  // namespace
}  // namespace tandrel::transport
