#pragma once

// What the HX48 runtime's tests share: options for a runtime at a device
// rate, a wait for what the runtime's threads bring about, and receive audio
// fed no faster than the runtime's worker takes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "core/hx48/hx48_radio_runtime.h"

namespace tandrel::hx48_test {

inline Hx48RadioRuntimeOptions runtime_options(std::uint32_t rate = 48000) {
  using namespace std::chrono_literals;
  Hx48RadioRuntimeOptions o;
  o.device_sample_rate_hz = rate;
  o.ptt_lead = 0ms;
  o.ptt_tail = 0ms;
  o.modem.kind = ModemKind::hx48;
  o.modem.hx48_mode = Hx48Mode::b2400;
  o.modem.hx48_fec = Hx48Fec::F0;
  o.modem.hx48_tx_amplitude = 0.5f;
  o.modem.hx48_adaptive_rx_equalization = false;
  return o;
}

// Polls `pred` until it holds; the bound only keeps a broken build from
// hanging, it is no timing claim.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(180)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A sound card delivers audio no faster than real time, but the tests feed
// it many times faster. The runtime's receive ring is bounded and drops (and
// counts) blocks once its worker falls behind, which on a slow or loaded
// machine lost whole frames. Each block therefore waits until the worker has
// caught up to within a second of audio; false when the wall-clock bound
// passes first.
inline bool push_rx_paced(Hx48RadioRuntime& rt, const float* samples, std::size_t count,
                          std::chrono::steady_clock::time_point now) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (rt.runtime_stats().rx_ring_depth_samples > 48000) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  rt.push_rx_audio(samples, count, now);
  return true;
}

}  // namespace tandrel::hx48_test
