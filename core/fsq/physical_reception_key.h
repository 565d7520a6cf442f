#pragma once

#include <cstdint>

namespace tandrel {

// Names one physical reception of one FSQ modem.
struct PhysicalReceptionKey {
  std::uint64_t modem_instance = 0;
  std::uint64_t stream_epoch = 0;
  std::uint64_t reception = 0;

  friend bool operator==(const PhysicalReceptionKey&, const PhysicalReceptionKey&) = default;
};

}  // namespace tandrel
