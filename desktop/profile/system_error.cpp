#include "desktop/profile/system_error.h"

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tandrel::desktop::syserr {

namespace {

int syserrMapped(int code) {
  if (code == EBUSY || code == ETXTBSY) return kSharingViolation;
  return code;
}

}  // namespace

int last() { return errno; }

void set(int code) { errno = code; }

int renameBlockedCode(const std::filesystem::path& path) {
  const int saved = errno;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    const int code = errno;
    errno = saved;
    return syserrMapped(code);
  }
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  // Deleting a name needs write and search rights on its folder, whatever the
  // file's own mode; a mount point sits on another device and is busy.
  struct stat folder {};
  int code = 0;
  if (::stat(parent.c_str(), &folder) != 0) {
    code = errno;
  } else if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    code = errno;
  } else if (S_ISDIR(own.st_mode) && own.st_dev != folder.st_dev) {
    code = EBUSY;
  }
  errno = saved;
  return syserrMapped(code);
}

}  // namespace tandrel::desktop::syserr
