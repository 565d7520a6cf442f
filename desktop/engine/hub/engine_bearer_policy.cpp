/*
 * Chooses the bearer policy from the primary runtime alone; companions are not asked, and FSQ is
 * the fallback.
 */
#include "desktop/engine/hub/engine_controller.h"

namespace tandrel::desktop {

BearerPolicy EngineController::runningPolicy() const {
  if (hxRuntime() != nullptr) return hx48_bearer_policy();
  if (axRuntime() != nullptr || kissRuntime() != nullptr) return ax1200_bearer_policy();
  return fsq_bearer_policy();
}

}  // namespace tandrel::desktop
