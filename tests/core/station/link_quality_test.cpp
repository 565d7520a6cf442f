/*
 * Pins how LinkQualityTracker scores, smooths, looks up, evicts and merges stations, with times
 * stepped from one fixed steady-clock point so that no result depends on the real clock.
 * reception_score turns one reception into 0 to 100, record folds that figure into the station's
 * held state, and snapshot reads the state back. snapshot_after runs the same update but stores
 * nothing. merge_latest works on whole states, picking by last heard time.
 */
#include "core/station/link_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point link_t0 = Clock::time_point{} + 1000s;

TEST(LinkQuality, ReceptionScores) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    LinkReceptionEvidence evidence;
    double score;
  };
  // The score is a weighted mean of the parts present: 0.45 for the first field, 0.35 for SNR, 0.2
  // for the third, divided by the weights in use. SNR counts 0 at 8 dB and 1 at 16 dB, so 12 dB
  // gives (0.45 + 0.35 * 0.5) / 0.8 = 78.125. The third field is cut to 0..1. NaN and infinity
  // count as absent, not as zero.
  const Case cases[] = {
      {{0, {}, {}}, 100.0},
      {{1, {}, {}}, 85.0},
      {{3, {}, {}}, 20.0},
      {{4, {}, {}}, 0.0},
      {{0, 16.0, {}}, 100.0},
      {{0, 8.0, {}}, 56.25},
      {{0, 12.0, {}}, 78.125},
      {{1, {}, 1.0}, (0.3825 + 0.2) / 0.65 * 100.0},
      {{1, {}, 2.0}, (0.3825 + 0.2) / 0.65 * 100.0},
      {{1, {}, -1.0}, 0.3825 / 0.65 * 100.0},
      {{0, nan, inf}, 100.0},
      {{2, 30.0, 0.5}, (0.45 * 0.55 + 0.35 + 0.1) * 100.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(LinkQualityTracker::reception_score(c.evidence), c.score, 1e-9);
}

TEST(LinkQuality, SmoothingAndSnr) {
  LinkQualityTracker tracker;
  tracker.record("K1ABC", {0, 12.0, {}}, link_t0);
  tracker.record("k1abc", {4, {}, {}}, link_t0 + 1s);  // score 0
  auto state = tracker.snapshot("K1abc");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->receptions, 2);
  // The first score is taken whole; a later one weighs a quarter, here 0.75 * 78.125 + 0.25 * 0.
  EXPECT_DOUBLE_EQ(state->score, 0.75 * 78.125);
  EXPECT_EQ(state->last_snr_db, 12.0);  // kept by a reception without SNR
  EXPECT_EQ(state->last_heard, link_t0 + 1s);

  LinkQualityTracker fresh;
  fresh.record("a1b", {0, {}, {}}, link_t0);
  fresh.record("a1b", {4, {}, {}}, link_t0);
  EXPECT_DOUBLE_EQ(fresh.snapshot("a1b")->score, 75.0);
  fresh.record("a1b", {4, {}, {}}, link_t0);
  EXPECT_DOUBLE_EQ(fresh.snapshot("a1b")->score, 56.25);

  tracker.record(" k1abc", {0, {}, {}}, link_t0);  // a leading space is another station
  tracker.record("", {0, {}, {}}, link_t0);
  EXPECT_EQ(tracker.station_count(), 2u);
  EXPECT_FALSE(tracker.snapshot(""));
}

TEST(LinkQuality, SnapshotAfterLeavesTrackerAlone) {
  LinkQualityTracker tracker;
  const auto unseen = tracker.snapshot_after("k1abc", {0, 5.0, {}}, link_t0);
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->receptions, 1);
  EXPECT_EQ(unseen->last_snr_db, 5.0);
  EXPECT_EQ(tracker.station_count(), 0u);
  tracker.record("k1abc", {0, {}, {}}, link_t0);
  const auto after = tracker.snapshot_after("K1ABC", {4, {}, {}}, link_t0 + 1s);
  EXPECT_DOUBLE_EQ(after->score, 75.0);
  EXPECT_DOUBLE_EQ(tracker.snapshot("k1abc")->score, 100.0);
  EXPECT_FALSE(tracker.snapshot_after("", {0, {}, {}}, link_t0));
}

TEST(LinkQuality, CapacityAndMerge) {
  LinkQualityTracker tracker;
  // Fills the tracker to its bound with a distinct time each, so s0 is the longest unheard and the
  // one the newcomer pushes out.
  for (int i = 0; i < 512; ++i) tracker.record("s" + std::to_string(i), {0, {}, {}}, link_t0 + i * 1s);
  tracker.record("newcomer", {0, {}, {}}, link_t0 + 1000s);
  EXPECT_EQ(tracker.station_count(), 512u);
  EXPECT_FALSE(tracker.snapshot("s0"));
  EXPECT_TRUE(tracker.snapshot("s1"));

  LinkQualityTracker older;
  older.record("ancient", {0, {}, {}}, link_t0 - 1s);
  LinkQualityTracker copy = tracker;
  // A full tracker takes a merged station only in place of one heard earlier; "ancient" is older
  // than all held.
  copy.merge_latest(older);
  EXPECT_FALSE(copy.snapshot("ancient"));
  EXPECT_EQ(copy.station_count(), 512u);

  LinkQualityTracker newer;
  newer.record("late", {1, {}, {}}, link_t0 + 2000s);
  copy.merge_latest(newer);
  EXPECT_TRUE(copy.snapshot("late"));
  EXPECT_FALSE(copy.snapshot("s1"));

  LinkQualityTracker a;
  a.record("k1abc", {0, {}, {}}, link_t0);
  LinkQualityTracker b;
  b.record("k1abc", {3, {}, {}}, link_t0);
  a.merge_latest(b);  // equal times keep the held state
  EXPECT_DOUBLE_EQ(a.snapshot("k1abc")->score, 100.0);
  b.record("k1abc", {3, {}, {}}, link_t0 + 1s);
  // The newer state replaces the held one whole: two receptions, not 1 + 2.
  a.merge_latest(b);
  EXPECT_EQ(a.snapshot("k1abc")->receptions, 2);
  a.merge_latest(a);
  EXPECT_EQ(a.station_count(), 1u);
}

}  // namespace
}  // namespace tandrel
