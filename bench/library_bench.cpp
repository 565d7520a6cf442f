// The shared folder with 10^4 files: the scan on the index's worker, how
// soon a replaced folder's scan stops, the list built and written on the GUI
// thread, a fetch decided against the index, and a received list read and
// decoded.

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_engine_profile.h"
#include "desktop/engine/services/library_index.h"
#include "desktop/engine/services/library_service.h"

namespace {

using tandrel::desktop::LibraryIndex;
using namespace std::chrono_literals;

// Also the count that the scan and the decoded list are checked against, so a folder holding more
// or fewer files aborts the run.
constexpr int kLibraryBenchFiles = 10'000;

// A folder of 10^4 small files, made once.
const QString& libraryBenchFolder() {
  static const QString folder = [] {
    keldrin_bench_history_profile("library", 0, [](std::uint64_t) { return tandrel::SlotMessage{}; });
    const QString dir = QString::fromStdString(keldrin_bench_scratch("library-folder").string());
    QDir().mkpath(dir);
    for (int i = 0; i < kLibraryBenchFiles; ++i) {
      // Pads the number to five digits, so file 7 is field-report-00007.txt and the names sort in
      // numeric order.
      QFile f(dir + QStringLiteral("/field-report-%1.txt").arg(i, 5, 10, QLatin1Char('0')));
      if (!f.open(QIODevice::WriteOnly)) std::abort();
      f.write("report\n");
    }
    return dir;
  }();
  return folder;
}

// Runs this thread's event loop while waiting, so work queued to it is carried out. There is no
// time limit: the condition must come true at some point.
void libraryBenchWait(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void BM_LibraryScanOfTenThousandFilesOnTheWorker(benchmark::State& state) {
  // Fetched before the loop, so making the files is not part of the scan's time.
  const QString folder = libraryBenchFolder();
  for (auto _ : state) {
    // A new index each time makes every iteration scan from nothing; its construction and
    // destruction are timed too.
    LibraryIndex index({});
    index.set_source(folder, false);
    libraryBenchWait([&] { return index.built; });
    if (index.entries.size() != kLibraryBenchFiles) std::abort();
  }
}
BENCHMARK(BM_LibraryScanOfTenThousandFilesOnTheWorker)->Unit(benchmark::kMillisecond);

// From the source change to the old scan's end, with the old scan half-way.
void BM_LibraryReplacedScanStops(benchmark::State& state) {
  const QString folder = libraryBenchFolder();
  const QString empty = QString::fromStdString(keldrin_bench_scratch("library-empty").string());
  QDir().mkpath(empty);
  for (auto _ : state) {
    // Both waits below only yield and run no events, so they rely on counts that advance without
    // this thread's event loop.
    LibraryIndex index({});
    index.set_source(folder, false);
    while (index.scanProgress.load() < kLibraryBenchFiles / 2) std::this_thread::yield();
    // Manual timing starts here, once 5,000 files have been passed, so the first half of the old
    // scan is not counted.
    const auto start = std::chrono::steady_clock::now();
    index.set_source(empty, false);
    while (index.scansFinished() < 1) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_LibraryReplacedScanStops)->UseManualTime()->Unit(benchmark::kMillisecond);

// Built on the first call and then shared by the benchmarks below. They all fetch it before their
// loops, which keeps the scan out of their figures.
tandrel::transport::FileLibraryService& libraryBenchService() {
  static tandrel::transport::FileLibraryService service = [] {
    LibraryIndex index({});
    index.set_source(libraryBenchFolder(), false);
    libraryBenchWait([&] { return index.built; });
    tandrel::transport::FileLibraryService made;
    tandrel::transport::FileLibraryConfig config;
    config.enabled = true;
    config.audience = tandrel::transport::FileLibraryAudience::everyone;
    config.max_file_bytes = 1 << 20;
    // The period limits must outlast any number of iterations. The files hold 7 bytes each, so the
    // 2^30 file limit would be reached long before 2^40 bytes. The ULL suffix is needed, as 2^40
    // does not fit in a 32-bit int.
    config.max_period_bytes = 1ULL << 40;
    config.max_period_files = 1U << 30;
    // This zero and the next must refuse nothing, because the fetch benchmark aborts on the first
    // decision without an entry.
    config.max_concurrent = 0;
    config.min_interval_s = 0;
    made.set_config(config);
    made.set_entries(index.entries);
    made.entry_check = tandrel::desktop::libraryFileUnchanged;
    return made;
  }();
  return service;
}

void BM_LibraryListOfTenThousandBuiltAndWritten(benchmark::State& state) {
  auto& service = libraryBenchService();
  const QString path = QString::fromStdString((keldrin_bench_scratch("library-list") / "list.lst").string());
  for (auto _ : state) {
    std::size_t left = 0;
    const std::string text =
        tandrel::desktop::libraryListingText(service.listing(), tandrel::desktop::LibraryService::kListingLimit, &left);
    QFile f(path);
    // Every iteration writes the same path, and Truncate keeps the file from growing.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    f.write(text.data(), static_cast<qint64>(text.size()));
    // Hands Qt's buffer to the system within the timed part; it does not wait for the disk.
    f.flush();
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}
BENCHMARK(BM_LibraryListOfTenThousandBuiltAndWritten)->Unit(benchmark::kMillisecond);

void BM_LibraryFetchAnswered(benchmark::State& state) {
  auto& service = libraryBenchService();
  // Taken once, so building the listing does not count towards a fetch.
  const auto rows = service.listing();
  std::size_t n = 0;
  for (auto _ : state) {
    // n is raised here, before the station is named: the first pass asks for row 0 as k1abc, the
    // 400th for row 399 as k0abc. As 400 divides 10,000, each row keeps the same station on every
    // round.
    const auto& row = rows[n++ % rows.size()];
    // The hub reads the settings again for every decision.
    benchmark::DoNotOptimize(tandrel::desktop::libraryConfigFrom(tandrel::desktop::SharedFilesSettings::load()));
    const std::string station = "k" + std::to_string(n % 400) + "abc";
    const auto now = std::chrono::system_clock::now();
    const auto decision = service.request_fetch(station, true, row.index, row.fingerprint, now);
    if (!decision.entry) std::abort();
    // Reports the granted fetch as started and finished at once, under the same station, so that
    // no transfer is left open when that station asks again 400 passes later.
    service.transfer_started(station);
    service.transfer_finished(station, decision.entry->name, true, decision.entry->size, now);
  }
}
BENCHMARK(BM_LibraryFetchAnswered)->Unit(benchmark::kMicrosecond);

void BM_LibraryReceivedListReadAndDecoded(benchmark::State& state) {
  auto& service = libraryBenchService();
  const QString path = QString::fromStdString((keldrin_bench_scratch("library-received") / "got.lst").string());
  {
    // The inner scope closes the file, and so writes out its buffer, before the first read below.
    std::size_t left = 0;
    const std::string text =
        tandrel::desktop::libraryListingText(service.listing(), tandrel::desktop::LibraryService::kListingLimit, &left);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) std::abort();
    f.write(text.data(), static_cast<qint64>(text.size()));
  }
  for (auto _ : state) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) std::abort();
    const QByteArray bytes = f.readAll();
    // The view does not own its text, so bytes has to stay alive while it is decoded.
    const auto rows = tandrel::transport::decode_library_listing(std::string_view(bytes.constData(), bytes.size()));
    // Expects every file back, so the list written above must fit within kListingLimit uncut.
    if (!rows || rows->size() != kLibraryBenchFiles) std::abort();
  }
}
BENCHMARK(BM_LibraryReceivedListReadAndDecoded)->Unit(benchmark::kMillisecond);

}  // namespace
