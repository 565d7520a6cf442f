// The desktop stores on the GUI thread: history upserts with the checkpoint
// thread running (rows per second and the time one batch holds the thread),
// opening and loading a large history, the log's size under sustained
// writes, and whole-file saves of the mail store.

#include <QCoreApplication>
#include <QDateTime>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "desktop/stores/history_store.h"
#include "desktop/stores/mail_store.h"
#include "desktop/stores/wal_checkpointer.h"

namespace {

namespace fs = std::filesystem;
using tandrel::SlotMessage;
using tandrel::WallTime;
using tandrel::desktop::HistoryStore;
using tandrel::desktop::MailMessage;
using tandrel::desktop::MailStore;

void stores_bench_app() {
  static int argc = 1;
  static char name[] = "keldrin-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() != nullptr ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  (void)app;
}

fs::path stores_bench_scratch(const std::string& name) { return keldrin_bench_scratch(name); }

SlotMessage stores_bench_row(std::uint64_t n) {
  SlotMessage row;
  row.slot = n % 8;
  row.message.id = "k1abc-" + std::to_string(n);
  row.message.source = "k1abc";
  row.message.dest = "w2xyz";
  row.message.body = "CQ CQ de K1ABC, this is a message of ordinary length number " + std::to_string(n);
  row.message.timestamp = WallTime(std::chrono::milliseconds(1'700'000'000'000LL + static_cast<std::int64_t>(n)));
  row.message.snr = -7.5;
  row.message.incoming = n % 2 == 0;
  row.message.delivery_detail = "delivered";
  return row;
}

std::uintmax_t stores_bench_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// One upsert call of `batch` rows, as the hub makes it, with the default
// checkpoint pace. Real time is the GUI thread's time per call.
void BM_HistoryUpsertBatch(benchmark::State& state) {
  stores_bench_app();
  const auto dir = stores_bench_scratch("history-upsert");
  HistoryStore store(QString::fromStdString((dir / "history.sqlite").string()));
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t next = 0;
  std::uintmax_t largest_wal = 0;
  for (auto _ : state) {
    std::vector<SlotMessage> rows;
    rows.reserve(batch);
    for (std::uint64_t i = 0; i < batch; ++i) rows.push_back(stores_bench_row(next++));
    if (!store.upsert(rows)) state.SkipWithError("upsert failed");
    state.PauseTiming();
    largest_wal = std::max(largest_wal, stores_bench_size(dir / "history.sqlite-wal"));
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
  state.counters["largest_wal_KiB"] = static_cast<double>(largest_wal) / 1024.0;
}
BENCHMARK(BM_HistoryUpsertBatch)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sustained writes for a fixed number of rows: how large the log grows with
// the checkpoint thread at its default pace.
void BM_HistoryWalUnderSustainedWrites(benchmark::State& state) {
  stores_bench_app();
  for (auto _ : state) {
    const auto dir = stores_bench_scratch("history-wal");
    HistoryStore store(QString::fromStdString((dir / "history.sqlite").string()));
    std::uintmax_t largest = 0;
    std::uint64_t next = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<SlotMessage> rows;
      for (int i = 0; i < 10; ++i) rows.push_back(stores_bench_row(next++));
      store.upsert(rows);
      largest = std::max(largest, stores_bench_size(dir / "history.sqlite-wal"));
    }
    state.counters["rows"] = static_cast<double>(next);
    state.counters["largest_wal_KiB"] = static_cast<double>(largest) / 1024.0;
    state.counters["final_wal_KiB"] = static_cast<double>(stores_bench_size(dir / "history.sqlite-wal")) / 1024.0;
  }
}
BENCHMARK(BM_HistoryWalUnderSustainedWrites)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Opening the store and loading every live row, as the hub does at start.
void BM_HistoryOpenAndLoadAll(benchmark::State& state) {
  stores_bench_app();
  const auto dir = stores_bench_scratch("history-load");
  const QString path = QString::fromStdString((dir / "history.sqlite").string());
  const auto count = static_cast<std::uint64_t>(state.range(0));
  {
    HistoryStore store(path);
    std::vector<SlotMessage> rows;
    for (std::uint64_t i = 0; i < count; ++i) {
      rows.push_back(stores_bench_row(i));
      if (rows.size() == 1000) {
        store.upsert(rows);
        rows.clear();
      }
    }
    store.upsert(rows);
  }
  for (auto _ : state) {
    HistoryStore store(path);
    const auto rows = store.loadAll();
    if (rows.size() != count) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_HistoryOpenAndLoadAll)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole-file save of the mail store, on the GUI thread.
void BM_MailStoreSave(benchmark::State& state) {
  stores_bench_app();
  const auto dir = stores_bench_scratch("mail-save");
  MailStore store(QString::fromStdString((dir / "zvk_mail_store.jsonl").string()));
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    MailMessage m;
    m.id = "k1abc-29000000-" + std::to_string(i);
    m.origin = "k1abc";
    m.final_recipient = "w2xyz";
    m.custodian = "k1abc";
    m.body = QStringLiteral("A letter of a few lines, as operators write them. Number %1.").arg(i);
    m.received_at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + i);
    m.expires_at = m.received_at.addDays(7);
    m.source_transport = "fsq";
    m.origin_kind = "inbox";
    store.upsertDeferred(m);
  }
  for (auto _ : state) {
    store.save();
    if (!store.lastSaveOk()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_MailStoreSave)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
