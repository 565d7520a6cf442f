#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>

namespace keldrin::test {

// One notch of the mouse wheel (down, as scrolling a page on) over the
// middle of the widget, delivered as the window system delivers it: Qt
// gives wheel focus and passes an unaccepted turn on to the parents only
// for such events.
inline void wheelNotchOver(QWidget* widget, int notches = -1) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&wheel);
  QApplication::instance()->notify(widget, &wheel);
}

// Whether the shown window became the active one (keyboard focus needs it).
inline bool becameActive(QWidget* window) {
  window->activateWindow();
  const QDeadlineTimer bound(5000);
  while (QApplication::activeWindow() != window && !bound.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return QApplication::activeWindow() == window;
}

}  // namespace keldrin::test
