#pragma once

// Byte helpers shared by the mail and receipt codecs: big-endian integers,
// length-prefixed strings and a cursor that fails stickily instead of
// reading past its end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/big_endian.h"

namespace tandrel::transport::zvk_wire {

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length byte keeps only the low 8 bits: writers trust validated input.
inline void put_string8(std::vector<std::uint8_t>& out, std::string_view s) {
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

inline void put_string16(std::vector<std::uint8_t>& out, std::string_view s) {
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

inline std::uint32_t get_u32(const std::uint8_t* p) { return ax25::get_be<std::uint32_t>(p); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool failed() const { return failed_; }
  void fail() { failed_ = true; }
  std::size_t remaining() const { return failed_ ? 0 : bytes_.size() - pos_; }
  bool at_end() const { return !failed_ && pos_ == bytes_.size(); }

  std::uint8_t take_u8() {
    if (!need(1)) return 0;
    return bytes_[pos_++];
  }
  std::uint16_t take_u16() {
    if (!need(2)) return 0;
    const auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t take_u32() {
    if (!need(4)) return 0;
    const auto v = get_u32(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  bool take_bool() {
    const auto v = take_u8();
    if (v > 1) fail();
    return v == 1;
  }
  std::string take_string8(std::size_t max_len) {
    const std::size_t n = take_u8();
    return take_chars(n, max_len);
  }
  std::string take_string16(std::size_t max_len) {
    const std::size_t n = take_u16();
    return take_chars(n, max_len);
  }
  template <std::size_t N>
  void take_array(std::array<std::uint8_t, N>& out) {
    if (!need(N)) return;
    for (std::size_t i = 0; i < N; ++i) out[i] = bytes_[pos_ + i];
    pos_ += N;
  }

 private:
  bool need(std::size_t n) {
    if (failed_ || bytes_.size() - pos_ < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::string take_chars(std::size_t n, std::size_t max_len) {
    if (failed_) return {};
    if (n > max_len || !need(n)) {
      failed_ = true;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Appends the big-endian CRC-32C of everything written so far.
void put_crc(std::vector<std::uint8_t>& out);

// Checks "<m0><m1>", the version byte and the trailing CRC-32C; on success
// gives the bytes between the 4-byte header and the CRC.
bool open_frame(std::span<const std::uint8_t> bytes, char m0, char m1, std::uint8_t version,
                std::span<const std::uint8_t>& body);

}  // namespace tandrel::transport::zvk_wire
