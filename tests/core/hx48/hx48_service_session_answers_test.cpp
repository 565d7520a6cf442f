/*
 * Checks how a station treats action requests from others: when it answers, refuses, repeats an
 * answer, lets it wait or stays silent. A typical single-station test ticks a Station to set its
 * clock, hands it an encoded request at a chosen time, then compares the note on the last channel
 * frame event, the session's counters and the answers decoded from its fake channel. The two Net
 * tests run whole exchanges, from the asking session's call to its answered event. Times are
 * passed in as explicit time points, so minutes between requests cost no real waiting.
 */
#include <gtest/gtest.h>

#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

// Asker, id and kind together make a question here: sending the same bytes twice is a repeat,
// while a new asker or id makes a new question.
std::vector<std::uint8_t> request_of(std::string from, std::string to, thx::Hx48ActionKind kind, std::uint32_t id,
                                     std::string argument = {}) {
  return envelope(packet_of(thx::Hx48PacketType::action_request, std::move(from), std::move(to),
                            thx::Hx48ActionRequestFields{kind, id}, std::move(argument)));
}

// Walks the channel's whole submission history, so counts are cumulative over a test: a later step
// that sends nothing leaves the size as it was.
std::vector<std::pair<thx::Hx48Packet, thx::Hx48ActionResponseFields>> answers_sent(
    const testing::Hx48FakeFrameChannel& channel) {
  std::vector<std::pair<thx::Hx48Packet, thx::Hx48ActionResponseFields>> out;
  for (const auto& submission : channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      // Frames that do not decode, and packets of other types, are skipped rather than failed, so
      // chats or capability answers on the same channel do not disturb the count.
      if (thx::decode_hx48_packet(frame, packet) != thx::Hx48DecodeResult::ok) continue;
      if (packet.type == thx::Hx48PacketType::relay) {
        thx::Hx48Packet inner;
        if (thx::decode_hx48_packet(packet.payload, inner) != thx::Hx48DecodeResult::ok) continue;
        // A relayed answer is replaced by the packet inside it, so callers see the answer's own
        // fields and payload whether or not it went through a relay. One level is unwrapped.
        packet = inner;
      }
      if (packet.type != thx::Hx48PacketType::action_answer) continue;
      out.emplace_back(packet, std::get<thx::Hx48ActionResponseFields>(packet.fields));
    }
  }
  return out;
}

std::string last_note(Station& s) {
  s.collect();
  const auto frames = events_of<ZvkChannelFrame>(s.events);
  return frames.empty() ? std::string("<none>") : frames.back().note;
}

Hx48ServiceSessionOptions answering_options(std::string call) {
  auto options = station_options(std::move(call));
  options.station_action_profile.qth = "JO62QM";
  return options;
}

TEST(Hx48ServiceSessionAnswers, QuestionAndAnswerBetweenTwoStations) {
  Net net(Net::WithOptions{}, {station_options("aa1aaa"), answering_options("bb2bbb")});
  std::string why;
  // An id of 0 means the question was not accepted, and why then holds the reason. Otherwise the
  // id is what ties the later answered event to this question.
  const std::uint32_t id = net[0].session->send_station_action("bb2bbb", StationActionKind::qth, "", &why);
  ASSERT_NE(id, 0U) << why;
  net.run(4);
  const auto answered = events_of<ZvkActionAnswered>(net[0].events);
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_EQ(answered[0].action_id, id);
  EXPECT_EQ(answered[0].status, 0U);
  EXPECT_NE(answered[0].text.find("JO62QM"), std::string::npos) << answered[0].text;
  const auto observed = events_of<ZvkActionRequestObserved>(net[1].events);
  ASSERT_EQ(observed.size(), 1U);
  EXPECT_TRUE(observed[0].answered);
  EXPECT_EQ(observed[0].kind, static_cast<std::uint8_t>(StationActionKind::qth));
  ASSERT_EQ(events_of<ZvkActionAnswerSent>(net[1].events).size(), 1U);
  EXPECT_EQ(net[1].session->stats().action_answers_sent, 1U);
  bool noted = false;
  // The answering station logs other frames too, so the note is searched for in the whole list
  // instead of being expected at a fixed place.
  for (const auto& frame : events_of<ZvkChannelFrame>(net[1].events)) noted = noted || frame.note == "answered";
  EXPECT_TRUE(noted);
}

TEST(Hx48ServiceSessionAnswers, RelayedQuestionComesBackThroughTheRelay) {
  auto relay = station_options("rr1rrr");
  relay.application_relay_enabled = true;
  Net net(Net::WithOptions{}, {station_options("aa1aaa"), relay, answering_options("bb2bbb")});
  // Indexes follow the order of the station list: 0 asks, 1 relays, 2 answers. Losing 0 to 2 and 2
  // to 0 leaves the relay as the sole path; without this the answering station could hear the
  // question directly and the relayed checks would prove nothing.
  net.air.set_loss([](std::size_t from, std::size_t to, std::uint64_t, std::span<const std::uint8_t>) {
    return (from == 0 && to == 2) || (from == 2 && to == 0);
  });
  std::string why;
  const std::uint32_t id =
      net[0].session->send_station_action_via("bb2bbb", "rr1rrr", StationActionKind::qth, "", &why);
  ASSERT_NE(id, 0U) << why;
  net.run(10, 300ms);
  const auto answered = events_of<ZvkActionAnswered>(net[0].events);
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_TRUE(answered[0].relayed);
  EXPECT_EQ(answered[0].relayed_from, "rr1rrr");
  EXPECT_NE(answered[0].text.find("JO62QM"), std::string::npos);
  const auto observed = events_of<ZvkActionRequestObserved>(net[2].events);
  ASSERT_EQ(observed.size(), 1U);
  EXPECT_TRUE(observed[0].relayed);
  EXPECT_EQ(observed[0].relayed_from, "rr1rrr");
  EXPECT_EQ(events_of<ZvkRelayForwarded>(net[1].events).size(), 2U) << "the question and the answer";
}

// Follows one question through its repeats: answered at 0 s, suppressed at 10 s, answered again at
// 25 s and 50 s, suppressed at 75 s because both repeats are used up, and answered as new at 400
// s. The waiting time before a repeat therefore lies above 10 s and no higher than 25 s.
TEST(Hx48ServiceSessionAnswers, RepeatedQuestions) {
  Station b("bb2bbb", answering_options("bb2bbb"));
  auto t = Clock::time_point{} + 100s;
  b.session->tick(t);
  const auto ask = request_of("aa1aaa", "bb2bbb", thx::Hx48ActionKind::qth, 5);
  b.session->test_receive_envelope(ask, t);
  EXPECT_EQ(last_note(b), "answered");
  b.session->test_receive_envelope(ask, t + 10s);
  EXPECT_EQ(last_note(b), "not answered: already answered");
  EXPECT_EQ(b.session->stats().duplicates_suppressed, 1U);
  b.session->test_receive_envelope(ask, t + 25s);
  EXPECT_EQ(last_note(b), "answered again: the same question");
  b.session->test_receive_envelope(ask, t + 50s);
  EXPECT_EQ(last_note(b), "answered again: the same question");
  b.session->test_receive_envelope(ask, t + 75s);
  EXPECT_EQ(last_note(b), "not answered: already answered") << "two copies at most";
  // The first answer plus two repeats. The suppressed copies at 10 s and 75 s put nothing on the
  // channel.
  EXPECT_EQ(answers_sent(b.channel).size(), 3U);
  b.session->test_receive_envelope(ask, t + 400s);
  EXPECT_EQ(last_note(b), "answered") << "after 300 s it is a new question";
}

// Separates the ways a request can fail to get a real answer. Refused and unsupported requests
// still cost a transmission, while blocked or held ones send nothing. Each request has its own
// asker and id, so none is taken for a repeat of another.
TEST(Hx48ServiceSessionAnswers, RefusalsAndUnsupportedKinds) {
  Station b("bb2bbb", answering_options("bb2bbb"));
  const auto t = Clock::time_point{} + 100s;
  b.session->tick(t);
  b.session->test_receive_envelope(request_of("aa1aaa", "bb2bbb", thx::Hx48ActionKind::mailbox_write, 1, "inbox"), t);
  b.session->test_receive_envelope(
      request_of("cc3ccc", "bb2bbb", thx::Hx48ActionKind::mailbox_read, 2, std::string(65, 'm')), t);
  auto answers = answers_sent(b.channel);
  ASSERT_EQ(answers.size(), 2U);
  for (const auto& [packet, fields] : answers) {
    EXPECT_EQ(fields.status, thx::Hx48ActionStatus::refused);
    EXPECT_EQ(fields.status_detail, thx::Hx48StatusDetail::invalid);
  }
  b.collect();
  // A refused request is still reported to the host as observed, unlike the unsupported kind
  // further down, which gets an answer but no such event.
  EXPECT_EQ(events_of<ZvkActionRequestObserved>(b.events).size(), 2U);
  // Cleared so that the later check for no observed event covers the mailbox_list request alone
  // and not the two refusals before it.
  b.events.clear();
  b.session->test_receive_envelope(request_of("dd4ddd", "bb2bbb", thx::Hx48ActionKind::mailbox_list, 3), t);
  EXPECT_EQ(last_note(b), "answered: not implemented here");
  answers = answers_sent(b.channel);
  ASSERT_EQ(answers.size(), 3U);
  EXPECT_EQ(answers[2].second.status, thx::Hx48ActionStatus::unsupported);
  EXPECT_TRUE(events_of<ZvkActionRequestObserved>(b.events).empty());

  b.session->set_automatic_transmissions_blocked(true);
  b.session->test_receive_envelope(request_of("ee5eee", "bb2bbb", thx::Hx48ActionKind::qth, 4), t);
  EXPECT_EQ(last_note(b), "not answered");
  EXPECT_EQ(answers_sent(b.channel).size(), 3U);
  // A blocked answer is given up at once rather than kept, so lifting the block does not release a
  // late answer.
  EXPECT_EQ(b.session->pending_action_answer_count(), 0U);
  // The block is lifted before the hold is set, so the next note can come from the hold alone.
  b.session->set_automatic_transmissions_blocked(false);
  b.session->set_automatic_traffic_held(true);
  b.session->test_receive_envelope(request_of("ff6fff", "bb2bbb", thx::Hx48ActionKind::qth, 5), t);
  EXPECT_EQ(last_note(b), "not answered: automatic traffic held");
  EXPECT_EQ(answers_sent(b.channel).size(), 3U);
}

// Covers answers the channel will not take: they wait in a list of at most 16, go out on later
// ticks once the channel accepts them, and are dropped if automatic traffic is held meanwhile.
TEST(Hx48ServiceSessionAnswers, RefusedByTheRadioWaitAndRetry) {
  Station b("bb2bbb", answering_options("bb2bbb"));
  auto t = Clock::time_point{} + 100s;
  b.session->tick(t);
  b.channel.refuse_all = true;
  // Seventeen different askers, one more than the list holds: 16 answers wait and one is counted
  // as dropped. Distinct calls and ids keep the duplicate rule out of it.
  for (std::uint32_t i = 1; i <= 17; ++i) {
    const std::string asker = numbered("s", i, "aaa");
    b.session->test_receive_envelope(request_of(asker, "bb2bbb", thx::Hx48ActionKind::qth, i), t);
  }
  EXPECT_EQ(b.session->pending_action_answer_count(), 16U);
  EXPECT_EQ(b.session->stats().action_answers_dropped, 1U);
  b.channel.refuse_all = false;
  b.channel.queue_room = 64;
  // Twenty ticks of 500 ms give the session 10 s of its own clock to retry. Retries happen in
  // tick(), so accepting frames again is not enough by itself.
  for (int i = 1; i <= 20; ++i) b.session->tick(t + std::chrono::milliseconds(500 * i));
  EXPECT_EQ(b.session->pending_action_answer_count(), 0U);
  EXPECT_EQ(answers_sent(b.channel).size(), 16U);

  // Held traffic drops what waits.
  b.channel.refuse_all = true;
  // The request must arrive before the hold is set. Under a hold it would be turned away on
  // arrival and there would be nothing waiting to drop.
  b.session->test_receive_envelope(request_of("zz9zzz", "bb2bbb", thx::Hx48ActionKind::qth, 99), t + 20s);
  EXPECT_EQ(b.session->pending_action_answer_count(), 1U);
  b.session->set_automatic_traffic_held(true);
  b.session->tick(t + 21s);
  EXPECT_EQ(b.session->pending_action_answer_count(), 0U);
}

TEST(Hx48ServiceSessionAnswers, DiscardingQueuedChatsDropsHeldAutomaticWork) {
  Station b("bb2bbb", answering_options("bb2bbb"));
  const auto t = Clock::time_point{} + 100s;
  b.session->tick(t);
  b.channel.refuse_all = true;
  b.session->test_receive_envelope(request_of("aa1aaa", "bb2bbb", thx::Hx48ActionKind::qth, 1), t);
  b.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, "cc3ccc", "bb2bbb")),
                                   t);
  ZvkChatCommand chat;
  chat.destination = "dd4ddd";
  chat.text = "queued";
  // Switches from refusing to having no room. A chat refused despite room is returned as busy,
  // whereas a chat that finds no room is accepted and stays pending, which is the state needed
  // here.
  b.channel.refuse_all = false;
  b.channel.queue_room = 0;
  ASSERT_EQ(b.session->submit(chat).status, 0U);
  EXPECT_EQ(b.session->pending_chat_count(), 1U);
  ASSERT_EQ(b.session->pending_action_answer_count(), 1U);
  const auto before = b.session->stats();
  b.session->discard_pending_chat("transmitter stopped before air.");
  EXPECT_EQ(b.session->pending_action_answer_count(), 0U);
  EXPECT_EQ(b.session->pending_chat_count(), 0U);
  EXPECT_FALSE(b.session->capability_traffic_scheduled());
  EXPECT_EQ(b.session->stats().work_dropped, before.work_dropped + 2) << "the answer and the capability answer";
  // Counted apart from work_dropped: the chat to a station not yet met schedules a first-contact
  // probe, and discarding the chat takes that probe with it.
  EXPECT_EQ(b.session->stats().probes_dropped_while_held, before.probes_dropped_while_held + 1);
  b.collect();
  const auto updates = events_of<ZvkChatDeliveryUpdate>(b.events);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].detail, "transmitter stopped before air.");
}

// Asks for the heard list twice through a relay, 2 s apart and under different ids, so the second
// is a new question and not a repeat. With bounds on, it gets a busy answer naming the rate limit;
// with bounds off, it gets a second list. Either way two answers go out.
TEST(Hx48ServiceSessionAnswers, RelayedHeardListRequestsUnderBounds) {
  for (const bool bounded : {true, false}) {
    Station b("bb2bbb");
    const auto t = Clock::time_point{} + 100s;
    b.session->tick(t);
    b.session->set_automatic_traffic_bounds(bounded);
    const auto ask = [&](std::uint32_t id, Clock::time_point at) {
      b.session->test_receive_envelope(
          envelope(relay_of("rr1rrr", "bb2bbb",
                            packet_of(thx::Hx48PacketType::action_request, "aa1aaa", "bb2bbb",
                                      thx::Hx48ActionRequestFields{thx::Hx48ActionKind::heard_list, id}),
                            1, 2, "aa1aaa")),
          at);
    };
    ask(1, t);
    ask(2, t + 2s);
    const auto answers = answers_sent(b.channel);
    ASSERT_EQ(answers.size(), 2U) << bounded;
    EXPECT_EQ(answers[0].second.status, thx::Hx48ActionStatus::ok);
    std::vector<thx::Hx48HeardEntry> entries;
    EXPECT_TRUE(thx::decode_hx48_heard_entries(answers[0].first.payload, entries));
    if (bounded) {
      EXPECT_EQ(answers[1].second.status, thx::Hx48ActionStatus::busy);
      EXPECT_EQ(answers[1].second.status_detail, thx::Hx48StatusDetail::rate_limited);
    } else {
      EXPECT_EQ(answers[1].second.status, thx::Hx48ActionStatus::ok);
    }
  }
}

TEST(Hx48ServiceSessionAnswers, AnswersGoInTheAskersProfile) {
  Station b("bb2bbb", answering_options("bb2bbb"));
  b.session->set_answers_in_askers_profile(true);
  // The question goes in as a channel event rather than through test_receive_envelope, because the
  // profile it was heard in travels on the event and not in the packet bytes.
  FrameEvent event;
  event.kind = FrameEvent::kFrame;
  const auto bytes = request_of("aa1aaa", "bb2bbb", thx::Hx48ActionKind::qth, 1);
  std::copy(bytes.begin(), bytes.end(), event.frame.bytes.begin());
  // The bytes are copied to the start of the event's frame buffer, so the length has to be set to
  // mark where the packet ends.
  event.frame.length = static_cast<std::uint16_t>(bytes.size());
  event.hx48_profile = std::make_pair(std::uint8_t{3}, std::uint8_t{3});
  b.channel.inject_event(event);
  b.session->tick(Clock::time_point{} + 10s);
  ASSERT_EQ(b.channel.submissions().size(), 1U);
  ASSERT_TRUE(b.channel.submissions()[0].profile.has_value());
  EXPECT_EQ(static_cast<int>(b.channel.submissions()[0].profile->mode), 3);
  // Turning the option off also forgets the profiles remembered for askers, so nothing stale is
  // left if it is turned on again.
  b.session->set_answers_in_askers_profile(false);
  EXPECT_EQ(b.session->memory_sizes().asker_profiles, 0U);
}

}  // namespace
}  // namespace tandrel::hx48::test
