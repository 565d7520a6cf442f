/*
 * Checks the text form of a binary packet: the prefix "{{Z" followed by URL-safe base64 without
 * padding. Known packets are encoded, compared with exact text and decoded back, then the longest
 * packet and its neighbours are tried. The last test feeds in malformed text and expects both a
 * refusal and an emptied output buffer.
 */
#include "core/ax25/aprs_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::link::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes a view without a copy, so the text must live through the call. A temporary such as
// substr() does, since it lasts to the end of the full expression.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const PacketBuffer& b) { return {b.bytes.begin(), b.bytes.begin() + b.length}; }
Bytes bytes_of(const PacketBuffer& b) { return {b.bytes.begin(), b.bytes.begin() + b.length}; }

TEST(AprsWrapper, EncodeTable) {
  struct Case {
    Bytes packet;
    std::string expected;
  };
  // 0xFB 0xFF is 111110 111111 1111, filled with two zero bits to 111100. The values 62, 63 and 60
  // give "-", "_" and "8".
  const Case cases[] = {
      {{}, "{{Z"},
      {{0xFB, 0xFF}, "{{Z-_8"},
      {{0x41}, "{{ZQQ"},
      {{'M', 'a', 'n'}, "{{ZTWFu"},
      {{0xFF, 0xFF, 0xFF, 0x00}, "{{Z____AA"},
  };
  for (const Case& c : cases) {
    PacketBuffer out;
    ASSERT_TRUE(encode_aprs_user_defined(c.packet, out));
    EXPECT_EQ(text_of(out), c.expected);
    PacketBuffer back;
    ASSERT_TRUE(decode_aprs_user_defined({out.bytes.data(), out.length}, back)) << c.expected;
    EXPECT_EQ(bytes_of(back), c.packet);
  }
}

TEST(AprsWrapper, SizeLimits) {
  // 189 octets are 63 groups of three, so 252 characters, and the prefix brings the text to
  // exactly 255.
  Bytes packet(189);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 31 + 7);
  PacketBuffer out;
  ASSERT_TRUE(encode_aprs_user_defined(packet, out));
  EXPECT_EQ(out.length, 255);
  PacketBuffer back;
  ASSERT_TRUE(decode_aprs_user_defined({out.bytes.data(), out.length}, back));
  EXPECT_EQ(bytes_of(back), packet);

  // One octet more needs two more characters, 257 in all. The refusal must also clear the length
  // of 255 left by the earlier success.
  packet.push_back(0);
  EXPECT_FALSE(encode_aprs_user_defined(packet, out));
  EXPECT_EQ(out.length, 0);

  // 257 bytes are refused whatever they hold; 256 leave 253 characters (4k + 1).
  const std::string long_text = "{{Z" + std::string(254, 'A');
  EXPECT_FALSE(decode_aprs_user_defined(span_of(long_text), back));
  EXPECT_FALSE(decode_aprs_user_defined(span_of(long_text.substr(0, 256)), back));
  EXPECT_TRUE(decode_aprs_user_defined(span_of(long_text.substr(0, 255)), back));
  EXPECT_EQ(back.length, 189);
}

TEST(AprsWrapper, DecodeRefusals) {
  const std::string_view refused[] = {
      "{{ZQR",      // non-zero unused bits in a two-character group
      "{{ZQUF",     // "QUF": non-zero unused bits in a three-character group
      "{{ZQ",       // one character left over
      "{{ZQQ==",    // padding
      "{{ZTW+u",    // '+' is not in the URL-safe alphabet
      "{{ZTW/u",    // nor '/'
      "{{ZTW u",    // nor a space
      "{{J" "QQ",   // another prefix
      "{Z",         // too short
      "",           //
      "xx{{ZQQ",    // prefix not at the start
  };
  for (std::string_view text : refused) {
    PacketBuffer out;
    // A non-zero start value makes it visible that a refusal clears the length.
    out.length = 5;
    EXPECT_FALSE(decode_aprs_user_defined(span_of(text), out)) << text;
    EXPECT_EQ(out.length, 0) << text;
  }
  PacketBuffer out;
  // "QUE" holds the values 16, 20 and 4, so 010000 010100 000100: two octets of 0x41 and two
  // unused zero bits. "QUF" above differs only in those unused bits.
  ASSERT_TRUE(decode_aprs_user_defined(span_of("{{ZQUE"), out));
  EXPECT_EQ(bytes_of(out), (Bytes{0x41, 0x41}));
  // The prefix alone is valid and stands for an empty packet.
  ASSERT_TRUE(decode_aprs_user_defined(span_of("{{Z"), out));
  EXPECT_EQ(out.length, 0);
}

}  // namespace
}  // namespace tandrel::link::ax25
