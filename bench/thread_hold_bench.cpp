// What watching the window's thread costs. Every event: the application
// object's own bookkeeping as it was (the clock read at both ends of the
// delivery and one comparison) and as the hold watch does it now (the
// receiver's name and owner noted, the counters the sampler reads), with and
// without a sampler running. Once, off the window's thread, at the sampler's
// start: the program's symbol table read. Once a slow event: its twelve
// samples named and summed up for the log.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include <execinfo.h>

#include "desktop/diagnostics/stack_symbols.h"
#include "desktop/diagnostics/thread_hold.h"

namespace wd = tandrel::desktop::watchdog;

namespace keldrin::bench {

// The frames a report names: functions of the program's own.
[[gnu::noinline]] wd::StackSample holdBenchSample(int depth) {
  if (depth > 0) {
    wd::StackSample deeper = holdBenchSample(depth - 1);
    benchmark::DoNotOptimize(deeper);
    return deeper;
  }
  void* raw[48];
  const int n = backtrace(raw, 48);
  wd::StackSample sample;
  for (int i = 0; i < n; ++i) sample.frames.push_back(reinterpret_cast<std::uintptr_t>(raw[i]));
  return sample;
}

}  // namespace keldrin::bench

namespace {

QCoreApplication& holdBenchApp() {
  static int argc = 1;
  static char program[] = "keldrin-bench";
  static char* argv[] = {program, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

struct Receiver {
  QObject owner;
  QObject input{&owner};
  Receiver() { input.setObjectName(QStringLiteral("composeInput")); }
};

void BM_DeliveryBookkeepingAsBefore(benchmark::State& state) {
  holdBenchApp();
  Receiver r;
  for (auto _ : state) {
    const int type = QEvent::KeyPress;
    const char* className = r.input.metaObject()->className();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(&r.input);
    const double ms = static_cast<double>((std::chrono::steady_clock::now() - start).count()) / 1000000.0;
    if (ms >= 100.0) benchmark::DoNotOptimize(type + (className != nullptr ? 1 : 0));
    benchmark::DoNotOptimize(ms);
  }
}
BENCHMARK(BM_DeliveryBookkeepingAsBefore);

void BM_DeliveryBookkeepingWatched(benchmark::State& state) {
  holdBenchApp();
  Receiver r;
  for (auto _ : state) {
    wd::DeliveryWatch watch(QEvent::KeyPress, r.input.metaObject()->className(), &r.input);
    benchmark::DoNotOptimize(&r.input);
    benchmark::DoNotOptimize(watch.close());
  }
}
BENCHMARK(BM_DeliveryBookkeepingWatched);

void BM_DeliveryBookkeepingWatchedWhileSampling(benchmark::State& state) {
  holdBenchApp();
  Receiver r;
  const wd::HoldSampler sampler;
  if (!sampler.sampling()) state.SkipWithError("no sampler");
  for (auto _ : state) {
    wd::DeliveryWatch watch(QEvent::KeyPress, r.input.metaObject()->className(), &r.input);
    benchmark::DoNotOptimize(&r.input);
    benchmark::DoNotOptimize(watch.close());
  }
}
BENCHMARK(BM_DeliveryBookkeepingWatchedWhileSampling);

void BM_ProgramSymbolTableRead(benchmark::State& state) {
  for (auto _ : state) {
    const wd::StackSymbols symbols;
    benchmark::DoNotOptimize(symbols.programSymbolsRead());
  }
}
BENCHMARK(BM_ProgramSymbolTableRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SlowEventStackSummary(benchmark::State& state) {
  holdBenchApp();
  std::vector<wd::StackSample> samples;
  for (int i = 0; i < 12; ++i) samples.push_back(keldrin::bench::holdBenchSample(10 + i % 3));
  wd::stackSummary(samples);  // the table is read once, at the first report
  for (auto _ : state) benchmark::DoNotOptimize(wd::stackSummary(samples));
}
BENCHMARK(BM_SlowEventStackSummary)->Unit(benchmark::kMicrosecond);

}  // namespace
