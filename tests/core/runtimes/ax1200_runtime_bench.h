#pragma once

// An AX1200 sound-card runtime driven as the engine hub drives it: a pump
// turn every 20 ms of simulated time that ticks, keys PTT while the runtime
// asks for it, pulls transmit audio into a simulated sound card and reports
// its backlog, with every event gathered for the test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtimes/ax1200_radio_runtime.h"
#include "tests/core/runtimes/session_bench.h"

namespace tandrel::ax1200_test {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

inline Ax1200RadioRuntimeOptions runtime_options(const std::string& call, std::uint32_t device_rate = 48000) {
  Ax1200RadioRuntimeOptions o;
  o.device_sample_rate_hz = device_rate;
  o.endpoint = transport::ax25::test::station_config(call, 1);
  o.endpoint.local_callsign = call;
  return o;
}

inline std::vector<RadioTransmitPhase> phases_of(const std::vector<RadioRuntimeEvent>& events) {
  std::vector<RadioTransmitPhase> out;
  for (const RadioRuntimeEvent& e : events) {
    if (const auto* p = std::get_if<RadioTransmitEvent>(&e.value)) out.push_back(p->phase);
  }
  return out;
}

inline std::vector<RadioRuntimeFault> faults_of(const std::vector<RadioRuntimeEvent>& events) {
  std::vector<RadioRuntimeFault> out;
  for (const RadioRuntimeEvent& e : events) {
    if (const auto* f = std::get_if<RadioRuntimeFault>(&e.value)) out.push_back(*f);
  }
  return out;
}

class RuntimeDriver {
 public:
  explicit RuntimeDriver(Ax1200RadioRuntimeOptions options)
      : runtime(std::make_unique<Ax1200RadioRuntime>(std::move(options))) {}

  void drain() {
    while (auto e = runtime->poll_event()) events.push_back(std::move(*e));
  }

  // One pump turn: tick, key PTT as asked, pull a turn's worth of audio,
  // report the backlog (the simulated sound card plays everything at once).
  void turn() {
    runtime->tick(now);
    drain();
    if (runtime->transmitting() != runtime->ptt_asserted() && keying) {
      runtime->set_ptt_asserted(runtime->transmitting(), now);
    }
    if (runtime->transmitting()) {
      const std::size_t block = runtime->device_sample_rate_hz() / 50;
      std::vector<float> out(block);
      const std::size_t n = runtime->pull_tx_audio(out.data(), out.size(), now);
      if (n > 0 && runtime->transmit_phase() == RadioTransmitPhase::Transmitting) {
        played.insert(played.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
      }
      runtime->set_tx_output_backlog(0, now);
    }
    now += 20ms;
  }

  void run(std::chrono::milliseconds duration) {
    for (auto t = 0ms; t < duration; t += 20ms) turn();
  }

  std::unique_ptr<Ax1200RadioRuntime> runtime;
  // The runtime's session takes the steady clock's reading as it is made for
  // its time before the first tick; the simulated time starts from a reading
  // taken just after, so it neither runs back from that time nor leaps ahead
  // of it (a leap past the capability question's retry time re-asks it on the
  // first tick), whatever the machine's uptime.
  TimePoint start = std::chrono::steady_clock::now();
  TimePoint now = start;
  std::vector<RadioRuntimeEvent> events;
  std::vector<float> played;
  bool keying = true;
};

}  // namespace tandrel::ax1200_test
