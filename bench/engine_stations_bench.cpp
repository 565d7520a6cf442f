// The heard list and the per-station questions of the stations side: a
// hearing's filing, the turn's reconcile with the remembered memory, and the
// waveform choice and latest chat bearer over a large history.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_engine_profile.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/stores/memory/heard_station_store.h"

namespace {

using tandrel::HeardStation;
using tandrel::WallTime;

constexpr int kStationsBenchRows = 100000;

WallTime benchNow() { return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()); }

std::vector<HeardStation> benchStations(int count, const std::string& prefix, WallTime at) {
  std::vector<HeardStation> out;
  for (int i = 0; i < count; ++i) {
    HeardStation h;
    h.call = prefix + std::to_string(i);
    h.display = h.call;
    h.first_heard = h.last_heard = at - std::chrono::seconds(i);
    out.push_back(std::move(h));
  }
  return out;
}

// The landed reconcile: `live` stations heard this run beside a full memory.
void BM_ReconcileHeardList(benchmark::State& state) {
  const WallTime now = benchNow();
  tandrel::desktop::HeardMemory memory;
  for (HeardStation& h : benchStations(512, "m", now - std::chrono::minutes(5))) memory.stations.emplace(h.call, h);
  std::vector<HeardStation> live = benchStations(static_cast<int>(state.range(0)), "l", now);
  std::vector<HeardStation> list = live;
  tandrel::desktop::reconcileHeardList(list, memory, now, std::chrono::hours(24), 512);
  for (auto _ : state) {
    tandrel::desktop::reconcileHeardList(list, memory, now, std::chrono::hours(24), 512);
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["list"] = static_cast<double>(list.size());
}
BENCHMARK(BM_ReconcileHeardList)->Arg(10)->Arg(600)->Unit(benchmark::kMicrosecond);

tandrel::desktop::EngineController& stationsBenchHub() {
  static std::unique_ptr<tandrel::desktop::EngineController> hub = [] {
    const auto base = benchNow() - std::chrono::seconds(kStationsBenchRows);
    keldrin_bench_history_profile("engine_stations", kStationsBenchRows, [base](std::uint64_t i) {
      tandrel::SlotMessage row;
      row.message.id = "1-1/hx-rx-" + std::to_string(i);
      row.message.source = "q" + std::to_string(i % 400);
      row.message.dest = "ab1cd";
      row.message.body = "message text " + std::to_string(i);
      row.message.incoming = true;
      row.message.timestamp = base + std::chrono::seconds(i);
      row.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
      row.message.delivery = tandrel::DeliveryState::delivered;
      return row;
    });
    return std::make_unique<tandrel::desktop::EngineController>();
  }();
  return *hub;
}

// One hearing filed into a heard list of `live` stations (no reconcile: the
// pump turn reconciles once at its end).
void BM_HearingFiling(benchmark::State& state) {
  auto& hub = stationsBenchHub();
  const WallTime now = benchNow();
  for (int i = 0; i < state.range(0); ++i) hub.heardEntryFor("h" + std::to_string(i), now);
  int n = 0;
  for (auto _ : state) {
    HeardStation* h = hub.heardEntryFor("h" + std::to_string(n++ % state.range(0)), now);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HearingFiling)->Arg(600)->Unit(benchmark::kMicrosecond);

// The turn's reconcile with 600 live stations.
void BM_TurnReconcile(benchmark::State& state) {
  auto& hub = stationsBenchHub();
  const WallTime now = benchNow();
  for (int i = 0; i < 600; ++i) hub.heardEntryFor("h" + std::to_string(i), now);
  for (auto _ : state) {
    hub.heardEntryFor("h0", benchNow());
    hub.reconcileHeardStations();
  }
  state.counters["list"] = static_cast<double>(hub.channelSnapshot().heard.size());
}
BENCHMARK(BM_TurnReconcile)->Unit(benchmark::kMicrosecond);

// The waveform choice after one new row, over 10^5 history rows.
void BM_StationWaveformAfterANewRow(benchmark::State& state) {
  auto& hub = stationsBenchHub();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tandrel::SlotMessage row;
    row.message.id = "1-1/hx-rx-new-" + std::to_string(n++);
    row.message.source = "q7";
    row.message.dest = "ab1cd";
    row.message.incoming = true;
    row.message.timestamp = benchNow();
    row.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
    hub.upsertAxMessage(row, false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(hub.stationWaveform(QStringLiteral("q7"), nullptr));
  }
  state.counters["rows"] = static_cast<double>(hub.history().size());
}
BENCHMARK(BM_StationWaveformAfterANewRow)->Iterations(20)->Unit(benchmark::kMillisecond);

// The bearer of a station's latest chat over 10^5 history rows.
void BM_LastMessageBearerFrom(benchmark::State& state) {
  auto& hub = stationsBenchHub();
  for (auto _ : state) benchmark::DoNotOptimize(hub.lastMessageBearerFrom("q7", benchNow()));
  state.counters["rows"] = static_cast<double>(hub.history().size());
}
BENCHMARK(BM_LastMessageBearerFrom)->Unit(benchmark::kMicrosecond);

}  // namespace
