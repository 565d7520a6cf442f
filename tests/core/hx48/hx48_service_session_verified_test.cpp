/*
 * Checks verified chats from both ends: a sender that splits a text into fragments, waits for an
 * acknowledgment and repeats what is missing, and a receiver that joins the fragments, answers and
 * delivers the text once. Net tests run both ends over the air, some with losses, while
 * single-station tests play the other side by injecting packets or settling bursts by hand. A
 * round's wait for an answer starts when its last burst is reported sent, so those tests settle
 * the channel first and tick the session after. Delivery updates end with outcome 0 for delivered,
 * 2 for failed or 3 for cancelled.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

ZvkChatCommand verified_to(std::string destination, std::string text) {
  ZvkChatCommand command;
  command.destination = std::move(destination);
  command.text = std::move(text);
  command.verified = true;
  return command;
}

// What one frame on the air is, for loss rules that pick frames by content.
struct AirFrame {
  thx::Hx48PacketType type{};
  // -1 stands for a packet without this field, since 0 is a real fragment index and a real
  // acknowledgment status.
  int fragment = -1;
  int ack_status = -1;
};

AirFrame air_frame(std::span<const std::uint8_t> bytes) {
  thx::Hx48Packet packet;
  AirFrame out;
  if (thx::decode_hx48_packet(bytes, packet) != thx::Hx48DecodeResult::ok) return out;
  out.type = packet.type;
  if (const auto* v = std::get_if<thx::Hx48ChatVerifiedFields>(&packet.fields)) out.fragment = v->fragment_index;
  if (const auto* a = std::get_if<thx::Hx48ChatAckFields>(&packet.fields)) out.ack_status = static_cast<int>(a->status);
  return out;
}

struct LossCase {
  const char* name;
  // Called once per frame carried; true loses it. `seen` counts earlier
  // copies of the same fragment or acknowledgment status.
  std::function<bool(const AirFrame&, int seen)> lose;
  std::uint8_t outcome;
  std::int32_t retries;
  const char* detail;
  std::size_t received;
};

TEST(Hx48ServiceSessionVerified, ArqUnderLossPatterns) {
  // The 1000 characters sent below make three fragments, 0 to 2. Losing one copy costs one retry;
  // losing two copies of both fragment 0 and fragment 1 costs two and not four, since one repair
  // round can carry both.
  const std::vector<LossCase> cases = {
      {"clean", [](const AirFrame&, int) { return false; }, 0, 0, "", 1},
      {"middle fragment lost once",
       [](const AirFrame& f, int seen) { return f.type == thx::Hx48PacketType::verified_chat && f.fragment == 1 && seen == 0; },
       0, 1, "", 1},
      {"last fragment lost once",
       [](const AirFrame& f, int seen) { return f.type == thx::Hx48PacketType::verified_chat && f.fragment == 2 && seen == 0; },
       0, 1, "", 1},
      {"first and middle lost twice",
       [](const AirFrame& f, int seen) {
         return f.type == thx::Hx48PacketType::verified_chat && (f.fragment == 0 || f.fragment == 1) && seen < 2;
       },
       0, 2, "", 1},
      {"complete acknowledgment lost once",
       [](const AirFrame& f, int seen) { return f.ack_status == 1 && seen == 0; }, 0, 1, "", 1},
      {"middle fragment and its progress report lost once",
       [](const AirFrame& f, int seen) {
         // The earlier copies are counted per fragment and per status, so fragment 1 and the
         // progress report are each lost once, not just whichever comes first.
         return seen == 0 && (f.ack_status == 0 || (f.type == thx::Hx48PacketType::verified_chat && f.fragment == 1));
       },
       0, 1, "", 1},
      {"every fragment lost",
       [](const AirFrame& f, int) { return f.type == thx::Hx48PacketType::verified_chat; }, 2, 6,
       "no acknowledgment from the destination", 0},
      {"every acknowledgment lost",
       [](const AirFrame& f, int) { return f.type == thx::Hx48PacketType::chat_ack; }, 2, 6,
       "no acknowledgment from the destination", 1},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    Net net({"aa1aaa", "bb2bbb"});
    std::map<std::pair<int, int>, int> seen;
    net.air.set_loss([&](std::size_t, std::size_t, std::uint64_t, std::span<const std::uint8_t> bytes) {
      const AirFrame f = air_frame(bytes);
      // The type is part of the key so that fragment 1 and acknowledgment status 1 are counted
      // apart. The post-increment hands the rule the number of earlier copies, 0 for the first.
      const auto key = std::make_pair(static_cast<int>(f.type), f.fragment >= 0 ? f.fragment : f.ack_status);
      return c.lose(f, seen[key]++);
    });
    const ZvkSubmitResult r = net[0].session->submit(verified_to("bb2bbb", std::string(1000, 'v')));
    ASSERT_EQ(r.status, 0U);
    ASSERT_TRUE(r.verified);
    // This must be long enough for the cases that never get an answer to use up their retries; the
    // count of open chats below proves that they ended.
    net.run(500);
    // A delivered chat with 2 retries has 3 updates, two for retrying and one for the end. A
    // failed one with retries at 6 has 6 updates, so five of them come before the one that reports
    // the failure.
    const auto updates = events_of<ZvkChatDeliveryUpdate>(net[0].events);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().outcome, c.outcome);
    EXPECT_EQ(updates.back().retries, c.retries);
    EXPECT_EQ(updates.back().detail, c.detail);
    // One retrying update per repair round that went out, then the end.
    EXPECT_EQ(updates.size(), static_cast<std::size_t>(c.retries) + (c.outcome == 0 ? 1 : 0));
    EXPECT_EQ(events_of<ZvkChatTransmitted>(net[0].events).size(), 1U);
    EXPECT_EQ(net[0].session->verified_chat_count(), 0U);
    const auto received = events_of<ZvkChatReceived>(net[1].events);
    // When every acknowledgment is lost the sender reports failure although the text arrived, so
    // outcome 2 means unconfirmed and not undelivered.
    ASSERT_EQ(received.size(), c.received);
    if (c.received == 1) {
      EXPECT_EQ(received[0].text, std::string(1000, 'v'));
      EXPECT_TRUE(received[0].verified);
      // Message ids on the air have 32 bits, so the low 32 bits of the request id are what can be
      // compared.
      EXPECT_EQ(received[0].message_id, r.request_id & 0xFFFFFFFFU);
    }
  }
}

TEST(Hx48ServiceSessionVerified, AckWaitVectorsAndClamp) {
  // The rows agree with a floor of 1500 ms under the turnaround: 1499 gives the same 8622 as 0,
  // while 2000 with 100 and 50 adds 500 + 100 + 50 = 650 and gives 9272. Mode 9 gets the same wait
  // as mode 0.
  struct Case {
    std::uint8_t mode, fec;
    std::uint64_t bytes;
    std::int64_t turnaround, ptt, audio, expected;
  } cases[] = {
      {0, 0, 29, 0, 0, 0, 8622},        {0, 3, 29, 0, 0, 0, 8852},   {0, 0, 29, 1499, 0, 0, 8622},
      {0, 0, 29, 2000, 100, 50, 9272},  {9, 0, 29, 0, 0, 0, 8622},   {6, 0, 0, 0, 0, 0, 8416},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hx48_verified_chat_ack_wait({c.mode, c.fec, c.bytes, c.turnaround, c.ptt, c.audio}), c.expected)
        << int(c.mode) << "/" << int(c.fec) << " " << c.bytes;
  }
}

// The chat's own bursts on the channel. The session schedules its first-contact
// probe from the steady clock's reading when it is made, so whether the probe
// falls inside this test's times depends on how long the machine has been up.
std::vector<const tandrel::testing::Hx48FakeFrameChannel::Submission*> verified_bursts(
    const tandrel::testing::Hx48FakeFrameChannel& channel) {
  // The pointers lead into the channel's own list, so the tests call this again after each step
  // instead of keeping the result.
  std::vector<const tandrel::testing::Hx48FakeFrameChannel::Submission*> out;
  for (const auto& submission : channel.submissions()) {
    if (!submission.frames.empty() && air_frame(submission.frames[0]).type == thx::Hx48PacketType::verified_chat) {
      out.push_back(&submission);
    }
  }
  return out;
}

// Settles the chat's burst that waits on the channel, passing over the probe.
bool settle_waiting_burst(tandrel::testing::Hx48FakeFrameChannel& channel, bool sent) {
  // Takes the earliest chat burst not yet settled. False also means that none was waiting, so
  // callers assert on the result.
  for (const auto* burst : verified_bursts(channel)) {
    if (!burst->settled) return channel.settle(burst->ticket, sent);
  }
  return false;
}

TEST(Hx48ServiceSessionVerified, SplitRoundStartsClockOnLastBurstOnly) {
  Station a("aa1aaa");
  // Room for two frames splits the three fragments into a burst of two and, once that has been
  // sent, a burst of one.
  a.channel.queue_room = 2;
  ASSERT_EQ(a.session->submit(verified_to("bb2bbb", std::string(1000, 'v'))).status, 0U);
  ASSERT_EQ(verified_bursts(a.channel).size(), 1U);
  EXPECT_EQ(verified_bursts(a.channel)[0]->frames.size(), 2U);
  auto t = Clock::time_point{} + 50s;
  a.channel.settle(verified_bursts(a.channel)[0]->ticket, true, t);
  a.session->tick(t);  // outcome of the first burst; the rest of the round goes now
  a.collect();
  EXPECT_TRUE(events_of<ZvkChatTransmitted>(a.events).empty());
  ASSERT_EQ(verified_bursts(a.channel).size(), 2U);
  EXPECT_EQ(verified_bursts(a.channel)[1]->frames.size(), 1U);
  // No clock yet: a long wait does not time the round out.
  a.session->tick(t + 40s);
  EXPECT_EQ(verified_bursts(a.channel).size(), 2U);
  a.channel.settle(verified_bursts(a.channel)[1]->ticket, true, t + 41s);
  a.session->tick(t + 41s);
  a.collect();
  EXPECT_EQ(events_of<ZvkChatTransmitted>(a.events).size(), 1U);
  // The clock runs now: after the wait a repair round carrying every fragment goes out.
  thx::Hx48Packet model = packet_of(thx::Hx48PacketType::chat_ack, "bb2bbb", "aa1aaa",
                                    thx::Hx48ChatAckFields{0, thx::Hx48AckStatus::progress, 3}, "\xFF");
  // The wait depends on the size of the expected answer, so the test encodes an acknowledgment of
  // the same shape, with a one-byte payload, and measures it. The wait counts from t + 41 s, when
  // the last burst was settled: 1 ms before its end nothing goes, and at its end the repair does.
  const auto wait = std::chrono::milliseconds(hx48_verified_chat_ack_wait({0, 0, envelope(model).size(), 0, 0, 0}));
  a.session->tick(t + 41s + wait - 1ms);
  EXPECT_EQ(verified_bursts(a.channel).size(), 2U);
  a.session->tick(t + 41s + wait);
  EXPECT_EQ(verified_bursts(a.channel).size(), 3U);
}

TEST(Hx48ServiceSessionVerified, UnsentRoundsFailUnlessATransmitterFaultWasNoted) {
  {
    Station a("aa1aaa");
    a.session->tick(Clock::time_point{});
    ASSERT_EQ(a.session->submit(verified_to("bb2bbb", "hello")).status, 0U);
    // Reported as not sent and with no fault noted, the chat fails at the next tick without
    // another try.
    ASSERT_TRUE(settle_waiting_burst(a.channel, false));
    a.session->tick(Clock::time_point{} + 1s);
    a.collect();
    const auto updates = events_of<ZvkChatDeliveryUpdate>(a.events);
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(updates[0].outcome, 2);
    EXPECT_EQ(updates[0].detail, "the transmitter did not send this message");
  }
  {
    Station a("aa1aaa");
    auto t = Clock::time_point{} + 1s;
    a.session->tick(t);
    ASSERT_EQ(a.session->submit(verified_to("bb2bbb", "hello")).status, 0U);
    for (int round = 1; round <= 9; ++round) {
      // With a fault noted, the unsent round is submitted again instead of failing the chat. That
      // holds for eight rounds: after round 8 there are nine bursts, and when the ninth is not
      // sent either the chat ends. The fault is noted anew before each settling.
      a.session->note_transmitter_fault();
      ASSERT_TRUE(settle_waiting_burst(a.channel, false)) << round;
      t += 1s;
      a.session->tick(t);
      a.collect();
      if (round <= 8) {
        EXPECT_EQ(a.session->verified_chat_count(), 1U) << round;
        EXPECT_EQ(verified_bursts(a.channel).size(), static_cast<std::size_t>(round) + 1) << "the round goes again";
      }
    }
    // There is one update in all: sending the round again after a fault is not reported as a
    // retry.
    const auto updates = events_of<ZvkChatDeliveryUpdate>(a.events);
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(updates[0].detail, "the transmitter did not send this message");
  }
}

TEST(Hx48ServiceSessionVerified, OutcomeThatNeverArrivesEndsTheChatAfterABound) {
  Station a("aa1aaa");
  const auto t = Clock::time_point{} + 1s;
  a.session->tick(t);
  ASSERT_EQ(a.session->submit(verified_to("bb2bbb", std::string(700, 'w'))).status, 0U);
  // The burst is never settled here. At 55 s the chat must still be waiting, and by ten minutes it
  // must have ended; the test does not pin the exact bound between them.
  a.session->tick(t + 55s);
  EXPECT_EQ(a.session->verified_chat_count(), 1U);
  a.session->tick(t + 10min);
  a.collect();
  EXPECT_EQ(a.session->verified_chat_count(), 0U);
  const auto updates = events_of<ZvkChatDeliveryUpdate>(a.events);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].outcome, 2);
  EXPECT_EQ(updates[0].detail, "the transmitter did not send this message");
  EXPECT_EQ(a.session->stats().verified_outcomes_overdue, 1U);
  EXPECT_EQ(a.session->stats().verified_frames_withdrawn, 1U);
  ASSERT_FALSE(a.channel.submissions().empty());
  // Left on the channel, the burst could still go on the air after the user was told that the
  // message had failed.
  EXPECT_TRUE(a.channel.submissions()[0].withdrawn) << "the stuck burst is withdrawn";
}

TEST(Hx48ServiceSessionVerified, CancelAndAnswersFromTheWrongStation) {
  Station a("aa1aaa");
  const ZvkSubmitResult r = a.session->submit(verified_to("bb2bbb", "hello"));
  ASSERT_EQ(r.status, 0U);
  const auto ack = [&](const char* from, std::uint8_t status) {
    return envelope(packet_of(thx::Hx48PacketType::chat_ack, from, "aa1aaa",
                              thx::Hx48ChatAckFields{static_cast<std::uint32_t>(r.request_id),
                                                     static_cast<thx::Hx48AckStatus>(status), 1}));
  };
  // Status 1 is a complete acknowledgment and the id is right, so the sender's callsign is what
  // keeps it from ending the chat. The cancel that succeeds next shows that the chat was still
  // open.
  a.session->test_receive_envelope(ack("cc3ccc", 1), Clock::time_point{} + 1s);
  EXPECT_EQ(a.session->stats().answers_from_wrong_station, 1U);
  EXPECT_TRUE(a.session->cancel_chat(r.request_id));
  a.session->tick(Clock::time_point{} + 2s);
  a.collect();
  const auto updates = events_of<ZvkChatDeliveryUpdate>(a.events);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].outcome, 3);
  EXPECT_EQ(a.session->verified_chat_count(), 0U);
}

std::vector<std::uint8_t> verified_fragment(const std::string& from, std::uint32_t id, std::uint8_t index,
                                            std::uint8_t count, const std::string& whole, const std::string& part) {
  // The size and the checksum cover the whole text and not the part carried, so each fragment of
  // one message must be made with the same whole. The size field has 16 bits, which limits the
  // text to 65535 bytes.
  const std::vector<std::uint8_t> bytes(whole.begin(), whole.end());
  return envelope(packet_of(thx::Hx48PacketType::verified_chat, from, "bb2bbb",
                            thx::Hx48ChatVerifiedFields{id, index, count, static_cast<std::uint16_t>(whole.size()),
                                                        transport::zvk_chat_crc32c(bytes)},
                            part));
}

std::vector<thx::Hx48ChatAckFields> acks_sent(const Station& s) {
  std::vector<thx::Hx48ChatAckFields> out;
  for (const auto& submission : s.channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      if (thx::decode_hx48_packet(frame, packet) == thx::Hx48DecodeResult::ok &&
          packet.type == thx::Hx48PacketType::chat_ack) {
        out.push_back(std::get<thx::Hx48ChatAckFields>(packet.fields));
      }
    }
  }
  return out;
}

TEST(Hx48ServiceSessionVerified, ReceiverAcknowledgesOnceWithinTheWindow) {
  Station b("bb2bbb");
  const auto t = Clock::time_point{} + 100s;
  b.session->test_receive_envelope(verified_fragment("aa1aaa", 9, 0, 1, "hi", "hi"), t);
  b.collect();
  ASSERT_EQ(events_of<ZvkChatReceived>(b.events).size(), 1U);
  ASSERT_EQ(acks_sent(b).size(), 1U);
  EXPECT_EQ(acks_sent(b)[0].status, thx::Hx48AckStatus::complete);
  EXPECT_EQ(acks_sent(b)[0].contiguous_count, 1);
  b.session->test_receive_envelope(verified_fragment("aa1aaa", 9, 0, 1, "hi", "hi"), t + 1s);
  EXPECT_EQ(acks_sent(b).size(), 1U) << "inside the window nothing is sent again";
  // A fragment heard again after the window suggests that the acknowledgment was lost, so the
  // receiver repeats it; staying silent would make the sender go on until it gives up.
  b.session->test_receive_envelope(verified_fragment("aa1aaa", 9, 0, 1, "hi", "hi"), t + 5s);
  b.collect();
  ASSERT_EQ(acks_sent(b).size(), 2U);
  EXPECT_EQ(acks_sent(b)[1].status, thx::Hx48AckStatus::complete);
  EXPECT_EQ(events_of<ZvkChatReceived>(b.events).size(), 1U) << "never delivered twice";

  b.session->set_automatic_traffic_held(true);
  // Five seconds after the last acknowledgment is outside the window, as the step before showed,
  // so it is the hold that keeps this one back.
  b.session->test_receive_envelope(verified_fragment("aa1aaa", 9, 0, 1, "hi", "hi"), t + 10s);
  EXPECT_EQ(acks_sent(b).size(), 2U);
  EXPECT_EQ(b.session->stats().work_dropped, 1U);
}

// The same message (sender, id and text) already delivered another way, by
// a relay before its fragments came or while they were coming: the verified
// copy is acknowledged as complete and not delivered a second time.
TEST(Hx48ServiceSessionVerified, AMessageAlreadyDeliveredIsAcknowledgedAndNotDeliveredAgain) {
  const thx::Hx48Packet relayed =
      relay_of("rr1rrr", "bb2bbb", packet_of(thx::Hx48PacketType::chat, "aa1aaa", "bb2bbb",
                                             thx::Hx48ChatLiveFields{7, 0, 1}, "abcd"),
               1, 2, "aa1aaa");
  struct Case {
    const char* name;
    std::size_t relayed_after;  // fragments received before the relayed copy
  };
  const Case cases[] = {{"before the fragments", 0}, {"between the fragments", 1}, {"after the fragments", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station b("bb2bbb");
    const auto t = Clock::time_point{} + 100s;
    const std::vector<std::uint8_t> fragments[] = {verified_fragment("aa1aaa", 7, 0, 2, "abcd", "ab"),
                                                   verified_fragment("aa1aaa", 7, 1, 2, "abcd", "cd")};
    // There are three turns for two fragments: the relayed copy goes before fragment i, and turn 2
    // gives it a place after both. With relayed_after 1 the order is fragment 0, relayed copy,
    // fragment 1.
    for (std::size_t i = 0; i <= 2; ++i) {
      if (i == c.relayed_after) b.session->test_receive_envelope(envelope(relayed), t);
      if (i < 2) b.session->test_receive_envelope(fragments[i], t);
    }
    b.collect();
    const auto received = events_of<ZvkChatReceived>(b.events);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].text, "abcd");
    EXPECT_EQ(received[0].relayed, c.relayed_after < 2) << "the copy that came first is the one delivered";
    const auto acks = acks_sent(b);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().message_id, 7U);
    EXPECT_EQ(acks.back().status, thx::Hx48AckStatus::complete);
    EXPECT_EQ(acks.back().contiguous_count, 2);
    // In the middle case a reassembly was already open when the relayed copy came; it must be
    // released too, though the text arrived another way.
    EXPECT_EQ(b.session->memory_sizes().verified_receivers, 0U);
  }
}

TEST(Hx48ServiceSessionVerified, ReceiverRefusesBadTextAndCapsReassemblies) {
  Station b("bb2bbb");
  const auto t = Clock::time_point{} + 100s;
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. Each byte travels in its own
  // fragment and the checksum matches, so the text can be judged only once it is whole, and the
  // answer is then a refusal.
  const std::string bad = "\xC3\x28";
  b.session->test_receive_envelope(verified_fragment("aa1aaa", 1, 0, 2, bad, "\xC3"), t);
  b.session->test_receive_envelope(verified_fragment("aa1aaa", 1, 1, 2, bad, "\x28"), t);
  b.collect();
  EXPECT_TRUE(events_of<ZvkChatReceived>(b.events).empty());
  EXPECT_EQ(b.session->stats().frames_undecodable, 1U);
  ASSERT_FALSE(acks_sent(b).empty());
  EXPECT_EQ(acks_sent(b).back().status, thx::Hx48AckStatus::refused);

  // Ids 100 to 132 are 33 messages for 32 places, so the last one pushes out the oldest.
  for (std::uint32_t id = 100; id < 133; ++id) {
    b.session->test_receive_envelope(verified_fragment("aa1aaa", id, 0, 2, "abcd", "ab"), t);
    EXPECT_LE(b.session->memory_sizes().verified_receivers, 32U);
  }
  EXPECT_EQ(b.session->memory_sizes().verified_receivers, 32U);
  // Message 100 was pushed out: its second half alone cannot complete it.
  b.session->test_receive_envelope(verified_fragment("aa1aaa", 101, 1, 2, "abcd", "cd"), t);
  // This has to come after the fragment for 101, which completes that message and frees a place.
  // Sent first, it would open a new reassembly in a full memory and push out 101, by then the
  // oldest.
  b.session->test_receive_envelope(verified_fragment("aa1aaa", 100, 1, 2, "abcd", "cd"), t);
  b.collect();
  const auto received = events_of<ZvkChatReceived>(b.events);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].message_id, 101U);
}

}  // namespace
}  // namespace tandrel::hx48::test

namespace tandrel::hx48::test {
namespace {

TEST(Hx48ServiceSessionVerified, ThirdStationOverhearsWithoutAnswering) {
  Net net({"aa1aaa", "bb2bbb", "cc3ccc"});
  ASSERT_EQ(net[0].session->submit(verified_to("bb2bbb", std::string(800, 'o'))).status, 0U);
  net.run(40);
  const auto updates = events_of<ZvkChatDeliveryUpdate>(net[0].events);
  // A single update means that nothing was retried, so the frame counts below can be exact.
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].outcome, 0);
  EXPECT_EQ(events_of<ZvkChatReceived>(net[1].events).size(), 1U);
  EXPECT_TRUE(events_of<ZvkChatReceived>(net[2].events).empty());
  EXPECT_EQ(net[2].session->stats().frames_for_others, 3U) << "three fragments for another station";
  EXPECT_TRUE(net[2].channel.submissions().empty()) << "an overhearing station never acknowledges";
  EXPECT_EQ(net[2].session->memory_sizes().verified_receivers, 0U);
  // The acknowledgment for aa1aaa is heard by cc3ccc too, and ignored there.
  EXPECT_EQ(net[2].session->stats().answers_from_wrong_station, 0U);
  // Three fragments, the acknowledgment, and the first-contact capability
  // request with its answer.
  EXPECT_EQ(events_of<ZvkStationHeard>(net[2].events).size(), 6U);
}

}  // namespace
}  // namespace tandrel::hx48::test
