#include "desktop/widgets/solid_level_meter.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QStyleOptionProgressBar>

namespace tandrel::desktop {

namespace {

// More levels than a meter's range gives are a sign of a range or format
// changing all the time: the pixmaps start again.
constexpr std::size_t kMostLevels = 128;

}  // namespace

SolidLevelMeter::SolidLevelMeter(QWidget* parent) : QProgressBar(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Qt repaints a new value by comparing it with the last value its own
  // paint drew; a level copied from its pixmap is not one of those.
  connect(this, &QProgressBar::valueChanged, this, [this] { update(); });
}

bool SolidLevelMeter::event(QEvent* event) {
  const bool handled = QProgressBar::event(event);
  // A style sheet's polish clears the attribute again, at the first show and
  // at every change of the sheet; every paint still covers the rectangle.
  if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    ++styleGeneration_;
  }
  // A style sheet may pick rules by a property's value.
  if (event->type() == QEvent::DynamicPropertyChange) ++styleGeneration_;
  return handled;
}

void SolidLevelMeter::paintEvent(QPaintEvent* event) {
  // A style sheet background is the parent's palette brush once polished.
  const QWidget* under = parentWidget();
  const QBrush background = under ? under->palette().brush(under->backgroundRole()) : palette().window();
  // A busy meter (no range) is animated by its style: painted every time.
  if (minimum() == maximum()) {
    {
      QPainter painter(this);
      painter.fillRect(event->rect(), background);
    }
    QProgressBar::paintEvent(event);
    return;
  }
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  const qreal dpr = devicePixelRatioF();
  const Look look{option.rect,          dpr,
                  option.state,         option.direction,
                  palette().cacheKey(), background,
                  font(),               style(),
                  option.minimum,       option.maximum,
                  option.textAlignment, option.textVisible,
                  option.invertedAppearance, option.bottomToTop,
                  styleGeneration_};
  if (look_ != look || levels_.size() >= kMostLevels) {
    look_ = look;
    levels_.clear();
  }
  QPixmap& pixmap = levels_[{option.progress, option.text}];
  if (pixmap.isNull()) {
    pixmap = QPixmap(size() * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // The state a painter begun on the meter starts from.
    QPainter painter(&pixmap);
    painter.setPen(QPen(palette().brush(foregroundRole()), 1));
    painter.setBackground(palette().brush(backgroundRole()));
    painter.setFont(font());
    painter.setLayoutDirection(layoutDirection());
    painter.fillRect(rect(), background);
    style()->drawControl(QStyle::CE_ProgressBar, &option, &painter, this);
  }
  QPainter painter(this);
  painter.drawPixmap(0, 0, pixmap);
}

}  // namespace tandrel::desktop
