#include "desktop/stores/wal_checkpointer.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <QtGlobal>

#include <optional>

namespace tandrel::desktop {
namespace {

std::atomic<std::int64_t> wal_store_interval_ms{2000};
std::atomic<int> wal_writer_autocheckpoint_pages{WalCheckpointer::kWriterAutocheckpointPages};
std::atomic<std::int64_t> wal_writer_journal_limit{WalCheckpointer::kWriterJournalSizeLimitBytes};

bool wal_exec(QSqlDatabase& db, const QString& sql) {
  QSqlQuery query(db);
  return query.exec(sql);
}

std::optional<std::int64_t> wal_data_version(const QSqlDatabase& db) {
  QSqlQuery query(db);
  if (!query.exec(QStringLiteral("PRAGMA data_version")) || !query.next()) return std::nullopt;
  return query.value(0).toLongLong();
}

}  // namespace

WalCheckpointer::WalCheckpointer(QString path, std::chrono::milliseconds interval, WalWriteGate* gate,
                                 std::size_t rowsBeforeEarlyCheckpoint)
    : path_(std::move(path)),
      interval_(interval),
      gate_(gate),
      rowsBeforeEarlyCheckpoint_(rowsBeforeEarlyCheckpoint) {
  thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WalCheckpointer::checkpointNow() {
  {
    std::lock_guard lock(mutex_);
    wakeRequested_ = true;
  }
  wake_.notify_all();
}

void WalCheckpointer::noteRowsWritten(std::size_t rows) {
  rowsSinceEarlyCheckpoint_ += rows;
  if (behind_.exchange(false)) {
    checkpointNow();
    return;
  }
  if (rowsSinceEarlyCheckpoint_ < rowsBeforeEarlyCheckpoint_) return;
  rowsSinceEarlyCheckpoint_ = 0;
  checkpointNow();
}

QString WalCheckpointer::connectionName() const {
  return QStringLiteral("tandrel-wal-checkpoint-%1").arg(reinterpret_cast<quintptr>(this));
}

std::chrono::milliseconds WalCheckpointer::storeInterval() {
  return std::chrono::milliseconds(wal_store_interval_ms.load());
}

void WalCheckpointer::setStoreIntervalForTest(std::chrono::milliseconds interval) {
  wal_store_interval_ms.store(interval.count());
}

WalCheckpointer::WriterLimits WalCheckpointer::writerLimits() {
  return {wal_writer_autocheckpoint_pages.load(), wal_writer_journal_limit.load()};
}

void WalCheckpointer::setWriterLimitsForTest(WriterLimits limits) {
  wal_writer_autocheckpoint_pages.store(limits.autocheckpointPages);
  wal_writer_journal_limit.store(limits.journalSizeLimitBytes);
}

bool WalCheckpointer::configureWriter(QSqlDatabase& db) {
  QSqlQuery mode(db);
  QString journal;
  if (mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && mode.next()) {
    journal = mode.value(0).toString().toLower();
  }
  wal_exec(db, QStringLiteral("PRAGMA synchronous=NORMAL"));
  if (journal != QLatin1String("wal")) return false;
  configureSecondWriter(db);
  return true;
}

void WalCheckpointer::configureSecondWriter(QSqlDatabase& db) {
  wal_exec(db, QStringLiteral("PRAGMA synchronous=NORMAL"));
  // Not 0: passive checkpoints never shrink the log, and a checkpointer that
  // cannot open the file would otherwise leave it to grow without end.
  const WriterLimits limits = writerLimits();
  wal_exec(db, QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(limits.autocheckpointPages));
  wal_exec(db, QStringLiteral("PRAGMA journal_size_limit=%1").arg(limits.journalSizeLimitBytes));
}

WalCheckpointer::Restart WalCheckpointer::restartLog(QSqlDatabase& db,
                                                     std::optional<std::int64_t> versionBeforePass) {
  // Under the gate no other write is under way. If none was committed since
  // the pass began either, every frame of the log is copied, and SQLite
  // starts the log over in this write (unless a reader still reads old
  // frames; then the write only adds a frame).
  WalPriorityWrite hold(*gate_);
  QSqlQuery query(db);
  if (!versionBeforePass || !query.exec(QStringLiteral("BEGIN IMMEDIATE"))) return Restart::failed;
  if (wal_data_version(db) != versionBeforePass) {
    query.exec(QStringLiteral("ROLLBACK"));
    return Restart::overtaken;
  }
  bool ok = query.exec(QStringLiteral("PRAGMA user_version")) && query.next();
  const qlonglong version = ok ? query.value(0).toLongLong() : 0;
  query.finish();
  // The same number again: a write that changes nothing the file holds.
  ok = ok && query.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
  ok = ok && query.exec(QStringLiteral("COMMIT"));
  if (!ok) {
    query.exec(QStringLiteral("ROLLBACK"));
    return Restart::failed;
  }
  return Restart::made;
}

void WalCheckpointer::run() {
  const QString name = connectionName();
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path_);
    bool failing = false;
    bool configured = false;
    // PRAGMA data_version after this thread's last restart write: while it
    // reads the same, no other connection has written since, and a pass
    // would only copy that write's own frame, leaving the log for the
    // store's next commit to restart (and sync) on the GUI thread.
    std::optional<std::int64_t> versionAfterRestart;
    const auto attempt = [&](bool last) {
      attempts_.fetch_add(1);
      if (!db.isOpen() && !db.open()) {
        if (!failing) {
          qWarning("wal checkpoint: could not open %s; trying again every interval", path_.toUtf8().constData());
        }
        failing = true;
        return;
      }
      if (gate_ != nullptr && !configured) {
        configured = true;
        configureSecondWriter(db);
      }
      if (versionAfterRestart && wal_data_version(db) == versionAfterRestart) {
        successes_.fetch_add(1);
        failing = false;
        return;
      }
      versionAfterRestart.reset();
      // A pass copies the frames the log held when it began, and the writer
      // starts the log over (keeping it short) only when it finds every frame
      // copied. Frames committed during a pass are left for another at once:
      // otherwise a writer that commits more often than a pass lasts keeps
      // the log growing to its own bound and checkpoints it on the GUI thread.
      // Counted once the attempt is over, restart included: a writer that
      // waits for a checkpoint before it adds many frames waits for both.
      bool copied = false;
      const auto passes = [&] {
        QSqlQuery query(db);
        std::int64_t previousLog = -1;
        for (int pass = 0; pass < kCatchUpPasses; ++pass) {
          const std::optional<std::int64_t> versionBeforePass =
              gate_ != nullptr ? wal_data_version(db) : std::optional<std::int64_t>();
          if (!query.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"))) {
            if (!failing) {
              qWarning("wal checkpoint of %s failed; trying again every interval",
                       path_.toUtf8().constData());
            }
            failing = true;
            return;
          }
          bool caughtUp = true;
          bool restartable = false;
          if (query.next()) {
            const std::int64_t log = query.value(1).toLongLong();
            const bool whole = query.value(0).toLongLong() == 0 && query.value(2).toLongLong() == log;
            // Nothing new since the last pass, a log started over, or a reader
            // that holds frames back: no pass now would copy more.
            caughtUp = !whole || log <= 0 || log <= previousLog;
            restartable = whole && log > 0;
            previousLog = log;
          }
          query.finish();
          if (pass == 0) {
            copied = true;
            failing = false;
          }
          // Right after a pass that copied every frame, before the store's
          // next commit would restart the log. Not on the way out: the
          // store's connection closes next and removes the log.
          if (restartable && gate_ != nullptr && !last) {
            const Restart restart = restartLog(db, versionBeforePass);
            if (restart == Restart::failed) return;
            if (restart == Restart::made) {
              restarts_.fetch_add(1);
              versionAfterRestart = versionBeforePass;
              return;
            }
            // A commit came first. Another pass at once would mostly meet
            // the next one too; the next try starts right after it instead.
            // Not counted: a writer that waits for a checkpoint (the channel
            // log's slicer) would otherwise go on, and its commits would
            // overtake every later restart.
            copied = false;
            behind_.store(true);
            return;
          }
          if (caughtUp) return;
        }
        // Still behind a writer that commits faster than a pass lasts: the
        // next try starts right after its next commit, the longest gap there is.
        behind_.store(true);
      };
      passes();
      if (copied) successes_.fetch_add(1);
    };

    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto deadline = std::chrono::steady_clock::now() + interval_;
      wake_.wait_until(lock, deadline, [this] { return stop_ || wakeRequested_; });
      wakeRequested_ = false;
      if (stop_) break;
      lock.unlock();
      attempt(false);
      lock.lock();
    }
    lock.unlock();
    attempt(true);
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(name);
}

}  // namespace tandrel::desktop
