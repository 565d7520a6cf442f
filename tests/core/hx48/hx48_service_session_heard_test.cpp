/*
 * Checks how a session builds, limits and addresses its list of heard stations, and how the asking
 * side reports the list it receives. Entries come from frames the session received and from rows
 * supplied by a host callback. A request then turns them into one heard-list packet, which the
 * helper decodes from the fake channel. Session time is a hand-set Clock value, while host rows
 * carry system-clock times, so ages in the answers do not follow the times passed to the session.
 */
#include <gtest/gtest.h>

#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

using Wall = std::chrono::system_clock;

// Returns the entries of the heard list at the given position, counting only heard-list packets.
// It uses EXPECT rather than ASSERT because the fatal macros need a function that returns void.
// When no list is found it records a failure and returns an empty vector, so callers that go on to
// read entries check the size first.
std::vector<thx::Hx48HeardEntry> answer_entries(const testing::Hx48FakeFrameChannel& channel, std::size_t index = 0) {
  std::size_t seen = 0;
  for (const auto& submission : channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      EXPECT_EQ(thx::decode_hx48_packet(frame, packet), thx::Hx48DecodeResult::ok);
      if (packet.type != thx::Hx48PacketType::heard_list) continue;
      if (seen++ != index) continue;
      std::vector<thx::Hx48HeardEntry> entries;
      EXPECT_TRUE(thx::decode_hx48_heard_entries(packet.payload, entries));
      // Each list read through this helper is also checked against the room a packet has for this
      // source and destination.
      EXPECT_LE(packet.payload.size(),
                thx::hx48_payload_capacity(thx::Hx48PacketType::heard_list, packet.source, packet.destination));
      return entries;
    }
  }
  ADD_FAILURE() << "no heard list sent";
  return {};
}

std::vector<uint8_t> heard_request(std::string from, std::string to, std::uint8_t count) {
  return envelope(packet_of(thx::Hx48PacketType::heard_list_request, std::move(from), std::move(to),
                            thx::Hx48HeardRequestFields{count}));
}

// Row i was heard i minutes ago, so the newest comes first and a row's age equals its index. Names
// are padded with x to the wanted length, which lets a test make the entries as large as it needs.
std::vector<HostHeardStation> host_rows(std::size_t count, std::size_t name_length = 6) {
  std::vector<HostHeardStation> rows;
  const auto wall = Wall::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::string call = numbered("h", 100 + i);
    call.resize(name_length, 'x');
    rows.push_back(HostHeardStation{call, wall - std::chrono::minutes(i), std::nullopt});
  }
  return rows;
}

TEST(Hx48ServiceSessionHeard, RequestAndAnswerBetweenTwoStations) {
  Net net({"aa1aaa", "bb2bbb"});
  // bb2bbb has heard two stations directly, one with an SNR.
  const auto t = net.now;
  // This presence is handed over without any measurement, so its entry must later show 127, the
  // figure for an unknown SNR.
  net[1].session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::presence, "cc3ccc", "", thx::Hx48PresenceFields{0})), t);
  FrameEvent measured;
  measured.kind = FrameEvent::kFrame;
  const auto bytes = envelope(packet_of(thx::Hx48PacketType::presence, "dd4ddd", "", thx::Hx48PresenceFields{0}));
  std::copy(bytes.begin(), bytes.end(), measured.frame.bytes.begin());
  measured.frame.length = static_cast<std::uint16_t>(bytes.size());
  measured.metrics.snr_valid = true;
  measured.metrics.snr_db = 7.5;
  // A measured frame has to come in through the channel, because the event carries the metrics.
  // The tick takes it in before the request is sent.
  net[1].channel.inject_event(measured);
  net[1].session->tick(t);
  const ZvkSubmitResult asked = net[0].session->submit(ZvkHeardRequestCommand{"bb2bbb", 0});
  ASSERT_EQ(asked.status, 0U);
  net.run(4);
  const auto lists = events_of<ZvkHeardListReceived>(net[0].events);
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(lists[0].station, "bb2bbb");
  EXPECT_EQ(lists[0].action_id, asked.request_id);
  // The request itself makes aa1aaa a station that bb2bbb has heard, but the answer holds only
  // cc3ccc and dd4ddd.
  ASSERT_EQ(lists[0].entries.size(), 2U) << "the asking station is never in its own answer";
  std::map<std::string, ZvkHeardListEntry> by_call;
  for (const auto& entry : lists[0].entries) by_call[entry.callsign] = entry;
  EXPECT_EQ(by_call["cc3ccc"].snr_db, 127);
  // SNR is sent in whole decibels, so 7.5 becomes 8.
  EXPECT_EQ(by_call["dd4ddd"].snr_db, 8);
  EXPECT_EQ(by_call["dd4ddd"].age_minutes, 0U);
  // Uses contains because operator[] would add the missing key.
  EXPECT_FALSE(by_call.contains("aa1aaa"));
  // The answer ended the request: no time-out follows.
  net.run(2, 125s);
  EXPECT_TRUE(events_of<ZvkActionTimedOut>(net[0].events).empty());
}

TEST(Hx48ServiceSessionHeard, EntryCountsAgesSnrAndHostRows) {
  // A count of 0 asks for the default of 16, and anything above 32 is cut to 32: 5 gives 5 entries
  // and 200 gives 32.
  struct CountCase {
    std::uint8_t wanted;
    std::size_t entries;
  } counts[] = {{0, 16}, {5, 5}, {32, 32}, {200, 32}};
  for (const CountCase& c : counts) {
    Station b("bb2bbb");
    // Forty rows are more than the largest answer, and the oldest is 39 minutes old, inside the
    // 60-minute limit. The number of entries therefore depends on the count asked for.
    b.session->set_host_heard_stations([] { return host_rows(40); });
    b.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", c.wanted), Clock::time_point{} + 10s);
    EXPECT_EQ(answer_entries(b.channel).size(), c.entries) << int(c.wanted);
  }

  // One wall time is captured for all rows. The ages sit well away from the minute boundaries that
  // matter, so a slow run does not change the expected minutes.
  const auto wall = Wall::now();
  Station b("bb2bbb");
  b.session->set_host_heard_stations([wall] {
    return std::vector<HostHeardStation>{
        {"BB2BBB", wall, 3.0},                              // this station: never listed
        {"aa1aaa", wall, 3.0},                              // the asker: never listed
        {"not valid!", wall, 3.0},                          // skipped silently
        {"s1aaa", wall - 30s, 7.5},
        {"s2aaa", wall - 90s, -7.5},
        {"s3aaa", wall - 150s, -200.0},
        {"s4aaa", wall - 61min, 1.0},                       // beyond the 60-minute limit
        {"s5aaa", wall + 30s, std::numeric_limits<double>::quiet_NaN()},  // in the future
        {"s6aaa", wall - 20s, std::nullopt, true},          // above the measurable range
        {"s7aaa", wall - 25s, 145.0},                       // a raw figure past the range
    };
  });
  b.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 0), Clock::time_point{} + 10s);
  auto entries = answer_entries(b.channel);
  // Ten rows go in and four are dropped: this station, whose upper-case spelling still matches,
  // the asker, the invalid name and the one that is too old.
  ASSERT_EQ(entries.size(), 6U);
  std::map<std::string, thx::Hx48HeardEntry> by_call;
  for (const auto& entry : entries) by_call[entry.station] = entry;
  // Above the range: the least figure past it, which the asker shows as 40+.
  EXPECT_EQ(by_call["s6aaa"].snr_db, 41);
  EXPECT_EQ(by_call["s7aaa"].snr_db, 41);
  // Halves round away from zero: 7.5 gives 8 and -7.5 gives -8.
  EXPECT_EQ(by_call["s1aaa"].snr_db, 8);
  EXPECT_EQ(by_call["s1aaa"].minutes_ago, 0U);
  EXPECT_EQ(by_call["s2aaa"].snr_db, -8);
  // Ages are cut to whole minutes: 90 seconds is 1 and 30 seconds is 0. A time in the future also
  // counts as 0.
  EXPECT_EQ(by_call["s2aaa"].minutes_ago, 1U);
  // The lower end is clamped, so -200 becomes -120. A value that is not a number is sent as 127,
  // the same as no measurement.
  EXPECT_EQ(by_call["s3aaa"].snr_db, -120);
  EXPECT_EQ(by_call["s5aaa"].snr_db, 127);
  EXPECT_EQ(by_call["s5aaa"].minutes_ago, 0U);
  EXPECT_FALSE(by_call.contains("s4aaa"));
  // At 150 seconds s3aaa is the oldest row left, although the callback listed it in the middle.
  EXPECT_EQ(entries.back().station, "s3aaa") << "sorted by age";

  // Without an age limit the old station stays.
  auto options = station_options("bb2bbb");
  // A window of 0 means no age limit, so the row that was left out above is now listed with its
  // full 61 minutes.
  options.station_action_policy.heard_window_min = 0;
  Station unlimited("bb2bbb", options);
  unlimited.session->set_host_heard_stations(
      [wall] { return std::vector<HostHeardStation>{{"s4aaa", wall - 61min, 1.0}}; });
  unlimited.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 0), Clock::time_point{} + 10s);
  entries = answer_entries(unlimited.channel);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].minutes_ago, 61U);

  // Through a relay: SNR unknown and the relay flag set.
  Station r("bb2bbb");
  const auto t = Clock::time_point{} + 10s;
  // One relayed chat makes two stations known: rr1rrr, heard directly, and far1aa, heard through
  // it.
  r.session->test_receive_envelope(
      envelope(relay_of("rr1rrr", "bb2bbb",
                        packet_of(thx::Hx48PacketType::chat, "far1aa", "bb2bbb", thx::Hx48ChatLiveFields{1, 0, 1}, "hi"),
                        1, 2, "far1aa")),
      t);
  r.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 0), t);
  entries = answer_entries(r.channel);
  std::map<std::string, thx::Hx48HeardEntry> relayed;
  for (const auto& entry : entries) relayed[entry.station] = entry;
  ASSERT_TRUE(relayed.contains("far1aa"));
  EXPECT_TRUE(relayed["far1aa"].via_relay);
  EXPECT_EQ(relayed["far1aa"].snr_db, 127);
  EXPECT_FALSE(relayed["rr1rrr"].via_relay);
  // The session's own heard list for the hub.
  const auto own = r.session->heard_stations(Wall::now());
  // The hub's list has three entries because it includes the asker aa1aaa, which is left out of
  // the answer sent to aa1aaa.
  ASSERT_EQ(own.size(), 3U);
  for (const auto& entry : own) EXPECT_EQ(entry.snr_db, 127);
}

TEST(Hx48ServiceSessionHeard, LongListsAreShortenedFromTheEnd) {
  Station b("bb2bbb");
  // Sixteen names of 31 characters take 496 bytes on their own, which forces the answer to drop
  // entries although 16 were asked for.
  const auto rows = host_rows(16, 31);
  b.session->set_host_heard_stations([rows] { return rows; });
  b.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 16), Clock::time_point{} + 10s);
  const auto entries = answer_entries(b.channel);
  ASSERT_LT(entries.size(), 16U);
  ASSERT_FALSE(entries.empty());
  // The most recently heard stay.
  EXPECT_EQ(entries.front().minutes_ago, 0U);
  // Ages equal row indexes, so the last age being one less than the count shows that the kept
  // entries are the first rows, with none missing between them.
  EXPECT_EQ(entries.back().minutes_ago, entries.size() - 1);
}

TEST(Hx48ServiceSessionHeard, HoldsBoundsAndAddresses) {
  const auto t = Clock::time_point{} + 10s;
  Station b("bb2bbb");
  b.session->test_receive_envelope(heard_request("aa1aaa", "cc3ccc", 0), t);
  EXPECT_TRUE(b.channel.submissions().empty()) << "a request to another station";
  b.session->set_automatic_traffic_held(true);
  b.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 0), t);
  // A request that arrives while automatic traffic is held is dropped and counted. It is not kept
  // for later, since the submission counts below include only the requests made after the hold
  // ended.
  EXPECT_EQ(b.session->stats().work_dropped, 1U);
  EXPECT_TRUE(b.channel.submissions().empty());
  b.session->set_automatic_traffic_held(false);

  b.session->set_automatic_traffic_bounds(true);
  b.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 0), t);
  // With bounds on, a request 4 seconds after the last answered one is refused and one at 5
  // seconds is answered. The refusal does not restart the wait, or the request at 5 seconds would
  // be only one second into it.
  b.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 0), t + 4s);
  EXPECT_EQ(b.channel.submissions().size(), 1U);
  EXPECT_EQ(b.session->stats().heard_list_requests_refused, 1U);
  b.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 0), t + 5s);
  EXPECT_EQ(b.channel.submissions().size(), 2U);

  auto options = station_options("bb2bbb");
  // This is the first request this station gets, so the refusal comes from the policy and not from
  // the spacing between requests.
  options.station_action_policy.answer_heard_list = false;
  Station quiet("bb2bbb", options);
  quiet.session->set_automatic_traffic_bounds(true);
  quiet.session->test_receive_envelope(heard_request("aa1aaa", "bb2bbb", 0), t);
  EXPECT_TRUE(quiet.channel.submissions().empty());
  EXPECT_EQ(quiet.session->stats().heard_list_requests_refused, 1U);
}

TEST(Hx48ServiceSessionHeard, SubscribedGroupsAreLowerCased) {
  Station b("bb2bbb");
  // The names are stored in lower case and in the order given, which lets the chat addressed to
  // "#club" match "#CLUB".
  b.session->set_subscribed_groups({"#CLUB", "@Net"});
  EXPECT_EQ(b.session->subscribed_groups(), (std::vector<std::string>{"#club", "@net"}));
  const auto t = Clock::time_point{} + 10s;
  b.session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::chat, "aa1aaa", "#club", thx::Hx48ChatLiveFields{1, 0, 1}, "to all")), t);
  b.session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::chat, "aa1aaa", "#other", thx::Hx48ChatLiveFields{2, 0, 1}, "not us")),
      t);
  b.collect();
  const auto chats = events_of<ZvkChatReceived>(b.events);
  ASSERT_EQ(chats.size(), 1U);
  EXPECT_TRUE(chats[0].to_group);
  // The chat to "#other" raises no chat event and is counted as traffic for others.
  EXPECT_EQ(b.session->stats().frames_for_others, 1U);
}

}  // namespace
}  // namespace tandrel::hx48::test
