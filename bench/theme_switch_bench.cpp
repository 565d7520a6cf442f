// A theme switch as the Settings page makes it: the main window with its
// pages built and shown at 1140x660 on the Settings page (offscreen), the
// other theme applied and the window painted in it, back and forth. Its aim
// is under 100 ms, as every other turn of the window's thread.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench/bench_offscreen_profile.h"
#include "bench/bench_page_hub.h"
#include "desktop/app/main_window.h"
#include "desktop/widgets/theme.h"

namespace {

using tandrel::desktop::MainWindow;
using tandrel::desktop::Theme;
using tandrel::desktop::UiTextSize;

void themeSwitchBenchApp() {
  static const QString root = keldrin_bench_offscreen_profile("theme-switch");
  (void)root;
}

// One switch as `apply` makes it, then the window painted whole; the
// catch-up of the pages not on screen runs outside the timed part, as it
// runs in the turns after the switch, and its longest turn is reported.
void themeSwitchBench(benchmark::State& state, void (*apply)(Theme)) {
  themeSwitchBenchApp();
  keldrin::test::LoopbackAudioPair pair;
  MainWindow window(keldrin_bench_loopback_seams(pair));
  Theme theme = Theme::Dark;
  qApp->setStyleSheet(QString());
  tandrel::desktop::applyTheme(theme, UiTextSize::Normal);
  window.resize(1140, 660);
  window.show();
  // On the Settings page, where the theme is chosen.
  const auto& pages = window.pages();
  for (const auto& info : pages) {
    if (info.key == QLatin1String("settings")) window.showPage(info.page, true);
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  window.repaint();
  double worstMs = 0;
  double worstLaterMs = 0;
  for (auto _ : state) {
    QElapsedTimer took;
    took.start();
    theme = theme == Theme::Dark ? Theme::Light : Theme::Dark;
    apply(theme);
    window.repaint();
    worstMs = std::max(worstMs, static_cast<double>(took.nsecsElapsed()) / 1e6);
    state.PauseTiming();
    for (int turn = 0; turn < 1000 && tandrel::desktop::themeCatchUpPending(); ++turn) {
      QElapsedTimer later;
      later.start();
      QCoreApplication::processEvents();
      worstLaterMs = std::max(worstLaterMs, static_cast<double>(later.nsecsElapsed()) / 1e6);
    }
    state.ResumeTiming();
  }
  state.counters["widgets"] = static_cast<double>(QApplication::allWidgets().size());
  state.counters["worst_ms"] = worstMs;
  state.counters["worst_later_turn_ms"] = worstLaterMs;
  qApp->setStyleSheet(QString());
}

// As the Settings page switches.
void BM_ThemeSwitch(benchmark::State& state) {
  themeSwitchBench(state, [](Theme theme) { tandrel::desktop::applyTheme(theme, UiTextSize::Normal); });
}
BENCHMARK(BM_ThemeSwitch)->Unit(benchmark::kMillisecond)->Iterations(10);

// Qt's own repolish of the whole application, for comparison.
void BM_ThemeSwitchByQtRepolish(benchmark::State& state) {
  themeSwitchBench(state, [](Theme theme) {
    qApp->setStyleSheet(tandrel::desktop::styleSheetFor(theme, UiTextSize::Normal));
  });
}
BENCHMARK(BM_ThemeSwitchByQtRepolish)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
