/*
 * Passes mode, profile and net-mode requests to the engine controller, and turns its pending
 * values and refusals into strings, where an empty one means there is nothing to tell.
 */
#include "core/hx48/hx48_modem.h"
#include "desktop/app/main_window.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/fsq_mode_ui.h"

namespace tandrel::desktop {

// The window's few calls into the hub's outgoing-traffic side, in one place.

int MainWindow::hubRequestFsqMode(FsqMode mode) { return engine->requestFsqMode(mode); }

// Both casts are unchecked, so callers must pass values that Hx48Mode and Hx48Fec define.
int MainWindow::hubRequestHx48Profile(int speed, int fec) {
  return engine->requestHx48TransmitProfile(static_cast<Hx48Mode>(speed), static_cast<Hx48Fec>(fec));
}

// The reason pointer may be null. When given it is written in either case, and emptied if nothing
// is pending, so an old text cannot linger.
QString MainWindow::hubPendingFsqModeLabel(QString* reason) const {
  const std::optional<FsqMode> pending = engine->pendingFsqMode();
  if (reason) *reason = pending ? engine->fsqModeWaitReason() : QString();
  return pending ? fsqModeLabel(*pending) : QString();
}

QString MainWindow::hubPendingHx48Label(QString* reason) const {
  const auto pending = engine->pendingHx48TransmitProfile();
  if (reason) *reason = pending ? engine->hx48ProfileWaitReason() : QString();
  return pending ? QString::fromStdString(hx48::profile_label(pending->first, pending->second)) : QString();
}

QString MainWindow::hubTransmitRefusal() const {
  QString reason;
  if (engine->transmitAllowed(&reason)) return {};
  return reason;
}

void MainWindow::hubSetNetMode(bool on) {
  if (engine->netModeOn() != on) engine->setNetMode(on);
}

}  // namespace tandrel::desktop
