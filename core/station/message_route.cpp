/*
 * Joins route hops with ';' and splits such text back into hops.
 */
#include "core/station/message_route.h"

namespace tandrel {

std::string MessageRoute::wire() const {
  std::string out;
  for (const auto& hop : hops) {
    if (!out.empty()) out += ';';
    out += hop;
  }
  return out;
}

// Empty segments are dropped: 'a;;b;' gives a and b, and empty text gives no hops.
MessageRoute MessageRoute::from_wire(std::string_view text) {
  MessageRoute route;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(';', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > start) route.hops.emplace_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return route;
}

}  // namespace tandrel
