// A child process appends batches and reports each one once its commit is
// over (at once when append commits, later when a background writer does);
// the parent kills it with SIGKILL at random moments. Every reported batch
// must survive whole, no batch may survive in part, and the file must pass
// SQLite's own integrity check after every kill.

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/stores/channel_log/channel_log_test_support.h"

namespace {

using keldrin::test::channel_now_ms;
using keldrin::test::channel_observation;
using keldrin::test::channel_row;
using keldrin::test::ChannelLogFile;
using tandrel::desktop::Ax25PacketRecord;
using tandrel::desktop::BackgroundWriter;
using tandrel::desktop::ChannelLog;

constexpr int kCrashBatchRows = 25;
constexpr const char* kCrashChildPath = "KELDRIN_CHANNEL_LOG_CRASH_FILE";
constexpr const char* kCrashChildFirst = "KELDRIN_CHANNEL_LOG_CRASH_FIRST";
constexpr const char* kCrashMarker = "committed-batch ";
constexpr const char* kCrashChildPurges = "KELDRIN_CHANNEL_LOG_CRASH_PURGES";
constexpr int kCrashPurgeSlice = 20;
constexpr const char* kCrashChildWriter = "KELDRIN_CHANNEL_LOG_CRASH_WRITER";

std::vector<ChannelLog::Entry> crash_batch(long long batch) {
  std::vector<ChannelLog::Entry> rows;
  const std::int64_t now = channel_now_ms();
  for (int i = 0; i < kCrashBatchRows; ++i) {
    ChannelLog::Entry e =
        channel_row(static_cast<std::uint64_t>(i % 3), now, QStringLiteral("batch %1 row %2").arg(batch).arg(i));
    if (i % 2 == 0) {
      e.observation = channel_observation("K1ABC", "W1XYZ", std::string(200, 'x'));
      e.observation->fsq = tandrel::transport::FsqMessageMetadata{};
    } else {
      e.packet = Ax25PacketRecord{};
      e.packet->measuredFrame = static_cast<std::uint64_t>(batch) + 1;
    }
    rows.push_back(std::move(e));
  }
  return rows;
}

// Runs only when re-invoked by the parent below.
TEST(ChannelLogCrash, ChildAppendsUntilKilled) {
  const char* file = std::getenv(kCrashChildPath);
  if (file == nullptr) {
    GTEST_SKIP() << "runs only as the crash loop's child";
  }
  ChannelLogFile support;  // sets up Qt; its own folder stays unused
  tandrel::desktop::WalCheckpointer::setStoreIntervalForTest(std::chrono::milliseconds(3));
  const bool purges = std::getenv(kCrashChildPurges) != nullptr;
  if (purges) {
    // Slices of one statement, paced so that the purge spans many rounds:
    // the kills land before, between and inside the slicer's transactions.
    ChannelLog::setClearSliceForTest(kCrashPurgeSlice, std::chrono::microseconds(0), std::chrono::microseconds(2000));
  }
  // Before the log, which leaves it first.
  std::unique_ptr<BackgroundWriter> writer;
  if (std::getenv(kCrashChildWriter) != nullptr) writer = std::make_unique<BackgroundWriter>(nullptr);
  ChannelLog log(QString::fromUtf8(file));
  ASSERT_TRUE(log.available());
  if (purges) {
    // Takes up what the killed run left and adds this run's own purge.
    log.purgeExpired(24);
  }
  log.setBackgroundWriter(writer.get());
  const long long first = std::atoll(std::getenv(kCrashChildFirst));
  long long unreported = first;
  for (long long batch = first;; ++batch) {
    if (purges) {
      QCoreApplication::processEvents();  // the slicer's news
    }
    log.append(crash_batch(batch));
    if (log.failedInserts() != 0 || log.failedCommits() != 0) {
      std::fprintf(stdout, "append failed\n");
      std::fflush(stdout);
      return;
    }
    // Appends commit in order: the first ones counted are over.
    const long long committed = first + static_cast<long long>(log.appendsCommitted());
    for (; unreported < committed; ++unreported) {
      std::fprintf(stdout, "%s%lld\n", kCrashMarker, unreported);
    }
    std::fflush(stdout);
  }
}

// Kills the child appender `kills` times and checks the file after each kill.
// `afterKill` sees the file once the checks of every round have passed.
void crash_loop(ChannelLogFile& f, bool purges, bool backgroundWriter, int kills,
                const std::function<void()>& afterKill) {
  std::mt19937 random(20261217);
  std::set<long long> reported;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(round);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kCrashChildPath), f.path());
    env.insert(QString::fromLatin1(kCrashChildFirst), QString::number(round * 1'000'000LL));
    if (purges) {
      env.insert(QString::fromLatin1(kCrashChildPurges), QStringLiteral("1"));
    }
    if (backgroundWriter) {
      env.insert(QString::fromLatin1(kCrashChildWriter), QStringLiteral("1"));
    }
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QStringLiteral("/proc/self/exe"),
                {QStringLiteral("--gtest_filter=ChannelLogCrash.ChildAppendsUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(30000));
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out.contains(kCrashMarker) && std::chrono::steady_clock::now() < deadline &&
           child.state() == QProcess::Running) {
      child.waitForReadyRead(100);
      out += child.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains(kCrashMarker)) << out.toStdString() << child.readAllStandardError().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
    child.kill();  // SIGKILL
    ASSERT_TRUE(child.waitForFinished(30000));
    out += child.readAllStandardOutput();
    ASSERT_FALSE(out.contains("append failed")) << out.toStdString();

    int reportedThisRound = 0;
    const QList<QByteArray> lines = out.split('\n');
    // Whatever follows the last newline is a line the kill may have cut.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].startsWith(kCrashMarker)) {
        reported.insert(lines[i].mid(static_cast<qsizetype>(std::strlen(kCrashMarker))).toLongLong());
        ++reportedThisRound;
      }
    }
    EXPECT_GT(reportedThisRound, 0);

    EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
    // Whole batches only: every batch present has all its rows.
    EXPECT_EQ(f.cli("SELECT count(*) FROM (SELECT substr(text, 1, instr(substr(text, 7), ' ') + 6) AS b, "
                    "count(*) AS n FROM channel WHERE text LIKE 'batch %' GROUP BY b HAVING n != 25);"),
              "0");
    // One query for every batch's rows: a sqlite3 run per reported batch
    // grew with the rounds, and an optimised child reports thousands a round.
    std::map<long long, int> rowsOf;
    std::istringstream counts(f.cli("SELECT CAST(substr(text, 7, instr(substr(text, 7), ' ') - 1) AS INTEGER), "
                                    "count(*) FROM channel WHERE text LIKE 'batch %' GROUP BY 1;"));
    for (std::string line; std::getline(counts, line);) {
      const std::size_t bar = line.find('|');
      if (bar != std::string::npos) rowsOf[std::stoll(line.substr(0, bar))] = std::stoi(line.substr(bar + 1));
    }
    for (const long long batch : reported) {
      ASSERT_EQ(rowsOf[batch], kCrashBatchRows) << "batch " << batch;
    }
    afterKill();
  }
  auto log = f.open();
  EXPECT_TRUE(log->available());
  EXPECT_GE(std::stoll(f.cli("SELECT count(*) FROM channel WHERE text LIKE 'batch %';")),
            static_cast<long long>(reported.size()) * kCrashBatchRows);
}

TEST(ChannelLogCrash, KilledWriterLosesNoReportedBatch) {
  ChannelLogFile f;
  { f.open(); }
  crash_loop(f, false, false, 12, [] {});
}

// The commits run on the background writer's thread, the GUI thread only
// queues the rows: the kills land between an append and its commit too.
TEST(ChannelLogCrash, KilledBackgroundCommitsLoseNoReportedBatch) {
  ChannelLogFile f;
  { f.open(); }
  crash_loop(f, false, true, 12, [] {});
}

// The writer is killed while its slicer thread deletes a purge's rows slice
// by slice beside the batches, which the background writer commits: the
// slices may stop anywhere, the batches may not, and the purge finishes
// after the last open.
TEST(ChannelLogCrash, KilledMidPurgeSliceLosesNoReportedBatch) {
  ChannelLogFile f;
  constexpr int kExpired = 20'000;
  {
    auto log = f.open();
    const std::int64_t old = channel_now_ms() - 48LL * 3'600'000;
    std::vector<ChannelLog::Entry> rows;
    for (int i = 0; i < kExpired; ++i) {
      ChannelLog::Entry e = channel_row(static_cast<std::uint64_t>(i % 3), old + i, QStringLiteral("expired %1").arg(i));
      if (i % 4 == 0) e.packet = Ax25PacketRecord{};
      rows.push_back(std::move(e));
      if (rows.size() == 2000) {
        log->append(rows);
        rows.clear();
      }
    }
  }
  int killedMidPurge = 0;
  long long lastExpired = kExpired;
  crash_loop(f, true, true, 8, [&] {
    const long long expired = std::stoll(f.cli("SELECT count(*) FROM channel WHERE text LIKE 'expired %';"));
    EXPECT_LE(expired, lastExpired);
    if (expired > 0 && expired < kExpired && f.cli("SELECT count(*) > 0 FROM channel_pending_clear;") == "1") {
      ++killedMidPurge;
    }
    lastExpired = expired;
  });
  EXPECT_GE(killedMidPurge, 4);
  const int rows = ChannelLog::clearSliceRows();
  const std::chrono::microseconds turn = ChannelLog::clearTurn();
  ChannelLog::setClearSliceForTest(kCrashPurgeSlice, std::chrono::microseconds(0));
  {
    auto log = f.open();
    EXPECT_EQ(log->loadAll(720).size(), std::min<std::size_t>(4000, static_cast<std::size_t>(std::stoll(
                                                                       f.cli("SELECT count(*) FROM channel WHERE text LIKE 'batch %';")))));
    // Each turn waits for the slicer's news of the finished purge.
    for (int turn = 0; turn < 1'000'000 && log->pendingClearsForTest() != 0; ++turn) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  ChannelLog::setClearSliceForTest(rows, turn);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE text LIKE 'expired %';"), "0");
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "0");
  EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
}

}  // namespace
