/*
 * Remembers one transmission per lower-cased station name, the latest one noted, and hands it back
 * when that station asks for a repeat. A look-up answers only if the entry is fresh enough, went
 * over the same path and does not contradict the id asked for. Age is judged by the caller's clock
 * value, so notes and look-ups must use the same steady clock.
 */
#include "core/services/repeat_memory.h"

#include "core/station/group_name.h"

namespace tandrel {

RepeatMemory::RepeatMemory(std::int64_t max_age_seconds, std::size_t capacity)
    : max_age_seconds_(max_age_seconds), capacity_(capacity) {}

bool RepeatMemory::expired(const Transmission& entry, Clock::time_point now) const {
  return now - entry.sent_at > std::chrono::seconds{max_age_seconds_};
}

std::string RepeatMemory::normalized_path(std::string_view path) {
  std::string out = lowered(path);
  // A trailing "-0" names the same path as no suffix: "ab-0" becomes "ab". A bare "-0" is left
  // alone.
  if (out.size() > 2 && out.ends_with("-0")) out.resize(out.size() - 2);
  return out;
}

void RepeatMemory::note_transmitted(std::string_view station, std::string_view text, Clock::time_point now,
                                    std::string_view path, std::uint32_t id, RepeatSource source) {
  if (text.empty()) return;
  std::string key = lowered(station);
  // A broadcast is never repeated from this memory.
  if (key.empty() || key == "allcall" || key == "cqcqcq") return;
  // Only a new station can push out another; a known one overwrites its own entry.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.sent_at < oldest->second.sent_at) oldest = it;
    if (oldest != entries_.end()) entries_.erase(oldest);
  }
  entries_[std::move(key)] = Transmission{std::string(text), now, normalized_path(path), id, source};
}

std::optional<RepeatMatch> RepeatMemory::find(std::string_view station, Clock::time_point now, std::string_view path,
                                              std::uint32_t id, RepeatSource source) const {
  const auto it = entries_.find(lowered(station));
  if (it == entries_.end()) return std::nullopt;
  const Transmission& entry = it->second;
  if (expired(entry, now)) return std::nullopt;
  if (normalized_path(path) != entry.path) return std::nullopt;
  // An id of 0 matches any id, and ids from different sources are not compared.
  if (id != 0 && entry.id != 0 && entry.source == source && entry.id != id) return std::nullopt;
  return RepeatMatch{entry.text, entry.source};
}

void RepeatMemory::prune_expired(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
}

}  // namespace tandrel
