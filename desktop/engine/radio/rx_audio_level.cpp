#include "desktop/engine/radio/rx_audio_level.h"

#include <QCoreApplication>
#include <QProgressBar>

#include <algorithm>
#include <cmath>

namespace tandrel::desktop {

namespace {

constexpr double kRxLevelFloorDbfs = -120.0;

QString rxArrivalText(const char* text) { return QCoreApplication::translate("RxAudioArrival", text); }

// Where the operator looks after the input device on this system.
QString rxSoundSettingsText() {
#ifdef Q_OS_WIN
  return rxArrivalText("Windows sound settings");
#else
  return rxArrivalText("the system sound settings");
#endif
}

// A progress bar showing its value as text paints and flushes itself at once
// on every new value; a meter ticking several times a second would do that
// on its own beside the window's other paints. Its updates are held across
// the set, so the new value is painted with the window's next paint instead:
// the same pixels, without a flush of their own.
void setMeterValue(QProgressBar* bar, int value) {
  if (bar->value() == value) return;
  if (!bar->updatesEnabled()) {
    bar->setValue(value);
    return;
  }
  bar->setUpdatesEnabled(false);
  bar->setValue(value);
  bar->setUpdatesEnabled(true);
}

}  // namespace

double rx_level_dbfs_of(const std::vector<float>& samples) {
  if (samples.empty()) return kRxLevelFloorDbfs;
  double sum = 0.0;
  for (const float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  if (!(rms > 0.0)) return kRxLevelFloorDbfs;
  return std::max(kRxLevelFloorDbfs, 20.0 * std::log10(rms));
}

void show_rx_level(QProgressBar* bar, RxAudioArrival arrival, double dbfs) {
  if (!bar) return;
  const bool noAudio = arrival == RxAudioArrival::NoAudio;
  const QString format = noAudio ? rx_no_audio_meter_text() : QStringLiteral("%v dBFS");
  // Setting an unchanged format would still repaint the bar.
  if (bar->format() != format) bar->setFormat(format);
  if (noAudio || !std::isfinite(dbfs)) {
    setMeterValue(bar, bar->minimum());
    return;
  }
  const double rounded = std::clamp(std::round(dbfs), static_cast<double>(bar->minimum()),
                                    static_cast<double>(bar->maximum()));
  setMeterValue(bar, static_cast<int>(rounded));
}

QString rx_no_audio_meter_text() { return rxArrivalText("no audio"); }

QString rx_no_audio_sentence(const QString& device) {
  return rxArrivalText("No audio arriving from %1 — check the device, its cable, or %2.")
      .arg(device, rxSoundSettingsText());
}

QString rx_no_audio_status_lines(const QString& device) {
  const QString shown = device.size() > 38 ? device.left(37) + QChar(0x2026) : device;
  return rxArrivalText("No audio arriving from\n%1 —\ncheck the device, its cable,\nor %2.")
      .arg(shown, rxSoundSettingsText());
}

}  // namespace tandrel::desktop
