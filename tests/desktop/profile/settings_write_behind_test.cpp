// Settings handed to the writer thread: read back at once in the process,
// merged with synchronous writers of the same file, on disk when the process
// ends, and a whole file (old or new) when it is killed mid-write.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "tests/desktop/profile/profile_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tandrel::desktop;

constexpr char kChildEnv[] = "KELDRIN_WRITE_BEHIND_CHILD";

// One batch: two keys that always change together.
void handOverPair(const QString& file, int n) {
  writeSettingsBehind(file, {[n](QSettings& s) { s.setValue(QStringLiteral("pair/a"), n); },
                             [n](QSettings& s) { s.setValue(QStringLiteral("pair/b"), n); }});
}

TEST(SettingsWriteBehind, ReadBackAtOnceAndMergedWithSynchronousWriters) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  { AppSettings().setValue(QStringLiteral("station/mycall"), QStringLiteral("Q9ABC")); }
  for (int n = 1; n <= 40; ++n) handOverPair(file, n);
  {
    // Read at once: the AppSettings waits for what was handed over.
    const AppSettings settings;
    EXPECT_EQ(settings.value(QStringLiteral("pair/a")).toInt(), 40);
    EXPECT_EQ(settings.value(QStringLiteral("pair/b")).toInt(), 40);
    EXPECT_EQ(settings.value(QStringLiteral("station/mycall")).toString(), QStringLiteral("Q9ABC"));
  }
  // A writer that does not wait, in the middle of the queue: neither side's
  // keys are lost.
  for (int n = 41; n <= 80; ++n) {
    handOverPair(file, n);
    if (n == 60) QSettings(file, QSettings::IniFormat).setValue(QStringLiteral("other/direct"), 7);
  }
  settleSettingsWrites();
  const QSettings disk(file, QSettings::IniFormat);
  EXPECT_EQ(disk.value(QStringLiteral("pair/a")).toInt(), 80);
  EXPECT_EQ(disk.value(QStringLiteral("pair/b")).toInt(), 80);
  EXPECT_EQ(disk.value(QStringLiteral("other/direct")).toInt(), 7);
  EXPECT_EQ(disk.value(QStringLiteral("station/mycall")).toString(), QStringLiteral("Q9ABC"));
  EXPECT_TRUE(QDir(QFileInfo(file).absolutePath()).entryList({QStringLiteral("*.writing-*")}).isEmpty());
}

// The child, run by the test below: hands over batches to the file the
// parent names, and either returns (the process's end must write the last)
// or goes on until killed.
TEST(SettingsWriteBehind, DISABLED_ChildProcess) {
  const QByteArray job = qgetenv(kChildEnv);
  if (job.isEmpty()) GTEST_SKIP() << "run by OnDiskAtExitAndWholeWhenKilled";
  const QString file = QString::fromLocal8Bit(job.mid(2));
  if (job.startsWith("e:")) {
    // As in the program: the application's end waits for the last write,
    // before the process's static objects (Qt's among them) are destroyed
    // under a writer still at work.
    int argc = 1;
    char name[] = "write-behind-child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    for (int n = 1; n <= 300; ++n) handOverPair(file, n);
    return;
  }
  for (int n = 1;; ++n) {
    handOverPair(file, n);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

QProcess* startChild(QProcess& child, const char* mode, const QString& file) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QLatin1String(kChildEnv), QLatin1String(mode) + file);
  child.setProcessEnvironment(env);
  // A sanitizer's report at the child's end goes to stderr: kept with the
  // rest for the failure message.
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_also_run_disabled_tests"),
               QStringLiteral("--gtest_filter=SettingsWriteBehind.DISABLED_ChildProcess")});
  return &child;
}

TEST(SettingsWriteBehind, OnDiskAtExitAndWholeWhenKilled) {
  keldrin::test::qtApp();
  keldrin::test::TempDir dir("write-behind");
  const QString file = keldrin::test::qpath(dir.path()) + QStringLiteral("/choices.ini");

  QProcess ending;
  startChild(ending, "e:", file);
  ASSERT_TRUE(ending.waitForFinished(60000));
  ASSERT_EQ(ending.exitCode(), 0) << ending.readAll().toStdString();
  {
    const QSettings disk(file, QSettings::IniFormat);
    EXPECT_EQ(disk.value(QStringLiteral("pair/a")).toInt(), 300);
    EXPECT_EQ(disk.value(QStringLiteral("pair/b")).toInt(), 300);
  }

  // Killed while writing, again and again: the file is always one whole
  // write, both keys of a batch together.
  for (int round = 0; round < 5; ++round) {
    QFile::remove(file);
    QProcess running;
    startChild(running, "k:", file);
    ASSERT_TRUE(running.waitForStarted(30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 60 * round));
    running.kill();  // SIGKILL
    ASSERT_TRUE(running.waitForFinished(30000));
    QFile raw(file);
    if (!raw.exists()) continue;  // killed before its first write landed
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    EXPECT_TRUE(text.startsWith("[pair]")) << text.toStdString();
    const QSettings disk(file, QSettings::IniFormat);
    EXPECT_EQ(disk.status(), QSettings::NoError);
    const int a = disk.value(QStringLiteral("pair/a")).toInt();
    EXPECT_GE(a, 1);
    EXPECT_EQ(disk.value(QStringLiteral("pair/b")).toInt(), a) << "round " << round;
  }
  // A later write clears the copies a killed writer left.
  handOverPair(file, 1000);
  settleSettingsWrites(file);
  EXPECT_TRUE(QDir(keldrin::test::qpath(dir.path())).entryList({QStringLiteral("*.writing-*")}).isEmpty());
  EXPECT_EQ(QSettings(file, QSettings::IniFormat).value(QStringLiteral("pair/a")).toInt(), 1000);
}

// The folder removed under the running program, then a write by either
// road: the file is made again from its last good text with the write's
// keys added, never a file with only the write's own keys.
TEST(SettingsWriteBehind, AFileGoneWithItsFolderIsWrittenAgainFromItsLastGoodText) {
  struct Road {
    const char* name;
    std::function<void(const QString&)> write;
  };
  const Road roads[] = {
      {"behind", [](const QString& file) {
         writeSettingsBehind(file, {[](QSettings& s) { s.setValue(QStringLiteral("window/state"), 3); }});
         settleSettingsWrites(file);
       }},
      {"at once", [](const QString&) { AppSettings().setValue(QStringLiteral("window/state"), 3); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    keldrin::test::ScratchRoot scratch;
    const QString file = paths::configFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    {
      AppSettings settings;
      settings.setValue(QStringLiteral("station/mycall"), QStringLiteral("Q9ABC"));
      settings.setValue(QStringLiteral("radio/technology"), 1);
    }
    keepSettingsFileInMemory(file);
    // A write this process makes is the last good text from then on.
    { AppSettings().setValue(QStringLiteral("radio/rate"), 48000); }
    ASSERT_TRUE(QDir(QFileInfo(file).absolutePath()).removeRecursively());
    road.write(file);
    const QSettings disk(file, QSettings::IniFormat);
    EXPECT_EQ(disk.value(QStringLiteral("station/mycall")).toString().toStdString(), "Q9ABC");
    EXPECT_EQ(disk.value(QStringLiteral("radio/technology")).toInt(), 1);
    EXPECT_EQ(disk.value(QStringLiteral("radio/rate")).toInt(), 48000);
    EXPECT_EQ(disk.value(QStringLiteral("window/state")).toInt(), 3);
    forgetSettingsFileInMemory(file);
  }
  // A file not kept in memory is made from nothing, as for a new profile.
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  { AppSettings().setValue(QStringLiteral("station/mycall"), QStringLiteral("Q9ABC")); }
  ASSERT_TRUE(QFile::remove(file));
  { AppSettings().setValue(QStringLiteral("window/state"), 3); }
  EXPECT_FALSE(QSettings(file, QSettings::IniFormat).contains(QStringLiteral("station/mycall")));
}

}  // namespace
