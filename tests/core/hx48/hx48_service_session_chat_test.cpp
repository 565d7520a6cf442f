/*
 * Checks the sending and receiving of chats without a real modem. Senders are judged first by the
 * status submit() returns and by the frames their fake channel took, then by events gathered after
 * later ticks, such as delivery updates. Receivers are fed fragments by a Net or by hand and
 * judged by the chats they report. A chat that finds no room on the channel is accepted with
 * status 0 and waits inside the session, so status 0 does not mean that frames were queued.
 */
#include <gtest/gtest.h>

#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

// Leaving verified unset passes no choice to the session, while true or false states one. The
// session may still overrule it, as it does for groups.
ZvkChatCommand chat_to(std::string destination, std::string text, std::optional<bool> verified = std::nullopt) {
  ZvkChatCommand command;
  command.destination = std::move(destination);
  command.text = std::move(text);
  command.verified = verified;
  return command;
}

// Pins the exact text limits between two six-character calls. A live frame carries 359 bytes, so 3
// x 359 = 1077 fits and 1078 is refused with status 4. Marked local-only, a frame carries 357,
// giving 1071. A verified chat may fill 32 fragments of 353 bytes, 11296 in all, and one byte more
// is refused.
TEST(Hx48ServiceSessionChat, RoomBetweenSixCharacterCallsigns) {
  struct Case {
    std::size_t length;
    bool verified;
    bool local_only;
    std::uint32_t status;
    std::size_t frames;
  } cases[] = {
      {0, false, false, 0, 1},       {359, false, false, 0, 1},    {360, false, false, 0, 2},
      {1077, false, false, 0, 3},    {1078, false, false, 4, 0},   {1071, false, true, 0, 3},
      {1072, false, true, 4, 0},     {353 * 32, true, false, 0, 8}, {353 * 32 + 1, true, false, 4, 0},
  };
  for (const Case& c : cases) {
    Station a("aa1aaa");
    // The longest verified chat has 32 fragments but its first submission carries 8 frames,
    // exactly the room given here. A different room could change that expected count.
    a.channel.queue_room = 8;
    ZvkChatCommand command = chat_to("BB2BBB", std::string(c.length, 'x'), c.verified);
    command.local_only = c.local_only;
    const ZvkSubmitResult result = a.session->submit(command);
    EXPECT_EQ(result.status, c.status) << c.length;
    if (c.status != 0) {
      EXPECT_TRUE(a.channel.submissions().empty());
      continue;
    }
    EXPECT_EQ(result.verified, c.verified);
    ASSERT_EQ(a.channel.submissions().size(), 1U) << c.length;
    const auto& frames = a.channel.submissions()[0].frames;
    EXPECT_EQ(frames.size(), c.frames) << c.length;
    for (const auto& frame : frames) {
      EXPECT_LE(frame.size(), thx::kHx48MaxPacketBytes);
      thx::Hx48Packet packet;
      ASSERT_EQ(thx::decode_hx48_packet(frame, packet), thx::Hx48DecodeResult::ok);
      // The destination was submitted in capitals; the packet carries it in lower case.
      EXPECT_EQ(packet.destination, "bb2bbb");
      EXPECT_EQ(packet.local_only, c.local_only);
    }
  }
}

TEST(Hx48ServiceSessionChat, RoutesGroupsAndBroadcasts) {
  Station a("aa1aaa");
  ZvkChatCommand routed = chat_to("bb2bbb", "hi");
  routed.route = "r1;r2";
  routed.broadcast = true;
  // A route and a broadcast exclude each other (status 2), as do a route and a group (status 3).
  // Neither attempt reaches the channel, so the two submissions counted below are the group chat
  // and the broadcast.
  EXPECT_EQ(a.session->submit(routed).status, 2U);
  ZvkChatCommand group_routed = chat_to("#club", "hi");
  group_routed.route = "r1";
  EXPECT_EQ(a.session->submit(group_routed).status, 3U);
  const ZvkSubmitResult group = a.session->submit(chat_to("#Club", "hi", true));
  EXPECT_EQ(group.status, 0U);
  EXPECT_TRUE(group.group);
  EXPECT_FALSE(group.verified) << "a group chat always goes live";
  EXPECT_EQ(a.session->verified_chat_count(), 0U);
  ZvkChatCommand all = chat_to("", "hello all", true);
  all.broadcast = true;
  EXPECT_EQ(a.session->submit(all).status, 0U);
  ASSERT_EQ(a.channel.submissions().size(), 2U);
  thx::Hx48Packet packet;
  ASSERT_EQ(thx::decode_hx48_packet(a.channel.submissions()[1].frames[0], packet), thx::Hx48DecodeResult::ok);
  EXPECT_TRUE(packet.destination.empty());
  EXPECT_EQ(packet.type, thx::Hx48PacketType::chat);
}

TEST(Hx48ServiceSessionChat, LiveChatReachesAddresseeAndSubscribedGroupOnly) {
  Net net({"aa1aaa", "bb2bbb", "cc3ccc"});
  // 800 bytes split as 359 + 359 + 82, hence the three frames that the bystander counts as meant
  // for others and the sender logs as its own.
  const ZvkSubmitResult r = net[0].session->submit(chat_to("bb2bbb", std::string(800, 'q')));
  ASSERT_EQ(r.status, 0U);
  net.run(3);
  const auto got_b = events_of<ZvkChatReceived>(net[1].events);
  ASSERT_EQ(got_b.size(), 1U);
  EXPECT_EQ(got_b[0].text, std::string(800, 'q'));
  EXPECT_EQ(got_b[0].from, "aa1aaa");
  // The receiver knows a chat by the low 32 bits of the sender's request id, since that is the
  // part carried on the air.
  EXPECT_EQ(got_b[0].message_id, r.request_id & 0xFFFFFFFFU);
  EXPECT_FALSE(got_b[0].verified);
  EXPECT_TRUE(events_of<ZvkChatReceived>(net[2].events).empty());
  EXPECT_EQ(net[2].session->stats().frames_for_others, 3U);
  const auto sent = events_of<ZvkChatTransmitted>(net[0].events);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].on_air);
  const auto frames = events_of<ZvkChannelFrame>(net[0].events);
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_EQ(frames[0].summary, "chat 1/3");
  EXPECT_TRUE(frames[2].on_air_ns.has_value());
  EXPECT_NE(frames[0].on_air_ns, frames[2].on_air_ns);
}

// Feeds fragments of one chat, id 77, by hand. Pieces may come in any order, the first copy of a
// piece is kept, and a piece whose count or destination disagrees with the chat under way is
// ignored without spoiling it.
TEST(Hx48ServiceSessionChat, LiveFragmentsOutOfOrderTwiceAndMismatched) {
  Station b("bb2bbb");
  const auto t = Clock::time_point{} + 100s;
  auto fragment = [](std::uint8_t i, std::uint8_t count, std::string dest, std::string text) {
    return envelope(packet_of(thx::Hx48PacketType::chat, "aa1aaa", std::move(dest),
                              thx::Hx48ChatLiveFields{77, i, count}, std::move(text)));
  };
  b.session->test_receive_envelope(fragment(2, 3, "bb2bbb", "ghi"), t);
  b.session->test_receive_envelope(fragment(0, 3, "bb2bbb", "abc"), t);
  b.session->test_receive_envelope(fragment(0, 3, "bb2bbb", "XXX"), t);      // second copy: first wins
  b.session->test_receive_envelope(fragment(1, 4, "bb2bbb", "nope"), t);     // other count: ignored
  b.session->test_receive_envelope(fragment(1, 3, "", "nope"), t);           // other destination: ignored
  b.collect();
  EXPECT_TRUE(events_of<ZvkChatReceived>(b.events).empty());
  b.session->test_receive_envelope(fragment(1, 3, "bb2bbb", "def"), t);
  // These late copies again contain pieces 0, 1 and 2, enough to build the chat a second time. It
  // is not reported twice, and the counter rises by 1 for the four frames, so it does not count
  // single frames.
  b.session->test_receive_envelope(fragment(1, 3, "bb2bbb", "def"), t);
  b.session->test_receive_envelope(fragment(0, 3, "bb2bbb", "abc"), t);
  b.session->test_receive_envelope(fragment(1, 3, "bb2bbb", "def"), t);
  b.session->test_receive_envelope(fragment(2, 3, "bb2bbb", "ghi"), t);
  b.collect();
  const auto got = events_of<ZvkChatReceived>(b.events);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].text, "abcdefghi");
  EXPECT_EQ(b.session->stats().duplicates_suppressed, 1U);

  // An incomplete chat vanishes after the reassembly timeout, without an event.
  b.session->test_receive_envelope(fragment(0, 2, "bb2bbb", "half"), t);
  EXPECT_EQ(b.session->memory_sizes().reassemblies, 1U);
  // The limit is inclusive: the partial chat is kept at 59 s and removed by the tick at exactly 60
  // s. Expiry happens in tick(), not when other frames arrive.
  b.session->tick(t + 59s);
  EXPECT_EQ(b.session->stats().reassemblies_expired, 0U);
  b.session->tick(t + 60s);
  EXPECT_EQ(b.session->stats().reassemblies_expired, 1U);
  EXPECT_EQ(b.session->memory_sizes().reassemblies, 0U);
}

TEST(Hx48ServiceSessionChat, PendingChatWaitsForRoomAndCanBeCancelled) {
  Station a("aa1aaa");
  a.channel.queue_room = 2;
  // The session is given the test's time first, so the first-contact probe
  // the chat schedules falls due after the test's last turn on any machine.
  const auto t = Clock::time_point{} + 10s;
  a.session->tick(t);
  // 1000 bytes need three frames, one more than the room of 2. The chat waits whole; no part of it
  // is sent ahead.
  const std::string three(1000, 'z');
  const ZvkSubmitResult pending = a.session->submit(chat_to("bb2bbb", three));
  EXPECT_EQ(pending.status, 0U);
  EXPECT_EQ(a.session->pending_chat_count(), 1U);
  a.session->tick(t);
  EXPECT_EQ(a.session->pending_chat_count(), 1U) << "still no room";
  a.channel.queue_room = 8;
  a.session->tick(t + 1s);
  EXPECT_EQ(a.session->pending_chat_count(), 0U);
  ASSERT_EQ(a.channel.submissions().size(), 1U);
  EXPECT_EQ(a.channel.submissions()[0].frames.size(), 3U);

  // Room for every fragment but still refused: busy, not queued.
  a.channel.refuse_all = true;
  EXPECT_EQ(a.session->submit(chat_to("bb2bbb", "x")).status, 1U);
  EXPECT_EQ(a.session->stats().transmit_failures, 1U);
  a.channel.refuse_all = false;

  a.channel.queue_room = 3;  // three already queued: no room now
  const ZvkSubmitResult second = a.session->submit(chat_to("bb2bbb", three));
  ASSERT_EQ(second.status, 0U);
  EXPECT_TRUE(a.session->cancel_chat(second.request_id));
  // The first cancel removes the chat, so a second one with the same id finds nothing and reports
  // false.
  EXPECT_FALSE(a.session->cancel_chat(second.request_id));
  EXPECT_EQ(a.session->pending_chat_count(), 0U);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(a.session->submit(chat_to("bb2bbb", "y")).status, 0U);
  EXPECT_EQ(a.session->submit(chat_to("bb2bbb", "y")).status, 1U) << "64 pending is the limit";
  a.session->discard_pending_chat("transmitter stopped before air.");
  a.collect();
  const auto updates = events_of<ZvkChatDeliveryUpdate>(a.events);
  // One update for the cancelled chat (outcome 3), then 64 for the discarded ones (outcome 2). The
  // chat that reached the channel, the busy one and the 65th rejected one add none.
  ASSERT_EQ(updates.size(), 65U);
  EXPECT_EQ(updates[0].outcome, 3);
  EXPECT_EQ(updates[1].outcome, 2);
  EXPECT_EQ(updates[1].detail, "transmitter stopped before air.");
}

// The chat is cancelled before the channel sends anything. The next tick must settle it as a
// single cancelled update, with no transmitted event beside it.
TEST(Hx48ServiceSessionChat, CancelledLiveChatReportsCancelledNotTransmitted) {
  Station a("aa1aaa");
  const ZvkSubmitResult r = a.session->submit(chat_to("bb2bbb", "hello"));
  ASSERT_EQ(r.status, 0U);
  EXPECT_TRUE(a.session->cancel_chat(r.request_id));
  a.session->tick(Clock::time_point{} + 5s);
  a.collect();
  const auto updates = events_of<ZvkChatDeliveryUpdate>(a.events);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].outcome, 3);
  EXPECT_TRUE(events_of<ZvkChatTransmitted>(a.events).empty());
  EXPECT_TRUE(events_of<ZvkChannelFrame>(a.events).empty()) << "a frame that never went out is not logged";
}

TEST(Hx48ServiceSessionChat, LocalOnlyChoices) {
  Station a("aa1aaa");
  // Destinations are matched in lower case but the table's keys are taken as given: BB2BBB finds
  // the key bb2bbb, while the key CC3CCC is not found for cc3ccc. Callers must supply lower-case
  // keys.
  a.session->set_local_only_by_peer({{"bb2bbb", true}, {"CC3CCC", true}});
  for (const auto& [dest, marked] : std::vector<std::pair<std::string, bool>>{
           {"BB2BBB", true}, {"cc3ccc", false}, {"dd4ddd", false}}) {
    ASSERT_EQ(a.session->submit(chat_to(dest, "x")).status, 0U);
    thx::Hx48Packet packet;
    ASSERT_EQ(thx::decode_hx48_packet(a.channel.submissions().back().frames[0], packet), thx::Hx48DecodeResult::ok);
    EXPECT_EQ(packet.local_only, marked) << dest;
  }
  // The default decides for stations without an entry: dd4ddd went out unmarked above and is
  // marked now, though its command is the same.
  a.session->set_local_only_by_default(true);
  ASSERT_EQ(a.session->submit(chat_to("dd4ddd", "x")).status, 0U);
  thx::Hx48Packet packet;
  ASSERT_EQ(thx::decode_hx48_packet(a.channel.submissions().back().frames[0], packet), thx::Hx48DecodeResult::ok);
  EXPECT_TRUE(packet.local_only);
}

}  // namespace
}  // namespace tandrel::hx48::test
