// The Network page's graph and folding on the GUI thread: new data, layout
// and one paint at 50 to 1000 stations with three links each; folding and
// relay pairing over 100 000 history rows; the heard table over 512 stations.

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/common/map_carriage.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "desktop/pages/map/relay_activity.h"
#include "desktop/profile/app_paths.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

void networkBenchApp() {
  static int argc = 1;
  static char name[] = "keldrin-bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  static bool rooted = false;
  if (!rooted) {
    qputenv("KELDRIN_TEST_ISOLATE", "1");
    paths::setRootDir(QString::fromStdString(keldrin_bench_scratch("network-map").string()));
    rooted = true;
  }
}

WallTime mapBenchNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// n stations, each hearing three others; a quarter of them heard here.
NetworkMap benchMap(int n) {
  NetworkMap map;
  const WallTime now = mapBenchNow();
  const auto name = [](int i) { return "s" + std::to_string(i); };
  for (int i = 0; i < n; ++i) {
    if (i % 4 == 0) map.add_own_observation("k1own", name(i), 10.0, now, false);
    for (int k = 1; k <= 3; ++k)
      map.add_reported_edge(name(i), name((i * 7 + k * 13) % n), 5.0 + k, now, std::nullopt, false);
  }
  return map;
}

void BM_GraphSetData(benchmark::State& state) {
  networkBenchApp();
  const NetworkMap map = benchMap(static_cast<int>(state.range(0)));
  const NetworkMap empty;
  NetworkGraphWidget graph;
  graph.resize(1000, 700);
  for (auto _ : state) {
    graph.setData("k1own", empty, {});
    graph.setData("k1own", map, {});
  }
}
BENCHMARK(BM_GraphSetData)->Arg(50)->Arg(200)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_GraphLayout(benchmark::State& state) {
  networkBenchApp();
  NetworkGraphWidget graph;
  graph.resize(1000, 700);
  graph.setData("k1own", benchMap(static_cast<int>(state.range(0))), {});
  for (auto _ : state) graph.layoutNodes();
}
BENCHMARK(BM_GraphLayout)->Arg(50)->Arg(200)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

// The first paint after new positions bends every link; the repaints each
// second after it reuse the drawn picture while no colour has aged.
void BM_GraphPaint(benchmark::State& state) {
  networkBenchApp();
  NetworkGraphWidget graph;
  graph.resize(1000, 700);
  graph.setData("k1own", benchMap(static_cast<int>(state.range(0))), {});
  QImage image(graph.size(), QImage::Format_RGB32);
  const bool relayout = state.range(1) != 0;
  graph.render(&image);
  for (auto _ : state) {
    if (relayout) graph.layoutNodes();
    graph.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  }
}
BENCHMARK(BM_GraphPaint)
    ->ArgsProduct({{50, 200, 500, 1000}, {1, 0}})
    ->ArgNames({"stations", "relayout"})
    ->Unit(benchmark::kMillisecond);

// The first paint after one link's reading changes: the stations keep their
// places, so only that link is bent again; its label and the others' are
// placed again and the picture is drawn again.
void BM_GraphPaintNewReading(benchmark::State& state) {
  networkBenchApp();
  const int n = static_cast<int>(state.range(0));
  NetworkMap maps[2] = {benchMap(n), benchMap(n)};
  maps[1].add_reported_edge("s1", "s20", 30.0, mapBenchNow(), std::nullopt, false);
  NetworkGraphWidget graph;
  graph.resize(1000, 700);
  QImage image(graph.size(), QImage::Format_RGB32);
  graph.setData("k1own", maps[0], {});
  graph.render(&image);
  int which = 0;
  for (auto _ : state) {
    which ^= 1;
    graph.setData("k1own", maps[which], {});
    graph.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  }
}
BENCHMARK(BM_GraphPaintNewReading)->Arg(50)->Arg(200)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

// The processor time of the whole program (every thread) in milliseconds.
double mapBenchProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A widget that has drawn nothing yet: new data, its layout and the first
// paint, with nothing kept from an earlier picture. The counter work_ms is
// the processor time of all threads a paint takes (the helpers' share
// included): on a loaded machine the paint's wall time is mostly its wait
// for processors, and the window thread's own time (CPU) only a part.
void BM_GraphColdPaint(benchmark::State& state) {
  networkBenchApp();
  const NetworkMap map = benchMap(static_cast<int>(state.range(0)));
  QImage image(1000, 700, QImage::Format_RGB32);
  const double began = mapBenchProcessCpuMs();
  for (auto _ : state) {
    NetworkGraphWidget graph;
    graph.resize(1000, 700);
    graph.setData("k1own", map, {});
    graph.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  }
  state.counters["work_ms"] =
      (mapBenchProcessCpuMs() - began) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_GraphColdPaint)->Arg(50)->Arg(200)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

std::vector<SlotMessage> benchHistory(int rows) {
  std::vector<SlotMessage> out;
  out.reserve(static_cast<std::size_t>(rows));
  const WallTime now = mapBenchNow();
  for (int i = 0; i < rows; ++i) {
    ConversationMessage m;
    m.id = "row" + std::to_string(i);
    m.incoming = i % 2 == 0;
    m.source = m.incoming ? "w" + std::to_string(i % 700) : "k1own";
    m.dest = m.incoming ? "k1own" : "w" + std::to_string(i % 700);
    m.body = "hello number " + std::to_string(i);
    m.timestamp = now - std::chrono::seconds(rows - i);
    if (i % 10 == 0) {  // relayed traffic, a forged origin on every row
      m.role = MessageRole::carried;
      m.relayed_from = "f" + std::to_string(i);
      if (m.incoming) m.body = "w9far carried " + std::to_string(i);
    }
    out.push_back({0, std::move(m)});
  }
  return out;
}

// The whole history again (the chats' route menu does this; the page only
// when the history cannot name its changes), and the page's pass over one
// new row with the requests it keeps.
void BM_FoldHistory(benchmark::State& state) {
  networkBenchApp();
  const std::vector<SlotMessage> rows = benchHistory(100'000);
  NetworkMap map;
  std::set<std::string> folded;
  HeardListRequests requests;
  for (const SlotMessage& row : rows) note_heard_list_request(row.message, requests);
  fold_traffic_into_map(rows, "k1own", map, folded);
  const bool newRow = state.range(0) != 0;
  int serial = 0;
  for (auto _ : state) {
    if (!newRow) {
      benchmark::DoNotOptimize(fold_traffic_into_map(rows, "k1own", map, folded));
      continue;
    }
    SlotMessage row;
    row.message.id = "new" + std::to_string(serial++);
    row.message.incoming = true;
    row.message.source = "w1aw";
    row.message.dest = "k1own";
    row.message.body = "snr=7";
    row.message.timestamp = mapBenchNow();
    note_heard_list_request(row.message, requests);
    benchmark::DoNotOptimize(fold_traffic_rows({&row}, "k1own", map, folded, requests));
  }
}
BENCHMARK(BM_FoldHistory)->ArgName("new_row")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PairRelayErrands(benchmark::State& state) {
  networkBenchApp();
  const std::vector<SlotMessage> rows = benchHistory(100'000);
  for (auto _ : state) benchmark::DoNotOptimize(pair_relay_errands(rows, "k1own"));
}
BENCHMARK(BM_PairRelayErrands)->Unit(benchmark::kMillisecond);

// The page's relay list after one new forward: only that row is read again.
void BM_RelayLedgerNewRow(benchmark::State& state) {
  networkBenchApp();
  std::vector<SlotMessage> rows = benchHistory(100'000);
  RelayLedger ledger;
  ledger.update(rows, std::nullopt, "k1own");
  rows.reserve(rows.size() + 100'000);
  int serial = 0;
  for (auto _ : state) {
    SlotMessage row;
    row.message.id = "fw" + std::to_string(serial++);
    row.message.role = MessageRole::carried;
    row.message.relayed_from = "w1aw";
    row.message.dest = "w9far";
    row.message.body = "passed on";
    row.message.timestamp = mapBenchNow();
    rows.push_back(row);
    ledger.update(rows, std::vector<std::string>{row.message.id}, "k1own");
    benchmark::DoNotOptimize(ledger.errands());
  }
}
BENCHMARK(BM_RelayLedgerNewRow)->Unit(benchmark::kMillisecond);

// 512 stations, heard over the last 200 minutes.
std::vector<HeardStation> benchHeardStations() {
  std::vector<HeardStation> heard;
  const WallTime now = mapBenchNow();
  for (int i = 0; i < 512; ++i) {
    HeardStation h;
    h.call = "w" + std::to_string(i);
    h.display = h.call;
    h.last_heard = now - std::chrono::minutes(i % 200);
    h.last_snr_db = i % 30;
    heard.push_back(h);
  }
  return heard;
}

// A reception from one of the heard stations, with a link figure.
void benchReception(EngineController& engine, const char* prefix, int& serial, int station) {
  ConversationMessage m;
  m.id = prefix + std::to_string(serial++);
  m.incoming = true;
  m.source = "w" + std::to_string(station % 512);
  m.dest = "k1own";
  m.body = "hello";
  m.link_quality = 40 + serial % 60;
  m.timestamp = mapBenchNow();
  engine.upsertAxMessage({0, std::move(m)}, true);
}

void BM_HeardTableRebuild(benchmark::State& state) {
  networkBenchApp();
  EngineController engine;
  MapPage page(&engine);
  page.resize(1400, 900);
  const std::vector<HeardStation> heard = benchHeardStations();
  page.setShowAllHeard(true);
  for (auto _ : state) page.showHeardStations(heard);
}
BENCHMARK(BM_HeardTableRebuild)->Unit(benchmark::kMillisecond);

// The heard table over 512 stations after one new reception, with 10^5
// history rows behind its link figures: the figures follow the one new row.
void BM_HeardTableAfterANewReception(benchmark::State& state) {
  networkBenchApp();
  EngineController engine;
  const std::vector<HeardStation> heard = benchHeardStations();
  int serial = 0;
  const auto reception = [&](int station) { benchReception(engine, "lq", serial, station); };
  for (int i = 0; i < 100'000; ++i) reception(i);
  MapPage page(&engine);
  page.resize(1400, 900);
  page.setShowAllHeard(true);
  page.showHeardStations(heard);
  for (auto _ : state) {
    state.PauseTiming();
    reception(serial);
    state.ResumeTiming();
    page.showHeardStations(heard);
  }
}
BENCHMARK(BM_HeardTableAfterANewReception)->Unit(benchmark::kMillisecond);

// The visible page's refresh on a snapshot, with 512 heard stations and
// 10^5 history rows: with nothing changed since the last one, and after one
// new message. No radio runs, so the folding is left to BM_FoldHistory.
void BM_PageRefresh(benchmark::State& state) {
  networkBenchApp();
  EngineController engine;
  MultiChannelSnapshot snapshot = engine.channelSnapshot();
  snapshot.heard = benchHeardStations();
  engine.setFsqSnapshotForTest(std::move(snapshot));
  int serial = 0;
  const auto reception = [&] { benchReception(engine, "rf", serial, serial + 1); };
  for (int i = 0; i < 100'000; ++i) reception();
  MapPage page(&engine);
  page.resize(1400, 900);
  page.setShowAllHeard(true);
  page.refresh();
  const bool newMessage = state.range(0) != 0;
  for (auto _ : state) {
    if (newMessage) {
      state.PauseTiming();
      reception();
      state.ResumeTiming();
    }
    page.refresh();
  }
}
BENCHMARK(BM_PageRefresh)->ArgName("new_message")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
