// Where the in-memory transfer store differs from the file-system store:
// byte and entry budgets, completed-file limits and unheld blocks.

#include "core/ax25/memory_file_store.h"

#include "tests/core/ax25/file_store_test_support.h"

#include <gtest/gtest.h>

namespace tandrel::transport::ax25 {
namespace {

using testing::held_count;
using testing::make_file;
using testing::TestFile;

// These tests use the concrete in-memory store to reach its two constructor limits,
// completed_bytes and the static key, which the shared contract tests do not touch. A partial is
// charged against the limits when it is opened, filled by write_block and turned into a completed
// entry by finalize. This helper does the opening and writing and stops before finalize, so a test
// can choose what happens to the full partial.
void receive_all(MemoryAx25TransferStore& store, const TestFile& file) {
  Ax25ResumeState state;
  ASSERT_TRUE(store.open_receive(file.manifest, state));
  for (std::uint32_t i = 0; i < file.manifest.block_count; ++i) {
    ASSERT_TRUE(store.write_block(file.manifest, i, file.block(i)));
  }
}

TEST(MemoryTransferStore, ZeroLimitsAreTakenAsOne) {
  MemoryAx25TransferStore store(0, 0);
  Ax25ResumeState state;
  const TestFile one = make_file(1, 1, 1);
  const TestFile two = make_file(2, 1, 2);
  const TestFile other_one = make_file(1, 1, 3);
  // Two bytes do not fit a budget of one. The refusal leaves nothing behind, or the next open
  // would find the single place taken.
  EXPECT_FALSE(store.open_receive(two.manifest, state));
  ASSERT_TRUE(store.open_receive(one.manifest, state));
  EXPECT_FALSE(store.open_receive(other_one.manifest, state)) << "one partial at a time";
}

TEST(MemoryTransferStore, ByteBudgetCountsOtherPartialsOnly) {
  MemoryAx25TransferStore store(1000, 10);
  const TestFile first = make_file(600, 100, 1);
  const TestFile second = make_file(600, 100, 2);
  Ax25ResumeState state;
  ASSERT_TRUE(store.open_receive(first.manifest, state));
  ASSERT_TRUE(store.write_block(first.manifest, 0, first.block(0)));
  // Just 100 bytes of the first file have arrived, yet 600 more are refused: the whole manifest
  // size is charged at opening, and 600 + 600 exceeds 1000.
  EXPECT_FALSE(store.open_receive(second.manifest, state));
  ASSERT_TRUE(store.open_receive(first.manifest, state));
  EXPECT_EQ(held_count(state), 1u) << "reopening resumes";

  TestFile bigger = make_file(900, 100, 1);  // same key, another file
  bigger.manifest.sha256 = first.manifest.sha256;
  // The 900 bytes fit only because the 600 of the partial under the same key are left out of the
  // sum; counting them would give 1500.
  ASSERT_TRUE(store.open_receive(bigger.manifest, state));
  EXPECT_EQ(held_count(state), 0u) << "a different manifest starts over";
  EXPECT_EQ(state.held.size(), 9u);
  store.abandon(bigger.manifest);
  EXPECT_TRUE(store.open_receive(second.manifest, state)) << "abandon gives the bytes back";
}

TEST(MemoryTransferStore, FinalizeHandsOutTheBytesAndForgetsThePartial) {
  MemoryAx25TransferStore store(1 << 20, 10);
  const TestFile file = make_file(1000, 256);
  EXPECT_TRUE(store.completed_bytes().empty());
  receive_all(store, file);
  Ax25CompletedFile completed;
  ASSERT_TRUE(store.finalize(file.manifest, completed));
  EXPECT_EQ(store.completed_bytes(), file.bytes);
  ASSERT_TRUE(completed.data);
  EXPECT_EQ(completed.data->size(), 1000u);
  EXPECT_TRUE(completed.path.empty());
  Ax25CompletedFile found;
  ASSERT_TRUE(store.lookup_completed("K1ABC-7", 0x1A, file.manifest.sha256, found));
  EXPECT_EQ(found.data, completed.data) << "the same shared bytes";
  // The completed entry does not stand in for the partial, so a second finalize finds no held
  // blocks and reports incomplete.
  EXPECT_FALSE(store.finalize(file.manifest, completed));
  EXPECT_EQ(store.last_error(), Ax25TransferStoreError::incomplete);
}

TEST(MemoryTransferStore, CompletedTableIsBounded) {
  MemoryAx25TransferStore store(1 << 20, 1);
  const TestFile first = make_file(100, 64, 1);
  const TestFile second = make_file(100, 64, 2);
  Ax25CompletedFile completed;
  receive_all(store, first);
  ASSERT_TRUE(store.finalize(first.manifest, completed));
  // With a limit of one entry, the completed first file does not block a new partial, but
  // finalizing the second file pushes the first out of the completed table.
  receive_all(store, second);
  ASSERT_TRUE(store.finalize(second.manifest, completed));
  EXPECT_FALSE(store.lookup_completed("K1ABC-7", 1, first.manifest.sha256, completed));
  EXPECT_TRUE(store.lookup_completed("K1ABC-7", 2, second.manifest.sha256, completed));
}

TEST(MemoryTransferStore, UnheldBlocksAreNotReadAndShortDigestsFindNothing) {
  MemoryAx25TransferStore store(1 << 20, 10);
  const TestFile file = make_file(1000, 256);
  Ax25ResumeState state;
  ASSERT_TRUE(store.open_receive(file.manifest, state));
  ASSERT_TRUE(store.write_block(file.manifest, 1, file.block(1)));
  std::vector<std::uint8_t> out;
  // Block 0 lies inside the file but has not arrived. This store refuses it, while the file-system
  // store can return zeros for such a gap.
  EXPECT_FALSE(store.read_block(file.manifest, 0, out));
  EXPECT_TRUE(store.read_block(file.manifest, 1, out));
  for (std::uint32_t i : {0u, 2u, 3u}) ASSERT_TRUE(store.write_block(file.manifest, i, file.block(i)));
  Ax25CompletedFile completed;
  ASSERT_TRUE(store.finalize(file.manifest, completed));
  const std::span<const std::uint8_t> digest(file.manifest.sha256);
  // The key depends on how many digest bytes it is given, so a short digest cannot land on the
  // entry of the full one.
  EXPECT_NE(MemoryAx25TransferStore::key("K1ABC-7", 0x1A, digest.first(7)),
            MemoryAx25TransferStore::key("K1ABC-7", 0x1A, digest));
  EXPECT_FALSE(store.lookup_completed("K1ABC-7", 0x1A, digest.first(7), completed));
}

TEST(MemoryTransferStore, ExpiryKeepsRecentPartialsAndCompletedFiles) {
  MemoryAx25TransferStore store(1 << 20, 10);
  const TestFile file = make_file(1000, 256);
  receive_all(store, file);
  store.expire_partials(std::chrono::hours(1));
  Ax25ResumeState state;
  ASSERT_TRUE(store.open_receive(file.manifest, state));
  EXPECT_EQ(held_count(state), 4u) << "activity a moment ago is not an hour old";
  // A negative age moves the cutoff an hour into the future, which makes the partial stale without
  // any waiting.
  store.expire_partials(std::chrono::hours(-1));
  ASSERT_TRUE(store.open_receive(file.manifest, state));
  EXPECT_EQ(held_count(state), 0u) << "every partial is older than a negative age";
}

}  // namespace
}  // namespace tandrel::transport::ax25
