/*
 * Checks how a zvk mail message is packed into a TDN2 packet and taken out again. The destination
 * rides in the packet's group name and the encoded message in its payload, with both packet ids
 * derived from those bytes by CRC-32C. Encoding refuses what does not fit and sets the buffer
 * length to 0; decoding refuses a wrong type or payload and leaves the caller's message alone.
 */
#include "core/ax25/zvk_mail_adapter.h"

#include <gtest/gtest.h>

#include "core/ax25/crc32c.h"

namespace tandrel::transport::ax25 {
namespace {

ZvkMailMessage small_message() { return ZvkMailFetch{"n0call-29000000-7"}; }

// Uses EXPECT because a gtest ASSERT returns without a value and cannot stand in a function that
// returns one.
Tdn2PacketView read_back(const PacketBuffer& buf) {
  Tdn2PacketView view;
  EXPECT_TRUE(decode_tdn2_packet(std::span(buf.bytes.data(), buf.length), view));
  return view;
}

TEST(ZvkMailTdn2, DestinationTravelsAsGroupName) {
  struct Case {
    std::string destination;
    bool written;
  };
  const Case cases[] = {
      {"", true}, {"w1aw", true}, {std::string(31, 'a'), true}, {std::string(32, 'a'), false},
      {"w1 aw", false},  // the packet's group name refuses a space
  };
  for (const auto& c : cases) {
    PacketBuffer buf;
    // A leftover length shows that a refusal resets it to 0, so an old packet cannot be sent by
    // mistake.
    buf.length = 99;
    ASSERT_EQ(encode_zvk_mail_tdn2(c.destination, small_message(), buf), c.written) << c.destination;
    if (!c.written) {
      EXPECT_EQ(buf.length, 0) << c.destination;
      continue;
    }
    const auto view = read_back(buf);
    EXPECT_EQ(view.type, Tdn2PacketType::zvk_mail);
    EXPECT_EQ(view.flags, c.destination.empty() ? 0 : kTdn2FlagGroup);
    EXPECT_EQ(view.group, c.destination);
    const auto payload = encode_zvk_mail(small_message());
    // The id depends only on the payload, so the same message gets the same id each time; setting
    // bit 0 keeps it from being 0.
    EXPECT_EQ(view.session_id, crc32c(payload) | 1u);
    const std::span<const std::uint8_t> dest(
        reinterpret_cast<const std::uint8_t*>(c.destination.data()), c.destination.size());
    EXPECT_EQ(view.object_id, crc32c(dest) | 1u);
    ZvkMailMessage back;
    ASSERT_TRUE(decode_zvk_mail_tdn2(view, back));
    EXPECT_EQ(back, small_message());
  }
  PacketBuffer buf;
  ASSERT_TRUE(encode_zvk_mail_tdn2("", small_message(), buf));
  EXPECT_EQ(read_back(buf).object_id, 1u);  // CRC of nothing is 0, bit 0 set
}

TEST(ZvkMailTdn2, RefusesInvalidAndOversizedMessages) {
  PacketBuffer buf;
  EXPECT_FALSE(encode_zvk_mail_tdn2("w1aw", ZvkMailAnnounce{}, buf));
  EXPECT_EQ(buf.length, 0);
  EXPECT_FALSE(encode_zvk_mail_tdn2("w1aw", ZvkMailFetch{std::string(41, 'a')}, buf));

  // The payload may be at most 354 bytes without a destination.
  auto deliver_of = [](std::size_t body) {
    ZvkMailDeliver d;
    // Filled by count: gcc 12 -O3 misreads a one-letter literal copy here.
    d.message_id.assign(1, 'a');
    d.origin.assign(1, 'b');
    d.final_recipient.assign(1, 'c');
    d.body = std::string(body, 'x');
    return d;
  };
  // The size with an empty body is what the other fields cost, so a body of 354 - overhead fills
  // the payload to exactly 354 bytes.
  const std::size_t overhead = encode_zvk_mail(deliver_of(0)).size();
  EXPECT_TRUE(encode_zvk_mail_tdn2("", deliver_of(354 - overhead), buf));
  // 354 bytes of payload and 30 of framing.
  EXPECT_EQ(buf.length, 384);
  EXPECT_FALSE(encode_zvk_mail_tdn2("", deliver_of(355 - overhead), buf));
  // A destination takes its length plus one byte from the room: for "w1aw" 354 - 5 = 349.
  EXPECT_TRUE(encode_zvk_mail_tdn2("w1aw", deliver_of(349 - overhead), buf));
  EXPECT_FALSE(encode_zvk_mail_tdn2("w1aw", deliver_of(350 - overhead), buf));
}

TEST(ZvkMailTdn2, DecodeLeavesTheRecordAloneOnRefusal) {
  PacketBuffer buf;
  ASSERT_TRUE(encode_zvk_mail_tdn2("w1aw", small_message(), buf));
  Tdn2PacketView view = read_back(buf);
  // An acknowledgement is a different kind of message from the fetch in the packet, so any write
  // to the output would show.
  const ZvkMailMessage before = ZvkMailAck{"kept"};
  ZvkMailMessage out = before;
  view.type = Tdn2PacketType::zvk_receipt;
  EXPECT_FALSE(decode_zvk_mail_tdn2(view, out));
  EXPECT_EQ(out, before);
  view.type = Tdn2PacketType::zvk_mail;
  // Here the packet type is right and the payload is what fails to decode.
  const std::vector<std::uint8_t> junk{'Z', 'M', 0x10, 1, 0, 0, 0, 0};
  view.payload = junk;
  EXPECT_FALSE(decode_zvk_mail_tdn2(view, out));
  EXPECT_EQ(out, before);
}

}  // namespace
}  // namespace tandrel::transport::ax25
