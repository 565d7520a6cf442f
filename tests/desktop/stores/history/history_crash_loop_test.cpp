#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/stores/history/history_store.h"
#include "desktop/stores/history/wal_checkpointer.h"
#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;

constexpr int kCrashRowsPerBatch = 20;
constexpr const char* kCrashDirVariable = "KELDRIN_HISTORY_CRASH_DIR";
constexpr const char* kCrashBaseVariable = "KELDRIN_HISTORY_CRASH_BASE";
constexpr const char* kCrashWriterVariable = "KELDRIN_HISTORY_CRASH_WRITER";

// The child half: upserts batches with the checkpointer at a short pace and
// reports each batch on stdout once its commit is over, until killed. With
// a background writer the commits run on its thread, and a batch is
// reported only once the store counts its commit done.
TEST(HistoryCrashLoop, ChildUpsertsUntilKilled) {
  const char* dir = std::getenv(kCrashDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash loop's child";
  keldrin::test::ensure_qt_app();
  WalCheckpointer::setStoreIntervalForTest(3ms);
  const long base = std::strtol(std::getenv(kCrashBaseVariable), nullptr, 10);
  // Before the store, which leaves it first.
  std::unique_ptr<BackgroundWriter> writer;
  if (std::getenv(kCrashWriterVariable) != nullptr) writer = std::make_unique<BackgroundWriter>(nullptr);
  HistoryStore store(QString::fromStdString((std::filesystem::path(dir) / "history.sqlite").string()));
  ASSERT_TRUE(store.available());
  // What the last kill left, read back through the loader (in slices on
  // connections of their own) before writing on.
  HistoryStore::testLoadSlicesFrom(1);
  const std::string loaded = "loaded " + std::to_string(store.loadAll().size()) + "\n";
  ASSERT_EQ(::write(STDOUT_FILENO, loaded.data(), loaded.size()), static_cast<ssize_t>(loaded.size()));
  store.setBackgroundWriter(writer.get());
  // The batches whose upsert was taken, in order, and how many of them were
  // reported.
  std::vector<long> taken;
  std::size_t reported = 0;
  const std::uint64_t committedAtStart = store.upsertsCommitted();
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  for (long batch = base; std::chrono::steady_clock::now() < give_up; ++batch) {
    std::vector<SlotMessage> rows(kCrashRowsPerBatch);
    for (int i = 0; i < kCrashRowsPerBatch; ++i) {
      rows[i].slot = static_cast<std::uint64_t>(batch);
      rows[i].message.id = "b" + std::to_string(batch) + "-" + std::to_string(i);
      rows[i].message.body = std::string(300, static_cast<char>('a' + i));
      rows[i].message.timestamp = WallTime(std::chrono::milliseconds(batch * 100 + i));
    }
    if (!store.upsert(std::move(rows))) continue;
    taken.push_back(batch);
    // Upserts commit in the order they came: the first ones counted are over.
    const std::uint64_t committed = store.upsertsCommitted() - committedAtStart;
    for (; reported < committed && reported < taken.size(); ++reported) {
      const std::string line = "batch " + std::to_string(taken[reported]) + "\n";
      ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }
}

// The row count the child's loader read at its start; -1 when it said none.
long crash_loaded_rows(const QByteArray& out) {
  std::istringstream lines(out.toStdString());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word;
    long rows = 0;
    if (fields >> word >> rows && word == "loaded") return rows;
  }
  return -1;
}

std::set<long> crash_reported_batches(const QByteArray& out) {
  std::set<long> batches;
  std::istringstream lines(out.toStdString());
  std::string word;
  long batch = 0;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    if (fields >> word >> batch && word == "batch") batches.insert(batch);
  }
  return batches;
}

void history_crash_loop(bool backgroundWriter) {
  keldrin::test::ensure_qt_app();
  keldrin::test::TempDir dir("keldrin-crash");
  const auto file = dir / "history.sqlite";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<long> reported;
  std::string storedRows = "0";  // as the sqlite3 tool counts them after the last kill
  constexpr int kKills = 15;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kCrashDirVariable, QString::fromStdString(dir.path().string()));
    env.insert(kCrashBaseVariable, QString::number(static_cast<qlonglong>(round) * 1'000'000));
    if (backgroundWriter) env.insert(kCrashWriterVariable, QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("/proc/self/exe"),
                {QStringLiteral("--gtest_filter=HistoryCrashLoop.ChildUpsertsUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(30000));
    QByteArray out;
    // Wait for the first report, then a random stretch of writing.
    ASSERT_TRUE(keldrin::test::wait_until([&] {
      child.waitForReadyRead(5);
      out += child.readAllStandardOutput();
      return out.contains("batch ");
    }, 60000ms)) << out.toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(child.waitForFinished(30000));
    out += child.readAllStandardOutput();
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(std::to_string(crash_loaded_rows(out)), storedRows);
    const std::set<long> batches = crash_reported_batches(out);
    EXPECT_FALSE(batches.empty());
    reported.insert(batches.begin(), batches.end());

    EXPECT_EQ(keldrin::test::sqlite3_cli(file, "PRAGMA integrity_check;"), "ok");
    // Every reported batch is there in full, and no batch is there in part.
    const std::string complete = keldrin::test::sqlite3_cli(
        file, "SELECT slot FROM messages GROUP BY slot HAVING count(*) = " + std::to_string(kCrashRowsPerBatch) +
                  " ORDER BY slot;");
    std::set<long> stored;
    std::istringstream lines(complete);
    for (long slot = 0; lines >> slot;) stored.insert(slot);
    for (long batch : reported) EXPECT_EQ(stored.count(batch), 1u) << "batch " << batch << " lost";
    EXPECT_EQ(keldrin::test::sqlite3_cli(file, "SELECT count(*) FROM (SELECT slot FROM messages GROUP BY slot "
                                               "HAVING count(*) <> " + std::to_string(kCrashRowsPerBatch) + ");"),
              "0");
    storedRows = keldrin::test::sqlite3_cli(file, "SELECT count(*) FROM messages;");
  }
  // The survivor opens the file and sees every batch.
  HistoryStore store(QString::fromStdString(file.string()));
  ASSERT_TRUE(store.available());
  EXPECT_GE(store.loadAll().size(), reported.size() * kCrashRowsPerBatch);
}

TEST(HistoryCrashLoop, KilledWriterLeavesAnIntactFileWithEveryReportedBatch) { history_crash_loop(false); }

// The commits run on the background writer's thread and connection, the
// child's own thread only queues the rows: the kills land between an upsert
// and its commit too.
TEST(HistoryCrashLoop, KilledBackgroundCommitsLeaveAnIntactFileWithEveryReportedBatch) { history_crash_loop(true); }

}  // namespace
}  // namespace tandrel::desktop
