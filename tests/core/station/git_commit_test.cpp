/*
 * Checks that the commit id compiled into the program matches the checkout, and that the CMake
 * script producing it rewrites its output only when the revision changes. Shell commands go
 * through run, git adds a repository and an identity to them, and written_id runs the script and
 * reads the id back out of the generated source. The second test drives these against a throwaway
 * repository in a temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/station/callsign.h"
#include "tests/support/temp_dir.h"

namespace {

using keldrin::test::TempDir;
namespace fs = std::filesystem;

// Runs a shell command; its standard output without the last newline, or
// nothing when it fails.
std::string run(const std::string& command) {
  // The deleter closes the pipe if an exception leaves this function early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  // Released first so that the deleter does not close the pipe a second time; closing by hand is
  // what yields the exit status.
  const int status = pclose(pipe.release());
  if (status != 0) return {};
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string source_dir() {
  const char* dir = std::getenv("KELDRIN_SOURCE_DIR");
  return dir ? dir : "";
}

// The id the build script writes for <tree> into <file>, read back from it.
std::string written_id(const fs::path& tree, const fs::path& file) {
  const std::string script = source_dir() + "/cmake/KeldrinGitCommit.cmake";
  if (run("cmake -DKELDRIN_SOURCE_DIR=" + tree.string() + " -DKELDRIN_COMMIT_FILE=" + file.string() + " -P " +
          script) != "")
    return "(script printed)";
  const std::string text = keldrin::test::read_file(file);
  // The id is the text between the quotes. The searched prefix is 8 characters long, so for a
  // match at 0 and a closing quote at 20 the length is 20 - 0 - 8 = 12.
  const auto start = text.find("return \"");
  if (start == std::string::npos) return "(no id)";
  return text.substr(start + 8, text.find('"', start + 8) - start - 8);
}

std::string git(const fs::path& repo, const std::string& args) {
  // The identity is passed on the command line, so commits work on a machine with none configured.
  return run("git -C " + repo.string() + " -c user.name=Test -c user.email=test@example.invalid " + args);
}

TEST(GitCommit, TheBuildCarriesItsCheckoutsRevision) {
  ASSERT_FALSE(source_dir().empty());
  const std::string revision = git(source_dir(), "rev-parse HEAD");
  if (revision.empty() || !fs::exists(fs::path(source_dir()) / ".git"))
    EXPECT_EQ(tandrel::git_commit(), "000000000000");
  else
    EXPECT_EQ(tandrel::git_commit(), revision.substr(0, 12));
}

TEST(GitCommit, TheScriptFollowsTheRevisionAndRewritesOnlyAChange) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  const fs::path plain = dir / "plain";
  fs::create_directories(repo / "inner");
  fs::create_directories(plain);
  const fs::path file = dir / "git_commit.cpp";
  ASSERT_EQ(git(repo, "init -q"), "");
  ASSERT_EQ(git(repo, "commit -q --allow-empty -m first"), "");
  const std::string first = git(repo, "rev-parse HEAD");
  // run returns an empty string on failure, so the length proves that the commits and rev-parse
  // worked before the id is compared.
  ASSERT_EQ(first.size(), 40u);

  EXPECT_EQ(written_id(repo, file), first.substr(0, 12));
  // The same revision again leaves the file alone, so nothing recompiles.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Backdated by a day, so a rewrite would show in the timestamp however coarse the file system's
  // clock is.
  fs::last_write_time(file, old_time);
  EXPECT_EQ(written_id(repo, file), first.substr(0, 12));
  EXPECT_EQ(fs::last_write_time(file), old_time);

  ASSERT_EQ(git(repo, "commit -q --allow-empty -m second"), "");
  const std::string second = git(repo, "rev-parse HEAD");
  ASSERT_NE(second, first);
  EXPECT_EQ(written_id(repo, file), second.substr(0, 12));
  EXPECT_NE(fs::last_write_time(file), old_time);

  // A tree without git of its own, even one inside a repository, has no id.
  for (const fs::path& tree : {plain, repo / "inner"}) EXPECT_EQ(written_id(tree, file), "000000000000") << tree;
}

}  // namespace
