// Not a benchmark: a busy disk for one program. Loaded with LD_PRELOAD, it
// makes every flush to disk (fsync, fdatasync) take KELDRIN_SLOW_FLUSH_MS
// milliseconds longer (200 when unset), as a disk shared with heavy writers
// does; the flush itself still happens. A benchmark or the program run under
// it shows which waits of the window's thread are a flush's.

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

void slow_flush_pause() {
  const char* set = std::getenv("KELDRIN_SLOW_FLUSH_MS");
  const long ms = set != nullptr ? std::strtol(set, nullptr, 10) : 200;
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

using FlushCall = int (*)(int);

FlushCall slow_flush_next(const char* name) {
  return reinterpret_cast<FlushCall>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const FlushCall next = slow_flush_next("fsync");
  slow_flush_pause();
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static const FlushCall next = slow_flush_next("fdatasync");
  slow_flush_pause();
  return next(fd);
}
