/*
 * Pins the rules of the file protocol one function at a time: checksums, name safety, block
 * geometry, manifest validation, acceptance of data blocks, receive summaries, message wording and
 * manifest equality. Several tests run a table of cases through one function and print the failing
 * case. valid_manifest is the shared starting point for manifests: tests alter a copy of it, so a
 * refusal can be traced to the change made. No clock, store or channel takes part.
 */
#include "core/services/zvk_file_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::transport {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The defaults give the smallest two-block file with a full first block: 1024 bytes, then 1 byte.
// The count is dereferenced unchecked, so size and block must have a valid geometry; a nonzero
// size with block 0 has no count to read.
ZvkFileManifest valid_manifest(std::uint64_t size = 1025, std::uint16_t block = 1024) {
  ZvkFileManifest m;
  m.object_id = 9;
  m.file_name = "report.txt";
  m.media_type = "text/plain";
  m.file_size = size;
  m.block_size = block;
  m.block_count = *zvk_file_block_count_for(size, block);
  return m;
}

TEST(ZvkFileProtocol, CheckValues) {
  EXPECT_EQ(zvk_crc32c(bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(zvk_crc32c({}), 0u);
  EXPECT_EQ(zvk_file_data_crc(1, 2, 0, bytes_of("abc")), 0x1171DF37u);
  // The session is part of the checksum, so a block sent in session 5 does not pass as one of
  // session 6 even with the same object, index and bytes.
  EXPECT_NE(zvk_file_data_crc(5, 2, 0, bytes_of("abc")), zvk_file_data_crc(6, 2, 0, bytes_of("abc")));
}

TEST(ZvkFileProtocol, FileNameSafety) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The name with 0x7F is written as two literals because a hex escape swallows the hex digits
  // that follow it: joined, the b would become part of the escape. Names are judged by byte
  // sequence, so a sequence cut off at the end is accepted, while complete direction marks and C1
  // controls are refused.
  const Case cases[] = {
      {"report.txt", true},
      {"report.txt.", false},
      {"report.txt ", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a:b", false},
      {"a|b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\x7f" "b", false},
      {"a\tb", false},
      {"caf\xC3\xA9.txt", true},
      {"evil\xE2\x80\xAEtxt.exe", false},   // U+202E
      {"zero\xE2\x80\x8Bwidth", true},       // U+200B
      {"mark\xE2\x80\x8F", false},           // U+200F
      {"iso\xE2\x81\xA6x", false},           // U+2066
      {"c1\xC2\x85x", false},                // U+0085
      {"alm\xD8\x9Cx", false},               // U+061C
      {"ends\xE2", true},                    // cut lead byte
      {"ends\xE2\x80", true},                // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(zvk_file_filename_safe(c.name), c.safe) << c.name;
}

TEST(ZvkFileProtocol, BlockGeometry) {
  EXPECT_EQ(zvk_file_block_count_for(0, 0), 0u);
  EXPECT_EQ(zvk_file_block_count_for(1024, 1024), 1u);
  EXPECT_EQ(zvk_file_block_count_for(1025, 1024), 2u);
  // An empty file with block size 0 counts as 0 blocks, but 10 bytes in blocks of 0 have no count
  // at all, which is an empty optional and not 0.
  EXPECT_FALSE(zvk_file_block_count_for(10, 0));
  // The count must fit 32 bits: 2^32 one-byte blocks are one too many, and 2^32 - 1 is the largest
  // count that is returned.
  EXPECT_FALSE(zvk_file_block_count_for(std::uint64_t{1} << 32, 1));
  EXPECT_EQ(zvk_file_block_count_for((std::uint64_t{1} << 32) - 1, 1), 0xFFFFFFFFu);

  struct Case {
    std::uint64_t size;
    std::uint16_t block;
    std::uint32_t count;
    std::uint32_t index;
    std::uint32_t length;
  };
  // Length 0 means there is no such block. With 100 bytes in blocks of 32, block 3 starts at 96
  // and holds the remaining 4. With 1025 bytes and a claimed count of 3, block 2 is within the
  // count but starts at 2048, past the end, so it gets 0.
  const Case cases[] = {
      {1024, 1024, 1, 0, 1024}, {1025, 1024, 2, 0, 1024}, {1025, 1024, 2, 1, 1},
      {1025, 1024, 2, 2, 0},    {1025, 0, 2, 0, 0},       {1025, 1024, 3, 2, 0},  // d >= size
      {100, 32, 4, 3, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zvk_file_expected_block_length(c.size, c.block, c.count, c.index), c.length)
        << c.size << "/" << c.block << "/" << c.count << "/" << c.index;
  }
}

TEST(ZvkFileProtocol, ManifestValidationFirstFailureDecides) {
  ZvkFileManifestLimits limits;
  struct Case {
    const char* what;
    void (*change)(ZvkFileManifest&);
    ZvkFileOfferResult result;
  };
  // The version case also carries a bad digest algorithm, and the version is what gets reported.
  // The other cases keep the remaining fields consistent where it matters: 10485761 bytes really
  // do need 10241 blocks of 1024, so the size alone is at fault, and one block of 1025 fits the
  // 1025-byte file, so just the block size is over its limit.
  const Case cases[] = {
      {"valid", [](ZvkFileManifest&) {}, ZvkFileOfferResult::accepted},
      {"version", [](ZvkFileManifest& m) { m.version = 2; m.digest_algorithm = 2; }, ZvkFileOfferResult::unsupported_version},
      {"digest", [](ZvkFileManifest& m) { m.digest_algorithm = 2; m.feature_flags = 1; }, ZvkFileOfferResult::unsupported_digest},
      {"features", [](ZvkFileManifest& m) { m.feature_flags = 4; }, ZvkFileOfferResult::unsupported_features},
      {"object 0", [](ZvkFileManifest& m) { m.object_id = 0; }, ZvkFileOfferResult::invalid_manifest},
      {"burst 0", [](ZvkFileManifest& m) { m.burst_blocks = 0; }, ZvkFileOfferResult::invalid_manifest},
      {"unsafe name", [](ZvkFileManifest& m) { m.file_name = "a:b"; }, ZvkFileOfferResult::invalid_manifest},
      {"name at limit", [](ZvkFileManifest& m) { m.file_name = std::string(120, 'n'); }, ZvkFileOfferResult::accepted},
      {"name over", [](ZvkFileManifest& m) { m.file_name = std::string(121, 'n'); }, ZvkFileOfferResult::invalid_manifest},
      {"media over", [](ZvkFileManifest& m) { m.media_type = std::string(128, 'm'); }, ZvkFileOfferResult::invalid_manifest},
      {"too large", [](ZvkFileManifest& m) { m.file_size = 10485761; m.block_count = 10241; }, ZvkFileOfferResult::too_large},
      {"block over", [](ZvkFileManifest& m) { m.block_size = 1025; m.block_count = 1; }, ZvkFileOfferResult::invalid_manifest},
      {"count wrong", [](ZvkFileManifest& m) { m.block_count = 3; }, ZvkFileOfferResult::invalid_manifest},
      {"empty", [](ZvkFileManifest& m) { m.file_size = 0; m.block_size = 0; m.block_count = 0; }, ZvkFileOfferResult::accepted},
      {"empty block 1", [](ZvkFileManifest& m) { m.file_size = 0; m.block_size = 1; m.block_count = 0; }, ZvkFileOfferResult::invalid_manifest},
      {"empty count 1", [](ZvkFileManifest& m) { m.file_size = 0; m.block_size = 0; m.block_count = 1; }, ZvkFileOfferResult::invalid_manifest},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each case keeps one change from leaking into the next.
    ZvkFileManifest m = valid_manifest();
    c.change(m);
    EXPECT_EQ(validate_zvk_file_manifest(m, limits), c.result) << c.what;
  }
}

TEST(ZvkFileProtocol, DataValidity) {
  const ZvkFileManifest m = valid_manifest(1025, 1024);
  // The check is computed over the same session, index and bytes that the block carries, so a
  // refusal below comes from the session, index or length and not from a stale checksum.
  auto data = [&](std::uint32_t session, std::uint32_t index, std::size_t length) {
    ZvkFileData d;
    d.session_id = session;
    d.object_id = m.object_id;
    d.block_index = index;
    d.bytes.assign(length, 0x5A);
    d.check = zvk_file_data_crc(session, d.object_id, index, d.bytes);
    return d;
  };
  EXPECT_TRUE(zvk_file_data_valid(data(5, 0, 1024), 5, m));
  EXPECT_TRUE(zvk_file_data_valid(data(5, 1, 1), 5, m));
  EXPECT_FALSE(zvk_file_data_valid(data(5, 0, 1024), 6, m));  // other session
  // Session 0 is refused even when the block and the expected session agree on it.
  EXPECT_FALSE(zvk_file_data_valid(data(0, 0, 1024), 0, m));
  EXPECT_FALSE(zvk_file_data_valid(data(5, 1, 2), 5, m));     // wrong length
  EXPECT_FALSE(zvk_file_data_valid(data(5, 2, 1), 5, m));     // past the end
  auto bad = data(5, 0, 1024);
  // One bit flips after the check was computed, so length and index still fit and the checksum is
  // what refuses the block.
  bad.bytes[3] ^= 1;
  EXPECT_FALSE(zvk_file_data_valid(bad, 5, m));
  // A claimed count of 3 makes index 2 look valid, but that block would start at byte 2048 of a
  // 1025-byte file. Its expected length is 0, so the 1-byte block is refused.
  ZvkFileManifest overlong = m;
  overlong.block_count = 3;  // last block has no length
  EXPECT_FALSE(zvk_file_data_valid(data(5, 2, 1), 5, overlong));
}

TEST(ZvkFileProtocol, ReceiveSummary) {
  std::vector<bool> held(8, false);
  for (int i : {0, 1, 3, 5}) held[static_cast<std::size_t>(i)] = true;
  const auto s = zvk_file_receive_summary(held, 4);
  EXPECT_EQ(s.round, 4u);
  EXPECT_EQ(s.first_missing, 2u);
  // Bit i stands for block first_missing + i. With 2 missing, bit 1 is block 3 and bit 3 is block
  // 5; bit 0 is the missing block itself and stays clear.
  EXPECT_EQ(s.selective_bitmap, 0b1010u);
  const auto all = zvk_file_receive_summary(std::vector<bool>(8, true), 1);
  // With nothing missing, first_missing equals the block count, which is how a full receive is
  // told apart.
  EXPECT_EQ(all.first_missing, 8u);
  EXPECT_EQ(all.selective_bitmap, 0u);
  EXPECT_EQ(zvk_file_first_missing({}), 0u);
  std::vector<bool> long_map(100, true);
  long_map[70] = false;
  // The search starts at 60 and does not look at lower blocks, so a caller must know that those
  // are held.
  EXPECT_EQ(zvk_file_first_missing_from(long_map, 60), 70u);
  EXPECT_EQ(zvk_file_selective_bitmap(long_map, 70), 0x3FFFFFFEu);  // 71..99 held, 100.. past the end
}

TEST(ZvkFileProtocol, MessageWords) {
  ZvkFileOffer offer;
  offer.manifest = valid_manifest();
  ZvkFileData data;
  data.object_id = 9;
  data.block_index = 3;
  data.bytes.assign(64, 0);
  struct Case {
    ZvkFileMessage message;
    std::string words;
  };
  // Object 4000000000 is above the signed 32-bit range, so it would print as a negative number if
  // the id were formatted as signed.
  const Case cases[] = {
      {offer, "file OFFER, 1025 B in 2 blocks, object 9"},
      {ZvkFileOfferReply{1, 9, 0, 0, 16, {}, 0}, "file OFFER REPLY, object 9"},
      {data, "file DATA block 3, 64 B, object 9"},
      {ZvkFilePoll{1, 4000000000u, 7}, "file POLL round 7, object 4000000000"},
      {ZvkFileStatus{1, 9, 0, {}, 0}, "file STATUS, object 9"},
      {ZvkFileFinish{1, 9, {}}, "file FINISH, object 9"},
      {ZvkFileFinishReply{1, 9, 1, 0}, "file FINISH REPLY, object 9"},
      {ZvkFileAbort{1, 0, 0}, "file ABORT, object 0"},
      {ZvkFileAbortReply{1, 9, 0}, "file ABORT REPLY, object 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(zvk_file_message_words(c.message), c.words);
}

TEST(ZvkFileProtocol, ManifestEqualityComparesEveryField) {
  const ZvkFileManifest a = valid_manifest();
  EXPECT_TRUE(a == valid_manifest());
  ZvkFileManifest b = a;
  // Even the reserved field counts towards equality, as does the last digest byte below. Resetting
  // b to a before each change keeps one difference at a time.
  b.reserved32 = 1;
  EXPECT_FALSE(a == b);
  b = a;
  b.sha256[31] = 1;
  EXPECT_FALSE(a == b);
  b = a;
  b.media_type = "x";
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace tandrel::transport
