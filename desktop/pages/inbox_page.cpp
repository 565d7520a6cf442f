/*
 * Fills the page with a title and a short text through fillPlaceholderPage; there is no list to
 * reload, so refresh does nothing.
 */
#include "desktop/pages/inbox_page.h"

#include "desktop/pages/page_placeholder.h"

namespace tandrel::desktop {

InboxPage::InboxPage(EngineController* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("inboxPage"));
  fillPlaceholderPage(this, tr("Inbox"),
                      tr("Mail comes here: letters received, sent and held for other stations, and writing "
                         "a new letter."));
}

void InboxPage::refresh() {}

}  // namespace tandrel::desktop
