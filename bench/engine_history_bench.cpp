// The hub's history on the GUI thread at 10^4, 10^5 and (with
// KELDRIN_BENCH_MILLION=1) 10^6 rows, the row count being each case's Arg:
// opening the history file and loading it, receipts and relay carries that
// name no row, one receipt that names a row, the sorted message list after a
// row changes or moves, the stores opened again, and one FSQ snapshot
// absorption that files 200 new rows in one store write.
//
// The cases run size by size, each size over a profile of its own made by
// BM_HistoryFixture, whose time (the file written, the hub's first opening)
// is the benchmark's own and not a figure of the history.

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_engine_profile.h"
#include "bench/bench_page_hub.h"
#include "core/services/zvk_receipt_protocol.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/stores/history/history_store.h"
#include "tests/support/loopback_audio.h"

namespace {

using tandrel::DeliveryState;
using tandrel::SlotMessage;
using tandrel::WallTime;
using tandrel::desktop::EngineController;

using HistoryBenchClock = std::chrono::steady_clock;

std::string history_bench_numbered(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

double history_bench_seconds_since(HistoryBenchClock::time_point began) {
  return std::chrono::duration<double>(HistoryBenchClock::now() - began).count();
}

// Row n of `rows`: even rows heard from k1abc, odd ones sent to it, one a
// second up to the fixture's making, every 50th routed through a relay.
SlotMessage history_bench_row(std::uint64_t n, std::uint64_t rows, const std::string& prefix) {
  SlotMessage row;
  row.slot = n % 4;
  row.message.id = prefix + std::to_string(n);
  row.message.source = n % 2 == 0 ? "k1abc" : "w2xyz";
  row.message.dest = n % 2 == 0 ? "w2xyz" : "k1abc";
  row.message.incoming = n % 2 == 0;
  row.message.body = history_bench_numbered("CQ CQ de K1ABC, a message of ordinary length number ", n);
  row.message.delivery = DeliveryState::sent;
  row.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::seconds(static_cast<std::int64_t>(rows - n)));
  if (n % 50 == 0) {
    row.message.relay_via = "n0relay";
    row.message.relay_progress = 1;
  }
  return row;
}

// One hub over a profile whose history holds `rows` rows; one size at a
// time, since the profile's folders are the process's own.
struct HistoryBenchHub {
  std::uint64_t rows = 0;
  QString historyFile;
  double fileSeconds = 0;
  double hubSeconds = 0;
  // The card outlives the hub, which closes its stream when it goes.
  keldrin::test::LoopbackAudioPair pair;
  std::unique_ptr<EngineController> hub;
};

std::unique_ptr<HistoryBenchHub>& history_bench_current() {
  static std::unique_ptr<HistoryBenchHub> current;
  return current;
}

HistoryBenchHub& history_bench_fixture(std::uint64_t rows) {
  std::unique_ptr<HistoryBenchHub>& current = history_bench_current();
  if (current && current->rows == rows) return *current;
  current.reset();
  // The history folder can outlive the scratch profile (the process's
  // isolated files base): the last size's file goes, so this size starts
  // from its own rows only.
  if (QCoreApplication::instance() != nullptr) {
    const QDir folder(tandrel::desktop::paths::historyDir());
    for (const char* name : {"history.sqlite", "history.sqlite-wal", "history.sqlite-shm"}) {
      QFile::remove(folder.filePath(QString::fromLatin1(name)));
    }
  }
  auto made = std::make_unique<HistoryBenchHub>();
  made->rows = rows;
  const auto fileBegan = HistoryBenchClock::now();
  keldrin_bench_history_profile(history_bench_numbered("engine-history-", static_cast<long long>(rows)), rows,
                                [rows](std::uint64_t n) { return history_bench_row(n, rows, "1-1/row-"); });
  made->fileSeconds = history_bench_seconds_since(fileBegan);
  made->historyFile = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("history.sqlite"));
  const auto hubBegan = HistoryBenchClock::now();
  // One FSQ run on the loopback card gives the hub its own address.
  made->hub = std::make_unique<EngineController>(keldrin_bench_loopback_seams(made->pair));
  made->hub->start(keldrin_bench_radio_config());
  made->hub->stop();
  (void)made->hub->messages();
  made->hubSeconds = history_bench_seconds_since(hubBegan);
  static bool registered = false;
  if (!registered) {
    registered = true;
    // Gone before the Qt statics its stores opened, which die in the
    // reverse order of their making.
    std::atexit([] { history_bench_current().reset(); });
  }
  current = std::move(made);
  return *current;
}

std::uint64_t history_bench_rows(const benchmark::State& state) { return static_cast<std::uint64_t>(state.range(0)); }

EngineController& history_bench_hub(const benchmark::State& state) {
  return *history_bench_fixture(history_bench_rows(state)).hub;
}

// The fixture itself: the file written in one upsert, the hub's first
// opening with its message list.
void BM_HistoryFixture(benchmark::State& state) {
  for (auto _ : state) {
    history_bench_current().reset();
    const HistoryBenchHub& made = history_bench_fixture(history_bench_rows(state));
    state.counters["file_s"] = made.fileSeconds;
    state.counters["hub_open_s"] = made.hubSeconds;
  }
}

// The history file opened and every live row read: the store's whole part of
// opening a profile.
void BM_HistoryOpenLoadAll(benchmark::State& state) {
  const HistoryBenchHub& made = history_bench_fixture(history_bench_rows(state));
  double openS = 0;
  double loadS = 0;
  std::size_t loaded = 0;
  for (auto _ : state) {
    const auto began = HistoryBenchClock::now();
    tandrel::desktop::HistoryStore store(made.historyFile);
    openS += history_bench_seconds_since(began);
    const auto loadBegan = HistoryBenchClock::now();
    const std::vector<SlotMessage> rows = store.loadAll();
    loadS += history_bench_seconds_since(loadBegan);
    loaded = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = 1e3 * openS / n;
  state.counters["load_ms"] = 1e3 * loadS / n;
  state.counters["us_per_row"] = loaded == 0 ? 0.0 : 1e6 * loadS / n / static_cast<double>(loaded);
  state.counters["rows"] = static_cast<double>(loaded);
}

void BM_ApplyReceipt(benchmark::State& state) {
  EngineController& hub = history_bench_hub(state);
  tandrel::transport::ZvkReceipt receipt;
  receipt.addressee = hub.endpointFor(tandrel::ReceiveSource::fsq).toStdString();
  receipt.message_id = "none-such";  // matches no row
  for (auto _ : state) {
    hub.applyReceipt("w2xyz", receipt, tandrel::transport::LinkTransportKind::fsq);
  }
  state.counters["rows"] = static_cast<double>(hub.history().size());
}

// From the station half the rows were sent to, naming none of them.
void BM_ApplyReceiptFromBusyPeer(benchmark::State& state) {
  EngineController& hub = history_bench_hub(state);
  tandrel::transport::ZvkReceipt receipt;
  receipt.addressee = hub.endpointFor(tandrel::ReceiveSource::fsq).toStdString();
  const std::string body = "a text no row holds";
  receipt.digest = tandrel::transport::zvk_receipt_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  for (auto _ : state) {
    hub.applyReceipt("k1abc", receipt, tandrel::transport::LinkTransportKind::fsq);
  }
  state.counters["rows"] = static_cast<double>(hub.history().size());
}

// Each receipt names another of the last half hour's rows sent to k1abc by
// its text: the row is found, stamped delivered and stored.
void BM_ApplyMatchingReceipt(benchmark::State& state) {
  EngineController& hub = history_bench_hub(state);
  const std::uint64_t rows = history_bench_rows(state);
  tandrel::transport::ZvkReceipt receipt;
  receipt.addressee = hub.endpointFor(tandrel::ReceiveSource::fsq).toStdString();
  (void)hub.messages();
  std::uint64_t n = rows - 1;  // odd: sent
  std::uint64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string body = history_bench_numbered("CQ CQ de K1ABC, a message of ordinary length number ",
                                                    static_cast<long long>(n));
    receipt.digest = tandrel::transport::zvk_receipt_digest(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    const std::string id = history_bench_numbered("1-1/row-", static_cast<long long>(n));
    n -= 2;
    state.ResumeTiming();
    hub.applyReceipt("k1abc", receipt, tandrel::transport::LinkTransportKind::fsq);
    state.PauseTiming();
    const SlotMessage* row = hub.historyRow(id);
    if (row && row->message.end_to_end == 1) ++applied;
    state.ResumeTiming();
  }
  if (applied != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a receipt found no row");
  state.counters["rows"] = static_cast<double>(hub.history().size());
}

void BM_ApplyFsqCarry(benchmark::State& state) {
  EngineController& hub = history_bench_hub(state);
  for (auto _ : state) {
    hub.applyFsqCarry("n0relay", "k1abc", "a text no row would send");
  }
  state.counters["rows"] = static_cast<double>(hub.history().size());
}

// One row edited by `edit` outside the timing (the row `pick` names for
// the round); then one messages() brings the list up to date.
void history_bench_list_after(benchmark::State& state, const std::function<std::uint64_t(std::uint64_t)>& pick,
                              const std::function<void(SlotMessage&)>& edit) {
  EngineController& hub = history_bench_hub(state);
  (void)hub.messages();
  std::uint64_t round = 0;
  const std::uint64_t rebuildsBefore = hub.messagesCacheRebuildCount();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = history_bench_numbered("1-1/row-", static_cast<long long>(pick(round++)));
    if (const SlotMessage* found = hub.historyRow(id)) {
      SlotMessage row = *found;
      edit(row);
      hub.upsertAxMessage(std::move(row));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(&hub.messages());
  }
  state.counters["rebuilds"] = static_cast<double>(hub.messagesCacheRebuildCount() - rebuildsBefore);
  state.counters["rows"] = static_cast<double>(hub.messages().size());
}

// Anywhere in the history.
std::function<std::uint64_t(std::uint64_t)> history_bench_any_row(std::uint64_t rows) {
  return [rows](std::uint64_t round) { return (round * 104729 + 7919) % rows; };
}

// The row stays near its place.
void BM_MessagesAfterOneChange(benchmark::State& state) {
  history_bench_list_after(state, history_bench_any_row(history_bench_rows(state)), [](SlotMessage& row) {
    row.message.timestamp += std::chrono::milliseconds(1);
    row.message.body += ".";
  });
}

void history_bench_stamp_now(SlotMessage& row) {
  row.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The row is stamped now, so it leaves its place for the end of the list,
// the way a message sent again does: one from anywhere in the history.
void BM_MessagesAfterRowMoves(benchmark::State& state) {
  history_bench_list_after(state, history_bench_any_row(history_bench_rows(state)), history_bench_stamp_now);
}

// The same for one of the last thousand rows, which is what is sent again.
void BM_MessagesAfterRecentRowMoves(benchmark::State& state) {
  const std::uint64_t rows = history_bench_rows(state);
  history_bench_list_after(
      state, [rows](std::uint64_t round) { return rows - 1000 + (round * 7919) % 1000; }, history_bench_stamp_now);
}

// The stores opened again, then the first look at the list: what start-up
// costs, outside any pump turn.
void BM_ReopenStoresThenMessages(benchmark::State& state) {
  EngineController& hub = history_bench_hub(state);
  for (auto _ : state) {
    if (!hub.reopenStores()) state.SkipWithError("the stores did not open again");
    benchmark::DoNotOptimize(&hub.messages());
  }
  state.counters["rows"] = static_cast<double>(hub.messages().size());
}

void BM_AbsorbFsqSnapshot200(benchmark::State& state) {
  EngineController& hub = history_bench_hub(state);
  const std::uint64_t rows = history_bench_rows(state);
  (void)hub.messages();  // the pages keep the list built
  // New ids in every repetition too: a row filed before is left alone.
  static std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tandrel::MultiChannelSnapshot snapshot;
    const std::string prefix = history_bench_numbered("fsq-", static_cast<long long>(round++)) + "-";
    // Received and addressed here: each new row also looks for a late answer.
    for (std::uint64_t n = 0; n < 200; ++n) {
      SlotMessage row = history_bench_row(n, rows, prefix);
      row.message.incoming = true;
      row.message.source = "k1abc";
      row.message.dest = "ab1cd";
      history_bench_stamp_now(row);
      snapshot.messages.push_back(std::move(row));
    }
    hub.setFsqSnapshotForTest(std::move(snapshot));
    state.ResumeTiming();
    hub.absorbSnapshotIntoHistory(nullptr);
  }
}

bool history_bench_million() {
  const char* chosen = std::getenv("KELDRIN_BENCH_MILLION");
  return chosen != nullptr && *chosen != '\0' && std::string(chosen) != "0";
}

// Size by size, so that each size's fixture is made once. Iterations 0
// leaves the count to the library; the slow cases run once at 10^6.
int history_bench_register() {
  struct Case {
    const char* name;
    void (*run)(benchmark::State&);
    benchmark::TimeUnit unit;
    benchmark::IterationCount iterations;
    benchmark::IterationCount iterationsAtMillion;
  };
  const Case cases[] = {
      {"BM_HistoryFixture", BM_HistoryFixture, benchmark::kSecond, 1, 1},
      {"BM_HistoryOpenLoadAll", BM_HistoryOpenLoadAll, benchmark::kMillisecond, 3, 1},
      {"BM_ApplyReceipt", BM_ApplyReceipt, benchmark::kMicrosecond, 0, 0},
      {"BM_ApplyReceiptFromBusyPeer", BM_ApplyReceiptFromBusyPeer, benchmark::kMicrosecond, 0, 0},
      {"BM_ApplyMatchingReceipt", BM_ApplyMatchingReceipt, benchmark::kMicrosecond, 200, 200},
      {"BM_ApplyFsqCarry", BM_ApplyFsqCarry, benchmark::kMicrosecond, 0, 0},
      {"BM_MessagesAfterOneChange", BM_MessagesAfterOneChange, benchmark::kMicrosecond, 20, 20},
      {"BM_MessagesAfterRowMoves", BM_MessagesAfterRowMoves, benchmark::kMicrosecond, 20, 20},
      {"BM_MessagesAfterRecentRowMoves", BM_MessagesAfterRecentRowMoves, benchmark::kMicrosecond, 20, 20},
      {"BM_AbsorbFsqSnapshot200", BM_AbsorbFsqSnapshot200, benchmark::kMillisecond, 20, 20},
      {"BM_ReopenStoresThenMessages", BM_ReopenStoresThenMessages, benchmark::kMillisecond, 3, 1},
  };
  std::vector<std::int64_t> sizes = {10'000, 100'000};
  if (history_bench_million()) sizes.push_back(1'000'000);
  for (const std::int64_t rows : sizes) {
    for (const Case& c : cases) {
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(c.name, c.run)->Arg(rows)->Unit(c.unit);
      const benchmark::IterationCount n = rows >= 1'000'000 ? c.iterationsAtMillion : c.iterations;
      if (n > 0) b->Iterations(n);
    }
  }
  return 0;
}

[[maybe_unused]] const int history_bench_registered = history_bench_register();

}  // namespace
