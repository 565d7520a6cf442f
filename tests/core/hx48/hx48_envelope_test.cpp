/*
 * Exercises the hx48 packet envelope codec, its size helpers, name and UTF-8 checks, and the
 * heard-list payload codec. Packets are built in memory by make, turned into bytes by encoded or
 * refused through expect_refused, and fed back to the decoder, directly or through decode.
 * Hand-written byte arrays pin the wire layout independently of the encoder, so a matching mistake
 * in both directions still shows. Each test builds its own data, so the tests can run in any
 * order.
 */
#include "core/hx48/hx48_envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::transport::hx48 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using T = Hx48PacketType;

// Copies the characters without a terminating zero. Characters above 0x7F keep their bit pattern,
// so "\xC3" becomes the byte 0xC3 whether or not char is signed.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sets only the type, names and fields. Payload, extensions and local_only keep their defaults,
// and tests assign them afterwards. Nothing is checked here, so invalid combinations can be built
// on purpose.
Hx48Packet make(T type, std::string source, std::string destination, Hx48PacketFields fields = {}) {
  Hx48Packet p;
  p.type = type;
  p.source = std::move(source);
  p.destination = std::move(destination);
  p.fields = std::move(fields);
  return p;
}

// The output starts with a junk byte because the encoder must replace the buffer, not append to
// it. A leftover 0xEE would break the exact byte and size comparisons in the callers. A refusal is
// recorded as a non-fatal failure, and the caller carries on with whatever is in the buffer.
Bytes encoded(const Hx48Packet& p) {
  Bytes out{0xEE};
  EXPECT_TRUE(encode_hx48_packet(p, out));
  return out;
}

void expect_refused(const Hx48Packet& p) {
  Bytes out{0xEE};
  EXPECT_FALSE(encode_hx48_packet(p, out));
  EXPECT_TRUE(out.empty()) << "a refused packet leaves nothing behind";
}

// Keeps only the outcome and drops the decoded packet, for tests that care about the result code
// alone.
Hx48DecodeResult decode(const Bytes& bytes) {
  Hx48Packet p;
  return decode_hx48_packet(bytes, p);
}

// The first array reads as magic 0x5A, version 1, type 1, reserved 0, header length 8, source
// length 1, 'a', destination length 0. An empty destination still costs its length byte. With
// destination "b" the header grows to 9.
TEST(Hx48Envelope, ShortestPacketsHaveTheirExactBytes) {
  EXPECT_EQ(encoded(make(T::capability_request, "a", "")), (Bytes{0x5A, 1, 1, 0, 8, 1, 'a', 0}));
  EXPECT_EQ(encoded(make(T::heard_list, "a", "b")), (Bytes{0x5A, 1, 5, 0, 9, 1, 'a', 1, 'b'}));
}

TEST(Hx48Envelope, EveryTypeRoundTripsWithFieldsAndExtensions) {
  auto answer = make(T::action_answer, "k1abc", "n0xyz",
                     Hx48ActionResponseFields{0xA1B2C3D4, Hx48ActionStatus::busy, Hx48StatusDetail::awaiting_approval});
  answer.local_only = true;
  // Tag 200 stands before tag 9 and has no value. The packet comparison below therefore requires
  // that list order and empty values survive the trip.
  answer.extensions = {{200, {}}, {9, {1, 2, 3}}};
  answer.payload = {0, 0xFF, 7};
  auto relay = make(T::relay, "w1aw", "k1abc", Hx48RelayFields{1, 4, "n0xyz/p"});
  // The relay payload is a complete encoded packet of its own. The outer decode must hand it back
  // byte for byte.
  relay.payload = encoded(make(T::chat, "n0xyz", "#ops", Hx48ChatLiveFields{7, 0, 1}));
  auto caps = make(T::capabilities, "k1abc", "w1aw", Hx48CapabilityResponseFields{0x1234, 3});
  caps.extensions = {{kHx48TagCapabilityRecord, {2, 0, 0x20, 0x11, 0, 9}}, {kHx48TagSoftware, text_bytes("x 1")}};
  auto presence = make(T::presence, "k1abc", "", Hx48PresenceFields{0x12});
  presence.payload = text_bytes("on air \xC3\xA9");
  auto chat_ack = make(T::chat_ack, "k1abc", "w1aw", Hx48ChatAckFields{99, Hx48AckStatus::progress, 2});
  chat_ack.payload = {0b10110000};
  auto request = make(T::action_request, "k1abc", "@net", Hx48ActionRequestFields{Hx48ActionKind::signal_report, 5});
  request.local_only = true;
  const std::vector<Hx48Packet> packets = {
      answer,
      relay,
      caps,
      presence,
      chat_ack,
      request,
      make(T::heard_list_request, "k1abc", "w1aw", Hx48HeardRequestFields{20}),
      make(T::verified_chat, "k1abc", "w1aw", Hx48ChatVerifiedFields{1, 2, 3, 500, 0xDEADBEEF}),
      make(T::delivery_receipt, "k1abc", "w1aw"),
      make(T::file, "k1abc", "w1aw"),
      make(T::mail, "k1abc", "#all"),
  };
  for (const auto& p : packets) {
    const Bytes bytes = encoded(p);
    Hx48Packet back;
    // Fatal on mismatch, since comparing a packet after a failed decode would only add noise. This
    // ends the whole test, so later packets in the list are not tried.
    ASSERT_EQ(decode_hx48_packet(bytes, back), Hx48DecodeResult::ok) << hx48_packet_type_words(p.type);
    EXPECT_EQ(back, p) << hx48_packet_type_words(p.type);
    EXPECT_EQ(bytes[4], bytes.size() - p.payload.size()) << "header length is the payload offset";
  }
}

TEST(Hx48Envelope, FieldsAndCodecTagsGoOutInWireOrder) {
  auto answer = make(T::action_answer, "a", "b", Hx48ActionResponseFields{0x01020304, Hx48ActionStatus::error,
                                                                          Hx48StatusDetail::storage_failure});
  answer.local_only = true;
  answer.extensions = {{7, {0xAA}}};
  answer.payload = {0x55};
  // Header length 22 is 9 bytes up to the end of "b", 5 of fields (big-endian id 1, 2, 3, 4 and
  // status 6), then three extensions. The status detail goes out as tag 1 with value 8, local_only
  // as tag 2 with no value, and the caller's tag 7 comes last. 0x55 is the payload.
  EXPECT_EQ(encoded(answer), (Bytes{0x5A, 1, 7, 0, 22, 1, 'a', 1, 'b', 1, 2, 3, 4, 6,  //
                                    1,    1, 8, 2, 0,  7, 1,   0xAA, 0x55}));
  // A status detail that does not fit the status stays an ordinary tag-1 extension.
  Bytes wrong = encoded(make(T::action_answer, "a", "b", Hx48ActionResponseFields{1, Hx48ActionStatus::refused, {}}));
  // The encoder will not produce this mismatch, so the bytes are patched by hand. The header
  // length must grow by 3 along with the insert, from 14 to 17; otherwise the appended tag, length
  // and value would be read as payload.
  wrong[4] += 3;
  wrong.insert(wrong.end(), {1, 1, 14});
  Hx48Packet back;
  ASSERT_EQ(decode_hx48_packet(wrong, back), Hx48DecodeResult::ok);
  EXPECT_FALSE(std::get<Hx48ActionResponseFields>(back.fields).status_detail.has_value());
  // Fatal so that the next line never dereferences a null pointer.
  ASSERT_NE(hx48_find_extension(back, 1), nullptr);
  EXPECT_EQ(hx48_find_extension(back, 1)->value, (Bytes{14}));
}

TEST(Hx48Envelope, EncoderRefusesBrokenRules) {
  // What is wrong here is the pairing: awaiting_approval is accepted with busy in the round-trip
  // test but not with refused.
  auto oversize_detail = make(T::action_answer, "a", "b",
                              Hx48ActionResponseFields{1, Hx48ActionStatus::refused, Hx48StatusDetail::awaiting_approval});
  auto presence_local = make(T::presence, "a", "", Hx48PresenceFields{});
  presence_local.local_only = true;
  // Tags 1 and 2 are written by the codec itself from status_detail and local_only. On chat, the
  // caller may put neither in the extension list.
  auto chat_tag2 = make(T::chat, "a", "", Hx48ChatLiveFields{1, 0, 1});
  chat_tag2.extensions = {{2, {}}};
  auto tag1 = make(T::chat, "a", "", Hx48ChatLiveFields{1, 0, 1});
  tag1.extensions = {{1, {5}}};
  auto long_ext = make(T::capability_request, "a", "");
  // A 256-byte value does not fit the one-byte extension length, and it would also push the header
  // past 255 bytes.
  long_ext.extensions = {{9, Bytes(256, 0)}};
  auto bad_text = make(T::presence, "a", "", Hx48PresenceFields{});
  bad_text.payload = {0xC3};
  auto bad_chat_text = make(T::chat, "a", "", Hx48ChatLiveFields{1, 0, 1});
  bad_chat_text.payload = {0xE2, 0x82};
  // The encoder reports only true or false, so a row cannot show which rule stopped it. Keep a new
  // row valid in everything except the rule it names, or it may pass for another reason.
  const std::vector<std::pair<const char*, Hx48Packet>> cases = {
      {"unknown type", make(static_cast<T>(8), "a", "")},
      {"wrong fields alternative", make(T::presence, "a", "", Hx48HeardRequestFields{})},
      {"fields where none belong", make(T::file, "a", "b", Hx48PresenceFields{})},
      {"upper-case source", make(T::capability_request, "K1abc", "")},
      {"leading dash", make(T::capability_request, "-k1", "")},
      {"leading slash", make(T::capability_request, "/k1", "")},
      {"only punctuation", make(T::capability_request, "k", "-/")},
      {"empty source", make(T::capability_request, "", "")},
      {"32-byte source", make(T::capability_request, std::string(32, 'a'), "")},
      {"presence with destination", make(T::presence, "a", "b", Hx48PresenceFields{})},
      {"heard list to nobody", make(T::heard_list, "a", "")},
      {"group for a qth request", make(T::action_request, "a", "#g", Hx48ActionRequestFields{Hx48ActionKind::qth, 1})},
      {"action kind 19", make(T::action_request, "a", "b", Hx48ActionRequestFields{static_cast<Hx48ActionKind>(19), 1})},
      {"answer status 7", make(T::action_answer, "a", "b", Hx48ActionResponseFields{1, Hx48ActionStatus{7}, {}})},
      {"detail against status", oversize_detail},
      {"ack status 4", make(T::chat_ack, "a", "b", Hx48ChatAckFields{1, Hx48AckStatus{4}, 0})},
      {"fragment index past count", make(T::chat, "a", "", Hx48ChatLiveFields{1, 2, 2})},
      {"fragment count 0", make(T::verified_chat, "a", "b", Hx48ChatVerifiedFields{1, 0, 0, 0, 0})},
      {"relay hop over limit", make(T::relay, "a", "b", Hx48RelayFields{3, 2, ""})},
      {"relay bad previous hop", make(T::relay, "a", "b", Hx48RelayFields{0, 2, "B"})},
      {"local-only on presence", presence_local},
      {"tag 2 in list on a local-only type", chat_tag2},
      {"tag 1 in list", tag1},
      {"extension over 255", long_ext},
      {"presence text not UTF-8", bad_text},
      {"single-fragment chat not UTF-8", bad_chat_text},
  };
  for (const auto& [what, p] : cases) {
    // Failures are raised inside expect_refused, at the same line for every row. The trace adds
    // the row's name.
    SCOPED_TRACE(what);
    expect_refused(p);
  }
}

TEST(Hx48Envelope, HeaderAndPacketSizeLimits) {
  // 7 + 1 + 0 + one extension of 2 + n: n = 245 gives a 255-byte header.
  auto p = make(T::capability_request, "a", "");
  p.extensions = {{9, Bytes(245, 1)}};
  EXPECT_EQ(encoded(p).size(), 255u);
  // One more value byte makes the header 256 bytes, which the single header-length byte cannot
  // hold.
  p.extensions[0].value.push_back(1);
  expect_refused(p);

  auto file = make(T::file, "a", "b");
  // The header takes 9 bytes (7 plus two one-letter names), so 375 payload bytes reach the
  // 384-byte packet limit exactly, and one more is refused.
  file.payload.assign(384 - 9, 0x42);
  EXPECT_EQ(encoded(file).size(), 384u);
  file.payload.push_back(0);
  expect_refused(file);
}

TEST(Hx48Envelope, ChatTextRuleDependsOnFragmentCount) {
  auto chat = make(T::chat, "a", "", Hx48ChatLiveFields{1, 0, 2});
  // 0xE2 0x82 is the start of a three-byte UTF-8 character. A fragment of a longer chat may be cut
  // inside a character, so the text check applies only when the fragment count is 1.
  chat.payload = {'h', 'i', 0xE2, 0x82};
  const Bytes two = encoded(chat);
  EXPECT_EQ(decode(two), Hx48DecodeResult::ok);
  Bytes one = two;
  // Fields start at offset 8, after the one-letter source and empty destination. Four id bytes and
  // the fragment index come first, which puts the count at offset 13.
  one[7 + 1 + 0 + 5] = 1;  // fragment_count
  EXPECT_EQ(decode(one), Hx48DecodeResult::bad_text);
}

TEST(Hx48Envelope, DecoderReportsEachFault) {
  const Bytes base = encoded(make(T::capability_request, "ab", "cd"));  // 5A 01 01 00 0B 02 a b 02 c d
  // Copies the valid 11-byte packet and changes one byte, so the expected result can be traced to
  // that byte.
  const auto with = [&base](std::size_t at, std::uint8_t v) {
    Bytes b = base;
    b[at] = v;
    return b;
  };
  // After the one field byte a single stray byte remains in the header, which would be an
  // extension fault. Expecting bad_address pins that the address rule is applied first.
  const Bytes presence_named = [] {
    Bytes b{0x5A, 1, 3, 0, 11, 1, 'a', 1, 'b', 0, 0};
    return b;
  }();
  const Bytes group_qth{0x5A, 1, 6, 0, 15, 1, 'a', 2, '#', 'g', 1, 0, 0, 0, 9};
  const Bytes relay_over_limit{0x5A, 1, 32, 0, 12, 1, 'a', 1, 'b', 3, 2, 0};
  // The previous-hop length says 32 but the header ends right there, so the outcome is truncated
  // and not bad_fields.
  const Bytes relay_long_prev{0x5A, 1, 32, 0, 12, 1, 'a', 1, 'b', 0, 2, 32};
  const Bytes chat_two_tag2{0x5A, 1, 16, 0, 18, 1, 'a', 0, 0, 0, 0, 1, 0, 1, 2, 0, 2, 0};
  const Bytes chat_tag2_value{0x5A, 1, 16, 0, 17, 1, 'a', 0, 0, 0, 0, 1, 0, 1, 2, 1, 7};
  const Bytes answer_two_tag1{0x5A, 1, 7, 0, 20, 1, 'a', 1, 'b', 0, 0, 0, 1, 5, 1, 1, 6, 1, 1, 7};
  const Bytes answer_tag1_empty{0x5A, 1, 7, 0, 16, 1, 'a', 1, 'b', 0, 0, 0, 1, 5, 1, 0};
  // The extension claims 5 value bytes, while the 11-byte header leaves room for one.
  const Bytes ext_overrun{0x5A, 1, 1, 0, 11, 1, 'a', 0, 9, 5, 0};
  const Bytes ext_one_byte{0x5A, 1, 1, 0, 9, 1, 'a', 0, 9};
  struct Case {
    const char* what;
    Bytes bytes;
    Hx48DecodeResult want;
  };
  // The header-length rows walk the limit down: 12 exceeds the 11 input bytes, 8 ends just before
  // the destination length, 5 ends before the source length, and 4 does not even cover the fixed
  // start.
  const Case cases[] = {
      {"4 bytes", Bytes{0x5A, 1, 1, 0}, Hx48DecodeResult::truncated},
      {"magic", with(0, 0x5B), Hx48DecodeResult::bad_magic},
      {"version", with(1, 2), Hx48DecodeResult::bad_version},
      {"unknown type", with(2, 8), Hx48DecodeResult::unknown_type},
      {"reserved", with(3, 1), Hx48DecodeResult::bad_reserved},
      {"header length past input", with(4, 12), Hx48DecodeResult::bad_header_length},
      {"header length 4", with(4, 4), Hx48DecodeResult::bad_header_length},
      {"header length 5", with(4, 5), Hx48DecodeResult::bad_address},
      {"no room for destination length", with(4, 8), Hx48DecodeResult::bad_address},
      {"source length 32", with(5, 32), Hx48DecodeResult::bad_address},
      {"upper-case source", with(6, 'A'), Hx48DecodeResult::bad_address},
      {"destination past header", with(8, 3), Hx48DecodeResult::bad_address},
      {"presence with destination", presence_named, Hx48DecodeResult::bad_address},
      {"group for a qth request", group_qth, Hx48DecodeResult::bad_fields},
      {"relay hop over limit", relay_over_limit, Hx48DecodeResult::bad_fields},
      {"relay previous hop 32", relay_long_prev, Hx48DecodeResult::truncated},
      {"two local-only marks", chat_two_tag2, Hx48DecodeResult::bad_extension},
      {"local-only mark with a value", chat_tag2_value, Hx48DecodeResult::bad_extension},
      {"two status details", answer_two_tag1, Hx48DecodeResult::bad_extension},
      {"empty status detail", answer_tag1_empty, Hx48DecodeResult::bad_extension},
      {"extension overruns header", ext_overrun, Hx48DecodeResult::bad_extension},
      {"one byte left in header", ext_one_byte, Hx48DecodeResult::bad_extension},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.want) << c.what;

  // A fields section cut short by the header length.
  const Bytes short_fields{0x5A, 1, 6, 0, 10, 1, 'a', 1, 'b', 0, 0, 0};
  EXPECT_EQ(decode(short_fields), Hx48DecodeResult::truncated);
}

TEST(Hx48Envelope, TagTwoIsOrdinaryOutsideLocalOnlyTypes) {
  // Presence has no local-only mark, so the same tag 2 with no value that sets local_only on other
  // types stays in the extension list here.
  const Bytes presence{0x5A, 1, 3, 0, 11, 1, 'a', 0, 0, 2, 0};
  Hx48Packet p;
  ASSERT_EQ(decode_hx48_packet(presence, p), Hx48DecodeResult::ok);
  EXPECT_FALSE(p.local_only);
  ASSERT_NE(hx48_find_extension(p, 2), nullptr);
  EXPECT_TRUE(hx48_find_extension(p, 2)->value.empty());
  EXPECT_EQ(hx48_find_extension(p, 3), nullptr);
}

TEST(Hx48Envelope, OverheadAndCapacity) {
  // Relay capacity also reserves 31 bytes for the longest previous hop: 384 - 10 - 4 - 31 = 339.
  // The overhead table below counts only that name's length byte. Chat has no such reserve: 384 -
  // 13 - 4 = 367.
  EXPECT_EQ(hx48_payload_capacity(T::relay, "ab", "cd"), 339u);
  EXPECT_EQ(hx48_payload_capacity(T::chat, "ab", "cd"), 367u);
  EXPECT_EQ(hx48_payload_capacity(T::verified_chat, std::string(31, 'a'), std::string(31, 'b')), 303u);
  EXPECT_EQ(hx48_payload_capacity(static_cast<T>(99), "ab", "cd"), 0u);
  // An unknown type is charged a whole packet as overhead, which leaves a capacity of 0.
  EXPECT_EQ(hx48_envelope_overhead(static_cast<T>(99), 1, 1), 384u);
  // Each constant is the 7 framing bytes plus the type's fixed fields; chat has 6 field bytes and
  // so gives 13. The name lengths 3 and 5 add the 8 in the check.
  const std::pair<T, std::size_t> per_type[] = {
      {T::capability_request, 7}, {T::heard_list, 7},    {T::delivery_receipt, 7}, {T::file, 7},
      {T::mail, 7},               {T::presence, 8},      {T::heard_list_request, 8}, {T::capabilities, 10},
      {T::relay, 10},             {T::action_request, 12}, {T::action_answer, 12},  {T::chat, 13},
      {T::chat_ack, 13},          {T::verified_chat, 19},
  };
  for (const auto& [type, constant] : per_type) {
    EXPECT_EQ(hx48_envelope_overhead(type, 3, 5), 8 + constant) << hx48_packet_type_words(type);
  }
  // The overhead would be 19 + 400 = 419, more than 384. The result must stop at 0 and not wrap
  // around as an unsigned subtraction would.
  EXPECT_EQ(hx48_payload_capacity(T::verified_chat, std::string(200, 'a'), std::string(200, 'b')), 0u);
  // The capacity is what the encoder really takes.
  auto chat = make(T::chat, "ab", "cd", Hx48ChatLiveFields{1, 0, 2});
  chat.payload.assign(hx48_payload_capacity(T::chat, "ab", "cd"), 'x');
  EXPECT_EQ(encoded(chat).size(), 384u);
}

TEST(Hx48Envelope, NameRules) {
  // Callsigns are lower-case letters and digits, with '-' and '/' allowed after the first
  // character, up to 31 bytes.
  const std::pair<std::string_view, bool> callsigns[] = {
      {"k1abc", true}, {"k1abc/p", true}, {"a-", true},   {"1", true},   {"", false},         {"-a", false},
      {"/a", false},   {"--", false},     {"K1", false},  {"k.1", false}, {"k\xC3\xA9", false},
  };
  for (const auto& [name, ok] : callsigns) EXPECT_EQ(valid_hx48_callsign(name), ok) << name;
  EXPECT_TRUE(valid_hx48_callsign(std::string(31, 'a')));
  EXPECT_FALSE(valid_hx48_callsign(std::string(32, 'a')));
  // Group names need '#' or '@' in front and at least one character after it. Unlike callsigns
  // they may hold upper case, '.' and '_', but not '/'.
  const std::pair<std::string_view, bool> groups[] = {
      {"#a", true}, {"@Net_1.x-y", true}, {"#", false}, {"a#", false}, {"#a/b", false},
  };
  for (const auto& [name, ok] : groups) EXPECT_EQ(valid_hx48_group_name(name), ok) << name;
}

TEST(Hx48Envelope, StrictUtf8) {
  const std::pair<Bytes, bool> cases[] = {
      {{}, true},
      {{'a', 0, 'b'}, true},
      {{0xC3, 0xA9, 0, 0xE2, 0x82, 0xAC}, true},
      {{0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xE0, 0x80, 0x80}, false},        // overlong
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above 0x10FFFF
      {{0x80}, false},
      {{0xF8, 0x80, 0x80, 0x80}, false},
      {{0xC3, 0}, false},
      {{0xE2, 0x82}, false},
  };
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(valid_utf8(bytes), ok) << ::testing::PrintToString(bytes);
}

TEST(Hx48HeardList, EntryBytes) {
  Bytes out;
  ASSERT_TRUE(encode_hx48_heard_entries({{"k1", 5, -3, false}}, out));
  // An entry is a flag byte, name length, name, big-endian minutes and a signed SNR byte in two's
  // complement, so -3 becomes 0xFD.
  EXPECT_EQ(out, (Bytes{0x00, 0x02, 0x6B, 0x31, 0x00, 0x05, 0xFD}));
  ASSERT_TRUE(encode_hx48_heard_entries({{"k1", 5, 127, true}}, out));
  EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x6B, 0x31, 0x00, 0x05, 0x7F}));
  // The buffer still holds the previous entry, so this also shows that an empty list clears it.
  ASSERT_TRUE(encode_hx48_heard_entries({}, out));
  EXPECT_TRUE(out.empty());
}

TEST(Hx48HeardList, RoundTripKeepsExtremes) {
  const std::vector<Hx48HeardEntry> entries = {
      {}, {"k1abc/m", 0, -120, false}, {std::string(31, 'z'), 0xFFFF, 120, true}, {"w1aw", 65534, 127, false}};
  auto first = entries;
  // The first entry keeps its default minutes and SNR, checked below as 0xFFFF and 127. It needs a
  // name because an empty station is refused.
  first[0].station = "n0";
  Bytes bytes;
  ASSERT_TRUE(encode_hx48_heard_entries(first, bytes));
  // The junk entry must be gone after decoding, which proves that the list is replaced and not
  // extended.
  std::vector<Hx48HeardEntry> back{{"junk", 1, 1, true}};
  ASSERT_TRUE(decode_hx48_heard_entries(bytes, back));
  EXPECT_EQ(back, first);
  EXPECT_EQ(back[0].minutes_ago, 0xFFFF);
  EXPECT_EQ(back[0].snr_db, 127);
  back = {{"junk", 1, 1, true}};
  EXPECT_TRUE(decode_hx48_heard_entries({}, back));
  EXPECT_TRUE(back.empty());
}

TEST(Hx48HeardList, BadPayloadsAndNames) {
  const Bytes good{0x00, 0x02, 'k', '1', 0x00, 0x05, 0xFD};
  const auto with = [&good](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // A list carries no entry count, so a byte after the last entry is read as the start of another,
  // incomplete one and the payload fails.
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes cut(good.begin(), good.begin() + 6);
  const std::pair<const char*, Bytes> cases[] = {
      {"flags 2", with(0, 2)},          {"length 0", with(1, 0)}, {"length 32", with(1, 32)},
      {"upper case", with(2, 'K')},     {"trailing byte", trailing}, {"runs past end", cut},
      {"length past end", with(1, 9)},
  };
  std::vector<Hx48HeardEntry> out;
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(decode_hx48_heard_entries(bytes, out)) << what;
  EXPECT_TRUE(decode_hx48_heard_entries(good, out));

  Bytes enc;
  // The first entry is valid, but one bad name refuses the whole list.
  EXPECT_FALSE(encode_hx48_heard_entries({{"k1", 1, 0, false}, {"", 1, 0, false}}, enc));
  EXPECT_FALSE(encode_hx48_heard_entries({{"-k1", 1, 0, false}}, enc));
}

}  // namespace
}  // namespace tandrel::transport::hx48
