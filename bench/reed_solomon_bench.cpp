// Speed of the file transfer's erasure code: parity for one group, and the
// rebuild of as many lost data blocks as the group has parity. Throughput is
// counted in the group's data bytes.

#include "core/ax25/reed_solomon.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace {

using tandrel::transport::ax25::ReedSolomonErasure;
using Block = ReedSolomonErasure::Block;

// The seed is fixed, so both benchmarks and repeated runs work on the same bytes and a change in
// speed does not come from the data. The low byte of each draw is kept.
std::vector<Block> bench_group(std::size_t k, std::size_t size) {
  std::mt19937 gen(42);
  std::vector<Block> data(k, Block(size));
  for (auto& block : data) {
    for (auto& byte : block) byte = static_cast<std::uint8_t>(gen());
  }
  return data;
}

// Args: data blocks, parity blocks, block size.
void BM_ReedSolomonEncode(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  const auto size = static_cast<std::size_t>(state.range(2));
  const auto data = bench_group(k, size);
  std::vector<Block> parity;
  for (auto _ : state) {
    if (!ReedSolomonErasure::encode(data, m, size, parity)) state.SkipWithError("encode refused");
    benchmark::DoNotOptimize(parity.data());
  }
  // Parity is left out of the count: {16, 4, 256} gives 16 * 256 = 4096 bytes a pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * size));
}

void BM_ReedSolomonRecover(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  const auto size = static_cast<std::size_t>(state.range(2));
  const auto data = bench_group(k, size);
  std::vector<Block> encoded;
  if (!ReedSolomonErasure::encode(data, m, size, encoded)) {
    state.SkipWithError("encode refused");
    return;
  }
  // All the parity is present, so recover meets gaps in the data alone.
  const std::vector<std::optional<Block>> parity(encoded.begin(), encoded.end());
  const std::vector<std::optional<Block>> complete(data.begin(), data.end());
  std::vector<std::optional<Block>> shards;
  for (auto _ : state) {
    state.PauseTiming();
    // Recover is handed shards itself, so each pass makes the gaps anew from the full group, with
    // the clock stopped for the copying.
    shards = complete;
    // Stepping by 7 scatters the losses: k = 16, m = 4 drops blocks 0, 7, 14 and 5. The indices
    // stay distinct as long as k is no multiple of 7; with k = 14 the third would be block 0 again
    // and fewer blocks would be lost.
    for (std::size_t i = 0; i < m && i < k; ++i) shards[(i * 7) % k].reset();
    state.ResumeTiming();
    if (!ReedSolomonErasure::recover(shards, parity, size)) state.SkipWithError("recover failed");
    benchmark::DoNotOptimize(shards.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * size));
}

BENCHMARK(BM_ReedSolomonEncode)->Args({16, 4, 256})->Args({32, 16, 256})->Args({8, 2, 179})->Args({16, 4, 4096});
BENCHMARK(BM_ReedSolomonRecover)->Args({16, 4, 256})->Args({32, 16, 256})->Args({8, 2, 179})->Args({16, 4, 4096});

}  // namespace
