#include "desktop/pages/common/spectrum_widget.h"

#include <QBackingStore>
#include <QEvent>
#include <QHelpEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QSlider>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/audio/goertzel_bank.h"
#include "core/runtimes/radio_technology.h"
#include "desktop/engine/views/spectrum_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/widget_sight.h"

namespace tandrel::desktop {

namespace {

const QColor kBackground(0x0c, 0x0f, 0x14);
const QColor kPlateText(0x8a, 0x97, 0xa5);
// Half of the pump's 20 ms turn.
constexpr int kTurnSlackMs = 10;

// The symmetric Hann window over the analysis length, made once.
const std::array<double, SpectrumWidget::kWindow>& hannWindow() {
  static const std::array<double, SpectrumWidget::kWindow> window = [] {
    std::array<double, SpectrumWidget::kWindow> w{};
    for (int j = 0; j < SpectrumWidget::kWindow; ++j)
      w[static_cast<std::size_t>(j)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / (SpectrumWidget::kWindow - 1));
    return w;
  }();
  return window;
}

// The fill's colour with its alpha scaled by a coverage from 0 to 1, through
// QColor as the fill was first written, looked up: QColor's conversions for
// every column's top pixel cost the paint more than all its other pixels.
// The shade never falls as the coverage grows (its alpha is the top byte), so
// the coverages where it steps up are found once, each to the last bit, by
// halving between the doubles below and above the step with QColor itself.
class FillShades {
 public:
  explicit FillShades(const QColor& fill) : fill_(fill) {
    QRgb current = exact(0.0);
    first_ = current;
    const QRgb last = exact(1.0);
    std::uint64_t low = std::bit_cast<std::uint64_t>(0.0);
    const std::uint64_t one = std::bit_cast<std::uint64_t>(1.0);
    while (current != last) {
      // Non-negative doubles order as their bits do.
      std::uint64_t high = one;
      while (high - low > 1) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (exact(std::bit_cast<double>(mid)) == current) {
          low = mid;
        } else {
          high = mid;
        }
      }
      current = exact(std::bit_cast<double>(high));
      steps_.push_back(std::bit_cast<double>(high));
      shades_.push_back(current);
      low = high;
    }
    full_ = exact(1.0);
    // Where to start looking for each stretch of coverages: no stretch holds
    // two steps for a fill of 8-bit alpha, so one comparison most times.
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const double from = static_cast<double>(b) / kBuckets;
      buckets_[b] = static_cast<std::uint16_t>(std::upper_bound(steps_.begin(), steps_.end(), from) - steps_.begin());
    }
  }
  const QColor& colour() const { return fill_; }
  QRgb full() const { return full_; }
  // The shades in the order of their coverages, numbered from 0 (none of
  // the pixel covered) to `fullIndex()` (all of it, `full()`).
  std::size_t count() const { return steps_.size() + 1; }
  std::size_t fullIndex() const { return steps_.size(); }
  QRgb shade(std::size_t index) const { return index == 0 ? first_ : shades_[index - 1]; }
  std::size_t indexAt(double coverage) const {
    const auto bucket = std::min(static_cast<std::size_t>(std::max(coverage, 0.0) * kBuckets), kBuckets - 1);
    std::size_t step = buckets_[bucket];
    while (step < steps_.size() && coverage >= steps_[step]) ++step;
    return step;
  }

 private:
  QRgb exact(double coverage) const {
    QColor c = fill_;
    c.setAlphaF(static_cast<float>(fill_.alphaF() * coverage));
    return qPremultiply(c.rgba());
  }
  static constexpr std::size_t kBuckets = 1024;
  QColor fill_;
  std::array<std::uint16_t, kBuckets> buckets_{};
  QRgb first_ = 0;
  QRgb full_ = 0;
  std::vector<double> steps_;
  std::vector<QRgb> shades_;
};

// The paint's few fill colours (receive and transmit), each worked out once.
const FillShades& fillShades(const QColor& fill) {
  thread_local std::vector<FillShades> known = [] {
    std::vector<FillShades> v;
    v.reserve(4);
    return v;
  }();
  for (const FillShades& shades : known)
    if (shades.colour() == fill) return shades;
  if (known.size() >= 4) known.erase(known.begin());
  known.emplace_back(fill);
  return known.back();
}

}  // namespace

std::vector<float> spectrumLevels(const std::vector<float>& audio, double rateHz, double lowHz, double highHz,
                                  std::size_t bins, double floorDb) {
  constexpr std::size_t kN = SpectrumWidget::kWindow;
  if (audio.size() < kN || bins == 0 || rateHz <= 0) return {};
  const auto& window = hannWindow();
  // Every sample is written below: no zeros first.
  thread_local std::array<double, kN> x;
  const float* newest = audio.data() + (audio.size() - kN);
  bool silent = true;
  for (std::size_t j = 0; j < kN; ++j) {
    x[j] = window[j] * static_cast<double>(newest[j]);
    silent = silent && x[j] == 0.0;
  }
  std::vector<float> out(bins, 0.0f);
  const double step = bins > 1 ? (highHz - lowHz) / static_cast<double>(bins - 1) : 0.0;
  const double span = 0.0 - floorDb;
  // A window of exact zeros keeps every recurrence at zero, so every power
  // is 0 without running them: a quiet receiver feeds such windows all day.
  thread_local std::vector<double> powers;
  powers.assign(bins, 0.0);
  if (!silent) {
    // The same frequencies tick after tick: their coefficients are worked
    // out again only when the bins, the band or the rate change.
    struct Coefficients {
      std::size_t bins = 0;
      double lowHz = 0, highHz = 0, rateHz = 0;
      std::vector<double> values;
    };
    thread_local Coefficients kept;
    if (kept.bins != bins || kept.lowHz != lowHz || kept.highHz != highHz || kept.rateHz != rateHz) {
      kept.values.resize(bins);
      for (std::size_t i = 0; i < bins; ++i)
        kept.values[i] = 2.0 * std::cos(2.0 * std::numbers::pi * (lowHz + static_cast<double>(i) * step) / rateHz);
      kept.bins = bins;
      kept.lowHz = lowHz;
      kept.highHz = highHz;
      kept.rateHz = rateHz;
    }
    platform::goertzel_powers(x.data(), kN, kept.values.data(), bins, powers.data());
  }
  for (std::size_t i = 0; i < bins; ++i) {
    const double level = 20.0 * std::log10(std::sqrt(powers[i]) / 512.0 + 1e-12);
    out[i] = static_cast<float>(std::clamp(span > 0 ? (level - floorDb) / span : 0.0, 0.0, 1.0));
  }
  return out;
}

int spectrumFillTop(const std::vector<float>& bins, int height) {
  if (bins.empty()) return std::max(height, 0);
  // No column reaches above the highest bin; a row more for the rounding
  // between two bins.
  const double peak = *std::max_element(bins.begin(), bins.end());
  const double h = height;
  return std::clamp(static_cast<int>(std::floor(h - peak * (h - 16))) - 1, 0, std::max(height, 0));
}

namespace {

// One row of the fill: transparent over each column's top pixel, that pixel
// `tops[x]`, `full` below it. Written row by row in memory order and chosen
// by masks (a branch would be mispredicted column by column), out of line so
// that the compiler keeps the arrays apart and writes several pixels a step:
// column by column, the fill cost a tick more than its blending.
[[gnu::noinline]] void fillRow(QRgb* __restrict out, const int* __restrict rows, const QRgb* __restrict tops, int y,
                               QRgb full, int width) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t below = 0u - static_cast<std::uint32_t>(y > rows[x]);
    const std::uint32_t at = 0u - static_cast<std::uint32_t>(y == rows[x]);
    out[x] = (full & below) | (tops[x] & at);
  }
}

// Where each column's centre falls between two bins, and how much of each it
// takes: the same for every paint at one width and bin count, and in a paint
// they cost more than the rest of the column's work.
struct ColumnWeights {
  int plotWidth = -1;
  std::size_t bins = 0;
  std::vector<std::size_t> left;
  std::vector<double> leftShare;
  std::vector<double> rightShare;
};

const ColumnWeights& columnWeights(int plotWidth, std::size_t bins) {
  thread_local ColumnWeights weights;
  if (weights.plotWidth == plotWidth && weights.bins == bins) return weights;
  weights.plotWidth = plotWidth;
  weights.bins = bins;
  const auto columns = static_cast<std::size_t>(std::max(plotWidth, 0));
  weights.left.assign(columns, 0);
  weights.leftShare.assign(columns, 1.0);
  weights.rightShare.assign(columns, 0.0);
  if (bins < 2) return weights;
  const double step = static_cast<double>(plotWidth) / (static_cast<double>(bins) - 1);
  for (std::size_t x = 0; x < columns; ++x) {
    const double u = (static_cast<double>(x) + 0.5) / step;
    const auto i = std::min(static_cast<std::size_t>(u), bins - 2);
    const double f = std::clamp(u - static_cast<double>(i), 0.0, 1.0);
    weights.left[x] = i;
    weights.leftShare[x] = 1.0 - f;
    weights.rightShare[x] = f;
  }
  return weights;
}

}  // namespace

namespace {

// Each column's top row of the fill (the height when it has none) and that
// row's pixel, the part of it under the curve, as the number of its shade;
// the rows below are `shades.full()`.
void fillColumns(const std::vector<float>& bins, int plotWidth, int width, int height, const FillShades& shades,
                 std::vector<int>& rows, std::vector<std::uint16_t>& tops) {
  const auto full = static_cast<std::uint16_t>(shades.fullIndex());
  rows.resize(static_cast<std::size_t>(width));
  tops.resize(static_cast<std::size_t>(width));
  const double h = height;
  const ColumnWeights& weights = columnWeights(plotWidth, bins.size());
  for (int x = 0; x < width; ++x) {
    // The curve's height at the column's centre, between the two bins beside it.
    double top = h - static_cast<double>(bins.front()) * (h - 16);
    if (bins.size() > 1) {
      const auto c = static_cast<std::size_t>(x);
      const std::size_t i = weights.left[c];
      const double level =
          static_cast<double>(bins[i]) * weights.leftShare[c] + static_cast<double>(bins[i + 1]) * weights.rightShare[c];
      top = h - level * (h - 16);
    }
    const int row = std::clamp(static_cast<int>(std::floor(top)), 0, height);
    // The column's top pixel in part, full below.
    const double part = static_cast<double>(row + 1) - top;
    rows[static_cast<std::size_t>(x)] = row;
    tops[static_cast<std::size_t>(x)] =
        part >= 1.0 ? full : static_cast<std::uint16_t>(shades.indexAt(std::max(part, 0.0)));
  }
}

// One row of the plot as it looks on screen: `base` over each column's top
// pixel, `top` there and `below` under it, chosen by masks as `fillRow` is.
[[gnu::noinline]] void curveRow(QRgb* __restrict out, const int* __restrict rows, const QRgb* __restrict base,
                                const QRgb* __restrict top, const QRgb* __restrict below, int y, int width) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t under = 0u - static_cast<std::uint32_t>(y > rows[x]);
    const std::uint32_t at = 0u - static_cast<std::uint32_t>(y == rows[x]);
    out[x] = (below[x] & under) | (top[x] & at) | (base[x] & ~(under | at));
  }
}

}  // namespace

void spectrumPaintFill(QImage& image, const std::vector<float>& bins, int plotWidth, int fromRow, const QColor& fill) {
  const int height = image.height();
  const int width = std::min(plotWidth, image.width());
  if (bins.empty() || image.isNull() || width <= 0) return;
  const int first = std::clamp(fromRow, 0, height);
  const FillShades& shades = fillShades(fill);
  thread_local std::vector<int> rows;
  thread_local std::vector<std::uint16_t> shadeOf;
  thread_local std::vector<QRgb> tops;
  fillColumns(bins, plotWidth, width, height, shades, rows, shadeOf);
  tops.resize(shadeOf.size());
  for (std::size_t x = 0; x < shadeOf.size(); ++x) tops[x] = shades.shade(shadeOf[x]);
  for (int y = first; y < height; ++y)
    fillRow(reinterpret_cast<QRgb*>(image.scanLine(y)), rows.data(), tops.data(), y, shades.full(), width);
}

namespace {

// The pixels a column of the plot can show over a layer's row, as the
// painter blends the fill's image over it: the row's own pixel, and each of
// the fill's shades over it. Such a row holds few colours (the background,
// the bands and their edges), so each colour's blends are worked out once
// for a row and a fill: blending two rows of the plot's width on each paint
// took a painter, a conversion and a blend every time.
struct CurveBlends {
  qint64 row = 0;
  int width = -1;
  QColor fill;
  std::size_t shades = 0;
  std::vector<std::uint32_t> colourOf;  // each column's colour, by number
  std::vector<QRgb> base;               // each column's pixel of the row
  std::vector<QRgb> below;              // each column's pixel under the full shade
  std::vector<QRgb> blends;             // each colour's row of the shades over it
};

const CurveBlends& curveBlends(const QImage& underRow, int width, const QColor& fill, const FillShades& shades) {
  thread_local CurveBlends kept;
  if (kept.row == underRow.cacheKey() && kept.width == width && kept.fill == fill) return kept;
  kept.row = underRow.cacheKey();
  kept.width = width;
  kept.fill = fill;
  kept.shades = shades.count();
  const QImage row = underRow.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const auto* pixels = reinterpret_cast<const QRgb*>(row.constScanLine(0));
  const auto columns = static_cast<std::size_t>(width);
  kept.base.assign(pixels, pixels + columns);
  kept.colourOf.resize(columns);
  std::vector<QRgb> colours;
  for (std::size_t x = 0; x < columns; ++x) {
    // Neighbouring columns mostly share their colour.
    if (x > 0 && pixels[x] == pixels[x - 1]) {
      kept.colourOf[x] = kept.colourOf[x - 1];
      continue;
    }
    const auto known = std::find(colours.begin(), colours.end(), pixels[x]);
    kept.colourOf[x] = static_cast<std::uint32_t>(known - colours.begin());
    if (known == colours.end()) colours.push_back(pixels[x]);
  }
  // Blended by the painter, as the fill's image was: the shades in a row
  // over each colour's row.
  QImage table(static_cast<int>(kept.shades), static_cast<int>(std::max<std::size_t>(colours.size(), 1)),
               QImage::Format_ARGB32_Premultiplied);
  QImage shadeRow(static_cast<int>(kept.shades), 1, QImage::Format_ARGB32_Premultiplied);
  for (std::size_t i = 0; i < kept.shades; ++i) reinterpret_cast<QRgb*>(shadeRow.scanLine(0))[i] = shades.shade(i);
  for (std::size_t c = 0; c < colours.size(); ++c)
    std::fill_n(reinterpret_cast<QRgb*>(table.scanLine(static_cast<int>(c))), kept.shades, colours[c]);
  {
    QPainter p(&table);
    for (std::size_t c = 0; c < colours.size(); ++c) p.drawImage(QPoint(0, static_cast<int>(c)), shadeRow);
  }
  kept.blends.resize(colours.size() * kept.shades);
  for (std::size_t c = 0; c < colours.size(); ++c)
    std::memcpy(kept.blends.data() + c * kept.shades, table.constScanLine(static_cast<int>(c)), kept.shades * 4);
  kept.below.resize(columns);
  for (std::size_t x = 0; x < columns; ++x)
    kept.below[x] = kept.blends[kept.colourOf[x] * kept.shades + shades.fullIndex()];
  return kept;
}

}  // namespace

void spectrumPaintCurveOver(QImage& image, const QImage& underRow, const std::vector<float>& bins,
                            const std::vector<QPointF>& outline, int plotWidth, int fromRow, const QColor& fill,
                            QRgb outlineColour) {
  const int height = image.height();
  const int width = std::min(image.width(), underRow.width());
  if (image.isNull() || image.format() != QImage::Format_RGB32 || underRow.isNull() || width <= 0) return;
  const int first = std::clamp(fromRow, 0, height);
  // The three pixels a column can show, as the painter blends the fill's
  // image over the layer: the layer, the layer under the top pixel's shade,
  // the layer under the full shade; where the whole fill blended every pixel
  // of every row it covers.
  thread_local std::vector<int> rows;
  thread_local std::vector<std::uint16_t> shadeOf;
  thread_local std::vector<QRgb> tops;
  const FillShades& shades = fillShades(fill);
  const CurveBlends& blends = curveBlends(underRow, width, fill, shades);
  const int filled = bins.empty() ? 0 : std::max(std::min(plotWidth, width), 0);
  rows.clear();
  shadeOf.clear();
  if (filled > 0) fillColumns(bins, plotWidth, filled, height, shades, rows, shadeOf);
  // Columns past the plot have no fill.
  rows.resize(static_cast<std::size_t>(width), height);
  tops.assign(blends.base.begin(), blends.base.end());
  for (std::size_t x = 0; x < shadeOf.size(); ++x) tops[x] = blends.blends[blends.colourOf[x] * blends.shades + shadeOf[x]];
  for (int y = first; y < height; ++y)
    curveRow(reinterpret_cast<QRgb*>(image.scanLine(y)), rows.data(), blends.base.data(), tops.data(),
             blends.below.data(), y, width);
  spectrumPaintOutline(image, outline, outlineColour, first);
}

void spectrumPaintOutline(QImage& image, const std::vector<QPointF>& points, QRgb colour, int fromRow) {
  const bool opaque = image.format() == QImage::Format_RGB32 && qAlpha(colour) == 255;
  if (image.isNull() || (image.format() != QImage::Format_ARGB32_Premultiplied && !opaque) || points.empty()) return;
  const int width = image.width();
  const int height = image.height();
  const QRgb pixel = qPremultiply(colour);
  // The rows found once: a row asked of the image for each pixel cost more
  // than the line.
  uchar* const bits = image.bits();
  const qsizetype stride = image.bytesPerLine();
  const auto put = [&](int x, int y) {
    if (x >= 0 && x < width && y >= fromRow && y < height) reinterpret_cast<QRgb*>(bits + y * stride)[x] = pixel;
  };
  // The pixel a coordinate falls in; far outside the image, a pixel still
  // outside it.
  const auto in = [](double v) {
    v = std::clamp(v, -1e6, 1e6);
    // floor without a library call for each pixel
    const int i = static_cast<int>(v);
    return i - static_cast<int>(v < i);
  };
  const auto finite = [](QPointF q) { return std::isfinite(q.x()) && std::isfinite(q.y()); };
  if (finite(points.front())) put(in(points.front().x()), in(points.front().y()));
  for (std::size_t i = 1; i < points.size(); ++i) {
    const QPointF a = points[i - 1];
    const QPointF b = points[i];
    // A point that is not a number is left out with the segments to it.
    if (!finite(a) || !finite(b)) continue;
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    // A pixel for each column (or row, on a steep segment) from the first
    // point's to the last one's, where the segment crosses its centre (or
    // at the segment's end, in the first and last): a slope of at most a
    // pixel a step leaves no gap. `u` runs along the longer extent, `v`
    // across it; only the steps inside the image are walked.
    const bool wide = std::abs(dx) >= std::abs(dy);
    const double ua = wide ? a.x() : a.y();
    const double ub = wide ? b.x() : b.y();
    const double va = wide ? a.y() : a.x();
    const double du = wide ? dx : dy;
    const double slope = du != 0.0 ? (wide ? dy : dx) / du : 0.0;
    const int limit = wide ? width : height;
    const int from = std::clamp(in(ua), -1, limit);
    const int to = std::clamp(in(ub), -1, limit);
    const int step = to >= from ? 1 : -1;
    const double lo = std::min(ua, ub), hi = std::max(ua, ub);
    for (int u = from;; u += step) {
      const int v = in(va + (std::clamp(u + 0.5, lo, hi) - ua) * slope);
      if (wide) {
        put(u, v);
      } else {
        put(v, u);
      }
      if (u == to) break;
    }
    put(in(b.x()), in(b.y()));
  }
}

QImage spectrumFillImage(const std::vector<float>& bins, int plotWidth, int height, const QColor& fill) {
  QImage image(std::max(plotWidth, 0), std::max(height, 0), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  spectrumPaintFill(image, bins, plotWidth, 0, fill);
  return image;
}

double spectrumSlotWidthHz(FsqMode mode) { return fsq_mode_info(mode).occupied_hz; }

bool spectrumShowsFldigiTag(FsqMode mode) { return fsq_mode_info(mode).lanes == 1; }

QFont spectrumChipFont(const QFont& base) {
  QFont font = base;
  if (base.pointSizeF() > 0) font.setPointSizeF(std::max(5.0, base.pointSizeF() - 2.0));
  font.setWeight(QFont::Bold);
  return font;
}

QFont spectrumIdleFont(const QFont& base) {
  QFont font = base;
  if (base.pointSizeF() > 0) font.setPointSizeF(std::max(5.0, base.pointSizeF() + 1.0));
  return font;
}

QRectF spectrumLabelPlate(double cx, double textWidth, double textHeight, double base, double least,
                          double greatest) {
  const double w = std::ceil(textWidth + 10.0);
  const double h = std::ceil(textHeight + 2.0);
  const double x = std::max(std::ceil(least), std::min(std::floor(greatest - w), std::round(cx - w / 2.0)));
  const double y = std::floor(base - 2.0) - h;
  return {x, y, w, h};
}

QColor spectrumLabelPlateColour() { return kBackground; }

QString spectrumRunningDescription(const QString& name, bool hasSlotPlan, bool hasAudio, bool measuresChannel) {
  if (hasSlotPlan) return SpectrumWidget::tr("RX audio spectrum over the %1 passband, with the slot plan overlaid.").arg(name);
  QString text = hasAudio
                     ? SpectrumWidget::tr("RX audio spectrum of the %1 channel. %1 uses one channel, so there is no slot plan.").arg(name)
                     : SpectrumWidget::tr("The %1 channel through an external TNC. No receive audio reaches this station, so no spectrum is drawn.").arg(name);
  text += QLatin1Char(' ');
  text += measuresChannel ? SpectrumWidget::tr("The band shows whether the channel is clear, busy or transmitting.")
                          : SpectrumWidget::tr("The TNC does not report whether the channel is busy, so the band shows it as unknown.");
  return text;
}

SpectrumWidget::SpectrumWidget(SpectrumView* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("spectrum"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(64);
  // Every paint covers the whole strip with opaque pixels: nothing beneath it needs painting first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  timer_ = new QTimer(this);
  timer_->setObjectName(QStringLiteral("spectrumTick"));
  timer_->setInterval(kTickMs);
  connect(timer_, &QTimer::timeout, this, [this] { tick(false); });
  timer_->start();
  sinceTick_.start();
  new SightWatch(*this, [this] { followSight(); });
  // The display audio changes only in the pump's turns: while they run, a
  // tick due within half a turn is taken at the end of one, in the wake of
  // the window's thread that the turn has anyway (a wake of its own 12 times
  // a second cost the thread more than the levels), and the strip shows the
  // audio that turn brought.
  if (engine_) {
    connect(&engine_->hubSignals(), &HubSignals::turnEnded, this, [this] {
      if (timer_->isActive() && sinceTick_.elapsed() >= kTickMs - kTurnSlackMs) tick(true);
    });
  }
  floorDb_ = AppSettings().value(QStringLiteral("ui/spectrum_floor_db"), -70.0).toDouble();
  floorSlider_ = new QSlider(Qt::Vertical, this);
  floorSlider_->setObjectName(QStringLiteral("spectrumFloor"));
  floorSlider_->setRange(-110, -30);
  floorSlider_->setValue(static_cast<int>(floorDb_));
  floorSlider_->setFixedWidth(16);
  floorSlider_->setToolTip(tr("Display sensitivity \u2014 drag down until idle noise sits at the bottom of the graph"));
  connect(floorSlider_, &QSlider::valueChanged, this, [this](int value) {
    floorDb_ = value;
    AppSettings().setValue(QStringLiteral("ui/spectrum_floor_db"), floorDb_);
    update();
  });
  setAccessibleName(tr("Live spectrum"));
  rebuildFonts();
  refreshIdleState();
}

void SpectrumWidget::tick(bool atTurn) {
  sinceTick_.start();
  // A strip nobody sees costs nothing: its timer stands still (and with it
  // the turns' ticks) until it is seen again.
  if (!seen()) {
    timer_->stop();
    stoppedUnseen_ = true;
    return;
  }
  // While the turns run, the timer stands by a little longer than a tick:
  // the next turns take the ticks (one taken by the timer puts the next on a
  // turn again), and should they stop, it ticks.
  if (timer_->isActive()) {
    const bool turns = atTurn || (engine_ && engine_->pumpActive());
    timer_->start(turns ? kTickMs + kTurnSlackMs : kTickMs);
  }
  ++ticksWorked_;
  recompute();
  // Silence, or a radio that is off, paints the same strip every tick.
  const SpectrumScene now = scene();
  if (!painted_ || *painted_ != now) {
    // Only the curve moved: the slider beside it, and the rows above both
    // the painted curve and the new one, are left unpainted.
    if (painted_ && sameButCurve(*painted_, now)) {
      update(curveRect(painted_->bins, now.bins));
    } else {
      update();
    }
  }
  Q_EMIT ticked();
}

bool SpectrumWidget::seen() const { return widget_seen(*this); }

void SpectrumWidget::followSight() {
  if (!seen()) {
    if (timer_->isActive()) stoppedUnseen_ = true;
    timer_->stop();
  } else if (stoppedUnseen_) {
    // Seen again: the levels of now, not of the next tick.
    stoppedUnseen_ = false;
    timer_->start(kTickMs);
    tick(false);
  }
}

void SpectrumWidget::rebuildFonts() {
  chipFont_ = spectrumChipFont(font());
  idleFont_ = spectrumIdleFont(font());
}

double SpectrumWidget::xOf(double hz) const { return (hz - lowHz_) / (highHz_ - lowHz_) * plotWidth(); }

bool SpectrumWidget::measuresChannel() const {
  if (!engine_) return true;
  const RadioConfig& config = engine_->runningConfig();
  return ax25_link_requirements(config.technology, config.linkKind).channel_state;
}

void SpectrumWidget::recompute() {
  const std::size_t n = width() > 259 ? static_cast<std::size_t>(width() / 4) : 64;
  bins_.assign(n, 0.0f);
  if (!engine_ || !engine_->running()) return;
  bool transmitting = false;
  // The levels read the newest window alone.
  engine_->displayAudio(static_cast<std::size_t>(kWindow), audio_, transmitting);
  showingTransmit_ = transmitting;
  std::vector<float> levels = spectrumLevels(audio_, engine_->runningConfig().sampleRate, lowHz_, highHz_, n, floorDb_);
  if (!levels.empty()) bins_ = std::move(levels);
}

void SpectrumWidget::refreshIdleState() {
  idle_ = !engine_ || !engine_->running();
  // Asked every second: a settings write of this process still with the
  // writer (a chat's compose history, the learned callsigns) would hold the
  // window for its rewrite and syncs, on a busy disk for most of a second.
  hasCallsign_ = callsignSet_.getHeldWhileWriting([](const QSettings& settings) {
    return !settings.value(QStringLiteral("station/mycall")).toString().trimmed().isEmpty();
  });
  setCursor(idle_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  floorSlider_->setVisible(!idle_);
  if (idle_) {
    const QString text = hasCallsign_ ? tr("The radio is stopped. Click to start listening.")
                                      : tr("No callsign is set. Click to open Settings.");
    setToolTip(text);
    setAccessibleDescription(text);
  } else {
    setToolTip(QString());
    const RadioConfig& config = engine_->runningConfig();
    const auto needs = ax25_link_requirements(config.technology, config.linkKind);
    const BearerPolicy policy = policy_for(engine_);
    const QString description = spectrumRunningDescription(policy.name, policy.name == QStringLiteral("FSQ"),
                                                            needs.audio_devices, needs.channel_state);
    if (accessibleDescription() != description) setAccessibleDescription(description);
  }
  // The top bar calls this every second: a strip that would come out as
  // painted is left as it is, and a curve that moved is the next tick's.
  if (!painted_ || !sameButCurve(*painted_, scene())) update();
}

std::optional<std::size_t> SpectrumWidget::slotAt(double x) const {
  if (idle_ || !engine_ || engine_->primaryKind() != 1) return std::nullopt;
  const std::vector<Slot> plan = engine_->fsqSlots();
  if (plan.empty()) return std::nullopt;
  const double w = spectrumSlotWidthHz(engine_->runningConfig().fsqMode);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (x >= xOf(plan[i].center_hz - w / 2) && x <= xOf(plan[i].center_hz + w / 2)) return i;
  }
  return std::nullopt;
}

std::optional<std::pair<ChannelState, bool>> SpectrumWidget::packetChannel() const {
  if (idle_ || !engine_) return std::nullopt;
  const BearerPolicy policy = policy_for(engine_);
  if (policy.name == QStringLiteral("FSQ")) return std::nullopt;
  const ChannelActivity snapshot = engine_->channelActivity();
  const bool busy = !snapshot.busy.empty() && snapshot.busy.front();
  const bool transmitting = snapshot.transmitting.has_value();
  return std::pair{channel_state(measuresChannel(), busy, transmitting), policy.name == QStringLiteral("HX48")};
}

namespace {

QString packetChip(ChannelState state, bool hx) {
  return channel_state_chip_text(hx ? QStringLiteral("HX") : QStringLiteral("AX"), state);
}

QColor packetBand(ChannelState state) {
  QColor band = channel_state_colour(state);
  band.setAlpha(state == ChannelState::Transmitting ? 34 : state == ChannelState::Busy ? 28 : 18);
  return band;
}

}  // namespace

std::optional<SpectrumChannelReading> SpectrumWidget::packetChannelReading() const {
  const auto channel = packetChannel();
  if (!channel) return std::nullopt;
  const auto [state, hx] = *channel;
  SpectrumChannelReading reading;
  reading.state = state;
  reading.chip = packetChip(state, hx);
  reading.tooltip = packet_channel_tooltip(policy_for(engine_).name, state);
  reading.band = packetBand(state);
  return reading;
}

ChannelState SpectrumWidget::slotState(std::size_t slot, const ChannelActivity& activity) const {
  const bool busy = slot < activity.busy.size() && activity.busy[slot];
  const bool sending = activity.transmitting && *activity.transmitting == slot;
  return channel_state(measuresChannel(), busy, sending);
}

SpectrumScene SpectrumWidget::scene() const {
  SpectrumScene s;
  s.idle = idle_;
  s.hasCallsign = hasCallsign_;
  s.showingTransmit = showingTransmit_;
  s.bins = bins_;
  const std::vector<Slot> plan = !idle_ && engine_ && engine_->primaryKind() == 1 ? engine_->fsqSlots()
                                                                                 : std::vector<Slot>();
  if (!plan.empty()) {
    s.mode = engine_->runningConfig().fsqMode;
    const RigSnapshot rig = engine_->rigSnapshot();
    if (rig.active && rig.state.link == RigLinkState::connected && rig.state.frequency_hz) {
      s.rigHz = *rig.state.frequency_hz;
      s.lowerSideband = rig.state.mode && QString::fromStdString(*rig.state.mode)
                                              .contains(QStringLiteral("LSB"), Qt::CaseInsensitive);
    }
    // One reading of the channel for every slot of the tick.
    const ChannelActivity activity = engine_->channelActivity();
    for (std::size_t i = 0; i < plan.size(); ++i) {
      s.slots.push_back({plan[i].center_hz, plan[i].anchor, slotState(i, activity)});
    }
  } else if (const auto channel = packetChannel()) {
    // Its words are the paint's: a tick compares states, not texts.
    s.packetState = channel->first;
    s.packetHx = channel->second;
  }
  return s;
}

bool SpectrumWidget::sameButCurve(const SpectrumScene& before, const SpectrumScene& now) {
  SpectrumScene overlay = before;
  overlay.bins = now.bins;
  return overlay == now;
}

QRect SpectrumWidget::curveRect(const std::vector<float>& before, const std::vector<float>& now) const {
  // The fill reaches no higher than its top row; the outline, drawn through
  // the bins' heights, a row above it at most. Two rows more for rounding.
  const int top = std::max(0, std::min(spectrumFillTop(before, height()), spectrumFillTop(now, height())) - 2);
  return QRect(0, top, plotWidth() + 2, height() - top);
}

void SpectrumWidget::paintEvent(QPaintEvent* event) {
  const SpectrumScene scene = this->scene();
  // A paint of part of the widget (under a tooltip, beside the slider)
  // leaves the rest as it was.
  const QRegion& region = event->region();
  const auto covers = [&region](const QRect& r) {
    // A paint of one rectangle, as most are, needs no region arithmetic.
    return region.rectCount() == 1 ? region.boundingRect().contains(r) : QRegion(r).subtracted(region).isEmpty();
  };
  const bool whole = covers(rect());
  const bool curve = painted_ && sameButCurve(*painted_, scene) && covers(curveRect(painted_->bins, scene.bins));
  // What the ticks compare with is what the window shows: a paint into a
  // grab's image leaves the window as it was, and taken as painted it would
  // keep a change that came since the window's last paint off the window.
  QPoint offset;
  QBackingStore* store = window()->backingStore();
  if (store && redirected(&offset) == store->paintDevice()) {
    if (whole || curve) {
      painted_ = scene;
    } else {
      painted_.reset();
    }
  }
  // Everything but the curve changes seldom: drawn once into the layers
  // under and over it, and drawn again only when it changes.
  SpectrumScene overlay = scene;
  overlay.bins.clear();
  const qreal dpr = devicePixelRatioF();
  if (!layers_ || layers_->scene != overlay || layers_->size != size() || layers_->dpr != dpr ||
      layers_->font != font() || layers_->chipFont != chipFont_ || layers_->idleFont != idleFont_) {
    buildLayers(overlay, dpr);
  }
  modePlate_ = layers_->modePlate;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double plot = plotWidth();
  const double h = height();
  const bool over = !layers_->underRow.isNull() && !scene.bins.empty();
  if (!over) p.drawImage(QPointF(0, 0), layers_->under);
  if (!scene.bins.empty()) {
    const QColor colour = scene.showingTransmit ? QColor(0xe0, 0x5c, 0x5c) : QColor(0x4d, 0xa3, 0xff);
    // The outline's points, from the foot at the left through every bin to
    // the foot at the right: kept between paints, as a path rebuilt 12 times
    // a second cost more than the points.
    outline_.resize(scene.bins.size() + 2);
    outline_.front() = QPointF(0, h);
    const double n = static_cast<double>(scene.bins.size());
    for (std::size_t i = 0; i < scene.bins.size(); ++i)
      outline_[i + 1] = QPointF(n > 1 ? static_cast<double>(i) * plot / (n - 1) : 0.0, h - scene.bins[i] * (h - 16));
    outline_.back() = QPointF(plot, h);
    QColor fill = colour;
    fill.setAlpha(60);
    // The rows over the fill are transparent: only the rows from its top
    // down are written and drawn. The outline, a thin line without
    // smoothing, is written into the same rows (a column wider, for the foot
    // at the plot's right edge) and goes on screen with the fill: stroked by
    // the painter 12 times a second it cost the window's thread about as
    // much as blending the fill.
    const int fillWidth = std::max(static_cast<int>(plot), 0);
    const QSize fillSize(fillWidth + 1, std::max(static_cast<int>(h), 0));
    const int top = spectrumFillTop(scene.bins, fillSize.height());
    if (over) {
      // Over a layer of like rows the plot's rows are composed here, opaque,
      // and copied: the layer is copied only where the curve's image is not.
      p.drawImage(QPoint(0, 0), layers_->under, QRect(0, 0, width(), top));
      p.drawImage(QPoint(fillSize.width(), top), layers_->under,
                  QRect(fillSize.width(), top, width() - fillSize.width(), height() - top));
      if (curve_.size() != fillSize) curve_ = QImage(fillSize, QImage::Format_RGB32);
      if (!curve_.isNull() && top < curve_.height()) {
        spectrumPaintCurveOver(curve_, layers_->underRow, scene.bins, outline_, fillWidth, top, fill, colour.rgba());
        p.drawImage(QPoint(0, top), curve_, QRect(0, top, curve_.width(), curve_.height() - top));
      }
    } else if (fill_.size() != fillSize) {
      fill_ = QImage(fillSize, QImage::Format_ARGB32_Premultiplied);
    }
    if (!over && !fill_.isNull() && top < fill_.height()) {
      spectrumPaintFill(fill_, scene.bins, fillWidth, top, fill);
      for (int y = top; y < fill_.height(); ++y) reinterpret_cast<QRgb*>(fill_.scanLine(y))[fillWidth] = 0;
      spectrumPaintOutline(fill_, outline_, colour.rgba());
      p.drawImage(QPointF(0, top), fill_, QRectF(0, top, fill_.width(), fill_.height() - top));
    }
  }
  if (layers_->overParts) {
    // A curve-only paint starts below the chips: their part is not drawn.
    const QRect painted = event->rect();
    for (const QRect& part : *layers_->overParts)
      if (part.intersects(painted)) p.drawImage(part.topLeft(), layers_->over, part);
  } else {
    p.drawImage(QPointF(0, 0), layers_->over);
  }
}

std::vector<QRect> spectrumDrawnParts(const QImage& layer) {
  std::vector<QRect> parts;
  if (layer.format() != QImage::Format_ARGB32_Premultiplied) return {layer.rect()};
  const int w = layer.width();
  const int h = layer.height();
  const auto clear = [&](int y) {
    const auto* row = reinterpret_cast<const quint32*>(layer.constScanLine(y));
    return std::all_of(row, row + w, [](quint32 px) { return px == 0; });
  };
  // Gaps narrower than this are drawn with the parts beside them: a call a
  // part costs about as much as blending a few thousand clear pixels, so the
  // row of slot chips or of plates is one part, the rows between them none.
  constexpr int kGap = 64;
  std::vector<bool> used(static_cast<std::size_t>(w));
  for (int top = 0; top < h;) {
    if (clear(top)) {
      ++top;
      continue;
    }
    int bottom = top;
    while (bottom + 1 < h && !clear(bottom + 1)) ++bottom;
    std::fill(used.begin(), used.end(), false);
    for (int y = top; y <= bottom; ++y) {
      const auto* row = reinterpret_cast<const quint32*>(layer.constScanLine(y));
      for (int x = 0; x < w; ++x) used[static_cast<std::size_t>(x)] = used[static_cast<std::size_t>(x)] || row[x] != 0;
    }
    for (int x = 0; x < w;) {
      if (!used[static_cast<std::size_t>(x)]) {
        ++x;
        continue;
      }
      int right = x;
      for (int next = x + 1; next < w && next - right <= kGap; ++next)
        if (used[static_cast<std::size_t>(next)]) right = next;
      parts.emplace_back(QPoint(x, top), QPoint(right, bottom));
      x = right + 1;
    }
    top = bottom + 1;
  }
  return parts;
}

void SpectrumWidget::buildLayers(const SpectrumScene& scene, qreal dpr) {
  if (!layers_) layers_ = std::make_unique<Layers>();
  Layers& layers = *layers_;
  layers.scene = scene;
  layers.size = size();
  layers.dpr = dpr;
  layers.font = font();
  layers.chipFont = chipFont_;
  layers.idleFont = idleFont_;
  const QSize pixels(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr)));
  layers.under = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  layers.over = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  layers.under.setDevicePixelRatio(dpr);
  layers.over.setDevicePixelRatio(dpr);
  layers.under.fill(kBackground);
  layers.over.fill(Qt::transparent);
  QPainter u(&layers.under);
  QPainter p(&layers.over);
  u.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(font());
  const double plot = plotWidth();
  const double h = height();
  const QFontMetricsF metrics(font());
  const QString modeLabel = scene.showingTransmit ? tr("TX") : tr("RX");
  layers.modePlate = spectrumLabelPlate(0, metrics.horizontalAdvance(modeLabel), metrics.height(), h, 4, plot);

  struct Plate {
    QRectF rect;
    QString text;
  };
  struct Chip {
    double x;
    QString text;
    ChannelState state;
  };
  std::vector<Plate> plates;
  std::vector<Chip> chips;
  if (!scene.slots.empty()) {
    const double w = spectrumSlotWidthHz(scene.mode);
    const bool singleLane = spectrumShowsFldigiTag(scene.mode);
    for (std::size_t i = 0; i < scene.slots.size(); ++i) {
      const SpectrumScene::Slot& slot = scene.slots[i];
      const double x0 = xOf(slot.centreHz - w / 2);
      const double x1 = xOf(slot.centreHz + w / 2);
      QColor band = channel_state_colour(slot.state);
      switch (slot.state) {
        case ChannelState::Transmitting: band.setAlpha(50); break;
        case ChannelState::Busy: band.setAlpha(46); break;
        case ChannelState::Clear:
          if (slot.anchor) band = QColor(0x4d, 0xa3, 0xff, 36); else band.setAlpha(28);
          break;
        default: band.setAlpha(28); break;
      }
      u.fillRect(QRectF(x0, 0, x1 - x0, h), band);
      QString text = tr("%1 Hz").arg(slot.centreHz, 0, 'f', 0);
      if (slot.anchor && singleLane) text += tr(" \u00b7 fldigi");
      if (scene.rigHz) {
        const double mhz = (*scene.rigHz + (scene.lowerSideband ? -slot.centreHz : slot.centreHz)) / 1e6;
        text += tr(" \u00b7 %1 MHz").arg(mhz, 0, 'f', 4);
      }
      plates.push_back({spectrumLabelPlate(xOf(slot.centreHz), metrics.horizontalAdvance(text), metrics.height(), h,
                                           std::max(layers.modePlate.right() + 4, x0 + 2), std::min(plot, x1 - 2)),
                        text});
      chips.push_back({x0 + 8, channel_state_chip_text(QStringLiteral("S%1").arg(i + 1), slot.state), slot.state});
    }
  } else if (scene.packetState) {
    u.fillRect(QRectF(0, 0, plot, h), packetBand(*scene.packetState));
    chips.push_back({8, packetChip(*scene.packetState, scene.packetHx), *scene.packetState});
  }

  for (const Plate& plate : plates) {
    p.fillRect(plate.rect, kBackground);
    p.setPen(kPlateText);
    p.drawText(plate.rect, Qt::AlignCenter, plate.text);
  }
  if (!scene.idle) {
    p.fillRect(layers.modePlate, kBackground);
    p.setPen(scene.showingTransmit ? QColor(0xe0, 0x5c, 0x5c) : QColor(0x3f, 0xb9, 0x6f));
    p.drawText(layers.modePlate, Qt::AlignCenter, modeLabel);
  }
  p.setFont(chipFont_);
  const QFontMetricsF chipMetrics(chipFont_);
  for (const Chip& chip : chips) {
    struct Look {
      QColor fill, outline, text;
    };
    const Look look = chip.state == ChannelState::Clear ? Look{QColor(30, 38, 48, 210), QColor(0x24, 0x50, 0x3a), QColor(0x3f, 0xb9, 0x6f)}
                      : chip.state == ChannelState::Busy ? Look{QColor(30, 38, 48, 210), QColor(0x5c, 0x4a, 0x26), QColor(0xe0, 0xa2, 0x3c)}
                      : chip.state == ChannelState::Transmitting
                          ? Look{QColor(74, 38, 38, 230), QColor(0x7e, 0x3a, 0x3a), QColor(0xff, 0xd9, 0xd9)}
                          : Look{QColor(30, 38, 48, 210), QColor(0x3a, 0x42, 0x4c), QColor(0x9a, 0xa4, 0xb0)};
    const QRectF box(chip.x, 5, chipMetrics.horizontalAdvance(chip.text) + 16, chipMetrics.height() + 4);
    p.setPen(look.outline);
    p.setBrush(look.fill);
    p.drawRoundedRect(box, 8, 8);
    p.setPen(look.text);
    p.drawText(box, Qt::AlignCenter, chip.text);
  }
  p.setBrush(Qt::NoBrush);
  if (scene.idle) {
    p.setFont(idleFont_);
    p.setPen(kPlateText);
    p.drawText(QRectF(0, 0, plot, h), Qt::AlignCenter,
               scene.hasCallsign ? tr("Radio off \u2014 click to start listening") : tr("No callsign set \u2014 click to choose one"));
  }
  p.setPen(QColor(0x2a, 0x34, 0x40));
  p.drawLine(QPointF(0, h - 1), QPointF(plot, h - 1));
  u.end();
  p.end();
  // The layer under the curve is opaque: as such it is copied, not blended.
  layers.under.convertTo(QImage::Format_RGB32);
  layers.under.setDevicePixelRatio(dpr);
  // Its bands run the full height, so its rows are alike: then one row is
  // all the curve needs beneath it. Checked, not assumed.
  layers.underRow = QImage();
  const auto rowBytes = static_cast<std::size_t>(layers.under.width()) * 4;
  bool alike = dpr == 1 && !layers.under.isNull();
  for (int y = 1; alike && y < layers.under.height(); ++y)
    alike = std::memcmp(layers.under.constScanLine(y), layers.under.constScanLine(0), rowBytes) == 0;
  if (alike) layers.underRow = layers.under.copy(0, 0, layers.under.width(), 1).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Most of the layer over the curve is clear, and blending a clear pixel
  // leaves the one beneath as it is: only its drawn parts are blended. At a
  // scale of the pixels the parts would be drawn scaled, so it is drawn whole.
  if (dpr == 1) {
    layers.overParts = spectrumDrawnParts(layers.over);
  } else {
    layers.overParts.reset();
  }
}

bool SpectrumWidget::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && !idle_) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (const auto reading = packetChannelReading()) {
      QToolTip::showText(help->globalPos(), reading->tooltip, this);
      return true;
    }
    if (const auto slot = slotAt(help->pos().x())) {
      const Slot s = engine_->fsqSlots()[*slot];
      const NoiseStats stats = engine_->fsqSlotNoise(*slot);
      const auto one = [](double v) { return QString::number(v, 'f', 1); };
      const QString text = tr("Slot %1 \u00b7 %2 Hz%3 \u2014 %4\nSignal %5 dB over floor \u00b7 trips at %6\nlevel %7 "
                              "\u00b7 floor %8 \u00b1%9 \u00b7 margin %10")
                               .arg(*slot + 1)
                               .arg(s.center_hz, 0, 'f', 0)
                               .arg(s.anchor ? tr(" \u00b7 fldigi slot") : QString(), channel_state_word(slotState(*slot, engine_->channelActivity())),
                                    one(stats.snr_db), one(3 * stats.floor_spread_db + stats.margin_db),
                                    one(stats.level_db), one(stats.floor), one(stats.floor_spread_db))
                               .arg(one(stats.margin_db));
      QToolTip::showText(help->globalPos(), text, this);
      return true;
    }
  }
  return QWidget::event(event);
}

void SpectrumWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && idle_ && rect().contains(event->position().toPoint())) {
    if (hasCallsign_) {
      Q_EMIT startListeningRequested();
    } else {
      Q_EMIT callsignSetupRequested();
    }
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void SpectrumWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  floorSlider_->setGeometry(width() - 16, 2, 16, height() - 4);
}

void SpectrumWidget::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) rebuildFonts();
  QWidget::changeEvent(event);
}

}  // namespace tandrel::desktop
