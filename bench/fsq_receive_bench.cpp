// CPU cost of one FSQ receive head at 16000 Hz, fed in 20 ms blocks as the
// pump does. The figure that matters is CPU time per second of audio.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/fsq/fsq_modem.h"

namespace {

void BM_FsqReceiveHead(benchmark::State& state) {
  tandrel::ModemConfig config;
  config.internal_sample_rate = 16000;
  config.fsq_speed = static_cast<tandrel::Speed>(state.range(0));
  config.fast_multiplier = static_cast<std::uint32_t>(state.range(1));
  tandrel::native::FsqModem tx(config);
  tandrel::native::FsqModem rx(config);
  // One second of FSQ signal in noise.
  std::vector<float> audio(16000);
  tx.try_begin_transmit("cq cq de test station", false);
  tx.render_transmit_audio({audio.data(), audio.size(), 16000, 0});
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (auto& x : audio) x += noise(rng);
  std::uint64_t index = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < audio.size(); pos += 320) {
      rx.process_receive_audio({audio.data() + pos, 320, 16000, index});
      index += 320;
    }
    while (rx.poll_event()) {
    }
    while (rx.poll_physical_event()) {
    }
  }
  state.counters["audio_seconds_per_iteration"] = 1.0;
}

BENCHMARK(BM_FsqReceiveHead)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 3, 7}})
    ->ArgNames({"speed", "multiplier"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
