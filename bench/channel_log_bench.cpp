// The channel log at a station's real size. Every case takes the row count
// as its argument (10^4 and 10^5; 10^6 with KELDRIN_BENCH_MILLION=1) and
// works on its own copy of a file of exactly that many rows, so no case
// sees rows another one wrote. The file of each size is built once per run
// (KELDRIN_BENCH_REUSE=1 keeps an earlier run's); the time that took is the
// counter fixture_build_s, and the copy of each case is copy_s, both apart
// from the measured time.
//
// Cases that delete many rows measure the call (what the GUI thread does at
// once) and, as counters, the event-loop turns of 0.1 ms or more while the
// slices run (the longest, the median, the 99th and 99.9th percentiles, how
// many, their sum), the same of each turn's processor time, how many of
// those turns the scheduler preempted and how many waited, and the appends
// made meanwhile (the same percentiles). A turn far longer than its
// processor time and preempted was a wait for a processor, not work.

#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/channel_log/channel_log_evidence.h"
#include "desktop/stores/memory/background_writer.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tandrel::desktop::Ax25PacketRecord;
using tandrel::desktop::ChannelLocalNote;
using tandrel::desktop::ChannelLog;

constexpr int kChanBenchSlots = 8;
constexpr std::int64_t kChanBenchSpanMs = 20LL * 3'600'000;

void chanbench_app() {
  static int argc = 1;
  static char name[] = "channel-log-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() != nullptr ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  (void)app;
}

std::int64_t chanbench_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double chanbench_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This thread's switches away from its processor while it could run (the
// scheduler gave the processor to another) and while it waited for
// something (a lock, the disk).
struct ChanbenchSwitches {
  long preempted = 0;
  long waited = 0;
};
ChanbenchSwitches chanbench_thread_switches() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return {r.ru_nivcsw, r.ru_nvcsw};
}

// This thread's processor time in milliseconds: an append whose wall time is
// far above it waited (for a lock, the disk, or a processor).
double chanbench_thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Rows in the proportions a busy station writes them: mostly FSQ candidates
// with their full reception facts, some AX1200 packets, a few notes.
ChannelLog::Entry chanbench_entry(int i, std::int64_t atMs) {
  ChannelLog::Entry e;
  e.slot = static_cast<std::uint64_t>(i % kChanBenchSlots);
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
    meta.channel_candidate = tandrel::transport::ChannelCandidateKey{
        7, static_cast<std::uint64_t>(i), static_cast<std::uint32_t>(e.slot), 0};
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

fs::path chanbench_root() {
  const char* chosen = std::getenv("KELDRIN_BENCH_DIR");
  const fs::path root = chosen != nullptr ? fs::path(chosen) : fs::temp_directory_path();
  // The old and the new build of this file may run side by side.
  const char* tag = std::getenv("KELDRIN_BENCH_TAG");
  return root / "keldrin-bench" / (std::string("channel-log") + (tag != nullptr ? tag : ""));
}

struct ChanbenchFixture {
  fs::path master;
  double buildSeconds = 0.0;
};

// The file of `rows` rows within the last 20 hours, built once per run.
const ChanbenchFixture& chanbench_master(int rows) {
  static std::map<int, ChanbenchFixture> built;
  auto found = built.find(rows);
  if (found != built.end()) {
    return found->second;
  }
  chanbench_app();
  ChanbenchFixture fixture;
  const fs::path dir = chanbench_root() / ("master-" + std::to_string(rows));
  fixture.master = dir / "channel.sqlite";
  const auto start = std::chrono::steady_clock::now();
  if (std::getenv("KELDRIN_BENCH_REUSE") == nullptr || !fs::exists(fixture.master)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    ChannelLog log(QString::fromStdString(fixture.master.string()));
    const std::int64_t newest = chanbench_now_ms() - 60'000;
    std::vector<ChannelLog::Entry> batch;
    batch.reserve(1000);
    for (int i = 0; i < rows; ++i) {
      batch.push_back(chanbench_entry(i, newest - kChanBenchSpanMs + kChanBenchSpanMs * i / rows));
      if (batch.size() == 1000) {
        log.append(batch);
        batch.clear();
      }
    }
    log.append(batch);
  }
  fixture.buildSeconds = chanbench_seconds_since(start);
  return built.emplace(rows, fixture).first->second;
}

void chanbench_exec(const QString& file, const QStringList& statements) {
  const QString name = QStringLiteral("channel-log-bench-side");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    if (db.open()) {
      for (const QString& sql : statements) QSqlQuery(db).exec(sql);
    }
  }
  QSqlDatabase::removeDatabase(name);
}

// A fresh copy of the master file of this case's size, opened once so that
// its write-ahead log is folded in; the copy is timed apart.
QString chanbench_copy(benchmark::State& state, const char* name) {
  const int rows = static_cast<int>(state.range(0));
  const ChanbenchFixture& fixture = chanbench_master(rows);
  const auto start = std::chrono::steady_clock::now();
  // The copy of the case before is no longer open: at a million rows each
  // copy is a gigabyte.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(chanbench_root(), ignored)) {
    if (entry.path().filename().string().rfind("master-", 0) != 0) fs::remove_all(entry.path(), ignored);
  }
  const fs::path dir = chanbench_root() / (std::string(name) + "-" + std::to_string(rows));
  fs::create_directories(dir);
  const fs::path file = dir / "channel.sqlite";
  chanbench_exec(QString::fromStdString(fixture.master.string()), {QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")});
  fs::copy_file(fixture.master, file);
  // The copy's gigabyte goes to the disk now, not while a case writes.
  ::sync();
  state.counters["fixture_build_s"] = fixture.buildSeconds;
  state.counters["copy_s"] = chanbench_seconds_since(start);
  return QString::fromStdString(file.string());
}

// The median, the 99th and 99.9th percentiles and the longest of the times,
// as counters named by `prefix`.
void chanbench_tail(benchmark::State& state, const std::string& prefix, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&ms](double share) {
    return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(share * static_cast<double>(ms.size() - 1))];
  };
  state.counters["longest_" + prefix + "_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["p999_" + prefix + "_ms"] = at(0.999);
  state.counters["p99_" + prefix + "_ms"] = at(0.99);
  state.counters["p50_" + prefix + "_ms"] = at(0.5);
}

// Where this build's log takes the station's background writer, the
// appends' commits go to its thread, as while the radio runs
// (KELDRIN_BENCH_GUI_COMMITS=1 keeps them on the calling thread).
template <typename Log>
void chanbench_route_writes(Log& log) {
  if constexpr (requires { log.setBackgroundWriter(nullptr); }) {
    static tandrel::desktop::BackgroundWriter writer(nullptr);
    if (std::getenv("KELDRIN_BENCH_GUI_COMMITS") == nullptr) log.setBackgroundWriter(&writer);
  }
}

// Runs the slices a large deletion left, timing each event-loop turn (a
// build that deletes in one statement has none), while the station goes on
// writing: ten rows every 20 ms, each append timed, as the pump's turn
// would see it.
template <typename Log>
void chanbench_finish_slices(benchmark::State& state, Log& log) {
  std::vector<double> turns;
  std::vector<double> turnsCpu;
  int preempted = 0;
  int waited = 0;
  std::vector<double> appends;
  std::vector<double> appendsCpu;
  double total = 0.0;
  if constexpr (requires { log.pendingClearsForTest(); }) {
    std::vector<ChannelLog::Entry> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(chanbench_entry(i, chanbench_now_ms()));
    auto nextAppend = std::chrono::steady_clock::now();
    const auto slicing = nextAppend;
    while (log.pendingClearsForTest() != 0) {
      const double turnCpu = chanbench_thread_cpu_ms();
      const ChanbenchSwitches before = chanbench_thread_switches();
      const auto start = std::chrono::steady_clock::now();
      QCoreApplication::processEvents();
      const double ms = chanbench_seconds_since(start) * 1000.0;
      const double turnCpuMs = chanbench_thread_cpu_ms() - turnCpu;
      // The slices run on the log's own thread: a turn here handles what
      // they post back. A shorter one found nothing to do.
      if (ms >= 0.1) {
        turns.push_back(ms);
        turnsCpu.push_back(turnCpuMs);
        const ChanbenchSwitches after = chanbench_thread_switches();
        if (after.preempted != before.preempted) ++preempted;
        if (after.waited != before.waited) ++waited;
        total += ms;
      }
      if (std::chrono::steady_clock::now() >= nextAppend) {
        const double cpu = chanbench_thread_cpu_ms();
        const auto began = std::chrono::steady_clock::now();
        log.append(batch);
        appends.push_back(chanbench_seconds_since(began) * 1000.0);
        appendsCpu.push_back(chanbench_thread_cpu_ms() - cpu);
        nextAppend = began + std::chrono::milliseconds(20);
      }
    }
    state.counters["slices_s"] = chanbench_seconds_since(slicing);
  }
  chanbench_tail(state, "turn", turns);
  chanbench_tail(state, "turn_cpu", turnsCpu);
  chanbench_tail(state, "append", appends);
  chanbench_tail(state, "append_cpu", appendsCpu);
  state.counters["turns"] = static_cast<double>(turns.size());
  state.counters["turns_total_ms"] = total;
  state.counters["turns_preempted"] = preempted;
  state.counters["turns_waited"] = waited;
  state.counters["appends"] = static_cast<double>(appends.size());
}

// Right after an open (outside the measured time): the first append, which
// waits for whatever the open left to a thread of the log's own that holds
// the file's write lock (index building), and the time until all that work
// is done, deletions included (where this build has such a thread).
template <typename Log>
void chanbench_after_open(benchmark::State& state, Log& log) {
  std::vector<ChannelLog::Entry> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(chanbench_entry(i, chanbench_now_ms()));
  const auto began = std::chrono::steady_clock::now();
  log.append(batch);
  state.counters["first_append_ms"] = chanbench_seconds_since(began) * 1000.0;
  const auto waiting = std::chrono::steady_clock::now();
  if constexpr (requires { log.openWorkPendingForTest(); }) {
    while (log.openWorkPendingForTest() || log.pendingClearsForTest() != 0) QCoreApplication::processEvents();
  } else if constexpr (requires { log.pendingClearsForTest(); }) {
    while (log.pendingClearsForTest() != 0) QCoreApplication::processEvents();
  }
  state.counters["background_s"] = chanbench_seconds_since(waiting);
}

void chanbench_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000);
  if (std::getenv("KELDRIN_BENCH_MILLION") != nullptr) {
    b->Arg(1'000'000);
  }
}

// Each iteration runs the statements on the file, then times an open (and
// a purge of a day, with `purge`) and, apart, what follows it.
void chanbench_open_each_time(benchmark::State& state, const QString& file, const QStringList& statements,
                              bool purge) {
  for (auto _ : state) {
    state.PauseTiming();
    chanbench_exec(file, statements);
    state.ResumeTiming();
    auto log = std::make_unique<ChannelLog>(file);
    benchmark::DoNotOptimize(log->available());
    if (purge) log->purgeExpired(24);
    state.PauseTiming();
    chanbench_after_open(state, *log);
    log.reset();
    state.ResumeTiming();
  }
}

void BM_OpenWithRepairMark(benchmark::State& state) {
  const QString file = chanbench_copy(state, "open-mark");
  { ChannelLog warm(file); }
  for (auto _ : state) {
    ChannelLog log(file);
    benchmark::DoNotOptimize(log.available());
  }
}
BENCHMARK(BM_OpenWithRepairMark)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(5);

// A file whose repair mark is gone (as in a file of a build before the
// mark): the repair pass looks at every AX1200 row it may have to mend.
void BM_OpenWithoutRepairMark(benchmark::State& state) {
  const QString file = chanbench_copy(state, "open-nomark");
  { ChannelLog warm(file); }
  chanbench_open_each_time(state, file, {QStringLiteral("DROP TABLE IF EXISTS channel_repair_mark")}, false);
}
BENCHMARK(BM_OpenWithoutRepairMark)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(2);

// The first open of a file written by a build without the mark and without
// any index but channel_slot_at: it builds the indexes once.
void BM_FirstOpenOfAnOlderFile(benchmark::State& state) {
  const QString file = chanbench_copy(state, "open-older");
  chanbench_open_each_time(state, file,
                           {QStringLiteral("DROP TABLE IF EXISTS channel_repair_mark"),
                            QStringLiteral("DROP TABLE IF EXISTS channel_pending_clear"),
                            QStringLiteral("DROP INDEX IF EXISTS channel_at"),
                            QStringLiteral("DROP INDEX IF EXISTS channel_waveform"),
                            QStringLiteral("DROP INDEX IF EXISTS channel_ax1200_rows")},
                           false);
}
BENCHMARK(BM_FirstOpenOfAnOlderFile)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PurgeExpiredDeletingNothing(benchmark::State& state) {
  ChannelLog log(chanbench_copy(state, "purge-nothing"));
  for (auto _ : state) {
    log.purgeExpired(24);
  }
}
BENCHMARK(BM_PurgeExpiredDeletingNothing)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(20);

// The purge at open of a file without the time index: the index is made
// by the open, then the purge.
void BM_OpenAndPurgeWithoutTimeIndex(benchmark::State& state) {
  const QString file = chanbench_copy(state, "purge-noindex");
  chanbench_open_each_time(state, file, {QStringLiteral("DROP INDEX IF EXISTS channel_at")}, true);
}
BENCHMARK(BM_OpenAndPurgeWithoutTimeIndex)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(2);

// A purge that deletes the older half of the rows.
void BM_PurgeExpiredDeletingHalf(benchmark::State& state) {
  const QString file = chanbench_copy(state, "purge-half");
  ChannelLog log(file);
  chanbench_route_writes(log);
  for (auto _ : state) {
    log.purgeExpired(10);
  }
  chanbench_finish_slices(state, log);
}
BENCHMARK(BM_PurgeExpiredDeletingHalf)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClearAll(benchmark::State& state) {
  ChannelLog log(chanbench_copy(state, "clear-all"));
  chanbench_route_writes(log);
  for (auto _ : state) {
    log.clearAll();
  }
  chanbench_finish_slices(state, log);
}
BENCHMARK(BM_ClearAll)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClearBearerSlotDeletingNothing(benchmark::State& state) {
  ChannelLog log(chanbench_copy(state, "clear-nothing"));
  for (auto _ : state) {
    log.clearBearerSlot(QStringLiteral("HX48"), -1);
  }
}
BENCHMARK(BM_ClearBearerSlotDeletingNothing)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The call, and how often the thread left its processor meanwhile: waiting
// (for a lock, the disk) or preempted.
void chanbench_clear_ax1200(benchmark::State& state, ChannelLog& log) {
  const ChanbenchSwitches before = chanbench_thread_switches();
  for (auto _ : state) {
    log.clearBearerSlot(QStringLiteral("AX1200"), -1);
  }
  const ChanbenchSwitches after = chanbench_thread_switches();
  state.counters["waited"] = static_cast<double>(after.waited - before.waited);
  state.counters["preempted"] = static_cast<double>(after.preempted - before.preempted);
}

// Every AX1200 row: a fifth of the file.
void BM_ClearBearerSlotDeletingAx1200(benchmark::State& state) {
  ChannelLog log(chanbench_copy(state, "clear-ax"));
  chanbench_route_writes(log);
  chanbench_clear_ax1200(state, log);
  chanbench_finish_slices(state, log);
}
BENCHMARK(BM_ClearBearerSlotDeletingAx1200)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

// The system keeps a file's pages only while it has memory to spare: a log
// opened hours ago on a busy machine is read from the disk again. Drops the
// file's pages (all clean after a sync) from the system's cache.
void chanbench_drop_cached(const QString& file) {
  ::sync();
  for (const QString& part : {file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm")}) {
    const int fd = ::open(part.toLocal8Bit().constData(), O_RDONLY);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The same clear on a log whose pages the system no longer holds: what
// the call reads, it waits for.
void BM_ClearBearerSlotDeletingAx1200Cold(benchmark::State& state) {
  const QString file = chanbench_copy(state, "clear-ax-cold");
  ChannelLog log(file);
  chanbench_route_writes(log);
  chanbench_drop_cached(file);
  chanbench_clear_ax1200(state, log);
  chanbench_finish_slices(state, log);
}
BENCHMARK(BM_ClearBearerSlotDeletingAx1200Cold)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Append50(benchmark::State& state) {
  ChannelLog log(chanbench_copy(state, "append"));
  chanbench_route_writes(log);
  std::vector<ChannelLog::Entry> batch;
  const std::int64_t now = chanbench_now_ms();
  for (int i = 0; i < 50; ++i) batch.push_back(chanbench_entry(i, now));
  for (auto _ : state) {
    log.append(batch);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_Append50)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(200);

// The station's writing alone, as chanbench_finish_slices times it during a
// large deletion: ten rows every 20 ms, each append timed, the event loop
// turning between them. The p99 here is what the appends during a deletion
// are held to.
void BM_AppendsWithoutDeletion(benchmark::State& state) {
  ChannelLog log(chanbench_copy(state, "append-alone"));
  chanbench_route_writes(log);
  std::vector<ChannelLog::Entry> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(chanbench_entry(i, chanbench_now_ms()));
  std::vector<double> appends;
  std::vector<double> appendsCpu;
  for (auto _ : state) {
    auto nextAppend = std::chrono::steady_clock::now();
    while (appends.size() < 1000) {
      QCoreApplication::processEvents();
      if (std::chrono::steady_clock::now() < nextAppend) {
        std::this_thread::sleep_until(nextAppend);
        continue;
      }
      const double cpu = chanbench_thread_cpu_ms();
      const auto began = std::chrono::steady_clock::now();
      log.append(batch);
      appends.push_back(chanbench_seconds_since(began) * 1000.0);
      appendsCpu.push_back(chanbench_thread_cpu_ms() - cpu);
      nextAppend = began + std::chrono::milliseconds(20);
    }
  }
  chanbench_tail(state, "append", appends);
  chanbench_tail(state, "append_cpu", appendsCpu);
  state.counters["appends"] = static_cast<double>(appends.size());
}
BENCHMARK(BM_AppendsWithoutDeletion)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

// The share of an append spent building evidence JSON.
void BM_EvidenceOf50(benchmark::State& state) {
  std::vector<ChannelLog::Entry> batch;
  const std::int64_t now = chanbench_now_ms();
  for (int i = 0; i < 50; ++i) batch.push_back(chanbench_entry(i, now));
  for (auto _ : state) {
    for (const auto& e : batch) {
      QString json = tandrel::desktop::channel_evidence::entry_evidence_json(e);
      benchmark::DoNotOptimize(json.data());
    }
  }
}
BENCHMARK(BM_EvidenceOf50)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LoadSummaries4000(benchmark::State& state) {
  ChannelLog log(chanbench_copy(state, "summaries"));
  for (auto _ : state) {
    auto rows = log.loadSummaries(24, 0, 4000, 0);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_LoadSummaries4000)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LoadOneSlot(benchmark::State& state) {
  ChannelLog log(chanbench_copy(state, "one-slot"));
  for (auto _ : state) {
    auto rows = log.load(3, 24);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_LoadOneSlot)->Apply(chanbench_sizes)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
