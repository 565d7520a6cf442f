/*
 * Declares what passes between the host and the library. Settings and entries go in through
 * set_config and set_entries, the request methods return a decision, and the host answers with
 * approve_fetch or approval_denied where consent is needed, then reports transfer_started and
 * transfer_finished. Later decisions depend on these reports, because they free the concurrency
 * slots and reservations. The class has no lock, so calls from several threads must be serialized
 * by the caller.
 */
#pragma once

// The shared-file library: what this station offers to other stations, in a
// fixed numbered order, the decisions on their listing and fetch requests
// (audience, rate limit, budgets, approvals) and a bounded log of it all.
// Works on the wall clock alone and never touches the file system.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::transport {

enum class FileLibraryAudience : std::uint8_t { everyone = 0, heard = 1, listed = 2 };

struct FileLibraryConfig {
  bool enabled = false;
  FileLibraryAudience audience = FileLibraryAudience::heard;
  // Lower-cased by set_config; assigning config directly skips that step.
  std::vector<std::string> allow_list;
  bool auto_serve = true;
  bool approval_for_heard = false;
  // Zero switches this limit off, and likewise the three limits below and min_interval_s.
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_period_bytes = 0;
  std::uint32_t max_period_files = 0;
  std::uint32_t max_concurrent = 1;
  std::uint32_t min_interval_s = 10;
  // Zero does not mean unlimited here: roll_period then uses 1440 minutes.
  std::uint32_t period_minutes = 1440;
};

struct FileLibraryEntry {
  std::string name;  // relative path, '/'-separated, UTF-8
  std::uint64_t size = 0;
  // Part of the fingerprint, so a file rewritten with the same name and size but a new time counts
  // as changed.
  std::int64_t modified_ms = 0;
  std::string path;  // absolute path the host sends from
  friend bool operator==(const FileLibraryEntry&, const FileLibraryEntry&) = default;
};

// The row of an entry that goes into the listing text. It carries no path, and its fingerprint
// lets a later fetch name the exact version that was listed.
struct FileLibraryListedEntry {
  std::uint16_t index = 0;
  std::uint32_t fingerprint = 0;
  std::uint64_t size = 0;
  std::string name;
  friend bool operator==(const FileLibraryListedEntry&, const FileLibraryListedEntry&) = default;
};

enum class FileLibraryOutcome : std::uint8_t {
  served = 0,
  approval_needed = 1,
  not_offered = 2,
  no_such_entry = 3,
  files_changed = 4,
  too_large = 5,
  budget_spent = 6,
  busy = 7,
  too_often = 8,
  transfer_failed = 9,
};

struct FileLibraryEvent {
  std::uint64_t id = 0;
  std::chrono::system_clock::time_point at{};
  std::string station;
  bool is_listing = false;
  std::string name;
  FileLibraryOutcome outcome = FileLibraryOutcome::served;
  std::uint64_t bytes = 0;
};

struct FileLibraryFetchDecision {
  FileLibraryOutcome outcome = FileLibraryOutcome::not_offered;
  // Filled for a new grant and for a new approval_needed; empty on a refusal and when the same
  // fetch is already held.
  std::optional<FileLibraryEntry> entry;
};

class FileLibraryService {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  struct LastRequest {
    TimePoint requested_at{};
    bool was_listing = false;
    // The epoch value means that no listing has been granted yet.
    TimePoint listed_at{};
    std::uint32_t fetches_since_listing = 0;
    std::uint16_t last_index = 0;
    std::uint32_t last_fingerprint = 0;
  };

  struct Hold {
    std::string station;
    std::string name;
    bool awaiting_approval = false;
    std::uint64_t bytes = 0;
    // True for granted holds, which are the ones counted in reserved_files and reserved_bytes.
    bool reserved = false;
  };

  // The largest number the 16-bit index can carry, as entries are counted from 1.
  static constexpr std::size_t kMaxEntries = 65535;
  static constexpr std::size_t kMaxStations = 512;
  static constexpr std::size_t kMaxHolds = 512;
  static constexpr std::size_t kMaxEvents = 256;

  void set_config(FileLibraryConfig config);
  void set_entries(std::vector<FileLibraryEntry> entries);
  void set_entries_unavailable();
  static void order_entries(std::vector<FileLibraryEntry>& entries);
  static std::uint32_t fingerprint(const FileLibraryEntry& entry);
  std::vector<FileLibraryListedEntry> listing() const;
  bool audience_allows(std::string_view station, bool known) const;
  void log(FileLibraryEvent event);

  FileLibraryOutcome request_listing(std::string_view station, bool known, TimePoint now);
  FileLibraryFetchDecision request_fetch(std::string_view station, bool known, std::uint16_t index,
                                         std::uint32_t fingerprint, TimePoint now);
  FileLibraryFetchDecision approve_fetch(std::string_view station, const FileLibraryEntry& entry, TimePoint now);
  void approval_denied(std::string_view station, std::string_view name, TimePoint now);
  void transfer_started(std::string_view station);
  void transfer_finished(std::string_view station, std::string_view name, bool success, std::uint64_t bytes,
                         TimePoint now);
  void reset_transient_state();

  // Read by the host; `entry_check` is set by it.
  FileLibraryConfig config;
  std::vector<FileLibraryEntry> entries;
  // Starts true with an empty list, so a fetch before the first set_entries gets no_such_entry,
  // not busy.
  bool entries_available = true;
  // May stay empty, in which case no check is made; a false result refuses the fetch with
  // files_changed.
  std::function<bool(const FileLibraryEntry&)> entry_check;
  std::map<std::string, LastRequest> last_requests;
  std::deque<Hold> holds;
  std::map<std::string, std::uint64_t> listings_in_hand;
  TimePoint period_start{};
  std::uint64_t period_bytes = 0;
  std::uint32_t period_files = 0;
  // Sizes of granted fetches still held; transfer_finished replaces them with the bytes it is told
  // were sent.
  std::uint64_t reserved_bytes = 0;
  std::uint32_t reserved_files = 0;
  std::uint64_t approvals_pending = 0;
  // Granted but not yet reported as started. Its sum with approvals_pending and transfers_active
  // is what max_concurrent limits.
  std::uint64_t starts_pending = 0;
  std::uint64_t transfers_active = 0;
  std::deque<FileLibraryEvent> events;
  std::uint64_t last_event_id = 0;

 private:
  bool rate_limited(const std::string& station, TimePoint now,
                    std::optional<std::pair<std::uint16_t, std::uint32_t>> fetch) const;
  static bool browsing(const LastRequest& record, TimePoint now);
  void note_request(const std::string& station, TimePoint now, bool listing, std::uint16_t index,
                    std::uint32_t fingerprint);
  void roll_period(TimePoint now);
  void hold(const std::string& station, const std::string& name, bool awaiting_approval, std::uint64_t bytes);
  void release_reservation(const Hold& hold);
  std::uint64_t in_hand(const std::string& station) const;
  void release_approval_hold(const std::string& station, std::string_view name);
  void release_hold(const std::string& station, std::string_view name);
  bool over_budget(std::uint64_t size) const;
  void log_outcome(TimePoint at, const std::string& station, bool is_listing, std::string name,
                   FileLibraryOutcome outcome, std::uint64_t bytes = 0);
};

// The fetch text "<entry number> <8 hex digits>" and the listing text with
// the header "ZVK-LIBRARY-LIST/1". Readers never throw; a text that cannot be
// read gives an empty optional.
std::string encode_library_fetch(std::uint16_t index, std::uint32_t fingerprint);
std::optional<std::pair<std::uint16_t, std::uint32_t>> decode_library_fetch(std::string_view text);
std::string encode_library_listing(const std::vector<FileLibraryListedEntry>& rows);
std::optional<std::vector<FileLibraryListedEntry>> decode_library_listing(std::string_view text);

}  // namespace tandrel::transport
