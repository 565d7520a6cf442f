#include "desktop/widgets/solid_level_meter.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>

namespace tandrel::desktop {

SolidLevelMeter::SolidLevelMeter(QWidget* parent) : QProgressBar(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

bool SolidLevelMeter::event(QEvent* event) {
  const bool handled = QProgressBar::event(event);
  // A style sheet's polish clears the attribute again, at the first show and
  // at every change of the sheet; every paint still covers the rectangle.
  if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
    setAttribute(Qt::WA_OpaquePaintEvent);
  return handled;
}

void SolidLevelMeter::paintEvent(QPaintEvent* event) {
  {
    // A style sheet background is the parent's palette brush once polished.
    const QWidget* under = parentWidget();
    const QBrush background = under ? under->palette().brush(under->backgroundRole()) : palette().window();
    QPainter painter(this);
    painter.fillRect(event->rect(), background);
  }
  QProgressBar::paintEvent(event);
}

}  // namespace tandrel::desktop
