// Monitor wording of TDN2 packets.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders

// The action goes in byte 1 and the status in byte 2, behind a leading 1; the other five bytes
// stay zero. Neither value is checked, so a status of 15 passes through as it is.
std::array<std::uint8_t, 8> action_extension(std::uint8_t action, std::uint8_t status) {
  // Written by hand so that out-of-range values can be tried too.
  return {1, action, status, 0, 0, 0, 0, 0};
}

// One table drives the whole test: each row hands a set of packet facts to tdn2_monitor_body and
// compares the exact text. The byte arrays are named locals because facts() takes spans, and the
// bytes have to outlive them.
TEST(Ax25TandrelMonitor, BodiesByPacketType) {
  const std::vector<std::uint8_t> forty(40, 'q');
  const std::vector<std::uint8_t> twelve(12, 'g');
  const std::vector<std::uint8_t> not_utf8 = {0xFF, 0xFE};
  // One byte short of a turn number, so the type 16 row shows "turn ?" while still giving next=5.
  const std::vector<std::uint8_t> three = {0, 0, 1};
  // Read with the high byte first, these four bytes are 1 * 256 + 2 = 258, the turn number the
  // type 16 row expects.
  const std::vector<std::uint8_t> four = {0, 0, 1, 2};
  const auto qth_answer = action_extension(4, 1);
  const auto request_with_status = action_extension(2, 3);
  const auto action_zero = action_extension(0, 0);
  const auto status_fifteen = action_extension(4, 15);
  static const std::string inner_text = "inner";
  const auto inner = tdn2_bytes(chat_packet(span_of(inner_text), 1, 2));
  const std::vector<std::uint8_t> origin = {0, 5, 'Q', '9', 'X', 'Y', 'Z'};
  // Same as origin but with a space inside the callsign. The monitor then names no origin and
  // gives only the size of the payload.
  const std::vector<std::uint8_t> spaced = {0, 5, 'Q', '9', ' ', 'Y', 'Z'};
  // A relayed frame that itself goes into another relayed frame. The monitor opens one level only,
  // so the outer row expects a byte count instead of the inner text.
  Tdn2PacketView relay_inner;
  relay_inner.type = Tdn2PacketType::relayed_frame;
  relay_inner.session_id = 1;
  relay_inner.object_id = 1;
  relay_inner.extension = origin;
  relay_inner.payload = inner;
  const auto relayed_relay = tdn2_bytes(relay_inner);
  struct Case {
    MonitorBodyFacts facts;
    std::string body;
  };
  const auto facts = [](std::uint8_t type, std::uint8_t flags, std::uint32_t id2, std::uint32_t id3,
                        std::span<const std::uint8_t> ext, std::span<const std::uint8_t> payload) {
    MonitorBodyFacts f;
    f.type = type;
    f.flags = flags;
    f.id2 = id2;
    f.id3 = id3;
    f.extension = ext;
    f.payload = payload;
    return f;
  };
  // Flags choose the wording within a type: type 7 with 0x14 is parity and with 0x04 a data block,
  // type 4 with 0x44 is a record and with 0x40 plain capabilities. Chat bytes pass through
  // unchanged even when they are not UTF-8. An action of 0 or a status of 15 has no wording, so
  // those rows fall back to the payload size.
  const std::vector<Case> cases = {
      {facts(1, 3, 0, 1, {}, forty), std::string(40, 'q')},
      {facts(1, 3, 0, 1, {}, not_utf8), std::string("\xFF\xFE")},
      {facts(1, 3, 0, 1, {}, {}), ""},
      {facts(11, 3, 0, 1, {}, twelve), "12 bytes"},
      {facts(2, 0x44, 3, 5, {}, {}), "acks 3"},
      {facts(4, 0x44, 0, 0, {}, forty), "capability record"},
      {facts(4, 0x40, 0, 0, {}, forty), "capabilities"},
      {facts(5, 0x20, 0, 0, {}, forty), "capability request"},
      {facts(7, 0x14, 32, 2, {}, forty), "parity 2 of group at block 32 \xE2\x80\x94 40 bytes"},
      {facts(7, 0x04, 7, 0, {}, forty), "block 7 \xE2\x80\x94 40 bytes"},
      {facts(8, 0x44, 9, 0, {}, {}), "next=9"},
      {facts(12, 0, 0, 0, origin, inner), "relayed from Q9XYZ: inner"},
      {facts(12, 0, 0, 0, spaced, inner), std::to_string(inner.size()) + " bytes"},
      {facts(12, 0, 0, 0, origin, relayed_relay), std::to_string(relayed_relay.size()) + " bytes"},
      {facts(14, 0x40, 0, 0, qth_answer, forty), "action answer: QTH (accepted), 40 bytes"},
      {facts(14, 0x20, 0, 0, request_with_status, {}), "action request: repeat"},
      {facts(14, 0x20, 0, 0, action_zero, forty), "40 bytes"},
      {facts(14, 0x40, 0, 0, status_fifteen, forty), "40 bytes"},
      {facts(15, 0x04, 3, 16, {}, {}), "turn 3 ends \xE2\x80\x94 16 blocks sent"},
      {facts(16, 0x44, 5, 0, {}, three), "turn ? acknowledged \xE2\x80\x94 next=5"},
      {facts(16, 0x44, 5, 0, {}, four), "turn 258 acknowledged \xE2\x80\x94 next=5"},
      {facts(26, 0, 0, 0, {}, three), "mail (undecodable)"},
      {facts(19, 0x04, 0, 0, {}, {}), "file (undecodable)"},
      {facts(27, 0, 0, 0, {}, forty), "delivery receipt"},
      {facts(10, 0, 0, 0, {}, {}), ""},
      {facts(13, 0, 0, 0, {}, twelve), "12 bytes"},
  };
  // The cast makes a failure print the type as a number, since an eight-bit value would be
  // streamed as a character.
  for (const Case& c : cases) EXPECT_EQ(tdn2_monitor_body(c.facts), c.body) << int(c.facts.type);
  // Numbers without a name of their own, here 0 and 28, share the fallback "frame".
  EXPECT_EQ(packet_type_name(0), "frame");
  EXPECT_EQ(packet_type_name(28), "frame");
  EXPECT_EQ(packet_type_name(25), "zvk file abort reply");
}

TEST(Ax25TandrelMonitor, SentAndReceivedLinesCarryTheBody) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "verified hello", Ax25DeliveryMode::verified, true)),
            TransportTransmitResult::accepted);
  bench.run(std::chrono::seconds(4));
  // Matches the whole text and returns the first hit. The pointer leads into the station's own
  // monitor list, so look events up after the last run, when the list no longer grows.
  const auto find = [](const Station& s, std::string_view text) -> const MonitorEvent* {
    for (const auto& e : s.monitor) {
      if (e.text == text) return &e;
    }
    return nullptr;
  };
  const MonitorEvent* sent = find(a, "AX1200 transmitted chat to q9bbb");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->body, "verified hello");
  EXPECT_TRUE(sent->own_transmission);
  EXPECT_EQ(sent->traffic_class, 1);
  const MonitorEvent* ack = find(b, "AX1200 transmitted control to q9aaa");
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->body, "acks 1");
  // The acknowledgement is worded differently at its two ends: B logs it as control when sending,
  // A as a chat ack when receiving. The body is the same on both sides.
  const MonitorEvent* heard = find(a, "AX1200 received chat ack from q9bbb");
  ASSERT_NE(heard, nullptr);
  EXPECT_EQ(heard->body, "acks 1");
  EXPECT_EQ(heard->traffic_class, 3);
}

}  // namespace
}  // namespace tandrel::transport::ax25
