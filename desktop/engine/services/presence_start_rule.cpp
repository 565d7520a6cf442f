#include "desktop/engine/services/presence_start_rule.h"

namespace tandrel::desktop {

int presence_start_action(const PresenceStartFacts& facts) {
  // Only the program's first start may announce presence; later starts only
  // tell others what changed in the records.
  if (!facts.firstStart) return AnnounceCapabilityChanges;
  if (facts.intervalMinutes < 1) return Nothing;
  if (!facts.lastSent || *facts.lastSent > facts.now) return AnnouncePresence;
  if (facts.now - *facts.lastSent >= std::chrono::minutes(facts.intervalMinutes)) return AnnouncePresence;
  return Nothing;
}

}  // namespace tandrel::desktop
