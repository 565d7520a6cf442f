// The built program under a virtual X server: it opens its window in a data
// root of its own, draws it, and ends with 0 when the window is closed.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "tests/desktop/app/app_test_support.h"

namespace {

using keldrin::test::ScratchRoot;

TEST(MainWindowProgram, OpensItsWindowUnderXvfbAndExitsCleanlyWhenClosed) {
  for (const char* tool : {"xvfb-run", "xdotool", "import", "identify"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  ScratchRoot s;
  const QString shot = s.base() + "/screen.png";
  const QString script = s.base() + "/run.sh";
  // Waits (by polling, up to a minute) for the window and for a drawn
  // screen, takes the screenshot, then asks the window to close.
  keldrin::test::writeText(script, R"SH(#!/bin/sh
"$KELDRIN_PROGRAM" > "$KELDRIN_LOG" 2>&1 &
pid=$!
id=""
for i in $(seq 1 300); do
  id=$(xdotool search --onlyvisible --name '^Keldrin ' 2>/dev/null | head -n 1)
  [ -n "$id" ] && break
  sleep 0.2
done
if [ -z "$id" ]; then echo "no window"; kill "$pid"; exit 3; fi
for i in $(seq 1 100); do
  import -window root "$KELDRIN_SHOT"
  colours=$(identify -format %k "$KELDRIN_SHOT" 2>/dev/null)
  [ "${colours:-1}" -gt 1 ] && break
  sleep 0.2
done
echo "window $id"
# Asked again while it runs: a request made while the window is still
# settling must not leave the program waiting.
for i in $(seq 1 60); do
  kill -0 "$pid" 2>/dev/null || break
  KELDRIN_CLOSE_WINDOW="$id" "$KELDRIN_SELF"
  sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then echo "still running"; kill -9 "$pid"; fi
wait "$pid"
echo "exit $?"
)SH");
  QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", s.home());
  env.insert("XDG_DATA_HOME", s.home() + "/.local/share");
  env.insert("XDG_CONFIG_HOME", s.home() + "/.config");
  env.insert("KELDRIN_TEST_DOCUMENTS", s.docs());
  env.insert("KELDRIN_PROGRAM", keldrin::test::programPath());
  env.insert("KELDRIN_SELF", keldrin::test::selfPath());
  env.insert("KELDRIN_SHOT", shot);
  env.insert("KELDRIN_LOG", s.base() + "/program.log");
  // On a real X connection the desktop's own libraries keep caches (the
  // session bus client, fontconfig) for the life of the process.
  const QString suppressions = s.base() + "/lsan.supp";
  keldrin::test::writeText(suppressions, "leak:libdbus-1.so\nleak:libfontconfig.so\n");
  env.insert("LSAN_OPTIONS", "suppressions=" + suppressions);
  env.remove("QT_QPA_PLATFORM");  // the program's own X window this time
  env.remove("DISPLAY");
  QProcess run;
  run.setProcessEnvironment(env);
  run.start("xvfb-run", {"-a", "-s", "-screen 0 1600x900x24", "sh", script});
  ASSERT_TRUE(run.waitForStarted(30000));
  const bool ended = run.waitForFinished(240000);
  if (!ended) run.kill();
  const QString out = QString::fromLocal8Bit(run.readAllStandardOutput());
  ASSERT_TRUE(ended) << "the run did not end: " << out.toStdString();
  const QString log = keldrin::test::readText(s.base() + "/program.log").c_str();
  EXPECT_TRUE(out.contains("window ")) << out.toStdString() << log.toStdString();
  EXPECT_TRUE(out.contains("sent\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("exit 0\n")) << out.toStdString() << log.toStdString();

  QImage image(shot);
  ASSERT_FALSE(image.isNull()) << shot.toStdString();
  const QRgb first = image.pixel(0, 0);
  bool several = false;
  for (int y = 0; y < image.height() && !several; y += 4) {
    for (int x = 0; x < image.width() && !several; x += 4) several = image.pixel(x, y) != first;
  }
  EXPECT_TRUE(several) << "the screenshot is one flat colour";
  // Kept beside the tests' build for a look.
  const QString kept = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/main_window_xvfb.png";
  QFile::remove(kept);
  EXPECT_TRUE(QFile::copy(shot, kept));
  // The data root was the scratch home's, and the profile lock is gone.
  const QString root = s.home() + "/.local/share/Keldrin/Keldrin";
  EXPECT_TRUE(QFileInfo(root + "/profiles/home/tandrel.ini").exists());
  EXPECT_FALSE(QFileInfo(root + "/profiles/home/tandrel.lock").exists());
  EXPECT_TRUE(QFileInfo(root + "/profiles/home/history/history.sqlite").exists() ||
              QFileInfo(root + "/profiles/home/history.sqlite").exists());
}

}  // namespace
