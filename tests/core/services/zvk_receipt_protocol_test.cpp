/*
 * Checks the receipt frame from both ends: receipts are encoded, decoded and compared, then
 * encoded frames are damaged to see the decoder refuse them. Two layers of rules are kept apart,
 * since decoding checks the frame while zvk_receipt_valid judges the receipt's contents. The
 * refusal cases edit bytes by fixed offset and then call reseal, so that the checksum matches
 * again and the refusal comes from the edited field.
 */
#include "core/services/zvk_receipt_protocol.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/ax25/crc32c.h"
#include "tests/core/services/reseal.h"

namespace tandrel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::reseal;

// The span borrows the characters, so the text must outlive it; the string literals passed here
// do.
std::span<const std::uint8_t> ascii(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ZvkReceipt, DigestVectors) {
  // CRC-32C of no bytes is 0, but a receipt uses digest 0 for "no digest", so empty content gives
  // 1 instead.
  EXPECT_EQ(zvk_receipt_digest({}), 1u);
  EXPECT_EQ(zvk_receipt_digest(ascii("abc")), 0x364B3FB7u);
  EXPECT_EQ(zvk_receipt_digest(ascii("123456789")), 0xE3069283u);
}

TEST(ZvkReceipt, AxWireMessageId) {
  EXPECT_EQ(ax_wire_message_id(12, 345), "ax-12-345");
  EXPECT_EQ(ax_wire_message_id(4294967295u, 1), "ax-4294967295-1");
  EXPECT_EQ(ax_wire_message_id(0, 5), "");
  EXPECT_EQ(ax_wire_message_id(5, 0), "");
}

TEST(ZvkReceipt, RoundTripAndSize) {
  const ZvkReceipt cases[] = {
      {0, "w1aw", "n0call-29000000-7", 0x364B3FB7, 29000001},
      {0, "w1aw", "ax-12-345", 0, 1},
      {0, std::string(20, 'z'), std::string(40, '#'), 7, 0xFFFFFFFF},
      {0, "n0call", "", 9, 0},
  };
  for (const auto& r : cases) {
    ASSERT_TRUE(zvk_receipt_valid(r)) << r.message_id;
    const Bytes bytes = encode_zvk_receipt(r);
    // 18 bytes are fixed: four of header, two length bytes, two four-byte numbers and the CRC. The
    // first case gives 18 + 4 + 17 = 39.
    EXPECT_EQ(bytes.size(), 18 + r.addressee.size() + r.message_id.size());
    const auto back = decode_zvk_receipt(bytes);
    ASSERT_TRUE(back) << r.message_id;
    EXPECT_EQ(*back, r);
  }
}

TEST(ZvkReceipt, EmptyAddresseeDecodesButIsInvalid) {
  const ZvkReceipt r{0, "", "", 7, 0};
  const Bytes bytes = encode_zvk_receipt(r);
  EXPECT_EQ(bytes.size(), 18u);
  const auto back = decode_zvk_receipt(bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(zvk_receipt_valid(*back));
}

TEST(ZvkReceipt, ValidityTable) {
  struct Case {
    ZvkReceipt receipt;
    bool valid;
  };
  const Case cases[] = {
      {{0, "w1aw", "abc", 0, 0}, true},
      {{0, "w1aw", "Abc", 5, 0}, false},
      {{0, "w1aw", "", 0, 0}, false},
      {{0, "W1AW", "abc", 5, 0}, false},
      {{0, std::string(21, 'a'), "abc", 5, 0}, false},
      {{0, "w1aw", std::string(41, 'a'), 5, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zvk_receipt_valid(c.receipt), c.valid) << c.receipt.message_id;
}

TEST(ZvkReceipt, ReaderRefusals) {
  const ZvkReceipt base{0, "w1aw", "abc", 5, 6};
  struct Case {
    const char* name;
    ZvkReceipt receipt;
    std::function<void(Bytes&)> edit;
  };
  const std::vector<Case> cases = {
      {"kind 1", base, [](Bytes& b) { b[3] = 1; }},
      {"addressee 21", {0, std::string(20, 'a'), "abc", 5, 6},
       [](Bytes& b) {
         b[4] = 21;
         b.insert(b.begin() + 5, 'a');
       }},
      {"id 41", {0, "w1aw", std::string(40, 'a'), 5, 6},
       [](Bytes& b) {
         b[9] = 41;
         b.insert(b.begin() + 10, 'a');
       }},
      {"extra byte", base, [](Bytes& b) { b.insert(b.end() - 4, 0); }},
      {"no id no digest", base,
       [](Bytes& b) {
         // With the four-byte "w1aw" the id length sits at offset 9. Once the three id bytes are
         // erased, the digest has moved up to offsets 10 to 13, which are then zeroed.
         b[9] = 0;
         b.erase(b.begin() + 10, b.begin() + 13);
         std::fill(b.begin() + 10, b.begin() + 14, 0);
       }},
      {"short id", base, [](Bytes& b) { b[9] = 12; }},
      {"magic", base, [](Bytes& b) { b[1] = 'M'; }},
  };
  for (const auto& c : cases) {
    Bytes bytes = encode_zvk_receipt(c.receipt);
    ASSERT_TRUE(decode_zvk_receipt(bytes)) << c.name;
    c.edit(bytes);
    reseal(bytes);
    EXPECT_FALSE(decode_zvk_receipt(bytes)) << c.name;
  }
  // A bare frame with nothing between header and CRC.
  Bytes bare{'Z', 'R', 0x10, 0, 0, 0, 0, 0};
  reseal(bare);
  EXPECT_FALSE(decode_zvk_receipt(bare));
  Bytes good = encode_zvk_receipt(base);
  // Turns the '1' of "w1aw" into '0', still a plausible addressee. There is no reseal here, so the
  // stale CRC is what gives the damage away.
  good[6] ^= 1;
  EXPECT_FALSE(decode_zvk_receipt(good));
}

}  // namespace
}  // namespace tandrel::transport
