#pragma once

// How the FSQ receive heads' decodes are told apart on the channel.

#include <QString>

#include <cstdint>
#include <vector>

#include "core/fsq/head_plan.h"

namespace tandrel::desktop {

// One label per head: the speed of a head that shares its slot, stands
// off the slot list or is not the slot's main head; empty otherwise.
std::vector<QString> monitorHeadSpeedLabels(const std::vector<ReceiveHead>& heads,
                                            const std::vector<std::uint64_t>& headSlots,
                                            const std::vector<std::uint64_t>& slotMainHeads);

}  // namespace tandrel::desktop
