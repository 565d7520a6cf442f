#pragma once

#include <QString>
#include <QStringList>

namespace tandrel::desktop {

class WatchedApplication;

struct StartupOptions {
  bool smokeTest = false;
  QString instance;  // after "--instance"; empty when absent
  QString callsign;  // after "--callsign"; empty when absent
};

// The arguments with the program path first, as QCoreApplication gives them.
StartupOptions parseStartupOptions(const QStringList& arguments);

// Applies a "--callsign" value to the open profile's identity. False, with
// the operator's sentence in warning, when the callsign cannot go on the air.
bool applyCommandLineCallsign(const QString& text, QString* warning);

// The self-test: "smoke-test ok" and 0, or "smoke-test FAILED: ..." and 1.
int runSmokeTest();

// Start-up after the application object exists; returns the exit code.
int runStartup(WatchedApplication& app);

}  // namespace tandrel::desktop
