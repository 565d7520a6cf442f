#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel {

enum class CallsignClass : std::uint8_t {
  invalid = 0,
  accepted = 1,
  allcall = 2,
  cqcqcq = 3,
  group = 4,
  station = 5,
};

// Characters that may end the destination at the start of an FSQ frame text.
inline constexpr std::string_view kFsqTriggerSet = " ?!~@&^$*;#+-%|><[={";

std::string normalize_callsign(std::string_view text);
CallsignClass classify_callsign(std::string_view text, std::string_view accepted);
bool is_valid_callsign(std::string_view text);
bool is_fsq_ssid_station(std::string_view text);
bool is_fsq_wire_safe_station(std::string_view text);
bool is_fsq_wire_safe_destination(std::string_view text);
std::size_t fsq_leading_destination_length(std::string_view frame_text);

std::uint8_t callsign_crc8(std::string_view text);
std::string callsign_crc8_hex(std::string_view text);

std::string_view version_string();
// First 12 hex digits of the revision built, "000000000000" outside git;
// defined by the file cmake/KeldrinGitCommit.cmake writes into the build.
std::string_view git_commit();
std::string keldrin_software_name();

namespace transport {
// Base callsign of a station name (EA8/N0CALL/P, N0CALL-7 -> n0call), lower case.
std::string callsign_base(std::string_view name);
}  // namespace transport

}  // namespace tandrel
