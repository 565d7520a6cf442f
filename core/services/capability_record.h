#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tandrel {

enum class CapabilityWaveform : std::uint8_t { fsq = 0, hx48 = 1, ax1200 = 2 };

inline constexpr std::uint16_t kCapabilityReceipts = 0x0001;
inline constexpr std::uint16_t kCapabilityVerifiedChat = 0x0002;
inline constexpr std::uint16_t kCapabilityFiles = 0x0004;
inline constexpr std::uint16_t kCapabilitySharesFiles = 0x0008;
inline constexpr std::uint16_t kCapabilityMail = 0x0010;
inline constexpr std::uint16_t kCapabilityMailbox = 0x0020;
inline constexpr std::uint16_t kCapabilityStationActions = 0x0040;
inline constexpr std::uint16_t kCapabilityHeardList = 0x0080;
inline constexpr std::uint16_t kCapabilityGroups = 0x0100;
inline constexpr std::uint16_t kCapabilityRelays = 0x0200;
inline constexpr std::uint16_t kCapabilityRepeats = 0x0400;

// What a station offers on a waveform; the same record on all three waveforms.
struct CapabilityRecord {
  std::uint16_t capabilities = 0;
  std::uint8_t relay_hops = 0;  // 4 bits: 0 none, 1..14 a limit, 15 chains of any length
  std::optional<CapabilityWaveform> works_on;
  std::uint16_t counter = 0;

  friend bool operator==(const CapabilityRecord&, const CapabilityRecord&) = default;
};

// The 6-byte big-endian air form; written as the fields stand, without checks.
std::array<std::uint8_t, 6> encode_capability_record(const CapabilityRecord& record);
// Reads version 2 and the older version 1 records; empty for anything invalid.
std::optional<CapabilityRecord> decode_capability_record(std::span<const std::uint8_t> bytes);

}  // namespace tandrel
