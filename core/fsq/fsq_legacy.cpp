/*
 * Builds FSQ frames as text, computes the checksums they carry and decides which names may stand
 * in them. The writers check sender, destination, trigger and payload first and return an empty
 * string when one fails, so a caller must test the result before sending it. Both message checks
 * run over the same joined form of source, destination, trigger and payload, and the letter
 * encoders have decoders that accept just what they can produce. Nothing here keeps state between
 * calls.
 */
#include "core/fsq/fsq_legacy.h"

#include <array>

#include "core/station/callsign.h"

namespace tandrel::transport::fsq_legacy {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes outside 'A' to 'Z' come back unchanged, so folding does not depend on the locale and
// leaves bytes above 0x7F alone.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

// Source, 0, destination, 0, trigger, 0, payload: what both message checks cover.
std::string logical_message(std::string_view source, std::string_view destination, char trigger,
                            std::span<const std::uint8_t> payload) {
  std::string m;
  // The 4 is the trigger plus the three zero bytes.
  m.reserve(source.size() + destination.size() + payload.size() + 4);
  m.append(source);
  // The zero keeps the field edges in the checksum: "ab" to "c" and "a" to "bc" would otherwise
  // give the same bytes.
  m.push_back('\0');
  m.append(destination);
  m.push_back('\0');
  m.push_back(trigger);
  m.push_back('\0');
  m.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return m;
}

// Accepts 1 to 15 ASCII letters, digits, '-' and '/'. Punctuation alone fails either way; "relay"
// passes with the flag false and fails with it true.
bool callsign_chars(std::string_view text, bool need_letter_and_digit) {
  if (text.empty() || text.size() > 15) return false;
  bool letter = false;
  bool digit = false;
  for (char c : text) {
    if (is_letter(c)) {
      letter = true;
    } else if (is_digit(c)) {
      digit = true;
    } else if (c != '-' && c != '/') {
      return false;
    }
  }
  return need_letter_and_digit ? (letter && digit) : (letter || digit);
}

}  // namespace

std::string ascii_lower(std::string_view text) { return lower_copy(text); }

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool is_trigger(char c) { return kTriggers.find(c) != std::string_view::npos; }

std::uint8_t source_crc8(std::string_view source) { return tandrel::callsign_crc8(source); }

std::uint8_t payload_crc8(std::string_view source, std::string_view destination, char trigger,
                          std::span<const std::uint8_t> payload) {
  return tandrel::callsign_crc8(logical_message(source, destination, trigger, payload));
}

// Two base-26 digits, high one first: 200 is 7 * 26 + 18, so "hs"; the highest value, 255, gives
// "jv".
std::string encode_payload_crc(std::uint8_t value) {
  return {static_cast<char>('a' + value / 26), static_cast<char>('a' + value % 26)};
}

bool decode_payload_crc(std::string_view text, std::uint8_t& out) {
  if (text.size() != 2) return false;
  for (char c : text) {
    if (c < 'a' || c > 'z') return false;
  }
  const int v = 26 * (text[0] - 'a') + (text[1] - 'a');
  // Two letters reach 675, so "jw" (256) and above are refused, and out stays untouched.
  if (v > 255) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Works from the top bit down, starting at 0xFFFF with no final inversion; empty input therefore
// returns 0xFFFF.
std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::uint16_t logical_message_crc16(std::string_view source, std::string_view destination, char trigger,
                                    std::span<const std::uint8_t> payload) {
  // The joined string is a temporary that lives until the end of this statement, so the span over
  // it stays valid for the whole calculation.
  return crc16_ccitt_false(as_bytes(logical_message(source, destination, trigger, payload)));
}

// Four base-26 digits, highest first; 65535 becomes "dsyp".
std::string encode_logical_crc16(std::uint16_t value) {
  return {static_cast<char>('a' + (value / 17576) % 26), static_cast<char>('a' + (value / 676) % 26),
          static_cast<char>('a' + (value / 26) % 26), static_cast<char>('a' + value % 26)};
}

bool decode_logical_crc16(std::string_view text, std::uint16_t& out) {
  if (text.size() != 4) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < 'a' || c > 'z') return false;
    v = v * 26 + static_cast<std::uint32_t>(c - 'a');
  }
  // Four letters reach 456975, which is why the sum is kept in 32 bits and checked before
  // narrowing; "dsyq" (65536) fails.
  if (v > 0xFFFF) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// The looser test, which the frame writers use for senders: letters alone or digits alone will do.
bool is_valid_callsign(std::string_view text) { return callsign_chars(text, false); }

bool is_valid_station_callsign(std::string_view text) { return callsign_chars(text, true); }

// The part before an SSID dash: 3 to 6 characters, letters and digits mixed, with no '-' or '/'.
bool is_fsq_ssid_base(std::string_view text) {
  if (text.size() < 3 || text.size() > 6) return false;
  bool letter = false;
  bool digit = false;
  for (char c : text) {
    if (is_letter(c)) {
      letter = true;
    } else if (is_digit(c)) {
      digit = true;
    } else {
      return false;
    }
  }
  return letter && digit;
}

// Takes "1" to "15" without a leading zero, so "0", "05" and "16" fail.
bool is_canonical_fsq_ssid(std::string_view text) {
  if (text.size() == 1) return text[0] >= '1' && text[0] <= '9';
  return text.size() == 2 && text[0] == '1' && text[1] >= '0' && text[1] <= '5';
}

bool is_fsq_ssid_station(std::string_view text) {
  // Splitting at the first dash is enough: a second dash lands in the SSID part, which takes
  // digits alone.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  return is_fsq_ssid_base(text.substr(0, dash)) && is_canonical_fsq_ssid(text.substr(dash + 1));
}

bool is_valid_group_destination(std::string_view text) {
  // The length counts the '@', which leaves 1 to 30 characters for the name.
  if (text.size() < 2 || text.size() > 31 || text[0] != '@') return false;
  for (char c : text.substr(1)) {
    if (!is_letter(c) && !is_digit(c) && c != '/') return false;
  }
  return true;
}

bool is_subscribed_group(std::string_view text, const std::vector<std::string>& groups) {
  if (!is_valid_group_destination(text)) return false;
  for (const auto& g : groups) {
    // The whole text is compared, '@' included, so a list entry without its '@' cannot match.
    if (ascii_equal_folded(text, g)) return true;
  }
  return false;
}

bool is_reserved_broadcast_destination(std::string_view text) {
  const std::string lower = lower_copy(text);
  return lower == "allcall" || lower == "cqcqcq";
}

bool is_valid_directed_destination(std::string_view text) {
  // A plain word without a digit fails the station test, so "allcall" gets through by the
  // broadcast test alone.
  return is_valid_station_callsign(text) || is_valid_group_destination(text) ||
         is_reserved_broadcast_destination(text);
}

bool is_valid_destination(std::string_view text) { return is_valid_directed_destination(text); }

std::uint16_t message_type_for_trigger(char trigger) {
  // Built at compile time with one slot per printable character, 0x20 to 0x7E; 7 is the type of
  // those that no set() call names.
  static constexpr std::array<std::uint16_t, 95> kTable = [] {
    std::array<std::uint16_t, 95> t{};
    for (auto& v : t) v = 7;
    auto set = [&t](std::string_view chars, std::uint16_t type) {
      for (char c : chars) t[static_cast<std::size_t>(c - 0x20)] = type;
    };
    set(" ", 1);
    set("!$&*?@^~", 2);
    set("#+-", 4);
    set("%=", 5);
    set(";[", 6);
    set("{", 8);
    return t;
  }();
  // Where char is signed, bytes above 0x7F are negative; the cast makes them large values that the
  // range test catches before indexing.
  const auto u = static_cast<unsigned char>(trigger);
  if (u < 0x20 || u > 0x7E) return 7;
  return kTable[u - 0x20];
}

std::string serialize_directed(std::string_view source, std::string_view destination, char trigger,
                               std::span<const std::uint8_t> payload, LogicalCrcTransmitMode mode) {
  if (!is_valid_callsign(source)) return {};
  // Text without a destination needs a space trigger and some payload, and it gets no CRC suffix
  // in either mode.
  const bool undirected = destination.empty() && !payload.empty() && trigger == ' ';
  if (!undirected && !is_valid_directed_destination(destination)) return {};
  if (!is_trigger(trigger)) return {};
  const bool suffix = !undirected && mode == LogicalCrcTransmitMode::crc16;
  // The suffix is '.' plus four letters, and those 5 bytes count against the payload limit.
  if (payload.size() + (suffix ? 5 : 0) > kMaxPayloadBytes) return {};
  for (std::uint8_t b : payload) {
    // Line feed is the one control byte let through. Refusing backspace means a payload cannot
    // contain the end mark.
    if ((b < 0x20 && b != 0x0A) || b == 0x7F) return {};
  }
  std::string frame;
  // 11 is opening 2, colon 1, checksum 2, trigger 1 and end mark 5.
  frame.reserve(source.size() + destination.size() + payload.size() + 11 + (suffix ? 5 : 0));
  frame.append(kFrameOpening);
  frame.append(source);
  frame.push_back(':');
  frame.append(tandrel::callsign_crc8_hex(source));
  frame.append(destination);
  frame.push_back(trigger);
  frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (suffix) {
    frame.push_back('.');
    frame.append(encode_logical_crc16(logical_message_crc16(source, destination, trigger, payload)));
  }
  frame.append(kFrameEnd);
  return frame;
}

std::string serialize_directed(std::string_view source, std::string_view destination, char trigger,
                               std::span<const std::uint8_t> payload, bool logical_crc) {
  return serialize_directed(source, destination, trigger, payload,
                            logical_crc ? LogicalCrcTransmitMode::crc16 : LogicalCrcTransmitMode::none);
}

// Moves the real trigger into the payload: '?' with "hi" goes out as "=?hi". The payload grows by
// one byte, and a CRC covers '=' as the trigger.
std::string serialize_directed_local_only(std::string_view source, std::string_view destination, char trigger,
                                          std::span<const std::uint8_t> payload, LogicalCrcTransmitMode mode) {
  if (trigger == '=' || !is_trigger(trigger)) return {};
  std::vector<std::uint8_t> lengthened;
  lengthened.reserve(payload.size() + 1);
  lengthened.push_back(static_cast<std::uint8_t>(trigger));
  lengthened.insert(lengthened.end(), payload.begin(), payload.end());
  return serialize_directed(source, destination, '=', lengthened, mode);
}

// Sender and checksum alone, with the end mark straight after; the parser knows a sounding frame
// by that empty rest.
std::string serialize_sounding(std::string_view source) {
  if (!is_valid_callsign(source)) return {};
  std::string frame;
  frame.reserve(source.size() + 10);
  frame.append(kFrameOpening);
  frame.append(source);
  frame.push_back(':');
  frame.append(tandrel::callsign_crc8_hex(source));
  frame.append(kFrameEnd);
  return frame;
}

}  // namespace tandrel::transport::fsq_legacy
