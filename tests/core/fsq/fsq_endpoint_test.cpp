/*
 * Exercises the FSQ endpoint as receiver and as sender. Most receive tests skip the audio: a
 * script turns frame text into the modem's physical events, feed passes them to the endpoint, and
 * drain collects the delivered messages and the monitor events for checking. The submit test looks
 * at the result code and at whether the modem started. The last test joins both sides, rendering
 * frames to audio, adding noise and decoding them with a second modem and endpoint.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/fsq/fsq_admission.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_legacy_endpoint.h"
#include "core/fsq/fsq_modem.h"
#include "tests/core/fsq/fsq_parser_script.h"

namespace fl = tandrel::transport::fsq_legacy;
using keldrin::test::FsqReceptionScript;
using tandrel::transport::FsqMessageMetadata;
using tandrel::transport::FsqOutboundMetadata;
using tandrel::transport::InboundMessage;
using tandrel::transport::MonitorEvent;
using tandrel::transport::OutboundMessage;
using tandrel::transport::TransportTransmitResult;

namespace {

tandrel::ModemConfig fast_config() {
  tandrel::ModemConfig c;
  c.internal_sample_rate = 16000;
  c.fsq_speed = tandrel::Speed::baud6;
  c.fast_multiplier = 4;
  return c;
}

// payload_crc is on here, yet received frames without a message check are still delivered, with
// integrity code 1.
fl::FsqEndpointConfig station(const std::string& call) {
  fl::FsqEndpointConfig c;
  c.station_callsign = call;
  c.source_callsign = call;
  c.payload_crc = true;
  return c;
}

// Holds copies of what one drain took. The order within each queue is kept, but not the order
// between messages and monitor events.
struct Drained {
  std::vector<InboundMessage> inbound;
  std::vector<MonitorEvent> monitor;
  int kind(std::uint32_t k) const {
    int n = 0;
    for (const auto& m : monitor) n += m.kind == k;
    return n;
  }
  // Finds the i-th verdict, counting from 0, or null when there are fewer. The kind test comes
  // first, so i drops only on kind 7 events. The pointer leads into monitor and is valid only as
  // long as this Drained is.
  const MonitorEvent* verdict_event(std::size_t i = 0) const {
    for (const auto& m : monitor) {
      if (m.kind == 7 && i-- == 0) return &m;
    }
    return nullptr;
  }
};

Drained drain(fl::FsqLegacyEndpoint& ep) {
  Drained d;
  InboundMessage m;
  while (ep.poll_inbound_message(m)) d.inbound.push_back(m);
  MonitorEvent e;
  while (ep.poll_monitor_event(e)) d.monitor.push_back(e);
  return d;
}

// Every event goes in before the single service call, and nothing is polled here, so results pile
// up in the endpoint until the test drains it.
void feed(fl::FsqLegacyEndpoint& ep, FsqReceptionScript& s) {
  for (const auto& e : s.events()) ep.process_physical_event(e);
  ep.service();
}

// Each call builds its own modem and endpoint, so table cases share no duplicate history, queue or
// reception. The modem is declared first because the endpoint works on it and must be destroyed
// before it.
Drained receive_text(const std::string& text, fl::FsqEndpointConfig config = station("n0call"), double min_conf = 0.9,
                     double mean_conf = 0.95) {
  tandrel::native::FsqModem modem(fast_config());
  fl::FsqLegacyEndpoint ep(modem, std::move(config));
  FsqReceptionScript s;
  s.start().text(text, min_conf, mean_conf).end();
  feed(ep, s);
  return drain(ep);
}

// std::get throws if the message carries another kind of metadata, which fails the test. The
// reference points into m, so m must outlive it.
const FsqMessageMetadata& meta(const InboundMessage& m) { return std::get<FsqMessageMetadata>(m.metadata); }

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Frames another FSQ program sends, as its own receiver reads them back.
TEST(FsqEndpointReceive, AcceptsOtherProgramsFrames) {
  // A frame is a space and line feed, the sender, a colon, two hex digits that check the sender,
  // the destination, a trigger character (here a space), the body, then two spaces, a backspace
  // and two spaces. Callsigns match without regard to case but are reported as received. The first
  // case is sent under the receiver's own callsign and is still delivered. Scope is 2 for this
  // station and 4 for allcall.
  const struct {
    std::string text;
    std::string source, destination, payload;
    bool addressed, broadcast;
    int scope;
  } cases[] = {
      {" \nN0CALL:91allcall hello world  \b  ", "N0CALL", "allcall", "hello world", false, true, 4},
      {" \nw1aw:78n0call hello there  \b  ", "w1aw", "n0call", "hello there", true, false, 2},
      {"t e\n \nw1aw:78n0call hello there  \b  ee", "w1aw", "n0call", "hello there", true, false, 2},
      {" \nZL1BPU:e4N0CALL hi  \b  ", "ZL1BPU", "N0CALL", "hi", true, false, 2},
  };
  for (const auto& c : cases) {
    const Drained d = receive_text(c.text);
    // This has to be an ASSERT, since the lines below index the first message.
    ASSERT_EQ(d.inbound.size(), 1u) << c.text;
    const InboundMessage& m = d.inbound[0];
    EXPECT_EQ(m.source, c.source);
    EXPECT_EQ(m.destination, c.destination);
    EXPECT_EQ(text_of(m.payload), c.payload);
    EXPECT_EQ(m.message_type, 1);
    EXPECT_EQ(m.flags.addressed, c.addressed) << c.text;
    EXPECT_EQ(m.flags.broadcast, c.broadcast) << c.text;
    EXPECT_EQ(m.routing_codes.sender_verified, 1u);
    EXPECT_EQ(m.routing_codes.integrity, 1u);  // no message check from that program
    EXPECT_TRUE(m.reception_marks.frame_complete);
    EXPECT_EQ(meta(m).routing.scope, c.scope);
    EXPECT_EQ(meta(m).assurance_class, tandrel::transport::FsqAssuranceClass::no_verified_crc);
    ASSERT_NE(d.verdict_event(), nullptr);
    EXPECT_EQ(d.verdict_event()->text, "admit");
  }
}

TEST(FsqEndpointReceive, UndirectedTextWithoutSenderCrcIsNotDelivered) {
  // Another program's undirected mode: no CRC and no end marker. The parser
  // finds no frame, so the operator sees only the partial-reception note.
  const Drained d = receive_text(" \nN0CALL:hello world\n ");
  EXPECT_TRUE(d.inbound.empty());
  // Kind 7 is a verdict and kind 8 the partial-reception note, so no frame was judged at all.
  EXPECT_EQ(d.kind(7), 0);
  ASSERT_EQ(d.kind(8), 1);
}

TEST(FsqEndpointReceive, VerdictsDecideDelivery) {
  // Verdict and delivery are separate: the frame for w2xyz is admitted but not delivered, as it is
  // for another station, and a manual_review frame is delivered but barred from automatic action.
  // The weakest letter decides among the first rows: 0.9 admits, 0.5 asks for review, 0.3 is only
  // monitored. These are sample points and do not fix where the limits lie.
  const struct {
    std::string text;
    double min_conf;
    const char* verdict;
    bool delivered;
    std::uint32_t action;  // automatic-action disposition, 99 none
  } cases[] = {
      {" \nw1aw:78n0call hi  \b  ", 0.9, "admit", true, 0},
      {" \nw1aw:78n0call#cmd  \b  ", 0.9, "admit", true, 99},  // a command: layers above decide
      {" \nw1aw:78n0call hi  \b  ", 0.5, "manual_review", true, 2},
      {" \nw1aw:78n0call hi  \b  ", 0.3, "monitor_only", false, 2},
      {" \nw1aw:00n0call hi  \b  ", 0.9, "reject", false, 2},
      {" \nw1aw:78w2xyz hi  \b  ", 0.9, "admit", false, 4},
      // The end marker lost its last space: delivered for the operator's review only.
      {" \nw1aw:78n0call hi  \b ", 0.9, "manual_review", true, 2},
      // Read from the space and again from the line feed, it is still one
      // reading: too weak for the quality floor, it is only monitored.
      {" \nw1aw:78n0call hi  \b ", 0.3, "monitor_only", false, 2},
  };
  for (const auto& c : cases) {
    // One weak letter among sure ones: the mean stays high.
    const Drained d = receive_text(c.text, station("n0call"), c.min_conf, 0.97);
    const MonitorEvent* v = d.verdict_event();
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(v->text, c.verdict) << c.text << " " << c.min_conf;
    EXPECT_EQ(d.inbound.size(), c.delivered ? 1u : 0u) << c.text << " " << c.min_conf;
    ASSERT_TRUE(v->fsq.has_value());
    // 99 is this table's own mark for an absent automatic_action, not a disposition the endpoint
    // reports.
    if (c.action == 99) {
      EXPECT_FALSE(v->fsq->automatic_action.has_value()) << c.text;
    } else {
      ASSERT_TRUE(v->fsq->automatic_action.has_value()) << c.text;
      EXPECT_EQ(v->fsq->automatic_action->disposition, c.action) << c.text << " " << c.min_conf;
    }
    // c.verdict is a plain character pointer; wrapping it in std::string compares the letters and
    // not the addresses.
    if (c.delivered && std::string(c.verdict) == "manual_review") {
      // A good sender checksum is no permission: the review copy may not act.
      EXPECT_EQ(d.inbound[0].routing_codes.sender_verified, 1u);
      EXPECT_EQ(meta(d.inbound[0]).assurance_class, tandrel::transport::FsqAssuranceClass::manual_review);
    }
  }
}

// One reception carries the same message three times: plain, plain again, and with a message CRC.
// The repeat is held back, but the third copy is delivered as an upgrade because its CRC raises
// the integrity code to 3. That is why three frames give two messages.
TEST(FsqEndpointReceive, DuplicatesWithinAReceptionAndUpgrades) {
  tandrel::native::FsqModem modem(fast_config());
  fl::FsqLegacyEndpoint ep(modem, station("n0call"));
  const std::string plain = " \nw1aw:78n0call hi  \b  ";
  // The CRC covers sender, destination, trigger and body, so these arguments must match the frame
  // text built below.
  const std::string crc = fl::encode_logical_crc16(fl::logical_message_crc16("w1aw", "n0call", ' ', fl::as_bytes("hi")));
  const std::string with_crc = " \nw1aw:78n0call hi." + crc + "  \b  ";
  // The number names the reception. Duplicates are judged within one reception, which is why s2
  // further down takes another number.
  FsqReceptionScript s(1);
  s.start().text(plain + plain + with_crc).end();
  feed(ep, s);
  Drained d = drain(ep);
  ASSERT_EQ(d.inbound.size(), 2u);
  EXPECT_FALSE(meta(d.inbound[0]).assurance_upgrade);
  EXPECT_TRUE(meta(d.inbound[1]).assurance_upgrade);
  EXPECT_EQ(d.inbound[1].routing_codes.integrity, 3u);
  EXPECT_EQ(d.kind(6), 1);
  EXPECT_EQ(ep.runtime_stats().counters[3], 1u);
  // Another reception of the same text is a new message.
  FsqReceptionScript s2(2);
  s2.start().text(plain).end();
  feed(ep, s2);
  d = drain(ep);
  EXPECT_EQ(d.inbound.size(), 1u);
  // Sequence numbers run on across receptions; the first one already delivered two messages.
  EXPECT_GT(d.inbound[0].sequence, 2u);
}

TEST(FsqEndpointReceive, QueuesAreBoundedAndCounted) {
  tandrel::native::FsqModem modem(fast_config());
  fl::FsqLegacyEndpoint ep(modem, station("n0call"));
  // 65 is one more than the message queue holds. Each frame needs its own reception number, or the
  // repeats would count as duplicates, and nothing may be drained inside the loop.
  for (std::uint64_t r = 1; r <= 65; ++r) {
    FsqReceptionScript s(r);
    s.start().text(" \nw1aw:78n0call hi  \b  ").end();
    feed(ep, s);
  }
  const auto stats = ep.runtime_stats();
  EXPECT_EQ(stats.counters[2], 1u);
  EXPECT_TRUE(stats.flags[2]);
  EXPECT_GT(stats.counters[0], 0u);  // 65 receptions give more than 128 monitor events
  EXPECT_TRUE(stats.flags[0]);
  const Drained d = drain(ep);
  EXPECT_EQ(d.inbound.size(), 64u);
  EXPECT_EQ(d.monitor.size(), 128u);
  // The two queues overflow differently. The message queue keeps its 64 and refuses the new one,
  // while the monitor queue lets older events go, so the note about the refusal is still there as
  // the last entry.
  EXPECT_EQ(d.monitor.back().kind, 5u);
  EXPECT_EQ(d.monitor.back().text, "FSQ admitted-message queue full; new message was not delivered");
}

TEST(FsqEndpointReceive, SubscribedGroupsApplyToLaterFrames) {
  tandrel::native::FsqModem modem(fast_config());
  fl::FsqLegacyEndpoint ep(modem, station("n0call"));
  FsqReceptionScript a(1);
  a.start().text(" \nw1aw:78@NET hi  \b  ").end();
  feed(ep, a);
  // The frame is dropped for good, not kept for a later subscription: the drain after the second
  // frame yields a single message.
  EXPECT_TRUE(drain(ep).inbound.empty());
  // The group is subscribed in lower case and must still match @NET in the frame.
  ep.set_subscribed_group_destinations({"@net"});
  FsqReceptionScript b(2);
  b.start().text(" \nw1aw:78@NET hi  \b  ").end();
  feed(ep, b);
  const Drained d = drain(ep);
  ASSERT_EQ(d.inbound.size(), 1u);
  EXPECT_EQ(meta(d.inbound[0]).routing.scope, 3);
  EXPECT_TRUE(d.inbound[0].flags.addressed);
}

// Type and trigger are passed separately so that a test can make them disagree. The payload is
// shared and read-only, so copies of the message refer to the same bytes.
OutboundMessage outbound(std::string dest, char trigger, std::string payload, std::uint16_t type) {
  OutboundMessage m;
  m.destination = std::move(dest);
  m.message_type = type;
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  FsqOutboundMetadata md;
  md.trigger = trigger;
  m.metadata = md;
  return m;
}

TEST(FsqEndpointSubmit, RefusalsAndAcceptance) {
  struct Case {
    const char* name;
    OutboundMessage message;
    TransportTransmitResult result;
  };
  // A valid sounding has no payload pointer at all, hence the reset; outbound would otherwise
  // leave an empty vector there.
  auto sounding = [](bool with_payload) {
    OutboundMessage m = outbound("", 0, with_payload ? "x" : "", 13);
    if (!with_payload) m.payload.reset();
    return m;
  };
  // The wish takes two fields, the value and the flag that marks it as set.
  auto crc_wish = [](OutboundMessage m) {
    std::get<FsqOutboundMetadata>(m.metadata).logical_crc = true;
    std::get<FsqOutboundMetadata>(m.metadata).logical_crc_set = true;
    return m;
  };
  auto with = [](OutboundMessage m, auto fn) {
    fn(m);
    return m;
  };
  // Malformed content is invalid, while well-formed messages whose options or addressing cannot be
  // honoured are not_carried. A requirement for integrity is refused unless the message itself
  // asks for the CRC, even though station() turns payload_crc on.
  std::vector<Case> cases;
  cases.push_back({"local-only trigger", outbound("w1aw", '=', "x", 5), TransportTransmitResult::invalid});
  cases.push_back({"type differs from trigger", outbound("w1aw", '?', "x", 1), TransportTransmitResult::invalid});
  // 4096 is the payload limit reported by capabilities, so this message has no room left for a
  // CRC.
  cases.push_back(
      {"4096 bytes with CRC", crc_wish(outbound("w1aw", ' ', std::string(4096, 'x'), 1)), TransportTransmitResult::too_large});
  cases.push_back({"sounding with payload", sounding(true), TransportTransmitResult::invalid});
  cases.push_back({"reserved option", with(outbound("w1aw", ' ', "x", 1), [](auto& m) { m.options.reserved_a = true; }),
                   TransportTransmitResult::not_carried});
  cases.push_back({"directed to allcall", with(outbound("ALLCALL", ' ', "x", 1), [](auto& m) { m.addressing = 1; }),
                   TransportTransmitResult::not_carried});
  cases.push_back({"broadcast to a station", with(outbound("w1aw", ' ', "x", 1), [](auto& m) { m.addressing = 2; }),
                   TransportTransmitResult::not_carried});
  cases.push_back({"integrity without CRC",
                   with(outbound("w1aw", ' ', "x", 1), [](auto& m) { m.options.integrity_required = true; }),
                   TransportTransmitResult::not_carried});
  cases.push_back({"no payload", with(outbound("w1aw", ' ', "x", 1), [](auto& m) { m.payload.reset(); }),
                   TransportTransmitResult::invalid});
  // A carriage return is refused here, although the alphabet encoder would turn it into a line
  // end.
  cases.push_back({"bad payload byte", outbound("w1aw", ' ', "a\rb", 1), TransportTransmitResult::invalid});
  cases.push_back({"sounding", sounding(false), TransportTransmitResult::accepted});
  cases.push_back({"directed", outbound("w1aw", ' ', "hi", 1), TransportTransmitResult::accepted});
  for (auto& c : cases) {
    // A fresh pair per case, because an accepted message leaves the modem busy for whatever is
    // submitted next.
    tandrel::native::FsqModem modem(fast_config());
    fl::FsqLegacyEndpoint ep(modem, station("AB1CD"));
    EXPECT_EQ(ep.submit_outbound(c.message), c.result) << c.name;
    // A refusal must leave the modem idle, not merely return an error.
    EXPECT_EQ(modem.transmit_complete(), c.result != TransportTransmitResult::accepted) << c.name;
    if (c.result == TransportTransmitResult::accepted) {
      // Nothing queues behind a running transmission; the caller has to wait until it completes.
      EXPECT_EQ(ep.submit_outbound(outbound("w1aw", ' ', "again", 1)), TransportTransmitResult::too_much_waiting);
    }
  }
  tandrel::native::FsqModem modem(fast_config());
  fl::FsqLegacyEndpoint ep(modem, station("AB1CD"));
  EXPECT_EQ(ep.capabilities().max_payload_bytes, 4096u);
}

// Audio from one endpoint's modem through another's receiver, one frame per trigger.
TEST(FsqEndpointRoundTrip, EveryTriggerThroughTwoModems) {
  tandrel::native::FsqModem tx_modem(fast_config());
  fl::FsqLegacyEndpoint tx(tx_modem, station("ab1cd"));
  // Half a second of silence leads the recording, and the same gap follows each frame.
  std::vector<float> audio(8000, 0.0f);
  std::vector<float> block(256);
  std::uint64_t index = 0;
  std::vector<char> sent;
  for (char t : fl::kTriggers) {
    // '=' is refused as an outgoing trigger, so that frame is submitted as '?' with local_only
    // set. The receiver then reports trigger '=', the body "?ok go" and the message type of '?'.
    OutboundMessage m = outbound("w1aw", t == '=' ? '?' : t, "ok go", fl::message_type_for_trigger(t == '=' ? '?' : t));
    if (t == '=') std::get<FsqOutboundMetadata>(m.metadata).local_only = true;
    ASSERT_EQ(tx.submit_outbound(m), TransportTransmitResult::accepted) << t;
    sent.push_back(t);
    // The frame must be rendered to its end, or the next submit would return too_much_waiting.
    while (!tx_modem.transmit_complete()) {
      tx_modem.render_transmit_audio({block.data(), block.size(), 16000, index});
      audio.insert(audio.end(), block.begin(), block.end());
      index += block.size();
    }
    audio.insert(audio.end(), 8000, 0.0f);
  }
  // The fixed seed repeats the same noise on each run, so a failure can be reproduced.
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.0f, 0.01f);
  for (auto& x : audio) x += gauss(rng);

  tandrel::native::FsqModem rx_modem(fast_config());
  fl::FsqLegacyEndpoint rx(rx_modem, station("w1aw"));
  std::vector<InboundMessage> got;
  for (std::size_t pos = 0; pos < audio.size(); pos += 320) {
    // The last block may be shorter than 320 samples; without the limit the read would run past
    // the end of audio.
    const std::size_t n = std::min<std::size_t>(320, audio.size() - pos);
    rx_modem.process_receive_audio({audio.data() + pos, n, 16000, pos});
    // The endpoint is serviced and its messages polled after every block, much as in live use.
    rx.service();
    InboundMessage m;
    while (rx.poll_inbound_message(m)) got.push_back(m);
  }
  // Frames must arrive in the order sent, since the loop below pairs them by index.
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const char t = sent[i];
    EXPECT_EQ(got[i].source, "ab1cd");
    EXPECT_EQ(got[i].destination, "w1aw");
    EXPECT_EQ(got[i].flags.local_only, t == '=') << t;
    EXPECT_EQ(text_of(got[i].payload), t == '=' ? "?ok go" : "ok go") << t;
    EXPECT_EQ(meta(got[i]).trigger, t) << t;
    EXPECT_EQ(got[i].message_type, fl::message_type_for_trigger(t == '=' ? '?' : t)) << t;
    EXPECT_TRUE(got[i].flags.addressed);
  }
}

}  // namespace
