#include "desktop/stores/history/wal_checkpointer.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <QtGlobal>

namespace tandrel::desktop {
namespace {

std::atomic<std::int64_t> wal_store_interval_ms{2000};
std::atomic<int> wal_writer_autocheckpoint_pages{WalCheckpointer::kWriterAutocheckpointPages};
std::atomic<std::int64_t> wal_writer_journal_limit{WalCheckpointer::kWriterJournalSizeLimitBytes};

bool wal_exec(QSqlDatabase& db, const QString& sql) {
  QSqlQuery query(db);
  return query.exec(sql);
}

}  // namespace

WalCheckpointer::WalCheckpointer(QString path, std::chrono::milliseconds interval)
    : path_(std::move(path)), interval_(interval) {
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
  if (rowsSinceEarlyCheckpoint_ < kRowsBeforeEarlyCheckpoint) return;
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
  // Not 0: passive checkpoints never shrink the log, and a checkpointer that
  // cannot open the file would otherwise leave it to grow without end.
  const WriterLimits limits = writerLimits();
  wal_exec(db, QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(limits.autocheckpointPages));
  wal_exec(db, QStringLiteral("PRAGMA journal_size_limit=%1").arg(limits.journalSizeLimitBytes));
  return true;
}

void WalCheckpointer::run() {
  const QString name = connectionName();
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path_);
    bool failing = false;
    const auto attempt = [&] {
      attempts_.fetch_add(1);
      if (!db.isOpen() && !db.open()) {
        if (!failing) {
          qWarning("wal checkpoint: could not open %s; trying again every interval", path_.toUtf8().constData());
        }
        failing = true;
        return;
      }
      // A pass copies the frames the log held when it began, and the writer
      // starts the log over (keeping it short) only when it finds every frame
      // copied. Frames committed during a pass are left for another at once:
      // otherwise a writer that commits more often than a pass lasts keeps
      // the log growing to its own bound and checkpoints it on the GUI thread.
      QSqlQuery query(db);
      std::int64_t previousLog = -1;
      for (int pass = 0; pass < kCatchUpPasses; ++pass) {
        if (!query.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"))) {
          if (!failing) {
            qWarning("wal checkpoint of %s failed; trying again every interval", path_.toUtf8().constData());
          }
          failing = true;
          return;
        }
        bool caughtUp = true;
        if (query.next()) {
          const std::int64_t log = query.value(1).toLongLong();
          const bool whole = query.value(0).toLongLong() == 0 && query.value(2).toLongLong() == log;
          // Nothing new since the last pass, a log started over, or a reader
          // that holds frames back: no pass now would copy more.
          caughtUp = !whole || log <= 0 || log <= previousLog;
          previousLog = log;
        }
        query.finish();
        if (pass == 0) {
          successes_.fetch_add(1);
          failing = false;
        }
        if (caughtUp) return;
      }
      // Still behind a writer that commits faster than a pass lasts: the
      // next try starts right after its next commit, the longest gap there is.
      behind_.store(true);
    };

    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto deadline = std::chrono::steady_clock::now() + interval_;
      wake_.wait_until(lock, deadline, [this] { return stop_ || wakeRequested_; });
      wakeRequested_ = false;
      if (stop_) break;
      lock.unlock();
      attempt();
      lock.lock();
    }
    lock.unlock();
    attempt();
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(name);
}

}  // namespace tandrel::desktop
