#pragma once

namespace tandrel::desktop {

// What the channel is doing as the live channel widgets show it.
enum class ChannelState : int { Clear = 0, Busy = 1, Transmitting = 2, Unknown = 3 };

// Transmitting wins; a known reading is busy or clear; else unknown.
ChannelState channel_state(bool readingKnown, bool busy, bool transmitting);

}  // namespace tandrel::desktop
