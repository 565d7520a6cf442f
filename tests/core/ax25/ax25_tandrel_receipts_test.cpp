// Delivery receipts between endpoints: sent only to stations that take
// them, held until a station's capabilities are known, and queued for the
// host when they arrive.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

// Digest and minute are fixed so that tests can compare them after the trip over the air. A test
// that wants a receipt naming no message has to clear the digest as well as the id.
ZvkReceipt receipt_for(const std::string& addressee, const std::string& id) {
  ZvkReceipt r;
  r.kind = 0;
  r.addressee = addressee;
  r.message_id = id;
  r.digest = 0x1234;
  r.receipted_at_min = 29000000;
  return r;
}

// The type 27 packets a station put on the air, as views into `keep`.
std::vector<Tdn2PacketView> receipts_sent(const Ax25AirLink& link, std::vector<std::vector<std::uint8_t>>& keep) {
  // Emptying the storage ends the life of the views an earlier call returned for the same `keep`.
  keep.clear();
  for (const auto& f : link.sent) {
    link::ax25::Ax25UiFrameView v;
    Tdn2PacketView p;
    if (link::ax25::decode_ui_frame(f, v) && decode_tdn2_packet(v.info, p) && static_cast<int>(p.type) == 27) {
      keep.emplace_back(v.info.begin(), v.info.end());
    }
  }
  // Decoding again from the stored copies makes the returned views point into the caller's storage
  // and not into the link's frames.
  std::vector<Tdn2PacketView> out;
  for (const auto& bytes : keep) {
    Tdn2PacketView p;
    if (decode_tdn2_packet(bytes, p)) out.push_back(p);
  }
  return out;
}

// Drains the queue, so a second call returns only what arrived since the first.
std::vector<Ax25ReceiptObservation> observed(Station& s) {
  std::vector<Ax25ReceiptObservation> out;
  Ax25ReceiptObservation o;
  while (s.endpoint->poll_receipt_observation(o)) out.push_back(o);
  return out;
}

TEST(Ax25TandrelReceipts, InvalidDestinationsAndReceipts) {
  Ax25Air air;
  Ax25EndpointConfig config = station_config("Q9AAA", 1);
  // The group is subscribed to show that "#net" is refused as a destination even when the station
  // belongs to it.
  config.subscribed_groups = {"#net"};
  Ax25TandrelEndpoint a(air.add("a"), config);
  a.service_at(air.now());
  // A receipt goes to one other station. Empty names, the general call, groups, the station's own
  // callsign in either case and text that is no callsign are all refused.
  for (const char* to : {"", "allcall", "ALLCALL", "#net", "Q9AAA", "q9aaa", "not a station"}) {
    EXPECT_EQ(a.submit_zvk_receipt(to, receipt_for("q9aaa", "q9bbb-29000000-0")), Ax25ReceiptResult::invalid) << to;
  }
  EXPECT_EQ(a.submit_zvk_receipt("Q9BBB", receipt_for("", "q9bbb-29000000-0")), Ax25ReceiptResult::invalid);
  // An empty id alone would leave the digest to identify the message; with both gone there is
  // nothing to receipt.
  ZvkReceipt empty = receipt_for("q9aaa", "");
  empty.digest = 0;
  EXPECT_EQ(a.submit_zvk_receipt("Q9BBB", empty), Ax25ReceiptResult::invalid) << "no id, no digest";
  // A refused receipt must not put a capability question on the queue either.
  EXPECT_EQ(a.queued_transmit_frames(), 0u);
}

// A knows nothing about B at first, so both receipts wait for the answer to a capability question.
// They are addressed in different case but held for the same station, and they leave in the order
// they were submitted.
TEST(Ax25TandrelReceipts, HeldUntilThePeerAnswersThenSent) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  EXPECT_EQ(a.endpoint->submit_zvk_receipt("Q9BBB", receipt_for("q9aaa", "q9bbb-29000000-0")),
            Ax25ReceiptResult::queued);
  EXPECT_EQ(a.endpoint->submit_zvk_receipt("q9bbb", receipt_for("q9aaa", "q9bbb-29000000-1")),
            Ax25ReceiptResult::queued);
  bench.run(seconds(5));
  std::vector<std::vector<std::uint8_t>> keep;
  const auto sent = receipts_sent(*a.link, keep);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].object_id, sent[0].object_id + 1);
  EXPECT_EQ(sent[0].flags, 0);
  const auto got = observed(b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sender, "q9aaa");
  EXPECT_EQ(got[0].station, "q9aaa");
  EXPECT_EQ(got[0].message_id, "q9bbb-29000000-0");
  EXPECT_EQ(got[1].message_id, "q9bbb-29000000-1");
  EXPECT_EQ(got[0].digest, 0x1234u);
  EXPECT_EQ(got[0].minute, 29000000u);
  EXPECT_EQ(got[0].kind, 0);

  // Known now: the next receipt goes at once; the same receipt again keeps
  // its first id and takes the next second id.
  EXPECT_EQ(a.endpoint->submit_zvk_receipt("Q9BBB", receipt_for("q9aaa", "q9bbb-29000000-0")),
            Ax25ReceiptResult::queued);
  bench.run(seconds(2));
  // The views in `sent` end here, so nothing below may use them.
  keep.clear();
  const auto again = receipts_sent(*a.link, keep);
  // The link keeps every frame since the start, so the two earlier receipts are counted again
  // along with the new one.
  ASSERT_EQ(again.size(), 3u);
  // With first ids s and t and a starting second id n, the three packets carry s/n, t/n+1 and
  // s/n+2. The first id follows the receipt, the second counts transmissions.
  EXPECT_EQ(again[2].session_id, again[0].session_id);
  EXPECT_EQ(again[2].object_id, again[1].object_id + 1);
  EXPECT_NE(again[1].session_id, again[0].session_id);
}

// The answer comes while automatic transmissions are blocked, so the held
// receipt cannot go when it is released; the service pass sends it once they
// may go again, unless it has been held for ten minutes by then.
TEST(Ax25TandrelReceipts, AReceiptThatCouldNotGoOnTheAnswerGoesFromALaterPass) {
  // `blocked` is how long automatic transmissions stay off after the receipt is held, `sent`
  // whether it still goes out afterwards.
  struct Case {
    seconds blocked;
    bool sent;
  };
  // The limit is 600 s. At 590 s the receipt still has ten seconds left when the block is lifted,
  // while at 605 s it has already expired.
  for (const Case c : {Case{seconds(5), true}, Case{seconds(590), true}, Case{seconds(605), false}}) {
    SCOPED_TRACE(c.blocked.count());
    TandrelBench bench;
    Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
    Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
    ASSERT_EQ(a.endpoint->submit_zvk_receipt("Q9BBB", receipt_for("q9aaa", "q9bbb-29000000-0")),
              Ax25ReceiptResult::queued);
    // The block comes after the submission, because the question has to be queued first; otherwise
    // no answer could arrive during the block.
    a.endpoint->set_automatic_transmissions_blocked(true);
    bench.run(c.blocked, std::chrono::milliseconds(100));
    ASSERT_TRUE(a.endpoint->peer_capabilities("q9bbb").has_value()) << "the question was answered";
    std::vector<std::vector<std::uint8_t>> keep;
    // Nothing may have left during the block, or the count after it would not show that a later
    // pass did the sending.
    ASSERT_TRUE(receipts_sent(*a.link, keep).empty());
    a.endpoint->set_automatic_transmissions_blocked(false);
    bench.run(seconds(3));
    const auto sent = receipts_sent(*a.link, keep);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    const auto got = observed(b);
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(got[0].message_id, "q9bbb-29000000-0");
    }
  }
}

TEST(Ax25TandrelReceipts, PeerWithoutReceiptsDropsTheHeldReceipt) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Ax25EndpointConfig bc = station_config("Q9BBB", 2);
  // B still answers the question, but its answer says that it takes no receipts.
  bc.advertise_receipts = false;
  Station& b = bench.add("Q9BBB", bc);
  EXPECT_EQ(a.endpoint->submit_zvk_receipt("Q9BBB", receipt_for("q9aaa", "q9bbb-29000000-0")),
            Ax25ReceiptResult::queued);
  bench.run(seconds(5));
  std::vector<std::vector<std::uint8_t>> keep;
  EXPECT_TRUE(receipts_sent(*a.link, keep).empty());
  EXPECT_TRUE(observed(b).empty());
  // The first submission could only be queued because B was unknown. Now its capabilities are on
  // record, so the same call is refused at once.
  EXPECT_EQ(a.endpoint->submit_zvk_receipt("Q9BBB", receipt_for("q9aaa", "q9bbb-29000000-0")),
            Ax25ReceiptResult::not_taken);
}

TEST(Ax25TandrelReceipts, GivenUpQuestionDropsTheHeldReceipts) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  bool b_on_air = false;
  // The flag is captured by reference, so setting it later opens the path without installing a new
  // rule. Until then nothing passes to or from Q9BBB, and other pairs are not affected.
  bench.air.set_hearing([&](const std::string& from, const std::string& to) {
    return b_on_air || (from != "Q9BBB" && to != "Q9BBB");
  });
  EXPECT_EQ(a.endpoint->submit_zvk_receipt("Q9BBB", receipt_for("q9aaa", "q9bbb-29000000-0")),
            Ax25ReceiptResult::queued);
  bench.run(seconds(40));
  // The station turns up after the question was given up and tells its
  // capabilities: the receipt is gone and nothing goes out.
  b_on_air = true;
  ASSERT_TRUE(b.endpoint->announce_capabilities("q9aaa"));
  bench.run(seconds(5));
  // Proves that A did hear B's capabilities, so the missing receipt below comes from having been
  // dropped and not from a path that is still closed.
  ASSERT_TRUE(a.endpoint->peer_capabilities("q9bbb").has_value());
  std::vector<std::vector<std::uint8_t>> keep;
  EXPECT_TRUE(receipts_sent(*a.link, keep).empty());
}

TEST(Ax25TandrelReceipts, UnknownStationWithAReturnRouteIsSentThroughTheRelay) {
  TandrelBench bench;
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  // Q9AAA's chat reached B through Q9RRR: that is the way back.
  static const std::string text = "hello b";
  b.link->hear(relayed_frame("Q9RRR", "Q9BBB", 2, bytes("Q9AAA"), named_chat_bytes(text, 5, 11, "q9bbb")));
  bench.run(seconds(1));
  // Marks where the receipt traffic begins; frames B sent because of the chat itself are left out
  // of both loops below.
  const std::size_t before = b.link->sent.size();
  EXPECT_EQ(b.endpoint->submit_zvk_receipt("Q9AAA", receipt_for("q9bbb", "q9aaa-29000000-0")),
            Ax25ReceiptResult::queued);
  bench.run(seconds(3));
  bool through_relay = false;
  for (std::size_t i = before; i < b.link->sent.size(); ++i) {
    link::ax25::Ax25UiFrameView v;
    Tdn2PacketView outer;
    Tdn2PacketView inner;
    // Unwraps two levels: the frame must hold a relayed packet, and that packet's payload must
    // decode as a packet too. Anything else on the air is passed over.
    if (!link::ax25::decode_ui_frame(b.link->sent[i], v) || !decode_tdn2_packet(v.info, outer) ||
        outer.type != Tdn2PacketType::relayed_frame || !decode_tdn2_packet(outer.payload, inner)) {
      continue;
    }
    if (static_cast<int>(inner.type) != 27) continue;
    through_relay = true;
    // The frame is addressed to the relay, while the inner packet names the final station in its
    // group field, marked by the group flag. Both are needed for the receipt to get past Q9RRR.
    EXPECT_EQ(lower_copy(address_text(v.destination)), "q9rrr");
    EXPECT_EQ(inner.flags, kTdn2FlagGroup);
    EXPECT_EQ(inner.group, "q9aaa");
    const auto r = decode_zvk_receipt(inner.payload);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message_id, "q9aaa-29000000-0");
  }
  EXPECT_TRUE(through_relay);
  // No question was needed.
  std::size_t questions = 0;
  // Counts capability questions sent directly: the known return route stands in for the peer's
  // capabilities, so the receipt did not have to wait.
  for (std::size_t i = before; i < b.link->sent.size(); ++i) {
    link::ax25::Ax25UiFrameView v;
    Tdn2PacketView p;
    if (link::ax25::decode_ui_frame(b.link->sent[i], v) && decode_tdn2_packet(v.info, p) &&
        p.type == Tdn2PacketType::capability_request) {
      ++questions;
    }
  }
  EXPECT_EQ(questions, 0u);
}

TEST(Ax25TandrelReceipts, AtMostThirtyTwoHeld) {
  Ax25Air air;
  Ax25TandrelEndpoint a(air.add("a"), station_config("Q9AAA", 1));
  a.service_at(air.now());
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(a.submit_zvk_receipt("Q9BBB", receipt_for("q9aaa", "q9bbb-29000000-" + std::to_string(i))),
              Ax25ReceiptResult::queued)
        << i;
  }
  // The limit of 32 is shared by all stations: Q9CCC holds nothing yet and is still turned away.
  // The single queued frame checked below also shows that this refused receipt asked no question
  // of its own.
  EXPECT_EQ(a.submit_zvk_receipt("Q9CCC", receipt_for("q9aaa", "q9ccc-29000000-0")), Ax25ReceiptResult::not_now);
  // One question serves every receipt held for the station.
  EXPECT_EQ(a.queued_transmit_frames(), 1u);
}

TEST(Ax25TandrelReceipts, ReceivedReceiptsAreBoundedAndCounted) {
  Ax25Air air;
  Ax25AirLink& link = air.add("a");
  Ax25TandrelEndpoint a(link, station_config("Q9AAA", 1));
  a.service_at(air.now());
  const auto hear_receipt = [&](int n) {
    // The packet holds only a view of the payload, so the encoded bytes need a name that lives
    // until tdn2_bytes has built the frame.
    const std::vector<std::uint8_t> payload = encode_zvk_receipt(receipt_for("q9bbb", "q9aaa-29000000-" + std::to_string(n)));
    Tdn2PacketView p;
    p.type = static_cast<Tdn2PacketType>(27);
    p.session_id = 7;
    // Every receipt gets its own object_id, 1 to 130, as well as its own message id.
    p.object_id = static_cast<std::uint32_t>(n + 1);
    p.payload = payload;
    link.hear(ui_frame_bytes("Q9BBB", "Q9AAA", tdn2_bytes(p)));
  };
  for (int n = 0; n < 130; ++n) hear_receipt(n);
  // A broken receipt is dropped without a trace.
  Tdn2PacketView bad;
  bad.type = static_cast<Tdn2PacketType>(27);
  bad.session_id = 7;
  bad.object_id = 999;
  // Starts with the same two letters throughout but does not decode as a receipt, so it must add
  // neither an observation nor a drop.
  const std::vector<std::uint8_t> junk{'Z', 'R', 0x10, 1, 0};
  bad.payload = junk;
  link.hear(ui_frame_bytes("Q9BBB", "Q9AAA", tdn2_bytes(bad)));
  a.service_at(air.now());
  std::vector<Ax25ReceiptObservation> got;
  Ax25ReceiptObservation o;
  while (a.poll_receipt_observation(o)) got.push_back(o);
  // The queue keeps the newest 128 of 130. Numbers 0 and 1 are pushed out, so the first one polled
  // is 2, the last 129, and the drop counter stands at 2.
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(got.front().message_id, "q9aaa-29000000-2");
  EXPECT_EQ(got.back().message_id, "q9aaa-29000000-129");
  EXPECT_EQ(got.front().sender, "q9bbb");
  EXPECT_EQ(a.extended_runtime_stats().receipt_observations_dropped, 2u);
  // On an empty queue the poll returns false, which is also what ended the loop above.
  EXPECT_FALSE(a.poll_receipt_observation(o));
}

}  // namespace
}  // namespace tandrel::transport::ax25
