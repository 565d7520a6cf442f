#include "core/fsq/slot_plan.h"

#include <algorithm>

namespace tandrel {
namespace {

constexpr double kAnchorHz = 1500.0;
// 33 tone spacings of 8.7890625 Hz: the tone set plus its skirts.
constexpr double kToneSetHz = 290.0390625;
// Options with a guard that cancels the signal width, or an absurdly wide band,
// must not make the walks below run forever.
constexpr std::size_t kMaxSlots = 256;

double nominal_baud(Speed speed) {
  switch (speed) {
    case Speed::baud2: return 2.0;
    case Speed::baud3: return 3.0;
    case Speed::baud4_5: return 4.5;
    case Speed::baud6: return 6.0;
  }
  return 3.0;
}

}  // namespace

double fsq_occupied_bandwidth_hz(Speed speed, unsigned lanes) {
  const double n = lanes == 0 ? 1.0 : static_cast<double>(lanes);
  return n * (4.0 * nominal_baud(speed) + kToneSetHz);
}

std::vector<Slot> make_slot_plan(SlotPlanMode mode, Speed speed, const SlotPlanOptions& options, unsigned lanes) {
  const double width = fsq_occupied_bandwidth_hz(speed, lanes);
  const double half = 0.5 * width;
  const auto fits = [&](double c) { return c - half >= options.low_edge_hz && c + half <= options.high_edge_hz; };

  std::vector<Slot> slots;
  switch (mode) {
    case SlotPlanMode::single_slot:
      if (fits(kAnchorHz)) slots.push_back({0, kAnchorHz, true});
      break;
    case SlotPlanMode::compatible: {
      if (fits(kAnchorHz)) slots.push_back({0, kAnchorHz, true});
      const double step = width + options.compatible_gap_hz;
      // Go on while either side still fits, so an off-centre band fills its wider side.
      for (unsigned k = 1; step > 0.0 && slots.size() < kMaxSlots; ++k) {
        const double lo = kAnchorHz - static_cast<double>(k) * step;
        const double hi = kAnchorHz + static_cast<double>(k) * step;
        if (fits(lo)) {
          slots.push_back({0, lo, false});
          if (fits(hi)) slots.push_back({0, hi, false});
        } else if (fits(hi)) {
          slots.push_back({0, hi, false});
        } else {
          break;
        }
      }
      break;
    }
    case SlotPlanMode::dense: {
      const double step = width + options.dense_gap_hz;
      for (double c = options.low_edge_hz + half; c + half <= options.high_edge_hz; c += step) {
        slots.push_back({0, c, false});
        if (!(step > 0.0) || slots.size() >= kMaxSlots) break;
      }
      break;
    }
  }
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.center_hz < b.center_hz; });
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].index = static_cast<std::int32_t>(i);
  return slots;
}

}  // namespace tandrel
