/*
 * Decides whether three or five neighbouring slots can be sent at once, and where their centres
 * lie. The checks run in order: even pitch, minimum spacing, room around the anchor by slot count,
 * then room in the passband. The first failure returns a refused plan with its reason, and a
 * granted plan feeds the centre calculation.
 */
#include "core/fsq/bonded_lane_plan.h"

#include <algorithm>
#include <cmath>

namespace tandrel {
namespace {

constexpr double kPitchTolerance = 0.5;
constexpr double kSpacingFloorHz = 360.0;
constexpr double kGuardHz = 260.0;
constexpr double kDefaultTopHz = 5700.0;
constexpr int kMostBondedSlots = 5;

// The plan only views the text, so pass a string literal or something else that outlives it.
BondedLanePlan refused(std::string_view reason) {
  BondedLanePlan plan;
  plan.reason = reason;
  return plan;
}

}  // namespace

BondedLanePlan make_bonded_lane_plan(std::span<const Slot> slots, const BondedLaneOptions& options) {
  const int n = static_cast<int>(slots.size());
  if (n < 3) return refused("bonded needs at least three slots; this plan has fewer");

  const double pitch = slots[1].center_hz - slots[0].center_hz;
  for (int i = 2; i < n; ++i) {
    const double step = slots[static_cast<std::size_t>(i)].center_hz - slots[static_cast<std::size_t>(i - 1)].center_hz;
    // Each step is compared with the first one. The negated form also refuses NaN, which a plain
    // greater-than test would let through.
    if (!(std::abs(step - pitch) <= kPitchTolerance)) return refused("slot plan pitch is not uniform; no lane grid to align to");
  }

  const bool fast = options.fast_multiplier >= 2;
  const double m = options.fast_multiplier == 0 ? 1.0 : static_cast<double>(options.fast_multiplier);
  // A multiplier of 2 raises the floor to 720 Hz. Slots in descending order have a negative pitch
  // and are refused here too.
  if (!(pitch >= kSpacingFloorHz * m)) {
    return refused(fast ? "slot pitch is below the modem's lane spacing floor at this Fast multiplier; Wide unavailable"
                        : "slot pitch is below the modem's lane spacing floor; Wide unavailable");
  }

  int anchor = n / 2;
  for (const Slot& s : slots) {
    if (s.anchor) {
      anchor = s.index;
      break;
    }
  }
  // The index is used as a position; an index that is not one cannot anchor anything.
  if (anchor < 0 || anchor >= n) return refused("the anchor slot is too close to the edge of the plan for three lanes");

  // Lanes sit symmetrically about the anchor, so the nearer edge sets the limit: 6 slots with
  // anchor 2 give 2 * 2 + 1 = 5.
  const int fit = 2 * std::min(anchor, n - 1 - anchor) + 1;
  int want = std::min<int>(options.bonded_slots, kMostBondedSlots);
  // An even wish drops by one to keep a middle lane, so 4 becomes 3 and 0 becomes -1, refused
  // below.
  if (want % 2 == 0) want -= 1;
  int count = std::min(fit, want);
  if (count < 3) return refused("the anchor slot is too close to the edge of the plan for three lanes");

  const double guard = kGuardHz * m;
  const double centre = slots[static_cast<std::size_t>(anchor)].center_hz;
  const double top = options.sample_rate_hz == 0 ? kDefaultTopHz : static_cast<double>(options.sample_rate_hz) * 0.5 * 0.95;
  const double below = centre - guard;
  const double above = top - guard - centre;
  // Pitches from the centre to the outermost lane: 2 for five lanes, 1 for three. With a centre of
  // 1500 Hz and a guard of 260 Hz, 1240 Hz remain below, so a 700 Hz pitch is too wide for five
  // lanes but fits three.
  const double span = 0.5 * (count - 1);
  if (!(pitch <= std::min(above / span, below / span))) {
    if (count == 5 && pitch <= std::min(above, below)) {
      count = 3;
    } else {
      return refused(fast ? "the outermost lanes fall outside the modem's passband guard at this Fast multiplier; Wide unavailable"
                          : "the outermost lanes fall outside the modem's passband guard; Wide unavailable");
    }
  }

  BondedLanePlan plan;
  plan.ok = true;
  plan.bonded_slots = static_cast<std::uint8_t>(count);
  plan.pitch_hz = pitch;
  plan.center_hz = centre;
  plan.anchor_slot = anchor;
  plan.first_slot = anchor - (count - 1) / 2;
  plan.reason = "lanes are the slot plan; Wide uses all of them at once";
  return plan;
}

std::vector<double> bonded_lane_centers(const BondedLanePlan& plan) {
  std::vector<double> centres;
  if (!plan.ok) return centres;
  const double middle = (plan.bonded_slots - 1) * 0.5;
  for (int i = 0; i < plan.bonded_slots; ++i) centres.push_back((i - middle) * plan.pitch_hz + plan.center_hz);
  return centres;
}

}  // namespace tandrel
