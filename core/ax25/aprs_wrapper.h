#pragma once

// The system's binary packets inside an APRS user-defined information field:
// "{{Z" followed by the packet in base64url without padding, so that the
// field is printable and APRS stations pass over it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ax25/packet_buffer.h"

namespace tandrel::link::ax25 {

// Packets of this many bytes or more do not fit a 256-byte information field.
inline constexpr std::size_t kAprsMaxPacketBytes = 189;

bool encode_aprs_user_defined(std::span<const std::uint8_t> packet, PacketBuffer& out);
bool decode_aprs_user_defined(std::span<const std::uint8_t> info, PacketBuffer& out);

}  // namespace tandrel::link::ax25
