// The pump turn in which an FSQ engine starts a transmission: the whole
// message is rendered at 16000 Hz in that turn. A long FSQ-2 message is about
// 1.76 million samples; the pump runs every 20 ms, so this turn's length is
// what the operator's audio and the other pollers wait for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"

namespace {

using namespace std::chrono_literals;
using tandrel::FsqEngine;

tandrel::FsqEngineOptions fsq2_station() {
  tandrel::FsqEngineOptions o;
  o.callsign = "k1abc";
  o.store_root = std::filesystem::temp_directory_path() / "keldrin-bench-fsq-engine";
  tandrel::apply_fsq_mode(o, tandrel::FsqMode::fsq2);
  o.slot_plan_mode = tandrel::SlotPlanMode::single_slot;
  o.head_plan = tandrel::HeadPlanOptions{false, false, false, 0};
  o.holdoff_min_ms = 50;
  o.holdoff_max_ms = 50;
  return o;
}

// About 1.76 million samples of FSQ-2 at 16000 Hz.
std::string long_text() {
  return "this is a long message sent at the slowest speed of all, to measure how long the engine takes to "
         "render it when the transmission starts and on every pump turn while it goes out, end";
}

// Every pump turn of one long transmission, as the hub runs it: captured
// audio in, tick, one turn of output at 48000 Hz, actions. The time is the
// slowest turn, the one that starts the message included.
void BM_LongFsq2TransmissionPumpTurns(benchmark::State& state) {
  FsqEngine engine(fsq2_station());
  std::vector<float> silence(960, 0.0f);
  std::vector<float> out(960);
  auto now = std::chrono::steady_clock::now();
  std::uint64_t samples = 0;
  for (auto _ : state) {
    tandrel::SendRequest r;
    r.destination = "w2xyz";
    r.text = long_text();
    if (engine.send(r).empty()) state.SkipWithError("the message was refused");
    double slowest = 0.0;
    bool was_transmitting = false;
    for (int turn = 0; turn < 20000; ++turn) {
      const auto begin = std::chrono::steady_clock::now();
      engine.push_rx_audio(silence.data(), silence.size(), now);
      engine.tick(now);
      std::size_t filled = 0;
      while (engine.transmitting() && filled < out.size()) {
        const std::size_t n = engine.pull_tx_audio(out.data(), out.size() - filled, now);
        engine.set_tx_output_backlog(0, now);
        if (n == 0) break;
        filled += n;
      }
      while (engine.poll_action()) {
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      slowest = std::max(slowest, seconds);
      if (const auto d = engine.tx_rendered_duration()) samples = static_cast<std::uint64_t>(d->count()) * 16;
      if (was_transmitting && !engine.transmitting()) break;
      was_transmitting = engine.transmitting();
      now += 20ms;
    }
    state.SetIterationTime(slowest);
    now += 10s;
  }
  state.counters["samples_16k"] = static_cast<double>(samples);
}
BENCHMARK(BM_LongFsq2TransmissionPumpTurns)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
