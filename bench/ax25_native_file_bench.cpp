// Native files between two endpoints on the simulated 1200 bit/s channel.
// Goodput is reported in channel time (what an operator waits), against the
// channel's limit; CPU cost is reported per block for growing files, which
// should stay flat if the work per block does not grow with the file. A file
// arriving onto the disk gives the receiver's turns (p50, p99, longest) and
// the CPU its servicing thread spends per block, with the store's work in
// the turn or on the writer thread.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "bench/bench_turns.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/file_store.h"
#include "core/ax25/memory_file_store.h"
#include "tests/support/ax25_air.h"

namespace {

using namespace tandrel;
using namespace tandrel::transport;
using namespace tandrel::transport::ax25;

struct FileBenchResult {
  bool delivered = false;
  double channel_seconds = 0;
  std::uint64_t frames_on_air = 0;
  std::uint64_t air_bytes = 0;
};

Ax25EndpointConfig file_bench_config(const std::string& call, std::uint64_t seed) {
  Ax25EndpointConfig c;
  c.source_address = call;
  c.random_seed = seed;
  c.channel_access = false;
  c.transfer_store = std::make_shared<MemoryAx25TransferStore>(std::uint64_t{64} << 20, 16);
  c.max_incoming_file_bytes = std::uint64_t{64} << 20;
  return c;
}

// The receiver's turns: how long each `service_at` held its thread, and the
// CPU that thread spent in them.
struct ReceiverTurns {
  std::vector<double> turns_ms;
  double cpu_seconds = 0;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

FileBenchResult send_one_file(std::size_t size, std::uint32_t loss_permille, bool parity, std::uint64_t seed,
                              const Ax25EndpointConfig* receiver = nullptr, ReceiverTurns* turns = nullptr) {
  keldrin::test::Ax25Air air;
  auto& la = air.add("Q9AAA");
  auto& lb = air.add("Q9BBB");
  air.set_loss([loss_permille, seed](const std::string& from, const std::string&, std::size_t n) {
    std::uint64_t z =
        seed ^ (std::hash<std::string>{}(from)*0x9E3779B97F4A7C15ULL) ^ (n * 0xBF58476D1CE4E5B9ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return z % 1000 < loss_permille;
  });
  Ax25TandrelEndpoint a(la, file_bench_config("Q9AAA", seed + 1));
  Ax25TandrelEndpoint b(lb, receiver != nullptr ? *receiver : file_bench_config("Q9BBB", seed + 2));
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
  for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 31 + (i >> 7));
  Ax25OutboundMetadata meta;
  meta.full_format = true;
  meta.parity_wanted = parity;
  meta.name = "bench.bin";
  a.service_at(air.now());
  b.service_at(air.now());
  if (a.submit_file_source("Q9BBB", std::make_shared<MemoryAx25FileSource>(bytes), meta) !=
      TransportTransmitResult::accepted) {
    return {};
  }
  const auto start = air.now();
  const auto limit = start + std::chrono::hours(24);
  FileBenchResult r;
  while (air.now() < limit && !r.delivered) {
    a.service_at(air.now());
    if (turns != nullptr) {
      const auto started = std::chrono::steady_clock::now();
      const double cpu = thread_cpu_seconds();
      b.service_at(air.now());
      turns->cpu_seconds += thread_cpu_seconds() - cpu;
      turns->turns_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      // The simulated channel runs far faster than the disk: the writer
      // finishes between turns, as it does in a station's 20 ms ones.
      b.settle_files();
    } else {
      b.service_at(air.now());
    }
    Ax25DeliveryEvent d;
    while (a.poll_delivery_event(d)) {
      if (d.state == Ax25DeliveryState::delivered) r.delivered = true;
      if (d.state == Ax25DeliveryState::failed || d.state == Ax25DeliveryState::cancelled) return r;
    }
    MonitorEvent m;
    while (a.poll_monitor_event(m)) {
    }
    while (b.poll_monitor_event(m)) {
    }
    Ax25FileEvent f;
    while (b.poll_file_event(f)) {
    }
    InboundMessage in;
    while (b.poll_inbound_message(in)) {
    }
    air.advance(std::chrono::milliseconds(20));
  }
  r.channel_seconds = std::chrono::duration<double>(air.now() - start).count();
  r.frames_on_air = la.sent.size();
  for (const auto& frame : la.sent) r.air_bytes += frame.size();
  return r;
}

// Arguments: loss in permille, parity on (1) or off (0). The channel's limit
// is the file bytes 1200 bit/s would carry if every frame were a full data
// block, after the loss: 179 bytes of every frame of about 230 bytes.
void BM_NativeFileGoodput(benchmark::State& state) {
  const auto loss = static_cast<std::uint32_t>(state.range(0));
  const bool parity = state.range(1) != 0;
  constexpr std::size_t kSize = 20000;
  FileBenchResult r;
  std::uint64_t seed = 1;
  for (auto _ : state) {
    r = send_one_file(kSize, loss, parity, seed++);
    if (!r.delivered) state.SkipWithError("file not delivered");
  }
  const double goodput = kSize * 8.0 / r.channel_seconds;
  const double frame_bytes = 179.0 + 51.0;  // TDN2 header, CRC and AX.25 framing around a full block
  const double limit = 1200.0 * (1.0 - loss / 1000.0) * 179.0 / frame_bytes;
  state.counters["goodput_bps"] = goodput;
  state.counters["limit_bps"] = limit;
  state.counters["limit_over_goodput"] = limit / goodput;
  state.counters["channel_s"] = r.channel_seconds;
  state.counters["frames"] = static_cast<double>(r.frames_on_air);
}
BENCHMARK(BM_NativeFileGoodput)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Argument: file size in bytes, clean channel, parity on.
void BM_NativeFileCpuPerBlock(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const double blocks = static_cast<double>((size + 178) / 179);
  for (auto _ : state) {
    const FileBenchResult r = send_one_file(size, 0, true, 7);
    if (!r.delivered) state.SkipWithError("file not delivered");
  }
  state.counters["us_per_block"] = benchmark::Counter(
      blocks * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NativeFileCpuPerBlock)
    ->Arg(8 << 10)
    ->Arg(32 << 10)
    ->Arg(128 << 10)
    ->Unit(benchmark::kMillisecond);

// Argument: the receiver's store on its writer thread (1) or in its turns
// (0); a 32 KiB file with parity onto the disk (KELDRIN_BENCH_DIR chooses it).
void BM_NativeFileArrivingTurns(benchmark::State& state) {
  constexpr std::size_t kSize = 32 << 10;
  const double blocks = static_cast<double>((kSize + 178) / 179);
  ReceiverTurns turns;
  std::uint64_t seed = 11;
  for (auto _ : state) {
    Ax25EndpointConfig receiver = file_bench_config("Q9BBB", seed + 2);
    receiver.transfer_store = nullptr;
    receiver.store_root = keldrin_bench_scratch("ax25-native-file-arriving");
    receiver.file_store_writer = state.range(0) != 0;
    const FileBenchResult r = send_one_file(kSize, 0, true, seed++, &receiver, &turns);
    if (!r.delivered) state.SkipWithError("file not delivered");
  }
  state.counters["service_us_per_block"] =
      turns.cpu_seconds * 1e6 / (blocks * static_cast<double>(state.iterations()));
  keldrin_bench_turn_counters(state, std::move(turns.turns_ms));
}
BENCHMARK(BM_NativeFileArrivingTurns)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
