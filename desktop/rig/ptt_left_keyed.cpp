/*
 * Commands PTT off at start-up when a marker file shows that an earlier run may have ended while
 * transmitting. releasePttLeftKeyed() looks for the marker, reads the keying paths from the
 * settings, hands them to commandPttOff() and turns the answers into sentences. Those go to the
 * log and into a file-level string, which takePttLeftKeyedNotice() later empties. The marker is
 * removed after the commands, so a start cut short in between leaves it for the next one.
 */
#include "desktop/rig/ptt_left_keyed.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <memory>
#include <utility>

#include "core/rig/flrig_controller.h"
#include "core/rig/rigctld_controller.h"

namespace tandrel::desktop {

namespace {

QString leftKeyedTr(const char* text) { return QCoreApplication::translate("PttLeftKeyed", text); }

QString catPathText(const ConfiguredPttPaths& paths) {
  return leftKeyedTr("CAT (%1 at %2:%3)")
      .arg(paths.catBackend == RigBackend::flrig ? QStringLiteral("flrig") : QStringLiteral("rigctld"))
      .arg(paths.catHost)
      .arg(paths.catPort);
}

// With both lines in use the text reads like "serial port COM3 (RTS/DTR)".
QString serialPathText(const SerialPttController::Options& options) {
  QStringList lines;
  if (options.use_rts) lines << QStringLiteral("RTS");
  if (options.use_dtr) lines << QStringLiteral("DTR");
  return leftKeyedTr("serial port %1 (%2)")
      .arg(QString::fromStdString(options.port_name), lines.join(QStringLiteral("/")));
}

// Off, then read back where the rig can say: a rig that still reads keyed
// did not take the release.
QString catPttOff(const ConfiguredPttPaths& paths) {
  RigConfig config;
  config.host = paths.catHost.toStdString();
  config.port = paths.catPort;
  std::unique_ptr<RigController> rig;
  if (paths.catBackend == RigBackend::flrig) {
    rig = std::make_unique<FlrigController>(std::move(config));
  } else {
    rig = std::make_unique<RigctldController>(std::move(config));
  }
  // This controller is new and has not keyed anything itself, so it is told that the rig may be
  // keyed before the release is tried.
  rig->assume_possibly_keyed();
  if (!rig->connect_for_release()) {
    const std::string error = rig->state().last_error;
    return error.empty() ? leftKeyedTr("rig control did not answer") : QString::fromStdString(error);
  }
  if (!rig->set_ptt(false)) {
    // The error is copied before disconnect(), so the text does not depend on what disconnecting
    // does to the state.
    const std::string error = rig->state().last_error;
    rig->disconnect();
    return error.empty() ? leftKeyedTr("the rig refused PTT off") : QString::fromStdString(error);
  }
  const std::optional<bool> reading = rig->read_ptt();
  rig->disconnect();
  // An empty reading does not equal true, so a rig that cannot report its PTT counts as released
  // once it has accepted the command.
  if (reading == true) return leftKeyedTr("the rig still reads PTT on");
  return {};
}

}  // namespace

QString pttKeyedMarkerPath(const QString& profileFolder) {
  return QDir(profileFolder).filePath(QStringLiteral("ptt-keyed.marker"));
}

bool writePttKeyedMarker(const QString& path) {
  // Its being there is what counts, and a killed process leaves the page
  // cache to the system: no sync, which could hold the keying up. Empty: a
  // file that holds no block frees none when the release removes it, and on
  // a disk that discards freed blocks that removal waits for the disk, in
  // the turn that ends the transmission (over 100 ms on a busy disk).
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

// A marker that is already gone is no error: QFile::remove() then answers false and the answer is
// dropped.
void removePttKeyedMarker(const QString& path) { QFile::remove(path); }

ConfiguredPttPaths configuredPttPaths(const QSettings& settings) {
  ConfiguredPttPaths paths;
  const int backend = settings.value(QStringLiteral("rig/backend"), 0).toInt();
  // A stored number other than these two leaves catBackend at none, so commandPttOff() skips CAT
  // and never casts an unknown value to RigBackend.
  if (backend == static_cast<int>(RigBackend::flrig) || backend == static_cast<int>(RigBackend::rigctld)) {
    paths.catBackend = static_cast<RigBackend>(backend);
    paths.catHost = settings.value(QStringLiteral("rig/host")).toString().trimmed();
    if (paths.catHost.isEmpty()) paths.catHost = QStringLiteral("127.0.0.1");
    const int port = settings.value(QStringLiteral("rig/port"), 0).toInt();
    // The range is checked before the narrowing cast: 4532 is kept, while 0, -1 and 70000 give the
    // backend's default port.
    paths.catPort = port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : defaultRigPort(paths.catBackend);
  }
  const QString port = settings.value(QStringLiteral("ptt/port")).toString().trimmed();
  // Mode 1 without a port name configures no serial path, as there would be nothing to open.
  if (settings.value(QStringLiteral("ptt/mode"), 0).toInt() == 1 && !port.isEmpty()) {
    const int line = settings.value(QStringLiteral("ptt/line"), 0).toInt();
    paths.serial = true;
    paths.serialOptions.port_name = port.toStdString();
    paths.serialOptions.use_rts = line != 1;
    paths.serialOptions.use_dtr = line != 0;
    paths.serialOptions.invert = settings.value(QStringLiteral("ptt/invert"), false).toBool();
  }
  return paths;
}

// Tries the two paths independently: a CAT failure is noted and the serial port is still released.
// With nothing configured both lists come back empty, which releasePttLeftKeyed() reports as a
// case of its own.
PttOffOutcome commandPttOff(const ConfiguredPttPaths& paths) {
  PttOffOutcome outcome;
  if (paths.catBackend != RigBackend::none) {
    const QString error = catPttOff(paths);
    if (error.isEmpty()) {
      outcome.released << catPathText(paths);
    } else {
      outcome.failed << leftKeyedTr("%1: %2").arg(catPathText(paths), error);
    }
  }
  if (paths.serial) {
    // Opening the port drives its lines to the released level.
    SerialPttController line(paths.serialOptions);
    // unkey() is not tried on a port that is not available; either failure takes its reason from
    // the same object, so last_error() must be read while it is still in scope.
    if (line.available() && line.unkey(UnkeyReason::radio_stopped)) {
      outcome.released << serialPathText(paths.serialOptions);
    } else {
      outcome.failed << leftKeyedTr("%1: %2").arg(serialPathText(paths.serialOptions),
                                                   QString::fromStdString(line.last_error()));
    }
  }
  return outcome;
}

namespace {

// Said by the start's release, until the window takes it.
QString g_pttLeftKeyedNotice;

}  // namespace

bool releasePttLeftKeyed(const QString& profileFolder, const QSettings& settings) {
  const QString marker = pttKeyedMarkerPath(profileFolder);
  if (!QFile::exists(marker)) return false;
  const ConfiguredPttPaths paths = configuredPttPaths(settings);
  const PttOffOutcome outcome = commandPttOff(paths);
  QStringList said;
  // With no path there is nothing to fail either, so the marker is removed below and the next
  // start does not repeat this sentence.
  if (outcome.released.isEmpty() && outcome.failed.isEmpty()) {
    said << leftKeyedTr("The last run may have ended with the transmitter keyed, but no CAT or serial PTT is "
                        "configured (VOX releases by itself).");
  }
  if (!outcome.released.isEmpty()) {
    said << leftKeyedTr("The last run may have ended with the transmitter keyed: PTT off commanded on %1.")
                .arg(outcome.released.join(QStringLiteral(", ")));
  }
  if (!outcome.failed.isEmpty()) {
    said << leftKeyedTr("The last run may have ended with the transmitter keyed; PTT off could not be commanded on "
                        "%1. Check that the radio is receiving.")
                .arg(outcome.failed.join(QStringLiteral("; ")));
  }
  // The text goes through "%s" because it holds host names and error texts, in which a percent
  // sign would otherwise be read as a format.
  for (const QString& line : said) qWarning("%s", qPrintable(line));
  // Replaces an earlier notice that was not taken. No lock guards the string, so this and
  // takePttLeftKeyedNotice() must not run at the same time.
  g_pttLeftKeyedNotice = said.join(QLatin1Char(' '));
  // One failed path is enough to keep the marker, even when the other path took its release.
  if (!outcome.failed.isEmpty()) return true;
  removePttKeyedMarker(marker);
  return true;
}

QString takePttLeftKeyedNotice() { return std::exchange(g_pttLeftKeyedNotice, QString()); }

}  // namespace tandrel::desktop
