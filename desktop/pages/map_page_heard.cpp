// The Network page's stations-heard table and its filter.

#include <QHeaderView>
#include <QSignalBlocker>

#include "desktop/engine/engine_controller.h"
#include "desktop/pages/map_engine_reads.h"
#include "desktop/pages/map_heard_table.h"
#include "desktop/pages/map_page.h"
#include "desktop/pages/network_graph_widget.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Decides whether refreshStations() rebuilds the table, so a field that is shown but not compared
// here would go stale. A station heard again differs by `last_heard` alone.
bool sameHeard(const HeardStation& a, const HeardStation& b) {
  return a.call == b.call && a.display == b.display && a.last_heard == b.last_heard &&
         a.last_snr_db == b.last_snr_db && a.last_snr_above_range == b.last_snr_above_range &&
         a.last_bearer == b.last_bearer && a.last_physical_profile == b.last_physical_profile;
}

}  // namespace

void MapPage::loadHeardFilter() {
  const AppSettings settings;
  // Anything but "all", a missing setting included, means the recent stations.
  showAllHeard = settings.value(QStringLiteral("network/heard_filter")).toString().trimmed().toLower() ==
                 QLatin1String("all");
  {
    // Blocked so that setting the button from the saved value does not make the group signal a
    // choice.
    const QSignalBlocker block(heardFilterGroup);
    (showAllHeard ? allHeardButton : recentButton)->setChecked(true);
  }
  graph->setShowHistorical(showAllHeard);
}

void MapPage::setShowAllHeard(bool all) {
  {
    const QSignalBlocker block(heardFilterGroup);
    (all ? allHeardButton : recentButton)->setChecked(true);
  }
  // Comes after the buttons are set, so they match the filter even when it stays the same.
  if (all == showAllHeard) return;
  showAllHeard = all;
  graph->setShowHistorical(all);
  AppSettings settings;
  settings.setValue(QStringLiteral("network/heard_filter"), all ? QStringLiteral("all") : QStringLiteral("recent"));
  showHeardStations(lastHeard);
}

void MapPage::refreshStations() {
  // The sizes are compared first because std::equal takes no end for the second list. An empty
  // table is always filled again, even if the list is unchanged.
  std::vector<HeardStation> stations = engineHeardStations(*engine);
  // The table moves only with the heard list; its ages move with the 30 s step.
  if (stations.size() == lastHeard.size() &&
      std::equal(stations.begin(), stations.end(), lastHeard.begin(), sameHeard) && heardModel->rowCount() > 0)
    return;
  showHeardStations(stations);
}

void MapPage::showHeardStations(const std::vector<tandrel::HeardStation>& stations) {
  const NetworkWorkScope timing(workProfilingEnabled ? &workCounters : nullptr, NetworkWorkPhase::HeardTable);
  // setShowAllHeard() passes `lastHeard` itself, which needs no copy.
  if (&stations != &lastHeard) lastHeard = stations;
  const int window = engineActiveWindowMinutes(*engine);
  graph->setActiveWindowMinutes(window);
  std::map<QString, std::pair<QString, QString>> modes;
  for (const HeardStation& h : lastHeard)
    modes[QString::fromStdString(h.call).toLower()] = {lastRxLabel(h), lastRxTooltip(h)};
  graph->setHeardStations(lastHeard, modes);
  const WallTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<HeardStation> shown;
  int left = 0;
  for (const HeardStation& h : lastHeard) {
    if (showAllHeard || heardRecently(h.last_heard, now, window)) {
      shown.push_back(h);
    } else {
      ++left;
    }
  }
  // Counts the stations the filter hides; with all shown it is 0 and the hint disappears.
  if (left > 0) {
    heardHintLabel->setText(tr("%n more heard earlier — <a href=\"all\">Show all</a>", nullptr, left));
    heardHintLabel->show();
  } else {
    heardHintLabel->clear();
    heardHintLabel->hide();
  }
  // Holds until the function returns, so neither the new rows nor showSelectionInList() sends out
  // selection signals.
  const QSignalBlocker block(heardTable->selectionModel());
  heardModel->setRows(std::move(shown), now, window);
  showSelectionInList();
}

}  // namespace tandrel::desktop
