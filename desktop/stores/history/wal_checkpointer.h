#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class QSqlDatabase;

namespace tandrel::desktop {

// Copies a SQLite file's write-ahead log back into the database from a thread
// and connection of its own, so that the store's writing connection on the
// GUI thread never pays for a checkpoint while this thread keeps up.
class WalCheckpointer {
 public:
  // The writing connection's own last-resort bounds (see configureWriter).
  struct WriterLimits {
    int autocheckpointPages = 0;
    std::int64_t journalSizeLimitBytes = 0;
  };
  // A writer checkpoints by itself only once the log holds this many pages,
  // i.e. only when this thread has fallen behind or cannot open the file.
  static constexpr int kWriterAutocheckpointPages = 4000;
  // A log that grew past this is cut back to it when it restarts. The cut
  // runs on the writer's (the GUI) thread, in the first commit after the
  // restart, and the file then grows back block by block; above the log an
  // ordinary checkpoint interval leaves (at most kWriterAutocheckpointPages
  // pages) the file keeps its size and the log is rewritten in place.
  static constexpr std::int64_t kWriterJournalSizeLimitBytes = 32 * 1024 * 1024;

  WalCheckpointer(QString path, std::chrono::milliseconds interval);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Asks for a checkpoint now instead of at the end of the current interval;
  // returns at once.
  void checkpointNow();

  // The writing connection committed this many rows. Past
  // kRowsBeforeEarlyCheckpoint since the last such call a checkpoint is asked
  // for at once: under a heavy write load one interval of rows would grow
  // the log past the writer's own bound, which then checkpoints on the
  // writer's (the GUI) thread. Writer's thread only.
  void noteRowsWritten(std::size_t rows);
  // Few enough that the rows of the busiest tables (about two log pages a
  // row for rows of random keys) stay well inside kWriterAutocheckpointPages.
  static constexpr std::size_t kRowsBeforeEarlyCheckpoint = 1000;
  // Passes one attempt makes at most while the writer keeps adding frames.
  static constexpr int kCatchUpPasses = 8;

  // Checkpoint statements that succeeded; readable from any thread.
  std::uint64_t successfulCheckpoints() const { return successes_.load(); }
  // Attempts made, successful or not; readable from any thread.
  std::uint64_t attempts() const { return attempts_.load(); }
  // The connection name the thread registers with Qt Sql.
  QString connectionName() const;

  static std::chrono::milliseconds storeInterval();
  static void setStoreIntervalForTest(std::chrono::milliseconds interval);

  // Sets the journal pragmas on a store's writing connection: WAL, NORMAL
  // synchronous and, when the mode reads back as "wal", the high automatic
  // checkpoint threshold and the journal size limit. Returns whether the
  // file is in WAL mode, i.e. whether the store should start a checkpointer.
  static bool configureWriter(QSqlDatabase& db);
  static WriterLimits writerLimits();
  static void setWriterLimitsForTest(WriterLimits limits);

 private:
  void run();

  const QString path_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool wakeRequested_ = false;
  std::atomic<std::uint64_t> successes_{0};
  std::atomic<std::uint64_t> attempts_{0};
  std::size_t rowsSinceEarlyCheckpoint_ = 0;  // the writer's thread only
  std::atomic<bool> behind_{false};            // the last attempt left frames behind
  std::thread thread_;
};

}  // namespace tandrel::desktop
