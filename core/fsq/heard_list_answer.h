#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/fsq_legacy.h"
#include "core/station/conversation.h"
#include "core/station/wall_time.h"

namespace tandrel {

// The heard-list answer is this line followed by the list.
inline constexpr std::string_view kHeardAnswerPrefix{"Heard:\n", 7};

// Room for the list in one FSQ frame: the frame text limit less the check
// suffix (5) and the local-only mark (1) the writer may add, less the prefix.
inline constexpr std::size_t kMaxHeardListBytes =
    transport::fsq_legacy::kMaxPayloadBytes - 6 - kHeardAnswerPrefix.size();

// The longest line of the list, its line feed included.
inline constexpr std::size_t kHeardLineLimit = 63;

// One "NAME, HH:MM, SNR db" line per station that any head heard within
// heard_window_s seconds of now (0 or less: any time), each callsign once
// with its most recent entry. Most recently heard first, equal times by
// callsign; lines that would pass max_bytes are left out, so the oldest go
// first. "none\n" when no station qualifies.
std::string format_heard_list(std::span<const std::vector<HeardStation>> heads, std::int64_t heard_window_s,
                              WallTime now, std::size_t max_bytes = kMaxHeardListBytes);

}  // namespace tandrel
