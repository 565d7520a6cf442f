#pragma once

// Big-endian field access for the system's own packets.

#include <cstddef>
#include <cstdint>

namespace tandrel::transport::ax25 {

template <typename T>
inline std::uint8_t* put_be(std::uint8_t* p, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) *p++ = static_cast<std::uint8_t>(value >> (8 * i));
  return p;
}

template <typename T>
inline T get_be(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | p[i]);
  return value;
}

}  // namespace tandrel::transport::ax25
