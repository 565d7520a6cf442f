/*
 * Turns a binary packet into a printable information field and back: the encoder writes the three
 * prefix bytes and then four base64url characters for each three packet bytes, and the decoder
 * undoes exactly that. Both set out.length to 0 first and give it its real value only at the end,
 * so after a false return the buffer reads as empty even if some bytes were already written.
 */
#include "core/ax25/aprs_wrapper.h"

#include <array>

namespace tandrel::link::ax25 {
namespace {

constexpr std::array<std::uint8_t, 3> kPrefix = {'{', '{', 'Z'};
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kMaxInfoBytes = 256;

// Value 0..63 of a base64url character, or -1.
int value_of(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool encode_aprs_user_defined(std::span<const std::uint8_t> packet, PacketBuffer& out) {
  out.length = 0;
  // 189 bytes become 63 groups of four characters, 255 bytes with the prefix; a 190th byte would
  // need two more characters and reach 257, over the 256-byte field.
  if (packet.size() > kAprsMaxPacketBytes) return false;
  std::uint8_t* p = out.bytes.data();
  for (std::uint8_t b : kPrefix) *p++ = b;
  std::size_t i = 0;
  for (; i + 3 <= packet.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{packet[i]} << 16) | (std::uint32_t{packet[i + 1]} << 8) | packet[i + 2];
    *p++ = static_cast<std::uint8_t>(kAlphabet[(group >> 18) & 0x3F]);
    *p++ = static_cast<std::uint8_t>(kAlphabet[(group >> 12) & 0x3F]);
    *p++ = static_cast<std::uint8_t>(kAlphabet[(group >> 6) & 0x3F]);
    *p++ = static_cast<std::uint8_t>(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = packet.size() - i;
  // A last single byte gives two characters: 0x41 makes the group 0x410000, whose top two six-bit
  // values are both 16, so the text is QQ.
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{packet[i]} << 16;
    *p++ = static_cast<std::uint8_t>(kAlphabet[(group >> 18) & 0x3F]);
    *p++ = static_cast<std::uint8_t>(kAlphabet[(group >> 12) & 0x3F]);
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{packet[i]} << 16) | (std::uint32_t{packet[i + 1]} << 8);
    *p++ = static_cast<std::uint8_t>(kAlphabet[(group >> 18) & 0x3F]);
    *p++ = static_cast<std::uint8_t>(kAlphabet[(group >> 12) & 0x3F]);
    *p++ = static_cast<std::uint8_t>(kAlphabet[(group >> 6) & 0x3F]);
  }
  out.length = static_cast<std::uint16_t>(p - out.bytes.data());
  return true;
}

bool decode_aprs_user_defined(std::span<const std::uint8_t> info, PacketBuffer& out) {
  out.length = 0;
  if (info.size() < kPrefix.size() || info.size() > kMaxInfoBytes) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (info[i] != kPrefix[i]) return false;
  }
  const std::span<const std::uint8_t> text = info.subspan(kPrefix.size());
  const std::size_t rest = text.size() % 4;
  // An encoded tail is two or three characters; a lone one holds six bits, too few for a byte.
  if (rest == 1) return false;
  std::size_t written = 0;
  std::uint32_t group = 0;
  std::size_t in_group = 0;
  for (std::uint8_t c : text) {
    const int v = value_of(c);
    if (v < 0) return false;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++in_group == 4) {
      out.bytes[written++] = static_cast<std::uint8_t>(group >> 16);
      out.bytes[written++] = static_cast<std::uint8_t>(group >> 8);
      out.bytes[written++] = static_cast<std::uint8_t>(group);
      group = 0;
      in_group = 0;
    }
  }
  // Only the canonical encoding is accepted: the unused low bits must be zero.
  if (in_group == 2) {
    // Two characters hold 12 bits, 8 of them data. QQ gives 0x410 and so 0x41; QR would give 0x411
    // and is refused, since it would otherwise decode to the same byte.
    if (group & 0x0F) return false;
    out.bytes[written++] = static_cast<std::uint8_t>(group >> 4);
  } else if (in_group == 3) {
    if (group & 0x03) return false;
    out.bytes[written++] = static_cast<std::uint8_t>(group >> 10);
    out.bytes[written++] = static_cast<std::uint8_t>(group >> 2);
  }
  out.length = static_cast<std::uint16_t>(written);
  return true;
}

}  // namespace tandrel::link::ax25
