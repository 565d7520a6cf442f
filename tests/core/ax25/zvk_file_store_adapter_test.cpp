/*
 * Tests two adapters: one lets zvk callers use an IAx25TransferStore, the other wraps an ax25 file
 * source. The receive path runs in the order the store needs: open with a manifest, write blocks,
 * finalize, then look up the completed file. A memory store stands behind the ordinary cases,
 * while two hand-written stores give answers a well-behaved one would not, to show what the
 * adapter itself corrects or translates. Several tests preset an output record before a call that
 * must fail, since a refused call has to leave that record as it was.
 */
#include "core/ax25/zvk_file_store_adapter.h"

#include <gtest/gtest.h>

#include "core/ax25/memory_file_store.h"
#include "core/ax25/sha256.h"
#include "tests/support/temp_dir.h"

namespace tandrel::transport::ax25 {
namespace {

// The step of 13 is odd, so the bytes do not repeat within 256 and each block of a 100-byte file
// differs from the others. A block stored or read at the wrong offset therefore fails the
// comparison.
std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return out;
}

// The digest is taken from the real bytes, because finalize is expected to succeed only on content
// that matches its manifest. Where no block count can be given for the sizes, the count falls back
// to 0.
ZvkStoredManifest stored_for(const std::vector<std::uint8_t>& bytes, std::uint16_t block_size) {
  ZvkStoredManifest s;
  s.peer = "k1bbb";
  auto& m = s.manifest;
  m.object_id = 0x1234;
  m.file_name = "notes.txt";
  m.media_type = "text/plain";
  m.file_size = bytes.size();
  m.block_size = block_size;
  m.block_count = zvk_file_block_count_for(bytes.size(), block_size).value_or(0);
  m.sha256 = sha256(bytes);
  return s;
}

TEST(ZvkStoreAdapter, TranslatesTheManifest) {
  const auto s = stored_for(bytes_of(100), 32);
  const auto a = to_ax(s);
  EXPECT_EQ(a.sender, "k1bbb");
  // The stored manifest sets no session here, so the ax25 side gets 0 and the object id alone
  // becomes the transfer id.
  EXPECT_EQ(a.session_id, 0u);
  EXPECT_EQ(a.transfer_id, 0x1234u);
  EXPECT_EQ(a.name, "notes.txt");
  EXPECT_EQ(a.size, 100u);
  EXPECT_EQ(a.block_size, 32);
  // 100 bytes in blocks of 32 make three full blocks and a last one of 4 bytes.
  EXPECT_EQ(a.block_count, 4u);
  EXPECT_EQ(a.sha256, s.manifest.sha256);
  EXPECT_EQ(a.parity_group, 0);
  EXPECT_EQ(a.parity_count, 0);
}

TEST(ZvkStoreAdapter, ReceivesResumesFinalizesAndRemembers) {
  auto memory = std::make_shared<MemoryAx25TransferStore>(1 << 20, 16);
  ZvkAx25TransferStoreAdapter store(memory);
  const auto bytes = bytes_of(100);
  const auto s = stored_for(bytes, 32);
  ZvkResumeState resume;
  ASSERT_TRUE(store.open_receive(s, resume));
  EXPECT_EQ(resume.held_blocks, std::vector<bool>(4, false));
  ASSERT_TRUE(store.write_block(s, 1, std::span(bytes.data() + 32, 32)));
  // Block 1 is not the last block, so it must be exactly 32 bytes long; 31 are refused.
  EXPECT_FALSE(store.write_block(s, 1, std::span(bytes.data(), 31)));
  ZvkResumeState again;
  ASSERT_TRUE(store.open_receive(s, again));
  // Opening the same manifest again keeps the partial: block 1 is still held and the other three
  // are still wanted.
  EXPECT_EQ(again.held_blocks, (std::vector<bool>{false, true, false, false}));
  ZvkCompletedFile done;
  // Blocks 0, 2 and 3 are missing, so this fails, and the partial must survive it for the loop
  // below to complete.
  EXPECT_FALSE(store.finalize(s, done));
  EXPECT_EQ(store.last_error(), ZvkStoreError::incomplete);
  for (std::uint32_t i : {0u, 2u, 3u}) {
    // The last block holds what remains: 100 - 3 * 32 = 4 bytes.
    const std::size_t len = i == 3 ? 4 : 32;
    ASSERT_TRUE(store.write_block(s, i, std::span(bytes.data() + i * 32, len)));
  }
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(store.read_block(s, 2, back));
  EXPECT_EQ(back, std::vector<std::uint8_t>(bytes.begin() + 64, bytes.begin() + 96));
  ASSERT_TRUE(store.finalize(s, done));
  EXPECT_EQ(done.size, 100u);
  ZvkCompletedFile found;
  // A completed file is found by sender, object id and the first 8 bytes of its digest, without
  // the whole manifest.
  ASSERT_TRUE(store.lookup_completed("k1bbb", 0x1234, std::span(s.manifest.sha256.data(), 8), found));
  EXPECT_EQ(found.name, done.name);
  EXPECT_EQ(found.size, done.size);
  ZvkCompletedFile untouched;
  untouched.name = "keep";
  EXPECT_FALSE(store.lookup_completed("k1bbb", 0x9999, std::span(s.manifest.sha256.data(), 8), untouched));
  EXPECT_EQ(untouched.name, "keep");
}

// An empty file has no blocks to receive, so the adapter must answer each call by itself and still
// give a usable completed record.
TEST(ZvkStoreAdapter, EmptyFilesNeverReachTheStore) {
  auto memory = std::make_shared<MemoryAx25TransferStore>(1 << 20, 16);
  ZvkAx25TransferStoreAdapter store(memory);
  auto s = stored_for({}, 0);
  ZvkResumeState resume;
  // A stale flag is set first, so that the test sees open_receive clear the list and not merely
  // leave it empty.
  resume.held_blocks = {true};
  ASSERT_TRUE(store.open_receive(s, resume));
  EXPECT_TRUE(resume.held_blocks.empty());
  // With a block count of 0 even index 0 is out of range, for writing and reading alike.
  EXPECT_FALSE(store.write_block(s, 0, std::vector<std::uint8_t>{1}));
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(store.read_block(s, 0, out));
  ZvkCompletedFile done;
  ASSERT_TRUE(store.finalize(s, done));
  EXPECT_EQ(done.name, "notes.txt");
  EXPECT_EQ(done.size, 0u);
  EXPECT_TRUE(done.path.empty());
  // The content pointer must be set even though it holds no bytes, so a caller can tell an empty
  // file from a record without content.
  ASSERT_TRUE(done.content);
  EXPECT_TRUE(done.content->empty());
  // One flipped bit makes the digest differ from that of no bytes. Finalize must refuse it, so the
  // digest is checked for empty files too.
  s.manifest.sha256[0] ^= 1;
  ZvkCompletedFile other;
  other.name = "keep";
  EXPECT_FALSE(store.finalize(s, other));
  EXPECT_EQ(other.name, "keep");
}

// A store that reports a partial of the wrong length once, and raw codes.
class OddStore final : public IAx25TransferStore {
 public:
  int opens = 0;
  int abandons = 0;
  std::uint8_t code = 0;
  bool open_receive(const Ax25FileManifest& m, Ax25ResumeState& s) override {
    ++opens;
    // For a manifest of 4 blocks the first open reports 7 held flags, all true, and later ones
    // report 4, all false.
    s.held.assign(opens == 1 ? m.block_count + 3 : m.block_count, opens == 1);
    return true;
  }
  bool write_block(const Ax25FileManifest&, std::uint32_t, std::span<const std::uint8_t>) override { return false; }
  bool read_block(const Ax25FileManifest&, std::uint32_t, std::vector<std::uint8_t>&) override { return false; }
  bool finalize(const Ax25FileManifest&, Ax25CompletedFile&) override { return false; }
  bool lookup_completed(std::string_view, std::uint32_t, std::span<const std::uint8_t>,
                        Ax25CompletedFile&) const override {
    return false;
  }
  void abandon(const Ax25FileManifest&) override { ++abandons; }
  void expire_partials(std::chrono::hours) override {}
  // The cast passes on numbers that have no enumerator, which lets the test feed the adapter codes
  // it does not know.
  Ax25TransferStoreError last_error() const override { return static_cast<Ax25TransferStoreError>(code); }
};

// Leaves last_error to the base class, unlike OddStore, to show what the adapter reports for a
// store that gives no codes of its own.
class SilentStore final : public IAx25TransferStore {
 public:
  bool open_receive(const Ax25FileManifest&, Ax25ResumeState&) override { return true; }
  bool write_block(const Ax25FileManifest&, std::uint32_t, std::span<const std::uint8_t>) override { return true; }
  bool read_block(const Ax25FileManifest&, std::uint32_t, std::vector<std::uint8_t>&) override { return true; }
  bool finalize(const Ax25FileManifest&, Ax25CompletedFile&) override { return true; }
  bool lookup_completed(std::string_view, std::uint32_t, std::span<const std::uint8_t>,
                        Ax25CompletedFile&) const override {
    return false;
  }
  void abandon(const Ax25FileManifest&) override {}
  void expire_partials(std::chrono::hours) override {}
};

TEST(ZvkStoreAdapter, WrongLengthPartialIsStartedAfreshAndCodesAreBounded) {
  auto odd = std::make_shared<OddStore>();
  ZvkAx25TransferStoreAdapter store(odd);
  ZvkResumeState resume;
  ASSERT_TRUE(store.open_receive(stored_for(bytes_of(100), 32), resume));
  // Seven flags do not fit four blocks, so the adapter abandons the partial and opens once more.
  // The caller sees only the second, empty state.
  EXPECT_EQ(odd->opens, 2);
  EXPECT_EQ(odd->abandons, 1);
  EXPECT_EQ(resume.held_blocks, std::vector<bool>(4, false));
  struct Case {
    std::uint8_t code;
    ZvkStoreError error;
  };
  // Codes 0, 3 and 7 keep their own meaning, while 8 and 200 lie beyond the known ones and become
  // the general failure.
  for (const Case c : {Case{0, ZvkStoreError::none}, Case{3, ZvkStoreError::no_room},
                       Case{7, ZvkStoreError::commit_failed}, Case{8, ZvkStoreError::failed},
                       Case{200, ZvkStoreError::failed}}) {
    odd->code = c.code;
    EXPECT_EQ(store.last_error(), c.error) << int{c.code};
  }
  ZvkAx25TransferStoreAdapter silent(std::make_shared<SilentStore>());
  EXPECT_EQ(silent.last_error(), ZvkStoreError::failed);
}

TEST(ZvkStoreAdapter, FileSource) {
  const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(bytes_of(10));
  ZvkAx25FileSourceAdapter source(std::make_shared<MemoryAx25FileSource>(bytes));
  EXPECT_EQ(source.size(), 10u);
  std::vector<std::uint8_t> out(4);
  // The length of the buffer is the length of the read: 4 bytes from offset 6 end exactly at 10.
  EXPECT_TRUE(source.read(6, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(bytes->begin() + 6, bytes->end()));
  // From offset 7 the read would end at 11, past the file, and is refused instead of shortened.
  EXPECT_FALSE(source.read(7, out));
  // A null source behaves as a file of size 0 that cannot be read, so callers need no check of
  // their own.
  ZvkAx25FileSourceAdapter none(nullptr);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.read(0, out));
}

}  // namespace
}  // namespace tandrel::transport::ax25
