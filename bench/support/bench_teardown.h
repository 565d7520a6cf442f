#pragma once

#include <functional>
#include <vector>

// What a benchmark made and must destroy before main returns: its hubs and
// pages reach Qt's statics and the HX48 workers' statics, which an exit
// handler would find already destroyed (the statics made after it was
// registered go first). The shared main (bench_main.cpp) runs these in turn,
// newest first, after the benchmarks.
inline std::vector<std::function<void()>>& keldrin_bench_teardowns() {
  static std::vector<std::function<void()>> teardowns;
  return teardowns;
}

inline void keldrin_bench_at_end(std::function<void()> teardown) {
  keldrin_bench_teardowns().push_back(std::move(teardown));
}
