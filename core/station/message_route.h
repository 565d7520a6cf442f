#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// The relay stations a message travels through, first hop first; the final
// destination is not part of the route.
struct MessageRoute {
  std::vector<std::string> hops;

  std::string wire() const;
  static MessageRoute from_wire(std::string_view text);

  friend bool operator==(const MessageRoute&, const MessageRoute&) = default;
};

}  // namespace tandrel
