/*
 * Checks the text envelopes that carry file, mail and receipt messages: a message becomes bytes
 * ending in a check value, the bytes are spelled in lowercase letters, and a prefix goes in front.
 * The tests start with the spelling alone, then send messages of each kind out and back. Damaged
 * or badly laid out text must be refused, and for files the refusal is also classified by cause.
 * Several cases build envelopes by hand from spell, so that a wrong body can still carry a
 * matching check value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"
#include "core/services/zvk_wire.h"

namespace fl = tandrel::transport::fsq_legacy;
using namespace tandrel::transport;

namespace {

// Gives the letters alone, with neither prefix nor check value.
std::string spell(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  fl::base26::append(bytes, s);
  return s;
}

TEST(ZvkBase26, WorkedSpellingsAndFaults) {
  // Up to four bytes are read as one number, high byte first, and written in base 26 with a as 0.
  // Four bytes take seven letters; a tail of 1, 2 or 3 bytes takes 2, 4 or 6. So 0xFF = 9 x 26 +
  // 21 gives jv. Leading zeros stay, which lets the letter count fix the byte count.
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* letters;
  } cases[] = {{{0x61, 0x62, 0x63}, "anzdcl"},       {{0, 0, 0, 0}, "aaaaaaa"},
               {{0xFF, 0xFF, 0xFF, 0xFF}, "nxmrlxv"}, {{0xFF}, "jv"},
               {{0xFF, 0xFF}, "dsyp"},                {{0xFF, 0xFF, 0xFF}, "bksojn"},
               {{}, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(spell(c.bytes), c.letters);
    // Old contents show that decode replaces the vector instead of adding to it.
    std::vector<std::uint8_t> out{9, 9};
    ASSERT_TRUE(fl::base26::decode(c.letters, out)) << c.letters;
    EXPECT_EQ(out, c.bytes) << c.letters;
  }
  // Tails of 1, 3 or 5 letters match no byte count. kk is 10 x 26 + 10 = 270, too big for one
  // byte, and nxmrlxw is 2^32, too big for four. The last entry has a good first group, yet out
  // must still end up empty.
  for (const char* bad : {"a", "aaa", "aaaaa", "zzzzzzz", "kk", "aB", "nxmrlxw", "aaaaaaa!a"}) {
    std::vector<std::uint8_t> out{1};
    EXPECT_FALSE(fl::base26::decode(bad, out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
}

TEST(ZvkFileEnvelope, WorkedPollVector) {
  const ZvkFileMessage poll = ZvkFilePoll{1, 2, 1};
  const auto text = fl::encode_zvk_file_fsq(poll, 2048);
  ASSERT_TRUE(text.has_value());
  // Thirteen body bytes and four of check value make 17, spelled in 4 x 7 + 2 = 30 letters; the
  // prefix adds six. The first group, aegdrcq, is 0x03000000: kind 3, then the three high bytes of
  // session 1.
  EXPECT_EQ(*text, "zvkf1:aegdrcqabksojoacvlctcacgzvjbdk");
  EXPECT_EQ(text->size(), 36u);
  // The limit counts the whole text, prefix included, and a text of exactly that length is
  // accepted.
  EXPECT_FALSE(fl::encode_zvk_file_fsq(poll, 35).has_value());
  EXPECT_TRUE(fl::encode_zvk_file_fsq(poll, 36).has_value());
  const auto back = fl::decode_zvk_file_fsq(*text);
  ASSERT_TRUE(back.has_value());
  const auto& p = std::get<ZvkFilePoll>(*back);
  EXPECT_EQ(p.session_id, 1u);
  EXPECT_EQ(p.object_id, 2u);
  EXPECT_EQ(p.round, 1u);
}

// Holds every file message kind at least once. The full offer must stay first, because
// ClassesAndLayoutRules takes element 0 as a ZvkFileOffer.
std::vector<ZvkFileMessage> every_file_message() {
  ZvkFileOffer offer;
  offer.session_id = 0x01020304;
  offer.manifest.object_id = 77;
  offer.manifest.version = 1;
  offer.manifest.reserved8 = 3;
  offer.manifest.file_name = "notes.txt";
  offer.manifest.media_type = "text/plain";
  // Needs more than 32 bits, so a codec that dropped the upper half would fail the round trip.
  offer.manifest.file_size = 0x1'0000'0005ULL;
  offer.manifest.block_size = 512;
  offer.manifest.block_count = 9;
  for (std::size_t i = 0; i < 32; ++i) offer.manifest.sha256[i] = static_cast<std::uint8_t>(i * 7);
  offer.manifest.digest_algorithm = 1;
  offer.manifest.burst_blocks = 16;
  offer.manifest.feature_flags = 0xA5A5A5A5;
  offer.manifest.reserved32 = 9;
  ZvkFileOffer no_media = offer;
  no_media.manifest.media_type.clear();
  // The summary starts with round 0, the value the reader fills in; another round would not
  // compare equal after the trip.
  ZvkFileOfferReply reply{5, 6, 11, 1, 2, {0, 3, 0xF0F0F0F0}, 1500};
  ZvkFileData data{5, 6, 7, 0xDEADBEEF, {1, 2, 3, 0, 255}};
  ZvkFileStatus status{5, 6, 5, {4, 8, 0xFF}, 250};
  ZvkFileFinish finish{5, 6, {1, 2, 3, 4, 5, 6, 7, 8}};
  ZvkFileFinishReply finish_reply{5, 6, 7, 99};
  ZvkFileAbort abort{5, 6, 0xBEEF};
  ZvkFileAbortReply abort_reply{5, 6, 5};
  return {offer, no_media, reply, data, ZvkFilePoll{5, 6, 3}, status, finish, finish_reply, abort, abort_reply};
}

bool same(const ZvkFileMessage& a, const ZvkFileMessage& b) {
  // With equal indexes, std::get<T>(b) below cannot throw.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, ZvkFileOffer>) {
          return x.session_id == y.session_id && x.manifest == y.manifest;
        } else if constexpr (std::is_same_v<T, ZvkFileData>) {
          return x.session_id == y.session_id && x.object_id == y.object_id && x.block_index == y.block_index &&
                 x.check == y.check && x.bytes == y.bytes;
        } else if constexpr (std::is_same_v<T, ZvkFileOfferReply>) {
          return x.result == y.result && x.reserved == y.reserved && x.burst_blocks == y.burst_blocks &&
                 x.summary == y.summary && x.retry_after_ms == y.retry_after_ms;
        } else if constexpr (std::is_same_v<T, ZvkFileStatus>) {
          return x.result == y.result && x.summary == y.summary && x.retry_after_ms == y.retry_after_ms;
        } else {
          // Poll, Finish, FinishReply, Abort and AbortReply end up here and are compared through
          // their word form, built from the whole variants.
          return zvk_file_message_words(a) == zvk_file_message_words(b);
        }
      },
      a);
}

TEST(ZvkFileEnvelope, EveryKindRoundTripsAndClassifiesIntact) {
  for (const auto& m : every_file_message()) {
    const auto text = fl::encode_zvk_file_fsq(m, 2048);
    ASSERT_TRUE(text.has_value()) << m.index();
    EXPECT_TRUE(fl::is_zvk_file_envelope(*text));
    const auto back = fl::decode_zvk_file_fsq(*text);
    ASSERT_TRUE(back.has_value()) << m.index();
    EXPECT_TRUE(same(m, *back)) << m.index();
    EXPECT_EQ(fl::classify_zvk_file_envelope(*text), fl::ZvkFileEnvelopeClass::intact);
  }
  // The reply's round is not carried; the reader sets it to 0.
  ZvkFileOfferReply reply{5, 6, 0, 0, 0, {9, 3, 1}, 0};
  const auto back = fl::decode_zvk_file_fsq(*fl::encode_zvk_file_fsq(reply, 2048));
  EXPECT_EQ(std::get<ZvkFileOfferReply>(*back).summary.round, 0u);
}

// Spells bytes followed by their check value, as a sender with another layout would.
std::string envelope_of(std::vector<std::uint8_t> body) {
  // The check value is computed before put_u32 appends to body, so it covers the body alone. The
  // body is a copy, and the caller's bytes stay as they were.
  tandrel::transport::zvk_wire::put_u32(body, zvk_crc32c(body));
  return "zvkf1:" + spell(body);
}

TEST(ZvkFileEnvelope, ClassesAndLayoutRules) {
  // Kind in byte 0, session in 1 to 4, object in 5 to 8, round in 9 to 12, each number high byte
  // first. Setting byte 4 or 12 to 0 therefore clears the whole session or round.
  const std::vector<std::uint8_t> poll{3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1};
  auto with = [&](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto longer = poll;
  longer.push_back(0);
  auto shorter = poll;
  shorter.pop_back();
  std::string damaged = envelope_of(poll);
  // Index 10 is the fifth letter after the prefix. The new letter is still valid and the group
  // still fits four bytes, so only the check value can reveal the change.
  damaged[10] = damaged[10] == 'a' ? 'b' : 'a';
  // The prefix must match in case and have something after it. Seven letters a decode to four
  // bytes, enough for a check value but no body, which counts as lost characters. The
  // structure_invalid rows all carry a matching check value, so it is the layout rules that refuse
  // them.
  const struct {
    std::string text;
    fl::ZvkFileEnvelopeClass cls;
  } cases[] = {
      {"zvkf1:", fl::ZvkFileEnvelopeClass::not_envelope},
      {"ZVKF1:aaaaaaa", fl::ZvkFileEnvelopeClass::not_envelope},
      {"zvkf1:a", fl::ZvkFileEnvelopeClass::characters_lost},
      {"zvkf1:aegdrcQabksojoacvlctcacgzvjbdk", fl::ZvkFileEnvelopeClass::characters_lost},
      {"zvkf1:aaaaaaa", fl::ZvkFileEnvelopeClass::characters_lost},
      {damaged, fl::ZvkFileEnvelopeClass::crc_mismatch},
      {envelope_of(longer), fl::ZvkFileEnvelopeClass::structure_invalid},
      {envelope_of(shorter), fl::ZvkFileEnvelopeClass::structure_invalid},
      {envelope_of({3, 0, 0, 0, 1}), fl::ZvkFileEnvelopeClass::structure_invalid},
      {envelope_of(with(poll, 12, 0)), fl::ZvkFileEnvelopeClass::structure_invalid},  // round 0
      {envelope_of(with(poll, 4, 0)), fl::ZvkFileEnvelopeClass::structure_invalid},   // session 0
      {envelope_of(with(poll, 0, 9)), fl::ZvkFileEnvelopeClass::structure_invalid},   // kind 9
      {envelope_of({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       fl::ZvkFileEnvelopeClass::structure_invalid},  // data length 0
      {envelope_of({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 7}),
       fl::ZvkFileEnvelopeClass::structure_invalid},  // length disagrees
      {envelope_of({8, 0, 0, 0, 1, 0, 0, 0, 2, 6}), fl::ZvkFileEnvelopeClass::structure_invalid},  // result 6
      {envelope_of(poll), fl::ZvkFileEnvelopeClass::intact},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fl::classify_zvk_file_envelope(c.text), c.cls) << c.text;
    EXPECT_EQ(fl::decode_zvk_file_fsq(c.text).has_value(), c.cls == fl::ZvkFileEnvelopeClass::intact) << c.text;
  }
  // Every kind, one byte longer or shorter before a matching check value.
  for (const auto& m : every_file_message()) {
    std::vector<std::uint8_t> bytes;
    // Skips the six-character prefix; the old check value is then cut off so that envelope_of can
    // add one for the altered body.
    ASSERT_TRUE(fl::base26::decode(fl::encode_zvk_file_fsq(m, 4096)->substr(6), bytes));
    ASSERT_GT(bytes.size(), 4u);
    bytes.erase(bytes.end() - 4, bytes.end());
    auto plus = bytes;
    plus.push_back(0);
    auto minus = bytes;
    minus.pop_back();
    EXPECT_EQ(fl::classify_zvk_file_envelope(envelope_of(plus)), fl::ZvkFileEnvelopeClass::structure_invalid) << m.index();
    EXPECT_EQ(fl::classify_zvk_file_envelope(envelope_of(minus)), fl::ZvkFileEnvelopeClass::structure_invalid)
        << m.index();
  }
  ZvkFileOffer no_name = std::get<ZvkFileOffer>(every_file_message()[0]);
  no_name.manifest.file_name.clear();
  // An empty file name can be encoded but is refused on reading, unlike the empty media type of
  // no_media.
  EXPECT_FALSE(fl::decode_zvk_file_fsq(*fl::encode_zvk_file_fsq(no_name, 2048)).has_value());
  ZvkFileOffer long_name = std::get<ZvkFileOffer>(every_file_message()[0]);
  // The text would fit well within 4096 characters, so it is the name's length that stops the
  // encoder.
  long_name.manifest.file_name.assign(256, 'x');
  EXPECT_FALSE(fl::encode_zvk_file_fsq(long_name, 4096).has_value());
}

TEST(ZvkFileEnvelope, SizeFormulas) {
  // Take off six for the prefix, then count four bytes per seven letters plus the tail. 104 leaves
  // 98 letters, or 56 bytes; a Data message spends 19 on its header and 4 on the check value,
  // leaving 33. One character less would leave 32, and the answer is 0. At 2048 the 1143 bytes
  // left are capped at 512.
  const struct {
    std::size_t chars, max_bytes, block;
  } cases[] = {{6, 0, 0}, {7, 0, 0}, {8, 1, 0}, {12, 3, 0}, {13, 4, 0}, {103, 55, 0}, {104, 56, 33},
               {942, 534, 511}, {943, 535, 512}, {2048, 1166, 512}};
  for (const auto& c : cases) {
    EXPECT_EQ(fl::zvk_file_fsq_maximum_message_bytes(c.chars), c.max_bytes) << c.chars;
    EXPECT_EQ(fl::zvk_file_fsq_recommended_block_bytes(c.chars), c.block) << c.chars;
  }
  // The largest Data message of the recommended size fits the limit exactly or below.
  ZvkFileData d{1, 2, 0, 0, std::vector<std::uint8_t>(512, 0xAB)};
  // 19 + 512 + 4 = 535 bytes take 133 x 7 + 6 = 937 letters, so the text has 943 characters.
  EXPECT_TRUE(fl::encode_zvk_file_fsq(d, 2048).has_value());
}

// Holds valid samples only, since the round trip asserts zvk_mail_message_valid before encoding.
std::vector<ZvkMailMessage> every_mail_message() {
  ZvkMailDeliver deliver;
  deliver.message_id = "n0call-29000000-7";
  deliver.origin = "n0call";
  deliver.final_recipient = "w1aw";
  deliver.sent_at_min = 29000000;
  deliver.body = "hello there";
  ZvkMailDeposit deposit;
  deposit.message_id = "n0call-29000000-8";
  deposit.origin = "n0call";
  deposit.final_recipient = "w1aw";
  deposit.sent_at_min = 29000000;
  deposit.expires_at_min = 29010080;
  deposit.body = "carry this";
  const ZvkMailHeadline h{"n0call-29000000-7", "n0call", 11};
  return {ZvkMailAnnounce{{h}},
          ZvkMailQuery{},
          ZvkMailEnumerate{{h, h}, true},
          ZvkMailFetch{"n0call-29000000-7"},
          deliver,
          ZvkMailAck{"n0call-29000000-7"},
          deposit,
          ZvkMailDepositAck{"n0call-29000000-8", true},
          ZvkMailDeliveredNotice{"n0call-29000000-8"}};
}

TEST(ZvkMailEnvelope, EveryMailMessageRoundTrips) {
  for (const auto& m : every_mail_message()) {
    ASSERT_TRUE(zvk_mail_message_valid(m)) << m.index();
    const auto text = fl::encode_zvk_mail_fsq(m, 2048);
    ASSERT_TRUE(text.has_value()) << m.index();
    EXPECT_TRUE(fl::is_zvk_mail_envelope(*text));
    EXPECT_EQ(text->substr(0, 6), "zvkm1:");
    const auto back = fl::decode_zvk_mail_fsq(*text);
    ASSERT_TRUE(back.has_value()) << m.index();
    EXPECT_EQ(*back, m) << m.index();
    EXPECT_FALSE(fl::decode_zvk_receipt_fsq(*text).has_value());
    EXPECT_FALSE(fl::decode_zvk_file_fsq(*text).has_value());
    // The text's own length is the smallest limit that works; one less must give nothing, not a
    // shortened message.
    EXPECT_TRUE(fl::encode_zvk_mail_fsq(m, text->size()).has_value());
    EXPECT_FALSE(fl::encode_zvk_mail_fsq(m, text->size() - 1).has_value());
  }
}

TEST(ZvkMailEnvelope, RefusalsAndDamage) {
  EXPECT_FALSE(fl::encode_zvk_mail_fsq(ZvkMailAnnounce{}, 2048).has_value());  // no headlines: invalid
  const ZvkMailMessage fetch = ZvkMailFetch{"n0call-29000000-7"};
  // These bytes already end in their own check value, so spelling them behind the prefix is enough
  // to form an envelope. The flipped bit leaves the letters valid, and the refusal has to come
  // from the check.
  auto bytes = encode_zvk_mail(fetch);
  bytes[bytes.size() - 1] ^= 0x01;  // inner CRC-32C damaged before spelling
  EXPECT_FALSE(fl::decode_zvk_mail_fsq("zvkm1:" + spell(bytes)).has_value());
  // The last two entries use the letters of the worked file poll, first behind the mail prefix and
  // then behind their own. Well-formed letters must not pass as mail or as a receipt.
  for (const char* bad : {"zvkm1:", "zvkm1:a", "zvkm1:aaa", "zvkm1:aaaaa", "zvkm1:aegdrcqabksojoacvlctcacgzvjbdk",
                          "zvkf1:aegdrcqabksojoacvlctcacgzvjbdk"}) {
    EXPECT_FALSE(fl::decode_zvk_mail_fsq(bad).has_value()) << bad;
    EXPECT_FALSE(fl::decode_zvk_receipt_fsq(bad).has_value()) << bad;
  }
}

TEST(ZvkReceiptEnvelope, RoundTripsAndRefusals) {
  // A receipt names its message either by id, with the digest 0, or by digest, with the id empty;
  // both forms must survive the trip.
  ZvkReceipt by_id{0, "w1aw", "n0call-29000000-7", 0, 29000100};
  ZvkReceipt by_digest{0, "n0call", "", 0xCAFEBABE, 29000200};
  for (const auto& r : {by_id, by_digest}) {
    ASSERT_TRUE(zvk_receipt_valid(r));
    const auto text = fl::encode_zvk_receipt_fsq(r, 2048);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(fl::is_zvk_receipt_envelope(*text));
    const auto back = fl::decode_zvk_receipt_fsq(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
    EXPECT_FALSE(fl::decode_zvk_mail_fsq(*text).has_value());
    EXPECT_FALSE(fl::encode_zvk_receipt_fsq(r, text->size() - 1).has_value());
  }
  EXPECT_FALSE(fl::encode_zvk_receipt_fsq(ZvkReceipt{1, "W1AW!", "", 5, 0}, 2048).has_value());
}

}  // namespace
