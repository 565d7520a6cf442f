#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

class QSqlDatabase;

namespace tandrel::desktop {

// Every write to a store's file holds this lock when the store has writers
// on more than one connection, so they never wait for each other inside
// SQLite (whose busy handler sleeps whole milliseconds). A write that must
// not wait long (the GUI thread's, the log restart) counts itself in
// `priorityWaiting` while it waits; bulk background writers let every such
// write go first.
struct WalWriteGate {
  std::mutex mutex;
  std::atomic<int> priorityWaiting{0};
};

// Holds the gate for one write that goes before the bulk writers.
class WalPriorityWrite {
 public:
  explicit WalPriorityWrite(WalWriteGate& gate) : gate_(gate) {
    gate_.priorityWaiting.fetch_add(1);
    gate_.mutex.lock();
    gate_.priorityWaiting.fetch_sub(1);
  }
  ~WalPriorityWrite() { gate_.mutex.unlock(); }
  WalPriorityWrite(const WalPriorityWrite&) = delete;
  WalPriorityWrite& operator=(const WalPriorityWrite&) = delete;

 private:
  WalWriteGate& gate_;
};

// Copies a SQLite file's write-ahead log back into the database from a thread
// and connection of its own, so that the store's writing connection on the
// GUI thread never pays for a checkpoint while this thread keeps up.
//
// Given the store's write gate, it also starts the log over itself: the
// first write after a complete checkpoint restarts the log, and SQLite
// syncs the log's new header in that write. Without the gate that write is
// the store's next commit on the GUI thread; with it, this thread writes at
// once after each complete checkpoint (the file's user_version, rewritten as
// it is), so the sync and the cut back to the size limit happen here.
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
  // runs in the first commit after the restart (this thread's own where it
  // has the gate, else the writer's on the GUI thread), and the file then
  // grows back block by block; above the log an ordinary checkpoint
  // interval leaves (at most kWriterAutocheckpointPages pages) the file
  // keeps its size and the log is rewritten in place.
  static constexpr std::int64_t kWriterJournalSizeLimitBytes = 32 * 1024 * 1024;

  // `gate` (may be null) is the store's write gate, held by every write to
  // the file; with it this thread restarts the log itself.
  WalCheckpointer(QString path, std::chrono::milliseconds interval, WalWriteGate* gate = nullptr,
                  std::size_t rowsBeforeEarlyCheckpoint = kRowsBeforeEarlyCheckpoint);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Asks for a checkpoint now instead of at the end of the current interval;
  // returns at once.
  void checkpointNow();

  // The writing connection committed this many rows. Past the constructor's
  // rowsBeforeEarlyCheckpoint (kRowsBeforeEarlyCheckpoint unless a store's
  // rows fill the log faster) since the last such call a checkpoint is
  // asked for at once: under a heavy write load one interval of rows would
  // grow the log past the writer's own bound, which then checkpoints on the
  // writer's (the GUI) thread. Writer's thread only.
  void noteRowsWritten(std::size_t rows);
  // Few enough that the rows of the busiest tables (about two log pages a
  // row for rows of random keys) stay well inside kWriterAutocheckpointPages.
  static constexpr std::size_t kRowsBeforeEarlyCheckpoint = 1000;
  // Passes one attempt makes at most while the writer keeps adding frames.
  static constexpr int kCatchUpPasses = 8;

  // Checkpoint statements that succeeded (and attempts that found nothing
  // written since this thread's own restart); readable from any thread.
  std::uint64_t successfulCheckpoints() const { return successes_.load(); }
  // Writes this thread made to restart the log, each right after a complete
  // checkpoint; readable from any thread.
  std::uint64_t restartWrites() const { return restarts_.load(); }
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
  // The same on another connection to a file already in WAL mode (a store's
  // background writer): NORMAL synchronous and the writer's bounds.
  static void configureSecondWriter(QSqlDatabase& db);
  static WriterLimits writerLimits();
  static void setWriterLimitsForTest(WriterLimits limits);

 private:
  void run();
  enum class Restart { made, overtaken, failed };
  // This connection's write that restarts a log every frame of which is
  // copied, made only where no other connection has committed since the
  // pass (PRAGMA data_version read as `versionBeforePass`); `overtaken`
  // where one has, and nothing was written.
  Restart restartLog(QSqlDatabase& db, std::optional<std::int64_t> versionBeforePass);

  const QString path_;
  const std::chrono::milliseconds interval_;
  WalWriteGate* const gate_;
  const std::size_t rowsBeforeEarlyCheckpoint_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool wakeRequested_ = false;
  std::atomic<std::uint64_t> successes_{0};
  std::atomic<std::uint64_t> attempts_{0};
  std::atomic<std::uint64_t> restarts_{0};
  std::size_t rowsSinceEarlyCheckpoint_ = 0;  // the writer's thread only
  std::atomic<bool> behind_{false};            // the last attempt left frames behind
  std::thread thread_;
};

}  // namespace tandrel::desktop
