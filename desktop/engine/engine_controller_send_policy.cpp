// The automatic-traffic policy: net mode, receive-only and the companions'
// band permission hold automatic traffic; one shared airtime budget.

#include "desktop/engine/engine_controller.h"

namespace tandrel::desktop {

void EngineController::setNetMode(bool on) {
  if (on == netMode) return;
  netMode = on;
  applyAutomaticTrafficHold();
  Q_EMIT netModeChanged(on);
}

}  // namespace tandrel::desktop
