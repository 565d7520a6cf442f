#pragma once

// Crash-safe file steps shared by every durable store. Each step is offered to
// an optional observer first; a refused step fails exactly like a failure of
// the operating system, which lets tests stop a commit at any chosen point.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace tandrel::transport::ax25 {

enum class Ax25FsOperation : std::uint8_t {
  write_file = 0,
  sync_file = 1,
  sync_directory = 2,
  rename = 3,
  copy = 4,
  remove = 5,
  create_directories = 6,
};

// One step as the observer sees it; built fresh for every call.
struct Ax25FsStep {
  Ax25FsOperation operation = Ax25FsOperation::write_file;
  std::filesystem::path path;
  std::filesystem::path target;  // empty for single-path steps
};

using Ax25FsObserver = std::function<bool(const Ax25FsStep&)>;

class Ax25DurableFs {
 public:
  // How one `place` moved a file, for `undo` or `retire_source` later.
  struct Move {
    std::filesystem::path source;
    std::filesystem::path destination;
    bool copied = false;  // the source still exists and the destination is a copy
  };

  void set_observer(Ax25FsObserver observer);

  bool allowed(Ax25FsOperation operation, const std::filesystem::path& path,
               const std::filesystem::path& target = {}) const;

  bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) const;
  bool sync_file(const std::filesystem::path& path) const;
  bool sync_directory(const std::filesystem::path& path) const;
  bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) const;
  bool remove(const std::filesystem::path& path) const;
  bool create_directories(const std::filesystem::path& path) const;

  // Moves `source` to a `destination` that must not exist yet, by rename or
  // else by copy. `move` is filled before anything else happens.
  bool place(const std::filesystem::path& source, const std::filesystem::path& destination,
             Move& move) const;
  bool undo(const Move& move) const;
  bool retire_source(const Move& move) const;

 private:
  Ax25FsObserver observer_;
};

// The parent folder of a path, or "." when it has none.
std::filesystem::path directory_of(const std::filesystem::path& path);

}  // namespace tandrel::transport::ax25
