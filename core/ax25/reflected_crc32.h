#pragma once

// Table-driven reflected CRC-32 with initial value and final XOR 0xFFFFFFFF,
// shared by CRC-32C and CRC-32 (IEEE), which differ only in the polynomial.

#include <array>
#include <cstdint>
#include <span>

namespace tandrel::transport::ax25 {

template <std::uint32_t ReflectedPolynomial>
class ReflectedCrc32 {
 public:
  static std::uint32_t compute(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
  }

 private:
  static constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ ReflectedPolynomial : c >> 1;
      table[i] = c;
    }
    return table;
  }

  static constexpr std::array<std::uint32_t, 256> kTable = make_table();
};

}  // namespace tandrel::transport::ax25
