#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace tandrel::desktop {

// How many HX48 frames wait for the slower second decode in the background:
// a word and a colour for the Radio page's live health.
struct Hx48RecoveryStatusLabel {
  QString text;
  QString color;  // a style-sheet colour; empty when none applies
};

// " · recovering N", or empty with nothing pending.
QString hx48_recovery_summary_segment(std::uint64_t pending);
// "—" without a receiver, "Idle", or "Recovering N frames…".
Hx48RecoveryStatusLabel hx48_recovery_status(std::optional<std::uint64_t> pending);
QString hx48_recovery_tooltip();

}  // namespace tandrel::desktop
