#pragma once

// Fixtures shared by the channel-log tests: a log file in a fresh folder,
// the sqlite3 program to look at it from outside, and entries of each shape.

#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/channel_log/channel_log_evidence.h"
#include "desktop/stores/history/wal_checkpointer.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace keldrin::test {

inline std::int64_t channel_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ChannelLogFile {
 public:
  ChannelLogFile() : file_(dir_ / "channel.sqlite") {
    ensure_qt_app();
    // Checkpoints only when a test asks, so no thread races the file checks.
    tandrel::desktop::WalCheckpointer::setStoreIntervalForTest(std::chrono::hours(1));
  }
  // The pace is the process's: the tests after this one get theirs back.
  ~ChannelLogFile() { tandrel::desktop::WalCheckpointer::setStoreIntervalForTest(interval_); }
  ChannelLogFile(const ChannelLogFile&) = delete;
  ChannelLogFile& operator=(const ChannelLogFile&) = delete;
  const std::filesystem::path& file() const { return file_; }
  QString path() const { return QString::fromStdString(file_.string()); }
  std::unique_ptr<tandrel::desktop::ChannelLog> open() const {
    return std::make_unique<tandrel::desktop::ChannelLog>(path());
  }
  std::string cli(const std::string& sql) const { return sqlite3_cli(file_, sql); }

 private:
  std::chrono::milliseconds interval_ = tandrel::desktop::WalCheckpointer::storeInterval();
  TempDir dir_{"keldrin-channel-log"};
  std::filesystem::path file_;
};

inline tandrel::desktop::ChannelLog::Entry channel_row(std::uint64_t slot, std::int64_t atMs,
                                                       const QString& text, const QString& speed = {}) {
  tandrel::desktop::ChannelLog::Entry e;
  e.slot = slot;
  e.atMs = atMs;
  e.text = text;
  e.speed = speed;
  e.kind = tandrel::desktop::ChannelLog::kKindReceived;
  return e;
}

inline tandrel::MonitorCandidateObservation channel_observation(const std::string& sender,
                                                                const std::string& destination,
                                                                const std::string& body) {
  tandrel::MonitorCandidateObservation obs;
  obs.sender = sender;
  obs.destination = destination;
  obs.body = body;
  obs.disposition = 3;
  obs.reasons = 0x80000U;
  return obs;
}

}  // namespace keldrin::test
