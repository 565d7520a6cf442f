/*
 * Handles the main window's own events: its first size, resizing, closing, clicks on two top bar
 * chips, and a maximized frame that misses the work area. fitTopBar must run before the first size
 * is worked out, because it fills topBarFullWidth. On close the engine stops first, then unsaved
 * messages are kept, and after that the page windows are saved and docked.
 */
#include <QCloseEvent>
#include <QEvent>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QLabel>
#include <QWindow>

#include <algorithm>

#include "desktop/app/main_window.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/app/rig_frequency_control.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/common/spectrum_widget.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/widgets/widget_sight.h"

namespace tandrel::desktop {

// Limits the bar's full width to the screen, then raises it to 1100 and to the window's minimum. A
// full width of 1500 gives 1366 on a screen 1366 wide, and 1100 on one 1000 wide. An available
// width of 0 sets no limit.
int MainWindow::firstWindowWidth(int fullWidth, int minimumWidth, int availableWidth) {
  int width = availableWidth > 0 && availableWidth < fullWidth ? availableWidth : fullWidth;
  width = std::max(width, 1100);
  return std::max(width, minimumWidth);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (firstShowDone) return;
  firstShowDone = true;
  if (isMaximized() || isFullScreen()) return;
  fitTopBar();
  const QScreen* where = screen();
  const int available = where ? where->availableGeometry().width() : 0;
  const int first = firstWindowWidth(topBarFullWidth, minimumSizeHint().width(), available);
  if (width() != first) resize(first, height());
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  fitTopBar();
  if (rigFrequency) rigFrequency->setCompact(width() <= kCompactWidthLimit);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Put off to the event loop, so the geometry is checked after this state change has been
  // handled.
  if (event->type() == QEvent::WindowStateChange) QTimer::singleShot(0, this, &MainWindow::repairMaximizedWorkArea);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (engine) {
    // Stopped first: the stop files the run's last rows.
    engine->stop();
    keepUnsavedMessagesAtClose();
  }
  closePageWindowsForExit();
  QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    if (watched == mycallChip) {
      showPage(settingsPage, true);
      return true;
    }
    if (watched == techChip) {
      radioPage->showTab(RadioPage::SetupTab);
      showPage(radioPage, true);
      return true;
    }
  }
  // A hidden spectrum ticks no more: the meter's own timer takes its refresh
  // back, once the window is seen (a minimised one hides it too).
  if (event->type() == QEvent::Hide && watched == spectrum && meterTimer && !meterTimer->isActive()) {
    if (widget_seen(*this)) {
      meterTimer->start();
    } else {
      topMeterDue = true;
    }
  }
  if (event->type() == QEvent::LayoutRequest && (watched == topBar || watched == pageStack)) fitTopBar();
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::repairMaximizedWorkArea() {
  if (!isVisible() || !isMaximized() || isFullScreen() || repairingWorkArea) return;
  const QScreen* where = screen();
  if (!where) return;
  // Off Windows the screen's available geometry is the work area.
  const QRect area = where->availableGeometry();
  const QSize least = minimumSizeHint().expandedTo(minimumSize());
  if (area.isEmpty() || area.width() < least.width() || area.height() < least.height()) return;
  // A maximized frame may overhang the area by up to 16 pixels a side before it is repaired.
  if (area.adjusted(-16, -16, 16, 16).contains(frameGeometry())) return;
  // showNormal and showMaximized cause state changes that lead back here, so the flag stays set
  // until 250 ms after the window is maximized again. Painting is off meanwhile, which hides the
  // steps.
  repairingWorkArea = true;
  setUpdatesEnabled(false);
  showNormal();
  QTimer::singleShot(0, this, [this] {
    showMaximized();
    QTimer::singleShot(250, this, [this] {
      setUpdatesEnabled(true);
      update();
      repairingWorkArea = false;
    });
  });
}

void MainWindow::showRadioSetup() {
  radioPage->showTab(RadioPage::SetupTab);
  showPage(radioPage, true);
}

}  // namespace tandrel::desktop
