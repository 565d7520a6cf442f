#pragma once

#include "core/fsq/fsq_legacy.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandrel {

using transport::KnownCallsignLookup;
using transport::KnownCallsignMatch;
using transport::KnownCallsignSource;

struct KnownCallsignEntry {
  std::string callsign;  // lower case; equal to the entry's key
  KnownCallsignSource source = KnownCallsignSource::operator_added;
  std::uint64_t successful_receptions = 0;
  std::int64_t first_seen_ms = 0;  // wall clock, ms since the Unix epoch; 0 when never
  std::int64_t last_seen_ms = 0;
  bool pinned = false;  // exempt from expiry and from the learned cap

  friend bool operator==(const KnownCallsignEntry&, const KnownCallsignEntry&) = default;
};

// Callsigns trusted when a damaged FSQ header is judged: added by the operator or learned from
// frames heard on the air.
//
// The store guards itself with an internal mutex. The FSQ engine learns into it from its service
// turn while the frame parser asks it through the lookup below and the settings page edits it, and
// the callers cannot be relied on to share one thread or one outer lock. Every member takes the
// lock for exactly its own work and calls nothing outside the store while holding it.
class KnownCallsignStore {
 public:
  KnownCallsignStore(std::vector<KnownCallsignEntry> entries, std::size_t learned_cap);

  static std::string normalize(std::string_view text);

  bool contains(std::string_view callsign) const;
  std::optional<KnownCallsignEntry> lookup(std::string_view callsign) const;
  // Sorted by source, then callsign.
  std::vector<KnownCallsignEntry> entries() const;
  bool set_pinned(std::string_view callsign, bool pinned);
  bool add_configured(std::string callsign);
  bool remove(std::string_view callsign);
  std::size_t purge_expired(std::int64_t now_ms, std::int64_t max_age_days);
  bool learn_validated(std::string callsign, KnownCallsignSource source, std::int64_t now_ms);
  std::uint64_t revision() const;

 private:
  void enforce_learned_cap();  // caller holds mutex_

  mutable std::mutex mutex_;
  std::unordered_map<std::string, KnownCallsignEntry> entries_;
  std::size_t learned_cap_;
  std::uint64_t revision_ = 0;
};

// The lookup for the FSQ parser: holds the store weakly and finds nothing once it is gone.
KnownCallsignLookup make_known_callsign_lookup(std::weak_ptr<const KnownCallsignStore> store);

}  // namespace tandrel
