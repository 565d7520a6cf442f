// The channel log at a million rows: opening (with and without the repair
// mark), the retention purge and a waveform clear that delete nothing, a
// batch append of 50 rows, the newest summary page and one slot's load.

#include "desktop/stores/channel_log.h"
#include "desktop/stores/channel_log_evidence.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tandrel::desktop::Ax25PacketRecord;
using tandrel::desktop::ChannelLocalNote;
using tandrel::desktop::ChannelLog;

constexpr int kBenchRows = 1'000'000;
constexpr int kBenchSlots = 8;

void bench_qt_app() {
  static int argc = 1;
  static char name[] = "channel-log-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() != nullptr ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  (void)app;
}

std::int64_t bench_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rows in the proportions a busy station writes them: mostly FSQ candidates
// with their full reception facts, some AX1200 packets, a few notes.
ChannelLog::Entry bench_entry(int i, std::int64_t atMs) {
  ChannelLog::Entry e;
  e.slot = static_cast<std::uint64_t>(i % kBenchSlots);
  e.atMs = atMs;
  e.head = static_cast<std::uint64_t>(i % 4);
  e.centerHz = 1500.0 + (i % 7) * 50.0;
  const int shape = i % 10;
  if (shape < 7) {
    e.kind = ChannelLog::kKindReceived;
    e.speed = QStringLiteral("FSQ-4.5");
    e.text = QStringLiteral("k1abc:w1xyz hello number %1").arg(i);
    tandrel::MonitorCandidateObservation obs;
    obs.sender = "k1abc";
    obs.destination = "w1xyz";
    obs.body = "hello number " + std::to_string(i);
    obs.disposition = 3;
    tandrel::transport::FsqMessageMetadata meta;
    meta.modem = 1;
    meta.reception = static_cast<std::uint64_t>(i);
    meta.raw_frame = "k1abc:w1xyz hello number " + std::to_string(i);
    meta.evidence.assign(meta.raw_frame.size(), 0.9F);
    meta.channel_candidate = tandrel::transport::ChannelCandidateKey{7, static_cast<std::uint64_t>(i), static_cast<std::uint32_t>(e.slot), 0};
    obs.fsq = meta;
    e.observation = obs;
  } else if (shape < 9) {
    e.kind = ChannelLog::kKindOverheard;
    e.speed = QStringLiteral("AX1200");
    e.text = QStringLiteral("AX1200 overheard K1ABC>APRS: position %1").arg(i);
    Ax25PacketRecord r;
    r.direction = 2;
    r.source = QStringLiteral("K1ABC");
    r.destination = QStringLiteral("APRS");
    r.body = QStringLiteral("position %1").arg(i);
    e.packet = r;
  } else {
    e.kind = ChannelLog::kKindOther;
    e.text = QStringLiteral("K1ABC asked: wake \u2014 not answered (busy)");
    e.localNote = ChannelLocalNote{QStringLiteral("K1ABC"), {}, QStringLiteral("wake"), QStringLiteral("busy"), false};
  }
  return e;
}

fs::path bench_dir() {
  const char* chosen = std::getenv("KELDRIN_BENCH_DIR");
  const fs::path root = chosen != nullptr ? fs::path(chosen) : fs::temp_directory_path();
  return root / "keldrin-bench" / "channel-log";
}

// One file of a million rows within the last 20 hours, built once per run
// (KELDRIN_BENCH_REUSE=1 keeps the file of an earlier run).
QString bench_file() {
  static const QString path = [] {
    bench_qt_app();
    const fs::path dir = bench_dir();
    if (std::getenv("KELDRIN_BENCH_REUSE") != nullptr && fs::exists(dir / "channel.sqlite")) {
      return QString::fromStdString((dir / "channel.sqlite").string());
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    const QString file = QString::fromStdString((dir / "channel.sqlite").string());
    ChannelLog log(file);
    const std::int64_t newest = bench_now_ms() - 60'000;
    const std::int64_t span = 20LL * 3'600'000;
    std::vector<ChannelLog::Entry> batch;
    batch.reserve(1000);
    for (int i = 0; i < kBenchRows; ++i) {
      batch.push_back(bench_entry(i, newest - span + span * i / kBenchRows));
      if (batch.size() == 1000) {
        log.append(batch);
        batch.clear();
      }
    }
    return file;
  }();
  return path;
}

void bench_exec(const QString& file, const QString& sql) {
  const QString name = QStringLiteral("channel-log-bench-side");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    if (db.open()) QSqlQuery(db).exec(sql);
  }
  QSqlDatabase::removeDatabase(name);
}

void BM_OpenWithRepairMark(benchmark::State& state) {
  const QString file = bench_file();
  { ChannelLog warm(file); }
  for (auto _ : state) {
    ChannelLog log(file);
    benchmark::DoNotOptimize(log.available());
  }
}
BENCHMARK(BM_OpenWithRepairMark)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first open of a file from a build without the mark scans every row.
void BM_OpenScanningEveryRow(benchmark::State& state) {
  const QString file = bench_file();
  for (auto _ : state) {
    state.PauseTiming();
    bench_exec(file, QStringLiteral("DROP TABLE IF EXISTS channel_repair_mark"));
    state.ResumeTiming();
    ChannelLog log(file);
    benchmark::DoNotOptimize(log.available());
  }
}
BENCHMARK(BM_OpenScanningEveryRow)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PurgeExpiredDeletingNothing(benchmark::State& state) {
  ChannelLog log(bench_file());
  for (auto _ : state) {
    log.purgeExpired(24);
  }
}
BENCHMARK(BM_PurgeExpiredDeletingNothing)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PurgeExpiredWithoutTimeIndex(benchmark::State& state) {
  const QString file = bench_file();
  bench_exec(file, QStringLiteral("DROP INDEX IF EXISTS channel_at"));
  {
    // Open without recreating the index: measure through a plain connection.
    const QString name = QStringLiteral("channel-log-bench-noindex");
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
      db.setDatabaseName(file);
      db.open();
      for (auto _ : state) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM channel WHERE at_ms < ?"));
        q.addBindValue(static_cast<qlonglong>(bench_now_ms() - 24LL * 3'600'000));
        q.exec();
      }
    }
    QSqlDatabase::removeDatabase(name);
  }
  { ChannelLog restore(file); }  // puts the index back
}
BENCHMARK(BM_PurgeExpiredWithoutTimeIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ClearBearerSlotDeletingNothing(benchmark::State& state) {
  ChannelLog log(bench_file());
  for (auto _ : state) {
    log.clearBearerSlot(QStringLiteral("HX48"), -1);
  }
}
BENCHMARK(BM_ClearBearerSlotDeletingNothing)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Append50(benchmark::State& state) {
  ChannelLog log(bench_file());
  std::vector<ChannelLog::Entry> batch;
  const std::int64_t now = bench_now_ms();
  for (int i = 0; i < 50; ++i) batch.push_back(bench_entry(i, now));
  for (auto _ : state) {
    log.append(batch);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_Append50)->Unit(benchmark::kMillisecond)->Iterations(200);

// The share of an append spent building evidence JSON.
void BM_EvidenceOf50(benchmark::State& state) {
  std::vector<ChannelLog::Entry> batch;
  const std::int64_t now = bench_now_ms();
  for (int i = 0; i < 50; ++i) batch.push_back(bench_entry(i, now));
  for (auto _ : state) {
    for (const auto& e : batch) {
      QString json = tandrel::desktop::channel_evidence::entry_evidence_json(e);
      benchmark::DoNotOptimize(json.data());
    }
  }
}
BENCHMARK(BM_EvidenceOf50)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LoadSummaries4000(benchmark::State& state) {
  ChannelLog log(bench_file());
  for (auto _ : state) {
    auto rows = log.loadSummaries(24, 0, 4000, 0);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_LoadSummaries4000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LoadOneSlot(benchmark::State& state) {
  ChannelLog log(bench_file());
  for (auto _ : state) {
    auto rows = log.load(3, 24);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_LoadOneSlot)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
