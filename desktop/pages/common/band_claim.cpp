/*
 * Stores the claim as two booleans, so NotStated is both false, and decides when the listening
 * note shows.
 */
#include "desktop/pages/common/band_claim.h"

#include <QSettings>

namespace tandrel::desktop {

BandClaim loadBandClaim(const QSettings& settings) {
  if (settings.value(QStringLiteral("multi_receive/radio_on_hf"), false).toBool()) return BandClaim::HfBand;
  if (settings.value(QStringLiteral("multi_receive/fsq_radio_on_fm"), false).toBool()) return BandClaim::FmChannel;
  return BandClaim::NotStated;
}

void saveBandClaim(QSettings& settings, BandClaim claim) {
  // Both keys are written on each save: going from HfBand to FmChannel must clear the old true,
  // which would otherwise win on load.
  settings.setValue(QStringLiteral("multi_receive/fsq_radio_on_fm"), claim == BandClaim::FmChannel);
  settings.setValue(QStringLiteral("multi_receive/radio_on_hf"), claim == BandClaim::HfBand);
}

bool band_note_applies(bool fsqSelected, BandClaim claim, bool rigFrequencyKnown, bool answeringOn, bool dismissed) {
  return fsqSelected && claim == BandClaim::NotStated && answeringOn && !dismissed && !rigFrequencyKnown;
}

}  // namespace tandrel::desktop
