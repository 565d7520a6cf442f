// The diagnostic recorder and bundle at a full window: feeding one 20 ms
// block, how long a save holds the window (what the GUI thread's feeders
// could be queued behind), the whole archive of 60 MB and the memory a save
// takes on top of the recorder, the first push that allocates the 600 s
// ring, the GUI thread's notes and attempt rows (straight in, and queued
// while a save holds the window), the channel history as JSON lines over
// 10^5 rows, the receive pre-emphasis of one block, and the application's
// timing of one event.

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QObject>

#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fsq/monitor_stream.h"
#include "core/station/transport_messages.h"
#include "desktop/app/watched_application.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/diagnostics/zip_writer.h"
#include "desktop/engine/radio/channel_history_json.h"
#include "desktop/engine/radio/rx_emphasis.h"
#include "desktop/stores/channel_log/channel_log.h"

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

// Kilobytes of a line of /proc/self/status ("VmRSS:", "VmHWM:").
double diagStatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key));
  }
  return 0.0;
}

// What a whole save takes beyond the full recorder at its peak: the peak
// resident size is reset first (clear_refs 5), then read after the save.
void BM_SaveBundlePeakMemory(benchmark::State& state) {
  DiagnosticRecorder r;
  r.setEnabled(true);
  fill(r);
  const auto path = std::filesystem::temp_directory_path() / "keldrin-bench-bundle.zip";
  double extraMb = 0.0;
  for (auto _ : state) {
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    const double before = diagStatusKb("VmRSS:");
    r.saveBundle(QString::fromStdString(path.string()), QString(), QByteArray(), QByteArray());
    extraMb = std::max(extraMb, (diagStatusKb("VmHWM:") - before) / 1024.0);
  }
  std::filesystem::remove(path);
  r.setEnabled(false);
  state.counters["peak_extra_MB"] = extraMb;
  state.counters["ring_MB"] = 57.6;
}
BENCHMARK(BM_SaveBundlePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// A receive attempt's members as the hub hands them over: about 1.5 kB.
QString diagAttemptMembers() {
  QString members = QStringLiteral("\"acquisition_found\":true,\"branches\":[");
  for (int i = 0; i < 6; ++i) {
    members += QStringLiteral("%1{\"acquisition_found\":true,\"acquisition_score\":0.7123,\"attempted\":true,"
                              "\"body_crc_valid\":null,\"frequency_offset_hz\":12.3,\"geometry_refused\":false,"
                              "\"header_crc_valid\":true,\"reach\":\"body_crc_failed\",\"slope_db_per_octave\":%2}")
                   .arg(i == 0 ? "" : ",")
                   .arg(i);
  }
  return members + QStringLiteral("],\"outcome\":\"body_crc_failed\",\"samples\":48000");
}

// The GUI thread's feeders of the recorder: a note and an attempt row per
// turn into a full window (the lists already at their bounds).
void BM_RecorderNoteAndAttempt(benchmark::State& state) {
  DiagnosticRecorder r;
  r.setEnabled(true);
  fill(r);
  const QString members = diagAttemptMembers();
  for (std::size_t i = 0; i < DiagnosticRecorder::kMaxAttempts; ++i) r.hx48Attempt(members, 0, 48000, true);
  std::uint64_t device = 600 * kRate;
  for (auto _ : state) {
    r.note(QStringLiteral("pump"), QStringLiteral("a note of the pump"));
    r.hx48Attempt(members, device, device + 48000, true);
    device += kBlock;
  }
  r.setEnabled(false);
}
BENCHMARK(BM_RecorderNoteAndAttempt)->Unit(benchmark::kMicrosecond);

// The same feeders while a save holds the window: each goes to the inbox
// (a block of audio, a note and an attempt row per turn).
void BM_RecorderFeedQueuedBehindASave(benchmark::State& state) {
  DiagnosticRecorder r;
  r.setEnabled(true);
  fill(r);
  const QString members = diagAttemptMembers();
  const auto b = block();
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  r.setSnapshotHookForTest([&] {
    holding.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  const auto path = std::filesystem::temp_directory_path() / "keldrin-bench-bundle-queued.zip";
  std::thread saver([&] { r.saveBundle(QString::fromStdString(path.string()), QString(), QByteArray(), QByteArray()); });
  while (!holding.load()) std::this_thread::yield();
  std::uint64_t device = 600 * kRate;
  std::uint64_t turns = 0;
  for (auto _ : state) {
    r.pushAudio(b.data(), kBlock, kRate, device);
    r.note(QStringLiteral("pump"), QStringLiteral("a note of the pump"));
    r.hx48Attempt(members, device, device + 48000, true);
    device += kBlock;
    ++turns;
  }
  release.store(true);
  saver.join();
  std::filesystem::remove(path);
  r.setSnapshotHookForTest({});
  r.setEnabled(false);
  state.counters["turns_queued"] = static_cast<double>(turns);
}
BENCHMARK(BM_RecorderFeedQueuedBehindASave)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// Channel-log rows with every group the JSON draws on: FSQ receptions with
// their observation and metadata (40 characters of confidence), and AX1200
// frames with their packet record, one in three.
tandrel::desktop::ChannelLog::Entry diagChannelRow(int n, qint64 at) {
  tandrel::desktop::ChannelLog::Entry e;
  e.kind = tandrel::desktop::ChannelLog::kKindReceived;
  e.atMs = at;
  e.slot = n % 4;
  e.speed = QStringLiteral("6");
  e.centerHz = 1500.0;
  e.text = QStringLiteral("w2xyz:k1abc message %1 about the antenna and the weather").arg(n);
  if (n % 3 == 2) {
    tandrel::desktop::Ax25PacketRecord p;
    p.source = QStringLiteral("W2XYZ-7");
    p.destination = QStringLiteral("K1ABC");
    p.fcsValid = true;
    p.rxBranch = 2;
    p.detail = QStringLiteral("UI frame, 64 bytes, PID 0xF0");
    e.packet = p;
    return e;
  }
  tandrel::MonitorCandidateObservation o;
  o.sender = "w2xyz";
  o.destination = "k1abc";
  o.body = "message " + std::to_string(n) + " about the antenna and the weather";
  o.disposition = 3;
  o.reasons = 0x4008;
  o.snr_db = 7.5;
  tandrel::transport::FsqMessageMetadata md;
  md.minimum_confidence = 0.61;
  md.mean_confidence = 0.93;
  md.quality_p10_db = 6.2;
  md.quality_samples = 120;
  md.evidence.assign(40, 0.9371f);
  o.fsq = md;
  e.observation = o;
  return e;
}

// "channel-history.jsonl" as the bundle's gathering builds it, for 10^5
// rows (the gathering takes at most 4000: "rows_per_ms" scales it).
void BM_ChannelHistoryJsonLines(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  std::vector<tandrel::desktop::ChannelLog::Entry> entries;
  entries.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) entries.push_back(diagChannelRow(i, now - (rows - i) * 50));
  const std::optional<long long> start = now - 600000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    QByteArray lines;
    for (const auto& e : entries) {
      lines += QJsonDocument(tandrel::desktop::channel_history_row_json(e, start)).toJson(QJsonDocument::Compact);
      lines += '\n';
    }
    bytes = static_cast<std::size_t>(lines.size());
    benchmark::DoNotOptimize(lines.data());
  }
  state.counters["rows"] = rows;
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["rows_per_ms"] =
      benchmark::Counter(static_cast<double>(rows) / 1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ChannelHistoryJsonLines)->Arg(4000)->Arg(100000)->Unit(benchmark::kMillisecond);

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
