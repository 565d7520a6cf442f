// The diagnostic recorder and bundle at a full window: feeding one 20 ms
// block, how long a save holds the window (what the GUI thread's feeders
// could be queued behind), the whole archive of 60 MB, the first push that
// allocates the 600 s ring, the receive pre-emphasis of one block, and the
// application's timing of one event.

#include <QApplication>
#include <QEvent>
#include <QObject>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "desktop/app/watched_application.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/diagnostics/zip_writer.h"
#include "desktop/engine/rx_emphasis.h"

namespace {

using tandrel::desktop::DiagnosticRecorder;
using tandrel::desktop::ZipWriter;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = kRate / 50;  // 20 ms

std::vector<float> block() {
  std::vector<float> s(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return s;
}

// A recorder whose 600 s window is full.
void fill(DiagnosticRecorder& r) {
  const auto b = block();
  std::uint64_t device = 0;
  for (std::size_t n = 0; n < 600 * 50; ++n, device += kBlock) r.pushAudio(b.data(), kBlock, kRate, device);
  for (int i = 0; i < 2000; ++i) r.note(QStringLiteral("pump"), QStringLiteral("note %1").arg(i));
}

void BM_PushAudioBlock(benchmark::State& state) {
  DiagnosticRecorder r;
  r.setEnabled(true);
  const auto b = block();
  std::uint64_t device = 0;
  r.pushAudio(b.data(), kBlock, kRate, device);
  for (auto _ : state) {
    device += kBlock;
    r.pushAudio(b.data(), kBlock, kRate, device);
  }
  r.setEnabled(false);
}
BENCHMARK(BM_PushAudioBlock)->Unit(benchmark::kMicrosecond);

void BM_FirstPushAllocatesTheRing(benchmark::State& state) {
  const auto b = block();
  for (auto _ : state) {
    state.PauseTiming();
    auto r = std::make_unique<DiagnosticRecorder>();
    r->setEnabled(true);
    state.ResumeTiming();
    r->pushAudio(b.data(), kBlock, kRate, 0);
    state.PauseTiming();
    r->setEnabled(false);
    r.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstPushAllocatesTheRing)->Unit(benchmark::kMillisecond)->Iterations(5);

// The hook runs while the save holds the window, just before the copy; a
// second thread then asks for the window (a blocking read) and gets it when
// the save lets go: that span is what the feeders are queued behind.
void BM_SaveBundleWindowHold(benchmark::State& state) {
  DiagnosticRecorder r;
  r.setEnabled(true);
  fill(r);
  const auto path = std::filesystem::temp_directory_path() / "keldrin-bench-bundle.zip";
  for (auto _ : state) {
    std::atomic<bool> inside{false};
    std::chrono::steady_clock::time_point heldFrom{};
    std::chrono::steady_clock::time_point freed{};
    std::thread reader([&] {
      while (!inside.load()) std::this_thread::yield();
      benchmark::DoNotOptimize(r.windowSeconds());
      freed = std::chrono::steady_clock::now();
    });
    r.setSnapshotHookForTest([&] {
      heldFrom = std::chrono::steady_clock::now();
      inside.store(true);
    });
    r.saveBundle(QString::fromStdString(path.string()), QString(), QByteArray(), QByteArray());
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(freed - heldFrom).count());
  }
  std::filesystem::remove(path);
  r.setEnabled(false);
}
BENCHMARK(BM_SaveBundleWindowHold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_SaveBundleWhole(benchmark::State& state) {
  DiagnosticRecorder r;
  r.setEnabled(true);
  fill(r);
  const auto path = std::filesystem::temp_directory_path() / "keldrin-bench-bundle.zip";
  for (auto _ : state) {
    r.saveBundle(QString::fromStdString(path.string()), QString(), QByteArray(), QByteArray());
  }
  std::filesystem::remove(path);
  r.setEnabled(false);
}
BENCHMARK(BM_SaveBundleWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZipBytes60MB(benchmark::State& state) {
  ZipWriter zip;
  zip.add(QStringLiteral("receive-audio.wav"), QByteArray(57'600'044, '\x11'));
  zip.add(QStringLiteral("channel-history.jsonl"), QByteArray(2'000'000, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(zip.bytes());
}
BENCHMARK(BM_ZipBytes60MB)->Unit(benchmark::kMillisecond);

// The manual receive pre-emphasis on one captured block, coefficients included.
void BM_RxPreemphasisBlock(benchmark::State& state) {
  auto b = block();
  double previous = 0.0;
  for (auto _ : state) {
    tandrel::desktop::rx_preemphasis_apply(b.data(), b.size(), kRate, 210.0, previous);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_RxPreemphasisBlock)->Unit(benchmark::kMicrosecond);

void BM_WatchedNotify(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "diagnostics-bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static auto* app = new tandrel::desktop::WatchedApplication(argc, argv);
  QObject receiver;
  QEvent event(QEvent::User);
  for (auto _ : state) benchmark::DoNotOptimize(app->notify(&receiver, &event));
}
BENCHMARK(BM_WatchedNotify)->Unit(benchmark::kNanosecond);

}  // namespace
