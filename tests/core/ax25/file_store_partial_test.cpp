// Partial receives of the file-system transfer store: geometry, keys, resume
// state on disk, checkpoints, per-sender eviction, expiry, adoption and the
// outgoing file sources.

#include "core/ax25/crc32c.h"
#include "core/ax25/file_store.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/core/ax25/file_store_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace tandrel::transport::ax25 {
namespace {

namespace fs = std::filesystem;
using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;
using testing::held_count;
using testing::make_file;
using testing::TestFile;

// These tests look at what the file-system store leaves on disk: for each partial a .part file
// with the block bytes and a state file that records which blocks are held. Replacing the store
// object on the same root plays a restart, since whatever was not checkpointed is then gone. Tests
// that need special limits or folders change layout_ before they call open_store. Time is played
// by moving file times back, which must come after the writes because a write renews them. The
// last two tests need no store and cover the sources that outgoing files are read from.
class PartialReceiveTest : public ::testing::Test {
 protected:
  TempDir dir_{testing::fast_temp_prefix()};
  // Built from dir_, so it has to be declared after it.
  fs::path root_ = dir_ / "transfers";
  Ax25StoreLayout layout_;

  std::unique_ptr<FileSystemAx25TransferStore> open_store() {
    return std::make_unique<FileSystemAx25TransferStore>(root_, layout_);
  }
  // Writes the half-open range from..to, so 0, 8 sends blocks 0 to 7.
  static void write_blocks(FileSystemAx25TransferStore& store, const TestFile& file, std::uint32_t from,
                           std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) ASSERT_TRUE(store.write_block(file.manifest, i, file.block(i))) << i;
  }
  static void age(const fs::path& path, std::chrono::minutes by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }
};

TEST_F(PartialReceiveTest, GeometryIsCheckedBeforeAnyFileIsMade) {
  struct Case {
    std::uint64_t size;
    std::uint16_t block_size;
    std::uint32_t block_count;
    bool valid;
  };
  // The count must be the size divided by the block size, rounded up: 1000 / 256 gives 4, 256 /
  // 256 gives 1 and 257 / 256 gives 2. A zero in any of the three fields is refused.
  const Case cases[] = {
      {1000, 256, 4, true}, {1000, 256, 3, false}, {1000, 256, 5, false}, {0, 256, 4, false},
      {1000, 0, 4, false},  {1000, 256, 0, false}, {256, 256, 1, true},   {257, 256, 2, true},
  };
  for (const auto& c : cases) {
    TempDir dir(testing::fast_temp_prefix());
    FileSystemAx25TransferStore store(dir / "t", {});
    TestFile file = make_file(1000, 256);
    file.manifest.size = c.size;
    file.manifest.block_size = c.block_size;
    file.manifest.block_count = c.block_count;
    Ax25ResumeState state;
    EXPECT_EQ(store.open_receive(file.manifest, state), c.valid) << c.size << "/" << c.block_size << "/" << c.block_count;
    if (!c.valid) {
      EXPECT_EQ(store.last_error(), Ax25TransferStoreError::invalid);
      // is_empty throws for a missing folder, so this also requires that the store has made its
      // root even though the receive was refused.
      EXPECT_TRUE(fs::is_empty(dir / "t"));
    } else {
      EXPECT_EQ(state.held.size(), c.block_count);
    }
  }
}

TEST_F(PartialReceiveTest, KeysAndNormalizedSenders) {
  TestFile file = make_file(10, 10);
  // Gives the digest the leading bytes 00, 11, 22 up to 77, which can be read off the end of the
  // key. The key takes these eight bytes only, after the normalized sender and the id as eight hex
  // digits.
  for (int i = 0; i < 8; ++i) file.manifest.sha256[i] = static_cast<std::uint8_t>(i * 0x11);
  auto store = open_store();
  EXPECT_EQ(store->key(file.manifest), "k1abc_7_0000001a_0011223344556677");
  EXPECT_EQ(store->part_path(file.manifest).filename(), "k1abc_7_0000001a_0011223344556677.part");
  EXPECT_EQ(store->state_path(file.manifest).filename(), "k1abc_7_0000001a_0011223344556677.tdnstate");

  struct Case {
    std::string sender;
    std::string token;
  };
  // Letters become lower case and '-' becomes '_'. Other special characters turn into '~' and two
  // hex digits per byte, so the two UTF-8 bytes of one letter give two groups. '~' itself is
  // escaped too, or a sender could spell out another sender's token. Dots and slashes do not
  // survive, so a token cannot name a different folder.
  const Case cases[] = {
      {"ABC-1/P", "abc_1~2fp"}, {"", "unknown"},        {"a~b", "a~7eb"},
      {"N0CALL", "n0call"},     {"x y", "x~20y"},       {"\xC3\xA9", "~c3~a9"},
      {"../..", "~2e~2e~2f~2e~2e"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_sender(c.sender), c.token) << c.sender;
  // Since '-' already maps to '_', a real underscore must come out differently, or two senders
  // would share their partials.
  EXPECT_NE(normalized_sender("a_b"), normalized_sender("a-b"));
}

TEST_F(PartialReceiveTest, CheckpointEveryEighthNewBlockSurvivesRestart) {
  const TestFile file = make_file(20 * 64, 64);
  auto store = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  write_blocks(*store, file, 0, 7);
  ASSERT_TRUE(store->write_block(file.manifest, 3, file.block(3))) << "a repeat does not count";
  {
    // This second object knows just what is on disk. The repeat of block 3 was the eighth write
    // but not the eighth new block, so no checkpoint has recorded anything yet.
    auto restarted = open_store();
    ASSERT_TRUE(restarted->open_receive(file.manifest, state));
    EXPECT_EQ(held_count(state), 0u) << "seven new blocks are not yet checkpointed";
  }
  store = open_store();
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  // The count starts again from nothing held, so block 7 is the eighth new block and its write
  // saves the bitmap.
  write_blocks(*store, file, 0, 8);
  store = open_store();
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  EXPECT_EQ(held_count(state), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(state.held[i]);
  // The last missing block always checkpoints.
  write_blocks(*store, file, 8, 20);
  // Blocks 8 to 15 bring the next regular checkpoint. Without the extra one at block 19, the
  // restart would find 16 blocks instead of 20.
  store = open_store();
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  EXPECT_EQ(held_count(state), 20u);
}

TEST_F(PartialReceiveTest, DamagedResumeStateRestartsTheReceive) {
  const TestFile file = make_file(16 * 64, 64);
  auto store = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  write_blocks(*store, file, 0, 8);
  const fs::path state_file = store->state_path(file.manifest);
  std::string bytes = read_file(state_file);
  ASSERT_EQ(bytes.substr(0, 4), "TDS2");
  // The 2 is the bitmap, one bit for each of 16 blocks. The 70 fixed bytes are four more than the
  // 66 that old_state_file writes around the names and the bitmap.
  ASSERT_EQ(bytes.size(), 70u + file.manifest.name.size() + file.manifest.media_type.size() + 2);

  // One bit is flipped near the start, in the middle and in the very last byte. Each must discard
  // the whole state, because a bitmap that cannot be relied on could claim blocks that never
  // arrived.
  for (std::size_t at : {std::size_t{9}, bytes.size() / 2, bytes.size() - 1}) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x04);
    write_file(state_file, damaged);
    store = open_store();
    ASSERT_TRUE(store->open_receive(file.manifest, state)) << "byte " << at;
    EXPECT_EQ(held_count(state), 0u) << "byte " << at;
    EXPECT_EQ(fs::file_size(store->part_path(file.manifest)), 0u) << "the partial is truncated";
    write_blocks(*store, file, 0, 8);
    // The eight writes have just made a new checkpoint, so the next round damages a valid file
    // again.
    bytes = read_file(state_file);
  }
}

TEST_F(PartialReceiveTest, StateOfAnotherManifestIsNotResumed) {
  const TestFile file = make_file(16 * 64, 64);
  auto store = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  write_blocks(*store, file, 0, 8);
  TestFile other = file;
  // 1023 bytes still need 16 blocks of 64, so the geometry stays valid and the key is unchanged.
  // The size recorded in the state file is all that tells the two manifests apart.
  other.manifest.size -= 1;  // same key, different file
  store = open_store();
  ASSERT_TRUE(store->open_receive(other.manifest, state));
  EXPECT_EQ(held_count(state), 0u);
}

// Builds a resume-state file in the older little-endian layout without check value.
std::string old_state_file(const Ax25FileManifest& m, const std::vector<bool>& held) {
  std::string out = "TDS1";
  // Appends the lowest width bytes of value, low byte first: put(0x0102, 2) adds 02 and then 01.
  const auto put = [&out](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  // The order and widths of these fields are the format itself; the store finds each field by
  // position, so none can be moved or resized here.
  put(m.session_id, 4);
  put(m.transfer_id, 4);
  put(m.size, 8);
  put(m.block_size, 2);
  put(m.block_count, 4);
  out.append(reinterpret_cast<const char*>(m.sha256.data()), m.sha256.size());
  put(m.name.size(), 2);
  put(m.media_type.size(), 2);
  out += m.name;
  out += m.media_type;
  // Rounds up to whole bytes: 20 blocks need (20 + 7) / 8 = 3.
  const std::size_t bitmap = (m.block_count + 7) / 8;
  put(bitmap, 4);
  std::string bits(bitmap, '\0');
  for (std::size_t i = 0; i < held.size(); ++i) {
    // Block i is bit i % 8, counted from the low end, of byte i / 8; block 10 is bit 2 of byte 1.
    if (held[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
  }
  return out + bits;
}

TEST_F(PartialReceiveTest, OlderStateFormatResumesAndIsReplacedAtTheNextCheckpoint) {
  const TestFile file = make_file(20 * 64, 64);
  auto store = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  // Three blocks do not reach a checkpoint, but their bytes are in the .part file. The hand-made
  // state written below is what declares them held.
  write_blocks(*store, file, 0, 3);
  std::vector<bool> held(20, false);
  held[0] = held[1] = held[2] = true;
  write_file(store->state_path(file.manifest), old_state_file(file.manifest, held));

  store = open_store();
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  EXPECT_EQ(state.held, held);
  // Blocks 3 to 10 are eight new ones, so the write of block 10 checkpoints and replaces the old
  // file. The 11 blocks found after the restart are these and the three taken over from it.
  write_blocks(*store, file, 3, 11);
  EXPECT_EQ(read_file(store->state_path(file.manifest)).substr(0, 4), "TDS2");
  store = open_store();
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  EXPECT_EQ(held_count(state), 11u);
}

TEST_F(PartialReceiveTest, WriteBlockNeedsThePartialFile) {
  const TestFile file = make_file(1000, 256);
  auto store = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  fs::remove(store->part_path(file.manifest));
  // The write must not create the file anew, since a new file would lack any blocks already
  // reported as held.
  EXPECT_FALSE(store->write_block(file.manifest, 0, file.block(0)));
  EXPECT_EQ(store->last_error(), Ax25TransferStoreError::storage);
}

TEST_F(PartialReceiveTest, ReadBlockDoesNotConsultTheBitmap) {
  const TestFile file = make_file(1000, 256);
  auto store = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  // Writing block 2 first makes the partial 768 bytes long and leaves a gap before it. Block 1
  // falls in the gap, block 3 would start right at the end, and index 4 is outside the manifest. A
  // caller must therefore check the held bitmap before relying on what it reads.
  ASSERT_TRUE(store->write_block(file.manifest, 2, file.block(2)));
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(store->read_block(file.manifest, 1, out)) << "inside the file, read as zeros";
  EXPECT_EQ(out, std::vector<std::uint8_t>(256, 0));
  EXPECT_FALSE(store->read_block(file.manifest, 3, out)) << "beyond the end of the partial";
  EXPECT_FALSE(store->read_block(file.manifest, 4, out));
}

TEST_F(PartialReceiveTest, EvictionPrefersEmptyThenOlderPartialsOutsideTheGrace) {
  layout_.max_partials_per_sender = 2;
  const TestFile a = make_file(500, 100, 1, "W1AW");
  const TestFile b = make_file(500, 100, 2, "W1AW");
  const TestFile c = make_file(500, 100, 3, "W1AW");
  // The token w1aw is a prefix of w1aw_1, so counting by the start of the file name would wrongly
  // add this partial to W1AW's.
  const TestFile other = make_file(500, 100, 4, "W1AW-1");
  struct Case {
    bool a_has_data;
    bool b_has_data;
    int a_age_minutes;
    int b_age_minutes;
    const char* evicted;  // "a", "b" or "" for a refusal
  };
  // Together these cases put the grace above 9 and below 30 minutes. In the first case the younger
  // partial goes, so having data outweighs age.
  const Case cases[] = {
      {true, false, 60, 30, "b"},   // without data goes first
      {true, true, 60, 30, "a"},    // both with data: the older
      {false, false, 30, 60, "b"},  // both empty: the older
      {true, true, 5, 60, "b"},     // a within the grace
      {true, true, 5, 9, ""},       // both within the grace
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("evicted: ") + k.evicted);
    fs::remove_all(root_);
    auto store = open_store();
    Ax25ResumeState state;
    ASSERT_TRUE(store->open_receive(a.manifest, state));
    ASSERT_TRUE(store->open_receive(b.manifest, state));
    ASSERT_TRUE(store->open_receive(other.manifest, state));
    if (k.a_has_data) {
      ASSERT_TRUE(store->write_block(a.manifest, 0, a.block(0)));
    }
    if (k.b_has_data) {
      ASSERT_TRUE(store->write_block(b.manifest, 0, b.block(0)));
    }
    // State and part get the same age, so the outcome does not depend on which of the two times
    // the store looks at.
    for (const auto* f : {&a, &b}) {
      const int minutes = f == &a ? k.a_age_minutes : k.b_age_minutes;
      age(store->part_path(f->manifest), std::chrono::minutes(minutes));
      age(store->state_path(f->manifest), std::chrono::minutes(minutes));
    }
    // At ten hours and without data, this partial would be the first to go if it counted towards
    // W1AW's limit.
    age(store->state_path(other.manifest), std::chrono::minutes(600));
    const bool opened = store->open_receive(c.manifest, state);
    EXPECT_EQ(opened, std::string(k.evicted) != "");
    if (!opened) {
      EXPECT_EQ(store->last_error(), Ax25TransferStoreError::no_room);
    }
    // In the refusal case evicted is empty, so these checks require that both partials are still
    // there.
    EXPECT_EQ(fs::exists(store->state_path(a.manifest)), std::string(k.evicted) != "a");
    EXPECT_EQ(fs::exists(store->part_path(a.manifest)), std::string(k.evicted) != "a");
    EXPECT_EQ(fs::exists(store->state_path(b.manifest)), std::string(k.evicted) != "b");
    EXPECT_TRUE(fs::exists(store->state_path(other.manifest))) << "another sender is never counted";
  }
}

TEST_F(PartialReceiveTest, EvictedPartialFailsItsNextWriteInAnotherStoreObject) {
  layout_.max_partials_per_sender = 1;
  const TestFile a = make_file(500, 100, 1, "W1AW");
  const TestFile b = make_file(500, 100, 2, "W1AW");
  auto first = open_store();
  auto second = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(first->open_receive(a.manifest, state));
  age(first->state_path(a.manifest), std::chrono::minutes(60));
  age(first->part_path(a.manifest), std::chrono::minutes(60));
  ASSERT_TRUE(second->open_receive(b.manifest, state));
  // The first object still believes its partial is open, although the second has removed the
  // files. The failed write is how it learns of the eviction.
  EXPECT_FALSE(first->write_block(a.manifest, 0, a.block(0)));
  EXPECT_EQ(first->last_error(), Ax25TransferStoreError::storage);
}

TEST_F(PartialReceiveTest, ExpiryRemovesStaleAndEmptyPairs) {
  const TestFile old_pair = make_file(500, 100, 1);
  const TestFile empty_pair = make_file(500, 100, 2);
  const TestFile fresh_pair = make_file(500, 100, 3);
  auto store = open_store();
  Ax25ResumeState state;
  for (const auto* f : {&old_pair, &empty_pair, &fresh_pair}) ASSERT_TRUE(store->open_receive(f->manifest, state));
  ASSERT_TRUE(store->write_block(old_pair.manifest, 0, old_pair.block(0)));
  ASSERT_TRUE(store->write_block(fresh_pair.manifest, 0, fresh_pair.block(0)));
  // Just the state files are aged. The .part of old_pair was written a moment ago and the pair
  // still has to go, so the state file's time decides.
  age(store->state_path(old_pair.manifest), std::chrono::hours(25));
  // Two hours is far below the 24 allowed, but this pair holds no data and goes anyway; fresh_pair
  // has the same age and stays because of its one block.
  age(store->state_path(empty_pair.manifest), std::chrono::hours(2));
  age(store->state_path(fresh_pair.manifest), std::chrono::hours(2));
  write_file(root_ / "lonely.part", "");
  store->expire_partials(std::chrono::hours(24));
  EXPECT_FALSE(fs::exists(store->state_path(old_pair.manifest)));
  EXPECT_FALSE(fs::exists(store->part_path(old_pair.manifest)));
  EXPECT_FALSE(fs::exists(store->state_path(empty_pair.manifest)));
  EXPECT_FALSE(fs::exists(store->part_path(empty_pair.manifest)));
  EXPECT_TRUE(fs::exists(store->state_path(fresh_pair.manifest)));
  EXPECT_TRUE(fs::exists(store->part_path(fresh_pair.manifest)));
  EXPECT_TRUE(fs::exists(root_ / "lonely.part"));
}

TEST_F(PartialReceiveTest, PartialsOfAnEarlierFolderAreAdopted) {
  layout_.legacy_directory = dir_ / "legacy";
  const TestFile file = make_file(20 * 64, 64);
  {
    FileSystemAx25TransferStore earlier(dir_ / "legacy", {});
    Ax25ResumeState state;
    ASSERT_TRUE(earlier.open_receive(file.manifest, state));
    // Eight blocks reach a checkpoint, so the old folder holds a state file that names them when
    // this store object is gone.
    write_blocks(earlier, file, 0, 8);
  }
  auto store = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  EXPECT_EQ(held_count(state), 8u);
  EXPECT_TRUE(fs::exists(store->part_path(file.manifest)));
  EXPECT_FALSE(fs::exists(dir_ / "legacy" / store->part_path(file.manifest).filename()));
  write_blocks(*store, file, 8, 20);
  Ax25CompletedFile completed;
  // finalize checks the digest of the whole file, so it also proves that the bytes of the eight
  // adopted blocks came across intact.
  ASSERT_TRUE(store->finalize(file.manifest, completed));
}

TEST_F(PartialReceiveTest, LegacyFolderNamingTheRootIsIgnored) {
  // This spells the root by a detour, so comparing the path text alone would take it for another
  // folder.
  layout_.legacy_directory = root_ / "sub" / "..";
  const TestFile file = make_file(20 * 64, 64);
  auto store = open_store();
  Ax25ResumeState state;
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  write_blocks(*store, file, 0, 8);
  store->abandon(file.manifest);
  store = open_store();
  ASSERT_TRUE(store->open_receive(file.manifest, state));
  // The partial was abandoned, so nothing may be found again by way of the legacy folder.
  EXPECT_EQ(held_count(state), 0u);
}

TEST(FileSources, FileSourceReadsWithinItsSizeAtConstruction) {
  TempDir dir(testing::fast_temp_prefix());
  const auto path = dir / "out.bin";
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i));
  write_file(path, bytes);
  FileSystemAx25FileSource source(path);
  EXPECT_EQ(source.size(), 100u);
  EXPECT_EQ(source.path(), path);
  std::vector<std::uint8_t> out(10);
  // Offset 90 plus 10 bytes ends exactly at the size of 100. One byte more is refused as a whole,
  // not shortened.
  ASSERT_TRUE(source.read(90, out));
  EXPECT_EQ(out.front(), 90);
  EXPECT_EQ(out.back(), 99);
  std::vector<std::uint8_t> eleven(11);
  EXPECT_FALSE(source.read(90, eleven));
  // An offset beyond the end is refused even when no bytes are asked for.
  EXPECT_FALSE(source.read(101, {}));
  write_file(path, bytes + bytes);
  // The file now has 200 bytes, so these ten exist on disk, but the source still ends at 100.
  EXPECT_FALSE(source.read(100, out)) << "the size is fixed at construction";
  EXPECT_EQ(FileSystemAx25FileSource(dir / "missing").size(), 0u);
}

TEST(FileSources, MemorySourceCopiesRanges) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  MemoryAx25FileSource source(bytes);
  EXPECT_EQ(source.size(), 5u);
  std::vector<std::uint8_t> out(2);
  ASSERT_TRUE(source.read(3, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_FALSE(source.read(4, out));
  // An empty read exactly at the end is allowed, as 5 + 0 does not pass the size of 5.
  EXPECT_TRUE(source.read(5, {}));
  MemoryAx25FileSource empty(nullptr);
  EXPECT_EQ(empty.size(), 0u);
  // A source without bytes refuses even an empty read at offset 0, although its size is also 0.
  EXPECT_FALSE(empty.read(0, {}));
}

}  // namespace
}  // namespace tandrel::transport::ax25
