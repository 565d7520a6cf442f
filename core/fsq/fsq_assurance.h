#pragma once

#include <cstdint>

namespace tandrel::transport {

// How far a delivered FSQ message can be trusted.
enum class FsqAssuranceClass : std::uint8_t {
  monitor_only = 0,
  manual_review = 1,
  no_verified_crc = 2,
  payload_crc8_verified = 3,
  logical_crc16_verified = 4,
};

}  // namespace tandrel::transport
