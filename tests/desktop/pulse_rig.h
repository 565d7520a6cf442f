#pragma once

// A private PulseAudio server for one test: its own socket, runtime folders
// and HOME, and two null sinks at 48 kHz. A program under test reaches it
// through PortAudio's ALSA backend: it gets an ALSA configuration of its own
// whose devices are ALSA's "pulse" plugin pointed at this server, playing
// into one sink and capturing the other's monitor, so two programs given
// crossed configurations hear each other. Nothing is shared with another
// test or with the machine's own sound server, so tests run at once.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/goertzel.h"

namespace keldrin::test {

class PulseRig {
 public:
  static constexpr std::uint32_t kRate = 48000;

  // The server binary is what a test needs; the client tools come with it.
  static bool installed() { return !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty(); }
  static const char* missingText() { return "pulseaudio is not installed (bash scripts/setup.sh test)"; }

  // Starts the server with sinks `sinkA()` and `sinkB()`; ready() tells
  // whether it answers, error() why not.
  PulseRig() : dir_(QDir::tempPath() + QStringLiteral("/kpa-XXXXXX")) {
    // A socket path must stay short (108 bytes), so the folder is the
    // rig's own directly under the temporary folder.
    const QString base = dir_.path();
    for (const char* sub : {"home", "run", "pulse"}) QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    socket_ = base + QStringLiteral("/run/native");
    QFile script(base + QStringLiteral("/rig.pa"));
    if (!script.open(QIODevice::WriteOnly)) {
      error_ = QStringLiteral("cannot write ") + script.fileName();
      return;
    }
    script.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                "load-module module-null-sink sink_name=%2 rate=48000 channels=1\n"
                                "load-module module-null-sink sink_name=%3 rate=48000 channels=1\n")
                     .arg(socket_, sinkA(), sinkB())
                     .toUtf8());
    script.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), base + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/run"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), base + QStringLiteral("/pulse"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    server_.setProcessEnvironment(env);
    server_.setStandardOutputFile(logPath());
    server_.setStandardErrorFile(logPath(), QIODevice::Append);
    server_.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(), QStringLiteral("--daemonize=no"),
                   QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit=1"),
                   QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr")});
    if (!server_.waitForStarted(30000)) {
      error_ = QStringLiteral("pulseaudio did not start: ") + server_.errorString();
      return;
    }
    // The bound only stops a server that never comes up.
    const QDeadlineTimer bound(60000);
    while (!bound.hasExpired() && server_.state() == QProcess::Running) {
      const QString sinks = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
      if (sinks.contains(sinkA()) && sinks.contains(sinkB())) {
        ready_ = true;
        return;
      }
      QThread::msleep(100);
    }
    error_ = QStringLiteral("pulseaudio did not answer on %1: %2").arg(socket_, readLog());
  }
  ~PulseRig() {
    if (server_.state() == QProcess::NotRunning) return;
    server_.terminate();
    if (!server_.waitForFinished(10000)) {
      server_.kill();
      server_.waitForFinished(10000);
    }
  }
  PulseRig(const PulseRig&) = delete;
  PulseRig& operator=(const PulseRig&) = delete;

  bool ready() const { return ready_; }
  const QString& error() const { return error_; }
  // The server gone at once (SIGKILL), as a sound card goes when its cable
  // is pulled: every client's stream breaks where it stands.
  void killServer() {
    server_.kill();
    server_.waitForFinished(10000);
  }
  QString server() const { return QStringLiteral("unix:") + socket_; }
  static QString sinkA() { return QStringLiteral("keldrin_a"); }
  static QString sinkB() { return QStringLiteral("keldrin_b"); }
  static QString monitorOf(const QString& sink) { return sink + QStringLiteral(".monitor"); }
  QString folder() const { return dir_.path(); }
  QString logPath() const { return dir_.path() + QStringLiteral("/pulse.log"); }
  QString readLog() const {
    QFile f(logPath());
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
  }

  // Writes an ALSA configuration for one program: its default device and
  // keldrin_rig_out play into `playSink`, its default device and
  // keldrin_rig_in capture the monitor of `hearSink`. Returns its path (for
  // ALSA_CONFIG_PATH).
  QString writeAlsaConfig(const QString& name, const QString& playSink, const QString& hearSink) const {
    const QString path = dir_.path() + QStringLiteral("/alsa-%1.conf").arg(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return QString();
    f.write(QStringLiteral("# %1: plays into %2 and hears %3 on the test's own PulseAudio.\n"
                           "pcm.!default { type asym playback.pcm \"keldrin_rig_out\" capture.pcm \"keldrin_rig_in\" }\n"
                           "pcm.keldrin_rig_out { type pulse server \"%4\" device \"%2\" }\n"
                           "pcm.keldrin_rig_in { type pulse server \"%4\" device \"%3\" }\n"
                           "ctl.!default { type pulse server \"%4\" }\n")
                .arg(name, playSink, monitorOf(hearSink), server())
                .toUtf8());
    return path;
  }

  // The environment of this server's client tools (pactl, paplay, parec).
  QProcessEnvironment clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    env.insert(QStringLiteral("HOME"), dir_.path() + QStringLiteral("/home"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
  }

  QString pactl(const QStringList& arguments) const {
    QProcess p;
    p.setProcessEnvironment(clientEnvironment());
    p.start(QStringLiteral("pactl"), arguments);
    if (!p.waitForFinished(30000)) {
      p.kill();
      p.waitForFinished();
      return QString();
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput());
  }

  // Starts `player` playing mono 16-bit samples into `sink` from a file
  // `name` in the rig's folder, and returns at once; false when it failed.
  bool startPlaying(QProcess& player, const std::vector<float>& samples, const QString& name,
                    const QString& sink) const {
    const QString path = folder() + QLatin1Char('/') + name;
    QFile raw(path);
    if (!raw.open(QIODevice::WriteOnly) || raw.write(toS16(samples)) < 0) return false;
    raw.close();
    player.setProcessEnvironment(clientEnvironment());
    player.setStandardInputFile(path);
    player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=") + sink,
                                           QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                                           QStringLiteral("--format=s16le"), QStringLiteral("--raw")});
    return player.waitForStarted(30000);
  }

  // Plays mono 16-bit samples into `sink` and waits until they are played
  // (paplay ends once the server has taken them); false when it failed.
  bool play(const std::vector<float>& samples, const QString& sink, QString* why = nullptr) const {
    QProcess p;
    p.setProcessEnvironment(clientEnvironment());
    p.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=") + sink,
                                      QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                                      QStringLiteral("--format=s16le"), QStringLiteral("--raw")});
    if (!p.waitForStarted(30000)) {
      if (why) *why = p.errorString();
      return false;
    }
    p.write(toS16(samples));
    p.closeWriteChannel();
    const bool ended = p.waitForFinished(static_cast<int>(samples.size() * 1000 / kRate) + 60000);
    if (why) *why = QString::fromLocal8Bit(p.readAllStandardError());
    if (!ended) {
      p.kill();
      p.waitForFinished();
      return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }

  // Records a source (a sink's monitor) into a raw file from construction
  // until samples().
  class Recorder {
   public:
    Recorder(const PulseRig& rig, const QString& source, const QString& rawPath) : path_(rawPath) {
      process_.setProcessEnvironment(rig.clientEnvironment());
      process_.setStandardOutputFile(rawPath);
      process_.start(QStringLiteral("parec"), {QStringLiteral("--device=") + source, QStringLiteral("--rate=48000"),
                                                QStringLiteral("--channels=1"), QStringLiteral("--format=s16le"),
                                                QStringLiteral("--raw")});
      started_ = process_.waitForStarted(30000);
    }
    ~Recorder() { stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    bool started() const { return started_; }
    // Ends the recording and gives what was heard, in -1..1.
    std::vector<float> samples() {
      stop();
      QFile f(path_);
      const QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
      std::vector<float> out(static_cast<std::size_t>(bytes.size() / 2));
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.constData() + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return out;
    }

   private:
    void stop() {
      if (process_.state() == QProcess::NotRunning) return;
      process_.terminate();
      if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(10000);
      }
    }
    QString path_;
    QProcess process_;
    bool started_ = false;
  };

  static QByteArray toS16(const std::vector<float>& samples) {
    QByteArray bytes(static_cast<qsizetype>(samples.size() * 2), Qt::Uninitialized);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const float c = samples[i] > 1.0f ? 1.0f : (samples[i] < -1.0f ? -1.0f : samples[i]);
      const auto v = static_cast<std::int16_t>(std::lround(c * 32767.0f));
      std::memcpy(bytes.data() + 2 * i, &v, 2);
    }
    return bytes;
  }

 private:
  QTemporaryDir dir_;
  QString socket_;
  QString error_;
  QProcess server_;
  bool ready_ = false;
};

// This process as a station on a rig of its own: PortAudio's ALSA (which
// reads ALSA_CONFIG_PATH) plays into sink A and hears sink B (or the sinks
// given) until the station goes, when the variable is put back.
class PulseStation {
 public:
  explicit PulseStation(const QString& playSink = PulseRig::sinkA(), const QString& hearSink = PulseRig::sinkB()) {
    if (!rig_.ready()) return;
    const QString alsa = rig_.writeAlsaConfig(QStringLiteral("station"), playSink, hearSink);
    if (alsa.isEmpty()) return;
    hadAlsa_ = qEnvironmentVariableIsSet("ALSA_CONFIG_PATH");
    savedAlsa_ = qgetenv("ALSA_CONFIG_PATH");
    qputenv("ALSA_CONFIG_PATH", alsa.toLocal8Bit());
    ready_ = true;
  }
  ~PulseStation() {
    if (!ready_) return;
    if (hadAlsa_) {
      qputenv("ALSA_CONFIG_PATH", savedAlsa_);
    } else {
      qunsetenv("ALSA_CONFIG_PATH");
    }
  }
  PulseStation(const PulseStation&) = delete;
  PulseStation& operator=(const PulseStation&) = delete;

  bool ready() const { return ready_; }
  QString error() const {
    return rig_.ready() ? QStringLiteral("cannot write the station's ALSA configuration") : rig_.error();
  }
  const PulseRig& rig() const { return rig_; }

 private:
  PulseRig rig_;
  bool ready_ = false;
  bool hadAlsa_ = false;
  QByteArray savedAlsa_;
};

// What a recording holds at the FSQ tones: the audio is cut into blocks one
// tone spacing wide in frequency (8.79 Hz bins), and for each block with
// sound in it the bin of most power is taken. `toneBlocks` counts the blocks
// whose strongest bin lies in `lowHz`..`highHz`, `soundBlocks` those above
// the silence floor, `distinctTones` how many different bins won.
struct ToneSurvey {
  int soundBlocks = 0;
  int toneBlocks = 0;
  int distinctTones = 0;
  double rms = 0.0;
};

inline ToneSurvey surveyTones(const std::vector<float>& samples, double lowHz, double highHz) {
  constexpr double kSpacingHz = 8.7890625;
  constexpr double kRate = 48000.0;
  const auto block = static_cast<std::size_t>(kRate / kSpacingHz);  // 5461 samples
  // The search covers the voice band; each bin is one Goertzel pass.
  const int firstBin = static_cast<int>(200.0 / kSpacingHz);
  const int lastBin = static_cast<int>(3000.0 / kSpacingHz);
  ToneSurvey survey;
  double total = 0.0;
  for (const float s : samples) total += static_cast<double>(s) * s;
  survey.rms = samples.empty() ? 0.0 : std::sqrt(total / static_cast<double>(samples.size()));
  std::vector<bool> won(static_cast<std::size_t>(lastBin + 1), false);
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    double energy = 0.0;
    for (std::size_t i = 0; i < block; ++i) energy += static_cast<double>(samples[at + i]) * samples[at + i];
    if (std::sqrt(energy / static_cast<double>(block)) < 0.003) continue;  // about -50 dBFS
    ++survey.soundBlocks;
    int best = -1;
    double bestPower = 0.0;
    for (int k = firstBin; k <= lastBin; ++k) {
      const double power = keldrin::test::goertzel_power(samples.data() + at, block,
                                                         2.0 * 3.14159265358979323846 * k / static_cast<double>(block));
      if (power > bestPower) {
        bestPower = power;
        best = k;
      }
    }
    const double hz = best * kSpacingHz;
    if (best >= 0 && hz >= lowHz && hz <= highHz) {
      ++survey.toneBlocks;
      if (!won[static_cast<std::size_t>(best)]) ++survey.distinctTones;
      won[static_cast<std::size_t>(best)] = true;
    }
  }
  return survey;
}

}  // namespace keldrin::test
