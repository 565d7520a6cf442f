/*
 * Turns a station's abilities into a short token of letter and number fields, appends it to the
 * software text, and reads it back out of text heard from a peer. Reading goes word by word, and
 * the first word that passes as a token fills the result; a record tag in the last word is looked
 * up only when that token carries a slot plan size. The negotiation helpers reduce two stations'
 * values to one both can use. A separate '|'-delimited payload carries what was learned, and its
 * parser rejects the whole payload when a known field is malformed. There is no shared state.
 */
#include "core/services/capability_token.h"

#include <algorithm>
#include <array>

namespace tandrel {
namespace {

bool token_is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool token_is_digit(char c) { return c >= '0' && c <= '9'; }
char token_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded, so the word must be passed in lower case.
bool contains_folded(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < word.size() && match; ++j) match = token_fold(text[i + j]) == word[j];
    if (match) return true;
  }
  return false;
}

// Reads one word as a token into `out`; false leaves `out` untouched.
bool read_token_word(std::string_view word, StationCapabilities& out) {
  // Work goes on in a copy seeded from the caller's values, so fields the word lacks keep their
  // value and a late failure changes nothing.
  StationCapabilities values = out;
  // Set by m, w, k, r or l. A word such as "C5" has a valid shape but is no token on its own.
  bool counts = false;
  std::size_t pos = 0;
  int fields = 0;
  while (pos < word.size()) {
    if (++fields > 8) return false;
    const char letter = word[pos++];
    if (!token_is_alnum(letter) || token_is_digit(letter)) return false;
    unsigned n = 0;
    int digits = 0;
    while (pos < word.size() && token_is_digit(word[pos])) {
      // Refusing a fourth digit keeps n at 999 or less, so it cannot overflow.
      if (++digits > 3) return false;
      n = n * 10 + static_cast<unsigned>(word[pos++] - '0');
    }
    // A letter without a number ends the attempt, which is how ordinary words drop out: "radio"
    // fails at its first letter.
    if (digits == 0) return false;
    // The one-byte fields saturate instead of wrapping: 300 is stored as 255, not 44.
    const auto capped = static_cast<std::uint8_t>(std::min(n, 255u));
    // Either letter case is accepted, and a repeated letter overwrites the earlier value. Unknown
    // letters are skipped with their number, so "M16Z3" still reads as a slot plan size of 16.
    switch (token_fold(letter)) {
      case 'm': values.slot_plan_size = capped; counts = true; break;
      case 'w': values.wide_lanes = capped; counts = true; break;
      case 'k': values.fast_multiplier = capped == 0 ? 1 : capped; counts = true; break;
      case 'r': values.receipts = n != 0; counts = true; break;
      case 'l': values.shares_files = n != 0; counts = true; break;
      case 'c': values.record_counter = n >= 1 && n <= 999 ? static_cast<std::uint16_t>(n) : 0; break;
      default: break;
    }
  }
  if (!counts) return false;
  out = values;
  return true;
}

constexpr std::string_view kHex = "0123456789abcdef";

// Upper-case digits give -1; the payload writer emits lower case only.
int token_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Builds the fields in a fixed order and leaves out those at their default. Sizes 300, 5 and 1
// with receipts, no shared files and counter 7 give "M255W5R1C7". A counter outside 1 to 999 is
// omitted, because the reader takes at most three digits.
std::string format_capability_token(std::uint64_t slot_plan_size, std::uint8_t wide_lanes,
                                    std::uint8_t fast_multiplier, bool receipts, bool shares_files,
                                    std::uint16_t record_counter) {
  if (slot_plan_size == 0) return {};
  std::string token = "M";
  token += std::to_string(std::min<std::uint64_t>(slot_plan_size, 255));
  if (wide_lanes != 0) token.append("W").append(std::to_string(wide_lanes));
  if (fast_multiplier > 1) token.append("K").append(std::to_string(fast_multiplier));
  if (receipts) token += "R1";
  if (shares_files) token += "L1";
  if (record_counter >= 1 && record_counter <= 999) token.append("C").append(std::to_string(record_counter));
  return token;
}

// Without a token the software text comes back unchanged, and without software the token stands
// alone, so no stray blank is added at either end.
std::string software_string_with_capabilities(std::string_view software, std::uint64_t slot_plan_size,
                                              std::uint8_t wide_lanes, std::uint8_t fast_multiplier,
                                              bool receipts, bool shares_files, std::uint16_t record_counter) {
  const std::string token =
      format_capability_token(slot_plan_size, wide_lanes, fast_multiplier, receipts, shares_files, record_counter);
  if (token.empty()) return std::string(software);
  if (software.empty()) return token;
  return std::string(software) + " " + token;
}

// Scans until the first token; later words cannot override it. The software names are matched
// anywhere in the text, independently of the token.
StationCapabilities parse_capabilities(std::string_view text) {
  StationCapabilities result;
  result.known_software = contains_folded(text, "keldrin") || contains_folded(text, "tandrel");
  std::size_t pos = 0;
  while (pos < text.size() && !result.has_token) {
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= 0x20) ++pos;
    // The casts to unsigned char around this line make bytes above 0x7F part of a word rather than
    // separators.
    const std::size_t start = pos;
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) > 0x20) ++pos;
    // Punctuation around the word is trimmed next, so "(M16)," is read as "M16".
    std::string_view word = text.substr(start, pos - start);
    while (!word.empty() && !token_is_alnum(word.front())) word.remove_prefix(1);
    while (!word.empty() && !token_is_alnum(word.back())) word.remove_suffix(1);
    if (word.empty()) continue;
    if (read_token_word(word, result)) result.has_token = true;
  }
  // A token without a slot plan size, such as "R1", keeps its other fields but gives neither a
  // counter nor a record.
  if (result.has_token && result.slot_plan_size == 0) result.record_counter = 0;
  if (result.has_token && result.slot_plan_size != 0) result.record = find_capability_record_tag(text);
  return result;
}

// A trailing record tag is removed first, since it would otherwise be the last word.
bool ends_with_capability_token(std::string_view text) {
  std::string_view rest = strip_capability_record_tag(text);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  std::size_t start = rest.size();
  while (start > 0 && !blank(rest[start - 1])) --start;
  const std::string_view word = rest.substr(start);
  // parse_capabilities trims punctuation, so a word like "(M16)" has to be turned down here.
  if (word.empty() || !std::all_of(word.begin(), word.end(), token_is_alnum)) return false;
  // Only the last word is parsed; a token earlier in the text would otherwise give true.
  const StationCapabilities read = parse_capabilities(word);
  return read.has_token && read.slot_plan_size != 0;
}

// Gives the largest odd count both sides support, or 0 below 3: own 6 and peer 9 give 5, own 2
// gives 0.
std::uint8_t negotiated_wide_lanes(std::uint8_t own, std::uint8_t peer) {
  const std::uint8_t m = std::min(own, peer);
  if (m < 3) return 0;
  return m % 2 == 1 ? m : static_cast<std::uint8_t>(m - 1);
}

// A zero from either side counts as 1, so the result can serve as a factor.
std::uint8_t negotiated_fast_multiplier(std::uint8_t own, std::uint8_t peer) {
  const std::uint8_t m = std::min(own, peer);
  return m == 0 ? 1 : m;
}

// Writes the most detailed knowledge available: a full record with its source, else the counter,
// else the shared-files flag. The counter form leaves shared_files out, so the parser reports it
// as unset rather than false.
std::string capability_observed_payload(std::string_view software, const StationCapabilities& capabilities,
                                        CapabilityRecordSource source) {
  std::string payload(software);
  if (capabilities.record) {
    payload += "|shared_files=";
    payload += (capabilities.record->capabilities & kCapabilitySharesFiles) != 0 ? "1" : "0";
    payload += "|record=";
    // Each byte becomes two hex digits, high half first: 0x2F gives "2f".
    for (auto b : encode_capability_record(*capabilities.record)) {
      payload += kHex[b >> 4];
      payload += kHex[b & 0x0F];
    }
    payload += "|source=";
    payload += capability_record_source_name(source);
  } else if (capabilities.record_counter != 0) {
    payload += "|counter=" + std::to_string(capabilities.record_counter);
  } else {
    payload += capabilities.shares_files ? "|shared_files=1" : "|shared_files=0";
  }
  return payload;
}

std::optional<ObservedCapability> parse_capability_observed_payload(std::string_view payload) {
  ObservedCapability out;
  std::size_t bar = payload.find('|');
  // Without a '|' the bar is npos, so the whole payload is the software and the loop is skipped.
  out.software = std::string(payload.substr(0, bar));
  if (out.software.empty()) return std::nullopt;
  while (bar != std::string_view::npos) {
    const std::size_t start = bar + 1;
    bar = payload.find('|', start);
    const std::string_view piece =
        payload.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // Pieces shorter than the shortest keys, and those with an unknown key, are ignored instead of
    // failing the payload.
    if (piece.size() < 7) continue;
    if (starts_with(piece, "shared_files=")) {
      out.shared_files = piece.substr(13) == "1";
    } else if (starts_with(piece, "counter=")) {
      const std::string_view digits = piece.substr(8);
      // Five digits at most keep the value under 100000, so the range check below sees it before
      // any narrowing.
      if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), token_is_digit))
        return std::nullopt;
      unsigned value = 0;
      for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
      if (value < 1 || value > 65535) return std::nullopt;
      out.counter = static_cast<std::uint16_t>(value);
    } else if (starts_with(piece, "record=")) {
      const std::string_view hex = piece.substr(7);
      if (hex.size() != 12) return std::nullopt;
      std::array<std::uint8_t, 6> bytes{};
      for (std::size_t i = 0; i < 6; ++i) {
        const int hi = token_hex_value(hex[2 * i]);
        const int lo = token_hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
      }
      // Twelve good hex digits are not enough; the decoded bytes must also form a valid record.
      out.record = decode_capability_record(bytes);
      if (!out.record) return std::nullopt;
    } else if (starts_with(piece, "source=")) {
      out.source = capability_record_source_from_name(piece.substr(7));
      if (!out.source) return std::nullopt;
    }
  }
  return out;
}

}  // namespace tandrel
