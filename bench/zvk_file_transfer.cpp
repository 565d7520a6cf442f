// CPU cost of one whole file transfer between two managers, by file size,
// with 32-byte blocks: the cost per block must not grow with the file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/services/zvk_file_transfer_manager.h"

namespace {

using namespace tandrel::transport;

// The bytes are worked out from the offset, so a 10 MiB transfer needs no buffer of that size and
// a block read twice gives the same bytes.
class BenchSource final : public IZvkFileSource {
 public:
  explicit BenchSource(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // The offset is compared first so that the subtraction cannot wrap. With a size of 100, 10
    // bytes at offset 90 pass and 11 do not.
    if (offset > size_ || out.size() > size_ - offset) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 31);
    return true;
  }

 private:
  std::uint64_t size_;
};

// Keeps only the held map: the benchmark measures the managers, not storage.
class BenchStore final : public IZvkTransferStore {
 public:
  bool open_receive(const ZvkStoredManifest& s, ZvkResumeState& r) override {
    // Sizes the map that write_block indexes without a check, so this has to run before the first
    // block arrives. With no block marked as held, the receiver has nothing to resume from.
    held_.assign(s.manifest.block_count, false);
    r.held_blocks = held_;
    return true;
  }
  bool write_block(const ZvkStoredManifest&, std::uint32_t index, std::span<const std::uint8_t>) override {
    held_[index] = true;
    return true;
  }
  bool read_block(const ZvkStoredManifest&, std::uint32_t, std::vector<std::uint8_t>&) override { return false; }
  bool finalize(const ZvkStoredManifest& s, ZvkCompletedFile& c) override {
    c.name = s.manifest.file_name;
    c.size = s.manifest.file_size;
    return true;
  }
  bool lookup_completed(std::string_view, std::uint32_t, std::span<const std::uint8_t>,
                        ZvkCompletedFile&) const override {
    return false;
  }
  void abandon(const ZvkStoredManifest&) override {}
  void expire_partials(std::chrono::hours) override {}

 private:
  std::vector<bool> held_;
};

// Runs one transfer to its end; returns whether it completed.
bool transfer(std::uint64_t size) {
  ZvkFileTransferManagerConfig config;
  config.limits.max_file_size = size;
  config.own_station = "N0AAA";
  ZvkFileTransferManager sender(config, std::make_shared<BenchStore>());
  config.own_station = "K1BBB";
  ZvkFileTransferManager receiver(config, std::make_shared<BenchStore>());
  ZvkFileManifest m;
  m.object_id = 1;
  m.file_name = "big.bin";
  m.file_size = size;
  m.block_size = 32;
  m.block_count = *zvk_file_block_count_for(size, 32);
  if (sender.send_file("K1BBB", std::make_shared<BenchSource>(size), m, nullptr) == 0) return false;
  // The clock is made up and moves 1 ms a turn, so timers in the managers advance without the
  // benchmark sleeping.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ZvkFileTransferEvent e;
  for (;;) {
    now += std::chrono::milliseconds(1);
    sender.service(now, false);
    // A perfect link: each message counts as transmitted at once and goes straight to the other
    // manager, so nothing is lost or repeated by the channel.
    while (auto a = sender.poll_tx_action()) {
      sender.on_tx_outcome(a->intent_id, ZvkFileTxOutcome::transmitted, now);
      receiver.on_inbound("N0AAA", a->message, now);
    }
    receiver.service(now, false);
    while (auto a = receiver.poll_tx_action()) {
      receiver.on_tx_outcome(a->intent_id, ZvkFileTxOutcome::transmitted, now);
      sender.on_inbound("K1BBB", a->message, now);
    }
    // The receiver's events are only drained; the sender's alone decide how the transfer ended.
    while (receiver.poll_event(e)) {
    }
    while (sender.poll_event(e)) {
      if (e.type == ZvkFileTransferEventType::outgoing_completed) return true;
      if (e.type == ZvkFileTransferEventType::outgoing_failed || e.type == ZvkFileTransferEventType::outgoing_cancelled)
        return false;
    }
  }
}

void BM_ZvkFileTransfer32ByteBlocks(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    if (!transfer(size)) state.SkipWithError("transfer did not complete");
  }
  // Integer division rounds up to whole blocks before the cast: 163840 bytes make 5120 blocks, and
  // one byte more makes 5121.
  const double blocks = static_cast<double>((size + 31) / 32);
  state.counters["blocks"] = blocks;
  // The inverted rate reads as time per block: 5120 blocks in 10 ms show as about 2 microseconds.
  // A flat figure across the sizes is the result wanted.
  state.counters["cpu_per_block"] =
      benchmark::Counter(blocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<std::int64_t>(blocks));
}

// The range takes both ends and the powers of 4 between them: 160 KiB, 256 KiB, 1 MiB, 4 MiB and
// 10 MiB.
BENCHMARK(BM_ZvkFileTransfer32ByteBlocks)
    ->RangeMultiplier(4)
    ->Range(160 << 10, 10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
