#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "core/audio/portaudio_device.h"
#include "desktop/app/echo_settings.h"
#include "desktop/app/relay_settings.h"
#include "desktop/pages/airtime_settings.h"

class QSettings;

namespace tandrel::desktop {

// Where alert sounds play and which cards the modem uses: the alert device
// ("station/alert_device", re-found by "station/alert_device_name"; -1 the
// default output, -2 none) and the modem's input and output.
struct AlertRouting {
  int alertDevice = -1;
  int inputDevice = -1;
  int outputDevice = -1;
};
AlertRouting alertRoutingIn(const QSettings& settings, const std::vector<platform::AudioDeviceInfo>& devices);

// Every setting of the station; a placeholder until the settings page is
// built. It holds no engine: it reports through its signals, and the window
// gives it the providers below.
class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPage(QWidget* parent = nullptr);

  // Called by the page only when set.
  std::function<QString()> restartCostWarning;
  std::function<std::optional<int>()> libraryOfferedCount;
  std::function<RelayStatusInput()> relayStatusInput;
  std::function<void()> flushKnownCallsigns;

  // Unsaved changes.
  bool isDirty() const { return dirty_; }

 public Q_SLOTS:
  // Validates and writes the staged settings; stays dirty when it refused.
  void save();
  void discard();
  void refreshSharingSummary();
  void refreshRelayStatus();
  void radioStyleRowWritten(const QString& row);
  void subscribeGroup(const QString& group);
  void showRelayCard();
  void applyTechnologyVisibility();

 Q_SIGNALS:
  void applyRequested();
  void radioStyleRowsSaved();
  void presenceStatusSaved();
  void relayPolicyChanged(tandrel::desktop::RelaySettings relay, bool allowRelay);
  void echoPolicyChanged(tandrel::desktop::EchoSettings echo);
  void airtimePolicyChanged(tandrel::desktop::AirtimeSettings airtime);
  void groupsChanged(QString groups);
  void manageSharedFilesRequested();

 private:
  bool dirty_ = false;
};

}  // namespace tandrel::desktop
