/*
 * Computes parity blocks for a group of data blocks and rebuilds missing data blocks from the
 * parity that arrived. Arithmetic runs byte by byte in GF(2^8), where addition and subtraction are
 * both XOR and products come from log tables shared read-only by every call. encode and recover
 * take their factors from the same coefficient function, so a change there breaks recovery of
 * groups encoded earlier. The code fills gaps but does not detect damage: a corrupt block has to
 * be passed to recover as absent.
 */
#include "core/ax25/reed_solomon.h"

#include <array>
#include <utility>

namespace tandrel::transport::ax25 {
namespace {

struct ReedSolomonTables {
  // The 255 powers are stored twice so that a sum of two logs, at most 254 + 254 = 508, indexes
  // directly without a modulo 255.
  std::array<std::uint8_t, 510> exp{};
  std::array<std::uint8_t, 256> log{};

  ReedSolomonTables() {
    unsigned value = 1;
    for (std::size_t i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(value);
      exp[i + 255] = static_cast<std::uint8_t>(value);
      log[value] = static_cast<std::uint8_t>(i);
      value <<= 1;
      // Reduces back to eight bits: 128 doubled is 0x100, and XOR with 0x11D leaves 0x1D, which
      // becomes exp[8].
      if (value & 0x100u) value ^= 0x11Du;
    }
  }
};

// Built on first use; a function-local static is safe against concurrent
// first calls and read-only afterwards.
const ReedSolomonTables& reed_solomon_tables() {
  static const ReedSolomonTables tables;
  return tables;
}

// Products of one fixed factor with every byte, so the per-byte loops are a
// lookup and an XOR without a zero test.
using ReedSolomonRow = std::array<std::uint8_t, 256>;

// factor must not be 0: zero has no logarithm, and its unset log entry of 0 would make it act like
// 1. reed_solomon_accumulate returns early for that case.
void reed_solomon_fill_row(std::uint8_t factor, ReedSolomonRow& row) {
  const auto& t = reed_solomon_tables();
  row[0] = 0;
  const unsigned log_factor = t.log[factor];
  for (unsigned b = 1; b < 256; ++b) row[b] = t.exp[log_factor + t.log[b]];
}

// out[l] ^= factor * in[l] over the bytes of `in` (bytes past its end are 0
// and contribute nothing).
void reed_solomon_accumulate(std::uint8_t factor, const ReedSolomonErasure::Block& in,
                             ReedSolomonErasure::Block& out, ReedSolomonRow& row) {
  if (factor == 0 || in.empty()) return;
  reed_solomon_fill_row(factor, row);
  const std::size_t n = in.size() < out.size() ? in.size() : out.size();
  const std::uint8_t* src = in.data();
  std::uint8_t* dst = out.data();
  for (std::size_t l = 0; l < n; ++l) dst[l] ^= row[src[l]];
}

}  // namespace

std::uint8_t ReedSolomonErasure::multiply(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const auto& t = reed_solomon_tables();
  return t.exp[static_cast<unsigned>(t.log[a]) + t.log[b]];
}

std::uint8_t ReedSolomonErasure::inverse(std::uint8_t a) {
  if (a == 0) return 0;
  const auto& t = reed_solomon_tables();
  // For a = 1 the index is 255, which lands in the second copy of the powers and gives 1. For a =
  // 2 it is 254, giving 0x8E, and 2 * 0x8E reduces to 1.
  return t.exp[255u - t.log[a]];
}

std::uint8_t ReedSolomonErasure::coefficient(std::size_t row, std::size_t column) {
  // Within the group limits x runs from 1 to 16 and y from 32 to 63, so they never meet and x ^ y
  // always has an inverse. Row 0, column 0 gives the inverse of 1 ^ 32 = 33.
  const auto x = static_cast<std::uint8_t>((row + 1) % 256);
  const auto y = static_cast<std::uint8_t>((column + 32) % 256);
  if (x == y) return 0;
  return inverse(static_cast<std::uint8_t>(x ^ y));
}

bool ReedSolomonErasure::encode(std::span<const Block> data, std::size_t parity_count, std::size_t size,
                                std::vector<Block>& parity) {
  const std::size_t k = data.size();
  if (k == 0 || k > kMaxDataBlocks || parity_count == 0 || parity_count > kMaxParityBlocks || size == 0) {
    return false;
  }
  for (const auto& block : data) {
    if (block.size() > size) return false;
  }
  // Parity is resized and zeroed before any data is read, so data must not refer to blocks inside
  // parity.
  parity.resize(parity_count);
  for (auto& block : parity) block.assign(size, 0);
  ReedSolomonRow row;
  for (std::size_t r = 0; r < parity_count; ++r) {
    for (std::size_t j = 0; j < k; ++j) reed_solomon_accumulate(coefficient(r, j), data[j], parity[r], row);
  }
  return true;
}

bool ReedSolomonErasure::recover(std::vector<std::optional<Block>>& shards,
                                 std::span<const std::optional<Block>> parity, std::size_t size) {
  if (shards.empty()) return true;
  if (shards.size() > kMaxDataBlocks || parity.size() > kMaxParityBlocks) return false;

  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (!shards[i]) {
      missing.push_back(i);
    } else if (shards[i]->size() > size) {
      return false;
    }
  }
  const std::size_t e = missing.size();
  if (e == 0) return true;

  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < parity.size() && rows.size() < e; ++r) {
    if (parity[r] && parity[r]->size() == size) rows.push_back(r);
  }
  if (rows.size() < e) return false;

  // Gauss-Jordan on [A | I], A[a][b] = C(rows[a], missing[b]).
  std::vector<std::vector<std::uint8_t>> a(e, std::vector<std::uint8_t>(e));
  std::vector<std::vector<std::uint8_t>> inv(e, std::vector<std::uint8_t>(e, 0));
  for (std::size_t i = 0; i < e; ++i) {
    for (std::size_t b = 0; b < e; ++b) a[i][b] = coefficient(rows[i], missing[b]);
    inv[i][i] = 1;
  }
  for (std::size_t c = 0; c < e; ++c) {
    // Distinct x and y values make every square part of a Cauchy matrix invertible, so within the
    // limits a nonzero pivot is found.
    std::size_t pivot = c;
    while (pivot < e && a[pivot][c] == 0) ++pivot;
    if (pivot == e) return false;
    std::swap(a[pivot], a[c]);
    std::swap(inv[pivot], inv[c]);
    const std::uint8_t scale = inverse(a[c][c]);
    for (std::size_t b = 0; b < e; ++b) {
      a[c][b] = multiply(a[c][b], scale);
      inv[c][b] = multiply(inv[c][b], scale);
    }
    for (std::size_t i = 0; i < e; ++i) {
      if (i == c || a[i][c] == 0) continue;
      // Copied first, because the loop below overwrites a[i][c] when b reaches c.
      const std::uint8_t factor = a[i][c];
      for (std::size_t b = 0; b < e; ++b) {
        a[i][b] ^= multiply(a[c][b], factor);
        inv[i][b] ^= multiply(inv[c][b], factor);
      }
    }
  }

  // Syndromes: each chosen parity block with the present data's share removed.
  ReedSolomonRow row;
  std::vector<Block> syndromes(e);
  for (std::size_t i = 0; i < e; ++i) {
    // What remains is the missing blocks' contribution alone, which the inverse matrix then
    // separates into single blocks.
    syndromes[i] = *parity[rows[i]];
    for (std::size_t j = 0; j < shards.size(); ++j) {
      if (shards[j]) reed_solomon_accumulate(coefficient(rows[i], j), *shards[j], syndromes[i], row);
    }
  }

  std::vector<Block> rebuilt(e, Block(size, 0));
  for (std::size_t b = 0; b < e; ++b) {
    for (std::size_t i = 0; i < e; ++i) reed_solomon_accumulate(inv[b][i], syndromes[i], rebuilt[b], row);
  }
  // shards is first modified here, after the last failure exit. A block that was shorter than size
  // comes back with its zero padding, so the caller must know its real length to trim it.
  for (std::size_t b = 0; b < e; ++b) shards[missing[b]] = std::move(rebuilt[b]);
  return true;
}

}  // namespace tandrel::transport::ax25
