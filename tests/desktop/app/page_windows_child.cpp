// This test executable doubles as a program run of the page-window tests:
// started with KELDRIN_PAGE_WINDOWS_CHILD set ("open" or "restore") and the
// screens of its offscreen platform configuration, it builds the main
// window, does that one job, reports and exits before any test runs.

#include <QApplication>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "desktop/profile/app_paths.h"
#include "desktop/app/main_window.h"
#include "desktop/profile/profiles.h"
#include "tests/desktop_child_modes.h"

namespace {

namespace desk = tandrel::desktop;

int pageWindowsChildRun(const QByteArray& mode) {
  int argc = 1;
  char name[] = "page-windows";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  desk::paths::setRootDir(qEnvironmentVariable("KELDRIN_CHILD_ROOT"));
  if (!desk::profiles::initialize(QString())) return 1;
  std::printf("screens %d\n", int(QGuiApplication::screens().size()));
  int code = 0;
  {
    desk::MainWindow window;
    window.show();
    QCoreApplication::processEvents();  // the queued restore runs here
    QWidget* channel = nullptr;
    for (const auto& info : window.pages()) {
      if (info.key == QLatin1String("channel")) channel = info.page;
    }
    if (mode == "open") {
      desk::PageWindow* own = window.openInOwnWindow(channel);
      QScreen* right = QGuiApplication::screens().value(1);
      if (!own || !right) return 2;
      own->setScreen(right);
      own->setGeometry(right->availableGeometry().adjusted(100, 100, -300, -200));
      QCoreApplication::processEvents();
      std::printf("channel on %s\n", own->screen() ? own->screen()->name().toUtf8().constData() : "?");
    } else {
      std::printf("channel windowed: %s\n", window.pageWindowOf(channel) ? "yes" : "no");
      std::printf("status: %s\n", window.statusBar()->currentMessage().toUtf8().constData());
    }
    window.close();
  }
  desk::profiles::releaseLock();
  return code;
}

std::optional<int> pageWindowsChildMode() {
  const QByteArray mode = qgetenv("KELDRIN_PAGE_WINDOWS_CHILD");
  if (mode.isEmpty()) return std::nullopt;
  return pageWindowsChildRun(mode);
}

[[maybe_unused]] const bool g_page_windows_child_mode = keldrin::test::addChildMode(&pageWindowsChildMode);

}  // namespace
