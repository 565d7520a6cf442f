#pragma once

#include <cstdint>
#include <span>

namespace tandrel::transport::ax25 {

// CRC-32C (Castagnoli, reflected 0x82F63B78, init and final XOR 0xFFFFFFFF):
// the check value of the system's own packets and store files, stored
// most significant byte first wherever it is written.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::transport::ax25
