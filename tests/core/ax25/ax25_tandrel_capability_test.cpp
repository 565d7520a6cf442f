// Capability questions and answers between endpoints, and the work held
// until a station's answer is in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/ax25/ax25_tandrel.h"
#include "core/services/capability_record.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs Tandrel endpoints on a simulated air, moves bench time forward and judges them by the
// frames their links sent, the peer capabilities they stored, their delivery events and their
// counters. A verified chat to an unknown station is held while a capability question goes out;
// the answer starts it, and silence or a transmitter that stays off fails it. Tests inject frames
// with hear and then call run, because the reaction is looked at after time has passed. This
// helper turns raw sent frames into counts per packet type, skipping frames that do not decode.
// Pacing of answers and the refusal of unrequested news are tested with automatic traffic bounds
// switched on.
std::size_t count_type(const Ax25AirLink& link, Tdn2PacketType type) {
  std::size_t n = 0;
  for (const auto& f : link.sent) {
    link::ax25::Ax25UiFrameView v;
    Tdn2PacketView p;
    // The order matters: v.info is meaningful only once the UI frame has decoded, and p.type only
    // once the packet has.
    if (link::ax25::decode_ui_frame(f, v) && decode_tdn2_packet(v.info, p) && p.type == type) ++n;
  }
  return n;
}

TEST(Ax25TandrelCapability, HeldVerifiedChatStartsWhenThePeerAnswers) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  OutboundMessage first = chat_message("Q9BBB", "first", Ax25DeliveryMode::verified);
  OutboundMessage second = chat_message("Q9BBB", "second", Ax25DeliveryMode::verified);
  ASSERT_EQ(a.endpoint->submit_outbound(first), TransportTransmitResult::accepted);
  ASSERT_EQ(a.endpoint->submit_outbound(second), TransportTransmitResult::accepted);
  // Held chats already count as queued and as active operations, before the peer has answered
  // anything.
  EXPECT_EQ(a.endpoint->extended_runtime_stats().chats_queued, 2u);
  EXPECT_EQ(a.endpoint->active_operations().size(), 2u);
  bench.run(seconds(12));
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability_request), 1u) << "the second chat waits on the first question";
  EXPECT_EQ(count_type(*b.link, Tdn2PacketType::capability), 1u);
  ASSERT_EQ(b.inbound.size(), 2u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "first");
  EXPECT_EQ(text_of(b.inbound[1].payload), "second");
  const auto caps = a.endpoint->peer_capabilities("q9bbb");
  ASSERT_TRUE(caps.has_value());
  // Neither bit 8, which advertises relaying, nor bit 18, which says files are shared with the
  // asker, is in this mask: 0x0003DEFF lacks 0x100 and stops below 0x40000.
  EXPECT_EQ(caps->capabilities.features, 0x0003DEFFu);
  EXPECT_EQ(caps->capabilities.payload_limit, 185);
  EXPECT_EQ(a.monitor_count("TDN2 capabilities from q9bbb"), 1u);
  EXPECT_EQ(b.monitor_count("TDN2 capability request from q9aaa"), 1u);
  std::size_t delivered = 0;
  // Counted by state, since the list may hold other delivery events for the same chats.
  for (const auto& d : a.deliveries) delivered += d.state == Ax25DeliveryState::delivered ? 1 : 0;
  EXPECT_EQ(delivered, 2u);
}

TEST(Ax25TandrelCapability, LateAnswerToTheSecondAskStillStartsTheWork) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  // The first answer is lost; the question is asked again 9 s later.
  bench.air.set_loss([](const std::string& from, const std::string&, std::size_t n) { return from == "Q9BBB" && n == 0; });
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "patience", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  // Eight seconds is short of the 9 s repeat, so one question is expected so far. The next eight
  // take the clock to 16 s, past the second question and its answer.
  bench.run(seconds(8));
  EXPECT_TRUE(b.inbound.empty());
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability_request), 1u);
  bench.run(seconds(8));
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability_request), 2u);
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "patience");
}

TEST(Ax25TandrelCapability, UnansweredQuestionFailsTheHeldWork) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "nobody home", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  // With 9 s between questions they fall near 0, 9 and 18 s, and the wait after the last one ends
  // near 27 s. The checks at 26 s and 30 s sit on either side of that moment, so a change to the
  // spacing or to the number of repeats shows up here.
  bench.run(seconds(26));
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability_request), 3u);  // asked, then twice again
  EXPECT_FALSE(a.has_delivery(Ax25DeliveryState::failed));
  bench.run(seconds(4));
  ASSERT_TRUE(a.has_delivery(Ax25DeliveryState::failed));
  const Ax25DeliveryEvent& last = a.deliveries.back();
  EXPECT_EQ(last.reason, Ax25FailureReason::capabilities_unconfirmed);
  EXPECT_EQ(last.text, "peer capability discovery timed out");
  // Counts the repeats without the first question: three were sent, so two.
  EXPECT_EQ(last.retries, 2);
  EXPECT_EQ(a.monitor_count("TDN2 capability discovery failed for q9bbb"), 1u);
  EXPECT_EQ(a.endpoint->extended_runtime_stats().held_work_failed, 1u);
  EXPECT_TRUE(a.endpoint->active_operations().empty());
}

TEST(Ax25TandrelCapability, TransmitterOffFailsQuestionsAfterItsGrace) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "later", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  // Switched off after the chat was accepted and before any time has run. The chat then has to
  // outlive the roughly 27 s after which an unanswered question fails, and goes between 119 s and
  // 121 s with a reason of its own, so the sender can tell a silent peer from a silent
  // transmitter.
  a.endpoint->set_transmit_permitted(false);
  bench.run(seconds(119));
  EXPECT_FALSE(a.has_delivery(Ax25DeliveryState::failed));
  bench.run(seconds(2));
  ASSERT_TRUE(a.has_delivery(Ax25DeliveryState::failed));
  EXPECT_EQ(a.deliveries.back().reason, Ax25FailureReason::transmitter_off);
  EXPECT_EQ(a.monitor_count("TDN2 capability discovery failed for q9bbb (the transmitter is off)"), 1u);
}

TEST(Ax25TandrelCapability, HeldWorkBoundsAndCancelling) {
  Ax25Air air;
  Ax25EndpointConfig config = station_config("Q9AAA", 1);
  // Raised well above 64 so that the refusal of the 65th chat comes from the bound on held work
  // and not from this limit.
  config.max_chats_in_progress = 200;
  Ax25TandrelEndpoint a(air.add("a"), config);
  for (int i = 0; i < 64; ++i) {
    OutboundMessage m = chat_message("Q9BBB", "x", Ax25DeliveryMode::verified);
    // Distinct ids, 100 to 163, so that the cancel below picks out exactly one held chat.
    std::get<Ax25OutboundMetadata>(m.metadata).message_id = 100 + static_cast<std::uint64_t>(i);
    ASSERT_EQ(a.submit_outbound(m), TransportTransmitResult::accepted) << i;
  }
  EXPECT_EQ(a.submit_outbound(chat_message("Q9BBB", "x", Ax25DeliveryMode::verified)),
            TransportTransmitResult::too_many_of_kind);
  EXPECT_TRUE(a.cancel_request(100));
  Ax25DeliveryEvent d;
  // The first event polled has to be the cancellation, so accepting 64 chats must not have queued
  // any event before it.
  ASSERT_TRUE(a.poll_delivery_event(d));
  EXPECT_EQ(d.state, Ax25DeliveryState::cancelled);
  EXPECT_EQ(d.text, "cancelled before capability negotiation completed");
  EXPECT_EQ(d.request_id, 100u);
  EXPECT_EQ(a.extended_runtime_stats().chats_queued, 63u);
}

std::vector<std::uint8_t> capability_question(std::string_view from, std::string_view to) {
  // The closing true makes this a question; calls that leave it out send a plain advertisement.
  // The values before it are spelled out because the flag is the last argument.
  return capability_frame(from, to, 0x7, 185, 16, 16, 4, 10485760, true);
}

// An unknown station gives all bits set, which no expected mask equals, so a missing record cannot
// pass for a peer that advertises no features.
std::uint32_t stored_features(const Station& s, std::string_view station) {
  const auto caps = s.endpoint->peer_capabilities(station);
  return caps ? caps->capabilities.features : 0xFFFFFFFFu;
}

// The bit in the advertised features, 0x40000. The capability record has a separate bit for the
// same fact, kCapabilitySharesFiles.
constexpr std::uint32_t kSharesFiles = 1u << 18;

TEST(Ax25TandrelCapability, AnswersUnderBoundsArePaced) {
  TandrelBench bench;
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  // The 3 s spacing clears the 2 s minimum between questions, so the fourth, asked at 9 s, is
  // refused by the limit of three a minute.
  b.endpoint->set_automatic_traffic_bounds(true);
  // Questions from one station 3 s apart: three answered, the fourth in the
  // same minute is not.
  for (int i = 1; i <= 4; ++i) {
    b.link->hear(capability_question("Q9AAA", "Q9BBB"));
    bench.run(seconds(3));
  }
  EXPECT_EQ(count_type(*b.link, Tdn2PacketType::capability), 3u);
  EXPECT_EQ(b.endpoint->extended_runtime_stats().capability_questions_unanswered, 1u);
}

TEST(Ax25TandrelCapability, ASecondQuestionNeedsTwoSeconds) {
  struct Case {
    milliseconds gap;
    std::size_t answers;
  };
  // The minimum is inclusive: exactly 2000 ms earns a second answer and 1980 ms does not. Each
  // case has its own bench, so no earlier question counts towards its pacing.
  const Case cases[] = {{milliseconds(1980), 1}, {milliseconds(2000), 2}, {milliseconds(2500), 2}};
  for (const Case& c : cases) {
    TandrelBench bench;
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
    b.endpoint->set_automatic_traffic_bounds(true);
    b.link->hear(capability_question("Q9AAA", "Q9BBB"));
    bench.run(c.gap);
    b.link->hear(capability_question("Q9AAA", "Q9BBB"));
    bench.run(seconds(3));
    EXPECT_EQ(count_type(*b.link, Tdn2PacketType::capability), c.answers) << c.gap.count();
    EXPECT_EQ(b.endpoint->extended_runtime_stats().capability_questions_unanswered, 2 - c.answers) << c.gap.count();
  }
}

TEST(Ax25TandrelCapability, PacingRemembersAtMost256Stations) {
  TandrelBench bench;
  Ax25EndpointConfig config = station_config("Q9BBB", 2);
  // Room for all 256 answers at once; otherwise a full queue could be what leaves a question
  // unanswered.
  config.scheduler.max_queued_frames = 1024;
  Station& b = bench.add("Q9BBB", config);
  b.endpoint->set_automatic_traffic_bounds(true);
  const auto call = [](int i) { return std::string("S").append(std::to_string(1000 + i)); };
  // S1000 to S1255 fill the 256 places and S1256 finds none. No time passes between the questions,
  // so no place can come free in between.
  for (int i = 0; i < 257; ++i) b.link->hear(capability_question(call(i), "Q9BBB"));
  bench.run(milliseconds(20));
  EXPECT_EQ(b.endpoint->extended_runtime_stats().capability_questions_unanswered, 1u) << "the 257th station";
  // A station already in the table is still answered once its 2 s are over.
  bench.run(seconds(3));
  b.link->hear(capability_question(call(5), "Q9BBB"));
  bench.run(milliseconds(20));
  EXPECT_EQ(b.endpoint->extended_runtime_stats().capability_questions_unanswered, 1u);
}

TEST(Ax25TandrelCapability, ABroadcastCannotSayFilesAreSharedWithUs) {
  TandrelBench bench;
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  // The steps build on one record, so their order matters. In the third, the low bits come from
  // the broadcast and bit 18 from what was stored, giving 0x40003. In the fifth, a directed
  // advertisement without the bit clears it, and the broadcast after that cannot bring it back.
  struct Step {
    const char* to;
    std::uint32_t sent;
    std::uint32_t stored;
  };
  const Step steps[] = {
      {"allcall", 0x7 | kSharesFiles, 0x7},              // unknown station: cleared
      {"Q9BBB", 0x7 | kSharesFiles, 0x7 | kSharesFiles},  // said to us: kept
      {"allcall", 0x3, 0x3 | kSharesFiles},              // the stored bit stays
      {"allcall", 0x3 | kSharesFiles, 0x3 | kSharesFiles},
      {"Q9BBB", 0x3, 0x3},
      {"allcall", 0x3 | kSharesFiles, 0x3},
  };
  for (const Step& s : steps) {
    b.link->hear(capability_frame("Q9AAA", s.to, s.sent));
    bench.run(milliseconds(40));
    EXPECT_EQ(stored_features(b, "q9aaa"), s.stored) << s.to << " " << s.sent;
  }
}

// A host keys its copy of the peers' advertisements on the revision: it
// moves with every advertisement taken, and stands through passes, other
// frames and another endpoint's changes, with the answers unchanged.
TEST(Ax25TandrelCapability, ThePeerRevisionMovesWithEveryAdvertisementTaken) {
  TandrelBench bench;
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  Station& c = bench.add("Q9CCC", station_config("Q9CCC", 3));
  std::uint64_t seen = b.endpoint->peer_revision();
  EXPECT_NE(seen, c.endpoint->peer_revision());
  // Compares with the revision seen at the previous call and then remembers the current one, so a
  // second call with nothing in between returns false.
  const auto moved = [&] {
    const bool move = b.endpoint->peer_revision() != seen;
    seen = b.endpoint->peer_revision();
    return move;
  };
  bench.run(seconds(2));
  EXPECT_FALSE(moved());
  b.link->hear(capability_frame("Q9AAA", "Q9BBB", 0x7));
  bench.run(milliseconds(40));
  EXPECT_TRUE(moved());
  EXPECT_EQ(stored_features(b, "q9aaa"), 0x7u);
  b.link->hear(ui_frame_bytes("Q9AAA", "APZTV1", span_of("no advertisement")));
  // Heard by the other endpoint alone. It says 0x3 about the same station, yet b must keep both
  // its revision and its stored 0x7.
  c.link->hear(capability_frame("Q9AAA", "Q9CCC", 0x3));
  bench.run(seconds(2));
  EXPECT_FALSE(moved());
  EXPECT_EQ(stored_features(b, "q9aaa"), 0x7u);
  b.link->hear(capability_frame("Q9AAA", "Q9BBB", 0x3));
  bench.run(milliseconds(40));
  EXPECT_TRUE(moved());
  EXPECT_EQ(stored_features(b, "q9aaa"), 0x3u);
}

TEST(Ax25TandrelCapability, ADirectQuestionWaitsBehindARoutedOne) {
  TandrelBench bench;
  // Cuts the two end stations off from each other in both directions, which leaves the relay as
  // the one way through.
  bench.air.set_hearing([](const std::string& from, const std::string& to) {
    return !((from == "Q9AAA" && to == "Q9BBB") || (from == "Q9BBB" && to == "Q9AAA"));
  });
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Ax25EndpointConfig relay = station_config("Q9RRR", 3);
  relay.application_relay = true;
  bench.add("Q9RRR", relay);
  bench.add("Q9BBB", station_config("Q9BBB", 2));
  // The relay's own capabilities are learned first, so that the routed request below starts with a
  // known relay.
  ASSERT_TRUE(a.endpoint->request_capabilities("Q9RRR"));
  bench.run(seconds(3));
  ASSERT_TRUE(a.endpoint->peer_capabilities("q9rrr").has_value());
  Ax25StationActionRequest request;
  request.destination = "Q9BBB";
  request.action = Tdn2StationAction::heard_list;
  request.relay = "Q9RRR";
  ASSERT_EQ(a.endpoint->submit_station_action(request), TransportTransmitResult::accepted);
  // Starts as the opposite of the expected value, as again does further down, so the check also
  // proves that the call wrote it. The call still returns true, because the routed question is
  // already under way and will bring the answer.
  bool direct = true;
  EXPECT_TRUE(a.endpoint->request_capabilities("Q9BBB", &direct));
  EXPECT_FALSE(direct);
  bench.run(seconds(4));
  std::size_t to_b = 0;
  for (const auto& f : a.link->sent) {
    link::ax25::Ax25UiFrameView v;
    ASSERT_TRUE(link::ax25::decode_ui_frame(f, v));
    to_b += address_text(v.destination) == "Q9BBB" ? 1 : 0;

  }
  EXPECT_EQ(to_b, 0u) << "the question went only through the relay";
  bool again = false;
  EXPECT_TRUE(a.endpoint->request_capabilities("Q9RRR", &again));
  EXPECT_TRUE(again);
}

TEST(Ax25TandrelCapability, ARefusedQuestionTakesItsRecordBack) {
  TandrelBench bench;
  Ax25EndpointConfig config = station_config("Q9AAA", 1);
  config.scheduler.max_queued_frames = 1;
  Station& a = bench.add("Q9AAA", config);
  CapabilityRecord record;
  record.counter = 3;
  a.endpoint->set_capability_record(record);
  bench.run(seconds(2));
  // Taken after two seconds of running, so anything sent before the question is already counted
  // and the later comparison sees the question's effect alone.
  const std::size_t before = a.link->sent.size();
  // The record goes first and fills the queue; the question is refused.
  EXPECT_FALSE(a.endpoint->request_capabilities("Q9BBB"));
  bench.run(seconds(2));
  EXPECT_EQ(a.link->sent.size(), before) << "the record packet was taken back";
}

TEST(Ax25TandrelCapability, NewsThatIsNotAdoptedAsksAgainOncePerMinute) {
  TandrelBench bench;
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  b.endpoint->set_automatic_traffic_bounds(true);
  // Makes the first advertisement an expected one, so 0x7 is stored. This question is also in the
  // totals below, which is why the first step expects 2.
  ASSERT_TRUE(b.endpoint->request_capabilities("Q9AAA"));
  bench.run(seconds(1));
  b.link->hear(capability_frame("Q9AAA", "Q9BBB", 0x7));
  bench.run(milliseconds(40));
  ASSERT_EQ(stored_features(b, "q9aaa"), 0x7u);
  struct Step {
    std::uint32_t sent;
    std::uint32_t stored;
    std::size_t questions;
    std::uint64_t not_adopted;
    std::uint64_t repeated;
  };
  // The counters are running totals. The same 0x3 is kept out in the first step and stored in the
  // second, because the question sent in between turned it into an answer. The steps take about 3
  // s together, well inside the minute that blocks another question.
  const Step steps[] = {
      {0x3, 0x7, 2, 1, 1},  // unsolicited news: kept out, asked again
      {0x3, 0x3, 2, 1, 1},  // the answer to that question is adopted
      {0x7, 0x3, 2, 2, 1},  // news again within the minute: not asked
  };
  for (const Step& s : steps) {
    b.link->hear(capability_frame("Q9AAA", "Q9BBB", s.sent));
    bench.run(seconds(1));
    const auto stats = b.endpoint->extended_runtime_stats();
    EXPECT_EQ(stored_features(b, "q9aaa"), s.stored) << s.sent;
    EXPECT_EQ(count_type(*b.link, Tdn2PacketType::capability_request), s.questions) << s.sent;
    EXPECT_EQ(stats.capabilities_not_adopted, s.not_adopted) << s.sent;
    EXPECT_EQ(stats.capability_questions_repeated, s.repeated) << s.sent;
  }
}

TEST(Ax25TandrelCapability, AFullPeerTableMakesRoomByItsRules) {
  TandrelBench bench;
  Ax25EndpointConfig config = station_config("Q9BBB", 2);
  config.scheduler.max_queued_frames = 2048;
  Station& b = bench.add("Q9BBB", config);
  const auto call = [](int i) { return std::string("S").append(std::to_string(1000 + i)); };
  // Asks 1025 stations, S1000 to S2024, so that their advertisements count as solicited. The queue
  // limit above is raised to take them all. S1000 and then S1001 to S2022 answer below, 1 + 1022 =
  // 1023 records, and the unsolicited U1 makes 1024, a full table. The questions to S2023 and
  // S2024 stay open for the steps.
  for (int i = 0; i <= 1024; ++i) ASSERT_TRUE(b.endpoint->request_capabilities(call(i))) << i;
  // S1000 answers first and so expires first; S2024 answers last.
  b.link->hear(capability_frame(call(0), "Q9BBB", 0x7));
  bench.run(milliseconds(20));
  for (int i = 1; i < 1023; ++i) b.link->hear(capability_frame(call(i), "Q9BBB", 0x7));
  b.link->hear(capability_frame("U1", "Q9BBB", 0x7));
  bench.run(milliseconds(20));
  const auto known = [&](const std::string& s) { return b.endpoint->peer_capabilities(s).has_value(); };
  ASSERT_TRUE(known("u1"));
  struct Step {
    std::string from;
    std::vector<std::string> present;
    std::vector<std::string> gone;
  };
  // Each step needs what the one before left behind. U2 has to take U1's place for S2023 to find
  // an unsolicited record to push out, and only then are all 1024 records solicited, as the last
  // two steps require.
  const std::vector<Step> steps = {
      // Table full: an unsolicited newcomer takes the unsolicited record's place,
      {"U2", {"u2", "s1000"}, {"u1"}},
      // as does a solicited one, while an unsolicited record is left;
      {call(1023), {"s2023", "s1000"}, {"u2"}},
      // every record solicited: an unsolicited newcomer is not stored,
      {"U3", {"s1000"}, {"u3"}},
      // and a solicited one replaces the record expiring soonest.
      {call(1024), {"s2024", "s1001"}, {"s1000"}},
  };
  for (const Step& s : steps) {
    b.link->hear(capability_frame(s.from, "Q9BBB", 0x7));
    bench.run(milliseconds(20));
    for (const auto& p : s.present) EXPECT_TRUE(known(p)) << s.from << " " << p;
    for (const auto& g : s.gone) EXPECT_FALSE(known(g)) << s.from << " " << g;
  }
}

TEST(Ax25TandrelCapability, BlockingARelayOwesAnAnnouncement) {
  TandrelBench bench;
  Ax25EndpointConfig relay = station_config("Q9AAA", 1);
  relay.application_relay = true;
  Station& a = bench.add("Q9AAA", relay);
  a.endpoint->set_automatic_transmissions_blocked(true);
  bench.run(seconds(1));
  EXPECT_EQ(a.link->sent.size(), 0u);
  // The hold goes on before the block is lifted, so the announcement is already held back when it
  // falls due. Clearing the block first would leave a gap between the two.
  a.endpoint->set_automatic_traffic_held(true);
  a.endpoint->set_automatic_transmissions_blocked(false);
  bench.run(seconds(1));
  EXPECT_EQ(a.link->sent.size(), 0u) << "held traffic waits";
  a.endpoint->set_automatic_traffic_held(false);
  bench.run(seconds(2));
  ASSERT_EQ(count_type(*a.link, Tdn2PacketType::capability), 1u);
  link::ax25::Ax25UiFrameView v;
  Tdn2PacketView p;
  ASSERT_TRUE(link::ax25::decode_ui_frame(a.link->sent[0], v));
  ASSERT_TRUE(decode_tdn2_packet(v.info, p));
  EXPECT_EQ(p.group, "allcall");
  Tdn2Capabilities caps;
  ASSERT_TRUE(decode_tdn2_capabilities(p.payload, caps));
  // Bit 8 is the relaying feature, so peers that hear this broadcast learn that the relay is back.
  EXPECT_NE(caps.features & (1u << 8), 0u) << "relaying advertised again";
  // Nothing owed: releasing the hold again sends nothing.
  a.endpoint->set_automatic_traffic_held(true);
  a.endpoint->set_automatic_traffic_held(false);
  bench.run(seconds(2));
  EXPECT_EQ(count_type(*a.link, Tdn2PacketType::capability), 1u);
}


// Whether this station shares files goes per asker: the answer's service
// flag 18 and the record's shares-files bit follow what the predicate says
// of the asking station, whatever the stored record holds.
TEST(Ax25TandrelCapability, AnAnswerSaysFilesAreSharedOnlyWithWhomThePredicateAllows) {
  // none means that no predicate is installed, which differs from one that refuses: without a
  // predicate the record's bit goes out as stored, while a refusal clears it.
  enum class Predicate { none, allows, refuses };
  struct Case {
    const char* name;
    Predicate predicate;
    // The stored values oppose the predicate's outcome. The allowed row stores 0x0001 and must
    // still send the shares-files bit; the refused row stores 0x0009 and must send it cleared. Bit
    // 0x0001 has to come through unchanged in each row.
    std::uint16_t stored;  // the own record's capability bits
    bool flag;
    bool recordBit;
  };
  const Case cases[] = {
      {"allowed", Predicate::allows, 0x0001, true, true},
      {"refused", Predicate::refuses, 0x0009, false, false},
      {"no predicate", Predicate::none, 0x0009, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TandrelBench bench;
    Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
    CapabilityRecord record;
    record.capabilities = c.stored;
    record.counter = 4;
    b.endpoint->set_capability_record(record);
    std::vector<std::string> asked;
    if (c.predicate != Predicate::none) {
      const bool allows = c.predicate == Predicate::allows;
      b.endpoint->set_shared_files_available([&asked, allows](const std::string& station) {
        asked.push_back(station);
        return allows;
      });
    }
    ASSERT_TRUE(a.endpoint->request_capabilities("Q9BBB"));
    bench.run(seconds(8));
    const auto caps = a.endpoint->peer_capabilities("q9bbb");
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ((caps->capabilities.features & kSharesFiles) != 0, c.flag);
    ASSERT_TRUE(caps->record.has_value());
    EXPECT_EQ((caps->record->capabilities & kCapabilitySharesFiles) != 0, c.recordBit);
    EXPECT_EQ(caps->record->capabilities & 0x0001, c.stored & 0x0001) << "the other bits stay as stored";
    if (c.predicate != Predicate::none) {
      // Looks for the asker among all recorded calls, since the predicate may be consulted more
      // than once. Each name is taken by value because it is lowered before comparing, and the
      // cast to unsigned char is needed since std::tolower is undefined for negative values.
      const bool ofAsker = std::any_of(asked.begin(), asked.end(), [](std::string station) {
        for (char& ch : station) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return station == "q9aaa";
      });
      EXPECT_TRUE(ofAsker) << "asked of the asking station";
    }
  }
}

}  // namespace
}  // namespace tandrel::transport::ax25
