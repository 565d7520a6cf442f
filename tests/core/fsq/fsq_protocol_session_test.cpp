/*
 * Drives one protocol session at a time by hand and checks what it publishes, logs and remembers,
 * from queued requests through transmit phases, reception, the heard list and the size limits. A
 * test puts work in with enqueue, ingest, ingest_monitor or observe_channel, moves time with tick,
 * then reads actions from a queue and state from snapshots. Two independent clocks are used: a
 * steady one that paces phases and holds, and a wall clock that stamps messages and ages heard
 * stations. The host's part is played by the test, so the session stays in Transmitting until
 * notify_transmit_complete, a refusal or an abort is reported. Frame texts are also written out
 * and, in two tests, read back through a real endpoint to tie the session to the bytes on the air.
 */
#include "core/fsq/fsq_protocol_session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_legacy_endpoint.h"
#include "core/fsq/fsq_modem.h"
#include "core/station/callsign.h"
#include "core/station/inbound_message_adapt.h"
#include "tests/core/fsq/fsq_parser_script.h"
#include "tests/support/fake_clock.h"

namespace tandrel {
namespace {

namespace fl = transport::fsq_legacy;
using Type = ProtocolActionType;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Written in lower case because the records hold normalised calls: the tests compare logged source
// and dest with this spelling, while a frame from "Q9ME" must still be recognised as the station's
// own.
constexpr const char* kStation = "q9me";

// Equal backoff bounds take the randomness out of the timing. A lone message on a free channel
// then has fixed steps: 50 ms in Waiting, 100 ms in Preparing and, once completion is reported,
// 100 ms in Tail. The boundary checks at 49 + 1 and 99 + 1 ms depend on these values.
FsqSessionOptions fixed_options() {
  FsqSessionOptions o;
  o.station = kStation;
  o.backoff_min_ms = 50;
  o.backoff_max_ms = 50;
  o.prepare_ms = 100;
  o.ptt_tail_ms = 100;
  return o;
}

// One session with a steady clock and a wall clock the test moves by hand.
struct Harness {
  // The clock callback captures this and reads wall at call time, so later changes to wall are
  // seen by the session. It also means a Harness must stay where it was built: a copy or move
  // would leave the callback pointing at the old object.
  explicit Harness(FsqSessionOptions options = fixed_options())
      : session(std::move(options), [this] { return wall; }) {}

  // Polling until the queue is empty means that a later call returns just what was published
  // since. Tests use that to show that one particular step published nothing.
  std::vector<ProtocolAction> drain() {
    std::vector<ProtocolAction> out;
    while (auto a = session.poll_action()) out.push_back(std::move(*a));
    return out;
  }
  std::vector<Type> drain_types() {
    std::vector<Type> out;
    for (const auto& a : drain()) out.push_back(a.type);
    return out;
  }
  // Moves the steady clock alone; the wall clock stands still unless a test calls advance_wall or
  // sets it. Leftover actions from before the tick come back too, because the whole queue is
  // drained.
  std::vector<ProtocolAction> tick_after_ms(long long ms) {
    session.tick(clock.advance_ms(ms));
    return drain();
  }
  void advance_wall(std::chrono::nanoseconds d) { wall += d; }
  // The reference points into snap, which the next call replaces, so use it before calling
  // logged() again. An index past the end throws from at() and fails the test rather than reading
  // stray memory.
  const ConversationMessage& logged(std::size_t i) {
    snap = session.snapshot();
    return snap.messages.at(i);
  }
  // Runs the front message from Idle to its Transmit action.
  ProtocolAction run_to_transmit() {
    // Steps of 10 ms, at most 2000 of them, so a channel that never frees ends in a failed
    // expectation after 20 s of fake time and not in an endless loop. With the fixed options the
    // first tick enters Waiting at 10 ms, Prepare follows at 60 and Transmit at 160. The loop
    // stops on that tick, which makes the last action seen the Transmit.
    std::vector<ProtocolAction> seen;
    for (int i = 0; i < 2000 && session.tx_phase() != TxPhase::Transmitting; ++i) {
      for (auto& a : tick_after_ms(10)) seen.push_back(std::move(a));
    }
    EXPECT_EQ(session.tx_phase(), TxPhase::Transmitting);
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? ProtocolAction{} : seen.back();
  }

  // Members are built in this order, so wall already holds its start value when the session, whose
  // callback reads it, is constructed.
  keldrin::test::FakeClock clock;
  // A start far from WallTime{} keeps real stamps distinct from the zero time that the traffic
  // checks read as "no traffic yet", and leaves room to move the clock backwards.
  WallTime wall = WallTime{} + std::chrono::hours(500'000);
  FsqProtocolSession session;
  SessionSnapshot snap;
};

// Fills the three common fields and leaves the rest at their defaults; tests that need a route,
// file name or flag set it on the result.
SendRequest directed(std::string destination, DirectedCommand command, std::string text) {
  SendRequest r;
  r.destination = std::move(destination);
  r.command = command;
  r.text = std::move(text);
  return r;
}

// The defaults describe a trusted frame with a valid address check. Tests lower the verdict to 2
// for untrusted traffic, clear crc_valid for a failed check, and pass header class 1 for a frame
// that carries an address alone.
transport::InboundMessage inbound(std::string source, std::string destination, char trigger, std::string text,
                                  std::int32_t verdict = 3, bool crc_valid = true, std::uint8_t header_class = 2) {
  transport::InboundMessage in;
  in.source = std::move(source);
  in.destination = std::move(destination);
  in.payload.assign(text.begin(), text.end());
  transport::FsqMessageMetadata meta;
  meta.trigger = trigger;
  meta.header_class = header_class;
  meta.verdict = verdict;
  meta.callsign_crc_valid = crc_valid;
  in.metadata = meta;
  return in;
}

// In these tests kind 0 reports text of a reception in progress, kind 8 reports its end, and kind
// 5 serves as a kind that must not affect busyness.
transport::MonitorEvent reception(std::uint32_t kind, std::string sender, std::string text) {
  transport::MonitorEvent e;
  e.kind = kind;
  e.source = std::move(sender);
  e.text = std::move(text);
  return e;
}

// What the frame writer puts on the air for a frame sent from kStation.
std::string written(const OutboundFrame& frame) {
  // An empty destination with an empty text is the sounding form, which has its own writer. An
  // undirected frame has an empty destination too, but its text is not empty, so both fields must
  // be tested. The directed form is written without a logical CRC, so no extra characters follow
  // the text and it can be compared with on_air().
  if (frame.destination.empty() && frame.text.empty()) return fl::serialize_sounding(kStation);
  return fl::serialize_directed(kStation, frame.destination, frame.trigger, fl::as_bytes(frame.text),
                                fl::LogicalCrcTransmitMode::none);
}

// Builds the expected bytes piece by piece instead of calling the frame writer, so the comparison
// checks that writer: opening, station, colon, two-digit address check, the text, then the end
// mark.
std::string on_air(std::string_view after_source) {
  return std::string(fl::kFrameOpening) + kStation + ":" + callsign_crc8_hex(kStation) + std::string(after_source) +
         std::string(fl::kFrameEnd);
}

// What the endpoint of `station` delivers from a frame on the air.
std::optional<transport::InboundMessage> read_back(const std::string& frame, const std::string& station) {
  // The modem is there because the endpoint needs one to be constructed; no audio is involved. It
  // is declared first so that it outlives the endpoint holding it.
  ModemConfig config;
  config.internal_sample_rate = 16000;
  config.fsq_speed = Speed::baud6;
  config.fast_multiplier = 4;
  native::FsqModem modem(config);
  fl::FsqEndpointConfig endpoint_config;
  endpoint_config.station_callsign = station;
  endpoint_config.source_callsign = station;
  fl::FsqLegacyEndpoint endpoint(modem, std::move(endpoint_config));
  keldrin::test::FsqReceptionScript script;
  script.start().text(frame).end();
  // The scripted events go straight into the endpoint, then service() runs before the inbound
  // queue is polled. A frame that yields no message gives nullopt, which callers assert on before
  // reading it.
  for (const auto& e : script.events()) endpoint.process_physical_event(e);
  endpoint.service();
  transport::InboundMessage message;
  if (!endpoint.poll_inbound_message(message)) return std::nullopt;
  return message;
}

// The text of every request form, as the frame, the Transmit action and the
// bytes the frame writer puts on the air.
TEST(FsqProtocolSessionSend, RequestsBecomeTheTextsOnTheAir) {
  SendRequest one_hop = directed("Q1AAA", DirectedCommand::SignalReport, "hello");
  one_hop.route.hops = {"Q2BBB"};
  SendRequest two_hops = one_hop;
  two_hops.route.hops = {"Q2BBB", "Q3CCC"};
  SendRequest carried = directed("Q1AAA", DirectedCommand::SignalReport, "hi");
  carried.relayed_from = "Q3CCC";
  carried.route.hops = {"Q2BBB"};  // the relayed-from form ignores command and route
  // Destination and command are set to values that must not show up: the expected frame is
  // addressed to allcall with a blank as trigger, not the trigger of Repeat.
  SendRequest allcall = directed("ignored", DirectedCommand::Repeat, "hello");
  allcall.allcall = true;
  SendRequest undirected;
  undirected.undirected = true;
  undirected.text = "hello";
  SendRequest mailbox = directed("Q1AAA", DirectedCommand::MailboxWrite, "buy milk");
  mailbox.filename = "notes";
  SendRequest local = directed("q1aaa", DirectedCommand::None, "hi");
  // Local-only changes the last field of the frame and not the text, so its air text is the same
  // as for an ordinary message to q1aaa.
  local.local_only = true;

  // The air text is destination, trigger and frame text joined together. For one hop the frame is
  // addressed to the hop: "Q2BBB" + ";" + "Q1AAA? hello"; a second hop moves into the text in
  // front of the final address. A signal report puts a blank before its text, while for a plain
  // message the blank is the trigger itself and none is added. In the group row '#' and '-' are
  // replaced by other sequences; '#' is the mailbox trigger in the row after it.
  const struct {
    const char* name;
    SendRequest request;
    OutboundFrame frame;
    const char* air;
  } cases[] = {
      {"directed", directed("Q1AAA", DirectedCommand::SignalReport, "hello"), {"Q1AAA", '?', " hello", {}},
       "Q1AAA? hello"},
      {"one hop", one_hop, {"Q2BBB", ';', "Q1AAA? hello", {}}, "Q2BBB;Q1AAA? hello"},
      {"two hops", two_hops, {"Q2BBB", ';', "Q3CCC;Q1AAA? hello", {}}, "Q2BBB;Q3CCC;Q1AAA? hello"},
      {"relayed from", carried, {"Q1AAA", '[', "Q3CCC]hi", {}}, "Q1AAA[Q3CCC]hi"},
      {"allcall", allcall, {"allcall", ' ', "hello", {}}, "allcall hello"},
      {"undirected", undirected, {"", ' ', "hello", {}}, " hello"},
      {"group", directed("#Net-1", DirectedCommand::None, "hi"), {"@/nnet/h1", ' ', "hi", {}}, "@/nnet/h1 hi"},
      {"mailbox", mailbox, {"Q1AAA", '#', "[notes]buy milk", {}}, "Q1AAA#[notes]buy milk"},
      {"padded", directed(" Q1AAA\t", DirectedCommand::Alert, "help"), {"Q1AAA", '|', "help", {}}, "Q1AAA|help"},
      {"local only", local, {"q1aaa", ' ', "hi", true}, "q1aaa hi"},
      {"sounding", SendRequest{}, {"", ' ', "", {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per row keeps each request the first one, hence the fixed id "tx-1" and log
    // index 0.
    Harness h;
    const std::string id = h.session.enqueue(c.request);
    ASSERT_EQ(id, "tx-1");
    EXPECT_EQ(h.logged(0).air_text, c.air);
    const ProtocolAction transmit = h.run_to_transmit();
    EXPECT_EQ(transmit.type, Type::Transmit);
    EXPECT_EQ(transmit.text, c.air);
    EXPECT_EQ(transmit.frame, c.frame);
    // An empty air text marks the sounding row, which on_air() cannot describe because the
    // sounding has a form of its own.
    EXPECT_EQ(written(transmit.frame), c.air[0] ? on_air(c.air) : fl::serialize_sounding(kStation));
  }
}

// Read back by another station, an undirected frame gives back the text
// the sender logged as its air text: one blank after the address check.
TEST(FsqProtocolSessionSend, UndirectedFrameReadsBackWithItsText) {
  Harness h;
  SendRequest r;
  r.undirected = true;
  r.text = "hello all";
  ASSERT_FALSE(h.session.enqueue(r).empty());
  const auto message = read_back(written(h.run_to_transmit().frame), "q1aaa");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->source, kStation);
  EXPECT_EQ(message->destination, "");
  // The blank is the frame's trigger character and stays at the front of the payload. An
  // undirected frame has no destination in front of it, so a reader that stripped it would no
  // longer match the sender's log.
  EXPECT_EQ(std::string(message->payload.begin(), message->payload.end()), " hello all");
  EXPECT_EQ(h.logged(0).air_text, " hello all");
}

// A relayed request written by the frame writer and read by the first
// relay's endpoint: the relay station's session records a relay request
// whose text starts with the onward hop, as the route predicts.
TEST(FsqProtocolSessionSend, RelayFramesReachTheFirstHopAsRelayRequests) {
  // The same checks run for one and two hops. In both, the frame is addressed to Q2BBB, so one
  // relay station serves for both rounds.
  for (const std::vector<std::string>& hops : {std::vector<std::string>{"Q2BBB"}, {"Q2BBB", "Q3CCC"}}) {
    SCOPED_TRACE(hops.size());
    Harness sender;
    SendRequest r = directed("Q1AAA", DirectedCommand::SignalReport, "hello");
    r.route.hops = hops;
    ASSERT_FALSE(sender.session.enqueue(r).empty());
    const std::string frame = written(sender.run_to_transmit().frame);
    ASSERT_FALSE(frame.empty());

    const auto message = read_back(frame, "q2bbb");
    ASSERT_TRUE(message.has_value());

    FsqSessionOptions relay_options = fixed_options();
    relay_options.station = "q2bbb";
    Harness relay(relay_options);
    // The message is handed over as the endpoint decoded it, so the relay session sees the real
    // trigger, payload and check results and not values made up by the test.
    relay.session.ingest(*message, relay.clock.now());
    const ConversationMessage& got = relay.logged(0);
    EXPECT_EQ(got.source, kStation);
    EXPECT_EQ(got.dest, "q2bbb");
    EXPECT_EQ(got.command, DirectedCommand::Relay);
    EXPECT_EQ(got.role, MessageRole::carried);

    std::string next_destination;
    std::string next_body;
    ASSERT_TRUE(expected_first_hop_retransmission(hops, "Q1AAA", DirectedCommand::SignalReport, "hello", {},
                                                  next_destination, next_body));
    // The body must begin with the next address. With one hop that is the final station, cut out
    // of "Q1AAA? hello"; with two it is Q3CCC, cut out of "Q3CCC;Q1AAA? hello". Normalising the
    // cut text makes it comparable with next_destination, whatever case the sender typed.
    const std::size_t onward = fsq_leading_destination_length(got.body);
    EXPECT_EQ(normalize_callsign(got.body.substr(0, onward)), next_destination);
    EXPECT_EQ(got.body, hops.size() == 1 ? "Q1AAA? hello" : "Q3CCC;Q1AAA? hello");
  }
}

TEST(FsqProtocolSessionSend, MessageRecordsNormaliseAddressesAndSetRoles) {
  Harness h;
  SendRequest routed = directed("Q1AAA", DirectedCommand::SignalReport, "hello");
  routed.route.hops = {"Q2BBB", "Q3CCC"};
  routed.group_thread = "#net";
  SendRequest carried = directed("Q1AAA", DirectedCommand::None, "hi");
  carried.relayed_from = "Q3CCC";
  // A role is asked for that must be overridden: the relayed-from origin makes the record carried.
  // The copy below adds the automatic flag, which in turn wins over the origin.
  carried.role = MessageRole::mailbox_service;
  SendRequest automatic = carried;
  automatic.automatic = true;
  SendRequest allcall;
  allcall.allcall = true;
  allcall.destination = "Q1AAA";
  allcall.text = "x";
  for (const auto& r : {routed, carried, automatic, allcall}) ASSERT_FALSE(h.session.enqueue(r).empty());

  const SessionSnapshot s = h.session.snapshot();
  ASSERT_EQ(s.messages.size(), 4u);
  const ConversationMessage& m0 = s.messages[0];
  EXPECT_EQ(m0.source, kStation);
  EXPECT_EQ(m0.dest, "q1aaa");
  // The record keeps the whole route, lower-cased and joined with semicolons, although the frame
  // is addressed to the first hop alone. Progress starts at 1 as soon as the message is queued.
  EXPECT_EQ(m0.relay_via, "q2bbb;q3ccc");
  EXPECT_EQ(m0.relay_progress, 1u);
  EXPECT_EQ(m0.body, "hello");
  EXPECT_EQ(m0.group_thread, "#net");
  EXPECT_EQ(m0.delivery, DeliveryState::queued);
  EXPECT_FALSE(m0.incoming);
  // Exact equality holds because nothing moves the wall clock between enqueue and here.
  EXPECT_EQ(m0.timestamp, h.wall);
  EXPECT_EQ(s.messages[1].role, MessageRole::carried);
  EXPECT_EQ(s.messages[1].relayed_from, "q3ccc");
  EXPECT_FALSE(s.messages[1].relay_via.has_value());
  EXPECT_EQ(s.messages[2].role, MessageRole::automatic);
  EXPECT_TRUE(s.messages[2].automatic);
  // The destination "Q1AAA" given with the allcall flag must not reach the record.
  EXPECT_EQ(s.messages[3].dest, "allcall");
  EXPECT_TRUE(h.drain().empty());  // enqueue publishes nothing
}

TEST(FsqProtocolSessionSend, RefusesWhatCannotGoOnTheAir) {
  // Without a destination, text needs the undirected flag; a request with neither destination nor
  // text is accepted elsewhere as a sounding.
  SendRequest text_nowhere;
  text_nowhere.text = "hello";
  SendRequest bad_origin = directed("Q1AAA", DirectedCommand::None, "hi");
  bad_origin.relayed_from = "bad origin";
  SendRequest bad_hop = directed("Q1AAA", DirectedCommand::None, "hi");
  // The first hop is valid, so this shows that the later hops are checked as well, and that
  // allcall cannot stand in a route.
  bad_hop.route.hops = {"Q2BBB", "allcall"};
  SendRequest empty_hop = directed("Q1AAA", DirectedCommand::None, "hi");
  empty_hop.route.hops = {""};
  const struct {
    const char* name;
    SendRequest request;
  } refused[] = {
      {"text without destination", text_nowhere},
      {"destination with a blank", directed("Q1 AAA", DirectedCommand::None, "hi")},
      {"destination with a trigger", directed("Q1AAA?", DirectedCommand::None, "hi")},
      {"bad relayed-from", bad_origin},
      {"bad hop", bad_hop},
      {"empty hop", empty_hop},
  };
  Harness h;
  // An empty id is the refusal signal. One session takes all the bad requests, so the empty log
  // and the later "tx-1" prove that none of them left a record or used up a number.
  for (const auto& c : refused) EXPECT_EQ(h.session.enqueue(c.request), "") << c.name;
  EXPECT_TRUE(h.session.snapshot().messages.empty());

  // allcall goes out whatever the destination holds; a refusal used no id.
  SendRequest allcall = directed("not a call!", DirectedCommand::None, "hi");
  allcall.allcall = true;
  EXPECT_EQ(h.session.enqueue(allcall), "tx-1");
}

// Sent and received messages draw from the same counter: "tx-1", then "rx-2", then "tx-3". The
// prefix changes but no number repeats within a session. The second session starts again at 1, so
// an id is unique only together with its session.
TEST(FsqProtocolSessionSend, IdsShareOneCounterPerSession) {
  Harness a;
  Harness b;
  EXPECT_EQ(a.session.enqueue(directed("q1aaa", DirectedCommand::None, "1")), "tx-1");
  a.session.ingest(inbound("Q1AAA", "q9me", ' ', "hi"), a.clock.now());
  EXPECT_EQ(a.session.enqueue(directed("q1aaa", DirectedCommand::None, "2")), "tx-3");
  EXPECT_EQ(a.logged(1).id, "rx-2");
  EXPECT_EQ(b.session.enqueue(directed("q1aaa", DirectedCommand::None, "1")), "tx-1");
}

// Reads log index 0, so it suits tests whose message under test was the first one logged.
DeliveryState delivery_of(Harness& h) { return h.logged(0).delivery; }

// Idle -> Waiting -> Preparing -> Transmitting -> Tail -> Idle, with the
// message state in the log at each step and every boundary met exactly.
TEST(FsqProtocolSessionPhases, FrontMessageWalksThroughThePhases) {
  Harness h;
  const std::string id = h.session.enqueue(directed("q1aaa", DirectedCommand::None, "hi"));
  // Even a tick with no time passed moves the message from Idle to Waiting. The backoff is counted
  // from that tick, not from enqueue, and the move publishes no action.
  EXPECT_TRUE(h.tick_after_ms(0).empty());
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Waiting);
  EXPECT_EQ(delivery_of(h), DeliveryState::waiting);

  EXPECT_TRUE(h.tick_after_ms(49).empty());  // backoff 50 ms from entering Waiting
  auto actions = h.tick_after_ms(1);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Prepare);
  EXPECT_EQ(actions[0].text, id);
  EXPECT_EQ(actions[0].frame, (OutboundFrame{"q1aaa", ' ', "hi", {}}));
  EXPECT_EQ(delivery_of(h), DeliveryState::transmitting);
  EXPECT_TRUE(h.session.snapshot().transmitting);

  EXPECT_TRUE(h.tick_after_ms(99).empty());
  actions = h.tick_after_ms(1);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Transmit);
  EXPECT_EQ(actions[0].text, "q1aaa hi");
  EXPECT_EQ(delivery_of(h), DeliveryState::in_flight);

  EXPECT_TRUE(h.tick_after_ms(60'000).empty());  // no time-out while transmitting
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Transmitting);
  // The tail counts from the time passed in here, not from the Transmit action. The phase changes
  // at once, without a tick, while Finished has to wait for the tick on which the 100 ms are up.
  h.session.notify_transmit_complete(h.clock.now());
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Tail);
  EXPECT_TRUE(h.tick_after_ms(99).empty());
  actions = h.tick_after_ms(1);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Finished);
  EXPECT_EQ(actions[0].text, id);
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Idle);
  EXPECT_EQ(delivery_of(h), DeliveryState::sent);
  EXPECT_FALSE(h.session.snapshot().transmitting);

  // A completion report outside Transmitting changes nothing.
  h.session.notify_transmit_complete(h.clock.now());
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Idle);
}

// Milliseconds from entering Waiting to the Prepare action, ticking every ms.
long long backoff_of(Harness& h) {
  // The first tick enters Waiting and is not counted; after that one tick is one millisecond, so a
  // 50 ms backoff gives 50. The 10,000 limit ends the loop if Prepare never comes. Aborting
  // empties the queue and returns the session to Idle, so the next call measures one new message.
  h.session.enqueue(directed("q1aaa", DirectedCommand::None, "hi"));
  h.tick_after_ms(1);
  long long waited = 0;
  while (h.session.tx_phase() == TxPhase::Waiting && waited < 10'000) {
    h.tick_after_ms(1);
    ++waited;
  }
  h.session.abort_transmission(h.clock.now());
  h.drain();
  return waited;
}

TEST(FsqProtocolSessionPhases, BackoffIsDrawnWithinItsBoundsFromTheSeed) {
  // Bounds of 50 and 500 inclusive give 451 possible values, which is the modulus used below.
  FsqSessionOptions wide = fixed_options();
  wide.backoff_max_ms = 500;
  FsqSessionOptions zero_seed = wide;
  zero_seed.seed = 0;
  Harness a(wide);
  Harness b(zero_seed);
  // The test runs its own copy of the generator in step with the session, in unsigned 32-bit
  // arithmetic that wraps. From seed 1 the first state is 1664525 + 1013904223 = 1015568748; its
  // remainder by 451 is 183, so the first backoff is 233 ms. This also requires one draw per
  // message: a second draw for the same message would put the sequences out of step.
  std::uint32_t state = 1;
  std::vector<long long> draws;
  for (int i = 0; i < 12; ++i) {
    const long long got = backoff_of(a);
    EXPECT_GE(got, 50);
    EXPECT_LE(got, 500);
    state = state * 1664525u + 1013904223u;
    EXPECT_EQ(got, 50 + static_cast<long long>(state % 451u));
    EXPECT_EQ(backoff_of(b), got);  // seed 0 is seed 1
    draws.push_back(got);
  }
  // Guards against a generator stuck on one value, which the range checks alone would let through.
  EXPECT_GT(std::set<long long>(draws.begin(), draws.end()).size(), 1u);

  FsqSessionOptions equal = fixed_options();
  equal.backoff_min_ms = 120;
  equal.backoff_max_ms = 80;  // not above the lower bound: always the lower bound
  Harness c(equal);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff_of(c), 120);
}

TEST(FsqProtocolSessionPhases, ListensBeforeTalking) {
  Harness h;
  h.session.enqueue(directed("q1aaa", DirectedCommand::None, "hi"));
  h.tick_after_ms(0);  // Waiting
  // The report stays in force until another one replaces it, so a full second passes without
  // Prepare although the 50 ms backoff is long over.
  h.session.observe_channel({true, 3.0, h.clock.now()});
  EXPECT_TRUE(h.tick_after_ms(1000).empty());
  EXPECT_TRUE(h.session.busy(h.clock.now()));
  h.session.observe_channel({false, 0.0, h.clock.now()});
  EXPECT_TRUE(h.tick_after_ms(10).empty());  // first free tick: the count starts here
  EXPECT_TRUE(h.tick_after_ms(49).empty());
  ASSERT_EQ(h.tick_after_ms(1).size(), 1u);  // Prepare 50 ms after the first free tick

  // A reception while preparing postpones; the backoff is counted again
  // from the first free tick after the reception's hold ran out.
  h.session.ingest_monitor(reception(0, "Q1AAA", "q1aaa:xx q9me hel"), h.clock.now());
  EXPECT_TRUE(h.session.receive_active(h.clock.now()));
  // The report came in at the current time, call it 0; this tick is at 10 ms. The hold lasts until
  // 4000 ms, so the next two ticks land at 3999 and 4000, and Prepare is due at 4050. Postponed
  // carries the message id and puts the message back to waiting, still at the front of the queue.
  auto actions = h.tick_after_ms(10);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Postponed);
  EXPECT_EQ(actions[0].text, "tx-1");
  EXPECT_EQ(delivery_of(h), DeliveryState::waiting);
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Waiting);
  EXPECT_TRUE(h.tick_after_ms(3989).empty());  // 3999 ms after the report: still receiving
  EXPECT_TRUE(h.session.receive_active(h.clock.now()));
  EXPECT_TRUE(h.tick_after_ms(1).empty());  // hold over: first free tick
  EXPECT_FALSE(h.session.receive_active(h.clock.now()));
  EXPECT_TRUE(h.tick_after_ms(49).empty());
  actions = h.tick_after_ms(1);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Prepare);

  // A busy slot while preparing postpones too.
  h.session.observe_channel({true, 0.0, h.clock.now()});
  // A single busy report is enough to take back a message that has not reached Transmitting.
  EXPECT_EQ(h.tick_after_ms(10).at(0).type, Type::Postponed);
}

TEST(FsqProtocolSessionPhases, ReceptionEndedReportStopsTheHoldAtOnce) {
  Harness h;
  h.session.ingest_monitor(reception(0, "Q1AAA", "partial"), h.clock.now());
  EXPECT_TRUE(h.session.busy(h.clock.now()));
  // The steady clock has not moved since the first report, so the hold would still have about four
  // seconds to run; the end report cuts it short without a tick.
  h.session.ingest_monitor(reception(8, "Q1AAA", ""), h.clock.now());
  EXPECT_FALSE(h.session.receive_active(h.clock.now()));
  EXPECT_FALSE(h.session.busy(h.clock.now()));
  h.session.ingest_monitor(reception(5, "Q1AAA", "other kind"), h.clock.now());
  EXPECT_FALSE(h.session.busy(h.clock.now()));
}

TEST(FsqProtocolSessionPhases, RefusedTransmissionFailsTheFrontAndTheNextOneWaits) {
  Harness h;
  const std::string first = h.session.enqueue(directed("q1aaa", DirectedCommand::None, "one"));
  const std::string second = h.session.enqueue(directed("q1aaa", DirectedCommand::None, "two"));
  h.run_to_transmit();
  // A refusal goes straight to Idle with no Tail, since nothing was keyed. The host gets the same
  // Finished action as after a success, and the failure shows in the log's delivery state.
  h.session.notify_transmit_refused(h.clock.now());
  auto actions = h.drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Finished);
  EXPECT_EQ(actions[0].text, first);
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Idle);
  EXPECT_EQ(h.logged(0).delivery, DeliveryState::failed);
  // The next message starts its own Waiting phase on the following tick and does not inherit the
  // backoff the first one already served.
  EXPECT_TRUE(h.tick_after_ms(1).empty());
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Waiting);
  EXPECT_EQ(h.logged(1).delivery, DeliveryState::waiting);
  EXPECT_EQ(h.run_to_transmit().text, "q1aaa two");
  EXPECT_EQ(second, "tx-2");
}

TEST(FsqProtocolSessionPhases, CancelTakesBackAllButTheMessageOnTheAir) {
  Harness h;
  const std::string a = h.session.enqueue(directed("q1aaa", DirectedCommand::None, "a"));
  const std::string b = h.session.enqueue(directed("q1aaa", DirectedCommand::None, "b"));
  const std::string c = h.session.enqueue(directed("q1aaa", DirectedCommand::None, "c"));
  EXPECT_FALSE(h.session.cancel("tx-9"));
  // Ids are matched exactly, including case.
  EXPECT_FALSE(h.session.cancel("TX-1"));

  // Not the front: no action, no phase change.
  h.tick_after_ms(0);
  EXPECT_TRUE(h.session.cancel(b));
  EXPECT_TRUE(h.drain().empty());
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Waiting);
  EXPECT_EQ(h.logged(1).delivery, DeliveryState::cancelled);

  // The front while preparing: Postponed.
  h.tick_after_ms(50);
  // The backoff started with the tick of zero length above, so 50 ms bring the front to Preparing.
  // That tick drained the Prepare action, which leaves the queue empty for the check after the
  // cancel.
  ASSERT_EQ(h.session.tx_phase(), TxPhase::Preparing);
  EXPECT_TRUE(h.session.cancel(a));
  auto actions = h.drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Postponed);
  // Once Prepare was published, cancelling answers with Postponed so the host can stop preparing;
  // while still waiting, the last case below, it answers with Finished.
  EXPECT_EQ(actions[0].text, a);
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Idle);
  EXPECT_EQ(h.logged(0).delivery, DeliveryState::cancelled);

  // The front on the air cannot be taken back.
  h.run_to_transmit();
  // With a and b cancelled, c is what the session picked up. The refused cancel must leave the
  // transmission running, or the host would send a message the log calls cancelled.
  EXPECT_FALSE(h.session.cancel(c));
  EXPECT_EQ(h.session.tx_phase(), TxPhase::Transmitting);

  // The front while waiting: Finished.
  h.session.notify_transmit_complete(h.clock.now());
  h.tick_after_ms(100);
  const std::string d = h.session.enqueue(directed("q1aaa", DirectedCommand::None, "d"));
  h.tick_after_ms(1);
  ASSERT_EQ(h.session.tx_phase(), TxPhase::Waiting);
  h.drain();
  EXPECT_TRUE(h.session.cancel(d));
  actions = h.drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Finished);
  EXPECT_EQ(actions[0].text, d);
}

TEST(FsqProtocolSessionPhases, AbortCancelsEverythingAndReportsOnlyTheMessageInProgress) {
  Harness idle;
  for (const char* t : {"1", "2", "3"}) idle.session.enqueue(directed("q1aaa", DirectedCommand::None, t));
  // No tick has run, so the three messages are queued but none is in progress, and aborting them
  // publishes nothing.
  idle.session.abort_transmission(idle.clock.now());
  EXPECT_TRUE(idle.drain().empty());
  idle.snap = idle.session.snapshot();
  for (const auto& m : idle.snap.messages) EXPECT_EQ(m.delivery, DeliveryState::cancelled);
  // A long tick shows that the queue itself was emptied and not just the log entries marked.
  EXPECT_TRUE(idle.tick_after_ms(1000).empty());
  EXPECT_EQ(idle.session.tx_phase(), TxPhase::Idle);

  Harness busy;
  for (const char* t : {"1", "2"}) busy.session.enqueue(directed("q1aaa", DirectedCommand::None, t));
  busy.run_to_transmit();
  busy.session.abort_transmission(busy.clock.now());
  const auto actions = busy.drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, Type::Finished);
  // Finished is published once, for the message on the air. The second one had no earlier action,
  // so its cancellation shows in the log alone.
  EXPECT_EQ(actions[0].text, "tx-1");
  EXPECT_EQ(busy.session.tx_phase(), TxPhase::Idle);
  EXPECT_EQ(busy.logged(1).delivery, DeliveryState::cancelled);
}

TEST(FsqProtocolSessionPhases, IdleIntervalOnlyWhenConfigured) {
  Harness off;
  // Fifty minutes of fake time with the interval left at its default must stay silent.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(off.tick_after_ms(60'000).empty());

  FsqSessionOptions options = fixed_options();
  options.idle_interval_s = 10;
  Harness h(options);
  // With no earlier transmission or interval to count from, the first tick publishes at once; the
  // second action is due 10,000 ms after it.
  EXPECT_EQ(h.tick_after_ms(0).at(0).type, Type::IdleInterval);
  EXPECT_TRUE(h.tick_after_ms(9999).empty());
  EXPECT_EQ(h.tick_after_ms(1).at(0).type, Type::IdleInterval);
  h.session.observe_channel({true, 0.0, h.clock.now()});
  EXPECT_TRUE(h.tick_after_ms(20'000).empty());  // not while the slot is busy
  h.session.observe_channel({false, 0.0, h.clock.now()});
  // The interval fell due while the slot was busy and was held back, so the first free tick
  // publishes it with no further delay.
  EXPECT_EQ(h.tick_after_ms(0).at(0).type, Type::IdleInterval);

  // A transmission restarts the interval.
  h.session.enqueue(directed("q1aaa", DirectedCommand::None, "hi"));
  h.run_to_transmit();
  // The interval counts from the completion report and not from the end of the 100 ms tail. The
  // times below are computed from this point and passed to tick directly, leaving the harness
  // clock where it was.
  const auto transmitted = h.clock.now();
  h.session.notify_transmit_complete(transmitted);
  EXPECT_EQ(h.tick_after_ms(100).at(0).type, Type::Finished);
  h.session.tick(transmitted + milliseconds(9999));
  EXPECT_TRUE(h.drain().empty());
  h.session.tick(transmitted + seconds(10));
  EXPECT_EQ(h.drain_types(), std::vector<Type>{Type::IdleInterval});
}

TEST(FsqProtocolSessionPhases, PttTailCanBeChangedButNotMadeNegative) {
  Harness h;
  h.session.set_ptt_tail(milliseconds(-5));
  h.session.enqueue(directed("q1aaa", DirectedCommand::None, "hi"));
  h.run_to_transmit();
  h.session.notify_transmit_complete(h.clock.now());
  EXPECT_TRUE(h.tick_after_ms(99).empty());  // still the configured 100 ms
  // Changed while the tail is already running: 99 ms have passed, 200 more make 299, and the last
  // millisecond reaches 300. The length is therefore compared on the tick and not fixed as a
  // deadline when Tail begins.
  h.session.set_ptt_tail(milliseconds(300));
  EXPECT_TRUE(h.tick_after_ms(200).empty());
  EXPECT_EQ(h.tick_after_ms(1).at(0).type, Type::Finished);
}

// Reception.

TEST(FsqProtocolSessionReceive, WhatIsRecordedAndWhatTouchesTheHeardList) {
  // The log and the heard list follow separate rules. An address-only frame refreshes the list
  // without a record, an untrusted frame is recorded without touching the list, and the station's
  // own frame does neither. Where both apply, Heard comes before Received.
  const struct {
    const char* name;
    transport::InboundMessage message;
    std::vector<Type> actions;
    bool recorded;
    bool heard;
  } cases[] = {
      {"own transmission", inbound("Q9ME", "q1aaa", ' ', "hi"), {}, false, false},
      {"address-only frame", inbound("Q1AAA", "", 0, "", 3, true, 1), {Type::Heard}, false, true},
      {"untrusted", inbound("Q1AAA", "q9me", ' ', "hi", 2), {Type::Received}, true, false},
      {"no source", inbound("", "q9me", ' ', "hi"), {Type::Received}, true, false},
      {"plain", inbound("Q1AAA", "q9me", ' ', "hi"), {Type::Heard, Type::Received}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.session.ingest(c.message, h.clock.now());
    EXPECT_EQ(h.drain_types(), c.actions);
    const SessionSnapshot s = h.session.snapshot();
    EXPECT_EQ(s.messages.size(), c.recorded ? 1u : 0u);
    // The source arrives as "Q1AAA" but is looked up in lower case, because entries are stored
    // under the normalised call.
    EXPECT_EQ(h.session.heard("q1aaa").has_value(), c.heard);
    EXPECT_EQ(s.heard.size(), c.heard ? 1u : 0u);
  }
}

TEST(FsqProtocolSessionReceive, RecordsTheParsedMessage) {
  Harness h;
  // The figure is set before the message and applies to what is received until it is withdrawn, so
  // it must be noted before ingest.
  h.session.note_calibrated_snr(-4.5, true);
  transport::InboundMessage in = inbound("Q1AAA", "q9me", '#', "[notes]buy milk");
  std::get<transport::FsqMessageMetadata>(in.metadata).crc16_state = 2;
  std::get<transport::FsqMessageMetadata>(in.metadata).crc16_verified = true;
  h.session.ingest(in, h.clock.now());
  h.session.note_calibrated_snr(std::nullopt, false);
  const auto actions = h.drain();
  ASSERT_EQ(actions.size(), 2u);
  // The text of an action depends on its type: Heard names the station, Received names the log
  // entry.
  EXPECT_EQ(actions[0].text, "q1aaa");
  EXPECT_EQ(actions[1].text, "rx-1");
  const ConversationMessage& m = h.logged(0);
  EXPECT_EQ(m.id, "rx-1");
  EXPECT_EQ(m.source, "q1aaa");
  EXPECT_EQ(m.dest, "q9me");
  EXPECT_EQ(m.command, DirectedCommand::MailboxWrite);
  EXPECT_EQ(m.filename, "notes");
  EXPECT_EQ(m.body, "buy milk");
  // For a received message the air text is the payload as delivered, without destination or
  // trigger, while the body has the file name taken off.
  EXPECT_EQ(m.air_text, "[notes]buy milk");
  EXPECT_EQ(m.delivery, DeliveryState::sent);
  EXPECT_TRUE(m.incoming);
  EXPECT_EQ(m.snr, -4.5);
  EXPECT_TRUE(m.crc_valid);
  EXPECT_TRUE(m.crc16_verified);
  EXPECT_EQ(m.crc16_present, true);
  EXPECT_EQ(m.role, MessageRole::mailbox_service);
  EXPECT_EQ(m.timestamp, h.wall);

  // The withdrawn figure is not used for the next message.
  h.session.ingest(inbound("Q1AAA", "q9me", ' ', "again"), h.clock.now());
  EXPECT_FALSE(h.logged(1).snr.has_value());
}

TEST(FsqProtocolSessionReceive, RolesAndTrafficTimes) {
  // The last two columns differ on purpose. Traffic means a trusted plain message from the station
  // itself, so relay, mailbox, carried and announcement messages leave the time untouched. The
  // same version-like token is automatic when sent to allcall but ordinary traffic when addressed
  // to a station.
  const struct {
    const char* name;
    transport::InboundMessage message;
    MessageRole role;
    bool automatic;
    bool traffic;
  } cases[] = {
      {"plain", inbound("Q1AAA", "q9me", ' ', "hi"), MessageRole::none, false, true},
      {"relay request", inbound("Q1AAA", "q9me", ';', "q3ccc hi"), MessageRole::carried, false, false},
      {"mailbox read", inbound("Q1AAA", "q9me", '+', "[box]"), MessageRole::mailbox_service, false, false},
      {"announcement", inbound("Q1AAA", "q9me", ' ', "Keldrin 1.2 M4W2"), MessageRole::automatic, false, false},
      {"allcall token", inbound("Q1AAA", "allcall", ' ', "other 2.0 M3"), MessageRole::automatic, true, false},
      {"token to a station", inbound("Q1AAA", "q9me", ' ', "other 2.0 M3"), MessageRole::none, false, true},
      {"carried", inbound("Q1AAA", "q9me", '[', "q3ccc]hi"), MessageRole::none, false, false},
      {"untrusted", inbound("Q1AAA", "q9me", ' ', "hi", 2), MessageRole::none, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.session.note_overheard("q1aaa", true, h.clock.now());  // an entry even for untrusted traffic
    // Five seconds separate the overheard entry from the message, so a traffic time equal to
    // h.wall can only have come from the message.
    h.advance_wall(seconds(5));
    h.session.ingest(c.message, h.clock.now());
    const ConversationMessage& m = h.logged(0);
    EXPECT_EQ(m.role, c.role);
    EXPECT_EQ(m.automatic, c.automatic);
    EXPECT_EQ(h.session.heard("q1aaa")->traffic_heard[0], c.traffic ? h.wall : WallTime{});
  }

  // The traffic time is raised, never lowered.
  Harness h;
  h.session.ingest(inbound("Q1AAA", "q9me", ' ', "hi"), h.clock.now());
  const WallTime first = h.wall;
  // The wall clock can be set back. The last-heard time follows it, but the traffic time keeps its
  // maximum, so it stays 30 seconds ahead of last_heard here.
  h.advance_wall(-seconds(30));
  h.session.ingest(inbound("Q1AAA", "q9me", ' ', "hi"), h.clock.now());
  EXPECT_EQ(h.session.heard("q1aaa")->traffic_heard[0], first);
  EXPECT_EQ(h.session.heard("q1aaa")->last_heard, h.wall);
}

TEST(FsqProtocolSessionReceive, AlertsOnlyFromTrustedCheckedSenders) {
  // An alert needs both a trusted verdict and a valid address check; the two failing rows lack one
  // each and still publish other actions. In the carried row the sender Q2BBB becomes via, and the
  // station is the origin named before the bracket, so the alert points to who needs help and not
  // to who passed it on.
  const struct {
    const char* name;
    transport::InboundMessage message;
    bool alert;
    const char* station;
    const char* via;
  } cases[] = {
      {"direct", inbound("Q1AAA", "q9me", '|', "help"), true, "q1aaa", ""},
      {"carried", inbound("Q2BBB", "q9me", '[', "q3ccc]|help"), true, "q3ccc", "q2bbb"},
      {"no check", inbound("Q1AAA", "q9me", '|', "help", 3, false), false, "", ""},
      {"untrusted", inbound("Q1AAA", "q9me", '|', "help", 2), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.session.ingest(c.message, h.clock.now());
    const auto actions = h.drain();
    ASSERT_FALSE(actions.empty());
    // Alert must be the last action, after the ones for hearing and recording, so a host that
    // reacts to it finds the message already in the log.
    EXPECT_EQ(actions.back().type == Type::Alert, c.alert);
    if (!c.alert) continue;
    EXPECT_EQ(actions.back().text, "help");
    EXPECT_EQ(actions.back().station, c.station);
    EXPECT_EQ(actions.back().via, c.via);
    EXPECT_EQ(actions.back().frame, OutboundFrame{});
  }
}

TEST(FsqProtocolSessionReceive, HeardEntriesKeepSignalFiguresAndSpelling) {
  Harness h;
  // Hearing a message this way updates the list alone: no log entry, no Received action and no
  // reception hold on the transmitter.
  h.session.note_heard(inbound("Q1AAA", "q9me", ' ', "hi"), h.clock.now());
  EXPECT_EQ(h.drain_types(), std::vector<Type>{Type::Heard});
  EXPECT_TRUE(h.session.snapshot().messages.empty());
  EXPECT_FALSE(h.session.receive_active(h.clock.now()));
  auto e = h.session.heard("q1aaa");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->call, "q1aaa");
  EXPECT_EQ(e->display, "Q1AAA");
  EXPECT_FALSE(e->last_snr_db || e->best_snr_db);
  EXPECT_EQ(e->first_heard, h.wall);
  EXPECT_EQ(e->last_bearer, transport::LinkTransportKind::fsq);
  EXPECT_TRUE(e->recent);
  EXPECT_TRUE(e->crc_valid);

  const WallTime first = h.wall;
  h.advance_wall(seconds(1));
  // Two hearings at 7.5 and then 3.0 dB separate the latest figure from the best one. The 99.0 is
  // noted as not valid, so it must reach neither.
  for (double snr : {7.5, 3.0}) {
    h.session.note_calibrated_snr(snr, true);
    h.session.note_overheard("q1aaa", false, h.clock.now());
    h.session.note_calibrated_snr(99.0, false);
  }
  e = h.session.heard("q1aaa");
  EXPECT_EQ(e->last_snr_db, 3.0);
  EXPECT_EQ(e->best_snr_db, 7.5);
  EXPECT_EQ(e->first_heard, first);
  EXPECT_EQ(e->last_heard, h.wall);
  // The displayed spelling and the check result follow the latest hearing, even where that lowers
  // them, while first_heard keeps the original time.
  EXPECT_EQ(e->display, "q1aaa");
  EXPECT_FALSE(e->crc_valid);
  EXPECT_FALSE(h.session.heard("Q1AAA").has_value());  // exact key only
}

TEST(FsqProtocolSessionReceive, HeardListAgesByTheWallClock) {
  FsqSessionOptions options = fixed_options();
  options.forget_after_s = 0;
  Harness keep(options);
  keep.session.note_overheard("q1aaa", true, keep.clock.now());
  // The steady clock moves by 1 ms per tick here, so the ageing seen below can come from the wall
  // clock alone. Both limits are exclusive: exactly 600 s is still recent and exactly 60 s is
  // still kept, and one nanosecond more crosses the line.
  keep.advance_wall(seconds(600));
  keep.tick_after_ms(1);
  EXPECT_TRUE(keep.session.heard("q1aaa")->recent);  // exactly 600 s: still recent
  keep.advance_wall(std::chrono::nanoseconds(1));
  keep.tick_after_ms(1);
  EXPECT_FALSE(keep.session.heard("q1aaa")->recent);
  keep.advance_wall(std::chrono::hours(24 * 365));
  keep.tick_after_ms(1);
  EXPECT_TRUE(keep.session.heard("q1aaa").has_value());  // forget 0: kept for ever

  options.forget_after_s = 60;
  // Zero switches the window off, just as it does for forgetting; treating it as a length of zero
  // would make the entry stale at once.
  options.recent_window_s = 0;
  Harness forget(options);
  forget.session.note_overheard("q1aaa", true, forget.clock.now());
  forget.advance_wall(seconds(60));
  forget.tick_after_ms(1);
  ASSERT_TRUE(forget.session.heard("q1aaa").has_value());
  EXPECT_TRUE(forget.session.heard("q1aaa")->recent);  // window 0 never clears it
  forget.advance_wall(std::chrono::nanoseconds(1));
  forget.tick_after_ms(1);
  EXPECT_FALSE(forget.session.heard("q1aaa").has_value());
  EXPECT_TRUE(forget.session.snapshot().heard.empty());
}

TEST(FsqProtocolSessionReceive, AdoptHeardMergesByLastHeard) {
  Harness ours;
  Harness theirs;
  // Adopting its own list must be harmless, since merging into the list being read could otherwise
  // disturb it. The call is repeated further down with entries present.
  ours.session.adopt_heard(ours.session);  // with itself: nothing
  EXPECT_TRUE(ours.session.snapshot().heard.empty());

  // Theirs: heard first and best, but longer ago.
  theirs.session.note_calibrated_snr(9.0, true);
  theirs.session.ingest(inbound("Q1AAA", "q9me", ' ', "hi"), theirs.clock.now());
  theirs.session.note_overheard("q2bbb", true, theirs.clock.now());
  ours.wall = theirs.wall + seconds(100);
  ours.session.note_calibrated_snr(2.0, true);
  ours.session.note_overheard("Q1AAA", false, ours.clock.now());
  // Both sides know q1aaa, ours heard 100 s later. The merge takes the earlier first_heard and the
  // higher best figure, 9.0 over 2.0, and keeps the rest from the newer entry.
  ours.session.adopt_heard(theirs.session);
  ours.session.adopt_heard(ours.session);

  const auto a = ours.session.heard("q1aaa");
  EXPECT_EQ(a->first_heard, theirs.wall);
  EXPECT_EQ(a->best_snr_db, 9.0);
  EXPECT_EQ(a->last_heard, ours.wall);
  EXPECT_EQ(a->last_snr_db, 2.0);
  EXPECT_FALSE(a->crc_valid);
  // Their entry has a traffic time from the ingested message, ours has none. The field goes with
  // the newer entry and is not merged, so it stays at zero.
  EXPECT_EQ(a->traffic_heard[0], WallTime{});
  ASSERT_TRUE(ours.session.heard("q2bbb").has_value());  // missing entries are copied

  // The other way round, the newer entry's fields win.
  theirs.session.adopt_heard(ours.session);
  const auto b = theirs.session.heard("q1aaa");
  EXPECT_EQ(b->last_heard, ours.wall);
  EXPECT_EQ(b->last_snr_db, 2.0);
  EXPECT_EQ(b->best_snr_db, 9.0);
  EXPECT_EQ(b->first_heard, theirs.wall);
  EXPECT_FALSE(b->crc_valid);
}

TEST(FsqProtocolSessionReceive, ReceptionInProgressInTheSnapshot) {
  Harness h;
  // Before the first tick busyness is judged at time zero.
  h.session.ingest_monitor(reception(0, "Q1AAA", "q1aaa:xx q9me hel"), h.clock.now());
  SessionSnapshot s = h.session.snapshot();
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.receiving_from, "Q1AAA");
  EXPECT_EQ(s.receiving_text, "q1aaa:xx q9me hel");
  // The hold is over at exactly 4000 ms. Busy ends, but the sender remains in the snapshot,
  // because running out of time is not a report that the reception ended.
  h.tick_after_ms(4000);
  s = h.session.snapshot();
  EXPECT_FALSE(s.busy);  // the hold ran out
  EXPECT_EQ(s.receiving_from, "Q1AAA");

  // No sender yet: the text is kept but nothing counts as receiving.
  h.session.ingest_monitor(reception(0, "", "hel"), h.clock.now());
  // The hold needs a sender, so this report replaces the old sender with an empty one and the
  // snapshot then hides the text as well.
  EXPECT_FALSE(h.session.receive_active(h.clock.now()));
  h.tick_after_ms(1);
  s = h.session.snapshot();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.receiving_from, "");
  EXPECT_EQ(s.receiving_text, "");

  // The station's own frame heard back is busy but not shown as received.
  h.session.ingest_monitor(reception(0, kStation, "own"), h.clock.now());
  h.tick_after_ms(1);
  s = h.session.snapshot();
  // Hearing itself must still keep the station from transmitting, even though there is nothing to
  // show to the user.
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.receiving_from, "");

  // The end report clears the reception first, so the busy state below can come from the channel
  // observation alone.
  h.session.ingest_monitor(reception(8, "", ""), h.clock.now());
  h.session.observe_channel({true, 1.0, h.clock.now()});
  h.tick_after_ms(1);
  s = h.session.snapshot();
  EXPECT_TRUE(s.busy);  // the slot itself
  EXPECT_EQ(s.receiving_text, "");
}

TEST(FsqProtocolSessionReceive, SnapshotListsHeardNewestFirstAndLogOldestFirst) {
  Harness h;
  // Each station is heard one second after the one before, which gives a definite order for the
  // newest-first list.
  for (const char* call : {"q1aaa", "q2bbb", "q3ccc"}) {
    h.session.ingest(inbound(call, "q9me", ' ', call), h.clock.now());
    h.advance_wall(seconds(1));
  }
  // Refreshing the oldest entry moves it to the front of the heard list. The message log is not
  // affected, since an overheard station creates no record.
  h.session.note_overheard("q1aaa", true, h.clock.now());
  const SessionSnapshot s = h.session.snapshot();
  ASSERT_EQ(s.heard.size(), 3u);
  EXPECT_EQ(s.heard[0].call, "q1aaa");
  EXPECT_EQ(s.heard[1].call, "q3ccc");
  EXPECT_EQ(s.heard[2].call, "q2bbb");
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[0].body, "q1aaa");
  EXPECT_EQ(s.messages[2].body, "q3ccc");

  // The wall clock has not moved since q1aaa was refreshed, so both entries carry the same time.
  // The one refreshed last must still come first, which sorting by time alone would not guarantee.
  h.session.note_overheard("q2bbb", true, h.clock.now());
  EXPECT_EQ(h.session.snapshot().heard[0].call, "q2bbb");
}

// What a snapshot shows, field by field, for comparing two of them.
std::string summary(const SessionSnapshot& s) {
  // Covers the fields the exchange below can change; a new snapshot field that moves the revision
  // has to be added here, or the comparison reports a mismatch. The value -999 stands for an
  // absent figure.
  std::string out = std::to_string(s.busy) + std::to_string(s.transmitting) + s.receiving_from + "|" +
                    s.receiving_text + "|";
  for (const auto& h : s.heard) {
    out += h.call + std::to_string(h.last_heard.time_since_epoch().count()) + std::to_string(h.recent) +
           std::to_string(h.last_snr_db.value_or(-999)) + ",";
  }
  for (const auto& m : s.messages) out += m.id + std::to_string(static_cast<int>(m.delivery)) + ",";
  return out;
}

// A host may keep its last snapshot while the revision stands: across a
// whole exchange, every change of the snapshot moves the revision, and
// quiet pump turns do not.
TEST(FsqProtocolSessionReceive, RevisionMovesExactlyWhenTheSnapshotChanges) {
  FsqSessionOptions options = fixed_options();
  // Two seconds, so the recent flag runs out within the final loop, apart from the end of the
  // reception hold.
  options.recent_window_s = 2;
  Harness h(options);
  std::uint64_t revision = h.session.snapshot_revision();
  std::string shown = summary(h.session.snapshot());
  int changes = 0;
  int quiet = 0;
  const auto check = [&](const char* step) {
    const std::string now_shown = summary(h.session.snapshot());
    const std::uint64_t now_revision = h.session.snapshot_revision();
    // The two booleans must agree, so this fails both when a change leaves the revision standing,
    // which would show stale data, and when the revision moves for nothing, which would cost
    // needless copies.
    EXPECT_EQ(now_shown != shown, now_revision != revision) << step;
    changes += now_shown != shown;
    quiet += now_shown == shown;
    shown = now_shown;
    revision = now_revision;
    // The actions are not examined here; draining keeps them from piling up.
    h.drain();
  };
  h.session.enqueue(directed("q1aaa", DirectedCommand::None, "hi"));
  check("enqueue");
  // 400 ms in steps of 20 cover backoff and preparation and leave some quiet ticks after Transmit.
  for (int i = 0; i < 20; ++i) {
    h.session.tick(h.clock.advance_ms(20));
    check("tick to transmit");
  }
  h.session.notify_transmit_complete(h.clock.now());
  check("complete");
  for (int i = 0; i < 10; ++i) {
    h.session.tick(h.clock.advance_ms(20));
    check("tail");
  }
  h.session.observe_channel({true, 0.0, h.clock.now()});
  check("busy");
  h.session.observe_channel({true, 0.0, h.clock.now()});
  check("still busy");
  h.session.observe_channel({false, 0.0, h.clock.now()});
  check("clear");
  h.session.ingest_monitor(reception(0, "Q1AAA", "q1aaa:xx q9me he"), h.clock.now());
  check("reception");
  h.session.ingest_monitor(reception(0, "Q1AAA", "q1aaa:xx q9me hel"), h.clock.now());
  check("more text");
  h.session.tick(h.clock.advance_ms(20));
  check("tick while receiving");
  h.session.ingest(inbound("Q1AAA", "q9me", ' ', "hello"), h.clock.now());
  check("message");
  // 250 steps of 20 ms move both clocks by 5 s, past the 2 s recent window and the 4 s hold.
  // Almost every step must be quiet.
  for (int i = 0; i < 250; ++i) {
    h.advance_wall(milliseconds(20));
    h.session.tick(h.clock.advance_ms(20));
    check("hold and recent window run out");
  }
  EXPECT_FALSE(h.session.snapshot().busy);
  h.session.ingest_monitor(reception(8, "", ""), h.clock.now());
  check("reception ended");
  // Without these counts the test could pass with nothing ever changing, or with no quiet turn to
  // judge.
  EXPECT_GE(changes, 10);
  EXPECT_GE(quiet, 200);
}

TEST(FsqProtocolSessionBounds, MessageLogKeepsTheNewestAndCountsDrops) {
  FsqSessionOptions options = fixed_options();
  options.max_messages = 3;
  Harness h(options);
  for (const char* t : {"1", "2"}) h.session.enqueue(directed("q1aaa", DirectedCommand::None, t));
  for (const char* t : {"3", "4", "5"}) h.session.ingest(inbound("Q1AAA", "q9me", ' ', t), h.clock.now());
  SessionSnapshot s = h.session.snapshot();
  ASSERT_EQ(s.messages.size(), 3u);
  // Five messages against a limit of three push out "1" and "2", both of them queued for sending.
  // Sent and received messages share the one limit.
  EXPECT_EQ(s.messages[0].body, "3");
  EXPECT_EQ(h.session.messages_dropped(), 2u);

  // A queued message whose log entry is gone still goes out.
  EXPECT_EQ(h.run_to_transmit().text, "q1aaa 1");
  // Completion has to work without a log entry to update: the Finished action still appears.
  h.session.notify_transmit_complete(h.clock.now());
  EXPECT_EQ(h.tick_after_ms(100).at(0).type, Type::Finished);
}

TEST(FsqProtocolSessionBounds, HeardListForgetsTheStationHeardLongestAgo) {
  Harness h;
  const std::size_t limit = FsqProtocolSession::kMaxHeardStations;
  // One station more than the limit is added, a millisecond of wall time apart, so q0x is the
  // oldest without a tie and is the one to go.
  for (std::size_t i = 0; i <= limit; ++i) {
    h.session.note_overheard("q" + std::to_string(i) + "x", true, h.clock.now());
    h.advance_wall(milliseconds(1));
  }
  h.drain();
  EXPECT_EQ(h.session.snapshot().heard.size(), limit);
  EXPECT_EQ(h.session.heard_dropped(), 1u);
  EXPECT_FALSE(h.session.heard("q0x").has_value());
  EXPECT_TRUE(h.session.heard("q1x").has_value());
  EXPECT_TRUE(h.session.heard("q" + std::to_string(limit) + "x").has_value());

  // Refreshing a known station makes no room.
  h.session.note_overheard("q5x", true, h.clock.now());
  // The list is full at this point. A known station is updated in place, so nothing is evicted and
  // the drop count stays at 1.
  EXPECT_EQ(h.session.heard_dropped(), 1u);
}

}  // namespace
}  // namespace tandrel
