/*
 * Tests how a session asks other stations for actions, directly, through a relay or of a group,
 * and what it does with their answers. Each test drives a Station with a fake frame channel by
 * hand: a question goes into the channel, send_all and tick move it on, answers are injected as
 * ready-made envelopes, and collect comes before the events are read. Time is passed in
 * explicitly, so waits of minutes take no real time. The request number returned by the send call
 * ties question, answer and time-out together; 0 means that nothing was asked.
 */
#include <gtest/gtest.h>

#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

// Wraps an answer packet as the session would receive it. The id must be the number the question
// was sent under, and the caller picks the sender freely, so an answer from the wrong station can
// be built too.
std::vector<std::uint8_t> answer_of(std::string from, std::string to, std::uint32_t id, thx::Hx48ActionStatus status,
                                    std::optional<thx::Hx48StatusDetail> detail = std::nullopt,
                                    std::string text = "ok") {
  return envelope(packet_of(thx::Hx48PacketType::action_answer, std::move(from), std::move(to),
                            thx::Hx48ActionResponseFields{id, status, detail}, std::move(text)));
}

// Decodes each frame submitted so far, in order, and keeps only questions and relays; other
// traffic, such as a capability probe, does not disturb counts or back(). A relay is returned as
// its outer packet, with the question still encoded in its payload.
std::vector<thx::Hx48Packet> requests_sent(const testing::Hx48FakeFrameChannel& channel) {
  std::vector<thx::Hx48Packet> out;
  for (const auto& submission : channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      if (thx::decode_hx48_packet(frame, packet) == thx::Hx48DecodeResult::ok &&
          (packet.type == thx::Hx48PacketType::action_request || packet.type == thx::Hx48PacketType::relay)) {
        out.push_back(packet);
      }
    }
  }
  return out;
}

TEST(Hx48ServiceSessionAsking, KindMappingsRoundTrip) {
  for (std::uint8_t wire = 0; wire < 19; ++wire) {
    const auto semantic = semantic_kind_for(wire);
    // Wire kinds 5 and 9 have no semantic counterpart, so they are left out of the round trip.
    if (wire == 5 || wire == 9) {
      EXPECT_FALSE(semantic.has_value()) << int(wire);
      continue;
    }
    ASSERT_TRUE(semantic.has_value()) << int(wire);
    EXPECT_EQ(wire_kind_for(static_cast<std::uint8_t>(*semantic)), wire);
  }
  EXPECT_FALSE(semantic_kind_for(19).has_value());
  // The argument here is a semantic number, not a wire one: wire 18 maps in the loop above, yet
  // semantic 18 has no wire kind.
  EXPECT_FALSE(wire_kind_for(5).has_value());
  EXPECT_FALSE(wire_kind_for(18).has_value());
  // Fixed pairs are needed besides the round trip, which would still pass if two kinds were
  // swapped in both directions.
  EXPECT_EQ(semantic_kind_for(1), StationActionKind::qth);
  EXPECT_EQ(semantic_kind_for(15), StationActionKind::repeat);
}

TEST(Hx48ServiceSessionAsking, RefusalsAndRoom) {
  Station a("aa1aaa");
  std::string why;
  struct Case {
    std::string destination;
    StationActionKind kind;
    const char* refusal;
  } cases[] = {
      {"bb2bbb", StationActionKind::heard_list,
       "a HX48 heard list is asked with the native heard request, not an action"},
      {"bb2bbb", static_cast<StationActionKind>(18), "the HX48 wire does not carry this action"},
      {"AllCall", StationActionKind::qth, "a HX48 station action is asked of one station or a group, never of allcall"},
      {"", StationActionKind::qth, "a HX48 station action is asked of one station or a group, never of allcall"},
      {"#club", StationActionKind::qth, "only a signal report can be asked of a group"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.session->send_station_action(c.destination, c.kind, "", &why), 0U) << c.destination;
    EXPECT_EQ(why, c.refusal) << c.destination;
  }
  // A refused question must leave nothing in the channel, not just return 0.
  EXPECT_TRUE(a.channel.submissions().empty());
  EXPECT_NE(a.session->send_station_action("#club", StationActionKind::signal_report, "", &why), 0U);
  EXPECT_FALSE(a.session->capability_traffic_scheduled()) << "no probe to a group";

  // The largest argument that fits one frame depends on both callsigns, so it is computed for this
  // very pair. Exactly room bytes are accepted and room + 1 refused.
  const std::size_t room = thx::hx48_payload_capacity(thx::Hx48PacketType::action_request, "aa1aaa", "bb2bbb");
  EXPECT_NE(a.session->send_station_action("BB2BBB", StationActionKind::qtc, std::string(room, 'q'), &why), 0U);
  EXPECT_TRUE(a.session->capability_traffic_scheduled()) << "a probe to a new station";
  EXPECT_EQ(a.session->send_station_action("bb2bbb", StationActionKind::qtc, std::string(room + 1, 'q'), &why), 0U);
  EXPECT_EQ(why, "the argument does not fit one action frame");
  // With the last argument true the packet goes out as local_only, which costs two bytes of
  // argument: room - 1 is refused and room - 2 fits.
  EXPECT_EQ(a.session->send_station_action("bb2bbb", StationActionKind::qtc, std::string(room - 1, 'q'), &why, true),
            0U);
  EXPECT_NE(a.session->send_station_action("bb2bbb", StationActionKind::qtc, std::string(room - 2, 'q'), &why, true),
            0U);
  EXPECT_TRUE(requests_sent(a.channel).back().local_only);
  a.channel.refuse_all = true;
  EXPECT_EQ(a.session->send_station_action("bb2bbb", StationActionKind::qth, "", &why), 0U);
  EXPECT_EQ(why, "the radio refused the frame");

  // Through a relay.
  Station r("aa1aaa");
  EXPECT_EQ(r.session->send_station_action_via("#club", "rr1rrr", StationActionKind::qth, "", &why), 0U);
  EXPECT_EQ(why, "a relayed question is asked of one station, never of a group or allcall");
  // Callsigns are compared without regard to case, so BB2BBB counts as the station asked and
  // cannot be its own relay.
  EXPECT_EQ(r.session->send_station_action_via("bb2bbb", "BB2BBB", StationActionKind::qth, "", &why), 0U);
  EXPECT_EQ(why, "a relayed question needs a relay other than the station asked");
  // The heard list, refused above as a direct action, is allowed through a relay.
  const std::uint32_t id = r.session->send_station_action_via("bb2bbb", "RR1RRR", StationActionKind::heard_list, "", &why);
  ASSERT_NE(id, 0U);
  const auto sent = requests_sent(r.channel);
  ASSERT_EQ(sent.size(), 1U);
  // The outer packet is addressed to the relay, in lower case; the question inside carries the
  // returned id, by which the answer is matched later.
  EXPECT_EQ(sent[0].destination, "rr1rrr");
  thx::Hx48Packet inner;
  ASSERT_EQ(thx::decode_hx48_packet(sent[0].payload, inner), thx::Hx48DecodeResult::ok);
  EXPECT_EQ(std::get<thx::Hx48ActionRequestFields>(inner.fields).kind, thx::Hx48ActionKind::heard_list);
  EXPECT_EQ(std::get<thx::Hx48ActionRequestFields>(inner.fields).request_id, id);
  EXPECT_EQ(r.session->stats().relayed_questions_sent, 1U);
  EXPECT_FALSE(r.session->capability_traffic_scheduled()) << "no probe for a relayed question";
}

TEST(Hx48ServiceSessionAsking, AnswersStatusesAndTimeOuts) {
  auto options = station_options("aa1aaa");
  // Starting at the highest 32-bit number makes the second id wrap. It becomes 1 and not 0, since
  // 0 is the return value for a refusal.
  options.action_id_seed = 0xFFFFFFFFU;
  Station a("aa1aaa", options);
  auto t = Clock::time_point{} + 100s;
  a.session->tick(t);
  std::string why;
  const std::uint32_t first = a.session->send_station_action("bb2bbb", StationActionKind::qth, "", &why);
  EXPECT_EQ(first, 0xFFFFFFFFU);
  const std::uint32_t second = a.session->send_station_action("bb2bbb", StationActionKind::qtc, "", &why);
  EXPECT_EQ(second, 1U);
  const std::uint32_t third = a.session->send_station_action("bb2bbb", StationActionKind::software, "", &why);
  const std::uint32_t relayed =
      a.session->send_station_action_via("cc3ccc", "rr1rrr", StationActionKind::qth, "", &why);
  a.channel.send_all(t);
  a.session->tick(t);
  // From the wrong station: not reported, still waiting.
  a.session->test_receive_envelope(answer_of("cc3ccc", "aa1aaa", first, thx::Hx48ActionStatus::ok), t);
  EXPECT_EQ(a.session->stats().answers_from_wrong_station, 1U);
  a.session->test_receive_envelope(
      answer_of("bb2bbb", "aa1aaa", first, thx::Hx48ActionStatus::busy, thx::Hx48StatusDetail::rate_limited), t);
  a.session->test_receive_envelope(answer_of("bb2bbb", "aa1aaa", second, thx::Hx48ActionStatus::refused), t);
  a.session->test_receive_envelope(answer_of("bb2bbb", "aa1aaa", third, thx::Hx48ActionStatus::busy), t);
  // An unknown id changes nothing.
  a.session->test_receive_envelope(answer_of("bb2bbb", "aa1aaa", 77777, thx::Hx48ActionStatus::ok), t);
  a.collect();
  const auto answered = events_of<ZvkActionAnswered>(a.events);
  // Five answers came in but three are reported: the one from cc3ccc and the one with the unknown
  // id give no event. The first question is still answered after the wrong station's attempt.
  ASSERT_EQ(answered.size(), 3U);
  // The first and third answers are both busy; the rate_limited detail turns the reported status
  // into 6, where a bare busy gives 10.
  EXPECT_EQ(answered[0].status, 6U);
  EXPECT_TRUE(answered[0].detailed);
  EXPECT_EQ(answered[0].kind, static_cast<std::uint8_t>(StationActionKind::qth));
  EXPECT_EQ(answered[1].status, 11U);
  EXPECT_EQ(answered[2].status, 10U);
  EXPECT_EQ(answered[0].text, "ok");
  // The relayed question waits 180 s, not 120 s.
  a.session->tick(t + 121s);
  a.collect();
  EXPECT_TRUE(events_of<ZvkActionTimedOut>(a.events).empty());
  a.session->tick(t + 181s);
  a.collect();
  const auto timed_out = events_of<ZvkActionTimedOut>(a.events);
  // Only the relayed question is left to time out, as the three direct ones were answered. The
  // event names cc3ccc, the station asked, not the relay.
  ASSERT_EQ(timed_out.size(), 1U);
  EXPECT_EQ(timed_out[0].request_number, relayed);
  EXPECT_EQ(timed_out[0].station, "cc3ccc");
}

// A question that timed out is still answered by its station's late answer,
// once, within the window after the time-out; another station's frame under
// its number, or an answer after the window, is not taken.
TEST(Hx48ServiceSessionAsking, ALateAnswerIsTakenOnceWithinItsWindow) {
  struct Case {
    const char* what;
    const char* from;
    std::chrono::seconds after;  // after the time-out
    std::size_t answers;
  };
  // The window is open at its end: one second before kHx48LateAnswerWindow the answer is taken, at
  // exactly that time it is not.
  const Case cases[] = {
      {"its station, a minute late", "bb2bbb", 60s, 1},
      {"its station, at the window's end", "bb2bbb", kHx48LateAnswerWindow - 1s, 1},
      {"another station", "cc3ccc", 60s, 0},
      {"its station, past the window", "bb2bbb", kHx48LateAnswerWindow, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Station a("aa1aaa");
    const auto t = Clock::time_point{} + 100s;
    a.session->tick(t);
    std::string why;
    const std::uint32_t id = a.session->send_station_action("bb2bbb", StationActionKind::qth, "", &why);
    a.channel.send_all(t);
    a.session->tick(t);
    // One second past the 120 s a direct question waits.
    const auto timedOutAt = t + 121s;
    a.session->tick(timedOutAt);
    a.collect();
    ASSERT_EQ(events_of<ZvkActionTimedOut>(a.events).size(), 1U);
    a.session->tick(timedOutAt + c.after);
    // The same answer arrives twice, so a count of 1 shows that the second copy is not reported
    // again.
    for (int i = 0; i < 2; ++i) {
      a.session->test_receive_envelope(answer_of(c.from, "aa1aaa", id, thx::Hx48ActionStatus::ok), timedOutAt + c.after);
    }
    a.collect();
    const auto answered = events_of<ZvkActionAnswered>(a.events);
    ASSERT_EQ(answered.size(), c.answers);
    if (c.answers == 1) {
      EXPECT_EQ(answered[0].action_id, id);
      EXPECT_EQ(answered[0].station, "bb2bbb");
      EXPECT_EQ(answered[0].text, "ok");
    }
  }
}

TEST(Hx48ServiceSessionAsking, GroupReportsCollectAnswersAndEviction) {
  Station a("aa1aaa");
  auto t = Clock::time_point{} + 100s;
  a.session->tick(t);
  std::string why;
  const std::uint32_t group = a.session->send_station_action("#club", StationActionKind::signal_report, "", &why);
  a.channel.send_all(t);
  a.session->tick(t);
  // A group question stays open after its first answer. Four answers from three members give three
  // events, because the second one from bb2bbb is suppressed as a duplicate.
  for (const char* member : {"bb2bbb", "cc3ccc", "dd4ddd", "bb2bbb"}) {
    a.session->test_receive_envelope(answer_of(member, "aa1aaa", group, thx::Hx48ActionStatus::ok, {}, "59"), t);
  }
  EXPECT_EQ(a.session->stats().duplicates_suppressed, 1U);
  a.channel.queue_room = 64;
  // 33 more requests: the group one is evicted quietly (it has answers), and
  // a single one after it with a time-out.
  for (int i = 0; i < 33; ++i) a.session->send_station_action("bb2bbb", StationActionKind::qth, "", &why);
  // Only a second has passed, far short of any waiting time, so the time-out below comes from
  // eviction alone.
  a.session->tick(t + 1s);
  a.collect();
  const auto answered = events_of<ZvkActionAnswered>(a.events);
  ASSERT_EQ(answered.size(), 3U);
  for (const auto& e : answered) {
    EXPECT_EQ(e.action_id, group);
    EXPECT_EQ(e.group, "#club");
  }
  const auto timed_out = events_of<ZvkActionTimedOut>(a.events);
  ASSERT_EQ(timed_out.size(), 1U);
  // The oldest questions go first: the group's, then the first single one, whose id follows
  // directly.
  EXPECT_EQ(timed_out[0].request_number, group + 1);
  // One group question and 33 single ones make 34; with two evicted, 32 remain, which is the cap.
  EXPECT_EQ(a.session->memory_sizes().outstanding_actions, kHx48OutstandingActionCap);
}

}  // namespace
}  // namespace tandrel::hx48::test
