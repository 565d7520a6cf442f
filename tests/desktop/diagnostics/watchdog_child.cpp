// This test executable doubles as a program with the watchdog installed:
// started with KELDRIN_WATCHDOG_CHILD set, it runs one slow slot on its GUI
// thread and one slow event on a worker thread, prints the watchdog's table
// and exits before any test runs. Started with KELDRIN_HOLD_CHILD set, it
// runs the hold sampler too, a timer slot that keeps the thread busy, a
// slot that waits in an event loop of its own, then a quiet spell and one
// of short turns, and prints the warnings logged, the sampler's looks in
// each spell and the table.

#include <QLoggingCategory>
#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include <QEventLoop>

#include <chrono>

#include "desktop/app/watched_application.h"
#include "desktop/diagnostics/event_loop_watchdog.h"
#include "desktop/diagnostics/thread_hold.h"
#include "tests/desktop_child_modes.h"
#include "tests/support/logged_warnings.h"

namespace keldrin::test {

// Keeps the thread busy: the function a stack sample must find.
[[gnu::noinline]] void holdTheWindowThread(std::chrono::milliseconds ms) {
  const auto end = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace keldrin::test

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

int holdChildRun() {
  int argc = 1;
  char name[] = "keldrin_hold_child";
  char* argv[] = {name, nullptr};
  desk::WatchedApplication app(argc, argv);
  desk::WatchedApplication::setSlowEventHook(&desk::watchdog::record);
  const keldrin::test::LoggedWarnings warnings;
  // A slow event's details are logged at debug level of their own category:
  // asked for here, and printed beside the warnings.
  QLoggingCategory::setFilterRules(QStringLiteral("keldrin.slow_events.debug=true"));
  static QtMessageHandler toWarnings = nullptr;
  static QStringList details;
  toWarnings = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtDebugMsg && context.category && QLatin1String(context.category) == "keldrin.slow_events") {
      details << text;
      return;
    }
    if (toWarnings) toWarnings(type, context, text);
  });
  const desk::watchdog::HoldSampler sampler;
  QTimer holding(&app);
  holding.setObjectName(QStringLiteral("holdingTimer"));
  holding.setSingleShot(true);
  QObject waiting;
  QObject::connect(&holding, &QTimer::timeout, [&waiting] {
    keldrin::test::holdTheWindowThread(std::chrono::milliseconds(400));
    // Then a wait of its own, as a dialog's: the thread is free all along.
    QMetaObject::invokeMethod(
        &waiting,
        [] {
          QEventLoop loop;
          QTimer::singleShot(300, &loop, &QEventLoop::quit);
          loop.exec();
        },
        Qt::QueuedConnection);
  });
  // From 100 ms on the thread only waits for events, and from 800 ms it
  // wakes every 20 ms for a slot that runs 5 ms and returns, as a listening
  // window's turns do: how often the sampler looks at it in each. The hold
  // comes after both, when the sampler has been left asleep.
  std::uint64_t from = 0;
  std::chrono::steady_clock::time_point at;
  const auto looksSince = [&](const char* what) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
    std::printf("%s looks %llu in %lld ms\n", what, static_cast<unsigned long long>(sampler.looks() - from),
                static_cast<long long>(ms.count()));
    from = sampler.looks();
    at = std::chrono::steady_clock::now();
  };
  // Turns a loaded machine made 5 ms late or more may give the sampler
  // cause to look. Each runs 5 ms, so a hold's counts that began well
  // before its own wake would show them.
  QTimer turns(&app);
  turns.setTimerType(Qt::PreciseTimer);
  turns.setInterval(20);
  std::chrono::steady_clock::time_point lastTurn;
  int lateTurns = 0;
  QObject::connect(&turns, &QTimer::timeout, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (lastTurn.time_since_epoch().count() != 0 && now - lastTurn >= std::chrono::milliseconds(25)) ++lateTurns;
    lastTurn = now;
    keldrin::test::holdTheWindowThread(std::chrono::milliseconds(5));
  });
  QTimer::singleShot(100, &app, [&] {
    from = sampler.looks();
    at = std::chrono::steady_clock::now();
  });
  QTimer::singleShot(800, &app, [&] {
    looksSince("idle");
    turns.start();
  });
  QTimer::singleShot(1500, &app, [&] {
    looksSince("turning");
    std::printf("late turns %d\n", lateTurns);
    turns.stop();
    holding.start(0);
  });
  QTimer::singleShot(2400, &app, [&] { app.quit(); });
  app.exec();
  qInstallMessageHandler(toWarnings);
  for (const QString& line : warnings.taken()) std::printf("warning: %s\n", line.toUtf8().constData());
  for (const QString& line : details) std::printf("detail: %s\n", line.toUtf8().constData());
  for (const auto& o : desk::watchdog::offenders())
    std::printf("%s\n", desk::watchdog::noteLine(o).toUtf8().constData());
  return sampler.sampling() ? 0 : 3;
}

std::optional<int> watchdogChildMode() {
  if (!qEnvironmentVariableIsEmpty("KELDRIN_HOLD_CHILD")) return holdChildRun();
  if (qEnvironmentVariableIsEmpty("KELDRIN_WATCHDOG_CHILD")) return std::nullopt;
  return watchdogChildRun();
}

[[maybe_unused]] const bool g_watchdog_child_mode = keldrin::test::addChildMode(&watchdogChildMode);

}  // namespace
