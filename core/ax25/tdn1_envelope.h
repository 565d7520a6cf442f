#pragma once

// TDN1: the simple packing of one live chat message into a UI frame's
// information field: a fixed header, the two station names, the text and a
// CRC-32 (IEEE). Multi-byte fields are big-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/ax25/packet_buffer.h"

namespace tandrel::transport {

inline constexpr std::size_t kTdn1OverheadBytes = 23;
inline constexpr std::size_t kTdn1MaxNameBytes = 31;
inline constexpr std::size_t kTdn1MaxPayloadBytes = 300;

struct TandrelEnvelopeView {
  std::uint8_t version = 1;
  // Copied from the outgoing message and handed unchanged to the received one.
  std::uint16_t message_type = 0;
  std::uint64_t message_id = 0;
  // These point into the caller's bytes.
  std::string_view source{};
  std::string_view destination{};
  std::span<const std::uint8_t> payload{};
};

bool encode_tandrel_envelope(const TandrelEnvelopeView& envelope, PacketBuffer& out);
// The view is written only when every check has passed.
bool decode_tandrel_envelope(std::span<const std::uint8_t> bytes, TandrelEnvelopeView& out);

// CRC-32 as IEEE 802.3 defines it (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF).
std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::transport
