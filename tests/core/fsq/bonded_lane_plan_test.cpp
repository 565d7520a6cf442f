/*
 * Tests the planner that turns a slot plan into bonded lanes centred on the anchor slot, and the
 * list of lane centres computed from its result. A granted plan has five or three lanes in these
 * cases, and falls back to three where five do not fit. A refused plan carries a reason and zeros.
 * Slots come either from the real slot planner or from a plain grid that can be bent to hit one
 * limit at a time.
 */
#include "core/fsq/bonded_lane_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

// These texts are compared in full, so a change of wording in the planner has to be made here as
// well.
constexpr const char* kGranted = "lanes are the slot plan; Wide uses all of them at once";
constexpr const char* kTooFew = "bonded needs at least three slots; this plan has fewer";
constexpr const char* kUneven = "slot plan pitch is not uniform; no lane grid to align to";
constexpr const char* kFloor = "slot pitch is below the modem's lane spacing floor; Wide unavailable";
constexpr const char* kFloorFast = "slot pitch is below the modem's lane spacing floor at this Fast multiplier; Wide unavailable";
constexpr const char* kEdge = "the anchor slot is too close to the edge of the plan for three lanes";
constexpr const char* kGuard = "the outermost lanes fall outside the modem's passband guard; Wide unavailable";
constexpr const char* kGuardFast =
    "the outermost lanes fall outside the modem's passband guard at this Fast multiplier; Wide unavailable";

// The anchor is given as an index; slot i lies at first + i * pitch, so grid(200, 400, 5, 2) has
// its anchor at 1000 Hz.
std::vector<Slot> grid(double first, double pitch, int n, int anchor) {
  std::vector<Slot> slots;
  for (int i = 0; i < n; ++i) slots.push_back({i, first + i * pitch, i == anchor});
  return slots;
}

// A refusal must leave no half-filled plan: the numbers stay 0 and no centres can be derived from
// it.
void expect_refused(const BondedLanePlan& plan, const char* reason) {
  EXPECT_FALSE(plan.ok);
  EXPECT_EQ(plan.reason, reason);
  EXPECT_EQ(plan.bonded_slots, 0);
  EXPECT_EQ(plan.pitch_hz, 0.0);
  EXPECT_EQ(plan.center_hz, 0.0);
  EXPECT_EQ(plan.first_slot, 0);
  EXPECT_EQ(plan.anchor_slot, 0);
  EXPECT_TRUE(bonded_lane_centers(plan).empty());
}

TEST(BondedLanePlan, DefaultPlansAreGranted) {
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    int count, first, anchor;
    double pitch;
    std::vector<double> centres;
  };
  // The lanes lie evenly on both sides of the anchor. In the dense plan the anchor is slot 3, so
  // five lanes start at slot 3 - 2 = 1, and the lowest centre is 1582.13671875 - 2 * 377.0390625 =
  // 828.05859375 Hz.
  const Case cases[] = {
      {"five slots at speed 1", make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 1), 5, 0, 2, 422.0390625,
       {655.921875, 1077.9609375, 1500, 1922.0390625, 2344.078125}},
      {"FSQ-6W plan", make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 2), 3, 0, 1, 724.078125,
       {775.921875, 1500, 2224.078125}},
      {"dense speed 1", make_slot_plan(SlotPlanMode::dense, Speed::baud3, {}, 1), 5, 1, 3, 377.0390625,
       {828.05859375, 1205.09765625, 1582.13671875, 1959.17578125, 2336.21484375}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = make_bonded_lane_plan(c.slots, {});
    ASSERT_TRUE(plan.ok);
    EXPECT_EQ(plan.reason, kGranted);
    EXPECT_EQ(plan.bonded_slots, c.count);
    EXPECT_EQ(plan.first_slot, c.first);
    EXPECT_EQ(plan.anchor_slot, c.anchor);
    EXPECT_DOUBLE_EQ(plan.pitch_hz, c.pitch);
    // The plan's centre is the anchor slot's own frequency, so it is compared exactly.
    EXPECT_EQ(plan.center_hz, c.slots[static_cast<std::size_t>(c.anchor)].center_hz);
    const auto centres = bonded_lane_centers(plan);
    ASSERT_EQ(centres.size(), c.centres.size());
    for (std::size_t i = 0; i < centres.size(); ++i) EXPECT_NEAR(centres[i], c.centres[i], 1e-9) << i;
  }
}

TEST(BondedLanePlan, Refusals) {
  const auto five = make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 1);
  auto uneven = five;
  // Moving the last slot changes only the last gap. 0.6 Hz is too uneven and 0.4 Hz is still
  // accepted, which puts the tolerance between the two.
  uneven[4].center_hz += 0.6;
  auto nearly_even = five;
  nearly_even[4].center_hz += 0.4;
  EXPECT_TRUE(make_bonded_lane_plan(nearly_even, {}).ok);

  BondedLaneOptions fast2;
  fast2.fast_multiplier = 2;
  BondedLaneOptions top1900;
  top1900.sample_rate_hz = 4000;  // passband top 1900 Hz
  BondedLaneOptions top1900_fast = top1900;
  top1900_fast.fast_multiplier = 2;

  struct Case {
    const char* name;
    std::vector<Slot> slots;
    BondedLaneOptions options;
    const char* reason;
  };
  // Each row passes the checks whose reasons it does not expect. The grid at -400 Hz with a pitch
  // of 700 clears the spacing floor, but even its inner three lanes reach 1700 Hz, and with the
  // 260 Hz guard 1960 is over the top of 1900. The fast 2 row needs the wider pitch of 800 because
  // the floor rises with the multiplier: 422 Hz, enough at speed 1, is refused there.
  const Case cases[] = {
      {"no slots", {}, {}, kTooFew},
      {"one slot", make_slot_plan(SlotPlanMode::single_slot, Speed::baud3, {}, 1), {}, kTooFew},
      {"two slots", grid(1000, 500, 2, 0), {}, kTooFew},
      {"uneven pitch", uneven, {}, kUneven},
      {"pitch under the floor", grid(500, 350, 5, 2), {}, kFloor},
      {"speed 1 plan at fast 2", five, fast2, kFloorFast},
      {"anchor at the first slot", grid(1500, 400, 5, 0), {}, kEdge},
      {"anchor at the last slot", grid(300, 400, 5, 4), {}, kEdge},
      {"outer slots beyond the top", grid(-400, 700, 5, 2), top1900, kGuard},
      {"outer slots beyond the top at fast 2", grid(-600, 800, 5, 2), top1900_fast, kGuardFast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(make_bonded_lane_plan(c.slots, c.options), c.reason);
  }
}

TEST(BondedLanePlan, WantedCountAndFastMultiplier) {
  const auto five = make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 1);
  struct Case {
    unsigned wanted;
    std::uint32_t fast;
    bool ok;
    int count;
  };
  // The wanted count is an upper limit: 9 gives the five there are, and 4 gives 3 because an even
  // number cannot be centred on the anchor. A multiplier of 0 acts as 1.
  const Case cases[] = {
      {5, 0, true, 5}, {5, 1, true, 5}, {9, 1, true, 5}, {4, 1, true, 3},
      {3, 1, true, 3}, {2, 1, false, 0}, {1, 1, false, 0}, {0, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + "/" + std::to_string(c.fast));
    BondedLaneOptions options;
    options.bonded_slots = static_cast<std::uint8_t>(c.wanted);
    options.fast_multiplier = c.fast;
    const auto plan = make_bonded_lane_plan(five, options);
    EXPECT_EQ(plan.ok, c.ok);
    EXPECT_EQ(plan.bonded_slots, c.count);
    if (c.ok) {
      // The anchor is slot 2, so five lanes start at 2 - 2 = 0 and three at 2 - 1 = 1.
      EXPECT_EQ(plan.first_slot, 2 - (c.count - 1) / 2);
      EXPECT_EQ(bonded_lane_centers(plan).size(), static_cast<std::size_t>(c.count));
    } else {
      // A wanted count under three is refused with the same reason as an anchor near the edge.
      EXPECT_EQ(plan.reason, kEdge);
    }
  }
}

TEST(BondedLanePlan, FallsBackToThreeWhenOnlyTheInnerSlotsFit) {
  // Top 1900 Hz, guard 260: the outer slots at 200 and 1800 Hz cross it, 600 to 1400 Hz do not.
  BondedLaneOptions options;
  options.sample_rate_hz = 4000;
  const auto plan = make_bonded_lane_plan(grid(200, 400, 5, 2), options);
  ASSERT_TRUE(plan.ok);
  // 1400 + 260 = 1660 Hz stays under the top, while 1800 + 260 = 2060 Hz does not, so the planner
  // drops the outer pair and keeps the anchor.
  EXPECT_EQ(plan.bonded_slots, 3);
  EXPECT_EQ(plan.first_slot, 1);
  EXPECT_EQ(plan.anchor_slot, 2);
  // These centres are whole numbers that a double holds exactly, so no tolerance is needed.
  EXPECT_EQ(bonded_lane_centers(plan), (std::vector<double>{600, 1000, 1400}));
}

}  // namespace
}  // namespace tandrel
