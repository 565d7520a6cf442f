#pragma once

// What the spectrum strip reads of the hub: the audio it draws, the FSQ
// slots it marks and their noise figures, whether the channel is busy, and
// the rig's dial.

#include <cstddef>
#include <vector>

#include "core/fsq/noise_stats.h"
#include "core/fsq/slot_plan.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/engine/views/channel_view.h"
#include "desktop/engine/views/hub_view.h"
#include "desktop/rig/rig_link.h"

namespace tandrel::desktop {

class SpectrumView : public virtual HubView {
 public:
  virtual const RadioConfig& runningConfig() const = 0;
  // Whether the hub's own timer runs its turns.
  virtual bool pumpActive() const = 0;
  // Up to `newest` of the newest receive (or, while sending, transmit)
  // samples, oldest first, into `into`, its storage kept.
  virtual void displayAudio(std::size_t newest, std::vector<float>& into, bool& transmitting) const = 0;
  virtual RigSnapshot rigSnapshot() const = 0;
  virtual ChannelActivity channelActivity() const = 0;
  // The primary FSQ engine's slots; empty without one.
  virtual std::vector<Slot> fsqSlots() const = 0;
  // One FSQ slot's band over its learned noise floor.
  virtual NoiseStats fsqSlotNoise(std::size_t slot) const = 0;
};

}  // namespace tandrel::desktop
