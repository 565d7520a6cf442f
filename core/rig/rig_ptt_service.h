#pragma once

#include <chrono>

#include "core/rig/rig_controller.h"
#include "core/rig/rig_ptt_controller.h"

namespace tandrel {

// The rig's own PTT reading, or why there is none.
PttReading read_ptt_reading(const RigPttChannel& channel, RigController& rig);

// Carries out the channel's next piece of CAT PTT work against the rig, on
// the rig worker thread. True when work was taken.
bool service_rig_ptt(RigPttChannel& channel, RigController& rig, std::chrono::steady_clock::time_point now);

}  // namespace tandrel
