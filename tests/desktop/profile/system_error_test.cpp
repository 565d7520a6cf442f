#include "desktop/profile/system_error.h"

#include <cerrno>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace syserr = tandrel::desktop::syserr;

TEST(SystemError, LastAndSetShareTheThreadsCode) {
  syserr::set(0);
  EXPECT_EQ(syserr::last(), 0);
  syserr::set(ENOSPC);
  EXPECT_EQ(syserr::last(), ENOSPC);
  EXPECT_EQ(errno, ENOSPC);
  syserr::set(0);
}

TEST(SystemError, RenameBlockedCodeTellsAFreeFileFromAFailure) {
  keldrin::test::TempDir dir;
  const auto file = dir / "letter.txt";
  keldrin::test::write_file(file, "hello");
  EXPECT_EQ(syserr::renameBlockedCode(file), 0);
  // An open file can still be deleted here.
  std::ifstream open(file);
  ASSERT_TRUE(open.is_open());
  EXPECT_EQ(syserr::renameBlockedCode(file), 0);
  EXPECT_EQ(syserr::renameBlockedCode(dir / "missing.txt"), ENOENT);
  // A name under a regular file refuses even for root.
  EXPECT_EQ(syserr::renameBlockedCode(file / "inner"), ENOTDIR);
  // The caller's errno survives the question.
  syserr::set(EINTR);
  syserr::renameBlockedCode(dir / "missing.txt");
  EXPECT_EQ(syserr::last(), EINTR);
  syserr::set(0);
}

TEST(SystemError, AMountPointIsATransientLock) {
  // /proc lives on its own file system: it cannot be renamed away.
  const int code = syserr::renameBlockedCode("/proc");
  if (::access("/", W_OK | X_OK) == 0) {
    EXPECT_EQ(code, syserr::kSharingViolation);
  } else {
    EXPECT_EQ(code, EACCES);
  }
  EXPECT_EQ(syserr::kTransientLockWaitsMs, (std::array<std::uint32_t, 6>{50, 100, 200, 400, 800, 1600}));
}

}  // namespace
