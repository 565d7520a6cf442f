/*
 * Pins down the short capability token that a station puts into its software text, and the payload
 * that passes on what was read from such a text. Writing builds letter and number pairs such as
 * M5W3; reading looks through the words for a token and takes a record tag from the end, so both
 * can come from one answer. The negotiation helpers then reduce two stations' numbers to a common
 * one. The payload tests feed parsed text back through the writer and the reader.
 */
#include "core/services/capability_token.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

TEST(CapabilityToken, Writing) {
  struct Case {
    std::uint64_t slots;
    std::uint8_t lanes, multiplier;
    bool receipts, shares;
    std::uint16_t counter;
    std::string token;
  };
  // Values that say nothing are left out: 0 lanes, a multiplier of 0 or 1, a false flag, and a
  // counter of 0 or above 999. Zero slots suppress the whole token, whatever else is set, and 300
  // slots are written as 255.
  const Case cases[] = {
      {5, 3, 2, true, false, 17, "M5W3K2R1C17"},
      {1, 0, 1, false, false, 0, "M1"},
      {0, 3, 2, true, true, 17, ""},
      {300, 0, 0, false, false, 0, "M255"},
      {4, 0, 1, false, true, 1000, "M4L1"},
      {4, 0, 1, false, false, 999, "M4C999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_capability_token(c.slots, c.lanes, c.multiplier, c.receipts, c.shares, c.counter), c.token);
  }
  EXPECT_EQ(software_string_with_capabilities("Keldrin 1.1.0", 5, 3, 2, true, false, 17), "Keldrin 1.1.0 M5W3K2R1C17");
  // No separating space is left behind when either the name or the token is empty.
  EXPECT_EQ(software_string_with_capabilities("", 1, 0, 1, false, false, 0), "M1");
  EXPECT_EQ(software_string_with_capabilities("Keldrin", 0, 0, 1, false, false, 0), "Keldrin");
}

TEST(CapabilityToken, ReadingTheSoftwareAnswer) {
  const auto read = parse_capabilities("Keldrin 1.1.0 M5W3K2R1C17 by Q9ABC #aibakhyaa4");
  EXPECT_TRUE(read.known_software);
  EXPECT_TRUE(read.has_token);
  EXPECT_EQ(read.slot_plan_size, 5);
  EXPECT_EQ(read.wide_lanes, 3);
  EXPECT_EQ(read.fast_multiplier, 2);
  EXPECT_TRUE(read.receipts);
  EXPECT_FALSE(read.shares_files);
  // The token's C17 and the counter 7 inside the tag are separate values and are not merged.
  EXPECT_EQ(read.record_counter, 17);
  ASSERT_TRUE(read.record);
  EXPECT_EQ(read.record->counter, 7);
  for (std::string_view named : {"xx KELDRIN", "runs kElDrIn here", "tandrel!", "TANDREL"})
    EXPECT_TRUE(parse_capabilities(named).known_software) << named;
  for (std::string_view other : {"Keldri", "", "tandre l", "M5W3"}) EXPECT_FALSE(parse_capabilities(other).known_software);
  // M0W3 reads as a token, yet with zero slots the tag behind it is not taken as a record.
  EXPECT_FALSE(parse_capabilities("Keldrin 1.1.0 M0W3 #aibakhyaa4").record);
}

TEST(CapabilityToken, WordsAndWhatTheyReadAs) {
  struct Case {
    std::string_view text;
    bool token;
    std::uint8_t slots, lanes, multiplier;
    bool receipts, shares;
    std::uint16_t counter;
  };
  // Punctuation around a word is trimmed, but one bad pair spoils the word: four digits, a letter
  // without a number, or a ninth pair. Unknown letters are skipped, numbers stop at 255, and a
  // repeated letter takes its last value. C alone is no token, and its counter is dropped in
  // W3C17, which has no M. The first token word wins, so K9 hides M5W3, while C17 is passed over
  // for M4C0.
  const Case cases[] = {
      {"(M5W3),", true, 5, 3, 1, false, false, 0},
      {"M5W3K1234", false, 0, 0, 1, false, false, 0},
      {"M5W3x", false, 0, 0, 1, false, false, 0},
      {"M1W1K1R1L1C1A1B1D1", false, 0, 0, 1, false, false, 0},
      {"M1W1K1R1L1C1A1B1", true, 1, 1, 1, true, true, 1},
      {"C17", false, 0, 0, 1, false, false, 0},
      {"W3C17", true, 0, 3, 1, false, false, 0},
      {"M0W3", true, 0, 3, 1, false, false, 0},
      {"K0", true, 0, 0, 1, false, false, 0},
      {"R0", true, 0, 0, 1, false, false, 0},
      {"L0", true, 0, 0, 1, false, false, 0},
      {"m5w3", true, 5, 3, 1, false, false, 0},
      {"M999W300", true, 255, 255, 1, false, false, 0},
      {"M2M7", true, 7, 0, 1, false, false, 0},
      {"by K9 M5W3", true, 0, 0, 9, false, false, 0},
      {"C17 M4C0", true, 4, 0, 1, false, false, 0},
      {"M-5", false, 0, 0, 1, false, false, 0},
  };
  for (const auto& c : cases) {
    const auto read = parse_capabilities(c.text);
    EXPECT_EQ(read.has_token, c.token) << c.text;
    EXPECT_EQ(read.slot_plan_size, c.slots) << c.text;
    EXPECT_EQ(read.wide_lanes, c.lanes) << c.text;
    EXPECT_EQ(read.fast_multiplier, c.multiplier) << c.text;
    EXPECT_EQ(read.receipts, c.receipts) << c.text;
    EXPECT_EQ(read.shares_files, c.shares) << c.text;
    EXPECT_EQ(read.record_counter, c.counter) << c.text;
  }
}

// Stricter than reading: the token must be the last word before an optional tag, with no
// punctuation around it and with slots above 0.
TEST(CapabilityToken, TailTest) {
  EXPECT_TRUE(ends_with_capability_token("Keldrin 1.1.0 M5W3"));
  EXPECT_TRUE(ends_with_capability_token("Keldrin 1.1.0 M5W3 #aibakhyaa4 "));
  EXPECT_FALSE(ends_with_capability_token("Keldrin 1.1.0 M5W3 by Q9ABC"));
  EXPECT_FALSE(ends_with_capability_token("Keldrin 1.1.0 M0W3"));
  EXPECT_FALSE(ends_with_capability_token("Keldrin (M5W3)"));
  EXPECT_FALSE(ends_with_capability_token(""));
  EXPECT_FALSE(ends_with_capability_token(" \t\r\n"));
}

TEST(CapabilityToken, Negotiation) {
  struct Case {
    std::uint8_t own, peer, lanes;
  };
  // The smaller count is rounded down to an odd number, so 9 and 4 give 3, and 8 and 8 give 7; 2
  // gives 0, not 1.
  for (const auto& c : {Case{9, 4, 3}, Case{2, 9, 0}, Case{3, 3, 3}, Case{5, 6, 5}, Case{8, 8, 7}, Case{255, 255, 255}})
    EXPECT_EQ(negotiated_wide_lanes(c.own, c.peer), c.lanes);
  // The smaller multiplier wins, but never below 1, which stands for no speed-up.
  EXPECT_EQ(negotiated_fast_multiplier(0, 4), 1);
  EXPECT_EQ(negotiated_fast_multiplier(6, 4), 4);
}

TEST(CapabilityObservedPayload, RoundTripsEachShape) {
  auto with_record = parse_capabilities("Keldrin 1.1.0 M5W3C17 #aibakhyaa4");
  ASSERT_TRUE(with_record.record);
  // Sets bit 0x0008, turning 0x0205 into 0x020D in the hex below. The token has no L1, so
  // shared_files=1 comes from the record alone; the token's counter 17 is not written beside a
  // record.
  with_record.record->capabilities |= kCapabilitySharesFiles;
  const std::string first = capability_observed_payload("Keldrin", with_record, CapabilityRecordSource::announcement);
  EXPECT_EQ(first, "Keldrin|shared_files=1|record=02020d1f0007|source=announcement");
  auto read = parse_capability_observed_payload(first);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->software, "Keldrin");
  EXPECT_EQ(read->record, with_record.record);
  EXPECT_EQ(read->source, CapabilityRecordSource::announcement);
  EXPECT_EQ(read->shared_files, true);

  const std::string text = "Keldrin 1.1.0 M5W3K2R1C17 by Q9ABC";
  const std::string second = capability_observed_payload(text, parse_capabilities(text), CapabilityRecordSource::answer);
  // Without a record the token's counter is written instead, and no source field follows.
  EXPECT_EQ(second, text + "|counter=17");
  read = parse_capability_observed_payload(second);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->counter, 17);
  EXPECT_FALSE(read->record);
  EXPECT_FALSE(read->shared_files);

  StationCapabilities plain;
  plain.shares_files = true;
  read = parse_capability_observed_payload(capability_observed_payload("x", plain, CapabilityRecordSource::answer));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->shared_files, true);
  EXPECT_EQ(read->software, "x");
}

TEST(CapabilityObservedPayload, Faults) {
  // One bad value in a known field refuses the whole payload, as does empty software text. 70000
  // does not fit 16 bits, the hex must be twelve lower-case digits, and twelve zeros fail as a
  // record.
  for (std::string_view bad : {"x|counter=0", "x|counter=123456", "x|counter=", "x|counter=7a", "x|counter=70000",
                               "x|record=02020D1F0007", "x|record=02020d1f000", "x|record=000000000000",
                               "x|source=Answer", "x|record=", "x|source=", "|counter=5", ""}) {
    EXPECT_FALSE(parse_capability_observed_payload(bad)) << bad;
  }
  // Unknown keys and pieces without '=' are skipped, the last counter wins, and a shared_files
  // value other than 1, here yes, reads as false instead of failing.
  const auto read = parse_capability_observed_payload("x|colour=blue|short|counter=5|counter=6|shared_files=yes");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->counter, 6);
  EXPECT_EQ(read->shared_files, false);
  EXPECT_EQ(parse_capability_observed_payload("a|b|counter=3")->software, "a");
}

}  // namespace
}  // namespace tandrel
