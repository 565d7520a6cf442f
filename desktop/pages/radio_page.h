#pragma once

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <vector>

#include "core/audio/portaudio_device.h"
#include "core/runtimes/radio_technology.h"
#include "desktop/engine/radio_config.h"

class QSettings;

namespace tandrel::desktop {

class EngineController;

// The radio configuration the profile's saved settings describe, as the
// radio page fills it for a start; `devices` names the sound devices the
// saved indices refer to.
RadioConfig radioConfigFromSettings(const QSettings& settings, const std::vector<platform::AudioDeviceInfo>& devices);

// The radio page (waveform, sound card, keying, rig); until its full form is
// built it starts and stops the radio from the saved settings.
class RadioPage : public QWidget {
  Q_OBJECT
 public:
  enum Tab { SetupTab = 0 };

  explicit RadioPage(EngineController* engine, QWidget* parent = nullptr);

  QString waveformStatusText(RadioTechnology technology) const;
  // Running: restarts; stopped with a restart pending: starts. The refusal
  // text when a restart is still pending afterwards, else empty.
  QString applyPendingRestart();
  QVariantMap startTimeSettings() const;
  bool restartPending() const { return restart_pending_; }

 public Q_SLOTS:
  void startStop();
  void reloadStyleRows();
  void restartIfRunning();
  void updateRelayStatus();
  void refreshStationIdentity();
  void requestTechnologySwitch(tandrel::desktop::RadioTechnology technology);
  void showTab(int tab);
  void updateForFsqMode();
  void reloadHx48Selectors();
  void reloadForProfile();

 Q_SIGNALS:
  void technologyChanged();
  void editStationIdentityRequested();
  void relaySettingsRequested();
  void restartPendingChanged(bool pending);
  void styleRowWritten(QString row);

 private:
  RadioConfig savedConfig() const;

  EngineController* engine_;
  bool restart_pending_ = false;
};

}  // namespace tandrel::desktop
