#pragma once

// Whether a radio start announces presence, only the changes of this
// station's capability records, or nothing.

#include <chrono>
#include <optional>

namespace tandrel::desktop {

using PresenceWallTime = std::chrono::system_clock::time_point;

struct PresenceStartFacts {
  bool firstStart = false;
  int intervalMinutes = 0;  // 0 when presence is off
  std::optional<PresenceWallTime> lastSent;
  PresenceWallTime now{};
};

enum PresenceStartAction : int { Nothing = 0, AnnouncePresence = 1, AnnounceCapabilityChanges = 2 };

int presence_start_action(const PresenceStartFacts& facts);

}  // namespace tandrel::desktop
