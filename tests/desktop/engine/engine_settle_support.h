#pragma once

// Waiting for a runtime's receive workers, for the tests that look at the
// runtimes themselves: the hub's header only names them.

#include <chrono>
#include <thread>

#include "core/hx48/hx48_radio_runtime.h"
#include "core/runtimes/ax1200_radio_runtime.h"

namespace keldrin::test {

// Waits, in real time, until an HX48 runtime's workers have taken all they
// were fed (a test on the simulated clock calls it before moving the clock
// on). The bound only keeps a wedged worker from hanging the test.
inline void settleHx48(const tandrel::Hx48RadioRuntime* runtime) {
  if (runtime == nullptr) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!runtime->workers_settled() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The AX1200 receiver decodes on its own thread too: the simulated clock
// moves on once it has decoded what it was fed.
inline void settleAx1200(tandrel::Ax1200RadioRuntime* runtime) {
  if (runtime == nullptr) return;
  runtime->settle_receive();
  // So does its transfer store: an answer waiting for the disk goes out next turn.
  runtime->session().settle_files();
}

}  // namespace keldrin::test
