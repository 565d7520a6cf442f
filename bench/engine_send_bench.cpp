// The waiting-traffic scan over a large history: the pages may ask for it
// once per 20 ms pump turn; the first scan walks every row, later ones follow
// the history journal.

#include <QCoreApplication>
#include <QDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/stores/history/history_store.h"

namespace {

// Seeds one history of 100,000 rows and times the hub's scan for waiting messages over it. Both
// benchmarks take the hub from the same function, whose first call sets up the scratch profile,
// writes the rows and only then constructs the controller; later calls return that same object.
// What one benchmark leaves in the hub is therefore where the next one starts. One repeats the
// scan on an unchanged history, the other reopens the stores before each scan.
constexpr int kSendBenchRows = 100000;

tandrel::desktop::EngineController& sendBenchHub() {
  // QCoreApplication refers to argc and argv for as long as it lives, and this one is never
  // deleted, so both must be static.
  static int argc = 1;
  static char name[] = "keldrin-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  static std::unique_ptr<tandrel::desktop::EngineController> hub = [] {
    const std::filesystem::path dir = keldrin_bench_scratch("engine_send");
    const QString root = QString::fromStdString(dir.string());
    qputenv("KELDRIN_TEST_ISOLATE", "1");
    qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
    tandrel::desktop::profiles::resetForTesting();
    tandrel::desktop::paths::setRootDir(root + QStringLiteral("/root"));
    QDir().mkpath(tandrel::desktop::paths::historyDir());
    {
      // The enclosing block destroys this store before the controller below is constructed.
      tandrel::desktop::HistoryStore store(tandrel::desktop::paths::historyDir() + QStringLiteral("/history.sqlite"));
      std::vector<tandrel::SlotMessage> rows;
      rows.reserve(kSendBenchRows);
      const auto base = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      for (int i = 0; i < kSendBenchRows; ++i) {
        tandrel::SlotMessage row;
        row.message.id = "1-1/hx-tx-" + std::to_string(i);
        row.message.source = i % 2 ? "q9abc" : "ab1cd";
        row.message.dest = i % 2 ? "ab1cd" : "q9abc";
        row.message.body = "message text " + std::to_string(i);
        row.message.incoming = i % 2 != 0;
        // One second apart in index order: row 99,999 is stamped about 27.8 hours after base.
        row.message.timestamp = base + std::chrono::seconds(i);
        row.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
        row.message.client_request_id = static_cast<std::uint64_t>(i);
        // One outgoing row in fifty still waits to go out.
        row.message.delivery = i % 100 == 0 ? tandrel::DeliveryState::queued : tandrel::DeliveryState::delivered;
        rows.push_back(std::move(row));
      }
      // Stops the run, as timings over a history that was not written would mean nothing.
      if (!store.upsert(rows)) std::abort();
    }
    return std::make_unique<tandrel::desktop::EngineController>();
  }();
  return *hub;
}

void BM_ScanWaitingTraffic(benchmark::State& state) {
  auto& hub = sendBenchHub();
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto items = hub.scanWaitingTraffic(state.range(0) != 0);
    listed = items.size();
    benchmark::DoNotOptimize(items.data());
  }
  state.counters["rows"] = static_cast<double>(hub.history().size());
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ScanWaitingTraffic)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first scan after the history was loaded again walks every row.
void BM_ScanWaitingTrafficAfterReload(benchmark::State& state) {
  auto& hub = sendBenchHub();
  for (auto _ : state) {
    state.PauseTiming();
    hub.reopenStores();
    state.ResumeTiming();
    benchmark::DoNotOptimize(hub.scanWaitingTraffic(false).size());
  }
  state.counters["rows"] = static_cast<double>(hub.history().size());
}
// The count is fixed because paused time does not count towards the library's minimum run time, so
// a short scan would otherwise bring many slow reloads.
BENCHMARK(BM_ScanWaitingTrafficAfterReload)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
