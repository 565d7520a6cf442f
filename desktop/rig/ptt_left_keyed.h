#pragma once

// A run killed while it transmits (kill -9, the out-of-memory killer) runs
// no crash handler and leaves the transmitter keyed. A marker file in the
// profile folder stands while the transmitter may be keyed; when the next
// start finds it, PTT off is commanded on every configured PTT path before
// anything else.

#include <QSettings>
#include <QString>
#include <QStringList>

#include <cstdint>

#include "core/rig/ptt_controller.h"
#include "desktop/rig/rig_service.h"

namespace tandrel::desktop {

QString pttKeyedMarkerPath(const QString& profileFolder);

// Made before keying; empty. False when the file could not be made.
bool writePttKeyedMarker(const QString& path);
void removePttKeyedMarker(const QString& path);

// The PTT paths the settings configure: CAT when a rig-control backend is
// chosen, the serial port's lines when PTT keys through one.
struct ConfiguredPttPaths {
  RigBackend catBackend = RigBackend::none;
  QString catHost;
  std::uint16_t catPort = 0;
  bool serial = false;
  SerialPttController::Options serialOptions;
};
ConfiguredPttPaths configuredPttPaths(const QSettings& settings);

struct PttOffOutcome {
  QStringList released;  // one description per path that took the release
  QStringList failed;    // the same, with the reason, per path that did not
};
// Commands PTT off on each path, blocking for at most the rig's own
// connection and command time-outs.
PttOffOutcome commandPttOff(const ConfiguredPttPaths& paths);

// The start-up step: with no marker, nothing. Otherwise PTT off on every
// configured path, logged; the marker goes once every path took it, and
// stays (for the radio start to release again) when one did not. Answers
// whether a marker was found. What it logged waits for the window.
bool releasePttLeftKeyed(const QString& profileFolder, const QSettings& settings);
// What the last release at this start said, for the window to show; taken
// once (empty when none ran or it was taken).
QString takePttLeftKeyedNotice();

}  // namespace tandrel::desktop
