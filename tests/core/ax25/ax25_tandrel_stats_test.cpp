// Statistics, work under way, heard observations, and the bounds of every
// table the air can feed.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders

// Spells i in mixed radix, one digit and then three letters, so values from 0 to 175,759 all give
// different callsigns. For 1234 the digit is 4, then 123 % 26 = 19 gives T, 1234 / 260 = 4 gives E
// and 0 gives A: Q4TEA.
std::string forged_call(int i) {
  std::string s = "Q";
  s += std::to_string(i % 10);
  s += static_cast<char>('A' + i / 10 % 26);
  s += static_cast<char>('A' + i / 260 % 26);
  s += static_cast<char>('A' + i / 6760 % 26);
  return s;
}

// 5,000 callsigns send two frames each: a whole TDN1 message and one fragment of a four-part TDN2
// chat that is never completed. Nothing polls the endpoint, so whatever waits for the host stays
// in its queue.
TEST(Ax25TandrelStats, ForgedCallsignsLeaveEveryTableWithinItsBound) {
  Ax25Air air;
  Ax25AirLink& link = air.add("me");
  Ax25EndpointConfig config = station_config("Q9ABC-7", 4);
  config.ack_delay_direct_ms = 3600000;  // acknowledgements stay pending
  Ax25TandrelEndpoint endpoint(link, config);
  static const std::string text(40, 'z');
  for (int round = 0; round < 5; ++round) {
    for (int i = round * 1000; i < round * 1000 + 1000; ++i) {
      const std::string call = forged_call(i);
      link.hear(ui_frame_bytes(call, "APZTV1", tdn1_bytes(call, "Q9ABC-7", text, 1 + static_cast<std::uint64_t>(i))));
      link.hear(ui_frame_bytes(call, "Q9ABC-7", tdn2_bytes(chat_packet(span_of(text), 7, 8, 0, 4, true))));
    }
    endpoint.service_at(air.now());
    air.advance(std::chrono::milliseconds(20));
    // Checked after each round, so the bounds must hold while the flood goes on, not just at its
    // end.
    const Ax25AirTableSizes s = endpoint.air_table_sizes();
    EXPECT_LE(s.monitor_events, 256u);
    EXPECT_LE(s.inbound_messages, 128u);
    EXPECT_LE(s.reassemblies, 128u);
    EXPECT_LE(s.pending_acks, 256u);
    EXPECT_LE(s.duplicate_memory, 512u);
    EXPECT_LE(s.heard_observations, 128u);
    EXPECT_LE(s.delivery_events, 256u);
  }
  const Ax25AirTableSizes s = endpoint.air_table_sizes();
  // Equality shows that these tables really filled; with upper limits alone, empty tables would
  // pass too.
  EXPECT_EQ(s.reassemblies, 128u);
  EXPECT_EQ(s.pending_acks, 256u);
  EXPECT_EQ(s.duplicate_memory, 512u);
  EXPECT_EQ(s.heard_observations, 128u);
  const auto x = endpoint.extended_runtime_stats();
  // Both frames of a caller leave an observation: 10,000 made, 128 kept, 9,872 dropped.
  EXPECT_EQ(x.heard_observations_dropped, 10000u - 128u);
  // The fragments complete no message, so just the 5,000 TDN1 messages count, and 4,872 of them
  // are dropped.
  EXPECT_EQ(x.endpoint_stats.counters[2], 5000u - 128u);  // admitted messages dropped
  EXPECT_GT(x.endpoint_stats.counters[0], 0u);             // monitor lines dropped
  EXPECT_EQ(x.tdn1_messages_received, 5000u);
  EXPECT_EQ(x.chat_fragments_received, 5000u);
  // The drop counters the hub reads every turn without the statistics.
  const Ax25DropCounts d = endpoint.drop_counts();
  // Nothing is heard or serviced between the two readings, so both sets of counters must agree
  // exactly.
  EXPECT_EQ(d.monitor_dropped, x.endpoint_stats.counters[0]);
  EXPECT_EQ(d.inbound_dropped, x.endpoint_stats.counters[2]);
  EXPECT_EQ(d.link_stats.dropped, x.link_stats.dropped);
  EXPECT_EQ(d.link_stats.too_long, x.link_stats.too_long);
  EXPECT_EQ(d.link_stats.other_port, x.link_stats.other_port);
}

// Five frames give four observations: our own frame heard back directly leaves none, having
// neither another sender nor a repeater to name. The observations come out in the order the frames
// were heard.
TEST(Ax25TandrelStats, HeardObservationsNameOnlyTrustedStations) {
  Ax25Air air;
  Ax25AirLink& link = air.add("me");
  Ax25TandrelEndpoint endpoint(link, station_config("Q9ABC-7", 4));
  static const std::string text = "x";
  const auto chat = tdn2_bytes(chat_packet(span_of(text), 1, 2));
  link.hear(ui_frame_bytes("Q9XYZ", "Q9ABC-7", chat, {{"DIGI", true}}));
  // Our own frame repeated back by a digipeater, and heard back directly.
  link.hear(ui_frame_bytes("Q9ABC-7", "Q9XYZ", chat, {{"DIGI", true}}));
  link.hear(ui_frame_bytes("Q9ABC-7", "Q9XYZ", chat));
  // A recovered envelope through a repeater: the sender only.
  auto recovered = ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "Q9ABC-7", "r", 3), {{"DIGI", true}});
  recovered.insert(recovered.end(), {0, 0});
  link.hear(recovered, false);
  // A recovered envelope heard directly names its sender as heard too.
  auto direct = ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "Q9ABC-7", "d", 4));
  direct.insert(direct.end(), {0, 0});
  link.hear(direct, false);
  endpoint.service_at(air.now());
  std::vector<Ax25HeardObservation> seen;
  Ax25HeardObservation o;
  while (endpoint.poll_heard_observation(o)) seen.push_back(o);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].station, "q9xyz");
  EXPECT_EQ(seen[0].heard_from, "digi");
  EXPECT_TRUE(seen[0].trusted);
  EXPECT_EQ(seen[0].metrics.session_id, 1u);
  // A repeater was heard, but the sender is this station itself, so no station is named.
  EXPECT_EQ(seen[1].station, "");
  EXPECT_EQ(seen[1].heard_from, "digi");
  EXPECT_EQ(seen[2].station, "q9xyz");
  // Unlike the first observation, this one comes from an untrusted frame, so the repeater in its
  // address path goes unnamed; the sender is still known from the recovered envelope.
  EXPECT_EQ(seen[2].heard_from, "");
  EXPECT_FALSE(seen[2].trusted);
  EXPECT_TRUE(seen[2].repaired);
  EXPECT_EQ(seen[3].heard_from, "q9xyz");
}

TEST(Ax25TandrelStats, QueueFiguresAndWorkUnderWay) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  const auto fresh = a.endpoint->extended_runtime_stats();
  EXPECT_EQ(fresh.chats_queued, 0u);
  EXPECT_EQ(a.endpoint->queued_transmit_frames(), 0u);
  EXPECT_FALSE(a.endpoint->request_frame_keyed(0));

  // No station Q9BBB is on this bench, so nothing acknowledges the chat and its progress depends
  // on the steps below alone.
  OutboundMessage m = chat_message("q9bbb", std::string(400, 'q'), Ax25DeliveryMode::verified, true);
  std::get<Ax25OutboundMetadata>(m.metadata).message_id = 55;
  ASSERT_EQ(a.endpoint->submit_outbound(m), TransportTransmitResult::accepted);
  const auto queued = a.endpoint->extended_runtime_stats();
  EXPECT_EQ(queued.chats_queued, 1u);
  EXPECT_EQ(queued.chat_bytes_queued, 400u);
  const auto ops = a.endpoint->active_operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].request_id, 55u);
  EXPECT_EQ(ops[0].peer, "q9bbb");
  EXPECT_EQ(ops[0].units_total, 3u);

  a.endpoint->service_at(bench.air.now());
  EXPECT_EQ(a.endpoint->queued_transmit_frames(), 3u);  // one on the air, two waiting
  EXPECT_TRUE(a.endpoint->operator_frames_queued());
  EXPECT_FALSE(a.endpoint->turn_frames_queued());
  EXPECT_TRUE(a.endpoint->request_frame_keyed(55));
  EXPECT_FALSE(a.endpoint->request_frame_keyed(56));
  EXPECT_FALSE(a.endpoint->keyed_frame_withdrawn());
  // The frame on the air cannot be called back, so it is marked withdrawn and finishes; the two
  // still waiting are dropped, which leaves one sent frame at the end.
  EXPECT_TRUE(a.endpoint->cancel_request(55));
  EXPECT_TRUE(a.endpoint->keyed_frame_withdrawn());
  EXPECT_TRUE(a.endpoint->active_operations().empty());
  bench.run(std::chrono::seconds(3));
  EXPECT_EQ(a.monitor_count("(cancelled while on the air)"), 1u);
  EXPECT_EQ(a.link->sent.size(), 1u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
