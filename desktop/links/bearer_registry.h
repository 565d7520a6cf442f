#pragma once

// The one table of every radio provider the system knows: its id, labels,
// whether this build can choose it, and the capabilities its service session
// is built with.

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

#include "core/runtimes/bearer_capabilities.h"
#include "core/runtimes/bearer_ids.h"

namespace tandrel::desktop {

enum class BearerAvailability : std::uint32_t {
  Available = 0,
  NotInThisBuild = 1,
  Reserved = 2,
};

struct BearerDescriptor {
  QString provider_id;
  QString label;  // translated
  QString group;  // translated
  std::uint32_t provider_class = 0;  // 0 built-in modem, 1 managed process, 2 external TNC
  std::uint32_t link_protocol = 0;   // 0 own sound-card modem, 1 KISS frames
  std::uint32_t waveform = 0;        // 1 FSQ, 2 AX1200, 3 HX48
  BearerCapabilities capabilities;
  std::array<bool, 7> row_flags{};
  BearerAvailability availability = BearerAvailability::Available;
  QString note;  // translated; why the row cannot be chosen, else empty
};

// Built on first use, in the language active then; never changes afterwards.
const std::vector<BearerDescriptor>& bearer_registry();
// Exact, case-sensitive; null when unknown. The row lives as long as the process.
const BearerDescriptor* find_bearer(const QString& provider_id);
bool provider_selectable(const QString& provider_id);
// Whether this build and machine can run HX48 at all.
bool hx48_selectable();

}  // namespace tandrel::desktop
