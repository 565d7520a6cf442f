/*
 * Tests an erasure code over byte-sized field elements against a second, slower implementation
 * kept here. Each parity byte is the XOR of the data bytes at the same position, each multiplied
 * by a coefficient that depends on its row and column; recovery solves the resulting linear
 * equations for the absent blocks. Field arithmetic and coefficients are tested first, then
 * encoding, then recovery, so an early failure helps explain later ones. Random groups come from
 * fixed seeds, which makes a failing case repeatable.
 */
#include "core/ax25/reed_solomon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace tandrel::transport::ax25 {
namespace {

using Block = ReedSolomonErasure::Block;
using Shards = std::vector<std::optional<Block>>;

// --- Independent reference: bitwise field arithmetic, brute-force inverses,
// forward elimination with back substitution. Slow and plain on purpose.

std::uint8_t ref_mul(std::uint8_t a, std::uint8_t b) {
  // Wider than a byte, so that the bit shifted out of position 7 can still be seen and reduced.
  unsigned x = a;
  unsigned y = b;
  unsigned product = 0;
  while (y != 0) {
    if (y & 1u) product ^= x;
    y >>= 1;
    x <<= 1;
    // Brings x back into eight bits after doubling: 0x80 becomes 0x100, then 0x1D. Addition in
    // this field is XOR, so no carries arise.
    if (x & 0x100u) x ^= 0x11Du;
  }
  return static_cast<std::uint8_t>(product);
}

// Tries every candidate. Zero is returned for a = 0 alone, since each other element has an
// inverse.
std::uint8_t ref_inv(std::uint8_t a) {
  for (unsigned b = 1; b < 256; ++b) {
    if (ref_mul(a, static_cast<std::uint8_t>(b)) == 1) return static_cast<std::uint8_t>(b);
  }
  return 0;
}

// The coefficient is the inverse of x XOR y, with rows numbered from 1 and columns from 32. Row 0
// and column 0 give the inverse of 1 ^ 32 = 33. Rows 0 to 30 and columns 0 to 223 use separate
// values, so x and y cannot meet there; where they do, the result is 0.
std::uint8_t ref_cauchy(std::size_t r, std::size_t j) {
  const unsigned x = static_cast<unsigned>((r + 1) % 256);
  const unsigned y = static_cast<unsigned>((j + 32) % 256);
  return x == y ? 0 : ref_inv(static_cast<std::uint8_t>(x ^ y));
}

// Reads past the end as zero, which pads a short block without copying it.
std::uint8_t ref_byte(const Block& block, std::size_t l) { return l < block.size() ? block[l] : 0; }

std::vector<Block> ref_encode(const std::vector<Block>& data, std::size_t m, std::size_t size) {
  std::vector<Block> parity(m, Block(size, 0));
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t l = 0; l < size; ++l) {
      std::uint8_t sum = 0;
      for (std::size_t j = 0; j < data.size(); ++j) sum ^= ref_mul(ref_cauchy(r, j), ref_byte(data[j], l));
      parity[r][l] = sum;
    }
  }
  return parity;
}

// Solves for the missing data from the first e usable parity rows; nullopt
// when it cannot.
std::optional<Shards> ref_recover(Shards shards, const Shards& parity, std::size_t size) {
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (!shards[i]) missing.push_back(i);
  }
  const std::size_t e = missing.size();
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < parity.size() && rows.size() < e; ++r) {
    // A block of the wrong length counts as lost, and the lowest usable rows win, the same choice
    // the tests expect of recover.
    if (parity[r] && parity[r]->size() == size) rows.push_back(r);
  }
  if (rows.size() < e) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> a(e, std::vector<std::uint8_t>(e));
  std::vector<Block> rhs(e);
  for (std::size_t i = 0; i < e; ++i) {
    for (std::size_t b = 0; b < e; ++b) a[i][b] = ref_cauchy(rows[i], missing[b]);
    rhs[i] = *parity[rows[i]];
    for (std::size_t j = 0; j < shards.size(); ++j) {
      if (!shards[j]) continue;
      // Subtracting is XOR here: taking out the blocks that are present leaves equations in the
      // missing ones alone.
      for (std::size_t l = 0; l < size; ++l) rhs[i][l] ^= ref_mul(ref_cauchy(rows[i], j), ref_byte(*shards[j], l));
    }
  }
  for (std::size_t c = 0; c < e; ++c) {
    std::size_t p = c;
    while (p < e && a[p][c] == 0) ++p;
    if (p == e) return std::nullopt;
    std::swap(a[p], a[c]);
    std::swap(rhs[p], rhs[c]);
    for (std::size_t i = c + 1; i < e; ++i) {
      // Times the pivot, f equals a[i][c], so the XOR below clears column c in row i.
      const std::uint8_t f = ref_mul(a[i][c], ref_inv(a[c][c]));
      for (std::size_t b = c; b < e; ++b) a[i][b] ^= ref_mul(f, a[c][b]);
      for (std::size_t l = 0; l < size; ++l) rhs[i][l] ^= ref_mul(f, rhs[c][l]);
    }
  }
  std::vector<Block> x(e, Block(size, 0));
  // Runs from the last unknown to the first, because each row needs the x values after it. Testing
  // c before the decrement keeps the unsigned index from wrapping: e = 3 visits 2, 1, 0, and e = 0
  // visits nothing.
  for (std::size_t c = e; c-- > 0;) {
    for (std::size_t l = 0; l < size; ++l) {
      std::uint8_t v = rhs[c][l];
      for (std::size_t b = c + 1; b < e; ++b) v ^= ref_mul(a[c][b], x[b][l]);
      x[c][l] = ref_mul(v, ref_inv(a[c][c]));
    }
  }
  for (std::size_t b = 0; b < e; ++b) shards[missing[b]] = x[b];
  return shards;
}

// --- Helpers.

std::vector<Block> random_group(std::size_t k, std::size_t size, unsigned seed, std::size_t last_size = 0) {
  // The same seed gives the same bytes on every platform, as the generator's sequence is fixed by
  // the standard. A nonzero last_size needs k of at least 1, since it resizes the last block.
  std::mt19937 gen(seed);
  std::vector<Block> data(k, Block(size));
  if (last_size != 0) data.back().resize(last_size);
  for (auto& block : data) {
    for (auto& byte : block) byte = static_cast<std::uint8_t>(gen());
  }
  return data;
}

Block padded(Block block, std::size_t size) {
  block.resize(size, 0);
  return block;
}

TEST(ReedSolomon, FieldMatchesBitwiseArithmetic) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(ReedSolomonErasure::multiply(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)),
                ref_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)))
          << a << " * " << b;
    }
  }
  // Zero has no inverse, so the loop starts at 1. Checking with ref_mul keeps the tested multiply
  // out of the proof.
  for (unsigned a = 1; a < 256; ++a) {
    const auto v = static_cast<std::uint8_t>(a);
    EXPECT_EQ(ref_mul(v, ReedSolomonErasure::inverse(v)), 1) << a;
  }
}

TEST(ReedSolomon, CoefficientsAreNonZeroWithinTheLimitAndZeroBeyond) {
  for (std::size_t r = 0; r < ReedSolomonErasure::kMaxParityBlocks; ++r) {
    for (std::size_t j = 0; j < ReedSolomonErasure::kMaxDataBlocks; ++j) {
      EXPECT_EQ(ReedSolomonErasure::coefficient(r, j), ref_cauchy(r, j)) << r << "," << j;
      // A zero coefficient would leave that data block out of the parity row, and the row could
      // not help restore it.
      EXPECT_NE(ReedSolomonErasure::coefficient(r, j), 0) << r << "," << j;
    }
  }
  // Why groups are bounded: row 31 meets column 0 (x = y = 32).
  EXPECT_EQ(ReedSolomonErasure::coefficient(31, 0), 0);
}

TEST(ReedSolomon, EncodeMatchesReferenceAndIsDeterministic) {
  const auto data = random_group(16, 179, 1);
  std::vector<Block> parity;
  ASSERT_TRUE(ReedSolomonErasure::encode(data, 4, 179, parity));
  ASSERT_EQ(parity.size(), 4u);
  for (const auto& block : parity) EXPECT_EQ(block.size(), 179u);
  EXPECT_EQ(parity, ref_encode(data, 4, 179));

  std::vector<Block> again(7, Block(3, 0xAA));  // stale storage is replaced
  ASSERT_TRUE(ReedSolomonErasure::encode(data, 4, 179, again));
  EXPECT_EQ(again, parity);

  auto changed = data;
  // One changed byte must alter every parity row at position 100 and nowhere else: a nonzero
  // difference times a nonzero coefficient is never zero.
  changed[5][100] ^= 0x5A;
  std::vector<Block> other;
  ASSERT_TRUE(ReedSolomonErasure::encode(changed, 4, 179, other));
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t l = 0; l < 179; ++l) {
      if (l == 100) {
        EXPECT_NE(other[r][l], parity[r][l]) << "row " << r;
      } else {
        EXPECT_EQ(other[r][l], parity[r][l]) << "row " << r << " byte " << l;
      }
    }
  }
}

TEST(ReedSolomon, EncodeAtTheLargestGroupMatchesReference) {
  const auto data = random_group(32, 64, 2, 10);
  std::vector<Block> parity;
  ASSERT_TRUE(ReedSolomonErasure::encode(data, 16, 64, parity));
  EXPECT_EQ(parity, ref_encode(data, 16, 64));
}

TEST(ReedSolomon, ShortLastBlockEncodesAsItsZeroPaddedForm) {
  auto data = random_group(16, 179, 3, 40);
  std::vector<Block> short_parity;
  ASSERT_TRUE(ReedSolomonErasure::encode(data, 4, 179, short_parity));
  data.back() = padded(data.back(), 179);
  std::vector<Block> padded_parity;
  ASSERT_TRUE(ReedSolomonErasure::encode(data, 4, 179, padded_parity));
  EXPECT_EQ(short_parity, padded_parity);
}

TEST(ReedSolomon, EncodeRefusesBadArgumentsAndLeavesOutputAlone) {
  struct Case {
    const char* what;
    std::size_t k;
    std::size_t m;
    std::size_t size;
    std::size_t long_block;  // block length of block 0, 0 = size
  };
  // Each case breaks one bound. With 255 blocks, column 225 would meet row 0 (y = 257 % 256 = 1 =
  // x) and get a zero coefficient.
  const Case cases[] = {
      {"no data", 0, 1, 64, 0},
      {"k 255 with m 1", 255, 1, 64, 0},
      {"k 33", 33, 1, 64, 0},
      {"m 17", 32, 17, 64, 0},
      {"m 0", 4, 0, 64, 0},
      {"size 0", 4, 2, 0, 0},
      {"block longer than size", 4, 2, 64, 65},
  };
  for (const auto& c : cases) {
    auto data = random_group(c.k, c.size, 4);
    if (c.long_block != 0) data[0].resize(c.long_block, 1);
    // Recognisable old content, so that a refused call which cleared or resized the output would
    // show.
    std::vector<Block> parity{Block{1, 2, 3}};
    EXPECT_FALSE(ReedSolomonErasure::encode(data, c.m, c.size, parity)) << c.what;
    EXPECT_EQ(parity, (std::vector<Block>{Block{1, 2, 3}})) << c.what;
  }
}

TEST(ReedSolomon, RecoverErasurePatterns) {
  struct Case {
    const char* what;
    std::size_t k;
    std::size_t m;
    std::size_t size;
    std::size_t last_size;  // 0 = full
    std::set<std::size_t> missing;
    std::set<std::size_t> lost_parity;
    std::set<std::size_t> wrong_length_parity;
    bool ok;
  };
  // What counts is usable parity against missing data. With row 0 of four the wrong length, three
  // rows remain for three blocks; with rows 0 and 2 unusable, two remain, which is too few.
  const Case cases[] = {
      {"one missing", 16, 4, 179, 0, {3}, {}, {}, true},
      {"three spread", 16, 4, 179, 0, {0, 7, 15}, {}, {}, true},
      {"as many missing as parity", 16, 4, 179, 0, {0, 1, 2, 3}, {}, {}, true},
      {"three missing, two parity left", 16, 4, 179, 0, {1, 2, 3}, {1, 3}, {}, false},
      {"three missing, one wrong-length parity", 16, 4, 179, 0, {1, 2, 3}, {}, {0}, true},
      {"three missing, two wrong-length parity", 16, 4, 179, 0, {1, 2, 3}, {}, {0, 2}, false},
      {"upper rows only", 16, 4, 179, 0, {9, 10}, {0, 1}, {}, true},
      {"whole largest group's parity used", 32, 16, 64, 0, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 31},
       {}, {}, true},
      {"more missing than parity", 32, 16, 64, 0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {}, {}, false},
      {"single block group", 1, 1, 64, 0, {0}, {}, {}, true},
      {"all data lost", 4, 4, 100, 0, {0, 1, 2, 3}, {}, {}, true},
      {"short last group, short block lost", 5, 3, 128, 17, {4, 1}, {0}, {}, true},
      {"short last block present", 5, 3, 128, 17, {0, 2}, {}, {}, true},
  };
  for (const auto& c : cases) {
    const auto data = random_group(c.k, c.size, 5, c.last_size);
    std::vector<Block> encoded;
    ASSERT_TRUE(ReedSolomonErasure::encode(data, c.m, c.size, encoded)) << c.what;
    Shards parity(encoded.begin(), encoded.end());
    for (auto r : c.lost_parity) parity[r].reset();
    // One byte short. The row must not also be in lost_parity, or there would be no block to
    // resize.
    for (auto r : c.wrong_length_parity) parity[r]->resize(c.size - 1);
    Shards shards(data.begin(), data.end());
    for (auto i : c.missing) shards[i].reset();
    const Shards before = shards;

    const bool ok = ReedSolomonErasure::recover(shards, parity, c.size);
    ASSERT_EQ(ok, c.ok) << c.what;
    if (!ok) {
      EXPECT_EQ(shards, before) << c.what;
      EXPECT_FALSE(ref_recover(before, parity, c.size)) << c.what;
      continue;
    }
    for (std::size_t i = 0; i < c.k; ++i) {
      ASSERT_TRUE(shards[i]) << c.what << " shard " << i;
      if (c.missing.count(i)) {
        // A rebuilt short block comes back with its zero padding, so its true length has to be
        // known from elsewhere. A short block that was present keeps its length.
        EXPECT_EQ(*shards[i], padded(data[i], c.size)) << c.what << " shard " << i;
      } else {
        EXPECT_EQ(*shards[i], data[i]) << c.what << " shard " << i;
      }
    }
    EXPECT_EQ(shards, ref_recover(before, parity, c.size)) << c.what;
  }
}

TEST(ReedSolomon, RecoverWithNothingMissingChangesNothing) {
  const auto data = random_group(6, 80, 6, 33);
  Shards shards(data.begin(), data.end());
  const Shards before = shards;
  // No parity is needed when nothing is missing, and the 33-byte last block is not padded on the
  // way. An empty group succeeds too.
  EXPECT_TRUE(ReedSolomonErasure::recover(shards, {}, 80));
  EXPECT_EQ(shards, before);
  Shards none;
  EXPECT_TRUE(ReedSolomonErasure::recover(none, {}, 80));
  EXPECT_TRUE(none.empty());
}

TEST(ReedSolomon, RecoverUsesLowestUsableParityRowsFirst) {
  const auto data = random_group(8, 96, 7);
  std::vector<Block> encoded;
  ASSERT_TRUE(ReedSolomonErasure::encode(data, 3, 96, encoded));
  Shards parity(encoded.begin(), encoded.end());
  // Leaves rows 0 and 2 for a single missing block, so which one is used becomes visible.
  parity[1].reset();

  // A damaged row 2 does no harm: row 0 is the one used.
  Shards bad_two = parity;
  (*bad_two[2])[10] ^= 0xFF;
  Shards shards(data.begin(), data.end());
  shards[4].reset();
  ASSERT_TRUE(ReedSolomonErasure::recover(shards, bad_two, 96));
  EXPECT_EQ(*shards[4], data[4]);

  // A damaged row 0 shows in the result, exactly as the reference built from row 0.
  Shards bad_zero = parity;
  (*bad_zero[0])[10] ^= 0xFF;
  Shards again(data.begin(), data.end());
  again[4].reset();
  const Shards before = again;
  // Success means the equations were solved, not that the data is right: damaged parity of the
  // right length passes into the rebuilt block.
  ASSERT_TRUE(ReedSolomonErasure::recover(again, bad_zero, 96));
  EXPECT_NE(*again[4], data[4]);
  EXPECT_EQ(again, ref_recover(before, bad_zero, 96));
}

TEST(ReedSolomon, RecoverRefusesOversizedInputAndLeavesShardsAlone) {
  const auto data = random_group(4, 64, 8);
  std::vector<Block> encoded;
  ASSERT_TRUE(ReedSolomonErasure::encode(data, 2, 64, encoded));
  const Shards parity(encoded.begin(), encoded.end());

  Shards long_shard(data.begin(), data.end());
  long_shard[0]->push_back(0);
  // Gives recover something to rebuild, while block 0 with its 65 bytes exceeds the size of 64.
  long_shard[1].reset();
  const Shards before = long_shard;
  EXPECT_FALSE(ReedSolomonErasure::recover(long_shard, parity, 64));
  EXPECT_EQ(long_shard, before);

  struct Case {
    std::size_t k;
    std::size_t m;
  };
  // Each group is one past a limit: 33 data blocks, then 17 parity blocks.
  for (const Case c : {Case{33, 16}, Case{32, 17}}) {
    Shards shards(c.k, Block(64, 1));
    shards[0].reset();
    const Shards group_before = shards;
    const Shards many_parity(c.m, Block(64, 0));
    EXPECT_FALSE(ReedSolomonErasure::recover(shards, many_parity, 64)) << c.k << "+" << c.m;
    EXPECT_EQ(shards, group_before) << c.k << "+" << c.m;
  }
}

}  // namespace
}  // namespace tandrel::transport::ax25
