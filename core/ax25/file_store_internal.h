#pragma once

// Byte and file helpers shared by the transfer store's two source files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/big_endian.h"

namespace tandrel::transport::ax25::store_detail {

inline void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void append_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Reads a fixed-width number at `pos` and advances it; false when too few
// bytes remain. `big_endian` false reads the older little-endian files.
inline bool take_number(std::span<const std::uint8_t> bytes, std::size_t& pos, std::size_t width, bool big_endian,
                        std::uint64_t& value) {
  if (pos > bytes.size() || bytes.size() - pos < width) return false;
  value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint64_t byte = bytes[pos + (big_endian ? i : width - 1 - i)];
    value = (value << 8) | byte;
  }
  pos += width;
  return true;
}

inline bool take_u32(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint32_t& value) {
  std::uint64_t wide = 0;
  if (!take_number(bytes, pos, 4, true, wide)) return false;
  value = static_cast<std::uint32_t>(wide);
  return true;
}

inline std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// Reads a whole file of at most `limit` bytes.
bool read_small_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::uint64_t limit);

// A status that cannot be read counts as missing.
bool exists_quiet(const std::filesystem::path& path);

std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::transport::ax25::store_detail
