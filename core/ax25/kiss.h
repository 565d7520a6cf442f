#pragma once

// KISS framing to and from an outside TNC: one data frame, one parameter
// frame, and the reader of one complete frame between two FENDs.

#include <cstdint>
#include <span>

#include "core/ax25/packet_buffer.h"

namespace tandrel::link::ax25 {

inline constexpr std::uint8_t kKissFend = 0xC0;
inline constexpr std::uint8_t kKissFesc = 0xDB;
inline constexpr std::uint8_t kKissTfend = 0xDC;
inline constexpr std::uint8_t kKissTfesc = 0xDD;

// Parameter commands this system writes (the TNC decides the units).
inline constexpr std::uint8_t kKissTxDelay = 1;
inline constexpr std::uint8_t kKissPersistence = 2;
inline constexpr std::uint8_t kKissSlotTime = 3;
inline constexpr std::uint8_t kKissTxTail = 4;
inline constexpr std::uint8_t kKissFullDuplex = 5;

enum class KissDecodeStatus : std::uint8_t {
  data = 0,       // a data frame for the reported port was decoded
  command = 1,    // a well-formed frame with a non-zero command; nothing decoded
  malformed = 2,
  too_long = 3,   // a data frame longer than the largest packet
};

// A data frame (1..384 bytes) for `port` 0..15.
bool encode_kiss_data(std::span<const std::uint8_t> frame, KissBuffer& out, std::uint8_t port);

// A parameter frame: `command` 1..5, one value byte.
bool encode_kiss_parameter(std::uint8_t command, std::uint8_t value, KissBuffer& out, std::uint8_t port);

// Reads one whole frame from its opening to its closing FEND.
KissDecodeStatus decode_kiss_frame(std::span<const std::uint8_t> frame, PacketBuffer& out, std::uint8_t& port);

}  // namespace tandrel::link::ax25
