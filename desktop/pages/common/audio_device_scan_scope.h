#pragma once

#include <vector>

#include "core/audio/portaudio_device.h"

namespace tandrel::desktop {

// While one is open on a thread, every sound-device listing made through
// `devices` on that thread shares one enumeration (the outermost scope's).
class AudioDeviceScanScope {
 public:
  AudioDeviceScanScope();
  ~AudioDeviceScanScope();
  AudioDeviceScanScope(const AudioDeviceScanScope&) = delete;
  AudioDeviceScanScope& operator=(const AudioDeviceScanScope&) = delete;

  // The shared list within an open scope; a fresh listing without one.
  static std::vector<platform::AudioDeviceInfo> devices();
  // Test seam: what lists the devices (the sound library by default).
  using Lister = std::vector<platform::AudioDeviceInfo> (*)();
  static void setListerForTest(Lister lister);

 private:
  static thread_local AudioDeviceScanScope* current_;
  AudioDeviceScanScope* previous_;
  AudioDeviceScanScope* owner_;
  bool listed_ = false;
  std::vector<platform::AudioDeviceInfo> list_;
};

}  // namespace tandrel::desktop
