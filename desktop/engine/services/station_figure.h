#pragma once

// The signal figure of one reception of a station, as every page shows it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/fsq/fsq_mode.h"
#include "core/station/link_transport_kind.h"
#include "core/station/wall_time.h"

namespace tandrel::desktop {

// One direct reception's figure, with when and how it was heard. A relayed
// copy's figure is the relay's reception and is never a station's figure
// for the station it came from.
struct StationFigure {
  WallTime at{};
  std::optional<double> snr_db;
  bool snr_above_range = false;
  // The history row the figure was read from; empty when it came from the
  // heard list (a reception filed as no row).
  std::string row_id;
  // The FSQ slot it was heard on, in the plan of `mode`.
  std::optional<std::uint64_t> slot;
  std::optional<FsqMode> mode;
  std::optional<transport::LinkTransportKind> waveform;
  std::optional<std::string> physical_profile;
};

}  // namespace tandrel::desktop
