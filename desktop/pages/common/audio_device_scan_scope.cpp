/*
 * Keeps one device enumeration for a nest of scopes: each scope remembers the one open before it
 * and the outermost, whose list is filled on the first devices() call.
 */
#include "desktop/pages/common/audio_device_scan_scope.h"

namespace tandrel::desktop {

namespace {

AudioDeviceScanScope::Lister g_audio_scan_lister = &platform::list_audio_devices;

}  // namespace

thread_local AudioDeviceScanScope* AudioDeviceScanScope::current_ = nullptr;

// Scopes must close in reverse order, on the thread that opened them, since the destructor just
// restores previous_.
AudioDeviceScanScope::AudioDeviceScanScope() : previous_(current_), owner_(current_ ? current_->owner_ : this) {
  current_ = this;
}

AudioDeviceScanScope::~AudioDeviceScanScope() { current_ = previous_; }

std::vector<platform::AudioDeviceInfo> AudioDeviceScanScope::devices() {
  if (!current_) return g_audio_scan_lister();
  AudioDeviceScanScope* owner = current_->owner_;
  if (!owner->listed_) {
    owner->list_ = g_audio_scan_lister();
    owner->listed_ = true;
  }
  return owner->list_;
}

void AudioDeviceScanScope::setListerForTest(Lister lister) {
  g_audio_scan_lister = lister ? lister : &platform::list_audio_devices;
}

}  // namespace tandrel::desktop
