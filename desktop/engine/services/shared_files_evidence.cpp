/*
 * Turns signs that a station shares files into one bounded record per station. Tokens, presence
 * flags and listings reach the note_ methods, which find or make the record through slot(), while
 * an explicit no erases it. Expiry is judged only against the caller's `now`: a stale record stays
 * in the map until replaced, evicted or forgotten, though record() already answers as if nothing
 * were known.
 */
#include "desktop/engine/services/shared_files_evidence.h"

#include <algorithm>

#include "core/services/capability_token.h"

namespace tandrel::desktop {

// Folds ASCII case and drops blanks, so "N0 Call" and "n0call" share a record; an SSID stays part
// of the key.
std::string SharedFilesRegistry::key(std::string_view callsign) {
  std::string out;
  for (const char c : callsign) {
    if (c == ' ' || c == '\t') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Null only for an empty key. A new record starts in state 0, so the caller must fill it.
SharedFilesRecord* SharedFilesRegistry::slot(const std::string& k, Time now) {
  if (k.empty()) return nullptr;
  if (const auto it = records.find(k); it != records.end()) return &it->second;
  if (records.size() >= kMaxStations) {
    // The first expired record in key order goes; only when none has expired does the longest
    // unseen one.
    auto victim = std::find_if(records.begin(), records.end(),
                               [now](const auto& r) { return r.second.expiresAt && now >= *r.second.expiresAt; });
    if (victim == records.end()) {
      victim = std::min_element(records.begin(), records.end(),
                                [](const auto& a, const auto& b) { return a.second.seenAt < b.second.seenAt; });
    }
    records.erase(victim);
  }
  return &records[k];
}

void SharedFilesRegistry::note_advertised(std::string_view callsign, Time now, std::optional<std::int64_t> lifetimeS) {
  SharedFilesRecord* r = slot(key(callsign), now);
  if (!r) return;
  // A listing still in force outranks an advertisement, which neither downgrades it nor extends
  // its time.
  if (r->state == 2 && !(r->expiresAt && now >= *r->expiresAt)) return;
  r->state = 1;
  r->seenAt = now;
  // An expired listing's old time would otherwise keep the renewed record expired when no lifetime
  // is given.
  r->expiresAt.reset();
  if (lifetimeS) r->expiresAt = now + std::chrono::seconds(*lifetimeS);
}

void SharedFilesRegistry::note_listing(std::string_view callsign, Time now) {
  SharedFilesRecord* r = slot(key(callsign), now);
  if (!r) return;
  *r = {2, now, now + std::chrono::seconds(86400)};
}

void SharedFilesRegistry::note_listing_invalid(std::string_view callsign, Time now,
                                               std::optional<std::int64_t> lifetimeS) {
  // Unlike note_advertised, this replaces even a listing still in force.
  SharedFilesRecord* r = slot(key(callsign), now);
  if (!r) return;
  *r = {1, now, std::nullopt};
  if (lifetimeS) r->expiresAt = now + std::chrono::seconds(*lifetimeS);
}

void SharedFilesRegistry::forget(std::string_view callsign) { records.erase(key(callsign)); }

SharedFilesRecord SharedFilesRegistry::record(std::string_view callsign, Time now) const {
  const auto it = records.find(key(callsign));
  if (it == records.end() || (it->second.expiresAt && now >= *it->second.expiresAt)) return {};
  return it->second;
}

void note_fsq_capability_token(SharedFilesRegistry& registry, std::string_view payload,
                               SharedFilesRegistry::Time now) {
  const auto seen = parse_capability_observed_payload(payload);
  // A payload silent about shared files leaves the record alone.
  if (!seen || !seen->shared_files) return;
  if (*seen->shared_files) {
    registry.note_advertised(seen->software, now, std::nullopt);
  } else {
    registry.note_not_advertised(seen->software);
  }
}

void note_hx48_presence_flags(SharedFilesRegistry& registry, std::string_view callsign, std::uint8_t flags,
                              SharedFilesRegistry::Time now) {
  if (callsign.empty()) return;
  if (hx48_presence_serves_shared_folder(flags)) {
    registry.note_advertised(callsign, now, 5400);
  } else {
    registry.note_not_advertised(callsign);
  }
}

int shared_folder_refusal_target(std::optional<std::chrono::steady_clock::time_point> listing,
                                 std::optional<std::chrono::steady_clock::time_point> fetch) {
  if (!listing && !fetch) return 0;
  if (!fetch) return 1;
  if (!listing) return 2;
  // Equal times count as the fetch.
  return *listing <= *fetch ? 2 : 1;
}

bool shared_folder_answer_invalidates_listing(const SharedFolderAnswerSource& source, bool fetch, std::uint8_t status) {
  if (status == 13) return true;
  // For this source, status 12 counts only against a fetch.
  if (source.bearer == 2 && !source.fullStatus) return fetch && status == 12;
  return false;
}

}  // namespace tandrel::desktop
