// The built program under a virtual X server: it opens its window in a data
// root of its own, draws it, and ends with 0 when the window is closed.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/xvfb_server.h"

namespace {

using keldrin::test::ScratchRoot;

enum class Screen { OwnVirtual, None };

// Runs <script> with <shell>, in a virtual X server of its own or with no
// display at all, the program's scratch home, documents and log those of
// <s>; its standard output, or nothing with *ended false when it did not end.
QString runScript(const ScratchRoot& s, const char* shell, const QString& script,
                  const std::vector<std::pair<QString, QString>>& extra, bool* ended, Screen screen) {
  QProcessEnvironment env =
      keldrin::test::programRunEnvironment(s.home(), s.docs(), s.base(), s.base() + "/program.log");
  for (const auto& [name, value] : extra) env.insert(name, value);
  const QStringList command{QString::fromLatin1(shell), script};
  QString out;
  keldrin::test::runUntilDisplayTaken([&] {
    QProcess run;
    keldrin::test::asFromATerminal(run, env);
    if (screen == Screen::OwnVirtual) {
      run.start(keldrin::test::xvfbProgram(), keldrin::test::xvfbRunArguments("1600x900x24", command));
    } else {
      run.start(command.first(), command.mid(1));
    }
    *ended = run.waitForStarted(30000) && run.waitForFinished(420000);
    if (!*ended) run.kill();
    out = QString::fromLocal8Bit(run.readAllStandardOutput());
    // Run again where the display was refused, or where a server xvfb-run
    // started lost its number to another one starting at the same moment.
    const QString log = keldrin::test::readText(s.base() + "/program.log").c_str();
    return *ended && (keldrin::test::xDisplayRefused(log) || log.contains("Xvfb failed to start"));
  });
  return out;
}

QString runUnderXvfb(const ScratchRoot& s, const char* shell, const QString& script,
                     const std::vector<std::pair<QString, QString>>& extra, bool* ended) {
  return runScript(s, shell, script, extra, ended, Screen::OwnVirtual);
}

// A station set up in a scratch home, and the files its run leaves open.
struct SetUpStation {
  QString history;
  QString lock;
  explicit SetUpStation(const ScratchRoot& s) {
    keldrin::test::seedSetUpStation(s.home());
    const QString profile = s.home() + "/.local/share/Keldrin/Keldrin/profiles/home";
    history = profile + "/history.sqlite";
    lock = profile + "/tandrel.lock";
  }
};

// What a run that sent <signal> once the history was open shows of a clean
// close: the run saw it open and ended with 0, the lock is gone and the
// history was checkpointed and closed.
void expectClosedCleanly(const char* signal, const std::string& out, const std::string& log,
                         const SetUpStation& station) {
  EXPECT_NE(out.find("open\n"), std::string::npos) << signal << ": " << out << log;
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << signal << ": " << out << log;
  EXPECT_FALSE(QFileInfo::exists(station.lock)) << signal;
  // Looked at before the shell opens the file (which makes a log of its own).
  EXPECT_FALSE(QFileInfo::exists(station.history + "-wal")) << signal << ": the history was not closed";
  QProcess sqlite;
  sqlite.start("sqlite3", {station.history, "PRAGMA integrity_check; PRAGMA journal_mode;"});
  ASSERT_TRUE(sqlite.waitForFinished(30000));
  EXPECT_EQ(QString::fromLocal8Bit(sqlite.readAllStandardOutput()).toStdString(), "ok\nwal\n") << signal;
}

TEST(MainWindowProgram, OpensItsWindowUnderXvfbAndExitsCleanlyWhenClosed) {
  for (const char* tool : {"xvfb-run", "xdotool", "import", "identify", "xwininfo"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  ScratchRoot s;
  keldrin::test::seedSetUpStation(s.home());
  const QString shot = s.base() + "/screen.png";
  const QString script = s.base() + "/run.sh";
  keldrin::test::writeProgramRunScript(script);

  bool ended = false;
  const QString out = runUnderXvfb(s, "sh", script,
                                   {{"KELDRIN_SELF", keldrin::test::selfPath()}, {"KELDRIN_SHOT", shot}}, &ended);
  ASSERT_TRUE(ended) << "the run did not end: " << out.toStdString();
  const QString log = keldrin::test::readText(s.base() + "/program.log").c_str();
  EXPECT_TRUE(out.contains("window ")) << out.toStdString() << log.toStdString();
  EXPECT_TRUE(out.contains("sent\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("exit 0\n")) << out.toStdString() << log.toStdString();
  // Every window of the program's at the top of the screen, the hidden one
  // Qt leads them with included, is named as the program, none "Tandrel".
  int tops = 0;
  for (const QString& line : out.split('\n')) {
    if (!line.startsWith("top ")) continue;
    ++tops;
    EXPECT_TRUE(line.contains("keldrin", Qt::CaseInsensitive)) << line.toStdString();
  }
  EXPECT_GE(tops, 2) << out.toStdString();  // the main window and the leader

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

// Ctrl+C in the terminal and SIGTERM end the program as the window's close
// does: the history file is checkpointed and closed, and the lock is gone.
TEST(MainWindowProgram, InterruptAndTerminateCloseTheWindowCleanly) {
  for (const char* tool : {"xvfb-run", "xdotool", "sqlite3", "bash"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  for (const char* signal : {"TERM", "INT"}) {
    ScratchRoot s;
    const SetUpStation station(s);
    const QString script = s.base() + "/run.sh";
    // Job control on, so the program's SIGINT is not ignored as a background
    // job's would be. Waits (by polling, up to a minute) for the window and
    // the open history, then sends the signal once.
    keldrin::test::writeText(script, R"SH(set -m
"$KELDRIN_PROGRAM" > "$KELDRIN_LOG" 2>&1 &
pid=$!
id=""
for i in $(seq 1 300); do
  id=$(xdotool search --onlyvisible --name '^Keldrin ' 2>/dev/null | head -n 1)
  [ -n "$id" ] && [ -e "$KELDRIN_HISTORY-wal" ] && [ -e "$KELDRIN_LOCK" ] && break
  kill -0 "$pid" 2>/dev/null || break  # it ended: no window will come
  sleep 0.2
done
if [ -z "$id" ]; then echo "no window"; kill -9 "$pid"; exit 3; fi
[ -e "$KELDRIN_HISTORY-wal" ] && echo "open"
kill -s "$KELDRIN_SIGNAL" "$pid"
for i in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$pid" 2>/dev/null; then echo "still running"; kill -9 "$pid"; fi
wait "$pid"
echo "exit $?"
)SH");
    bool ended = false;
    const std::string out = runUnderXvfb(s, "bash", script,
                                         {{"KELDRIN_HISTORY", station.history}, {"KELDRIN_LOCK", station.lock},
                                          {"KELDRIN_SIGNAL", signal}},
                                         &ended)
                                .toStdString();
    const std::string log = keldrin::test::readText(s.base() + "/program.log");
    ASSERT_TRUE(ended) << signal << ": " << out;
    expectClosedCleanly(signal, out, log, station);
  }
}

// Started where there is no display (scripts/run.sh on a machine without a
// desktop session), Ctrl+C in the terminal and SIGTERM to the script still
// close the program as its window's close does: its virtual X server stays
// until the program has ended, and the script ends with the program's 0.
TEST(MainWindowProgram, WithoutADisplayInterruptAndTerminateCloseItBeforeItsScreenGoes) {
  for (const char* tool : {"xvfb-run", "xdotool", "sqlite3", "bash"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  for (const char* signal : {"INT", "TERM"}) {
    ScratchRoot s;
    const SetUpStation station(s);
    const QString script = s.base() + "/headless.sh";
    // The start script runs as a job of its own, as a terminal runs a
    // command: Ctrl+C reaches every process of that job, SIGTERM the script
    // alone. It starts the program through a wrapper that notes the display
    // it was given (and the display's key), where its window is waited for.
    const QString wrapper = s.base() + "/program.sh";
    keldrin::test::writeText(wrapper, R"SH(#!/bin/sh
printf '%s\n%s\n' "$DISPLAY" "${XAUTHORITY:-}" > "$KELDRIN_DISPLAY_FILE"
exec "$KELDRIN_PROGRAM" "$@"
)SH");
    QFile::setPermissions(wrapper, QFile::permissions(wrapper) | QFileDevice::ExeOwner);
    keldrin::test::writeText(script, R"SH(set -m
bash "$KELDRIN_SOURCE_DIR/scripts/run_headless.sh" "$KELDRIN_WRAPPER" > "$KELDRIN_LOG" 2>&1 &
job=$!
id=""
for i in $(seq 1 300); do
  display=$(head -n 1 "$KELDRIN_DISPLAY_FILE" 2>/dev/null)
  key=$(sed -n 2p "$KELDRIN_DISPLAY_FILE" 2>/dev/null)
  [ -n "$display" ] && id=$(DISPLAY="$display" XAUTHORITY="$key" xdotool search --onlyvisible --name '^Keldrin ' 2>/dev/null | head -n 1)
  [ -n "$id" ] && [ -e "$KELDRIN_HISTORY-wal" ] && [ -e "$KELDRIN_LOCK" ] && break
  kill -0 "$job" 2>/dev/null || break  # it ended: no window will come
  sleep 0.2
done
# The job ends; its server and program, in a job of their own, go on a
# TERM passed to them.
give_up() {
  echo "$1"
  kill -TERM "$job" 2>/dev/null
  sleep 10
  kill -9 -- -"$job" 2>/dev/null
}
if [ -z "$id" ]; then give_up "no window"; exit 3; fi
[ -e "$KELDRIN_HISTORY-wal" ] && echo "open"
if [ "$KELDRIN_SIGNAL" = INT ]; then kill -INT -- -"$job"; else kill -TERM "$job"; fi
for i in $(seq 1 300); do
  kill -0 "$job" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$job" 2>/dev/null; then give_up "still running"; fi
wait "$job"
echo "exit $?"
)SH");
    bool ended = false;
    const std::string out = runScript(s, "bash", script,
                                      {{"KELDRIN_HISTORY", station.history}, {"KELDRIN_LOCK", station.lock},
                                       {"KELDRIN_SIGNAL", signal}, {"KELDRIN_WRAPPER", wrapper},
                                       {"KELDRIN_DISPLAY_FILE", s.base() + "/display"}},
                                      &ended, Screen::None)
                                .toStdString();
    const std::string log = keldrin::test::readText(s.base() + "/program.log");
    ASSERT_TRUE(ended) << signal << ": " << out;
    EXPECT_EQ(log.find("X11 connection broke"), std::string::npos) << signal << ": " << log;
    expectClosedCleanly(signal, out, log, station);
  }
}

}  // namespace

namespace {

// An empty data root: the program opens the first-run wizard over its
// window; cancelling it leaves the main window, which then closes cleanly.
TEST(MainWindowProgram, AnEmptyDataRootOpensTheFirstRunWizard) {
  for (const char* tool : {"xvfb-run", "xdotool"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  ScratchRoot s;
  const QString script = s.base() + "/wizard.sh";
  keldrin::test::writeText(script, R"SH(#!/bin/sh
"$KELDRIN_PROGRAM" > "$KELDRIN_LOG" 2>&1 &
pid=$!
id=""
for i in $(seq 1 300); do
  id=$(xdotool search --onlyvisible --name '^Welcome to Keldrin$' 2>/dev/null | head -n 1)
  [ -n "$id" ] && break
  kill -0 "$pid" 2>/dev/null || break  # it ended: no window will come
  sleep 0.2
done
if [ -z "$id" ]; then echo "no wizard"; kill "$pid" 2>/dev/null; exit 3; fi
echo "wizard"
# Asked again while it runs: a request made while a window is still settling
# must not leave the program waiting; the main window only once the wizard
# has gone.
end=$(( $(date +%s) + 180 ))
while [ "$(date +%s)" -lt "$end" ]; do
  kill -0 "$pid" 2>/dev/null || break
  id=$(xdotool search --onlyvisible --name '^Welcome to Keldrin$' 2>/dev/null | head -n 1)
  [ -z "$id" ] && id=$(xdotool search --onlyvisible --name '^Keldrin ' 2>/dev/null | head -n 1)
  [ -n "$id" ] && KELDRIN_CLOSE_WINDOW="$id" "$KELDRIN_SELF"
  sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then echo "still running"; kill -9 "$pid"; fi
wait "$pid"
echo "exit $?"
)SH");
  bool ended = false;
  const QString out = runUnderXvfb(s, "sh", script, {}, &ended);
  ASSERT_TRUE(ended) << out.toStdString();
  const QString log = keldrin::test::readText(s.base() + "/program.log").c_str();
  EXPECT_TRUE(out.contains("wizard\n")) << out.toStdString() << log.toStdString();
  EXPECT_TRUE(out.contains("exit 0\n")) << out.toStdString() << log.toStdString();
  // Cancelled: the next start plans the same wizard again.
  const QSettings ini(s.home() + "/.local/share/Keldrin/Keldrin/profiles/home/tandrel.ini", QSettings::IniFormat);
  EXPECT_FALSE(ini.contains("station/onboarding_version"));
}

// SIGTERM while the first-run wizard is open ends the program, the wizard
// and the window with it, and the profile lock goes.
TEST(MainWindowProgram, TerminateWhileTheFirstRunWizardIsOpenEndsTheProgram) {
  for (const char* tool : {"xvfb-run", "xdotool", "bash"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  ScratchRoot s;
  const QString lock = s.home() + "/.local/share/Keldrin/Keldrin/profiles/home/tandrel.lock";
  const QString script = s.base() + "/wizard_term.sh";
  keldrin::test::writeText(script, R"SH(set -m
"$KELDRIN_PROGRAM" > "$KELDRIN_LOG" 2>&1 &
pid=$!
id=""
for i in $(seq 1 300); do
  id=$(xdotool search --onlyvisible --name '^Welcome to Keldrin$' 2>/dev/null | head -n 1)
  [ -n "$id" ] && break
  kill -0 "$pid" 2>/dev/null || break  # it ended: no window will come
  sleep 0.2
done
if [ -z "$id" ]; then echo "no wizard"; kill -9 "$pid" 2>/dev/null; exit 3; fi
echo "wizard"
kill -s TERM "$pid"
for i in $(seq 1 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$pid" 2>/dev/null; then echo "still running"; kill -9 "$pid"; fi
wait "$pid"
echo "exit $?"
)SH");
  bool ended = false;
  const QString out = runUnderXvfb(s, "bash", script, {}, &ended);
  ASSERT_TRUE(ended) << out.toStdString();
  const QString log = keldrin::test::readText(s.base() + "/program.log").c_str();
  EXPECT_TRUE(out.contains("wizard\n")) << out.toStdString() << log.toStdString();
  EXPECT_FALSE(out.contains("still running")) << out.toStdString() << log.toStdString();
  EXPECT_TRUE(out.contains("exit 0\n")) << out.toStdString() << log.toStdString();
  EXPECT_FALSE(QFileInfo::exists(lock));
}

}  // namespace
