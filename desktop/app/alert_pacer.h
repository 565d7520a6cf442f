#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/audio/portaudio_device.h"

namespace tandrel::desktop {

// Spaces out attention-getting notifications: a burst gives one at once and
// at most one more when the quiet interval has passed.
class NotificationPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NotificationPacer(std::chrono::milliseconds spacing) : spacing_(spacing) {}

  // True when a notification may go out now; otherwise one is held back.
  bool admit(Clock::time_point now);
  // Milliseconds until the held-back one may go out (rounded up, 0 when
  // due); empty when none is held.
  std::optional<std::int64_t> pendingIn(Clock::time_point now) const;
  // True when the held-back one goes out now.
  bool firePending(Clock::time_point now);

 private:
  std::chrono::milliseconds spacing_;
  std::optional<Clock::time_point> last_;
  bool pending_ = false;
};

// The sound devices, listed again only when the list is older than its time
// to live, so an alert tone does not enumerate the devices every time.
class CachedAudioDevices {
 public:
  using Lister = std::function<std::vector<platform::AudioDeviceInfo>()>;
  using ClockFn = std::function<std::chrono::steady_clock::time_point()>;

  CachedAudioDevices(Lister lister = &platform::list_audio_devices,
                     ClockFn clock = &std::chrono::steady_clock::now,
                     std::chrono::milliseconds timeToLive = std::chrono::milliseconds(60000));

  const std::vector<platform::AudioDeviceInfo>& devices();
  // The next devices() lists again (a device came or went).
  void markStale() { refreshed_at_.reset(); }

 private:
  Lister lister_;
  ClockFn clock_;
  std::chrono::milliseconds time_to_live_;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at_;
  std::vector<platform::AudioDeviceInfo> devices_;
};

}  // namespace tandrel::desktop
