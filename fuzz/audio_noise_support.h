#pragma once

// Shared by the targets that hear a peer's rendered audio in blocks: the
// next block of it with the input's noise mixed in.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace keldrin::fuzz {

// `count` samples of `peer` from `played` on (quiet once it is over), each
// with the input's noise bytes, read as 16-bit samples over and over, added
// at `level` (none with fewer than two bytes).
inline void peer_block_with_noise(std::vector<float>& block, std::size_t count,
                                  const std::vector<float>& peer, std::size_t& played,
                                  const std::uint8_t* noise, std::size_t noise_bytes, float level) {
  block.assign(count, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    if (played < peer.size()) block[i] = peer[played++];
    if (noise_bytes >= 2) {
      std::int16_t n = 0;
      std::memcpy(&n, noise + (2 * i) % (noise_bytes & ~std::size_t{1}), 2);
      block[i] += level * static_cast<float>(n) / 32768.0f;
    }
  }
}

}  // namespace keldrin::fuzz
