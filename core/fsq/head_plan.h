#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/fsq/fsq_mode.h"
#include "core/fsq/slot_plan.h"

namespace tandrel {

enum class ReceiveHeadKind : std::uint8_t {
  own_mode = 0,         // the station's own mode on a slot
  other_speed = 1,      // a single-lane mode added on the anchor slot
  multi_lane_mode = 2,  // a multi-lane mode added on the anchor slot
};

// One planned decoder. Two heads are the same head when slot, speed and lanes agree.
struct ReceiveHead {
  std::int32_t slot = 0;
  double center_hz = 0.0;
  Speed speed = Speed::baud3;
  std::uint32_t lanes = 1;
  ReceiveHeadKind kind = ReceiveHeadKind::own_mode;
  std::optional<FsqMode> mode;  // empty for a speed and lane count without a table row
};

struct HeadPlanOptions {
  bool other_speeds = true;
  bool other_speeds_when_multi_lane = true;
  bool multi_lane_modes = true;
  std::size_t max_heads = 0;  // 0: no cap; the cap only ever removes multi-lane heads
};

// Position of the first anchor slot; a lone unflagged slot counts as the anchor.
std::optional<std::size_t> head_plan_anchor_slot(std::span<const Slot> slots);

// Position of the own-mode head on `slot`, never another kind.
std::optional<std::size_t> own_mode_head_for_slot(std::span<const ReceiveHead> heads, int slot);

std::vector<ReceiveHead> make_head_plan(FsqMode mode, std::span<const Slot> slots, const HeadPlanOptions& options);

}  // namespace tandrel
