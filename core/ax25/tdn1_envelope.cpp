/*
 * Packs one message into a checksummed byte layout and unpacks it again. The encoder tests every
 * limit before it writes; the decoder checks sizes before it reads at computed offsets, then the
 * CRC, and fills the view last. Both sides must keep the same field order and widths, because the
 * decoder reads the header at fixed positions.
 */
#include "core/ax25/tdn1_envelope.h"

#include <array>

#include "core/ax25/big_endian.h"
#include "core/ax25/reflected_crc32.h"

namespace tandrel::transport {
namespace {

using ax25::get_be;
using ax25::put_be;

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'D', 'N', '1'};
// 4 magic bytes, 1 version, 2 type, 8 id, 1 + 1 name lengths and 2 payload length make 19; the
// 4-byte CRC brings the overhead to 23.
constexpr std::size_t kNamesOffset = 19;

bool valid_name_length(std::size_t n) { return n >= 1 && n <= kTdn1MaxNameBytes; }

}  // namespace

std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) {
  return ax25::ReflectedCrc32<0xEDB88320u>::compute(bytes);
}

bool encode_tandrel_envelope(const TandrelEnvelopeView& e, PacketBuffer& out) {
  // A refused message leaves an empty packet instead of the previous contents.
  out.length = 0;
  const std::size_t s = e.source.size();
  const std::size_t d = e.destination.size();
  const std::size_t p = e.payload.size();
  if (e.version != 1 || e.message_id == 0 || !valid_name_length(s) || !valid_name_length(d) ||
      p > kTdn1MaxPayloadBytes || kTdn1OverheadBytes + s + d + p > kMaxPacketBytes) {
    return false;
  }
  std::uint8_t* w = out.bytes.data();
  for (std::uint8_t b : kMagic) *w++ = b;
  *w++ = e.version;
  w = put_be(w, e.message_type);
  w = put_be(w, e.message_id);
  *w++ = static_cast<std::uint8_t>(s);
  *w++ = static_cast<std::uint8_t>(d);
  w = put_be(w, static_cast<std::uint16_t>(p));
  for (char c : e.source) *w++ = static_cast<std::uint8_t>(c);
  for (char c : e.destination) *w++ = static_cast<std::uint8_t>(c);
  for (std::uint8_t b : e.payload) *w++ = b;
  const auto body = static_cast<std::size_t>(w - out.bytes.data());
  // The CRC covers everything before it, from the magic to the last payload byte.
  put_be(w, crc32_ieee({out.bytes.data(), body}));
  out.length = static_cast<std::uint16_t>(body + 4);
  return true;
}

bool decode_tandrel_envelope(std::span<const std::uint8_t> bytes, TandrelEnvelopeView& out) {
  if (bytes.size() < kTdn1OverheadBytes) return false;
  for (std::size_t i = 0; i < kMagic.size(); ++i) {
    if (bytes[i] != kMagic[i]) return false;
  }
  const std::uint8_t version = bytes[4];
  const auto message_id = get_be<std::uint64_t>(bytes.data() + 7);
  if (version != 1 || message_id == 0) return false;
  const std::size_t s = bytes[15];
  const std::size_t d = bytes[16];
  const std::size_t p = get_be<std::uint16_t>(bytes.data() + 17);
  if (!valid_name_length(s) || !valid_name_length(d) || p > kTdn1MaxPayloadBytes) return false;
  const std::size_t body = kNamesOffset + s + d + p;
  // The size must match exactly, so trailing bytes are refused too. Names of 4 and 5 bytes with a
  // 10-byte payload give body = 38 and a 42-byte packet. This test also keeps the CRC read below
  // within bounds.
  if (bytes.size() != body + 4) return false;
  if (crc32_ieee(bytes.first(body)) != get_be<std::uint32_t>(bytes.data() + body)) return false;
  const auto* names = reinterpret_cast<const char*>(bytes.data() + kNamesOffset);
  out.version = version;
  out.message_type = get_be<std::uint16_t>(bytes.data() + 5);
  out.message_id = message_id;
  out.source = std::string_view(names, s);
  out.destination = std::string_view(names + s, d);
  out.payload = bytes.subspan(kNamesOffset + s + d, p);
  return true;
}

}  // namespace tandrel::transport
