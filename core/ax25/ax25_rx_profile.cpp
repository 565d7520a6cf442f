/*
 * Turns an operator profile into carrier-detect settings through a fixed table and copies them
 * into the modem configuration.
 */
#include "core/ax25/ax25_rx_profile.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/fsq/modem.h"

namespace tandrel {

namespace {

// Rows are indexed by the RxProfile value, so their order must follow the enumeration.
constexpr std::array<Ax25RxAcquisition, 5> kProfiles{{
    {-3.0, 0.12f, 0.07f, 3, 300},
    {-1.5, 0.15f, 0.085f, 3, 240},
    {0.0, 0.18f, 0.10f, 4, 180},
    {2.0, 0.24f, 0.14f, 5, 140},
    {6.0, 0.25f, 0.15f, 5, 110},
}};

}  // namespace

double dcd_open_ratio_for(double margin_db) {
  if (!std::isfinite(margin_db)) return 3.0;
  // A margin of 6 dB gives about 5.99; anything below -6 dB gives about 1.50 and anything above 18
  // dB about 23.8.
  const double m = std::clamp(margin_db, -6.0, 18.0);
  return 3.0 * std::pow(10.0, m / 20.0);
}

Ax25RxAcquisition ax25_rx_acquisition(RxProfile profile) {
  // The cast is checked against the table size because a stored profile may hold a number outside
  // the enumeration.
  const auto index = static_cast<std::size_t>(profile);
  return index < kProfiles.size() ? kProfiles[index] : kProfiles[static_cast<std::size_t>(RxProfile::Balanced)];
}

void apply_rx_profile(RxProfile profile, ModemConfig& config) {
  const Ax25RxAcquisition a = ax25_rx_acquisition(profile);
  config.dcd_open_margin_db = a.dcd_open_margin_db;
  config.dcd_open_threshold = a.dcd_tone_fraction_open;
  config.dcd_close_threshold = a.dcd_tone_fraction_close;
  config.dcd_attack_ms = a.dcd_attack_ms;
  config.dcd_hang_ms = a.dcd_hang_ms;
}

}  // namespace tandrel
