/*
 * Sorts station names into classes, tests whether they can be sent as FSQ addresses, and derives
 * checksums and base callsigns from them. The classifying and FSQ checks first pass their text
 * through normalize_callsign, so case and surrounding blanks don't matter to them. The checks
 * build on each other: the FSQ station test narrows what classify_callsign admits, and the
 * destination test falls back to the station test. The checksum and the frame prefix scan work on
 * the text exactly as passed.
 */
#include "core/station/callsign.h"

#include <array>
#include <vector>

#include "core/station/group_name.h"

namespace tandrel {
namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Shape of a base callsign on the lower-cased text: [alnum]? [a-z/]+ [0-9]+ [a-z/] [a-z0-9/]*
bool base_shape_from(std::string_view s, std::size_t i) {
  const auto letter_or_slash = [](char c) { return is_lower(c) || c == '/'; };
  std::size_t start = i;
  while (i < s.size() && letter_or_slash(s[i])) ++i;
  // Each run needs at least one character. Letters and digits never overlap, so taking the longest
  // run can't swallow a character that the next part needs.
  if (i == start) return false;
  start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == start) return false;
  if (i >= s.size() || !letter_or_slash(s[i])) return false;
  ++i;
  for (; i < s.size(); ++i) {
    if (!is_lower(s[i]) && !is_digit(s[i]) && s[i] != '/') return false;
  }
  return true;
}

bool base_matches(std::string_view base) {
  if (base.empty()) return false;
  // The optional leading character is tried as present first, then as absent, because the scan
  // itself never backs up. "2e0abc" matches from index 1 (e, 0, a, bc); "n0call" fails there on
  // the 0 and matches from index 0.
  if (base.size() > 1 && (is_lower(base[0]) || is_digit(base[0])) && base_shape_from(base, 1)) {
    return true;
  }
  return base_shape_from(base, 0);
}

constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    // Bits shifted above bit 7 stay in the wider integer without harm: only bit 7 is tested, and
    // the mask below drops the rest. Entry 1 reaches 0x80 after seven shifts, then 0x107, and is
    // stored as 0x07.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) : (crc << 1);
    table[i] = static_cast<std::uint8_t>(crc & 0xFF);
  }
  return table;
}
constexpr auto kCrc8Table = make_crc8_table();

}  // namespace

std::string normalize_callsign(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_c_space(text[begin])) ++begin;
  while (end > begin && is_c_space(text[end - 1])) --end;
  return lowered(text.substr(begin, end - begin));
}

// The order of the tests matters. Group names are settled before the length limits apply, and
// `accepted` lets a name skip the shape test but not the 3 to 20 character range. `accepted` is
// compared as given, so it has to be in normalized form to match.
CallsignClass classify_callsign(std::string_view text, std::string_view accepted) {
  const std::string s = normalize_callsign(text);
  if (is_canonical_group_name(s)) return CallsignClass::group;
  if (s.size() < 3 || s.size() > 20) return CallsignClass::invalid;
  if (s == "allcall") return CallsignClass::allcall;
  if (s == "cqcqcq") return CallsignClass::cqcqcq;
  if (!accepted.empty() && s == accepted) return CallsignClass::accepted;
  for (char c : s) {
    if (!is_lower(c) && !is_digit(c) && c != '/' && c != '-') return CallsignClass::invalid;
  }
  const std::size_t hyphen = s.find('-');
  const std::string_view view(s);
  // Without a hyphen the position is npos, and substr then takes the whole text as the base.
  if (!base_matches(view.substr(0, hyphen))) return CallsignClass::invalid;
  if (hyphen != std::string::npos) {
    // The suffix may hold several hyphenated pieces but no empty one: "n0call-a-b" passes,
    // "n0call-" and "n0call--7" don't.
    if (s.back() == '-') return CallsignClass::invalid;
    if (s.find("--", hyphen) != std::string::npos) return CallsignClass::invalid;
  }
  return CallsignClass::station;
}

bool is_valid_callsign(std::string_view text) {
  return classify_callsign(text, {}) != CallsignClass::invalid;
}

bool is_fsq_ssid_station(std::string_view text) {
  const std::string s = normalize_callsign(text);
  const std::size_t hyphen = s.find('-');
  if (hyphen == std::string::npos) return false;
  const std::string_view base = std::string_view(s).substr(0, hyphen);
  const std::string_view ssid = std::string_view(s).substr(hyphen + 1);
  if (base.size() < 3 || base.size() > 6) return false;
  bool letter = false;
  bool digit = false;
  for (char c : base) {
    if (!is_alnum(c)) return false;
    letter = letter || is_alpha(c);
    digit = digit || is_digit(c);
  }
  if (!letter || !digit) return false;
  // The suffix must be 1 to 15 with no leading zero: "7" and "15" pass, "0", "07" and "16" fail. A
  // second hyphen in the name ends up in the suffix and fails here too.
  if (ssid.size() == 1) return ssid[0] >= '1' && ssid[0] <= '9';
  if (ssid.size() == 2) return ssid[0] == '1' && ssid[1] >= '0' && ssid[1] <= '5';
  return false;
}

bool is_fsq_wire_safe_station(std::string_view text) {
  const std::string s = normalize_callsign(text);
  // The classifier counts both of these as valid, so they have to be turned away before it is
  // asked.
  if (s == "allcall" || s == "cqcqcq") return false;
  if (s.size() < 3 || s.size() > 15) return false;
  if (classify_callsign(s, {}) == CallsignClass::invalid) return false;
  // A hyphen gets through only in the numbered form. "n0call-a" is a valid callsign, yet the loop
  // below refuses it for its hyphen.
  if (is_fsq_ssid_station(s)) return true;
  for (char c : s) {
    if (!is_alnum(c) && c != '/') return false;
  }
  return true;
}

bool is_fsq_wire_safe_destination(std::string_view text) {
  const std::string s = normalize_callsign(text);
  if (is_canonical_group_name(s)) return fsq_group_destination(s).has_value();
  if (s.size() >= 2 && s.size() <= 31) {
    if (s.front() == '@') {
      for (std::size_t i = 1; i < s.size(); ++i) {
        if (!is_alnum(s[i]) && s[i] != '/') return false;
      }
      return true;
    }
    if (s == "allcall" || s == "cqcqcq") return true;
  }
  return is_fsq_wire_safe_station(s);
}

// Returns how many leading characters of a frame's text name its destination. "n0call-7 hello"
// gives 8, since a trigger follows a valid suffix; "n0call-7x" and "n0call-16 hi" give 6, leaving
// the hyphen to the rest of the text.
std::size_t fsq_leading_destination_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (is_alnum(text[i]) || text[i] == '/')) ++i;
  if (i == text.size()) return i;
  if (i == 0 || text[i] != '-') return i;
  std::size_t b = i + 1;
  if (b < text.size() && is_digit(text[b])) {
    ++b;
    if (b < text.size() && is_digit(text[b])) ++b;
  }
  if (b < text.size() && kFsqTriggerSet.find(text[b]) == std::string_view::npos) return i;
  return is_fsq_ssid_station(text.substr(0, b)) ? b : i;
}

std::uint8_t callsign_crc8(std::string_view text) {
  std::uint8_t crc = 0;
  // The cast keeps bytes above 0x7F from becoming negative where char is signed, which would put
  // the index outside the table. Upper and lower case give different sums.
  for (char c : text) crc = kCrc8Table[crc ^ static_cast<unsigned char>(c)];
  return crc;
}

std::string callsign_crc8_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::uint8_t crc = callsign_crc8(text);
  return {kHex[crc >> 4], kHex[crc & 0x0F]};
}

std::string_view version_string() { return "1.1.0"; }

std::string keldrin_software_name() { return "Keldrin " + std::string(version_string()); }

namespace transport {

// Splits at slashes, cuts each part at its first hyphen, then picks the longest part with a digit
// somewhere between letters, or failing that the longest part. In "EA8/N0CALL/P", "ea8" ends in
// its digit and doesn't qualify, so "n0call" wins. An empty name yields one empty part and so an
// empty result.
std::string callsign_base(std::string_view name) {
  const std::string lower = lowered(name);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The parts are views into `lower`, so it must stay alive and unchanged until the result is
  // copied out.
  const std::string_view all(lower);
  while (true) {
    const std::size_t slash = all.find('/', start);
    std::string_view part = all.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::size_t hyphen = part.find('-');
    if (hyphen != std::string_view::npos) part = part.substr(0, hyphen);
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const auto callsign_shaped = [](std::string_view p) {
    if (p.size() < 3) return false;
    for (std::size_t i = 1; i + 1 < p.size(); ++i) {
      if (!is_digit(p[i])) continue;
      bool before = false;
      bool after = false;
      for (std::size_t j = 0; j < i; ++j) before = before || is_alpha(p[j]);
      for (std::size_t j = i + 1; j < p.size(); ++j) after = after || is_alpha(p[j]);
      if (before && after) return true;
    }
    return false;
  };
  const std::string_view* best_shaped = nullptr;
  const std::string_view* longest = nullptr;
  for (const auto& p : parts) {
    // The strict comparison keeps the earlier of two equally long parts. Pointers into `parts`
    // hold because nothing is added to it any more.
    if (callsign_shaped(p) && (best_shaped == nullptr || p.size() > best_shaped->size())) best_shaped = &p;
    if (longest == nullptr || p.size() > longest->size()) longest = &p;
  }
  const std::string_view* chosen = best_shaped != nullptr ? best_shaped : longest;
  return chosen != nullptr ? std::string(*chosen) : std::string();
}

}  // namespace transport
}  // namespace tandrel
