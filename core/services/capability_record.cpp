#include "core/services/capability_record.h"

namespace tandrel {

std::array<std::uint8_t, 6> encode_capability_record(const CapabilityRecord& record) {
  const std::uint8_t waveform =
      record.works_on ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*record.works_on) + 1) : 0;
  return {2,
          static_cast<std::uint8_t>(record.capabilities >> 8),
          static_cast<std::uint8_t>(record.capabilities & 0xFF),
          static_cast<std::uint8_t>(((waveform & 0x0F) << 4) | (record.relay_hops & 0x0F)),
          static_cast<std::uint8_t>(record.counter >> 8),
          static_cast<std::uint8_t>(record.counter & 0xFF)};
}

std::optional<CapabilityRecord> decode_capability_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 6) return std::nullopt;
  CapabilityRecord record;
  record.capabilities = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
  record.counter = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  const std::uint8_t packed = bytes[3];
  if (bytes[0] == 2) {
    if (packed > 0x3F) return std::nullopt;
    record.relay_hops = packed & 0x0F;
    const std::uint8_t waveform = packed >> 4;
    if (waveform != 0) record.works_on = static_cast<CapabilityWaveform>(waveform - 1);
  } else if (bytes[0] == 1) {
    if (packed > 15) return std::nullopt;
    record.relay_hops = packed == 15 ? 14 : packed;
  } else {
    return std::nullopt;
  }
  if (record.counter == 0) return std::nullopt;
  if (record.relay_hops != 0 && (record.capabilities & kCapabilityRelays) == 0) return std::nullopt;
  return record;
}

}  // namespace tandrel
