#include <QDateTime>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/pages/map/heard_us_proofs.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "desktop/profile/age_phrase.h"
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

// How many threads share `count` pieces of work: one per `grain` pieces,
// no more than the cores this process may run on, and at most 8. A process
// held to fewer cores than the machine has would otherwise run more threads
// than cores, and the window's thread would wait its turn among them.
std::size_t graphWorkers(std::size_t count, std::size_t grain) {
  const auto cores = static_cast<std::size_t>(std::max(1, QThread::idealThreadCount()));
  return std::max<std::size_t>(1, std::min({cores, std::size_t{8}, count / std::max<std::size_t>(grain, 1)}));
}

// The pictures of widgets that are gone, kept for the next widget's first
// paint: a fresh image of a map's size is megabytes of pages the system
// must fault in and clear again. Two are kept (a widget's scene and its
// lines), none above 64 MB; only the window's thread makes and ends widgets.
class GraphSpareImages {
 public:
  static GraphSpareImages& instance() {
    static GraphSpareImages spares;
    return spares;
  }
  // An image of `size` and `format` whose pixels are undefined, as a new one's are.
  QImage take(QSize size, QImage::Format format) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size() != size || it->format() != format) continue;
      QImage image = std::move(*it);
      kept_.erase(it);
      image.setDevicePixelRatio(1);
      return image;
    }
    return QImage(size, format);
  }
  void give(QImage&& image) {
    if (image.isNull() || !image.isDetached() || image.sizeInBytes() > (qsizetype{64} << 20)) return;
    if (kept_.size() >= 2) kept_.erase(kept_.begin());
    kept_.push_back(std::move(image));
  }

 private:
  std::vector<QImage> kept_;
};

// Threads kept for the life of the program, up to seven, started as first
// needed: the picture's parallel loops hand them work instead of starting
// and joining threads of their own, several times a paint. One loop runs on
// them at a time; a caller that finds them busy (another loop, or a loop
// inside a loop) runs its work alone.
class GraphWorkerPool {
 public:
  static constexpr std::size_t kMostHelpers = 7;

  static GraphWorkerPool& instance() {
    static GraphWorkerPool pool;
    return pool;
  }

  // Starts body(context, worker) on up to `helpers` kept threads as workers
  // 1 to helpers and returns at once, or returns false with nothing started
  // when the threads are taken. finish() must follow on the same thread.
  bool start(std::size_t helpers, void (*body)(void*, std::size_t), void* context) {
    bool idle = false;
    if (!busy_.compare_exchange_strong(idle, true, std::memory_order_acquire)) return false;
    helpers = std::min(helpers, kMostHelpers);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      while (threads_.size() < helpers) threads_.emplace_back([this] { serve(); });
      body_ = body;
      context_ = context;
      wanted_ = helpers;
      taken_ = 0;
      finished_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    return true;
  }

  // Calls the started body on the calling thread as worker 0 and returns
  // when each call has returned. The body shares its work out itself: a
  // helper that has not started by the time the caller's own call returns
  // is not waited for, and no longer starts.
  void finish() {
    body_(context_, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = taken_;
    done_.wait(lock, [this] { return finished_ == taken_; });
    body_ = nullptr;
    context_ = nullptr;
    lock.unlock();
    busy_.store(false, std::memory_order_release);
  }

  GraphWorkerPool(const GraphWorkerPool&) = delete;
  GraphWorkerPool& operator=(const GraphWorkerPool&) = delete;

 private:
  GraphWorkerPool() = default;
  ~GraphWorkerPool() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && taken_ < wanted_); });
      if (stopping_) return;
      seen = generation_;
      const std::size_t worker = ++taken_;
      void (*body)(void*, std::size_t) = body_;
      void* context = context_;
      lock.unlock();
      body(context, worker);
      lock.lock();
      if (++finished_ == taken_) done_.notify_one();
    }
  }

  // Held from start to finish: a loop started inside another, on any
  // thread, finds it set and runs alone.
  std::atomic<bool> busy_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  void (*body_)(void*, std::size_t) = nullptr;
  void* context_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t wanted_ = 0;
  std::size_t taken_ = 0;
  std::size_t finished_ = 0;
  bool stopping_ = false;
};

// `work(i, worker)` for every i in [0, count) over up to `workers` threads,
// `worker` naming the thread (below `workers`, 0 for the calling one): the
// kept threads begin when it is made and the calling thread joins them in
// finish(), which returns when every i is done. In between the calling
// thread may do other work. Pieces of a picture that read only shared
// inputs and write only their own slot come out as a plain loop makes them,
// whichever thread took them.
template <typename F>
class GraphLoop {
 public:
  GraphLoop(std::size_t count, std::size_t workers, F& work) : shared_{{0}, count, &work} {
    started_ = workers > 1 && GraphWorkerPool::instance().start(workers - 1, &body, &shared_);
  }
  GraphLoop(const GraphLoop&) = delete;
  GraphLoop& operator=(const GraphLoop&) = delete;
  ~GraphLoop() { finish(); }

  // Whether every piece has been taken by some thread (not necessarily done).
  bool allTaken() const { return shared_.next.load(std::memory_order_relaxed) >= shared_.count; }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (started_) {
      GraphWorkerPool::instance().finish();
    } else {
      body(&shared_, 0);
    }
  }

 private:
  struct Shared {
    std::atomic<std::size_t> next;
    std::size_t count;
    F* work;
  };
  static void body(void* context, std::size_t worker) {
    auto& s = *static_cast<Shared*>(context);
    for (std::size_t i = s.next.fetch_add(1, std::memory_order_relaxed); i < s.count;
         i = s.next.fetch_add(1, std::memory_order_relaxed))
      (*s.work)(i, worker);
  }
  Shared shared_;
  bool started_ = false;
  bool finished_ = false;
};

// The same loop with nothing for the calling thread to do in between.
template <typename F>
void graphParallelFor(std::size_t count, std::size_t workers, F&& work) {
  GraphLoop<std::remove_reference_t<F>> loop(count, workers, work);
  loop.finish();
}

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

// Station circles bucketed by screen cell, for the label pass's question
// whether a box comes near a station; and a field of small cells over them
// that tells a path sample its distance to the nearest rims in one look-up.
// A link is bent again only while its clearance is below kClear, so any
// clearance at or above it is as good as another and is reported as kClear.
class StationGrid {
 public:
  static constexpr double kClear = 8;

  void add(int id, QPointF center, double radius) {
    circles_.push_back({center.x(), center.y(), radius, id});
    maxRadius_ = std::max(maxRadius_, radius);
  }

  // Sorts the circles into cells; after the last add, before any question.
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
    buildField(minX, maxX, minY, maxY);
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
  // `a` and `b` aside, among those the field names at the sample's cell. Stops at
  // the first sample below `stopBelow`, returning its distance: such a
  // candidate cannot win. The samples are taken from both ends inwards,
  // where a crowded ring's stations lie, so a losing candidate ends early.
  // `ends`, when given, takes the least at the two ends: every bend of the
  // link shares them, so no bend can be clearer than that.
  double clearance(const Bend& path, int a, int b, double stopBelow, double* ends = nullptr) const {
    const int n = std::clamp(static_cast<int>(path.length() / 6), 24, 160);
    double best = kClear;
    for (int k = 0; k <= n; ++k) {
      const int i = k % 2 == 0 ? k / 2 : n - k / 2;
      const double d = fieldAt(path.at(static_cast<double>(i) / n), a, b);
      best = std::min(best, d);
      if (k <= 1 && ends) *ends = best;
      if (best < stopBelow) return best;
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
  // The circles whose rims lie nearest a field cell's centre, nearest first,
  // those that can come within kClear of the cell only; three, so that with
  // a link's two ends set aside one is left. A cell holds only their ids,
  // in 8 bytes: the samples of thousands of links read cells all over the
  // field, and small cells keep it in the cache. The stations drawn are far
  // fewer than kNoCircle.
  static constexpr std::uint16_t kNoCircle = 0xffff;
  using FieldCell = std::array<std::uint16_t, 4>;

  void buildField(double minX, double maxX, double minY, double maxY) {
    const double margin = maxRadius_ + kClear + 1;
    fieldX_ = minX - margin;
    fieldY_ = minY - margin;
    const double spanX = maxX - minX + 2 * margin;
    const double spanY = maxY - minY + 2 * margin;
    // Cells of a sixth of the largest radius, 3 pixels at least, larger
    // when a far zoom would make too many: well within the samples' spacing.
    fieldCell_ = std::max({3.0, maxRadius_ / 6, std::sqrt(spanX * spanY / 400000.0)});
    fieldInverse_ = 1 / fieldCell_;
    fieldCols_ = static_cast<int>(spanX * fieldInverse_) + 1;
    fieldRows_ = static_cast<int>(spanY * fieldInverse_) + 1;
    const std::size_t cells = static_cast<std::size_t>(fieldCols_) * static_cast<std::size_t>(fieldRows_);
    // Set row by row as the rows are filled, over the threads that fill them.
    field_ = std::make_unique_for_overwrite<FieldCell[]>(cells);
    // Each named circle's rim distance from the cell's centre, while building.
    const auto distances = std::make_unique_for_overwrite<std::array<float, 3>[]>(cells);
    byId_.clear();
    for (const Circle& c : circles_) {
      if (c.id >= 0) {
        if (byId_.size() <= static_cast<std::size_t>(c.id)) byId_.resize(static_cast<std::size_t>(c.id) + 1);
        byId_[static_cast<std::size_t>(c.id)] = c;
      }
    }
    // Rows of cells are filled over threads, 16 at a time, each taking the
    // circles in the same order: a cell's nearest are those one pass finds.
    constexpr int kBand = 16;
    const auto bands = static_cast<std::size_t>((fieldRows_ + kBand - 1) / kBand);
    graphParallelFor(bands, graphWorkers(bands, 2), [&](std::size_t band, std::size_t) {
      fillField(distances.get(), static_cast<int>(band) * kBand,
                std::min(fieldRows_, static_cast<int>(band + 1) * kBand));
    });
  }

  // The cells of rows [top, bottom).
  void fillField(std::array<float, 3>* distances, int top, int bottom) {
    const auto cols = static_cast<std::size_t>(fieldCols_);
    std::fill(field_.get() + static_cast<std::size_t>(top) * cols, field_.get() + static_cast<std::size_t>(bottom) * cols,
              FieldCell{kNoCircle, kNoCircle, kNoCircle, kNoCircle});
    for (const Circle& c : circles_) {
      if (c.id < 0 || c.id >= kNoCircle) continue;
      // A cell keeps every circle whose rim lies within kClear of any of its
      // points, not only of its centre.
      const double within = c.r + kClear + fieldCell_ * 0.71;
      const int y0 = std::max(top, static_cast<int>((c.y - within - fieldY_) * fieldInverse_));
      const int y1 = std::min(bottom - 1, static_cast<int>((c.y + within - fieldY_) * fieldInverse_));
      for (int cy = y0; cy <= y1; ++cy) {
        const double ey = fieldY_ + (cy + 0.5) * fieldCell_ - c.y;
        const double rest = within * within - ey * ey;
        if (rest <= 0) continue;
        // The row's cells whose centres lie within reach, found at once.
        const double half = std::sqrt(rest);
        const int x0 = std::max(0, static_cast<int>(std::ceil((c.x - half - fieldX_) * fieldInverse_ - 0.5)));
        const int x1 =
            std::min(fieldCols_ - 1, static_cast<int>(std::floor((c.x + half - fieldX_) * fieldInverse_ - 0.5)));
        const std::size_t row = static_cast<std::size_t>(cy) * static_cast<std::size_t>(fieldCols_);
        for (int cx = x0; cx <= x1; ++cx) {
          const double ex = fieldX_ + (cx + 0.5) * fieldCell_ - c.x;
          FieldCell& f = field_[row + static_cast<std::size_t>(cx)];
          std::array<float, 3>& held = distances[row + static_cast<std::size_t>(cx)];
          auto d = static_cast<float>(std::sqrt(ex * ex + ey * ey) - c.r);
          if (f[2] != kNoCircle && d >= held[2]) continue;
          auto id = static_cast<std::uint16_t>(c.id);
          // Insertion into the three nearest, the farthest falling off.
          for (std::size_t k = 0; k < 3; ++k) {
            if (f[k] == kNoCircle) {
              held[k] = d;
              f[k] = id;
              break;
            }
            if (d < held[k]) {
              std::swap(d, held[k]);
              std::swap(id, f[k]);
            }
          }
        }
      }
    }
  }

  double fieldAt(QPointF p, int a, int b) const {
    const double fx = std::floor((p.x() - fieldX_) * fieldInverse_);
    const double fy = std::floor((p.y() - fieldY_) * fieldInverse_);
    if (!(fx >= 0 && fy >= 0 && fx < fieldCols_ && fy < fieldRows_)) return kClear;
    const auto cx = static_cast<int>(fx);
    const auto cy = static_cast<int>(fy);
    const FieldCell& f = field_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(fieldCols_) +
                                static_cast<std::size_t>(cx)];
    // The cell names the nearest circles; the distance is the sample's own.
    double least = kClear;
    for (std::size_t k = 0; k < 3; ++k) {
      if (f[k] == kNoCircle) break;
      if (f[k] == a || f[k] == b) continue;
      const Circle& c = byId_[f[k]];
      const double ex = p.x() - c.x;
      const double ey = p.y() - c.y;
      least = std::min(least, std::sqrt(ex * ex + ey * ey) - c.r);
    }
    return least;
  }

  // Calls `hit` for each circle in the cells the screen rectangle covers,
  // until it returns true; whether one did.
  template <typename F>
  bool anyNear(double left, double right, double top, double bottom, F&& hit) const {
    if (circles_.empty()) return false;
    const int x0 = std::max(0, cellIndex(left - originX_));
    const int x1 = std::min(cols_ - 1, cellIndex(right - originX_));
    const int y0 = std::max(0, cellIndex(top - originY_));
    const int y1 = std::min(rows_ - 1, cellIndex(bottom - originY_));
    // A rectangle wholly past the grid's right edge would index past its row.
    if (x0 > x1) return false;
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
  std::unique_ptr<FieldCell[]> field_;
  std::vector<Circle> byId_;
  double fieldX_ = 0;
  double fieldY_ = 0;
  double fieldCell_ = 3;
  double fieldInverse_ = 1.0 / 3;
  int fieldCols_ = 0;
  int fieldRows_ = 0;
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
// The cells cover `area`, at most 128 a side; a box beyond it is kept in
// the cells along its edge, where any box it meets is kept too.
class LabelBoxGrid {
 public:
  explicit LabelBoxGrid(const QRectF& area)
      : left_(area.left()),
        top_(area.top()),
        cell_(std::max({24.0, area.width() / 128, area.height() / 128})),
        cols_(static_cast<int>(std::clamp(std::ceil(area.width() / cell_), 1.0, 128.0))),
        rows_(static_cast<int>(std::clamp(std::ceil(area.height() / cell_), 1.0, 128.0))),
        first_(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_), -1) {}

  void add(const QRectF& box) {
    boxes_.push_back(box);
    const auto index = static_cast<std::int32_t>(boxes_.size() - 1);
    forCells(box, [&](std::size_t k) {
      links_.push_back({index, first_[k]});
      first_[k] = static_cast<std::int32_t>(links_.size() - 1);
      return false;
    });
  }
  bool overlaps(const QRectF& box) const {
    return any(box, [&](std::size_t i) { return graphBoxesMeet(boxes_[i], box); });
  }
  // Whether `meets` holds for a box (by its number, in the order added)
  // kept in a cell `box` covers.
  template <typename F>
  bool any(const QRectF& box, F&& meets) const {
    return forCells(box, [&](std::size_t k) {
      for (std::int32_t at = first_[k]; at >= 0; at = links_[static_cast<std::size_t>(at)].next) {
        if (meets(static_cast<std::size_t>(links_[static_cast<std::size_t>(at)].box))) return true;
      }
      return false;
    });
  }

 private:
  struct Link {
    std::int32_t box;
    std::int32_t next;
  };
  int cellOf(double v, double origin, int count) const {
    return static_cast<int>(std::clamp(std::floor((v - origin) / cell_), 0.0, static_cast<double>(count - 1)));
  }
  // Calls `each` with the cells the box covers until it returns true.
  template <typename F>
  bool forCells(const QRectF& box, F&& each) const {
    const int x0 = cellOf(box.left(), left_, cols_);
    const int x1 = cellOf(box.right(), left_, cols_);
    const int y0 = cellOf(box.top(), top_, rows_);
    const int y1 = cellOf(box.bottom(), top_, rows_);
    for (int cy = y0; cy <= y1; ++cy)
      for (int cx = x0; cx <= x1; ++cx)
        if (each(static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols_) + static_cast<std::size_t>(cx)))
          return true;
    return false;
  }
  double left_;
  double top_;
  double cell_;
  int cols_;
  int rows_;
  std::vector<QRectF> boxes_;
  // Each cell's boxes as a list through `links_`, newest first.
  std::vector<std::int32_t> first_;
  std::vector<Link> links_;
};

// Where along its link a signal label may sit, by share of the link's
// length: the middle first, then ever farther out to either side.
constexpr double kLabelStops[] = {0.5, 0.44, 0.56, 0.38, 0.62, 0.32, 0.68, 0.26, 0.74, 0.2, 0.8, 0.14, 0.86};

using LabelStops = std::array<QPointF, std::size(kLabelStops)>;

// Where along its link a label may sit when the places beside its stops
// are taken: the stops, then the shares halfway between them, out from the
// middle, to a ninth of the link from either end.
constexpr auto kOwnPlaceShares = [] {
  std::array<double, std::size(kLabelStops) + 14> shares{};
  std::size_t n = 0;
  for (const double stop : kLabelStops) shares[n++] = stop;
  for (int k = 1; n < shares.size(); k += 2) {
    shares[n++] = 0.5 - 0.03 * k;
    shares[n++] = 0.5 + 0.03 * k;
  }
  return shares;
}();

// A label's places on its arc and beside it, share by share of
// kOwnPlaceShares: on the arc, then against it (3 pixels off), one label
// height farther and two, each on the side the arc bows to first, then the
// other; each with how far its own line lies from the box, which any other
// line must exceed for the label to read as this link's.
struct OwnPlace {
  QPointF centre;
  double ownGap;
};
using OwnPlaces = std::array<OwnPlace, std::size(kOwnPlaceShares) * 7>;

// The side the arc bows to, as a sign of the left-hand normal of the
// direction of travel: the control point's side of the chord.
double bowSign(const Bend& bend) {
  const QPointF chord = bend.b - bend.a;
  const QPointF bow = bend.control - (bend.a + bend.b) / 2;
  return chord.x() * bow.y() - chord.y() * bow.x() < 0 ? -1.0 : 1.0;
}

// How far along the normal at a point of the arc a box's centre lies when
// the box stands 3 pixels off the arc there.
double besideReach(QPointF normal, QSizeF box) {
  return std::abs(normal.x()) * box.width() / 2 + std::abs(normal.y()) * box.height() / 2 + 3;
}

OwnPlaces ownPlacesOf(const Bend& bend, QSizeF box) {
  const BendLengths lengths(bend);
  const double first = bowSign(bend);
  OwnPlaces places{};
  std::size_t n = 0;
  for (const double share : kOwnPlaceShares) {
    const double t = lengths.tAt(lengths.total() * share);
    const QPointF on = bend.at(t);
    const double angle = bend.angleAt(t);
    const QPointF normal(-std::sin(angle), std::cos(angle));
    const double reach = besideReach(normal, box);
    places[n++] = {on, 0.0};
    for (const int row : {0, 1, 2}) {
      const double gap = 3 + row * (box.height() + 2);
      places[n++] = {on + normal * (first * (reach + gap - 3)), gap};
      places[n++] = {on - normal * (first * (reach + gap - 3)), gap};
    }
  }
  return places;
}

// A link's label stops on its curve, found by length, and, when `measure`,
// which of them a box of `box` would put on a station or a name (`taken`),
// a bit each.
void findLabelStops(const Bend& path, QSizeF box, const StationGrid& stations, const LabelBoxGrid& taken,
                    LabelStops& stops, bool measure, std::uint16_t& blocked) {
  static_assert(std::size(kLabelStops) <= 16);
  const BendLengths lengths(path);
  const double length = lengths.total();
  for (std::size_t k = 0; k < std::size(kLabelStops); ++k)
    stops[k] = path.at(lengths.tAt(length * kLabelStops[k]));
  if (!measure) return;
  std::uint16_t blockedHere = 0;
  QRectF at(QPointF(0, 0), box);
  for (std::size_t k = 0; k < std::size(kLabelStops); ++k) {
    at.moveCenter(stops[k]);
    if (stations.touches(at, 1) || taken.overlaps(at)) blockedHere |= static_cast<std::uint16_t>(1u << k);
  }
  blocked = blockedHere;
}

// `box` moved the least way that puts it inside `view` (when it fits there).
QRectF graphKeptInside(QRectF box, const QRectF& view) {
  if (box.right() > view.right()) box.moveRight(view.right());
  if (box.left() < view.left()) box.moveLeft(view.left());
  if (box.bottom() > view.bottom()) box.moveBottom(view.bottom());
  if (box.top() < view.top()) box.moveTop(view.top());
  return box;
}

// A station's mode label, under its circle; for a station in view, kept
// whole inside the view.
QRectF graphModeLabelBox(QPointF centre, double radius, QSizeF text, const QRectF& view) {
  QRectF box(0, 0, text.width() + 12, text.height() + 4);
  box.moveCenter(QPointF(centre.x(), centre.y() + radius + 5 + box.height() / 2));
  return view.contains(centre) ? graphKeptInside(box, view) : box;
}

// The links' curves as short segments bucketed by screen cell, to ask
// whether a label box would lie across a line.
class LinkLineGrid {
 public:
  LinkLineGrid(const QRectF& area, const std::vector<std::optional<Bend>>& bends) : boxes_(area) {
    for (std::size_t link = 0; link < bends.size(); ++link) {
      const std::optional<Bend>& bend = bends[link];
      if (!bend) continue;
      QPointF last = bend->a;
      for (int k = 1; k <= kPieces; ++k) {
        const QPointF here = bend->at(static_cast<double>(k) / kPieces);
        segments_.push_back({last, here});
        owners_.push_back(link);
        boxes_.add(QRectF(last, here).normalized().adjusted(-0.5, -0.5, 0.5, 0.5));
        last = here;
      }
    }
  }
  bool crosses(const QRectF& box) const {
    return boxes_.any(box, [&](std::size_t i) { return segmentMeets(segments_[i], box); });
  }
  // Whether a line of any link but `link` comes within `margin` of the box.
  bool othersNear(const QRectF& box, std::size_t link, double margin) const {
    const QRectF near = box.adjusted(-margin, -margin, margin, margin);
    return boxes_.any(near, [&](std::size_t i) { return owners_[i] != link && segmentMeets(segments_[i], near); });
  }

 private:
  // A quadratic's twelfth departs from its chord by under a hundredth of
  // its bend: within a pixel for any bend the map draws.
  static constexpr int kPieces = 12;
  // Whether a segment has a point inside the box: clipped to it
  // (Liang-Barsky) it leaves something.
  static bool segmentMeets(const QLineF& line, const QRectF& box) {
    const double dx = line.dx();
    const double dy = line.dy();
    double lo = 0;
    double hi = 1;
    const auto clip = [&](double p, double q) {
      if (p == 0) return q >= 0;
      const double t = q / p;
      if (p < 0) {
        if (t > hi) return false;
        lo = std::max(lo, t);
      } else {
        if (t < lo) return false;
        hi = std::min(hi, t);
      }
      return true;
    };
    return clip(-dx, line.x1() - box.left()) && clip(dx, box.right() - line.x1()) && clip(-dy, line.y1() - box.top()) &&
           clip(dy, box.bottom() - line.y1()) && lo <= hi;
  }
  std::vector<QLineF> segments_;
  // The link each segment is a piece of.
  std::vector<std::size_t> owners_;
  // Each segment's bounding box, numbered as the segments are.
  LabelBoxGrid boxes_;
};

// A station's mode label: under its circle where that lies clear of the
// links' lines, the other circles, the names and the mode labels placed
// before it; else above, to either side or at a corner, the first such
// place; else under it.
QRectF graphPlaceModeBox(QPointF centre, double radius, QSizeF text, const QRectF& view, const StationGrid& stations,
                         const LinkLineGrid& lines, const LabelBoxGrid& names, const LabelBoxGrid& modes) {
  const QRectF under = graphModeLabelBox(centre, radius, text, view);
  const double w = under.width();
  const double h = under.height();
  const double gap = radius + 5;
  const double corner = radius * 0.75 + 3;
  const QPointF offsets[] = {{0, gap + h / 2},
                             {0, -gap - h / 2},
                             {gap + w / 2, 0},
                             {-gap - w / 2, 0},
                             {corner + w / 2, corner + h / 2},
                             {-corner - w / 2, corner + h / 2},
                             {corner + w / 2, -corner - h / 2},
                             {-corner - w / 2, -corner - h / 2}};
  for (const QPointF& offset : offsets) {
    QRectF box(QPointF(0, 0), under.size());
    box.moveCenter(centre + offset);
    if (view.contains(centre)) {
      if (!view.contains(box)) continue;
    }
    if (lines.crosses(box) || stations.touches(box, 1) || names.overlaps(box) || modes.overlaps(box)) continue;
    return box;
  }
  return under;
}

// A link's label stands beside its own arc, on the side the arc bows to
// first (either side of a straight one), a few pixels off the line, so that
// neither its own line nor any other runs through it: at the middle first,
// then ever farther out to either side, the first place clear of stations,
// names, mode labels, every link's line and the labels placed before it,
// within the view. Without such a place it takes the first place beside the
// arc clear of stations, names and mode labels, else the first place on the
// link clear of stations and names, else the middle.
// On a map of a few stations (`apartFirst`), where every label can have
// room of its own, a figure must read as its own link's: the place beside
// the arc must also have no other link's line as near as its own. Failing
// that, before the rules above, a label takes the first place on its arc
// or against it clear of stations, names, mode labels and the labels placed
// before with no other line as near, else any such place, else one a label
// height or two off the arc that no other line comes as near. The labels
// with the least room are placed first; those left on another label or off
// their arcs go first in up to kRounds more rounds, and the round leaving
// the fewest (on another first) stands; a few still left may then take a
// place on or against their arcs from a label that can go to another such
// place of its own, through a chain of up to four. A label is moved to make
// room only to a place on or against its own arc.
// `centres` holds the middles and takes the places. Whether a stop on the
// link is clear of stations and names depends only on the link's curve and
// its box's size: `blocked` keeps that per stop (a bit each) across calls
// while `stopBoxes` holds the size it was found for. The links `found` marks
// come with their stops and bits already worked out for their box, beside
// their bends.
void placeLinkLabels(const StationGrid& stations, const LabelBoxGrid& taken, const LabelBoxGrid& modes,
                     const LinkLineGrid& lines, const QRectF& area, const QRectF& view,
                     const std::vector<std::optional<Bend>>& bends, const std::vector<QSizeF>& boxes,
                     std::vector<QPointF>& centres, std::vector<LabelStops>& stops,
                     const std::vector<std::uint8_t>& found, std::vector<QSizeF>& stopBoxes,
                     std::vector<std::uint16_t>& blocked, bool apartFirst) {
  // Whether a stop is clear of stations and names is each link's own
  // question, asked over a few threads for every stop: on a crowded map the
  // labels placed before push most labels several stops past the first
  // clear one, and the pass that places them in turn is the one left alone.
  // Links in runs of 32 a thread: the threads would otherwise share the
  // cache lines of neighbouring links' bits.
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < bends.size(); ++i)
    if (bends[i] && !found[i]) asked.push_back(i);
  constexpr std::size_t kRun = 32;
  const std::size_t runs = (asked.size() + kRun - 1) / kRun;
  graphParallelFor(runs, graphWorkers(asked.size(), 128), [&](std::size_t run, std::size_t) {
    for (std::size_t n = run * kRun; n < std::min(asked.size(), (run + 1) * kRun); ++n) {
      const std::size_t i = asked[n];
      const bool measure = stopBoxes[i] != boxes[i];
      findLabelStops(*bends[i], boxes[i], stations, taken, stops[i], measure, blocked[i]);
      stopBoxes[i] = boxes[i];
    }
  });
  // The links in the order their labels are placed: as they come, or, on a
  // map of a few stations, those with the least room on and against their
  // arcs first, so that a label with room to spare does not take the only
  // place another has.
  std::vector<std::size_t> order;
  order.reserve(bends.size());
  for (std::size_t i = 0; i < bends.size(); ++i)
    if (bends[i]) order.push_back(i);
  // Whether a box stands in the view clear of the stations, names and mode labels.
  const auto clearOfMap = [&](const QRectF& box) {
    return view.contains(box) && !stations.touches(box, 1) && !taken.overlaps(box) && !modes.overlaps(box);
  };
  std::vector<OwnPlaces> own;
  std::vector<std::array<bool, std::tuple_size_v<OwnPlaces>>> ownFree;
  if (apartFirst) {
    own.resize(bends.size());
    ownFree.resize(bends.size());
    std::vector<std::size_t> room(bends.size(), 0);
    for (const std::size_t i : order) {
      own[i] = ownPlacesOf(*bends[i], boxes[i]);
      QRectF box(QPointF(0, 0), boxes[i]);
      for (std::size_t k = 0; k < own[i].size(); ++k) {
        box.moveCenter(own[i][k].centre);
        ownFree[i][k] = clearOfMap(box);
        room[i] += ownFree[i][k];
      }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return room[a] < room[b]; });
  }
  // Labels left on another or off their arcs go first in another round.
  constexpr int kRounds = 3;
  // Room is made by moving others for at most this many labels, on a map
  // of at most this many links, looking at this many places in all: a map
  // too crowded for it keeps what the rounds gave.
  constexpr std::size_t kMostMoved = 16;
  constexpr std::size_t kMostShuffled = 256;
  constexpr std::size_t kMostTries = 20000;
  const std::vector<QPointF> middles = centres;
  std::vector<QPointF> best;
  std::pair<std::size_t, std::size_t> bestScore(std::numeric_limits<std::size_t>::max(), 0);
  // This round's labels without a place apart, and those apart but off their arcs.
  std::vector<std::size_t> left;
  std::vector<std::size_t> offArc;
  std::vector<std::size_t> bestLeftLinks;
  for (int round = 0;; ++round) {
    left.clear();
    offArc.clear();
    centres = middles;
    LabelBoxGrid placed(area);
    for (const std::size_t i : order) {
      const Bend& bend = *bends[i];
      QRectF box(QPointF(0, 0), boxes[i]);
      const BendLengths lengths(bend);
      const double length = lengths.total();
      const double first = bowSign(bend);
      // Each stop's point and the normal there, found once for every pass.
      std::array<std::pair<QPointF, QPointF>, std::size(kLabelStops)> besides;
      for (std::size_t k = 0; k < std::size(kLabelStops); ++k) {
        const double t = lengths.tAt(length * kLabelStops[k]);
        const double angle = bend.angleAt(t);
        // The left-hand normal of the direction of travel, as the bow's sign is.
        besides[k] = {bend.at(t), QPointF(-std::sin(angle), std::cos(angle))};
      }
      const double step = box.height() + 2;
      // Each place beside the arc, by stop, row (label heights out, 0 against
      // the arc) and side, looked at once however many passes ask: whether it
      // is clear of the stations, names and mode labels (`free`), of the
      // labels placed before (`apart`) and of every line (`clear`); -1 unknown.
      struct Beside {
        std::int8_t free = -1;
        std::int8_t apart = -1;
        std::int8_t clear = -1;
        QPointF centre;
      };
      std::array<Beside, std::size(kLabelStops) * 3 * 2> places{};
      std::optional<QPointF> besideClear;
      const auto look = [&](std::size_t k, int row, int sideIndex, bool apart, bool clear, bool alone) {
        Beside& place = places[(k * 3 + static_cast<std::size_t>(row)) * 2 + static_cast<std::size_t>(sideIndex)];
        if (place.free < 0) {
          const auto& [at, normal] = besides[k];
          const double reach = besideReach(normal, box.size());
          const double side = sideIndex == 0 ? first : -first;
          box.moveCenter(at + normal * (side * (reach + row * step)));
          place.centre = box.center();
          place.free = clearOfMap(box);
        }
        if (!place.free) return false;
        if (!besideClear) besideClear = place.centre;
        box.moveCenter(place.centre);
        if (apart) {
          if (place.apart < 0) place.apart = !placed.overlaps(box);
          if (!place.apart) return false;
        }
        if (clear) {
          if (place.clear < 0) place.clear = !lines.crosses(box);
          if (!place.clear) return false;
        }
        // No other link's line as near as its own, 3 pixels off.
        return !alone || !lines.othersNear(box, i, 6);
      };
      // The first place `rows` out, stop by stop, whose box is free, and apart
      // and clear when asked.
      const auto beside = [&](std::initializer_list<int> rows, bool apart, bool clear,
                              bool alone = false) -> std::optional<QPointF> {
        for (std::size_t k = 0; k < std::size(kLabelStops); ++k)
          for (const int row : rows)
            for (const int sideIndex : {0, 1})
              if (look(k, row, sideIndex, apart, clear, alone))
                return places[(k * 3 + static_cast<std::size_t>(row)) * 2 + static_cast<std::size_t>(sideIndex)].centre;
        return std::nullopt;
      };
      // Where on or against its arc the label is free and apart: the first
      // place no other link's line comes as near as its own, else the first
      // place at all; else, farther off the arc, the first place no other
      // line comes as near (`nearArc` false).
      bool nearArc = true;
      const auto ownPlace = [&]() -> std::optional<QPointF> {
        const OwnPlaces& candidates = own[i];
        const auto first = [&](bool near, bool alone) -> std::optional<QPointF> {
          for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (!ownFree[i][k] || (candidates[k].ownGap <= 3) != near) continue;
            box.moveCenter(candidates[k].centre);
            if (placed.overlaps(box)) continue;
            if (!alone || !lines.othersNear(box, i, candidates[k].ownGap + 3)) return box.center();
          }
          return std::nullopt;
        };
        std::optional<QPointF> at = first(true, true);
        if (!at) at = first(true, false);
        if (!at) {
          at = first(false, true);
          nearArc = !at;
        }
        return at;
      };
      // Crossing a line hides a little of it under the box; a label on
      // another hides a figure, so being apart comes first.
      std::optional<QPointF> clearOfAll = beside({0}, true, true, apartFirst);
      if (!clearOfAll && apartFirst) clearOfAll = ownPlace();
      // On a small map a label that stands off its arc or on another is
      // brought onto its arc below where the others can make room.
      const bool onItsArc = clearOfAll.has_value() && nearArc;
      if (!clearOfAll) clearOfAll = beside({1, 2}, true, true);
      if (!clearOfAll) clearOfAll = beside({0, 1, 2}, true, false);
      // Else on the link itself, clear of the labels placed before.
      std::optional<QPointF> onTheLink;
      for (std::size_t k = 0; k < std::size(kLabelStops) && !clearOfAll; ++k) {
        if ((blocked[i] & static_cast<std::uint16_t>(1u << k)) != 0) continue;
        box.moveCenter(stops[i][k]);
        if (!view.contains(box)) continue;
        if (!onTheLink) onTheLink = box.center();
        if (!placed.overlaps(box)) clearOfAll = box.center();
      }
      if (!clearOfAll) {
        left.push_back(i);
      } else if (!onItsArc) {
        offArc.push_back(i);
      }
      if (clearOfAll) {
        centres[i] = *clearOfAll;
      } else if (besideClear) {
        centres[i] = *besideClear;
      } else if (onTheLink) {
        centres[i] = *onTheLink;
      }
      box.moveCenter(centres[i]);
      // A label of a link in view is never cut by the view's edge.
      if (view.contains(centres[i])) box = graphKeptInside(box, view);
      centres[i] = box.center();
      placed.add(box);
    }
    // Labels on others count before labels off their arcs.
    const std::pair<std::size_t, std::size_t> score(left.size(), offArc.size());
    if (score < bestScore) {
      bestScore = score;
      best = centres;
      bestLeftLinks = left;
      bestLeftLinks.insert(bestLeftLinks.end(), offArc.begin(), offArc.end());
    }
    if (!apartFirst || (left.empty() && offArc.empty()) || round == kRounds) break;
    std::vector<std::size_t> next = left;
    next.insert(next.end(), offArc.begin(), offArc.end());
    for (const std::size_t i : order)
      if (std::find(next.begin(), next.end(), i) == next.end()) next.push_back(i);
    order = std::move(next);
  }
  centres = std::move(best);
  // A few labels still on another or off their arcs: each may take a place
  // on or against its arc where a single label stands, when that one can go
  // to another such place of its own, itself perhaps taking the place of
  // one more that can, up to four deep.
  if (!apartFirst || bestLeftLinks.empty() || bestLeftLinks.size() > kMostMoved || order.size() > kMostShuffled)
    return;
  std::vector<QRectF> rects(bends.size());
  for (const std::size_t i : order) {
    rects[i] = QRectF(QPointF(0, 0), boxes[i]);
    rects[i].moveCenter(centres[i]);
  }
  // Boxes taken by the moves being tried, and the labels they move.
  std::vector<QRectF> taking;
  std::vector<std::size_t> moving;
  // The places the search may look at in all, so that a map with no room
  // to make costs a bounded search.
  std::size_t tries = kMostTries;
  const auto moves = [&](auto&& self, std::size_t j, int depth) -> bool {
    moving.push_back(j);
    for (const bool alone : {true, false}) {
      for (std::size_t m = 0; m < own[j].size(); ++m) {
        if (!ownFree[j][m] || own[j][m].ownGap > 3) continue;
        if (tries == 0) break;
        --tries;
        QRectF to(QPointF(0, 0), boxes[j]);
        to.moveCenter(own[j][m].centre);
        if (alone && lines.othersNear(to, j, own[j][m].ownGap + 3)) continue;
        if (std::any_of(taking.begin(), taking.end(), [&](const QRectF& t) { return graphBoxesMeet(t, to); }))
          continue;
        std::optional<std::size_t> standing;
        bool more = false;
        for (const std::size_t q : order) {
          if (std::find(moving.begin(), moving.end(), q) != moving.end() || !graphBoxesMeet(rects[q], to)) continue;
          more = more || standing.has_value();
          standing = q;
        }
        if (more || (standing && depth == 0)) continue;
        if (standing) {
          taking.push_back(to);
          const bool went = self(self, *standing, depth - 1);
          taking.pop_back();
          if (!went) continue;
        }
        rects[j] = to;
        centres[j] = to.center();
        moving.pop_back();
        return true;
      }
    }
    moving.pop_back();
    return false;
  };
  for (const std::size_t i : bestLeftLinks) moves(moves, i, 4);
}

// Blends `colour`'s premultiplied lanes at alpha `a` (0 to 255) over one
// premultiplied ARGB32 pixel. The four channels sit side by side in 16-bit
// lanes: each lane's (share + channel * keep) stays below 65 153, where
// (x + 1 + (x >> 8)) >> 8 is x / 255 exactly, so one multiplication and one
// division trick serve all four. `shares` holds, per alpha, each channel's
// share with the rounding term (blue, green, red, alpha's rounding term).
inline void graphBlendPixel(QRgb* pixel, const std::array<std::uint64_t, 256>& shares, int a) {
  const std::uint64_t d = *pixel;
  const std::uint64_t lanes = (d & 0xffu) | ((d & 0xff00u) << 8) | ((d & 0xff0000u) << 16) | ((d & 0xff000000u) << 24);
  const std::uint64_t sum = shares[static_cast<std::size_t>(a)] + lanes * static_cast<std::uint64_t>(255 - a);
  constexpr std::uint64_t kLow = 0x00ff00ff00ff00ffULL;
  const std::uint64_t q =
      (((sum + 0x0001000100010001ULL + ((sum >> 8) & kLow)) >> 8) & kLow) + (static_cast<std::uint64_t>(a) << 48);
  *pixel = static_cast<QRgb>((q & 0xffu) | ((q >> 8) & 0xff00u) | ((q >> 16) & 0xff0000u) | ((q >> 24) & 0xff000000u));
}

std::array<std::uint64_t, 256> graphColourShares(const QColor& colour) {
  std::array<std::uint64_t, 256> shares{};
  for (int a = 0; a < 256; ++a) {
    shares[static_cast<std::size_t>(a)] = static_cast<std::uint64_t>(colour.blue() * a + 127) |
                                          (static_cast<std::uint64_t>(colour.green() * a + 127) << 16) |
                                          (static_cast<std::uint64_t>(colour.red() * a + 127) << 32) | (127ULL << 48);
  }
  return shares;
}

// x rounded half away from zero, as llround does, without the library call.
inline qint64 graphRound(double x) { return static_cast<qint64>(x + (x >= 0 ? 0.5 : -0.5)); }

// An image's pixels for the threads that draw into it: QImage::scanLine
// may detach and counts each call, so the rows are found from one bits().
struct GraphPixels {
  explicit GraphPixels(QImage& image)
      : bits(image.bits()), stride(image.bytesPerLine()), width(image.width()), height(image.height()) {}
  QRgb* row(int y) const { return reinterpret_cast<QRgb*>(bits + static_cast<qsizetype>(y) * stride); }
  uchar* bits;
  qsizetype stride;
  int width;
  int height;
};

// A filled triangle blended into rows [top, bottom) of a premultiplied
// ARGB32 image in an opaque colour: each pixel's coverage is its centre's
// distance inside the nearest edge plus a half, clamped to 0 to 1, the
// usual edge antialiasing of a small convex shape. Thousands of arrowheads
// cost the raster engine's polygon filler far more than the few pixels each
// covers.
void graphFillTriangle(const GraphPixels& image, const std::array<std::uint64_t, 256>& shares,
                       const std::array<QPointF, 3>& p, int top, int bottom) {
  // Each edge as a·x + b·y + c, positive inside, (a, b) of unit length.
  const double turn = (p[1].x() - p[0].x()) * (p[2].y() - p[0].y()) - (p[1].y() - p[0].y()) * (p[2].x() - p[0].x());
  if (!(std::abs(turn) > 1e-9)) return;
  const double sign = turn > 0 ? 1 : -1;
  std::array<std::array<double, 3>, 3> edge{};
  for (std::size_t i = 0; i < 3; ++i) {
    const QPointF& u = p[i];
    const QPointF& v = p[(i + 1) % 3];
    const double length = graphDistance(u, v);
    if (!(length > 0)) return;
    const double a = -(v.y() - u.y()) * sign / length;
    const double b = (v.x() - u.x()) * sign / length;
    edge[i] = {a, b, -(a * u.x() + b * u.y())};
  }
  const double left = std::min({p[0].x(), p[1].x(), p[2].x()});
  const double right = std::max({p[0].x(), p[1].x(), p[2].x()});
  const double high = std::min({p[0].y(), p[1].y(), p[2].y()});
  const double low = std::max({p[0].y(), p[1].y(), p[2].y()});
  const int x0 = static_cast<int>(std::clamp(std::floor(left), 0.0, static_cast<double>(image.width)));
  const int x1 = static_cast<int>(std::clamp(std::ceil(right), 0.0, static_cast<double>(image.width)));
  const int y0 = std::max(top, static_cast<int>(std::clamp(std::floor(high), 0.0, static_cast<double>(image.height))));
  const int y1 = std::min(bottom, static_cast<int>(std::clamp(std::ceil(low), 0.0, static_cast<double>(image.height))));
  for (int y = y0; y < y1; ++y) {
    QRgb* pixels = image.row(y);
    const double cy = y + 0.5;
    for (int x = x0; x < x1; ++x) {
      const double cx = x + 0.5;
      double inside = 0.5;
      double least = std::numeric_limits<double>::max();
      for (const auto& e : edge) least = std::min(least, e[0] * cx + e[1] * cy + e[2]);
      inside += least;
      if (inside <= 0) continue;
      const int a = inside >= 1 ? 255 : static_cast<int>(inside * 255 + 0.5);
      if (a > 0) graphBlendPixel(pixels + x, shares, a);
    }
  }
}

// One-pixel antialiased lines, Xiaolin Wu's way: two pixels per step
// across the line, and the links' arrowheads over them. The pieces of the
// curves and the heads are gathered first and drawn band by band of rows.
// Within a band each colour's lines go into a coverage layer of one byte a
// pixel, joined as the image's own blending would join them (the alphas
// compose over each other); the layers are then blended into the band of
// the premultiplied ARGB32 image, in the order they were made, and the
// heads filled over them in the order they came. One colour's lines over
// one another give what drawing them in turn gives, at a byte's store a
// pixel instead of a full blend, and a band's layers and image rows stay in
// the cache while it is drawn, where a steep line drawn whole reaches a new
// row at every pixel. Bands share no pixel, so they are drawn over a few
// threads, each pixel taking its blends in the order one pass gives it.
// The raster engine's cosmetic pen does the per-pixel work but hands every
// batch of spans to its worker threads; thousands of links then cost a
// hundred milliseconds and more, most of it waiting on those threads.
class GraphLineCoverage {
 public:
  // Rows a band: taller bands draw fewer pieces twice where a piece
  // crosses into the next band, and walk their curves fewer times, while a
  // band's coverage layers and rows of a window-wide picture still fit a
  // core's own cache.
  static constexpr int kRows = 32;

  // Lines over `background`, which each band's rows are filled with first.
  GraphLineCoverage(QImage& image, QRgb background)
      : image_(image),
        background_(background),
        width_(image.width()),
        height_(image.height()),
        bands_(static_cast<std::size_t>(std::max(0, (height_ + kRows - 1) / kRows))),
        bandHeads_(bands_.size()) {}

  // A point where two pieces of a curve meet.
  struct Corner {
    double x;
    double y;
  };
  // The bands of a picture `height` pixels high.
  static std::size_t bandsFor(int height) { return static_cast<std::size_t>(std::max(0, (height + kRows - 1) / kRows)); }
  // Which pieces of each of `slots` curves reach each band's rows within a
  // pixel and a half of their ends: band by band a word per curve, bit i - 1
  // for the piece that ends at corner i. A band reads its own row of words
  // side by side, and only the corners of the pieces it draws, instead of
  // asking every piece of every curve near it. A curve's words are written
  // from its first band to its last; the others are never read.
  class BandPieces {
   public:
    BandPieces(std::size_t slots, int height)
        : slots_(slots), words_(std::make_unique_for_overwrite<std::uint64_t[]>(slots * bandsFor(height))) {}
    std::uint64_t* column(std::size_t slot) { return words_.get() + slot; }
    std::size_t stride() const { return slots_; }

   private:
    std::size_t slots_;
    std::unique_ptr<std::uint64_t[]> words_;
  };
  // A curve cut into its pieces ahead, for a picture `height` pixels high:
  // its segments + 1 corners, and its column of a BandPieces with the bands
  // from `firstBand` to `lastBand` any piece reaches.
  struct Cut {
    int segments = 0;
    std::array<Corner, 65> corners;
    const std::uint64_t* pieces;
    std::size_t stride;
    std::uint32_t firstBand;
    std::uint32_t lastBand;
  };
  // The pieces a curve in device pixels is drawn as.
  static int segmentsFor(QPointF a, QPointF control, QPointF b) {
    return std::clamp(static_cast<int>((graphDistance(a, control) + graphDistance(control, b)) / 12), 1, 64);
  }
  // Cuts the curve into `cut`, its pieces by band into `slot` of `table`.
  // The words are gathered in `spare`, a word a band kept zero between
  // cuts, and each written once: a curve's pieces mostly share their bands.
  static void cutCurve(QPointF a, QPointF control, QPointF b, int segments, int height, Cut& cut,
                       BandPieces& table, std::size_t slot, std::vector<std::uint64_t>& spare) {
    if (spare.size() < bandsFor(height)) spare.assign(bandsFor(height), 0);
    const auto bandOf = [height](double y) {
      return static_cast<std::uint32_t>(
          static_cast<std::size_t>(std::clamp(y, 0.0, static_cast<double>(height - 1))) / kRows);
    };
    std::uint64_t* column = table.column(slot);
    const std::size_t stride = table.stride();
    std::uint32_t first = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t last = 0;
    Corner* out = cut.corners.data();
    out[0] = {a.x(), a.y()};
    for (int i = 1; i <= segments; ++i) {
      const double t = static_cast<double>(i) / segments;
      const double u = 1 - t;
      const QPointF p = u * u * a + 2 * u * t * control + t * t * b;
      out[i] = {p.x(), p.y()};
      const double low = std::min(out[i - 1].y, p.y()) - 2;
      const double high = std::max(out[i - 1].y, p.y()) + 2;
      if (!(high >= 0 && low < height)) continue;
      const std::uint32_t from = bandOf(low);
      const std::uint32_t to = bandOf(high);
      first = std::min(first, from);
      last = std::max(last, to);
      for (std::uint32_t band = from; band <= to; ++band) spare[band] |= std::uint64_t{1} << (i - 1);
    }
    for (std::uint32_t band = first; band <= last && first <= last; ++band) {
      column[band * stride] = spare[band];
      spare[band] = 0;
    }
    cut.segments = segments;
    cut.pieces = column;
    cut.stride = stride;
    cut.firstBand = first > last ? 1 : first;
    cut.lastBand = first > last ? 0 : last;
  }

  // The colour of the curves added after; its alpha is the lines' alpha.
  void useColour(const QColor& colour) {
    Layer layer;
    layer.shares = graphColourShares(QColor(colour.red(), colour.green(), colour.blue()));
    for (int coverage = 0; coverage < 256; ++coverage)
      layer.alphaOf[static_cast<std::size_t>(coverage)] = static_cast<std::uint8_t>((colour.alpha() * coverage + 127) / 255);
    layers_.push_back(layer);
  }

  // A quadratic curve in device pixels as `segments` straight pieces, kept
  // to draw later; each band draws the pieces that reach it. `cut`, when
  // given, is the curve already cut for this picture's height (it must
  // outlive finish); the others are cut in start().
  void curve(QPointF a, QPointF control, QPointF b, int segments, const Cut* cut = nullptr) {
    if (layers_.empty() || bands_.empty() || segments < 1) return;
    // The curve lies within its control points' bounds, and so do its pieces.
    const double low = std::min({a.y(), control.y(), b.y()}) - 2;
    const double high = std::max({a.y(), control.y(), b.y()}) + 2;
    if (!(high >= 0) || !(low < height_)) return;
    const auto index = static_cast<std::uint32_t>(curves_.size());
    curves_.push_back({a, control, b, segments, layers_.size() - 1, cut && cut->segments == segments ? cut : nullptr});
    for (std::size_t band = bandOf(low), last = bandOf(high); band <= last; ++band) bands_[band].push_back(index);
  }

  // An arrowhead in device pixels, filled with `shares` (which must outlive
  // finish) over every line.
  void head(const std::array<std::uint64_t, 256>& shares, const std::array<QPointF, 3>& p) {
    if (bands_.empty()) return;
    const double high = std::min({p[0].y(), p[1].y(), p[2].y()});
    const double low = std::max({p[0].y(), p[1].y(), p[2].y()});
    const int y0 = static_cast<int>(std::clamp(std::floor(high), 0.0, static_cast<double>(height_)));
    const int y1 = static_cast<int>(std::clamp(std::ceil(low), 0.0, static_cast<double>(height_)));
    if (y0 >= y1) return;
    const auto index = static_cast<std::uint32_t>(heads_.size());
    heads_.push_back({p, &shares});
    for (auto band = static_cast<std::size_t>(y0 / kRows); band <= static_cast<std::size_t>((y1 - 1) / kRows); ++band)
      bandHeads_[band].push_back(index);
  }

  // Cuts the curves into their pieces, then starts the bands over the kept
  // threads and returns: the calling thread may draw elsewhere meanwhile.
  // finish() draws what the threads have not taken and waits for them. The
  // bands fill their rows with the background first.
  void start() {
    if (width_ <= 0) return;
    pixels_.emplace(image_);
    const std::size_t workers = graphWorkers(bands_.size(), 2);
    scratch_.assign(workers, {});
    // Only the curves not cut ahead are cut here.
    std::vector<std::size_t> uncut;
    for (std::size_t k = 0; k < curves_.size(); ++k)
      if (!curves_[k].cut) uncut.push_back(k);
    ownCuts_ = std::make_unique_for_overwrite<Cut[]>(uncut.size());
    ownPieces_.emplace(uncut.size(), height_);
    const std::size_t cutters = graphWorkers(uncut.size(), 256);
    std::vector<std::vector<std::uint64_t>> spares(cutters);
    graphParallelFor(uncut.size(), cutters, [&](std::size_t k, std::size_t worker) {
      Curve& c = curves_[uncut[k]];
      cutCurve(c.a, c.control, c.b, c.segments, height_, ownCuts_[k], *ownPieces_, k, spares[worker]);
      c.cut = &ownCuts_[k];
    });
    // What the bands read of each curve, side by side.
    walks_.clear();
    walks_.reserve(curves_.size());
    for (const Curve& c : curves_)
      walks_.push_back({c.cut->corners.data(), c.cut->pieces, c.cut->stride, c.cut->firstBand, c.cut->lastBand, c.layer});
    bandLoop_.emplace(bands_.size(), workers, bandWork_);
  }
  void finish() {
    if (bandLoop_) bandLoop_->finish();
    bandLoop_.reset();
    pixels_.reset();
  }

 private:
  // One band, drawn into the worker's own coverage rows, zero between bands.
  struct BandWork {
    GraphLineCoverage* self;
    void operator()(std::size_t band, std::size_t worker) const {
      const int top = static_cast<int>(band) * kRows;
      for (int y = top; y < std::min(self->height_, top + kRows); ++y)
        std::fill_n(self->pixels_->row(y), self->width_, self->background_);
      if (self->bands_[band].empty() && self->bandHeads_[band].empty()) return;
      std::vector<std::uint8_t>& coverage = self->scratch_[worker];
      if (coverage.empty())
        coverage.assign(std::max<std::size_t>(self->layers_.size(), 1) * static_cast<std::size_t>(kRows) *
                            static_cast<std::size_t>(self->width_),
                        0);
      self->drawBand(band, coverage.data());
    }
  };
  struct Layer {
    std::array<std::uint64_t, 256> shares{};
    std::array<std::uint8_t, 256> alphaOf{};
  };
  struct Piece {
    QPointF from;
    QPointF to;
    std::size_t layer;
  };
  struct Curve {
    QPointF a;
    QPointF control;
    QPointF b;
    int segments;
    std::size_t layer;
    // Its corners and each band's pieces; null until cut.
    const Cut* cut;
  };
  // A cut curve as its bands read it.
  struct Walk {
    const Corner* corners;
    const std::uint64_t* pieces;
    std::size_t stride;
    std::uint32_t firstBand;
    std::uint32_t lastBand;
    std::size_t layer;
  };
  struct Head {
    std::array<QPointF, 3> corners;
    const std::array<std::uint64_t, 256>* shares;
  };
  // The band being drawn: its rows and each colour's coverage of them.
  struct Band {
    int top;
    int bottom;
    std::uint8_t* coverage;
  };

  // How many curves ahead a band asks for corners.
  static constexpr std::size_t kAhead = 6;

  std::size_t bandOf(double y) const {
    return static_cast<std::size_t>(std::clamp(y, 0.0, static_cast<double>(height_ - 1))) / kRows;
  }

  // Calls `each` with the curve's pieces that reach band `band`, in order
  // along the curve.
  template <typename F>
  void piecesIn(const Walk& c, std::size_t band, F&& each) const {
    if (band < c.firstBand || band > c.lastBand) return;
    const Corner* at = c.corners;
    for (std::uint64_t left = c.pieces[band * c.stride]; left != 0; left &= left - 1) {
      const int i = std::countr_zero(left) + 1;
      each(Piece{QPointF(at[i - 1].x, at[i - 1].y), QPointF(at[i].x, at[i].y), c.layer});
    }
  }

  std::uint8_t* layerRow(const Band& band, std::size_t layer, std::size_t row) const {
    return band.coverage + (layer * kRows + row) * static_cast<std::size_t>(width_);
  }

  void drawBand(std::size_t index, std::uint8_t* coverage) {
    const Band band{static_cast<int>(index) * kRows, std::min(height_, static_cast<int>(index + 1) * kRows), coverage};
    // The columns the band's pieces can cover, in whole words of 8.
    double left = width_;
    double right = 0;
    const std::vector<std::uint32_t>& listed = bands_[index];
    for (std::size_t n = 0; n < listed.size(); ++n) {
      // Prefetch the corners of the curve kAhead places on: each curve's
      // corners lie in memory of their own, and waiting for them was most of
      // a band's time.
      if (n + kAhead < listed.size()) {
        const Walk& next = walks_[listed[n + kAhead]];
        if (index >= next.firstBand && index <= next.lastBand) {
          if (const std::uint64_t pieces = next.pieces[index * next.stride]; pieces != 0)
            __builtin_prefetch(next.corners + std::countr_zero(pieces));
        }
      }
      piecesIn(walks_[listed[n]], index, [&](const Piece& piece) {
        left = std::min({left, piece.from.x(), piece.to.x()});
        right = std::max({right, piece.from.x(), piece.to.x()});
        line(band, piece);
      });
    }
    const auto words = static_cast<std::size_t>(width_) / 8;
    const auto firstWord = static_cast<std::size_t>(std::clamp(left - 2, 0.0, static_cast<double>(width_))) / 8;
    const auto lastWord =
        std::min(words, static_cast<std::size_t>(std::clamp(right + 2, 0.0, static_cast<double>(width_))) / 8 + 1);
    for (int y = band.top; y < band.bottom && !bands_[index].empty(); ++y) {
      const auto r = static_cast<std::size_t>(y - band.top);
      QRgb* pixels = pixels_->row(y);
      for (std::size_t l = 0; l < layers_.size(); ++l) {
        std::uint8_t* row = layerRow(band, l, r);
        const auto blend = [&](std::size_t x) {
          if (const int a = row[x]; a != 0) {
            graphBlendPixel(pixels + x, layers_[l].shares, a);
            row[x] = 0;
          }
        };
        for (std::size_t w = firstWord; w < lastWord; ++w) {
          std::uint64_t eight = 0;
          std::memcpy(&eight, row + w * 8, 8);
          if (eight == 0) continue;
          for (std::size_t x = w * 8; x < w * 8 + 8; ++x) blend(x);
        }
        // The last few columns past the whole words.
        for (std::size_t x = words * 8; x < static_cast<std::size_t>(width_); ++x) blend(x);
      }
    }
    for (const std::uint32_t k : bandHeads_[index])
      graphFillTriangle(*pixels_, *heads_[k].shares, heads_[k].corners, band.top, band.bottom);
  }

  // The columns (rows, for a steep line) whose pixel centres lie in
  // [from, to): the pieces of a curve share no column and cover no pixel
  // twice. Only the band's rows take coverage.
  void line(const Band& band, const Piece& piece) const {
    double x0 = piece.from.x(), y0 = piece.from.y(), x1 = piece.to.x(), y1 = piece.to.y();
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
    if (!(dx > 0)) return;
    const double gradient = (y1 - y0) / dx;
    // A steep line's columns are the image's rows: only the band's are walked.
    const int limit = steep ? band.bottom : width_;
    const int start = static_cast<int>(std::clamp(std::ceil(x0 - 0.5), -1.0, static_cast<double>(limit)));
    const int first = std::max({start, 0, steep ? band.top : 0});
    const int end = static_cast<int>(std::clamp(std::ceil(x1 - 0.5), -1.0, static_cast<double>(limit)));
    if (first >= end) return;
    // The line's height at each column's centre in 16.16 fixed point: one
    // addition a column, the row and the share below it read off its bits.
    // Its height at `first` is the one the additions from `start` reach.
    const qint64 step = graphRound(gradient * 65536);
    qint64 y = graphRound((y0 + gradient * (start + 0.5 - x0) - 0.5) * 65536) + step * (first - start);
    const Layer& layer = layers_[piece.layer];
    // The walked columns lie inside the picture and, for a steep line, in
    // the band's rows: only the two pixels across the line are checked.
    if (steep) {
      for (int x = first; x < end; ++x, y += step) {
        const int row = static_cast<int>(y >> 16);
        const int below = static_cast<int>((y >> 8) & 0xff);
        std::uint8_t* held = layerRow(band, piece.layer, static_cast<std::size_t>(x - band.top));
        if (row >= 0 && row < width_) plot(layer, held[row], 255 - below);
        if (row + 1 >= 0 && row + 1 < width_) plot(layer, held[row + 1], below);
      }
    } else {
      for (int x = first; x < end; ++x, y += step) {
        const int row = static_cast<int>(y >> 16);
        const int below = static_cast<int>((y >> 8) & 0xff);
        if (row >= band.top && row < band.bottom)
          plot(layer, layerRow(band, piece.layer, static_cast<std::size_t>(row - band.top))[x], 255 - below);
        if (row + 1 >= band.top && row + 1 < band.bottom)
          plot(layer, layerRow(band, piece.layer, static_cast<std::size_t>(row + 1 - band.top))[x], below);
      }
    }
  }

  // Coverage in 0 to 255; the alphas compose as src-over composes them.
  static void plot(const Layer& layer, std::uint8_t& held, int coverage) {
    const int a = layer.alphaOf[static_cast<std::size_t>(coverage)];
    if (a == 0) return;
    const int t = (255 - held) * a + 128;
    held = static_cast<std::uint8_t>(held + ((t + (t >> 8)) >> 8));
  }

  QImage& image_;
  QRgb background_;
  // The image's rows while the bands are drawn.
  std::optional<GraphPixels> pixels_;
  std::vector<std::vector<std::uint8_t>> scratch_;
  BandWork bandWork_{this};
  std::optional<GraphLoop<BandWork>> bandLoop_;
  int width_;
  int height_;
  std::vector<Layer> layers_;
  std::vector<Curve> curves_;
  // The cuts of the curves not cut ahead, and their bands' pieces.
  std::unique_ptr<Cut[]> ownCuts_;
  std::optional<BandPieces> ownPieces_;
  std::vector<Walk> walks_;
  // Each band's curves and arrowheads, in the order they were added.
  std::vector<std::vector<std::uint32_t>> bands_;
  std::vector<Head> heads_;
  std::vector<std::vector<std::uint32_t>> bandHeads_;
};

// Copies a sprite so its anchor lands at `anchor`, snapped to the device's
// pixels: a copy at a whole pixel is a plain blit, never a resampling.
void graphBlit(QPainter& painter, const NetworkGraphSprite& s, QPointF anchor, qreal ratio) {
  const QPointF at = anchor + s.offset;
  painter.drawImage(QPointF(std::round(at.x() * ratio) / ratio, std::round(at.y() * ratio) / ratio), s.image);
}

// Copies of sprites blended into a premultiplied ARGB32 image at whole
// pixels, as the raster engine blends an image there (source over, an
// opaque pixel copied, a clear one skipped), band by band of rows over a few
// threads: each pixel takes its copies in the order they were listed.
struct GraphSpriteCopy {
  QImage image;
  QPoint at;
};
// A premultiplied pixel over another, the raster engine's BYTE_MUL, two
// channels a multiplication, without its branches: an opaque pixel keeps
// none of what lay under it and a clear one all of it, exactly, so loops of
// it run over whole vectors.
inline void graphBlendOver(QRgb* d, QRgb pixel) {
  const QRgb keep = 255 - (pixel >> 24);
  QRgb t = (*d & 0xff00ffu) * keep;
  t = ((t + ((t >> 8) & 0xff00ffu) + 0x800080u) >> 8) & 0xff00ffu;
  QRgb u = ((*d >> 8) & 0xff00ffu) * keep;
  u = (u + ((u >> 8) & 0xff00ffu) + 0x800080u) & 0xff00ff00u;
  *d = pixel + (u | t);
}

// One copy into rows [top, bottom) of the image.
void graphBlendSprite(const GraphPixels& target, const GraphSpriteCopy& c, int top, int bottom) {
  const int x0 = std::max(0, c.at.x());
  const int x1 = std::min(target.width, c.at.x() + c.image.width());
  const int y0 = std::max({0, top, c.at.y()});
  const int y1 = std::min({target.height, bottom, c.at.y() + c.image.height()});
  const uchar* sprite = c.image.constBits();
  const qsizetype stride = c.image.bytesPerLine();
  for (int y = y0; y < y1; ++y) {
    // The sprite is never the image it goes into.
    QRgb* __restrict d = target.row(y) + x0;
    const QRgb* __restrict src =
        reinterpret_cast<const QRgb*>(sprite + static_cast<qsizetype>(y - c.at.y()) * stride) + (x0 - c.at.x());
    for (int x = 0; x < x1 - x0; ++x) graphBlendOver(d + x, src[x]);
  }
}

// A sprite laid out for copying whole into an image: per row, the columns
// that are not clear and within them the longest run of opaque pixels, which
// a copy of the row takes as they are. A station's circle is mostly its
// opaque fill, so a copy is mostly a move of memory.
class GraphOpaqueSprite {
 public:
  explicit GraphOpaqueSprite(QImage image) : image_(std::move(image)) {
    rows_.resize(static_cast<std::size_t>(std::max(0, image_.height())));
    for (int y = 0; y < image_.height(); ++y) {
      const auto* src = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
      Row& row = rows_[static_cast<std::size_t>(y)];
      int left = 0;
      int right = image_.width();
      while (left < right && src[left] == 0) ++left;
      while (right > left && src[right - 1] == 0) --right;
      row = {left, right, left, left};
      for (int x = left; x < right;) {
        if (src[x] >> 24 != 255) {
          ++x;
          continue;
        }
        const int from = x;
        while (x < right && src[x] >> 24 == 255) ++x;
        if (x - from > row.opaqueEnd - row.opaqueBegin) {
          row.opaqueBegin = from;
          row.opaqueEnd = x;
        }
      }
    }
  }

  // Source over at `at` in the image's pixels, clipped to the image: what
  // graphBlendSprite gives, an opaque pixel copied, a clear one skipped.
  void blendInto(const GraphPixels& target, QPoint at) const {
    for (int y = std::max(0, -at.y()); y < image_.height() && at.y() + y < target.height; ++y) {
      const Row& row = rows_[static_cast<std::size_t>(y)];
      QRgb* __restrict d = target.row(at.y() + y);
      const auto* __restrict src = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
      const auto blend = [&](int from, int to) {
        for (int x = std::max(from, -at.x()); x < std::min(to, target.width - at.x()); ++x)
          graphBlendOver(d + at.x() + x, src[x]);
      };
      blend(row.left, row.opaqueBegin);
      const int from = std::max(row.opaqueBegin, -at.x());
      const int to = std::min(row.opaqueEnd, target.width - at.x());
      if (from < to)
        std::memcpy(d + at.x() + from, src + from, static_cast<std::size_t>(to - from) * sizeof(QRgb));
      blend(row.opaqueEnd, row.right);
    }
  }

 private:
  struct Row {
    int left;
    int right;
    int opaqueBegin;
    int opaqueEnd;
  };
  QImage image_;
  std::vector<Row> rows_;
};

// The last pass over a scene drawn into an image, band by band of rows over
// a few threads: what was drawn there goes over `lines` (source over, into
// the scene image), and `copies` are blended last, each pixel taking them
// in the order they were listed.
void graphFinishScene(QImage& target, const QImage& lines, const std::vector<GraphSpriteCopy>& copies) {
  constexpr int kRows = 32;
  const int height = target.height();
  const int width = target.width();
  const auto bands = static_cast<std::size_t>((height + kRows - 1) / kRows);
  const GraphPixels pixels(target);
  // Each band's copies, in order.
  std::vector<std::vector<std::uint32_t>> inBand(bands);
  for (std::size_t k = 0; k < copies.size(); ++k) {
    const GraphSpriteCopy& c = copies[k];
    const int y0 = std::max(0, c.at.y());
    const int y1 = std::min(height, c.at.y() + c.image.height());
    if (y0 >= y1 || c.at.x() >= width || c.at.x() + c.image.width() <= 0) continue;
    for (int band = y0 / kRows; band <= (y1 - 1) / kRows; ++band)
      inBand[static_cast<std::size_t>(band)].push_back(static_cast<std::uint32_t>(k));
  }
  graphParallelFor(bands, graphWorkers(bands, 2), [&](std::size_t band, std::size_t) {
    const int top = static_cast<int>(band) * kRows;
    const int bottom = std::min(height, top + kRows);
    for (int y = top; y < bottom; ++y) {
      QRgb* __restrict d = pixels.row(y);
      const QRgb* __restrict under = reinterpret_cast<const QRgb*>(lines.constScanLine(y));
      // Most of the picture is clear of stations or covered by their
      // opaque fills: those pixels are the lines' or stay as they are, and
      // runs of 8 that are all one or the other are taken at once.
      const auto pixel = [&](int x) {
        const QRgb alpha = d[x] >> 24;
        if (alpha == 255) return;
        if (alpha == 0) {
          d[x] = under[x];
          return;
        }
        QRgb below = under[x];
        graphBlendOver(&below, d[x]);
        d[x] = below;
      };
      int x = 0;
      for (; x + 8 <= width; x += 8) {
        QRgb any = 0;
        QRgb all = ~QRgb{0};
        for (int k = 0; k < 8; ++k) {
          any |= d[x + k];
          all &= d[x + k];
        }
        if (any >> 24 == 0) {
          std::memcpy(d + x, under + x, 8 * sizeof(QRgb));
        } else if (all >> 24 != 255) {
          for (int k = 0; k < 8; ++k) pixel(x + k);
        }
      }
      for (; x < width; ++x) pixel(x);
    }
    for (const std::uint32_t k : inBand[band]) graphBlendSprite(pixels, copies[k], top, bottom);
  });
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

const NetworkGraphWidget::NameGlyphs& NetworkGraphWidget::nameGlyphs(const QRawFont& font,
                                                                      const QFontMetricsF& metrics,
                                                                      const QString& text) {
  const auto it = nameGlyphs_.constFind(text);
  if (it != nameGlyphs_.constEnd()) return *it;
  if (nameGlyphs_.size() >= kGraphSpriteLimit) nameGlyphs_.clear();
  NameGlyphs out;
  // Latin letters, digits and signs map one character to one glyph; any
  // other script is left to the text layout.
  const bool plain = font.isValid() && std::all_of(text.begin(), text.end(), [](QChar ch) {
    return ch.unicode() >= 0x20 && ch.unicode() < 0x250;
  });
  const QList<quint32> indexes = plain ? font.glyphIndexesForString(text) : QList<quint32>();
  const bool shown = plain && !text.isEmpty() && !indexes.contains(0u);
  if (shown) {
    const QList<QPointF> advances = font.advancesForGlyphIndexes(indexes, QRawFont::KernedAdvances);
    QList<QPointF> positions;
    positions.reserve(advances.size());
    double x = 0;
    for (const QPointF& advance : advances) {
      positions.append(QPointF(x, 0));
      x += advance.x();
    }
    out.size = QSizeF(x, font.ascent() + font.descent());
    // Wider than the name's box: the text's own clipping is wanted.
    if (x <= 120) {
      QGlyphRun run;
      run.setRawFont(font);
      run.setGlyphIndexes(indexes);
      run.setPositions(positions);
      out.run = std::move(run);
    }
  } else {
    out.size = smallTextSize(metrics, text);
  }
  return *nameGlyphs_.insert(text, std::move(out));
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
    if (sceneImage_.size() != pixels)
      sceneImage_ = GraphSpareImages::instance().take(pixels, QImage::Format_ARGB32_Premultiplied);
    sceneImage_.setDevicePixelRatio(ratio);
    QPainter painter(&sceneImage_);
    painter.setFont(font());
    paintScene(painter, now, evidence);
    sceneKey_ = key;
    sceneImageRevision_ = sceneRevision_;
    sceneShades_ = std::move(shades);
  }
  out.drawImage(QPointF(0, 0), sceneImage_);
  // Where the keyboard is: a frame round the map while it has the focus (the
  // arrow keys then move the selection).
  if (hasFocus()) {
    out.setPen(QPen(kGraphDirect, 2));
    out.setBrush(Qt::NoBrush);
    out.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
}

NetworkGraphWidget::~NetworkGraphWidget() {
  GraphSpareImages::instance().give(std::move(sceneImage_));
  GraphSpareImages::instance().give(std::move(linesImage_));
}

void NetworkGraphWidget::paintScene(QPainter& painter, WallTime now, const std::vector<std::uint8_t>& evidence) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The painter draws straight into the scene image: the lines, the
  // background and the last pass can go in beside it.
  auto* target = dynamic_cast<QImage*>(painter.device());
  const bool intoImage = target != nullptr && target->isDetached() &&
                         target->format() == QImage::Format_ARGB32_Premultiplied &&
                         painter.transform().type() <= QTransform::TxScale;
  // Into the scene image the background and the lines are drawn below, in
  // an image of their own; any other device, and an empty map, get the
  // painter's own.
  if (!intoImage || positions.empty()) painter.fillRect(rect(), kGraphBackground);
  labels.clear();
  labels.reserve(edges.size() + positions.size());
  if (positions.empty()) {
    painter.setPen(kGraphEmptyText);
    painter.drawText(rect(), Qt::AlignCenter, tr("No map yet — start the radio and press \"Map network\"."));
    return;
  }
  // Labels stand whole inside the graph.
  const QRectF view(rect());
  const double fit = layoutFit();
  QFont small(font().family());
  small.setPointSizeF(8);
  painter.setFont(small);
  const QFontMetricsF metrics(small);
  const QRawFont raw = QRawFont::fromFont(small);
  const qreal ratio = painter.device()->devicePixelRatioF();
  const QString spriteFont = small.key() + QLatin1Char('@') + QString::number(ratio);
  if (spriteFont != spriteFont_) {
    sprites_.clear();
    textSizes_.clear();
    nameGlyphs_.clear();
    // The label stops kept with each bend were measured in the old font.
    bendMemo_.clear();
    spriteFont_ = spriteFont;
  }

  // Each station's name as shown and its mode label, in the order of
  // `positions`, once a paint: two passes ask for them.
  std::vector<QString> shownNames;
  std::vector<QString> modeLabels;
  shownNames.reserve(positions.size());
  modeLabels.reserve(positions.size());
  for (const auto& station : positions) {
    shownNames.push_back(visibleName(station.first.toUpper()));
    modeLabels.push_back(station.first == ownStation ? QString() : stationModeLabel(station.first));
  }

  // The links' label texts by the value they show: a translated text for
  // every link costs more than the rest of its label.
  // Each link's text is found once a paint, though two passes ask for it.
  std::map<QString, QString> signalTexts;
  std::vector<const QString*> linkTexts(edges.size(), nullptr);
  const auto signalLabel = [&signalTexts, &linkTexts, this](std::size_t i) -> const QString& {
    if (linkTexts[i]) return *linkTexts[i];
    const NetworkEdge& e = edges[i];
    QString value = stationSnrValueText(e.snr_db, e.snr_above_range);
    auto it = signalTexts.find(value);
    if (it == signalTexts.end()) {
      it = signalTexts.emplace(std::move(value), mapSignalLabel(e.snr_db, e.snr_above_range)).first;
    }
    linkTexts[i] = &it->second;
    return it->second;
  };

  // Circles, names and label boxes are copies of sprites drawn once each.
  // Straight into the scene image at whole pixels the boxes are blended
  // over threads, as the raster engine blends them; through any other
  // painter they are drawn one by one.
  // The circles and names go through the painter, in turn: a name drawn
  // as glyphs may lie under the next station's circle.
  const bool blendBoxes = intoImage && painter.deviceTransform().isIdentity();
  // Into the scene image, rows cleared over threads, 32 at a time: the
  // raster engine's fill of a fresh picture waits on its own threads.
  if (intoImage) {
    const GraphPixels scene(*target);
    const auto chunks = static_cast<std::size_t>((scene.height + 31) / 32);
    graphParallelFor(chunks, graphWorkers(chunks, 4), [&](std::size_t k, std::size_t) {
      for (int y = static_cast<int>(k) * 32; y < std::min(scene.height, static_cast<int>(k + 1) * 32); ++y)
        std::fill_n(scene.row(y), scene.width, QRgb{0});
    });
  }
  // The circles come in four styles, each looked up once a paint.
  std::array<std::optional<NetworkGraphSprite>, 4> circles;
  // Straight into the scene image the circles are copied by hand, at the
  // whole pixel graphBlit snaps them to, as the painter would blend them:
  // a painter's call costs more than the few thousand pixels it copies.
  std::array<std::optional<GraphOpaqueSprite>, 4> circleCopies;
  std::optional<GraphPixels> scenePixels;
  if (blendBoxes) scenePixels.emplace(*target);
  // The stations' mode labels, to follow the link labels in `labels`.
  std::vector<EdgeLabel> modeBoxes;
  modeBoxes.reserve(positions.size());
  // Each mode label's station, by its place in `positions`.
  std::vector<std::size_t> modeIndex;
  modeIndex.reserve(positions.size());
  // The station pass in order of `positions`, taken up where it was left:
  // into the scene image, where the lines go in beneath later, it is drawn
  // while the kept threads bend the links; any other device draws the
  // stations over the lines, after them.
  auto nextStation = positions.cbegin();
  std::size_t station = 0;
  const auto drawStations = [&](auto&& more) {
    for (; nextStation != positions.cend() && more(); ++nextStation) {
      const QString& name = nextStation->first;
      const QPointF& p = nextStation->second;
      const bool own = name == ownStation;
      const int e = evidence[station++];
      if (!own && e == 3 && !showHistorical) continue;
      const double r = stationRadius(name, fit);
      const QPointF c = screenCenter(p, fit);
      const int style = own ? 0 : std::clamp(e, 1, 3);
      std::optional<NetworkGraphSprite>& circle = circles[static_cast<std::size_t>(style)];
      if (!circle)
        circle = sprite(graphSpriteKey(u'c', {static_cast<quint32>(style), graphKeyLength(r)}), [&] {
          QPen outline(own ? kGraphDirect : kGraphOutline, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
          if (e == 2) {
            outline.setColor(kGraphReported);
            outline.setStyle(Qt::DashLine);
          } else if (e == 3) {
            outline.setColor(kGraphHistoricalOutline);
          }
          return graphCircleSprite(r, outline, own ? kGraphOwnFill : kGraphFill, ratio);
        });
      if (scenePixels) {
        std::optional<GraphOpaqueSprite>& copy = circleCopies[static_cast<std::size_t>(style)];
        if (!copy) copy.emplace(circle->image);
        const QPointF at = c + circle->offset;
        copy->blendInto(*scenePixels,
                        QPoint(static_cast<int>(std::round(at.x())), static_cast<int>(std::round(at.y()))));
      } else {
        graphBlit(painter, *circle, c, ratio);
      }
      if (!highlightStation.isEmpty() && highlightStation == name) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(kGraphSelection, 2.5));
        painter.drawEllipse(c, r + 5, r + 5);
      }
      const QColor nameColour = e == 3 ? kGraphStale : (own ? kGraphDirect : kGraphName);
      const QString& shown = shownNames[station - 1];
      const NameGlyphs& glyphs = nameGlyphs(raw, metrics, shown);
      if (glyphs.run) {
        // Centred in the 120 × 20 box round the centre, as the text would be.
        painter.setPen(nameColour);
        painter.drawGlyphRun(c - QPointF(glyphs.size.width() / 2, glyphs.size.height() / 2 - raw.ascent()),
                             *glyphs.run);
      } else {
        graphBlit(
            painter,
            sprite(graphSpriteKey(u'n', {nameColour.rgba()}, shown),
                   [&] { return graphTextSprite(small, nameColour, QRectF(0, 0, 120, 20), shown, ratio); }),
            c - QPointF(60, 10), ratio);
      }
      if (own) continue;
      const QString& mode = modeLabels[station - 1];
      // Its place is known once the links are bent, below.
      const QRectF box = graphModeLabelBox(c, r, smallTextSize(metrics, mode), view);
      modeBoxes.push_back({box, mode, e == 3 ? kGraphStale : kGraphMode, QString(), -1, name});
      modeIndex.push_back(station - 1);
    }
  };

  // The links bent afresh this paint, cut into their lines' pieces.
  std::unique_ptr<GraphLineCoverage::Cut[]> linkCuts;
  std::optional<GraphLineCoverage::BandPieces> linkPieces;
  std::vector<std::uint8_t> linkCut;
  // The bent paths and their labels' places hold while the places, the
  // links, the mode labels, the view and the size hold; the once-a-second
  // repaint only changes colours.
  const auto cacheKey = std::tuple(layoutRevision_, edgesRevision_, modeLabelsRevision_, zoom, pan.x(), pan.y(),
                                   width(), height());
  // What the link labels are placed from, once the bends are known. The
  // lines do not depend on where the labels sit, so the labels are placed
  // after the lines are started, while the kept threads draw them.
  struct LabelPlacing {
    StationGrid grid;
    LabelBoxGrid names;
    QRectF area;
    std::vector<std::optional<Bend>> bends;
    std::vector<QSizeF> boxes;
    std::vector<LabelStops> stops;
    std::vector<std::uint8_t> stopsFound;
    std::vector<QSizeF> stopBoxes;
    std::vector<std::uint16_t> stopsBlocked;
    // Each link's entry in `memo`, to keep its label stops with it.
    std::vector<LinkGeometry*> memoOf;
    decltype(bendMemo_) memo;
  };
  std::optional<LabelPlacing> placing;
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
    std::vector<QPointF> layoutOf;
    layoutOf.reserve(positions.size());
    // Names, mode labels and signal labels lie near the stations, or along
    // links that bow at most a few radii beyond them.
    QRectF area;
    for (const auto& [name, p] : positions) {
      const QPointF c = screenCenter(p, fit);
      area = area.isNull() ? QRectF(c, QSizeF(1, 1)) : area.united(QRectF(c, QSizeF(1, 1)));
    }
    area.adjust(-80, -80, 80, 80);
    LabelBoxGrid names(area);
    // Each station's circle radius, by its number.
    std::vector<double> radii;
    radii.reserve(positions.size());
    for (const auto& [name, p] : positions) {
      const int id = static_cast<int>(stationIds.size());
      stationIds.emplace_hint(stationIds.end(), name, id);
      layoutOf.push_back(p);
      const bool own = name == ownStation;
      const QPointF c = screenCenter(p, fit);
      const double r = stationRadius(name, fit);
      grid.add(id, c, r);
      radii.push_back(r);
      QRectF nameBox(QPointF(0, 0), nameGlyphs(raw, metrics, shownNames[static_cast<std::size_t>(id)]).size);
      nameBox.moveCenter(c);
      names.add(nameBox);
      (void)own;
    }
    grid.build();
    const double cap = std::max(0.2 * std::min(width(), height()), 48.0);
    decltype(bendMemo_) memo;
    memo.reserve(edges.size());
    // Each link's entry in the memo, to keep its label stops with it.
    std::vector<LinkGeometry*> memoOf(edges.size(), nullptr);
    // A link the memo lacks is bent afresh. Its bend reads only the station
    // circles, so those links are bent over a few threads, each into its own
    // slot; the memo is then filled in link order, as one loop would fill it.
    struct BendJob {
      std::size_t link;
      QPointF a;
      QPointF b;
      double bend;
      int hearerId;
      int heardId;
      std::tuple<std::string, std::string, bool, bool> key;
    };
    std::vector<BendJob> jobs;
    std::vector<decltype(bendMemo_)::const_iterator> memoHit(edges.size(), bendMemo_.cend());
    std::vector<int> jobOf(edges.size(), -1);
    // Each name the links use, numbered once, and the station it names (-1
    // for none): one look-up per name instead of several per link.
    std::unordered_map<std::string, int> nameNumbers;
    std::vector<int> stationOfName;
    const auto numberOf = [&](const std::string& name) {
      const auto [it, added] = nameNumbers.try_emplace(name, static_cast<int>(stationOfName.size()));
      if (added) {
        const auto station = stationIds.find(QString::fromStdString(name));
        stationOfName.push_back(station == stationIds.end() ? -1 : station->second);
      }
      return it->second;
    };
    // Whether the link the other way is direct, by (heard, hearer) numbers.
    const auto pairKey = [](int first, int second) {
      return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(first)) << 32) | static_cast<std::uint32_t>(second);
    };
    std::vector<std::pair<int, int>> numbers(edges.size());
    std::unordered_map<std::uint64_t, bool> reverse;
    reverse.reserve(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
      numbers[i] = {numberOf(edges[i].hearer), numberOf(edges[i].heard)};
      reverse[pairKey(numbers[i].second, numbers[i].first)] = edges[i].first_hand || edges[i].confirmed;
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const NetworkEdge& e = edges[i];
      const int hearerId = stationOfName[static_cast<std::size_t>(numbers[i].first)];
      const int heardId = stationOfName[static_cast<std::size_t>(numbers[i].second)];
      if (hearerId == heardId || hearerId < 0 || heardId < 0) continue;
      const bool direct = e.first_hand || e.confirmed;
      const auto opposite = reverse.find(pairKey(numbers[i].first, numbers[i].second));
      const bool oppositeDirect = opposite != reverse.end() && opposite->second;
      auto bendKey = std::tuple(e.hearer, e.heard, direct, oppositeDirect);
      if (const auto known = bendMemo_.find(bendKey); known != bendMemo_.end()) {
        pathCache_[i] = known->second;
        bends[i] = Bend{known->second.from, known->second.control, known->second.to};
        memoHit[i] = known;
        continue;
      }
      const QPointF a = screenCenter(layoutOf[static_cast<std::size_t>(heardId)], fit);
      const QPointF b = screenCenter(layoutOf[static_cast<std::size_t>(hearerId)], fit);
      const double l = graphDistance(a, b);
      if (l < 1) continue;
      double bend = 0;
      if (!direct) {
        bend = std::min(cap, std::max(34.0, 0.22 * l));
      } else if (oppositeDirect) {
        bend = std::min(cap, std::max(20.0, 0.12 * l));
      }
      jobOf[i] = static_cast<int>(jobs.size());
      jobs.push_back({i, a, b, bend, hearerId, heardId, std::move(bendKey)});
    }
    // Each link's label box, and the stops along its curve where the label
    // may sit: a link bent afresh finds its stops, and which of them the
    // stations and names block, beside its bend.
    std::vector<QSizeF> boxes(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const QSizeF bounds = smallTextSize(metrics, signalLabel(i));
      boxes[i] = QSizeF(bounds.width() + 8, bounds.height() + 4);
    }
    std::vector<LabelStops> stops(edges.size());
    std::vector<std::uint8_t> stopsFound(edges.size(), 0);
    std::vector<QSizeF> stopBoxes(edges.size());
    std::vector<std::uint16_t> stopsBlocked(edges.size());
    const double tipBack = 22 * std::min(zoom, 1.6) + 6;
    // Into the scene image a link bent afresh is also cut into the pieces
    // its line is drawn as, on the same thread.
    const QTransform toDevice = painter.deviceTransform();
    if (intoImage) {
      linkCuts = std::make_unique_for_overwrite<GraphLineCoverage::Cut[]>(edges.size());
      linkPieces.emplace(jobs.size(), target->height());
      linkCut.assign(edges.size(), 0);
    }
    const std::size_t benders = graphWorkers(jobs.size(), 64);
    // Each bending thread's words for its cuts.
    std::vector<std::vector<std::uint64_t>> cutSpares(benders);
    const auto bendLink = [&](std::size_t j, std::size_t worker) {
      const BendJob& job = jobs[j];
      const double l = graphDistance(job.a, job.b);
      Bend path = bentPath(job.a, job.b, job.bend);
      // The first path's clearance exactly; a bend replaces the kept path
      // only when strictly clearer, so each later look stops once it falls
      // below the best so far. No bend can be clearer than the two ends
      // every bend shares.
      double ends = StationGrid::kClear;
      double best =
          grid.clearance(path, job.hearerId, job.heardId, -std::numeric_limits<double>::infinity(), &ends);
      if (best < StationGrid::kClear) {
        const double base = job.bend != 0 ? job.bend : std::min(cap, std::max(20.0, 0.12 * l));
        for (const double factor : {1.0, 1.5, 2.2, -1.0, -1.5, -2.2}) {
          // The first path again: its clearance cannot beat itself.
          if (base * factor == job.bend) continue;
          if (best >= ends) break;
          const Bend candidate = bentPath(job.a, job.b, base * factor);
          const double c = grid.clearance(candidate, job.hearerId, job.heardId, best);
          if (c > best) {
            best = c;
            path = candidate;
          }
          if (c >= StationGrid::kClear) break;
        }
      }
      LinkGeometry& g = pathCache_[job.link];
      g.drawn = true;
      g.from = path.a;
      g.control = path.control;
      g.to = path.b;
      const BendLengths lengths(path);
      const double length = lengths.total();
      // The tip stands outside the hearer's circle, however wide its name
      // or the view's fit has made it: a tip under the circle is not drawn.
      const double rim = radii[static_cast<std::size_t>(job.hearerId)];
      const double back = tipBack >= rim + 1 ? tipBack : rim + 2;
      const double t = lengths.tAt(std::clamp(length - back, 0.0, length));
      g.tip = path.at(t);
      g.theta = path.angleAt(t);
      g.labelCenter = path.at(lengths.tAt(length / 2));
      bends[job.link] = path;
      findLabelStops(path, boxes[job.link], grid, names, stops[job.link], true, stopsBlocked[job.link]);
      stopBoxes[job.link] = boxes[job.link];
      stopsFound[job.link] = 1;
      if (!intoImage) return;
      const QPointF a = toDevice.map(path.a);
      const QPointF control = toDevice.map(path.control);
      const QPointF b = toDevice.map(path.b);
      GraphLineCoverage::cutCurve(a, control, b, GraphLineCoverage::segmentsFor(a, control, b), target->height(),
                                  linkCuts[job.link], *linkPieces, j, cutSpares[worker]);
      linkCut[job.link] = 1;
    };
    // Links in runs of 8 a thread: neighbouring links write their pieces
    // into the same words of each band's row.
    constexpr std::size_t kBendRun = 8;
    const auto bendRun = [&](std::size_t run, std::size_t worker) {
      for (std::size_t j = run * kBendRun; j < std::min(jobs.size(), (run + 1) * kBendRun); ++j) bendLink(j, worker);
    };
    {
      GraphLoop<decltype(bendRun)> bending((jobs.size() + kBendRun - 1) / kBendRun, benders,
                                           bendRun);
      // This thread draws stations until the kept threads have taken every
      // link, then bends what is left beside them.
      if (intoImage) drawStations([&] { return !bending.allTaken(); });
      bending.finish();
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (memoHit[i] != bendMemo_.cend()) {
        memoOf[i] = &memo.insert(*memoHit[i]).first->second;
      } else if (jobOf[i] >= 0) {
        memoOf[i] =
            &memo.emplace(std::move(jobs[static_cast<std::size_t>(jobOf[i])].key), pathCache_[i]).first->second;
      }
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (stopsFound[i]) continue;
      stopBoxes[i] = pathCache_[i].stopsBox;
      stopsBlocked[i] = pathCache_[i].stopsBlocked;
    }
    // The memo's entries stay where they are when it is moved.
    placing.emplace(LabelPlacing{std::move(grid), std::move(names), area, std::move(bends), std::move(boxes),
                                 std::move(stops), std::move(stopsFound), std::move(stopBoxes),
                                 std::move(stopsBlocked), std::move(memoOf), std::move(memo)});
  }

  // The links' lines by colour, one stroke per colour instead of one per
  // link; history goes under, first-hand links on top. The arrowheads are
  // filled one by one: a fill of them all at once hands its thousands of
  // spans to the raster engine's threads, which costs more than it saves.
  struct LinkLayer {
    QColor base;
    std::vector<std::size_t> links;
    std::vector<std::array<QPointF, 3>> heads;
  };
  std::array<LinkLayer, 3> layers{LinkLayer{kGraphStale, {}, {}}, LinkLayer{kGraphReported, {}, {}},
                                  LinkLayer{kGraphDirect, {}, {}}};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const NetworkEdge& e = edges[i];
    const LinkGeometry& geometry = pathCache_[i];
    if (!geometry.drawn) continue;
    const bool recent = observationRecent(e.heard_at, now);
    if (!showHistorical && !recent) continue;
    const bool direct = e.first_hand || e.confirmed;
    LinkLayer& layer = layers[recent ? (direct ? 2 : 1) : 0];
    layer.links.push_back(i);

    const QPointF tip = geometry.tip;
    const double theta = geometry.theta;
    layer.heads.push_back({tip, tip - 10 * QPointF(std::cos(theta - 0.4), std::sin(theta - 0.4)),
                           tip - 10 * QPointF(std::cos(theta + 0.4), std::sin(theta + 0.4))});

    const QString& text = signalLabel(i);
    const QSizeF bounds = smallTextSize(metrics, text);
    // Centred on its place once the labels are placed, below.
    const QRectF box(0, 0, bounds.width() + 8, bounds.height() + 4);

    // Tooltips are worded when hovered: the once-a-second repaint words none.
    labels.push_back({box, text, layer.base, QString(), static_cast<int>(i), QString()});
  }
  // Into the scene image the lines go in beside the painter; any other
  // device gets the painter's own cosmetic pen.
  // The background with the lines and arrowheads is kept beside the scene:
  // when only labels, stations or the selection change, it goes under them
  // again instead of being drawn again. What it shows is each drawn link's
  // colour and curve.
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
  const bool linesKept = intoImage && strokes == linesStrokes_ && linesImage_.size() == target->size() &&
                         linesImage_.format() == target->format() && linesImage_.isDetached() &&
                         linesImage_.devicePixelRatio() == target->devicePixelRatio();
  // Into the scene image the lines are drawn into their own image by the
  // kept threads while this one draws the stations and label boxes onto the
  // scene image, cleared to transparent; the lines then go in beneath them.
  if (intoImage && !linesKept) {
    linesStrokes_.clear();
    if (linesImage_.size() != target->size() || linesImage_.format() != target->format() ||
        !linesImage_.isDetached())
      linesImage_ = GraphSpareImages::instance().take(target->size(), target->format());
    linesImage_.setDevicePixelRatio(target->devicePixelRatio());
  }
  std::optional<GraphLineCoverage> coverage;
  std::array<std::array<std::uint64_t, 256>, 3> headShares{};
  if (!linesKept) {
    if (intoImage) coverage.emplace(linesImage_, kGraphBackground.rgba());
    for (const LinkLayer& layer : layers) {
      QColor stroke = layer.base;
      stroke.setAlpha(130);
      if (intoImage) {
        coverage->useColour(stroke);
        const QTransform toDevice = painter.deviceTransform();
        for (const std::size_t i : layer.links) {
          const LinkGeometry& g = pathCache_[i];
          const QPointF a = toDevice.map(g.from);
          const QPointF control = toDevice.map(g.control);
          const QPointF b = toDevice.map(g.to);
          coverage->curve(a, control, b, GraphLineCoverage::segmentsFor(a, control, b),
                          i < linkCut.size() && linkCut[i] ? &linkCuts[i] : nullptr);
        }
        continue;
      }
      QPen linkPen(stroke, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
      linkPen.setCosmetic(true);
      painter.setPen(linkPen);
      painter.setBrush(Qt::NoBrush);
      for (const std::size_t i : layer.links) {
        const LinkGeometry& g = pathCache_[i];
        painter.drawPath(Bend{g.from, g.control, g.to}.path());
      }
    }
    if (intoImage) {
      const QTransform toDevice = painter.deviceTransform();
      for (std::size_t layer = 0; layer < layers.size(); ++layer) {
        headShares[layer] = graphColourShares(layers[layer].base);
        for (const std::array<QPointF, 3>& head : layers[layer].heads)
          coverage->head(headShares[layer], {toDevice.map(head[0]), toDevice.map(head[1]), toDevice.map(head[2])});
      }
      coverage->start();
    } else {
      painter.setPen(Qt::NoPen);
      for (const LinkLayer& layer : layers) {
        painter.setBrush(layer.base);
        for (const std::array<QPointF, 3>& head : layer.heads) painter.drawPolygon(head.data(), 3);
      }
    }
  }

  if (placing) {
    LabelPlacing& p = *placing;
    std::vector<QPointF> centres(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) centres[i] = pathCache_[i].labelCenter;
    // The mode labels first, clear of the lines now bent; the links' labels
    // then keep clear of them.
    const LinkLineGrid lines(p.area, p.bends);
    LabelBoxGrid modes(p.area);
    modeBoxCache_.assign(positions.size(), QRectF());
    std::size_t at = 0;
    for (const auto& [name, layout] : positions) {
      const std::size_t id = at++;
      if (name == ownStation) continue;
      const QRectF box = graphPlaceModeBox(screenCenter(layout, fit), stationRadius(name, fit),
                                           smallTextSize(metrics, modeLabels[id]), view, p.grid, lines, p.names, modes);
      modeBoxCache_[id] = box;
      modes.add(box);
    }
    placeLinkLabels(p.grid, p.names, modes, lines, p.area, view, p.bends, p.boxes, centres, p.stops, p.stopsFound,
                    p.stopBoxes, p.stopsBlocked, positions.size() <= kMostSpacedStations);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      pathCache_[i].labelCenter = centres[i];
      if (!p.memoOf[i]) continue;
      // The memo keeps the middle as the label's place; the stops go with it.
      p.memoOf[i]->stopsBox = p.stopBoxes[i];
      p.memoOf[i]->stopsBlocked = p.stopsBlocked[i];
    }
    // Only the links drawn now are kept: the memo never outgrows the map.
    bendMemo_ = std::move(p.memo);
  }
  for (EdgeLabel& label : labels)
    label.rect.moveCenter(pathCache_[static_cast<std::size_t>(label.edge)].labelCenter);

  // The stations the bends left.
  drawStations([] { return true; });
  if (modeBoxCache_.size() == positions.size()) {
    for (std::size_t k = 0; k < modeBoxes.size(); ++k) modeBoxes[k].rect = modeBoxCache_[modeIndex[k]];
  }
  // Link labels first, then the stations' mode labels, as they are drawn.
  labels.insert(labels.end(), std::make_move_iterator(modeBoxes.begin()),
                std::make_move_iterator(modeBoxes.end()));

  QColor boxFill = kGraphBackground;
  boxFill.setAlpha(235);
  std::vector<GraphSpriteCopy> copies;
  if (blendBoxes) copies.reserve(labels.size());
  // The labels come in a few colours: each lightened once.
  std::map<QRgb, QColor> lighter;
  // The few boxes the labels share, each found in the sprites once a paint:
  // wording a key and hashing it for every label costs more than its copy.
  struct RecentBox {
    std::array<quint32, 3> numbers;
    QString text;
    NetworkGraphSprite box;
  };
  std::vector<RecentBox> recentBoxes;
  for (const EdgeLabel& label : labels) {
    const auto shade = lighter.try_emplace(label.color.rgba());
    if (shade.second) shade.first->second = label.color.lighter(125);
    const QColor& colour = shade.first->second;
    const QSizeF size = label.rect.size();
    const std::array<quint32, 3> numbers{colour.rgba(), graphKeyLength(size.width()),
                                         graphKeyLength(size.height())};
    auto seen = std::find_if(recentBoxes.begin(), recentBoxes.end(), [&](const RecentBox& r) {
      return r.numbers == numbers && r.text == label.text;
    });
    if (seen == recentBoxes.end()) {
      const QString key = graphSpriteKey(u'l', {numbers[0], numbers[1], numbers[2]}, label.text);
      const qsizetype held = sprites_.size();
      const NetworkGraphSprite& made =
          sprite(key, [&] { return graphLabelSprite(small, colour, boxFill, size, label.text, ratio); });
      // A full table was emptied for it: what was kept beside it went too.
      if (sprites_.size() < held) recentBoxes.clear();
      if (recentBoxes.size() >= 16) recentBoxes.erase(recentBoxes.begin());
      recentBoxes.push_back({numbers, label.text, made});
      seen = recentBoxes.end() - 1;
    }
    const NetworkGraphSprite& box = seen->box;
    if (!blendBoxes) {
      graphBlit(painter, box, label.rect.topLeft(), ratio);
      continue;
    }
    const QPointF at = label.rect.topLeft() + box.offset;
    copies.push_back({box.image, QPoint(static_cast<int>(std::round(at.x())), static_cast<int>(std::round(at.y())))});
  }
  if (!intoImage) return;
  // The painter's own drawing reaches the image before the lines go under it.
  painter.end();
  if (coverage) coverage->finish();
  coverage.reset();
  if (!linesKept) linesStrokes_ = std::move(strokes);
  graphFinishScene(*target, linesImage_, copies);
}

}  // namespace tandrel::desktop
