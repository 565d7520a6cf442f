/*
 * Pins down the six-byte capability record, its text tag, the store of records learned from
 * stations, and the gate that decides from a stored record whether a service can be used. A record
 * is encoded to bytes, the tag carries those bytes as text, and decoding goes back the same way.
 * The store is keyed by case-folded station name and waveform, and holds a learned record beside a
 * counter heard since; a heard counter that differs marks the record as stale. The gate reads both
 * parts, so its table rests on the same rule.
 */
#include "core/services/capability_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

TEST(CapabilityRecord, EncodeWorkedExample) {
  // Byte 0 is the version, 2. Bytes 1 and 2 hold the capability bits, high byte first. Byte 3
  // packs the waveform into the high nibble and the hops into the low one, so fsq (1) with 15 hops
  // is 0x1F. Bytes 4 and 5 hold the counter, high byte first.
  const CapabilityRecord record{0x0205, 15, CapabilityWaveform::fsq, 7};
  const auto bytes = encode_capability_record(record);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 6>{0x02, 0x02, 0x05, 0x1F, 0x00, 0x07}));
  EXPECT_EQ(decode_capability_record(bytes), record);
}

TEST(CapabilityRecord, RoundTripEveryWaveform) {
  // The empty optional stands for a record that names no waveform; it travels as nibble 0.
  for (auto waveform : {std::optional<CapabilityWaveform>{}, std::optional{CapabilityWaveform::fsq},
                        std::optional{CapabilityWaveform::hx48}, std::optional{CapabilityWaveform::ax1200}}) {
    // Hops other than 0 need the relay bit 0x0200 or decoding refuses the record; 0x07FF includes
    // it.
    const CapabilityRecord record{0x07FF, 3, waveform, 999};
    EXPECT_EQ(decode_capability_record(encode_capability_record(record)), record);
  }
}

TEST(CapabilityRecord, DecodeRules) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<CapabilityRecord> record;
  };
  // Version 1 has no waveform nibble: its whole byte 3 is a hop value one higher than the decoded
  // one, so 15 reads as 14 and 16 is refused. Version 3 is refused, and so are five or seven
  // bytes. The last row shows that high capability bits are kept as they came, and that 0x03E7 is
  // counter 999.
  const Case cases[] = {
      {{1, 0x02, 0x00, 15, 0, 1}, CapabilityRecord{0x0200, 14, std::nullopt, 1}},  // version 1
      {{1, 0x02, 0x00, 16, 0, 1}, std::nullopt},
      {{2, 0x00, 0x01, 0x40, 0, 1}, std::nullopt},  // waveform nibble 4
      {{2, 0x00, 0x01, 0x00, 0, 0}, std::nullopt},  // counter 0
      {{2, 0x00, 0x01, 0x03, 0, 1}, std::nullopt},  // hops without the relay bit
      {{3, 0x00, 0x01, 0x00, 0, 1}, std::nullopt},
      {{2, 0x00, 0x01, 0x00, 0}, std::nullopt},
      {{2, 0x00, 0x01, 0x00, 0, 1, 0}, std::nullopt},
      {{2, 0xF8, 0x01, 0x30, 0x03, 0xE7}, CapabilityRecord{0xF801, 0, CapabilityWaveform::ax1200, 999}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_capability_record(c.bytes), c.record);
}


TEST(CapabilityRecordTag, WorkedExampleAndRoundTrip) {
  const CapabilityRecord record{0x0205, 15, CapabilityWaveform::fsq, 7};
  // The tag is '#' and ten lower-case base32 characters. Six bytes are 48 bits and ten characters
  // carry 50, so two zero bits fill the end: the last three bits of counter 7, 111, become 11100,
  // which is 28 and is written as 4. Reading accepts either case.
  EXPECT_EQ(format_capability_record_tag(record), "#aibakhyaa4");
  EXPECT_EQ(parse_capability_record_tag("#aibakhyaa4"), record);
  EXPECT_EQ(parse_capability_record_tag("#AIBAKHYAA4"), record);
  for (std::uint16_t counter : {1, 2, 999, 65535}) {
    const CapabilityRecord r{0x07FF, 5, CapabilityWaveform::ax1200, counter};
    const std::string tag = format_capability_record_tag(r);
    ASSERT_EQ(tag.size(), 11u);
    EXPECT_EQ(parse_capability_record_tag(tag), r) << tag;
  }
}

TEST(CapabilityRecordTag, RejectsMalformedTags) {
  // In order: a last character that leaves the counter at 0 and sets a filler bit, one character
  // too many, no '#', the digit 1 that base32 does not have, one character too few, and nothing at
  // all.
  for (std::string_view bad : {"#aibakhyaab", "#aibakhyaa4a", "aibakhyaa4x", "#aibakhy1a4", "#aibakhyaa", "",
                               "#aaaaaaaaaa" /* counter 0 */}) {
    EXPECT_FALSE(parse_capability_record_tag(bad)) << bad;
  }
}

// A tag counts just as the last word, with trailing blanks ignored. Stripping also takes the
// blanks in front of the tag, but text without a tag comes back unchanged, its trailing space
// included.
TEST(CapabilityRecordTag, FindAndStripTheLastWord) {
  const CapabilityRecord record{0x0205, 15, CapabilityWaveform::fsq, 7};
  EXPECT_EQ(find_capability_record_tag("Keldrin 1.1.0 #aibakhyaa4  "), record);
  EXPECT_EQ(find_capability_record_tag("#aibakhyaa4"), record);
  EXPECT_FALSE(find_capability_record_tag("#aibakhyaa4 by Q9ABC"));
  EXPECT_EQ(strip_capability_record_tag("abc  #aibakhyaa4"), "abc");
  EXPECT_EQ(strip_capability_record_tag("#aibakhyaa4"), "");
  EXPECT_EQ(strip_capability_record_tag("abc notatag "), "abc notatag ");
  EXPECT_EQ(strip_capability_record_tag("abc\t#aibakhyaa4\r\n"), "abc");
}

TEST(CapabilityRecordNames, SoftwareCheckAndNames) {
  EXPECT_FALSE(capability_software_valid(""));
  EXPECT_FALSE(capability_software_valid(" Keldrin"));
  EXPECT_FALSE(capability_software_valid("Keldrin "));
  EXPECT_TRUE(capability_software_valid(std::string(32, 'x')));
  EXPECT_FALSE(capability_software_valid(std::string(33, 'x')));
  EXPECT_FALSE(capability_software_valid("Kel\tdrin"));
  // The literal is split because a hex escape takes in as many hex digits as follow it, and the d
  // of drin is one.
  EXPECT_FALSE(capability_software_valid("Kel\x7F" "drin"));
  for (auto w : {CapabilityWaveform::fsq, CapabilityWaveform::hx48, CapabilityWaveform::ax1200})
    EXPECT_EQ(capability_waveform_from_name(capability_waveform_name(w)), w);
  // A value outside the enum falls back to a name instead of failing, so that name does not lead
  // back to the same value. Reading names is case-sensitive.
  EXPECT_STREQ(capability_waveform_name(static_cast<CapabilityWaveform>(9)), "fsq");
  EXPECT_FALSE(capability_waveform_from_name("FSQ"));
  for (auto s : {CapabilityRecordSource::answer, CapabilityRecordSource::presence, CapabilityRecordSource::announcement,
                 CapabilityRecordSource::relayed})
    EXPECT_EQ(capability_record_source_from_name(capability_record_source_name(s)), s);
  EXPECT_STREQ(capability_record_source_name(static_cast<CapabilityRecordSource>(7)), "answer");
  EXPECT_FALSE(capability_record_source_from_name("Answer"));
}

// Fixed times keep the age order of entries independent of the clock.
CapabilityTime at(std::int64_t seconds) { return CapabilityTime{std::chrono::seconds{seconds}}; }

// learn returns 0 when nothing was stored, 1 when the same content was confirmed and 2 when it
// changed. A confirmation still moves source and as_of on. A new counter alone is a change, and so
// is a different works_on under an equal counter.
TEST(CapabilityRecordStore, LearnResultsAndCaseFolding) {
  CapabilityRecordStore store;
  const CapabilityRecord record{0x0041, 0, CapabilityWaveform::fsq, 7};
  EXPECT_EQ(store.learn("", CapabilityWaveform::fsq, record, CapabilityRecordSource::answer, at(1)), 0);
  EXPECT_EQ(store.learn("Q9ABC", CapabilityWaveform::fsq, record, CapabilityRecordSource::answer, at(1)), 2);
  EXPECT_EQ(store.learn("q9abc", CapabilityWaveform::fsq, record, CapabilityRecordSource::announcement, at(2)), 1);
  auto found = store.find("Q9aBc", CapabilityWaveform::fsq);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, CapabilityRecordSource::announcement);
  EXPECT_EQ(found->as_of, at(2));
  CapabilityRecord recount = record;
  recount.counter = 8;
  EXPECT_EQ(store.learn("q9abc", CapabilityWaveform::fsq, recount, CapabilityRecordSource::answer, at(3)), 2);
  CapabilityRecord other = recount;
  other.works_on.reset();
  EXPECT_EQ(store.learn("q9abc", CapabilityWaveform::fsq, other, CapabilityRecordSource::answer, at(3)), 2);
  EXPECT_FALSE(store.find("q9abc", CapabilityWaveform::hx48));
  ASSERT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(store.entries()[0].station, "q9abc");
}

// heard_counter returns 0 for a counter of 0 or one already noted, 1 when it confirms the stored
// record and 2 when something changed. A counter heard before there is a record waits as pending,
// which is enough for speaks_record and needs_fetch to be true.
TEST(CapabilityRecordStore, HeardCountersPendingAndStale) {
  CapabilityRecordStore store;
  const auto wf = CapabilityWaveform::ax1200;
  EXPECT_EQ(store.heard_counter("Q9ABC", wf, 0, at(1)), 0);
  EXPECT_FALSE(store.speaks_record("q9abc", wf));
  EXPECT_EQ(store.heard_counter("Q9ABC", wf, 5, at(1)), 2);
  EXPECT_EQ(store.heard_counter("q9abc", wf, 5, at(1)), 0);
  EXPECT_TRUE(store.speaks_record("q9abc", wf));
  EXPECT_TRUE(store.needs_fetch("q9abc", wf));
  // Learning the very counter that was heard clears it.
  EXPECT_EQ(store.learn("q9abc", wf, {0x0040, 0, wf, 5}, CapabilityRecordSource::answer, at(2)), 2);
  EXPECT_EQ(store.find("q9abc", wf)->heard_counter, 0);
  EXPECT_FALSE(store.needs_fetch("q9abc", wf));
  EXPECT_EQ(store.pending_count(), 0u);
  // Another pending counter is kept beside the learned record.
  EXPECT_EQ(store.heard_counter("k1xyz", wf, 9, at(1)), 2);
  EXPECT_EQ(store.learn("k1xyz", wf, {0x0040, 0, wf, 5}, CapabilityRecordSource::answer, at(2)), 2);
  EXPECT_EQ(store.find("k1xyz", wf)->heard_counter, 9);
  EXPECT_TRUE(store.needs_fetch("k1xyz", wf));
  // A stale record learned again with the same content still counts as a change.
  EXPECT_EQ(store.learn("k1xyz", wf, {0x0040, 0, wf, 5}, CapabilityRecordSource::answer, at(3)), 2);
  // The learn just before cleared the heard 9, so the record is no longer stale and the same
  // content now counts as a confirmation.
  EXPECT_EQ(store.learn("k1xyz", wf, {0x0040, 0, wf, 5}, CapabilityRecordSource::answer, at(3)), 1);
  // Heard counters on a stored record.
  EXPECT_EQ(store.heard_counter("k1xyz", wf, 6, at(4)), 2);
  EXPECT_EQ(store.heard_counter("k1xyz", wf, 6, at(4)), 0);
  EXPECT_EQ(store.heard_counter("k1xyz", wf, 5, at(5)), 2);  // confirmed, but it had a different heard counter
  auto kept = store.find("k1xyz", wf);
  EXPECT_EQ(kept->source, CapabilityRecordSource::presence);
  EXPECT_EQ(kept->as_of, at(5));
  EXPECT_EQ(kept->heard_counter, 0);
  EXPECT_EQ(store.heard_counter("k1xyz", wf, 5, at(6)), 1);
}

TEST(CapabilityRecordStore, BoundsEvictOldestAndRestoreKeepsNewer) {
  CapabilityRecordStore store;
  const auto wf = CapabilityWaveform::fsq;
  // One record more than the limit is stored. s7 gets time 1000 - 999 + 7 = 8 while the others lie
  // at 1000 or later, so eviction has to go by time: s0 came first and stays.
  for (std::size_t i = 0; i <= CapabilityRecordStore::kMaxRecords; ++i)
    store.learn("s" + std::to_string(i), wf, {0, 0, wf, 1}, CapabilityRecordSource::answer,
                at(static_cast<std::int64_t>(1000 - (i == 7 ? 999 : 0) + i)));
  EXPECT_EQ(store.entries().size(), CapabilityRecordStore::kMaxRecords);
  EXPECT_FALSE(store.find("s7", wf));  // the oldest
  EXPECT_TRUE(store.find("s0", wf));
  // Pending counters have a limit of their own, apart from the stored records.
  for (std::size_t i = 0; i < CapabilityRecordStore::kMaxPendingCounters + 10; ++i)
    store.heard_counter("p" + std::to_string(i), wf, 3, at(1));
  EXPECT_EQ(store.pending_count(), CapabilityRecordStore::kMaxPendingCounters);

  CapabilityRecordStore small;
  const StoredCapabilityRecord newer{{0x0040, 0, wf, 4}, at(10), CapabilityRecordSource::answer, 0};
  const StoredCapabilityRecord older{{0x0000, 0, wf, 3}, at(5), CapabilityRecordSource::relayed, 2};
  // The entry from second 5 must not replace the one from second 10. Under hx48 the same older
  // entry is kept, since each waveform has its own slot, and its heard counter of 2 survives.
  small.restore("Q9ABC", wf, newer);
  small.restore("q9abc", wf, older);
  EXPECT_EQ(small.find("q9abc", wf), newer);
  small.restore("", wf, newer);
  small.restore("q9abc", CapabilityWaveform::hx48, older);
  const auto both = small.station_records("Q9ABC");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].first, CapabilityWaveform::fsq);
  EXPECT_EQ(both[1].second, older);
  small.clear();
  EXPECT_TRUE(small.entries().empty());
}

// Verdict 0 lets the service go ahead, 1 means a wanted bit is missing but a fallback exists, and
// 2 that it is missing with none. Without a record, or with counter 0, nothing is known to be
// missing, so the verdict stays 0. ask is set when a heard counter is not 0 and differs from the
// stored one; with no record at all it follows the fallback flag.
TEST(CapabilityRecordGate, Verdicts) {
  struct Case {
    std::optional<StoredCapabilityRecord> stored;
    std::uint16_t wanted;
    bool fallback;
    std::uint8_t verdict;
    bool ask;
  };
  // Takes the capability bits, the record's counter and the counter heard since; 3 and 4 make a
  // stale record, 3 and 3 a current one.
  const auto rec = [](std::uint16_t caps, std::uint16_t counter, std::uint16_t heard) {
    return std::optional<StoredCapabilityRecord>{
        StoredCapabilityRecord{{caps, 0, std::nullopt, counter}, {}, CapabilityRecordSource::answer, heard}};
  };
  const Case cases[] = {
      {std::nullopt, kCapabilityRelays, true, 0, true},
      {std::nullopt, kCapabilityRelays, false, 0, false},
      {rec(0x0040, 3, 0), 0, false, 0, false},
      {rec(0x0040, 3, 4), kCapabilityStationActions, false, 0, true},
      {rec(0x0040, 3, 3), kCapabilityStationActions, false, 0, false},
      {rec(0x0000, 0, 0), kCapabilityHeardList, false, 0, false},
      {rec(0x0000, 0, 2), kCapabilityHeardList, false, 0, true},
      {rec(0x0040, 3, 0), kCapabilityHeardList | kCapabilityStationActions, true, 1, false},
      {rec(0x0040, 3, 5), kCapabilityHeardList, false, 2, true},
  };
  for (const auto& c : cases) {
    const auto result = capability_service_gate(c.stored, c.wanted, c.fallback);
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(result.ask, c.ask);
  }
}

}  // namespace
}  // namespace tandrel
