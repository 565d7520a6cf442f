#pragma once

#include "core/services/capability_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// What a peer's software text says about it.
struct StationCapabilities {
  bool known_software = false;
  bool has_token = false;
  std::uint8_t slot_plan_size = 0;
  std::uint8_t wide_lanes = 0;
  bool receipts = false;
  std::uint8_t fast_multiplier = 1;
  bool shares_files = false;
  std::uint16_t record_counter = 0;
  std::optional<CapabilityRecord> record;

  friend bool operator==(const StationCapabilities&, const StationCapabilities&) = default;
};

// A capability learned on FSQ, as handed to the channel history and the engine side.
struct ObservedCapability {
  std::string software;
  std::optional<bool> shared_files;
  std::optional<CapabilityRecord> record;
  std::optional<CapabilityRecordSource> source;
  std::uint16_t counter = 0;

  friend bool operator==(const ObservedCapability&, const ObservedCapability&) = default;
};

// Empty when the slot plan size is 0.
std::string format_capability_token(std::uint64_t slot_plan_size, std::uint8_t wide_lanes,
                                    std::uint8_t fast_multiplier, bool receipts, bool shares_files,
                                    std::uint16_t record_counter);
std::string software_string_with_capabilities(std::string_view software, std::uint64_t slot_plan_size,
                                              std::uint8_t wide_lanes, std::uint8_t fast_multiplier,
                                              bool receipts, bool shares_files, std::uint16_t record_counter);
// Never throws; text from the air that says nothing gives the defaults.
StationCapabilities parse_capabilities(std::string_view text);
bool ends_with_capability_token(std::string_view text);
std::uint8_t negotiated_wide_lanes(std::uint8_t own, std::uint8_t peer);
std::uint8_t negotiated_fast_multiplier(std::uint8_t own, std::uint8_t peer);

std::string capability_observed_payload(std::string_view software, const StationCapabilities& capabilities,
                                        CapabilityRecordSource source);
std::optional<ObservedCapability> parse_capability_observed_payload(std::string_view payload);

}  // namespace tandrel
