#pragma once

#include <cstdint>

namespace tandrel {

// HX48 bit rate: 0..6 for 1200 to 2400 b/s in steps of 200. 7 is reserved
// by the frame header as invalid.
enum class Hx48Mode : std::uint8_t {
  b1200 = 0,
  b1400 = 1,
  b1600 = 2,
  b1800 = 3,
  b2000 = 4,
  b2200 = 5,
  b2400 = 6,
};

// HX48 forward error correction: 0 none, 1 rate 3/4, 2 rate 2/3, 3 rate 1/2,
// all from one K=7 rate-1/2 code.
enum class Hx48Fec : std::uint8_t {
  F0 = 0,
  F1 = 1,
  F2 = 2,
  F3 = 3,
};

// What a frame is sent with.
struct Hx48ChannelProfile {
  Hx48Mode mode = Hx48Mode::b2400;
  Hx48Fec fec = Hx48Fec::F0;
  bool operator==(const Hx48ChannelProfile&) const = default;
};

// The preamble a station sends and its receiver looks for: 48 or 96 symbols.
enum class Hx48AcquisitionProfile : std::uint8_t {
  normal = 0,
  robust = 1,
};

}  // namespace tandrel
