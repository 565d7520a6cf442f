#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/stores/memory/background_writer.h"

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

// Keeps a background writer's thread busy with a job of its own until
// released, so the stores' commit jobs wait behind it. The job's state
// outlives the hold: the job may still be waking when the hold is gone.
class WriterHold {
 public:
  explicit WriterHold(tandrel::desktop::BackgroundWriter& writer) : state_(std::make_shared<State>()) {
    writer.submit("test-writer-hold",
                  [state = state_] {
                    std::unique_lock<std::mutex> lock(state->mutex);
                    state->running = true;
                    state->changed.notify_all();
                    state->changed.wait(lock, [&state] { return state->released; });
                    return true;
                  },
                  {});
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->running; });
  }
  ~WriterHold() { release(); }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// Size of a file, 0 when it does not exist.
std::uintmax_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace keldrin::test
