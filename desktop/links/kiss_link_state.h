#pragma once

// What the three KISS clients (serial, TCP, Bluetooth LE) share: the link
// phases, what a phase change obliges a client to do, the reconnect
// back-off, the TNC parameter frames and the bookkeeping of a frame written
// in parts. No Qt objects, timers or threads live here.

#include <QMetaType>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/ax25/frame_link.h"

namespace tandrel::desktop {

enum class KissLinkPhase : std::uint8_t {
  Disconnected = 0,
  Scanning = 1,
  Connecting = 2,
  FindingService = 3,
  ReadingService = 4,
  Subscribing = 5,
  Connected = 6,
  Reconnecting = 7,
  Failed = 8,
};

// UTF-8, not translated; "Unknown" for a value outside the enum.
std::string kiss_link_phase_text(KissLinkPhase phase);

// The transport state a serial or TCP client reports for its phase.
link::ax25::KissConnectionState kiss_connection_state_of(KissLinkPhase phase);
// The same for the Bluetooth LE client, whose service discovery counts as
// connecting.
link::ax25::KissConnectionState ble_kiss_connection_state_of(KissLinkPhase phase);

struct KissLinkDecision {
  bool abandon_write = false;   // drop the frame the writer is part-way through
  bool fail_in_flight = false;  // report the frame in flight as failed
  bool reconnect = false;       // schedule a reconnect
};

// `user_requested`: an operator action or a refusal no retry can cure.
KissLinkDecision kiss_link_decision(KissLinkPhase from, KissLinkPhase to, bool user_requested);

// What a client does when the operator starts a new connection attempt in
// any phase: whatever the old attempt left half done (a frame in flight, a
// partial write, partial received bytes) is dropped, since the new
// connection starts a fresh byte stream. Leaving Connected for Connecting
// alone would otherwise leave the client waiting for a frame that the link
// has already failed.
KissLinkDecision kiss_operator_reconnect_decision();

struct KissReconnectPolicy {
  static constexpr std::array<std::int64_t, 6> kBackoff = {1, 2, 4, 8, 15, 30};  // seconds

  std::uint32_t attempts = 0;  // delays handed out since the last connection

  // Milliseconds to wait; counts the attempt (saturating).
  std::int64_t next_delay(std::uint32_t seed);
  // The seed every client passes.
  std::uint32_t seed() const { return attempts * 7919u; }
};

// TXDELAY 40, TXTAIL 5, PERSIST 63, SLOTTIME 10, FULLDUPLEX 0 on port 0.
std::vector<std::uint8_t> kiss_tnc_initialization_bytes();

// ATT MTU less the 3-byte write header, never below 20.
std::size_t ble_write_chunk_bytes(int mtu);

struct BleFrameWriter {
  std::vector<std::uint8_t> bytes;
  std::size_t offset = 0;
  std::size_t chunk_bytes = 20;
  bool active = false;

  void begin(std::span<const std::uint8_t> frame, std::uint64_t chunk);
  std::span<const std::uint8_t> next_chunk() const;
  // True when the confirmed chunk completes the frame.
  bool confirm_chunk();
  void abandon();
  std::size_t bytes_remaining() const;
};

struct TcpFrameWriter {
  std::vector<std::uint8_t> bytes;
  std::size_t accepted_bytes = 0;  // taken into the socket's buffer
  std::size_t drained_bytes = 0;   // reported written by the socket
  bool active = false;

  void begin(std::span<const std::uint8_t> frame);
  std::span<const std::uint8_t> bytes_to_offer() const;
  void accepted(std::uint64_t n);
  // True when the whole frame has left the socket.
  bool drained(std::uint64_t n);
  void abandon();
};

}  // namespace tandrel::desktop

Q_DECLARE_METATYPE(tandrel::desktop::KissLinkPhase)
