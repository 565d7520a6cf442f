#include "desktop/engine/hub/engine_controller.h"

namespace tandrel::desktop {

BearerPolicy policy_for(const EngineController* engine) {
  if (engine == nullptr) return fsq_bearer_policy();
  if (engine->hxRuntime() != nullptr) return hx48_bearer_policy();
  if (engine->axRuntime() != nullptr || engine->kissRuntime() != nullptr) return ax1200_bearer_policy();
  return fsq_bearer_policy();
}

}  // namespace tandrel::desktop
