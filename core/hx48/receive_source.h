#pragma once

#include <cstdint>

namespace tandrel {

// The waveform of a reception, and the lane of the multi-receive fan-out.
enum class ReceiveSource : std::uint8_t { fsq = 0, ax1200 = 1, hx48 = 2 };

}  // namespace tandrel
