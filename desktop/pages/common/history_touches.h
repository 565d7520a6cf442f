#pragma once

// The history rows touched since a revision, for a page that follows the
// history row by row instead of reading it whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::desktop {

class HistoryView;

// The ids touched since `revision`, or none when the history cannot name
// them all: the journal forgot some, or a row is stored under another id
// than its own (it cannot be followed by id).
std::optional<std::vector<std::string>> historyTouchesSince(const HistoryView& engine, std::uint64_t revision);

}  // namespace tandrel::desktop
