// This test executable doubles as a program with the watchdog installed:
// started with KELDRIN_WATCHDOG_CHILD set, it runs one slow slot on its GUI
// thread and one slow event on a worker thread, prints the watchdog's table
// and exits before any test runs.

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "desktop/app/watched_application.h"
#include "desktop/diagnostics/event_loop_watchdog.h"
#include "tests/desktop_child_modes.h"

namespace {

namespace desk = tandrel::desktop;

int watchdogChildRun() {
  int argc = 1;
  char name[] = "keldrin_watchdog_child";
  char* argv[] = {name, nullptr};
  desk::WatchedApplication app(argc, argv);
  desk::WatchedApplication::setSlowEventHook(&desk::watchdog::record);
  QThread worker;
  worker.start();
  QObject onWorker;
  onWorker.moveToThread(&worker);
  // Queued calls arrive as meta-call events, timed by the application.
  QMetaObject::invokeMethod(&onWorker, [] { QThread::msleep(200); }, Qt::QueuedConnection);
  QObject onGui;
  QMetaObject::invokeMethod(&onGui, [] { QThread::msleep(250); }, Qt::QueuedConnection);
  QTimer::singleShot(600, &app, [&] { app.quit(); });
  app.exec();
  worker.quit();
  worker.wait();
  const auto table = desk::watchdog::offenders();
  std::printf("offenders %zu\n", table.size());
  for (const auto& o : table) std::printf("%s\n", desk::watchdog::noteLine(o).toUtf8().constData());
  return 0;
}

std::optional<int> watchdogChildMode() {
  if (qEnvironmentVariableIsEmpty("KELDRIN_WATCHDOG_CHILD")) return std::nullopt;
  return watchdogChildRun();
}

[[maybe_unused]] const bool g_watchdog_child_mode = keldrin::test::addChildMode(&watchdogChildMode);

}  // namespace
