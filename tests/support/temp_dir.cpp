/*
 * Gives tests a uniquely named scratch folder tied to an object's lifetime, and helpers that read
 * and write whole files. The constructor creates the folder on disk and the destructor deletes it,
 * so paths built from the object are good only while it lives. Files that cannot be opened throw,
 * while clean-up passes over errors because a destructor must not throw.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace keldrin::test {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so it needs a writable, null-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only files or folders behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // A folder gets its permissions before increment steps into it, so one left unreadable can
    // still be entered.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("write_file: cannot open " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read_file: cannot open " + path.string());
  // Read through the buffer whole: a character at a time costs seconds on
  // the large files some tests read, with the tests' code unoptimised.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

std::filesystem::path write_stale_partial(const std::filesystem::path& folder, const std::string& name,
                                          std::chrono::minutes age) {
  const std::filesystem::path state = folder / (name + ".tdnstate");
  write_file(state, "TDS2");
  write_file(folder / (name + ".part"), "");
  // Set last, since writing the file would put its time back to now.
  std::filesystem::last_write_time(state, std::filesystem::file_time_type::clock::now() - age);
  return state;
}

}  // namespace keldrin::test
