#pragma once

#include <QApplication>

#include <chrono>
#include <functional>

namespace tandrel::desktop {

// Every event of the GUI thread passes through notify, which times it and
// hands deliveries of 100 ms or more to the slow-event hook.
class WatchedApplication : public QApplication {
 public:
  // Event type, receiver's class name (may be null), milliseconds.
  using SlowEventHook = std::function<void(int, const char*, double)>;

  WatchedApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  static void setSlowEventHook(SlowEventHook hook);
  static double deliveryMilliseconds(std::chrono::nanoseconds elapsed);
  static bool isSlowDelivery(double milliseconds);
};

}  // namespace tandrel::desktop
