/*
 * Starts a second copy of the running test binary, limited to one test, through posix_spawn. The
 * binary's path comes from /proc/self/exe, the environment is copied with replacements, and file
 * actions set up the descriptors before the child's program begins. The function returns without
 * waiting, so the caller has to reap the child.
 */
#include "tests/support/test_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace keldrin::test {

pid_t spawnTestChild(const std::string& test_name, const std::vector<std::pair<std::string, std::string>>& variables,
                     int keep_fd) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // An inherited entry is dropped rather than left beside its replacement: with A=1 inherited
    // and A given as 2, only A=2 goes on.
    bool replaced = name == "GTEST_TOTAL_SHARDS" || name == "GTEST_SHARD_INDEX";
    for (const auto& [key, value] : variables) replaced = replaced || name == key;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [key, value] : variables) env.push_back(key + "=" + value);
  const std::string filter = "--gtest_filter=" + test_name;
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  // These pointers lead into env's strings, so env must not change until posix_spawn returns.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Duplicated onto itself, a close-on-exec descriptor stays open in the
  // child only.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace keldrin::test
