// The Settings page on the GUI thread: building and loading it (the sound
// devices listed once), the recount after one keystroke, and one refresh of
// the find list.

#include <QApplication>
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_scratch.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"

namespace {

using tandrel::desktop::AudioDeviceScanScope;
using tandrel::desktop::SettingsPage;

int g_settings_bench_listings = 0;

// Four cards, as a station with a radio interface and speakers has them.
std::vector<tandrel::platform::AudioDeviceInfo> settingsBenchDevices() {
  ++g_settings_bench_listings;
  std::vector<tandrel::platform::AudioDeviceInfo> devices(4);
  for (int i = 0; i < 4; ++i) {
    devices[std::size_t(i)].index = i;
    devices[std::size_t(i)].name = "Card " + std::to_string(i);
    devices[std::size_t(i)].host_api = "ALSA";
    devices[std::size_t(i)].max_input_channels = i % 2 == 0 ? 1 : 0;
    devices[std::size_t(i)].max_output_channels = 2;
  }
  return devices;
}

void settingsBenchApp() {
  static int argc = 1;
  static char name[] = "keldrin-bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  static bool rooted = false;
  if (!rooted) {
    qputenv("KELDRIN_TEST_ISOLATE", "1");
    tandrel::desktop::paths::setRootDir(QString::fromStdString(keldrin_bench_scratch("settings-page").string()));
    AudioDeviceScanScope::setListerForTest(&settingsBenchDevices);
    rooted = true;
  }
}

// Construction with loading: the budget is 150 ms, with one device listing.
void BM_SettingsPageBuildAndLoad(benchmark::State& state) {
  settingsBenchApp();
  for (auto _ : state) {
    g_settings_bench_listings = 0;
    SettingsPage page;
    benchmark::DoNotOptimize(page.unsavedCount);
    state.counters["listings"] = g_settings_bench_listings;
  }
}
BENCHMARK(BM_SettingsPageBuildAndLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one keystroke in a staged box costs: the budget is 1 ms.
void BM_SettingsPageRecountPerKeystroke(benchmark::State& state) {
  settingsBenchApp();
  SettingsPage page;
  for (auto _ : state) {
    page.recountUnsaved();
    benchmark::DoNotOptimize(page.unsavedCount);
  }
}
BENCHMARK(BM_SettingsPageRecountPerKeystroke)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One refresh of the find list for a two-word search: the budget is 2 ms.
void BM_SettingsPageFindResults(benchmark::State& state) {
  settingsBenchApp();
  SettingsPage page;
  page.resize(1400, 900);
  page.show();
  auto* find = page.findChild<QLineEdit*>(QStringLiteral("settingsFind"));
  find->setText(QStringLiteral("signal report"));
  for (auto _ : state) page.updateFindResults();
}
BENCHMARK(BM_SettingsPageFindResults)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
