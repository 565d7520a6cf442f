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
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/stores/json_lines.h"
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

// The lines of a store file, each a whole letter of all 26 keys; an unended
// last line a kill cut short is not counted (and fails nothing).
std::size_t mail_crash_whole_lines(const std::string& text) {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    if (!doc.isObject() && lines.eof() && text.back() != '\n') break;
    if (!doc.isObject()) {
      ADD_FAILURE() << "a line before the last is not a whole letter: " << line.substr(0, 80);
      return count;
    }
    EXPECT_EQ(doc.object().size(), 26) << line.substr(0, 80);
    ++count;
  }
  return count;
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
    const std::size_t count = mail_crash_whole_lines(keldrin::test::read_file(file));
    const MailStore store(QString::fromStdString(file.string()));
    EXPECT_EQ(store.inboxFor(QString()).size(), count);
    for (long n : reported) EXPECT_TRUE(store.contains("letter-" + std::to_string(n))) << "letter " << n << " lost";
    if (HasFailure()) break;
  }
}


// The same writing, stopped by a kill at one named step of an append or of
// the whole rewrite that bounds the file, the Nth time the step comes.
constexpr const char* kMailStepDirVariable = "KELDRIN_MAIL_STEP_DIR";
constexpr const char* kMailStepVariable = "KELDRIN_MAIL_STEP";
constexpr const char* kMailStepAtVariable = "KELDRIN_MAIL_STEP_AT";
constexpr int kMailStepLetters = 12;
constexpr int kMailStepChanges = 700;

std::string mail_step_id(int k) { return "letter-" + std::to_string(k % kMailStepLetters); }

// The child: each change names its letter and its number in the body, said
// before it is asked and once the store says it is in the file.
TEST(MailCrashSteps, ChildWritesUntilItsStep) {
  const char* dir = std::getenv(kMailStepDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the step loop's child";
  keldrin::test::ensure_qt_app();
  const std::string step = std::getenv(kMailStepVariable);
  const long at = std::strtol(std::getenv(kMailStepAtVariable), nullptr, 10);
  const int base = static_cast<int>(std::strtol(std::getenv(kMailCrashBaseVariable), nullptr, 10));
  long reached = 0;
  jsonlines::setWriteStepHookForTest([&](const QString& path, const char* name) {
    if (!path.endsWith(QLatin1String("zvk_mail_store.jsonl")) || step != name || ++reached != at) return;
    mail_crash_report("killed at " + step);
    ::raise(SIGKILL);
  });
  QObject context;
  BackgroundWriter writer(&context);
  MailStore store(QString::fromStdString((std::filesystem::path(dir) / "zvk_mail_store.jsonl").string()));
  store.setBackgroundWriter(&writer);
  for (int k = base; k < base + kMailStepChanges; ++k) {
    MailMessage m;
    m.id = mail_step_id(k);
    m.final_recipient = "w2xyz";
    m.origin = "k1abc";
    m.custodian = "k1abc";
    m.body = QString::number(k) + QLatin1Char(' ') + QString(200, QChar('a' + static_cast<char>(k % 26)));
    m.received_at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + k % kMailStepLetters);
    mail_crash_report("asked " + m.id + " " + std::to_string(k));
    if (store.upsert(m)) {
      store.whenSaved([id = m.id, k](bool ok) {
        if (ok) mail_crash_report("saved " + id + " " + std::to_string(k));
      });
    }
    writer.drain();
    QCoreApplication::processEvents();
  }
  mail_crash_report("ended");
}

TEST(MailCrashSteps, AKillAtEveryStepOfAnAppendAndOfTheRewriteLoadsTheRecordsAsWritten) {
  keldrin::test::ensure_qt_app();
  keldrin::test::TempDir dir("keldrin-mail-steps");
  const auto file = dir / "zvk_mail_store.jsonl";
  // One folder for every round: each starts from what the last kill left,
  // so the mend of a cut append's tail is reached too.
  const std::vector<std::pair<std::string, long>> rounds = {
      {"append:opened", 1},       {"append:half-written", 3}, {"append:tail-mended", 1},
      {"append:written", 5},      {"append:synced", 2},       {"whole:opened", 1},
      {"whole:written", 1},       {"whole:committed", 1},     {"append:half-written", 1},
      {"append:tail-mended", 1},  {"append:half-written", 40}, {"whole:written", 2},
      {"append:synced", 300},
  };
  std::map<std::string, long> asked;
  std::map<std::string, long> saved;
  int round = 0;
  for (const auto& [step, at] : rounds) {
    SCOPED_TRACE("round " + std::to_string(round) + ": " + step + " #" + std::to_string(at));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kMailStepDirVariable, QString::fromStdString(dir.path().string()));
    env.insert(kMailStepVariable, QString::fromStdString(step));
    env.insert(kMailStepAtVariable, QString::number(at));
    env.insert(kMailCrashBaseVariable, QString::number((round + 1) * 10'000));
    env.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    env.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=MailCrashSteps.ChildWritesUntilItsStep")});
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray out = child.readAllStandardOutput();
    ++round;
    ASSERT_TRUE(out.contains(QByteArray::fromStdString("killed at " + step))) << out.right(400).toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    std::istringstream lines(out.toStdString());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string word;
      std::string id;
      long k = 0;
      if (!(fields >> word >> id >> k)) continue;
      if (word == "asked") asked[id] = std::max(asked[id], k);
      if (word == "saved") saved[id] = std::max(saved[id], k);
    }

    // Every line is a whole letter but an unended last one a kill cut short,
    // and the file stays within its bound: a line a letter and at most as
    // many again appended (256 while the letters are fewer).
    const std::size_t count = mail_crash_whole_lines(keldrin::test::read_file(file));
    EXPECT_LE(count, static_cast<std::size_t>(kMailStepLetters + 256));

    // Loaded from a copy: the store's closing folds the appended lines,
    // which would spare the next round the file this kill left.
    keldrin::test::TempDir scratch("keldrin-mail-steps-load");
    std::filesystem::copy_file(file, scratch / "zvk_mail_store.jsonl");
    const MailStore store(QString::fromStdString((scratch / "zvk_mail_store.jsonl").string()));
    for (const auto& [id, last] : asked) {
      const std::optional<MailMessage> letter = store.find(id);
      const auto kept = saved.find(id);
      if (!letter) {
        EXPECT_EQ(kept, saved.end()) << id << " was said to be saved and is gone";
        continue;
      }
      const long k = letter->body.section(QLatin1Char(' '), 0, 0).toLong();
      // As the file holds it: the change said saved or one asked after it,
      // never an older one, never one not asked.
      if (kept != saved.end()) {
        EXPECT_GE(k, kept->second) << id;
      }
      EXPECT_LE(k, last) << id;
      EXPECT_EQ(mail_step_id(static_cast<int>(k)), id);
      // What is loaded counts as saved from here on: a later round must not lose it.
      saved[id] = std::max(saved[id], k);
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(round, static_cast<int>(rounds.size()));
}

}  // namespace
}  // namespace tandrel::desktop
