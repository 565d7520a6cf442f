#pragma once

// What the HX48 runtime's tests share: options for a runtime at a device
// rate, and a wait for what the runtime's threads bring about.

#include <chrono>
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

}  // namespace tandrel::hx48_test
