#pragma once

// A receiver fed in real time, as the program's receive workers are: blocks
// of 20 ms of audio, `per_wake` of them a wake, the thread sleeping out the
// audio they held in between. Returns what the thread's own CPU clock
// counted for the feeding, in per cent of one core: a core that idles
// between short bursts runs them slower than back to back, and this is the
// figure the program's threads show.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <thread>

namespace keldrin::bench {

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `feed(i)` hears block i of `blocks`.
template <typename Feed>
double paced_core_pct(std::size_t blocks, std::size_t per_wake, Feed&& feed) {
  double cpu = 0.0;
  auto wake = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < blocks; ++i) {
    const double t0 = thread_cpu_seconds();
    feed(i);
    cpu += thread_cpu_seconds() - t0;
    if ((i + 1) % per_wake == 0) {
      wake += std::chrono::milliseconds(20 * per_wake);
      std::this_thread::sleep_until(wake);
    }
  }
  return 100.0 * cpu / (0.02 * static_cast<double>(blocks));
}

}  // namespace keldrin::bench
