#pragma once

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace keldrin::test {

// Qt Sql needs an application object for its driver plugins.
void ensure_qt_app();

// Runs the sqlite3 command-line program on a file and returns its standard
// output with the final newline removed; the file is checked from outside
// the program, the way an operator would.
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql);

// Polls a condition until it holds or a generous limit passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds within = std::chrono::milliseconds(20000));

// Collects the Qt warnings written while it lives (from any thread).
class WarningCapture {
 public:
  WarningCapture();
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;
  std::vector<std::string> messages() const;
  int count_containing(const std::string& part) const;
};

// Size of a file, 0 when it does not exist.
std::uintmax_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace keldrin::test
