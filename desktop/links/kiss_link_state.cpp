/*
 * Turns link phases into text, transport states and cleanup decisions, and keeps the bookkeeping
 * for reconnect delays and partly written frames. Nothing here does I/O or waits: callers pass in
 * the phase, seed or byte count and act on the result. Both writers keep their own copy of a frame
 * from begin() until a later begin() or abandon(). The Bluetooth writer moves on one confirmed
 * chunk at a time, while the TCP writer counts accepted and drained bytes separately.
 */
#include "desktop/links/kiss_link_state.h"

#include <algorithm>
#include <limits>

#include "core/ax25/kiss.h"

namespace tandrel::desktop {

std::string kiss_link_phase_text(KissLinkPhase phase) {
  switch (phase) {
    case KissLinkPhase::Disconnected: return "Disconnected";
    case KissLinkPhase::Scanning: return "Scanning for the radio";
    case KissLinkPhase::Connecting: return "Connecting";
    case KissLinkPhase::FindingService: return "Finding the KISS service";
    case KissLinkPhase::ReadingService: return "Reading the KISS service";
    case KissLinkPhase::Subscribing: return "Subscribing to received frames";
    case KissLinkPhase::Connected: return "Connected";
    case KissLinkPhase::Reconnecting: return "Reconnecting";
    case KissLinkPhase::Failed: return "Connection failed";
  }
  return "Unknown";
}

link::ax25::KissConnectionState kiss_connection_state_of(KissLinkPhase phase) {
  switch (phase) {
    case KissLinkPhase::Connected: return link::ax25::KissConnectionState::connected;
    case KissLinkPhase::Connecting: return link::ax25::KissConnectionState::connecting;
    default: return link::ax25::KissConnectionState::disconnected;
  }
}

link::ax25::KissConnectionState ble_kiss_connection_state_of(KissLinkPhase phase) {
  switch (phase) {
    case KissLinkPhase::Connected: return link::ax25::KissConnectionState::connected;
    case KissLinkPhase::Connecting:
    case KissLinkPhase::FindingService:
    case KissLinkPhase::ReadingService:
    case KissLinkPhase::Subscribing: return link::ax25::KissConnectionState::connecting;
    default: return link::ax25::KissConnectionState::disconnected;
  }
}

KissLinkDecision kiss_link_decision(KissLinkPhase from, KissLinkPhase to, bool user_requested) {
  KissLinkDecision d;
  // Moves to any other phase, such as Connecting to Subscribing, oblige the client to nothing.
  if (to != KissLinkPhase::Disconnected && to != KissLinkPhase::Reconnecting && to != KissLinkPhase::Failed) return d;
  // Connected to Reconnecting without a user request sets all three flags; Connecting to Failed
  // sets only reconnect.
  if (from == KissLinkPhase::Connected) {
    d.abandon_write = true;
    d.fail_in_flight = true;
  }
  d.reconnect = to != KissLinkPhase::Disconnected && !user_requested;
  return d;
}

// In field order: abandon the write, fail the frame in flight, schedule no reconnect.
KissLinkDecision kiss_operator_reconnect_decision() { return {true, true, false}; }

std::int64_t KissReconnectPolicy::next_delay(std::uint32_t seed) {
  // The index stops at the last entry, so from the sixth call on the step stays at 30 seconds.
  const std::int64_t step = kBackoff[std::min<std::uint32_t>(attempts, kBackoff.size() - 1)];
  if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
  // Jitter adds less than a quarter of the step. With attempts at 1 and seed 7919, the step is 2,
  // the range 500 and the result 2000 + 419 = 2419 ms.
  const auto jitter_range = static_cast<std::uint32_t>(step * 250);
  return step * 1000 + static_cast<std::int64_t>(seed % jitter_range);
}

std::vector<std::uint8_t> kiss_tnc_initialization_bytes() {
  struct Parameter {
    std::uint8_t command;
    std::uint8_t value;
  };
  static constexpr Parameter kParameters[] = {
      {link::ax25::kKissTxDelay, 40},    {link::ax25::kKissTxTail, 5},     {link::ax25::kKissPersistence, 63},
      {link::ax25::kKissSlotTime, 10},   {link::ax25::kKissFullDuplex, 0},
  };
  std::vector<std::uint8_t> out;
  for (const Parameter& p : kParameters) {
    link::ax25::KissBuffer frame;
    // A parameter that fails to encode is left out and the rest are still sent.
    if (!link::ax25::encode_kiss_parameter(p.command, p.value, frame, 0)) continue;
    out.insert(out.end(), frame.bytes.begin(), frame.bytes.begin() + frame.length);
  }
  return out;
}

std::size_t ble_write_chunk_bytes(int mtu) {
  // An MTU of 185 gives 182; an MTU of 22 would give 19, so it falls back to 20.
  if (mtu > 3 && mtu - 3 >= 20) return static_cast<std::size_t>(mtu - 3);
  return 20;
}

void BleFrameWriter::begin(std::span<const std::uint8_t> frame, std::uint64_t chunk) {
  bytes.assign(frame.begin(), frame.end());
  offset = 0;
  active = !frame.empty();
  // A zero chunk size would keep confirm_chunk() from ever advancing, so it becomes 20.
  chunk_bytes = chunk == 0 ? 20 : static_cast<std::size_t>(chunk);
}

// Does not advance: the same chunk comes back until confirm_chunk(). The span points into bytes,
// so begin() or abandon() invalidates it.
std::span<const std::uint8_t> BleFrameWriter::next_chunk() const {
  if (!active || offset >= bytes.size()) return {};
  return std::span<const std::uint8_t>(bytes).subspan(offset, std::min(chunk_bytes, bytes.size() - offset));
}

bool BleFrameWriter::confirm_chunk() {
  if (!active) return false;
  // Steps by the size next_chunk() returned: 50 bytes in chunks of 20 go as 20, 20 and 10, and the
  // third confirmation returns true.
  offset += std::min(chunk_bytes, bytes.size() - offset);
  if (offset >= bytes.size()) {
    active = false;
    return true;
  }
  return false;
}

void BleFrameWriter::abandon() {
  active = false;
  offset = 0;
  bytes.clear();
}

std::size_t BleFrameWriter::bytes_remaining() const {
  return active && offset < bytes.size() ? bytes.size() - offset : 0;
}

void TcpFrameWriter::begin(std::span<const std::uint8_t> frame) {
  bytes.assign(frame.begin(), frame.end());
  accepted_bytes = 0;
  drained_bytes = 0;
  active = !frame.empty();
}

std::span<const std::uint8_t> TcpFrameWriter::bytes_to_offer() const {
  // Empty once everything is accepted, though the frame stays active until drained() has counted
  // it all.
  if (!active || accepted_bytes >= bytes.size()) return {};
  return std::span<const std::uint8_t>(bytes).subspan(accepted_bytes);
}

void TcpFrameWriter::accepted(std::uint64_t n) {
  if (!active) return;
  accepted_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(accepted_bytes + n, bytes.size()));
}

bool TcpFrameWriter::drained(std::uint64_t n) {
  if (!active) return false;
  const std::uint64_t total = drained_bytes + n;
  drained_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(total, bytes.size()));
  // Returns true only once per frame, since active is then cleared and later reports return false.
  if (total < bytes.size()) return false;
  active = false;
  return true;
}

void TcpFrameWriter::abandon() {
  active = false;
  accepted_bytes = 0;
  drained_bytes = 0;
  bytes.clear();
}

}  // namespace tandrel::desktop
