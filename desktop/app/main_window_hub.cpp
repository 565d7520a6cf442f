#include "core/hx48/hx48_modem.h"
#include "desktop/app/fsq_mode_ui.h"
#include "desktop/app/main_window.h"
#include "desktop/engine/engine_controller.h"

namespace tandrel::desktop {

// The window's few calls into the hub's outgoing-traffic side, in one place.

int MainWindow::hubRequestFsqMode(FsqMode) { return 2; }

int MainWindow::hubRequestHx48Profile(int, int) { return 2; }

QString MainWindow::hubPendingFsqModeLabel(QString* reason) const {
  if (reason) reason->clear();
  return {};
}

QString MainWindow::hubPendingHx48Label(QString* reason) const {
  if (reason) reason->clear();
  return {};
}

QString MainWindow::hubTransmitRefusal() const {
  if (engine->running() && engine->isReceiveOnly()) {
    return tr("this radio has no output device, so it only receives.");
  }
  return {};
}

void MainWindow::hubSetNetMode(bool) {}

}  // namespace tandrel::desktop
