/*
 * Limits how often alerts go out and sound devices are listed, by comparing the present time with
 * that of the last run.
 */
#include "desktop/app/alert_pacer.h"

#include <utility>

namespace tandrel::desktop {

bool NotificationPacer::admit(Clock::time_point now) {
  // Refusals share one flag: at 1000 ms spacing, alerts at 0, 200 and 700 ms send the first and
  // leave one due at 1000.
  if (last_ && now - *last_ < spacing_) {
    pending_ = true;
    return false;
  }
  last_ = now;
  pending_ = false;
  return true;
}

std::optional<std::int64_t> NotificationPacer::pendingIn(Clock::time_point now) const {
  if (!pending_ || !last_) return std::nullopt;
  const Clock::time_point due = *last_ + spacing_;
  if (now >= due) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
}

bool NotificationPacer::firePending(Clock::time_point now) {
  if (!pending_ || !last_ || now - *last_ < spacing_) return false;
  pending_ = false;
  last_ = now;
  return true;
}

CachedAudioDevices::CachedAudioDevices(Lister lister, ClockFn clock, std::chrono::milliseconds timeToLive)
    : lister_(std::move(lister)), clock_(std::move(clock)), time_to_live_(timeToLive) {}

const std::vector<platform::AudioDeviceInfo>& CachedAudioDevices::devices() {
  const auto now = clock_();
  if (refreshed_at_ && now - *refreshed_at_ < time_to_live_) return devices_;
  devices_ = lister_();
  // Stamped only after the lister returns, so if it throws, the next call lists again.
  refreshed_at_ = now;
  return devices_;
}

}  // namespace tandrel::desktop
