// Carrying traffic for others: three endpoints where the outer two do not
// hear each other, and crafted relayed frames at the hop limit.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::seconds;

// A and B hear only R.
void hidden_terminals(TandrelBench& bench) {
  bench.air.set_hearing([](const std::string& from, const std::string& to) {
    return !((from == "Q9AAA" && to == "Q9BBB") || (from == "Q9BBB" && to == "Q9AAA"));
  });
}

Ax25EndpointConfig relay_config(const std::string& call, std::uint64_t seed) {
  Ax25EndpointConfig c = station_config(call, seed);
  c.application_relay = true;
  return c;
}

TEST(Ax25TandrelRelay, OpenRelayCarriesChatBetweenHiddenStations) {
  TandrelBench bench;
  hidden_terminals(bench);
  Ax25EndpointConfig full = station_config("Q9AAA", 1);
  full.chat_format = 2;
  Station& a = bench.add("Q9AAA", full);
  Station& r = bench.add("Q9RRR", relay_config("Q9RRR", 3));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "over the hill")), TransportTransmitResult::accepted);
  bench.run(seconds(4));
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "over the hill");
  EXPECT_EQ(b.inbound[0].source, "q9aaa");
  const auto& md = std::get<Ax25MessageMetadata>(b.inbound[0].metadata);
  EXPECT_TRUE(md.relayed);
  EXPECT_EQ(md.relay_station, "q9rrr");
  // The inner sender is only the relay's word for it.
  EXPECT_EQ(b.inbound[0].routing_codes.sender_verified, 0u);
  EXPECT_FALSE(b.inbound[0].reception_marks.sender_ok);
  EXPECT_EQ(r.monitor_count("AX1200 overheard chat from q9aaa for q9bbb (held to relay)"), 1u);
  Ax25RelayForwardObservation f;
  ASSERT_TRUE(r.endpoint->poll_relay_forward_observation(f));
  EXPECT_EQ(f.origin, "q9aaa");
  EXPECT_EQ(f.destination, "q9bbb");
  EXPECT_EQ(f.category, 1);
  EXPECT_FALSE(r.endpoint->poll_relay_forward_observation(f));
  Ax25RelayCarryObservation carried;
  ASSERT_TRUE(a.endpoint->poll_relay_carry_observation(carried));
  EXPECT_EQ(carried.relay, "q9rrr");
  // B is no relay: the carried frame goes no further.
  EXPECT_EQ(r.link->sent.size(), 1u);
  EXPECT_EQ(b.link->sent.size(), 0u);
}

TEST(Ax25TandrelRelay, VerifiedChatAndItsAcknowledgementsThroughAnOpenRelay) {
  TandrelBench bench;
  hidden_terminals(bench);
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  bench.add("Q9RRR", relay_config("Q9RRR", 3));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", std::string(300, 'v'), Ax25DeliveryMode::verified, true)),
            TransportTransmitResult::accepted);
  bench.run(seconds(30));
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(b.inbound[0].payload.size(), 300u);
  EXPECT_EQ(a.deliveries.back().state, Ax25DeliveryState::delivered);
}

struct HopCase {
  const char* name;
  std::uint8_t hops;
  std::vector<std::uint8_t> origin;
  int name_length;  // -1: the origin's length
  bool to_relay;  // the frame names the relay as its AX.25 destination
  std::size_t carried;
  const char* monitor;
};

TEST(Ax25TandrelRelay, HopLimitsAndMalformedExtensions) {
  const auto inner = named_chat_bytes("inner", 5, 6, "q9bbb");
  const std::vector<HopCase> cases = {
      {"hop count 0", 0, bytes("Q9AAA"), -1, true, 0, nullptr},
      {"name length 0", 1, bytes("Q9AAA"), 0, true, 0, nullptr},
      {"name length 10", 1, bytes("Q9AAAAAAAA"), -1, true, 0, nullptr},
      {"extension longer than its name", 1, bytes("Q9AAA"), 4, true, 0, nullptr},
      {"hop count above the limit", 3, bytes("Q9AAA"), -1, true, 0, nullptr},
      {"hop count at the limit", 2, bytes("Q9AAA"), -1, true, 0,
       "Relay declined: q9aaa asked this station to carry traffic for q9bbb, and the relay hop limit is reached"},
      {"carried on", 1, bytes("Q9AAA"), -1, true, 1, nullptr},
      {"overheard, open relaying", 1, bytes("Q9AAA"), -1, false, 1, nullptr},
  };
  for (const HopCase& c : cases) {
    TandrelBench bench;
    Station& r = bench.add("Q9RRR", relay_config("Q9RRR", 3));
    r.link->hear(relayed_frame("Q9AAA", c.to_relay ? "Q9RRR" : "Q9BBB", c.hops, c.origin, inner, c.name_length));
    bench.run(seconds(2));
    EXPECT_EQ(r.link->sent.size(), c.carried) << c.name;
    if (c.monitor != nullptr) {
      EXPECT_EQ(r.monitor_count(c.monitor), 1u) << c.name;
    }
    if (c.carried == 1) {
      link::ax25::Ax25UiFrameView v;
      Tdn2PacketView p;
      ASSERT_TRUE(link::ax25::decode_ui_frame(r.link->sent[0], v));
      ASSERT_TRUE(decode_tdn2_packet(v.info, p));
      EXPECT_EQ(address_text(v.destination), "Q9BBB") << c.name;
      ASSERT_EQ(p.extension.size(), 7u);
      EXPECT_EQ(p.extension[0], c.hops + 1) << c.name;
    }
  }
}

TEST(Ax25TandrelRelay, DeclinedRequestIsRefusedBackToTheOriginOncePerTenSeconds) {
  TandrelBench bench;
  Ax25EndpointConfig off = station_config("Q9RRR", 3);
  off.relay_refusals = true;
  Station& r = bench.add("Q9RRR", off);
  static const std::string text = "carry me";
  Tdn2PacketView inner_chat = chat_packet(span_of(text), 5, 6);
  inner_chat.flags |= kTdn2FlagGroup;
  inner_chat.group = "q9bbb";
  const auto inner = tdn2_bytes(inner_chat);
  r.link->hear(relayed_frame("Q9AAA", "Q9RRR", 1, bytes("Q9AAA"), inner));
  bench.run(seconds(2));
  EXPECT_EQ(r.monitor_count("Relay declined: q9aaa asked this station to carry traffic for q9bbb, and application "
                            "relay is turned off here"),
            1u);
  ASSERT_EQ(r.link->sent.size(), 1u);
  link::ax25::Ax25UiFrameView v;
  Tdn2PacketView p;
  ASSERT_TRUE(link::ax25::decode_ui_frame(r.link->sent[0], v));
  ASSERT_TRUE(decode_tdn2_packet(v.info, p));
  EXPECT_EQ(address_text(v.destination), "Q9AAA");
  EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), "not relayed to q9bbb: not relaying");
  // Another request within 10 s gets the monitor line but no second refusal.
  inner_chat.object_id = 7;
  const auto second = tdn2_bytes(inner_chat);
  r.link->hear(relayed_frame("Q9AAA", "Q9RRR", 1, bytes("Q9AAA"), second));
  bench.run(seconds(2));
  EXPECT_EQ(r.link->sent.size(), 1u);
  EXPECT_EQ(r.endpoint->extended_runtime_stats().relay_refusals_not_sent, 1u);
}

TEST(Ax25TandrelRelay, CopiesLocalOnlyAndSwitchingOff) {
  TandrelBench bench;
  Ax25EndpointConfig slow = relay_config("Q9RRR", 3);
  slow.relay_delay_min_ms = 1000;
  slow.relay_delay_max_ms = 1000;
  Station& r = bench.add("Q9RRR", slow);
  static const std::string text = "heard twice";
  const auto chat = tdn2_bytes(chat_packet(span_of(text), 5, 6));
  // Overheard plain packet is scheduled; another relay's copy of it cancels ours.
  r.link->hear(ui_frame_bytes("Q9AAA", "Q9BBB", chat));
  bench.run(std::chrono::milliseconds(100));
  r.link->hear(relayed_frame("Q9XXX", "Q9BBB", 1, bytes("Q9AAA"), chat));
  bench.run(seconds(2));
  EXPECT_EQ(r.link->sent.size(), 0u);
  EXPECT_EQ(r.endpoint->extended_runtime_stats().relays_dropped, 1u);
  // Local-only traffic is never carried.
  r.link->hear(ui_frame_bytes("Q9AAA", "Q9BBB", tdn2_bytes(chat_packet(span_of(text), 5, 9)), {{"NORLY", false}}));
  bench.run(seconds(2));
  EXPECT_EQ(r.monitor_count("(not relayed: marked local only)"), 1u);
  EXPECT_EQ(r.link->sent.size(), 0u);
  // Switching relaying off drops what waits and tells everybody.
  r.link->hear(ui_frame_bytes("Q9AAA", "Q9BBB", tdn2_bytes(chat_packet(span_of(text), 5, 10))));
  bench.run(std::chrono::milliseconds(100));
  EXPECT_TRUE(r.endpoint->application_relay_advertised());
  r.endpoint->set_application_relay_enabled(false);
  EXPECT_FALSE(r.endpoint->application_relay_advertised());
  bench.run(seconds(3));
  ASSERT_EQ(r.link->sent.size(), 1u);
  link::ax25::Ax25UiFrameView v;
  Tdn2PacketView p;
  ASSERT_TRUE(link::ax25::decode_ui_frame(r.link->sent[0], v));
  ASSERT_TRUE(decode_tdn2_packet(v.info, p));
  EXPECT_EQ(p.type, Tdn2PacketType::capability);
  EXPECT_EQ(p.group, "allcall");
}

}  // namespace
}  // namespace tandrel::transport::ax25
