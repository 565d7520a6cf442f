/*
 * Computes CRC-32C by instantiating the shared reflected CRC-32 template with the Castagnoli
 * polynomial.
 */
#include "core/ax25/crc32c.h"

#include "core/ax25/reflected_crc32.h"

namespace tandrel::transport::ax25 {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) { return ReflectedCrc32<0x82F63B78u>::compute(bytes); }

}  // namespace tandrel::transport::ax25
