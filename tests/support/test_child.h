#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace keldrin::test {

// Starts this test program afresh to run the one test `test_name`, with
// `variables` added to its environment and the shard variables removed
// (the child runs its test whatever shard this one is). `keep_fd` (best
// opened close-on-exec, so that no other child holds it) stays open in the
// child under the same number; the child's standard output
// goes to /dev/null, its standard error stays (sanitizer reports).
// Unlike a fork() that works on, the child begins with one thread and
// none of this process's locks, whatever threads this process has.
// Returns the child's id, or -1 when it could not be started.
pid_t spawnTestChild(const std::string& test_name, const std::vector<std::pair<std::string, std::string>>& variables,
                     int keep_fd = -1);

}  // namespace keldrin::test
