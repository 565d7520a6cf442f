// One service pass: drained frames and status events in order, the monitor
// and inbound queues with their bounds, overheard and refused traffic.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders

std::vector<std::uint8_t> tdn1_frame(std::string_view from, std::string_view to, std::string_view text,
                                     std::uint64_t id) {
  return ui_frame_bytes(from, "APZTV1", tdn1_bytes(from, to, text, id));
}

std::vector<MonitorEvent> drain_monitor(Ax25TandrelEndpoint& e) {
  std::vector<MonitorEvent> out;
  MonitorEvent m;
  while (e.poll_monitor_event(m)) out.push_back(m);
  return out;
}

std::vector<InboundMessage> drain_inbound(Ax25TandrelEndpoint& e) {
  std::vector<InboundMessage> out;
  InboundMessage m;
  while (e.poll_inbound_message(m)) out.push_back(m);
  return out;
}

TEST(Ax25TandrelService, FramesAndStatusEventsFollowTheRunningNumber) {
  Ax25Air air;
  Ax25AirLink& link = air.add("me");
  Ax25TandrelEndpoint endpoint(link, station_config("Q9ABC-7"));
  ModemEvent carrier;
  carrier.type = ModemEventType::channel_busy;
  carrier.state = true;
  link.status_with_sequence(carrier, 5);
  link.hear_with_sequence(tdn1_frame("Q9XYZ", "Q9ABC-7", "first", 11), 4);
  ModemEvent ended;
  ended.type = ModemEventType::reception_ended;
  link.status_with_sequence(ended, 3);
  ModemEvent fault;
  fault.type = ModemEventType::receive_discontinuity;
  fault.fault = AudioFaultReason::SampleIndexDiscontinuity;
  link.status_with_sequence(fault, 6);
  ModemEvent ignored;
  ignored.type = ModemEventType::signal_state;
  link.status_with_sequence(ignored, 7);
  endpoint.service_at(air.now());
  std::vector<std::string> texts;
  for (const auto& m : drain_monitor(endpoint)) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"AX1200 packet signal ended", "AX1200 received TDN1 chat from q9xyz",
                                             "AX1200 carrier detected", "sample-index discontinuity"}));
  const auto inbound = drain_inbound(endpoint);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(text_of(inbound[0].payload), "first");
  EXPECT_EQ(inbound[0].endpoint_id, endpoint.settled().endpoint_id);
  EXPECT_EQ(inbound[0].transport_kind, LinkTransportKind::ax25);
  EXPECT_TRUE(inbound[0].flags.addressed);
}

TEST(Ax25TandrelService, MonitorQueueDropsItsOldestAndInboundItsNewest) {
  Ax25Air air;
  Ax25AirLink& link = air.add("me");
  Ax25TandrelEndpoint endpoint(link, station_config("Q9ABC-7"));
  // 130 distinct admitted chats: each one monitor line and one message.
  for (std::uint64_t i = 1; i <= 130; ++i) {
    std::string text(1, 'm');  // appended: gcc 12 -O3 misreads "m" + ...
    text += std::to_string(i);
    link.hear(tdn1_frame("Q9XYZ", "Q9ABC-7", text, i));
  }
  endpoint.service_at(air.now());
  const auto stats = endpoint.runtime_stats();
  EXPECT_EQ(stats.counters[2], 2u);  // admitted messages dropped
  EXPECT_TRUE(stats.flags[2]);
  const auto monitor = drain_monitor(endpoint);
  // 130 received lines + 2 lost-message notices = 132 < 256: nothing dropped yet.
  EXPECT_EQ(monitor.size(), 132u);
  EXPECT_EQ(std::count_if(monitor.begin(), monitor.end(),
                          [](const MonitorEvent& m) {
                            return m.kind == 5 &&
                                   m.text == "AX.25 admitted-message queue full; new message was not delivered";
                          }),
            2);
  const auto inbound = drain_inbound(endpoint);
  ASSERT_EQ(inbound.size(), 128u);
  EXPECT_EQ(text_of(inbound.front().payload), "m1");
  EXPECT_EQ(text_of(inbound.back().payload), "m128");

  for (std::uint64_t i = 1; i <= 257; ++i) link.hear(ui_frame_bytes("Q9XYZ", "APZTV1", span_of("noise")));
  endpoint.service_at(air.now());
  const auto flood = drain_monitor(endpoint);
  EXPECT_EQ(flood.size(), 256u);
  EXPECT_EQ(endpoint.runtime_stats().counters[0], 1u);
  EXPECT_TRUE(endpoint.runtime_stats().flags[0]);
}

TEST(Ax25TandrelService, OverheardRefusedAndUnsubscribedLines) {
  Ax25Air air;
  Ax25AirLink& link = air.add("me");
  Ax25EndpointConfig config = station_config("Q9ABC-7");
  config.subscribed_groups = {"#Net"};
  Ax25TandrelEndpoint endpoint(link, config);
  static const std::string text = "hello";
  // A chat between two other stations would be admitted here: overheard.
  link.hear(ui_frame_bytes("Q9XYZ", "Q9DEF", tdn2_bytes(chat_packet(span_of(text), 1, 2))));
  // A group message for an unsubscribed group, then a subscribed one.
  Tdn2PacketView group = chat_packet(span_of(text), 1, 3);
  group.type = Tdn2PacketType::group_message;
  group.flags |= kTdn2FlagGroup;
  group.group = "#other";
  link.hear(ui_frame_bytes("Q9XYZ", "APZTV1", tdn2_bytes(group)));
  group.group = "#NET";
  group.object_id = 4;
  link.hear(ui_frame_bytes("Q9XYZ", "APZTV1", tdn2_bytes(group)));
  // A group message to allcall is refused with its reasons.
  group.group = "allcall";
  group.object_id = 5;
  link.hear(ui_frame_bytes("Q9XYZ", "APZTV1", tdn2_bytes(group)));
  endpoint.service_at(air.now());
  const auto monitor = drain_monitor(endpoint);
  ASSERT_EQ(monitor.size(), 4u);
  EXPECT_EQ(monitor[0].text, "AX1200 overheard chat from q9xyz for q9def");
  EXPECT_EQ(monitor[0].kind, 4u);
  EXPECT_EQ(monitor[1].text, "valid group message - not subscribed");
  EXPECT_EQ(monitor[1].kind, 2u);
  EXPECT_EQ(monitor[2].text, "AX1200 received group message from q9xyz");
  EXPECT_EQ(monitor[3].text,
            "Keldrin AX.25 packet not admitted: that service is not admissible for this station (TDN2 type 11, "
            "addressed to allcall)");
  const auto inbound = drain_inbound(endpoint);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].destination, "#net");
}

TEST(Ax25TandrelService, DuplicateTdn1IsShownOnceAndAgeingLetsItThrough) {
  Ax25Air air;
  Ax25AirLink& link = air.add("me");
  Ax25TandrelEndpoint endpoint(link, station_config("Q9ABC-7"));
  const auto frame = tdn1_frame("Q9XYZ", "Q9ABC-7", "again", 42);
  link.hear(frame);
  endpoint.service_at(air.now());
  air.advance(std::chrono::seconds(10));
  link.hear(frame);
  endpoint.service_at(air.now());
  EXPECT_EQ(drain_inbound(endpoint).size(), 1u);
  const auto monitor = drain_monitor(endpoint);
  ASSERT_EQ(monitor.size(), 2u);
  EXPECT_EQ(monitor[1].text, "Suppressed duplicate TDN1 AX.25 message");
  EXPECT_EQ(monitor[1].duplicate, 1);
  EXPECT_EQ(endpoint.runtime_stats().counters[3], 1u);
  air.advance(std::chrono::seconds(591));
  link.hear(frame);
  endpoint.service_at(air.now());
  EXPECT_EQ(drain_inbound(endpoint).size(), 1u);
}

// A sender that restarted reuses its message id: only the same words again
// are a repeat, each text kept for its own 600 s.
TEST(Ax25TandrelService, ReusedTdn1IdWithOtherWordsIsANewMessage) {
  struct Step {
    int at_s;
    const char* from;
    const char* text;
    bool delivered;
  };
  const Step steps[] = {
      {0, "Q9XYZ", "original_text_one", true},
      {10, "Q9XYZ", "original_text_one", false},  // the same words: a repeat
      {20, "Q9XYZ", "other words", true},         // the same id, other words
      {30, "Q9XYZ", "other words", false},
      {40, "Q9XYZ", "original_text_one", false},  // the first words are still remembered
      {50, "Q9DEF", "original_text_one", true},   // another sender
      {601, "Q9XYZ", "original_text_one", true},  // their 600 s are over
      {602, "Q9XYZ", "other words", false},       // these were heard at 20 s
      {621, "Q9XYZ", "other words", true},
  };
  Ax25Air air;
  Ax25AirLink& link = air.add("me");
  Ax25TandrelEndpoint endpoint(link, station_config("Q9ABC-7"));
  const auto start = air.now();
  std::uint64_t suppressed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at_s) + " s: " + step.text);
    air.advance(start + std::chrono::seconds(step.at_s) - air.now());
    link.hear(tdn1_frame(step.from, "Q9ABC-7", step.text, 42));
    endpoint.service_at(air.now());
    const auto inbound = drain_inbound(endpoint);
    const auto monitor = drain_monitor(endpoint);
    ASSERT_EQ(monitor.size(), 1u);
    if (step.delivered) {
      ASSERT_EQ(inbound.size(), 1u);
      EXPECT_EQ(std::string(inbound[0].payload.begin(), inbound[0].payload.end()), step.text);
      EXPECT_EQ(monitor[0].duplicate, 0);
    } else {
      ++suppressed;
      EXPECT_TRUE(inbound.empty());
      EXPECT_EQ(monitor[0].text, "Suppressed duplicate TDN1 AX.25 message");
      EXPECT_EQ(monitor[0].duplicate, 1);
    }
    EXPECT_EQ(endpoint.runtime_stats().counters[3], suppressed);
  }
}

TEST(Ax25TandrelService, RecoveredAndUnnamedTdn1Wording) {
  Ax25Air air;
  Ax25AirLink& link = air.add("me");
  Ax25TandrelEndpoint endpoint(link, station_config("Q9ABC-7"));
  auto bytes = tdn1_frame("Q9XYZ", "allcall", "status", 9);
  bytes.insert(bytes.end(), {0, 0});
  link.hear(bytes, false);
  link.hear(ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "allcall", "note", 10, 3)));
  endpoint.service_at(air.now());
  const auto monitor = drain_monitor(endpoint);
  ASSERT_EQ(monitor.size(), 2u);
  // A recovered frame is refused: its outer check failed.
  EXPECT_EQ(monitor[0].kind, 2u);
  EXPECT_NE(monitor[0].text.find("frame check sequence failed"), std::string::npos) << monitor[0].text;
  // A TDN1 of another kind to allcall is not a chat and is refused too.
  EXPECT_EQ(monitor[1].kind, 2u);
  EXPECT_TRUE(drain_inbound(endpoint).empty());
}

}  // namespace
}  // namespace tandrel::transport::ax25
