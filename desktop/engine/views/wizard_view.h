#pragma once

// What the first-run wizard reads and asks of the hub: starting and stopping
// the radio to listen, the receive level it shows, and whether the PTT's
// state is unknown; the hub's errors reach it through the hub's signals.

#include "desktop/engine/radio/radio_config.h"
#include "desktop/engine/views/hub_view.h"

namespace tandrel::desktop {

class WizardView : public virtual HubView {
 public:
  virtual void start(const RadioConfig& config) = 0;
  virtual void stop() = 0;
  virtual double rxLevelDbfs() const = 0;
  virtual bool pttAlarmActive() const = 0;
};

}  // namespace tandrel::desktop
