/*
 * Decides whether a station gets a listing or a file, and keeps the counts those decisions rest
 * on. A granted request raises starts_pending; transfer_started moves it to transfers_active, and
 * transfer_finished takes it away. A granted fetch also leaves a hold that reserves budget until
 * its transfer ends, while one that needs consent is counted in approvals_pending until
 * approve_fetch or approval_denied. Station names are lower-cased before they are compared, so the
 * letter case of a request does not matter. The functions at the end write and read the text
 * forms.
 */
#include "core/services/file_library.h"

#include <algorithm>

namespace tandrel::transport {

namespace {

using LibraryWallTime = std::chrono::system_clock::time_point;

// Folds ASCII letters only and leaves UTF-8 bytes above 0x7F alone, so the result does not depend
// on the locale.
std::string normalized(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

unsigned char lower_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 0x20) : b;
}

// Two entries tie only when their names are byte for byte the same, which makes the numbering
// repeatable. "b.txt" follows "A.txt" because case is ignored at first, and "A.txt" precedes
// "a.txt" because 0x41 is below 0x61 in the final comparison.
bool less_alphabetical(const FileLibraryEntry& a, const FileLibraryEntry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = lower_byte(a.name[i]);
    const unsigned char y = lower_byte(b.name[i]);
    if (x != y) return x < y;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  // Equal apart from case: the plain bytes decide, as unsigned values.
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

std::int64_t nanos_between(LibraryWallTime from, LibraryWallTime to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

bool is_zero(LibraryWallTime t) { return t == LibraryWallTime{}; }

// Removes the smallest key first, whatever its age. The erased element may be the one just added,
// so a reference into the map must not be used after this call.
template <typename Map>
void evict_first_over(Map& map, std::size_t cap) {
  while (map.size() > cap) map.erase(map.begin());
}

void append_hex8(std::string& out, std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xFu]);
}

std::optional<std::uint32_t> parse_hex8(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = (v << 4) | d;
  }
  return v;
}

// Reads one or more digits at `pos` into a u64; false when there is no digit
// or the value does not fit.
bool parse_decimal(std::string_view s, std::size_t& pos, std::uint64_t& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    const auto d = static_cast<std::uint64_t>(s[pos] - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With value at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while a 6 is
    // refused.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
    ++pos;
  }
  return pos > start;
}

bool whole_decimal(std::string_view s, std::uint64_t& value) {
  std::size_t pos = 0;
  return parse_decimal(s, pos, value) && pos == s.size();
}

void skip_blanks(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

// Reads "3 0000ab12 120 my notes.txt" as index 3, fingerprint 0xab12, size 120 and name "my
// notes.txt". Being last on the line, the name can contain spaces.
std::optional<FileLibraryListedEntry> parse_entry_line(std::string_view line) {
  std::size_t pos = 0;
  std::uint64_t index = 0;
  skip_blanks(line, pos);
  if (!parse_decimal(line, pos, index)) return std::nullopt;
  skip_blanks(line, pos);
  const std::size_t token_start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  const auto fingerprint = parse_hex8(line.substr(token_start, pos - token_start));
  std::uint64_t size = 0;
  skip_blanks(line, pos);
  if (!parse_decimal(line, pos, size)) return std::nullopt;
  // The range check has to precede the cast to 16 bits, which would turn 65537 into 1.
  if (!fingerprint || index < 1 || index > 65535) return std::nullopt;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  if (pos == line.size()) return std::nullopt;
  return FileLibraryListedEntry{static_cast<std::uint16_t>(index), *fingerprint, size, std::string(line.substr(pos))};
}

}  // namespace

// ---- configuration, entries, order and log ----------------------------------

void FileLibraryService::set_config(FileLibraryConfig c) {
  // audience_allows compares a lower-cased station with these names as they stand, so a name left
  // in upper case would never match.
  for (auto& name : c.allow_list) name = normalized(name);
  config = std::move(c);
}

void FileLibraryService::order_entries(std::vector<FileLibraryEntry>& list) {
  if (list.size() >= 2) {
    bool ordered = true;
    for (std::size_t i = 1; i < list.size() && ordered; ++i) ordered = !less_alphabetical(list[i], list[i - 1]);
    if (!ordered) std::sort(list.begin(), list.end(), less_alphabetical);
  }
  // Cut after sorting, so the dropped names are the last in the order, and each remaining position
  // plus one fits the 16-bit index.
  if (list.size() > kMaxEntries) list.resize(kMaxEntries);
}

void FileLibraryService::set_entries(std::vector<FileLibraryEntry> list) {
  order_entries(list);
  entries = std::move(list);
  entries_available = true;
}

// Unavailable differs from empty: a fetch that passes the audience and rate checks is answered
// busy, not no_such_entry, so the station is not told that the file is gone.
void FileLibraryService::set_entries_unavailable() {
  entries.clear();
  entries_available = false;
}

// 32-bit FNV-1a over the name, then size and modification time as eight bytes each, lowest byte
// first, so byte order of the machine does not matter. The path is left out, and a result of 0 is
// replaced by 1.
std::uint32_t FileLibraryService::fingerprint(const FileLibraryEntry& entry) {
  std::uint32_t h = 0x811C9DC5u;
  const auto mix = [&](std::uint8_t b) { h = (h ^ b) * 0x01000193u; };
  for (const char c : entry.name) mix(static_cast<std::uint8_t>(c));
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(entry.size >> (8 * i)));
  const auto modified = static_cast<std::uint64_t>(entry.modified_ms);
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(modified >> (8 * i)));
  return h == 0 ? 1u : h;
}

std::vector<FileLibraryListedEntry> FileLibraryService::listing() const {
  std::vector<FileLibraryListedEntry> rows;
  rows.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    rows.push_back({static_cast<std::uint16_t>(i + 1), fingerprint(entries[i]), entries[i].size, entries[i].name});
  }
  return rows;
}

bool FileLibraryService::audience_allows(std::string_view station, bool known) const {
  switch (config.audience) {
    case FileLibraryAudience::everyone:
      return true;
    case FileLibraryAudience::heard:
      return known;
    case FileLibraryAudience::listed: {
      const std::string key = normalized(station);
      return std::find(config.allow_list.begin(), config.allow_list.end(), key) != config.allow_list.end();
    }
  }
  return false;
}

void FileLibraryService::log(FileLibraryEvent event) {
  // An id filled in by the caller is replaced. Ids keep rising while old events drop off: after
  // 300 events the queue holds ids 45 to 300.
  event.id = ++last_event_id;
  events.push_back(std::move(event));
  while (events.size() > kMaxEvents) events.pop_front();
}

void FileLibraryService::log_outcome(LibraryWallTime at, const std::string& station, bool is_listing, std::string name,
                                     FileLibraryOutcome outcome, std::uint64_t bytes) {
  log(FileLibraryEvent{0, at, station, is_listing, std::move(name), outcome, bytes});
}

// ---- requests ---------------------------------------------------------------

bool FileLibraryService::browsing(const LastRequest& record, LibraryWallTime now) {
  // True for less than ten minutes after a granted listing and while at most seven fetches are
  // noted since. request_fetch tests this before it counts the new fetch, so the first eight
  // qualify and the ninth does not.
  return !is_zero(record.listed_at) && nanos_between(record.listed_at, now) <= 599999999999LL &&
         record.fetches_since_listing <= 7;
}

bool FileLibraryService::rate_limited(const std::string& station, LibraryWallTime now,
                                      std::optional<std::pair<std::uint16_t, std::uint32_t>> fetch) const {
  if (config.min_interval_s == 0) return false;
  const auto it = last_requests.find(station);
  if (it == last_requests.end()) return false;
  const LastRequest& r = it->second;
  if (fetch && browsing(r, now)) {
    // A browsing station may fetch one entry after another; only asking for
    // the same entry again is held to the interval.
    if (r.was_listing || r.last_index != fetch->first || r.last_fingerprint != fetch->second) return false;
  }
  return nanos_between(r.requested_at, now) < static_cast<std::int64_t>(config.min_interval_s) * 1000000000LL;
}

void FileLibraryService::note_request(const std::string& station, LibraryWallTime now, bool listing, std::uint16_t index,
                                      std::uint32_t fp) {
  LastRequest& r = last_requests[station];
  r.was_listing = listing;
  r.requested_at = now;
  if (listing) {
    r.listed_at = now;
    r.fetches_since_listing = 0;
  } else {
    ++r.fetches_since_listing;
  }
  r.last_index = index;
  r.last_fingerprint = fp;
  evict_first_over(last_requests, kMaxStations);
}

void FileLibraryService::roll_period(LibraryWallTime now) {
  // A length of 0 counts as one day. A period begins with the first call after the previous one
  // ran out, not at a fixed hour, and unused budget is not carried over.
  const std::int64_t length = static_cast<std::int64_t>(config.period_minutes == 0 ? 1440 : config.period_minutes) *
                              60000000000LL;
  if (!is_zero(period_start) && nanos_between(period_start, now) < length) return;
  period_start = now;
  period_bytes = 0;
  period_files = 0;
}

void FileLibraryService::hold(const std::string& station, const std::string& name, bool awaiting_approval,
                              std::uint64_t bytes) {
  // Only a granted fetch reserves budget. One awaiting consent is stored with zero bytes, and
  // approve_fetch later replaces it with a new hold of the real size.
  holds.push_back(Hold{station, name, awaiting_approval, awaiting_approval ? 0 : bytes, !awaiting_approval});
  if (!awaiting_approval) {
    ++reserved_files;
    reserved_bytes += bytes;
  }
  if (holds.size() > kMaxHolds) {
    // The oldest hold gives way, and its reservation must be returned while the record with its
    // byte count still exists.
    release_reservation(holds.front());
    holds.pop_front();
  }
}

void FileLibraryService::release_reservation(const Hold& h) {
  // Capped at what is reserved, since going below zero would wrap to a huge sum and make
  // over_budget refuse files.
  reserved_bytes -= std::min(h.bytes, reserved_bytes);
  if (h.reserved && reserved_files != 0) --reserved_files;
}

// Counts the station's unfinished listings plus its holds, both granted and awaiting consent. The
// fetch checks subtract this, so a station's own work does not block it.
std::uint64_t FileLibraryService::in_hand(const std::string& station) const {
  const auto it = listings_in_hand.find(station);
  std::uint64_t count = it == listings_in_hand.end() ? 0 : it->second;
  for (const auto& h : holds) count += h.station == station ? 1 : 0;
  return count;
}

bool FileLibraryService::over_budget(std::uint64_t size) const {
  // Reserved bytes count beside those already sent, so two grants cannot claim the same remainder.
  // With a limit of 1000, 600 sent and 300 reserved, a file of 100 fits and one of 101 does not.
  if (config.max_period_bytes != 0 && reserved_bytes + period_bytes + size > config.max_period_bytes) return true;
  return config.max_period_files != 0 &&
         std::uint64_t{reserved_files} + period_files >= config.max_period_files;
}

FileLibraryOutcome FileLibraryService::request_listing(std::string_view who, bool known, LibraryWallTime now) {
  const std::string station = normalized(who);
  const auto refuse = [&](FileLibraryOutcome o) {
    log_outcome(now, station, true, {}, o);
    return o;
  };
  if (!config.enabled || !audience_allows(station, known)) return refuse(FileLibraryOutcome::not_offered);
  if (rate_limited(station, now, std::nullopt)) return refuse(FileLibraryOutcome::too_often);
  // Unlike the fetch check, this counts the station's own work too: with the default limit of 1,
  // one pending start is enough for busy.
  if (config.max_concurrent != 0 && starts_pending + transfers_active + approvals_pending >= config.max_concurrent) {
    return refuse(FileLibraryOutcome::busy);
  }
  // Noted only once granted, so a refused listing neither restarts the interval nor opens a
  // browsing window.
  note_request(station, now, true, 0, 0);
  // A listing has no hold, so this count stands in for one until release_hold lowers it.
  ++listings_in_hand[station];
  evict_first_over(listings_in_hand, kMaxStations);
  ++starts_pending;
  log_outcome(now, station, true, {}, FileLibraryOutcome::served);
  return FileLibraryOutcome::served;
}

FileLibraryFetchDecision FileLibraryService::request_fetch(std::string_view who, bool known, std::uint16_t index,
                                                           std::uint32_t fp, LibraryWallTime now) {
  const std::string station = normalized(who);
  const auto refuse = [&](FileLibraryOutcome o, std::string name = {}) {
    log_outcome(now, station, false, std::move(name), o);
    return FileLibraryFetchDecision{o, std::nullopt};
  };
  if (!config.enabled || !audience_allows(station, known)) return refuse(FileLibraryOutcome::not_offered);
  const bool in_range = index >= 1 && index <= entries.size();
  if (in_range && fingerprint(entries[index - 1u]) == fp) {
    const std::string& name = entries[index - 1u].name;
    // A repeat of a fetch already held is answered before the rate limit and the counters, so
    // resending it is neither refused nor charged twice. The empty entry tells the caller there is
    // nothing new to send.
    const auto held = std::find_if(holds.begin(), holds.end(),
                                   [&](const Hold& h) { return h.station == station && h.name == name; });
    if (held != holds.end()) {
      return {held->awaiting_approval ? FileLibraryOutcome::approval_needed : FileLibraryOutcome::served,
              std::nullopt};
    }
  }
  if (rate_limited(station, now, std::pair{index, fp})) return refuse(FileLibraryOutcome::too_often);
  if (!entries_available) return refuse(FileLibraryOutcome::busy);
  const auto previous = last_requests.find(station);
  // A copy, because note_request overwrites the record and may evict it, while the busy path needs
  // the old values.
  const std::optional<LastRequest> before =
      previous == last_requests.end() ? std::nullopt : std::optional<LastRequest>(previous->second);
  // Has to be worked out before note_request, which raises the fetch count it depends on.
  const bool was_browsing = before && browsing(*before, now);
  // From here on the request counts for the interval and the browsing quota even if refused, as
  // for a wrong number or an old fingerprint; only busy takes it back.
  note_request(station, now, false, index, fp);
  if (!in_range) return refuse(FileLibraryOutcome::no_such_entry);
  const FileLibraryEntry entry = entries[index - 1u];
  if (fingerprint(entry) != fp) return refuse(FileLibraryOutcome::files_changed, entry.name);
  if (config.max_file_bytes != 0 && entry.size > config.max_file_bytes) {
    return refuse(FileLibraryOutcome::too_large, entry.name);
  }
  // Rolling comes first, or budget spent in a period that is over would refuse this file.
  roll_period(now);
  if (over_budget(entry.size)) return refuse(FileLibraryOutcome::budget_spent, entry.name);
  const std::uint64_t total = starts_pending + transfers_active + approvals_pending;
  // Lets a browsing station queue a fetch behind its own work. With a limit of 1 and only its
  // listing pending, total and own are both 1, so 0 is compared and the fetch goes on; a station
  // not browsing has own 0 and gets busy. The cap keeps total - own from wrapping.
  const std::uint64_t own = was_browsing ? std::min(in_hand(station), total) : 0;
  if (config.max_concurrent != 0 && total - own >= config.max_concurrent) {
    // A refusal for lack of room leaves the history as it was.
    if (before) {
      last_requests[station] = *before;
    } else {
      last_requests.erase(station);
    }
    return refuse(FileLibraryOutcome::busy, entry.name);
  }
  // Runs after the limits, so the host is asked only about a file that passed them.
  if (entry_check && !entry_check(entry)) return refuse(FileLibraryOutcome::files_changed, entry.name);
  const bool needs_approval =
      !config.auto_serve || (config.audience == FileLibraryAudience::heard && config.approval_for_heard);
  if (needs_approval) {
    ++approvals_pending;
    hold(station, entry.name, true, 0);
    if (was_browsing) {
      // Restores the earlier request time, so a wait for consent does not restart the station's
      // interval. The record is looked up again because note_request may have evicted it.
      const auto it = last_requests.find(station);
      if (it != last_requests.end()) it->second.requested_at = before->requested_at;
    }
    // Nothing is logged yet; approve_fetch or approval_denied records the outcome.
    return {FileLibraryOutcome::approval_needed, entry};
  }
  ++starts_pending;
  hold(station, entry.name, false, entry.size);
  log_outcome(now, station, false, entry.name, FileLibraryOutcome::served);
  return {FileLibraryOutcome::served, entry};
}

// ---- approvals and served transfers -----------------------------------------

void FileLibraryService::release_approval_hold(const std::string& station, std::string_view name) {
  const auto it = std::find_if(holds.begin(), holds.end(), [&](const Hold& h) {
    return h.awaiting_approval && h.station == station && h.name == name;
  });
  if (it != holds.end()) holds.erase(it);
}

// A finished transfer is known only by station and name, so one that matches no granted hold is
// taken for a listing. At most one hold is removed, and a count that reaches zero is erased, so
// the map keeps only stations with listings in hand.
void FileLibraryService::release_hold(const std::string& station, std::string_view name) {
  const auto it = std::find_if(holds.begin(), holds.end(), [&](const Hold& h) {
    return !h.awaiting_approval && h.station == station && h.name == name;
  });
  if (it != holds.end()) {
    release_reservation(*it);
    holds.erase(it);
    return;
  }
  const auto listed = listings_in_hand.find(station);
  if (listed != listings_in_hand.end() && --listed->second == 0) listings_in_hand.erase(listed);
}

void FileLibraryService::approval_denied(std::string_view who, std::string_view name, LibraryWallTime now) {
  if (approvals_pending != 0) --approvals_pending;
  const std::string station = normalized(who);
  release_approval_hold(station, name);
  log_outcome(now, station, false, std::string(name), FileLibraryOutcome::not_offered);
}

// Checks again after consent, since the list, limits and budget may have changed during the wait.
// The entry is found by name, so a shifted number does not matter, and the current entry is
// returned, not the asked one.
FileLibraryFetchDecision FileLibraryService::approve_fetch(std::string_view who, const FileLibraryEntry& asked,
                                                           LibraryWallTime now) {
  // Taken off the books before the checks, because a refusal below returns early and would
  // otherwise leave the request pending.
  if (approvals_pending != 0) --approvals_pending;
  const std::string station = normalized(who);
  release_approval_hold(station, asked.name);
  const auto refuse = [&](FileLibraryOutcome o) {
    log_outcome(now, station, false, asked.name, o);
    return FileLibraryFetchDecision{o, std::nullopt};
  };
  if (!config.enabled) return refuse(FileLibraryOutcome::not_offered);
  if (!entries_available) return refuse(FileLibraryOutcome::busy);
  const auto current = std::find_if(entries.begin(), entries.end(),
                                    [&](const FileLibraryEntry& e) { return e.name == asked.name; });
  if (current == entries.end()) return refuse(FileLibraryOutcome::no_such_entry);
  if (fingerprint(*current) != fingerprint(asked)) return refuse(FileLibraryOutcome::files_changed);
  if (config.max_file_bytes != 0 && current->size > config.max_file_bytes) return refuse(FileLibraryOutcome::too_large);
  roll_period(now);
  if (over_budget(current->size)) return refuse(FileLibraryOutcome::budget_spent);
  if (config.max_concurrent != 0) {
    const std::uint64_t total = starts_pending + transfers_active + approvals_pending;
    const std::uint64_t own = std::min(in_hand(station), total);
    if (total - own >= config.max_concurrent) return refuse(FileLibraryOutcome::busy);
  }
  if (entry_check && !entry_check(*current)) return refuse(FileLibraryOutcome::files_changed);
  const FileLibraryEntry entry = *current;
  ++starts_pending;
  hold(station, entry.name, false, entry.size);
  log_outcome(now, station, false, entry.name, FileLibraryOutcome::served);
  return {FileLibraryOutcome::served, entry};
}

void FileLibraryService::transfer_started(std::string_view) {
  if (starts_pending != 0) --starts_pending;
  ++transfers_active;
}

void FileLibraryService::transfer_finished(std::string_view who, std::string_view name, bool success,
                                           std::uint64_t bytes, LibraryWallTime now) {
  if (transfers_active != 0) {
    --transfers_active;
  } else if (starts_pending != 0) {
    // A transfer that ends without a transfer_started report is still counted as a pending start,
    // so it is taken off there.
    --starts_pending;
  }
  roll_period(now);
  // Bytes reported for a failed transfer count too, while the file count rises only on success.
  // Rolling first books them in the period in which the transfer ended.
  period_bytes += bytes;
  if (success) ++period_files;
  const std::string station = normalized(who);
  release_hold(station, name);
  log_outcome(now, station, false, std::string(name),
              success ? FileLibraryOutcome::served : FileLibraryOutcome::transfer_failed, bytes);
}

// Drops work in progress only. Period totals, request history and the log stay, so a reset neither
// renews the budget nor lifts the rate limit.
void FileLibraryService::reset_transient_state() {
  holds.clear();
  reserved_bytes = 0;
  reserved_files = 0;
  approvals_pending = 0;
  starts_pending = 0;
  transfers_active = 0;
  listings_in_hand.clear();
}

// ---- texts ------------------------------------------------------------------

std::string encode_library_fetch(std::uint16_t index, std::uint32_t fp) {
  std::string out = std::to_string(index);
  out.push_back(' ');
  append_hex8(out, fp);
  return out;
}

std::optional<std::pair<std::uint16_t, std::uint32_t>> decode_library_fetch(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (text.empty() || space == std::string_view::npos) return std::nullopt;
  std::uint64_t index = 0;
  if (!whole_decimal(text.substr(0, space), index) || index < 1 || index > 65535) return std::nullopt;
  // Everything after the first space must be the eight digits, so a second space or trailing text
  // fails.
  const auto fp = parse_hex8(text.substr(space + 1));
  if (!fp) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(index), *fp};
}

std::string encode_library_listing(const std::vector<FileLibraryListedEntry>& rows) {
  std::string out = "ZVK-LIBRARY-LIST/1\nEntries: " + std::to_string(rows.size()) + "\n\n";
  for (const auto& row : rows) {
    out += std::to_string(row.index);
    out.push_back(' ');
    append_hex8(out, row.fingerprint);
    out.push_back(' ');
    out += std::to_string(row.size);
    out.push_back(' ');
    out += row.name;
    out.push_back('\n');
  }
  return out;
}

std::optional<std::vector<FileLibraryListedEntry>> decode_library_listing(std::string_view text) {
  std::size_t pos = 0;
  bool ended = false;
  // The next line, one carriage return before its line feed removed.
  const auto next_line = [&](std::string_view& line) {
    if (ended) return false;
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      // What follows the last line feed counts as one more line, empty if the text ends in a line
      // feed; the decoding loop skips empty lines.
      line = text.substr(pos);
      ended = true;
    } else {
      line = text.substr(pos, lf - pos);
      pos = lf + 1;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != "ZVK-LIBRARY-LIST/1") return std::nullopt;
  constexpr std::string_view kCount = "Entries: ";
  std::uint64_t declared = 0;
  if (!next_line(line) || line.substr(0, kCount.size()) != kCount ||
      !whole_decimal(line.substr(kCount.size()), declared)) {
    return std::nullopt;
  }
  std::vector<FileLibraryListedEntry> rows;
  while (next_line(line)) {
    if (line.empty()) continue;
    auto row = parse_entry_line(line);
    // The declared count comes from the text and may be enormous, so it only limits the rows and
    // no space is reserved from it.
    if (!row || rows.size() >= declared) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  if (rows.size() != declared) return std::nullopt;
  return rows;
}

}  // namespace tandrel::transport
