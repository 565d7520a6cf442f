// Station actions between endpoints on the simulated channel: requests held
// for capabilities, a relay check or the station's turn; answers matched to
// their requests; the answer cache that repeats an answer without the host;
// and the event queue that reports every outcome.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;
using Type = Ax25StationActionEvent::Type;

// An id of 0 leaves the choice of request id to the endpoint. No relay is set, so the request goes
// direct unless the caller adds one.
Ax25StationActionRequest action_request(const std::string& to, Tdn2StationAction action,
                                        std::string_view text = {}, std::uint64_t id = 0) {
  Ax25StationActionRequest r;
  r.destination = to;
  r.action = action;
  r.payload.assign(text.begin(), text.end());
  r.request_id = id;
  return r;
}

// One transmitted action as seen on the air. The address is that of the frame, so for a wrapped
// packet it names the relay, while the packet and its extension are those of the inner action.
struct SentAction {
  std::string to;
  Tdn2PacketView packet;
  Tdn2StationActionExtension ext;
  bool wrapped = false;
};

// The station-action packets among a link's transmitted frames.
std::vector<SentAction> sent_actions(const Ax25AirLink& link, std::size_t from = 0) {
  std::vector<SentAction> out;
  for (std::size_t i = from; i < link.sent.size(); ++i) {
    link::ax25::Ax25UiFrameView v;
    // Whatever a link sent has to be a valid UI frame, so this is an expectation. Carrying another
    // kind of payload is no fault, and such frames are skipped below.
    EXPECT_TRUE(link::ax25::decode_ui_frame(link.sent[i], v));
    SentAction s;
    s.to = address_text(v.destination);
    if (!decode_tdn2_packet(v.info, s.packet)) continue;
    // A relayed frame carries a whole packet as its payload. Decoding that over the outer one lets
    // the type check below treat direct and relayed actions alike, and the flag keeps the
    // difference.
    if (s.packet.type == Tdn2PacketType::relayed_frame) {
      s.wrapped = true;
      if (!decode_tdn2_packet(s.packet.payload, s.packet)) continue;
    }
    if (s.packet.type != Tdn2PacketType::station_action) continue;
    EXPECT_TRUE(decode_tdn2_station_action_extension(s.packet.extension, s.ext));
    out.push_back(s);
  }
  return out;
}

// Returns the first match in queue order, or null. The pointer goes into the caller's vector, so
// the vector must be kept in a variable for as long as the event is used.
const Ax25StationActionEvent* find_event(const std::vector<Ax25StationActionEvent>& events, Type type) {
  for (const auto& e : events) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// Follows one request through its life: held for the peer's capabilities, sent, shown to the other
// host, answered, and then answered again without that host. Draining the event queues between the
// steps ties each event to the step that caused it.
TEST(Ax25TandrelActions, RoundTripAfterCapabilitiesAndTheAnswerCacheRepeatsTheAnswer) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  ASSERT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qth)),
            TransportTransmitResult::accepted);
  auto asked = take_station_actions(a);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].type, Type::queued);
  EXPECT_EQ(asked[0].detail, "awaiting peer capability discovery");
  EXPECT_EQ(asked[0].station, "q9bbb");
  // The request was submitted with id 0, so this is an id the endpoint chose. The later events at
  // A must carry the same one.
  const std::uint64_t id = asked[0].request_id;
  EXPECT_NE(id, 0u);

  // Long enough on the simulated channel for the capability question, its answer and then the held
  // request itself.
  bench.run(seconds(6));
  asked = take_station_actions(a);
  // A second queued event for the same request. The first said it was held for discovery, and this
  // one says it has been handed on for transmission.
  const auto* queued = find_event(asked, Type::queued);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->detail, "waiting to go out");
  EXPECT_EQ(queued->request_id, id);
  ASSERT_NE(find_event(asked, Type::on_air), nullptr);
  const auto* sent = find_event(asked, Type::sent);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->request_id, id);
  EXPECT_EQ(a.endpoint->extended_runtime_stats().station_actions_sent, 1u);

  auto heard = take_station_actions(b);
  ASSERT_EQ(heard.size(), 1u);
  const Ax25StationActionEvent request = heard[0];
  EXPECT_EQ(request.type, Type::request_received);
  EXPECT_EQ(request.station, "q9aaa");
  EXPECT_EQ(request.action, Tdn2StationAction::qth);
  // Over the air a request is known by its session id and message id. The request id belongs to
  // the asking host, so B sees 0 there.
  EXPECT_EQ(request.session_id, a.endpoint->settled().session_id);
  EXPECT_EQ(request.message_id, queued->message_id);
  EXPECT_EQ(request.request_id, 0u);
  EXPECT_FALSE(request.relayed);

  // The answer repeats the session and message ids of the request. They are what A matches it by,
  // and a host that drops them cannot close the request.
  Ax25StationActionResponse answer;
  answer.station = request.station;
  answer.action = request.action;
  answer.payload = bytes("JO62qm");
  answer.session_id = request.session_id;
  answer.message_id = request.message_id;
  ASSERT_EQ(b.endpoint->submit_station_action_response(answer), TransportTransmitResult::accepted);
  bench.run(seconds(3));
  const auto answered = take_station_actions(a);
  const auto* got = find_event(answered, Type::answer_received);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->request_id, id);
  EXPECT_EQ(got->station, "q9bbb");
  EXPECT_EQ(text_of(got->payload), "JO62qm");
  EXPECT_TRUE(got->final);
  EXPECT_TRUE(got->response);
  const auto b_answers = sent_actions(*b.link);
  ASSERT_EQ(b_answers.size(), 1u);
  // The mask covers bits 0x40, 0x20 and 0x04. Requests in these tests carry 0x24, so an answer
  // swaps 0x20 for 0x40 and keeps 0x04.
  EXPECT_EQ(b_answers[0].packet.flags & 0x64, 0x44);  // answer, one station
  EXPECT_EQ(b_answers[0].to, "Q9AAA");

  // A copy of the request heard again is answered from the cache; the host
  // sees nothing more.
  b.link->hear(station_action_frame("Q9AAA", "Q9BBB", 0x24, Tdn2StationAction::qth, Tdn2ActionStatus::none,
                                    request.session_id, request.message_id));
  bench.run(seconds(3));
  // B's host queue was emptied after the first copy, so an event here would mean that the repeat
  // had reached the host.
  EXPECT_TRUE(take_station_actions(b).empty());
  const auto again = sent_actions(*b.link);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(text_of({again[1].packet.payload.begin(), again[1].packet.payload.end()}), "JO62qm");
  EXPECT_EQ(again[1].packet.object_id, request.message_id);
  EXPECT_EQ(b.endpoint->extended_runtime_stats().action_duplicates, 1u);
  // A's request is over: the repeated answer is reported unmatched.
  const auto late = take_station_actions(a);
  const auto* unmatched = find_event(late, Type::answer_received);
  ASSERT_NE(unmatched, nullptr);
  // The first answer closed the request, so nothing is left to match. The event is still reported,
  // with request id 0 to mark it.
  EXPECT_EQ(unmatched->request_id, 0u);
}

// The two switches are set after the first answer has gone out, so they decide about the repeats
// and not about the answer itself.
struct RepeatCase {
  const char* name;
  bool bounds;
  bool held;
  std::size_t answers_again;  // of three further copies
};

// The cached answer may be repeated without limit, twice at most under bounds, or not at all when
// automatic traffic is also held. Counting a duplicate does not depend on whether it is answered.
TEST(Ax25TandrelActions, RepeatedRequestsAreAnsweredAgainWithinTheBounds) {
  const RepeatCase cases[] = {
      {"unbounded", false, false, 3},
      {"bounded: twice at most", true, false, 2},
      {"bounded and held: never", true, true, 0},
  };
  for (const RepeatCase& c : cases) {
    TandrelBench bench;
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
    const auto copy = station_action_frame("Q9AAA", "Q9BBB", 0x24, Tdn2StationAction::software,
                                           Tdn2ActionStatus::none, 7, 9);
    b.link->hear(copy);
    // At this point there is no answer to repeat. The copy must neither raise a second event for
    // the host nor be lost from the duplicate count.
    b.link->hear(copy);  // before the host answered: only counted
    bench.run(milliseconds(100));
    const auto events = take_station_actions(b);
    ASSERT_EQ(events.size(), 1u) << c.name;
    Ax25StationActionResponse r;
    r.station = "Q9AAA";
    r.action = Tdn2StationAction::software;
    r.payload = bytes("keldrin");
    r.session_id = 7;
    r.message_id = 9;
    ASSERT_EQ(b.endpoint->submit_station_action_response(r), TransportTransmitResult::accepted) << c.name;
    bench.run(seconds(2));
    b.endpoint->set_automatic_traffic_bounds(c.bounds);
    b.endpoint->set_automatic_traffic_held(c.held);
    // The two seconds after each copy let a repeated answer leave the link before the next copy is
    // heard, so each repeat can be counted as a frame of its own.
    for (int i = 0; i < 3; ++i) {
      b.link->hear(copy);
      bench.run(seconds(2));
    }
    // The host's own answer plus the repeats. In the bounded case that is 1 + 2 = 3 frames, and
    // the third copy adds to the count of answers not repeated.
    EXPECT_EQ(sent_actions(*b.link).size(), 1 + c.answers_again) << c.name;
    const auto stats = b.endpoint->extended_runtime_stats();
    // One copy before the host answered and three after it. The first request is no duplicate, so
    // five frames heard give four.
    EXPECT_EQ(stats.action_duplicates, 4u) << c.name;
    EXPECT_EQ(stats.duplicate_answers_not_repeated, 3 - c.answers_again) << c.name;
    EXPECT_TRUE(take_station_actions(b).empty()) << c.name;
    // The same ids from another station are another request.
    b.link->hear(station_action_frame("Q9CCC", "Q9BBB", 0x24, Tdn2StationAction::software,
                                      Tdn2ActionStatus::none, 7, 9));
    bench.run(milliseconds(100));
    const auto other = take_station_actions(b);
    ASSERT_EQ(other.size(), 1u) << c.name;
    EXPECT_EQ(other[0].station, "q9ccc") << c.name;
  }
}

// Two kinds of refusal that the endpoint sends by itself, without asking its host: one because
// actions are switched off, one because the payload cannot be read.
TEST(Ax25TandrelActions, RefusedOnTheAirWhenOffOrWhenAMailboxRequestDoesNotDecode) {
  TandrelBench bench;
  Ax25EndpointConfig off = station_config("Q9BBB", 2);
  off.station_actions_enabled = false;
  Station& b = bench.add("Q9BBB", off);
  b.link->hear(
      station_action_frame("Q9AAA", "Q9BBB", 0x24, Tdn2StationAction::qth, Tdn2ActionStatus::none, 1, 2));
  bench.run(seconds(2));
  auto refusals = sent_actions(*b.link);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].ext.status, Tdn2ActionStatus::disabled);
  // Both bits have to be set: 0x40, which ordinary answers carry as well, and 0x80.
  EXPECT_EQ(refusals[0].packet.flags & 0xC0, 0xC0);
  // The refusal repeats the message id of the request, so the asking station can tell which one
  // was refused.
  EXPECT_EQ(refusals[0].packet.object_id, 2u);
  EXPECT_TRUE(take_station_actions(b).empty());
  // Under bounds the request is only counted.
  b.endpoint->set_automatic_traffic_bounds(true);
  b.link->hear(
      station_action_frame("Q9AAA", "Q9BBB", 0x24, Tdn2StationAction::qth, Tdn2ActionStatus::none, 1, 3));
  bench.run(seconds(2));
  EXPECT_EQ(sent_actions(*b.link).size(), 1u);
  EXPECT_EQ(b.endpoint->extended_runtime_stats().action_refusals_not_sent, 1u);

  Station& c = bench.add("Q9CCC", station_config("Q9CCC", 3));
  for (std::uint32_t m : {5u, 6u}) {
    // An empty mailbox payload does not decode: refused with "invalid" and not
    // remembered, so the repeat is refused again.
    c.link->hear(station_action_frame("Q9AAA", "Q9CCC", 0x24, Tdn2StationAction::mailbox_read,
                                      Tdn2ActionStatus::none, 1, m));
    c.link->hear(station_action_frame("Q9AAA", "Q9CCC", 0x24, Tdn2StationAction::mailbox_read,
                                      Tdn2ActionStatus::none, 1, m));
    bench.run(seconds(3));
  }
  refusals = sent_actions(*c.link);
  // Two message ids, each heard twice. A remembered refusal would have made the second copy a
  // duplicate, and the count and statuses would show it.
  ASSERT_EQ(refusals.size(), 4u);
  for (const auto& r : refusals) EXPECT_EQ(r.ext.status, Tdn2ActionStatus::invalid);
  EXPECT_TRUE(take_station_actions(c).empty());
}

// The change is applied to an answer that is valid as it stands, so a row shows the effect of the
// fields it touches.
struct ResponseCase {
  const char* name;
  std::function<void(Ax25StationActionResponse&)> change;
  TransportTransmitResult expected;
  const char* mailbox;  // the mailbox the sent answer names; null: not a mailbox payload
};

// A mailbox answer can be given in two ways: a mailbox name with plain text, which the endpoint
// wraps, or a payload already in mailbox form with no name. Plain text without a name fits neither
// and is refused.
TEST(Ax25TandrelActions, AnswerChecks) {
  Tdn2MailboxPayload wrapped{"box", "ready"};
  PacketBuffer wrapped_bytes{};
  ASSERT_TRUE(encode_tdn2_mailbox_payload(wrapped, wrapped_bytes));
  // The buffer is larger than its content, so the used length decides how many bytes are copied.
  // Bytes beyond it would become part of the payload.
  const std::vector<std::uint8_t> raw_mailbox(wrapped_bytes.bytes.begin(),
                                              wrapped_bytes.bytes.begin() + wrapped_bytes.length);
  const ResponseCase cases[] = {
      {"plain answer", [](auto&) {}, TransportTransmitResult::accepted, nullptr},
      {"status 15", [](auto& r) { r.status = static_cast<Tdn2ActionStatus>(15); },
       TransportTransmitResult::invalid, nullptr},
      {"flags", [](auto& r) { r.flags = 1; }, TransportTransmitResult::invalid, nullptr},
      {"to allcall", [](auto& r) { r.station = "allcall"; }, TransportTransmitResult::invalid, nullptr},
      {"over 256", [](auto& r) { r.payload.assign(257, 'x'); }, TransportTransmitResult::too_large, nullptr},
      {"mailbox wrapped",
       [](auto& r) {
         r.action = Tdn2StationAction::mailbox_read;
         r.mailbox = "inbox";
       },
       TransportTransmitResult::accepted, "inbox"},
      {"mailbox payload as it stands",
       [&](auto& r) {
         r.action = Tdn2StationAction::mailbox_read;
         r.payload = raw_mailbox;
       },
       TransportTransmitResult::accepted, "box"},
      {"mailbox text unwrapped", [](auto& r) { r.action = Tdn2StationAction::mailbox_read; },
       TransportTransmitResult::invalid, nullptr},
  };
  for (const ResponseCase& c : cases) {
    TandrelBench bench;
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
    Ax25StationActionResponse r;
    r.station = "Q9AAA";
    r.action = Tdn2StationAction::qth;
    r.payload = bytes("ready");
    r.session_id = 3;
    r.message_id = 4;
    c.change(r);
    EXPECT_EQ(b.endpoint->submit_station_action_response(r), c.expected) << c.name;
    bench.run(seconds(2));
    const auto sent = sent_actions(*b.link);
    // A refused answer must leave no frame behind, and an accepted one exactly one. This also
    // makes the first element valid for the mailbox rows below, which are all accepted ones.
    ASSERT_EQ(sent.size(), c.expected == TransportTransmitResult::accepted ? 1u : 0u) << c.name;
    if (c.mailbox != nullptr) {
      Tdn2MailboxPayload m;
      ASSERT_TRUE(decode_tdn2_mailbox_payload(sent[0].packet.payload, m)) << c.name;
      EXPECT_EQ(m.mailbox, c.mailbox) << c.name;
      EXPECT_EQ(m.text, "ready") << c.name;
    }
  }

  // Answers are automatic traffic: a spent budget refuses them.
  TandrelBench bench;
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  auto budget = std::make_shared<AutomaticTxBudget>();
  // Both allowances are zero, so an answer cannot be paid for from either. The refusal comes back
  // as too much waiting, not as a fault in the answer.
  budget->automatic_allowance = std::chrono::milliseconds(0);
  budget->announcement_allowance = std::chrono::milliseconds(0);
  b.endpoint->set_automatic_tx_budget(budget);
  Ax25StationActionResponse r;
  r.station = "Q9AAA";
  r.action = Tdn2StationAction::qth;
  EXPECT_EQ(b.endpoint->submit_station_action_response(r), TransportTransmitResult::too_much_waiting);
  Ax25EndpointConfig off = station_config("Q9CCC", 3);
  off.station_actions_enabled = false;
  Station& c = bench.add("Q9CCC", off);
  // The same answer as before, sent through a station whose actions are off. The switch applies to
  // answering as well as to asking.
  EXPECT_EQ(c.endpoint->submit_station_action_response(r), TransportTransmitResult::not_carried);
}

struct SubmitCase {
  const char* name;
  std::function<void(Ax25StationActionRequest&)> change;
  TransportTransmitResult expected;
};

// Submission is checked before anything is queued. A badly formed request is reported by the
// return value alone, while an accepted one raises its first event at once, before time moves on.
TEST(Ax25TandrelActions, SubmissionChecks) {
  // Used for the payload one byte too long: 64 for the name, 1 more, and 257 - 64 - 1 = 192 of
  // text make 257. The text alone would pass the 256 limit, so the wrapped size must be what is
  // measured.
  const std::string mailbox64(64, 'm');
  const SubmitCase cases[] = {
      {"plain request", [](auto&) {}, TransportTransmitResult::accepted},
      {"allcall", [](auto& r) { r.destination = "ALLCALL"; }, TransportTransmitResult::invalid},
      {"not an address", [](auto& r) { r.destination = "no such"; }, TransportTransmitResult::invalid},
      {"group, not a signal report", [](auto& r) { r.destination = "#net"; },
       TransportTransmitResult::invalid},
      {"action 0", [](auto& r) { r.action = static_cast<Tdn2StationAction>(0); },
       TransportTransmitResult::invalid},
      {"action 15", [](auto& r) { r.action = static_cast<Tdn2StationAction>(15); },
       TransportTransmitResult::invalid},
      {"relay is the destination", [](auto& r) { r.relay = "q9bbb-0"; }, TransportTransmitResult::invalid},
      {"relay is this station", [](auto& r) { r.relay = "q9aaa"; }, TransportTransmitResult::invalid},
      {"relay not an address", [](auto& r) { r.relay = "#net"; }, TransportTransmitResult::invalid},
      {"extension flags", [](auto& r) { r.flags = 0x10; }, TransportTransmitResult::invalid},
      {"text over 256", [](auto& r) { r.payload.assign(257, 'x'); }, TransportTransmitResult::too_large},
      {"text of 256", [](auto& r) { r.payload.assign(256, 'x'); }, TransportTransmitResult::accepted},
      {"bad UTF-8", [](auto& r) { r.payload = {0xC3}; }, TransportTransmitResult::invalid},
      {"signal report, 17 bytes",
       [](auto& r) {
         r.action = Tdn2StationAction::signal_report;
         // Filled with zeros, like the accepted row of 18 bytes, so the two rows differ in length
         // and not in content.
         r.payload.assign(17, 0);
       },
       TransportTransmitResult::invalid},
      {"signal report, 18 bytes",
       [](auto& r) {
         r.action = Tdn2StationAction::signal_report;
         r.payload.assign(18, 0);
       },
       TransportTransmitResult::accepted},
      {"mailbox without a name", [](auto& r) { r.action = Tdn2StationAction::mailbox_write; },
       TransportTransmitResult::invalid},
      {"mailbox named",
       [](auto& r) {
         r.action = Tdn2StationAction::mailbox_write;
         r.mailbox = "inbox";
       },
       TransportTransmitResult::accepted},
      {"mailbox payload of 257",
       [&](auto& r) {
         r.action = Tdn2StationAction::mailbox_write;
         r.mailbox = mailbox64;
         r.payload.assign(257 - 64 - 1, 'b');
       },
       TransportTransmitResult::invalid},
  };
  for (const SubmitCase& c : cases) {
    TandrelBench bench;
    Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
    Ax25StationActionRequest r = action_request("Q9BBB", Tdn2StationAction::qth, "where");
    c.change(r);
    EXPECT_EQ(a.endpoint->submit_station_action(r), c.expected) << c.name;
    const auto events = take_station_actions(a);
    // The single event of an accepted request is its queued event, since the peer is unknown and
    // no time has passed.
    EXPECT_EQ(events.size(), c.expected == TransportTransmitResult::accepted ? 1u : 0u) << c.name;
  }

  // Switched off, or under APRS wrapping: not carried.
  for (const bool aprs : {false, true}) {
    TandrelBench bench;
    Ax25EndpointConfig config = station_config("Q9AAA", 1);
    // Each round gives one reason to refuse. The first switches actions off without APRS mode, and
    // the second leaves them on and turns APRS mode on.
    config.station_actions_enabled = aprs;
    config.aprs_mode = aprs;
    Station& a = bench.add("Q9AAA", config);
    EXPECT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qth)),
              TransportTransmitResult::not_carried);
  }

  // A peer known to answer no station actions: refused with a final failure.
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Ax25EndpointConfig none = station_config("Q9BBB", 2);
  none.station_actions_enabled = false;
  bench.add("Q9BBB", none);
  // The peer's capabilities have to be learned first. For an unknown peer the same request would
  // be accepted and held for discovery.
  ASSERT_TRUE(a.endpoint->request_capabilities("Q9BBB"));
  bench.run(seconds(3));
  ASSERT_TRUE(a.endpoint->peer_capabilities("q9bbb").has_value());
  EXPECT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qth, "", 77)),
            TransportTransmitResult::not_carried);
  const auto events = take_station_actions(a);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, Type::failed);
  EXPECT_EQ(events[0].failure, Ax25FailureReason::unsupported_by_peer);
  EXPECT_EQ(events[0].detail, "peer does not advertise station-action support");
  EXPECT_EQ(events[0].request_id, 77u);
  EXPECT_TRUE(events[0].final);
}

// With the turn hold on, the next request waits until the one before it is answered or its hold
// runs out. The test takes the first way out for request 11 and the second for request 12.
TEST(Ax25TandrelActions, OneAtATimeWhileTheTurnHoldIsOn) {
  TandrelBench bench;
  Ax25EndpointConfig config = station_config("Q9AAA", 1);
  config.action_turn_hold = 5000;
  Station& a = bench.add("Q9AAA", config);
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  for (std::uint64_t id : {11u, 12u, 13u}) {
    ASSERT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qtc, "", id)),
              TransportTransmitResult::accepted);
  }
  bench.run(seconds(6));
  // The capability answer releases the first; the others wait for its answer.
  ASSERT_EQ(sent_actions(*a.link).size(), 1u);
  auto requests = take_station_actions(b);
  ASSERT_EQ(requests.size(), 1u);
  // Builds an empty answer from the received event. The two ids have to be copied, because it is
  // the matching answer that ends A's turn.
  const auto answer = [&](const Ax25StationActionEvent& e) {
    Ax25StationActionResponse r;
    r.station = e.station;
    r.action = e.action;
    r.session_id = e.session_id;
    r.message_id = e.message_id;
    return r;
  };
  ASSERT_EQ(b.endpoint->submit_station_action_response(answer(requests[0])),
            TransportTransmitResult::accepted);
  bench.run(seconds(3));
  ASSERT_EQ(sent_actions(*a.link).size(), 2u);
  // B does not answer the second: its turn ends 5 s after it went out.
  requests = take_station_actions(b);
  ASSERT_EQ(requests.size(), 1u);
  // The second request went out during the previous three seconds, so after three more its hold of
  // 5 s is still running. After another three it has run out and the third may go.
  bench.run(seconds(3));
  EXPECT_EQ(sent_actions(*a.link).size(), 2u);
  bench.run(seconds(3));
  EXPECT_EQ(sent_actions(*a.link).size(), 3u);
  std::vector<std::uint64_t> order;
  for (const auto& e : take_station_actions(a)) {
    if (e.type == Type::sent) order.push_back(e.request_id);
  }
  // The order of sending has to be the order of submission, although the three turns ended in
  // different ways.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{11, 12, 13}));
}

TEST(Ax25TandrelActions, TurnWhoseRequestNeverWentOutEndsAtOnce) {
  TandrelBench bench;
  Ax25EndpointConfig config = station_config("Q9AAA", 1);
  // Far longer than the six seconds the test runs after the refusal. The second request can go out
  // in that time only if the failed one gave up its turn early.
  config.action_turn_hold = 60000;
  Station& a = bench.add("Q9AAA", config);
  bench.add("Q9BBB", station_config("Q9BBB", 2));
  for (std::uint64_t id : {21u, 22u}) {
    ASSERT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qtc, "", id)),
              TransportTransmitResult::accepted);
  }
  // Moves in steps of 20 ms and stops as soon as a frame is out. One long run could also let the
  // first request leave, and there would be nothing left to refuse.
  for (int i = 0; i < 200 && a.link->sent.empty(); ++i) bench.run(milliseconds(20));
  ASSERT_EQ(a.link->sent.size(), 1u);  // the capability question
  // The first request's frame is refused by the radio link.
  a.link->reject_next = 1;
  bench.run(seconds(6));
  const auto events = take_station_actions(a);
  const Ax25StationActionEvent* failed = nullptr;
  std::vector<std::uint64_t> sent;
  for (const auto& e : events) {
    if (e.type == Type::failed) failed = &e;
    if (e.type == Type::sent) sent.push_back(e.request_id);
  }
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->request_id, 21u);
  EXPECT_EQ(failed->failure, Ax25FailureReason::link_rejected);
  EXPECT_EQ(failed->detail, "not sent: the radio link dropped it");
  // The turn ended with the frame: the second did not wait for its 180 s.
  EXPECT_EQ(sent, std::vector<std::uint64_t>{22});
}

// B's host answers none of the three requests, so their all going out shows that without the hold
// they do not wait for each other's answers.
TEST(Ax25TandrelActions, WithoutTheTurnHoldEveryWaitingRequestGoesAtOnce) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  bench.add("Q9BBB", station_config("Q9BBB", 2));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qtc)),
              TransportTransmitResult::accepted);
  }
  bench.run(seconds(8));
  EXPECT_EQ(sent_actions(*a.link).size(), 3u);
}

// The window is the time in seconds for which timed-out requests are kept, and zero switches the
// keeping off. The last field tells whether the kept requests are expected to go out.
struct LateCase {
  const char* name;
  std::int64_t window_s;
  seconds answer_after;  // after the question timed out
  bool started;
};

TEST(Ax25TandrelActions, TimedOutQuestionKeepsRequestsForALateAnswer) {
  const LateCase cases[] = {
      {"late answer within the window", 20, seconds(15), true},
      {"late answer after the window", 20, seconds(25), false},
      {"retention off", 0, seconds(5), false},
  };
  for (const LateCase& c : cases) {
    TandrelBench bench;
    bool b_heard = false;
    // Makes the channel one-way: A still reaches B, but B's frames are lost until the flag is set.
    // The flag is captured by reference, so changing it later changes the channel.
    bench.air.set_hearing(
        [&](const std::string& from, const std::string&) { return from != "Q9BBB" || b_heard; });
    Ax25EndpointConfig config = station_config("Q9AAA", 1);
    config.late_capability_window_s = c.window_s;
    Station& a = bench.add("Q9AAA", config);
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
    // One more than the eight that are kept for a late answer, so the limit shows in the count at
    // the end.
    for (int i = 0; i < 9; ++i) {
      ASSERT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qth)),
                TransportTransmitResult::accepted)
          << c.name;
    }
    // Drops the nine queued events, so the loop below starts from an empty queue.
    take_station_actions(a);
    std::vector<Ax25StationActionEvent> failures;
    // Advances by 200 ms at a time, up to 40 s, and stops at the first failure. The wait that
    // follows is then measured from the timeout to within one step.
    for (int i = 0; i < 200 && failures.empty(); ++i) {
      bench.run(milliseconds(200));
      for (const auto& e : take_station_actions(a)) {
        if (e.type == Type::failed) failures.push_back(e);
      }
    }
    ASSERT_EQ(failures.size(), 9u) << c.name;
    EXPECT_EQ(failures[0].failure, Ax25FailureReason::capabilities_unconfirmed) << c.name;
    // The first failure is not final while a late answer can still revive the request. With the
    // keeping off there is nothing more to come, and the same failure is final.
    EXPECT_EQ(failures[0].final, c.window_s <= 0) << c.name;
    EXPECT_EQ(failures[0].detail,
              c.window_s > 0 ? "peer capability discovery timed out; still listening for a late answer"
                             : "peer capability discovery timed out")
        << c.name;
    // Against a window of 20 s, the wait of 15 s falls inside and the wait of 25 s falls outside.
    bench.run(c.answer_after);
    b_heard = true;
    // B announces its capabilities by itself now that it can be heard. To A this counts as the
    // late answer, and the kept requests start without being submitted again.
    ASSERT_TRUE(b.endpoint->announce_capabilities("Q9AAA")) << c.name;
    bench.run(seconds(10));
    // Eight are kept for a late answer; the ninth is not.
    EXPECT_EQ(sent_actions(*a.link).size(), c.started ? 8u : 0u) << c.name;
    EXPECT_EQ(a.endpoint->extended_runtime_stats().late_actions_revived, c.started ? 8u : 0u) << c.name;
  }
}

TEST(Ax25TandrelActions, OldestOutstandingRequestIsForgottenAndItsAnswerUnmatched) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  bool b_heard = true;
  bench.air.set_hearing(
      [&](const std::string& from, const std::string&) { return from != "Q9BBB" || b_heard; });
  bench.add("Q9BBB", station_config("Q9BBB", 2));
  // With the capabilities known, requests are not held for discovery, and each submission below
  // raises one event that already has its message id.
  ASSERT_TRUE(a.endpoint->request_capabilities("Q9BBB"));
  bench.run(seconds(3));
  b_heard = false;
  std::vector<std::uint32_t> messages;
  // One more than the 128 requests the endpoint remembers. The ids run from 1001 to 1129, so an
  // answer that is matched can be traced to its request.
  for (std::uint64_t id = 1; id <= 129; ++id) {
    ASSERT_EQ(
        a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qth, "", 1000 + id)),
        TransportTransmitResult::accepted);
    for (const auto& e : take_station_actions(a)) messages.push_back(e.message_id);
  }
  ASSERT_EQ(messages.size(), 129u);
  const std::uint32_t session = a.endpoint->settled().session_id;
  // Answers the request with id 1001, the oldest. The 129th submission pushed it out, so the
  // answer is reported with request id 0.
  a.link->hear(station_action_frame("Q9BBB", "Q9AAA", 0x44, Tdn2StationAction::qth, Tdn2ActionStatus::none,
                                    session, messages[0]));
  // Answers the next oldest, which is still remembered and gives 1002. The two answers together
  // show that exactly one request was forgotten.
  a.link->hear(station_action_frame("Q9BBB", "Q9AAA", 0x44, Tdn2StationAction::qth, Tdn2ActionStatus::none,
                                    session, messages[1]));
  // The same ids from another station are no answer to a request to B.
  a.link->hear(station_action_frame("Q9CCC", "Q9AAA", 0x44, Tdn2StationAction::qth, Tdn2ActionStatus::none,
                                    session, messages[2]));
  // The same ids as the answer from Q9CCC just before, now from the station that was asked. It
  // must still match 1003: an answer from a stranger may not use up the request.
  a.link->hear(station_action_frame("Q9BBB", "Q9AAA", 0x44, Tdn2StationAction::qth, Tdn2ActionStatus::none,
                                    session, messages[2]));
  // Handles the frames already heard at the present moment, without moving the simulated time on.
  a.endpoint->service_at(bench.air.now());
  std::vector<std::pair<std::string, std::uint64_t>> answers;
  for (const auto& e : take_station_actions(a)) {
    if (e.type == Type::answer_received) answers.emplace_back(e.station, e.request_id);
  }
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"q9bbb", 0}, {"q9bbb", 1002}, {"q9ccc", 0}, {"q9bbb", 1003}};
  EXPECT_EQ(answers, expected);
}

// A full queue has to drop something. It gives up an event that a later one replaces, and keeps
// the ones that report an outcome.
TEST(Ax25TandrelActions, FullEventQueueKeepsFinalEvents) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  bench.add("Q9BBB", station_config("Q9BBB", 2));
  ASSERT_TRUE(a.endpoint->request_capabilities("Q9BBB"));
  bench.run(seconds(3));
  // Empties the queue, so the counting below starts from zero.
  take_station_actions(a);
  // A asked for nothing, so this answer matches no request. It stands first in the queue as the
  // oldest event, the one a plain first-in, first-out rule would drop.
  a.link->hear(
      station_action_frame("Q9BBB", "Q9AAA", 0x44, Tdn2StationAction::qth, Tdn2ActionStatus::none, 5, 6));
  a.endpoint->service_at(bench.air.now());
  // 127 requests queued behind the answer fill the queue.
  for (std::uint64_t id = 1; id <= 127; ++id) {
    ASSERT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::qth, "", id)),
              TransportTransmitResult::accepted);
  }
  // The first request's failure pushes out its own open event, not the answer.
  EXPECT_TRUE(a.endpoint->cancel_request(1, Ax25FailureReason::cancelled_by_operator, "stopped here"));
  const auto events = take_station_actions(a);
  // One answer and 127 queued events make 128. The failure takes the place of the queued event of
  // request 1, so the size stays and request 2 moves up behind the answer.
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(events.front().type, Type::answer_received);
  EXPECT_EQ(events[1].type, Type::queued);
  EXPECT_EQ(events[1].request_id, 2u);
  EXPECT_EQ(events.back().type, Type::failed);
  EXPECT_EQ(events.back().request_id, 1u);
  EXPECT_EQ(events.back().detail, "stopped here");
  a.endpoint->service_at(bench.air.now());
  EXPECT_EQ(a.endpoint->extended_runtime_stats().action_events_dropped, 1u);
}

// For the cancelled rows the reason and text are passed in and must come back unchanged. For the
// Stop TX row they are the endpoint's own.
struct WithdrawCase {
  const char* name;
  bool known;  // the peer's capabilities are known: the request is queued on the link
  bool stop_tx;
  Ax25FailureReason reason;
  const char* text;
};

TEST(Ax25TandrelActions, CancelledOrStoppedRequestsFailWithTheirReason) {
  const WithdrawCase cases[] = {
      {"cancelled while waiting for capabilities", false, false, Ax25FailureReason::transmitter_off,
       "radio off"},
      {"cancelled while queued", true, false, Ax25FailureReason::cancelled_by_operator,
       "cancelled by operator"},
      {"Stop TX while queued", true, true, Ax25FailureReason::transmit_stopped,
       "discarded by Stop TX before it went on the air"},
  };
  for (const WithdrawCase& c : cases) {
    TandrelBench bench;
    Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
    bench.add("Q9BBB", station_config("Q9BBB", 2));
    if (c.known) {
      ASSERT_TRUE(a.endpoint->request_capabilities("Q9BBB")) << c.name;
      bench.run(seconds(3));
    }
    take_station_actions(a);
    // Taken after the capability exchange, so the check at the end counts only what this request
    // puts on the air.
    const std::size_t before = a.link->sent.size();
    ASSERT_EQ(a.endpoint->submit_station_action(action_request("Q9BBB", Tdn2StationAction::wake, "", 5)),
              TransportTransmitResult::accepted)
        << c.name;
    // A request that waits for capabilities is an active operation. Once it is queued on the link
    // it is no longer listed, yet it can still be cancelled by its id.
    EXPECT_EQ(a.endpoint->active_operations().size(), c.known ? 0u : 1u) << c.name;
    if (c.stop_tx) {
      // Stop TX names no request, so the failure event is how the host learns what became of
      // number 5.
      a.endpoint->discard_queued_transmissions();
    } else {
      EXPECT_TRUE(a.endpoint->cancel_request(5, c.reason, c.text)) << c.name;
    }
    const auto events = take_station_actions(a);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().type, Type::failed) << c.name;
    EXPECT_EQ(events.back().failure, c.reason) << c.name;
    EXPECT_EQ(events.back().detail, c.text) << c.name;
    EXPECT_TRUE(events.back().final) << c.name;
    EXPECT_TRUE(a.endpoint->active_operations().empty()) << c.name;
    // Time enough for a frame left in the queue to go out, and for a second failure event to
    // appear if the request had not been fully removed.
    bench.run(seconds(10));
    // Nothing of it goes on the air, not even the capability question.
    EXPECT_EQ(a.link->sent.size(), before) << c.name;
    EXPECT_TRUE(take_station_actions(a).empty()) << c.name;
  }
}

// The relay can turn its relaying on, keep it off, or fall silent. When the reason is none the
// test goes on to follow the request and its answer through the relay.
struct RoutedCase {
  const char* name;
  bool relay_turns_on;
  bool relay_heard;
  Ax25FailureReason reason;  // none: answered through the relay
  const char* text;
};

// A holds an earlier word from the relay that it does not carry traffic. The request is not
// refused on that alone: the relay is asked again, and its new answer or its silence decides.
TEST(Ax25TandrelActions, RoutedRequestWaitsForItsRelayCheck) {
  const RoutedCase cases[] = {
      {"relay now carries", true, true, Ax25FailureReason::none, nullptr},
      {"relay still declines", false, true, Ax25FailureReason::relay_declines,
       "chosen relay does not carry application relay traffic"},
      {"relay silent", false, false, Ax25FailureReason::relay_silent,
       "the chosen relay did not answer whether it carries traffic"},
  };
  for (const RoutedCase& c : cases) {
    TandrelBench bench;
    RelayCheckStations stations;
    add_relay_check_stations(bench, stations);
    Station& a = *stations.a;
    Station& r = *stations.r;
    Station& b = *stations.b;
    // Cut before the request is submitted, so the relay check itself gets no answer in the silent
    // case.
    stations.cut = !c.relay_heard;
    Ax25StationActionRequest request = action_request("Q9BBB", Tdn2StationAction::heard_list, "", 4242);
    request.relay = "Q9RRR";
    ASSERT_EQ(a.endpoint->submit_station_action(request), TransportTransmitResult::accepted) << c.name;
    auto events = take_station_actions(a);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_TRUE(events[0].relay_check) << c.name;
    EXPECT_EQ(events[0].detail, "checking whether the chosen relay carries traffic") << c.name;
    EXPECT_EQ(events[0].station, "q9bbb") << c.name;
    // Turned on after the request was accepted. The old refusal is still what A knows at that
    // moment, so the request can only go out because of the check.
    if (c.relay_turns_on) r.endpoint->set_application_relay_enabled(true);
    // Covers the longest case, in which the check has to time out before the request fails.
    bench.run(seconds(40));
    events = take_station_actions(a);
    if (c.reason != Ax25FailureReason::none) {
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back().type, Type::failed) << c.name;
      EXPECT_EQ(events.back().failure, c.reason) << c.name;
      EXPECT_EQ(events.back().detail, c.text) << c.name;
      EXPECT_EQ(events.back().request_id, 4242u) << c.name;
      EXPECT_TRUE(take_station_actions(b).empty()) << c.name;
      // Asked less than a minute ago: a second request is refused at once.
      request.request_id = 4343;
      EXPECT_EQ(a.endpoint->submit_station_action(request), TransportTransmitResult::not_carried) << c.name;
      const auto refused = take_station_actions(a);
      ASSERT_EQ(refused.size(), 1u) << c.name;
      EXPECT_EQ(refused[0].failure, c.reason) << c.name;
      // At this second request the silent relay is described by both facts: what it last said, and
      // that it did not answer when asked again. The relay that declined once more has the same
      // text as before.
      EXPECT_EQ(refused[0].detail,
                c.reason == Ax25FailureReason::relay_declines
                    ? "chosen relay does not carry application relay traffic"
                    : "chosen relay last said it does not carry application relay traffic, and "
                      "did not answer when asked again")
          << c.name;
      // The host can also fetch the refusal by request id, with the relay it concerns, without
      // going through the events.
      const auto route = a.endpoint->take_route_refusal(4343);
      ASSERT_TRUE(route.has_value()) << c.name;
      EXPECT_EQ(route->reason, c.reason) << c.name;
      EXPECT_EQ(route->relay, "q9rrr") << c.name;
      continue;
    }
    const auto* sent = find_event(events, Type::sent);
    ASSERT_NE(sent, nullptr) << c.name;
    EXPECT_TRUE(sent->relayed) << c.name;
    EXPECT_EQ(sent->via, "q9rrr") << c.name;
    const auto outgoing = sent_actions(*a.link);
    ASSERT_EQ(outgoing.size(), 1u) << c.name;
    // The frame is addressed to the relay, and the station it is meant for is named in the group
    // of the packet inside.
    EXPECT_EQ(outgoing[0].to, "Q9RRR") << c.name;
    EXPECT_TRUE(outgoing[0].wrapped) << c.name;
    EXPECT_EQ(outgoing[0].packet.group, "q9bbb") << c.name;
    const auto heard = take_station_actions(b);
    ASSERT_EQ(heard.size(), 1u) << c.name;
    // The station is the one that asked, not the relay that delivered the frame. The relay appears
    // in its own fields, so the host answers the right party.
    EXPECT_EQ(heard[0].station, "q9aaa") << c.name;
    EXPECT_TRUE(heard[0].relayed) << c.name;
    EXPECT_EQ(heard[0].via, "q9rrr") << c.name;
    EXPECT_EQ(heard[0].relay, "q9rrr") << c.name;
    // B's answer goes back through the relay it came by.
    Ax25StationActionResponse answer;
    // The answer names no relay. The endpoint finds the way back from the station and the ids of
    // the request it received.
    answer.station = heard[0].station;
    answer.action = heard[0].action;
    answer.payload = bytes("q9rrr q9ccc");
    answer.session_id = heard[0].session_id;
    answer.message_id = heard[0].message_id;
    ASSERT_EQ(b.endpoint->submit_station_action_response(answer), TransportTransmitResult::accepted)
        << c.name;
    // Leaves time for two transmissions, from B to the relay and from the relay to A.
    bench.run(seconds(6));
    const auto back = sent_actions(*b.link);
    ASSERT_EQ(back.size(), 1u) << c.name;
    EXPECT_EQ(back[0].to, "Q9RRR") << c.name;
    EXPECT_EQ(back[0].packet.group, "q9aaa") << c.name;
    const auto answered = take_station_actions(a);
    const auto* got = find_event(answered, Type::answer_received);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->request_id, 4242u) << c.name;
    EXPECT_EQ(text_of(got->payload), "q9rrr q9ccc") << c.name;
    EXPECT_EQ(got->relay, "q9rrr") << c.name;
  }
}

// Sender callsigns cost nothing to make up, so tables kept per station or per request need a fixed
// limit. Three kinds of frame per callsign put load on the cache, the refusal limiter and the
// signal report pacing.
TEST(Ax25TandrelActions, ForgedCallsignsLeaveTheActionTablesWithinBounds) {
  TandrelBench bench;
  Ax25EndpointConfig config = station_config("Q9BBB", 2);
  // Makes the chat packets below ask for automatic signal reports, which fills the pacing table
  // too.
  config.automatic_signal_reports = true;
  Station& b = bench.add("Q9BBB", config);
  b.endpoint->set_automatic_traffic_bounds(true);
  for (int i = 0; i < 3000; ++i) {
    // Counts in base 26 through the last three letters: 0 gives Q9AAA, 27 gives Q9ABB and 2999
    // gives Q9ELJ. There are 17576 such callsigns, so none of the 3000 comes twice.
    std::string call = "Q9";
    call.push_back(static_cast<char>('A' + i / 676 % 26));
    call.push_back(static_cast<char>('A' + i / 26 % 26));
    call.push_back(static_cast<char>('A' + i % 26));
    const auto n = static_cast<std::uint32_t>(i + 1);
    b.link->hear(
        station_action_frame(call, "Q9BBB", 0x24, Tdn2StationAction::qth, Tdn2ActionStatus::none, n, n));
    // Has no payload, so it does not decode as a mailbox request and leads to the refusal path. It
    // is not counted among the requests received, which stay at one per round.
    b.link->hear(station_action_frame(call, "Q9BBB", 0x24, Tdn2StationAction::mailbox_read,
                                      Tdn2ActionStatus::none, n, n));
    b.link->hear(ui_frame_bytes(call, "Q9BBB", tdn2_bytes(chat_packet(span_of("hi"), n, n))));
    b.endpoint->service_at(bench.air.now());
    // At 10 ms a round the whole flood lasts 30 s, much faster than the pacing lets refusals and
    // reports out, so both counts of unsent ones must rise.
    bench.air.advance(milliseconds(10));
  }
  const Ax25AirTableSizes sizes = b.endpoint->air_table_sizes();
  // The cache must be full, not just within its limit: 3000 requests went through it and the
  // newest 256 remain.
  EXPECT_EQ(sizes.action_cache, 256u);
  EXPECT_EQ(sizes.action_events, 128u);
  EXPECT_LE(sizes.action_refusal_limiter, 256u);
  EXPECT_LE(sizes.signal_report_pacing, 256u);
  const auto stats = b.endpoint->extended_runtime_stats();
  EXPECT_EQ(stats.action_requests_received, 3000u);
  // The host reads nothing during the flood, so of 3000 request events the queue keeps 128 and
  // 2872 are dropped.
  EXPECT_EQ(stats.action_events_dropped, 3000u - 128u);
  EXPECT_GT(stats.action_refusals_not_sent, 0u);
  EXPECT_GT(stats.signal_reports_not_sent, 0u);
  // The first station's request has been pushed out of the cache: heard again
  // it is a new request.
  take_station_actions(b);
  b.link->hear(
      station_action_frame("Q9AAA", "Q9BBB", 0x24, Tdn2StationAction::qth, Tdn2ActionStatus::none, 1, 1));
  b.endpoint->service_at(bench.air.now());
  EXPECT_EQ(take_station_actions(b).size(), 1u);
}

// No time passes in this test, so frames stay in the transmit queue and its growth counts the
// capability questions asked.
TEST(Ax25TandrelActions, OneCapabilityQuestionPerRouteServesEveryWaitingRequest) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  const std::uint64_t before = a.endpoint->queued_transmit_frames();
  // Submits one request and returns how many frames the queue has gained since the start, not
  // since the last call. An unchanged number means that no new question was asked.
  const auto submit = [&](Tdn2StationAction action, const char* relay) {
    Ax25StationActionRequest r = action_request("Q9BBB", action);
    r.relay = relay;
    EXPECT_EQ(a.endpoint->submit_station_action(r), TransportTransmitResult::accepted) << relay;
    return a.endpoint->queued_transmit_frames() - before;
  };
  EXPECT_EQ(submit(Tdn2StationAction::qth, ""), 1u);
  EXPECT_EQ(submit(Tdn2StationAction::qtc, ""), 1u);       // the direct question is out
  EXPECT_EQ(submit(Tdn2StationAction::qth, "Q9RRR"), 2u);  // asked again through the relay
  // The relay is written in lower case here and in capitals above. Both must count as the same
  // route, or a third question would go out.
  EXPECT_EQ(submit(Tdn2StationAction::qtc, "q9rrr"), 2u);  // that question serves it too
  // Sharing a question does not merge the requests: two questions serve four operations, and each
  // is still listed as waiting by itself.
  std::size_t waiting = 0;
  for (const auto& op : a.endpoint->active_operations())
    waiting += op.station_action && op.units_total == 1 ? 1 : 0;
  EXPECT_EQ(waiting, 4u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
