#pragma once

// The turn histogram a file bench reports: how many turns, their median,
// 99th percentile and longest, in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

inline void keldrin_bench_turn_counters(benchmark::State& state, std::vector<double> turns_ms) {
  std::sort(turns_ms.begin(), turns_ms.end());
  if (turns_ms.empty()) return;
  state.counters["turns"] = static_cast<double>(turns_ms.size());
  state.counters["p50_ms"] = turns_ms[turns_ms.size() / 2];
  state.counters["p99_ms"] = turns_ms[turns_ms.size() * 99 / 100];
  state.counters["longest_ms"] = turns_ms.back();
}
