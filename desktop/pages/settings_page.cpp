/*
 * Looks up the saved alert, input and output devices in the current device list, and builds a
 * settings page that shows placeholder text. alertRoutingIn runs one lookup three times, asking
 * for input channels only for the modem's input. Each lookup trusts the saved index first and
 * falls back to the saved name.
 */
#include "desktop/pages/settings_page.h"

#include <QSettings>

#include "desktop/engine/radio_config.h"
#include "desktop/pages/page_placeholder.h"

namespace tandrel::desktop {

namespace {

// A saved index, or the device of the saved name when the indices moved.
int settingsPageDevice(const QSettings& settings, const char* indexKey, const char* nameKey, int fallback,
                       const std::vector<platform::AudioDeviceInfo>& devices, bool input) {
  const int index = settings.value(QLatin1String(indexKey), fallback).toInt();
  const QString name = settings.value(QLatin1String(nameKey)).toString();
  // A negative index names no card, so it goes back as it is: -1 and -2 keep their meanings.
  // Without a saved name there is nothing to check the index against.
  if (index < 0 || name.isEmpty()) return index;
  for (const auto& device : devices) {
    const bool usable = (input ? device.max_input_channels : device.max_output_channels) > 0;
    // Index and name must both match, since the same number may now belong to another card.
    if (usable && device.index == index && QString::fromStdString(device.name) == name) return index;
  }
  for (const auto& device : devices) {
    const bool usable = (input ? device.max_input_channels : device.max_output_channels) > 0;
    // Example: "USB Codec" saved at 3 and now listed at 5 gives 5. The first usable match wins,
    // and the saved text may be the plain name or the device key.
    if (usable && (QString::fromStdString(device.name) == name || audioDeviceKey(device) == name)) return device.index;
  }
  // No match returns the saved index, so a result of 0 or more does not prove that the device is
  // present.
  return index;
}

}  // namespace

AlertRouting alertRoutingIn(const QSettings& settings, const std::vector<platform::AudioDeviceInfo>& devices) {
  AlertRouting routing;
  routing.alertDevice =
      settingsPageDevice(settings, "station/alert_device", "station/alert_device_name", -1, devices, false);
  routing.inputDevice = settingsPageDevice(settings, "radio/input", "radio/input_name", -1, devices, true);
  routing.outputDevice = settingsPageDevice(settings, "radio/output", "radio/output_name", -1, devices, false);
  return routing;
}

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settingsPage"));
  fillPlaceholderPage(this, tr("Settings"),
                      tr("Every setting of the station comes here: identity, alerts, relaying, mail, files, "
                         "sharing, theme and text size."));
}

void SettingsPage::save() { dirty_ = false; }
void SettingsPage::discard() { dirty_ = false; }
void SettingsPage::refreshSharingSummary() {}
void SettingsPage::refreshRelayStatus() {}
void SettingsPage::radioStyleRowWritten(const QString&) {}
void SettingsPage::subscribeGroup(const QString&) {}
void SettingsPage::showRelayCard() {}
void SettingsPage::applyTechnologyVisibility() {}

}  // namespace tandrel::desktop
