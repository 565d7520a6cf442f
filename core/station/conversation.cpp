#include "core/station/conversation.h"

namespace tandrel {

bool delivery_state_can_cancel(DeliveryState state) {
  switch (state) {
    case DeliveryState::queued:
    case DeliveryState::waiting:
    case DeliveryState::held:
      return true;
    default:
      return false;
  }
}

}  // namespace tandrel
