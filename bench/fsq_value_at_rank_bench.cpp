// The rank selection behind the FSQ hop evaluation's medians (the noise
// floor over the whole bank, the local noise either side of a peak, the
// halves of the tilt) and the receive equaliser's probe medians: the middle
// value of noise powers, copied into a scratch first as the callers do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "core/fsq/fsq_tone_analyzer.h"

namespace {

// Window powers of a band of noise: exponentially distributed around a level
// that falls across the band, as pink noise's does, a few strong bins among
// them.
std::vector<std::vector<double>> noise_powers(std::size_t count) {
  std::mt19937 rng(static_cast<unsigned>(count));
  std::exponential_distribution<double> power(1.0);
  std::uniform_int_distribution<std::size_t> where(0, count - 1);
  std::vector<std::vector<double>> sets(256, std::vector<double>(count));
  for (auto& values : sets) {
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = 1e-6 * power(rng) * std::pow(10.0, -0.7 * static_cast<double>(i) / static_cast<double>(count));
    }
    for (int peak = 0; peak < 3; ++peak) values[where(rng)] *= 1000.0;
  }
  return sets;
}

// Arg: how many values.
void BM_FsqValueAtRankMiddleOfNoise(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto sets = noise_powers(count);
  std::vector<double> scratch(count);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& values = sets[next++ % sets.size()];
    std::copy(values.begin(), values.end(), scratch.begin());
    benchmark::DoNotOptimize(tandrel::native::detail::fsq_value_at_rank(scratch.data(), count, count / 2));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_FsqValueAtRankMiddleOfNoise)->Arg(193)->Arg(153)->Arg(144)->Arg(96)->Arg(49)->Arg(41);

}  // namespace
