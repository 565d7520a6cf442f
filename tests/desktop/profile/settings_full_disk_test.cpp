// The settings file on a disk that takes no more (a file-size limit in a
// child process, which a full disk acts like): a write that cannot land
// leaves the last good file byte for byte and is told, whether it came from
// the settings object or from the writer thread; the next write that lands
// is told too.

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QSettings>

#include <gtest/gtest.h>

#include <functional>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "tests/desktop/profile/profile_test_support.h"
#include "tests/support/file_size_limit.h"

namespace {

using namespace tandrel::desktop;

QByteArray bytesOf(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}


struct Told {
  int failures = 0;
  int successes = 0;
  QString cause;
};

TEST(SettingsFullDisk, AWriteThatCannotLandKeepsTheLastGoodFileAndIsTold) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  {
    AppSettings settings;
    settings.setValue(QStringLiteral("station/mycall"), QStringLiteral("Q9ABC"));
    settings.setValue(QStringLiteral("kiss/host"), QStringLiteral("127.0.0.1"));
  }
  const QByteArray good = bytesOf(file);
  ASSERT_TRUE(good.contains("Q9ABC"));
  const QString big(8000, QLatin1Char('x'));
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "written behind" : "written by the settings object");
    // The child starts its own writer thread: a fork does not copy this one.
    stopSettingsWriterForTesting();
    const int failed = keldrin::test::inFileSizeLimitedChild(4096, [&] {
      Told told;
      setSettingsWriteObserver([&told](const QString& f, bool written, const QString& cause) {
        if (!f.endsWith(QLatin1String("tandrel.ini"))) return;
        written ? ++told.successes : ++told.failures;
        if (!written) told.cause = cause;
      });
      if (behind) {
        writeSettingsBehind(file, {[&big](QSettings& s) { s.setValue(QStringLiteral("notes/long"), big); }});
        settleSettingsWrites(file);
      } else {
        AppSettings settings;
        settings.setValue(QStringLiteral("notes/long"), big);
      }
      if (bytesOf(file) != good) return 1;
      if (told.failures != 1 || told.successes != 0) return 2;
      if (told.cause.isEmpty()) return 3;
      // Room again: the same write lands and says so.
      keldrin::test::liftFileSizeLimit();
      if (behind) {
        writeSettingsBehind(file, {[&big](QSettings& s) { s.setValue(QStringLiteral("notes/long"), big); }});
        settleSettingsWrites(file);
      } else {
        AppSettings settings;
        settings.setValue(QStringLiteral("notes/long"), big + QLatin1Char('y'));
      }
      if (told.successes != 1) return 4;
      if (!bytesOf(file).contains("Q9ABC") || !bytesOf(file).contains("xxxx")) return 5;
      setSettingsWriteObserver({});
      return 0;
    });
    EXPECT_EQ(failed, 0);
    // The parent's file: the child's last write, whole.
    QSettings check(file, QSettings::IniFormat);
    EXPECT_EQ(check.value(QStringLiteral("station/mycall")).toString(), QStringLiteral("Q9ABC"));
    // Back to the good file for the next round.
    QFile::remove(file);
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(good);
  }
}

}  // namespace
