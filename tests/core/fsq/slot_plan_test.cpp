/*
 * Checks the bandwidth a signal occupies and the slot centres that make_slot_plan derives from it.
 * Compatible plans step outwards from an anchor at 1500 Hz, dense plans climb from the low edge,
 * and single-slot plans hold the anchor alone. The tests pin exact centres for each speed, then
 * change lanes, band edges and gaps to see which slots drop out.
 */
#include "core/fsq/slot_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel {
namespace {

std::vector<double> centres(const std::vector<Slot>& slots) {
  std::vector<double> out;
  for (const auto& s : slots) out.push_back(s.center_hz);
  return out;
}

// Slots must be numbered by position, in rising frequency.
void expect_well_formed(const std::vector<Slot>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].index, static_cast<std::int32_t>(i));
    if (i > 0) {
      EXPECT_LT(slots[i - 1].center_hz, slots[i].center_hz);
    }
  }
}

// The size assertion keeps the loop from indexing past slots. It leaves only this helper, so the
// calling test carries on.
void expect_centres(const std::vector<Slot>& slots, const std::vector<double>& want) {
  ASSERT_EQ(slots.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(slots[i].center_hz, want[i]) << i;
}

TEST(SlotPlan, OccupiedBandwidth) {
  struct Case {
    Speed speed;
    unsigned lanes;
    double hz;
  };
  // Width is proportional to lanes: 7 x 314.0390625 = 2198.2734375 at baud6. Zero lanes count as
  // one, and an unknown speed gets the baud3 width. The fractions are multiples of 1/128, which a
  // double holds exactly, so EXPECT_EQ fits.
  const Case cases[] = {
      {Speed::baud2, 1, 298.0390625},  {Speed::baud3, 1, 302.0390625},  {Speed::baud4_5, 1, 308.0390625},
      {Speed::baud6, 1, 314.0390625},  {Speed::baud3, 0, 302.0390625},  {Speed::baud3, 2, 604.078125},
      {Speed::baud6, 7, 2198.2734375}, {static_cast<Speed>(7), 1, 302.0390625}, {static_cast<Speed>(7), 2, 604.078125},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsq_occupied_bandwidth_hz(c.speed, c.lanes), c.hz) << static_cast<int>(c.speed) << "/" << c.lanes;
  }
}

TEST(SlotPlan, DefaultPlansAtEverySingleLaneSpeed) {
  struct Case {
    Speed speed;
    std::vector<double> compatible;
    std::vector<double> dense;
  };
  // Neighbouring centres lie one width plus a gap apart. At baud3 the compatible step is
  // 302.0390625 + 120, so the slot below the anchor is at 1500 - 422.0390625 = 1077.9609375. The
  // dense step is 302.0390625 + 75, starting at 300 + 151.01953125.
  const Case cases[] = {
      {Speed::baud2,
       {663.921875, 1081.9609375, 1500, 1918.0390625, 2336.078125},
       {449.01953125, 822.05859375, 1195.09765625, 1568.13671875, 1941.17578125, 2314.21484375}},
      {Speed::baud3,
       {655.921875, 1077.9609375, 1500, 1922.0390625, 2344.078125},
       {451.01953125, 828.05859375, 1205.09765625, 1582.13671875, 1959.17578125, 2336.21484375}},
      {Speed::baud4_5,
       {643.921875, 1071.9609375, 1500, 1928.0390625, 2356.078125},
       {454.01953125, 837.05859375, 1220.09765625, 1603.13671875, 1986.17578125, 2369.21484375}},
      {Speed::baud6,
       {631.921875, 1065.9609375, 1500, 1934.0390625, 2368.078125},
       {457.01953125, 846.05859375, 1235.09765625, 1624.13671875, 2013.17578125, 2402.21484375}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.speed));
    const auto compatible = make_slot_plan(SlotPlanMode::compatible, c.speed, {}, 1);
    expect_centres(compatible, c.compatible);
    expect_well_formed(compatible);
    for (const auto& s : compatible) EXPECT_EQ(s.anchor, s.center_hz == 1500.0) << s.center_hz;

    const auto dense = make_slot_plan(SlotPlanMode::dense, c.speed, {}, 1);
    expect_centres(dense, c.dense);
    expect_well_formed(dense);
    for (const auto& s : dense) EXPECT_FALSE(s.anchor);

    const auto single = make_slot_plan(SlotPlanMode::single_slot, c.speed, {}, 1);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].center_hz, 1500.0);
    EXPECT_TRUE(single[0].anchor);
  }
}

TEST(SlotPlan, WideSignalsGetFewerSlots) {
  // Two lanes make the step 604.078125 + 120 = 724.078125, with room for one slot on either side.
  // With three lanes at baud4_5 the lower neighbour would sit near 456 Hz with a half width of 462
  // Hz, so only the anchor is left.
  const auto six_w = make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 2);
  expect_centres(six_w, {775.921875, 1500, 2224.078125});
  EXPECT_TRUE(six_w[1].anchor);
  for (unsigned lanes = 3; lanes <= 7; ++lanes) {
    const auto plan = make_slot_plan(SlotPlanMode::compatible, Speed::baud4_5, {}, lanes);
    ASSERT_EQ(plan.size(), 1u) << lanes;
    EXPECT_TRUE(plan[0].anchor);
  }
  EXPECT_EQ(centres(make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 0)),
            centres(make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 1)));
}

TEST(SlotPlan, BandsThatCannotHoldTheAnchor) {
  // The anchor's upper edge is at about 1651 Hz, over this ceiling, while the slot at 1077.96 Hz
  // ends near 1229 Hz.
  SlotPlanOptions low_ceiling;
  low_ceiling.high_edge_hz = 1600;
  EXPECT_TRUE(make_slot_plan(SlotPlanMode::single_slot, Speed::baud3, low_ceiling, 1).empty());
  // Without the anchor the compatible walk still places the lower slots that fit.
  const auto lower = make_slot_plan(SlotPlanMode::compatible, Speed::baud3, low_ceiling, 1);
  expect_centres(lower, {655.921875, 1077.9609375});
  for (const auto& s : lower) EXPECT_FALSE(s.anchor);

  SlotPlanOptions narrow;
  narrow.low_edge_hz = 1400;
  narrow.high_edge_hz = 1650;  // narrower than one signal
  for (const auto mode : {SlotPlanMode::single_slot, SlotPlanMode::compatible, SlotPlanMode::dense}) {
    EXPECT_TRUE(make_slot_plan(mode, Speed::baud3, narrow, 1).empty()) << static_cast<int>(mode);
  }
  EXPECT_TRUE(make_slot_plan(static_cast<SlotPlanMode>(3), Speed::baud3, {}, 1).empty());
}

TEST(SlotPlan, AsymmetricBandFillsItsWiderSide) {
  // The top slot ends near 3339 Hz; one more step would pass 3500. The anchor stays at position 2
  // because only upper slots were added.
  SlotPlanOptions wide_top;
  wide_top.high_edge_hz = 3500;
  const auto plan = make_slot_plan(SlotPlanMode::compatible, Speed::baud3, wide_top, 1);
  expect_centres(plan, {655.921875, 1077.9609375, 1500, 1922.0390625, 2344.078125, 2766.1171875, 3188.15625});
  expect_well_formed(plan);
  EXPECT_TRUE(plan[2].anchor);
}

TEST(SlotPlan, DegenerateGapsStillEnd) {
  // A step that does not climb must give one slot, not an endless walk or repeated centres.
  SlotPlanOptions options;
  options.compatible_gap_hz = -302.0390625;  // step of zero
  options.dense_gap_hz = -1000;              // negative step
  const auto compatible = make_slot_plan(SlotPlanMode::compatible, Speed::baud3, options, 1);
  ASSERT_EQ(compatible.size(), 1u);
  EXPECT_TRUE(compatible[0].anchor);
  EXPECT_EQ(make_slot_plan(SlotPlanMode::dense, Speed::baud3, options, 1).size(), 1u);

  SlotPlanOptions huge;
  // At 377.0390625 Hz a step, this band has room for billions of slots, so the count needs a cap
  // of its own.
  huge.high_edge_hz = 1e12;
  const auto dense = make_slot_plan(SlotPlanMode::dense, Speed::baud3, huge, 1);
  EXPECT_LE(dense.size(), 256u);
  expect_well_formed(dense);
}

}  // namespace
}  // namespace tandrel
