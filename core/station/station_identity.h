#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::station_identity {

// The station's own identity as the operator set it.
struct StationIdentity {
  std::string base;    // the callsign alone
  std::string suffix;  // FSQ tag shown after a '/', may be empty
  std::uint32_t ssid = 0;  // AX.25 SSID: 0 none, 1..15
  bool fsq_name_uses_ssid = false;

  std::string ax_source() const;
  std::string fsq_identity() const;
  bool empty() const;
};

enum class Problem : std::uint8_t {
  none = 0,
  base_empty = 1,
  base_not_callsign = 2,
  base_not_ax = 3,
  base_has_separator = 4,
  suffix_has_hyphen = 5,
  suffix_invalid = 6,
  identity_too_long = 7,
  ssid_out_of_range = 8,
};

std::string normalized(std::string_view text);
std::string normalized_suffix(std::string_view text);
bool fits_an_ax25_address(std::string_view text);
bool is_ax_or_fsq_suffix_character(char c);
Problem validate_station_identity(const StationIdentity& identity);
std::string_view problem_code(Problem problem);
std::string_view describe_problem(Problem problem);

}  // namespace tandrel::station_identity
