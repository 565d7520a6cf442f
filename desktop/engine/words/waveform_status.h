#pragma once

#include <QString>

namespace tandrel::desktop {

// What one waveform is doing now, in a sentence for the operator.
struct WaveformStatus {
  bool running = false;
  bool selected = false;
  bool answering = false;  // it may send automatic traffic now
  QString text;
  friend bool operator==(const WaveformStatus&, const WaveformStatus&) = default;
};

}  // namespace tandrel::desktop
