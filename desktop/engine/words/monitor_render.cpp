/*
 * Labels receive heads by speed where their slot alone would not tell them apart, first counting
 * the heads on each slot and then deciding head by head.
 */
#include "desktop/engine/words/monitor_render.h"

#include <algorithm>

#include "core/fsq/fsq_mode.h"

namespace tandrel::desktop {

std::vector<QString> monitorHeadSpeedLabels(const std::vector<ReceiveHead>& heads,
                                            const std::vector<std::uint64_t>& headSlots,
                                            const std::vector<std::uint64_t>& slotMainHeads) {
  const std::size_t slots = slotMainHeads.size();
  std::vector<std::size_t> onSlot(slots, 0);
  for (std::size_t i = 0; i < std::min(heads.size(), headSlots.size()); ++i) {
    if (headSlots[i] < slots) ++onSlot[headSlots[i]];
  }
  std::vector<QString> labels(heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (!heads[i].mode) continue;
    const std::uint64_t s = i < headSlots.size() ? headSlots[i] : 0;
    // The range test must come first, as it guards both lookups. With head slots {0, 0, 1} and
    // main heads {0, 2}, heads 0 and 1 get labels and head 2 stays empty.
    const bool label = s >= slots || onSlot[s] > 1 || slotMainHeads[s] != i;
    if (!label) continue;
    const auto text = fsq_mode_info(*heads[i].mode).label;
    labels[i] = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }
  return labels;
}

}  // namespace tandrel::desktop
