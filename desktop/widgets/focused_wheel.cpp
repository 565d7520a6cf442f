#include "desktop/widgets/focused_wheel.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

namespace tandrel::desktop {

namespace {

const char kMarked[] = "keldrinWheelScrollsPage";

// The combo box, spin box or slider the widget is or belongs to, within its
// own window (a combo box's open list is a window of its own and scrolls).
QWidget* controlOf(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
    // A scroll bar is a slider that always takes the wheel; a list or text
    // box scrolls itself.
    if (qobject_cast<QScrollBar*>(w) || qobject_cast<QAbstractScrollArea*>(w)) return nullptr;
    if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractSlider*>(w)) {
      return w;
    }
  }
  return nullptr;
}

bool insideMarkedArea(const QWidget* control) {
  for (const QWidget* w = control->parentWidget(); w; w = w->isWindow() ? nullptr : w->parentWidget()) {
    if (qobject_cast<const QAbstractScrollArea*>(w) && w->property(kMarked).toBool()) return true;
  }
  return false;
}

class FocusedWheelFilter : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::Wheel && type != QEvent::Show) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;
    QWidget* control = controlOf(widget);
    if (!control || !insideMarkedArea(control)) return false;
    if (type == QEvent::Show) {
      // Qt gives the wheel focus before any filter sees the turn.
      if (control == widget && control->focusPolicy() == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
      return false;
    }
    const QWidget* focus = QApplication::focusWidget();
    if (focus && (focus == control || control->isAncestorOf(focus))) return false;
    // Ignored and kept from the control, the turn goes on to the parents
    // and reaches the area's viewport, which scrolls.
    event->ignore();
    return true;
  }
};

}  // namespace

void scrollWheelPassesUnfocusedControls(QAbstractScrollArea* area) {
  if (!area) return;
  area->setProperty(kMarked, true);
  // Owned by the application, so a test's next application gets its own.
  static QPointer<FocusedWheelFilter> filter;
  if (!filter && QCoreApplication::instance()) {
    filter = new FocusedWheelFilter(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
  }
  // Controls already shown have had their Show event.
  for (QWidget* w : area->findChildren<QWidget*>()) {
    if (w->focusPolicy() == Qt::WheelFocus && controlOf(w) == w) w->setFocusPolicy(Qt::StrongFocus);
  }
}

}  // namespace tandrel::desktop
