/*
 * Drives service sessions through test stations and checks how they answer action requests: signal
 * reports asked of a group or of one station, delayed repeats and echoes. Requests enter either as
 * envelopes handed straight to the session or as frame events on the fake channel, which are taken
 * up at the next tick. Results are read back in two ways, by decoding the packets submitted to the
 * channel and by collecting the session's events. Time is passed in by hand, so the order of
 * ticks, late measurements and cancellations decides each outcome.
 */
#include <gtest/gtest.h>

#include "core/hx48/hx48_receive_records.h"
#include "core/services/echo_policy.h"
#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

// The destination decides whether this is a group request: the tests pass "#club" for a group and
// a callsign such as "bb2bbb" for a direct request. Only the echo test fills the argument.
std::vector<std::uint8_t> group_request_of(std::string from, std::string to, thx::Hx48ActionKind kind, std::uint32_t id,
                                     std::string argument = {}) {
  return envelope(packet_of(thx::Hx48PacketType::action_request, std::move(from), std::move(to),
                            thx::Hx48ActionRequestFields{kind, id}, std::move(argument)));
}

// Looks through every frame of every submission, so the result follows submission order. Frames
// that do not decode are skipped rather than failing the test, and an empty result means no packet
// of that type was submitted.
std::vector<thx::Hx48Packet> sent_of_type(const testing::Hx48FakeFrameChannel& channel, thx::Hx48PacketType type) {
  std::vector<thx::Hx48Packet> out;
  for (const auto& submission : channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      if (thx::decode_hx48_packet(frame, packet) == thx::Hx48DecodeResult::ok && packet.type == type) {
        out.push_back(packet);
      }
    }
  }
  return out;
}

std::string note_of_last_frame(Station& s) {
  s.collect();
  const auto frames = events_of<ZvkChannelFrame>(s.events);
  return frames.empty() ? std::string("<none>") : frames.back().note;
}

// With the default spread of 0 no extra delay is asked for. Tests that need an answer to stay
// scheduled while they look at it pass 10000, which is ten seconds.
Hx48ServiceSessionOptions member_options(std::string call, std::uint64_t spread_ms = 0) {
  auto options = station_options(std::move(call));
  options.subscribed_groups = {"#club"};
  options.group_answer_spread_ms = spread_ms;
  return options;
}

// A frame with no SNR yet whose measurement the runtime will send later.
FrameEvent awaiting_measurement(const std::vector<std::uint8_t>& bytes, std::uint64_t late_key) {
  FrameEvent event;
  event.kind = FrameEvent::kFrame;
  std::copy(bytes.begin(), bytes.end(), event.frame.bytes.begin());
  event.frame.length = static_cast<std::uint16_t>(bytes.size());
  event.modem_sample = late_key;
  return event;
}

// Refers to the frame by both the hash of its bytes and its end sample, so a test must pass the
// same bytes and the same key that it gave to awaiting_measurement.
Hx48LateMeasurement late_for(const std::vector<std::uint8_t>& bytes, std::uint64_t late_key, double snr) {
  Hx48LateMeasurement m;
  m.payload_hash = hx48_payload_hash(bytes.data(), bytes.size());
  m.frame_end_sample = late_key;
  m.snr_valid = true;
  m.snr_db = snr;
  return m;
}

TEST(Hx48ServiceSessionGroup, GroupSignalReportsAreAnsweredOnceToTheAsker) {
  // Station 0 asks and is not subscribed to the group; stations 1 and 2 are members. That makes
  // two answers the full count.
  Net net(Net::WithOptions{}, {station_options("aa1aaa"), member_options("bb2bbb"), member_options("cc3ccc")});
  std::string why;
  const std::uint32_t id = net[0].session->send_station_action("#club", StationActionKind::signal_report, "", &why);
  ASSERT_NE(id, 0U) << why;
  net.run(6);
  const auto answered = events_of<ZvkActionAnswered>(net[0].events);
  ASSERT_EQ(answered.size(), 2U);
  std::set<std::string> who;
  for (const auto& a : answered) {
    who.insert(a.station);
    EXPECT_EQ(a.group, "#club");
    EXPECT_EQ(a.action_id, id);
  }
  // Together with the count of two above, the set shows that each member answered once. Two
  // answers from the same member would leave only one name here.
  EXPECT_EQ(who, (std::set<std::string>{"bb2bbb", "cc3ccc"}));
  // The same exchange seen from the members: one answer packet each, an event that still names the
  // group, and a counter that agrees.
  for (std::size_t member : {1U, 2U}) {
    const auto answers = sent_of_type(net[member].channel, thx::Hx48PacketType::action_answer);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].destination, "aa1aaa") << "answered to the asker, not the group";
    const auto sent = events_of<ZvkActionAnswerSent>(net[member].events);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].group, std::optional<std::string>("#club"));
    EXPECT_EQ(net[member].session->stats().group_answers_sent, 1U);
  }
}

TEST(Hx48ServiceSessionGroup, NotesRepeatsAndLimits) {
  // The ten-second spread keeps the answer scheduled through the steps below, which all use times
  // within one second of t.
  Station b("bb2bbb", member_options("bb2bbb", 10000));
  const auto t = Clock::time_point{} + 100s;
  b.session->tick(t);
  const auto ask = group_request_of("aa1aaa", "#club", thx::Hx48ActionKind::signal_report, 2);
  // No tick follows this call, so the answer can be seen while it is held. The whole note is kept,
  // because a second station must later produce exactly the same text.
  b.session->test_receive_envelope(ask, t);
  const std::string held = note_of_last_frame(b);
  EXPECT_EQ(held.rfind("answer held ", 0), 0U) << held;
  b.session->test_receive_envelope(ask, t + 1s);
  EXPECT_EQ(note_of_last_frame(b), "not answered: this group request was already taken");
  // The repeat gets its own channel entry, but it raises no second request event and schedules no
  // second answer.
  EXPECT_EQ(events_of<ZvkActionRequestObserved>(b.events).size(), 1U);
  EXPECT_EQ(b.session->scheduled_group_answer_count(), 1U);
  // The same station and request always wait the same time.
  Station again("bb2bbb", member_options("bb2bbb", 10000));
  // This station is new and has never been ticked, so an equal note means the wait does not depend
  // on earlier traffic or on chance.
  again.session->test_receive_envelope(ask, t);
  EXPECT_EQ(note_of_last_frame(again), held);

  // Ids 3 to 17 are 15 requests, each from a different sender. With the answer already held for
  // aa1aaa that makes 16, the most that are kept, so the next request from zz9zzz is turned away.
  for (std::uint32_t i = 3; i <= 17; ++i) {
    b.session->test_receive_envelope(group_request_of(numbered("s", i, "aaa"), "#club",
                                                thx::Hx48ActionKind::signal_report, i),
                                     t);
  }
  EXPECT_EQ(b.session->scheduled_group_answer_count(), 16U);
  b.session->test_receive_envelope(group_request_of("zz9zzz", "#club", thx::Hx48ActionKind::signal_report, 99), t);
  EXPECT_EQ(note_of_last_frame(b), "not answered: group answers full");
  // Only the request beyond the limit counts as failed; the repeat refused earlier does not.
  EXPECT_EQ(b.session->stats().group_answers_failed, 1U);
  // Cancelling empties the schedule at once, without waiting for a tick.
  b.session->cancel_pending_station_actions();
  EXPECT_EQ(b.session->scheduled_group_answer_count(), 0U);

  auto off = member_options("cc3ccc");
  off.station_action_policy.answer_group_signal_reports = false;
  Station c("cc3ccc", off);
  c.session->test_receive_envelope(ask, t);
  EXPECT_EQ(note_of_last_frame(c), "not answered: group signal reports are off");
  // Here the repeat is told the policy reason again, not that it was already taken, yet it still
  // raises no second request event.
  c.session->test_receive_envelope(ask, t + 1s);
  EXPECT_EQ(note_of_last_frame(c), "not answered: group signal reports are off");
  EXPECT_EQ(events_of<ZvkActionRequestObserved>(c.events).size(), 1U);
}

TEST(Hx48ServiceSessionGroup, ALateMeasurementFillsTheGroupAnswer) {
  Station b("bb2bbb", member_options("bb2bbb", 10000));
  const auto t = Clock::time_point{} + 100s;
  b.session->tick(t);
  const auto bytes = group_request_of("aa1aaa", "#club", thx::Hx48ActionKind::signal_report, 7);
  // The event must be ticked in before its measurement is injected, so that the held answer exists
  // when the measurement arrives. Key 5000 and the same bytes tie the two together.
  b.channel.inject_event(awaiting_measurement(bytes, 5000));
  b.session->tick(t);
  b.channel.inject_late(late_for(bytes, 5000, 12.0));
  b.session->tick(t + 100ms);
  // Eleven seconds is past the ten-second spread, so the answer is due whatever wait was chosen.
  // The measurement reached the session at 100 ms, and the text must show it.
  b.session->tick(t + 11s);
  const auto answers = sent_of_type(b.channel, thx::Hx48PacketType::action_answer);
  ASSERT_EQ(answers.size(), 1U);
  const std::string text(answers[0].payload.begin(), answers[0].payload.end());
  EXPECT_NE(text.find("snr +12.0 dB"), std::string::npos) << text;
}

// Runs the same direct request twice, once with a measurement that arrives in time and once
// without. The hold lasts one second at most, and an answer goes out in both cases.
TEST(Hx48ServiceSessionGroup, DirectSignalReportWaitsForItsMeasurement) {
  for (const bool measured : {true, false}) {
    Station b("bb2bbb");
    const auto t = Clock::time_point{} + 100s;
    b.session->tick(t);
    const auto bytes = group_request_of("aa1aaa", "bb2bbb", thx::Hx48ActionKind::signal_report, 3);
    b.channel.inject_event(awaiting_measurement(bytes, 9000));
    b.session->tick(t);
    b.collect();
    // While the request is held the session reports nothing about it; only the counter shows that
    // it was taken in.
    EXPECT_TRUE(events_of<ZvkActionRequestObserved>(b.events).empty()) << measured;
    EXPECT_TRUE(events_of<ZvkChannelFrame>(b.events).empty()) << "the frame's entry waits with the hold";
    EXPECT_EQ(b.session->stats().signal_reports_held_for_measurement, 1U);
    if (measured) {
      b.channel.inject_late(late_for(bytes, 9000, -3.0));
      b.session->tick(t + 200ms);
    } else {
      // Tests both sides of the limit: at 999 ms nothing has been sent, and at exactly one second
      // the answer leaves without a measurement.
      b.session->tick(t + 999ms);
      EXPECT_TRUE(sent_of_type(b.channel, thx::Hx48PacketType::action_answer).empty());
      b.session->tick(t + 1s);
    }
    const auto answers = sent_of_type(b.channel, thx::Hx48PacketType::action_answer);
    ASSERT_EQ(answers.size(), 1U) << measured;
    const std::string text(answers[0].payload.begin(), answers[0].payload.end());
    // The comparison works in both directions: the figure must be in the text when measured is
    // true and absent when it is false.
    EXPECT_EQ(text.find("snr -3.0 dB") != std::string::npos, measured) << text;
    b.collect();
    // The channel entry comes after the action events.
    std::size_t observed_at = 0;
    std::size_t frame_at = 0;
    for (std::size_t i = 0; i < b.events.size(); ++i) {
      if (std::holds_alternative<ZvkActionRequestObserved>(b.events[i])) observed_at = i;
      // Entries with another direction are passed over, so they cannot move frame_at away from the
      // request's own entry.
      if (const auto* f = std::get_if<ZvkChannelFrame>(&b.events[i]); f != nullptr && f->direction == 0) frame_at = i;
    }
    EXPECT_GT(frame_at, observed_at);
    EXPECT_EQ(std::get<ZvkChannelFrame>(b.events[frame_at]).note, "answered");
  }

  // Cancelling while holds wait.
  Station c("cc3ccc");
  const auto t = Clock::time_point{} + 100s;
  c.session->tick(t);
  c.channel.inject_event(awaiting_measurement(group_request_of("aa1aaa", "cc3ccc", thx::Hx48ActionKind::signal_report, 4), 7));
  c.session->tick(t);
  // A cancelled hold is closed rather than forgotten: the delayed channel entry now appears with
  // its reason, and the request is reported as not answered.
  c.session->cancel_pending_station_actions();
  EXPECT_EQ(note_of_last_frame(c), "not answered: transmitter stopped");
  const auto observed = events_of<ZvkActionRequestObserved>(c.events);
  ASSERT_EQ(observed.size(), 1U);
  EXPECT_FALSE(observed[0].answered);
}

TEST(Hx48ServiceSessionDelayed, DelayedRepeatGoesBackThroughTheRelayOnce) {
  Station b("bb2bbb");
  auto t = Clock::time_point{} + 100s;
  b.session->tick(t);
  // bb2bbb once sent aa1aaa a chat through the relay: that is what a
  // repeat asked through the same relay repeats.
  ZvkChatCommand chat;
  chat.destination = "aa1aaa";
  chat.route = "rr1rrr";
  chat.text = "the net starts at 1900";
  ASSERT_EQ(b.session->submit(chat).status, 0U);
  // The chat has to be submitted and sent before the request arrives, otherwise there would be no
  // earlier text to repeat.
  b.channel.send_all(t);
  b.session->tick(t);
  const auto relayed_ask = envelope(relay_of(
      "rr1rrr", "bb2bbb",
      packet_of(thx::Hx48PacketType::action_request, "aa1aaa", "bb2bbb",
                thx::Hx48ActionRequestFields{thx::Hx48ActionKind::delayed_repeat, 11}),
      1, 2, "aa1aaa"));
  b.session->test_receive_envelope(relayed_ask, t + 1s);
  // Marks where new submissions start, so the original chat, which also went by way of rr1rrr, is
  // not mistaken for the repeat.
  const std::size_t before = b.channel.submissions().size();
  bool found = false;
  // Steps one second at a time, from 2 to 39 seconds after t, because the answer comes after a
  // delay. The loop ends once the relayed answer has been seen.
  for (int i = 2; i < 40 && !found; ++i) {
    b.session->tick(t + std::chrono::seconds(i));
    for (std::size_t s = before; s < b.channel.submissions().size(); ++s) {
      thx::Hx48Packet packet;
      ASSERT_EQ(thx::decode_hx48_packet(b.channel.submissions()[s].frames[0], packet), thx::Hx48DecodeResult::ok);
      if (packet.type != thx::Hx48PacketType::relay) continue;
      // The outer packet goes to the relay. The inner one is the answer, which must carry request
      // id 11 and the text of the earlier chat.
      EXPECT_EQ(packet.destination, "rr1rrr");
      thx::Hx48Packet inner;
      ASSERT_EQ(thx::decode_hx48_packet(packet.payload, inner), thx::Hx48DecodeResult::ok);
      EXPECT_EQ(inner.type, thx::Hx48PacketType::action_answer);
      EXPECT_EQ(std::get<thx::Hx48ActionResponseFields>(inner.fields).request_id, 11U);
      EXPECT_EQ(std::string(inner.payload.begin(), inner.payload.end()), "the net starts at 1900");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(b.session->memory_sizes().relayed_request_relays, 0U) << "the relay entry is used once";
}

TEST(Hx48ServiceSessionDelayed, EchoesAreBroadcastAndKeptForTheHub) {
  auto options = station_options("bb2bbb");
  // The test switches echoes on itself. The 12-byte text is well under the 200-byte limit, so
  // length plays no part in either half of the test.
  options.station_action_policy.echo.enabled = true;
  options.station_action_policy.echo.max_text_bytes = 200;
  Station b("bb2bbb", options);
  auto t = Clock::time_point{} + 100s;
  b.session->tick(t);
  const std::string argument = encode_echo_request(EchoRequest{std::nullopt, "cq field day"});
  b.session->test_receive_envelope(group_request_of("aa1aaa", "bb2bbb", thx::Hx48ActionKind::repeat_to_all, 5, argument), t);
  // Ticks through 29 seconds, leaving time for a delayed echo and also for a second one, which the
  // count of one chat would reveal.
  for (int i = 1; i < 30; ++i) b.session->tick(t + std::chrono::seconds(i));
  const auto chats = sent_of_type(b.channel, thx::Hx48PacketType::chat);
  ASSERT_EQ(chats.size(), 1U);
  EXPECT_TRUE(chats[0].destination.empty()) << "to everyone";
  EXPECT_EQ(std::string(chats[0].payload.begin(), chats[0].payload.end()), "cq field day");
  EXPECT_EQ(b.session->stats().echoes_sent, 1U);
  std::string text;
  // A sent echo is handed over once; the second poll finds nothing more.
  ASSERT_TRUE(b.session->poll_echo_sent(text));
  EXPECT_EQ(text, "cq field day");
  EXPECT_FALSE(b.session->poll_echo_sent(text));

  // Blocked: the echo is refused, nothing is sent.
  options.callsign = "cc3ccc";
  Station c("cc3ccc", options);
  c.session->tick(t);
  c.session->test_receive_envelope(group_request_of("aa1aaa", "cc3ccc", thx::Hx48ActionKind::repeat_to_all, 6, argument), t);
  // The block is set after the request was taken in and before any further tick, so an echo that
  // is already waiting is refused too.
  c.session->set_automatic_transmissions_blocked(true);
  for (int i = 1; i < 30; ++i) c.session->tick(t + std::chrono::seconds(i));
  EXPECT_TRUE(sent_of_type(c.channel, thx::Hx48PacketType::chat).empty());
  EXPECT_EQ(c.session->stats().echoes_refused, 1U);
}

}  // namespace
}  // namespace tandrel::hx48::test
