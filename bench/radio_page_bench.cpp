// The radio page's two per-event costs: one live-status refresh (every
// 200 ms, on the GUI thread with the engine's pump) with an FSQ radio
// running, and the save every keystroke in a settings field makes (every
// key the page owns, handed to the settings writer; the ini is written on
// its thread).

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "bench/bench_offscreen_profile.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/profile/station_identity.h"

namespace {

struct RadioPageBench {
  std::unique_ptr<tandrel::desktop::EngineController> engine;
  std::unique_ptr<tandrel::desktop::RadioPage> page;
};

RadioPageBench& radioPageBench() {
  static RadioPageBench bench = [] {
    keldrin_bench_offscreen_profile("radio_page");
    {
      tandrel::desktop::AppSettings settings;
      tandrel::desktop::save_station_identity(settings, {QStringLiteral("Q9ABC"), QString(), 0, false});
    }
    RadioPageBench b;
    b.engine = std::make_unique<tandrel::desktop::EngineController>();
    b.page = std::make_unique<tandrel::desktop::RadioPage>(b.engine.get());
    b.page->show();
    b.page->findChild<QPushButton*>(QStringLiteral("startButton"))->click();
    if (!b.engine->running()) std::abort();
    return b;
  }();
  return bench;
}

void BM_RadioPageHealthTick(benchmark::State& state) {
  RadioPageBench& b = radioPageBench();
  // The pump's own turns are the engine's cost (and on the silent card a
  // catch-up of seconds); one turn leaves the radio's state to show.
  b.engine->pump();
  for (auto _ : state) b.page->updateHealth();
}
BENCHMARK(BM_RadioPageHealthTick)->Unit(benchmark::kMicrosecond);

void BM_RadioPageKeystrokeSave(benchmark::State& state) {
  RadioPageBench& b = radioPageBench();
  auto* path = b.page->findChild<QLineEdit*>(QStringLiteral("axDigipeaterPath"));
  bool typed = false;
  const int writesBefore = tandrel::desktop::settingsWritesDone();
  for (auto _ : state) {
    // One keystroke: a character, or taking it back; each saves every key.
    if (typed) {
      path->backspace();
    } else {
      path->insert(QStringLiteral("W"));
    }
    typed = !typed;
  }
  // The ini writes behind the keystrokes: queued saves share one.
  tandrel::desktop::settleSettingsWrites();
  state.counters["ini_writes"] = tandrel::desktop::settingsWritesDone() - writesBefore;
}
BENCHMARK(BM_RadioPageKeystrokeSave)->Unit(benchmark::kMicrosecond);

}  // namespace
