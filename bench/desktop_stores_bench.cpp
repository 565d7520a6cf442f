// The desktop stores on the GUI thread: history upserts with the checkpoint
// thread running (rows per second and the time one batch holds the thread),
// opening and loading a large history, the log's size under sustained
// writes, and the mail store and capability memory at a station's size: the
// GUI thread's part of an upsert, a save and the inbox view at 10^3 and 10^4
// letters, capability arrivals into a full memory, and a receipt recorded
// when a letter is filed (at 10^3 receipts, written on the GUI thread as
// before and by the writer as a running radio has it). The mail cases build
// against an older store too (without a background writer), so that the two
// can be run side by side.

#include <QCoreApplication>
#include <QDateTime>
#include <QObject>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_scratch.h"
#include "desktop/stores/history/history_store.h"
#include "desktop/stores/history/wal_checkpointer.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/memory/capability_record_memory.h"
#include "desktop/stores/memory/receipt_store.h"

namespace {

namespace fs = std::filesystem;
using tandrel::SlotMessage;
using tandrel::WallTime;
using tandrel::desktop::BackgroundWriter;
using tandrel::desktop::CapabilityArrivalEntry;
using tandrel::desktop::CapabilityRecordMemory;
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

MailMessage stores_bench_letter(std::int64_t i) {
  MailMessage m;
  m.id = "k1abc-29000000-" + std::to_string(i);
  m.origin = "k1abc";
  m.final_recipient = i % 10 == 0 ? "n0other" : "w2xyz";
  m.custodian = "k1abc";
  m.body = QStringLiteral("A letter of a few lines, as operators write them. Number %1.").arg(i);
  m.received_at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + i * 1000);
  m.expires_at = m.received_at.addDays(7);
  m.source_transport = "fsq";
  m.origin_kind = "inbox";
  return m;
}

// The store as the hub holds it while a radio runs: with the writer where
// this build's store takes one.
template <typename Store>
bool stores_bench_route(Store& store, BackgroundWriter* writer) {
  if constexpr (requires { store.setBackgroundWriter(writer); }) {
    store.setBackgroundWriter(writer);
    return true;
  } else {
    (void)store;
    (void)writer;
    return false;
  }
}

// A build whose every upsert is written at once has no durable variant; one
// that tells when the letter is held is asked so, the GUI thread's part
// being the call.
template <typename Store>
bool stores_bench_upsert_durably(Store& store, const MailMessage& letter, int* held = nullptr) {
  if constexpr (requires { store.upsertDurably(letter, [](bool) {}); }) {
    return store.upsertDurably(letter, [held](bool ok) {
      if (held != nullptr) *held = ok ? 1 : 0;
    });
  } else if constexpr (requires { store.upsertDurably(letter); }) {
    const bool ok = store.upsertDurably(letter);
    if (held != nullptr) *held = ok ? 1 : 0;
    return ok;
  } else {
    const bool ok = store.upsert(letter);
    if (held != nullptr) *held = ok ? 1 : 0;
    return ok;
  }
}

struct MailBenchStore {
  explicit MailBenchStore(const std::string& name, std::int64_t letters)
      : dir(stores_bench_scratch(name)), writer(&context) {
    {
      MailStore seed(path());
      for (std::int64_t i = 0; i < letters; ++i) seed.upsertDeferred(stores_bench_letter(i));
      seed.saveDeferred();
    }
    store = std::make_unique<MailStore>(path());
    routed = stores_bench_route(*store, &writer);
  }
  QString path() const { return QString::fromStdString((dir / "zvk_mail_store.jsonl").string()); }
  fs::path dir;
  QObject context;
  BackgroundWriter writer;
  std::unique_ptr<MailStore> store;
  bool routed = false;
};

// Per-iteration times of the GUI thread, for the tail the mean hides.
struct StoresBenchTail {
  std::vector<double> us;
  void add(std::chrono::steady_clock::duration d) {
    us.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  void report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
  }
};

// One upsert of a changed letter, the GUI thread's part; the writer (where
// there is one) is drained between iterations, outside the timing.
void BM_MailStoreUpsertOne(benchmark::State& state) {
  stores_bench_app();
  MailBenchStore b("mail-upsert", state.range(0));
  std::int64_t n = 0;
  StoresBenchTail tail;
  for (auto _ : state) {
    MailMessage m = stores_bench_letter(n % state.range(0));
    m.body = QStringLiteral("Edited %1").arg(n++);
    const auto began = std::chrono::steady_clock::now();
    if (!b.store->upsert(m)) state.SkipWithError("upsert failed");
    tail.add(std::chrono::steady_clock::now() - began);
    state.PauseTiming();
    b.writer.drain();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  tail.report(state);
  state.counters["through_writer"] = b.routed ? 1 : 0;
}
BENCHMARK(BM_MailStoreUpsertOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole save: the GUI thread's part (with a writer, queueing it).
void BM_MailStoreSave(benchmark::State& state) {
  stores_bench_app();
  MailBenchStore b("mail-save", state.range(0));
  StoresBenchTail tail;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    b.store->save();
    tail.add(std::chrono::steady_clock::now() - began);
    state.PauseTiming();
    b.writer.drain();
    QCoreApplication::processEvents();
    if (!b.store->lastSaveOk()) state.SkipWithError("save failed");
    state.ResumeTiming();
  }
  tail.report(state);
  state.counters["through_writer"] = b.routed ? 1 : 0;
}
// A fixed count: the timed part is only the queueing, so the library's
// minimum time would ask tens of thousands of iterations, each also paying the
// untimed drain of a whole file's write.
BENCHMARK(BM_MailStoreSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The same save until the file is replaced, wherever it is written.
void BM_MailStoreSaveToDisk(benchmark::State& state) {
  stores_bench_app();
  MailBenchStore b("mail-save-disk", state.range(0));
  for (auto _ : state) {
    b.store->save();
    b.writer.drain();
    QCoreApplication::processEvents();
    if (!b.store->lastSaveOk()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_MailStoreSaveToDisk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first save after opening, the GUI thread's part: with no radio
// running (no writer, the save written at once) or a durable upsert right
// after the writer is given (a radio starting). The second argument is the
// time the store stays open before it, in milliseconds; the open itself is
// the counter open_ms.
void BM_MailStoreFirstSaveAfterOpening(benchmark::State& state) {
  stores_bench_app();
  const std::int64_t letters = state.range(0);
  const auto settle = std::chrono::milliseconds(state.range(1));
  const bool durable = state.range(2) != 0;
  MailBenchStore b("mail-first-save", letters);
  b.store.reset();
  double openMs = 0.0;
  int edit = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto opening = std::chrono::steady_clock::now();
    auto store = std::make_unique<MailStore>(b.path());
    openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count();
    if (durable) stores_bench_route(*store, &b.writer);
    std::this_thread::sleep_for(settle);
    MailMessage m = stores_bench_letter(3);
    m.body = QStringLiteral("Edited after opening, %1").arg(++edit);
    state.ResumeTiming();
    const bool ok = durable ? stores_bench_upsert_durably(*store, m) : store->upsert(m);
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("save failed");
      break;
    }
    b.writer.drain();
    QCoreApplication::processEvents();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["open_ms"] = openMs;
}
BENCHMARK(BM_MailStoreFirstSaveAfterOpening)
    ->Args({10000, 0, 0})
    ->Args({10000, 1000, 0})
    ->Args({10000, 0, 1})
    ->Args({10000, 1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A letter a peer is told is held, the GUI thread's part (with the writer
// the radio's run gives the store); the write and the wait for the disk are
// drained between iterations, outside the timing, and must have held it.
void BM_MailStoreUpsertDurably(benchmark::State& state) {
  stores_bench_app();
  MailBenchStore b("mail-durable", state.range(0));
  std::int64_t n = 0;
  StoresBenchTail tail;
  for (auto _ : state) {
    MailMessage m = stores_bench_letter(n % state.range(0));
    m.body = QStringLiteral("Edited %1").arg(n++);
    int held = -1;
    const auto began = std::chrono::steady_clock::now();
    if (!stores_bench_upsert_durably(*b.store, m, &held)) state.SkipWithError("upsert failed");
    tail.add(std::chrono::steady_clock::now() - began);
    state.PauseTiming();
    b.writer.drain();
    QCoreApplication::processEvents();
    if (held != 1) state.SkipWithError("the letter was not held");
    state.ResumeTiming();
  }
  tail.report(state);
  state.counters["through_writer"] = b.routed ? 1 : 0;
}
BENCHMARK(BM_MailStoreUpsertDurably)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same until the store says the letter is held: the write and its wait
// for the disk, wherever they run.
void BM_MailStoreUpsertDurablyHeld(benchmark::State& state) {
  stores_bench_app();
  MailBenchStore b("mail-durable-held", state.range(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    MailMessage m = stores_bench_letter(n % state.range(0));
    m.body = QStringLiteral("Edited %1").arg(n++);
    int held = -1;
    if (!stores_bench_upsert_durably(*b.store, m, &held)) state.SkipWithError("upsert failed");
    while (held == -1) {
      b.writer.drain();
      QCoreApplication::processEvents();
    }
    if (held != 1) state.SkipWithError("the letter was not held");
  }
}
BENCHMARK(BM_MailStoreUpsertDurablyHeld)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The inbox of the station most letters are for (nine in ten), as the main
// window asks it on every snapshot.
void BM_MailStoreInboxFor(benchmark::State& state) {
  stores_bench_app();
  MailBenchStore b("mail-inbox", state.range(0));
  for (auto _ : state) {
    const auto letters = b.store->inboxFor(QStringLiteral("W2XYZ"));
    if (letters.size() != static_cast<std::size_t>(state.range(0) - (state.range(0) + 9) / 10)) {
      state.SkipWithError("wrong letter count");
    }
    benchmark::DoNotOptimize(letters.data());
  }
}
BENCHMARK(BM_MailStoreInboxFor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same inbox visited where the store holds it, as the unread count
// reads it after each change.
void BM_MailStoreInboxVisit(benchmark::State& state) {
  stores_bench_app();
  MailBenchStore b("mail-inbox-visit", state.range(0));
  for (auto _ : state) {
    std::size_t count = 0;
    b.store->forEachInInbox(QStringLiteral("W2XYZ"), [&count](const MailMessage&) { ++count; });
    if (count != static_cast<std::size_t>(state.range(0) - (state.range(0) + 9) / 10)) {
      state.SkipWithError("wrong letter count");
    }
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_MailStoreInboxVisit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening the store: reading the file and building what the views need.
void BM_MailStoreOpen(benchmark::State& state) {
  stores_bench_app();
  MailBenchStore b("mail-open", state.range(0));
  for (auto _ : state) {
    MailStore store(b.path());
    benchmark::DoNotOptimize(&store);
  }
}
BENCHMARK(BM_MailStoreOpen)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Capability arrivals into a full memory (every record, every station's
// arrivals), each as the hub files it: the arrival, the record, a flush.
void BM_CapabilityArrivalFullMemory(benchmark::State& state) {
  stores_bench_app();
  const auto dir = stores_bench_scratch("capability-full");
  CapabilityRecordMemory memory(QString::fromStdString((dir / "capability_records.jsonl").string()));
  memory.load();
  // As the hub holds it: a record of substance waits for the flush.
  memory.setSaveAtOnce(false);
  const auto at = [](std::int64_t ms) { return tandrel::CapabilityTime(std::chrono::milliseconds(ms)); };
  std::int64_t clock = 1'700'000'000'000LL;
  const auto record = [](std::int64_t i) {
    tandrel::CapabilityRecord r;
    r.capabilities = static_cast<std::uint16_t>(i & 0xffff);
    r.relay_hops = 1;
    r.counter = static_cast<std::uint16_t>(i % 999 + 1);
    return r;
  };
  const auto arrive = [&](std::int64_t i) {
    const std::string station = "s" + std::to_string(i % 2000);
    CapabilityArrivalEntry e;
    e.when = at(clock += 61'000);
    e.waveform = static_cast<tandrel::CapabilityWaveform>(i % 3);
    e.record = record(i);
    e.source = tandrel::CapabilityRecordSource::announcement;
    memory.noteArrival(station, e);
    memory.learn(station, e.waveform, e.record, e.source, e.when);
  };
  for (std::int64_t i = 0; i < 6000; ++i) arrive(i);
  memory.save();
  std::int64_t i = 6000;
  StoresBenchTail tail;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    arrive(i++);
    memory.flush();
    tail.add(std::chrono::steady_clock::now() - began);
  }
  tail.report(state);
  state.counters["records"] = static_cast<double>(memory.store().entries().size());
}
BENCHMARK(BM_CapabilityArrivalFullMemory)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// One receipt recorded, as a letter filed here records it: the GUI thread's
// part, with no writer (range 0, the whole file written and synced at once)
// and with the writer a running radio gives the store (range 1); the
// writer's job lands between iterations, outside the timing. Run with
// LD_PRELOAD=bench_support_slow_flush.so to see it on a busy disk.
void BM_ReceiptRecord(benchmark::State& state) {
  stores_bench_app();
  const fs::path dir = stores_bench_scratch("receipts");
  QObject context;
  BackgroundWriter writer(&context);
  const fs::path file = dir / "zvk_mail_receipts.jsonl";
  {
    std::ofstream kept(file);
    for (int i = 0; i < 1000; ++i) kept << "{\"acked_at\":1700000000000,\"id\":\"kept-" << i << "\"}\n";
  }
  tandrel::desktop::ReceiptStore store(QString::fromStdString(file.string()));
  if (store.all().size() != 1000) state.SkipWithError("receipts not read");
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL, Qt::UTC);
  if (state.range(0) == 1) store.setBackgroundWriter(&writer);
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!store.record("new-" + std::to_string(n++), at)) state.SkipWithError("not recorded");
    state.PauseTiming();
    writer.drain();
    QCoreApplication::processEvents();
    if (store.dirty()) state.SkipWithError("not written");
    state.ResumeTiming();
  }
  store.setBackgroundWriter(nullptr);
}
BENCHMARK(BM_ReceiptRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
