// The compose bar's share of the page: routes, chips, the Actions menu, the
// waiting bar and sending come with the compose work; until then these keep
// the page's wiring in place and do the least the bar needs.

#include <QLineEdit>

#include "desktop/engine/engine_controller.h"
#include "desktop/pages/chats_page.h"

namespace tandrel::desktop {


void ChatsPage::showSlotMenu() {}
void ChatsPage::rebuildRouteMenu() {}
void ChatsPage::chooseLocalOnly(int) {}

}  // namespace tandrel::desktop
