// The turns of two FSQ stations while a file crosses between them onto the
// real disk, with the receiver's store work inside the turn or on the file
// manager's writer thread: how long the thread that drives the engines is
// held (p50, p99 and the longest turn).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "bench/bench_scratch.h"
#include "bench/bench_turns.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/fsq/fsq_engine.h"
#include "tests/support/fsq_air.h"

namespace {

// Sends a 4000-byte file from one FSQ engine to another over a simulated air and records how long
// each turn takes. Both stations share these options and differ in callsign and store folder; the
// receiver alone is then switched between the two ways of storing. Each turn is timed by itself
// and the collected times become the reported counters.
tandrel::FsqEngineOptions fsq_file_station(const std::string& call, const std::filesystem::path& root) {
  tandrel::FsqEngineOptions o;
  o.callsign = call;
  o.store_root = root / call;
  tandrel::apply_fsq_mode(o, tandrel::FsqMode::fsq42);
  o.head_plan = tandrel::HeadPlanOptions{false, false, false, 0};
  o.holdoff_min_ms = 750;
  o.holdoff_max_ms = 1200;
  return o;
}

void BM_FsqFileArrivingTurns(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const bool writer = state.range(0) != 0;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(4000);
  // 29 is odd, so the bytes take all 256 values before repeating: 1, 30, 59 and so on.
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 29 + 1);
  std::vector<double> turns_ms;
  for (auto _ : state) {
    const std::filesystem::path root = keldrin_bench_scratch("fsq-file-arriving");
    tandrel::FsqEngine a(fsq_file_station("k1abc", root));
    tandrel::FsqEngineOptions bo = fsq_file_station("w2xyz", root);
    bo.file_store_writer = writer;
    tandrel::FsqEngine b(bo);
    keldrin::test::FsqAir air(12.0);
    air.add(a);
    air.add(b);
    // This first second on the air is not among the recorded turns.
    air.run_for(std::chrono::seconds(1));
    auto source = std::make_shared<tandrel::transport::ax25::ZvkAx25FileSourceAdapter>(
        std::make_shared<tandrel::transport::ax25::MemoryAx25FileSource>(bytes));
    if (a.send_zvk_file("w2xyz", source, "survey.bin", "", nullptr) == 0) {
      state.SkipWithError("the file was refused");
      return;
    }
    bool done = false;
    tandrel::transport::ZvkFileTransferEvent event;
    // Ends at the sender's completion event, or after 60,000 turns so that a stalled transfer
    // cannot hang the run.
    for (int turn = 0; turn < 60000 && !done; ++turn) {
      const auto started = Clock::now();
      air.turn();
      turns_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      while (a.poll_zvk_file_event(event)) {
        done = done || event.type == tandrel::transport::ZvkFileTransferEventType::outgoing_completed;
      }
      // The receiver's events are drained and dropped, outside the timed span like the sender's.
      while (b.poll_zvk_file_event(event)) {
      }
    }
    if (!done) state.SkipWithError("the file did not arrive");
  }
  keldrin_bench_turn_counters(state, std::move(turns_ms));
}
// One iteration is one whole transfer, which already yields a sample per turn; the benchmark's own
// time also includes the setup.
BENCHMARK(BM_FsqFileArrivingTurns)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
