#pragma once

// The words of the waiting-traffic list and of taking items back.

#include <QString>

#include <cstdint>

#include "desktop/engine/waiting_item.h"

namespace tandrel::desktop {

// True for the outcomes that took the item back or gave it up (0 to 4).
bool waiting_cancel_done(WaitingCancel outcome);
// The outcome in the operator's words; the station fills "Cancelling - telling %1".
QString waiting_cancel_result(WaitingCancel outcome, const QString& station);
// The status of a waiting file.
QString waiting_file_reason(WaitingFilePhase phase, std::uint32_t offerTry, std::uint32_t offerTries,
                            std::uint32_t confirmedBlocks, std::uint32_t totalBlocks);

}  // namespace tandrel::desktop
