#pragma once

#include <cstdint>
#include <vector>

#include "core/fsq/fsq_speed.h"

namespace tandrel {

// How the audio passband is cut into slots.
enum class SlotPlanMode : std::uint32_t {
  single_slot = 0,  // one slot at 1500 Hz
  compatible = 1,   // 1500 Hz plus slots spread symmetrically around it
  dense = 2,        // packed upward from the low edge, no slot held at 1500 Hz
};

struct SlotPlanOptions {
  double low_edge_hz = 300.0;
  double high_edge_hz = 2800.0;
  double compatible_gap_hz = 120.0;
  double dense_gap_hz = 75.0;
};

// One audio sub-channel; `index` is the position in its plan (rising frequency).
struct Slot {
  std::int32_t index = 0;
  double center_hz = 0.0;
  bool anchor = false;  // the 1500 Hz slot that single-frequency stations use
};

// Width one FSQ signal occupies; `lanes` scales the whole signal (0 reads as 1).
double fsq_occupied_bandwidth_hz(Speed speed, unsigned lanes);

// Slots sorted by centre; empty when the band cannot hold even one signal.
std::vector<Slot> make_slot_plan(SlotPlanMode mode, Speed speed, const SlotPlanOptions& options, unsigned lanes);

}  // namespace tandrel
