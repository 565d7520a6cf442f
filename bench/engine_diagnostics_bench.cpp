// The hub's diagnostics on the GUI thread, with an HX48 radio running on the
// loopback card and a channel log of 100000 rows in the last two hours: one
// receive attempt's JSON members (drained every turn) and its readable
// channel-log row, the HX48 detail text (asked on every Channel page
// refresh), the waveform status with nothing changed (every turn), the
// gathering of a bundle's parts (notes, session text, the channel history of
// the window as JSON lines, the HX48 summary), and the GUI thread's share of
// a background save, whose save thread reads the channel rows, against the
// pump's 60 ms stall line.

#include <QCoreApplication>
#include <QEventLoop>
#include <QDateTime>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_offscreen_profile.h"
#include "bench/bench_page_hub.h"
#include "bench/bench_scratch.h"
#include "core/audio/portaudio_device.h"
#include "core/hx48/hx48_radio_runtime.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/engine/hub/engine_controller.h"
#include "tests/support/loopback_audio.h"

namespace {

using namespace tandrel::desktop;

constexpr int kDiagBenchRows = 100000;

// Every second row an HX48 failure row as the attempt log writes it, the
// others FSQ receptions with their observation.
ChannelLog::Entry diagBenchRow(int n, std::int64_t at) {
  ChannelLog::Entry e;
  e.kind = ChannelLog::kKindReceived;
  e.atMs = at;
  e.speed = QStringLiteral("6");
  e.text = QStringLiteral("w2xyz:k1abc message %1 about the antenna and the weather").arg(n);
  if (n % 2 == 0) {
    tandrel::MonitorCandidateObservation o;
    o.sender = "w2xyz";
    o.destination = "k1abc";
    o.body = "message about the antenna and the weather";
    o.disposition = 3;
    o.reasons = 0x4008;
    e.observation = o;
  } else {
    Ax25PacketRecord p;
    p.bearer = 1;
    p.eventType = 3;
    p.body = e.text;
    p.detail = QStringLiteral("Outcome:              BODY CRC\nAcquisition:          PASS");
    e.packet = p;
  }
  return e;
}

// A body-CRC failure with every part the JSON can carry: six branches, the
// four failed bodies of 64 bytes, the preamble equalizer's facts.
tandrel::Hx48ReceiveAttemptRecord diagBenchAttempt(std::uint64_t n) {
  tandrel::Hx48ReceiveAttemptRecord r;
  auto& a = r.receive_attempt;
  a.attempt = n;
  a.outcome = tandrel::hx48::Hx48ReceiveOutcome::body_crc_failed;
  a.adaptive_rx_equalization_enabled = true;
  a.samples = 96000;
  a.rms = 0.123;
  a.peak = 0.5;
  a.snr_valid = true;
  a.snr_db = 7.5;
  a.noise_floor_db = -42.0;
  auto& d = a.diagnostics;
  d.acquisition_found = true;
  d.header_crc_valid = true;
  d.acquisition_score = 0.71;
  d.branches_attempted = 6;
  d.decoded_mode = 4;
  d.decoded_fec = 2;
  d.advertised_body_bytes = 64;
  d.decoded_body_bytes = 64;
  for (auto* body : {&d.failed_energy_body, &d.failed_phase_body, &d.failed_equalized_energy_body,
                     &d.failed_equalized_phase_body}) {
    body->present = true;
    body->bytes.assign(64, 0xA5);
  }
  a.branch_count = 6;
  for (std::size_t i = 0; i < 6; ++i) {
    a.branches[i].attempted = true;
    a.branches[i].acquisition_found = true;
    a.branches[i].slope_db_per_octave = static_cast<double>(i);
    a.branches[i].reach = tandrel::hx48::Hx48ReceiveOutcome::body_crc_failed;
  }
  r.evidence.present = true;
  r.evidence.preamble_eq_attempted = true;
  r.device_positions_valid = true;
  r.device_start_sample = n * 48000;
  r.device_end_sample = n * 48000 + 96000;
  r.device_sample_rate_hz = 48000;
  return r;
}

struct DiagBenchHub {
  std::unique_ptr<keldrin::test::LoopbackAudioPair> pair;
  std::unique_ptr<EngineController> hub;
};

DiagBenchHub& diagBenchHub() {
  static DiagBenchHub bench = [] {
    keldrin_bench_offscreen_profile("engine_diagnostics");
    DiagBenchHub b;
    b.pair = std::make_unique<keldrin::test::LoopbackAudioPair>(48000, 0.01);
    b.hub = std::make_unique<EngineController>(keldrin_bench_loopback_seams(*b.pair));
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    std::vector<ChannelLog::Entry> rows;
    rows.reserve(kDiagBenchRows);
    for (int i = 0; i < kDiagBenchRows; ++i) rows.push_back(diagBenchRow(i, now - (kDiagBenchRows - i) * 60));
    b.hub->channelLogStore()->append(rows);
    b.hub->start(keldrin_bench_radio_config(RadioTechnology::Hx48));
    if (!b.hub->running()) std::abort();
    b.hub->setDiagnosticRecording(true);
    // Ten seconds of receive audio in the window.
    for (int i = 0; i < 500; ++i) {
      b.pair->advance(std::chrono::milliseconds(20));
      b.hub->pump();
    }
    return b;
  }();
  return bench;
}

void BM_Hx48AttemptJson(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  const tandrel::Hx48ReceiveAttemptRecord record = diagBenchAttempt(3);
  qsizetype bytes = 0;
  for (auto _ : state) {
    const QString text = hub.hx48AttemptJson(record);
    bytes = text.size();
    benchmark::DoNotOptimize(text.constData());
  }
  state.counters["chars"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Hx48AttemptJson)->Unit(benchmark::kMicrosecond);

// A failed attempt as the drain hands it on while recording: the members to
// the recorder and the readable row appended to the channel log.
void BM_Hx48AttemptLoggedWhileRecording(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  std::uint64_t n = 100;
  for (auto _ : state) {
    const tandrel::Hx48ReceiveAttemptRecord record = diagBenchAttempt(++n);
    hub.recorder()->hx48Attempt(hub.hx48AttemptJson(record), record.device_start_sample, record.device_end_sample,
                                record.device_positions_valid);
    hub.logHxReceiveAttemptRow(record);
  }
}
BENCHMARK(BM_Hx48AttemptLoggedWhileRecording)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_Hx48DiagnosticsDetail(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  qsizetype chars = 0;
  for (auto _ : state) {
    const QString text = hub.hx48DiagnosticsDetail();
    chars = text.size();
    benchmark::DoNotOptimize(text.constData());
  }
  if (chars == 0) state.SkipWithError("no HX48 receiver");
  state.counters["chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_Hx48DiagnosticsDetail)->Unit(benchmark::kMicrosecond);

void BM_PublishWaveformStatusUnchanged(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  hub.publishWaveformStatus();
  for (auto _ : state) hub.publishWaveformStatus();
}
BENCHMARK(BM_PublishWaveformStatusUnchanged)->Unit(benchmark::kMicrosecond);

// A bundle's parts gathered and written on the calling thread, the channel
// rows read on a connection of its own; the log's last two hours hold
// 100000 rows.
void BM_DiagnosticBundleParts(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  qsizetype history = 0;
  for (auto _ : state) {
    const EngineController::DiagnosticBundleParts parts = hub.diagnosticBundleParts();
    history = parts.channelHistory.size();
    benchmark::DoNotOptimize(parts.sessionText.constData());
  }
  state.counters["history_MB"] = static_cast<double>(history) / 1e6;
  state.counters["stall_line_ms"] = 60;
}
BENCHMARK(BM_DiagnosticBundleParts)->Unit(benchmark::kMillisecond)->Iterations(20);

// The GUI thread's share of a background save: from the call until it
// returns with the save thread started (the rest is waited for untimed).
void BM_DiagnosticBundleBackgroundStart(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  const QString path = QString::fromStdString(keldrin_bench_scratch("engine_diagnostics_save").string()) +
                       QStringLiteral("/bundle.zip");
  for (auto _ : state) {
    if (!hub.saveDiagnosticBundleInBackground(path).isEmpty()) state.SkipWithError("refused");
    state.PauseTiming();
    while (hub.savingDiagnosticBundle()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    state.ResumeTiming();
  }
  state.counters["stall_line_ms"] = 60;
}
BENCHMARK(BM_DiagnosticBundleBackgroundStart)->Unit(benchmark::kMillisecond)->Iterations(10);

// The gathering's pieces: the channel log's rows of the last two hours (at
// most 4000), read on the log's own connection as the GUI thread once did,
// the sound-device list of the report, the HX48 summary.
void BM_BundleChannelRowsLoaded(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  std::size_t rows = 0;
  for (auto _ : state) rows = hub.channelLogStore()->loadAll(2).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BundleChannelRowsLoaded)->Unit(benchmark::kMillisecond)->Iterations(20);

// What the save thread reads instead, on a connection of its own: the rows
// from one minute before the window on (the window holds ten seconds).
void BM_BundleChannelRowsOnOwnConnection(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  const ChannelLog::OwnReader reader = hub.channelLogStore()->ownReader();
  if (reader.path.isEmpty()) state.SkipWithError("no reader");
  const std::int64_t notBefore = QDateTime::currentMSecsSinceEpoch() - 70000;
  std::size_t rows = 0;
  for (auto _ : state) rows = ChannelLog::loadAllOnOwnConnection(reader, 2, notBefore).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BundleChannelRowsOnOwnConnection)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BundleAudioDevicesListed(benchmark::State& state) {
  diagBenchHub();
  std::size_t devices = 0;
  for (auto _ : state) devices = tandrel::platform::list_audio_devices().size();
  state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_BundleAudioDevicesListed)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BundleHx48Summary(benchmark::State& state) {
  EngineController& hub = *diagBenchHub().hub;
  for (auto _ : state) benchmark::DoNotOptimize(hub.hx48SummaryJson().size());
}
BENCHMARK(BM_BundleHx48Summary)->Unit(benchmark::kMillisecond);

}  // namespace
