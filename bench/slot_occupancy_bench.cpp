// Speed of the slot occupancy detector, which the FSQ engine runs over every
// block of received audio: one second of noise at 16 kHz through a plan of
// slots (all the slots' probes worked sixteen at a time). Throughput is counted in
// samples.

#include "core/fsq/slot_occupancy.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// One second of `second` at a time through a detector of `slots` slots of
// `width` Hz.
void process_seconds(benchmark::State& state, std::size_t slots, double width, const std::vector<float>& second) {
  std::vector<double> centres;
  for (std::size_t i = 0; i < slots; ++i) centres.push_back(700.0 + static_cast<double>(i) * (width + 100.0));
  tandrel::SlotOccupancyDetector detector(centres, width, 16000);
  for (auto _ : state) {
    detector.process(second.data(), second.size());
    benchmark::DoNotOptimize(detector.band_power(0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * second.size()));
}

// Args: slots, slot bandwidth in Hz.
void BM_SlotOccupancyProcess(benchmark::State& state) {
  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> second(16000);
  for (float& s : second) s = noise(gen);
  process_seconds(state, static_cast<std::size_t>(state.range(0)), static_cast<double>(state.range(1)), second);
}
BENCHMARK(BM_SlotOccupancyProcess)->Args({1, 300})->Args({6, 300})->Args({3, 900});

// The same on digital silence (a muted or idle sound card). Args: slots, slot
// bandwidth in Hz.
void BM_SlotOccupancyProcessSilence(benchmark::State& state) {
  process_seconds(state, static_cast<std::size_t>(state.range(0)), static_cast<double>(state.range(1)),
                  std::vector<float>(16000, 0.0f));
}
BENCHMARK(BM_SlotOccupancyProcessSilence)->Args({6, 300});

}  // namespace
