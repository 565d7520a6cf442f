/*
 * Turns mouse, wheel, key and tooltip events on the map into new zoom and pan values, a moved
 * highlight and click signals. Presses, double clicks and tooltips share one hit test in screen
 * pixels, so they agree on the station under the pointer. A drag runs through press, move and
 * release, which hand its state on in panning, panMoved, pressPos and pressPan. Zoom and pan
 * belong to the key paintEvent compares, so update() is enough to get the scene redrawn.
 */
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>

#include "desktop/pages/map/network_graph_widget.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

std::optional<QString> NetworkGraphWidget::stationAt(const QPointF& point) const {
  const double fit = layoutFit();
  for (const auto& [name, p] : positions) {
    if (!drawsStation(name)) continue;
    const QPointF c = screenCenter(p, fit);
    const double d = std::hypot(point.x() - c.x(), point.y() - c.y());
    // The first match in the order of positions wins, not the nearest, where the 6-pixel margins
    // of two circles overlap.
    if (d < stationRadius(name, fit) + 6) return name;
  }
  return std::nullopt;
}

void NetworkGraphWidget::mousePressEvent(QMouseEvent* event) {
  if (const auto s = stationAt(event->position())) {
    if (*s != ownStation) Q_EMIT stationClicked(*s);
    // A press on a station, our own included, starts no pan, so its release is no background
    // click.
    return;
  }
  panning = true;
  panMoved = false;
  pressPos = event->position();
  pressPan = pan;
}

void NetworkGraphWidget::mouseMoveEvent(QMouseEvent* event) {
  if (panning) {
    const QPointF delta = event->position() - pressPos;
    // Measured from the press, not the last move, so rounding never adds up over a long drag.
    pan = delta + pressPan;
    // Stays set once the drag distance is reached: dragging back to the start is still no click.
    if (std::abs(delta.x()) + std::abs(delta.y()) >= QApplication::startDragDistance()) panMoved = true;
  }
  update();
}

void NetworkGraphWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (panning && !panMoved && event->button() == Qt::LeftButton) Q_EMIT backgroundClicked();
  panning = false;
  panMoved = false;
}

void NetworkGraphWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt sends this event in place of the second press, so the press is handled here first.
  mousePressEvent(event);
  if (event->button() != Qt::LeftButton) return;
  if (const auto s = stationAt(event->position()); s && *s != ownStation) Q_EMIT stationDoubleClicked(*s);
}

void NetworkGraphWidget::wheelEvent(QWheelEvent* event) {
  if (event->angleDelta().y() > 0) {
    // From 1, six steps reach about 3.81 and the seventh is held at 4.
    zoom = std::min(zoom * 1.25, 4.0);
  } else {
    zoom = std::max(zoom / 1.25, 0.25);
  }
  update();
  event->accept();
}

void NetworkGraphWidget::moveSelection(bool forward, QKeyEvent* event) {
  std::vector<QString> visible;
  for (const QString& s : stations)
    if (drawsStation(s)) visible.push_back(s);
  if (visible.empty()) {
    QWidget::keyPressEvent(event);
    return;
  }
  const QString current = highlightStation.toLower();
  const auto it = std::find(visible.begin(), visible.end(), current);
  const auto n = static_cast<std::ptrdiff_t>(visible.size());
  std::ptrdiff_t index = 0;
  if (it == visible.end()) {
    index = forward ? 0 : n - 1;
  } else {
    const std::ptrdiff_t at = it - visible.begin();
    // Adding n - 1 keeps the left step from going negative: with n = 5, index 0 wraps to 4.
    index = forward ? (at + 1) % n : (at + n - 1) % n;
  }
  const QString chosen = visible[static_cast<std::size_t>(index)];
  setHighlight(chosen);
  Q_EMIT stationClicked(chosen);
}

void NetworkGraphWidget::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
      zoom = std::min(zoom * 1.25, 4.0);
      update();
      return;
    case Qt::Key_Minus:
      zoom = std::max(zoom / 1.25, 0.25);
      update();
      return;
    case Qt::Key_0:
      zoom = 1;
      pan = QPointF(0, 0);
      update();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!highlightStation.isEmpty() && highlightStation.toLower() != ownStation) {
        Q_EMIT stationDoubleClicked(highlightStation);
        return;
      }
      break;
    case Qt::Key_Left:
      moveSelection(false, event);
      return;
    case Qt::Key_Right:
      moveSelection(true, event);
      return;
    default:
      break;
  }
  QWidget::keyPressEvent(event);
}

bool NetworkGraphWidget::event(QEvent* event) {
  const QEvent::Type type = event->type();
  // The scene image is reused until a revision changes; without this it would keep the old font or
  // colours.
  if (type == QEvent::FontChange || type == QEvent::PaletteChange || type == QEvent::StyleChange) ++sceneRevision_;
  if (type == QEvent::Show && repaintTimer_ && !repaintTimer_->isActive()) repaintTimer_->start();
  // The focus frame comes and goes with the focus.
  if (type == QEvent::FocusIn || type == QEvent::FocusOut) update();
  if (type != QEvent::ToolTip) return QWidget::event(event);
  auto* help = static_cast<QHelpEvent*>(event);
  const QPointF p = help->pos();
  const WallTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Boxes from the last paint, link labels before mode labels; they go before stations because
  // they are drawn over the circles.
  for (const EdgeLabel& label : labels) {
    if (label.rect.adjusted(-3, -3, 3, 3).contains(p)) {
      QToolTip::showText(help->globalPos(), plainToolTip(labelTooltip(label, now)), this);
      return true;
    }
  }
  if (const auto s = stationAt(p)) {
    const QString tip = stationEvidenceTooltip(*s, now);
    if (!tip.isEmpty()) {
      QToolTip::showText(help->globalPos(), plainToolTip(tip), this);
      return true;
    }
  }
  // An empty text hides a tooltip still showing from an earlier spot.
  QToolTip::showText(help->globalPos(), QString(), this);
  event->ignore();
  return true;
}

}  // namespace tandrel::desktop
