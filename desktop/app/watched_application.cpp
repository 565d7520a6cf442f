#include "desktop/app/watched_application.h"

#include <QThread>

#include "desktop/diagnostics/thread_hold.h"

namespace tandrel::desktop {

namespace {

WatchedApplication::SlowEventHook& slowEventHook() {
  static WatchedApplication::SlowEventHook hook;
  return hook;
}

}  // namespace

WatchedApplication::WatchedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void WatchedApplication::setSlowEventHook(SlowEventHook hook) { slowEventHook() = std::move(hook); }

double WatchedApplication::deliveryMilliseconds(std::chrono::nanoseconds elapsed) {
  return static_cast<double>(elapsed.count()) / 1000000.0;
}

bool WatchedApplication::isSlowDelivery(double milliseconds) { return milliseconds >= 100.0; }

bool WatchedApplication::notify(QObject* receiver, QEvent* event) {
  if (!receiver || !event || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
  // Noted first: the delivery may delete the receiver. The class name lives
  // in the static meta-object, so the pointer stays good.
  const int type = static_cast<int>(event->type());
  const char* className = receiver->metaObject()->className();
  // The watch reads the clock at both ends, and tells the hold sampler
  // what the thread is doing.
  watchdog::DeliveryWatch watch(type, className, receiver);
  const bool result = QApplication::notify(receiver, event);
  const double ms = deliveryMilliseconds(watch.close());
  if (isSlowDelivery(ms)) {
    if (const SlowEventHook& hook = slowEventHook()) hook(type, className, ms);
  }
  return result;
}

}  // namespace tandrel::desktop
