// The pump turn in which an FSQ engine starts a transmission: the whole
// message is rendered at 16000 Hz in that turn. A long FSQ-2 message is about
// 1.76 million samples; the pump runs every 20 ms, so this turn's length is
// what the operator's audio and the other pollers wait for.
#include <benchmark/benchmark.h>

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
  return "this is a long message sent at the slowest speed, to measure how long the engine takes to render it";
}

void BM_StartLongFsq2Transmission(benchmark::State& state) {
  FsqEngine engine(fsq2_station());
  std::vector<float> silence(960, 0.0f);
  std::vector<float> out(960);
  auto now = std::chrono::steady_clock::now();
  std::uint64_t samples = 0;
  for (auto _ : state) {
    tandrel::SendRequest r;
    r.destination = "w2xyz";
    r.text = long_text();
    engine.send(r);
    double turn_seconds = 0.0;
    for (int turn = 0; turn < 1000 && !engine.tx_rendered_duration(); ++turn) {
      const auto start = std::chrono::steady_clock::now();
      engine.push_rx_audio(silence.data(), silence.size(), now);
      engine.tick(now);
      turn_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The reservation tone of key-up is pulled like a real sound card would.
      while (engine.pull_tx_audio(out.data(), out.size(), now) != 0) {
      }
      while (engine.poll_action()) {
      }
      now += 20ms;
    }
    state.SetIterationTime(turn_seconds);
    if (const auto d = engine.tx_rendered_duration()) samples = static_cast<std::uint64_t>(d->count()) * 16;
    engine.emergency_stop(now);
    while (engine.poll_action()) {
    }
    now += 10s;
  }
  state.counters["samples_16k"] = static_cast<double>(samples);
}
BENCHMARK(BM_StartLongFsq2Transmission)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
