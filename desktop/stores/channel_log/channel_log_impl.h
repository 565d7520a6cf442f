#pragma once

// State shared by the channel log's source files.

#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/history/sql_row_binder.h"
#include "desktop/stores/history/wal_checkpointer.h"
#include "desktop/stores/history/writer_connection.h"

namespace tandrel::desktop {

class BackgroundWriter;

// A deletion too large for one GUI-thread statement: its rows are hidden
// from every load at once and deleted in slices on the log's slicer thread.
// It is kept in the file too (table channel_pending_clear), so a deletion
// cut short by a crash or a close finishes after the next open.
struct ChannelLogPendingClear {
  enum What : int { kPurge = 1, kSlot = 2, kAll = 3, kWaveform = 4 };
  int what = 0;
  std::int64_t slot = 0;         // slot and waveform clears; -1 every slot
  std::int64_t cutoffMs = 0;     // purge: rows older than this
  std::int64_t ceiling = 0;      // rows at or below this id; later rows stay
  int waveformBit = 0;           // waveform clears: the class bit of the waveform

  friend bool operator==(const ChannelLogPendingClear&, const ChannelLogPendingClear&) = default;
};

// The deletions the GUI thread has made that the slicer has not yet stored
// in channel_pending_clear; readers of the file hide their rows too.
struct ChannelLogUnstoredClears {
  std::mutex mutex;
  std::vector<ChannelLogPendingClear> clears;
  // A copy of the list, taken under the lock.
  std::vector<ChannelLogPendingClear> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return clears;
  }
};

// Every write to the file, on the GUI thread's connection or the slicer's,
// holds this lock, so the two never wait for each other inside SQLite. A
// GUI-thread write waits at most for the slice being committed: the slicer
// lets every waiting GUI-thread write go before it takes the next slice.
struct ChannelLogWriteGate {
  std::mutex mutex;
  std::atomic<int> guiWaiting{0};
};

// Holds the gate for one GUI-thread write.
class ChannelLogGuiWrite {
 public:
  explicit ChannelLogGuiWrite(ChannelLogWriteGate& gate) : gate_(gate) {
    gate_.guiWaiting.fetch_add(1);
    gate_.mutex.lock();
    gate_.guiWaiting.fetch_sub(1);
  }
  ~ChannelLogGuiWrite() { gate_.mutex.unlock(); }
  ChannelLogGuiWrite(const ChannelLogGuiWrite&) = delete;
  ChannelLogGuiWrite& operator=(const ChannelLogGuiWrite&) = delete;

 private:
  ChannelLogWriteGate& gate_;
};

// What the open of a large file leaves to the slicer, done before any
// deletion: indexes an older build did not make, and the repair of the rows
// above the repair mark.
struct ChannelLogOpenWork {
  std::vector<QString> indexes;
  std::optional<std::pair<std::int64_t, std::int64_t>> repair;  // ids above first, up to second
  bool empty() const { return indexes.empty() && !repair; }
};

// Deletes the pending deletions' rows slice by slice on a thread and
// connection of its own, oldest deletion first, and tells the GUI thread
// (through `context`'s event loop) each time one is done. A slice deletes
// its rows and, for the last one, the deletion's row in
// channel_pending_clear in one transaction, so a reader of the file sees a
// deletion either pending or done. Stopping waits for the slice in hand;
// what is left stays in the file for the next open. A deletion added
// unstored is first stored in channel_pending_clear by the slicer, in one
// transaction before any of its slices (and at the latest when stopping),
// so the GUI thread never waits for the gate to store it; once it is stored
// it leaves `unstored` and `clearsMade` rises.
class ChannelLogSlicer {
 public:
  using Finished = std::function<void(const ChannelLogPendingClear&)>;
  // The checkpointer (null without one) is asked to copy the log back
  // whenever the slices have filled it by a few hundred rows. `opened` is
  // told when the open's work is done.
  ChannelLogSlicer(QString path, ChannelLogWriteGate& gate, WalCheckpointer* checkpointer, QObject* context,
                   Finished finished, ChannelLogOpenWork openWork, std::function<void()> opened,
                   std::shared_ptr<ChannelLogUnstoredClears> unstored,
                   std::shared_ptr<std::atomic<std::uint64_t>> clearsMade);
  ~ChannelLogSlicer();
  ChannelLogSlicer(const ChannelLogSlicer&) = delete;
  ChannelLogSlicer& operator=(const ChannelLogSlicer&) = delete;

  void add(const ChannelLogPendingClear& p, bool stored);

 private:
  struct Job {
    ChannelLogPendingClear clear;
    bool stored = false;
  };
  void run();
  // Stores the deletions added unstored; false when that failed.
  bool storeNew(QSqlDatabase& db);

  const QString path_;
  ChannelLogWriteGate& gate_;
  WalCheckpointer* const checkpointer_;
  QObject* const context_;
  const Finished finished_;
  const ChannelLogOpenWork openWork_;
  const std::function<void()> opened_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::shared_ptr<ChannelLogUnstoredClears> unstored_;
  const std::shared_ptr<std::atomic<std::uint64_t>> clearsMade_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One appended row waiting for its commit on the background writer: the id
// the GUI thread gave it and its 26 values in the insert's column order.
struct ChannelLogQueuedRow {
  qlonglong id = 0;
  std::vector<QVariant> values;
};
using ChannelLogQueuedBatch = std::vector<ChannelLogQueuedRow>;

// The appends the background writer's jobs commit, shared by the GUI thread
// and the jobs. A job takes every batch waiting and commits them in one
// transaction on the writer thread's own connection; the GUI thread takes
// the batches no job has taken yet when it must see them in the file.
struct ChannelLogQueue {
  // The log's; a job touches them only while it holds batches, which the
  // log's close waits for.
  ChannelLogWriteGate* gate = nullptr;
  WalCheckpointer* checkpointer = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<ChannelLogQueuedBatch> batches;
  bool committing = false;
  // The highest id whose commit is over, and how many appends' commits are.
  std::atomic<qlonglong> committedThrough{0};
  std::atomic<std::uint64_t> appendsCommitted{0};
  std::atomic<std::uint64_t> failedInserts{0};
  std::atomic<std::uint64_t> failedCommits{0};
  // The writer thread's connection and its insert.
  WriterConnection connection;
};

struct ChannelLog::Impl {
  // The file, as the log's health is noted under it.
  QString path;
  QSqlDatabase database;
  std::unique_ptr<WalCheckpointer> checkpointer;
  bool available = false;
  QString connectionName;
  std::uint64_t revision = 0;
  std::uint64_t destructiveRevision = 0;
  // Rows rewritten in place (id by the revision that rewrote them), oldest
  // first, at most kRewritesKept; the newest revision whose rewrites were
  // let go tells a reader from before it that the list no longer reaches.
  static constexpr std::size_t kRewritesKept = 256;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> rewrites;
  std::uint64_t rewritesForgottenThrough = 0;
  std::uint64_t openIdCeiling = 0;
  std::uint64_t failedInserts = 0;
  std::uint64_t failedCommits = 0;
  // The append's insert, prepared once and kept with the values of its last row.
  PreparedRowStatement insert;
  // With a background writer: the appends waiting for their commit, the
  // in-memory table the loads read them from meanwhile (channel_queued in
  // the connection's temp schema), the next row id, the highest id put in
  // that table and the highest one taken out of it again.
  BackgroundWriter* writer = nullptr;
  std::shared_ptr<ChannelLogQueue> queue;
  // The in-memory table's insert and prune, bound straight into SQLite.
  DirectRowStatement queuedInsert;
  DirectRowStatement queuedPrune;
  PreparedRowStatement insertWithId;
  qlonglong nextId = 1;
  qlonglong lastQueuedId = 0;
  qlonglong prunedThrough = 0;
  std::uint64_t appendsDirect = 0;
  // The waveform index could be made (its expression needs SQLite's JSON
  // functions); without it a waveform clear reads every row.
  bool waveformIndexed = false;
  std::vector<ChannelLogPendingClear> pending;
  // Rises once each clear or purge has hidden or deleted its rows in the
  // file; readers on their own connections read again when it moved.
  std::shared_ptr<std::atomic<std::uint64_t>> clearsMade = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ChannelLogUnstoredClears> unstored = std::make_shared<ChannelLogUnstoredClears>();
  ChannelLogWriteGate gate;
  // A large file's open leaves these to the slicer; until they are done the
  // purge and the waveform clears hand their work to it uncounted.
  ChannelLogOpenWork openWork;
  bool openWorkPending = false;
  bool timeIndexReady = true;
  bool waveformIndexReady = true;
  // Receives the slicer's news on the GUI thread.
  std::unique_ptr<QObject> sliceNews;
  std::unique_ptr<ChannelLogSlicer> slicer;
};

// The class of a row for waveform clears, as stored in the index
// channel_waveform: a set of bits (1 FSQ, 2 AX1200, 4 HX48, 8 none). A row
// whose class is one bit surely belongs there; a row of several bits is
// decided by reading its evidence.
extern const QString kChannelLogWaveformClass;
constexpr int kChannelLogFsqBit = 1;
constexpr int kChannelLogAx1200Bit = 2;
constexpr int kChannelLogHx48Bit = 4;
constexpr int kChannelLogNoWaveformBit = 8;

// Sets up a connection of the log's own threads (the slicer's, the
// background writer's) to write to the file in write-ahead mode.
void channelLogConfigureWritingConnection(QSqlDatabase& db);
// Files of at most this many rows make their indexes and repair at open,
// at once; larger ones leave both to the slicer.
std::int64_t channelLogOpenInlineRows();
// Makes the direction, admission flags and kind of the AX1200 packet rows
// with ids above `from` up to `to` agree with their text, a window of ids
// at a time, each window's changes and the raised repair mark in one
// transaction under the gate; returns early once `stop` is set.
void channelLogRepairRows(QSqlDatabase& db, ChannelLogWriteGate& gate, std::int64_t from, std::int64_t to,
                          const std::atomic<bool>* stop);
// The SQL condition of the rows a pending deletion still covers.
QString channelLogPendingCondition(const ChannelLogPendingClear& pending);
// The parts of the log's state the retention and clearing code shares with
// the opening and the loads.
struct ChannelLogClearing {
  // " AND ..." terms over every pending deletion, or empty: the loads append
  // them so that rows waiting for their slice are already gone for readers.
  // At open: the indexes of the clears and the purge, and the deletions an
  // earlier run left unfinished.
  static void prepare(ChannelLog::Impl& d);
  // At the end of the open: the slicer, given the unfinished deletions.
  static void startSlicer(ChannelLog::Impl& d);
  // The slicer finished this deletion; the GUI thread.
  static void sliced(ChannelLog::Impl& d, const ChannelLogPendingClear& p);
  static QString pendingFilterOf(const ChannelLog::Impl& d);
  static QString pendingFilterOf(const std::vector<ChannelLogPendingClear>& pending);
  // The deletions the file holds as pending, oldest first: known kinds only
  // (waveform ones only where the waveform index is kept), the rest go to
  // `unknown`. Nothing when the table cannot be read.
  static std::optional<std::vector<ChannelLogPendingClear>> storedPending(
      const QSqlDatabase& db, bool waveformIndexed, std::vector<ChannelLogPendingClear>* unknown);
  // A clear or purge has hidden or deleted its rows in the file.
  static void noteClearMade(ChannelLog::Impl& d);
  // `counted`: the condition is counted first (it can use an index), so a
  // deletion of a few rows runs at once; otherwise it goes to the slicer.
  static void deleteWhere(ChannelLog::Impl& d, ChannelLogPendingClear p, const QString& condition,
                          bool counted = true);
  // Hides a new pending deletion's rows and starts its slices; the slicer
  // stores it first, unless `stored` (it is in the file already).
  static void queue(ChannelLog::Impl& d, const ChannelLogPendingClear& p, bool stored = false);
};

// The appends left to the background writer, as the GUI thread keeps them.
struct ChannelLogQueuedRows {
  // Puts the rows into the in-memory table and hands them to the writer;
  // false when the table cannot take them (they are then written at once).
  static bool queue(ChannelLog::Impl& d, const std::vector<ChannelLog::Entry>& entries);
  // Commits every append still waiting, so that the file holds it: the
  // batches no job has taken are committed here, after the job under way.
  // Then their in-memory copies go.
  static void commit(ChannelLog::Impl& d);
  // Drops the in-memory copies of rows whose commit is over; true while some
  // remain, which the loads then read beside the file's.
  static bool prune(ChannelLog::Impl& d);
};
// The temp table of rows waiting for their commit.
extern const QString kChannelLogQueuedTable;

// Milliseconds since 1970 UTC minus the given hours; the window every
// retention decision is measured against.
std::int64_t channelLogCutoffMs(int hours);

}  // namespace tandrel::desktop
