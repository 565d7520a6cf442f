#pragma once

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QProcessEnvironment>
#include <QString>

#include <csignal>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace keldrin::test {

// The profile opened with Q9ABC set up as the station, and no tone from the
// tests. False when the profile did not open.
inline bool openQuietStation() {
  if (!tandrel::desktop::profiles::initialize({})) return false;
  tandrel::desktop::AppSettings settings;
  tandrel::desktop::save_station_identity(settings, {"Q9ABC", "", 0, false});
  settings.setValue("station/beep", false);
  return true;
}

// A run of the program for xvfb-run: waits (by polling, up to a minute) for
// the window and for a drawn screen, takes the screenshot ($KELDRIN_SHOT),
// then asks the window to close and prints how the program ended.
inline void writeProgramRunScript(const QString& path) {
  writeText(path, R"SH(#!/bin/sh
"$KELDRIN_PROGRAM" > "$KELDRIN_LOG" 2>&1 &
pid=$!
id=""
for i in $(seq 1 300); do
  id=$(xdotool search --onlyvisible --name '^Keldrin ' 2>/dev/null | head -n 1)
  [ -n "$id" ] && break
  kill -0 "$pid" 2>/dev/null || break  # it ended: no window will come
  sleep 0.2
done
if [ -z "$id" ]; then echo "no window"; kill "$pid" 2>/dev/null; exit 3; fi
for i in $(seq 1 100); do
  import -window root "$KELDRIN_SHOT"
  colours=$(identify -format %k "$KELDRIN_SHOT" 2>/dev/null)
  [ "${colours:-1}" -gt 1 ] && break
  sleep 0.2
done
echo "window $id"
# The windows the program made at the top, Qt's hidden ones included.
xwininfo -root -children 2>/dev/null | sed -n 's/^ *0x[0-9a-f]* "\(.*\)": .*/top \1/p'
# Asked again while it runs: a request made while the window is still
# settling must not leave the program waiting.
# Three minutes by the clock: each ask starts a sanitizer build of its own,
# and a loaded machine stretches a count of tries past the program's close.
end=$(( $(date +%s) + 180 ))
while [ "$(date +%s)" -lt "$end" ]; do
  kill -0 "$pid" 2>/dev/null || break
  KELDRIN_CLOSE_WINDOW="$id" "$KELDRIN_SELF"
  sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then echo "still running"; kill -9 "$pid"; fi
wait "$pid"
echo "exit $?"
)SH");
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A run of the program (or a script that starts it) with `env`, as from a
// terminal: a test runner started in the background of a script ignores
// SIGINT, which every child would inherit and the program rightly keeps
// ignoring. What the X server or the script says on stderr reaches the
// test's log.
inline void asFromATerminal(QProcess& run, const QProcessEnvironment& env) {
  run.setProcessEnvironment(env);
  run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  run.setChildProcessModifier([] {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
  });
}

// Whether a mount namespace of its own can be had here (root, or a user
// namespace): a read-only folder or a small file system is mounted in one.
inline bool ownMountsAllowed() {
  QProcess p;
  p.start("unshare", {"-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs none /mnt"});
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// What the sqlite3 program answers (its errors too), trimmed.
inline QString sqlite3Says(const QString& file, const QString& sql) {
  QProcess run;
  run.start("sqlite3", {file, sql});
  if (!run.waitForFinished(30000)) return "(sqlite3 did not end)";
  return QString::fromUtf8(run.readAllStandardOutput() + run.readAllStandardError()).trimmed();
}

// Checkpoints a database in write-ahead mode and empties its log (sqlite3
// `prefix`..., e.g. nsenter into another process's mounts), so that the
// next write must grow the log: on a full disk it then fails, where a log
// with room left would take it. False when the database stayed busy.
inline bool emptyWriteAheadLog(const QString& file, const QStringList& prefix = {}) {
  for (int i = 0; i < 100; ++i) {
    QProcess run;
    QStringList arguments = prefix;
    const QString program = arguments.isEmpty() ? QStringLiteral("sqlite3") : arguments.takeFirst();
    if (!prefix.isEmpty()) arguments << QStringLiteral("sqlite3");
    run.start(program, arguments + QStringList{file, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);")});
    if (run.waitForFinished(30000) && QString::fromUtf8(run.readAllStandardOutput()).trimmed() == "0|0|0") return true;
    QProcess::execute(QStringLiteral("sleep"), {QStringLiteral("0.1")});
  }
  return false;
}

// A station already set up in the home profile of a scratch home, so the
// program opens its main window without the first-run wizard.
inline void seedSetUpStation(const QString& home, const QString& callsign = QStringLiteral("N0CALL")) {
  QSettings settings(home + "/.local/share/Keldrin/Keldrin/profiles/home/tandrel.ini", QSettings::IniFormat);
  settings.setValue("station/mycall", callsign);
  settings.setValue("station/onboarding_version", 4);
  settings.setValue("updates/question_answered", true);
}

// What a run script of the real program under xvfb-run sees: the scratch
// home, the program and this executable (which closes the window), its log,
// and the program's own X window instead of the offscreen platform.
inline QProcessEnvironment programRunEnvironment(const QString& home, const QString& docs, const QString& base,
                                                 const QString& log) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/.local/share");
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("KELDRIN_TEST_DOCUMENTS", docs);
  env.insert("KELDRIN_PROGRAM", programPath());
  env.insert("KELDRIN_SELF", selfPath());
  env.insert("KELDRIN_LOG", log);
  // On a real X connection the desktop's own libraries keep caches (the
  // session bus client, fontconfig) for the life of the process, and so do
  // ALSA and its PulseAudio plugin once a program has opened real sound.
  const QString suppressions = base + "/lsan.supp";
  writeText(suppressions, "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libasound.so\nleak:libpulse\n"
                          "leak:libportaudio.so\n");
  env.insert("LSAN_OPTIONS", "suppressions=" + suppressions);
  env.remove("QT_QPA_PLATFORM");
  env.remove("DISPLAY");
  return env;
}


// A second process of this executable (see profile_child.cpp): "hold" opens
// a profile and waits to be killed, "try" opens and releases it, "lockfile"
// holds one lock file.
class ProfileChild {
 public:
  ProfileChild(const char* mode, const QString& root, const QString& profile = QString(),
               const QString& lockPath = QString()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KELDRIN_PROFILE_CHILD", QString::fromLatin1(mode));
    env.insert("KELDRIN_CHILD_ROOT", root);
    env.insert("KELDRIN_CHILD_PROFILE", profile);
    env.insert("KELDRIN_CHILD_LOCK", lockPath);
    process_.setProcessEnvironment(env);
    process_.setProgram(selfPath());
    process_.start();
    process_.waitForStarted(30000);
  }
  ~ProfileChild() { kill(); }
  ProfileChild(const ProfileChild&) = delete;
  ProfileChild& operator=(const ProfileChild&) = delete;

  // The first line the child prints, without its line end.
  QString firstLine(int timeoutMs = 60000) {
    while (!process_.canReadLine()) {
      if (process_.state() == QProcess::NotRunning || !process_.waitForReadyRead(timeoutMs)) break;
    }
    if (!process_.canReadLine()) return QString::fromUtf8(process_.readAll()).trimmed();
    return QString::fromUtf8(process_.readLine()).trimmed();
  }
  int waitExit(int timeoutMs = 60000) {
    process_.waitForFinished(timeoutMs);
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }
  // SIGKILL: the child gets no chance to release anything.
  void kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(30000);
  }
  QString readRest() { return QString::fromUtf8(process_.readAll()); }

 private:
  QProcess process_;
};

}  // namespace keldrin::test
