// Chat between endpoints on the in-memory channel: verified chat under loss,
// live chat in TDN1 and TDN2, submission routing, cancelling and Stop TX.

#include <gtest/gtest.h>

#include <functional>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

// The letters run a to z and start again, so position i holds 'a' + i % 26. A fragment of 185
// bytes is seven alphabets and three letters; the next one therefore starts at 'd', and swapped or
// missing fragments change the joined text. A length of 0 gives an empty string.
std::string long_text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// One row per channel fault. The outcome at the receiver and the outcome reported to the sender
// are separate fields because they can differ: with lost acknowledgements B has the chat while A
// reports a failure.
struct LossCase {
  const char* name;
  // Returns true for a frame to be dropped; a null rule drops nothing. The number passed last
  // counts the frames of one sender from 0, which is why both A's first fragment and B's first
  // acknowledgement are matched with n == 0.
  Ax25Air::LossRule loss;
  bool delivered_to_b;
  Ax25DeliveryState final_state;
  Ax25FailureReason reason;
};

TEST(Ax25TandrelChat, VerifiedChatUnderLossPatterns) {
  // Two fragments hold at most 370 bytes and three hold 555, so 500 bytes need three. The frame
  // numbers in the rules below and the unit counts rely on this.
  const std::string text = long_text(500);  // three fragments of at most 185 bytes
  const std::vector<LossCase> cases = {
      {"clean channel", nullptr, true, Ax25DeliveryState::delivered, Ax25FailureReason::none},
      {"first fragment lost once", [](const std::string& from, const std::string&, std::size_t n) {
         return from == "Q9AAA" && n == 0;
       }, true, Ax25DeliveryState::delivered, Ax25FailureReason::none},
      {"first acknowledgement lost", [](const std::string& from, const std::string&, std::size_t n) {
         return from == "Q9BBB" && n == 0;
       }, true, Ax25DeliveryState::delivered, Ax25FailureReason::none},
      {"every other frame of the sender lost", [](const std::string& from, const std::string&, std::size_t n) {
         // Frames 0 and 2 are dropped and 1 gets through. Repeats fall under the same rule, so a
         // repeat with an even number is lost as well and has to be sent yet again.
         return from == "Q9AAA" && n % 2 == 0;
       }, true, Ax25DeliveryState::delivered, Ax25FailureReason::none},
      {"last fragment lost four times", [](const std::string& from, const std::string&, std::size_t n) {
         // Frames 0, 1 and 2 are the three fragments, so 2 is the last one and 3, 4 and 5 are its
         // repeats. The fifth try gets through, still within the six that the retry limit allows.
         return from == "Q9AAA" && (n == 2 || n == 3 || n == 4 || n == 5);
       }, true, Ax25DeliveryState::delivered, Ax25FailureReason::none},
      {"sender never heard", [](const std::string& from, const std::string&, std::size_t) { return from == "Q9AAA"; },
       false, Ax25DeliveryState::failed, Ax25FailureReason::no_acknowledgement},
      {"acknowledgements never heard", [](const std::string& from, const std::string&, std::size_t) {
         // B hears every repeat here and must still hand the text over once, while A cannot tell
         // this from a peer that hears nothing.
         return from == "Q9BBB";
       }, true, Ax25DeliveryState::failed, Ax25FailureReason::no_acknowledgement},
  };
  for (const LossCase& c : cases) {
    // A new bench for each case starts the frame count at 0 again, which the rules depend on, and
    // leaves no events from the case before.
    TandrelBench bench;
    Station& a = bench.add("Q9AAA", station_config("Q9AAA", 11));
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 12));
    bench.air.set_loss(c.loss);
    // The final argument asks for the full format. Without it a verified chat to a station of
    // unknown capabilities is held, as the table in SubmissionRouting shows, and the loss rule
    // would not meet the fragments at the expected numbers.
    ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", text, Ax25DeliveryMode::verified, true)),
              TransportTransmitResult::accepted)
        << c.name;
    // The run has to outlast the slowest case, where all five retries must time out before the
    // final event appears.
    bench.run(seconds(90));
    std::size_t whole = 0;
    for (const auto& m : b.inbound) whole += text_of(m.payload) == text ? 1 : 0;
    EXPECT_EQ(whole, c.delivered_to_b ? 1u : 0u) << c.name;
    // A fragment delivered by itself would raise the size but not the count of whole texts, so
    // equality rules out partial deliveries as well as repeated ones.
    EXPECT_EQ(b.inbound.size(), whole) << c.name << ": a verified chat is delivered whole, once";
    // front() and back() on an empty list are undefined, so the case stops here if no event came.
    ASSERT_FALSE(a.deliveries.empty()) << c.name;
    EXPECT_EQ(a.deliveries.front().state, Ax25DeliveryState::queued) << c.name;
    EXPECT_EQ(a.deliveries.front().total_units, 3u) << c.name;
    const Ax25DeliveryEvent& last = a.deliveries.back();
    EXPECT_EQ(last.state, c.final_state) << c.name << " " << last.text;
    EXPECT_EQ(last.reason, c.reason) << c.name;
    // Exactly one final event may be reported. An acknowledgement that arrives late, or a retry
    // timer that fires after the end, must not close the same chat a second time.
    std::size_t finals = 0;
    for (const auto& d : a.deliveries) finals += is_final(d.state) ? 1 : 0;
    EXPECT_EQ(finals, 1u) << c.name;
    // When nothing reaches B the inbound list is empty and front() must not be called.
    if (c.delivered_to_b) {
      const auto& md = std::get<Ax25MessageMetadata>(b.inbound.front().metadata);
      EXPECT_EQ(md.delivery_mode, 2) << c.name;
      EXPECT_EQ(md.delivery_state, 4) << c.name;
      EXPECT_EQ(md.fragment_count, 3u) << c.name;
    }
    if (c.final_state == Ax25DeliveryState::failed) {
      // A fragment goes on the air at most retry_limit + 1 times.
      std::size_t frames = 0;
      // The size check counts the long frames that carry text and leaves out short control frames.
      for (const auto& f : a.link->sent) frames += f.size() > 150 ? 1 : 0;
      // Three fragments with one first sending and five repeats each give 18 frames at most. The
      // retries value of 5 below is the same limit seen from the delivery event.
      EXPECT_LE(frames, 3u * 6u) << c.name;
      EXPECT_EQ(last.retries, 5) << c.name;
    }
  }
}

// Runs one short chat from submission to reception and checks that the delivery events, the on-air
// record and the monitor line all speak of the same request.
TEST(Ax25TandrelChat, LiveChatGoesAsTdn1AndIsShownOnAir) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  // The addressee is written in lower case though the station was added in upper case; addresses
  // are compared without regard to case and come out in lower case, as the source below shows.
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("q9bbb", "hello bob")), TransportTransmitResult::accepted);
  bench.run(seconds(3));
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "hello bob");
  EXPECT_EQ(b.inbound[0].source, "q9aaa");
  EXPECT_EQ(std::get<Ax25MessageMetadata>(b.inbound[0].metadata).envelope_kind, 1);
  // A live chat waits for no acknowledgement, so its last state is sent and no delivered event
  // follows.
  ASSERT_EQ(a.deliveries.size(), 2u);
  EXPECT_EQ(a.deliveries[0].state, Ax25DeliveryState::queued);
  EXPECT_EQ(a.deliveries[1].state, Ax25DeliveryState::sent);
  // The request id ties the events together. The on-air record must carry it too, or a user
  // interface could not tell which chat was being transmitted.
  EXPECT_EQ(a.deliveries[0].request_id, a.deliveries[1].request_id);
  ASSERT_EQ(a.on_air.size(), 1u);
  EXPECT_EQ(a.on_air[0].request_id, a.deliveries[0].request_id);
  EXPECT_EQ(a.monitor_count("AX1200 transmitted TDN1 chat to q9bbb"), 1u);
}

TEST(Ax25TandrelChat, LiveTdn2ChatAcrossFragmentsInOrderAndOutOfOrder) {
  TandrelBench bench;
  Ax25EndpointConfig full = station_config("Q9AAA", 1);
  // Sets the outgoing format on A alone. B keeps its default and still has to understand what
  // arrives.
  full.chat_format = 2;
  Station& a = bench.add("Q9AAA", full);
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  const std::string text = long_text(400);
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", text)), TransportTransmitResult::accepted);
  bench.run(seconds(5));
  // Unlike a verified chat, which is handed over whole, a live chat gives one inbound message per
  // fragment: 400 bytes at no more than 185 each make three.
  ASSERT_EQ(b.inbound.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& md = std::get<Ax25MessageMetadata>(b.inbound[i].metadata);
    EXPECT_EQ(md.fragment_index, i);
    EXPECT_EQ(md.presentation, static_cast<std::uint8_t>(Ax25PresentationAction::live_append));
    EXPECT_TRUE(md.multi_fragment);
    joined += text_of(b.inbound[i].payload);
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(a.deliveries.back().state, Ax25DeliveryState::sent);
  // All three units are counted although the state stays at sent, so the count alone does not show
  // that the peer confirmed anything.
  EXPECT_EQ(a.deliveries.back().acknowledged_units, 3u);

  // Fragments heard 0, 2, 1: append, append with a gap, gap repair.
  Ax25AirLink& c_link = bench.air.add("Q9CCC");
  // This endpoint is built directly on a link instead of through bench.add, so the test itself
  // chooses the order of the frames and must service and poll it.
  Ax25TandrelEndpoint c(c_link, station_config("Q9CCC", 3));
  const std::string parts[] = {"zero ", "one ", "two"};
  for (std::uint32_t i : {0u, 2u, 1u}) {
    // The same 5 and 6 in each packet make the three fragments parts of one chat. The last two
    // arguments are the fragment index and the fragment count.
    c_link.hear(ui_frame_bytes("Q9AAA", "Q9CCC", tdn2_bytes(chat_packet(span_of(parts[i]), 5, 6, i, 3))));
  }
  c.service_at(bench.air.now());
  std::vector<std::uint8_t> actions;
  InboundMessage m;
  while (c.poll_inbound_message(m)) actions.push_back(std::get<Ax25MessageMetadata>(m.metadata).presentation);
  // Fragment 0 is a plain append (1). Fragment 2 arrives while 1 is missing and is shown at once
  // with a gap (2). Fragment 1 then fills the hole (3). Nothing is held back to restore the order.
  EXPECT_EQ(actions, (std::vector<std::uint8_t>{1, 2, 3}));
}

// Checks the immediate answer of submit_outbound alone. No service pass runs, so accepted means
// taken into the queue or held, not transmitted.
TEST(Ax25TandrelChat, SubmissionRouting) {
  struct Case {
    const char* name;
    // A function, not a finished message, so that a row can change single fields of a valid chat
    // and the message is built when its case runs.
    std::function<OutboundMessage()> message;
    std::uint8_t chat_format;
    // In this table invalid marks names, routes or payloads that are missing, malformed or
    // contradictory; not_carried marks well-formed requests that the transport does not offer in
    // this form; too_large concerns length.
    TransportTransmitResult result;
  };
  // A group can be named by the destination, by the metadata or by both. One of them may be empty,
  // but two different names are refused instead of one being preferred.
  const auto group = [](const std::string& to, const std::string& meta_group) {
    OutboundMessage m = chat_message(to, "to the net");
    m.delivery = ServiceKind::group_message;
    std::get<Ax25OutboundMetadata>(m.metadata).group = meta_group;
    return m;
  };
  const auto kind = [](ServiceKind k, const std::string& to, Ax25DeliveryMode mode) {
    OutboundMessage m = chat_message(to, "x", mode);
    m.delivery = k;
    return m;
  };
  const std::vector<Case> cases = {
      {"group with differing names", [&] { return group("#net", "#other"); }, 0, TransportTransmitResult::invalid},
      {"group by destination", [&] { return group("#NET", ""); }, 0, TransportTransmitResult::accepted},
      {"group by metadata", [&] { return group("", "#net"); }, 0, TransportTransmitResult::accepted},
      {"group name invalid", [&] { return group("net", ""); }, 0, TransportTransmitResult::invalid},
      {"verified to allcall", [&] { return kind(ServiceKind::broadcast_chat, "ALLCALL", Ax25DeliveryMode::verified); },
       0, TransportTransmitResult::not_carried},
      {"verified to a group", [&] {
         OutboundMessage m = group("#net", "");
         std::get<Ax25OutboundMetadata>(m.metadata).delivery = Ax25DeliveryMode::verified;
         return m;
       }, 0, TransportTransmitResult::not_carried},
      {"broadcast not to allcall", [&] { return kind(ServiceKind::broadcast_chat, "q9bbb", Ax25DeliveryMode::live); }, 0,
       TransportTransmitResult::not_carried},
      {"directed to allcall", [&] { return kind(ServiceKind::directed_chat, "allcall", Ax25DeliveryMode::live); }, 0,
       TransportTransmitResult::not_carried},
      {"broadcast live", [&] { return kind(ServiceKind::broadcast_chat, "AllCall", Ax25DeliveryMode::live); }, 0,
       TransportTransmitResult::accepted},
      {"no payload", [&] {
         OutboundMessage m = chat_message("q9bbb", "x");
         // This removes the payload altogether, which is not the same as sending a text of length
         // zero.
         m.payload.reset();
         return m;
       }, 0, TransportTransmitResult::invalid},
      {"bad station", [&] { return chat_message("not a call", "x"); }, 0, TransportTransmitResult::invalid},
      {"too long", [&] { return chat_message("q9bbb", long_text(4097), Ax25DeliveryMode::live, true); }, 0,
       TransportTransmitResult::too_large},
      {"option not carried", [&] {
         OutboundMessage m = chat_message("q9bbb", "x");
         // A single option that this transport does not carry refuses the whole message; it is not
         // dropped silently.
         m.options.reserved_a = true;
         return m;
       }, 0, TransportTransmitResult::not_carried},
      {"compatible format, long chat", [&] { return chat_message("q9bbb", long_text(300)); }, 1,
       TransportTransmitResult::not_carried},
      {"compatible format, short chat", [&] { return chat_message("q9bbb", "short"); }, 1,
       TransportTransmitResult::accepted},
      {"route through a relay nobody knows: tried", [&] {
         OutboundMessage m = chat_message("q9bbb", "x");
         // Nothing is known about the relay at this point, and that is no reason to refuse. The
         // same route is refused below when chat_format is 1.
         std::get<Ax25OutboundMetadata>(m.metadata).route = "q9ccc";
         return m;
       }, 0, TransportTransmitResult::accepted},
      {"route, compatible format", [&] {
         OutboundMessage m = chat_message("q9bbb", "x");
         std::get<Ax25OutboundMetadata>(m.metadata).route = "q9ccc";
         return m;
       }, 1, TransportTransmitResult::not_carried},
      {"route is the addressee", [&] {
         OutboundMessage m = chat_message("q9bbb", "x");
         // The route is in upper case and the addressee in lower case, so the row also shows that
         // the two are compared without regard to case.
         std::get<Ax25OutboundMetadata>(m.metadata).route = "Q9BBB";
         return m;
       }, 0, TransportTransmitResult::invalid},
      {"route is a group", [&] {
         OutboundMessage m = chat_message("q9bbb", "x");
         // A relay has to be a single station, so a group name is refused even though it is a
         // valid group.
         std::get<Ax25OutboundMetadata>(m.metadata).route = "#net";
         return m;
       }, 0, TransportTransmitResult::invalid},
      {"verified, capabilities unknown: held", [&] { return chat_message("q9bbb", "x", Ax25DeliveryMode::verified); },
       0, TransportTransmitResult::accepted},
      {"verified, full format", [&] { return chat_message("q9bbb", "x", Ax25DeliveryMode::verified, true); }, 0,
       TransportTransmitResult::accepted},
      {"file, capabilities unknown: held", [&] {
         OutboundMessage m = chat_message("q9bbb", "x");
         // The message type and the service kind have to agree. The row "chat as file kind"
         // changes the kind alone and is refused.
         m.message_type = 5;
         m.delivery = ServiceKind::file_offer;
         return m;
       }, 0, TransportTransmitResult::accepted},
      {"chat as file kind", [&] { return kind(ServiceKind::file_offer, "q9bbb", Ax25DeliveryMode::live); }, 0,
       TransportTransmitResult::not_carried},
  };
  for (const Case& c : cases) {
    // Each case gets its own channel and endpoint, so messages accepted or held earlier cannot
    // affect the next answer.
    Ax25Air air;
    Ax25EndpointConfig config = station_config("Q9AAA", 1);
    config.chat_format = c.chat_format;
    Ax25TandrelEndpoint endpoint(air.add("a"), config);
    EXPECT_EQ(endpoint.submit_outbound(c.message()), c.result) << c.name;
  }
}

TEST(Ax25TandrelChat, GroupAndBroadcastFramesCarryTheirNames) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Ax25EndpointConfig listener = station_config("Q9BBB", 2);
  // Without the subscription B would have no reason to hand over the group's traffic. The message
  // is sent to "#Net" and arrives as "#net", so the name is put into lower case on the way.
  listener.subscribed_groups = {"#net"};
  Station& b = bench.add("Q9BBB", listener);
  OutboundMessage g = chat_message("#Net", "net traffic");
  g.delivery = ServiceKind::group_message;
  ASSERT_EQ(a.endpoint->submit_outbound(g), TransportTransmitResult::accepted);
  bench.run(seconds(2));
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(b.inbound[0].destination, "#net");
  ASSERT_EQ(a.link->sent.size(), 1u);
  link::ax25::Ax25UiFrameView view;
  ASSERT_TRUE(link::ax25::decode_ui_frame(a.link->sent[0], view));
  // The frame address holds the application address, not the group. Receivers find the group's
  // name inside the TDN2 packet, which is decoded next.
  EXPECT_EQ(address_text(view.destination), "APZTV1");
  Tdn2PacketView p;
  ASSERT_TRUE(decode_tdn2_packet(view.info, p));
  EXPECT_EQ(p.type, Tdn2PacketType::group_message);
  EXPECT_EQ(p.group, "#net");
}

// The three parts share one bench and depend on their order: the later ones look at the last event
// or at the frame count left by the earlier ones.
TEST(Ax25TandrelChat, CancellingAndStopTx) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  bench.add("Q9BBB", station_config("Q9BBB", 2));
  // Nothing has been submitted yet, and request 0 must not match anything.
  EXPECT_FALSE(a.endpoint->cancel_request(0));

  // A live chat all on the air can no longer be cancelled.
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("q9bbb", "gone already")), TransportTransmitResult::accepted);
  bench.run(seconds(2));
  // The chat was given no id by the caller, so its request id has to be read from the event.
  const std::uint64_t sent_request = a.deliveries.back().request_id;
  EXPECT_FALSE(a.endpoint->cancel_request(sent_request));

  // A verified chat still queued is cancelled with its fixed reason and text.
  OutboundMessage v = chat_message("q9bbb", long_text(500), Ax25DeliveryMode::verified, true);
  // An id supplied by the caller becomes the request id, which lets the test cancel by 777 without
  // waiting for an event.
  std::get<Ax25OutboundMetadata>(v.metadata).message_id = 777;
  ASSERT_EQ(a.endpoint->submit_outbound(v), TransportTransmitResult::accepted);
  // No service pass has run since the submission, so all three fragments are still waiting. The
  // reason and text passed here are not used for a queued chat; the checks below expect the
  // operator's reason and wording.
  EXPECT_TRUE(a.endpoint->cancel_request(777, Ax25FailureReason::transmitter_off, "other words"));
  // Fetches the pending events without running the bench, which would put the fragments on the
  // air.
  a.drain();
  EXPECT_EQ(a.deliveries.back().state, Ax25DeliveryState::cancelled);
  EXPECT_EQ(a.deliveries.back().reason, Ax25FailureReason::cancelled_by_operator);
  EXPECT_EQ(a.deliveries.back().text, "cancelled by operator");
  EXPECT_EQ(a.deliveries.back().total_units, 3u);

  // Stop TX ends a chat whose frames had not gone out.
  const std::size_t before = a.link->sent.size();
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("q9bbb", long_text(500), Ax25DeliveryMode::live, true)),
            TransportTransmitResult::accepted);
  a.endpoint->service_at(bench.air.now());  // queues the fragments, the first goes on the air
  // One fragment is already on the air and cannot be called back; the other two are dropped. That
  // gives the count of before + 1 further down.
  a.endpoint->discard_queued_transmissions();
  bench.run(seconds(3));
  EXPECT_EQ(a.link->sent.size(), before + 1);
  bool stopped = false;
  // Searches the whole list because the test does not fix where the stop event stands among the
  // others.
  for (const auto& d : a.deliveries) stopped = stopped || d.reason == Ax25FailureReason::transmit_stopped;
  EXPECT_TRUE(stopped);
}

// A chat of 300 bytes needs two fragments. Giving up the one being keyed ends the whole chat, and
// here, unlike in cancel_request, the caller's reason and text are passed on unchanged.
TEST(Ax25TandrelChat, AbandonedKeyedFrameFailsItsChatWithTheGivenReason) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("q9bbb", long_text(300), Ax25DeliveryMode::live, true)),
            TransportTransmitResult::accepted);
  // This pass puts the first fragment on the air. Without it there would be no keyed frame to
  // abandon.
  a.endpoint->service_at(bench.air.now());
  a.endpoint->abandon_keyed_frame(Ax25FailureReason::transmitter_off, "PTT would not key");
  bench.run(seconds(1));
  ASSERT_FALSE(a.deliveries.empty());
  const Ax25DeliveryEvent& last = a.deliveries.back();
  EXPECT_EQ(last.state, Ax25DeliveryState::failed);
  EXPECT_EQ(last.reason, Ax25FailureReason::transmitter_off);
  EXPECT_EQ(last.text, "PTT would not key");
}

TEST(Ax25TandrelChat, LinkRejectionFailsTheTdn1Chat) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  a.link->reject_next = 1;
  // The refusal comes later than the submission, so the answer is still accepted and the failure
  // is reported as an event.
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("q9bbb", "refused")), TransportTransmitResult::accepted);
  bench.run(seconds(1));
  // The list holds queued and failed and nothing else: a chat refused by the link is not tried
  // again.
  ASSERT_EQ(a.deliveries.size(), 2u);
  EXPECT_EQ(a.deliveries[1].state, Ax25DeliveryState::failed);
  EXPECT_EQ(a.deliveries[1].reason, Ax25FailureReason::link_rejected);
  EXPECT_EQ(a.deliveries[1].text, "AX.25 frame link rejected the TDN1 chat frame");
}

TEST(Ax25TandrelChat, RepairRequestSendsTheFragmentAgain) {
  TandrelBench bench;
  Ax25EndpointConfig full = station_config("Q9AAA", 1);
  full.chat_format = 2;
  Station& a = bench.add("Q9AAA", full);
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  // Frames 0, 1 and 2 are the three fragments, so the middle one is lost. The repair is a later
  // frame with a higher number and gets through.
  bench.air.set_loss([](const std::string& from, const std::string&, std::size_t n) { return from == "Q9AAA" && n == 1; });
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", long_text(400))), TransportTransmitResult::accepted);
  bench.run(seconds(6));
  ASSERT_EQ(b.inbound.size(), 2u) << a.link->sent.size() << " sent, " << b.monitor.size() << " monitor lines";
  // This reference points into b.inbound, which grows during the next run, so the ids are read
  // before that and a new reference is taken afterwards.
  const auto& md = std::get<Ax25MessageMetadata>(b.inbound[0].metadata);
  // B asks with the ids learned from a fragment it did receive. The return value tells whether the
  // request was taken, not whether the repair arrived; a name that is no callsign is refused at
  // once.
  EXPECT_TRUE(b.endpoint->request_live_repair("Q9AAA", md.session_id, md.object_id, 1));
  EXPECT_FALSE(b.endpoint->request_live_repair("not a call", md.session_id, md.object_id, 1));
  bench.run(seconds(3));
  // The live chat ended at A long before, yet the fragment can still be sent again, so A has to
  // keep it for some time after the sent event.
  ASSERT_EQ(b.inbound.size(), 3u);
  const auto& repaired = std::get<Ax25MessageMetadata>(b.inbound[2].metadata);
  EXPECT_EQ(repaired.fragment_index, 1u);
  EXPECT_EQ(repaired.presentation, static_cast<std::uint8_t>(Ax25PresentationAction::gap_repair));
}

}  // namespace
}  // namespace tandrel::transport::ax25
