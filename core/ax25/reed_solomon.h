#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tandrel::transport::ax25 {

// Systematic Cauchy erasure code over GF(2^8) (polynomial 0x11D, generator 2)
// for the parity groups of the native file transfer. Its parity bytes are on
// the air, so the matrix and field are fixed. It works on blocks in memory
// only; a data block shorter than the block size reads as zero-padded.
class ReedSolomonErasure {
 public:
  using Block = std::vector<std::uint8_t>;

  // Largest group the code takes: beyond these a matrix element can be 0 and
  // the code would no longer rebuild every pattern it promises to.
  static constexpr std::size_t kMaxDataBlocks = 32;
  static constexpr std::size_t kMaxParityBlocks = 16;

  // Field product through the log/antilog tables; 0 for a zero factor.
  static std::uint8_t multiply(std::uint8_t a, std::uint8_t b);
  // Multiplicative inverse; a must not be 0 (0 is returned for 0).
  static std::uint8_t inverse(std::uint8_t a);
  // Matrix element for parity row `row` and data column `column`.
  static std::uint8_t coefficient(std::size_t row, std::size_t column);

  // Computes `parity_count` parity blocks of `size` bytes into `parity`
  // (resized, storage reused). False, with `parity` untouched, for an empty or
  // too large group, a zero size or a data block longer than `size`.
  static bool encode(std::span<const Block> data, std::size_t parity_count, std::size_t size,
                     std::vector<Block>& parity);

  // Rebuilds the absent entries of `shards` (the group's data blocks) as
  // `size`-byte blocks from the lowest usable parity rows (present and exactly
  // `size` bytes). False, with `shards` untouched, when too few usable rows
  // remain, a present shard is longer than `size` or the group is too large.
  static bool recover(std::vector<std::optional<Block>>& shards, std::span<const std::optional<Block>> parity,
                      std::size_t size);
};

}  // namespace tandrel::transport::ax25
