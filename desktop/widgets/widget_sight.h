#pragma once

// Whether anyone can see a widget, and a watch that says when that may have
// changed. Work that only redraws (a strip's ticks, a page's refresh) waits
// while its widget is unseen and catches up once it is seen again.

#include <functional>

#include <QObject>
#include <QPointer>

class QWidget;
class QWindow;

namespace tandrel::desktop {

// Shown, in a window neither minimised nor unexposed (covered whole, unmapped).
bool widget_seen(const QWidget& widget);

// Calls `changed` (on the next turn of the event loop, once the window's own
// handling has set its state and exposure) whenever the widget's window
// changes state or exposure, or the widget or its window is shown or hidden.
// Follows the widget into another window when it is moved there.
class SightWatch : public QObject {
 public:
  SightWatch(QWidget& widget, std::function<void()> changed);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();

  QWidget& widget_;
  std::function<void()> changed_;
  QPointer<QWidget> window_;
  QPointer<QWindow> surface_;
  bool due_ = false;
};

}  // namespace tandrel::desktop
