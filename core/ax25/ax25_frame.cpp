/*
 * Converts AX.25 UI frames between wire bytes and a view structure, and computes their check
 * sequence. Encoding and decoding share the same callsign and control checks, so both directions
 * accept the same address form. Address fields are walked seven bytes at a time, and the extension
 * bit of the last one ends the list. Decoding copies the addresses but leaves the information
 * field as a span into the caller's buffer, which must outlive the view. Validation is a full
 * decode whose result is thrown away.
 */
#include "core/ax25/ax25_frame.h"

#include <array>

namespace tandrel::link::ax25 {
namespace {

// Bits 5 and 6 of the SSID byte: written as ones, and a received field with either one clear is
// refused.
constexpr std::uint8_t kSsidReservedBits = 0x60;
constexpr std::uint8_t kSsidFlagBit = 0x80;
constexpr std::uint8_t kExtensionBit = 0x01;
constexpr std::uint8_t kControlPollBit = 0x10;

bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Six characters of letters/digits, then only spaces, at least one letter or digit.
bool valid_padded_callsign(const std::array<char, 6>& chars) {
  // A space closes the callsign, so "AB    " passes while "A B   " fails at the B. Six spaces fail
  // because no letter or digit was seen.
  bool seen_space = false;
  bool seen_alnum = false;
  for (char c : chars) {
    if (c == ' ') {
      seen_space = true;
    } else if (is_upper_alnum(c)) {
      if (seen_space) return false;
      seen_alnum = true;
    } else {
      return false;
    }
  }
  return seen_alnum;
}

// Masks the poll bit before comparing, so 0x03 and 0x13 both count as UI.
bool is_ui_control(std::uint8_t control) {
  return static_cast<std::uint8_t>(control & ~kControlPollBit) == kAx25ControlUi;
}

struct CommandBits {
  bool destination;
  bool source;
};

CommandBits bits_of(Ax25CommandResponse cr) {
  switch (cr) {
    case Ax25CommandResponse::response: return {false, true};
    case Ax25CommandResponse::legacy_both_clear: return {false, false};
    case Ax25CommandResponse::legacy_both_set: return {true, true};
    // A value outside the enumeration is sent as a command.
    case Ax25CommandResponse::command:
    default: return {true, false};
  }
}

Ax25CommandResponse command_response_of(bool destination_bit, bool source_bit) {
  if (destination_bit && !source_bit) return Ax25CommandResponse::command;
  if (!destination_bit && source_bit) return Ax25CommandResponse::response;
  // Both bits are equal from here on, so testing one of them tells the two legacy forms apart.
  if (!destination_bit) return Ax25CommandResponse::legacy_both_clear;
  return Ax25CommandResponse::legacy_both_set;
}

// Writes one 7-byte address field at `dest`; false when the address cannot go on the air.
bool write_address(const Ax25Address& address, bool flag, bool last, std::uint8_t* dest) {
  if (address.ssid > 15) return false;
  std::array<char, 6> chars{};
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char c = address.callsign[i];
    // A zero byte counts as padding, so a callsign filled only in its first characters is encoded
    // as if padded with spaces.
    chars[i] = c == '\0' ? ' ' : to_upper_ascii(c);
  }
  if (!valid_padded_callsign(chars)) return false;
  // Characters travel shifted left by one, which leaves bit 0 clear as the sign that more address
  // bytes follow. 'A' (0x41) becomes 0x82.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    dest[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(chars[i]) << 1);
  }
  // The SSID sits in bits 1 to 4. SSID 7 in the last field with the flag clear gives 0x60 | 0x0E |
  // 0x01 = 0x6F.
  std::uint8_t ssid_byte = static_cast<std::uint8_t>(kSsidReservedBits | (address.ssid << 1));
  if (flag) ssid_byte |= kSsidFlagBit;
  if (last) ssid_byte |= kExtensionBit;
  dest[6] = ssid_byte;
  return true;
}

// Reads one 7-byte address field; `flag` is bit 7 and `last` the extension bit.
bool read_address(const std::uint8_t* field, Ax25Address& address, bool& flag, bool& last) {
  const std::uint8_t ssid_byte = field[6];
  if ((ssid_byte & kSsidReservedBits) != kSsidReservedBits) return false;
  std::array<char, 6> chars{};
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // A set low bit here would end the address list inside a callsign, so the field is refused.
    if (field[i] & 0x01) return false;
    chars[i] = static_cast<char>(field[i] >> 1);
  }
  if (!valid_padded_callsign(chars)) return false;
  address.callsign = chars;
  address.ssid = static_cast<std::uint8_t>((ssid_byte >> 1) & 0x0F);
  flag = (ssid_byte & kSsidFlagBit) != 0;
  // Holds the raw bit 7 for any address; decode_ui_frame clears it again for destination and
  // source, where that bit means command or response.
  address.repeated = flag;
  last = (ssid_byte & kExtensionBit) != 0;
  return true;
}

}  // namespace

// Builds the result in a local and assigns it last, which is what keeps `out` unchanged on
// refusal. "n0call-7" gives N0CALL with SSID 7; "N0CALL-", "N0CALL-16" and a second hyphen are
// refused.
bool Ax25Address::parse(std::string_view text, Ax25Address& out) {
  if (text.empty()) return false;
  std::string_view call = text;
  std::string_view ssid_text;
  const std::size_t hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    if (text.find('-', hyphen + 1) != std::string_view::npos) return false;
    call = text.substr(0, hyphen);
    ssid_text = text.substr(hyphen + 1);
    if (ssid_text.empty() || ssid_text.size() > 2) return false;
  }
  if (call.empty() || call.size() > 6) return false;
  Ax25Address parsed;
  for (std::size_t i = 0; i < call.size(); ++i) {
    const char c = to_upper_ascii(call[i]);
    if (!is_upper_alnum(c)) return false;
    parsed.callsign[i] = c;
  }
  // Without a hyphen the text is empty and the SSID stays 0. At most two digits get here, so the
  // sum cannot pass 99 before the range check.
  unsigned ssid = 0;
  for (char c : ssid_text) {
    if (c < '0' || c > '9') return false;
    ssid = ssid * 10 + static_cast<unsigned>(c - '0');
  }
  if (ssid > 15) return false;
  parsed.ssid = static_cast<std::uint8_t>(ssid);
  out = parsed;
  return true;
}

bool encode_ui_frame(const Ax25UiFrameView& frame, PacketBuffer& out) {
  // Cleared first and set only after the last byte, so a refusal midway leaves length 0 even
  // though some address bytes have already been overwritten.
  out.length = 0;
  const std::size_t digis = frame.digipeater_count;
  if (digis > kAx25MaxDigipeaters || frame.info.size() > kAx25MaxInfoBytes || !is_ui_control(frame.control)) {
    return false;
  }
  // Repeated flags must form a leading run: a digipeater cannot have repeated
  // a frame that an earlier one has not.
  bool run_open = true;
  for (std::size_t i = 0; i < digis; ++i) {
    if (frame.digipeaters[i].repeated) {
      if (!run_open) return false;
    } else {
      run_open = false;
    }
  }
  const CommandBits bits = bits_of(frame.command_response);
  std::uint8_t* p = out.bytes.data();
  if (!write_address(frame.destination, bits.destination, false, p)) return false;
  p += kAx25AddressFieldBytes;
  // With no digipeaters the source is the last address and carries the extension bit; otherwise
  // the last digipeater does.
  if (!write_address(frame.source, bits.source, digis == 0, p)) return false;
  p += kAx25AddressFieldBytes;
  for (std::size_t i = 0; i < digis; ++i) {
    const Ax25Address& digi = frame.digipeaters[i];
    if (!write_address(digi, digi.repeated, i + 1 == digis, p)) return false;
    p += kAx25AddressFieldBytes;
  }
  *p++ = frame.control;
  *p++ = frame.pid;
  for (std::uint8_t b : frame.info) *p++ = b;
  out.length = static_cast<std::uint16_t>(p - out.bytes.data());
  return true;
}

bool decode_ui_frame(std::span<const std::uint8_t> bytes, Ax25UiFrameView& out) {
  out = Ax25UiFrameView{};
  if (bytes.size() < kAx25MinFrameBytes || bytes.size() > kAx25MaxFrameBytes) return false;
  std::size_t pos = 0;
  std::size_t fields = 0;
  bool destination_bit = false;
  bool source_bit = false;
  for (;;) {
    // Checked before each read, since a list without an extension bit could otherwise run past the
    // input.
    if (pos + kAx25AddressFieldBytes > bytes.size()) return false;
    Ax25Address address;
    bool flag = false;
    bool last = false;
    if (!read_address(bytes.data() + pos, address, flag, last)) return false;
    pos += kAx25AddressFieldBytes;
    if (fields == 0) {
      out.destination = address;
      destination_bit = flag;
    } else if (fields == 1) {
      out.source = address;
      source_bit = flag;
    } else {
      out.digipeaters[fields - 2] = address;
    }
    ++fields;
    if (last) {
      // A list that ends at the destination has no source. This also keeps `fields - 2` below from
      // wrapping.
      if (fields == 1) return false;
      break;
    }
    // The tenth address must be the last. Stopping here keeps the digipeater index at 7 or less.
    if (fields == 2 + kAx25MaxDigipeaters) return false;
  }
  if (bytes.size() - pos < 2) return false;
  out.command_response = command_response_of(destination_bit, source_bit);
  out.destination.repeated = false;
  out.source.repeated = false;
  out.digipeater_count = static_cast<std::uint8_t>(fields - 2);
  out.control = bytes[pos];
  out.pid = bytes[pos + 1];
  if (!is_ui_control(out.control)) return false;
  out.info = bytes.subspan(pos + 2);
  // The total length check is not enough: a 328-byte frame with only two addresses has 312
  // information bytes and is refused here.
  return out.info.size() <= kAx25MaxInfoBytes;
}

bool validate_ui_frame_body(std::span<const std::uint8_t> bytes) {
  Ax25UiFrameView scratch;
  return decode_ui_frame(bytes, scratch);
}

namespace {

// The reflected CRC-16 (polynomial 0x8408) of each octet value: one lookup
// per octet instead of eight shifts. Receivers check the sequence of every
// capture that could be a frame, thousands a second in noise.
constexpr std::array<std::uint16_t, 256> kFcsTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t v = 0; v < table.size(); ++v) {
    auto crc = static_cast<std::uint16_t>(v);
    for (int k = 0; k < 8; ++k) {
      crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408u) : static_cast<std::uint16_t>(crc >> 1);
    }
    table[v] = crc;
  }
  return table;
}();

}  // namespace

// Starts from all ones and inverts at the end, as X.25 requires. The text "123456789" gives
// 0x906E, and an empty span gives 0.
std::uint16_t ax25_fcs(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kFcsTable[(crc ^ b) & 0xFFu]);
  return static_cast<std::uint16_t>(~crc);
}

}  // namespace tandrel::link::ax25
