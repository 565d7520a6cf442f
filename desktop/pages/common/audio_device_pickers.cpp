/*
 * Fills the input and output device combos and puts the saved choice back. Each entry carries a
 * device index and, for real devices, a key; the key decides when there is one, because an index
 * can come to mean another device. A refill remembers both selections, rebuilds the lists and
 * hands each selection to selectAudioDeviceIn, which adds an entry if the choice is not listed.
 */
#include "desktop/pages/common/audio_device_pickers.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QSignalBlocker>

#include "desktop/engine/radio/radio_config.h"

namespace tandrel::desktop {

namespace {

// These are free functions, so the translation context is named by hand; texts are looked up under
// RadioPage.
QString tr(const char* text) { return QCoreApplication::translate("tandrel::desktop::RadioPage", text); }

// A device with channels both ways serves both directions and is listed in both combos.
bool serves(const platform::AudioDeviceInfo& device, bool input) {
  return (input ? device.max_input_channels : device.max_output_channels) > 0;
}

QString deviceText(const platform::AudioDeviceInfo& device) {
  return QStringLiteral("[%1] %2 (%3)")
      .arg(device.index)
      .arg(QString::fromStdString(device.name), QString::fromStdString(device.host_api));
}

void addDevice(QComboBox* combo, const platform::AudioDeviceInfo& device) {
  combo->addItem(deviceText(device), device.index);
  combo->setItemData(combo->count() - 1, audioDeviceKey(device), kAudioKeyRole);
}

bool offered(const platform::AudioDeviceInfo& device) {
  const QString api = QString::fromStdString(device.host_api);
  if (api.isEmpty()) return false;
  return api.contains(QLatin1String("DirectSound")) ||
         (audioPickersOfferWasapi() && api.contains(QLatin1String("WASAPI")));
}

}  // namespace

// Returns a reference to one static flag shared by the whole process, so callers set it by
// assignment. A change shows at the next fill.
bool& audioPickersOfferWasapi() {
  static bool offer = false;
  return offer;
}

// The result points into the caller's vector and is valid only as long as that vector is
// unchanged.
const platform::AudioDeviceInfo* audioDeviceAt(const std::vector<platform::AudioDeviceInfo>& devices, int index,
                                               bool input) {
  for (const auto& device : devices) {
    if (device.index == index && serves(device, input)) return &device;
  }
  return nullptr;
}

void fillAudioDevicePickers(QComboBox* input, QComboBox* output, const std::vector<platform::AudioDeviceInfo>& devices) {
  struct Remembered {
    // Needed because a combo with no selection gives 0 from toInt, which could also be a real
    // index.
    bool valid;
    int data;
    QString key;
  };
  const auto remember = [](QComboBox* combo) {
    const int at = combo->currentIndex();
    return Remembered{at >= 0, combo->itemData(at).toInt(), combo->itemData(at, kAudioKeyRole).toString()};
  };
  // Both selections must be read before the combos are cleared.
  const Remembered in = remember(input);
  const Remembered out = remember(output);
  // Listeners hear nothing of the clearing and reselecting until the function returns.
  const QSignalBlocker blockIn(input);
  const QSignalBlocker blockOut(output);
  input->clear();
  output->clear();
  input->addItem(tr("System default input"), kAudioSystemDefault);
  output->addItem(tr("System default output"), kAudioSystemDefault);
  output->addItem(tr("No output (receive only)"), kAudioNoOutput);
  bool anyOffered = false;
  // If no device passes the filter, all are listed rather than leaving the user only the fixed
  // entries.
  for (const auto& device : devices) anyOffered = anyOffered || offered(device);
  for (const auto& device : devices) {
    if (anyOffered && !offered(device)) continue;
    if (serves(device, true)) addDevice(input, device);
    if (serves(device, false)) addDevice(output, device);
  }
  if (in.valid) selectAudioDeviceIn(input, devices, in.data, in.key, true);
  if (out.valid) selectAudioDeviceIn(output, devices, out.data, out.key, false);
}

void selectAudioDeviceIn(QComboBox* combo, const std::vector<platform::AudioDeviceInfo>& devices, int savedIndex,
                         const QString& savedKey, bool input) {
  // Drops earlier "not connected" entries, from the end so that removal does not shift rows still
  // to be visited.
  for (int i = combo->count() - 1; i >= 0; --i) {
    if (combo->itemData(i).toInt() == kAudioNotConnected) combo->removeItem(i);
  }
  int index = savedIndex;
  bool notConnected = false;
  // Other negative values are fixed choices and skip the device lookup.
  if (savedIndex >= 0 || savedIndex == kAudioNotConnected) {
    if (devices.empty()) {
      if (savedKey.isEmpty()) {
        index = kAudioSystemDefault;
      } else {
        notConnected = true;
      }
    } else {
      const platform::AudioDeviceInfo* byKey = nullptr;
      bool indexServes = false;
      for (const auto& device : devices) {
        if (!serves(device, input)) continue;
        if (device.index == savedIndex) indexServes = true;
        // The key beats the index: saved as 3 with a key now found at 5, the device at 5 is
        // chosen, whatever sits at 3.
        if (!savedKey.isEmpty() && audioDeviceKey(device) == savedKey) {
          byKey = &device;
          break;
        }
      }
      if (!savedKey.isEmpty()) {
        if (byKey) {
          index = byKey->index;
        } else {
          notConnected = true;
        }
      } else {
        // Without a key, the index is kept only while a device with that number still serves this
        // direction.
        index = indexServes ? savedIndex : kAudioSystemDefault;
      }
      // A saved device that the filter left out is added, so the choice can still be shown.
      if (!notConnected && index >= 0 && combo->findData(index) < 0) {
        if (const auto* device = audioDeviceAt(devices, index, input)) addDevice(combo, *device);
      }
    }
  }
  if (notConnected) {
    combo->addItem(tr("%1 — not connected").arg(savedKey), kAudioNotConnected);
    // Keeping the key on this entry lets a later refill find the device again once it is back.
    combo->setItemData(combo->count() - 1, savedKey, kAudioKeyRole);
    index = kAudioNotConnected;
  }
  for (int i = 0; i < combo->count(); ++i) {
    if (combo->itemData(i).toInt() == index) combo->setCurrentIndex(i);
  }
}

}  // namespace tandrel::desktop
