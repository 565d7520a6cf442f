/*
 * Pins the binary form of the mail messages and the rules for their fields. Messages are built as
 * structs, encoded, and decoded again, either intact or after their bytes were edited. Validity
 * and encoding are separate steps: the encoder accepts messages that the rules forbid, so the
 * decoder has to refuse bad bytes by itself. Exact sizes and offsets are asserted, so a change of
 * layout shows up here.
 */
#include "core/services/zvk_mail_protocol.h"

#include <gtest/gtest.h>

#include "core/ax25/crc32c.h"
#include "tests/core/services/reseal.h"

namespace tandrel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::reseal;

ZvkMailHeadline headline(std::string id, std::string origin = "n0call", std::uint32_t size = 5) {
  return {std::move(id), std::move(origin), size};
}

// Valid as it stands; tests copy it and change the fields they are about. Its id is 17 characters
// long, which the fixed offsets in ReaderRefusesBrokenFields rely on.
ZvkMailDeliver inline_deliver() {
  ZvkMailDeliver d;
  d.message_id = "n0call-29000000-7";
  d.origin = "n0call";
  d.final_recipient = "w1aw";
  d.sent_at_min = 29000000;
  d.body = "hello there";
  return d;
}

ZvkMailDeposit inline_deposit() {
  ZvkMailDeposit d;
  d.message_id = "n0call-29000000-8";
  d.origin = "n0call";
  d.final_recipient = "w1aw";
  d.sent_at_min = 29000000;
  // 10080 minutes, or seven days, after sent_at_min.
  d.expires_at_min = 29010080;
  d.body = "carry this";
  return d;
}

TEST(ZvkMailIds, CallsignAndMessageIdCharacterRules) {
  struct Case {
    std::string text;
    bool callsign;
    bool id;
  };
  // Both kinds of name refuse upper case, spaces, non-ASCII bytes and the empty string. They
  // differ in length, 20 against 40, and in punctuation: a dot, for one, is allowed in an id but
  // not in a callsign.
  const Case cases[] = {
      {"n0call", true, true},
      {"n0call/p-7", true, true},
      {"N0CALL", false, false},
      {"", false, false},
      {std::string(20, 'a'), true, true},
      {std::string(21, 'a'), false, true},
      {std::string(40, 'a'), false, true},
      {std::string(41, 'a'), false, false},
      {"a.b", false, true},
      {"a#b@c_d", false, true},
      {"a b", false, false},
      {"a\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zvk_mail_callsign_valid(c.text), c.callsign) << c.text;
    EXPECT_EQ(zvk_mail_message_id_valid(c.text), c.id) << c.text;
  }
}

TEST(ZvkMailIds, MakeMessageId) {
  EXPECT_EQ(make_zvk_mail_message_id("N0CALL", 29000000, 7), "n0call-29000000-7");
  EXPECT_EQ(make_zvk_mail_message_id("w1aw", 0, 0), "w1aw-0-0");
  // The longest id that can be made: 20 + 1 + 10 + 1 + 5 = 37 characters, within the limit of 40.
  // The callsign is lowered on the way, since an id with capitals would be invalid.
  EXPECT_EQ(make_zvk_mail_message_id(std::string(20, 'Z'), 4294967295u, 65535),
            std::string(20, 'z') + "-4294967295-65535");
  // A callsign that breaks the rules yields an empty string, which is itself no valid id. The dot
  // in the last case would be fine in an id, but the callsign rule is the one applied.
  EXPECT_EQ(make_zvk_mail_message_id("", 1, 1), "");
  EXPECT_EQ(make_zvk_mail_message_id(std::string(21, 'a'), 1, 1), "");
  EXPECT_EQ(make_zvk_mail_message_id("n0.call", 1, 1), "");
}

TEST(ZvkMailRules, ValidityTable) {
  ZvkMailDeliver empty_inline = inline_deliver();
  empty_inline.body.clear();
  ZvkMailDeliver object_deliver = inline_deliver();
  object_deliver.body.clear();
  // With a non-zero body_kind the letter refers to an object instead of carrying its text, so the
  // body must be empty. An inline letter is the reverse: its object_id must stay 0.
  object_deliver.body_kind = 1;
  object_deliver.object_id = 5;
  ZvkMailDeliver object_with_body = object_deliver;
  object_with_body.body = "x";
  ZvkMailDeliver inline_with_object = inline_deliver();
  inline_with_object.object_id = 3;
  ZvkMailDeliver long_body = inline_deliver();
  long_body.body = std::string(769, 'x');
  ZvkMailDeliver full_body = inline_deliver();
  full_body.body = std::string(768, 'x');
  // An empty inline body is refused in a deposit but accepted in a deliver, so the two types
  // cannot share one body rule.
  ZvkMailDeposit empty_deposit = inline_deposit();
  empty_deposit.body.clear();
  ZvkMailDeposit bad_recipient = inline_deposit();
  bad_recipient.final_recipient = "W1AW";

  struct Case {
    const char* name;
    ZvkMailMessage message;
    bool valid;
  };
  const Case cases[] = {
      {"announce empty", ZvkMailAnnounce{}, false},
      {"announce one", ZvkMailAnnounce{{headline("a-1")}}, true},
      {"announce nine", ZvkMailAnnounce{std::vector<ZvkMailHeadline>(9, headline("a-1"))}, false},
      {"announce bad origin", ZvkMailAnnounce{{headline("a-1", "N0CALL")}}, false},
      {"query", ZvkMailQuery{}, true},
      {"enumerate empty more", ZvkMailEnumerate{{}, true}, true},
      {"enumerate bad id", ZvkMailEnumerate{{headline("A-1")}, false}, false},
      {"fetch 41", ZvkMailFetch{std::string(41, 'a')}, false},
      {"fetch upper", ZvkMailFetch{"Abc"}, false},
      {"ack", ZvkMailAck{"abc"}, true},
      {"deposit ack empty", ZvkMailDepositAck{"", true}, false},
      {"notice", ZvkMailDeliveredNotice{"x"}, true},
      {"deliver inline", inline_deliver(), true},
      {"deliver inline empty", empty_inline, true},
      {"deliver object", object_deliver, true},
      {"deliver object with body", object_with_body, false},
      {"deliver inline with object", inline_with_object, false},
      {"deliver 768", full_body, true},
      {"deliver 769", long_body, false},
      {"deposit inline", inline_deposit(), true},
      {"deposit inline empty", empty_deposit, false},
      {"deposit bad recipient", bad_recipient, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zvk_mail_message_valid(c.message), c.valid) << c.name;
}

TEST(ZvkMailCodec, QueryIsEightBytes) {
  const Bytes bytes = encode_zvk_mail(ZvkMailQuery{});
  ASSERT_EQ(bytes.size(), 8u);
  // Two fixed letters, the version byte and the message type. With no fields to follow, the
  // checksum comes next: 4 + 4 = 8 bytes.
  const Bytes head{'Z', 'M', 0x10, 0x01};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  // The checksum covers the header and is stored high byte first.
  const std::uint32_t crc = ax25::crc32c(head);
  EXPECT_EQ(bytes[4], crc >> 24);
  EXPECT_EQ(bytes[7], crc & 0xFF);
}

TEST(ZvkMailCodec, EveryTypeRoundTrips) {
  ZvkMailDeliver object_deliver = inline_deliver();
  object_deliver.body.clear();
  object_deliver.body_kind = 2;
  // Four different bytes, like the digest's eight different values below, so that a swapped byte
  // order cannot go unnoticed.
  object_deliver.object_id = 0xDEADBEEF;
  object_deliver.body_size = 1200;
  object_deliver.body_digest = {1, 2, 3, 4, 5, 6, 7, 8};
  ZvkMailDeposit object_deposit = inline_deposit();
  object_deposit.body.clear();
  object_deposit.body_kind = 1;
  object_deposit.object_id = 77;
  ZvkMailDeposit sized_deposit = object_deposit;
  sized_deposit.body_size = 9;
  sized_deposit.body_digest = {9, 8, 7, 6, 5, 4, 3, 2};

  std::vector<ZvkMailHeadline> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(headline(std::string(40, static_cast<char>('a' + i)), std::string(20, 'q'), 768));
  }
  const ZvkMailMessage messages[] = {
      ZvkMailAnnounce{eight},        ZvkMailQuery{},
      ZvkMailEnumerate{{}, true},    ZvkMailEnumerate{{headline("x-1")}, false},
      ZvkMailFetch{"n0call-1-2"},    inline_deliver(),
      object_deliver,                ZvkMailAck{"n0call-1-2"},
      inline_deposit(),              object_deposit,
      sized_deposit,                 ZvkMailDepositAck{"a", true},
      ZvkMailDepositAck{"a", false}, ZvkMailDeliveredNotice{"a.b@c"},
  };
  for (const auto& m : messages) {
    const Bytes bytes = encode_zvk_mail(m);
    // The type byte is the alternative's position in the variant, so reordering the variant would
    // change the binary form.
    EXPECT_EQ(bytes[3], m.index());
    const auto back = decode_zvk_mail(bytes);
    ASSERT_TRUE(back.has_value()) << zvk_mail_message_words(m);
    EXPECT_EQ(*back, m) << zvk_mail_message_words(m);
  }
  // Each headline takes 1 + 40 + 1 + 20 + 4 = 66 bytes; eight make 528, plus header 4, count 1 and
  // checksum 4.
  EXPECT_EQ(encode_zvk_mail(ZvkMailAnnounce{eight}).size(), 537u);
}

TEST(ZvkMailCodec, DeliverTailOnlyWithBodySize) {
  ZvkMailDeliver d = inline_deliver();
  d.body.clear();
  d.body_kind = 1;
  d.object_id = 5;
  const std::size_t without = encode_zvk_mail(d).size();
  d.body_size = 1200;
  const Bytes with = encode_zvk_mail(d);
  // The tail is a four-byte size and an eight-byte digest; a body_size of 0 leaves it out, and the
  // reader then reports 0.
  EXPECT_EQ(with.size(), without + 12);
  d.body_size = 0;
  const auto back = decode_zvk_mail(encode_zvk_mail(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ZvkMailDeliver>(*back).body_size, 0u);
}

// The layout's upper bounds: every field at its longest and the optional
// tail present. The writer does not check, so it reaches them even though
// the rules never let a body and a tail travel together.
TEST(ZvkMailCodec, LargestDeliverAndDeposit) {
  ZvkMailDeliver d;
  d.message_id = std::string(40, 'a');
  d.origin = std::string(20, 'b');
  d.final_recipient = std::string(20, 'c');
  d.body = std::string(768, 'x');
  // Header 4, names 41 + 21 + 21, body kind 1, object id 4, sent time 4, body 2 + 768, checksum 4.
  EXPECT_EQ(encode_zvk_mail(d).size(), 870u);
  d.body_kind = 1;
  d.object_id = 1;
  d.body_size = 1;
  EXPECT_EQ(encode_zvk_mail(d).size(), 882u);
  ZvkMailDeposit p;
  p.message_id = d.message_id;
  p.origin = d.origin;
  p.final_recipient = d.final_recipient;
  p.body = d.body;
  EXPECT_EQ(encode_zvk_mail(p).size(), 869u);
  p.body_kind = 2;
  p.object_id = 1;
  p.body_size = 1;
  // A deposit keeps its body kind and object id in the tail, so the tail adds 1 + 4 + 4 + 8 = 17
  // bytes to the 869, against 12 for a deliver.
  EXPECT_EQ(encode_zvk_mail(p).size(), 886u);
}

// A message and a hand edit of its encoded bytes.
struct Corruption {
  const char* name;
  ZvkMailMessage message;
  std::function<void(Bytes&)> edit;
};

TEST(ZvkMailCodec, ReaderRefusesBrokenFields) {
  ZvkMailDeposit object_deposit = inline_deposit();
  object_deposit.body.clear();
  object_deposit.body_kind = 1;
  object_deposit.object_id = 77;
  // Offset of the deposit's tail body_kind byte: header 4, three string8,
  // two u32, string16 of an empty body.
  const std::size_t tail =
      4 + 1 + object_deposit.message_id.size() + 1 + object_deposit.origin.size() + 1 +
      object_deposit.final_recipient.size() + 8 + 2;
  // Header 4, then id, origin and recipient, each behind a length byte: the kind byte sits at
  // offset 34.
  const std::size_t deliver_kind = 4 + 1 + 17 + 1 + 6 + 1 + 4;

  std::vector<Corruption> cases = {
      {"headline count 9", ZvkMailAnnounce{std::vector<ZvkMailHeadline>(8, headline("a"))},
       [](Bytes& b) {
         b[4] = 9;
         // a ninth well-formed headline
         const Bytes extra{1, 'a', 6, 'n', '0', 'c', 'a', 'l', 'l', 0, 0, 0, 5};
         // Inserted ahead of the four checksum bytes. The headline is complete, so the count of 9
         // is the only thing wrong, not missing data.
         b.insert(b.end() - 4, extra.begin(), extra.end());
       }},
      {"deliver kind 3", inline_deliver(), [&](Bytes& b) { b[deliver_kind] = 3; }},
      {"deposit tail kind 0", object_deposit, [&](Bytes& b) { b[tail] = 0; }},
      {"deposit tail kind 3", object_deposit, [&](Bytes& b) { b[tail] = 3; }},
      {"deposit tail object 0", object_deposit,
       [&](Bytes& b) { std::fill(b.begin() + tail + 1, b.begin() + tail + 5, 0); }},
      {"trailing byte", ZvkMailAck{"abc"}, [](Bytes& b) { b.insert(b.end() - 4, 0); }},
      {"more is 2", ZvkMailEnumerate{{}, false}, [](Bytes& b) { b[5] = 2; }},
      {"id upper case", ZvkMailFetch{"abc"}, [](Bytes& b) { b[5] = 'A'; }},
      {"id length 41", ZvkMailFetch{std::string(40, 'a')},
       [](Bytes& b) {
         // The extra character makes the string really 41 long; without it the reader could refuse
         // for lack of bytes and the length limit would go untested.
         b[4] = 41;
         b.insert(b.end() - 4, 'a');
       }},
      {"short string", ZvkMailFetch{"abc"}, [](Bytes& b) { b[4] = 4; }},
      {"unknown type", ZvkMailQuery{}, [](Bytes& b) { b[3] = 9; }},
      {"version", ZvkMailQuery{}, [](Bytes& b) { b[2] = 0x11; }},
  };
  // A body whose string16 length is 769 while the bytes are there.
  ZvkMailDeliver long_body = inline_deliver();
  long_body.body = std::string(768, 'x');
  const std::size_t body_len_at = deliver_kind + 1 + 4 + 4;
  cases.push_back({"body 769", long_body, [=](Bytes& b) {
                     // 0x0301 is 769, high byte first, one more than the 768 (0x0300) encoded
                     // before.
                     b[body_len_at] = 0x03;
                     b[body_len_at + 1] = 0x01;
                     b.insert(b.end() - 4, 'x');
                   }});
  for (auto& c : cases) {
    Bytes bytes = encode_zvk_mail(c.message);
    // The unedited bytes must decode first, so that the refusal below can only come from the edit.
    ASSERT_TRUE(decode_zvk_mail(bytes)) << c.name;
    c.edit(bytes);
    // Needed after each edit because the decoder also refuses a wrong checksum, which would hide
    // whether the field itself was checked.
    reseal(bytes);
    EXPECT_FALSE(decode_zvk_mail(bytes)) << c.name;
  }
}

TEST(ZvkMailCodec, CrcShortAndTruncatedInputsAreRefused) {
  const Bytes good = encode_zvk_mail(inline_deliver());
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_zvk_mail(std::span(good).first(n))) << n;
  }
  Bytes flipped = good;
  // Offset 10 is the second l of n0call in the id. The flip turns it into m, still a legal
  // character, so only the checksum can reveal the change.
  flipped[10] ^= 0x01;
  EXPECT_FALSE(decode_zvk_mail(flipped));
  Bytes bad_crc = good;
  bad_crc.back() ^= 0x80;
  EXPECT_FALSE(decode_zvk_mail(bad_crc));
}

// The writer keeps only the low length byte of an over-long field; the
// result must never read back as a different, valid letter.
TEST(ZvkMailCodec, OverLongFieldIsRefusedNotTruncated) {
  // 300 leaves a length byte of 44, which is still above the id limit of 40.
  ZvkMailFetch fetch{std::string(300, 'a')};
  EXPECT_FALSE(zvk_mail_message_valid(fetch));
  EXPECT_FALSE(decode_zvk_mail(encode_zvk_mail(fetch)));
  ZvkMailDeliver d = inline_deliver();
  // 260 leaves a length byte of 4, a legal origin length, so the length limit on this field cannot
  // catch it. The refusal has to come from the surplus characters: read as the recipient's length,
  // a b is 98, far over 20.
  d.origin = std::string(260, 'b');
  EXPECT_FALSE(zvk_mail_message_valid(d));
  EXPECT_FALSE(decode_zvk_mail(encode_zvk_mail(d)));
}

TEST(ZvkMailWords, OnePerType) {
  // The words depend on the type alone, so default messages will do, even an empty announce that
  // the validity rules refuse.
  EXPECT_EQ(zvk_mail_message_words(ZvkMailAnnounce{}), "mail ANNOUNCE");
  EXPECT_EQ(zvk_mail_message_words(ZvkMailQuery{}), "mail QUERY");
  EXPECT_EQ(zvk_mail_message_words(ZvkMailDeliver{}), "mail DELIVER");
  EXPECT_EQ(zvk_mail_message_words(ZvkMailDepositAck{}), "mail DEPOSIT ACK");
  EXPECT_EQ(zvk_mail_message_words(ZvkMailDeliveredNotice{}), "mail DELIVERED NOTICE");
}

}  // namespace
}  // namespace tandrel::transport
