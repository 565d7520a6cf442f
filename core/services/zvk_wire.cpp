/*
 * Seals a frame with a checksum and opens it again, handing back a view into the caller's bytes,
 * not a copy.
 */
#include "core/services/zvk_wire.h"

#include "core/ax25/crc32c.h"

namespace tandrel::transport::zvk_wire {

void put_crc(std::vector<std::uint8_t>& out) { put_u32(out, ax25::crc32c(out)); }

bool open_frame(std::span<const std::uint8_t> bytes, char m0, char m1, std::uint8_t version,
                std::span<const std::uint8_t>& body) {
  // Four header bytes and four of CRC, the least a frame can have.
  if (bytes.size() < 8) return false;
  if (bytes[0] != static_cast<std::uint8_t>(m0) || bytes[1] != static_cast<std::uint8_t>(m1) ||
      bytes[2] != version) {
    return false;
  }
  const std::size_t crc_at = bytes.size() - 4;
  if (get_u32(bytes.data() + crc_at) != ax25::crc32c(bytes.first(crc_at))) return false;
  // For 20 bytes, crc_at is 16 and the body is bytes 4 to 15.
  body = bytes.subspan(4, crc_at - 4);
  return true;
}

}  // namespace tandrel::transport::zvk_wire
