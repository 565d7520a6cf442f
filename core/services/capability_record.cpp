/*
 * Packs a station's capability record into six bytes or a short text tag, reads both back, and
 * keeps the records learned for each station and waveform. Decoding checks a record before it is
 * returned. In the store, a counter heard on its own is compared with the counter of the kept
 * record: a match refreshes the record, a difference marks it as out of date until a new one is
 * learned. The service gate and the fetch test both rest on that comparison.
 */
#include "core/services/capability_record.h"

#include "core/station/group_name.h"

#include <algorithm>

namespace tandrel {

std::array<std::uint8_t, 6> encode_capability_record(const CapabilityRecord& record) {
  // The waveform is stored plus one so that 0 can mean none given.
  const std::uint8_t waveform =
      record.works_on ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*record.works_on) + 1) : 0;
  // The layout is version, capabilities high byte first, waveform and hops in one byte, then the
  // counter high byte first. Only four bits of relay_hops survive, so 16 would be sent as 0.
  return {2,
          static_cast<std::uint8_t>(record.capabilities >> 8),
          static_cast<std::uint8_t>(record.capabilities & 0xFF),
          static_cast<std::uint8_t>(((waveform & 0x0F) << 4) | (record.relay_hops & 0x0F)),
          static_cast<std::uint8_t>(record.counter >> 8),
          static_cast<std::uint8_t>(record.counter & 0xFF)};
}

std::optional<CapabilityRecord> decode_capability_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 6) return std::nullopt;
  CapabilityRecord record;
  record.capabilities = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
  record.counter = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  const std::uint8_t packed = bytes[3];
  if (bytes[0] == 2) {
    // The upper four bits may hold 0 to 3. For example 0x23 gives 3 hops and waveform value 1,
    // while 0x40 is refused.
    if (packed > 0x3F) return std::nullopt;
    record.relay_hops = packed & 0x0F;
    const std::uint8_t waveform = packed >> 4;
    if (waveform != 0) record.works_on = static_cast<CapabilityWaveform>(waveform - 1);
  } else if (bytes[0] == 1) {
    // In version 1 the whole byte is the hop count and no waveform is carried; 15 is read as 14.
    if (packed > 15) return std::nullopt;
    record.relay_hops = packed == 15 ? 14 : packed;
  } else {
    return std::nullopt;
  }
  // Counter 0 is refused because the store uses 0 for "no counter heard".
  if (record.counter == 0) return std::nullopt;
  // A hop count makes sense only for a station that relays, so one without the relay bit fails the
  // record.
  if (record.relay_hops != 0 && (record.capabilities & kCapabilityRelays) == 0) return std::nullopt;
  return record;
}


namespace {

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

// Both letter cases are accepted, so a tag survives a change of case on the way.
int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as blanks where char is
// signed.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The last run of non-blank bytes, with the text before it (trailing blanks dropped).
struct LastWord {
  std::string_view before;
  std::string_view word;
};

// For "hello #abc " this gives "hello " and "#abc". Both are views into the caller's text, and
// blank text gives an empty word.
LastWord last_word(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !is_blank(text[start - 1])) --start;
  return {text.substr(0, start), text.substr(start, end - start)};
}

}  // namespace

std::string format_capability_record_tag(const CapabilityRecord& record) {
  const auto bytes = encode_capability_record(record);
  std::uint64_t bits = 0;
  for (auto b : bytes) bits = (bits << 8) | b;
  // Six bytes are 48 bits; two zero bits make 50, which is exactly ten characters of five bits.
  // The loop below fills them from the right, after the leading '#'.
  bits <<= 2;
  std::string tag(11, '#');
  for (int i = 0; i < 10; ++i) tag[static_cast<std::size_t>(10 - i)] = kBase32[(bits >> (5 * i)) & 0x1F];
  return tag;
}

std::optional<CapabilityRecord> parse_capability_record_tag(std::string_view tag) {
  if (tag.size() != 11 || tag[0] != '#') return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t i = 1; i < 11; ++i) {
    const int v = base32_value(tag[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 5) | static_cast<std::uint64_t>(v);
  }
  // The two padding bits must be zero, so apart from letter case a record has just one spelling.
  if ((bits & 0x3) != 0) return std::nullopt;
  bits >>= 2;
  std::array<std::uint8_t, 6> bytes{};
  for (int i = 5; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits & 0xFF);
    bits >>= 8;
  }
  return decode_capability_record(bytes);
}

// Only the last word counts: a tag followed by further text is not found.
std::optional<CapabilityRecord> find_capability_record_tag(std::string_view text) {
  return parse_capability_record_tag(last_word(text).word);
}

std::string_view strip_capability_record_tag(std::string_view text) {
  const LastWord last = last_word(text);
  // Text without a valid tag comes back whole, trailing blanks included; text that is only a tag
  // becomes empty.
  if (!parse_capability_record_tag(last.word)) return text;
  std::string_view before = last.before;
  while (!before.empty() && is_blank(before.back())) before.remove_suffix(1);
  return before;
}

bool capability_software_valid(std::string_view software) {
  if (software.empty() || software.size() > 32) return false;
  if (software.front() == ' ' || software.back() == ' ') return false;
  return std::all_of(software.begin(), software.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
  });
}

const char* capability_waveform_name(CapabilityWaveform waveform) {
  switch (waveform) {
    case CapabilityWaveform::hx48: return "hx48";
    case CapabilityWaveform::ax1200: return "ax1200";
    default: return "fsq";
  }
}

std::optional<CapabilityWaveform> capability_waveform_from_name(std::string_view name) {
  // Comparing against the name function keeps both directions in agreement; the match is exact, so
  // "FSQ" fails.
  for (auto w : {CapabilityWaveform::fsq, CapabilityWaveform::hx48, CapabilityWaveform::ax1200})
    if (name == capability_waveform_name(w)) return w;
  return std::nullopt;
}

const char* capability_record_source_name(CapabilityRecordSource source) {
  switch (source) {
    case CapabilityRecordSource::presence: return "presence";
    case CapabilityRecordSource::announcement: return "announcement";
    case CapabilityRecordSource::relayed: return "relayed";
    default: return "answer";
  }
}

std::optional<CapabilityRecordSource> capability_record_source_from_name(std::string_view name) {
  for (auto s : {CapabilityRecordSource::answer, CapabilityRecordSource::presence,
                 CapabilityRecordSource::announcement, CapabilityRecordSource::relayed})
    if (name == capability_record_source_name(s)) return s;
  return std::nullopt;
}

// The first value is 0 when nothing speaks against the service, 1 when the record lacks it and 2
// when it lacks it but a different counter was heard; the second tells whether to ask. For wanted
// 0x06 and a record with 0x02 and counter 5, heard 7 gives 2 and true, heard 0 gives 1 and false.
CapabilityGateResult capability_service_gate(const std::optional<StoredCapabilityRecord>& stored,
                                             std::uint16_t wanted, bool fallback_ask) {
  if (!stored) return {0, fallback_ask};
  const std::uint16_t counter = stored->record.counter;
  const std::uint16_t heard = stored->heard_counter;
  // All wanted bits must be present, not just one of them.
  if ((stored->record.capabilities & wanted) == wanted) return {0, heard != 0 && heard != counter};
  // A kept record with counter 0 cannot be compared for age, so its missing bits do not count as a
  // refusal.
  if (counter == 0) return {0, heard != 0};
  const bool doubtful = heard != 0 && heard != counter;
  return doubtful ? CapabilityGateResult{2, true} : CapabilityGateResult{1, false};
}

// Lower-casing makes the station lookup independent of letter case; every access to the maps has
// to build its key here.
CapabilityRecordStore::Key CapabilityRecordStore::key_of(std::string_view station, CapabilityWaveform waveform) {
  return {lowered(station), waveform};
}

// Drops the record with the earliest as_of until the limit holds, which may be the one just added.
void CapabilityRecordStore::evict() {
  while (records_.size() > kMaxRecords) {
    auto oldest = records_.begin();
    for (auto it = records_.begin(); it != records_.end(); ++it)
      if (it->second.as_of < oldest->second.as_of) oldest = it;
    records_.erase(oldest);
  }
}

// Returns 0 when nothing was stored, 1 when the record only confirms what was known and 2 when
// something changed.
std::uint8_t CapabilityRecordStore::learn(std::string_view station, CapabilityWaveform waveform,
                                          const CapabilityRecord& record, CapabilityRecordSource source,
                                          CapabilityTime as_of) {
  if (station.empty()) return 0;
  Key key = key_of(station, waveform);
  std::uint16_t pending = 0;
  if (auto it = pending_.find(key); it != pending_.end()) {
    pending = it->second;
    pending_.erase(it);
  }
  auto it = records_.find(key);
  if (it == records_.end()) {
    records_.emplace(std::move(key),
                     StoredCapabilityRecord{record, as_of, source, pending == record.counter ? std::uint16_t{0} : pending});
    evict();
    return 2;
  }
  StoredCapabilityRecord& kept = it->second;
  // This has to be worked out before the record is replaced, since replacing it resets
  // heard_counter. An identical record that clears a doubt counts as a change.
  const bool stale = kept.heard_counter != 0 && kept.heard_counter != kept.record.counter;
  const bool same_content = kept.record.capabilities == record.capabilities &&
                            kept.record.relay_hops == record.relay_hops && kept.record.works_on == record.works_on;
  const std::uint8_t result = same_content && kept.record.counter == record.counter && !stale ? 1 : 2;
  kept = StoredCapabilityRecord{record, as_of, source, 0};
  return result;
}

std::uint8_t CapabilityRecordStore::heard_counter(std::string_view station, CapabilityWaveform waveform,
                                                  std::uint16_t counter, CapabilityTime now) {
  if (station.empty() || counter == 0) return 0;
  Key key = key_of(station, waveform);
  if (auto it = records_.find(key); it != records_.end()) {
    StoredCapabilityRecord& kept = it->second;
    // The peer still announces the record we hold, so it is refreshed without a fetch and an
    // earlier doubt is dropped.
    if (kept.record.counter == counter) {
      const std::uint16_t old = kept.heard_counter;
      kept.source = CapabilityRecordSource::presence;
      kept.as_of = now;
      kept.heard_counter = 0;
      return old == 0 || old == counter ? 1 : 2;
    }
    // Repeats of a differing counter report 0, so a caller sees each such change once.
    if (kept.heard_counter == counter) return 0;
    kept.heard_counter = counter;
    return 2;
  }
  // With no record yet, the counter waits here until learn picks it up.
  auto [pit, inserted] = pending_.try_emplace(std::move(key), counter);
  if (!inserted) {
    if (pit->second == counter) return 0;
    pit->second = counter;
  }
  while (pending_.size() > kMaxPendingCounters) pending_.erase(pending_.begin());
  return 2;
}

void CapabilityRecordStore::restore(std::string_view station, CapabilityWaveform waveform,
                                    const StoredCapabilityRecord& stored) {
  if (station.empty()) return;
  Key key = key_of(station, waveform);
  auto it = records_.find(key);
  if (it == records_.end()) {
    records_.emplace(std::move(key), stored);
  } else if (it->second.as_of < stored.as_of) {
    it->second = stored;
  } else {
    return;
  }
  evict();
}

std::optional<StoredCapabilityRecord> CapabilityRecordStore::find(std::string_view station,
                                                                  CapabilityWaveform waveform) const {
  auto it = records_.find(key_of(station, waveform));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// One non-zero counter, in the record or merely heard, is enough evidence; a kept record with both
// at 0 is not.
bool CapabilityRecordStore::speaks_record(std::string_view station, CapabilityWaveform waveform) const {
  const Key key = key_of(station, waveform);
  if (auto it = records_.find(key); it != records_.end())
    if (it->second.record.counter != 0 || it->second.heard_counter != 0) return true;
  return pending_.count(key) != 0;
}

// A fetch is due when there is no record, or when the last heard counter differs from the
// record's.
bool CapabilityRecordStore::needs_fetch(std::string_view station, CapabilityWaveform waveform) const {
  auto it = records_.find(key_of(station, waveform));
  if (it == records_.end()) return true;
  return it->second.heard_counter != 0 && it->second.heard_counter != it->second.record.counter;
}

std::vector<std::pair<CapabilityWaveform, StoredCapabilityRecord>> CapabilityRecordStore::station_records(
    std::string_view station) const {
  std::vector<std::pair<CapabilityWaveform, StoredCapabilityRecord>> out;
  for (auto w : {CapabilityWaveform::fsq, CapabilityWaveform::hx48, CapabilityWaveform::ax1200})
    if (auto found = find(station, w)) out.emplace_back(w, *found);
  return out;
}

std::vector<CapabilityRecordEntry> CapabilityRecordStore::entries() const {
  std::vector<CapabilityRecordEntry> out;
  out.reserve(records_.size());
  // The station names come out lower-cased, as the keys hold them.
  for (const auto& [key, stored] : records_) out.push_back({key.first, key.second, stored});
  return out;
}

void CapabilityRecordStore::clear() {
  records_.clear();
  pending_.clear();
}

void CapabilityRecordStore::trim() { evict(); }

}  // namespace tandrel
