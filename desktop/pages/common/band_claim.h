#pragma once

// Where the operator says the radio is tuned when rig control cannot tell.
// Stored as two booleans, never as the number.

class QSettings;

namespace tandrel::desktop {

enum class BandClaim : int {
  NotStated = 0,
  FmChannel = 1,  // multi_receive/fsq_radio_on_fm
  HfBand = 2,     // multi_receive/radio_on_hf
};

// HF wins when both keys are stored true.
BandClaim loadBandClaim(const QSettings& settings);
void saveBandClaim(QSettings& settings, BandClaim claim);
// The note that the other waveforms only listen: FSQ selected, nothing
// claimed, answering on, not dismissed and no rig reading to decide.
bool band_note_applies(bool fsqSelected, BandClaim claim, bool rigFrequencyKnown, bool answeringOn, bool dismissed);

}  // namespace tandrel::desktop
