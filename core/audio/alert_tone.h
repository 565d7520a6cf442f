#pragma once

#include <cstdint>
#include <vector>

#include "core/audio/portaudio_device.h"

namespace tandrel::platform {

enum class AlertToneKind : std::uint32_t {
  arrival_chime = 0,
  wake_alarm = 1,
};

// play_alert_tone's answer when no tone was started.
constexpr int kAlertToneNotPlayed = -1;
// play_alert_tone's answer when a tone started on the system default output
// (asked for with device -1); every other started tone answers its device index.
constexpr int kAlertToneOnDefaultDevice = 0x7FFFFFFF;

std::vector<float> render_alert_tone(AlertToneKind kind, std::uint32_t sample_rate);
int alert_tone_urgency(AlertToneKind kind);

// Starts the tone on a detached thread and returns at once: kAlertToneNotPlayed
// when nothing was started (device -2, or a tone of equal or higher urgency is
// sounding), kAlertToneOnDefaultDevice for the default output, else the
// PortAudio index the tone plays on.
int play_alert_tone(AlertToneKind kind, int device, const std::vector<AudioDeviceInfo>& devices);

// The urgency of the tone sounding now, 0 when none.
int alert_tone_sounding_urgency();

// A DirectSound device cannot play on its own: its WASAPI or MME twin is used.
int playable_alert_device(int device, const std::vector<AudioDeviceInfo>& devices);

// 0 no conflict, 1 the alert device is the radio's output, 2 its input.
int alert_device_conflict(int alert_device, int input_device, int output_device,
                          const std::vector<AudioDeviceInfo>& devices);

}  // namespace tandrel::platform
