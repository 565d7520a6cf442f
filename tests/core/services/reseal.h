#pragma once

#include <cstdint>
#include <vector>

#include "core/ax25/crc32c.h"

namespace tandrel::transport::testing {

// Rewrites the trailing big-endian CRC-32C so that a hand-edited message
// passes the check and only the reader's field rules decide.
inline void reseal(std::vector<std::uint8_t>& bytes) {
  bytes.resize(bytes.size() - 4);
  const std::uint32_t crc = ax25::crc32c(bytes);
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
}

}  // namespace tandrel::transport::testing
