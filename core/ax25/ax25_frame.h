#pragma once

// AX.25 station addresses, UI frames and the frame check sequence. The
// system sends and receives UI frames only; every frame here is the bytes
// from the first destination byte to the last information byte, without the
// two check-sequence bytes (the modem adds and checks those).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/ax25/packet_buffer.h"

namespace tandrel::link::ax25 {

inline constexpr std::size_t kAx25MaxDigipeaters = 8;
inline constexpr std::size_t kAx25MaxInfoBytes = 256;
inline constexpr std::size_t kAx25AddressFieldBytes = 7;
// Two addresses, control and PID.
inline constexpr std::size_t kAx25MinFrameBytes = 16;
// Ten addresses, control, PID and a full information field.
inline constexpr std::size_t kAx25MaxFrameBytes = 328;

inline constexpr std::uint8_t kAx25ControlUi = 0x03;
inline constexpr std::uint8_t kAx25ControlUiPoll = 0x13;
inline constexpr std::uint8_t kAx25PidNoLayer3 = 0xF0;

struct Ax25Address {
  // Upper-case letters or digits, left-aligned, padded with spaces.
  std::array<char, 6> callsign{' ', ' ', ' ', ' ', ' ', ' '};
  std::uint8_t ssid = 0;
  // Has-been-repeated bit of a digipeater entry; false for destination and source.
  bool repeated = false;

  // "N0CALL" or "N0CALL-7"; letters are upper-cased. On failure `out` is untouched.
  static bool parse(std::string_view text, Ax25Address& out);

  friend bool operator==(const Ax25Address&, const Ax25Address&) = default;
};

// The command/response bits of the destination (D) and source (S) SSID bytes.
enum class Ax25CommandResponse : std::uint32_t {
  command = 0,            // D set, S clear
  response = 1,           // D clear, S set
  legacy_both_clear = 2,  // both clear
  legacy_both_set = 3,    // both set
};

struct Ax25UiFrameView {
  Ax25Address destination;
  Ax25Address source;
  std::array<Ax25Address, kAx25MaxDigipeaters> digipeaters{};
  std::uint8_t digipeater_count = 0;
  std::uint8_t control = kAx25ControlUi;
  std::uint8_t pid = kAx25PidNoLayer3;
  // Points into the caller's bytes.
  std::span<const std::uint8_t> info{};
  Ax25CommandResponse command_response = Ax25CommandResponse::command;
};

// Writes the frame bytes (no check sequence). `out.length` stays 0 on refusal.
bool encode_ui_frame(const Ax25UiFrameView& frame, PacketBuffer& out);

// Reads frame bytes (no check sequence). The view may be partly filled after
// a refusal; use it only after a true result.
bool decode_ui_frame(std::span<const std::uint8_t> bytes, Ax25UiFrameView& out);

// True when the bytes decode as a UI frame.
bool validate_ui_frame_body(std::span<const std::uint8_t> bytes);

// CRC-16/X.25 over the frame bytes; sent after the frame low byte first.
std::uint16_t ax25_fcs(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::link::ax25
