/*
 * Checks a hash against known digests through both of its forms: one call over the whole input,
 * and a stream of update calls closed by finish. The same bytes must give the same digest however
 * they are divided, including when they arrive from a file.
 */
#include "core/ax25/sha256.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tandrel::transport::ax25 {
namespace {

using testing::as_bytes;
using testing::hex;

TEST(Sha256, PublishedVectorsAcrossPaddingBoundaries) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // Padding adds at least nine bytes, so 55 bytes are the most that fit one 64-byte block (55 + 1
  // + 8) and 56 need a second. The lengths 63 to 65 cross the block edge itself.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(as_bytes(c.input))), c.digest) << c.input.size() << " bytes";
    Sha256 streamed;
    for (char ch : c.input) streamed.update(as_bytes(std::string_view(&ch, 1)));
    EXPECT_EQ(hex(streamed.finish()), c.digest) << c.input.size() << " bytes, byte by byte";
  }
}

TEST(Sha256, AnySplitOfTheInputGivesTheSameDigest) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input.push_back(static_cast<char>(i * 37 + 11));
  const auto whole = sha256(as_bytes(input));
  // Sizes around 64 and 128 leave the internal block partly filled in different ways. The last
  // piece may be short: 999 leaves 1 byte.
  for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 200u, 999u}) {
    Sha256 hash;
    for (std::size_t pos = 0; pos < input.size(); pos += piece) {
      hash.update(as_bytes(std::string_view(input).substr(pos, piece)));
    }
    EXPECT_EQ(hash.finish(), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, FinishIsFinalAndRepeatable) {
  Sha256 hash;
  hash.update(as_bytes("abc"));
  const auto first = hash.finish();
  // Has to be ignored: the digest is fixed once finish has run.
  hash.update(as_bytes("more bytes after the end"));
  EXPECT_EQ(hash.finish(), first);
  EXPECT_EQ(hex(first), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, MillionByteFileReadInPieces) {
  keldrin::test::TempDir dir;
  const auto path = dir / "million.bin";
  keldrin::test::write_file(path, std::string(1000000, 'a'));
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(8192);
  Sha256 hash;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // gcount matters on the last pass: 122 full reads cover 999,424 bytes, and the next delivers
    // 576 before the stream turns false.
    hash.update(as_bytes(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount()))));
  }
  EXPECT_EQ(hex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace tandrel::transport::ax25
