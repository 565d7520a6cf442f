#include "desktop/stores/history/wal_checkpointer.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using keldrin::test::file_size_or_zero;
using keldrin::test::sqlite3_cli;
using keldrin::test::TempDir;
using keldrin::test::wait_until;
using keldrin::test::WarningCapture;

constexpr auto kWalNever = std::chrono::hours(1);

// A writing connection of the kind a store opens, on the test's own thread.
class WalWriter {
 public:
  explicit WalWriter(const std::filesystem::path& file, const QString& name = QStringLiteral("wal-test-writer"))
      : name_(name) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db.setDatabaseName(QString::fromStdString(file.string()));
    opened_ = db.open();
    if (opened_) {
      wal_ = WalCheckpointer::configureWriter(db);
      QSqlQuery(db).exec(QStringLiteral("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB)"));
    }
  }
  ~WalWriter() {
    { QSqlDatabase::database(name_, false).close(); }
    QSqlDatabase::removeDatabase(name_);
  }
  bool opened() const { return opened_; }
  bool wal() const { return wal_; }
  QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }
  // One committed transaction of `rows` rows of `bytes` bytes each.
  bool write(int rows, int bytes) {
    QSqlDatabase d = db();
    if (!d.transaction()) return false;
    QSqlQuery q(d);
    q.prepare(QStringLiteral("INSERT INTO t (v) VALUES (?)"));
    for (int i = 0; i < rows; ++i) {
      q.bindValue(0, QByteArray(bytes, static_cast<char>('a' + i % 26)));
      if (!q.exec()) return false;
    }
    return d.commit();
  }
  QString pragma(const QString& name) const {
    QSqlQuery q(db());
    if (!q.exec(QStringLiteral("PRAGMA %1").arg(name)) || !q.next()) return {};
    return q.value(0).toString();
  }

 private:
  QString name_;
  bool opened_ = false;
  bool wal_ = false;
};

class WalCheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override { keldrin::test::ensure_qt_app(); }
  void TearDown() override {
    WalCheckpointer::setStoreIntervalForTest(2000ms);
    WalCheckpointer::setWriterLimitsForTest(
        {WalCheckpointer::kWriterAutocheckpointPages, WalCheckpointer::kWriterJournalSizeLimitBytes});
  }
  TempDir dir_{"keldrin-wal"};
  std::filesystem::path file_ = dir_ / "store.sqlite";
  std::filesystem::path wal_file_ = dir_ / "store.sqlite-wal";
  QString qpath() const { return QString::fromStdString(file_.string()); }
};

TEST_F(WalCheckpointerTest, StoreIntervalDefaultsToTwoSecondsAndOnlyMovesForTests) {
  EXPECT_EQ(WalCheckpointer::storeInterval(), 2000ms);
  WalCheckpointer::setStoreIntervalForTest(15ms);
  EXPECT_EQ(WalCheckpointer::storeInterval(), 15ms);
}

TEST_F(WalCheckpointerTest, WriterPragmasOnFileAndWhereWalIsImpossible) {
  WalWriter writer(file_);
  ASSERT_TRUE(writer.opened());
  EXPECT_TRUE(writer.wal());
  EXPECT_EQ(writer.pragma("journal_mode"), "wal");
  EXPECT_EQ(writer.pragma("synchronous"), "1");
  EXPECT_EQ(writer.pragma("wal_autocheckpoint").toInt(), WalCheckpointer::kWriterAutocheckpointPages);
  EXPECT_EQ(writer.pragma("journal_size_limit").toLongLong(), WalCheckpointer::kWriterJournalSizeLimitBytes);
  EXPECT_GE(WalCheckpointer::kWriterAutocheckpointPages, 1000);
  // The mode is kept in the file itself.
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA journal_mode;"), "wal");

  // An in-memory database cannot log ahead: no checkpointer, and automatic
  // checkpoints stay as SQLite has them.
  WalWriter memory(":memory:", QStringLiteral("wal-test-memory"));
  ASSERT_TRUE(memory.opened());
  EXPECT_FALSE(memory.wal());
  EXPECT_EQ(memory.pragma("wal_autocheckpoint").toInt(), 1000);
}

TEST_F(WalCheckpointerTest, CheckpointsEveryIntervalAndOnDemand) {
  WalWriter writer(file_);
  ASSERT_TRUE(writer.wal());
  {
    WalCheckpointer paced(qpath(), 10ms);
    EXPECT_TRUE(wait_until([&] { return paced.successfulCheckpoints() >= 3; }));
  }
  WalCheckpointer idle(qpath(), kWalNever);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(idle.attempts(), 0u);
  idle.checkpointNow();
  EXPECT_TRUE(wait_until([&] { return idle.successfulCheckpoints() == 1; }));
  idle.checkpointNow();
  EXPECT_TRUE(wait_until([&] { return idle.successfulCheckpoints() == 2; }));
  EXPECT_EQ(idle.attempts(), 2u);
}

// A writer that commits rows faster than one interval can absorb asks for
// a checkpoint at once every kRowsBeforeEarlyCheckpoint rows, however they
// are batched, so the log never reaches the writer's own bound.
TEST_F(WalCheckpointerTest, EveryThousandRowsWrittenAskForACheckpointAtOnce) {
  WalWriter writer(file_);
  ASSERT_TRUE(writer.wal());
  constexpr std::size_t kRows = WalCheckpointer::kRowsBeforeEarlyCheckpoint;
  WalCheckpointer checkpointer(qpath(), kWalNever);
  checkpointer.noteRowsWritten(kRows / 2);
  checkpointer.noteRowsWritten(kRows - kRows / 2 - 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(checkpointer.attempts(), 0u);
  checkpointer.noteRowsWritten(1);
  EXPECT_TRUE(wait_until([&] { return checkpointer.successfulCheckpoints() == 1; }));
  // The count starts again after each request; one large batch asks once.
  checkpointer.noteRowsWritten(kRows - 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(checkpointer.attempts(), 1u);
  checkpointer.noteRowsWritten(3 * kRows);
  EXPECT_TRUE(wait_until([&] { return checkpointer.successfulCheckpoints() == 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(checkpointer.attempts(), 2u);
}

TEST_F(WalCheckpointerTest, CheckpointCopiesTheLogIntoTheFile) {
  WalWriter writer(file_);
  ASSERT_TRUE(writer.wal());
  ASSERT_TRUE(writer.write(200, 1000));
  const auto before = file_size_or_zero(file_);
  EXPECT_GT(file_size_or_zero(wal_file_), 100u * 1000u);
  WalCheckpointer checkpointer(qpath(), kWalNever);
  checkpointer.checkpointNow();
  ASSERT_TRUE(wait_until([&] { return checkpointer.successfulCheckpoints() == 1; }));
  EXPECT_GT(file_size_or_zero(file_), before + 100u * 1000u);
}

TEST_F(WalCheckpointerTest, DestroyedAtOnceStillRunsTheLastCheckpointAndRemovesItsConnection) {
  WalWriter writer(file_);
  ASSERT_TRUE(writer.wal());
  ASSERT_TRUE(writer.write(200, 1000));
  const auto before = file_size_or_zero(file_);
  QString name;
  {
    WalCheckpointer checkpointer(qpath(), kWalNever);
    name = checkpointer.connectionName();
  }
  EXPECT_TRUE(name.startsWith("tandrel-wal-checkpoint-"));
  EXPECT_FALSE(QSqlDatabase::contains(name));
  EXPECT_GT(file_size_or_zero(file_), before + 100u * 1000u);
}

TEST_F(WalCheckpointerTest, TwoCheckpointersOnOneFileBothWork) {
  WalWriter writer(file_);
  ASSERT_TRUE(writer.wal());
  WalCheckpointer a(qpath(), 10ms);
  WalCheckpointer b(qpath(), 10ms);
  EXPECT_NE(a.connectionName(), b.connectionName());
  ASSERT_TRUE(writer.write(10, 100));
  EXPECT_TRUE(wait_until([&] { return a.successfulCheckpoints() >= 2 && b.successfulCheckpoints() >= 2; }));
}

TEST_F(WalCheckpointerTest, CannotOpenWarnsOnceUntilAnAttemptSucceeds) {
  WarningCapture warnings;
  const auto missing = dir_ / "later" / "store.sqlite";
  {
    WalCheckpointer checkpointer(QString::fromStdString(missing.string()), 5ms);
    ASSERT_TRUE(wait_until([&] { return checkpointer.attempts() >= 6; }));
    EXPECT_EQ(checkpointer.successfulCheckpoints(), 0u);
    EXPECT_EQ(warnings.count_containing("wal checkpoint: could not open " + missing.string() +
                                        "; trying again every interval"),
              1);
    // The folder appears: the next attempt opens the file and succeeds.
    std::filesystem::create_directories(missing.parent_path());
    EXPECT_TRUE(wait_until([&] { return checkpointer.successfulCheckpoints() >= 2; }));
  }
  EXPECT_EQ(warnings.count_containing("could not open"), 1);
}

TEST_F(WalCheckpointerTest, FailingStatementWarnsOnceAndRecoversOnTheOpenConnection) {
  WarningCapture warnings;
  keldrin::test::write_file(file_, std::string(8192, 'x'));  // opens, but is no database
  WalCheckpointer checkpointer(qpath(), 5ms);
  ASSERT_TRUE(wait_until([&] { return checkpointer.attempts() >= 6; }));
  const std::string failed = "wal checkpoint of " + file_.string() + " failed; trying again every interval";
  EXPECT_EQ(warnings.count_containing(failed), 1);
  EXPECT_EQ(checkpointer.successfulCheckpoints(), 0u);

  // Mend the file in place: the open connection succeeds again.
  std::filesystem::remove(dir_ / "other.sqlite");
  sqlite3_cli(dir_ / "other.sqlite", "CREATE TABLE t (k);");
  const std::string good = keldrin::test::read_file(dir_ / "other.sqlite");
  { std::ofstream(file_, std::ios::binary | std::ios::in | std::ios::out).write(good.data(), good.size()); }
  std::filesystem::resize_file(file_, good.size());
  ASSERT_TRUE(wait_until([&] { return checkpointer.successfulCheckpoints() >= 1; }));
  EXPECT_EQ(warnings.count_containing(failed), 1);
}

// The writer's own bounds hold the log in check when the checkpointer
// cannot reach the file at all.
TEST_F(WalCheckpointerTest, LogStaysBoundedWhileTheCheckpointerCannotOpenTheFile) {
  constexpr int kPages = 64;
  constexpr std::int64_t kLimit = 128 * 1024;
  WalCheckpointer::setWriterLimitsForTest({kPages, kLimit});
  WalWriter writer(file_);
  ASSERT_TRUE(writer.wal());
  const auto page = static_cast<std::uintmax_t>(writer.pragma("page_size").toLongLong());
  keldrin::test::write_file(dir_ / "plain", "x");
  WalCheckpointer unreachable(QString::fromStdString((dir_ / "plain" / "store.sqlite").string()), 2ms);

  // Each transaction is about 6 pages; without the threshold 600 of them
  // leave a log of several megabytes.
  const std::uintmax_t bound = (kPages + 16) * (page + 24) + 32;
  std::uintmax_t largest = 0;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(writer.write(5, 3000));
    largest = std::max(largest, file_size_or_zero(wal_file_));
  }
  EXPECT_LE(largest, bound);
  EXPECT_GT(unreachable.attempts(), 0u);
  EXPECT_EQ(unreachable.successfulCheckpoints(), 0u);
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n3000");
}

TEST_F(WalCheckpointerTest, LongTransactionLogIsCutBackToTheLimitAfterACheckpoint) {
  constexpr std::int64_t kLimit = 64 * 1024;
  WalCheckpointer::setWriterLimitsForTest({WalCheckpointer::kWriterAutocheckpointPages, kLimit});
  WalWriter writer(file_);
  ASSERT_TRUE(writer.wal());
  ASSERT_TRUE(writer.write(400, 4000));  // one big transaction: the log grows past 1.6 MB
  EXPECT_GT(file_size_or_zero(wal_file_), 1'000'000u);
  {
    WalCheckpointer checkpointer(qpath(), kWalNever);
    checkpointer.checkpointNow();
    ASSERT_TRUE(wait_until([&] { return checkpointer.successfulCheckpoints() == 1; }));
  }
  // The next write restarts the log and the limit cuts the file back.
  ASSERT_TRUE(writer.write(1, 10));
  EXPECT_LE(file_size_or_zero(wal_file_), static_cast<std::uintmax_t>(kLimit));
}

// A log of the size the writer lets grow between checkpoints (several
// megabytes of a busy station's rows, never more than the writer's own
// threshold) keeps its file when it restarts: the writer rewrites it in
// place instead of cutting it back and growing it again.
TEST_F(WalCheckpointerTest, OrdinaryLogKeepsItsFileWhenItRestarts) {
  WalWriter writer(file_);
  ASSERT_TRUE(writer.wal());
  const auto page = static_cast<std::int64_t>(writer.pragma("page_size").toLongLong());
  // Every page the threshold lets the log hold fits below the limit.
  EXPECT_GE(WalCheckpointer::kWriterJournalSizeLimitBytes,
            (WalCheckpointer::kWriterAutocheckpointPages + 100) * (page + 24) + 32);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(writer.write(100, 3000));  // about 1500 pages
  const std::uintmax_t grown = file_size_or_zero(wal_file_);
  EXPECT_GT(grown, 5'000'000u);
  {
    WalCheckpointer checkpointer(qpath(), kWalNever);
    checkpointer.checkpointNow();
    ASSERT_TRUE(wait_until([&] { return checkpointer.successfulCheckpoints() == 1; }));
  }
  const std::string rows_before = sqlite3_cli(file_, "SELECT count(*) FROM t;");
  ASSERT_TRUE(writer.write(1, 10));  // restarts the log at its beginning
  EXPECT_EQ(file_size_or_zero(wal_file_), grown);
  EXPECT_EQ(rows_before, "1500");
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n1501");
}

}  // namespace
}  // namespace tandrel::desktop
