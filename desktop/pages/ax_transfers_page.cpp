/*
 * Shows a title and an explanatory text through fillPlaceholderPage. The public slots have empty
 * bodies, so calling them changes neither the page nor the unread count.
 */
#include "desktop/pages/ax_transfers_page.h"

#include "desktop/pages/page_placeholder.h"

namespace tandrel::desktop {

AxTransfersPage::AxTransfersPage(EngineController* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  // Style sheets and findChild can address the page by this name, which differs from the class
  // name.
  setObjectName(QStringLiteral("filesPage"));
  fillPlaceholderPage(this, tr("Files"),
                      tr("Files come here: sending a file to a station, the transfers in progress, received "
                         "files and other stations' shared folders."));
}

void AxTransfersPage::showListing(const QString&, const QString&) {}
void AxTransfersPage::focusBrowse() {}
void AxTransfersPage::focusSharing() {}
void AxTransfersPage::prepareFor(const QString&) {}
void AxTransfersPage::browseFor(const QString&) {}
void AxTransfersPage::handleLibraryUndelivered(const QString&, bool) {}
void AxTransfersPage::reloadForProfile() {}

}  // namespace tandrel::desktop
