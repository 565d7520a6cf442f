#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The bearer enumeration is shared by core records and the desktop stores; it
// lives in core so the core records need nothing from the desktop side.
namespace tandrel::transport {

enum class LinkTransportKind : std::uint32_t {
  fsq = 0,
  ax25 = 1,
  m17 = 2,
  external = 3,
  hx48 = 4,
};

// Lower-case word under which stores write the bearer; empty for unknown values.
std::string_view link_transport_kind_name(LinkTransportKind kind);
std::optional<LinkTransportKind> link_transport_kind_from_name(std::string_view name);

}  // namespace tandrel::transport
