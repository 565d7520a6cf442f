#pragma once

// The sound-card pickers of the radio page and the first-run wizard: which
// devices are offered, how a saved choice is found again by its key, and
// the sentence for a saved device that is not connected.

#include <QString>

#include <vector>

#include "core/audio/portaudio_device.h"
#include "desktop/engine/radio/radio_config.h"  // audioDeviceNotConnectedText, audioDeviceKey

class QComboBox;

namespace tandrel::desktop {

// Item data of a picker entry that is not a device.
inline constexpr int kAudioSystemDefault = -1;
inline constexpr int kAudioNoOutput = -2;
inline constexpr int kAudioNotConnected = -3;
// The item role holding a device entry's key.
inline constexpr int kAudioKeyRole = Qt::UserRole + 1;

// Process-wide: whether WASAPI entries are offered beside DirectSound ones.
bool& audioPickersOfferWasapi();
void fillAudioDevicePickers(QComboBox* input, QComboBox* output, const std::vector<platform::AudioDeviceInfo>& devices);
void selectAudioDeviceIn(QComboBox* combo, const std::vector<platform::AudioDeviceInfo>& devices, int savedIndex,
                         const QString& savedKey, bool input);
// The first listed device with that index and channels in that direction.
const platform::AudioDeviceInfo* audioDeviceAt(const std::vector<platform::AudioDeviceInfo>& devices, int index,
                                               bool input);

}  // namespace tandrel::desktop
