// Capability questions and answers between endpoints, and the work held
// until a station's answer is in.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

std::size_t count_type(const Ax25AirLink& link, Tdn2PacketType type) {
  std::size_t n = 0;
  for (const auto& f : link.sent) {
    link::ax25::Ax25UiFrameView v;
    Tdn2PacketView p;
    if (link::ax25::decode_ui_frame(f, v) && decode_tdn2_packet(v.info, p) && p.type == type) ++n;
  }
  return n;
}

TEST(Ax25TandrelCapability, HeldVerifiedChatStartsWhenThePeerAnswers) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  OutboundMessage first = chat_message("Q9BBB", "first", Ax25DeliveryMode::verified);
  OutboundMessage second = chat_message("Q9BBB", "second", Ax25DeliveryMode::verified);
  ASSERT_EQ(a.endpoint->submit_outbound(first), TransportTransmitResult::accepted);
  ASSERT_EQ(a.endpoint->submit_outbound(second), TransportTransmitResult::accepted);
  EXPECT_EQ(a.endpoint->extended_runtime_stats().chats_queued, 2u);
  EXPECT_EQ(a.endpoint->active_operations().size(), 2u);
  bench.run(seconds(12));
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability_request), 1u) << "the second chat waits on the first question";
  EXPECT_EQ(count_type(*b.link, Tdn2PacketType::capability), 1u);
  ASSERT_EQ(b.inbound.size(), 2u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "first");
  EXPECT_EQ(text_of(b.inbound[1].payload), "second");
  const auto caps = a.endpoint->peer_capabilities("q9bbb");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->capabilities.features, 0x0003DEFFu);
  EXPECT_EQ(caps->capabilities.payload_limit, 185);
  EXPECT_EQ(a.monitor_count("TDN2 capabilities from q9bbb"), 1u);
  EXPECT_EQ(b.monitor_count("TDN2 capability request from q9aaa"), 1u);
  std::size_t delivered = 0;
  for (const auto& d : a.deliveries) delivered += d.state == Ax25DeliveryState::delivered ? 1 : 0;
  EXPECT_EQ(delivered, 2u);
}

TEST(Ax25TandrelCapability, LateAnswerToTheSecondAskStillStartsTheWork) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  // The first answer is lost; the question is asked again 9 s later.
  bench.air.set_loss([](const std::string& from, const std::string&, std::size_t n) { return from == "Q9BBB" && n == 0; });
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "patience", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  bench.run(seconds(8));
  EXPECT_TRUE(b.inbound.empty());
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability_request), 1u);
  bench.run(seconds(8));
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability_request), 2u);
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "patience");
}

TEST(Ax25TandrelCapability, UnansweredQuestionFailsTheHeldWork) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "nobody home", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  bench.run(seconds(26));
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability_request), 3u);  // asked, then twice again
  EXPECT_FALSE(a.has_delivery(Ax25DeliveryState::failed));
  bench.run(seconds(4));
  ASSERT_TRUE(a.has_delivery(Ax25DeliveryState::failed));
  const Ax25DeliveryEvent& last = a.deliveries.back();
  EXPECT_EQ(last.reason, Ax25FailureReason::capabilities_unconfirmed);
  EXPECT_EQ(last.text, "peer capability discovery timed out");
  EXPECT_EQ(last.retries, 2);
  EXPECT_EQ(a.monitor_count("TDN2 capability discovery failed for q9bbb"), 1u);
  EXPECT_EQ(a.endpoint->extended_runtime_stats().held_work_failed, 1u);
  EXPECT_TRUE(a.endpoint->active_operations().empty());
}

TEST(Ax25TandrelCapability, TransmitterOffFailsQuestionsAfterItsGrace) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "later", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  a.endpoint->set_transmit_permitted(false);
  bench.run(seconds(119));
  EXPECT_FALSE(a.has_delivery(Ax25DeliveryState::failed));
  bench.run(seconds(2));
  ASSERT_TRUE(a.has_delivery(Ax25DeliveryState::failed));
  EXPECT_EQ(a.deliveries.back().reason, Ax25FailureReason::transmitter_off);
  EXPECT_EQ(a.monitor_count("TDN2 capability discovery failed for q9bbb (the transmitter is off)"), 1u);
}

TEST(Ax25TandrelCapability, HeldWorkBoundsAndCancelling) {
  Ax25Air air;
  Ax25EndpointConfig config = station_config("Q9AAA", 1);
  config.max_chats_in_progress = 200;
  Ax25TandrelEndpoint a(air.add("a"), config);
  for (int i = 0; i < 64; ++i) {
    OutboundMessage m = chat_message("Q9BBB", "x", Ax25DeliveryMode::verified);
    std::get<Ax25OutboundMetadata>(m.metadata).message_id = 100 + static_cast<std::uint64_t>(i);
    ASSERT_EQ(a.submit_outbound(m), TransportTransmitResult::accepted) << i;
  }
  EXPECT_EQ(a.submit_outbound(chat_message("Q9BBB", "x", Ax25DeliveryMode::verified)),
            TransportTransmitResult::too_many_of_kind);
  EXPECT_TRUE(a.cancel_request(100));
  Ax25DeliveryEvent d;
  ASSERT_TRUE(a.poll_delivery_event(d));
  EXPECT_EQ(d.state, Ax25DeliveryState::cancelled);
  EXPECT_EQ(d.text, "cancelled before capability negotiation completed");
  EXPECT_EQ(d.request_id, 100u);
  EXPECT_EQ(a.extended_runtime_stats().chats_queued, 63u);
}

TEST(Ax25TandrelCapability, AnswersUnderBoundsArePaced) {
  TandrelBench bench;
  Ax25EndpointConfig bounded = station_config("Q9BBB", 2);
  Station& b = bench.add("Q9BBB", bounded);
  b.endpoint->set_automatic_traffic_bounds(true);
  // Questions from one station 3 s apart: three answered, the fourth in the
  // same minute is not.
  Tdn2Capabilities caps;
  caps.limit_a = 16;
  caps.limit_b = 16;
  caps.count = 0;
  caps.payload_limit = 185;
  caps.features = 0x7;
  PacketBuffer payload;
  ASSERT_TRUE(encode_tdn2_capabilities(caps, payload));
  const auto question = [&](std::uint32_t id) {
    Tdn2PacketView p;
    p.type = Tdn2PacketType::capability_request;
    p.flags = 0x20;
    p.session_id = 9;
    p.object_id = id;
    p.payload = {payload.bytes.data(), payload.length};
    return ui_frame_bytes("Q9AAA", "Q9BBB", tdn2_bytes(p));
  };
  for (std::uint32_t i = 1; i <= 4; ++i) {
    b.link->hear(question(i));
    bench.run(seconds(3));
  }
  EXPECT_EQ(count_type(*b.link, Tdn2PacketType::capability), 3u);
  EXPECT_EQ(b.endpoint->extended_runtime_stats().capability_questions_unanswered, 1u);
}

TEST(Ax25TandrelCapability, BlockingARelayOwesAnAnnouncement) {
  TandrelBench bench;
  Ax25EndpointConfig relay = station_config("Q9AAA", 1);
  relay.application_relay = true;
  Station& a = bench.add("Q9AAA", relay);
  a.endpoint->set_automatic_transmissions_blocked(true);
  bench.run(seconds(1));
  EXPECT_EQ(a.link->sent.size(), 0u);
  a.endpoint->set_automatic_traffic_held(true);
  a.endpoint->set_automatic_transmissions_blocked(false);
  bench.run(seconds(1));
  EXPECT_EQ(a.link->sent.size(), 0u) << "held traffic waits";
  a.endpoint->set_automatic_traffic_held(false);
  bench.run(seconds(2));
  ASSERT_EQ(count_type(*a.link, Tdn2PacketType::capability), 1u);
  link::ax25::Ax25UiFrameView v;
  Tdn2PacketView p;
  ASSERT_TRUE(link::ax25::decode_ui_frame(a.link->sent[0], v));
  ASSERT_TRUE(decode_tdn2_packet(v.info, p));
  EXPECT_EQ(p.group, "allcall");
  Tdn2Capabilities caps;
  ASSERT_TRUE(decode_tdn2_capabilities(p.payload, caps));
  EXPECT_NE(caps.features & (1u << 8), 0u) << "relaying advertised again";
  // Nothing owed: releasing the hold again sends nothing.
  a.endpoint->set_automatic_traffic_held(true);
  a.endpoint->set_automatic_traffic_held(false);
  bench.run(seconds(2));
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability), 1u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
