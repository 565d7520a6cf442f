/*
 * Shows a fixed title and explanation set once in the constructor; both slots have empty bodies,
 * so neither a snapshot nor a refresh changes the page.
 */
#include "desktop/pages/deleted_page.h"

#include "desktop/pages/page_placeholder.h"

namespace tandrel::desktop {

DeletedPage::DeletedPage(EngineController* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("deletedPage"));
  fillPlaceholderPage(this, tr("Deleted"),
                      tr("Deleted messages, letters and files come here for 30 days, to be restored or "
                         "removed for good."));
}

void DeletedPage::noteSnapshot() {}
void DeletedPage::refresh() {}

}  // namespace tandrel::desktop
