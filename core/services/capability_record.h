#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <chrono>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel {

enum class CapabilityWaveform : std::uint8_t { fsq = 0, hx48 = 1, ax1200 = 2 };

// The waveforms in value order, wherever all three are handled.
inline constexpr std::array<CapabilityWaveform, 3> kCapabilityWaveforms = {
    CapabilityWaveform::fsq, CapabilityWaveform::hx48, CapabilityWaveform::ax1200};

inline constexpr std::uint16_t kCapabilityReceipts = 0x0001;
inline constexpr std::uint16_t kCapabilityVerifiedChat = 0x0002;
inline constexpr std::uint16_t kCapabilityFiles = 0x0004;
inline constexpr std::uint16_t kCapabilitySharesFiles = 0x0008;
inline constexpr std::uint16_t kCapabilityMail = 0x0010;
inline constexpr std::uint16_t kCapabilityMailbox = 0x0020;
inline constexpr std::uint16_t kCapabilityStationActions = 0x0040;
inline constexpr std::uint16_t kCapabilityHeardList = 0x0080;
inline constexpr std::uint16_t kCapabilityGroups = 0x0100;
inline constexpr std::uint16_t kCapabilityRelays = 0x0200;
inline constexpr std::uint16_t kCapabilityRepeats = 0x0400;

// What a station offers on a waveform; the same record on all three waveforms.
struct CapabilityRecord {
  std::uint16_t capabilities = 0;
  std::uint8_t relay_hops = 0;  // 4 bits: 0 none, 1..14 a limit, 15 chains of any length
  std::optional<CapabilityWaveform> works_on;
  std::uint16_t counter = 0;

  friend bool operator==(const CapabilityRecord&, const CapabilityRecord&) = default;
};

// The 6-byte big-endian air form; written as the fields stand, without checks.
std::array<std::uint8_t, 6> encode_capability_record(const CapabilityRecord& record);
// Reads version 2 and the older version 1 records; empty for anything invalid.
std::optional<CapabilityRecord> decode_capability_record(std::span<const std::uint8_t> bytes);


// How a stored record of another station was learned.
enum class CapabilityRecordSource : std::uint8_t { answer = 0, presence = 1, announcement = 2, relayed = 3 };

// Why a request to another station was refused, for the operator's wording.
enum class CapabilityRefusal : std::uint8_t {
  none = 0,
  no_relay = 1,
  checking_relay = 2,
  no_station_actions = 3,
  checking_station_actions = 4,
  no_heard_list = 5,
  checking_heard_list = 6,
};

using CapabilityTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct StoredCapabilityRecord {
  CapabilityRecord record;
  CapabilityTime as_of{};
  CapabilityRecordSource source = CapabilityRecordSource::answer;
  std::uint16_t heard_counter = 0;  // a differing counter heard announced; 0 when none

  friend bool operator==(const StoredCapabilityRecord&, const StoredCapabilityRecord&) = default;
};

struct CapabilityRecordEntry {
  std::string station;  // lower-cased
  CapabilityWaveform waveform = CapabilityWaveform::fsq;
  StoredCapabilityRecord stored;
};

struct CapabilityGateResult {
  std::uint8_t verdict = 0;  // 0 allowed, 1 refused by the record, 2 refused by a doubtful record
  bool ask = false;          // the record should be asked for again
};

// '#' and ten lower-case base32 letters.
std::string format_capability_record_tag(const CapabilityRecord& record);
std::optional<CapabilityRecord> parse_capability_record_tag(std::string_view tag);
// The record in the text's last word, if that word is a tag.
std::optional<CapabilityRecord> find_capability_record_tag(std::string_view text);
// The text without a valid trailing tag (and the blanks before it); unchanged otherwise.
std::string_view strip_capability_record_tag(std::string_view text);
bool capability_software_valid(std::string_view software);

const char* capability_waveform_name(CapabilityWaveform waveform);
std::optional<CapabilityWaveform> capability_waveform_from_name(std::string_view name);
const char* capability_record_source_name(CapabilityRecordSource source);
std::optional<CapabilityRecordSource> capability_record_source_from_name(std::string_view name);

CapabilityGateResult capability_service_gate(const std::optional<StoredCapabilityRecord>& stored,
                                             std::uint16_t wanted, bool fallback_ask);

// Other stations' records, keyed by lower-cased name and waveform. No lock: its owner calls it
// from one thread.
class CapabilityRecordStore {
 public:
  static constexpr std::size_t kMaxRecords = 1536;
  static constexpr std::size_t kMaxPendingCounters = 1536;

  // Results of learn and heard_counter: 0 ignored, 1 unchanged, 2 new or changed.
  std::uint8_t learn(std::string_view station, CapabilityWaveform waveform, const CapabilityRecord& record,
                     CapabilityRecordSource source, CapabilityTime as_of);
  std::uint8_t heard_counter(std::string_view station, CapabilityWaveform waveform, std::uint16_t counter,
                             CapabilityTime now);
  void restore(std::string_view station, CapabilityWaveform waveform, const StoredCapabilityRecord& stored);
  std::optional<StoredCapabilityRecord> find(std::string_view station, CapabilityWaveform waveform) const;
  bool speaks_record(std::string_view station, CapabilityWaveform waveform) const;
  bool needs_fetch(std::string_view station, CapabilityWaveform waveform) const;
  std::vector<std::pair<CapabilityWaveform, StoredCapabilityRecord>> station_records(std::string_view station) const;
  std::vector<CapabilityRecordEntry> entries() const;
  void clear();
  void trim();

  std::size_t pending_count() const { return pending_.size(); }

 private:
  using Key = std::pair<std::string, CapabilityWaveform>;
  static Key key_of(std::string_view station, CapabilityWaveform waveform);
  void evict();

  std::map<Key, StoredCapabilityRecord> records_;
  std::map<Key, std::uint16_t> pending_;
};

}  // namespace tandrel
