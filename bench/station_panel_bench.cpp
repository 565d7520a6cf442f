// The station panel over a message cache of 100000 rows: an engine snapshot
// that moved neither the history nor the station's heard entry (what every
// pump turn costs while the panel is shown), the minute tick's rebuild, the
// snapshot after one new message from the shown station, and showing
// another station (the one walk over the whole cache).

#include <QApplication>

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_engine_profile.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/common/station_panel.h"

namespace {

using namespace tandrel::desktop;

constexpr std::uint64_t kPanelRows = 100000;

// The panel holds a plain pointer to the hub, so it is declared after it: members are destroyed in
// reverse order, the panel first.
struct PanelBench {
  std::unique_ptr<EngineController> hub;
  std::unique_ptr<StationPanel> panel;
  std::uint64_t added = 0;
};

// Built on the first call and shared by all four benchmarks, so what one leaves behind (rows
// added, station shown) is there for the next. Each calls it before its loop, which keeps the
// building out of the times.
PanelBench& panelBench() {
  static PanelBench bench = [] {
    // QApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "keldrin-bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    // One instant taken for all rows keeps them exactly a second apart; row 0 would lie 100000 s
    // back, nearly 28 hours.
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    keldrin_bench_history_profile("station_panel", kPanelRows, [at](std::uint64_t n) {
      tandrel::SlotMessage row;
      row.message.id = "row-" + std::to_string(n);
      // As 50 is even, a peer's number is odd exactly when n is: rows 1, 51 and 101 all go out to
      // s1, while those of s2 all come in.
      const std::string peer = "s" + std::to_string(n % 50);
      const bool incoming = n % 2 == 0;
      row.message.incoming = incoming;
      row.message.source = incoming ? peer : std::string("ab1cd");
      row.message.dest = incoming ? std::string("ab1cd") : peer;
      row.message.body = "message " + std::to_string(n);
      row.message.timestamp = at - std::chrono::seconds(kPanelRows - n);
      return row;
    });
    PanelBench b;
    b.hub = std::make_unique<EngineController>();
    // A cache shorter than this would give times for a smaller job, so the program stops instead.
    if (b.hub->messages().size() < kPanelRows) std::abort();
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

void BM_StationPanelNewMessage(benchmark::State& state) {
  PanelBench& b = panelBench();
  // The hub and panel are shared, so the counters below are differences from these starting
  // values.
  const std::uint64_t walks = b.panel->historyFullWalks();
  const std::uint64_t revision = b.hub->currentHistoryRevision();
  for (auto _ : state) {
    state.PauseTiming();
    tandrel::SlotMessage row;
    // The counter lives in the shared bench, so a repeated run still gets new ids and adds rows
    // instead of updating old ones.
    row.message.id = "new-" + std::to_string(b.added++);
    row.message.incoming = true;
    row.message.source = std::string("s1");
    row.message.dest = std::string("ab1cd");
    row.message.body = "one more";
    row.message.link_quality = 90.0;
    row.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    b.hub->upsertAxMessage(row, true);
    (void)b.hub->messages();  // the cache's own catch-up is the engine's cost
    state.ResumeTiming();
    Q_EMIT b.hub->snapshotUpdated();
  }
  state.counters["revisions"] = static_cast<double>(b.hub->currentHistoryRevision() - revision);
  state.counters["full_walks"] = static_cast<double>(b.panel->historyFullWalks() - walks);
  // Reported because panelBench makes no show() call of its own.
  state.counters["visible"] = b.panel->isVisible() ? 1 : 0;
}
// The count is fixed because each pass leaves a row in the shared cache: 300 passes add 300 rows
// to the 100000.
BENCHMARK(BM_StationPanelNewMessage)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_StationPanelShowAnother(benchmark::State& state) {
  PanelBench& b = panelBench();
  bool other = false;
  for (auto _ : state) {
    // Alternating makes every call a real change of station; the first goes to s2, since s1 is
    // already shown.
    other = !other;
    b.panel->showStation(other ? QStringLiteral("s2") : QStringLiteral("s1"));
  }
  // An odd number of passes ends on s2, and the new-message benchmark needs s1 shown.
  b.panel->showStation(QStringLiteral("s1"));
}
BENCHMARK(BM_StationPanelShowAnother)->Unit(benchmark::kMillisecond);

}  // namespace
