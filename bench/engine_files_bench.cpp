// The engine's list of file transfers over a large history (10^5 rows, one
// in a hundred an AX.25 file row) and 5000 stored records: the pages ask for
// it on every refresh, so an unchanged list must cost next to nothing and a
// rebuilt one little. Filing a completed arrival and publishing a 10 MB one
// are measured beside it.

#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_engine_profile.h"
#include "core/ax25/file_store.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/shared_files_settings.h"

namespace {

using tandrel::desktop::EngineController;

// Ids, bodies and times all follow from the row number, and the rows with n % 100 == 0 become file
// rows, so 100,000 consecutive numbers give 1000 of them.
constexpr std::uint64_t kFilesBenchRows = 100'000;
constexpr int kFilesBenchRecords = 5000;

// Depends on n alone, so every run builds the same history. Row 200, for example, is stamped
// 1700000200 seconds after the epoch and carries file-200.bin, while row 201 keeps the default
// transport kind and has no file name.
tandrel::SlotMessage filesBenchRow(std::uint64_t n) {
  tandrel::SlotMessage row;
  auto& m = row.message;
  m.id = "1-1/ax-file-rx-q9abc-" + std::to_string(n);
  m.source = "q9abc";
  m.dest = "ab1cd";
  m.body = "message text " + std::to_string(n);
  m.incoming = true;
  m.timestamp = tandrel::WallTime(std::chrono::seconds(1700000000 + static_cast<std::int64_t>(n)));
  m.delivery = tandrel::DeliveryState::delivered;
  if (n % 100 == 0) {
    m.transport_kind = tandrel::transport::LinkTransportKind::ax25;
    m.filename = "file-" + std::to_string(n) + ".bin";
    m.ax_presentation = 4;
  }
  return row;
}

// Built on the first call and shared by every case here, which keeps the costly set-up out of the
// timed loops. Whatever a case changes, such as records added or settings saved, is still there
// for the cases that run after it.
EngineController& filesBenchHub() {
  static std::unique_ptr<EngineController> hub = [] {
    keldrin_bench_history_profile("engine_files", kFilesBenchRows, filesBenchRow);
    auto made = std::make_unique<EngineController>();
    for (int i = 0; i < kFilesBenchRecords; ++i) {
      tandrel::transport::ZvkFileTransferEvent e;
      e.type = tandrel::transport::ZvkFileTransferEventType::outgoing_completed;
      // Transfer and object ids start at 1, so none is zero. The stations repeat every 300
      // records, which leaves each with 16 or 17 of the 5000.
      e.transfer_id = static_cast<std::uint64_t>(i + 1);
      e.station = "k" + std::to_string(i % 300) + "abc";
      e.file_name = "sent-" + std::to_string(i) + ".txt";
      e.object_id = static_cast<std::uint32_t>(i + 1);
      made->recordZvkFileEvent(e, "zvk-fsq", EngineController::FileEventSource{});
    }
    return made;
  }();
  return *hub;
}

void BM_FileTransfersUnchanged(benchmark::State& state) {
  auto& hub = filesBenchHub();
  // This first call takes any rebuild still pending from the set-up or an earlier case, so the
  // loop times only calls on an unchanged list.
  std::size_t rows = hub.fileTransfers().size();
  for (auto _ : state) {
    const auto& list = hub.fileTransfers();
    rows = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FileTransfersUnchanged)->Unit(benchmark::kMicrosecond);

void BM_FileTransfersRebuilt(benchmark::State& state) {
  auto& hub = filesBenchHub();
  std::size_t rows = 0;
  for (auto _ : state) {
    // A control that reaches nothing still tells the list to rebuild.
    hub.pauseZvkFile(QStringLiteral("zvk-0"));
    const auto& list = hub.fileTransfers();
    rows = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FileTransfersRebuilt)->Unit(benchmark::kMillisecond);

// A file completed by the receive store (with its receipt) in incoming.
QString filesBenchArrival(std::uint32_t transfer, std::size_t bytes) {
  tandrel::transport::ax25::FileSystemAx25TransferStore store(
      tandrel::desktop::fs_path(tandrel::desktop::paths::internalTransfersDir()),
      filesBenchHub().receiveStoreLayout(QStringLiteral("fsq")));
  std::vector<std::uint8_t> content(bytes);
  // The transfer number shifts every byte, so consecutive arrivals differ in content and digest:
  // transfer 1 begins 1, 132, 7 and transfer 2 begins 2, 133, 8.
  for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<std::uint8_t>((i * 131 + transfer) & 0xFF);
  tandrel::transport::ax25::Ax25FileManifest m;
  m.sender = "q9abc";
  m.transfer_id = transfer;
  m.name = "arrival.bin";
  m.size = bytes;
  m.block_size = 60000;
  // Rounds up so that a short tail gets its own block: 10,000,000 bytes make 167 blocks, the last
  // holding 40,000, and 2000 bytes make one.
  m.block_count = static_cast<std::uint32_t>((bytes + 59999) / 60000);
  m.sha256 = tandrel::transport::ax25::sha256(content);
  tandrel::transport::ax25::Ax25ResumeState resume;
  // The order is fixed: open, write each block, then finalize, which yields the path. A failed
  // step ends the process, since a time taken over a broken arrival would mean nothing.
  if (!store.open_receive(m, resume)) std::abort();
  for (std::uint32_t b = 0; b < m.block_count; ++b) {
    const std::size_t from = static_cast<std::size_t>(b) * 60000;
    const std::size_t n = std::min<std::size_t>(60000, bytes - from);
    if (!store.write_block(m, b, std::span<const std::uint8_t>(content.data() + from, n))) std::abort();
  }
  tandrel::transport::ax25::Ax25CompletedFile done;
  if (!store.finalize(m, done)) std::abort();
  return QString::fromStdU16String(done.path.u16string());
}

void BM_PublishArrival10MB(benchmark::State& state) {
  auto& hub = filesBenchHub();
  // The settings reach the hub through the saved profile, not as an argument, so they are saved
  // before the loop. They outlast this case, which is why BM_RecordCompletedArrival saves defaults
  // again.
  tandrel::desktop::SharedFilesSettings settings;
  settings.enabled = true;
  settings.folder = tandrel::desktop::paths::profileDir() + QStringLiteral("/shared");
  settings.publishMode = 2;
  settings.save();
  std::uint32_t transfer = 1;
  for (auto _ : state) {
    // Making the arrival hashes and writes 10 MB, so it stays outside the timing.
    state.PauseTiming();
    const QString path = filesBenchArrival(transfer, 10'000'000);
    state.ResumeTiming();
    const QString moved = hub.publishReceivedFile(path, "q9abc", transfer, 0, nullptr);
    if (moved.isEmpty()) std::abort();
    ++transfer;
  }
}
BENCHMARK(BM_PublishArrival10MB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RecordCompletedArrival(benchmark::State& state) {
  auto& hub = filesBenchHub();
  tandrel::desktop::SharedFilesSettings{}.save();  // nothing is published here
  // Starts far above the ids 1 to 10 that BM_PublishArrival10MB uses, so the two cases never share
  // a transfer id.
  std::uint32_t transfer = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    const QString path = filesBenchArrival(transfer, 2000);
    tandrel::transport::ZvkFileTransferEvent e;
    e.type = tandrel::transport::ZvkFileTransferEventType::incoming_completed;
    // Station, name, object id and size repeat what filesBenchArrival put in the manifest, so the
    // event describes the file really on disk.
    e.station = "q9abc";
    e.file_name = "arrival.bin";
    e.object_id = transfer;
    e.completed.path = tandrel::desktop::fs_path(path);
    e.completed.size = 2000;
    state.ResumeTiming();
    hub.recordZvkFileEvent(e, "zvk-fsq", EngineController::FileEventSource{});
    ++transfer;
  }
}
BENCHMARK(BM_RecordCompletedArrival)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

namespace {

// What a rebuild starts from: the stored records in their order.
void BM_FileHistoryList(benchmark::State& state) {
  auto& hub = filesBenchHub();
  for (auto _ : state) {
    const auto records = hub.fileHistoryRecords();
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_FileHistoryList)->Unit(benchmark::kMillisecond);

void BM_AxTransferRows(benchmark::State& state) {
  auto& hub = filesBenchHub();
  for (auto _ : state) {
    const auto rows = hub.axTransfers();
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_AxTransferRows)->Unit(benchmark::kMillisecond);

}  // namespace
