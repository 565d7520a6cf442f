// Not a benchmark: the floor under listening_cost.sh's window-thread figure.
// A Qt window of the program's size with nothing in it but the pump's timer
// (every 20 ms, the same timer type) and an empty slot, on the same X server
// and event loop: what the 50 wakes a second cost the window's thread before
// a turn does anything. It prints "timer-floor started" once its window is
// shown; SIGTERM ends it (it has nothing to keep).
//
//   keldrin_timer_floor

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("timer floor"));
  window.resize(1140, 660);
  window.show();

  // The slot's count is read nowhere: a slot that does nothing, but is not
  // nothing to the compiler.
  static volatile unsigned long long turns = 0;
  QTimer pump;
  pump.setInterval(20);
  QObject::connect(&pump, &QTimer::timeout, [] { turns = turns + 1; });
  pump.start();

  std::printf("timer-floor started\n");
  std::fflush(stdout);
  return QApplication::exec();
}
