// Chat sent through a chosen relay, relays that must be asked first, route
// refusals, and the way back remembered from relayed arrivals.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

// A and B hear only R.
void route_hidden_terminals(TandrelBench& bench) {
  bench.air.set_hearing([](const std::string& from, const std::string& to) {
    return !((from == "Q9AAA" && to == "Q9BBB") || (from == "Q9BBB" && to == "Q9AAA"));
  });
}

OutboundMessage routed_chat(const std::string& to, const std::string& relay, const std::string& text,
                            Ax25DeliveryMode mode = Ax25DeliveryMode::live) {
  OutboundMessage m = chat_message(to, text, mode);
  auto& meta = std::get<Ax25OutboundMetadata>(m.metadata);
  meta.route = relay;
  meta.message_id = 4242;
  return m;
}

struct RouteSentPacket {
  std::string to;
  Tdn2PacketView outer;
  Tdn2PacketView inner;
  bool wrapped = false;
};

RouteSentPacket route_sent_packet(const std::vector<std::uint8_t>& frame) {
  RouteSentPacket s;
  link::ax25::Ax25UiFrameView v;
  EXPECT_TRUE(link::ax25::decode_ui_frame(frame, v));
  s.to = address_text(v.destination);
  EXPECT_TRUE(decode_tdn2_packet(v.info, s.outer));
  s.wrapped = s.outer.type == Tdn2PacketType::relayed_frame;
  if (s.wrapped) {
    EXPECT_TRUE(decode_tdn2_packet(s.outer.payload, s.inner));
  }
  return s;
}

TEST(Ax25TandrelRoute, ChatThroughANamedRelayReachesAHiddenStationUnverified) {
  TandrelBench bench;
  route_hidden_terminals(bench);
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& r = bench.add("Q9RRR", [] {
    Ax25EndpointConfig c = station_config("Q9RRR", 3);
    c.application_relay = true;
    c.relay_unaddressed = false;
    return c;
  }());
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  ASSERT_EQ(a.endpoint->submit_outbound(routed_chat("Q9BBB", "Q9RRR", "via the hill")),
            TransportTransmitResult::accepted);
  bench.run(seconds(4));
  ASSERT_EQ(a.link->sent.size(), 1u);
  const RouteSentPacket first = route_sent_packet(a.link->sent[0]);
  EXPECT_EQ(first.to, "Q9RRR");
  ASSERT_TRUE(first.wrapped);
  ASSERT_EQ(first.outer.extension.size(), 7u);
  EXPECT_EQ(first.outer.extension[0], 1);
  EXPECT_EQ(std::string(first.outer.extension.begin() + 2, first.outer.extension.end()), "q9aaa");
  EXPECT_EQ(first.inner.type, Tdn2PacketType::chat);
  EXPECT_EQ(first.inner.group, "q9bbb");
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "via the hill");
  EXPECT_EQ(b.inbound[0].source, "q9aaa");
  EXPECT_EQ(b.inbound[0].routing_codes.sender_verified, 0u);
  EXPECT_FALSE(b.inbound[0].reception_marks.sender_ok);
  ASSERT_FALSE(a.deliveries.empty());
  EXPECT_EQ(a.deliveries.front().state, Ax25DeliveryState::queued);
  EXPECT_EQ(a.deliveries.front().peer, "q9bbb");
  EXPECT_EQ(a.deliveries.front().request_id, 4242u);
  EXPECT_TRUE(a.has_delivery(Ax25DeliveryState::sent));

  // B answers A the way A's traffic came: through R, naming A.
  const std::size_t before = b.link->sent.size();
  ASSERT_TRUE(b.endpoint->announce_capabilities("Q9AAA"));
  bench.run(seconds(3));
  ASSERT_GT(b.link->sent.size(), before);
  const RouteSentPacket answer = route_sent_packet(b.link->sent[before]);
  EXPECT_EQ(answer.to, "Q9RRR");
  ASSERT_TRUE(answer.wrapped);
  EXPECT_EQ(answer.inner.type, Tdn2PacketType::capability);
  EXPECT_EQ(answer.inner.group, "q9aaa");
  bool carried_to_a = false;
  for (const auto& f : r.link->sent) {
    const RouteSentPacket p = route_sent_packet(f);
    carried_to_a = carried_to_a || (p.to == "Q9AAA" && p.wrapped && p.inner.type == Tdn2PacketType::capability);
  }
  EXPECT_TRUE(carried_to_a);
}

// B learns the way back to Q9AAA from crafted relayed frames.
struct ReturnStep {
  const char* name;
  const char* relay;   // AX.25 source of the relayed copy; null: A heard directly
  const char* origin;  // origin named in the extension
  std::chrono::seconds wait;
  const char* expected_to;  // where B's next capability answer to Q9AAA goes
};

TEST(Ax25TandrelRoute, ReturnRouteFollowsTheLatestRelayAndEndsWhenHeardDirectOrExpired) {
  const std::vector<std::vector<ReturnStep>> cases = {
      {{"through R", "Q9RRR", "Q9AAA", seconds(0), "Q9RRR"},
       {"through S moves it", "Q9SSS", "Q9AAA", seconds(0), "Q9SSS"},
       {"heard directly removes it", nullptr, nullptr, seconds(0), "Q9AAA"}},
      {{"through R", "Q9RRR", "Q9AAA", seconds(0), "Q9RRR"}, {"still there", nullptr, "", seconds(590), "Q9RRR"}},
      {{"through R", "Q9RRR", "Q9AAA", seconds(0), "Q9RRR"}, {"expired", nullptr, "", seconds(601), "Q9AAA"}},
      {{"relay is the origin", "Q9AAA", "Q9AAA", seconds(0), "Q9AAA"}},
  };
  static const std::string text = "hello b";
  for (const auto& steps : cases) {
    TandrelBench bench;
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
    std::uint32_t message = 10;
    for (const ReturnStep& step : steps) {
      ++message;
      if (step.relay != nullptr) {
        b.link->hear(
            relayed_frame(step.relay, "Q9BBB", 2, bytes(step.origin), named_chat_bytes(text, 5, message, "q9bbb")));
      } else if (step.origin == nullptr) {
        b.link->hear(ui_frame_bytes("Q9AAA", "Q9BBB", tdn2_bytes(chat_packet(span_of(text), 5, message))));
      }
      bench.run(step.wait + seconds(1), milliseconds(500));
      const std::size_t before = b.link->sent.size();
      ASSERT_TRUE(b.endpoint->announce_capabilities("Q9AAA")) << step.name;
      bench.run(seconds(2));
      ASSERT_GT(b.link->sent.size(), before) << step.name;
      const RouteSentPacket p = route_sent_packet(b.link->sent[before]);
      EXPECT_EQ(p.to, step.expected_to) << step.name;
      EXPECT_EQ(p.wrapped, std::string(step.expected_to) != "Q9AAA") << step.name;
    }
  }
}

TEST(Ax25TandrelRoute, ForgedOriginsLeaveTheReturnRoutesWithinBound) {
  TandrelBench bench;
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  static const std::string text = "x";
  for (int i = 0; i < 600; ++i) {
    std::string origin = "Q";  // built by appending: gcc 12 -O3 misreads "Q" + ...
    origin += std::to_string(i % 10);
    origin += 'X';
    origin += std::to_string(1000 + i);
    b.link->hear(relayed_frame("Q9RRR", "Q9BBB", 1, bytes(origin.substr(0, 6)),
                               named_chat_bytes(text, 5, static_cast<std::uint32_t>(i + 1), "q9bbb")));
    if (i % 50 == 49) bench.run(milliseconds(40));
  }
  bench.run(milliseconds(40));
  EXPECT_EQ(b.endpoint->air_table_sizes().return_routes, 512u);
  EXPECT_EQ(b.endpoint->extended_runtime_stats().return_routes_dropped, 88u);
}

// A relay A already knows does not relay: A asks it again before the chat.
struct RecheckCase {
  const char* name;
  bool relay_turns_on;  // R switches relaying on before it answers
  bool relay_heard;     // A hears R at all after the first answer
  Ax25DeliveryState final_state;
  Ax25FailureReason reason;
  const char* text;
};

TEST(Ax25TandrelRoute, ChatHeldWhileTheRelayIsAskedAgain) {
  const std::vector<RecheckCase> cases = {
      {"relay now carries", true, true, Ax25DeliveryState::sent, Ax25FailureReason::none, nullptr},
      {"relay still declines", false, true, Ax25DeliveryState::failed, Ax25FailureReason::relay_declines,
       "the chosen relay still advertises that application relay is disabled"},
      {"relay silent", false, false, Ax25DeliveryState::failed, Ax25FailureReason::relay_silent,
       "the chosen relay did not answer whether it carries traffic"},
  };
  for (const RecheckCase& c : cases) {
    TandrelBench bench;
    RelayCheckStations stations;
    add_relay_check_stations(bench, stations);
    Station& a = *stations.a;
    Station& r = *stations.r;
    Station& b = *stations.b;
    stations.cut = !c.relay_heard;
    a.deliveries.clear();
    const std::size_t sent_before = a.link->sent.size();
    ASSERT_EQ(a.endpoint->submit_outbound(routed_chat("Q9BBB", "Q9RRR", "held for R")),
              TransportTransmitResult::accepted)
        << c.name;
    a.drain();
    ASSERT_FALSE(a.deliveries.empty()) << c.name;
    EXPECT_EQ(a.deliveries[0].state, Ax25DeliveryState::queued) << c.name;
    EXPECT_TRUE(a.deliveries[0].relay_checking) << c.name;
    EXPECT_EQ(a.deliveries[0].text, "checking whether the chosen relay carries traffic") << c.name;
    EXPECT_EQ(a.deliveries[0].request_id, 4242u) << c.name;
    if (c.relay_turns_on) r.endpoint->set_application_relay_enabled(true);
    bench.run(seconds(40));
    ASSERT_GT(a.link->sent.size(), sent_before) << c.name;
    EXPECT_EQ(route_sent_packet(a.link->sent[sent_before]).outer.type, Tdn2PacketType::capability_request) << c.name;
    EXPECT_EQ(a.deliveries.back().state, c.final_state) << c.name;
    EXPECT_EQ(a.deliveries.back().reason, c.reason) << c.name;
    EXPECT_FALSE(a.deliveries.back().relay_checking) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(a.deliveries.back().text, c.text) << c.name;
    }
    EXPECT_EQ(b.inbound.size(), c.relay_turns_on ? 1u : 0u) << c.name;
    if (c.final_state == Ax25DeliveryState::failed && c.relay_heard) {
      // Asked less than a minute ago: a second chat is refused at once, with
      // the age of what the relay said.
      EXPECT_EQ(a.endpoint->submit_outbound(routed_chat("Q9BBB", "Q9RRR", "again")),
                TransportTransmitResult::not_carried)
          << c.name;
      const auto refusal = a.endpoint->take_route_refusal(4242);
      ASSERT_TRUE(refusal.has_value()) << c.name;
      EXPECT_EQ(refusal->reason, Ax25FailureReason::relay_declines) << c.name;
      EXPECT_EQ(refusal->relay, "q9rrr") << c.name;
      ASSERT_TRUE(refusal->advertised_age_s.has_value()) << c.name;
      EXPECT_GE(*refusal->advertised_age_s, 30u) << c.name;
      EXPECT_LE(*refusal->advertised_age_s, 42u) << c.name;
    }
  }
}

struct RouteRefusalCase {
  const char* name;
  std::uint8_t chat_format;
  Ax25DeliveryMode mode;
  std::size_t length;
  Ax25FailureReason reason;
  bool sized;
};

TEST(Ax25TandrelRoute, RoutesRefusedAtSubmissionLeaveTheirReason) {
  const std::vector<RouteRefusalCase> cases = {
      {"compatible chat format", 1, Ax25DeliveryMode::live, 10, Ax25FailureReason::format_cannot_route, false},
      {"verified through a relay", 0, Ax25DeliveryMode::verified, 10, Ax25FailureReason::relay_live_only, false},
      {"longer than one packet", 0, Ax25DeliveryMode::live, 400, Ax25FailureReason::too_long_to_relay, true},
  };
  for (const RouteRefusalCase& c : cases) {
    TandrelBench bench;
    Ax25EndpointConfig config = station_config("Q9AAA", 1);
    config.chat_format = c.chat_format;
    Station& a = bench.add("Q9AAA", config);
    EXPECT_EQ(a.endpoint->submit_outbound(routed_chat("Q9BBB", "Q9RRR", std::string(c.length, 'r'), c.mode)),
              TransportTransmitResult::not_carried)
        << c.name;
    a.drain();
    EXPECT_TRUE(a.deliveries.empty()) << c.name;
    // Another request's id finds nothing and leaves the refusal in place.
    EXPECT_FALSE(a.endpoint->take_route_refusal(1).has_value()) << c.name;
    const auto refusal = a.endpoint->take_route_refusal(4242);
    ASSERT_TRUE(refusal.has_value()) << c.name;
    EXPECT_EQ(refusal->reason, c.reason) << c.name;
    EXPECT_EQ(refusal->relay, "q9rrr") << c.name;
    EXPECT_FALSE(refusal->advertised_age_s.has_value()) << c.name;
    EXPECT_EQ(refusal->size, c.sized ? c.length : 0u) << c.name;
    EXPECT_EQ(refusal->limit, c.sized ? a.endpoint->routed_chat_capacity_bytes("q9bbb") : 0u) << c.name;
    EXPECT_FALSE(a.endpoint->take_route_refusal(4242).has_value()) << c.name;
  }
}

struct ParseCase {
  const char* text;
  const char* station;  // null: no result
  RelayRefusalReason reason;
};

TEST(Ax25TandrelRoute, RelayRefusalTexts) {
  const std::vector<ParseCase> cases = {
      {"  Not Relayed To Q9BBB: Relay Busy \n", "q9bbb", RelayRefusalReason::busy},
      {"not relayed to q9bbb: not relaying", "q9bbb", RelayRefusalReason::not_relaying},
      {"not relayed to q9:x: relay busy", "q9:x", RelayRefusalReason::busy},
      {"not relayed to q9bbb:  relay busy", nullptr, {}},
      {"not relayed to q9 bbb: relay busy", nullptr, {}},
      {"not relayed to q9bbb: relay busy.", nullptr, {}},
      {"not relayed to : relay busy", nullptr, {}},
      {"not relayed to x", nullptr, {}},
      {"not relayed to q9bbb relay busy", nullptr, {}},
      {"   ", nullptr, {}},
      {"relayed to q9bbb: relay busy", nullptr, {}},
  };
  for (const ParseCase& c : cases) {
    const auto r = parse_relay_refusal(c.text);
    if (c.station == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->station, c.station) << c.text;
    EXPECT_EQ(r->reason, c.reason) << c.text;
  }
}

TEST(Ax25TandrelRoute, RefusalGoesBackThroughTheRelayThatAsked) {
  TandrelBench bench;
  Ax25EndpointConfig off = station_config("Q9RRR", 3);
  off.relay_refusals = true;
  Station& r = bench.add("Q9RRR", off);
  // Q9SSS carried Q9AAA's request here; the refusal must go back via Q9SSS.
  r.link->hear(relayed_frame("Q9SSS", "Q9RRR", 1, bytes("Q9AAA"), named_chat_bytes("carry me", 5, 6, "q9bbb")));
  bench.run(seconds(2));
  ASSERT_EQ(r.link->sent.size(), 1u);
  const RouteSentPacket p = route_sent_packet(r.link->sent[0]);
  EXPECT_EQ(p.to, "Q9SSS");
  ASSERT_TRUE(p.wrapped);
  EXPECT_EQ(p.inner.group, "q9aaa");
  EXPECT_EQ(std::string(p.inner.payload.begin(), p.inner.payload.end()), "not relayed to q9bbb: not relaying");
  EXPECT_EQ(r.endpoint->extended_runtime_stats().relay_refusals_sent, 1u);
}


struct DeclineCase {
  const char* name;
  bool relay_on;
  std::uint8_t hops;
  const char* monitor;
  bool refusal;  // only a relay that is switched off says why
};

TEST(Ax25TandrelRoute, RelayThatDeclinesARoutedChat) {
  const std::vector<DeclineCase> cases = {
      {"relay switched off", false, 2, "and application relay is turned off here", true},
      {"relay at its hop limit", true, 1, "and the relay hop limit is reached", false},
  };
  for (const DeclineCase& c : cases) {
    TandrelBench bench;
    route_hidden_terminals(bench);
    Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
    Ax25EndpointConfig relay = station_config("Q9RRR", 3);
    relay.application_relay = c.relay_on;
    relay.relay_refusals = true;
    relay.maximum_relay_hops = c.hops;
    Station& r = bench.add("Q9RRR", relay);
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
    ASSERT_EQ(a.endpoint->submit_outbound(routed_chat("Q9BBB", "Q9RRR", "one hop too many")),
              TransportTransmitResult::accepted)
        << c.name;
    bench.run(seconds(4));
    EXPECT_TRUE(b.inbound.empty()) << c.name;
    EXPECT_EQ(r.monitor_count(c.monitor), 1u) << c.name;
    std::optional<RelayRefusal> refusal;
    for (const auto& m : a.inbound) {
      if (!refusal) refusal = parse_relay_refusal(text_of(m.payload));
    }
    ASSERT_EQ(refusal.has_value(), c.refusal) << c.name;
    if (c.refusal) {
      EXPECT_EQ(refusal->station, "q9bbb") << c.name;
      EXPECT_EQ(refusal->reason, RelayRefusalReason::not_relaying) << c.name;
    }
  }
}

}  // namespace
}  // namespace tandrel::transport::ax25
