/*
 * Pins down the callsign text rules with tables of input and expected result. The general
 * classifier trims and folds case before it judges, and the FSQ checks are narrower, with their
 * own limits on suffix and length. Further tables cover finding a callsign at the start of a
 * message, the checksum, and reducing a decorated call to its base.
 */
#include "core/station/callsign.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

TEST(Callsign, Normalize) {
  EXPECT_EQ(normalize_callsign(" \tN0Call \r\n"), "n0call");
  EXPECT_EQ(normalize_callsign("   "), "");
}

TEST(Callsign, Classify) {
  struct Case {
    std::string text;
    CallsignClass expected;
  };
  // A station needs a digit with a letter on each side: "1aw", "a12" and "ab1" have none, while
  // "9a1b" and "/a1b" contain "a1b". Hyphens may not lead, trail or double.
  const Case cases[] = {
      {"  N0CALL ", CallsignClass::station},
      {"ALLCALL", CallsignClass::allcall},
      {"CqCqCq", CallsignClass::cqcqcq},
      {"#net", CallsignClass::group},
      {"#" + std::string(25, 'a'), CallsignClass::group},
      {"ab", CallsignClass::invalid},
      {std::string(21, 'a'), CallsignClass::invalid},
      {"n0call-", CallsignClass::invalid},
      {"n0call--7", CallsignClass::invalid},
      {"-n0call", CallsignClass::invalid},
      {"n0_call", CallsignClass::invalid},
      {"1aw", CallsignClass::invalid},
      {"a12", CallsignClass::invalid},
      {"ab1", CallsignClass::invalid},
      {"n0call-7", CallsignClass::station},
      {"n0call-7-x", CallsignClass::station},
      {"n0call/p", CallsignClass::station},
      {"ea8/n0call", CallsignClass::station},
      {"9a1b", CallsignClass::station},
      {"/a1b", CallsignClass::station},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_callsign(c.text, ""), c.expected) << c.text;
  EXPECT_EQ(classify_callsign("mynode", "mynode"), CallsignClass::accepted);
  // The text is folded to lower case but the second argument is compared as given, so an
  // upper-case one never matches.
  EXPECT_EQ(classify_callsign("MYNODE", "MYNODE"), CallsignClass::invalid);
}

TEST(Callsign, ValidIncludesReservedAndGroups) {
  for (const char* text : {"allcall", "cqcqcq", "#net", "@a", "n0call"}) EXPECT_TRUE(is_valid_callsign(text)) << text;
  EXPECT_FALSE(is_valid_callsign("hello"));
}

TEST(Callsign, FsqSsidStation) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The suffix must be a number from 1 to 15 without a leading zero, and the part before it must
  // itself read as a station: "n0" and "abcd" do not.
  const Case cases[] = {
      {"n0call-15", true}, {"N0CALL-1", true}, {"n0call-0", false},  {"n0call-16", false},
      {"n0call-07", false}, {"n0call-7a", false}, {"n0-1", false}, {"abcd-1", false},
      {"n0call", false},    {"abcdef1-9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fsq_ssid_station(c.text), c.expected) << c.text;
}

TEST(Callsign, FsqWireSafe) {
  struct Case {
    std::string text;
    bool station;
    bool destination;
  };
  // Reserved names and groups can be addressed but cannot send, so they pass as destination alone.
  // A group mark needs a name after it.
  const Case cases[] = {
      {"n0call/p", true, true},
      {"n0call-7", true, true},
      {"n0call-x", false, false},
      {"allcall", false, true},
      {"cqcqcq", false, true},
      {"n0call/abcdefghi", false, false},  // 16 bytes
      {"n0call/abcdefgh", true, true},    // 15 bytes
      {"@a/b", false, true},
      {"@", false, false},
      {"@ ", false, false},
      {"#ops-1", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_fsq_wire_safe_station(c.text), c.station) << c.text;
    EXPECT_EQ(is_fsq_wire_safe_destination(c.text), c.destination) << c.text;
  }
}

TEST(Callsign, LeadingDestinationLength) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  // The suffix counts if it is in range and ends cleanly; otherwise the length falls back to the
  // part before the hyphen. "n0call-16 hi" gives 6, not 8 for a shortened "-1". The result is a
  // length and no verdict on validity, as "ab-1 x" gives 2.
  const Case cases[] = {
      {"n0call-7?", 8}, {"n0call-7", 8}, {"n0call-7x", 6}, {"n0call?", 6},
      {"-n0call", 0},   {"n0call", 6},   {"", 0},          {"n0call-", 6},
      {"n0call-15 hi", 9}, {"n0call-16 hi", 6}, {"ab-1 x", 2}, {" hello", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fsq_leading_destination_length(c.text), c.expected) << c.text;
}

TEST(Callsign, Crc8) {
  EXPECT_EQ(callsign_crc8("123456789"), 0xF4);
  EXPECT_EQ(callsign_crc8_hex("123456789"), "f4");
  EXPECT_EQ(callsign_crc8_hex(""), "00");
  // Case is not folded here, so two sides must agree on it to get the same checksum.
  EXPECT_NE(callsign_crc8("N0CALL"), callsign_crc8("n0call"));
  // A single 1 bit is shifted out on the eighth step and leaves the polynomial, 0x07. The hex form
  // keeps its leading zero.
  EXPECT_EQ(callsign_crc8_hex(std::string(1, '\x01')), "07");
}

TEST(Callsign, CallsignBase) {
  struct Case {
    const char* name;
    const char* base;
  };
  // The longest part between slashes wins, and the first one on a tie, as in "K1ABC/W2XYZ". A
  // hyphen suffix is dropped and the result is lower case.
  const Case cases[] = {
      {"EA8/N0CALL/P", "n0call"}, {"N0CALL-7", "n0call"}, {"AB/CDE", "cde"},
      {"", ""},                   {"ea8/n0call-3/mm", "n0call"}, {"K1ABC/W2XYZ", "k1abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::callsign_base(c.name), c.base) << c.name;
}

TEST(Callsign, VersionTexts) {
  EXPECT_EQ(version_string(), "1.1.0");
  EXPECT_EQ(keldrin_software_name(), "Keldrin 1.1.0");
  EXPECT_EQ(git_commit().size(), 12u);  // the revision itself: git_commit_test.cpp
}

}  // namespace
}  // namespace tandrel
