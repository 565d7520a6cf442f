#pragma once

#include <array>
#include <cstdint>

namespace tandrel::hx48 {

// One HX48 speed. Symbol value s (0..3) is sent on tones[s]; each symbol
// carries two bits, so the bit rate is twice the baud.
struct ModeProfile {
  std::uint32_t mode = 0;
  std::uint32_t bit_rate = 0;  // b/s
  double baud = 0.0;
  std::array<double, 4> tones{};  // Hz
};

// One row per Hx48Mode, in mode order. The tone spacing is not a fixed
// multiple of the baud, so every row lists its own tones.
inline constexpr std::array<ModeProfile, 7> kModes{{
    {0, 1200, 600.0, {500.0, 1100.0, 1700.0, 2300.0}},
    {1, 1400, 700.0, {725.0, 1275.0, 1825.0, 2375.0}},
    {2, 1600, 800.0, {775.0, 1325.0, 1875.0, 2425.0}},
    {3, 1800, 900.0, {475.0, 1125.0, 1775.0, 2425.0}},
    {4, 2000, 1000.0, {525.0, 1175.0, 1825.0, 2475.0}},
    {5, 2200, 1100.0, {475.0, 1125.0, 1775.0, 2425.0}},
    {6, 2400, 1200.0, {500.0, 1200.0, 1900.0, 2600.0}},
}};

}  // namespace tandrel::hx48
