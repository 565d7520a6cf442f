#pragma once

// Whether another station shares files, and since when that is known: kept
// from capability records and tokens, HX48 presence, a listing that arrived
// and the answers to this station's own requests.

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel::desktop {

struct SharedFilesRecord {
  std::uint8_t state = 0;  // 0 nothing known, 1 advertises shared files, 2 a listing arrived
  std::chrono::system_clock::time_point seenAt{};
  std::optional<std::chrono::system_clock::time_point> expiresAt;
};

// "Shares files", "Shares files · seen hh:mm", or empty.
QString sharedFilesBadgeText(const SharedFilesRecord& record);

// Where an answer to this station's request came from.
struct SharedFolderAnswerSource {
  std::uint8_t bearer = 0;  // 0 FSQ, 1 AX1200, 2 HX48
  bool fullStatus = true;
};

class SharedFilesRegistry {
 public:
  using Time = std::chrono::system_clock::time_point;
  // Every station heard advertising gets a record: a bounded few, the
  // expired and then the oldest going first.
  static constexpr std::size_t kMaxStations = 512;

  static std::string key(std::string_view callsign);
  void note_advertised(std::string_view callsign, Time now, std::optional<std::int64_t> lifetimeS);
  void note_not_advertised(std::string_view callsign) { forget(callsign); }
  void note_listing(std::string_view callsign, Time now);
  void note_listing_invalid(std::string_view callsign, Time now, std::optional<std::int64_t> lifetimeS);
  void note_service_off(std::string_view callsign) { forget(callsign); }
  void forget(std::string_view callsign);
  SharedFilesRecord record(std::string_view callsign, Time now) const;
  std::size_t size() const { return records.size(); }

 private:
  SharedFilesRecord* slot(const std::string& key, Time now);
  std::map<std::string, SharedFilesRecord> records;
};

inline bool ax1200_advertises_shared_files(std::uint32_t flags) { return (flags & (1U << 18)) != 0; }
inline bool hx48_advertises_shared_files(std::uint16_t bits) { return (bits & (1U << 9)) != 0; }
inline bool hx48_presence_serves_shared_folder(std::uint8_t flags) { return (flags & 0x10U) != 0; }
void note_fsq_capability_token(SharedFilesRegistry& registry, std::string_view payload,
                               SharedFilesRegistry::Time now);
void note_hx48_presence_flags(SharedFilesRegistry& registry, std::string_view callsign, std::uint8_t flags,
                              SharedFilesRegistry::Time now);
// 0 none, 1 the listing, 2 the fetch: the later request is the one a
// refusal answers.
int shared_folder_refusal_target(std::optional<std::chrono::steady_clock::time_point> listing,
                                 std::optional<std::chrono::steady_clock::time_point> fetch);
bool shared_folder_answer_invalidates_listing(const SharedFolderAnswerSource& source, bool fetch, std::uint8_t status);

}  // namespace tandrel::desktop
