#pragma once

// SHA-256 (FIPS 180-4), the digest that names and verifies whole files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::transport::ax25 {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();

  // Ignored once `finish` has been called.
  void update(std::span<const std::uint8_t> bytes);
  // Pads on the first call; later calls return the same digest.
  Sha256Digest finish();
  // The compression function over one 64-byte block.
  void transform(const std::uint8_t* block);

 private:
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
  bool finished_ = false;
  Sha256Digest digest_{};
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::transport::ax25
