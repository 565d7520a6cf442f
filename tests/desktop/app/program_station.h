#pragma once

// One station as an operator runs it, for the tests whose audio really goes
// out and comes back in: the built program under a virtual X server of its
// own, with its own data root, callsign and profile keys, its sound card the
// test's private PulseAudio (playing into one sink and hearing another's
// monitor), started with a scripted chat and closed as a window manager
// closes it.

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QThread>
#include <QVariant>

#include <utility>
#include <vector>

#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/pulse_rig.h"
#include "tests/desktop/xvfb_server.h"

namespace keldrin::test {

// The run of one station under xvfb-run: the program with its scripted
// chat; once the test has made $KELDRIN_STOP, the window's screenshot (when
// $KELDRIN_SHOT is set) and the window closed as a window manager does.
// The loops' bounds only stop a run nobody ends.
inline const char* const kProgramStationScript = R"SH(#!/bin/sh
"$KELDRIN_PROGRAM" --test-chat "$KELDRIN_PEER" "$KELDRIN_TEXT" > "$KELDRIN_LOG" 2>&1 &
pid=$!
id=""
for i in $(seq 1 600); do
  id=$(xdotool search --onlyvisible --name '^Keldrin ' 2>/dev/null | head -n 1)
  [ -n "$id" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$id" ]; then echo "no window"; kill "$pid" 2>/dev/null; exit 3; fi
echo "window $id"
for i in $(seq 1 3000); do
  [ -e "$KELDRIN_STOP" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
[ -n "$KELDRIN_SHOT" ] && import -window "$id" "$KELDRIN_SHOT"
for i in $(seq 1 60); do
  kill -0 "$pid" 2>/dev/null || break
  KELDRIN_CLOSE_WINDOW="$id" "$KELDRIN_SELF"
  sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then echo "still running"; kill -9 "$pid"; fi
wait "$pid"
echo "exit $?"
)SH";

// What the sqlite3 CLI prints for `sql` on `database`.
inline QString sqliteOutput(const QString& database, const QString& sql) {
  QProcess sqlite;
  sqlite.start("sqlite3", {database, sql});
  if (!sqlite.waitForFinished(30000)) {
    sqlite.kill();
    sqlite.waitForFinished();
    return QString();
  }
  return QString::fromUtf8(sqlite.readAllStandardOutput());
}

class ProgramStation {
 public:
  using ProfileKeys = std::vector<std::pair<const char*, QVariant>>;

  ProgramStation(const PulseRig& rig, const char* name, const QString& call, const QString& playSink,
                 const QString& hearSink, const ProfileKeys& profile)
      : name_(name) {
    keldrin::test::seedSetUpStation(scratch_.home(), call);
    {
      // Stations that listen for nothing beside their own waveform: the
      // other receivers would double the work of two sanitizer builds on
      // one machine, and a receiver that falls behind real time drops
      // audio.
      QSettings ini(scratch_.home() + "/.local/share/Keldrin/Keldrin/profiles/home/tandrel.ini", QSettings::IniFormat);
      ini.setValue("multi_receive/other_waveforms", "off");
      for (const auto& [key, value] : profile) ini.setValue(QLatin1String(key), value);
    }
    const QString base = scratch_.base();
    keldrin::test::writeText(base + "/station.sh", kProgramStationScript);
    QProcessEnvironment env =
        keldrin::test::programRunEnvironment(scratch_.home(), scratch_.docs(), base, logPath());
    env.insert("ALSA_CONFIG_PATH", rig.writeAlsaConfig(name, playSink, hearSink));
    env.insert("JACK_NO_START_SERVER", "1");
    env.insert("KELDRIN_STOP", stopPath());
    env_ = env;
  }
  ~ProgramStation() {
    stop();
    run_.waitForFinished(120000);
    if (run_.state() != QProcess::NotRunning) {
      run_.kill();
      run_.waitForFinished();
    }
  }
  ProgramStation(const ProgramStation&) = delete;
  ProgramStation& operator=(const ProgramStation&) = delete;

  void start(const QString& peer, const QString& text, const QString& shot = QString()) {
    env_.insert("KELDRIN_PEER", peer);
    env_.insert("KELDRIN_TEXT", text);
    if (!shot.isEmpty()) env_.insert("KELDRIN_SHOT", shot);
    run_.setProcessEnvironment(env_);
    keldrin::test::runUntilDisplayTaken([&] {
      QFile::remove(logPath());  // a refused attempt's words are not this one's
      output_.clear();
      run_.start(keldrin::test::xvfbProgram(),
                 keldrin::test::xvfbRunArguments("1400x900x24", {"sh", scratch_.base() + "/station.sh"}));
      run_.waitForStarted(30000);
      // Until the program's window is up (the script says so once it
      // sees it) or the program was refused its display; a refused program
      // ends at once, and its script with it.
      const QDeadlineTimer settle(60000);
      while (!settle.hasExpired() && run_.state() != QProcess::NotRunning && !output_.contains("window ") &&
             !keldrin::test::xDisplayRefused(log())) {
        // The process reads its pipe only while asked to wait for it.
        run_.waitForReadyRead(200);
        output_ += QString::fromLocal8Bit(run_.readAllStandardOutput());
      }
      if (!keldrin::test::xDisplayRefused(log())) return false;
      run_.waitForFinished(120000);
      return true;
    });
  }
  void stop() { keldrin::test::writeText(stopPath(), "stop\n"); }
  // The run's output once it has ended; empty with *ended false when not.
  QString finish(bool* ended) {
    stop();
    *ended = run_.waitForFinished(180000);
    output_ += QString::fromLocal8Bit(run_.readAllStandardOutput());
    return output_;
  }
  QString log() const { return keldrin::test::readText(logPath()).c_str(); }
  QString history() const {
    return scratch_.home() + "/.local/share/Keldrin/Keldrin/profiles/home/history.sqlite";
  }
  QString settingsFile() const {
    return scratch_.home() + "/.local/share/Keldrin/Keldrin/profiles/home/tandrel.ini";
  }
  QString rows() const {
    return sqliteOutput(history(), "SELECT incoming, transport_kind, delivery, lower(source), lower(dest), body "
                                   "FROM messages WHERE command = 0 ORDER BY ts_ms;");
  }
  const char* name() const { return name_; }

 private:
  QString logPath() const { return scratch_.base() + "/program.log"; }
  QString stopPath() const { return scratch_.base() + "/stop"; }

  const char* name_;
  ScratchRoot scratch_;
  QProcessEnvironment env_;
  QProcess run_;
  QString output_;  // what the run script has said so far
};

}  // namespace keldrin::test
