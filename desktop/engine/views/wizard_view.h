#pragma once

// What the first-run wizard reads and asks of the hub: starting and stopping
// the radio to listen, the receive level it shows, and whether the PTT's
// state is unknown, as the radio page does (radio_control_view.h); the hub's
// errors reach it through the hub's signals.

#include "desktop/engine/views/radio_control_view.h"

namespace tandrel::desktop {

class WizardView : public virtual RadioControlView {};

}  // namespace tandrel::desktop
