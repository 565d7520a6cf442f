#include <QDateTime>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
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

// The distance between two points; hypot's care for overflow buys nothing
// at screen sizes and costs several times a square root.
double graphDistance(QPointF p, QPointF q) {
  const double dx = q.x() - p.x();
  const double dy = q.y() - p.y();
  return std::sqrt(dx * dx + dy * dy);
}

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
  double length() const { return (2 * graphDistance(a, b) + graphDistance(a, control) + graphDistance(control, b)) / 3; }
  QPainterPath path() const {
    QPainterPath p(a);
    p.quadTo(control, b);
    return p;
  }
  // Screen angle of the tangent, in radians.
  double angleAt(double t) const {
    const QPointF d = 2 * (1 - t) * (control - a) + 2 * t * (b - control);
    return std::atan2(d.y(), d.x());
  }
};

// A curve as a 32-segment polyline, measured once for every distance along
// it that is asked.
class BendLengths {
 public:
  explicit BendLengths(const Bend& bend) {
    QPointF last = bend.a;
    for (std::size_t i = 1; i < walked_.size(); ++i) {
      const QPointF here = bend.at(static_cast<double>(i) / kSteps);
      walked_[i] = walked_[i - 1] + graphDistance(last, here);
      last = here;
    }
  }
  double total() const { return walked_.back(); }
  // The parameter at a distance along the curve.
  double tAt(double wanted) const {
    for (std::size_t i = 1; i < walked_.size(); ++i) {
      const double step = walked_[i] - walked_[i - 1];
      if (walked_[i] >= wanted && step > 0) return (static_cast<double>(i - 1) + (wanted - walked_[i - 1]) / step) / kSteps;
    }
    return 1;
  }

 private:
  static constexpr int kSteps = 32;
  std::array<double, kSteps + 1> walked_{};
};

Bend bentPath(QPointF a, QPointF b, double bend) {
  const double l = graphDistance(a, b);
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
    // Each cell's least distance from any of its points to any rim, kClear
    // at most: a sample in a cell whose floor is no nearer than the
    // clearance found so far cannot lower it, and needs no search.
    // Its cells are finer than the circles' own, for closer floors.
    floorCell_ = cell_ / kFloorSplit;
    floorCols_ = cols_ * kFloorSplit;
    floorRows_ = rows_ * kFloorSplit;
    floor_.assign(static_cast<std::size_t>(floorCols_) * static_cast<std::size_t>(floorRows_), kClear);
    for (const Circle& c : circles_) {
      const double reach = c.r + kClear;
      const int x0 = std::max(0, floorIndex(c.x - reach - originX_));
      const int x1 = std::min(floorCols_ - 1, floorIndex(c.x + reach - originX_));
      const int y0 = std::max(0, floorIndex(c.y - reach - originY_));
      const int y1 = std::min(floorRows_ - 1, floorIndex(c.y + reach - originY_));
      for (int cy = y0; cy <= y1; ++cy) {
        const double top = originY_ + cy * floorCell_;
        const double ey = c.y - std::clamp(c.y, top, top + floorCell_);
        for (int cx = x0; cx <= x1; ++cx) {
          const double left = originX_ + cx * floorCell_;
          const double ex = c.x - std::clamp(c.x, left, left + floorCell_);
          double& least =
              floor_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(floorCols_) + static_cast<std::size_t>(cx)];
          // Less a hair: a point on a cell's edge may be counted in its neighbour.
          least = std::min(least, std::sqrt(ex * ex + ey * ey) - c.r - 1e-6);
        }
      }
    }
  }

  // Whether the box comes within `pad` pixels of any circle; after build.
  bool touches(const QRectF& box, double pad) const {
    const auto near = [&](const Circle& c) {
      const double ex = c.x - std::clamp(c.x, box.left(), box.right());
      const double ey = c.y - std::clamp(c.y, box.top(), box.bottom());
      const double r = c.r + pad;
      return ex * ex + ey * ey < r * r;
    };
    // A centre inside the box touches it: on a crowded map the cells under
    // the box answer before the wider ring of cells around it is walked.
    if (anyNear(box.left(), box.right(), box.top(), box.bottom(), near)) return true;
    const double reach = maxRadius_ + pad;
    return anyNear(box.left() - reach, box.right() + reach, box.top() - reach, box.bottom() + reach, near);
  }

  // Samples the curve evenly in its parameter, one per 6 pixels or so: the
  // least distance from a sample to a circle's rim, the circles of stations
  // `a` and `b` aside. Stops once the clearance falls to `stopAt`: such a
  // candidate cannot win. The samples are taken from both ends inwards,
  // where a crowded ring's stations lie, so the least is found early and
  // the later samples look at fewer circles. `atEnds`, when given, tells
  // whether the least lies at an end: every bend of the link shares its
  // ends, so no other bend can be clearer then.
  double clearance(const Bend& path, int a, int b, double stopAt = -std::numeric_limits<double>::max(),
                   bool* atEnds = nullptr) const {
    const int n = std::clamp(static_cast<int>(path.length() / 6), 24, 160);
    double best = kClear;
    if (atEnds) *atEnds = false;
    if (circles_.empty()) return best;
    const auto sampleAt = [&](int k) {
      const int i = k % 2 == 0 ? k / 2 : n - k / 2;
      return path.at(static_cast<double>(i) / n);
    };
    // Whether any sample comes within `stopAt` of a rim needs only the
    // circles that near: a far smaller reach than the full search's. A
    // candidate that loses (the usual one on a crowded map) ends here.
    if (stopAt < kClear && stopAt + maxRadius_ >= 0) {
      const double reach = stopAt + maxRadius_;
      for (int k = 0; k <= n; ++k) {
        const QPointF p = sampleAt(k);
        if (floorAt(p) > stopAt) continue;
        double found = kClear;
        const bool lost = anyNear(p.x() - reach, p.x() + reach, p.y() - reach, p.y() + reach, [&](const Circle& c) {
          const double ex = p.x() - c.x;
          const double ey = p.y() - c.y;
          const double rim = stopAt + c.r;
          if (rim < 0 || ex * ex + ey * ey > rim * rim || c.id == a || c.id == b) return false;
          found = std::sqrt(ex * ex + ey * ey) - c.r;
          return true;
        });
        if (lost) return std::min(found, stopAt);
      }
    }
    double ends = kClear;
    for (int k = 0; k <= n; ++k) {
      // No rim lies nearer than the largest radius inside its centre.
      if (best <= -maxRadius_) break;
      const QPointF p = sampleAt(k);
      if (floorAt(p) >= best) {
        if (k < 2) ends = best;
        continue;
      }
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
      if (k < 2) ends = best;
      if (best <= stopAt) return best;
    }
    if (atEnds) *atEnds = best == ends;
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
  static constexpr int kFloorSplit = 2;
  int floorIndex(double offset) const {
    const double cell = std::floor(offset * inverse_ * kFloorSplit);
    return static_cast<int>(std::clamp(cell, -1.0, static_cast<double>(std::max(floorCols_, floorRows_))));
  }
  // The floor of the cell holding `p`; outside the grid, no floor at all.
  double floorAt(QPointF p) const {
    const int cx = floorIndex(p.x() - originX_);
    const int cy = floorIndex(p.y() - originY_);
    if (cx < 0 || cy < 0 || cx >= floorCols_ || cy >= floorRows_) return -std::numeric_limits<double>::infinity();
    return floor_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(floorCols_) + static_cast<std::size_t>(cx)];
  }
  std::vector<Circle> circles_;
  std::vector<double> floor_;
  double floorCell_ = 8;
  int floorCols_ = 0;
  int floorRows_ = 0;
  std::vector<int> starts_;
  double maxRadius_ = 0;
  double cell_ = 16;
  double inverse_ = 1.0 / 16;
  double originX_ = 0;
  double originY_ = 0;
  int cols_ = 0;
  int rows_ = 0;
};

// QRectF::intersects, inline: the label pass asks it tens of thousands of
// times. Either box empty meets nothing; edges that only touch do not meet.
bool graphBoxesMeet(const QRectF& a, const QRectF& b) {
  const auto span = [](double at, double size) {
    return size < 0 ? std::pair(at + size, at) : std::pair(at, at + size);
  };
  const auto [l1, r1] = span(a.x(), a.width());
  const auto [l2, r2] = span(b.x(), b.width());
  if (l1 == r1 || l2 == r2 || l1 >= r2 || l2 >= r1) return false;
  const auto [t1, b1] = span(a.y(), a.height());
  const auto [t2, b2] = span(b.y(), b.height());
  return t1 != b1 && t2 != b2 && t1 < b2 && t2 < b1;
}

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
        if (graphBoxesMeet(boxes_[i], box)) {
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
// `centres` holds the middles and takes the places. Whether a stop is clear
// of stations and names depends only on the link's curve and its box's size:
// `known` and `blocked` keep that per stop (a bit each) across calls while
// `stopBoxes` holds the size they were found for, so only the labels placed
// before are looked at again.
void placeLinkLabels(const StationGrid& stations, const LabelBoxGrid& taken,
                     const std::vector<std::optional<Bend>>& bends, const std::vector<QSizeF>& boxes,
                     std::vector<QPointF>& centres, std::vector<QSizeF>& stopBoxes, std::vector<std::uint16_t>& known,
                     std::vector<std::uint16_t>& blocked) {
  static_assert(std::size(kLabelStops) <= 16);
  LabelBoxGrid placed;
  for (std::size_t i = 0; i < bends.size(); ++i) {
    if (!bends[i]) continue;
    const Bend& path = *bends[i];
    QRectF box(QPointF(0, 0), boxes[i]);
    if (stopBoxes[i] != boxes[i]) {
      stopBoxes[i] = boxes[i];
      known[i] = 0;
      blocked[i] = 0;
    }
    const BendLengths lengths(path);
    const double length = lengths.total();
    std::optional<QPointF> clearOfStations;
    std::optional<QPointF> clearOfAll;
    for (std::size_t k = 0; k < std::size(kLabelStops); ++k) {
      const auto bit = static_cast<std::uint16_t>(1u << k);
      box.moveCenter(path.at(lengths.tAt(length * kLabelStops[k])));
      if ((known[i] & bit) == 0) {
        known[i] |= bit;
        if (stations.touches(box, 1) || taken.overlaps(box)) blocked[i] |= bit;
      }
      if ((blocked[i] & bit) != 0) continue;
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

// One-pixel antialiased lines blended straight into a premultiplied ARGB32
// image, Xiaolin Wu's way: two pixels per step across the line; the pieces
// of a curve come from GraphLineBands below. The raster
// engine's cosmetic pen does the same work per pixel but hands every batch
// of spans to its worker threads; thousands of links then cost a hundred
// milliseconds and more, most of it waiting on those threads.
class GraphLineRaster {
 public:
  GraphLineRaster(QImage& image, const QColor& colour)
      : bits_(image.bits()),
        stride_(image.bytesPerLine()),
        width_(image.width()),
        height_(image.height()),
        red_(colour.red()),
        green_(colour.green()),
        blue_(colour.blue()),
        alpha_(colour.alpha()) {
    // Each coverage's alpha, and each alpha's share of the colour with the
    // rounding term: the blend's own integer arithmetic, looked up.
    for (int coverage = 0; coverage < 256; ++coverage) alphaOf_[coverage] = (alpha_ * coverage + 127) / 255;
    // By lane: blue, green, red, and alpha's rounding term.
    for (int a = 0; a < 256; ++a) {
      shares_[static_cast<std::size_t>(a)] = static_cast<std::uint64_t>(blue_ * a + 127) |
                                             (static_cast<std::uint64_t>(green_ * a + 127) << 16) |
                                             (static_cast<std::uint64_t>(red_ * a + 127) << 32) | (127ULL << 48);
    }
  }

  // Only the rows from `top` up to `bottom` take pixels.
  void setBand(int top, int bottom) {
    top_ = std::max(0, top);
    bottom_ = std::min(height_, bottom);
  }

  // The columns (rows, for a steep line) whose pixel centres lie in
  // [p, q): the pieces of a curve share no column and blend no pixel twice.
  void line(QPointF p, QPointF q) {
    double x0 = p.x(), y0 = p.y(), x1 = q.x(), y1 = q.y();
    const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    if (steep) {
      std::swap(x0, y0);
      std::swap(x1, y1);
    }
    if (x0 > x1) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    const double dx = x1 - x0;
    if (dx <= 0) return;
    const double gradient = (y1 - y0) / dx;
    // A steep line's columns are the image's rows: only the band's are walked.
    const int limit = steep ? bottom_ : width_;
    const int start = std::max(0, static_cast<int>(std::ceil(x0 - 0.5)));
    const int first = std::max(start, steep ? top_ : 0);
    const int end = std::min(limit, static_cast<int>(std::ceil(x1 - 0.5)));
    if (first >= end) return;
    // The line's height at each column's centre in 16.16 fixed point: one
    // addition a column, the row and the share below it read off its bits.
    // Its height at `first` is the one the additions from `start` reach.
    const qint64 step = std::llround(gradient * 65536);
    qint64 y = std::llround((y0 + gradient * (start + 0.5 - x0) - 0.5) * 65536) + step * (first - start);
    for (int x = first; x < end; ++x, y += step) {
      const int row = static_cast<int>(y >> 16);
      const int below = static_cast<int>((y >> 8) & 0xff);
      if (steep) {
        plot(row, x, 255 - below);
        plot(row + 1, x, below);
      } else {
        plot(x, row, 255 - below);
        plot(x, row + 1, below);
      }
    }
  }

 private:
  // Coverage in 0 to 255.
  void plot(int x, int y, int coverage) {
    if (x < 0 || y < top_ || x >= width_ || y >= bottom_) return;
    const int a = alphaOf_[static_cast<std::size_t>(coverage)];
    if (a <= 0) return;
    auto* pixel = reinterpret_cast<QRgb*>(bits_ + static_cast<qsizetype>(y) * stride_) + x;
    // The four channels side by side in 16-bit lanes: each lane's
    // (share + channel * keep) stays below 65 153, where
    // (x + 1 + (x >> 8)) >> 8 is x / 255 exactly, so one multiplication and
    // one division trick serve all four.
    const std::uint64_t d = *pixel;
    const std::uint64_t lanes = (d & 0xffu) | ((d & 0xff00u) << 8) | ((d & 0xff0000u) << 16) | ((d & 0xff000000u) << 24);
    const std::uint64_t sum = shares_[static_cast<std::size_t>(a)] + lanes * static_cast<std::uint64_t>(255 - a);
    constexpr std::uint64_t kLow = 0x00ff00ff00ff00ffULL;
    const std::uint64_t q = (((sum + 0x0001000100010001ULL + ((sum >> 8) & kLow)) >> 8) & kLow) +
                            (static_cast<std::uint64_t>(a) << 48);
    *pixel = static_cast<QRgb>((q & 0xffu) | ((q >> 8) & 0xff00u) | ((q >> 16) & 0xff0000u) | ((q >> 24) & 0xff000000u));
  }

  uchar* bits_;
  qsizetype stride_;
  int width_;
  int height_;
  int red_;
  int green_;
  int blue_;
  int alpha_;
  int top_ = 0;
  int bottom_ = height_;
  std::array<int, 256> alphaOf_{};
  std::array<std::uint64_t, 256> shares_{};
};

// The links' lines gathered first and blended band by band of rows: a band
// stays in the cache while every piece that crosses it is drawn, where a
// steep line drawn whole reaches a new row of the image at every pixel.
// Within a band the pieces keep their order, so each pixel takes the same
// blends in the same order as when every curve is drawn whole in turn.
class GraphLineBands {
 public:
  static constexpr int kRows = 64;

  explicit GraphLineBands(QImage& image)
      : image_(image), height_(image.height()), bands_(static_cast<std::size_t>((height_ + kRows - 1) / kRows)) {}

  // The colour of the curves added after.
  void useColour(const QColor& colour) { rasters_.emplace_back(image_, colour); }

  // A quadratic curve in device pixels as `segments` straight pieces, kept
  // to draw later.
  void curve(QPointF a, QPointF control, QPointF b, int segments) {
    QPointF last = a;
    for (int i = 1; i <= segments; ++i) {
      const double t = static_cast<double>(i) / segments;
      const double u = 1 - t;
      const QPointF here = u * u * a + 2 * u * t * control + t * t * b;
      add(last, here);
      last = here;
    }
  }

  void draw() {
    for (std::size_t band = 0; band < bands_.size(); ++band) {
      const int top = static_cast<int>(band) * kRows;
      for (const std::uint32_t k : bands_[band]) {
        const Piece& piece = pieces_[k];
        GraphLineRaster& raster = rasters_[piece.colour];
        raster.setBand(top, top + kRows);
        raster.line(piece.from, piece.to);
      }
    }
  }

 private:
  struct Piece {
    QPointF from;
    QPointF to;
    std::size_t colour;
  };
  void add(QPointF p, QPointF q) {
    if (rasters_.empty() || bands_.empty()) return;
    // The rows a piece can blend lie within a pixel and a half of its ends.
    const double low = std::min(p.y(), q.y()) - 2;
    const double high = std::max(p.y(), q.y()) + 2;
    if (!(high >= 0) || !(low < height_)) return;
    const auto bandOf = [&](double y) {
      return static_cast<std::size_t>(std::clamp(y, 0.0, static_cast<double>(height_ - 1))) / kRows;
    };
    const auto index = static_cast<std::uint32_t>(pieces_.size());
    pieces_.push_back({p, q, rasters_.size() - 1});
    for (std::size_t band = bandOf(low), last = bandOf(high); band <= last; ++band) bands_[band].push_back(index);
  }

  QImage& image_;
  int height_;
  std::vector<GraphLineRaster> rasters_;
  std::vector<Piece> pieces_;
  std::vector<std::vector<std::uint32_t>> bands_;
};

// Copies a sprite so its anchor lands at `anchor`, snapped to the device's
// pixels: a copy at a whole pixel is a plain blit, never a resampling.
void graphBlit(QPainter& painter, const NetworkGraphSprite& s, QPointF anchor, qreal ratio) {
  const QPointF at = anchor + s.offset;
  painter.drawImage(QPointF(std::round(at.x() * ratio) / ratio, std::round(at.y() * ratio) / ratio), s.image);
}

// A transparent canvas of `size` logical pixels at the device's ratio.
QImage graphCanvas(QSizeF size, qreal ratio) {
  QImage image((size * ratio).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  return image;
}

// A station's circle of radius r, its centre on a pixel corner.
NetworkGraphSprite graphCircleSprite(double r, const QPen& outline, const QColor& fill, qreal ratio) {
  const double side = 2 * std::ceil(r + 2);
  NetworkGraphSprite out{graphCanvas(QSizeF(side, side), ratio), QPointF(-side / 2, -side / 2)};
  QPainter painter(&out.image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(outline);
  painter.setBrush(fill);
  painter.drawEllipse(QPointF(side / 2, side / 2), r, r);
  return out;
}

// Text centred in `box` (whose top-left is the anchor), clipped to it as
// QPainter::drawText clips; the canvas covers only what the glyphs reach.
NetworkGraphSprite graphTextSprite(const QFont& font, const QColor& colour, const QRectF& box, const QString& text,
                                   qreal ratio) {
  const QRectF reach =
      QFontMetricsF(font).boundingRect(box, Qt::AlignCenter, text).adjusted(-2, -2, 2, 2).intersected(box);
  const QRectF canvas(QPointF(std::floor(reach.left()), std::floor(reach.top())),
                      QPointF(std::ceil(reach.right()), std::ceil(reach.bottom())));
  NetworkGraphSprite out{graphCanvas(canvas.size(), ratio), canvas.topLeft()};
  QPainter painter(&out.image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setFont(font);
  painter.translate(-canvas.topLeft());
  painter.setPen(colour);
  painter.drawText(box, Qt::AlignCenter, text);
  return out;
}

// A label box of `size` with its text, as the label pass draws one.
NetworkGraphSprite graphLabelSprite(const QFont& font, const QColor& colour, const QColor& fill, QSizeF size,
                                    const QString& text, qreal ratio) {
  const QRectF box(QPointF(0, 0), size);
  NetworkGraphSprite out{graphCanvas(QSizeF(std::ceil(size.width()), std::ceil(size.height())), ratio), QPointF(0, 0)};
  QPainter painter(&out.image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setFont(font);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(box, 3, 3, Qt::AbsoluteSize);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(colour);
  painter.drawText(box, Qt::AlignCenter, text);
  return out;
}

// A sprite's key: its kind, whole numbers and text, packed without the cost
// of formatting numbers.
QString graphSpriteKey(char16_t kind, std::initializer_list<quint32> numbers, const QString& text = QString()) {
  QString key;
  key.reserve(static_cast<qsizetype>(1 + 2 * numbers.size()) + text.size());
  key.append(QChar(kind));
  for (const quint32 n : numbers) {
    key.append(QChar(static_cast<char16_t>(n >> 16)));
    key.append(QChar(static_cast<char16_t>(n & 0xffffu)));
  }
  key.append(text);
  return key;
}

// A length in 1/64 pixels, for a key.
quint32 graphKeyLength(double v) { return static_cast<quint32>(std::lround(std::max(0.0, v) * 64)); }

// More sprites than this are dropped and drawn again as needed: names come
// and go with the map.
constexpr qsizetype kGraphSpriteLimit = 4096;

}  // namespace

QSizeF NetworkGraphWidget::smallTextSize(const QFontMetricsF& metrics, const QString& text) {
  const auto it = textSizes_.constFind(text);
  if (it != textSizes_.constEnd()) return *it;
  if (textSizes_.size() >= kGraphSpriteLimit) textSizes_.clear();
  const QSizeF size = metrics.boundingRect(text).size();
  textSizes_.insert(text, size);
  return size;
}

const NetworkGraphSprite& NetworkGraphWidget::sprite(const QString& key,
                                                     const std::function<NetworkGraphSprite()>& draw) {
  auto it = sprites_.find(key);
  if (it != sprites_.end()) return *it;
  if (sprites_.size() >= kGraphSpriteLimit) sprites_.clear();
  return *sprites_.insert(key, draw());
}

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
  const auto key = std::tuple(layoutRevision_, zoom, pan.x(), pan.y(), width(), height(), ratio);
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
  const qreal ratio = painter.device()->devicePixelRatioF();
  const QString spriteFont = small.key() + QLatin1Char('@') + QString::number(ratio);
  if (spriteFont != spriteFont_) {
    sprites_.clear();
    textSizes_.clear();
    // The label stops kept with each bend were measured in the old font.
    bendMemo_.clear();
    spriteFont_ = spriteFont;
  }

  std::map<std::pair<std::string, std::string>, bool> reverse;
  for (const NetworkEdge& e : edges) reverse[{e.heard, e.hearer}] = e.first_hand || e.confirmed;

  // The bent paths and their labels' places hold while the places, the
  // links, the mode labels, the view and the size hold; the once-a-second
  // repaint only changes colours.
  const auto cacheKey = std::tuple(layoutRevision_, edgesRevision_, modeLabelsRevision_, zoom, pan.x(), pan.y(),
                                   width(), height());
  if (cacheKey != pathCacheKey_ || pathCache_.size() != edges.size()) {
    pathCacheKey_ = cacheKey;
    pathCache_.assign(edges.size(), LinkGeometry());
    const auto memoKey = std::tuple(layoutRevision_, modeLabelsRevision_, zoom, pan.x(), pan.y(), width(), height());
    if (memoKey != bendMemoKey_) {
      bendMemo_.clear();
      bendMemoKey_ = memoKey;
    }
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
      QRectF nameBox(QPointF(0, 0), smallTextSize(metrics, visibleName(name.toUpper())));
      nameBox.moveCenter(c);
      names.add(nameBox);
      if (own) continue;
      // The mode label's box as the station pass below draws it.
      const QSizeF bounds = smallTextSize(metrics, stationModeLabel(name));
      QRectF box(0, 0, bounds.width() + 12, bounds.height() + 4);
      box.moveCenter(QPointF(c.x(), c.y() + r + 5 + box.height() / 2));
      names.add(box);
    }
    grid.build();
    const double cap = std::max(0.2 * std::min(width(), height()), 48.0);
    std::map<std::tuple<std::string, std::string, bool, bool>, LinkGeometry> memo;
    // Each link's entry in the memo, to keep its label stops with it.
    std::vector<LinkGeometry*> memoOf(edges.size(), nullptr);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const NetworkEdge& e = edges[i];
      const QString hearer = QString::fromStdString(e.hearer);
      const QString heard = QString::fromStdString(e.heard);
      const auto ph = positions.find(hearer);
      const auto pd = positions.find(heard);
      if (hearer == heard || ph == positions.end() || pd == positions.end()) continue;
      const bool direct = e.first_hand || e.confirmed;
      const auto opposite = reverse.find({e.hearer, e.heard});
      const bool oppositeDirect = opposite != reverse.end() && opposite->second;
      auto bendKey = std::tuple(e.hearer, e.heard, direct, oppositeDirect);
      if (const auto known = bendMemo_.find(bendKey); known != bendMemo_.end()) {
        pathCache_[i] = known->second;
        bends[i] = Bend{known->second.from, known->second.control, known->second.to};
        memoOf[i] = &memo.insert(*known).first->second;
        continue;
      }
      const int hearerId = stationIds.find(hearer)->second;
      const int heardId = stationIds.find(heard)->second;
      const QPointF a = screenCenter(pd->second, fit);
      const QPointF b = screenCenter(ph->second, fit);
      const double l = graphDistance(a, b);
      if (l < 1) continue;
      double bend = 0;
      if (!direct) {
        bend = std::min(cap, std::max(34.0, 0.22 * l));
      } else if (oppositeDirect) {
        bend = std::min(cap, std::max(20.0, 0.12 * l));
      }
      Bend path = bentPath(a, b, bend);
      bool worstAtEnds = false;
      double best = grid.clearance(path, hearerId, heardId, -std::numeric_limits<double>::max(), &worstAtEnds);
      if (best < StationGrid::kClear && !worstAtEnds) {
        const double base = bend != 0 ? bend : std::min(cap, std::max(20.0, 0.12 * l));
        for (const double factor : {1.0, 1.5, 2.2, -1.0, -1.5, -2.2}) {
          // The first path again: its clearance cannot beat itself.
          if (base * factor == bend) continue;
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
      g.from = path.a;
      g.control = path.control;
      g.to = path.b;
      const BendLengths lengths(path);
      const double length = lengths.total();
      const double s = 22 * std::min(zoom, 1.6) + 6;
      const double t = lengths.tAt(std::clamp(length - s, 0.0, length));
      g.tip = path.at(t);
      g.theta = path.angleAt(t);
      g.labelCenter = path.at(lengths.tAt(length / 2));
      bends[i] = path;
      memoOf[i] = &memo.emplace(std::move(bendKey), g).first->second;
    }
    std::vector<QSizeF> boxes(edges.size());
    std::vector<QPointF> centres(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const QSizeF bounds = smallTextSize(metrics, mapSignalLabel(edges[i].snr_db, edges[i].snr_above_range));
      boxes[i] = QSizeF(bounds.width() + 8, bounds.height() + 4);
      centres[i] = pathCache_[i].labelCenter;
    }
    std::vector<QSizeF> stopBoxes(edges.size());
    std::vector<std::uint16_t> stopsKnown(edges.size());
    std::vector<std::uint16_t> stopsBlocked(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
      stopBoxes[i] = pathCache_[i].stopsBox;
      stopsKnown[i] = pathCache_[i].stopsKnown;
      stopsBlocked[i] = pathCache_[i].stopsBlocked;
    }
    placeLinkLabels(grid, names, bends, boxes, centres, stopBoxes, stopsKnown, stopsBlocked);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      pathCache_[i].labelCenter = centres[i];
      if (!memoOf[i]) continue;
      // The memo keeps the middle as the label's place; the stops go with it.
      memoOf[i]->stopsBox = stopBoxes[i];
      memoOf[i]->stopsKnown = stopsKnown[i];
      memoOf[i]->stopsBlocked = stopsBlocked[i];
    }
    // Only the links drawn now are kept: the memo never outgrows the map.
    bendMemo_ = std::move(memo);
  }

  // The links' lines by colour, one stroke per colour instead of one per
  // link; history goes under, first-hand links on top. The arrowheads are
  // filled one by one: a fill of them all at once hands its thousands of
  // spans to the raster engine's threads, which costs more than it saves.
  struct LinkLayer {
    QColor base;
    std::vector<std::size_t> links;
    std::vector<QPolygonF> heads;
  };
  std::array<LinkLayer, 3> layers{LinkLayer{kGraphStale, {}, {}}, LinkLayer{kGraphReported, {}, {}},
                                  LinkLayer{kGraphDirect, {}, {}}};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const NetworkEdge& e = edges[i];
    const LinkGeometry& geometry = pathCache_[i];
    const QPainterPath& path = geometry.path;
    if (path.isEmpty()) continue;
    const bool recent = observationRecent(e.heard_at, now);
    if (!showHistorical && !recent) continue;
    const bool direct = e.first_hand || e.confirmed;
    LinkLayer& layer = layers[recent ? (direct ? 2 : 1) : 0];
    layer.links.push_back(i);

    const QPointF tip = geometry.tip;
    const double theta = geometry.theta;
    QPolygonF head;
    head << tip << tip - 10 * QPointF(std::cos(theta - 0.4), std::sin(theta - 0.4))
         << tip - 10 * QPointF(std::cos(theta + 0.4), std::sin(theta + 0.4));
    layer.heads.push_back(head);

    const QString text = mapSignalLabel(e.snr_db, e.snr_above_range);
    const QSizeF bounds = smallTextSize(metrics, text);
    QRectF box(0, 0, bounds.width() + 8, bounds.height() + 4);
    box.moveCenter(geometry.labelCenter);

    // Tooltips are worded when hovered: the once-a-second repaint words none.
    labels.push_back({box, text, layer.base, QString(), static_cast<int>(i), QString()});
  }
  // The painter draws straight into the scene image: the lines can go in
  // beside it. Any other device gets the painter's own cosmetic pen.
  auto* target = dynamic_cast<QImage*>(painter.device());
  const bool intoImage = target != nullptr && target->isDetached() &&
                         target->format() == QImage::Format_ARGB32_Premultiplied &&
                         painter.transform().type() <= QTransform::TxScale;
  // The background with the lines and arrowheads is kept beside the scene:
  // when only labels, stations or the selection change, it is copied back
  // instead of drawn again. What it shows is each drawn link's colour and curve.
  std::vector<double> strokes;
  if (intoImage) {
    strokes = {static_cast<double>(target->width()), static_cast<double>(target->height()), ratio};
    for (std::size_t layer = 0; layer < layers.size(); ++layer) {
      for (const std::size_t i : layers[layer].links) {
        const LinkGeometry& g = pathCache_[i];
        strokes.insert(strokes.end(), {static_cast<double>(layer), g.from.x(), g.from.y(), g.control.x(),
                                       g.control.y(), g.to.x(), g.to.y(), g.tip.x(), g.tip.y(), g.theta});
      }
    }
  }
  if (intoImage && strokes == linesStrokes_ && linesImage_.size() == target->size() &&
      linesImage_.format() == target->format() && linesImage_.devicePixelRatio() == target->devicePixelRatio()) {
    std::memcpy(target->bits(), linesImage_.constBits(), static_cast<std::size_t>(target->sizeInBytes()));
  } else {
    std::optional<GraphLineBands> bands;
    if (intoImage) bands.emplace(*target);
    for (const LinkLayer& layer : layers) {
      QColor stroke = layer.base;
      stroke.setAlpha(130);
      if (intoImage) {
        bands->useColour(stroke);
        const QTransform toDevice = painter.deviceTransform();
        for (const std::size_t i : layer.links) {
          // The path holds the curve as a cubic whose first control point
          // lies two thirds of the way to the quadratic's.
          const QPainterPath& path = pathCache_[i].path;
          const QPointF from = path.elementAt(0);
          const QPointF a = toDevice.map(from);
          const QPointF control = toDevice.map(from + 1.5 * (QPointF(path.elementAt(1)) - from));
          const QPointF b = toDevice.map(QPointF(path.elementAt(path.elementCount() - 1)));
          const double span = graphDistance(a, control) + graphDistance(control, b);
          bands->curve(a, control, b, std::clamp(static_cast<int>(span / 12), 1, 64));
        }
        continue;
      }
      QPen linkPen(stroke, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
      linkPen.setCosmetic(true);
      painter.setPen(linkPen);
      painter.setBrush(Qt::NoBrush);
      for (const std::size_t i : layer.links) painter.drawPath(pathCache_[i].path);
    }
    if (bands) bands->draw();
    painter.setPen(Qt::NoPen);
    for (const LinkLayer& layer : layers) {
      painter.setBrush(layer.base);
      for (const QPolygonF& head : layer.heads) painter.drawPolygon(head);
    }
    if (intoImage) {
      linesImage_ = target->copy();
      linesStrokes_ = std::move(strokes);
    }
  }

  // Circles, names and label boxes are copies of sprites drawn once each.
  std::size_t station = 0;
  for (const auto& [name, p] : positions) {
    const bool own = name == ownStation;
    const int e = evidence[station++];
    if (!own && e == 3 && !showHistorical) continue;
    const double r = nodeRadius(own, fit);
    const QPointF c = screenCenter(p, fit);
    const int style = own ? 0 : std::clamp(e, 1, 3);
    graphBlit(painter,
              sprite(graphSpriteKey(u'c', {static_cast<quint32>(style), graphKeyLength(r)}),
                     [&] {
                       QPen outline(own ? kGraphDirect : kGraphOutline, 2, Qt::SolidLine, Qt::SquareCap,
                                    Qt::BevelJoin);
                       if (e == 2) {
                         outline.setColor(kGraphReported);
                         outline.setStyle(Qt::DashLine);
                       } else if (e == 3) {
                         outline.setColor(kGraphHistoricalOutline);
                       }
                       return graphCircleSprite(r, outline, own ? kGraphOwnFill : kGraphFill, ratio);
                     }),
              c, ratio);
    if (!highlightStation.isEmpty() && highlightStation == name) {
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(kGraphSelection, 2.5));
      painter.drawEllipse(c, r + 5, r + 5);
    }
    const QColor nameColour = e == 3 ? kGraphStale : (own ? kGraphDirect : kGraphName);
    const QString shown = visibleName(name.toUpper());
    graphBlit(painter,
              sprite(graphSpriteKey(u'n', {nameColour.rgba()}, shown),
                     [&] { return graphTextSprite(small, nameColour, QRectF(0, 0, 120, 20), shown, ratio); }),
              c - QPointF(60, 10), ratio);
    if (own) continue;
    const QString mode = stationModeLabel(name);
    const QSizeF bounds = smallTextSize(metrics, mode);
    QRectF box(0, 0, bounds.width() + 12, bounds.height() + 4);
    box.moveCenter(QPointF(c.x(), c.y() + r + 5 + box.height() / 2));
    labels.push_back({box, mode, e == 3 ? kGraphStale : kGraphMode, QString(), -1, name});
  }

  QColor boxFill = kGraphBackground;
  boxFill.setAlpha(235);
  for (const EdgeLabel& label : labels) {
    const QColor colour = label.color.lighter(125);
    const QSizeF size = label.rect.size();
    const QString key =
        graphSpriteKey(u'l', {colour.rgba(), graphKeyLength(size.width()), graphKeyLength(size.height())}, label.text);
    graphBlit(painter, sprite(key, [&] { return graphLabelSprite(small, colour, boxFill, size, label.text, ratio); }),
              label.rect.topLeft(), ratio);
  }
}

}  // namespace tandrel::desktop
