// Throughput of the durable transfer store: block writes with their periodic
// checkpoints (a sync and a resume-state rewrite every 8 new blocks), and
// finalize of a 10 MiB file (hash, placement and completion receipt).

#include "bench/bench_scratch.h"
#include "core/ax25/file_store.h"
#include "core/ax25/sha256.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tandrel::transport::ax25::Ax25CompletedFile;
using tandrel::transport::ax25::Ax25FileManifest;
using tandrel::transport::ax25::Ax25ResumeState;
using tandrel::transport::ax25::Ax25StoreLayout;
using tandrel::transport::ax25::FileSystemAx25TransferStore;

fs::path scratch(const std::string& name) { return keldrin_bench_scratch(name); }

Ax25FileManifest manifest_for(const std::vector<std::uint8_t>& bytes, std::uint16_t block_size, std::uint32_t id) {
  Ax25FileManifest m;
  m.sender = "K1ABC-7";
  m.transfer_id = id;
  m.name = "bench.bin";
  m.media_type = "application/octet-stream";
  m.size = bytes.size();
  m.block_size = block_size;
  // Rounds up so that a short last block counts: 1000 bytes in blocks of 256 make 4.
  m.block_count = static_cast<std::uint32_t>((bytes.size() + block_size - 1) / block_size);
  m.sha256 = tandrel::transport::ax25::sha256(bytes);
  return m;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // Without the i / 251 term the low byte would repeat every 256 bytes and all blocks of 256 would
  // be equal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  return bytes;
}

void BM_WriteBlock(benchmark::State& state) {
  const auto block_size = static_cast<std::uint16_t>(state.range(0));
  const std::size_t blocks = 512;
  const std::vector<std::uint8_t> bytes = pattern(block_size * blocks);
  const fs::path dir = scratch("write");
  FileSystemAx25TransferStore store(dir / "transfers", Ax25StoreLayout{});
  std::uint32_t id = 0;
  std::uint32_t index = 0;
  Ax25FileManifest manifest = manifest_for(bytes, block_size, id);
  Ax25ResumeState resume;
  // A transfer is opened before its first block is written, here and again after each abandon.
  store.open_receive(manifest, resume);
  for (auto _ : state) {
    // After 512 blocks the payload is used up, and the next span would start past its end. The
    // full transfer is dropped and one with a new id opened, with the clock stopped because
    // manifest_for hashes the whole payload.
    if (index == manifest.block_count) {
      state.PauseTiming();
      store.abandon(manifest);
      manifest = manifest_for(bytes, block_size, ++id);
      store.open_receive(manifest, resume);
      index = 0;
      state.ResumeTiming();
    }
    // A view into bytes, with no copy in the timed part; the index is widened before multiplying.
    const std::span<const std::uint8_t> block(bytes.data() + std::size_t{index} * block_size, block_size);
    if (!store.write_block(manifest, index++, block)) state.SkipWithError("write_block failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block_size);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteBlock)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_Finalize10MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = pattern(10 * 1024 * 1024);
  const std::uint16_t block_size = 32768;
  const fs::path dir = scratch("finalize");
  Ax25StoreLayout layout;
  // Both directories lie under the one scratch directory, so the remove_all at the end takes both.
  layout.received_directory = dir / "incoming";
  FileSystemAx25TransferStore store(dir / "transfers", layout);
  std::uint32_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Ax25FileManifest manifest = manifest_for(bytes, block_size, ++id);
    Ax25ResumeState resume;
    store.open_receive(manifest, resume);
    // The whole file is stored with the clock stopped, so finalize alone is timed. 10 MiB in
    // blocks of 32768 is exactly 320 blocks; the min below matters once the size is no multiple of
    // the block.
    for (std::uint32_t i = 0; i < manifest.block_count; ++i) {
      const std::size_t start = std::size_t{i} * block_size;
      const std::size_t length = std::min<std::size_t>(block_size, bytes.size() - start);
      store.write_block(manifest, i, std::span(bytes.data() + start, length));
    }
    state.ResumeTiming();
    Ax25CompletedFile completed;
    if (!store.finalize(manifest, completed)) state.SkipWithError("finalize failed");
    state.PauseTiming();
    // Each manifest has the same file name, so the placed file is removed before the next pass; it
    // would otherwise still be there, and every pass would keep another 10 MiB on disk.
    fs::remove(completed.path);
    // The clock has to run again before the pass ends, as the next one begins by pausing it.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  fs::remove_all(dir);
}
// Fixed at five passes, since each also writes 320 blocks that the measured time does not show.
BENCHMARK(BM_Finalize10MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
