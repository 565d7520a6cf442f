// A process writing letters through the background writer, killed at random:
// the file it leaves loads, every line of it whole but an append the kill
// cut short, with every letter whose save was reported.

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

#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMailCrashDirVariable = "KELDRIN_MAIL_CRASH_DIR";
constexpr const char* kMailCrashBaseVariable = "KELDRIN_MAIL_CRASH_BASE";

void mail_crash_report(const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(STDOUT_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The child half: queued upserts, reported once the store says they are in
// the file, and now and then a durable one, reported when it is held (or,
// waited for here, when it returns).
TEST(MailCrashLoop, ChildUpsertsUntilKilled) {
  const char* dir = std::getenv(kMailCrashDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash loop's child";
  keldrin::test::ensure_qt_app();
  const long base = std::strtol(std::getenv(kMailCrashBaseVariable), nullptr, 10);
  QObject context;
  BackgroundWriter writer(&context);
  MailStore store(QString::fromStdString((std::filesystem::path(dir) / "zvk_mail_store.jsonl").string()));
  store.setBackgroundWriter(&writer);
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  for (long n = base; std::chrono::steady_clock::now() < give_up; ++n) {
    MailMessage m;
    m.id = "letter-" + std::to_string(n);
    m.final_recipient = "w2xyz";
    m.origin = "k1abc";
    m.custodian = "k1abc";
    m.body = QString(300, QChar('a' + static_cast<char>(n % 26)));
    m.received_at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + n);
    if (n % 17 == 0) {
      store.upsertDurably(m, [n](bool held) {
        if (held) mail_crash_report("saved " + std::to_string(n));
      });
    } else if (n % 29 == 0) {
      if (store.upsertDurably(m)) mail_crash_report("saved " + std::to_string(n));
    } else if (store.upsert(m)) {
      store.whenSaved([n](bool ok) {
        if (ok) mail_crash_report("saved " + std::to_string(n));
      });
    }
    QCoreApplication::processEvents();
    // About a thousand letters a second keeps the file to a size the loop can reload.
    std::this_thread::sleep_for(1ms);
  }
}

std::set<long> mail_crash_reported(const QByteArray& out) {
  std::set<long> saved;
  std::istringstream lines(out.toStdString());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word;
    long n = 0;
    if (fields >> word >> n && word == "saved") saved.insert(n);
  }
  return saved;
}

TEST(MailCrashLoop, KilledWriterLeavesAWholeFileWithEveryReportedLetter) {
  keldrin::test::ensure_qt_app();
  keldrin::test::TempDir dir("keldrin-mail-crash");
  const auto file = dir / "zvk_mail_store.jsonl";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<long> reported;
  constexpr int kKills = 12;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kMailCrashDirVariable, QString::fromStdString(dir.path().string()));
    env.insert(kMailCrashBaseVariable, QString::number(static_cast<qlonglong>(round) * 1'000'000));
    // The child is one test of its own, whatever shard this one runs in.
    env.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    env.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=MailCrashLoop.ChildUpsertsUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(30000));
    QByteArray out;
    ASSERT_TRUE(keldrin::test::wait_until([&] {
      child.waitForReadyRead(5);
      out += child.readAllStandardOutput();
      return out.contains("saved ");
    }, 60000ms)) << out.toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(child.waitForFinished(30000));
    out += child.readAllStandardOutput();
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    const std::set<long> saved = mail_crash_reported(out);
    EXPECT_FALSE(saved.empty());
    reported.insert(saved.begin(), saved.end());

    // Every line is a whole letter: the file was replaced whole or not at
    // all, or a letter's line appended whole. Only the last line may be cut
    // short, unended: the kill stopped its append part way (a write stops at
    // a page), and the next append cuts it away.
    const std::string text = keldrin::test::read_file(file);
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
      if (!doc.isObject() && lines.eof() && text.back() != '\n') break;
      ASSERT_TRUE(doc.isObject()) << line.substr(0, 80);
      EXPECT_EQ(doc.object().size(), 26) << line.substr(0, 80);
      ++count;
    }
    const MailStore store(QString::fromStdString(file.string()));
    EXPECT_EQ(store.inboxFor(QString()).size(), count);
    for (long n : reported) EXPECT_TRUE(store.contains("letter-" + std::to_string(n))) << "letter " << n << " lost";
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tandrel::desktop
