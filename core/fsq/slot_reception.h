#pragma once

#include <cstdint>
#include <string>

namespace tandrel {

// A head that is receiving now: the slot, the head, the station and the
// text heard so far. Apart from the session, so a display of the live text
// needs no session's header.
struct SlotReception {
  std::uint64_t slot = 0;
  std::uint64_t head = 0;
  std::string from;
  std::string text;
};

}  // namespace tandrel
