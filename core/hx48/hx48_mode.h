#pragma once

#include <cstdint>

namespace tandrel {

// HX48 bit rate: 0..6 for 1200 to 2400 b/s in steps of 200. 7 is reserved
// by the frame header as invalid.
enum class Hx48Mode : std::uint8_t {};

// HX48 forward error correction: 0 none, 1 rate 3/4, 2 rate 2/3, 3 rate 1/2.
enum class Hx48Fec : std::uint8_t {};

}  // namespace tandrel
