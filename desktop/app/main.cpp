#include <QCoreApplication>

#include "core/rig/ptt_panic.h"
#include "desktop/app/sound_library_messages.h"
#include "desktop/app/startup.h"
#include "desktop/app/watched_application.h"

int main(int argc, char** argv) {
  // First of all, so a crash at any later point still releases a keyed line.
  tandrel::ptt_panic::install_crash_handlers();
  tandrel::desktop::chooseHeadlessPlatform(argc, argv);
  // Before PortAudio's first probe prints the absent cards on the terminal.
  tandrel::desktop::routeSoundLibraryMessages();
  tandrel::desktop::WatchedApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Tandrel"));
  QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
  return tandrel::desktop::runStartup(app);
}
