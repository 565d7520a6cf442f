#pragma once

// Receive audio as the meters and the no-audio warnings show it.

#include <QString>

#include <vector>

class QProgressBar;

namespace tandrel::desktop {

// Whether captured audio arrives from the sound card.
enum class RxAudioArrival : int {
  NotRunning = 0,  // no radio runtime or no sound-card stream
  Starting = 1,    // within the first 4 s after the judgement was armed
  Arriving = 2,    // captured frames came within the last 3 s
  NoAudio = 3,     // nothing captured for 3 s or more after the grace
};

// RMS level of a block in dBFS (full scale 1.0), never below -120.
double rx_level_dbfs_of(const std::vector<float>& samples);
// The level (or "no audio" at the bar's minimum) on a meter; null is ignored.
void show_rx_level(QProgressBar* bar, RxAudioArrival arrival, double dbfs);
QString rx_no_audio_meter_text();
// The no-audio warning on one line, and over four lines for a narrow panel.
QString rx_no_audio_sentence(const QString& device);
QString rx_no_audio_status_lines(const QString& device);

}  // namespace tandrel::desktop
