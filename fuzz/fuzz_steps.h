#pragma once

// Shared by the targets whose input is a series of steps: chunks of bytes
// to deliver, and one-byte steps of the target's own, some with a byte of
// how after them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace keldrin::fuzz {

// Reads an input as steps, each led by one byte: a lead below 0x80 is the
// length of the chunk that follows, 0x80..0xBF and the next byte a longer
// one; the others are the target's own (with a byte of how after some).
class FuzzSteps {
 public:
  FuzzSteps(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::span<const std::uint8_t> chunk(std::uint8_t lead) {
    std::size_t length = lead;
    if (lead >= 0x80) length = (std::size_t{lead & 0x3Fu} << 8) | next();
    length = std::min(length, size_ - at_);
    const std::span<const std::uint8_t> bytes(data_ + at_, length);
    at_ += length;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The time a tick step (lead 0xFD..0xFF) moves on by.
inline std::chrono::milliseconds fuzz_steps_tick(std::uint8_t lead) {
  return std::chrono::milliseconds(lead == 0xFF ? 700 : lead == 0xFE ? 30000 : 300000);
}

}  // namespace keldrin::fuzz
