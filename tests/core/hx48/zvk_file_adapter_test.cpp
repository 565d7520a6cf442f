/*
 * Tests the byte form of the nine file-transfer messages by encoding and decoding them. The first
 * byte is the message's index in the ZvkFileMessage variant, and the decoder demands the exact
 * length for that type, except for data messages, whose tail is free. The encoder appends to the
 * caller's buffer, so packed messages have to be split before they are decoded.
 */
#include "core/hx48/zvk_file_adapter.h"

#include <gtest/gtest.h>

namespace tandrel::transport::hx48 {
namespace {

ZvkFileOffer sample_offer(std::size_t name_length = 8, std::size_t media_length = 10) {
  ZvkFileOffer o;
  o.session_id = 0x01020304;
  auto& m = o.manifest;
  m.object_id = 0xA1B2C3D4;
  m.reserved8 = 7;
  m.file_name = std::string(name_length, 'n');
  m.media_type = std::string(media_length, 'm');
  m.file_size = 0x0000000123456789ULL;
  m.block_size = 512;
  m.block_count = 9;
  for (std::size_t i = 0; i < 32; ++i) m.sha256[i] = static_cast<std::uint8_t>(i + 1);
  m.burst_blocks = 12;
  m.reserved32 = 0xDEADBEEF;
  return o;
}

// The order must follow the variant's alternatives, because the tests use the position as type
// byte and as index into the length table. The status and reply codes are the highest ones the
// decoder accepts.
std::vector<ZvkFileMessage> one_of_each() {
  ZvkFileData data{5, 6, 7, 0x11223344, {1, 2, 3}};
  ZvkFileFinish finish{5, 6, {9, 8, 7, 6, 5, 4, 3, 2}};
  return {sample_offer(),
          ZvkFileOfferReply{5, 6, 11, 0, 16, {3, 4, 0x80000000u}, 1200},
          data,
          ZvkFilePoll{5, 6, 0},
          ZvkFileStatus{5, 6, 5, {2, 10, 6}, 77},
          finish,
          ZvkFileFinishReply{5, 6, 7, 0},
          ZvkFileAbort{5, 0, 65535},
          ZvkFileAbortReply{0, 6, 5}};
}

std::vector<std::uint8_t> encoded(const ZvkFileMessage& m) {
  std::vector<std::uint8_t> out;
  // A non-void function cannot use ASSERT_TRUE, so a refusal is recorded and the empty buffer is
  // still returned.
  EXPECT_TRUE(encode_hx48_file_message(m, out));
  return out;
}

TEST(Hx48FileForm, EveryMessageRoundTripsWithItsLength) {
  // The offer is 69 fixed bytes plus its strings: 69 + 8 + 10 = 87.
  const std::size_t lengths[] = {87, 28, 20, 13, 26, 17, 14, 11, 10};
  const auto messages = one_of_each();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto bytes = encoded(messages[i]);
    EXPECT_EQ(bytes.size(), lengths[i]) << i;
    EXPECT_EQ(bytes[0], i);
    const auto back = decode_hx48_file_message(bytes);
    ASSERT_TRUE(back) << i;
    ASSERT_EQ(back->index(), i);
    // Writing the read message again gives the same bytes: every field came back.
    EXPECT_EQ(encoded(*back), bytes) << i;
  }
  // A field the encoder left out would not show in the byte comparison, so the offer's values are
  // compared directly as well.
  const auto offer = std::get<ZvkFileOffer>(*decode_hx48_file_message(encoded(sample_offer())));
  EXPECT_TRUE(offer.manifest == sample_offer().manifest);
  EXPECT_EQ(offer.session_id, 0x01020304u);
}

TEST(Hx48FileForm, WrongLengthsAndCodesDoNotRead) {
  for (const auto& m : one_of_each()) {
    if (m.index() == 2) continue;  // data takes any tail
    auto bytes = encoded(m);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decode_hx48_file_message(std::span(bytes.data(), cut))) << m.index() << " cut " << cut;
    }
    bytes.push_back(0);
    EXPECT_FALSE(decode_hx48_file_message(bytes)) << m.index();
  }
  struct Case {
    ZvkFileMessage message;
    bool reads;
  };
  auto offer_digest2 = sample_offer();
  offer_digest2.manifest.digest_algorithm = 2;
  // The encoder writes codes past the end of their range, such as status 6, and the decoder is
  // what refuses them. Data without a payload and an offer with empty strings are both valid.
  const Case cases[] = {
      {ZvkFileStatus{1, 1, 6, {}, 0}, false},  {ZvkFileStatus{1, 1, 5, {}, 0}, true},
      {ZvkFileOfferReply{1, 1, 12, 0, 0, {}, 0}, false}, {ZvkFileFinishReply{1, 1, 8, 0}, false},
      {ZvkFileAbortReply{1, 1, 6}, false},     {offer_digest2, false},
      {ZvkFileData{1, 1, 0, 0, {}}, true},     {sample_offer(0, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hx48_file_message(encoded(c.message)).has_value(), c.reads);
  const std::vector<std::uint8_t> nine = {9, 0, 0, 0};
  const std::vector<std::uint8_t> high = {255};
  EXPECT_FALSE(decode_hx48_file_message(nine));
  EXPECT_FALSE(decode_hx48_file_message(high));
  EXPECT_FALSE(decode_hx48_file_message({}));
}

TEST(Hx48FileForm, OfferStringLimitsAndAppending) {
  std::vector<std::uint8_t> out = {0xAA};
  EXPECT_FALSE(encode_hx48_file_message(sample_offer(256, 0), out));
  // A refused message leaves the buffer as it was, with no partial offer behind the 0xAA.
  EXPECT_EQ(out, std::vector<std::uint8_t>{0xAA});
  out.clear();
  EXPECT_TRUE(encode_hx48_file_message(sample_offer(255, 255), out));
  // The longest offer: 69 + 255 + 255 = 579.
  EXPECT_EQ(out.size(), 579u);
  EXPECT_TRUE(decode_hx48_file_message(out));

  std::vector<std::uint8_t> both;
  ASSERT_TRUE(encode_hx48_file_message(ZvkFilePoll{1, 2, 3}, both));
  ASSERT_TRUE(encode_hx48_file_message(ZvkFileAbortReply{1, 2, 0}, both));
  // 13 bytes of poll followed by 10 of abort reply; the spans below cut at that boundary.
  ASSERT_EQ(both.size(), 23u);
  EXPECT_TRUE(decode_hx48_file_message(std::span(both.data(), 13)));
  EXPECT_TRUE(decode_hx48_file_message(std::span(both.data() + 13, 10)));
}

}  // namespace
}  // namespace tandrel::transport::hx48
