/*
 * Plans which decoders run for a station's mode and its slots. make_head_plan lays down the
 * own-mode heads first, then adds other table modes on the anchor slot alone, trims to the cap and
 * sorts by slot. That order matters: add_unique keeps the earlier of two equal heads, so a table
 * mode with the station's own speed and lanes cannot replace the own-mode head.
 */
#include "core/fsq/head_plan.h"

#include <algorithm>

namespace tandrel {
namespace {

// Centre, kind and mode are not compared, so a second slot with the same index adds nothing even
// if its centre differs.
bool same_head(const ReceiveHead& a, const ReceiveHead& b) {
  return a.slot == b.slot && a.speed == b.speed && a.lanes == b.lanes;
}

void add_unique(std::vector<ReceiveHead>& heads, const ReceiveHead& head) {
  if (std::none_of(heads.begin(), heads.end(), [&](const ReceiveHead& h) { return same_head(h, head); })) {
    heads.push_back(head);
  }
}

// Keeps every head that is not multi-lane, then the narrowest multi-lane heads
// that fit under the cap, all in their planned order.
void trim_to_cap(std::vector<ReceiveHead>& heads, std::size_t max_heads) {
  std::vector<std::size_t> multi;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (heads[i].kind == ReceiveHeadKind::multi_lane_mode) multi.push_back(i);
  }
  const std::size_t others = heads.size() - multi.size();
  // The test keeps the unsigned subtraction from wrapping. With a cap of 4 and 6 other heads, room
  // is 0 and all 6 stay, over the cap.
  const std::size_t room = max_heads > others ? max_heads - others : 0;
  // Sorts positions, not heads, so the plan's order survives. With room 1 and lanes 4, 2, 3, only
  // the 2-lane head is kept.
  std::stable_sort(multi.begin(), multi.end(), [&](std::size_t a, std::size_t b) { return heads[a].lanes < heads[b].lanes; });
  std::vector<bool> keep(heads.size(), true);
  for (std::size_t j = room; j < multi.size(); ++j) keep[multi[j]] = false;
  std::vector<ReceiveHead> kept;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (keep[i]) kept.push_back(heads[i]);
  }
  heads = std::move(kept);
}

}  // namespace

std::optional<std::size_t> head_plan_anchor_slot(std::span<const Slot> slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].anchor) return i;
  }
  if (slots.size() == 1) return 0;
  return std::nullopt;
}

std::optional<std::size_t> own_mode_head_for_slot(std::span<const ReceiveHead> heads, int slot) {
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (heads[i].slot == slot && heads[i].kind == ReceiveHeadKind::own_mode) return i;
  }
  return std::nullopt;
}

std::vector<ReceiveHead> make_head_plan(FsqMode mode, std::span<const Slot> slots, const HeadPlanOptions& options) {
  std::vector<ReceiveHead> heads;
  if (slots.empty()) return heads;
  const FsqModeInfo& own = fsq_mode_info(mode);
  const auto anchor = head_plan_anchor_slot(slots);

  for (const Slot& slot : slots) {
    add_unique(heads, {slot.index, slot.center_hz, own.speed, own.lanes, ReceiveHeadKind::own_mode, own.mode});
  }

  // With several slots and no anchor flagged, the plan stays own-mode only and the cap is not
  // applied.
  if (options.other_speeds && anchor) {
    const Slot& a = slots[*anchor];
    const auto add_modes = [&](bool single_lane, ReceiveHeadKind kind) {
      for (const FsqModeInfo& info : fsq_modes()) {
        if (info.single_lane == single_lane) add_unique(heads, {a.index, a.center_hz, info.speed, info.lanes, kind, info.mode});
      }
    };
    if (own.lanes < 2 || options.other_speeds_when_multi_lane) add_modes(true, ReceiveHeadKind::other_speed);
    if (options.multi_lane_modes) add_modes(false, ReceiveHeadKind::multi_lane_mode);
    if (options.max_heads != 0 && heads.size() > options.max_heads) trim_to_cap(heads, options.max_heads);
  }

  // Stable, so the own-mode head stays first on its slot.
  std::stable_sort(heads.begin(), heads.end(), [](const ReceiveHead& x, const ReceiveHead& y) { return x.slot < y.slot; });
  return heads;
}

}  // namespace tandrel
