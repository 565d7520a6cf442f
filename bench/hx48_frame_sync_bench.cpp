// The HX48 frame synchroniser's cost. It must score 2400 coarse positions a
// second (one every 20 samples at 48 kHz) to keep up with the air; both
// benchmarks report positions per CPU second ("positions_per_s") and the
// share of one core that a second of audio takes ("core_per_audio_s").
// ScanNoise: noise alone, the steady state, in blocks of 100 ms and of one
// 20 ms pump turn (the scan runs after each). ServiceBusyChannel: a 2400/F0
// frame in every second of air at 10 dB, with the header search running as
// the runtime's worker runs it after every 100 ms block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/hx48/hx48_frame_sync.h"
#include "core/hx48/hx48_modem.h"
#include "tests/support/hx48_channel_sim.h"

namespace {

namespace hx = tandrel::hx48;

constexpr std::size_t kFsBenchBlock = 4800;
constexpr std::size_t kFsBenchSeconds = 10;

std::vector<float> fs_bench_noise() {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 0.1);
  std::vector<float> v(48000 * kFsBenchSeconds);
  for (auto& x : v) x = static_cast<float>(g(rng));
  return v;
}

std::vector<float> fs_bench_busy() {
  std::vector<float> air;
  std::mt19937 rng(9);
  for (std::size_t s = 0; s < kFsBenchSeconds; ++s) {
    std::vector<std::uint8_t> payload(32);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    const auto frame = hx::detail::render_frame(payload, tandrel::Hx48Mode::b2400, tandrel::Hx48Fec::F0, 0, 0.5f);
    keldrin::test::Hx48Channel ch;
    ch.snr_db = 10.0;
    ch.lead_samples = 12000;
    ch.trail_samples = 48000 - 12000 - frame.size();
    ch.seed = s + 1;
    const auto out = keldrin::test::hx48_channel(frame, ch);
    air.insert(air.end(), out.samples.begin(), out.samples.end());
  }
  return air;
}

void fs_bench_run(benchmark::State& state, const std::vector<float>& audio, bool headers,
                  std::size_t block = kFsBenchBlock) {
  std::uint64_t positions = 0;
  std::uint64_t candidates = 0;
  for (auto _ : state) {
    hx::Hx48FrameSync sync(0.45, 30, 0.45);
    for (std::size_t i = 0; i < audio.size(); i += block) {
      sync.push_audio(audio.data() + i, std::min(block, audio.size() - i), i);
      positions += sync.service_scan();
      if (headers) sync.service_headers();
    }
    candidates += sync.stats().headers_valid;
  }
  const double audio_seconds = static_cast<double>(audio.size()) / 48000.0;
  state.counters["positions_per_s"] = benchmark::Counter(static_cast<double>(positions), benchmark::Counter::kIsRate);
  // CPU seconds over audio seconds: the share of one core the air needs.
  state.counters["core_per_audio_s"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["headers_valid_per_run"] =
      static_cast<double>(candidates) / static_cast<double>(state.iterations());
}

void ScanNoise(benchmark::State& state) {
  static const auto audio = fs_bench_noise();
  fs_bench_run(state, audio, false, static_cast<std::size_t>(state.range(0)));
}

void ServiceBusyChannel(benchmark::State& state) {
  static const auto audio = fs_bench_busy();
  fs_bench_run(state, audio, true);
}

BENCHMARK(ScanNoise)->Arg(kFsBenchBlock)->Arg(960)->Unit(benchmark::kMillisecond);
BENCHMARK(ServiceBusyChannel)->Unit(benchmark::kMillisecond);

}  // namespace
