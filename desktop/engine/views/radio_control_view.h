#pragma once

// What a page that starts the radio reads and asks of the hub: starting and
// stopping it, the receive level and whether the PTT's state is unknown.
// Shared by the first-run wizard and the radio page.

#include "desktop/engine/radio/radio_config.h"
#include "desktop/engine/views/hub_view.h"

namespace tandrel::desktop {

class RadioControlView : public virtual HubView {
 public:
  virtual void start(const RadioConfig& config) = 0;
  virtual void stop() = 0;
  virtual double rxLevelDbfs() const = 0;
  virtual bool pttAlarmActive() const = 0;
};

}  // namespace tandrel::desktop
