/*
 * Drives sessions as origin, relay and destination of relayed hx48 packets and checks what each
 * one sends, reports and counts. An origin wraps an encoded packet in a relay packet; the relay
 * checks it, queues it, waits a random time and sends the same inner bytes on under a new outer
 * header, or declines, in some cases with a notice. Queued relays leave on a later tick, while the
 * notice for a request refused on arrival goes out within the receive call, so the order of calls
 * matters. Outcomes are read from channel submissions, events and stats.
 */
#include <gtest/gtest.h>

#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

// Makes the packet that a relay request carries. The defaults, index 0 of count 1, mean a chat
// that is whole in one frame; a count above 1 makes it a fragment, which a relay does not handle.
thx::Hx48Packet inner_chat(std::string from, std::string to, std::uint32_t id, std::string text,
                           std::uint8_t index = 0, std::uint8_t count = 1) {
  return packet_of(thx::Hx48PacketType::chat, std::move(from), std::move(to), thx::Hx48ChatLiveFields{id, index, count},
                   std::move(text));
}

// The fixed seed makes the relay's random wait the same on each run, so a failure can be repeated.
// Pass false for a station that must decline to carry traffic.
Hx48ServiceSessionOptions relay_options(std::string call, bool relaying = true) {
  Hx48ServiceSessionOptions options = station_options(std::move(call));
  options.application_relay_enabled = relaying;
  options.relay_random_seed = 7;
  return options;
}

// Flattens the bursts into one list in the order sent, so its size counts frames and not
// submissions. A frame that fails to decode is reported but still takes its place in the list.
std::vector<thx::Hx48Packet> sent_packets(const testing::Hx48FakeFrameChannel& channel) {
  std::vector<thx::Hx48Packet> out;
  for (const auto& submission : channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      EXPECT_EQ(thx::decode_hx48_packet(frame, packet), thx::Hx48DecodeResult::ok);
      out.push_back(packet);
    }
  }
  return out;
}

// The notice a refusing relay sends back, unwrapped from a relay packet when
// it travels through one.
std::string notice_text(const thx::Hx48Packet& packet) {
  if (packet.type == thx::Hx48PacketType::relay) {
    thx::Hx48Packet inner;
    EXPECT_EQ(thx::decode_hx48_packet(packet.payload, inner), thx::Hx48DecodeResult::ok);
    return {inner.payload.begin(), inner.payload.end()};
  }
  return {packet.payload.begin(), packet.payload.end()};
}

TEST(Hx48ServiceSessionRelay, ChatTravelsThroughARelayBetweenStationsThatCannotHearEachOther) {
  Net net(Net::WithOptions{}, {relay_options("aa1aaa", false), relay_options("rr1rrr"),
                                                 relay_options("bb2bbb", false)});
  // Stations 0 and 2 are out of each other's reach.
  net.air.set_loss([](std::size_t from, std::size_t to, std::uint64_t, std::span<const std::uint8_t>) {
    // Returning true loses the frame. Both directions are cut, so a chat that reaches station 2
    // can have come only by way of station 1.
    return (from == 0 && to == 2) || (from == 2 && to == 0);
  });
  ZvkChatCommand command;
  command.destination = "BB2BBB";
  command.text = "through the relay";
  command.route = "RR1RRR";
  const ZvkSubmitResult result = net[0].session->submit(command);
  ASSERT_EQ(result.status, 0U);
  EXPECT_FALSE(result.verified);
  const auto first = sent_packets(net[0].channel);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].type, thx::Hx48PacketType::relay);
  EXPECT_EQ(first[0].destination, "rr1rrr");
  // The fields are hops made, hop limit and origin. On the first leg the origin is empty because
  // the outer source is the origin itself; the relay later turns {0, 2, empty} into {1, 2,
  // aa1aaa}.
  EXPECT_EQ(std::get<thx::Hx48RelayFields>(first[0].fields), (thx::Hx48RelayFields{0, 2, {}}));

  net.run(6, 200ms);
  const auto received = events_of<ZvkChatReceived>(net[2].events);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].from, "aa1aaa");
  EXPECT_EQ(received[0].text, "through the relay");
  EXPECT_EQ(received[0].message_id, result.request_id);
  EXPECT_TRUE(received[0].relayed);
  EXPECT_EQ(received[0].relayed_from, "rr1rrr");
  // The inner sender is only the relay's claim.
  EXPECT_FALSE(received[0].verified);

  const auto forwarded = events_of<ZvkRelayForwarded>(net[1].events);
  ASSERT_EQ(forwarded.size(), 1U);
  EXPECT_EQ(forwarded[0].origin, "aa1aaa");
  EXPECT_EQ(forwarded[0].destination, "bb2bbb");
  EXPECT_EQ(forwarded[0].message_id, result.request_id);
  EXPECT_EQ(forwarded[0].kind, "chat");
  EXPECT_EQ(net[1].session->stats().relays_forwarded, 1U);
  const auto relay_sent = sent_packets(net[1].channel);
  ASSERT_EQ(relay_sent.size(), 1U);
  EXPECT_EQ(std::get<thx::Hx48RelayFields>(relay_sent[0].fields), (thx::Hx48RelayFields{1, 2, "aa1aaa"}));
  // The two legs may differ in the outer header alone: the inner bytes go on exactly as they came,
  // and with them the message id that all three stations report.
  EXPECT_EQ(relay_sent[0].payload, first[0].payload);

  // Station 0 learns this by overhearing station 1 send the packet on. It tells that the relay
  // transmitted, not that bb2bbb received.
  const auto carried = events_of<ZvkRelayCarried>(net[0].events);
  ASSERT_EQ(carried.size(), 1U);
  EXPECT_EQ(carried[0].relay, "rr1rrr");
  EXPECT_EQ(carried[0].destination, "bb2bbb");
  EXPECT_EQ(carried[0].message_id, result.request_id);
  EXPECT_FALSE(carried[0].action);
  const auto transmitted = events_of<ZvkChatTransmitted>(net[0].events);
  ASSERT_EQ(transmitted.size(), 1U);
  EXPECT_TRUE(transmitted[0].on_air);
  // The destination heard the origin only through the relay.
  EXPECT_EQ(net[2].session->stats().frames_received, 1U);
}

TEST(Hx48ServiceSessionRelay, RelayWaitsARandomTimeWithinItsBounds) {
  Station r("rr1rrr", relay_options("rr1rrr"));
  const auto t0 = Clock::time_point{} + 100s;
  r.session->tick(t0);
  r.session->test_receive_envelope(envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "x"))),
                                   t0);
  // At 149 ms nothing may have left, and by 650 ms the relay must have gone. One seed tries a
  // single draw from that range.
  r.session->tick(t0 + 149ms);
  EXPECT_TRUE(r.channel.submissions().empty());
  r.session->tick(t0 + 650ms);
  EXPECT_EQ(r.channel.submissions().size(), 1U);
}

TEST(Hx48ServiceSessionRelay, OwnMessageHeardFromTheRelayOnlyReportsCarried) {
  Station a("aa1aaa");
  const auto t0 = Clock::time_point{} + 100s;
  // Station a never submitted request 77, so the report rests on the inner source and not on a
  // list of what was sent. Without that check a station could answer its own request.
  thx::Hx48Packet request = packet_of(thx::Hx48PacketType::action_request, "aa1aaa", "bb2bbb",
                                      thx::Hx48ActionRequestFields{thx::Hx48ActionKind::qth, 77});
  // Even addressed to this station, the inner source decides.
  a.session->test_receive_envelope(envelope(relay_of("rr1rrr", "aa1aaa", request, 1, 2, "aa1aaa")), t0);
  a.collect();
  const auto carried = events_of<ZvkRelayCarried>(a.events);
  ASSERT_EQ(carried.size(), 1U);
  EXPECT_EQ(carried[0].message_id, 77U);
  EXPECT_TRUE(carried[0].action);
  EXPECT_TRUE(events_of<ZvkChatReceived>(a.events).empty());
  EXPECT_TRUE(a.channel.submissions().empty());
}

TEST(Hx48ServiceSessionRelay, RefusalNoticesWhenNotRelaying) {
  Station r("rr1rrr", relay_options("rr1rrr", false));
  const auto t0 = Clock::time_point{} + 100s;
  r.session->tick(t0);
  r.session->test_receive_envelope(envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "x"))),
                                   t0);
  EXPECT_EQ(r.session->stats().relays_declined, 1U);
  EXPECT_EQ(r.session->stats().relay_refusals_sent, 1U);
  auto sent = sent_packets(r.channel);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].type, thx::Hx48PacketType::chat);
  EXPECT_EQ(sent[0].destination, "aa1aaa");
  EXPECT_EQ(notice_text(sent[0]), "not relayed to bb2bbb: not relaying");

  // A second refusal to the same origin within 10 s is only counted.
  r.session->test_receive_envelope(envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "cc3ccc", 2, "y"))),
                                   t0 + 9s);
  EXPECT_EQ(r.session->stats().relay_refusals_suppressed, 1U);
  EXPECT_EQ(r.channel.submissions().size(), 1U);

  // A request that came through another relay is answered through it.
  r.session->test_receive_envelope(
      envelope(relay_of("qq9qqq", "rr1rrr", inner_chat("dd4ddd", "bb2bbb", 3, "z"), 1, 2, "dd4ddd")), t0 + 11s);
  sent = sent_packets(r.channel);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].type, thx::Hx48PacketType::relay);
  // The notice is addressed to qq9qqq, the station that handed the request over, because dd4ddd
  // may be out of this station's reach.
  EXPECT_EQ(sent[1].destination, "qq9qqq");
  EXPECT_EQ(notice_text(sent[1]), "not relayed to bb2bbb: not relaying");

  // Unsupported inner types get no notice; notices switched off send nothing.
  r.session->test_receive_envelope(
      envelope(relay_of("ee5eee", "rr1rrr",
                        packet_of(thx::Hx48PacketType::capability_request, "ee5eee", "bb2bbb"))),
      t0 + 20s);
  EXPECT_EQ(r.channel.submissions().size(), 2U);
  auto quiet = relay_options("rr1rrr", false);
  quiet.relay_refusal_notices = false;
  Station silent("rr1rrr", quiet);
  silent.session->test_receive_envelope(
      envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "x"))), t0);
  EXPECT_TRUE(silent.channel.submissions().empty());
  // This count is for notices held back by the interval or by a block; with notices switched off
  // there is nothing to suppress and it stays 0.
  EXPECT_EQ(silent.session->stats().relay_refusals_suppressed, 0U);
}

TEST(Hx48ServiceSessionRelay, ForwardingRulesCountEachRefusalOnce) {
  // The rows agree with one rule: a request goes on while its hops are below both its own limit
  // and the relay's maximum, a maximum of 0 counting as 1. So 1 hop passes under 2 and 2 but not
  // under 2 and 1, and 0 hops pass with a maximum of 0 but not with a limit of 0.
  struct Case {
    const char* name;
    std::uint8_t hops;
    std::uint8_t limit;
    std::uint8_t own_max;
    bool forwarded;
  } cases[] = {
      {"hops 1 of 2", 1, 2, 2, true},
      {"hops 2 of 2", 2, 2, 2, false},
      {"own maximum 1", 1, 2, 1, false},
      {"own maximum 0 means 1", 0, 2, 0, true},
      {"limit 0", 0, 0, 2, false},
  };
  for (const Case& c : cases) {
    Station r("rr1rrr", relay_options("rr1rrr"));
    r.session->set_maximum_relay_hops(c.own_max);
    const auto t0 = Clock::time_point{} + 100s;
    r.session->tick(t0);
    r.session->test_receive_envelope(
        envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "x"), c.hops, c.limit)), t0);
    // One second is past the longest random wait, so an empty channel means refused, not still
    // queued. It also shows that a hop-limit refusal sends no notice.
    r.session->tick(t0 + 1s);
    EXPECT_EQ(r.channel.submissions().size(), c.forwarded ? 1U : 0U) << c.name;
    EXPECT_EQ(r.session->stats().relay_hop_limit_reached, c.forwarded ? 0U : 1U) << c.name;
  }
  Station r("rr1rrr", relay_options("rr1rrr"));
  r.session->set_maximum_relay_hops(0);
  EXPECT_EQ(r.session->maximum_relay_hops(), 1U);

  // Inner types that are never carried, bad destinations and held traffic.
  const auto t0 = Clock::time_point{} + 100s;
  r.session->test_receive_envelope(
      envelope(relay_of("aa1aaa", "rr1rrr",
                        packet_of(thx::Hx48PacketType::verified_chat, "aa1aaa", "bb2bbb",
                                  thx::Hx48ChatVerifiedFields{1, 0, 1, 1, 0}, "x"))),
      t0);
  r.session->test_receive_envelope(envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "#club", 1, "x"))),
                                   t0);
  EXPECT_EQ(r.session->stats().relay_unsupported, 2U);
  // Id 9 is new to this station, so the drop below comes from the hold and not from the duplicate
  // check.
  r.session->set_automatic_traffic_held(true);
  r.session->test_receive_envelope(envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 9, "x"))),
                                   t0);
  EXPECT_EQ(r.session->stats().work_dropped, 1U);
  // A relay packet for another relay is someone else's business; a payload
  // that is no envelope is undecodable.
  r.session->test_receive_envelope(envelope(relay_of("aa1aaa", "zz9zzz", inner_chat("aa1aaa", "bb2bbb", 1, "x"))),
                                   t0);
  EXPECT_EQ(r.session->stats().frames_for_others, 1U);
  thx::Hx48Packet broken = relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "x"));
  broken.payload = {1, 2, 3};
  r.session->test_receive_envelope(envelope(broken), t0);
  EXPECT_EQ(r.session->stats().frames_undecodable, 1U);
}

TEST(Hx48ServiceSessionRelay, DuplicatesAndAFullQueue) {
  Station r("rr1rrr", relay_options("rr1rrr"));
  const auto t0 = Clock::time_point{} + 100s;
  r.session->tick(t0);
  const auto request = envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "x")));
  r.session->test_receive_envelope(request, t0);
  r.session->test_receive_envelope(request, t0);
  EXPECT_EQ(r.session->stats().relay_duplicates, 1U);
  // Fill the queue of 16 with distinct requests from distinct origins.
  for (std::uint32_t i = 2; i <= 16; ++i) {
    // Ids and origins both change, so none of these is a duplicate. With the first request they
    // make 1 + 15 = 16, and with no tick in between none leaves the queue.
    const std::string origin = numbered("o", i, "aaa");
    r.session->test_receive_envelope(envelope(relay_of(origin, "rr1rrr", inner_chat(origin, "bb2bbb", i, "x"))), t0);
  }
  EXPECT_EQ(r.session->memory_sizes().relay_pending, 16U);
  // dd4ddd has had no notice yet, so the refusal interval does not hide this one. The notice goes
  // out while all 16 relays still wait, so it does not pass through the full queue.
  const auto seventeenth = envelope(relay_of("dd4ddd", "rr1rrr", inner_chat("dd4ddd", "bb2bbb", 17, "x")));
  r.session->test_receive_envelope(seventeenth, t0);
  EXPECT_EQ(r.session->stats().relays_declined, 1U);
  auto sent = sent_packets(r.channel);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(notice_text(sent[0]), "not relayed to bb2bbb: relay busy");
  // Refused as busy, it is still remembered: heard again, it is a duplicate.
  r.session->test_receive_envelope(seventeenth, t0 + 20s);
  // Had the request been forgotten in these 20 s, the full queue would have declined it a second
  // time instead of counting a duplicate.
  EXPECT_EQ(r.session->stats().relay_duplicates, 2U);
  EXPECT_EQ(r.session->memory_sizes().relay_pending, 16U);
  // Switching relaying off drops every queued relay.
  r.session->set_application_relay_enabled(false);
  EXPECT_EQ(r.session->memory_sizes().relay_pending, 0U);
}

TEST(Hx48ServiceSessionRelay, CarryWindowSpacesRelaysForOnePair) {
  // Both requests share one pair of stations but differ in id and text, so spacing, not the
  // duplicate check, holds the second. A window of 0 also lifts the wait for the first to leave
  // the channel: both go out in one tick.
  for (const std::uint64_t window : {std::uint64_t{2000}, std::uint64_t{0}}) {
    auto options = relay_options("rr1rrr");
    options.relay_carry_window_ms = window;
    Station r("rr1rrr", options);
    const auto t0 = Clock::time_point{} + 100s;
    r.session->tick(t0);
    r.session->test_receive_envelope(
        envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "one"))), t0);
    r.session->test_receive_envelope(
        envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 2, "two"))), t0);
    r.session->tick(t0 + 1s);
    if (window == 0) {
      EXPECT_EQ(r.channel.submissions().size(), 2U);
      continue;
    }
    ASSERT_EQ(r.channel.submissions().size(), 1U);
    r.session->tick(t0 + 5s);  // the first is still in flight
    EXPECT_EQ(r.channel.submissions().size(), 1U);
    r.channel.send_all(t0 + 5s);
    r.session->tick(t0 + 5s);  // reported sent now; the window starts
    // The window runs from 5 s, when the first was reported sent, and not from its submission. At
    // 6.9 s 1900 ms have passed and the second waits; at 7 s the full 2000 ms have passed and it
    // goes.
    r.session->tick(t0 + 6900ms);
    EXPECT_EQ(r.channel.submissions().size(), 1U);
    r.session->tick(t0 + 7s);
    EXPECT_EQ(r.channel.submissions().size(), 2U);
  }
}

TEST(Hx48ServiceSessionRelay, RefusedChargeDropsTheRelayWithANotice) {
  Station r("rr1rrr", relay_options("rr1rrr"));
  const auto t0 = Clock::time_point{} + 100s;
  r.session->tick(t0);
  r.session->test_receive_envelope(envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "x"))),
                                   t0);
  // The block is set after the relay was queued, so it is met when the relay comes due at the next
  // tick. The relay is then dropped, not kept until the block is lifted.
  r.session->set_automatic_transmissions_blocked(true);
  r.session->tick(t0 + 1s);
  EXPECT_EQ(r.session->stats().relays_declined, 1U);
  // Blocked, the notice is itself suppressed.
  EXPECT_EQ(r.session->stats().relay_refusals_suppressed, 1U);
  EXPECT_EQ(r.session->memory_sizes().relay_pending, 0U);
  EXPECT_TRUE(r.channel.submissions().empty());

  // A channel that refuses is tried six times, then given up without notice.
  Station s("rr1rrr", relay_options("rr1rrr"));
  s.session->tick(t0);
  s.session->test_receive_envelope(envelope(relay_of("aa1aaa", "rr1rrr", inner_chat("aa1aaa", "bb2bbb", 1, "x"))),
                                   t0);
  s.channel.refuse_all = true;
  // Ten ticks are more than the six tries allowed, so a count that stops at 6 shows that the later
  // ticks found nothing left to send.
  for (int i = 1; i <= 10; ++i) s.session->tick(t0 + std::chrono::seconds(i));
  EXPECT_EQ(s.session->stats().transmit_failures, 6U);
  EXPECT_EQ(s.session->stats().relays_declined, 1U);
  EXPECT_EQ(s.session->memory_sizes().relay_pending, 0U);
}

TEST(Hx48ServiceSessionRelay, RelayedChatsForThisStation) {
  Station b("bb2bbb");
  const auto t0 = Clock::time_point{} + 100s;
  // A relayed chat must be whole: fragment 0 of 2 is refused even at its destination, where
  // nothing has to be forwarded.
  b.session->test_receive_envelope(
      envelope(relay_of("rr1rrr", "bb2bbb", inner_chat("aa1aaa", "bb2bbb", 1, "part", 0, 2), 1, 2, "aa1aaa")), t0);
  EXPECT_EQ(b.session->stats().relay_unsupported, 1U);
  const auto good = envelope(relay_of("rr1rrr", "bb2bbb", inner_chat("aa1aaa", "bb2bbb", 3, "ok"), 1, 2, "aa1aaa"));
  b.session->test_receive_envelope(good, t0);
  b.session->test_receive_envelope(good, t0);
  b.collect();
  EXPECT_EQ(events_of<ZvkChatReceived>(b.events).size(), 1U);
  EXPECT_EQ(b.session->stats().duplicates_suppressed, 1U);
}

TEST(Hx48ServiceSessionRelay, RelayedChatThatDoesNotFitIsRefusedAndUsesAnId) {
  Station a("aa1aaa");
  ZvkChatCommand command;
  command.destination = "bb2bbb";
  command.route = "rr1rrr";
  // A relayed chat has to fit in one frame, inner and outer headers included. 400 characters are
  // too many and give status 4, while a frame that the channel refuses gives status 1.
  command.text = std::string(400, 'x');
  EXPECT_EQ(a.session->submit(command).status, 4U);
  command.text = "short";
  const ZvkSubmitResult first = a.session->submit(command);
  ASSERT_EQ(first.status, 0U);
  a.channel.refuse_all = true;
  EXPECT_EQ(a.session->submit(command).status, 1U);
  a.channel.refuse_all = false;
  // Counting first as n, the frame the channel refused took n + 1, so this one gets n + 2. A
  // failed submit does not give its id back, and accepted ids can have gaps.
  const ZvkSubmitResult third = a.session->submit(command);
  // The too-long text and the refused frame each used an id.
  EXPECT_EQ(third.request_id, first.request_id + 2);
}

TEST(Hx48ServiceSessionRelay, SwitchingRelayingAnnouncesTheChange) {
  Station r("rr1rrr", relay_options("rr1rrr", false));
  const auto t0 = Clock::time_point{} + 100s;
  r.session->tick(t0);
  r.session->set_application_relay_enabled(true);
  auto sent = sent_packets(r.channel);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].type, thx::Hx48PacketType::presence);
  EXPECT_EQ(std::get<thx::Hx48PresenceFields>(sent[0].fields).flags & 0x02, 0x02);
  EXPECT_EQ(r.session->stats().relay_changes_announced, 1U);
  // Blocked, the offer seen by others changes too; the announcement waits.
  r.session->set_automatic_transmissions_blocked(true);
  EXPECT_EQ(r.channel.submissions().size(), 1U);
  // Blocking and unblocking leave one announcement to make, not two: the count goes from 1 to 2
  // when the block is lifted.
  r.session->set_automatic_transmissions_blocked(false);
  EXPECT_EQ(r.channel.submissions().size(), 2U);
  EXPECT_EQ(r.session->stats().relay_changes_announced, 2U);
  // With an own capability record, switching announces nothing here.
  r.session->set_capability_record(CapabilityRecord{kCapabilityRelays, 2, CapabilityWaveform::hx48, 5});
  r.session->set_application_relay_enabled(false);
  EXPECT_EQ(r.channel.submissions().size(), 2U);
}

}  // namespace
}  // namespace tandrel::hx48::test
