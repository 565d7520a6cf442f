// The station panel over a message cache of 100000 rows: an engine snapshot
// that moved neither the history nor the station's heard entry (what every
// pump turn costs while the panel is shown), and a full rebuild (history
// moved, or the minute tick).

#include <QApplication>

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_engine_profile.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/pages/station_panel.h"

namespace {

using namespace tandrel::desktop;

constexpr std::uint64_t kRows = 100000;

struct PanelBench {
  std::unique_ptr<EngineController> hub;
  std::unique_ptr<StationPanel> panel;
};

PanelBench& panelBench() {
  static PanelBench bench = [] {
    static int argc = 1;
    static char name[] = "keldrin-bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    keldrin_bench_history_profile("station_panel", kRows, [at](std::uint64_t n) {
      tandrel::SlotMessage row;
      row.message.id = "row-" + std::to_string(n);
      const std::string peer = "s" + std::to_string(n % 50);
      const bool incoming = n % 2 == 0;
      row.message.incoming = incoming;
      row.message.source = incoming ? peer : std::string("ab1cd");
      row.message.dest = incoming ? std::string("ab1cd") : peer;
      row.message.body = "message " + std::to_string(n);
      row.message.timestamp = at - std::chrono::seconds(kRows - n);
      return row;
    });
    PanelBench b;
    b.hub = std::make_unique<EngineController>();
    if (b.hub->messages().size() < kRows) std::abort();
    b.panel = std::make_unique<StationPanel>(b.hub.get());
    b.panel->showStation(QStringLiteral("s1"));
    return b;
  }();
  return bench;
}

void BM_StationPanelSnapshot(benchmark::State& state) {
  PanelBench& b = panelBench();
  for (auto _ : state) Q_EMIT b.hub->snapshotUpdated();
}
BENCHMARK(BM_StationPanelSnapshot)->Unit(benchmark::kMillisecond);

void BM_StationPanelRebuild(benchmark::State& state) {
  PanelBench& b = panelBench();
  for (auto _ : state) b.panel->repopulate();
}
BENCHMARK(BM_StationPanelRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
