/*
 * Checks when a session sends presences, capability announcements, probes and answers, and what
 * those packets carry. Each test sets options, moves time on through tick or run, injects
 * envelopes where another station is needed, and then decodes what the fake channel was given or
 * reads the session's counters. Submissions stay listed after the channel has sent them, so the
 * packet counts are running totals for a station and not the number still waiting. Most time
 * points are synthetic, but a presence command takes its time from the real steady clock, so a
 * test that mixes the two must place its ticks around the present.
 */
#include <gtest/gtest.h>

#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

// Returns the submitted packets in order, of one type or, without a type, of every type. Unlike a
// plain filter it also fails the test on a frame that does not decode, whatever type was asked
// for.
std::vector<thx::Hx48Packet> sent_of(const testing::Hx48FakeFrameChannel& channel,
                                     std::optional<thx::Hx48PacketType> type = std::nullopt) {
  std::vector<thx::Hx48Packet> out;
  for (const auto& submission : channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      EXPECT_EQ(thx::decode_hx48_packet(frame, packet), thx::Hx48DecodeResult::ok);
      if (!type || packet.type == *type) out.push_back(packet);
    }
  }
  return out;
}

Hx48ServiceSessionOptions presence_options(std::string call) {
  Hx48ServiceSessionOptions options = station_options(std::move(call));
  options.presence_enabled = true;
  return options;
}

constexpr auto kPresence = thx::Hx48PacketType::presence;

TEST(Hx48ServiceSessionPresence, TextRoomExtensionsAndDefaults) {
  auto options = presence_options("aa1aaa");
  options.presence_text = "on the air";
  options.presence_at_start = true;
  Station a("aa1aaa", options);
  a.session->tick(Clock::time_point{} + 10s);
  auto sent = sent_of(a.channel, kPresence);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(std::string(sent[0].payload.begin(), sent[0].payload.end()), "on the air");
  EXPECT_TRUE(sent[0].extensions.empty()) << "no record, no extension";
  EXPECT_TRUE(sent[0].destination.empty());

  // A text longer than the room is cut at the last whole character.
  const std::size_t room = thx::hx48_payload_capacity(kPresence, "aa1aaa", {});
  // The text comes to room + 1 bytes: room - 1 single-byte characters and one two-byte character.
  // A cut at exactly room bytes would split that last character, so the whole character has to go
  // and room - 1 bytes remain.
  std::string text(room - 1, 'x');
  text += "\xC3\xA9";  // two bytes, the second beyond the room
  Station b("aa1aaa", presence_options("aa1aaa"));
  ASSERT_EQ(b.session->submit(ZvkPresenceCommand{text}).status, 0U);
  sent = sent_of(b.channel, kPresence);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].payload.size(), room - 1);
  EXPECT_TRUE(thx::valid_utf8(sent[0].payload));
}

TEST(Hx48ServiceSessionPresence, PeriodicCarriesTheCounterAnnouncementTheWholeRecordUncharged) {
  auto options = presence_options("aa1aaa");
  options.presence_at_start = true;
  Station a("aa1aaa", options);
  auto budget = std::make_shared<transport::AutomaticTxBudget>();
  a.session->set_automatic_tx_budget(budget);
  // The counter 0x0102 has two different bytes, so the check on the extension value {0x01, 0x02}
  // also fixes the byte order, high byte first.
  const CapabilityRecord record{kCapabilityFiles | kCapabilityHeardList, 0, CapabilityWaveform::hx48, 0x0102};
  // Setting a record where none was set announces nothing.
  a.session->set_capability_record(record);
  EXPECT_TRUE(a.channel.submissions().empty());
  // The periodic presence carries just the two-byte counter. The whole record is kept for the
  // announcement of a change, checked below on the second packet.
  a.session->tick(Clock::time_point{} + 10s);
  auto sent = sent_of(a.channel, kPresence);
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_EQ(sent[0].extensions.size(), 1U);
  EXPECT_EQ(sent[0].extensions[0].tag, thx::kHx48TagCapabilityCounter);
  EXPECT_EQ(sent[0].extensions[0].value, (std::vector<std::uint8_t>{0x01, 0x02}));
  a.channel.send_all();

  // The same counter again announces nothing; a new one is announced once.
  a.session->set_capability_record(record);
  EXPECT_EQ(a.channel.submissions().size(), 1U);
  CapabilityRecord changed = record;
  changed.counter = 0x0103;
  // The announcement pool is summed over the same time point before and after the change, so equal
  // sums mean that the announcement added no charge. Each sum is read under the budget's mutex,
  // and the block releases it before the session is called again.
  std::chrono::milliseconds charged_before{};
  {
    std::lock_guard lock(budget->mutex);
    charged_before = budget->sum_since(transport::AutomaticTxBudget::Pool::announcement, Clock::time_point{} + 10s);
  }
  // This sends at once, with no tick in between: the counter moved from 0x0102 to 0x0103, which is
  // what marks the record as changed.
  a.session->set_capability_record(changed);
  sent = sent_of(a.channel, kPresence);
  ASSERT_EQ(sent.size(), 2U);
  ASSERT_EQ(sent[1].extensions.size(), 1U);
  EXPECT_EQ(sent[1].extensions[0].tag, thx::kHx48TagCapabilityRecord);
  const auto decoded = decode_capability_record(sent[1].extensions[0].value);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->counter, 0x0103);
  EXPECT_EQ(a.session->stats().capability_changes_announced, 1U);
  {
    std::lock_guard lock(budget->mutex);
    EXPECT_EQ(budget->sum_since(transport::AutomaticTxBudget::Pool::announcement, Clock::time_point{} + 10s),
              charged_before)
        << "an announcement is not charged";
  }
  // The heard-list bit goes only when heard-list answers are permitted.
  auto strict = presence_options("aa1aaa");
  strict.station_action_policy.answer_heard_list = false;
  Station s("aa1aaa", strict);
  s.session->set_capability_record(record);
  // Compares against an earlier record with counter 1. The present counter is 0x0102, so a change
  // is announced, and the record sent keeps the files bit but loses the heard-list bit that was
  // set in it.
  s.session->announce_capability_change_since(CapabilityRecord{0, 0, std::nullopt, 1});
  sent = sent_of(s.channel, kPresence);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(decode_capability_record(sent[0].extensions[0].value)->capabilities, kCapabilityFiles);
}

TEST(Hx48ServiceSessionPresence, IntervalClockAndTheCommandThatMovesIt) {
  // The presence command stamps the steady clock itself, so this test runs
  // on the steady clock's own time line.
  const auto t0 = Clock::now() - 5min;
  auto options = presence_options("aa1aaa");
  options.presence_interval_minutes = 10;
  options.presence_clock_at_start = true;
  Station a("aa1aaa", options);
  a.session->tick(t0);
  a.session->tick(t0 + 4min);
  EXPECT_TRUE(a.channel.submissions().empty()) << "the first scheduled one comes one interval after start";
  // A command in between: the next scheduled one counts from it.
  ASSERT_EQ(a.session->submit(ZvkPresenceCommand{"now"}).status, 0U);
  // Read after the command, so it is not earlier than the session's own stamp. Ten minutes from
  // here is therefore certain to be due, however long the submit took.
  const auto command_time = Clock::now();
  EXPECT_EQ(sent_of(a.channel, kPresence).size(), 1U);
  a.channel.send_all();
  // Past the original due time of t0 + 10 min, so a second presence here would mean that the
  // command had not moved the schedule.
  a.session->tick(t0 + 11min);
  EXPECT_EQ(sent_of(a.channel, kPresence).size(), 1U) << "moved by the command";
  a.session->tick(command_time + 10min);
  EXPECT_EQ(sent_of(a.channel, kPresence).size(), 2U);

  // Without the command the first goes exactly one interval after start.
  Station c("cc3ccc", options);
  c.session->tick(t0);
  // The two ticks, 1 ms apart, pin the boundary: the presence is not due just before the full
  // interval and is due exactly at it.
  c.session->tick(t0 + 10min - 1ms);
  EXPECT_TRUE(c.channel.submissions().empty());
  c.session->tick(t0 + 10min);
  EXPECT_EQ(sent_of(c.channel, kPresence).size(), 1U);

  // With presence disabled, the explicit command still sends.
  Station b("bb2bbb");
  EXPECT_EQ(b.session->submit(ZvkPresenceCommand{"hello"}).status, 0U);
  b.channel.refuse_all = true;
  EXPECT_EQ(b.session->submit(ZvkPresenceCommand{"hello"}).status, 1U);
}

TEST(Hx48ServiceSessionPresence, APresenceThatNeverGoesOutIsSentAgain) {
  // The two passes reach the first presence by different ways, the interval clock or an explicit
  // request, and must recover from its failure alike.
  for (const bool clock_at_start : {true, false}) {
    auto options = presence_options("aa1aaa");
    options.presence_interval_minutes = 10;
    options.presence_clock_at_start = clock_at_start;
    options.presence_at_start = false;
    Station a("aa1aaa", options);
    auto t = Clock::time_point{} + 100s;
    a.session->tick(t);
    if (!clock_at_start) {
      // Only the interval rule: without the clock it needs a first presence.
      ASSERT_TRUE(a.session->request_scheduled_presence());
    } else {
      t += 10min;
    }
    a.session->tick(t);
    ASSERT_EQ(sent_of(a.channel, kPresence).size(), 1U) << clock_at_start;
    EXPECT_TRUE(a.session->presence_pending());
    // Reports the submitted presence as not sent. The session finds this out at a later tick, not
    // at this call.
    a.channel.settle_next(false);
    a.session->tick(t + 1s);  // the failure is learnt
    // Accepts either way of recovering at this tick: the pending mark is cleared, or the second
    // presence has already been submitted and is itself pending. What fails is a session still
    // waiting on the first.
    EXPECT_FALSE(a.session->presence_pending() && sent_of(a.channel, kPresence).size() == 1U);
    a.session->tick(t + 2s);
    // Two seconds after the failure is far short of the 10 min interval, so the lost presence has
    // not used up its turn in the schedule.
    EXPECT_EQ(sent_of(a.channel, kPresence).size(), 2U) << "the schedule is re-armed, clock " << clock_at_start;
  }
}

TEST(Hx48ServiceSessionPresence, HoldCancelsOnceAndReleaseSendsAnOwedAnnouncement) {
  auto options = presence_options("aa1aaa");
  options.presence_at_start = true;
  Station a("aa1aaa", options);
  a.session->tick(Clock::time_point{} + 10s);
  ASSERT_EQ(a.channel.submissions().size(), 1U);
  a.session->set_automatic_traffic_held(true);
  // Repeating the hold must change nothing: the presence waiting on the channel is cancelled by
  // the first call, and the count stays at one.
  a.session->set_automatic_traffic_held(true);
  EXPECT_EQ(a.channel.cancels(), 1U);
  EXPECT_FALSE(a.session->request_scheduled_presence());
  // An announcement owed while held goes out on release.
  a.session->set_application_relay_enabled(true);
  EXPECT_EQ(a.channel.submissions().size(), 1U);
  a.session->set_automatic_traffic_held(false);
  ASSERT_EQ(a.channel.submissions().size(), 2U);
  EXPECT_EQ(a.session->stats().relay_changes_announced, 1U);
}

TEST(Hx48ServiceSessionCapability, FirstContactProbeWaitsAndIsSentOnce) {
  Station a("aa1aaa");
  auto t = Clock::time_point{} + 100s;
  a.session->tick(t);
  ZvkChatCommand chat;
  chat.text = "hi";
  chat.destination = "#club";
  ASSERT_EQ(a.session->submit(chat).status, 0U);
  chat.destination = "aa1aaa";
  ASSERT_EQ(a.session->submit(chat).status, 0U);
  EXPECT_FALSE(a.session->capability_traffic_scheduled()) << "no probe to a group or to itself";
  chat.destination = "BB2BBB";
  ASSERT_EQ(a.session->submit(chat).status, 0U);
  // The second chat to the same station must not schedule a second probe; the count of one further
  // down depends on it. The call is typed in upper case and the probe goes to bb2bbb.
  ASSERT_EQ(a.session->submit(chat).status, 0U);
  EXPECT_TRUE(a.session->capability_traffic_scheduled());
  a.channel.send_all();
  // The probe waits for a quiet channel. The busy tick at 1600 ms starts the wait afresh, so 3000
  // ms, only 1400 ms later, is still too early, while 3200 ms, 1600 ms after it, is enough.
  a.session->tick(t + 1400ms);
  EXPECT_TRUE(sent_of(a.channel, thx::Hx48PacketType::capability_request).empty());
  // Channel activity restarts the quiet wait.
  a.channel.busy = true;
  a.session->tick(t + 1600ms);
  a.channel.busy = false;
  a.session->tick(t + 3000ms);
  EXPECT_TRUE(sent_of(a.channel, thx::Hx48PacketType::capability_request).empty());
  a.session->tick(t + 3200ms);
  const auto probes = sent_of(a.channel, thx::Hx48PacketType::capability_request);
  ASSERT_EQ(probes.size(), 1U);
  EXPECT_EQ(probes[0].destination, "bb2bbb");
  EXPECT_EQ(a.session->stats().probes_sent, 1U);
  // A later tick sends nothing more although no answer has come: an unanswered probe is not
  // repeated here.
  a.session->tick(t + 10s);
  EXPECT_EQ(sent_of(a.channel, thx::Hx48PacketType::capability_request).size(), 1U);

  // A refusing channel: four tries, then the probe is dropped.
  Station c("cc3ccc");
  c.session->tick(t);
  chat.destination = "dd4ddd";
  ASSERT_EQ(c.session->submit(chat).status, 0U);
  // Set after the chat has been accepted, so the refusals fall on the probe alone.
  c.channel.refuse_all = true;
  // Twenty ticks over 40 s give far more chances than are used. The failure count stops at four,
  // which shows that the probe was given up and not merely delayed.
  for (int i = 1; i <= 20; ++i) c.session->tick(t + std::chrono::seconds(2 * i));
  EXPECT_EQ(c.session->stats().probe_failures, 4U);
  EXPECT_EQ(c.session->stats().probes_dropped, 1U);
  EXPECT_FALSE(c.session->capability_traffic_scheduled());
}

TEST(Hx48ServiceSessionCapability, ProbeAndAnswerBetweenTwoStations) {
  auto a_options = station_options("aa1aaa");
  auto b_options = station_options("bb2bbb");
  // The flags add up to 0x0065 and must arrive unchanged in capability_word. The record set below
  // travels beside that word, with a counter and a hop limit of its own.
  b_options.capability_flags = 0x0001 | 0x0004 | 0x0020 | 0x0040;
  b_options.maximum_relay_hops = 3;
  Net net(Net::WithOptions{}, {a_options, b_options});
  net[1].session->set_capability_record(CapabilityRecord{kCapabilityFiles, 3, CapabilityWaveform::hx48, 9});
  net[1].session->set_capability_software(std::string("test station 1.0"));
  ASSERT_EQ(net[0].session->submit(ZvkCapabilityProbeCommand{"BB2BBB"}).status, 0U);
  net.run(6);
  const auto observed = events_of<ZvkCapabilityObserved>(net[0].events);
  ASSERT_EQ(observed.size(), 1U);
  EXPECT_EQ(observed[0].station, "bb2bbb");
  EXPECT_EQ(observed[0].capability_word, 0x0001 | 0x0004 | 0x0020 | 0x0040);
  EXPECT_EQ(observed[0].hop_limit, 3U);
  ASSERT_TRUE(observed[0].capability_record.has_value());
  EXPECT_EQ(observed[0].capability_record->counter, 9U);
  EXPECT_EQ(observed[0].software, std::optional<std::string>("test station 1.0"));
  EXPECT_EQ(net[1].session->stats().capability_answers_sent, 1U);
  // A later chat to the answered station schedules no probe.
  ZvkChatCommand chat;
  // The answer already received makes this station known, so the chat does not count as a first
  // contact.
  chat.destination = "bb2bbb";
  chat.text = "hi";
  ASSERT_EQ(net[0].session->submit(chat).status, 0U);
  EXPECT_FALSE(net[0].session->capability_traffic_scheduled());

  // Blocked: the relay bit is not offered; heard lists off: that bit neither.
  auto strict = station_options("cc3ccc");
  strict.capability_flags = 0x0020 | 0x0040 | 0x0004;
  strict.station_action_policy.answer_heard_list = false;
  Station c("cc3ccc", strict);
  // The answer depends on who asks, because this predicate is true for aa1aaa and false for
  // dd4ddd. The configured flags are 0x0064. Both answers lose 0x0040, which leaves 0x0024, and
  // the one to aa1aaa gains 0x0200, which makes 0x0224.
  c.session->set_shared_files_available([](const std::string& station) { return station == "aa1aaa"; });
  const auto t = Clock::time_point{} + 100s;
  c.session->tick(t);
  c.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, "aa1aaa", "cc3ccc")),
                                   t);
  // An empty destination makes this a broadcast request. Its answer is still addressed to the
  // station that asked.
  c.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, "dd4ddd", "")), t);
  c.session->tick(t + 700ms);
  c.session->tick(t + 800ms);
  const auto answers = sent_of(c.channel, thx::Hx48PacketType::capabilities);
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(answers[0].destination, "aa1aaa");
  EXPECT_EQ(std::get<thx::Hx48CapabilityResponseFields>(answers[0].fields).capability_bits, 0x0020 | 0x0004 | 0x0200);
  EXPECT_EQ(answers[1].destination, "dd4ddd");
  EXPECT_EQ(std::get<thx::Hx48CapabilityResponseFields>(answers[1].fields).capability_bits, 0x0020 | 0x0004);
  // From here a request is counted as refused instead of being answered, so the total stays at the
  // two answers sent earlier.
  c.session->set_automatic_transmissions_blocked(true);
  c.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, "ee5eee", "cc3ccc")),
                                   t + 1s);
  c.session->tick(t + 2s);
  EXPECT_EQ(sent_of(c.channel, thx::Hx48PacketType::capabilities).size(), 2U) << "blocked: the charge is refused";
  EXPECT_EQ(c.session->stats().capability_requests_refused, 1U);
}

TEST(Hx48ServiceSessionCapability, BoundsAdmitEightAnswersAndRefuseRepeats) {
  Station a("aa1aaa");
  a.session->set_automatic_traffic_bounds(true);
  const auto t = Clock::time_point{} + 100s;
  a.session->tick(t);
  // Nine different askers arrive at one time point with no tick between them, so no answer can
  // leave and make room. Eight are queued and the ninth is refused.
  for (int i = 0; i < 9; ++i) {
    const std::string asker = numbered("s", i, "bbb");
    a.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, asker, "aa1aaa")), t);
  }
  EXPECT_EQ(a.session->memory_sizes().capability_answers, 8U);
  EXPECT_EQ(a.session->stats().capability_requests_refused, 1U);
  // One tick a second for 12 s is enough for all eight queued answers to go out.
  for (int i = 1; i <= 12; ++i) a.session->tick(t + std::chrono::seconds(i));
  EXPECT_EQ(a.session->stats().capability_answers_sent, 8U);
  // Asking again within 60 s of the answer is refused.
  a.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, "s0bbb", "aa1aaa")),
                                   t + 20s);
  EXPECT_EQ(a.session->stats().capability_requests_refused, 2U);
  // Broadcast requests: one per 60 s.
  a.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, "b1ccc", "")),
                                   t + 20s);
  a.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, "b2ccc", "")),
                                   t + 30s);
  EXPECT_EQ(a.session->stats().capability_requests_refused, 3U);
  // An unsolicited answer is ignored under bounds.
  a.session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::capabilities, "zz9zzz", "aa1aaa",
                         thx::Hx48CapabilityResponseFields{1, 0})),
      t + 30s);
  EXPECT_EQ(a.session->stats().capability_answers_ignored, 1U);

  // A bounded answer that cannot go for 30 s is dropped.
  Station b("bb2bbb");
  b.session->set_automatic_traffic_bounds(true);
  b.session->tick(t);
  b.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, "aa1aaa", "bb2bbb")),
                                   t);
  // A busy channel keeps the answer from going. One tick at 31 s is past the 30 s limit, so the
  // answer leaves the queue and is counted as a refused request.
  b.channel.busy = true;
  b.session->tick(t + 31s);
  EXPECT_EQ(b.session->memory_sizes().capability_answers, 0U);
  EXPECT_EQ(b.session->stats().capability_requests_refused, 1U);
}

TEST(Hx48ServiceSessionCapability, BroadcastHoldOffIsFixedPerPair) {
  for (const char* asker : {"aa1aaa", "bb2bbb", "cc3ccc", "dd4ddd"}) {
    std::optional<std::size_t> first_at;
    // Each round builds a new station, so equal times in both rounds cannot come from remembered
    // state. They must follow from the pair of calls, which rules out a random hold-off.
    for (int round = 0; round < 2; ++round) {
      Station s("zz9zzz");
      s.session->set_automatic_traffic_bounds(true);
      const auto t = Clock::time_point{} + 100s;
      s.session->tick(t);
      s.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, asker, "")), t);
      // Zero stands for nothing sent. If the search runs out, the lower bound below fails, so a
      // missing answer is not taken for an early one.
      std::size_t sent_at = 0;
      // Steps of 10 ms mean that the time found can lie up to 10 ms after the moment the answer
      // fell due.
      for (std::size_t ms = 0; ms <= 3700 && sent_at == 0; ms += 10) {
        s.session->tick(t + std::chrono::milliseconds(ms));
        if (!s.channel.submissions().empty()) sent_at = ms;
      }
      ASSERT_GE(sent_at, 600U) << asker;
      ASSERT_LE(sent_at, 3610U) << asker;
      if (first_at) {
        EXPECT_EQ(*first_at, sent_at) << asker;
      }
      first_at = sent_at;
    }
  }
}

TEST(Hx48ServiceSessionCapability, ForgedAskersLeaveEveryMemoryBounded) {
  Station a("aa1aaa");
  const auto t = Clock::time_point{} + 100s;
  a.session->tick(t);
  // Traffic bounds are not switched on here, so the caps must hold without them. Each name sends
  // both a request and an unsolicited answer, which feeds the queue of answers to give as well as
  // the memory of stations that have answered.
  for (int i = 0; i < 3000; ++i) {
    const std::string forged = numbered("f", i);
    a.session->test_receive_envelope(envelope(packet_of(thx::Hx48PacketType::capability_request, forged, "aa1aaa")),
                                     t);
    a.session->test_receive_envelope(
        envelope(packet_of(thx::Hx48PacketType::capabilities, forged, "aa1aaa",
                           thx::Hx48CapabilityResponseFields{1, 0})),
        t);
    // Ticks 47 times, from i = 0 to i = 2944, so that answers can go out during the flood. Less
    // than 3 s passes in all, which leaves entries little time to expire and makes the caps do the
    // work.
    if (i % 64 == 0) a.session->tick(t + std::chrono::milliseconds(i));
  }
  const auto sizes = a.session->memory_sizes();
  EXPECT_LE(sizes.capability_answers, kHx48PeerMapCap);
  EXPECT_LE(sizes.answered_stations, kHx48PeerMapCap);
  EXPECT_LE(sizes.recent_capability_answers, kHx48PeerMapCap);
  // Shows that entries really were dropped. Without this, the size limits would also pass if the
  // flood had stored next to nothing.
  EXPECT_GT(a.session->stats().capability_memory_dropped, 0U);
}

}  // namespace
}  // namespace tandrel::hx48::test
