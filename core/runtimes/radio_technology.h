#pragma once

#include <cstdint>

namespace tandrel::desktop {

// The waveform of a radio configuration, stored in the settings as its
// integer value. Kept free of Qt so that core and desktop code share it.
enum class RadioTechnology : std::int32_t {
  Fsq = 0,
  Ax1200 = 1,
  Hx48 = 2,
};

}  // namespace tandrel::desktop
