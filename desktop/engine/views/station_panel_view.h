#pragma once

// What the station panel reads of the hub: its own name, the heard list and
// whether a station was heard in an earlier session; and, as every page that
// follows the history or shows a link figure, those views.

#include <QString>

#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/views/history_view.h"
#include "desktop/engine/views/hub_view.h"
#include "desktop/engine/views/link_figure_view.h"

namespace tandrel::desktop {

class StationPanelView : public virtual HistoryView, public virtual LinkFigureView {
 public:
  virtual std::vector<HeardStation> heardStations() const = 0;
  virtual bool heardStationRemembered(const std::string& call) const = 0;
};

}  // namespace tandrel::desktop
