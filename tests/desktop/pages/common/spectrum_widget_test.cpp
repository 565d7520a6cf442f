// The live spectrum: its bin counts and label plates, the idle strip's click,
// and the plot drawn from real receive audio while a third side of the
// loopback air plays a 1000 Hz tone.

#include <QApplication>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/pages/common/spectrum_widget.h"
#include "desktop/profile/settings_write_behind.h"
#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/settings/settings_page_support.h"
#include "tests/desktop/profile/settings_lock_holder.h"

namespace {

[[maybe_unused]] const bool g_lock_holder_mode = keldrin::test::addChildMode(&keldrin::test::settingsLockHolderMode);

using namespace tandrel::desktop;
using namespace std::chrono_literals;

std::vector<float> tone(double hz, double amplitude, std::size_t n, double rate = 48000.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

TEST(SpectrumWidget, BinCountsPlatesAndIdleClicks) {
  keldrin::test::SettingsScratch scratch;
  SpectrumWidget widget(nullptr);
  for (const auto& [width, bins] : {std::pair{259, 64u}, {260, 65u}, {400, 100u}}) {
    widget.resize(width, 64);
    widget.recompute();
    EXPECT_EQ(widget.bins().size(), bins) << width;
    EXPECT_TRUE(std::all_of(widget.bins().begin(), widget.bins().end(), [](float b) { return b == 0.0f; }));
  }
  EXPECT_TRUE(spectrumLevels(tone(1000, 0.5, 2047), 48000, 300, 2900, 100, -70).empty());

  // Plates: width and height rounded up, kept between the two bounds.
  EXPECT_EQ(spectrumLabelPlate(0, 13.2, 15, 64, 4, 600), QRectF(4, 45, 24, 17));
  EXPECT_EQ(spectrumLabelPlate(300, 40, 15, 64, 0, 600), QRectF(275, 45, 50, 17));
  EXPECT_EQ(spectrumLabelPlate(598, 40, 15, 64, 0, 600), QRectF(550, 45, 50, 17));
  EXPECT_EQ(spectrumLabelPlateColour(), QColor(0x0c, 0x0f, 0x14));
  EXPECT_EQ(spectrumRunningDescription(QStringLiteral("AX1200"), false, false, false),
            QStringLiteral("The AX1200 channel through an external TNC. No receive audio reaches this station, so no "
                           "spectrum is drawn. The TNC does not report whether the channel is busy, so the band shows "
                           "it as unknown."));

  // Idle: a click opens Settings without a callsign, starts the radio with one.
  widget.show();
  QSignalSpy start(&widget, &SpectrumWidget::startListeningRequested);
  QSignalSpy setup(&widget, &SpectrumWidget::callsignSetupRequested);
  EXPECT_EQ(widget.toolTip(), QStringLiteral("No callsign is set. Click to open Settings."));
  QTest::mouseClick(&widget, Qt::LeftButton);
  EXPECT_EQ(setup.count(), 1);
  scratch.store({{QStringLiteral("station/mycall"), QStringLiteral("K1OWN")}});
  widget.refreshIdleState();
  QTest::mouseClick(&widget, Qt::LeftButton);
  EXPECT_EQ(start.count(), 1);
  EXPECT_EQ(widget.toolTip(), QStringLiteral("The radio is stopped. Click to start listening."));
}

// The fill under the curve: whole pixels below it at the fill's alpha, the
// top pixel of each column covered by the part of it under the curve,
// nothing above.
TEST(SpectrumWidget, TheFillCoversTheAreaUnderTheCurve) {
  const QColor fill(0x4d, 0xa3, 0xff, 60);
  struct Case {
    std::vector<float> bins;
    int column;
    int topRow;       // the first row with any fill
    int topAlpha;     // that row's alpha
  };
  // 10 columns, 64 rows: a level L reaches up to 64 - 48 L.
  for (const Case& c : {Case{{0.5f, 0.5f}, 3, 40, 60},     // exactly on a pixel edge
                        Case{{0.0f, 1.0f}, 4, 42, 36},     // 0.45: 42.4, 60 % of row 42
                        Case{{1.0f, 0.0f, 1.0f}, 0, 20, 12},  // the left end: level 0.9, 20 % of row 20
                        Case{{0.0f, 0.0f}, 5, 64, 0}}) {   // nothing heard: nothing filled
    const QImage image = spectrumFillImage(c.bins, 10, 64, fill);
    ASSERT_EQ(image.size(), QSize(10, 64));
    for (int y = 0; y < 64; ++y) {
      const int alpha = qAlpha(image.pixel(c.column, y));
      const int expected = y < c.topRow ? 0 : y == c.topRow ? c.topAlpha : 60;
      EXPECT_NEAR(alpha, expected, 1) << "column " << c.column << " row " << y << " top " << c.topRow;
    }
    if (c.topRow < 64) {
      const QColor foot = image.pixelColor(c.column, 63);
      EXPECT_NEAR(foot.red(), 0x4d, 3);
      EXPECT_NEAR(foot.green(), 0xa3, 3);
      EXPECT_NEAR(foot.blue(), 0xff, 3);
    }
  }
  EXPECT_EQ(qAlpha(spectrumFillImage({}, 10, 64, fill).pixel(5, 63)), 0);

  // The paint blends the fill only from its top row: every row above it is
  // transparent; on a level curve the fill starts within two rows of it.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> anyLevel(0.0f, 1.0f);
  const std::vector<std::vector<float>> level = {{0.5f, 0.5f}, {1.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f}, {0.3f, 0.3f, 0.3f}};
  std::vector<std::vector<float>> curves = level;
  curves.push_back({0.0f, 1.0f});
  for (int k = 0; k < 40; ++k) {
    std::vector<float> bins(2 + static_cast<std::size_t>(k) * 7);
    for (float& b : bins) b = anyLevel(random) * anyLevel(random);
    curves.push_back(bins);
  }
  for (const auto& bins : curves) {
    const QImage image = spectrumFillImage(bins, 300, 64, fill);
    const int top = spectrumFillTop(bins, 64);
    int first = 64;
    for (int y = 0; y < 64 && first == 64; ++y)
      for (int x = 0; x < 300; ++x)
        if (qAlpha(image.pixel(x, y)) != 0) first = y;
    EXPECT_LE(top, first) << bins.size() << " bins";
    if (std::find(level.begin(), level.end(), bins) != level.end()) {
      EXPECT_GE(top, first - 2) << bins.size() << " bins";
    }
  }
  EXPECT_EQ(spectrumFillTop({}, 64), 64);
}

// Where the curve crosses column x of a plot `plot` pixels wide and `height`
// high, between the two bins beside the column's centre, written out.
double curveTopAt(const std::vector<float>& bins, int plot, int x, int height) {
  const double step = static_cast<double>(plot) / static_cast<double>(bins.size() - 1);
  const double u = (x + 0.5) / step;
  const auto i = std::min(static_cast<std::size_t>(u), bins.size() - 2);
  const double f = std::clamp(u - static_cast<double>(i), 0.0, 1.0);
  const double h = height;
  return h - (static_cast<double>(bins[i]) * (1.0 - f) + static_cast<double>(bins[i + 1]) * f) * (h - 16);
}

// Each column's top pixel is the fill's colour with its alpha scaled by the
// part of the pixel under the curve, as QColor scales it, to the bit: for the
// paint's two colours and others, over curves that put the part anywhere.
// Every pixel above it is transparent and every pixel below it the whole
// fill, also to the bit.
TEST(SpectrumWidget, TheFillsTopPixelsAreQColorsOwnShades) {
  std::mt19937 random(17);
  std::uniform_real_distribution<float> anyLevel(0.0f, 1.0f);
  std::vector<std::vector<float>> curves = {{0.5f, 0.5f}, {0.0f, 1.0f}, {1.0f, 0.0f, 1.0f}, {0.0f, 0.0f}};
  for (int k = 0; k < 24; ++k) {
    std::vector<float> bins(2 + static_cast<std::size_t>(k) * 11);
    for (float& b : bins) b = anyLevel(random);
    curves.push_back(bins);
  }
  constexpr int kPlot = 700;
  for (const QColor& fill : {QColor(0x4d, 0xa3, 0xff, 60), QColor(0xe0, 0x5c, 0x5c, 60), QColor(10, 200, 30, 255),
                             QColor(255, 255, 255, 1), QColor(90, 17, 200, 137)}) {
    int wrong = 0;
    int wrongOutside = 0;
    int parts = 0;
    QColor wholeColour = fill;
    wholeColour.setAlphaF(static_cast<float>(fill.alphaF() * 1.0));
    const QRgb whole = qPremultiply(wholeColour.rgba());
    for (const auto& bins : curves) {
      const QImage image = spectrumFillImage(bins, kPlot, 64, fill);
      for (int x = 0; x < kPlot; ++x) {
        const double top = curveTopAt(bins, kPlot, x, 64);
        const int row = static_cast<int>(std::floor(top));
        for (int y = 0; y < std::min(row, 64); ++y) wrongOutside += image.pixel(x, y) != 0;
        for (int y = row + 1; y < 64; ++y) wrongOutside += image.pixel(x, y) != whole;
        if (row >= 64) continue;
        QColor c = fill;
        c.setAlphaF(static_cast<float>(fill.alphaF() * std::min(1.0, static_cast<double>(row + 1) - top)));
        ++parts;
        if (image.pixel(x, row) != qPremultiply(c.rgba())) ++wrong;
      }
    }
    EXPECT_GT(parts, 10000);
    EXPECT_EQ(wrong, 0) << parts << " top pixels of " << qPrintable(fill.name(QColor::HexArgb));
    EXPECT_EQ(wrongOutside, 0) << "pixels above or below the top ones, " << qPrintable(fill.name(QColor::HexArgb));
  }
}

// A kept image written from a row down holds, in those rows, the very fill of
// a fresh one, whatever it held before; the rows above stay as they were.
TEST(SpectrumWidget, AKeptFillWrittenFromARowIsTheFreshFillThere) {
  const QColor fill(0x4d, 0xa3, 0xff, 60);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> anyLevel(0.0f, 1.0f);
  std::vector<std::vector<float>> curves = {{0.5f, 0.5f}, {1.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
  for (int k = 0; k < 30; ++k) {
    std::vector<float> bins(2 + static_cast<std::size_t>(k) * 9);
    for (float& b : bins) b = anyLevel(random) * anyLevel(random);
    curves.push_back(bins);
  }
  const QRgb stale = qRgba(200, 10, 30, 255);
  for (const auto& bins : curves) {
    const QImage fresh = spectrumFillImage(bins, 300, 64, fill);
    for (const int from : {0, spectrumFillTop(bins, 64), 30, 63, 64}) {
      // Wider than the plot: the columns past it are not the fill's.
      QImage kept(302, 64, QImage::Format_ARGB32_Premultiplied);
      kept.fill(stale);
      spectrumPaintFill(kept, bins, 300, from, fill);
      int wrong = 0;
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 302; ++x) {
          const QRgb expected = y < from || x >= 300 ? stale : fresh.pixel(x, y);
          if (kept.pixel(x, y) != expected) ++wrong;
        }
      EXPECT_EQ(wrong, 0) << bins.size() << " bins from row " << from;
    }
  }
}

// The plot's rows composed over a layer of like rows are, pixel for pixel,
// the fill's image with its outline blended by the painter over that layer,
// as the strip drew them before: receive and transmit colours, a band with
// smoothed edges in the layer, curves from the foot to the top, every row
// from the one the paint starts at down, on images of either opaque format.
TEST(SpectrumWidget, TheCurveComposedOverTheLayerIsTheBlendOfItsImage) {
  std::mt19937 random(31);
  std::uniform_real_distribution<float> anyLevel(0.0f, 1.0f);
  std::vector<std::vector<float>> curves = {{0.0f, 0.0f}, {1.0f}, {1.0f, 1.0f}, {0.0f, 1.0f, 0.0f}, {}};
  for (int k = 0; k < 12; ++k) {
    std::vector<float> bins(static_cast<std::size_t>(k % 2 ? 244 : 75));
    for (float& b : bins) b = k < 6 ? anyLevel(random) : 0.2f + 0.1f * anyLevel(random);
    curves.push_back(bins);
  }
  const QRgb stale = qRgb(200, 10, 30);
  int compared = 0;
  // Two layers at each width, each colour over all four in turn: what the
  // composition keeps of a layer holds for that layer only.
  struct Layer {
    QColor colour;
    int plot;
    bool bands;
  };
  std::vector<Layer> layers;
  for (const QColor& colour : {QColor(0x4d, 0xa3, 0xff), QColor(0xe0, 0x5c, 0x5c)})
    for (const int plot : {300, 977})
      for (const bool bands : {true, false}) layers.push_back({colour, plot, bands});
  for (const auto& [colour, plot, bands] : layers) {
    // The layer: the background with two bands whose edges fall inside
    // pixels, or with one band over the whole plot.
    QImage layer(plot + 18, 64, QImage::Format_RGB32);
    layer.fill(QColor(0x0c, 0x0f, 0x14));
    {
      QPainter p(&layer);
      p.setRenderHint(QPainter::Antialiasing);
      if (bands) {
        p.fillRect(QRectF(37.3, 0, 120.6, 64), QColor(0xe0, 0xa2, 0x3c, 46));
        p.fillRect(QRectF(plot - 60.7, 0, 70.2, 64), QColor(0x4d, 0xa3, 0xff, 36));
      } else {
        p.fillRect(QRectF(0, 0, plot, 64), QColor(0x3f, 0xb9, 0x6f, 18));
      }
    }
    const QImage row = layer.copy(0, 0, plot + 1, 1).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QColor fill = colour;
    fill.setAlpha(60);
    for (const auto& bins : curves) {
      const double n = static_cast<double>(bins.size());
      std::vector<QPointF> points{QPointF(0, 64)};
      for (std::size_t i = 0; i < bins.size(); ++i)
        points.emplace_back(n > 1 ? static_cast<double>(i) * plot / (n - 1) : 0.0, 64 - bins[i] * 48.0);
      points.emplace_back(plot, 64);
      // As the strip drew it: the fill's image, a column wider and that
      // column clear, with the outline written in, blended over the layer.
      // Without the outline too: it covers most columns' top pixels.
      for (const bool outlined : {true, false}) {
        if (!outlined) points.clear();
        QImage image(plot + 1, 64, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        spectrumPaintFill(image, bins, plot, 0, fill);
        spectrumPaintOutline(image, points, colour.rgba());
        for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
          QImage blended = layer.copy(0, 0, plot + 1, 64).convertToFormat(format);
          {
            QPainter p(&blended);
            p.drawImage(QPoint(0, 0), image);
          }
          for (const int from : {0, spectrumFillTop(bins, 64), 40, 63}) {
            QImage composed(plot + 1, 64, QImage::Format_RGB32);
            composed.fill(stale);
            spectrumPaintCurveOver(composed, row, bins, points, plot, from, fill, colour.rgba());
            int wrong = 0;
            for (int y = 0; y < 64; ++y)
              for (int x = 0; x <= plot; ++x) {
                const QRgb expected = y < from ? 0xff000000u | stale : blended.pixel(x, y);
                if (composed.pixel(x, y) != expected) ++wrong;
              }
            EXPECT_EQ(wrong, 0) << plot << " wide, " << (bands ? "two bands, " : "one band, ") << bins.size()
                                << " bins from row " << from << ", " << colour.name().toStdString()
                                << " onto format " << format << (outlined ? "" : ", no outline");
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_EQ(compared, 4 * 2 * 17 * 2 * 2 * 4);
}

// The outline the paint writes into the fill's image: every point's pixel
// set, one 8-connected line from foot to foot with no gap, each pixel within
// a pixel of the path, in the outline's own colour, and nearly every pixel
// the painter's own unsmoothed one-pixel line sets (the look it replaced;
// the two put a nearly level stretch's steps half a pixel apart).
TEST(SpectrumWidget, TheOutlineIsOneUnbrokenLineThroughEveryBin) {
  const QColor colour(0x4d, 0xa3, 0xff);
  std::mt19937 random(23);
  std::uniform_real_distribution<float> anyLevel(0.0f, 1.0f);
  struct Case {
    std::vector<float> bins;
    int plot;
    int height;
  };
  std::vector<Case> cases = {{{0.0f, 0.0f}, 300, 64},            // nothing heard: the foot
                             {{0.5f, 0.5f, 0.5f}, 300, 64},      // level
                             {{0.0f, 1.0f, 0.0f}, 40, 120},      // a peak steeper than a pixel a column
                             {{1.0f}, 10, 64}};                  // one bin
  for (int k = 0; k < 12; ++k) {
    std::vector<float> bins(static_cast<std::size_t>(k % 2 ? 245 : 175));
    for (float& b : bins) b = k < 6 ? anyLevel(random) : 0.3f + 0.05f * anyLevel(random);
    cases.push_back({bins, k % 2 ? 978 : 700, k % 3 ? 64 : 120});
  }
  for (const Case& c : cases) {
    const double h = c.height;
    const double n = static_cast<double>(c.bins.size());
    std::vector<QPointF> points{QPointF(0, h)};
    for (std::size_t i = 0; i < c.bins.size(); ++i)
      points.emplace_back(n > 1 ? static_cast<double>(i) * c.plot / (n - 1) : 0.0, h - c.bins[i] * (h - 16));
    points.emplace_back(c.plot, h);
    QImage image(c.plot + 1, c.height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    spectrumPaintOutline(image, points, colour.rgba());
    QImage painted(image.size(), QImage::Format_ARGB32_Premultiplied);
    painted.fill(Qt::transparent);
    {
      QPainter p(&painted);
      p.setPen(QPen(colour, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
      p.drawPolyline(points.data(), static_cast<int>(points.size()));
    }
    const auto lit = [&](int x, int y) { return image.rect().contains(x, y) && image.pixel(x, y) != 0; };
    int count = 0, shared = 0, stray = 0, offColour = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x <= c.plot; ++x) {
        if (!lit(x, y)) continue;
        ++count;
        shared += painted.pixel(x, y) != 0;
        offColour += image.pixel(x, y) != colour.rgba();
        double nearest = 1e9;
        for (std::size_t i = 1; i < points.size(); ++i) {
          const QPointF a = points[i - 1], b = points[i], q(x + 0.5, y + 0.5);
          if (x + 2 < std::min(a.x(), b.x()) || x - 2 > std::max(a.x(), b.x())) continue;
          const QPointF ab = b - a;
          const double len = QPointF::dotProduct(ab, ab);
          const double t = len > 0 ? std::clamp(QPointF::dotProduct(q - a, ab) / len, 0.0, 1.0) : 0.0;
          const QPointF d = q - (a + t * ab);
          nearest = std::min(nearest, std::hypot(d.x(), d.y()));
        }
        stray += nearest > 1.0;
      }
    const std::string what = std::to_string(c.bins.size()) + " bins on " + std::to_string(c.plot);
    EXPECT_EQ(stray, 0) << what;
    EXPECT_EQ(offColour, 0) << what;
    for (const QPointF& point : points) {
      const int x = static_cast<int>(std::floor(point.x())), y = static_cast<int>(std::floor(point.y()));
      if (y < c.height) {
        EXPECT_TRUE(lit(x, y)) << what << " at " << x << "," << y;
      }
    }
    // Nothing heard: the line runs along the foot, under the last row.
    if (*std::max_element(c.bins.begin(), c.bins.end()) == 0.0f) {
      EXPECT_EQ(count, 0) << what;
      continue;
    }
    // One line: from the left foot's lowest pixel every lit pixel is reached
    // through lit neighbours.
    std::vector<QPoint> todo{QPoint(0, c.height - 1)};
    ASSERT_TRUE(lit(0, c.height - 1)) << what;
    std::vector<bool> seen(static_cast<std::size_t>(image.width() * c.height));
    seen[static_cast<std::size_t>((c.height - 1) * image.width())] = true;
    int reached = 0;
    while (!todo.empty()) {
      const QPoint at = todo.back();
      todo.pop_back();
      ++reached;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int x = at.x() + dx, y = at.y() + dy;
          if (!lit(x, y) || seen[static_cast<std::size_t>(y * image.width() + x)]) continue;
          seen[static_cast<std::size_t>(y * image.width() + x)] = true;
          todo.emplace_back(x, y);
        }
    }
    EXPECT_EQ(reached, count) << what;
    EXPECT_GE(shared, count * 85 / 100) << what << ": " << count << " pixels";
  }
  // A point that is not a number, or far off the image, costs no more than
  // the image's own pixels: the segments between the others are drawn.
  QImage small(10, 20, QImage::Format_ARGB32_Premultiplied);
  small.fill(Qt::transparent);
  spectrumPaintOutline(small,
                       {QPointF(0, 10), QPointF(2, 10), QPointF(std::nan(""), 5), QPointF(4, 4), QPointF(5, 1e300),
                        QPointF(6, -1e300), QPointF(7, 3), QPointF(9, 3)},
                       colour.rgba());
  EXPECT_NE(small.pixel(1, 10), 0u);
  EXPECT_NE(small.pixel(8, 3), 0u);
  EXPECT_NE(small.pixel(5, 19), 0u) << "the segment going off the foot";
}

// The layer over the curve drawn in its parts leaves the same pixels as the
// layer drawn whole, over any strip beneath, for layers like the strip's own
// (chips at the top, plates and a baseline at the foot, a lone pixel, one at
// each corner, a layer drawn all over and one with nothing drawn), and no
// part holds a row with nothing drawn in it.
TEST(SpectrumWidget, ALayerDrawnInItsPartsLeavesThePixelsItLeavesWhole) {
  std::mt19937 random(5);
  QImage beneath(978, 64, QImage::Format_RGB32);
  for (int y = 0; y < beneath.height(); ++y)
    for (int x = 0; x < beneath.width(); ++x) beneath.setPixel(x, y, random() | 0xff000000u);
  const auto layer = [](const std::function<void(QPainter&)>& draw) {
    QImage image(978, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    return image;
  };
  struct Case {
    const char* what;
    QImage layer;
    bool sparse;
  };
  const Case cases[] = {
      {"chips, plates and baseline", layer([](QPainter& p) {
         for (int i = 0; i < 9; ++i) {
           p.setPen(QColor(0x24, 0x50, 0x3a));
           p.setBrush(QColor(30, 38, 48, 210));
           p.drawRoundedRect(QRectF(8 + i * 105.3, 5, 52.4, 16), 8, 8);
           p.fillRect(QRectF(20 + i * 105.3, 44.5, 71, 17), QColor(0x0c, 0x0f, 0x14));
           p.setPen(QColor(0x8a, 0x97, 0xa5));
           p.drawText(QRectF(20 + i * 105.3, 44.5, 71, 17), Qt::AlignCenter, QStringLiteral("1250 Hz"));
         }
         p.setPen(QColor(0x2a, 0x34, 0x40));
         p.drawLine(QPointF(0, 63), QPointF(960, 63));
       }), true},
      {"a lone pixel and the corners", layer([](QPainter& p) {
         for (const QPoint at : {QPoint(500, 30), QPoint(0, 0), QPoint(977, 0), QPoint(0, 63), QPoint(977, 63)})
           p.fillRect(QRect(at, QSize(1, 1)), QColor(10, 200, 30, 40));
       }), true},
      {"drawn all over", layer([](QPainter& p) { p.fillRect(QRect(0, 0, 978, 64), QColor(90, 20, 20, 120)); }), false},
      {"nothing drawn", layer([](QPainter&) {}), true},
  };
  for (const Case& c : cases) {
    QImage whole = beneath;
    QImage inParts = beneath;
    {
      QPainter p(&whole);
      p.drawImage(QPointF(0, 0), c.layer);
    }
    const std::vector<QRect> parts = spectrumDrawnParts(c.layer);
    {
      QPainter p(&inParts);
      for (const QRect& part : parts) p.drawImage(part.topLeft(), c.layer, part);
    }
    EXPECT_EQ(inParts, whole) << c.what;
    long covered = 0;
    int clearRows = 0;
    for (const QRect& part : parts) {
      covered += static_cast<long>(part.width()) * part.height();
      for (int y = part.top(); y <= part.bottom(); ++y) {
        bool drawn = false;
        for (int x = part.left(); x <= part.right(); ++x) drawn = drawn || c.layer.pixel(x, y) != 0;
        clearRows += !drawn;
      }
    }
    // The rows between the chips and the plates are in no part.
    EXPECT_EQ(clearRows, 0) << c.what;
    EXPECT_EQ(covered < 978L * 64, c.sparse) << c.what << ": " << covered << " pixels in parts";
  }
}

// Fills of different widths and bin counts one after another, as a strip
// being resized paints them: each column's top row is where its own curve
// crosses it, whatever width or bin count was painted before.
TEST(SpectrumWidget, EachWidthAndBinCountFillsItsOwnColumns) {
  const QColor fill(0x4d, 0xa3, 0xff, 60);
  std::mt19937 random(23);
  std::uniform_real_distribution<float> anyLevel(0.0f, 1.0f);
  struct Case {
    int plot;
    std::size_t bins;
  };
  const Case cases[] = {{300, 75}, {301, 75}, {300, 76}, {300, 75}, {1902, 480}, {64, 2}, {1902, 476}, {299, 75}};
  for (const Case& c : cases) {
    std::vector<float> bins(c.bins);
    for (float& b : bins) b = anyLevel(random);
    const QImage image = spectrumFillImage(bins, c.plot, 64, fill);
    int wrong = 0;
    for (int x = 0; x < c.plot; ++x) {
      const int row = std::clamp(static_cast<int>(std::floor(curveTopAt(bins, c.plot, x, 64))), 0, 64);
      int first = 64;
      for (int y = 0; y < 64 && first == 64; ++y)
        if (qAlpha(image.pixel(x, y)) != 0) first = y;
      // A top pixel under a sliver of the curve may be left transparent.
      wrong += first != row && first != row + 1;
    }
    EXPECT_EQ(wrong, 0) << c.plot << " pixels, " << c.bins << " bins";
  }
}

// The levels are the Goertzel recursion of each bin written out one bin at a
// time, to the bit, for windows that are silent (the newest 2048 samples zero,
// or non-zero only where the window is 0) and windows with one live sample
// anywhere, and floors on both sides of a zero power's -240 dB.
TEST(SpectrumWidget, LevelsEqualEachBinsRecursionToTheBit) {
  constexpr std::size_t kN = SpectrumWidget::kWindow;
  const auto reference = [](const std::vector<float>& audio, std::size_t bins, double floorDb,
                            double rate = 48000.0, double low = 300.0, double high = 2900.0) {
    const float* newest = audio.data() + (audio.size() - kN);
    std::vector<float> out(bins);
    const double step = (high - low) / static_cast<double>(bins - 1);
    for (std::size_t i = 0; i < bins; ++i) {
      const double c = 2.0 * std::cos(2.0 * std::numbers::pi * (low + static_cast<double>(i) * step) / rate);
      double s1 = 0, s2 = 0;
      for (std::size_t j = 0; j < kN; ++j) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<int>(j) / static_cast<int>(kN - 1));
        const double s0 = w * static_cast<double>(newest[j]) + c * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      const double level = 20.0 * std::log10(std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / 512.0 + 1e-12);
      out[i] = static_cast<float>(std::clamp((level - floorDb) / (0.0 - floorDb), 0.0, 1.0));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<float> audio;
  };
  const std::size_t total = 3000;  // older samples ahead of the window
  std::vector<Case> cases;
  cases.push_back({"zeros", std::vector<float>(total, 0.0f)});
  std::vector<float> older(total, 0.0f);
  std::fill(older.begin(), older.end() - kN, 0.4f);
  cases.push_back({"sound before the window only", older});
  for (const std::size_t j : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{2046}, kN - 1}) {
    std::vector<float> one(total, 0.0f);
    one[total - kN + j] = 0.25f;
    cases.push_back({"one sample", one});
  }
  std::vector<float> noisy = tone(1000, 0.3, total);
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += static_cast<float>(0.01 * std::sin(0.7 * static_cast<double>(i * i % 977)));
  cases.push_back({"tone and noise", noisy});
  for (const Case& c : cases) {
    for (const std::size_t bins : {std::size_t{2}, std::size_t{23}, std::size_t{24}, std::size_t{25}, std::size_t{100}, std::size_t{484}}) {
      for (const double floorDb : {-70.0, -110.0, -300.0}) {
        EXPECT_EQ(spectrumLevels(c.audio, 48000, 300, 2900, bins, floorDb), reference(c.audio, bins, floorDb))
            << c.name << ", " << bins << " bins, floor " << floorDb;
      }
    }
  }
  // The same bin count at another rate or over another band is worked out
  // for that rate and band, whatever came before it.
  struct Band {
    double rate, low, high;
  };
  for (const Band& b : {Band{48000, 300, 2900}, Band{44100, 300, 2900}, Band{44100, 500, 2900},
                        Band{44100, 500, 2500}, Band{48000, 300, 2900}}) {
    EXPECT_EQ(spectrumLevels(noisy, b.rate, b.low, b.high, 100, -70.0),
              reference(noisy, 100, -70.0, b.rate, b.low, b.high))
        << b.rate << " Hz, " << b.low << " to " << b.high << " Hz";
  }
}

// The tone's bin is the highest, within one bin of 1000 Hz, and stands
// well above the rest of the plot.
TEST(SpectrumWidget, ToneOnTheAirPeaksInItsBin) {
  keldrin::test::SettingsScratch scratch;
  keldrin::test::LoopbackAudioPair air(48000, 0.002, 7, 3);
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  EngineController hub{keldrin::test::loopbackSeams(air, 0, clock, line)};
  hub.start(keldrin::test::fsqConfig(QStringLiteral("K1OWN")));
  ASSERT_TRUE(hub.running());
  auto player = air.open(2);
  player->start();
  const std::vector<float> sound = tone(1000, 0.3, 48000);
  player->write_tx(sound.data(), sound.size(), player->tx_generation());
  for (int i = 0; i < 10; ++i) {
    clock.advance(50ms);
    air.advance(50ms);
    hub.pump();
  }
  SpectrumWidget widget(&hub);
  widget.resize(1938, 64);  // a 1920-pixel plot
  widget.show();
  widget.refreshIdleState();
  widget.recompute();
  const auto& bins = widget.bins();
  ASSERT_EQ(bins.size(), 484u);
  const auto peak = static_cast<std::size_t>(std::max_element(bins.begin(), bins.end()) - bins.begin());
  const double step = 2600.0 / static_cast<double>(bins.size() - 1);
  EXPECT_NEAR(300.0 + static_cast<double>(peak) * step, 1000.0, step);
  // Outside the window's main lobe (two analysis bins of 23.4 Hz each side).
  const auto lobe = static_cast<std::size_t>(std::ceil(2 * 48000.0 / 2048 / step)) + 2;
  std::vector<float> rest;
  for (std::size_t i = 0; i < bins.size(); ++i)
    if (i + lobe < peak || i > peak + lobe) rest.push_back(bins[i]);
  EXPECT_GT(bins[peak], 0.5f);
  EXPECT_GT(bins[peak], *std::max_element(rest.begin(), rest.end()) + 0.3f);
  EXPECT_FALSE(widget.showingTransmit());
  EXPECT_TRUE(widget.slotAt(widget.width() / 2.0 - 9).has_value() || widget.slotAt(widget.width() / 2.0).has_value());

  const QImage image = widget.grab().toImage();
  const QString binary = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(image.save(QDir(binary).filePath(QStringLiteral("spectrum.png"))));
  // The tone's column is painted higher than the plot beside it.
  const int toneX = static_cast<int>(std::lround(static_cast<double>(peak) * 1920.0 / (bins.size() - 1)));
  const auto topOf = [&image](int x) {
    for (int y = 16; y < image.height() - 2; ++y) {
      const QColor c = image.pixelColor(x, y);
      if (c.blue() > 200 && c.red() < 120) return y;
    }
    return image.height();
  };
  EXPECT_LT(topOf(toneX), topOf(toneX + 200) - 10);
  hub.stop();
}

// A station listening on the loopback air with noise of this amplitude, its
// pump turned by hand 50 ms at a time.
struct ListeningStation {
  keldrin::test::LoopbackAudioPair air;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  EngineController hub;
  explicit ListeningStation(double noise, RadioTechnology technology = RadioTechnology::Fsq)
      : air(48000, noise, 7, 3), hub{keldrin::test::loopbackSeams(air, 0, clock, line)} {
    RadioConfig config = keldrin::test::fsqConfig(QStringLiteral("K1OWN"));
    config.technology = technology;
    hub.start(config);
  }
  void turn() {
    clock.advance(50ms);
    air.advance(50ms);
    hub.pump();
  }
};

// Paints as they reach the widget.
class PaintCount : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

template <typename Pred>
bool within(std::chrono::milliseconds bound, Pred pred) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > bound.count()) return false;
    QTest::qWait(20);
  }
  return true;
}

// A station hearing noise over the plot's floor and its strip shown at 978
// pixels, its paints counted, once the levels it hears have been painted.
struct ShownStrip {
  keldrin::test::SettingsScratch scratch;
  ListeningStation station{0.05};
  SpectrumWidget widget{&station.hub};
  PaintCount count;
  void show() {
    ASSERT_TRUE(station.hub.running());
    for (int i = 0; i < 10; ++i) station.turn();
    widget.resize(978, 64);
    widget.show();
    widget.refreshIdleState();
    widget.installEventFilter(&count);
    ASSERT_TRUE(within(5s, [&] {
      return count.paints > 0 && !widget.bins().empty() &&
             *std::max_element(widget.bins().begin(), widget.bins().end()) > 0.0f;
    }));
    QTest::qWait(300);  // the paint of the first levels lands
  }
};

// On a packet waveform the strip's tooltip is the channel's state, asked
// when the pointer rests on it.
TEST(SpectrumWidget, APacketChannelsTooltipSaysItsState) {
  keldrin::test::SettingsScratch scratch;
  ListeningStation station(0.05, RadioTechnology::Ax1200);
  ASSERT_TRUE(station.hub.running());
  for (int i = 0; i < 10; ++i) station.turn();
  SpectrumWidget widget(&station.hub);
  widget.resize(978, 64);
  widget.show();
  widget.refreshIdleState();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  const QPoint at(widget.width() / 2, widget.height() / 2);
  QHelpEvent help(QEvent::ToolTip, at, widget.mapToGlobal(at));
  QApplication::sendEvent(&widget, &help);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), QStringLiteral("AX1200 packet channel clear"));
  QToolTip::hideText();
  station.hub.stop();
}

// A tick whose strip would come out as painted paints nothing; new audio, or
// a paint that covered only part of the strip, paints it again.
TEST(SpectrumWidget, AStripThatWouldNotChangeIsNotPaintedAgain) {
  ShownStrip strip;
  strip.show();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EngineController& hub = strip.station.hub;
  ListeningStation& station = strip.station;
  SpectrumWidget& widget = strip.widget;
  PaintCount& count = strip.count;

  // Nothing heard since: five ticks and more, no paint.
  count.paints = 0;
  QTest::qWait(500);
  EXPECT_EQ(count.paints, 0);

  // The pump hands the display new noise: the next tick paints it, and
  // leaves the floor slider beside the curve unpainted.
  PaintCount sliderCount;
  auto* slider = widget.findChild<QSlider*>(QStringLiteral("spectrumFloor"));
  ASSERT_NE(slider, nullptr);
  slider->installEventFilter(&sliderCount);
  station.turn();
  EXPECT_TRUE(within(5s, [&] { return count.paints > 0; }));
  QTest::qWait(100);
  EXPECT_EQ(sliderCount.paints, 0);
  slider->removeEventFilter(&sliderCount);

  // A paint of a corner does not stand for the whole strip.
  QTest::qWait(200);
  count.paints = 0;
  widget.repaint(QRect(0, 0, 10, 10));
  ASSERT_EQ(count.paints, 1);
  EXPECT_TRUE(within(5s, [&] { return count.paints > 1; }));
  const QImage image = widget.grab().toImage();
  EXPECT_TRUE(image.save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                             .filePath(QStringLiteral("spectrum_unchanged.png"))));
  hub.stop();
}

// While the pump turns, a tick due within half a turn is taken at the end of
// the turn, right after the audio it brought, and its timer stands by; a
// tick not yet due waits, and a hidden strip ticks not at all. Once the turns
// stop, the timer ticks again. (The event loop does not run while the test
// sleeps, so no timer can tick in between.)
TEST(SpectrumWidget, ATickDueAtATurnIsTakenAtTheTurn) {
  ShownStrip strip;
  strip.show();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  SpectrumWidget& widget = strip.widget;
  auto* timer = widget.findChild<QTimer*>(QStringLiteral("spectrumTick"));
  ASSERT_NE(timer, nullptr);
  QSignalSpy ticks(&widget, &SpectrumWidget::ticked);
  std::this_thread::sleep_for(std::chrono::milliseconds(SpectrumWidget::kTickMs + 5));
  strip.station.turn();
  ASSERT_EQ(ticks.count(), 1) << "a tick due, taken at the turn";
  EXPECT_GT(timer->remainingTime(), SpectrumWidget::kTickMs) << "the timer stands by past the next turns";
  QElapsedTimer since;
  since.start();
  for (const int sleepMs : {0, 20, 15, 50}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    const qint64 before = since.elapsed();
    const auto count = ticks.count();
    strip.station.turn();
    if (before >= SpectrumWidget::kTickMs) {
      EXPECT_EQ(ticks.count(), count + 1) << before << " ms after the last tick";
      since.start();
    } else if (before + 25 < SpectrumWidget::kTickMs - 10) {  // the turn's own time besides
      EXPECT_EQ(ticks.count(), count) << before << " ms after the last tick";
    }
  }
  ticks.clear();
  EXPECT_TRUE(ticks.wait(2000)) << "the turns stopped: the timer ticks";

  widget.hide();
  ticks.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(SpectrumWidget::kTickMs + 5));
  strip.station.turn();
  QTest::qWait(3 * SpectrumWidget::kTickMs);
  EXPECT_EQ(ticks.count(), 0) << "hidden";
  strip.station.hub.stop();
}

// A strip nobody sees costs nothing: in a window that is minimised, hidden,
// or with the strip itself hidden, its ticks take no levels and paint
// nothing, while the pump turns and time passes; seen again, it ticks at
// once, without waiting for its timer.
TEST(SpectrumWidget, AStripNobodySeesDoesNoWorkAndResumesWhenSeen) {
  keldrin::test::SettingsScratch scratch;
  ListeningStation station{0.05, RadioTechnology::Ax1200};
  ASSERT_TRUE(station.hub.running());
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* strip = new SpectrumWidget(&station.hub);
  layout->addWidget(strip);
  layout->addStretch(1);
  window.resize(1140, 660);
  PaintCount count;
  strip->installEventFilter(&count);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Time passing as the window's thread sees it: turns of the pump and the
  // event loop between them, over more than five ticks.
  const auto listen = [&] {
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(SpectrumWidget::kTickMs / 2));
      station.turn();
      QTest::qWait(1);
    }
    QTest::qWait(2 * SpectrumWidget::kTickMs);
  };
  listen();
  ASSERT_TRUE(strip->seen());
  auto* timer = strip->findChild<QTimer*>(QStringLiteral("spectrumTick"));
  ASSERT_NE(timer, nullptr);
  EXPECT_GT(strip->ticksWorked(), 2U) << "seen, it works";

  struct Case {
    const char* name;
    std::function<void()> unsee;
    std::function<void()> see;
  };
  const Case cases[] = {
      {"window minimised", [&] { window.showMinimized(); }, [&] { window.showNormal(); }},
      {"window hidden", [&] { window.hide(); }, [&] { window.show(); }},
      {"strip hidden", [&] { strip->hide(); }, [&] { strip->show(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.unsee();
    QTest::qWait(50);  // the window's state and exposure land
    ASSERT_FALSE(strip->seen());
    const std::uint64_t worked = strip->ticksWorked();
    const int paints = count.paints;
    listen();
    EXPECT_EQ(strip->ticksWorked(), worked) << "no levels while nobody sees it";
    EXPECT_EQ(count.paints, paints) << "no paints while nobody sees it";
    EXPECT_FALSE(timer->isActive()) << "its timer stands still";
    c.see();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // At once: the events the showing brings tick it, with no timer due.
    for (int i = 0; i < 50 && strip->ticksWorked() == worked; ++i) QCoreApplication::processEvents();
    EXPECT_GT(strip->ticksWorked(), worked) << "ticked as it was seen";
    listen();
    EXPECT_GT(strip->ticksWorked(), worked + 2) << "and keeps ticking";
  }
  station.hub.stop();
}

// The top bar refreshes the idle state every second: while nothing it shows
// has changed the strip is not painted again; the radio stopping, and a
// callsign set while it is stopped, paint it.
TEST(SpectrumWidget, ARefreshOfTheIdleStatePaintsOnlyAChangedStrip) {
  ShownStrip strip;
  strip.show();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  keldrin::test::SettingsScratch& scratch = strip.scratch;
  EngineController& hub = strip.station.hub;
  SpectrumWidget& widget = strip.widget;
  PaintCount& count = strip.count;

  count.paints = 0;
  for (int i = 0; i < 5; ++i) {
    widget.refreshIdleState();
    QTest::qWait(60);
  }
  EXPECT_EQ(count.paints, 0) << "the running strip, unchanged";
  const QImage running = widget.grab().toImage();

  hub.stop();
  count.paints = 0;
  widget.refreshIdleState();
  EXPECT_TRUE(within(5s, [&] { return count.paints > 0; })) << "the radio stopped";
  const QImage stopped = widget.grab().toImage();
  EXPECT_NE(stopped, running);
  QTest::qWait(200);

  scratch.store({{QStringLiteral("station/mycall"), QStringLiteral("K1OWN")}});
  count.paints = 0;
  widget.refreshIdleState();
  EXPECT_TRUE(within(5s, [&] { return count.paints > 0; })) << "a callsign set";
  EXPECT_NE(widget.grab().toImage(), stopped);
  EXPECT_TRUE(widget.grab().toImage().save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                                               .filePath(QStringLiteral("spectrum_idle_with_callsign.png"))));
  QTest::qWait(200);
  count.paints = 0;
  widget.refreshIdleState();
  QTest::qWait(200);
  EXPECT_EQ(count.paints, 0) << "the stopped strip, unchanged";
}

// The top bar refreshes the idle state every second: a settings write of this
// program that waits behind another program's lock does not hold it. The
// callsign it held stands until the write lands, and is read again after.
TEST(SpectrumWidget, TheIdleStatesRefreshDoesNotWaitForAWriteBehindAnotherProgramsLock) {
  ShownStrip strip;
  strip.show();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  SpectrumWidget& widget = strip.widget;
  strip.station.hub.stop();
  strip.scratch.store({{QStringLiteral("station/mycall"), QStringLiteral("K1OWN")}});
  widget.refreshIdleState();
  const QString stopped = widget.toolTip();
  const QString file = paths::configFile();
  // A write of this program lands, so the file's stamp has moved since the read.
  writeSettingsBehind(file, {[](QSettings& s) { s.setValue(QStringLiteral("chats/compose_history"), QStringList{"a"}); }});
  settleSettingsWrites(file);
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  writeSettingsBehind(file, {[](QSettings& s) { s.setValue(QStringLiteral("station/mycall"), QString()); }});
  widget.refreshIdleState();
  const bool refreshedWhileHeld = other.holding();
  EXPECT_TRUE(refreshedWhileHeld);
  EXPECT_TRUE(settingsReadsPending(file));
  EXPECT_EQ(widget.toolTip(), stopped);
  other.release();
  settleSettingsWrites(file);
  widget.refreshIdleState();
  EXPECT_NE(widget.toolTip(), stopped);
  EXPECT_TRUE(widget.toolTip().contains(QStringLiteral("No callsign"))) << widget.toolTip().toStdString();
}

// Paint events' rectangles, as they reach the widget.
class PaintRects : public QObject {
 public:
  std::vector<QRect> rects;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) rects.push_back(static_cast<QPaintEvent*>(event)->rect());
    return false;
  }
};

// A tick whose curve alone moved repaints only the rows from the higher of
// the two curves down, and the window's pixels are then those of the strip
// drawn afresh: a tone's peak leaves no trace once it has gone.
TEST(SpectrumWidget, ACurveThatMovesRepaintsFromTheHigherCurveDown) {
  keldrin::test::SettingsScratch scratch;
  ListeningStation station(0.05);  // noise over the plot's floor, under the tone
  EngineController& hub = station.hub;
  ASSERT_TRUE(hub.running());
  auto player = station.air.open(2);
  player->start();
  const auto turns = [&](int n) {
    for (int i = 0; i < n; ++i) station.turn();
  };
  const std::vector<float> sound = tone(1000, 1.0, 24000);
  player->write_tx(sound.data(), sound.size(), player->tx_generation());
  turns(6);
  SpectrumWidget widget(&hub);
  widget.resize(978, 64);
  widget.show();
  widget.refreshIdleState();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  PaintRects paints;
  widget.installEventFilter(&paints);
  const auto peak = [&] { return *std::max_element(widget.bins().begin(), widget.bins().end()); };
  ASSERT_TRUE(within(5s, [&] { return !paints.rects.empty() && !widget.bins().empty() && peak() > 0.9f; }));
  QTest::qWait(200);
  const auto onScreen = [&] {
    return widget.screen()->grabWindow(widget.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto fresh = [&] { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); };
  // A busy machine may still owe the last tick's paint (a CI machine loaded
  // twice over once took longer than 5 s): what is asked is that the window
  // settles on the fresh strip, never a trace left behind.
  const auto settled = [&] { return within(20s, [&] { return onScreen() == fresh(); }); };
  ASSERT_TRUE(settled()) << "the tone drawn";

  // The tone ends: the next ticks paint the low curve over the peak's rows.
  turns(8);
  paints.rects.clear();
  ASSERT_TRUE(within(5s, [&] { return !paints.rects.empty() && peak() < 0.6f; }));
  QTest::qWait(300);
  EXPECT_TRUE(settled()) << "the peak's rows repainted";
  onScreen().save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath(QStringLiteral("spectrum_after_tone.png")));

  // The noise's curve moving: paints of the rows it can reach only.
  paints.rects.clear();
  for (int i = 0; i < 10; ++i) {
    turns(1);
    QTest::qWait(100);
  }
  ASSERT_FALSE(paints.rects.empty());
  const int low = spectrumFillTop(widget.bins(), 64);
  ASSERT_GT(low, 20) << "the noise's curve";
  const auto partial = std::count_if(paints.rects.begin(), paints.rects.end(), [](const QRect& r) {
    return r.top() > 10 && r.bottom() == 63 && r.left() == 0;
  });
  EXPECT_GT(partial, 0) << paints.rects.size() << " paints, the first from row " << paints.rects.front().top();
  EXPECT_TRUE(settled()) << "the quiet curve";
  hub.stop();
}

// A grab of the strip paints into an image, not into the window: the next
// tick still compares with what the window shows, and a curve that moved
// since the window's last paint reaches the window though the grab drew it
// first (taken as painted, it stayed off the window, seen under load when a
// channel's state changed between a paint and a grab).
TEST(SpectrumWidget, AGrabLeavesTheNextTickToPaintTheWindow) {
  keldrin::test::SettingsScratch scratch;
  ListeningStation station(0.05);
  auto player = station.air.open(2);
  player->start();
  const std::vector<float> sound = tone(1000, 1.0, 24000);
  player->write_tx(sound.data(), sound.size(), player->tx_generation());
  for (int i = 0; i < 6; ++i) station.turn();
  SpectrumWidget widget(&station.hub);
  widget.resize(978, 64);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  const auto peak = [&] { return *std::max_element(widget.bins().begin(), widget.bins().end()); };
  ASSERT_TRUE(within(5s, [&] { return !widget.bins().empty() && peak() > 0.9f; }));
  const auto onScreen = [&] {
    return widget.screen()->grabWindow(widget.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto fresh = [&] { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); };
  ASSERT_TRUE(within(20s, [&] { return onScreen() == fresh(); })) << "the tone drawn";

  // The tone ends with the ticks held; the levels move and a grab draws
  // them before any tick does.
  auto* timer = widget.findChild<QTimer*>(QStringLiteral("spectrumTick"));
  ASSERT_NE(timer, nullptr);
  timer->stop();
  for (int i = 0; i < 8; ++i) station.turn();
  widget.recompute();
  ASSERT_LT(peak(), 0.6f);
  const QImage quiet = fresh();
  QTest::qWait(100);
  ASSERT_NE(onScreen(), quiet) << "the window still shows the tone";

  timer->start();
  EXPECT_TRUE(within(5s, [&] { return onScreen() == quiet; })) << "the next ticks paint the window";
  station.hub.stop();
}

// The layers under and over the curve follow what changes: after a resize
// and after the radio stops, the strip looks as one drawn afresh.
TEST(SpectrumWidget, ItsLayersFollowTheSizeAndTheRadiosState) {
  keldrin::test::SettingsScratch scratch;
  ListeningStation station(0.05);
  EngineController& hub = station.hub;
  ASSERT_TRUE(hub.running());
  for (int i = 0; i < 10; ++i) station.turn();
  const auto drawn = [](SpectrumWidget& widget, int width) {
    widget.resize(width, 64);
    widget.refreshIdleState();
    widget.recompute();
    return widget.grab().toImage();
  };
  SpectrumWidget widget(&hub);
  const QImage first = drawn(widget, 700);
  for (const int width : {978, 700}) {
    SpectrumWidget fresh(&hub);
    const QImage resized = drawn(widget, width);
    EXPECT_EQ(resized, drawn(fresh, width)) << width;
    EXPECT_EQ(resized.size() == first.size(), width == 700);
  }
  // A strip painted again at its size, over a curve that has moved, looks
  // as one drawn afresh: nothing of the last curve is left in it.
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 4; ++k) station.turn();
    const std::vector<float> before = widget.bins();
    SpectrumWidget fresh(&hub);
    const QImage again = drawn(widget, 700);
    EXPECT_NE(widget.bins(), before);
    EXPECT_EQ(again, drawn(fresh, 700)) << i;
  }
  hub.stop();
  SpectrumWidget fresh(&hub);
  const QImage stopped = drawn(widget, 700);
  EXPECT_EQ(stopped, drawn(fresh, 700));
  EXPECT_NE(stopped, first);
}

// In a window of the sizes the pages are shown at, the strip on screen is
// the strip drawn afresh, over the packet channel's band and over the FSQ
// slot plan, with a tone on the air over the noise. Each window is saved.
TEST(SpectrumWidget, AStripInAWindowShowsOnScreenWhatItDrawsAfresh) {
  for (const RadioTechnology technology : {RadioTechnology::Ax1200, RadioTechnology::Fsq}) {
    for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
      keldrin::test::SettingsScratch scratch;
      ListeningStation station(0.05, technology);
      ASSERT_TRUE(station.hub.running());
      auto player = station.air.open(2);
      player->start();
      const std::vector<float> sound = tone(1000, 1.0, 24000);
      player->write_tx(sound.data(), sound.size(), player->tx_generation());
      for (int i = 0; i < 6; ++i) station.turn();
      QWidget window;
      auto* layout = new QVBoxLayout(&window);
      layout->setContentsMargins(0, 0, 0, 0);
      auto* strip = new SpectrumWidget(&station.hub, &window);
      layout->addWidget(strip);
      layout->addStretch(1);
      window.resize(size);
      window.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
      // The levels of now, held: the ticks would take the air's next turns.
      auto* timer = strip->findChild<QTimer*>(QStringLiteral("spectrumTick"));
      ASSERT_NE(timer, nullptr);
      timer->stop();
      strip->refreshIdleState();
      strip->recompute();
      ASSERT_GT(*std::max_element(strip->bins().begin(), strip->bins().end()), 0.9f) << "the tone";
      strip->update();
      const auto onScreen = [&] {
        return window.screen()
            ->grabWindow(window.winId(), strip->x(), strip->y(), strip->width(), strip->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
      };
      const auto fresh = [&] { return strip->grab().toImage().convertToFormat(QImage::Format_RGB32); };
      EXPECT_TRUE(within(20s, [&] { return onScreen() == fresh(); })) << size.width() << "x" << size.height();
      const QString name = QStringLiteral("spectrum_window_%1_%2x%3.png")
                               .arg(technology == RadioTechnology::Fsq ? QStringLiteral("fsq") : QStringLiteral("ax1200"))
                               .arg(size.width())
                               .arg(size.height());
      EXPECT_TRUE(window.grab().toImage().save(
          QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath(name)));
      station.hub.stop();
    }
  }
}

// While the station sends, the plot is its transmit audio, drawn in red.
TEST(SpectrumWidget, SendingShowsTransmitAudioInRed) {
  keldrin::test::SettingsScratch scratch;
  keldrin::test::LoopbackAudioPair air(48000, 0.002, 9, 2);
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  EngineController hub{keldrin::test::loopbackSeams(air, 0, clock, line)};
  RadioConfig config = keldrin::test::fsqConfig(QStringLiteral("K1OWN"));
  config.presenceEnabled = false;
  hub.start(config);
  ASSERT_TRUE(hub.running());
  ASSERT_EQ(hub.sendMessage(QStringLiteral("W1AW"), QStringLiteral("spectrum while sending"), false, std::nullopt,
                            QString(), std::nullopt),
            QString());
  SpectrumWidget widget(&hub);
  widget.resize(978, 64);
  widget.show();
  widget.refreshIdleState();
  bool sending = false;
  for (int i = 0; i < 1500 && !sending; ++i) {
    clock.advance(20ms);
    air.advance(20ms);
    hub.pump();
    widget.recompute();
    sending = widget.showingTransmit() && *std::max_element(widget.bins().begin(), widget.bins().end()) > 0.3f;
  }
  ASSERT_TRUE(sending);
  const QImage image = widget.grab().toImage();
  bool red = false;
  for (int x = 0; x < image.width() - 18 && !red; ++x)
    for (int y = 0; y < image.height() && !red; ++y) red = image.pixelColor(x, y) == QColor(0xe0, 0x5c, 0x5c);
  EXPECT_TRUE(red);
  hub.stop();
}

// Station B's plot while A sends an FSQ chat: received audio, peaking inside
// one of the slot plan's bands.
TEST(SpectrumWidget, ReceivingAnotherStationPeaksInASlot) {
  keldrin::test::settingsApp();  // the widgets' application before the stations' scratch
  keldrin::test::StationsOnAir air(2);
  RadioConfig ca = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  ca.presenceEnabled = false;
  ca.otherWaveforms = 0;
  RadioConfig cb = ca;
  cb.callsign = cb.fsqIdentity = QStringLiteral("W1AW");
  cb.axSource = QStringLiteral("W1AW-7");
  air.start(0, ca);
  air.start(1, cb);
  ASSERT_TRUE(air.hub(0).running() && air.hub(1).running());
  SpectrumWidget widget(&air.hub(1));
  widget.resize(978, 64);
  widget.show();
  widget.refreshIdleState();
  ASSERT_EQ(air.hub(0).sendMessage(QStringLiteral("W1AW"), QStringLiteral("spectrum on the far side"), false,
                                   std::nullopt, QString(), std::nullopt),
            QString());
  std::size_t peak = 0;
  const bool heard = air.pumpUntil(
      [&] {
        widget.recompute();
        const auto& bins = widget.bins();
        peak = static_cast<std::size_t>(std::max_element(bins.begin(), bins.end()) - bins.begin());
        return !widget.showingTransmit() && bins[peak] > 0.5f;
      },
      1500);
  ASSERT_TRUE(heard);
  const double x = static_cast<double>(peak) * 960.0 / static_cast<double>(widget.bins().size() - 1);
  EXPECT_TRUE(widget.slotAt(x).has_value()) << x;
}

}  // namespace
