/*
 * Builds the AX.25 and FSQ names of a station from the operator's callsign, suffix and SSID, and
 * tells what is wrong with them. The name builders and the validator clean the raw fields with the
 * same helpers, so the text checked is the text built. Validation stops at the first problem,
 * whose number then picks its code and sentence from one table.
 */
#include "core/station/station_identity.h"

#include <array>

#include "core/station/callsign.h"

namespace tandrel::station_identity {
namespace {

bool is_trimmed_byte(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct ProblemText {
  std::string_view code;
  std::string_view sentence;
};

// Indexed by the numeric value of Problem, so the rows must keep the enum's order:
// ssid_out_of_range is 8 and reads the ninth row.
constexpr std::array<ProblemText, 9> kProblems{{
    {"", ""},
    {"base_empty", "the callsign is empty; a station that transmits must identify"},
    {"base_not_callsign",
     "that is not a callsign this program can put on the air: letters and digits, with at least one digit"},
    {"base_not_ax", "AX1200 carries at most six letters or digits in a callsign, and nothing else"},
    {"base_has_separator",
     "the callsign holds the callsign alone: a tag such as /CRB belongs in the suffix, and a packet SSID such as -7 in the ssid"},
    {"suffix_has_hyphen", "a packet SSID such as -7 is not an FSQ suffix; set ssid instead"},
    {"suffix_invalid", "an FSQ suffix is unaccented letters A-Z, digits and '/', and nothing else"},
    {"identity_too_long",
     "callsign and suffix together must fit 15 characters, which is all another station can name as an FSQ relay hop"},
    {"ssid_out_of_range", "an AX.25 SSID runs from 1 to 15, or none at all"},
}};

}  // namespace

std::string normalized(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_trimmed_byte(text[begin])) ++begin;
  while (end > begin && is_trimmed_byte(text[end - 1])) --end;
  std::string out(text.substr(begin, end - begin));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Drops leading slashes because fsq_identity() adds its own: " /crb" becomes "CRB". Slashes alone
// give an empty suffix, while later ones stay.
std::string normalized_suffix(std::string_view text) {
  std::string out = normalized(text);
  const std::size_t first = out.find_first_not_of('/');
  return first == std::string::npos ? std::string() : out.substr(first);
}

bool fits_an_ax25_address(std::string_view text) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

bool is_ax_or_fsq_suffix_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
}

// An SSID outside 1 to 15 is left out, not reported: "ab1cd" gives "AB1CD-7" with 7, but plain
// "AB1CD" with 0 or 16.
std::string StationIdentity::ax_source() const {
  const std::string c = normalized(base);
  if (c.empty()) return c;
  if (ssid >= 1 && ssid <= 15) return c + "-" + std::to_string(ssid);
  return c;
}

std::string StationIdentity::fsq_identity() const {
  if (fsq_name_uses_ssid) return ax_source();
  const std::string c = normalized(base);
  if (c.empty()) return c;
  const std::string x = normalized_suffix(suffix);
  if (x.empty()) return c;
  return c + "/" + x;
}

bool StationIdentity::empty() const { return normalized(base).empty(); }

Problem validate_station_identity(const StationIdentity& identity) {
  const std::string c = normalized(identity.base);
  if (c.empty()) return Problem::base_empty;
  // Tested before the callsign rules so that a tag or SSID typed into the base gets its own
  // explanation.
  if (c.find_first_of("/-") != std::string::npos) return Problem::base_has_separator;
  if (!is_valid_callsign(c)) return Problem::base_not_callsign;
  if (!fits_an_ax25_address(c)) return Problem::base_not_ax;
  // With the SSID in the FSQ name the suffix is never used, so a leftover bad one does not block
  // the identity.
  if (!identity.fsq_name_uses_ssid) {
    const std::string x = normalized_suffix(identity.suffix);
    if (x.find('-') != std::string::npos) return Problem::suffix_has_hyphen;
    for (char ch : x) {
      if (!is_ax_or_fsq_suffix_character(ch)) return Problem::suffix_invalid;
    }
  }
  const std::string f = identity.fsq_identity();
  // The base has at most six characters by now, so a suffix may have eight: 6 + 1 + 8 = 15.
  if (f.size() > 15) return Problem::identity_too_long;
  if (!is_valid_callsign(f)) return Problem::base_not_callsign;
  // Needs its own test, because ax_source() drops such an SSID and the name checked above looks
  // normal.
  if (identity.ssid > 15) return Problem::ssid_out_of_range;
  if (identity.fsq_name_uses_ssid && !is_fsq_wire_safe_station(f)) return Problem::base_not_callsign;
  return Problem::none;
}

std::string_view problem_code(Problem problem) {
  const auto index = static_cast<std::size_t>(problem);
  if (index >= kProblems.size()) return kProblems[1].code;
  return kProblems[index].code;
}

std::string_view describe_problem(Problem problem) {
  const auto index = static_cast<std::size_t>(problem);
  if (index >= kProblems.size()) return {};
  return kProblems[index].sentence;
}

}  // namespace tandrel::station_identity
