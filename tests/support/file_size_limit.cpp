/*
 * Runs a test body in a forked child under a lowered file-size limit, so that it meets write
 * errors while the parent's own limit is untouched.
 */
#include "tests/support/file_size_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace keldrin::test {

int inFileSizeLimitedChild(std::uint64_t limit, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit stays unlimited so that liftFileSizeLimit can raise the soft one again.
    rlimit soft{static_cast<rlim_t>(limit), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &soft) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

void liftFileSizeLimit() {
  rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &none);
}

}  // namespace keldrin::test
