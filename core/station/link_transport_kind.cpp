/*
 * Converts bearer kinds to names and back through one table indexed by the enum value.
 */
#include "core/station/link_transport_kind.h"

#include <array>

namespace tandrel::transport {
namespace {
// The order must follow the enum values, since both lookups cast between index and kind.
constexpr std::array<std::string_view, 5> kNames{"fsq", "ax25", "m17", "external", "hx48"};
}

std::string_view link_transport_kind_name(LinkTransportKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view();
}

std::optional<LinkTransportKind> link_transport_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<LinkTransportKind>(i);
  }
  return std::nullopt;
}

}  // namespace tandrel::transport
