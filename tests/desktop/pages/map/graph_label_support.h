#pragma once

// Where the graph's painted labels stand against its circles and curves, as
// the Network page's tests measure them.

#include <QPointF>
#include <QRectF>
#include <QString>

#include <algorithm>
#include <cmath>
#include <string>

#include "desktop/pages/map/network_graph_widget.h"

namespace keldrin::test {

// The distance from a point to a box (0 inside it).
inline double boxDistance(const QRectF& box, QPointF p) {
  const double dx = p.x() - std::clamp(p.x(), box.left(), box.right());
  const double dy = p.y() - std::clamp(p.y(), box.top(), box.bottom());
  return std::hypot(dx, dy);
}

// Whether the quadratic curve from `a` to `b` bowed through `control` runs
// through the box (sampled every pixel or so).
inline bool curveCrosses(QPointF a, QPointF control, QPointF b, const QRectF& box) {
  const int n = 400;
  for (int k = 0; k <= n; ++k) {
    const double t = double(k) / n, u = 1 - t;
    if (box.contains(u * u * a + 2 * u * t * control + t * t * b)) return true;
  }
  return false;
}

// The least distance from a box to the curve.
inline double curveDistance(QPointF a, QPointF control, QPointF b, const QRectF& box) {
  double least = 1e9;
  for (int k = 0; k <= 400; ++k) {
    const double t = k / 400.0, u = 1 - t;
    least = std::min(least, boxDistance(box, u * u * a + 2 * u * t * control + t * t * b));
  }
  return least;
}

// What is wrong with the labels of the last paint, one bracket each (empty
// when nothing is): a label cut by the graph's edge, two labels that
// overlap, a label on a station's circle, and, with `ownArcs`, a link's
// figure that stands neither on or against its own arc (within 8 pixels)
// nor nearer it than any other link's line.
inline std::string graphLabelFaults(const tandrel::desktop::NetworkGraphWidget& graph, bool ownArcs) {
  const auto& labels = graph.paintedLabels();
  const auto& curves = graph.paintedCurves();
  const double fit = graph.layoutFit();
  std::string faults;
  const auto fault = [&faults](const std::string& what) { faults += " [" + what + "]"; };
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& label = labels[i];
    std::string what = label.text.toStdString();
    if (label.edge >= 0) {
      const auto& e = graph.graphEdges()[std::size_t(label.edge)];
      what += " of " + e.heard + ">" + e.hearer;
    }
    if (!QRectF(graph.rect()).contains(label.rect)) fault(what + " cut by the edge");
    for (const QString& name : graph.graphStations()) {
      if (boxDistance(label.rect, *graph.stationCenter(name)) < graph.stationRadius(name, fit))
        fault(what + " on " + name.toStdString());
    }
    for (std::size_t j = i + 1; j < labels.size(); ++j) {
      if (label.rect.intersects(labels[j].rect)) fault(what + " on " + labels[j].text.toStdString());
    }
    if (!ownArcs || label.edge < 0) continue;
    const auto& own = curves[std::size_t(label.edge)];
    const double mine = curveDistance(own.from, own.control, own.to, label.rect);
    if (mine <= 8) continue;
    for (std::size_t k = 0; k < curves.size(); ++k) {
      if (int(k) == label.edge || !curves[k].drawn) continue;
      if (curveDistance(curves[k].from, curves[k].control, curves[k].to, label.rect) <= mine) {
        fault(what + " " + std::to_string(int(mine)) + " px off its arc, nearer another");
        break;
      }
    }
  }
  return faults;
}

}  // namespace keldrin::test
