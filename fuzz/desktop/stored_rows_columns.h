#pragma once

// The channel log's columns the stored_rows fuzz target overwrites, in the
// order its inputs number them (its seeds are written in the same order).

#include <array>
#include <string_view>

namespace keldrin::fuzz {

inline constexpr std::array<std::string_view, 8> kStoredRowsChannelColumns = {
    "slot", "kind", "at_ms", "text", "speed", "head", "center_hz", "evidence"};

}  // namespace keldrin::fuzz
