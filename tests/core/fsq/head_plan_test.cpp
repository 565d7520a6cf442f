/*
 * Tests how make_head_plan turns an own mode and a slot plan into an ordered list of receive
 * heads, and how two lookups read slots and heads. Tests that care about order build a list of
 * expected rows and pass it to expect_plan with the slots the plan came from; others check counts
 * or a few fields. The expected numbers rest on one layout: an own-mode head per slot, with extra
 * heads placed directly after the anchor slot's own head.
 */
#include "core/fsq/head_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

using K = ReceiveHeadKind;
using M = FsqMode;

// Speed, lanes and centre frequency are left out because expect_plan derives them from the mode
// and the slot.
struct Want {
  int slot;
  FsqMode mode;
  ReceiveHeadKind kind;
};

void expect_plan(const std::vector<ReceiveHead>& heads, const std::vector<Want>& want, const std::vector<Slot>& slots) {
  // Must come first, since heads[i] below is unchecked. A failed ASSERT returns only from this
  // helper, so the calling test carries on.
  ASSERT_EQ(heads.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const ReceiveHead& h = heads[i];
    EXPECT_EQ(h.slot, want[i].slot);
    EXPECT_EQ(h.mode, want[i].mode);
    EXPECT_EQ(h.kind, want[i].kind);
    const FsqModeInfo& info = fsq_mode_info(want[i].mode);
    EXPECT_EQ(h.speed, info.speed);
    EXPECT_EQ(h.lanes, info.lanes);
    // The slot number doubles as an index, so slots must be numbered by position from 0. A
    // negative number casts to a huge index and at() throws.
    EXPECT_EQ(h.center_hz, slots.at(static_cast<std::size_t>(h.slot)).center_hz);
  }
}

std::vector<Slot> five_slots() { return make_slot_plan(SlotPlanMode::compatible, Speed::baud3, {}, 1); }

// Own head, three other speeds, seven multi-lane modes: 11 rows. Row order matters, because the
// cap test slices off the first four.
const std::vector<Want> kFsq3Anchor = {
    {2, M::fsq3, K::own_mode},          {2, M::fsq2, K::other_speed},       {2, M::fsq4_5, K::other_speed},
    {2, M::fsq6, K::other_speed},       {2, M::fsq6w, K::multi_lane_mode},  {2, M::fsq12, K::multi_lane_mode},
    {2, M::fsq16, K::multi_lane_mode},  {2, M::fsq20, K::multi_lane_mode},  {2, M::fsq30, K::multi_lane_mode},
    {2, M::fsq36, K::multi_lane_mode},  {2, M::fsq42, K::multi_lane_mode},
};

TEST(HeadPlan, Fsq3OverFiveSlotsGivesFifteenHeads) {
  const auto slots = five_slots();
  // Slots 0 and 1 give one head each, anchor slot 2 gives 11, slots 3 and 4 one each: 2 + 11 + 2 =
  // 15.
  std::vector<Want> want = {{0, M::fsq3, K::own_mode}, {1, M::fsq3, K::own_mode}};
  want.insert(want.end(), kFsq3Anchor.begin(), kFsq3Anchor.end());
  want.push_back({3, M::fsq3, K::own_mode});
  want.push_back({4, M::fsq3, K::own_mode});
  expect_plan(make_head_plan(M::fsq3, slots, {}), want, slots);
  // A cap at or above the plan's size changes nothing.
  for (const std::size_t cap : {15u, 40u}) {
    HeadPlanOptions capped;
    capped.max_heads = cap;
    expect_plan(make_head_plan(M::fsq3, slots, capped), want, slots);
  }
}

TEST(HeadPlan, CapRemovesOnlyMultiLaneHeadsWidestFirst) {
  const auto slots = five_slots();
  struct Case {
    std::size_t cap;
    std::vector<FsqMode> multi_kept;
  };
  // Eight heads are not multi-lane: five own-mode and three other-speed. Cap 9 leaves room for one
  // multi-lane head, 11 for three. Caps 7, 5 and 1 still yield all eight, so a plan can be longer
  // than max_heads.
  const Case cases[] = {
      {9, {M::fsq6w}},
      {7, {}},
      {5, {}},
      {1, {}},
      {11, {M::fsq6w, M::fsq12, M::fsq16}},
      // Equal lane counts keep table order: FSQ-20 before FSQ-30.
      {13, {M::fsq6w, M::fsq12, M::fsq16, M::fsq20, M::fsq30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    HeadPlanOptions options;
    options.max_heads = c.cap;
    const auto heads = make_head_plan(M::fsq3, slots, options);
    std::vector<Want> want = {{0, M::fsq3, K::own_mode}, {1, M::fsq3, K::own_mode}};
    want.insert(want.end(), kFsq3Anchor.begin(), kFsq3Anchor.begin() + 4);
    for (const auto m : c.multi_kept) want.push_back({2, m, K::multi_lane_mode});
    want.push_back({3, M::fsq3, K::own_mode});
    want.push_back({4, M::fsq3, K::own_mode});
    expect_plan(heads, want, slots);
  }
}

TEST(HeadPlan, MultiLaneOwnModeOnItsSingleSlot) {
  const auto slots = make_slot_plan(SlotPlanMode::compatible, Speed::baud4_5, {}, 3);
  ASSERT_EQ(slots.size(), 1u);
  // FSQ-12 leads as own mode and is therefore absent from the multi-lane group: 1 + 4 + 6 = 11.
  expect_plan(make_head_plan(M::fsq12, slots, {}),
              {{0, M::fsq12, K::own_mode},
               {0, M::fsq2, K::other_speed},
               {0, M::fsq3, K::other_speed},
               {0, M::fsq4_5, K::other_speed},
               {0, M::fsq6, K::other_speed},
               {0, M::fsq6w, K::multi_lane_mode},
               {0, M::fsq16, K::multi_lane_mode},
               {0, M::fsq20, K::multi_lane_mode},
               {0, M::fsq30, K::multi_lane_mode},
               {0, M::fsq36, K::multi_lane_mode},
               {0, M::fsq42, K::multi_lane_mode}},
              slots);

  HeadPlanOptions no_multi;
  no_multi.multi_lane_modes = false;
  // The own head stays although it is multi-lane itself: 1 + 4 = 5. With FSQ-3 one of the four
  // speeds is the own mode, hence 1 + 3 = 4 below.
  EXPECT_EQ(make_head_plan(M::fsq12, slots, no_multi).size(), 5u);
  const auto single = make_slot_plan(SlotPlanMode::single_slot, Speed::baud3, {}, 1);
  EXPECT_EQ(make_head_plan(M::fsq3, single, no_multi).size(), 4u);

  HeadPlanOptions no_classic;
  no_classic.other_speeds_when_multi_lane = false;
  const auto heads = make_head_plan(M::fsq12, slots, no_classic);
  ASSERT_EQ(heads.size(), 7u);
  for (std::size_t i = 1; i < heads.size(); ++i) EXPECT_EQ(heads[i].kind, K::multi_lane_mode);
  // A single-lane own mode still gets the other speeds with that option off.
  EXPECT_EQ(make_head_plan(M::fsq3, single, no_classic).size(), 11u);
}

TEST(HeadPlan, NoAnchorMeansOwnModeHeadsOnly) {
  const auto dense = make_slot_plan(SlotPlanMode::dense, Speed::baud3, {}, 1);
  const auto heads = make_head_plan(M::fsq3, dense, {});
  ASSERT_EQ(heads.size(), dense.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_EQ(heads[i].slot, static_cast<int>(i));
    EXPECT_EQ(heads[i].kind, K::own_mode);
  }
  HeadPlanOptions off;
  // This also drops the multi-lane heads, though multi_lane_modes is untouched.
  off.other_speeds = false;
  EXPECT_EQ(make_head_plan(M::fsq3, five_slots(), off).size(), 5u);
  EXPECT_TRUE(make_head_plan(M::fsq3, std::vector<Slot>{}, {}).empty());

  // A lone slot that is not flagged still carries the extra heads.
  const std::vector<Slot> lone = {{0, 1200.0, false}};
  const auto lone_heads = make_head_plan(M::fsq3, lone, {});
  EXPECT_EQ(lone_heads.size(), 11u);
  for (const auto& h : lone_heads) EXPECT_EQ(h.center_hz, 1200.0);
}

TEST(HeadPlan, AnchorAndOwnModeLookups) {
  EXPECT_EQ(head_plan_anchor_slot(five_slots()), 2u);
  EXPECT_EQ(head_plan_anchor_slot(std::vector<Slot>{}), std::nullopt);
  // An unflagged slot serves as anchor only when it is the sole one.
  EXPECT_EQ(head_plan_anchor_slot(std::vector<Slot>{{0, 800, false}, {1, 1300, false}}), std::nullopt);
  EXPECT_EQ(head_plan_anchor_slot(std::vector<Slot>{{0, 800, false}}), 0u);

  const auto heads = make_head_plan(M::fsq3, five_slots(), {});
  EXPECT_EQ(own_mode_head_for_slot(heads, 0), 0u);
  EXPECT_EQ(own_mode_head_for_slot(heads, 2), 2u);
  // The result is an index into heads, not a slot number. The anchor's 11 heads fill indexes 2 to
  // 12, so slot 3 starts at 13.
  EXPECT_EQ(own_mode_head_for_slot(heads, 3), 13u);
  EXPECT_EQ(own_mode_head_for_slot(heads, 5), std::nullopt);
  EXPECT_EQ(own_mode_head_for_slot(heads, -1), std::nullopt);
  // Only an other-speed head on the slot: not an own-mode head.
  const std::vector<ReceiveHead> only_other = {{0, 1500, Speed::baud2, 1, K::other_speed, M::fsq2}};
  EXPECT_EQ(own_mode_head_for_slot(only_other, 0), std::nullopt);
}

}  // namespace
}  // namespace tandrel
