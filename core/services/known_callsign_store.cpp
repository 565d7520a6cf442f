/*
 * Keeps a table of callsigns under their lower-case form, some added by an operator and others
 * learned from reception, with one mutex around it. Changes raise a revision number, so a reader
 * can tell that an earlier copy is stale. Operator entries are pinned; learned ones can be pinned
 * too, and otherwise expire by age or give way when their number exceeds a cap.
 */
#include "core/services/known_callsign_store.h"

#include <algorithm>
#include <cctype>

namespace tandrel {
namespace {

bool is_learned(const KnownCallsignEntry& entry) { return entry.source != KnownCallsignSource::operator_added; }

}  // namespace

KnownCallsignStore::KnownCallsignStore(std::vector<KnownCallsignEntry> entries, std::size_t learned_cap)
    : learned_cap_(learned_cap) {
  // Invalid callsigns are skipped, and of two spellings with the same lower-case form the later
  // one wins.
  for (auto& entry : entries) {
    entry.callsign = normalize(entry.callsign);
    if (!transport::fsq_legacy::is_valid_callsign(entry.callsign)) continue;
    if (!is_learned(entry)) entry.pinned = true;
    std::string key = entry.callsign;
    entries_.insert_or_assign(std::move(key), std::move(entry));
  }
  std::lock_guard lock(mutex_);
  enforce_learned_cap();
  // Evictions during loading also raise the number, so it is set back and counting starts at 0.
  revision_ = 0;
}

std::string KnownCallsignStore::normalize(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required, as std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool KnownCallsignStore::contains(std::string_view callsign) const {
  const std::string key = normalize(callsign);
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

std::optional<KnownCallsignEntry> KnownCallsignStore::lookup(std::string_view callsign) const {
  const std::string key = normalize(callsign);
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<KnownCallsignEntry> KnownCallsignStore::entries() const {
  std::vector<KnownCallsignEntry> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(entry);
  }
  // Sorts a private copy after the lock is released, so other threads do not wait for it.
  std::sort(out.begin(), out.end(), [](const KnownCallsignEntry& a, const KnownCallsignEntry& b) {
    if (a.source != b.source) return a.source < b.source;
    return a.callsign < b.callsign;
  });
  return out;
}

bool KnownCallsignStore::set_pinned(std::string_view callsign, bool pinned) {
  const std::string key = normalize(callsign);
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  // Operator entries cannot be unpinned here. False also covers a flag that already has the value,
  // so the revision rises only on a real change.
  if (it == entries_.end() || !is_learned(it->second) || it->second.pinned == pinned) return false;
  it->second.pinned = pinned;
  ++revision_;
  return true;
}

bool KnownCallsignStore::add_configured(std::string callsign) {
  std::string key = normalize(callsign);
  if (!transport::fsq_legacy::is_valid_callsign(key)) return false;
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(key);
  KnownCallsignEntry& entry = it->second;
  if (!inserted && !is_learned(entry) && entry.pinned) return false;
  // A learned entry is taken over in place and keeps its reception count and times.
  entry.callsign = std::move(key);
  entry.source = KnownCallsignSource::operator_added;
  entry.pinned = true;
  ++revision_;
  return true;
}

bool KnownCallsignStore::remove(std::string_view callsign) {
  const std::string key = normalize(callsign);
  std::lock_guard lock(mutex_);
  if (entries_.erase(key) == 0) return false;
  ++revision_;
  return true;
}

std::size_t KnownCallsignStore::purge_expired(std::int64_t now_ms, std::int64_t max_age_days) {
  const std::int64_t limit_ms = max_age_days * 86'400'000;
  std::lock_guard lock(mutex_);
  const std::size_t removed = std::erase_if(entries_, [&](const auto& item) {
    const KnownCallsignEntry& e = item.second;
    // An entry with last_seen_ms of 0 does not expire. For 30 days the limit is 2592000000 ms, and
    // an age of exactly that stays.
    return is_learned(e) && !e.pinned && e.last_seen_ms > 0 && now_ms - e.last_seen_ms > limit_ms;
  });
  if (removed > 0) ++revision_;
  return removed;
}

bool KnownCallsignStore::learn_validated(std::string callsign, KnownCallsignSource source, std::int64_t now_ms) {
  std::string key = normalize(callsign);
  if (source == KnownCallsignSource::operator_added || !transport::fsq_legacy::is_valid_callsign(key)) return false;
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(key);
  KnownCallsignEntry& entry = it->second;
  if (inserted) {
    entry.callsign = std::move(key);
    entry.source = source;
  } else if (entry.source == KnownCallsignSource::learned && source == KnownCallsignSource::learned_verified) {
    // The source only moves up to verified; an operator entry keeps its source, though the
    // reception still counts.
    entry.source = KnownCallsignSource::learned_verified;
  }
  ++entry.successful_receptions;
  if (entry.first_seen_ms == 0) entry.first_seen_ms = now_ms;
  entry.last_seen_ms = now_ms;
  ++revision_;
  // Comes last, since eviction may erase the very element that entry refers to.
  enforce_learned_cap();
  return true;
}

std::uint64_t KnownCallsignStore::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

// The caller must hold mutex_. Pinned learned entries count toward the cap but are not evicted, so
// the table can stay above it. With a cap of 2 and unpinned entries last seen at 10, 20 and 30,
// the one at 10 goes.
void KnownCallsignStore::enforce_learned_cap() {
  for (;;) {
    std::size_t learned = 0;
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!is_learned(it->second)) continue;
      ++learned;
      if (!it->second.pinned && (victim == entries_.end() || it->second.last_seen_ms < victim->second.last_seen_ms))
        victim = it;
    }
    if (learned <= learned_cap_ || victim == entries_.end()) return;
    entries_.erase(victim);
    ++revision_;
  }
}

KnownCallsignLookup make_known_callsign_lookup(std::weak_ptr<const KnownCallsignStore> store) {
  return [store = std::move(store)](std::string_view callsign) -> std::optional<KnownCallsignMatch> {
    // Keeps the store alive for this one lookup; the weak pointer does not, and once the store is
    // gone the answer is no match.
    const auto live = store.lock();
    if (!live) return std::nullopt;
    const auto entry = live->lookup(callsign);
    if (!entry) return std::nullopt;
    return KnownCallsignMatch{entry->source, entry->pinned};
  };
}

}  // namespace tandrel
