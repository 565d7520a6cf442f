// The hub's history with 10^5 rows on the GUI thread: a receipt and a relay
// carry that walk every row, the sorted message list patched and rebuilt,
// and one FSQ snapshot absorption that files 200 new rows in one store write.

#include <QCoreApplication>
#include <QDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_engine_profile.h"
#include "core/services/zvk_receipt_protocol.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/stores/history_store.h"
#include "tests/support/loopback_audio.h"

namespace {

using tandrel::DeliveryState;
using tandrel::SlotMessage;
using tandrel::WallTime;
using tandrel::desktop::EngineController;

std::string history_bench_numbered(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

constexpr std::uint64_t kHistoryBenchRows = 100'000;

SlotMessage history_bench_row(std::uint64_t n, const std::string& prefix) {
  SlotMessage row;
  row.slot = n % 4;
  row.message.id = prefix + std::to_string(n);
  row.message.source = n % 2 == 0 ? "k1abc" : "w2xyz";
  row.message.dest = n % 2 == 0 ? "w2xyz" : "k1abc";
  row.message.incoming = n % 2 == 0;
  row.message.body = history_bench_numbered("CQ CQ de K1ABC, a message of ordinary length number ", n);
  row.message.delivery = DeliveryState::sent;
  row.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::seconds(static_cast<std::int64_t>(kHistoryBenchRows - n)));
  if (n % 50 == 0) {
    row.message.relay_via = "n0relay";
    row.message.relay_progress = 1;
  }
  return row;
}

// One hub over a profile whose history already holds 10^5 rows.
EngineController& history_bench_hub() {
  // The card outlives the hub, which closes its stream when it goes.
  static keldrin::test::LoopbackAudioPair pair;
  static std::unique_ptr<EngineController> hub;
  if (hub) return *hub;
  keldrin_bench_history_profile("engine-history", kHistoryBenchRows,
                                [](std::uint64_t n) { return history_bench_row(n, "1-1/row-"); });
  // One FSQ run on the loopback card gives the hub its own address.
  tandrel::desktop::EngineSeams seams = tandrel::desktop::defaultEngineSeams();
  seams.stream = [](const tandrel::platform::PortAudioDuplexStream::Options& options) {
    return pair.open(0, options.output_device != tandrel::platform::PortAudioDuplexStream::kNoOutput);
  };
  hub = std::make_unique<EngineController>(seams);
  tandrel::desktop::RadioConfig config;
  config.technology = tandrel::desktop::RadioTechnology::Fsq;
  config.callsign = QStringLiteral("AB1CD");
  config.fsqIdentity = QStringLiteral("AB1CD");
  config.axSource = QStringLiteral("AB1CD-7");
  config.otherWaveforms = 0;
  hub->start(config);
  hub->stop();
  // Gone before the Qt statics its stores opened, which die in the reverse
  // order of their making.
  std::atexit([] { hub.reset(); });
  return *hub;
}

void BM_ApplyReceipt(benchmark::State& state) {
  EngineController& hub = history_bench_hub();
  tandrel::transport::ZvkReceipt receipt;
  receipt.addressee = hub.endpointFor(tandrel::ReceiveSource::fsq).toStdString();
  receipt.message_id = "none-such";  // matches no row: every row is looked at
  for (auto _ : state) {
    hub.applyReceipt("w2xyz", receipt, tandrel::transport::LinkTransportKind::fsq);
  }
  state.counters["rows"] = static_cast<double>(hub.history().size());
}
BENCHMARK(BM_ApplyReceipt)->Unit(benchmark::kMicrosecond);

// From the station half the rows were sent to, naming none of them.
void BM_ApplyReceiptFromBusyPeer(benchmark::State& state) {
  EngineController& hub = history_bench_hub();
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
BENCHMARK(BM_ApplyReceiptFromBusyPeer)->Unit(benchmark::kMicrosecond);

void BM_ApplyFsqCarry(benchmark::State& state) {
  EngineController& hub = history_bench_hub();
  for (auto _ : state) {
    hub.applyFsqCarry("n0relay", "k1abc", "a text no row would send");
  }
  state.counters["rows"] = static_cast<double>(hub.history().size());
}
BENCHMARK(BM_ApplyFsqCarry)->Unit(benchmark::kMicrosecond);

// `changed` rows edited by `edit` outside the timing; then one messages()
// brings the list up to date (a patch up to rows / 8 + 64 changes, a rebuild
// beyond).
void history_bench_list_after(benchmark::State& state, const std::function<void(SlotMessage&)>& edit) {
  EngineController& hub = history_bench_hub();
  const auto changed = static_cast<std::uint64_t>(state.range(0));
  (void)hub.messages();
  std::uint64_t round = 0;
  const std::uint64_t rebuildsBefore = hub.messagesCacheRebuildCount();
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t i = 0; i < changed; ++i) {
      SlotMessage row = *hub.historyRow(history_bench_numbered("1-1/row-", (round * 7919 + i * 104729) % kHistoryBenchRows));
      edit(row);
      hub.upsertAxMessage(std::move(row));
    }
    ++round;
    state.ResumeTiming();
    benchmark::DoNotOptimize(hub.messages().data());
  }
  state.counters["rebuilds"] = static_cast<double>(hub.messagesCacheRebuildCount() - rebuildsBefore);
}

// The changed rows stay near their place.
void BM_MessagesAfterChanges(benchmark::State& state) {
  history_bench_list_after(state, [](SlotMessage& row) {
    row.message.timestamp += std::chrono::milliseconds(1);
    row.message.body += ".";
  });
}
// At 10^5 rows the journal's 4096 touches bound a patch before rows / 8 + 64 does.
BENCHMARK(BM_MessagesAfterChanges)->Arg(1)->Arg(189)->Arg(4000)->Arg(4097)->Unit(benchmark::kMicrosecond)->Iterations(5);

// The changed rows are stamped now, so each leaves its place for the end of
// the list, the way a message sent again does.
void BM_MessagesAfterRowsMove(benchmark::State& state) {
  history_bench_list_after(state, [](SlotMessage& row) {
    row.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  });
}
BENCHMARK(BM_MessagesAfterRowsMove)->Arg(1)->Arg(189)->Arg(4000)->Arg(4097)->Arg(20000)->Unit(benchmark::kMicrosecond)->Iterations(5);

// The stores opened again over 10^5 rows, then the first look at the list:
// what start-up costs, outside any pump turn.
void BM_ReopenStoresThenMessages(benchmark::State& state) {
  EngineController& hub = history_bench_hub();
  for (auto _ : state) {
    if (!hub.reopenStores()) state.SkipWithError("the stores did not open again");
    benchmark::DoNotOptimize(hub.messages().data());
  }
  state.counters["rows"] = static_cast<double>(hub.messages().size());
}
BENCHMARK(BM_ReopenStoresThenMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AbsorbFsqSnapshot200(benchmark::State& state) {
  EngineController& hub = history_bench_hub();
  (void)hub.messages();  // the pages keep the list built
  // New ids in every repetition too: a row filed before is left alone.
  static std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tandrel::MultiChannelSnapshot snapshot;
    const std::string prefix = history_bench_numbered("fsq-", round++) + "-";
    // Received and addressed here: each new row also looks for a late answer.
    for (std::uint64_t n = 0; n < 200; ++n) {
      SlotMessage row = history_bench_row(n, prefix);
      row.message.incoming = true;
      row.message.source = "k1abc";
      row.message.dest = "ab1cd";
      row.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      snapshot.messages.push_back(std::move(row));
    }
    hub.setFsqSnapshotForTest(std::move(snapshot));
    state.ResumeTiming();
    hub.absorbSnapshotIntoHistory(nullptr);
  }
}
BENCHMARK(BM_AbsorbFsqSnapshot200)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
