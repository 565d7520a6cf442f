/*
 * Reduces three flags to one state; busy = true with readingKnown = false still gives Unknown.
 */
#include "desktop/pages/channel_state.h"

namespace tandrel::desktop {

ChannelState channel_state(bool readingKnown, bool busy, bool transmitting) {
  if (transmitting) return ChannelState::Transmitting;
  if (!readingKnown) return ChannelState::Unknown;
  return busy ? ChannelState::Busy : ChannelState::Clear;
}

}  // namespace tandrel::desktop
