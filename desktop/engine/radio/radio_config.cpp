/*
 * Builds the text key that identifies a sound device, recovers the device name from such a key,
 * and words the two operator messages that quote that name. Both messages go through
 * audioDeviceNameOfKey, so the format written by audioDeviceKey and the parsing must change
 * together.
 */
#include "desktop/engine/radio/radio_config.h"

#include <QCoreApplication>

namespace tandrel::desktop {

QString audioDeviceKey(const platform::AudioDeviceInfo& device) {
  // Both values go into one arg call, so a "%2" inside a device name is not taken for a
  // placeholder.
  return QStringLiteral("%1 (%2)").arg(QString::fromStdString(device.name), QString::fromStdString(device.host_api));
}

QString audioDeviceNameOfKey(const QString& key) {
  // Searching from the end keeps parentheses that belong to the name: "Mic (USB) (ALSA)" gives
  // "Mic (USB)".
  const qsizetype at = key.lastIndexOf(QStringLiteral(" ("));
  if (at > 0 && key.endsWith(QLatin1Char(')'))) return key.left(at);
  return key;
}

QString audioDeviceAmbiguousText(bool input, const QString& key) {
  const QString name = audioDeviceNameOfKey(key);
  if (input) {
    // Free functions have no tr() of their own, so the context is spelled out; it and the source
    // text together are the lookup key for the translation.
    return QCoreApplication::translate("tandrel::desktop::RadioPage",
                                       "More than one connected audio input is named '%1', and the radio can't tell "
                                       "which one it was using. Choose the card again on the Radio page and start "
                                       "the radio.")
        .arg(name);
  }
  return QCoreApplication::translate("tandrel::desktop::RadioPage",
                                     "More than one connected audio output is named '%1', and the radio can't tell "
                                     "which one it was using. Choose the card again on the Radio page and start the "
                                     "radio.")
      .arg(name);
}

QString audioDeviceNotConnectedText(bool input, const QString& key) {
  const QString name = audioDeviceNameOfKey(key);
  if (input) {
    return QCoreApplication::translate("tandrel::desktop::RadioPage",
                                       "Audio input '%1' isn't connected. Plug it in or choose another card on the "
                                       "Radio page.")
        .arg(name);
  }
  return QCoreApplication::translate("tandrel::desktop::RadioPage",
                                     "Audio output '%1' isn't connected. Plug it in or choose another card on the "
                                     "Radio page.")
      .arg(name);
}

}  // namespace tandrel::desktop
