/*
 * Pins the text frame format down to exact bytes: checksums and their letter suffixes first, then
 * the address and trigger rules, then the writers that join them into a frame. The functions are
 * called directly, with no fixture or shared state, so the tests can run in any order. Some writer
 * tests build their expected text with the checksum functions themselves; those expectations mean
 * something only because the first two tests hold the same functions to literal values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/fsq/fsq_legacy.h"

namespace fl = tandrel::transport::fsq_legacy;

namespace {

// Two lower-case hex digits, as the sender checksum stands in a frame. The mask keeps the number
// to two digits, so with its terminator it fits the three bytes.
std::string hex2(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}

// The digits 123456789 are the customary check input for CRCs. Suffix letters are base-26 digits,
// a for 0, highest first and padded with a: 0x5F is 95 = 3*26 + 17, hence "dr", and 0x514A is
// 20810 = 1*17576 + 4*676 + 20*26 + 10, hence "beuk".
TEST(FsqFrameChecks, CheckValuesMatchPublishedParametersAndWorkedFrame) {
  EXPECT_EQ(fl::source_crc8("123456789"), 0xF4);
  EXPECT_EQ(fl::crc16_ccitt_false(fl::as_bytes("123456789")), 0x29B1);
  EXPECT_EQ(fl::source_crc8("abc"), 0x5F);
  EXPECT_EQ(fl::crc16_ccitt_false(fl::as_bytes("abc")), 0x514A);
  EXPECT_EQ(fl::encode_logical_crc16(0x514A), "beuk");
  EXPECT_EQ(fl::encode_payload_crc(0x5F), "dr");
  EXPECT_EQ(fl::payload_crc8("abc", "allcall", ' ', fl::as_bytes("abc")), 0x80);
  EXPECT_EQ(fl::encode_payload_crc(0x80), "ey");
  EXPECT_EQ(fl::logical_message_crc16("abc", "allcall", ' ', fl::as_bytes("abc")), 0xC686);
  EXPECT_EQ(fl::encode_logical_crc16(0xC686), "cxes");
  EXPECT_EQ(fl::encode_logical_crc16(0), "aaaa");
  EXPECT_EQ(fl::encode_payload_crc(0), "aa");
}

// Sender CRCs as another FSQ program writes them: case matters, no folding.
TEST(FsqFrameChecks, SenderCrcOfOtherProgramsCallsigns) {
  const struct {
    const char* call;
    int crc;
  } cases[] = {{"N0CALL", 0x91}, {"n0call", 0x69}, {"W1AW", 0xf8},    {"w1aw", 0x78},
               {"ZL1BPU", 0xe4}, {"zl1bpu", 0xb6}, {"KB1ABC/P", 0xfd}};
  for (const auto& c : cases) EXPECT_EQ(fl::source_crc8(c.call), c.crc) << c.call;
}

// Both letter forms can spell more than their integer holds, so the decoders need a range check
// besides the length and case checks. "jv" is 9*26 + 21 = 255 and "jw" would be 256; "dsyp" is
// 65535 and "dsyq" one more.
TEST(FsqFrameChecks, SuffixDecodersAcceptOnlyLowerCaseInRange) {
  const struct {
    const char* text;
    bool ok;
    int value;
  } crc8[] = {{"jv", true, 255}, {"jw", false, 0}, {"Ab", false, 0}, {"abc", false, 0}, {"aa", true, 0}};
  for (const auto& c : crc8) {
    // A marker that no accepted row decodes to: a refused suffix must leave the caller's variable
    // as it was, not zeroed or half written.
    std::uint8_t out = 77;
    EXPECT_EQ(fl::decode_payload_crc(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
  }
  const struct {
    const char* text;
    bool ok;
    int value;
  } crc16[] = {{"dsyp", true, 65535}, {"dsyq", false, 0}, {"aaa", false, 0}, {"cxes", true, 0xC686},
               {"cxeS", false, 0}};
  for (const auto& c : crc16) {
    std::uint16_t out = 77;
    EXPECT_EQ(fl::decode_logical_crc16(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
  }
}

// The rows sit on both sides of each limit: 15 characters for a callsign, 30 after the @ of a
// group, 1 to 15 without a leading zero for an SSID. A callsign may start with a hyphen but not
// consist of punctuation alone, and a station also needs a digit, so "ABC" fails there. A directed
// destination may be a broadcast word, a group or a station.
TEST(FsqFrameChecks, AddressRules) {
  using Fn = bool (*)(std::string_view);
  const struct {
    Fn fn;
    const char* name;
    // Owned strings, because some rows are built at run time and the checked functions take only a
    // view of the text.
    std::string text;
    bool ok;
  } cases[] = {
      {fl::is_valid_callsign, "callsign", "-A", true},
      {fl::is_valid_callsign, "callsign", "/-/", false},
      {fl::is_valid_callsign, "callsign", "", false},
      {fl::is_valid_callsign, "callsign", std::string(15, 'a'), true},
      {fl::is_valid_callsign, "callsign", std::string(16, 'a'), false},
      {fl::is_valid_callsign, "callsign", "ab c", false},
      {fl::is_valid_callsign, "callsign", "ab\xc3", false},
      {fl::is_valid_station_callsign, "station", "ABC", false},
      {fl::is_valid_station_callsign, "station", "AB1C/P", true},
      {fl::is_fsq_ssid_station, "ssid", "ab1-15", true},
      {fl::is_fsq_ssid_station, "ssid", "ab1-7", true},
      {fl::is_fsq_ssid_station, "ssid", "ab1-0", false},
      {fl::is_fsq_ssid_station, "ssid", "ab1-07", false},
      {fl::is_fsq_ssid_station, "ssid", "ab1-16", false},
      {fl::is_fsq_ssid_station, "ssid", "ab-1", false},
      {fl::is_fsq_ssid_station, "ssid", "abcdefg1-1", false},
      {fl::is_fsq_ssid_station, "ssid", "ab1-1-2", false},
      {fl::is_valid_group_destination, "group", "@", false},
      {fl::is_valid_group_destination, "group", "@a-b", false},
      {fl::is_valid_group_destination, "group", "@" + std::string(30, 'x'), true},
      {fl::is_valid_group_destination, "group", "@" + std::string(31, 'x'), false},
      {fl::is_reserved_broadcast_destination, "broadcast", "AllCall", true},
      {fl::is_reserved_broadcast_destination, "broadcast", "cqcq", false},
      {fl::is_valid_directed_destination, "directed", "CQCQCQ", true},
      {fl::is_valid_directed_destination, "directed", "a", false},
      {fl::is_valid_directed_destination, "directed", "1", false},
      {fl::is_valid_directed_destination, "directed", "@net", true},
      {fl::is_valid_directed_destination, "directed", "n0call", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.text), c.ok) << c.name << " '" << c.text << "'";
  // Group names compare without regard to case but as a whole, so "@nets" does not subscribe to
  // "@Net".
  EXPECT_TRUE(fl::is_subscribed_group("@Net", {"@other", "@net"}));
  EXPECT_FALSE(fl::is_subscribed_group("@Net", {"@nets"}));
}

// Type 7 is shared by real triggers such as '|' and by every other character tried here, so the
// type alone does not tell whether a character is a trigger; is_trigger does. The bytes 0x80 and
// 0xff are negative where char is signed, which would break a lookup that indexed by the plain
// char.
TEST(FsqFrameChecks, TriggerMessageTypes) {
  const struct {
    char c;
    int type;
  } cases[] = {{' ', 1}, {'?', 2}, {'!', 2}, {'@', 2}, {'~', 2}, {'#', 4}, {'+', 4}, {'-', 4}, {'%', 5},
               {'=', 5}, {';', 6}, {'[', 6}, {'{', 8}, {'|', 7}, {'>', 7}, {'<', 7}, {'A', 7}, {'\x80', 7},
               {'\xff', 7}, {'\0', 7}};
  for (const auto& c : cases) EXPECT_EQ(fl::message_type_for_trigger(c.c), c.type) << int(c.c);
  EXPECT_FALSE(fl::is_trigger('\0'));
  EXPECT_TRUE(fl::is_trigger('{'));
}

// After the space and newline come the callsign, a colon, its checksum in hex, the destination,
// the trigger and the payload. Asking for the suffix adds just ".cxes" before the closing spaces
// and backspace.
TEST(FsqFrameWriters, WorkedFramesAndSounding) {
  EXPECT_EQ(fl::serialize_directed("abc", "allcall", ' ', fl::as_bytes("abc"), true),
            " \nabc:5fallcall abc.cxes  \b  ");
  EXPECT_EQ(fl::serialize_directed("abc", "allcall", ' ', fl::as_bytes("abc"), false), " \nabc:5fallcall abc  \b  ");
  EXPECT_EQ(fl::serialize_sounding("abc"), " \nabc:5f  \b  ");
  EXPECT_EQ(fl::serialize_directed("AB1CD", "w1aw", ' ', fl::as_bytes("hi"), false),
            " \nAB1CD:" + hex2(fl::source_crc8("AB1CD")) + "w1aw hi  \b  ");
  // Without this difference the frame above could not show that the checksum is taken over the
  // callsign in the case it is sent in.
  EXPECT_NE(fl::source_crc8("AB1CD"), fl::source_crc8("ab1cd"));
  EXPECT_EQ(fl::serialize_sounding(""), "");
  EXPECT_EQ(fl::serialize_sounding("a b"), "");
}

// A refusal is an empty string, never a partial frame. The suffix counts towards the payload
// limit: a dot and four letters make 5, so 4091 + 5 = 4096 still fits, while a payload of 4096
// fits only without the suffix.
TEST(FsqFrameWriters, RefusalsAndLimits) {
  const std::string p4096(4096, 'x');
  const std::string p4091(4091, 'x');
  EXPECT_FALSE(fl::serialize_directed("ab1", "cd2", ' ', fl::as_bytes(p4096), false).empty());
  EXPECT_TRUE(fl::serialize_directed("ab1", "cd2", ' ', fl::as_bytes(p4096), true).empty());
  EXPECT_FALSE(fl::serialize_directed("ab1", "cd2", ' ', fl::as_bytes(p4091), true).empty());
  // An undirected text never carries the suffix.
  EXPECT_EQ(fl::serialize_directed("ab1", "", ' ', fl::as_bytes("hello"), true),
            " \nab1:" + hex2(fl::source_crc8("ab1")) + " hello  \b  ");
  // With no destination there must be some text and the trigger must be a space; the next lines
  // refuse a character that is no trigger and a callsign with a space in it.
  EXPECT_TRUE(fl::serialize_directed("ab1", "", ' ', fl::as_bytes(""), false).empty());
  EXPECT_TRUE(fl::serialize_directed("ab1", "", '?', fl::as_bytes("x"), false).empty());
  EXPECT_TRUE(fl::serialize_directed("ab1", "cd2", 'x', fl::as_bytes("x"), false).empty());
  EXPECT_TRUE(fl::serialize_directed("a b", "cd2", ' ', fl::as_bytes("x"), false).empty());
  // Carriage return, tab and delete refuse the whole message instead of being stripped, while
  // newline and UTF-8 bytes, tried below, go through unchanged.
  for (const char* bad : {"a\rb", "a\tb", "a\x7f"}) {
    EXPECT_TRUE(fl::serialize_directed("ab1", "cd2", ' ', fl::as_bytes(bad), false).empty()) << bad;
  }
  const std::string ok = "line\nnext \xc3\xa9";
  const std::string frame = fl::serialize_directed("ab1", "cd2", ' ', fl::as_bytes(ok), false);
  EXPECT_NE(frame.find(ok), std::string::npos);
}

// This form sends '=' as the trigger and moves the caller's trigger to the front of the payload,
// so '?' with "x" goes out as "=?x". The checksum covers that rewritten message, not the one
// passed in. '=' itself is refused as the caller's trigger.
TEST(FsqFrameWriters, LocalOnlyForm) {
  EXPECT_TRUE(fl::serialize_directed_local_only("ab1", "cd2", '=', fl::as_bytes("x"), fl::LogicalCrcTransmitMode::none)
                  .empty());
  const std::string frame =
      fl::serialize_directed_local_only("ab1", "cd2", '?', fl::as_bytes("x"), fl::LogicalCrcTransmitMode::crc16);
  const std::string crc = fl::encode_logical_crc16(fl::logical_message_crc16("ab1", "cd2", '=', fl::as_bytes("?x")));
  // Adding 3 skips the colon and the two hex digits of the sender checksum, so the comparison
  // starts at the destination.
  EXPECT_EQ(frame.substr(frame.find(':') + 3), "cd2=?x." + crc + "  \b  ");
  // The local-only form needs a destination: the undirected case wants trigger ' '.
  EXPECT_TRUE(fl::serialize_directed_local_only("ab1", "", ' ', fl::as_bytes("x"), fl::LogicalCrcTransmitMode::none)
                  .empty());
  // The moved trigger takes one byte of the 4096, which leaves 4095 for the caller's text.
  const std::string p4095(4095, 'x');
  EXPECT_FALSE(
      fl::serialize_directed_local_only("ab1", "cd2", '?', fl::as_bytes(p4095), fl::LogicalCrcTransmitMode::none).empty());
  const std::string p4096(4096, 'x');
  EXPECT_TRUE(
      fl::serialize_directed_local_only("ab1", "cd2", '?', fl::as_bytes(p4096), fl::LogicalCrcTransmitMode::none).empty());
}

}  // namespace
