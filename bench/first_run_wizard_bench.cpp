// The first-run wizard's two costs: building it and entering the connection
// page (one sound-device listing), and one tick of the finish page's level
// meter (every 150 ms while it listens) with a receive-only radio running.

#include <QLineEdit>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "bench/bench_offscreen_profile.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/wizard/first_run_wizard.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"

namespace {

using namespace tandrel::desktop;

void setUpOnce() {
  static const QString root = keldrin_bench_offscreen_profile("first_run_wizard");
  (void)root;
}

void BM_FirstRunWizardBuildToConnectionPage(benchmark::State& state) {
  setUpOnce();
  for (auto _ : state) {
    FirstRunWizard wizard(nullptr, nullptr);
    wizard.restart();
    wizard.findChild<QLineEdit*>(QStringLiteral("wizardCallsign"))->setText(QStringLiteral("N0CALL"));
    wizard.next();
    if (wizard.currentId() != FirstRunWizard::ConnectionPageId) std::abort();
  }
}
BENCHMARK(BM_FirstRunWizardBuildToConnectionPage)->Unit(benchmark::kMillisecond);

void BM_FirstRunWizardLevelTick(benchmark::State& state) {
  setUpOnce();
  EngineController engine;
  FirstRunWizard wizard(&engine, nullptr);
  wizard.restart();
  wizard.findChild<QLineEdit*>(QStringLiteral("wizardCallsign"))->setText(QStringLiteral("N0CALL"));
  while (wizard.currentId() != FirstRunWizard::FinishPageId) wizard.next();
  auto* finish = static_cast<FinishPage*>(wizard.currentPage());
  finish->startListening();
  if (!engine.running()) std::abort();
  engine.pump();
  for (auto _ : state) finish->levelTick();
  finish->stopListening();
}
BENCHMARK(BM_FirstRunWizardLevelTick)->Unit(benchmark::kMicrosecond);

}  // namespace
