#pragma once

#include <cstdint>

namespace tandrel {

// The four FSQ symbol speeds; the value is the speed index shared by the
// modem configuration and the mode table.
enum class Speed : std::uint32_t {
  baud2 = 0,
  baud3 = 1,
  baud4_5 = 2,
  baud6 = 3,
};

}  // namespace tandrel
