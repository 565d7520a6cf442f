/*
 * Shows a titled placeholder in place of the map; both slots can be called at any time and do
 * nothing.
 */
#include "desktop/pages/map_page.h"

#include "desktop/pages/page_placeholder.h"

namespace tandrel::desktop {

MapPage::MapPage(EngineController* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("networkPage"));
  fillPlaceholderPage(this, tr("Network"),
                      tr("The network map comes here: the stations heard, who hears whom and how well."));
}

void MapPage::noteSnapshot() {}
void MapPage::reloadForProfile() {}

}  // namespace tandrel::desktop
