#include <QDateTime>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "desktop/pages/network_graph_widget.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/pages/heard_us_proofs.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

const QColor kGraphBackground(0x0c, 0x0f, 0x14);
const QColor kGraphDirect(0x4d, 0xa3, 0xff);
const QColor kGraphReported(0x3f, 0xb9, 0x6f);
const QColor kGraphStale(0x78, 0x78, 0x78);
const QColor kGraphHistoricalOutline(0x48, 0x48, 0x48);
const QColor kGraphOutline(0x2a, 0x34, 0x40);
const QColor kGraphOwnFill(0x1e, 0x26, 0x30);
const QColor kGraphFill(0x10, 0x14, 0x18);
const QColor kGraphName(0xe8, 0xed, 0xf2);
const QColor kGraphMode(0x9b, 0xbc, 0xd5);
const QColor kGraphSelection(0xf0, 0xb4, 0x3c);
const QColor kGraphEmptyText(0x8a, 0x97, 0xa5);

// One link's quadratic curve from A to B, bowed `bend` pixels off the chord.
struct Bend {
  QPointF a;
  QPointF control;
  QPointF b;

  QPointF at(double t) const {
    const double u = 1 - t;
    return u * u * a + 2 * u * t * control + t * t * b;
  }
  // Between the chord and the control polygon: close enough to size the sampling.
  double length() const {
    const double chord = std::hypot(b.x() - a.x(), b.y() - a.y());
    const double polygon = std::hypot(control.x() - a.x(), control.y() - a.y()) +
                           std::hypot(b.x() - control.x(), b.y() - control.y());
    return (2 * chord + polygon) / 3;
  }
  QPainterPath path() const {
    QPainterPath p(a);
    p.quadTo(control, b);
    return p;
  }
  // The parameter at a distance along the curve, from a 32-segment polyline.
  double tAtLength(double wanted) const {
    constexpr int kSteps = 32;
    double walked = 0;
    QPointF last = a;
    for (int i = 1; i <= kSteps; ++i) {
      const double t = static_cast<double>(i) / kSteps;
      const QPointF here = at(t);
      const double step = std::hypot(here.x() - last.x(), here.y() - last.y());
      if (walked + step >= wanted && step > 0) return (i - 1 + (wanted - walked) / step) / kSteps;
      walked += step;
      last = here;
    }
    return 1;
  }
  double polylineLength() const {
    double walked = 0;
    QPointF last = a;
    for (int i = 1; i <= 32; ++i) {
      const QPointF here = at(i / 32.0);
      walked += std::hypot(here.x() - last.x(), here.y() - last.y());
      last = here;
    }
    return walked;
  }
  // Screen angle of the tangent, in radians.
  double angleAt(double t) const {
    const QPointF d = 2 * (1 - t) * (control - a) + 2 * t * (b - control);
    return std::atan2(d.y(), d.x());
  }
};

Bend bentPath(QPointF a, QPointF b, double bend) {
  const double l = std::hypot(b.x() - a.x(), b.y() - a.y());
  const QPointF normal((a.y() - b.y()) / l, (b.x() - a.x()) / l);
  return {a, (a + b) / 2 + normal * 2 * bend, b};
}

// Station circles bucketed by screen cell, so a path sample looks only at the
// stations near it. A link is bent again only while its clearance is below
// kClear, so any clearance at or above it is as good as another and is
// reported as kClear: a sample then looks only at circles whose rim lies
// within kClear (or within the clearance found so far, once lower).
class StationGrid {
 public:
  static constexpr double kClear = 8;

  void add(int id, QPointF center, double radius) {
    circles_.push_back({center.x(), center.y(), radius, id});
    maxRadius_ = std::max(maxRadius_, radius);
  }

  // Sorts the circles into cells; after the last add, before any clearance.
  void build() {
    if (circles_.empty()) return;
    double minX = circles_.front().x, maxX = minX, minY = circles_.front().y, maxY = minY;
    for (const Circle& c : circles_) {
      minX = std::min(minX, c.x);
      maxX = std::max(maxX, c.x);
      minY = std::min(minY, c.y);
      maxY = std::max(maxY, c.y);
    }
    // Cells of about the circles' size, fewer when zoomed far out of the view.
    cell_ = std::max({16.0, (maxX - minX) / 1024, (maxY - minY) / 1024});
    inverse_ = 1 / cell_;
    originX_ = minX;
    originY_ = minY;
    cols_ = static_cast<int>((maxX - minX) / cell_) + 1;
    rows_ = static_cast<int>((maxY - minY) / cell_) + 1;
    std::vector<int> count(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_) + 1, 0);
    std::vector<int> cellOf(circles_.size());
    for (std::size_t i = 0; i < circles_.size(); ++i) {
      const int cx = std::clamp(static_cast<int>((circles_[i].x - originX_) / cell_), 0, cols_ - 1);
      const int cy = std::clamp(static_cast<int>((circles_[i].y - originY_) / cell_), 0, rows_ - 1);
      cellOf[i] = cy * cols_ + cx;
      ++count[static_cast<std::size_t>(cellOf[i]) + 1];
    }
    for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    starts_ = count;
    std::vector<Circle> sorted(circles_.size());
    for (std::size_t i = 0; i < circles_.size(); ++i) sorted[static_cast<std::size_t>(count[cellOf[i]]++)] = circles_[i];
    circles_ = std::move(sorted);
  }

  // Whether the box comes within `pad` pixels of any circle; after build.
  bool touches(const QRectF& box, double pad) const {
    const double reach = maxRadius_ + pad;
    return anyNear(box.left() - reach, box.right() + reach, box.top() - reach, box.bottom() + reach,
                   [&](const Circle& c) {
                     const double ex = c.x - std::clamp(c.x, box.left(), box.right());
                     const double ey = c.y - std::clamp(c.y, box.top(), box.bottom());
                     const double r = c.r + pad;
                     return ex * ex + ey * ey < r * r;
                   });
  }

  // Samples the curve evenly in its parameter, one per 6 pixels or so: the
  // least distance from a sample to a circle's rim, the circles of stations
  // `a` and `b` aside. Stops once the clearance falls to `stopAt`: such a
  // candidate cannot win.
  double clearance(const Bend& path, int a, int b, double stopAt = -std::numeric_limits<double>::max()) const {
    const int n = std::clamp(static_cast<int>(path.length() / 6), 24, 160);
    double best = kClear;
    if (circles_.empty()) return best;
    for (int i = 0; i <= n; ++i) {
      // No rim lies nearer than the largest radius inside its centre.
      if (best <= -maxRadius_) return best;
      const QPointF p = path.at(static_cast<double>(i) / n);
      const double reach = best + maxRadius_;
      anyNear(p.x() - reach, p.x() + reach, p.y() - reach, p.y() + reach, [&](const Circle& c) {
        const double ex = p.x() - c.x;
        const double ey = p.y() - c.y;
        const double rim = best + c.r;
        const double d2 = ex * ex + ey * ey;
        if (rim <= 0 || d2 >= rim * rim || c.id == a || c.id == b) return false;
        best = std::min(best, std::sqrt(d2) - c.r);
        return false;
      });
      if (best <= stopAt) return best;
    }
    return best;
  }

 private:
  struct Circle {
    double x;
    double y;
    double r;
    int id;
  };
  // Calls `hit` for each circle in the cells the screen rectangle covers,
  // until it returns true; whether one did.
  template <typename F>
  bool anyNear(double left, double right, double top, double bottom, F&& hit) const {
    if (circles_.empty()) return false;
    const int x0 = std::max(0, cellIndex(left - originX_));
    const int x1 = std::min(cols_ - 1, cellIndex(right - originX_));
    const int y0 = std::max(0, cellIndex(top - originY_));
    const int y1 = std::min(rows_ - 1, cellIndex(bottom - originY_));
    for (int cy = y0; cy <= y1; ++cy) {
      const auto row = static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols_);
      for (auto k = static_cast<std::size_t>(starts_[row + static_cast<std::size_t>(x0)]),
                end = static_cast<std::size_t>(starts_[row + static_cast<std::size_t>(x1) + 1]);
           k < end; ++k) {
        if (hit(circles_[k])) return true;
      }
    }
    return false;
  }
  int cellIndex(double offset) const {
    const double cell = std::floor(offset * inverse_);
    return static_cast<int>(std::clamp(cell, -1.0, static_cast<double>(std::max(cols_, rows_))));
  }
  std::vector<Circle> circles_;
  std::vector<int> starts_;
  double maxRadius_ = 0;
  double cell_ = 16;
  double inverse_ = 1.0 / 16;
  double originX_ = 0;
  double originY_ = 0;
  int cols_ = 0;
  int rows_ = 0;
};

// Boxes bucketed by screen cell, to ask whether a new box would overlap one.
class LabelBoxGrid {
 public:
  static constexpr double kCell = 48;

  void add(const QRectF& box) {
    boxes_.push_back(box);
    const std::size_t index = boxes_.size() - 1;
    forCells(box, [&](long long k) { cells_[k].push_back(index); });
  }
  bool overlaps(const QRectF& box) const {
    bool hit = false;
    forCells(box, [&](long long k) {
      if (hit) return;
      const auto it = cells_.find(k);
      if (it == cells_.end()) return;
      for (const std::size_t i : it->second) {
        if (boxes_[i].intersects(box)) {
          hit = true;
          return;
        }
      }
    });
    return hit;
  }

 private:
  static long long cellOf(double v) { return static_cast<long long>(std::floor(v / kCell)); }
  template <typename F>
  static void forCells(const QRectF& box, F&& each) {
    for (long long cx = cellOf(box.left()); cx <= cellOf(box.right()); ++cx)
      for (long long cy = cellOf(box.top()); cy <= cellOf(box.bottom()); ++cy) each(cx * 1000003LL + cy);
  }
  std::vector<QRectF> boxes_;
  std::unordered_map<long long, std::vector<std::size_t>> cells_;
};

// Where along its link a signal label may sit, by share of the link's
// length: the middle first, then ever farther out to either side.
constexpr double kLabelStops[] = {0.5, 0.44, 0.56, 0.38, 0.62, 0.32, 0.68, 0.26, 0.74, 0.2, 0.8, 0.14, 0.86};

// A label in the middle of its link may land on a station the link passes
// near, or on a name or mode label (`taken`); such a label slides along its
// link to the first place clear of those and of the labels placed before it,
// else to the first clear of stations, else it stays in the middle.
// `centres` holds the middles and takes the places.
void placeLinkLabels(const StationGrid& stations, const LabelBoxGrid& taken,
                     const std::vector<std::optional<Bend>>& bends, const std::vector<QSizeF>& boxes,
                     std::vector<QPointF>& centres) {
  LabelBoxGrid placed;
  for (std::size_t i = 0; i < bends.size(); ++i) {
    if (!bends[i]) continue;
    const Bend& path = *bends[i];
    QRectF box(QPointF(0, 0), boxes[i]);
    const double length = path.polylineLength();
    std::optional<QPointF> clearOfStations;
    std::optional<QPointF> clearOfAll;
    for (const double stop : kLabelStops) {
      box.moveCenter(path.at(path.tAtLength(length * stop)));
      if (stations.touches(box, 1) || taken.overlaps(box)) continue;
      if (!clearOfStations) clearOfStations = box.center();
      if (!placed.overlaps(box)) {
        clearOfAll = box.center();
        break;
      }
    }
    if (clearOfAll) {
      centres[i] = *clearOfAll;
    } else if (clearOfStations) {
      centres[i] = *clearOfStations;
    }
    box.moveCenter(centres[i]);
    placed.add(box);
  }
}

}  // namespace

QString NetworkGraphWidget::labelTooltip(const EdgeLabel& label, WallTime now) const {
  if (!label.tooltip.isEmpty()) return label.tooltip;
  if (!label.station.isEmpty())
    return stationModeTooltip(label.station) + QStringLiteral("\n\n") + stationEvidenceTooltip(label.station, now);
  if (label.edge < 0 || label.edge >= static_cast<int>(edges.size())) return {};
  const NetworkEdge& e = edges[static_cast<std::size_t>(label.edge)];
  const QDateTime nowAt = mapDateTime(now);
  const bool recent = observationRecent(e.heard_at, now);
  const QString historicalNote = tr("\nHistorical: not observed within the recent window. Kept on the map as history.");
  const QString h = QString::fromStdString(e.hearer).toUpper();
  const QString d = QString::fromStdString(e.heard).toUpper();
  const QString snr = stationSnrValueText(e.snr_db, e.snr_above_range);
  const QString age = agePhrase(mapDateTime(e.heard_at), nowAt);
  const QString evidence = QString::fromStdString(e.confirmed_by);
  const bool aboutUs = QString::fromStdString(e.heard) == ownStation;
  QString tip;
  if (e.first_hand) {
    tip = tr("You hear %1 at %2 dB.\nLast heard: %3.").arg(d, snr, age);
  } else if (e.confirmed && (e.snr_db || evidence.isEmpty())) {
    tip = aboutUs ? tr("%1 hears YOU at %2 dB — their own report.\nHeard at: %3.").arg(h, snr, age)
                   : tr("%1 hears %2 at %3 dB — their own report.\nHeard at: %4.").arg(h, d, snr, age);
  } else if (e.confirmed) {
    tip = aboutUs ? tr("%1 hears YOU — confirmed by %2. No reading.\nLast confirmed: %3.").arg(h, evidence, age)
                   : tr("%1 hears %2 — confirmed by %3. No reading.\nLast confirmed: %4.").arg(h, d, evidence, age);
  } else {
    tip = tr("%1 reports hearing %2 at %3 dB.\nHeard at: %4.").arg(h, d, snr, age);
  }
  if (e.by_their_clock) {
    const bool apart = e.heard_at != WallTime{} && e.received_at != WallTime{} &&
                       std::chrono::abs(e.received_at - e.heard_at) > std::chrono::seconds(119);
    tip += QLatin1Char('\n') +
            (apart ? tr("By their clock. Reached us %1.").arg(agePhrase(mapDateTime(e.received_at), nowAt))
                   : tr("By their clock."));
  }
  if (!recent) tip += historicalNote;
  return tip;
}

void NetworkGraphWidget::paintEvent(QPaintEvent*) {
  const NetworkWorkScope timing(workProfilingEnabled ? &workProfile : nullptr, NetworkWorkPhase::GraphPaint);
  const WallTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The first moment a link or a station heard here leaves the recent window.
  nextRecencyChange_ = WallTime::max();
  if (windowMinutes > 0) {
    const auto window = std::chrono::minutes(windowMinutes);
    const auto note = [&](WallTime at) {
      if (at != WallTime{} && at + window >= now) nextRecencyChange_ = std::min(nextRecencyChange_, at + window);
    };
    for (const NetworkEdge& e : edges) note(e.heard_at);
    for (const auto& [name, at] : lastHeardAt) note(at);
  }
  std::vector<std::uint8_t> shades;
  shades.reserve(edges.size() + positions.size());
  for (const NetworkEdge& e : edges) shades.push_back(observationRecent(e.heard_at, now) ? 1 : 0);
  const std::vector<std::uint8_t> evidence = positionsEvidence(now);
  shades.insert(shades.end(), evidence.begin(), evidence.end());
  const qreal ratio = devicePixelRatioF();
  const auto key = std::tuple(layoutRuns_, zoom, pan.x(), pan.y(), width(), height(), ratio);
  QPainter out(this);
  if (sceneImage_.isNull() || key != sceneKey_ || sceneRevision_ != sceneImageRevision_ || shades != sceneShades_) {
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (sceneImage_.size() != pixels) sceneImage_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    sceneImage_.setDevicePixelRatio(ratio);
    QPainter painter(&sceneImage_);
    painter.setFont(font());
    paintScene(painter, now, evidence);
    sceneKey_ = key;
    sceneImageRevision_ = sceneRevision_;
    sceneShades_ = std::move(shades);
  }
  out.drawImage(QPointF(0, 0), sceneImage_);
}

void NetworkGraphWidget::paintScene(QPainter& painter, WallTime now, const std::vector<std::uint8_t>& evidence) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(rect(), kGraphBackground);
  labels.clear();
  if (positions.empty()) {
    painter.setPen(kGraphEmptyText);
    painter.drawText(rect(), Qt::AlignCenter, tr("No map yet — start the radio and press \"Map network\"."));
    return;
  }
  const double fit = layoutFit();
  QFont small(font().family());
  small.setPointSizeF(8);
  painter.setFont(small);
  const QFontMetricsF metrics(small);

  std::map<std::pair<std::string, std::string>, bool> reverse;
  for (const NetworkEdge& e : edges) reverse[{e.heard, e.hearer}] = e.first_hand || e.confirmed;

  // The bent paths hold while the layout, the view and the size hold; the
  // once-a-second repaint only changes colours.
  const auto cacheKey = std::tuple(layoutRuns_, zoom, pan.x(), pan.y(), width(), height());
  if (cacheKey != pathCacheKey_ || pathCache_.size() != edges.size()) {
    pathCacheKey_ = cacheKey;
    pathCache_.assign(edges.size(), LinkGeometry());
    std::vector<std::optional<Bend>> bends(edges.size());
    StationGrid grid;
    std::map<QString, int> stationIds;
    LabelBoxGrid names;
    for (const auto& [name, p] : positions) {
      const int id = static_cast<int>(stationIds.size());
      stationIds.emplace_hint(stationIds.end(), name, id);
      const bool own = name == ownStation;
      const QPointF c = screenCenter(p, fit);
      const double r = nodeRadius(own, fit);
      grid.add(id, c, r);
      QRectF nameBox = metrics.boundingRect(visibleName(name.toUpper()));
      nameBox.moveCenter(c);
      names.add(nameBox);
      if (own) continue;
      // The mode label's box as the station pass below draws it.
      const QRectF bounds = metrics.boundingRect(stationModeLabel(name));
      QRectF box(0, 0, bounds.width() + 12, bounds.height() + 4);
      box.moveCenter(QPointF(c.x(), c.y() + r + 5 + box.height() / 2));
      names.add(box);
    }
    grid.build();
    const double cap = std::max(0.2 * std::min(width(), height()), 48.0);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const NetworkEdge& e = edges[i];
      const QString hearer = QString::fromStdString(e.hearer);
      const QString heard = QString::fromStdString(e.heard);
      const auto ph = positions.find(hearer);
      const auto pd = positions.find(heard);
      if (hearer == heard || ph == positions.end() || pd == positions.end()) continue;
      const int hearerId = stationIds.find(hearer)->second;
      const int heardId = stationIds.find(heard)->second;
      const QPointF a = screenCenter(pd->second, fit);
      const QPointF b = screenCenter(ph->second, fit);
      const double l = std::hypot(b.x() - a.x(), b.y() - a.y());
      if (l < 1) continue;
      const bool direct = e.first_hand || e.confirmed;
      const auto opposite = reverse.find({e.hearer, e.heard});
      double bend = 0;
      if (!direct) {
        bend = std::min(cap, std::max(34.0, 0.22 * l));
      } else if (opposite != reverse.end() && opposite->second) {
        bend = std::min(cap, std::max(20.0, 0.12 * l));
      }
      Bend path = bentPath(a, b, bend);
      double best = grid.clearance(path, hearerId, heardId);
      if (best < StationGrid::kClear) {
        const double base = bend != 0 ? bend : std::min(cap, std::max(20.0, 0.12 * l));
        for (const double factor : {1.0, 1.5, 2.2, -1.0, -1.5, -2.2}) {
          const Bend candidate = bentPath(a, b, base * factor);
          const double c = grid.clearance(candidate, hearerId, heardId, best);
          if (c > best) {
            best = c;
            path = candidate;
          }
          if (c >= StationGrid::kClear) break;
        }
      }
      LinkGeometry& g = pathCache_[i];
      g.path = path.path();
      const double length = path.polylineLength();
      const double s = 22 * std::min(zoom, 1.6) + 6;
      const double t = path.tAtLength(std::clamp(length - s, 0.0, length));
      g.tip = path.at(t);
      g.theta = path.angleAt(t);
      g.labelCenter = path.at(path.tAtLength(length / 2));
      bends[i] = path;
    }
    std::vector<QSizeF> boxes(edges.size());
    std::vector<QPointF> centres(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const QRectF bounds = metrics.boundingRect(mapSignalLabel(edges[i].snr_db, edges[i].snr_above_range));
      boxes[i] = QSizeF(bounds.width() + 8, bounds.height() + 4);
      centres[i] = pathCache_[i].labelCenter;
    }
    placeLinkLabels(grid, names, bends, boxes, centres);
    for (std::size_t i = 0; i < edges.size(); ++i) pathCache_[i].labelCenter = centres[i];
  }

  for (std::size_t i = 0; i < edges.size(); ++i) {
    const NetworkEdge& e = edges[i];
    const LinkGeometry& geometry = pathCache_[i];
    const QPainterPath& path = geometry.path;
    if (path.isEmpty()) continue;
    const bool recent = observationRecent(e.heard_at, now);
    if (!showHistorical && !recent) continue;
    const bool direct = e.first_hand || e.confirmed;
    const QColor base = recent ? (direct ? kGraphDirect : kGraphReported) : kGraphStale;
    QColor stroke = base;
    stroke.setAlpha(130);
    painter.setBrush(Qt::NoBrush);
    // A one-pixel cosmetic pen takes the raster engine's direct line path; a
    // 1.4 px pen is outlined and filled, six times the cost per link.
    QPen linkPen(stroke, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    linkPen.setCosmetic(true);
    painter.setPen(linkPen);
    painter.drawPath(path);

    const QPointF tip = geometry.tip;
    const double theta = geometry.theta;
    QPolygonF head;
    head << tip << tip - 10 * QPointF(std::cos(theta - 0.4), std::sin(theta - 0.4))
         << tip - 10 * QPointF(std::cos(theta + 0.4), std::sin(theta + 0.4));
    painter.setPen(Qt::NoPen);
    painter.setBrush(base);
    painter.drawPolygon(head);

    const QString text = mapSignalLabel(e.snr_db, e.snr_above_range);
    const QRectF bounds = metrics.boundingRect(text);
    QRectF box(0, 0, bounds.width() + 8, bounds.height() + 4);
    box.moveCenter(geometry.labelCenter);

    // Tooltips are worded when hovered: the once-a-second repaint words none.
    labels.push_back({box, text, base, QString(), static_cast<int>(i), QString()});
  }

  std::size_t station = 0;
  for (const auto& [name, p] : positions) {
    const bool own = name == ownStation;
    const int e = evidence[station++];
    if (!own && e == 3 && !showHistorical) continue;
    const double r = nodeRadius(own, fit);
    QPen outline(own ? kGraphDirect : kGraphOutline, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    if (e == 2) {
      outline.setColor(kGraphReported);
      outline.setStyle(Qt::DashLine);
    } else if (e == 3) {
      outline.setColor(kGraphHistoricalOutline);
    }
    const QPointF c = screenCenter(p, fit);
    painter.setPen(outline);
    painter.setBrush(own ? kGraphOwnFill : kGraphFill);
    painter.drawEllipse(c, r, r);
    if (!highlightStation.isEmpty() && highlightStation == name) {
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(kGraphSelection, 2.5));
      painter.drawEllipse(c, r + 5, r + 5);
    }
    painter.setPen(e == 3 ? kGraphStale : (own ? kGraphDirect : kGraphName));
    painter.drawText(QRectF(c - QPointF(60, 10), QSizeF(120, 20)), Qt::AlignCenter, visibleName(name.toUpper()));
    if (own) continue;
    const QString mode = stationModeLabel(name);
    const QRectF bounds = metrics.boundingRect(mode);
    QRectF box(0, 0, bounds.width() + 12, bounds.height() + 4);
    box.moveCenter(QPointF(c.x(), c.y() + r + 5 + box.height() / 2));
    labels.push_back({box, mode, e == 3 ? kGraphStale : kGraphMode, QString(), -1, name});
  }

  QColor boxFill = kGraphBackground;
  boxFill.setAlpha(235);
  for (const EdgeLabel& label : labels) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(boxFill);
    painter.drawRoundedRect(label.rect, 3, 3, Qt::AbsoluteSize);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(label.color.lighter(125));
    painter.drawText(label.rect, Qt::AlignCenter, label.text);
  }
}

}  // namespace tandrel::desktop
