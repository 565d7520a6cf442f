// The Files page's costs per engine snapshot at 0, 500 and 5000 transfer
// rows: a visible page's refresh with nothing changed and with one row's
// progress moved (also while a settings write is on its way), the first
// fill of the table, a hidden page's snapshot (the badge tally only), and a
// browse list of 10^4 entries shown.

#include <QApplication>
#include <QFile>
#include <QSettings>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_offscreen_profile.h"
#include "core/services/file_library.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/settings_write_behind.h"

namespace {

using tandrel::desktop::AxTransferItem;
using tandrel::desktop::AxTransfersPage;

struct FilesPageBench {
  std::unique_ptr<tandrel::desktop::EngineController> engine;
  std::vector<AxTransferItem> rows;
};

FilesPageBench& filesPageBench() {
  static FilesPageBench bench = [] {
    keldrin_bench_offscreen_profile("files_page");
    FilesPageBench b;
    b.engine = std::make_unique<tandrel::desktop::EngineController>();
    return b;
  }();
  return bench;
}

std::vector<AxTransferItem> benchRows(int count) {
  std::vector<AxTransferItem> rows;
  const auto past = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (int i = 0; i < count; ++i) {
    AxTransferItem r;
    r.id = QStringLiteral("zvkin-%1").arg(i);
    r.peer = i % 3 == 0 ? QStringLiteral("W1AW") : QStringLiteral("K1ABC-7");
    r.fileName = QStringLiteral("field-report-%1.txt").arg(i);
    r.localPath = QStringLiteral("/home/operator/Keldrin/incoming/") + r.fileName;
    r.incoming = i % 2 == 0;
    r.state = i % 10 == 0 ? 7 : 8;
    r.active = r.state == 7 && !r.incoming;
    r.at = past;
    r.mode = QStringLiteral("HX48-FM 2400/F0");
    r.sizeBytes = 1000 + static_cast<std::uint64_t>(i);
    r.totalBlocks = 10;
    r.confirmedBlocks = r.state == 8 ? 10 : 4;
    r.sentBlocks = r.confirmedBlocks;
    r.rateBps = 40.0;
    r.purpose = static_cast<std::uint8_t>(i % 50 == 0 ? 1 : 0);
    rows.push_back(r);
  }
  return rows;
}

std::unique_ptr<AxTransfersPage> benchPage(FilesPageBench& b, bool visible) {
  auto page = std::make_unique<AxTransfersPage>(b.engine.get());
  page->transferRows = [&b]() -> const std::vector<AxTransferItem>& { return b.rows; };
  page->resize(1200, 900);
  if (visible) page->show();
  page->refresh();
  return page;
}

void BM_FilesPageRefreshNothingChanged(benchmark::State& state) {
  FilesPageBench& b = filesPageBench();
  b.rows = benchRows(static_cast<int>(state.range(0)));
  auto page = benchPage(b, true);
  for (auto _ : state) page->noteSnapshot();
}
BENCHMARK(BM_FilesPageRefreshNothingChanged)->Arg(0)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_FilesPageRefreshOneProgress(benchmark::State& state) {
  FilesPageBench& b = filesPageBench();
  b.rows = benchRows(static_cast<int>(state.range(0)));
  if (b.rows.empty()) b.rows = benchRows(1);
  auto page = benchPage(b, true);
  std::uint32_t step = 0;
  for (auto _ : state) {
    b.rows[0].confirmedBlocks = 1 + (++step % 9);
    page->noteSnapshot();
  }
}
BENCHMARK(BM_FilesPageRefreshOneProgress)->Arg(0)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A snapshot while a file comes in and a settings write of this program is
// still on its way to disk (the stored conversations after a send, the
// station's learned callsigns): the incoming row names the folder it lands
// in, which the settings give. Measured is the window's thread; the write
// is let land outside the timing. Run with
// LD_PRELOAD=bench_support_slow_flush.so to see it on a busy disk.
void BM_FilesPageRefreshWhileASettingsWriteIsOnItsWay(benchmark::State& state) {
  FilesPageBench& b = filesPageBench();
  b.rows = benchRows(static_cast<int>(state.range(0)));
  AxTransferItem arriving = benchRows(1).front();
  arriving.id = QStringLiteral("zvkin-arriving");
  arriving.localPath.clear();
  arriving.purpose = 0;  // a plain file: its row names the incoming folder
  arriving.incoming = true;
  arriving.state = 7;
  b.rows.insert(b.rows.begin(), arriving);
  auto page = benchPage(b, true);
  const QString file = tandrel::desktop::paths::configFile();
  const std::uint64_t passes = page->tablePasses();
  std::uint32_t step = 0;
  int pendingAtRefresh = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tandrel::desktop::writeSettingsBehind(
        file, {[n = step](QSettings& s) { s.setValue(QStringLiteral("bench/write"), static_cast<int>(n)); }});
    b.rows[0].confirmedBlocks = 1 + (++step % 9);
    pendingAtRefresh += tandrel::desktop::settingsReadsPending(file) ? 1 : 0;
    state.ResumeTiming();
    page->noteSnapshot();
    state.PauseTiming();
    tandrel::desktop::settleSettingsWrites(file);
    state.ResumeTiming();
  }
  // Each refresh filled the row, each while the write was on its way.
  state.counters["table_passes"] = static_cast<double>(page->tablePasses() - passes);
  state.counters["write_on_its_way"] = pendingAtRefresh;
}
BENCHMARK(BM_FilesPageRefreshWhileASettingsWriteIsOnItsWay)
    ->Arg(0)
    ->Arg(500)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_FilesPageFirstFill(benchmark::State& state) {
  FilesPageBench& b = filesPageBench();
  const std::vector<AxTransferItem> rows = benchRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    b.rows.clear();
    auto page = benchPage(b, true);
    b.rows = rows;
    state.ResumeTiming();
    page->noteSnapshot();
    state.PauseTiming();
    page.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FilesPageFirstFill)->Arg(500)->Arg(5000)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_FilesPageHiddenSnapshot(benchmark::State& state) {
  FilesPageBench& b = filesPageBench();
  b.rows = benchRows(static_cast<int>(state.range(0)));
  auto page = benchPage(b, false);
  for (auto _ : state) page->noteSnapshot();
}
BENCHMARK(BM_FilesPageHiddenSnapshot)->Arg(0)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

QString benchListing(std::int64_t count) {
  std::vector<tandrel::transport::FileLibraryListedEntry> entries;
  for (int i = 0; i < count; ++i) {
    tandrel::transport::FileLibraryListedEntry e;
    e.index = static_cast<std::uint16_t>(i + 1);
    e.fingerprint = static_cast<std::uint32_t>(i * 2654435761U);
    e.size = 1000 + static_cast<std::uint64_t>(i);
    e.name = "s" + std::to_string(i % 40) + "/doc-" + std::to_string(i) + ".txt";
    entries.push_back(e);
  }
  return QString::fromStdString(tandrel::transport::encode_library_listing(entries));
}

void BM_FilesPageBrowseList(benchmark::State& state) {
  FilesPageBench& b = filesPageBench();
  b.rows.clear();
  const QString text = benchListing(state.range(0));
  auto page = benchPage(b, true);
  int round = 0;
  for (auto _ : state) page->showListing(QStringLiteral("w%1aw").arg(++round % 2), text);
  if (page->listings().empty()) std::abort();  // a list this size is taken
}
BENCHMARK(BM_FilesPageBrowseList)->Arg(10000)->Unit(benchmark::kMillisecond);

// A snapshot while the page shows a list of 10^4 entries, one of them asked for.
void BM_FilesPageRefreshWithBrowseList(benchmark::State& state) {
  FilesPageBench& b = filesPageBench();
  b.rows = benchRows(500);
  auto page = benchPage(b, true);
  page->showListing(QStringLiteral("w1aw"), benchListing(state.range(0)));
  page->noteDownloadRequested(QStringLiteral("w1aw"), 2, static_cast<std::uint32_t>(2654435761U), QStringLiteral("x"));
  for (auto _ : state) page->noteSnapshot();
}
BENCHMARK(BM_FilesPageRefreshWithBrowseList)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
