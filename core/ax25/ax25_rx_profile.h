#pragma once

// The operator's receive profile and the carrier-detect values it stands for.

#include <cstdint>

namespace tandrel {

// The modem's settings the profile writes into; declared only, so a
// settings record that holds a profile needs no modem's header.
struct ModemConfig;

// Five steps from most sensitive to strictest; any other value counts as Balanced.
enum class RxProfile : std::uint8_t {
  MaximumReach = 0,
  Reach = 1,
  Balanced = 2,
  Clean = 3,
  Strict = 4,
};

// The carrier-detect values of one profile.
struct Ax25RxAcquisition {
  double dcd_open_margin_db = 0.0;
  float dcd_tone_fraction_open = 0.18f;
  float dcd_tone_fraction_close = 0.10f;
  std::uint32_t dcd_attack_ms = 4;
  std::uint32_t dcd_hang_ms = 180;
};

// Level ratio over the noise floor that opens the carrier detector:
// 3 x 10^(margin/20), margin clamped to -6..18 dB; 3 for a non-finite margin.
double dcd_open_ratio_for(double margin_db);

Ax25RxAcquisition ax25_rx_acquisition(RxProfile profile);

// Writes the profile's five carrier-detect fields and leaves the rest alone.
void apply_rx_profile(RxProfile profile, ModemConfig& config);

}  // namespace tandrel
