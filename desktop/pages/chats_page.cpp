/*
 * Builds the page as a named, focusable widget filled with a title and a short description. Of the
 * slots defined here only focusSearch acts, and it moves keyboard focus to the page widget itself.
 */
#include "desktop/pages/chats_page.h"

#include "desktop/pages/page_placeholder.h"

namespace tandrel::desktop {

ChatsPage::ChatsPage(EngineController* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("chatsPage"));
  // A plain QWidget takes no focus by default; this policy lets Tab and a click reach the page.
  setFocusPolicy(Qt::StrongFocus);
  fillPlaceholderPage(this, tr("Chats"),
                      tr("Conversations come here: the list of stations and groups, each thread with its "
                         "delivery marks, and the compose bar."));
}

void ChatsPage::noteSnapshot() {}
void ChatsPage::refresh() {}
void ChatsPage::reloadForProfile() {}
void ChatsPage::openChat(const QString&) {}
void ChatsPage::focusSearch() { setFocus(Qt::ShortcutFocusReason); }
void ChatsPage::noteMailActivity(const QString&, const QString&) {}
void ChatsPage::noteSlotHop(const QString&, int, double) {}
void ChatsPage::composeMailboxReply(const QString&) {}

}  // namespace tandrel::desktop
