/*
 * Tests the state against a fixed list, so any state not listed reads as false.
 */
#include "desktop/engine/views/chats_view.h"

namespace tandrel::desktop {

bool delivery_cancellable(DeliveryState state) {
  return state == DeliveryState::queued || state == DeliveryState::waiting || state == DeliveryState::held;
}

}  // namespace tandrel::desktop
