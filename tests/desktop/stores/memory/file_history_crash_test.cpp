// A process filing transfers through the background writer, killed at
// random: the file it leaves loads, every line of it whole, with every record
// whose save was reported and without every record it reported removed.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/memory/file_history_store.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFilesCrashDirVariable = "KELDRIN_FILES_CRASH_DIR";
constexpr const char* kFilesCrashBaseVariable = "KELDRIN_FILES_CRASH_BASE";

void files_crash_report(const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(STDOUT_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string files_crash_id(long n) { return "transfer-" + std::to_string(n); }

// The child half: records filed through the writer, reported once a drained
// writer says the file took them; now and then an older one removed, which
// is written before the call returns.
TEST(FileHistoryCrashLoop, ChildFilesUntilKilled) {
  const char* dir = std::getenv(kFilesCrashDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash loop's child";
  keldrin::test::ensure_qt_app();
  const long base = std::strtol(std::getenv(kFilesCrashBaseVariable), nullptr, 10);
  QObject context;
  BackgroundWriter writer(&context);
  FileHistoryStore store(QString::fromStdString((std::filesystem::path(dir) / "zvk_file_history.jsonl").string()));
  store.setBackgroundWriter(&writer);
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  for (long n = base; std::chrono::steady_clock::now() < give_up; ++n) {
    FileHistoryRecord r;
    r.id = files_crash_id(n);
    r.transport = "ax1200";
    r.station = "k1abc";
    r.filename = QStringLiteral("file-%1.txt").arg(n);
    r.local_path = QStringLiteral("/files/file-%1.txt").arg(n);
    r.completed_at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + n, Qt::UTC);
    r.status = "completed";
    store.upsert(r);
    if (n % 13 == 5 && n - 5 >= base) {
      // Told first: a kill within the removal may leave the record either way.
      files_crash_report("removing " + std::to_string(n - 5));
      if (store.remove(files_crash_id(n - 5))) files_crash_report("removed " + std::to_string(n - 5));
    }
    if (n % 10 == 0) {
      writer.drain();
      QCoreApplication::processEvents();
      if (store.lastSaveOk()) files_crash_report("saved " + std::to_string(n));
    }
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(1ms);
  }
}

// Each "saved n" vouches for every record of its round up to n.
void files_crash_read(const QByteArray& out, long base, std::set<long>& saved, std::set<long>& removing,
                      std::set<long>& removed) {
  std::istringstream lines(out.toStdString());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word;
    long n = 0;
    if (!(fields >> word >> n)) continue;
    if (word == "saved") {
      for (long k = base; k <= n; ++k) saved.insert(k);
    } else if (word == "removing") {
      removing.insert(n);
    } else if (word == "removed") {
      removed.insert(n);
    }
  }
}

TEST(FileHistoryCrashLoop, KilledWriterLeavesAWholeFileWithEveryReportedRecord) {
  keldrin::test::ensure_qt_app();
  keldrin::test::TempDir dir("keldrin-files-crash");
  const auto file = dir / "zvk_file_history.jsonl";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<long> saved;
  std::set<long> removing;
  std::set<long> removed;
  constexpr int kKills = 10;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const long base = static_cast<long>(round) * 1'000'000;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kFilesCrashDirVariable, QString::fromStdString(dir.path().string()));
    env.insert(kFilesCrashBaseVariable, QString::number(static_cast<qlonglong>(base)));
    // The child is one test of its own, whatever shard this one runs in.
    env.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    env.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("/proc/self/exe"),
                {QStringLiteral("--gtest_filter=FileHistoryCrashLoop.ChildFilesUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(30000));
    QByteArray out;
    ASSERT_TRUE(keldrin::test::wait_until(
        [&] {
          child.waitForReadyRead(5);
          out += child.readAllStandardOutput();
          return out.contains("saved ");
        },
        60000ms))
        << out.toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(child.waitForFinished(30000));
    out += child.readAllStandardOutput();
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    files_crash_read(out, base, saved, removing, removed);

    // Every line is a whole record or tombstone: the file was replaced whole
    // or not at all.
    const std::string text = keldrin::test::read_file(file);
    std::istringstream lines(text);
    std::size_t records = 0;
    for (std::string line; std::getline(lines, line);) {
      const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
      ASSERT_TRUE(doc.isObject()) << line.substr(0, 80);
      if (!doc.object().contains("deleted")) ++records;
    }
    const FileHistoryStore store(QString::fromStdString(file.string()));
    EXPECT_EQ(store.list().size(), records);
    for (long n : removed) EXPECT_FALSE(store.find(files_crash_id(n))) << "record " << n << " came back";
    for (long n : saved) {
      if (removing.count(n) == 0) {
        EXPECT_TRUE(store.find(files_crash_id(n))) << "record " << n << " lost";
      }
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tandrel::desktop
