#include "core/ax25/durable_fs.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel::transport::ax25 {
namespace fs = std::filesystem;

namespace {

// Keeps errno as the failing call set it while cleanup calls run.
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;

 private:
  int saved_;
};

// Volumes that cannot flush a directory answer with one of these; the
// directory is then as durable as that volume allows.
bool directory_flush_unsupported(int error) {
  return error == EINVAL || error == ENOTSUP || error == EROFS || error == EBADF;
}

// Flushes a directory's entries. True when flushed or when the volume cannot
// flush directories; false only for a real failure such as an I/O error.
bool flush_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  bool ok = true;
  if (::fsync(fd) != 0 && !directory_flush_unsupported(errno)) ok = false;
  ErrnoGuard keep;
  ::close(fd);
  return ok;
}

// A rename that never replaces an existing file. Volumes without
// RENAME_NOREPLACE get a hard link plus unlink, which refuses an existing
// target just the same; a volume without hard links fails here and the caller
// falls back to copying.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) != 0) {
      ErrnoGuard keep;
      ::unlink(to.c_str());
      return false;
    }
  }
  // Write-through: the rename is on disk before the call returns, as far as
  // the volume can tell. The callers sync the folder again as their own step.
  ErrnoGuard keep;
  flush_directory(directory_of(to));
  if (directory_of(from) != directory_of(to)) flush_directory(directory_of(from));
  return true;
}

void remove_quietly(const fs::path& path) {
  ErrnoGuard keep;
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool is_directory_quiet(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

fs::path directory_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return fs::path(".");
  return parent;
}

void Ax25DurableFs::set_observer(Ax25FsObserver observer) { observer_ = std::move(observer); }

bool Ax25DurableFs::allowed(Ax25FsOperation operation, const fs::path& path,
                            const fs::path& target) const {
  if (!observer_) return true;
  const Ax25FsStep step{operation, path, target};
  // A refusing observer may name the system error it stands for.
  const int before = errno;
  errno = 0;
  if (observer_(step)) {
    errno = before;
    return true;
  }
  if (errno == 0) errno = EPERM;
  return false;
}

bool Ax25DurableFs::write_file(const fs::path& path, std::span<const std::uint8_t> bytes) const {
  if (!allowed(Ax25FsOperation::write_file, path)) return false;
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  bool ok = true;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) ok = false;
  if (ok && std::fflush(file) != 0) ok = false;
  if (ok && ::fsync(::fileno(file)) != 0) ok = false;
  if (ok) return std::fclose(file) == 0;
  ErrnoGuard keep;
  std::fclose(file);
  return false;
}

bool Ax25DurableFs::sync_file(const fs::path& path) const {
  if (!allowed(Ax25FsOperation::sync_file, path)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ErrnoGuard keep;
  ::close(fd);
  return ok;
}

bool Ax25DurableFs::sync_directory(const fs::path& path) const {
  if (!allowed(Ax25FsOperation::sync_directory, path)) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return flush_directory(path);
}

bool Ax25DurableFs::rename_replacing(const fs::path& from, const fs::path& to) const {
  if (!allowed(Ax25FsOperation::rename, from, to)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  // Write-through: once the rename happened it is reported as done, so the
  // caller's view matches the disk; its own folder sync follows as a step.
  ErrnoGuard keep;
  flush_directory(directory_of(to));
  return true;
}

bool Ax25DurableFs::remove(const fs::path& path) const {
  if (!allowed(Ax25FsOperation::remove, path)) return false;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) errno = ec.value();
  return !ec;
}

bool Ax25DurableFs::create_directories(const fs::path& path) const {
  std::vector<fs::path> missing;
  fs::path current = path;
  while (!current.empty() && !is_directory_quiet(current)) {
    missing.push_back(current);
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }
  if (missing.empty()) return true;
  if (!allowed(Ax25FsOperation::create_directories, path)) return false;
  std::error_code ignored;
  fs::create_directories(path, ignored);
  if (!is_directory_quiet(path)) return false;
  bool ok = true;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!sync_directory(directory_of(*it))) ok = false;
  }
  return ok;
}

bool Ax25DurableFs::place(const fs::path& source, const fs::path& destination, Move& move) const {
  move = Move{source, destination, false};

  std::error_code ec;
  const fs::file_status status = fs::symlink_status(destination, ec);
  if (status.type() != fs::file_type::not_found) {
    if (!ec) errno = EEXIST;
    return false;
  }
  if (!sync_file(source)) return false;

  if (allowed(Ax25FsOperation::rename, source, destination) && rename_no_replace(source, destination)) {
    if (sync_directory(directory_of(destination))) return true;
    ErrnoGuard keep;
    undo(move);
    return false;
  }

  if (!allowed(Ax25FsOperation::copy, source, destination)) return false;
  fs::copy_file(source, destination, ec);
  if (ec) {
    errno = ec.value();
    if (ec == std::errc::file_exists) return false;  // someone else's file: leave it alone
    move.copied = true;
    remove_quietly(destination);
    return false;
  }
  move.copied = true;
  if (sync_file(destination) && sync_directory(directory_of(destination))) return true;
  remove_quietly(destination);
  return false;
}

bool Ax25DurableFs::undo(const Move& move) const {
  if (move.copied) {
    if (!remove(move.destination)) return false;
    return sync_directory(directory_of(move.destination));
  }
  if (!allowed(Ax25FsOperation::rename, move.destination, move.source)) return false;
  if (!rename_no_replace(move.destination, move.source)) return false;
  const bool source_synced = sync_directory(directory_of(move.source));
  const bool destination_synced = sync_directory(directory_of(move.destination));
  return source_synced && destination_synced;
}

bool Ax25DurableFs::retire_source(const Move& move) const {
  if (move.copied && !remove(move.source)) return false;
  return sync_directory(directory_of(move.source));
}

}  // namespace tandrel::transport::ax25
