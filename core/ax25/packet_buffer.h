#pragma once

// Fixed-size frame carriers of the AX.25 stack. None of them allocates, so
// frames can be copied through queues and events on the audio and pump paths.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tandrel {

// The largest frame anywhere in the AX.25 stack: an AX.25 frame without its
// check sequence, a TDN1 envelope, a TDN2 packet, a link frame, a KISS payload.
inline constexpr std::size_t kMaxPacketBytes = 384;

// Read-only view of frame bytes; owns nothing.
struct PacketView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct PacketBuffer {
  std::array<std::uint8_t, kMaxPacketBytes> bytes{};
  std::uint16_t length = 0;

  PacketView view() const { return PacketView{bytes.data(), length}; }
};

}  // namespace tandrel

namespace tandrel::link::ax25 {

// A 384-byte frame with every byte escaped (768), two FENDs and an escaped
// command byte (2 more).
inline constexpr std::size_t kMaxKissFrameBytes = 772;

struct KissBuffer {
  std::array<std::uint8_t, kMaxKissFrameBytes> bytes{};
  std::uint16_t length = 0;
};

}  // namespace tandrel::link::ax25
