/*
 * Checks the TDN2 packet codec and the smaller records carried inside its packets: station
 * actions, capabilities, signal metrics, mailbox text and transfer identities. Tests describe a
 * packet as flags, fragment numbers and a Storage, turn that into a view, encode it, and then
 * compare the bytes, decode them or damage them. The type rules are tried on both the writer and
 * the reader, with a fresh CRC-32C where the checksum would otherwise refuse the packet first.
 * What a refusal leaves in the output differs between functions, and several tests pin that down.
 */
#include "core/ax25/tdn2_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/ax25/crc32c.h"

namespace tandrel::transport::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The type name goes into the failure message because many tests share this helper and the failing
// line alone would not tell which packet was refused.
Bytes encoded(const Tdn2PacketView& view) {
  PacketBuffer out;
  EXPECT_TRUE(encode_tdn2_packet(view, out)) << tdn2_packet_type_name(view.type);
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

// Changes one byte of a valid packet and writes a fresh CRC-32C, so only the
// rule under test can refuse it.
Bytes resealed(Bytes packet, std::size_t offset, std::uint8_t value) {
  // The CRC covers everything before the last four bytes and is stored there high byte first, so
  // the byte must be changed before the sum is taken.
  packet[offset] = value;
  const std::uint32_t crc = crc32c({packet.data(), packet.size() - 4});
  for (int i = 0; i < 4; ++i) packet[packet.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return packet;
}

// Backing storage for the spans of the views built below.
struct Storage {
  Bytes extension;
  Bytes payload;
  std::string group;
};

// The view borrows group, extension and payload from s, so s must live until the view has been
// encoded. Passing a temporary straight into encoded() works, because the temporary lasts to the
// end of that expression and encoded() returns a copy.
Tdn2PacketView view_of(Tdn2PacketType type, std::uint8_t flags, std::uint32_t index, std::uint32_t count,
                       const Storage& s) {
  Tdn2PacketView v;
  v.type = type;
  v.flags = flags;
  // Both ids have four different bytes, so a swapped byte order or a mix-up of the two fields
  // shows in the wire test. Neither may be 0, since the codec refuses zero ids.
  v.session_id = 0x01020304;
  v.object_id = 0x0A0B0C0D;
  v.fragment_index = index;
  v.fragment_count = count;
  v.group = s.group;
  v.extension = s.extension;
  v.payload = s.payload;
  return v;
}

// Takes any status, including ones that do not suit the packet's flags. The extension is encoded
// on its own terms, and only the packet rules compare its status with the request and answer bits.
Bytes action_extension(Tdn2StationAction action, Tdn2ActionStatus status) {
  Tdn2StationActionExtension e;
  e.action = action;
  e.status = status;
  e.reference = 77;
  std::array<std::uint8_t, kTdn2StationActionExtensionBytes> out{};
  EXPECT_TRUE(encode_tdn2_station_action_extension(e, out));
  return {out.begin(), out.end()};
}

Bytes capabilities_bytes() {
  Tdn2Capabilities c;
  // Encoding would succeed without this, but the capabilities reader refuses a zero limit.
  c.payload_limit = 200;
  PacketBuffer out;
  EXPECT_TRUE(encode_tdn2_capabilities(c, out));
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

// One packet description. Storage sits inside the case, so the views made in the loops stay valid
// as long as the table does.
struct TypeCase {
  const char* name;
  Tdn2PacketType type;
  std::uint8_t flags;
  std::uint32_t index, count;
  Storage storage;
};

// One valid packet of every type, at the edge of its rules where there is one.
std::vector<TypeCase> valid_cases() {
  using T = Tdn2PacketType;
  using A = Tdn2StationAction;
  using S = Tdn2ActionStatus;
  // Flag 0x08 goes with a group and must be set exactly when one is given. For a file block, 0x10
  // selects the 4-byte extension in place of the 6-byte one. For a station action, 0x20 marks a
  // request and 0x40 an answer, and 0x80 on an answer needs a nonzero status. The index and count
  // rules depend on the type: a chat ack may carry 9 of 9, while a chat needs an index below its
  // count.
  return {
      {"chat, empty", T::chat, 0x00, 0, 1, {}},
      {"chat, group", T::chat, 0x0F, 2, 3, {{}, Bytes(10, 'a'), "#ops"}},
      {"chat ack", T::chat_ack, 0x44, 9, 9, {}},
      {"repair request", T::repair_request, 0x20, 1, 0, {}},
      {"capability record tail", T::capability, 0x44, 0, 0, {{}, Bytes{1, 2, 3, 4, 5, 6, 5, 2, 'k', 'l'}, ""}},
      {"capabilities", T::capability, 0x40, 0, 0, {{}, capabilities_bytes(), ""}},
      {"capability request", T::capability_request, 0x28, 0, 0, {{}, capabilities_bytes(), "@net"}},
      {"file offer", T::file_offer, 0x05, 0, 4, {{}, Bytes{1}, ""}},
      {"file block, short extension", T::file_block, 0x14, 3, 0, {Bytes(4, 1), Bytes{1}, ""}},
      {"file block", T::file_block, 0x04, 3, 0, {Bytes(6, 1), Bytes{1, 2}, ""}},
      {"file ack", T::file_ack, 0xC4, 0, 0, {}},
      {"file completion", T::file_completion, 0xA6, 0, 0, {Bytes(8, 2), {}, ""}},
      {"presence", T::presence, 0x00, 0, 0, {{}, Bytes(128, 'p'), ""}},
      {"group message", T::group_message, 0x0B, 0, 1, {{}, Bytes{'h'}, "#ops"}},
      {"relayed frame", T::relayed_frame, 0x00, 0, 0, {Bytes(3, 9), Bytes{1}, ""}},
      {"signal report", T::signal_report, 0x48, 0, 0, {{}, Bytes(18, 0), "#x"}},
      {"station action request", T::station_action, 0x20, 0, 0, {action_extension(A::qth, S::none), {}, ""}},
      {"station action answer", T::station_action, 0x40, 0, 2,
       {action_extension(A::software, S::none), Bytes{'v', '1', 0xC3, 0xA9}, ""}},
      {"station action failed answer", T::station_action, 0xC0, 1, 2,
       {action_extension(A::signal_report, S::busy), Bytes(18, 0), ""}},
      {"turn end", T::turn_end, 0x04, 0, 0, {}},
      {"turn grant", T::turn_grant, 0x44, 0, 0, {{}, Bytes(4, 0), ""}},
      {"zvk file offer", T::zvk_file_offer, 0x24, 0, 0, {Bytes(12, 0), Bytes(49, 0), ""}},
      {"zvk file offer reply", T::zvk_file_offer_reply, 0x44, 5, 5, {Bytes(8, 0), {}, ""}},
      {"zvk file block", T::zvk_file_block, 0x04, 7, 0, {{}, Bytes(200, 0), ""}},
      {"zvk file poll", T::zvk_file_poll, 0x24, 1, 0, {}},
      {"zvk file status", T::zvk_file_status, 0x44, 1, 1, {Bytes(12, 0), {}, ""}},
      {"zvk file finish", T::zvk_file_finish, 0x24, 0, 0, {Bytes(8, 0), {}, ""}},
      {"zvk file finish reply", T::zvk_file_finish_reply, 0x44, 0, 0, {Bytes(8, 0), {}, ""}},
      {"zvk file abort", T::zvk_file_abort, 0x24, 0xFFFF, 0, {}},
      {"zvk file abort reply", T::zvk_file_abort_reply, 0x44, 0, 0, {Bytes(4, 0), {}, ""}},
      {"zvk mail", T::zvk_mail, 0x00, 0, 0, {{}, Bytes{1}, ""}},
      {"zvk receipt", T::zvk_receipt, 0x08, 0, 0, {{}, Bytes{1}, "#r"}},
  };
}

TEST(Tdn2Packet, WireLayout) {
  Storage s{{}, Bytes{'h', 'i'}, "#ops"};
  const Bytes packet = encoded(view_of(Tdn2PacketType::chat, 0x09, 0, 1, s));
  // Type is byte 4, flags 5, header length 6 and a reserved zero 7. Session, object, index and
  // count take four bytes each from 8, the payload length is at 24-25, and the group length is at
  // 26. The header length is 31 here: 26 fixed bytes, 1 length byte and 4 group bytes. Without a
  // group the length byte is left out too, and the header shrinks to 26.
  const Bytes head = {'T', 'D', 'N', '2', 1, 0x09, 31, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D,
                      0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 4, '#', 'o', 'p', 's', 'h', 'i'};
  ASSERT_EQ(packet.size(), head.size() + 4);
  EXPECT_EQ(Bytes(packet.begin(), packet.end() - 4), head);
  const std::uint32_t crc = crc32c(head);
  // The packet is 37 bytes: 31 of header, 2 of payload, then the CRC at 33-36 with its high byte
  // first.
  EXPECT_EQ(packet[33], crc >> 24);
  EXPECT_EQ(packet[36], crc & 0xFF);
}

TEST(Tdn2Packet, EveryTypeRoundTrips) {
  // The loop keeps the table alive while the views point into its storage. Decoding must return
  // the fields exactly as given, including the flags, so the reader may not normalise them.
  for (const TypeCase& c : valid_cases()) {
    const Tdn2PacketView view = view_of(c.type, c.flags, c.index, c.count, c.storage);
    const Bytes packet = encoded(view);
    Tdn2PacketView back;
    ASSERT_TRUE(decode_tdn2_packet(packet, back)) << c.name;
    EXPECT_EQ(back.type, c.type) << c.name;
    EXPECT_EQ(back.flags, c.flags) << c.name;
    EXPECT_EQ(back.session_id, view.session_id) << c.name;
    EXPECT_EQ(back.object_id, view.object_id) << c.name;
    EXPECT_EQ(back.fragment_index, c.index) << c.name;
    EXPECT_EQ(back.fragment_count, c.count) << c.name;
    EXPECT_EQ(back.group, c.storage.group) << c.name;
    EXPECT_EQ(Bytes(back.extension.begin(), back.extension.end()), c.storage.extension) << c.name;
    EXPECT_EQ(Bytes(back.payload.begin(), back.payload.end()), c.storage.payload) << c.name;
  }
}

// Each case breaks a rule that a similar entry in valid_cases keeps, often by one step: presence
// with 129 bytes against 128, an abort index of 0x10000 against 0xFFFF, a relayed frame extension
// of 2 bytes against 3.
TEST(Tdn2Packet, TypeRulesRefusedByWriterAndReader) {
  using T = Tdn2PacketType;
  using A = Tdn2StationAction;
  using S = Tdn2ActionStatus;
  struct Case {
    const char* name;
    T type;
    std::uint8_t flags;
    std::uint32_t index, count;
    Storage storage;
  };
  // Some cases fail on content alone. The bytes 0xC0 0xAF have a permitted length for a text
  // action but are an overlong UTF-8 form, and the bad action extension has the right 8 bytes but
  // version 2.
  const Case cases[] = {
      {"chat index = count", T::chat, 0x00, 1, 1, {}},
      {"chat count 0", T::chat, 0x00, 0, 0, {}},
      {"group flag, no group", T::chat, 0x08, 0, 1, {}},
      {"group, no flag", T::chat, 0x00, 0, 1, {{}, {}, "#ops"}},
      {"group message without group bit", T::group_message, 0x03, 0, 1, {}},
      {"presence 129 bytes", T::presence, 0x00, 0, 0, {{}, Bytes(129, 'p'), ""}},
      {"short file block, long extension", T::file_block, 0x14, 0, 0, {Bytes(6, 1), Bytes{1}, ""}},
      {"file block, short extension", T::file_block, 0x04, 0, 0, {Bytes(4, 1), Bytes{1}, ""}},
      {"capabilities, identifiers", T::capability, 0x40, 1, 0, {{}, capabilities_bytes(), ""}},
      {"capability tail too long", T::capability, 0x44, 0, 0, {{}, Bytes(65, 0), ""}},
      {"answer flag 0x80, status 0", T::station_action, 0xC0, 0, 0,
       {action_extension(A::qth, S::none), {}, ""}},
      {"request with a status", T::station_action, 0x20, 0, 0, {action_extension(A::qth, S::accepted), {}, ""}},
      {"request and answer", T::station_action, 0x60, 0, 0, {action_extension(A::qth, S::none), {}, ""}},
      {"request with bit 7", T::station_action, 0xA0, 0, 0, {action_extension(A::qth, S::none), {}, ""}},
      {"action bit 0", T::station_action, 0x41, 0, 0, {action_extension(A::qth, S::none), {}, ""}},
      {"action index >= count", T::station_action, 0x40, 2, 2, {action_extension(A::qth, S::none), {}, ""}},
      {"signal report action, 17 bytes", T::station_action, 0x40, 0, 0,
       {action_extension(A::signal_report, S::none), Bytes(17, 0), ""}},
      {"text action with NUL", T::station_action, 0x40, 0, 0,
       {action_extension(A::qth, S::none), Bytes{'a', 0, 'b'}, ""}},
      {"text action overlong", T::station_action, 0x40, 0, 0,
       {action_extension(A::qth, S::none), Bytes{0xC0, 0xAF}, ""}},
      {"action extension bad", T::station_action, 0x40, 0, 0, {Bytes{2, 1, 0, 0, 0, 0, 0, 0}, {}, ""}},
      {"file completion both bits", T::file_completion, 0x64, 0, 0, {Bytes(8, 2), {}, ""}},
      {"zvk file poll index 0", T::zvk_file_poll, 0x24, 0, 0, {}},
      {"zvk file abort index", T::zvk_file_abort, 0x24, 0x10000, 0, {}},
      {"zvk file offer short", T::zvk_file_offer, 0x24, 0, 0, {Bytes(12, 0), Bytes(48, 0), ""}},
      {"zvk mail empty", T::zvk_mail, 0x00, 0, 0, {}},
      {"relayed frame short extension", T::relayed_frame, 0x00, 0, 0, {Bytes(2, 9), Bytes{1}, ""}},
      {"turn grant payload", T::turn_grant, 0x44, 0, 0, {{}, Bytes(3, 0), ""}},
  };
  // The rule check is called directly as well as through the writer, so a failure shows whether
  // the rule itself or the writer's use of it has changed.
  for (const Case& c : cases) {
    const Tdn2PacketView view = view_of(c.type, c.flags, c.index, c.count, c.storage);
    EXPECT_FALSE(valid_packet_semantics(view)) << c.name;
    PacketBuffer out;
    EXPECT_FALSE(encode_tdn2_packet(view, out)) << c.name;
    EXPECT_EQ(out.length, 0) << c.name;
  }
  // The reader applies the same rules to a packet whose CRC is right.
  const Bytes chat = encoded(view_of(T::chat, 0x00, 0, 1, {}));
  Tdn2PacketView back;
  // Offset 19 is the low byte of the fragment index.
  EXPECT_FALSE(decode_tdn2_packet(resealed(chat, 19, 1), back));       // index 1 of 1
  // Unlike the TDN1 reader, this one may write the view before refusing, so a caller must go by
  // the return value and not by whether the view changed.
  EXPECT_EQ(back.fragment_index, 1u);                                   // refused with the view filled
  EXPECT_FALSE(decode_tdn2_packet(resealed(chat, 5, 0x08), back));     // group bit, no group
  const Bytes group_message = encoded(view_of(T::group_message, 0x0B, 0, 1, {{}, Bytes{'h'}, "#ops"}));
  // 0x0C still has the group bit 0x08 but differs from the valid 0x0B in its low bits, so having a
  // group is not enough for a group message.
  EXPECT_FALSE(decode_tdn2_packet(resealed(group_message, 5, 0x0C), back));
  // The group starts at byte 27, so this turns "#ops" into "# ps".
  EXPECT_FALSE(decode_tdn2_packet(resealed(group_message, 28, ' '), back));  // group byte not printable
  EXPECT_FALSE(decode_tdn2_packet(resealed(group_message, 26, 0), back));    // group length 0
  // The header length still says 31, which leaves room for four group bytes after the length byte
  // at 26, not five.
  EXPECT_FALSE(decode_tdn2_packet(resealed(group_message, 26, 5), back));    // group runs past the header
}

TEST(Tdn2Packet, HeaderAndIdentifierRefusals) {
  // This packet is 31 bytes long: a 26-byte header with no group, one payload byte and the CRC.
  // The lengths in the cases below are chosen against that size.
  const Bytes chat = encoded(view_of(Tdn2PacketType::chat, 0x00, 0, 1, {{}, Bytes{'x'}, ""}));
  Tdn2PacketView back;
  ASSERT_TRUE(decode_tdn2_packet(chat, back));
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint8_t>> changes;
  };
  // Types run from 1 to 27, so 0 and 28 are the nearest values outside. A header of 25 is below
  // the fixed 26. A header of 27, or a payload length of 2, would need 32 bytes where there are
  // 31.
  const Case cases[] = {
      {"magic", {{3, '1'}}},
      {"reserved byte", {{7, 1}}},
      {"type 0", {{4, 0}}},
      {"type 28", {{4, 28}}},
      {"header 25", {{6, 25}}},
      {"header past end", {{6, 27}}},
      {"session 0", {{8, 0}, {9, 0}, {10, 0}, {11, 0}}},
      {"object 0", {{12, 0}, {13, 0}, {14, 0}, {15, 0}}},
      {"payload length", {{25, 2}}},
  };
  for (const Case& c : cases) {
    Bytes mutated = chat;
    // Every step writes a new CRC over all changes so far, so after the last one the sum is right
    // even for the four-byte zeroed ids.
    for (const auto& [offset, value] : c.changes) mutated = resealed(mutated, offset, value);
    EXPECT_FALSE(decode_tdn2_packet(mutated, back)) << c.name;
  }
  Tdn2PacketView zero_object = view_of(Tdn2PacketType::chat, 0, 0, 1, {});
  zero_object.object_id = 0;
  PacketBuffer out;
  EXPECT_FALSE(encode_tdn2_packet(zero_object, out));
  // The cast makes an enum value that no enumerator has, which the writer has to catch by range.
  Tdn2PacketView bad_type = view_of(static_cast<Tdn2PacketType>(28), 0, 0, 1, {});
  EXPECT_FALSE(encode_tdn2_packet(bad_type, out));
  // The smallest packet is 26 + 4 = 30 bytes, so 29 is refused for its size.
  EXPECT_FALSE(decode_tdn2_packet(Bytes(chat.begin(), chat.begin() + 29), back));
}

TEST(Tdn2Packet, AnyChangedByteOrTrailingByteIsRefused) {
  // Group, extension and payload are all filled, so the loop below reaches each region of a
  // packet: 26 + 1 + 4 + 6 + 5 + 4 = 46 bytes.
  Storage s{Bytes(6, 3), Bytes{'b', 'l', 'o', 'c', 'k'}, "#grp"};
  const Bytes packet = encoded(view_of(Tdn2PacketType::file_block, 0x0C, 1, 2, s));
  Tdn2PacketView back;
  for (std::size_t i = 0; i < packet.size(); ++i) {
    Bytes changed = packet;
    // No new CRC is written here. A single flipped bit always changes a CRC, and a flip in the
    // last four bytes changes the stored sum instead, so no position may pass.
    changed[i] ^= 0x01;
    EXPECT_FALSE(decode_tdn2_packet(changed, back)) << "byte " << i;
  }
  Bytes trailing = packet;
  // Decoding needs the whole input to be one packet. A caller has to cut the input to the exact
  // length first.
  trailing.push_back(0);
  EXPECT_FALSE(decode_tdn2_packet(trailing, back));
}

TEST(Tdn2Packet, LargestPacketIs384Bytes) {
  // Header 26 + 1 + 31 group bytes; 326 - 4 payload bytes fill 384.
  Storage s{{}, Bytes(322, 'x'), "#" + std::string(30, 'g')};
  PacketBuffer out;
  ASSERT_TRUE(encode_tdn2_packet(view_of(Tdn2PacketType::chat, 0x08, 0, 1, s), out));
  EXPECT_EQ(out.length, 384);
  // One more byte makes 385. The earlier successful write left length at 384, so the 0 checked
  // next comes from this refusal.
  s.payload.push_back('x');
  EXPECT_FALSE(encode_tdn2_packet(view_of(Tdn2PacketType::chat, 0x08, 0, 1, s), out));
  EXPECT_EQ(out.length, 0);
  Storage long_group{{}, {}, std::string(32, 'g')};
  EXPECT_FALSE(encode_tdn2_packet(view_of(Tdn2PacketType::chat, 0x08, 0, 1, long_group), out));
}

TEST(Tdn2Packet, TypeNames) {
  EXPECT_EQ(tdn2_packet_type_name(Tdn2PacketType::chat), "chat");
  EXPECT_EQ(tdn2_packet_type_name(Tdn2PacketType::station_action), "station action");
  EXPECT_EQ(tdn2_packet_type_name(Tdn2PacketType::zvk_file_offer_reply), "zvk file offer reply");
  EXPECT_EQ(tdn2_packet_type_name(Tdn2PacketType::zvk_receipt), "zvk receipt");
  // Values outside the enum still get a printable word, which lets log and failure messages name a
  // packet that could not be accepted.
  EXPECT_EQ(tdn2_packet_type_name(static_cast<Tdn2PacketType>(0)), "frame");
  EXPECT_EQ(tdn2_packet_type_name(static_cast<Tdn2PacketType>(28)), "frame");
  EXPECT_EQ(tdn2_station_action_name(Tdn2StationAction::qth), "QTH");
  EXPECT_EQ(tdn2_station_action_name(Tdn2StationAction::repeat_to_all), "repeat to all");
  EXPECT_EQ(tdn2_action_status_name(Tdn2ActionStatus::awaiting_approval), "awaiting approval");
  EXPECT_EQ(tdn2_action_status_name(Tdn2ActionStatus::rate_limited), "rate limited");
}

// A name is '#' or '@' followed by at least one letter, digit, '-', '.' or '_', with 31 characters
// at most in total. This is stricter than the packet's own group field, which also carries
// addressees such as "K1BBB-7" without a leading sign.
TEST(Tdn2GroupName, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"#ops", true},  {"@net-1.a_b", true}, {"ops", false}, {"#", false},
      {"#o ps", false}, {"#" + std::string(30, 'a'), true}, {"#" + std::string(31, 'a'), false}, {"#op$", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_tdn2_group_name(name), ok) << name;
}

TEST(Tdn2StationActionPayload, MaximumRoom) {
  // The room is 217 less the group's length: 217 - 31 = 186. It has to stop at 0, since the result
  // is unsigned and a longer group would otherwise wrap round to a huge number.
  EXPECT_EQ(tdn2_maximum_station_action_payload(""), 217u);
  EXPECT_EQ(tdn2_maximum_station_action_payload(std::string(31, 'g')), 186u);
  EXPECT_EQ(tdn2_maximum_station_action_payload(std::string(217, 'g')), 0u);
  EXPECT_EQ(tdn2_maximum_station_action_payload(std::string(216, 'g')), 1u);
}

// The table sits on the borders of the encoding: the last valid code point next to the first one
// above it, and the highest overlong forms of two and three bytes. NUL is ordinary UTF-8 but is
// refused here, so text accepted by this check has no embedded terminator.
TEST(Tdn2Utf8, Table) {
  const std::pair<Bytes, bool> cases[] = {
      {{}, true},
      {{'a', 'b'}, true},
      {{0xC3, 0xA9}, true},                    // U+00E9
      {{0xE2, 0x82, 0xAC}, true},              // U+20AC
      {{0xF0, 0x9F, 0x98, 0x80}, true},        // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},        // U+10FFFF
      {{0x00}, false},                         // NUL
      {{0xC1, 0xBF}, false},                   // overlong 2-byte
      {{0xE0, 0x9F, 0xBF}, false},             // overlong 3-byte
      {{0xED, 0xA0, 0x80}, false},             // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},       // above U+10FFFF
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, false}, // 5-byte lead
      {{0x80}, false},                         // stray continuation
      {{0xE2, 0x82}, false},                   // runs past the end
      {{0xC3, 0x41}, false},                   // bad continuation
  };
  for (const auto& [bytes, ok] : cases) {
    EXPECT_EQ(valid_utf8(bytes), ok) << ::testing::PrintToString(bytes);
  }
}

TEST(Tdn2Capabilities, RoundTripAndRefusals) {
  Tdn2Capabilities c;
  c.payload_limit = 0x1234;
  c.size_limit = 0x01020304;
  PacketBuffer out;
  ASSERT_TRUE(encode_tdn2_capabilities(c, out));
  // The bytes are lowest and highest version, limit a, limit b, count, a reserved zero, the
  // payload limit at 6-7, the size limit at 8-11 and the features at 12-15, all big-endian.
  EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + out.length),
            (Bytes{2, 2, 16, 16, 4, 0, 0x12, 0x34, 1, 2, 3, 4, 0, 0, 0x1F, 0xFF}));
  Tdn2Capabilities back;
  // A value no valid record can hold, so the 4 checked below must have come from decoding.
  back.count = 99;
  ASSERT_TRUE(decode_tdn2_capabilities({out.bytes.data(), out.length}, back));
  EXPECT_EQ(back.payload_limit, 0x1234);
  EXPECT_EQ(back.size_limit, 0x01020304u);
  EXPECT_EQ(back.features, 0x1FFFu);
  EXPECT_EQ(back.count, 4);

  // The writer leaves the two limits alone; the reader refuses them at zero.
  Tdn2Capabilities defaults;
  ASSERT_TRUE(encode_tdn2_capabilities(defaults, out));
  EXPECT_FALSE(decode_tdn2_capabilities({out.bytes.data(), out.length}, back));

  struct Case {
    const char* name;
    std::function<void(Tdn2Capabilities&)> mutate;
  };
  // Count and feature bit 0x20 go together: 0x1FDF is the default 0x1FFF with that bit cleared,
  // and it is refused while count is 4. A count of 0 is refused while the bit is set.
  const Case cases[] = {
      {"min version 0", [](Tdn2Capabilities& x) { x.min_version = 0; }},
      {"max below min", [](Tdn2Capabilities& x) { x.max_version = 1; }},
      {"limit a 0", [](Tdn2Capabilities& x) { x.limit_a = 0; }},
      {"limit b 33", [](Tdn2Capabilities& x) { x.limit_b = 33; }},
      {"count 17", [](Tdn2Capabilities& x) { x.count = 17; }},
      {"count without feature bit", [](Tdn2Capabilities& x) { x.features = 0x1FDF; }},
      {"feature bit without count", [](Tdn2Capabilities& x) { x.count = 0; }},
  };
  for (const Case& k : cases) {
    // Starts from defaults the writer has just been seen to accept, so the one mutation is the
    // reason for the refusal.
    Tdn2Capabilities x;
    x.payload_limit = 1;
    k.mutate(x);
    EXPECT_FALSE(encode_tdn2_capabilities(x, out)) << k.name;
    EXPECT_EQ(out.length, 0) << k.name;
  }
  Tdn2Capabilities good;
  good.payload_limit = 1;
  ASSERT_TRUE(encode_tdn2_capabilities(good, out));
  Bytes wire(out.bytes.begin(), out.bytes.begin() + out.length);
  Bytes reserved = wire;
  // Byte 5 is the reserved one, and the reader insists on zero there.
  reserved[5] = 1;
  EXPECT_FALSE(decode_tdn2_capabilities(reserved, back));
  Bytes zero_size = wire;
  zero_size[8] = zero_size[9] = zero_size[10] = zero_size[11] = 0;
  EXPECT_FALSE(decode_tdn2_capabilities(zero_size, back));
  // One byte over the fixed 16. The reader wants the exact size, so a later, longer record would
  // not be read by taking its first 16 bytes.
  wire.push_back(0);
  EXPECT_FALSE(decode_tdn2_capabilities(wire, back));
}

TEST(Tdn2SignalMetrics, RoundingAndRoundTrip) {
  struct Case {
    double value;
    std::int32_t written;
  };
  // Values travel as signed thousandths, rounded to the nearest with halves going away from zero.
  // 12.3456 becomes 12345.6 and is written as 12346, while -0.0005 becomes -0.5 and is written as
  // -1. NaN and infinity have no integer form and are written as 0.
  const Case cases[] = {
      {12.3456, 12346}, {-0.0005, -1}, {0.0005, 1}, {-12.3454, -12345}, {0.0, 0}, {-40.0, -40000},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) {
    Tdn2SignalMetricsReport r;
    r.snr_db = c.value;
    r.has_snr = true;
    r.frequency_offset_hz = c.value;
    r.has_frequency_offset = true;
    r.session_id = 0xDEADBEEF;
    r.object_id = 5;
    std::array<std::uint8_t, kTdn2SignalMetricsBytes> wire{};
    encode_tdn2_signal_metrics(r, wire);
    // Each byte is widened to an unsigned 32-bit value before the shift, because shifting a
    // promoted int by 24 could reach its sign bit. The final cast restores negatives: FF FF FF FF
    // reads as -1.
    const auto snr = static_cast<std::int32_t>((std::uint32_t{wire[0]} << 24) | (std::uint32_t{wire[1]} << 16) |
                                               (std::uint32_t{wire[2]} << 8) | wire[3]);
    const auto offset = static_cast<std::int32_t>((std::uint32_t{wire[4]} << 24) | (std::uint32_t{wire[5]} << 16) |
                                                  (std::uint32_t{wire[6]} << 8) | wire[7]);
    EXPECT_EQ(snr, c.written) << c.value;
    EXPECT_EQ(offset, c.written) << c.value;
    Tdn2SignalMetricsReport back;
    ASSERT_TRUE(decode_tdn2_signal_metrics(wire, back));
    // Presence is kept apart from the number, so NaN comes back as a present 0.0 and not as
    // absent.
    EXPECT_TRUE(back.has_snr);
    // Compared with the written thousandths, not the input, since rounding loses digits: 12.3456
    // comes back as 12.346.
    EXPECT_DOUBLE_EQ(back.snr_db, c.written / 1000.0);
    EXPECT_DOUBLE_EQ(back.frequency_offset_hz, c.written / 1000.0);
    EXPECT_EQ(back.session_id, 0xDEADBEEFu);
    EXPECT_EQ(back.object_id, 5u);
  }
  // Absent values are written as zero whatever the field holds, and read as absent.
  Tdn2SignalMetricsReport absent;
  absent.snr_db = 7.0;
  std::array<std::uint8_t, kTdn2SignalMetricsBytes> wire{};
  // Filled with junk so that any byte the encoder fails to write shows up in the comparison with
  // 18 zeros.
  wire.fill(0xAA);
  encode_tdn2_signal_metrics(absent, wire);
  EXPECT_EQ(Bytes(wire.begin(), wire.end()), Bytes(18, 0));
  // Puts a number in the first field without marking it present. The reader must drop it and
  // report 0.0 instead of passing on a value nobody claimed.
  wire[0] = 0x7F;
  Tdn2SignalMetricsReport back;
  ASSERT_TRUE(decode_tdn2_signal_metrics(wire, back));
  EXPECT_FALSE(back.has_snr);
  EXPECT_EQ(back.snr_db, 0.0);
  EXPECT_FALSE(decode_tdn2_signal_metrics(Bytes(17, 0), back));
}

TEST(Tdn2StationActionExtension, Table) {
  struct Case {
    std::uint8_t version, action, status, flags;
    bool ok;
  };
  // The accepted ranges are version 1 only, action 1 to 14 and status 0 to 14. The flags 0xF0 pass
  // while 0x01 is refused. The cases take both ends of the action and status ranges and the first
  // value past each.
  const Case cases[] = {
      {1, 1, 0, 0x00, true}, {1, 14, 14, 0xF0, true}, {2, 1, 0, 0, false}, {1, 0, 0, 0, false},
      {1, 15, 0, 0, false},  {1, 1, 15, 0, false},    {1, 1, 0, 0x01, false},
  };
  for (const Case& c : cases) {
    const Bytes wire = {c.version, c.action, c.status, c.flags, 0x00, 0x01, 0x02, 0x03};
    Tdn2StationActionExtension e;
    EXPECT_EQ(decode_tdn2_station_action_extension(wire, e), c.ok);
    Tdn2StationActionExtension in;
    in.version = c.version;
    in.action = static_cast<Tdn2StationAction>(c.action);
    in.status = static_cast<Tdn2ActionStatus>(c.status);
    in.flags = c.flags;
    in.reference = 0x00010203;
    std::array<std::uint8_t, kTdn2StationActionExtensionBytes> out{};
    // On refusal the encoder must clear all eight bytes, so a caller that ignores the result sends
    // zeros, which the reader refuses for their version, and not leftovers.
    out.fill(0xEE);
    EXPECT_EQ(encode_tdn2_station_action_extension(in, out), c.ok);
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.ok ? wire : Bytes(8, 0));
    if (c.ok) {
      EXPECT_EQ(e.reference, 0x00010203u);
    }
  }
  Tdn2StationActionExtension e;
  EXPECT_FALSE(decode_tdn2_station_action_extension(Bytes{1, 1, 0, 0, 0, 0, 0}, e));
  EXPECT_TRUE(valid_station_action(Tdn2StationAction::repeat_to_all));
  EXPECT_FALSE(valid_action_status(static_cast<Tdn2ActionStatus>(15)));
  EXPECT_FALSE(station_action_payload_is_text(Tdn2StationAction::signal_report));
  EXPECT_TRUE(station_action_payload_is_text(Tdn2StationAction::mailbox_write));
}

TEST(Tdn2Mailbox, RoundTripAndRefusals) {
  Tdn2MailboxPayload p{"n0call", "see you at 18:00 \xC3\xA9"};
  PacketBuffer out;
  ASSERT_TRUE(encode_tdn2_mailbox_payload(p, out));
  // The first byte is the length of the mailbox name. The text has no length of its own and runs
  // to the end of the payload.
  EXPECT_EQ(out.bytes[0], 6);
  Tdn2MailboxPayload back{"x", "y"};
  ASSERT_TRUE(decode_tdn2_mailbox_payload({out.bytes.data(), out.length}, back));
  EXPECT_EQ(back.mailbox, p.mailbox);
  EXPECT_EQ(back.text, p.text);

  // The whole payload may be 256 bytes, so with a one-byte name the text can have 256 - 1 - 1 =
  // 254, and 255 is refused. The last entry passes a length because a string built from the bare
  // literal would stop at the NUL.
  const Tdn2MailboxPayload refused[] = {
      {"", "text"}, {std::string(65, 'm'), ""}, {"m", std::string(255, 't')}, {"m\xC0\xAF", ""}, {"m", std::string("a\0b", 3)},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(encode_tdn2_mailbox_payload(r, out)) << r.mailbox;
    EXPECT_EQ(out.length, 0);
  }
  EXPECT_TRUE(encode_tdn2_mailbox_payload({"m", std::string(254, 't')}, out));
  EXPECT_EQ(out.length, 256);

  // In order: no length byte, an empty name, a length of 65, a name that runs past the end, a name
  // that is not UTF-8, and a text that ends inside a two-byte character.
  const Bytes refused_wire[] = {{}, {0}, {65}, {3, 'a', 'b'}, {1, 0xFF}, {1, 'a', 0xC3}};
  for (const Bytes& w : refused_wire) {
    // Refilled for each case to show that a refusal empties both strings, so no half-read mailbox
    // is left behind.
    back = {"x", "y"};
    EXPECT_FALSE(decode_tdn2_mailbox_payload(w, back)) << ::testing::PrintToString(w);
    EXPECT_TRUE(back.mailbox.empty());
    EXPECT_TRUE(back.text.empty());
  }
  EXPECT_FALSE(decode_tdn2_mailbox_payload(Bytes(257, 1), back));
  ASSERT_TRUE(decode_tdn2_mailbox_payload(Bytes{1, 'a'}, back));
  EXPECT_EQ(back.mailbox, "a");
  EXPECT_EQ(back.text, "");
}

TEST(Tdn2CapabilityTail, ValidityAndSoftware) {
  // Six bytes of fixed record come first. After them each entry is a type byte, a length byte and
  // that many value bytes, and type 5 carries the software name.
  const Bytes record = {1, 2, 3, 4, 5, 6};
  auto tail = [&](Bytes entries) {
    Bytes t = record;
    t.insert(t.end(), entries.begin(), entries.end());
    return t;
  };
  struct Case {
    Bytes tail;
    bool valid;
    std::string software;
  };
  // Unknown entry types are stepped over by their length, and the first type 5 wins: after {1, 1,
  // 9} the name is "ok", not the later "z". A lone type byte, or a length of 4 with three bytes
  // left, makes the tail invalid, and then no name is returned.
  const Case cases[] = {
      {record, true, ""},
      {tail({5, 3, 'v', '2', 'x'}), true, "v2x"},
      {tail({1, 1, 9, 5, 2, 'o', 'k', 5, 1, 'z'}), true, "ok"},
      {tail({1, 0}), true, ""},
      {tail({5}), false, ""},
      {tail({5, 4, 'a', 'b', 'c'}), false, ""},
      {Bytes{1, 2, 3, 4, 5}, false, ""},
      {tail(Bytes(59, 0)), false, ""},  // 65 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tdn2_capability_record_tail_valid(c.tail), c.valid) << ::testing::PrintToString(c.tail);
    EXPECT_EQ(tdn2_capability_record_software(c.tail), c.software);
  }
  // 6 record bytes, 2 entry bytes and a 56-byte value filled in by the resize make the largest
  // allowed tail.
  Bytes exactly_64 = tail({7, 56});
  exactly_64.resize(64, 0);
  EXPECT_TRUE(tdn2_capability_record_tail_valid(exactly_64));
}

TEST(Tdn2TransferIdentity, KnownValuesAndSensitivity) {
  // SHA-256 of "hello".
  const Bytes digest = {0x2c, 0xf2, 0x4d, 0xba, 0x5f, 0xb0, 0xa3, 0x0e, 0x26, 0xe8, 0x3b, 0x2a, 0xc5, 0xb9, 0xe2, 0x9e,
                        0x1b, 0x16, 0x1e, 0x5c, 0x1f, 0xa7, 0x42, 0x5e, 0x73, 0x04, 0x33, 0x62, 0x93, 0x8b, 0x98, 0x24};
  // The expected numbers fix the exact hash input. A change in field order, width or separators
  // would give existing transfers a new identity, even if both ends of this code still agreed. The
  // later lines alter only the size, then only the last letter of the file name.
  EXPECT_EQ(tdn2_transfer_identity(digest, 5, "n0call", "hello.txt"), 0x3b71f921u);
  EXPECT_EQ(tdn2_transfer_identity(digest, 6, "n0call", "hello.txt"), 0x2835bcedu);
  EXPECT_EQ(tdn2_transfer_identity({}, 0, "", ""), 0xb6c69ce1u);
  EXPECT_NE(tdn2_transfer_identity(digest, 5, "n0call", "hello.txy"), 0x3b71f921u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
