#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/fsq/slot_plan.h"

namespace tandrel {

// A bonded ("Wide") transmission puts one signal on each of several neighbouring
// slots at once. Each of those is counted here as a bonded slot, to keep it apart
// from a mode's `lanes`, which is the width multiplier of a single signal.
struct BondedLaneOptions {
  std::uint8_t bonded_slots = 5;      // wanted
  std::uint32_t fast_multiplier = 1;  // scales the spacing floor and the passband guard; 0 reads as 1
  std::uint32_t sample_rate_hz = 0;   // passband top is 95 % of Nyquist; 0 gives 5700 Hz
};

struct BondedLanePlan {
  bool ok = false;
  std::uint8_t bonded_slots = 0;  // 3 or 5 when granted
  double pitch_hz = 0.0;
  double center_hz = 0.0;  // the anchor slot, where the middle bonded slot sits
  std::int32_t first_slot = 0;
  std::int32_t anchor_slot = 0;
  std::string_view reason;  // always set, granted or refused
};

BondedLanePlan make_bonded_lane_plan(std::span<const Slot> slots, const BondedLaneOptions& options);

// Centres of the bonded slots, lowest first; empty for a refused plan.
std::vector<double> bonded_lane_centers(const BondedLanePlan& plan);

}  // namespace tandrel
