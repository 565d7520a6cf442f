#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace keldrin::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "keldrin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// A partial receive left in a file store's `folder`: its resume state, last
// written `age` ago, beside an empty part file; the store's expiry of
// partials removes such a pair once it is over an hour old. Returns the
// resume state's path.
std::filesystem::path write_stale_partial(const std::filesystem::path& folder, const std::string& name,
                                          std::chrono::minutes age);

}  // namespace keldrin::test
