#pragma once

#include <array>
#include <cstdint>

namespace tandrel {

// What a bearer carries; handed to each service session at construction.
struct BearerCapabilities {
  std::uint64_t max_frame_bytes = 0;  // 0 for a bearer without binary frames
  std::array<bool, 3> service_flags{};
  std::array<std::uint32_t, 3> native_levels{};
  bool binary_frames = false;
  bool extended_waveform = false;
  bool valid = false;
};

}  // namespace tandrel
