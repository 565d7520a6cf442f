// Rig-control answers from rigctld. A loopback stand-in answers each
// command line the controller sends with the next fuzzed reply; the first
// byte of the input is the plan (what the controller does after its first
// poll), the rest the replies, NUL bytes between them. The controller
// connects, polls, and as planned tunes, sets the mode, keys and reads the
// key back, and sets the power.
//
// Checked: whatever rigctld answers, the readings the controller keeps are
// in range (a frequency above zero, a passband not below zero, finite levels).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rig/rigctld_controller.h"
#include "fuzz/rig_script_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using keldrin::fuzz::rig_check_state;
  using namespace std::chrono_literals;
  if (size == 0) return 0;
  const std::uint8_t plan = data[0];
  // When the controller waits for more, it gets the next reply too.
  static keldrin::fuzz::RigScriptServer server(keldrin::fuzz::rig_script_line, true);
  server.set_script(keldrin::fuzz::rig_script_replies({reinterpret_cast<const char*>(data + 1), size - 1}));

  tandrel::RigConfig config;
  config.host = "127.0.0.1";
  config.port = server.port();
  config.poll_period = 250ms;
  // While connecting, a PTT that reads as unavailable is probed again after
  // quarter-second pauses; the host's preemption skips those, keeping runs quick.
  auto connecting = std::make_shared<bool>(true);
  config.preempt = [connecting] { return *connecting; };
  tandrel::RigctldController rig(config);
  const bool connected = rig.connect();
  *connecting = false;
  rig_check_state(rig.state());
  if (!connected) return 0;
  rig.poll(std::chrono::steady_clock::now());
  rig_check_state(rig.state());
  keldrin::fuzz::rig_script_plan(rig, plan, "PKTUSB");
  rig_check_state(rig.state());
  rig.poll(std::chrono::steady_clock::now());
  rig_check_state(rig.state());
  (void)rig.describe();
  return 0;
}
