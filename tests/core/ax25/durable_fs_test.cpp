/*
 * Exercises the durable file-system layer on real temporary directories and compares two things:
 * what is left on disk, and the steps offered to the observer before they run. An observer that
 * answers false refuses a step, and that is how the tests imitate failing renames, copies and
 * syncs. The observer has to be installed before the call it should affect, and it stays in place
 * until replaced. Larger operations such as place and undo are built from these steps, so their
 * tests check the fallback or the way back after a refusal.
 */
#include "core/ax25/durable_fs.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace tandrel::transport::ax25 {
namespace {

namespace fs = std::filesystem;
using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;
using testing::as_bytes;
using testing::observe;
using testing::StepScript;

class DurableFsTest : public ::testing::Test {
 protected:
  TempDir dir_{testing::fast_temp_prefix()};
  Ax25DurableFs fs_;
  // Shared with the observer that watch() installs, which holds its own pointer to the same
  // script. A test can therefore change refuse_from or clear seen between calls without installing
  // the observer again.
  std::shared_ptr<StepScript> script_ = std::make_shared<StepScript>();

  void watch() { fs_.set_observer(observe(script_)); }
  // Records each step before answering, so refused steps appear in seen too. It bypasses
  // StepScript::answer, which means refuse_from and the refused counter have no effect while this
  // observer is installed.
  void refuse_kind(Ax25FsOperation kind) {
    fs_.set_observer([this, kind](const Ax25FsStep& step) {
      script_->seen.push_back(step);
      return step.operation != kind;
    });
  }
};

TEST_F(DurableFsTest, StepsWithoutObserverReachTheDisk) {
  const auto file = dir_ / "a.txt";
  ASSERT_TRUE(fs_.write_file(file, as_bytes("hello")));
  EXPECT_EQ(read_file(file), "hello");
  EXPECT_TRUE(fs_.sync_file(file));
  EXPECT_TRUE(fs_.sync_directory(dir_.path()));
  ASSERT_TRUE(fs_.write_file(dir_ / "b.txt", as_bytes("new")));
  EXPECT_TRUE(fs_.rename_replacing(dir_ / "b.txt", file));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
  EXPECT_TRUE(fs_.remove(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs_.remove(file)) << "removing a missing file is success";
}

TEST_F(DurableFsTest, EmptyWriteCreatesAnEmptyFile) {
  const auto file = dir_ / "empty";
  ASSERT_TRUE(fs_.write_file(file, {}));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(DurableFsTest, SyncDirectoryNeedsAnExistingDirectory) {
  write_file(dir_ / "plain", "x");
  EXPECT_FALSE(fs_.sync_directory(dir_ / "plain"));
  EXPECT_FALSE(fs_.sync_directory(dir_ / "missing"));
  EXPECT_TRUE(fs_.sync_directory(dir_.path()));
  EXPECT_FALSE(fs_.sync_file(dir_ / "missing"));
}

// Every round performs the same sequence with one kind refused, so each result must be false
// exactly when its own kind is the refused one. Example with rename refused: the write succeeds, b
// keeps "old", and the later remove still deletes b.
TEST_F(DurableFsTest, RefusingOneKindStopsOnlyThatKindAndTouchesNothing) {
  for (auto refused : {Ax25FsOperation::write_file, Ax25FsOperation::rename, Ax25FsOperation::remove,
                       Ax25FsOperation::sync_file, Ax25FsOperation::sync_directory}) {
    SCOPED_TRACE(static_cast<int>(refused));
    TempDir dir(testing::fast_temp_prefix());
    refuse_kind(refused);
    const auto a = dir / "a";
    const auto b = dir / "b";
    write_file(b, "old");
    const bool wrote = fs_.write_file(a, as_bytes("new"));
    EXPECT_EQ(wrote, refused != Ax25FsOperation::write_file);
    EXPECT_EQ(fs::exists(a), wrote) << "a refused write must not create the file";
    // The test helper writes around fs_ and its observer. Without this file the later sync and
    // rename would fail for lack of a source, not because of the refusal under test.
    if (!wrote) write_file(a, "new");
    EXPECT_EQ(fs_.sync_file(a), refused != Ax25FsOperation::sync_file);
    EXPECT_EQ(fs_.sync_directory(dir.path()), refused != Ax25FsOperation::sync_directory);
    const bool renamed = fs_.rename_replacing(a, b);
    EXPECT_EQ(renamed, refused != Ax25FsOperation::rename);
    EXPECT_EQ(read_file(b), renamed ? "new" : "old");
    EXPECT_EQ(fs_.remove(b), refused != Ax25FsOperation::remove);
    EXPECT_EQ(fs::exists(b), refused == Ax25FsOperation::remove);
  }
}

TEST_F(DurableFsTest, CreateDirectoriesAsksOnceThenSyncsEachNewEntryTopDown) {
  const auto deep = dir_ / "one" / "two" / "three";
  // With "one" already present, only "two" and "three" are new. Their entries live in "one" and
  // "one/two", so one create step and two directory syncs make the three expected steps.
  fs::create_directory(dir_ / "one");
  watch();
  ASSERT_TRUE(fs_.create_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_EQ(script_->seen.size(), 3u);
  EXPECT_EQ(script_->seen[0].operation, Ax25FsOperation::create_directories);
  EXPECT_EQ(script_->seen[0].path, deep);
  EXPECT_EQ(script_->seen[1].operation, Ax25FsOperation::sync_directory);
  EXPECT_EQ(script_->seen[1].path, dir_ / "one");
  EXPECT_EQ(script_->seen[2].path, dir_ / "one" / "two");

  script_->seen.clear();
  // Step numbers come from the size of seen, so clearing it makes 1 mean the next step offered.
  // The existing directory offers none, which leaves the refusal for the "x/y" request below.
  script_->refuse_from = 1;
  EXPECT_TRUE(fs_.create_directories(deep)) << "an existing directory needs no step";
  EXPECT_TRUE(script_->seen.empty());
  EXPECT_FALSE(fs_.create_directories(dir_ / "x" / "y"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(DurableFsTest, PlaceRenamesAndRetires) {
  const auto src = dir_ / "src";
  fs::create_directory(dir_ / "out");
  const auto dst = dir_ / "out" / "dst";
  write_file(src, "payload");
  Ax25DurableFs::Move move;
  ASSERT_TRUE(fs_.place(src, dst, move));
  EXPECT_FALSE(move.copied);
  EXPECT_EQ(move.source, src);
  EXPECT_EQ(move.destination, dst);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(dst), "payload");
  // After a rename the source is already gone, so retiring it has nothing left to delete and still
  // succeeds. Callers can retire after either kind of move.
  EXPECT_TRUE(fs_.retire_source(move));
}

TEST_F(DurableFsTest, PlaceNeverOverwrites) {
  const auto src = dir_ / "src";
  const auto dst = dir_ / "dst";
  write_file(src, "mine");
  write_file(dst, "theirs");
  Ax25DurableFs::Move move;
  EXPECT_FALSE(fs_.place(src, dst, move));
  EXPECT_FALSE(move.copied);
  EXPECT_EQ(read_file(src), "mine");
  EXPECT_EQ(read_file(dst), "theirs");

  // A dangling link at the destination is an existing entry too.
  fs::remove(dst);
  // fs::exists follows links and answers false for this one, so a check built on it would take the
  // destination for free.
  fs::create_symlink(dir_ / "nowhere", dst);
  EXPECT_FALSE(fs_.place(src, dst, move));
  EXPECT_EQ(read_file(src), "mine");
}

TEST_F(DurableFsTest, PlaceFallsBackToCopyWhenRenameIsRefused) {
  const auto src = dir_ / "src";
  const auto dst = dir_ / "dst";
  write_file(src, "payload");
  refuse_kind(Ax25FsOperation::rename);
  Ax25DurableFs::Move move;
  ASSERT_TRUE(fs_.place(src, dst, move));
  EXPECT_TRUE(move.copied);
  EXPECT_EQ(read_file(dst), "payload");
  EXPECT_TRUE(fs::exists(src)) << "the source stays until retire_source";
  ASSERT_TRUE(fs_.retire_source(move));
  EXPECT_FALSE(fs::exists(src));
}

TEST_F(DurableFsTest, PlaceWithRefusedRenameAndCopyChangesNothing) {
  const auto src = dir_ / "src";
  const auto dst = dir_ / "dst";
  write_file(src, "payload");
  fs_.set_observer([](const Ax25FsStep& step) {
    return step.operation != Ax25FsOperation::rename && step.operation != Ax25FsOperation::copy;
  });
  Ax25DurableFs::Move move;
  EXPECT_FALSE(fs_.place(src, dst, move));
  EXPECT_EQ(read_file(src), "payload");
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(DurableFsTest, PlaceMovesBackWhenTheDestinationSyncFails) {
  const auto src = dir_ / "src";
  const auto dst = dir_ / "dst";
  write_file(src, "payload");
  // Only the first directory sync fails. The syncs that belong to moving the file back must pass,
  // or the rollback itself would be disturbed.
  bool first_sync = true;
  fs_.set_observer([&](const Ax25FsStep& step) {
    script_->seen.push_back(step);
    if (step.operation == Ax25FsOperation::sync_directory && first_sync) {
      first_sync = false;
      return false;
    }
    return true;
  });
  Ax25DurableFs::Move move;
  EXPECT_FALSE(fs_.place(src, dst, move));
  EXPECT_EQ(read_file(src), "payload");
  EXPECT_FALSE(fs::exists(dst));
  bool saw_swapped_rename = false;
  for (const auto& step : script_->seen) {
    // A rename step carries the old name in path and the new one in target, so dst to src is the
    // way back. The files alone could not tell a rollback from a move that never started.
    if (step.operation == Ax25FsOperation::rename && step.path == dst && step.target == src) saw_swapped_rename = true;
  }
  EXPECT_TRUE(saw_swapped_rename);
}

TEST_F(DurableFsTest, UndoReversesRenameOrCopy) {
  const auto src = dir_ / "src";
  const auto dst = dir_ / "dst";
  write_file(src, "payload");
  Ax25DurableFs::Move move;
  ASSERT_TRUE(fs_.place(src, dst, move));
  ASSERT_TRUE(fs_.undo(move));
  EXPECT_EQ(read_file(src), "payload");
  EXPECT_FALSE(fs::exists(dst));

  refuse_kind(Ax25FsOperation::rename);
  ASSERT_TRUE(fs_.place(src, dst, move));
  ASSERT_TRUE(move.copied);
  // Lifts the rename refusal, so undo runs with no step refused. Here src still exists beside the
  // copy, and that must not stop undo, unlike a source that reappears after a rename.
  fs_.set_observer({});
  ASSERT_TRUE(fs_.undo(move));
  EXPECT_EQ(read_file(src), "payload");
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(DurableFsTest, UndoRefusesToOverwriteAReappearedSource) {
  const auto src = dir_ / "src";
  const auto dst = dir_ / "dst";
  write_file(src, "payload");
  Ax25DurableFs::Move move;
  ASSERT_TRUE(fs_.place(src, dst, move));
  // The move was a rename, so whatever now stands at src is a different file. Undo has to fail and
  // leave both files as they are.
  write_file(src, "newcomer");
  EXPECT_FALSE(fs_.undo(move));
  EXPECT_EQ(read_file(src), "newcomer");
  EXPECT_EQ(read_file(dst), "payload");
}

TEST(DirectoryOf, ParentOrDot) {
  EXPECT_EQ(directory_of("a/b/c.txt"), fs::path("a/b"));
  // A bare name has an empty parent path, which cannot be opened as a directory; "." names the
  // same place and can be.
  EXPECT_EQ(directory_of("c.txt"), fs::path("."));
  EXPECT_EQ(directory_of("/c.txt"), fs::path("/"));
}

}  // namespace
}  // namespace tandrel::transport::ax25
