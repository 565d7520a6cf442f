// The main of the benchmarks that tear down what they made before it returns
// (bench_teardown.h); one program holding them all has this main once.

#include <benchmark/benchmark.h>

#include "bench/support/bench_teardown.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& teardowns = keldrin_bench_teardowns();
  while (!teardowns.empty()) {
    auto teardown = std::move(teardowns.back());
    teardowns.pop_back();
    teardown();
  }
  return 0;
}
