/*
 * Reads the input as a route whose hops must be non-empty and free of ';'. The input may differ
 * from the route's own wire form, since only the route read back from that form is compared.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/station/message_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto route = tandrel::MessageRoute::from_wire(text);
  for (const auto& hop : route.hops) {
    if (hop.empty() || hop.find(';') != std::string::npos) __builtin_trap();
  }
  // Reading the written form back gives the same hops.
  if (tandrel::MessageRoute::from_wire(route.wire()) != route) __builtin_trap();
  return 0;
}
