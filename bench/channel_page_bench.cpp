// The Channel page over a channel.sqlite of 100000 rows, all of them
// loaded: one new row (read after the newest loaded id, joined to the held
// grouping, the feed built and handed over), one "Load older history" page,
// reading the detailed form of a selected reception, the refresh when a
// large clear's slices end, and one tick of the live spectrum.

#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_scratch.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/common/spectrum_widget.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"

namespace {

using namespace tandrel::desktop;

constexpr int kRows = 100000;

// Three heads' copies of every second frame, keyed; the rest keyless.
ChannelLog::Entry pageEntry(std::uint64_t n, std::int64_t at) {
  ChannelLog::Entry e;
  e.kind = ChannelLog::kKindReceived;
  e.atMs = at;
  e.head = n % 3;
  e.speed = QStringLiteral("6");
  e.text = QStringLiteral("w2xyz:k1abc message %1").arg(n / 3);
  tandrel::MonitorCandidateObservation o;
  o.sender = "w2xyz";
  o.destination = "k1abc";
  o.body = "message " + std::to_string(n / 3) + " about the antenna and the weather";
  o.disposition = 3;
  if ((n / 3) % 2 == 0) o.channel_candidate = tandrel::transport::ChannelCandidateKey{1, n / 3, 0, 0};
  e.observation = o;
  return e;
}

struct PageBench {
  std::unique_ptr<EngineController> engine;
  std::unique_ptr<ChannelPage> page;
  std::uint64_t next = 0;

  void append(int count) {
    std::vector<ChannelLog::Entry> rows;
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < count; ++i, ++next) rows.push_back(pageEntry(next, now));
    engine->channelLogStore()->append(rows);
  }
  // Starts over from the newest page and pages everything in.
  void loadAll() {
    engine->channelLogStore()->purgeExpired(720);  // moves the destructive revision, erases nothing
    page->reloadHistory();
    while (page->olderHistoryAvailable()) page->loadOlderHistory();
  }
};

PageBench& pageBench() {
  static PageBench bench = [] {
    const std::filesystem::path dir = keldrin_bench_scratch("channel_page");
    const QString root = QString::fromStdString(dir.string());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KELDRIN_TEST_ISOLATE", "1");
    qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
    static int argc = 1;
    static char name[] = "keldrin-bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    profiles::resetForTesting();
    paths::setRootDir(root + QStringLiteral("/root"));
    if (!profiles::initialize({})) std::abort();
    AppSettings().setValue(QStringLiteral("ui/channel_hours"), 720);
    PageBench b;
    b.engine = std::make_unique<EngineController>();
    // Rows spread over the last few hours, oldest first.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    std::vector<ChannelLog::Entry> rows;
    for (int i = 0; i < kRows; ++i, ++b.next) rows.push_back(pageEntry(b.next, now - (kRows - i) * 100));
    b.engine->channelLogStore()->append(rows);
    b.page = std::make_unique<ChannelPage>(b.engine.get());
    b.page->resize(1200, 800);
    b.page->show();
    b.loadAll();
    if (b.page->loadedEntries().size() != static_cast<std::size_t>(kRows)) std::abort();
    return b;
  }();
  return bench;
}

void BM_ChannelPageOneNewRow(benchmark::State& state) {
  PageBench& b = pageBench();
  for (auto _ : state) {
    state.PauseTiming();
    b.append(1);
    state.ResumeTiming();
    b.page->reloadHistory();
  }
  state.counters["loaded"] = static_cast<double>(b.page->loadedEntries().size());
}
BENCHMARK(BM_ChannelPageOneNewRow)->Unit(benchmark::kMillisecond)->Iterations(50);

// The page's refresh when a large clear's slices have ended, with all
// that is left loaded again since the clear: 200 HX48 rows among the rows,
// cleared in slices (the rows went from the page at the clear's own
// refresh), then every older page read in again, then the slices run to
// their end; timed is the refresh after that.
void BM_ChannelPageWhenAClearEnds(benchmark::State& state) {
  PageBench& b = pageBench();
  ChannelLog& log = *b.engine->channelLogStore();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ChannelLog::Entry> rows;
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 200; ++i, ++b.next) {
      rows.push_back(pageEntry(b.next, now));
      rows.back().speed = QStringLiteral("HX48 1400/F1");
    }
    log.append(rows);
    ChannelLog::holdClearSlicesForTest(true);
    log.clearBearerSlot(QStringLiteral("HX48"), -1);
    b.page->reloadHistory();
    while (b.page->olderHistoryAvailable()) b.page->loadOlderHistory();
    ChannelLog::holdClearSlicesForTest(false);
    while (log.pendingClearsForTest() != 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    state.ResumeTiming();
    b.page->reloadHistory();
  }
  state.counters["loaded"] = static_cast<double>(b.page->loadedEntries().size());
  b.loadAll();  // after the timed loop: the next benchmark finds everything loaded
}
BENCHMARK(BM_ChannelPageWhenAClearEnds)->Unit(benchmark::kMillisecond)->Iterations(5);

// One page of 4000 older rows at every loaded size from 4000 to 100000.
void BM_ChannelPageLoadOlder(benchmark::State& state) {
  PageBench& b = pageBench();
  for (auto _ : state) {
    state.PauseTiming();
    if (!b.page->olderHistoryAvailable()) {
      b.engine->channelLogStore()->purgeExpired(720);
      b.page->reloadHistory();
    }
    state.ResumeTiming();
    b.page->loadOlderHistory();
  }
  b.loadAll();  // after the timed loop: the next benchmark finds everything loaded
}
BENCHMARK(BM_ChannelPageLoadOlder)->Unit(benchmark::kMillisecond)->Iterations(24);

// Two receptions read in turn, so the held detailed item never serves.
void BM_ChannelPageEnsureDetailed(benchmark::State& state) {
  PageBench& b = pageBench();
  const auto& items = b.page->historyItems();
  const ChannelHistoryItem first = items[items.size() / 2];
  const ChannelHistoryItem second = items[items.size() / 3];
  bool flip = false;
  for (auto _ : state) {
    ChannelHistoryItem item = flip ? first : second;
    flip = !flip;
    benchmark::DoNotOptimize(b.page->ensureDetailed(item));
  }
}
BENCHMARK(BM_ChannelPageEnsureDetailed)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One spectrum tick at 1920 pixels: 480 bins over the newest 2048 samples,
// and the strip painted.
void BM_SpectrumTick(benchmark::State& state) {
  pageBench();  // the application and a profile
  SpectrumWidget widget(nullptr);
  widget.resize(1920, 64);
  std::vector<float> audio(4096);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(i) / 48000.0));
  QImage canvas(widget.size(), QImage::Format_ARGB32_Premultiplied);
  const auto bins = static_cast<std::size_t>(widget.width() / 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(spectrumLevels(audio, 48000.0, 300.0, 2900.0, bins, -70.0));
    widget.render(&canvas);
  }
}
BENCHMARK(BM_SpectrumTick)->Unit(benchmark::kMillisecond);

// 480 bins of a ragged curve over the lower two thirds of the strip.
std::vector<float> noiseCurve() {
  std::vector<float> bins(480);
  std::uint32_t seed = 7;
  for (float& b : bins) {
    seed = seed * 1664525u + 1013904223u;
    b = 0.15f + 0.5f * static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  }
  return bins;
}

// The fill under a noise curve as a paint writes it at 1920 pixels: 480 bins
// of a ragged curve over the lower two thirds of the strip, written from its
// top row down into the kept image.
void BM_SpectrumPaintFill(benchmark::State& state) {
  constexpr int kPlot = 1920 - 18;
  const std::vector<float> bins = noiseCurve();
  QImage fill(kPlot, 64, QImage::Format_ARGB32_Premultiplied);
  const QColor colour(0x4d, 0xa3, 0xff, 60);
  const int top = spectrumFillTop(bins, 64);
  for (auto _ : state) {
    spectrumPaintFill(fill, bins, kPlot, top, colour);
    benchmark::DoNotOptimize(fill.constBits());
  }
}
BENCHMARK(BM_SpectrumPaintFill)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The plot's rows composed over a layer of like rows, as a paint over the
// packet channel's band does at 1920 pixels: the noise curve above, its
// fill and outline written opaque from the fill's top row down.
void BM_SpectrumCurveOver(benchmark::State& state) {
  constexpr int kPlot = 1920 - 18;
  const std::vector<float> bins = noiseCurve();
  std::vector<QPointF> outline{QPointF(0, 64)};
  for (std::size_t i = 0; i < bins.size(); ++i)
    outline.emplace_back(static_cast<double>(i) * kPlot / 479.0, 64 - bins[i] * 48.0);
  outline.emplace_back(kPlot, 64);
  QImage layer(kPlot + 1, 1, QImage::Format_ARGB32_Premultiplied);
  layer.fill(QColor(0x0c, 0x0f, 0x14));
  {
    QPainter p(&layer);
    p.fillRect(QRect(0, 0, kPlot, 1), QColor(0x3f, 0xb9, 0x6f, 18));
  }
  QImage curve(kPlot + 1, 64, QImage::Format_RGB32);
  const QColor colour(0x4d, 0xa3, 0xff);
  const QColor fill(0x4d, 0xa3, 0xff, 60);
  const int top = spectrumFillTop(bins, 64);
  for (auto _ : state) {
    spectrumPaintCurveOver(curve, layer, bins, outline, kPlot, top, fill, colour.rgba());
    benchmark::DoNotOptimize(curve.constBits());
  }
}
BENCHMARK(BM_SpectrumCurveOver)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The outline over that curve, foot to foot, into the fill's image: 0 as the
// painter strokes an unsmoothed line a pixel wide (its painter already open,
// as in a paint), 1 as the paint writes it now.
void BM_SpectrumOutline(benchmark::State& state) {
  constexpr int kPlot = 1920 - 18;
  constexpr double kHeight = 64;
  std::vector<QPointF> points{QPointF(0, kHeight)};
  std::uint32_t seed = 7;
  for (int i = 0; i < 480; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double level = 0.15 + 0.5 * static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    points.emplace_back(i * static_cast<double>(kPlot) / 479.0, kHeight - level * (kHeight - 16));
  }
  points.emplace_back(kPlot, kHeight);
  QImage fill(kPlot + 1, static_cast<int>(kHeight), QImage::Format_ARGB32_Premultiplied);
  fill.fill(Qt::transparent);
  const QColor colour(0x4d, 0xa3, 0xff);
  if (state.range(0) == 0) {
    QPainter p(&fill);
    p.setPen(QPen(colour, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    for (auto _ : state) {
      p.drawPolyline(points.data(), static_cast<int>(points.size()));
      benchmark::ClobberMemory();
    }
  } else {
    for (auto _ : state) {
      spectrumPaintOutline(fill, points, colour.rgba());
      benchmark::DoNotOptimize(fill.constBits());
    }
  }
}
BENCHMARK(BM_SpectrumOutline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
