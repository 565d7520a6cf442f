#pragma once

// What the sound card's streams and devices are, as plain values: a window
// that shows them needs no audio library's header.

#include <cstdint>
#include <string>

namespace tandrel::platform {

struct AudioStreamHealth {
  bool running = false;
  std::uint32_t sample_rate_hz = 0;
  bool has_output = false;
  std::uint64_t captured_samples = 0;
  std::uint64_t rx_dropped_samples = 0;
  std::uint64_t rx_overruns = 0;
  std::uint64_t tx_underruns = 0;
  std::uint64_t input_overflows = 0;
  std::uint64_t output_underflows = 0;
};

// One sound device as PortAudio lists it.
struct AudioDeviceInfo {
  int index = 0;
  std::string name;
  std::string host_api;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0.0;
  bool is_default_input = false;
  bool is_default_output = false;
};

}  // namespace tandrel::platform
