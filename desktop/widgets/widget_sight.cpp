#include "desktop/widgets/widget_sight.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace tandrel::desktop {

bool widget_seen(const QWidget& widget) {
  if (!widget.isVisible()) return false;
  const QWidget* top = widget.window();
  if (top->isMinimized()) return false;
  const QWindow* surface = top->windowHandle();
  return surface && surface->isExposed();
}

SightWatch::SightWatch(QWidget& widget, std::function<void()> changed)
    : QObject(&widget), widget_(widget), changed_(std::move(changed)) {
  widget_.installEventFilter(this);
  follow();
}

void SightWatch::follow() {
  QWidget* top = widget_.window();
  if (top != window_) {
    // The widget's own filter stays: it was its own window until now.
    if (window_ && window_ != &widget_) window_->removeEventFilter(this);
    window_ = top;
    if (top != &widget_) top->installEventFilter(this);
  }
  QWindow* surface = top->windowHandle();
  if (surface != surface_) {
    if (surface_) surface_->removeEventFilter(this);
    surface_ = surface;
    if (surface) surface->installEventFilter(this);
  }
}

bool SightWatch::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Expose:
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
      // One call for a burst of events, after the window's own handling,
      // which the state and exposure are read from.
      if (!due_) {
        due_ = true;
        QTimer::singleShot(0, this, [this] {
          due_ = false;
          follow();
          changed_();
        });
      }
      break;
    default: break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tandrel::desktop
