#pragma once

// What a page that shows a station's link figure reads of the hub: the live
// reading of how well the station decodes here, its one SNR figure, the
// clock the reading was taken by and the window a figure stays recent for.
// Shared by the pages that show the figure (the chats, the station panel,
// the map).

#include <chrono>
#include <optional>
#include <string>

#include "core/station/link_quality.h"
#include "desktop/engine/services/station_figure.h"
#include "desktop/engine/views/hub_view.h"

namespace tandrel::desktop {

class LinkFigureView : public virtual HubView {
 public:
  // Minutes a station stays recent ("station/active_min").
  virtual int activeWindowMinutes() const = 0;
  virtual std::optional<LinkQualityTracker::State> linkQuality(const std::string& station) const = 0;
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  virtual std::optional<StationFigure> stationFigure(const std::string& call) const = 0;
};

}  // namespace tandrel::desktop
