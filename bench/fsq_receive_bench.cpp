// CPU cost of one FSQ receive head at 16000 Hz, fed in 20 ms blocks as the
// pump does. The figure that matters is CPU time per second of audio.
// BM_FsqReceiveHeadListening is a station listening with nothing on the air:
// digital silence, or noise falling 3 dB an octave at -23 dBFS RMS (a wide
// mode's equaliser learns a slope from it and filters every sample).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench/support/pink_noise.h"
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

void BM_FsqReceiveHeadListening(benchmark::State& state) {
  tandrel::ModemConfig config;
  config.internal_sample_rate = 16000;
  config.fsq_speed = static_cast<tandrel::Speed>(state.range(0));
  config.fast_multiplier = static_cast<std::uint32_t>(state.range(1));
  tandrel::native::FsqModem rx(config);
  const bool noise = state.range(2) != 0;
  // Thirty seconds, looped: long enough for the equaliser to settle on a slope.
  std::vector<float> audio(30 * 16000, 0.0f);
  if (noise) audio = keldrin::bench::pink_noise_23dbfs(audio.size(), 3);
  std::uint64_t index = 0;
  auto listen = [&] {
    for (std::size_t pos = 0; pos < audio.size(); pos += 320) {
      rx.process_receive_audio({audio.data() + pos, 320, 16000, index});
      index += 320;
    }
    while (rx.poll_event()) {
    }
    while (rx.poll_physical_event()) {
    }
  };
  listen();  // the equaliser's learning, outside the timing
  for (auto _ : state) listen();
  const double audio_seconds = static_cast<double>(audio.size()) / 16000.0;
  state.counters["slope_db_per_octave"] = rx.physical_runtime_stats().rx_emphasis_db_per_octave;
  // CPU seconds per second of audio.
  state.counters["core_fraction"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_FsqReceiveHeadListening)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 3}, {0, 1}})
    ->ArgNames({"speed", "multiplier", "noise"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
