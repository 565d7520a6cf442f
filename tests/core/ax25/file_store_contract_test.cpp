// The receive contract that every transfer store keeps, run once on the
// file-system store and once on the in-memory store.

#include "core/ax25/file_store.h"
#include "core/ax25/memory_file_store.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/core/ax25/file_store_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace tandrel::transport::ax25 {
namespace {

using testing::held_count;
using testing::make_file;
using testing::TestFile;

// Every test body here runs once for each flavour, and a flavour supplies the two things that
// differ: how the store is made and how the bytes of a completed file are fetched, from a path or
// from shared memory. The fixture builds a new flavour and store for each test, so no partial
// carries over. A receive goes through open_receive, then write_block in any order, then finalize,
// which checks the content and turns the partial into a completed file that lookup_completed can
// find. A failed finalize leaves the partial usable, and a successful one uses it up.
struct FileSystemFlavour {
  keldrin::test::TempDir dir{testing::fast_temp_prefix()};
  std::unique_ptr<IAx25TransferStore> make() {
    Ax25StoreLayout layout;
    layout.received_directory = dir / "incoming";
    return std::make_unique<FileSystemAx25TransferStore>(dir / "transfers", std::move(layout));
  }
  static std::vector<std::uint8_t> content(const Ax25CompletedFile& completed) {
    // Binary mode keeps the stream from translating line endings, so the comparison with the sent
    // bytes is exact.
    std::ifstream in(completed.path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

struct MemoryFlavour {
  // The largest transfer in these tests is 2000 bytes and at most two are open at once, so neither
  // budget gets in the way of the shared contract.
  std::unique_ptr<IAx25TransferStore> make() { return std::make_unique<MemoryAx25TransferStore>(1 << 20, 16); }
  static std::vector<std::uint8_t> content(const Ax25CompletedFile& completed) {
    // Missing data becomes an empty vector, so the test fails on a content comparison instead of
    // dereferencing null.
    if (!completed.data) return {};
    const auto* first = reinterpret_cast<const std::uint8_t*>(completed.data->data());
    return {first, first + completed.data->size()};
  }
};

template <typename Flavour>
class TransferStoreContract : public ::testing::Test {
 protected:
  // The order of these two members matters: store_ is initialised by calling make() on flavour_,
  // and it is destroyed first, while the directory of the file-system flavour still exists.
  Flavour flavour_;
  std::unique_ptr<IAx25TransferStore> store_ = flavour_.make();

  // The default skip matches no block, because i stays below block_count and so cannot reach
  // UINT32_MAX. A failed ASSERT_TRUE leaves just this helper; the calling test goes on.
  void write_all(const TestFile& file, std::uint32_t skip = UINT32_MAX) {
    for (std::uint32_t i = 0; i < file.manifest.block_count; ++i) {
      if (i == skip) continue;
      ASSERT_TRUE(store_->write_block(file.manifest, i, file.block(i))) << "block " << i;
    }
  }
};

using Flavours = ::testing::Types<FileSystemFlavour, MemoryFlavour>;
TYPED_TEST_SUITE(TransferStoreContract, Flavours);

TYPED_TEST(TransferStoreContract, ReceivesOutOfOrderAndFinalizes) {
  const TestFile file = make_file(1000, 256);
  Ax25ResumeState state;
  ASSERT_TRUE(this->store_->open_receive(file.manifest, state));
  EXPECT_EQ(state.held, std::vector<bool>(4, false));
  // 1000 bytes in blocks of 256 make four blocks, the last of 232 bytes. Sending that short block
  // first shows that blocks are placed by index and not by order of arrival.
  for (std::uint32_t i : {3u, 1u, 0u, 2u}) ASSERT_TRUE(this->store_->write_block(file.manifest, i, file.block(i)));
  Ax25CompletedFile completed;
  ASSERT_TRUE(this->store_->finalize(file.manifest, completed));
  EXPECT_EQ(this->store_->last_error(), Ax25TransferStoreError::none);
  EXPECT_EQ(completed.name, "report.txt");
  EXPECT_EQ(completed.media_type, "text/plain");
  EXPECT_EQ(completed.size, 1000u);
  EXPECT_EQ(TypeParam::content(completed), file.bytes);

  Ax25CompletedFile found;
  // The sender and the id repeat what make_file uses when those arguments are left out, so a
  // change of its defaults breaks this lookup.
  ASSERT_TRUE(this->store_->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  EXPECT_EQ(found.name, completed.name);
  EXPECT_EQ(found.size, 1000u);
  EXPECT_EQ(TypeParam::content(found), file.bytes);

  EXPECT_FALSE(this->store_->finalize(file.manifest, completed)) << "the partial is gone";
  EXPECT_NE(this->store_->last_error(), Ax25TransferStoreError::none);
}

TYPED_TEST(TransferStoreContract, ReopeningResumesWithTheHeldBlocks) {
  const TestFile file = make_file(2000, 100);
  Ax25ResumeState state;
  ASSERT_TRUE(this->store_->open_receive(file.manifest, state));
  // Twelve blocks go past the file-system store's checkpoint at eight, so reopening through the
  // same object must also report the four written since.
  for (std::uint32_t i = 0; i < 12; ++i) ASSERT_TRUE(this->store_->write_block(file.manifest, i, file.block(i)));
  ASSERT_TRUE(this->store_->open_receive(file.manifest, state));
  EXPECT_EQ(held_count(state), 12u);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(this->store_->read_block(file.manifest, 11, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(file.block(11).begin(), file.block(11).end()));
}

TYPED_TEST(TransferStoreContract, RefusesBadBlocks) {
  const TestFile file = make_file(1000, 256);
  Ax25ResumeState state;
  ASSERT_TRUE(this->store_->open_receive(file.manifest, state));
  // The filler is not the file's content. write_block judges index and length, and wrong bytes
  // come to light in finalize.
  const std::vector<std::uint8_t> full(256, 7);
  const std::vector<std::uint8_t> short_block(232, 7);
  struct Case {
    std::uint32_t index;
    std::span<const std::uint8_t> bytes;
    bool accepted;
  };
  // Block 3 takes exactly 1000 - 3 * 256 = 232 bytes and block 0 exactly 256. Index 4 equals
  // block_count, so it is refused with either length.
  const Case cases[] = {
      {3, short_block, true},
      {3, full, false},
      {0, short_block, false},
      {0, {}, false},
      {4, short_block, false},
      {4, full, false},
      {0, full, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->store_->write_block(file.manifest, c.index, c.bytes), c.accepted)
        << "index " << c.index << " length " << c.bytes.size();
  }
}

TYPED_TEST(TransferStoreContract, FinalizeReportsMissingBlocksAndWrongContent) {
  const TestFile file = make_file(1000, 256);
  Ax25ResumeState state;
  ASSERT_TRUE(this->store_->open_receive(file.manifest, state));
  this->write_all(file, 2);
  Ax25CompletedFile completed;
  EXPECT_FALSE(this->store_->finalize(file.manifest, completed));
  EXPECT_EQ(this->store_->last_error(), Ax25TransferStoreError::incomplete);

  std::vector<std::uint8_t> wrong(file.block(2).begin(), file.block(2).end());
  // One flipped bit keeps the length valid, so the write succeeds and just the digest check in
  // finalize can notice it.
  wrong[10] ^= 0x01;
  ASSERT_TRUE(this->store_->write_block(file.manifest, 2, wrong));
  EXPECT_FALSE(this->store_->finalize(file.manifest, completed));
  EXPECT_EQ(this->store_->last_error(), Ax25TransferStoreError::hash_mismatch);
  EXPECT_FALSE(this->store_->lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, completed));

  // The partial stays: the right block still completes the file.
  ASSERT_TRUE(this->store_->write_block(file.manifest, 2, file.block(2)));
  // Block 2 was already held with wrong bytes, so this passes only if write_block overwrites a
  // held block instead of skipping it.
  ASSERT_TRUE(this->store_->finalize(file.manifest, completed));
  EXPECT_EQ(TypeParam::content(completed), file.bytes);
}

TYPED_TEST(TransferStoreContract, AbandonForgetsThePartial) {
  const TestFile file = make_file(1000, 256);
  Ax25ResumeState state;
  ASSERT_TRUE(this->store_->open_receive(file.manifest, state));
  this->write_all(file, 0);
  this->store_->abandon(file.manifest);
  ASSERT_TRUE(this->store_->open_receive(file.manifest, state));
  EXPECT_EQ(held_count(state), 0u);
}

TYPED_TEST(TransferStoreContract, LookupNeedsSenderIdAndEightDigestBytes) {
  const TestFile file = make_file(300, 100);
  Ax25ResumeState state;
  ASSERT_TRUE(this->store_->open_receive(file.manifest, state));
  this->write_all(file);
  Ax25CompletedFile completed;
  ASSERT_TRUE(this->store_->finalize(file.manifest, completed));
  const std::span<const std::uint8_t> digest(file.manifest.sha256);
  Ax25CompletedFile found;
  // Eight leading digest bytes are enough to find the file and seven are not. The two refusals at
  // the end change one part each, first the sender and then the id.
  EXPECT_TRUE(this->store_->lookup_completed("K1ABC-7", 0x1A, digest.first(8), found));
  EXPECT_TRUE(this->store_->lookup_completed("k1abc-7", 0x1A, digest, found)) << "sender case is folded";
  EXPECT_FALSE(this->store_->lookup_completed("K1ABC-7", 0x1A, digest.first(7), found));
  EXPECT_FALSE(this->store_->lookup_completed("K1ABC-8", 0x1A, digest, found));
  EXPECT_FALSE(this->store_->lookup_completed("K1ABC-7", 0x1B, digest, found));
}

TYPED_TEST(TransferStoreContract, TwoTransfersStayApart) {
  // Both files share sender and name and differ in id and content. The contents are compared after
  // both are finalized, so a second file placed over the first would show.
  const TestFile a = make_file(500, 100, 1, "N0CALL", "a.bin", 1);
  const TestFile b = make_file(500, 100, 2, "N0CALL", "a.bin", 2);
  Ax25ResumeState state;
  ASSERT_TRUE(this->store_->open_receive(a.manifest, state));
  ASSERT_TRUE(this->store_->open_receive(b.manifest, state));
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(this->store_->write_block(a.manifest, i, a.block(i)));
    ASSERT_TRUE(this->store_->write_block(b.manifest, i, b.block(i)));
  }
  Ax25CompletedFile ca, cb;
  ASSERT_TRUE(this->store_->finalize(a.manifest, ca));
  ASSERT_TRUE(this->store_->finalize(b.manifest, cb));
  EXPECT_EQ(TypeParam::content(ca), a.bytes);
  EXPECT_EQ(TypeParam::content(cb), b.bytes);
}

}  // namespace
}  // namespace tandrel::transport::ax25
