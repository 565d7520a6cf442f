/*
 * Checks what the engine shows to its callers and what it keeps when its mode is changed.
 * Hand-made messages and monitor events go straight into the session or the packet log, which
 * reaches filtering, matching and duplicate rules without any audio. The mode tests run two
 * stations on simulated air and copy the visible state before a change, then compare it
 * afterwards. A change is refused while mode_change_blocker gives a code other than 0: the tests
 * meet 2 during a tune, 3 with a message to send and 4 shortly after the slot was busy.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "tests/support/fsq_air.h"
#include "tests/support/temp_dir.h"

namespace {

using keldrin::test::FsqAir;
using keldrin::test::FsqPair;
using keldrin::test::fsq_chat;
using keldrin::test::fsq_has_incoming;
using keldrin::test::fsq_station;
using keldrin::test::TempDir;
using tandrel::FsqEngine;
using tandrel::FsqEngineOptions;
using tandrel::FsqMode;
using tandrel::transport::ChannelCandidateKey;
using tandrel::transport::FsqMessageMetadata;
using tandrel::transport::InboundMessage;
using tandrel::transport::MonitorEvent;
using namespace std::chrono_literals;

// Makes an addressed message with metadata of a frame whose callsign check passed, so that the
// tests differ in the text alone. The bytes are copied from the text as they are, service prefix
// included.
InboundMessage inbound(const std::string& from, const std::string& to, const std::string& text) {
  InboundMessage m;
  m.source = from;
  m.destination = to;
  m.payload.assign(text.begin(), text.end());
  m.flags.addressed = true;
  FsqMessageMetadata fsq;
  fsq.callsign_crc_valid = true;
  fsq.verdict = 3;
  fsq.trigger = ' ';
  fsq.header_class = 2;
  m.metadata = fsq;
  return m;
}

// Makes the monitor event of a finished frame. Modem, epoch and reception are fixed, so the
// candidate number alone decides whether two events count as the same frame. The disposition goes
// into the verdict field: 3 is admitted, 2 is for review, 0 is rejected.
MonitorEvent finished(std::uint32_t disposition, std::uint32_t reasons, std::uint64_t candidate) {
  MonitorEvent e;
  e.kind = 7;
  e.source = "w2xyz";
  e.destination = "k1abc";
  e.body = "hello";
  e.verdict = disposition;
  e.reasons = reasons;
  FsqMessageMetadata md;
  md.modem = 1;
  md.epoch = 2;
  md.reception = 3;
  md.candidate = candidate;
  e.fsq = md;
  return e;
}

TEST(FsqEngineViews, SnapshotLeavesServiceEnvelopesOut) {
  TempDir dir("fsq-engine-views");
  FsqEngine e(fsq_station("k1abc", dir));
  const auto now = std::chrono::steady_clock::now();
  e.session().ingest(0, inbound("w2xyz", "k1abc", "see you at six"), now);
  e.session().ingest(0, inbound("w2xyz", "k1abc", "zvkf1:abcdefghij"), now + 1s);
  e.session().ingest(0, inbound("w2xyz", "k1abc", "zvkr1:abcdefghij"), now + 2s);
  e.session().ingest(0, inbound("w2xyz", "k1abc", "zvkm1:abcdefghij"), now + 3s);
  // The session keeps all four messages; the filtering takes place in the engine's own snapshot.
  // The three service texts differ in their prefixes, zvkf1:, zvkr1: and zvkm1:, and each must be
  // left out.
  ASSERT_EQ(e.session().snapshot().messages.size(), 4u);
  const auto messages = e.snapshot().messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message.body, "see you at six");
}

TEST(FsqEngineViews, NoiseFiguresAndIndexChecks) {
  TempDir dir("fsq-engine-views");
  FsqEngine e(fsq_station("k1abc", dir));
  // One past the last slot is a valid question here and gives zeros and not busy, and the raw text
  // is empty likewise. Head figures are stricter: the last head answers and the index after it
  // throws.
  const auto none = e.noise_stats(e.plan().size());
  EXPECT_EQ(none.band, 0.0);
  EXPECT_EQ(none.snr_db, 0.0);
  EXPECT_FALSE(none.busy);
  EXPECT_NO_THROW(e.head_noise_stats(e.heads().size() - 1));
  EXPECT_THROW(e.head_noise_stats(e.heads().size()), std::out_of_range);
  EXPECT_TRUE(e.raw_monitor_text(e.plan().size()).empty());
  const auto s = e.noise_stats(0);
  // The margin is the signal-to-noise figure less 6 dB, so a reading of 10 dB would leave 4 dB.
  EXPECT_DOUBLE_EQ(s.margin_db, s.snr_db - 6.0);
  ASSERT_EQ(e.decoder_head_snapshots().size(), e.heads().size());
  EXPECT_EQ(e.decoder_head_snapshots()[0].activity, 0);
}

// Copies of a finished frame on two heads share the first copy's key when
// they were read correctly: admitted, for review, or rejected for nothing but
// the not-permitted bit (or for no reason at all).
TEST(FsqEngineChannelPackets, KeptFrameMatchingTakesFramesReadCorrectly) {
  TempDir dir("fsq-engine-views");
  FsqEngine e(fsq_station("k1abc", dir));
  struct Case {
    std::uint32_t disposition;
    std::uint32_t reasons;
    bool matched;
  };
  const Case cases[] = {{3, 0, true}, {2, 0x8, true}, {0, 0x200, true}, {0, 0, true}, {0, 0x208, false}, {1, 0, false}};
  std::uint64_t burst = 0;
  for (const Case& c : cases) {
    // Each case gets a burst number of its own, so a frame kept by an earlier case cannot match a
    // later one. Of the reasons, 0x208 is the not-permitted bit 0x200 with 0x8 added, and that one
    // extra bit is enough to stop a rejected frame from matching.
    const ChannelCandidateKey first{7, ++burst, 0, 1};
    MonitorEvent a = finished(c.disposition, c.reasons, 1);
    a.channel_candidate = first;
    MonitorEvent b = finished(c.disposition, c.reasons, 2);
    b.channel_candidate = ChannelCandidateKey{7, burst, 0, 2};
    // The order matters: the first call keeps the frame from head 0, the second looks for it from
    // head 1. The second call also rewrites the event it is given. In the first case b goes in
    // with the key {7, 1, 0, 2} and comes out with {7, 1, 0, 1}, the key of a.
    const auto kept = e.test_match_finished_frame(0, 0, a);
    const auto matched = e.test_match_finished_frame(0, 1, b);
    EXPECT_EQ(kept.has_value(), c.matched) << c.disposition << " " << c.reasons;
    EXPECT_EQ(matched.has_value(), c.matched) << c.disposition << " " << c.reasons;
    if (c.matched && kept && matched) {
      EXPECT_EQ(*matched, *kept);
      EXPECT_EQ(b.channel_candidate, first) << c.disposition << " " << c.reasons;
    }
  }
}

TEST(FsqEngineChannelPackets, KindTextAndIdentity) {
  TempDir dir("fsq-engine-views");
  FsqEngine e(fsq_station("k1abc", dir));
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::uint32_t disposition;
    std::uint32_t reasons;
    int kind;
  };
  const Case cases[] = {{3, 0, 2}, {2, 0, 5}, {1, 0, 1}, {0, 0x200, 2}, {0, 0x208, 1}, {0, 0, 2}, {0, 0x8, 1}};
  std::uint64_t candidate = 10;
  for (const Case& c : cases) {
    // The candidate rises with each case, from 11 to 17, because a repeated one would be refused
    // as already logged. The kinds follow the matching rule: admitted frames and frames rejected
    // for nothing but 0x200, or for no reason, give 2, review gives 5, and the rest give 1.
    ASSERT_TRUE(e.test_queue_channel_packet(0, finished(c.disposition, c.reasons, ++candidate), now));
    FsqEngine::ChannelPacket p;
    ASSERT_TRUE(e.poll_channel_packet(p));
    EXPECT_EQ(p.kind, c.kind) << c.disposition << " " << c.reasons;
    // The event has no raw frame, so the text is put together from source, destination and body.
    // The raw frame set further down replaces this form.
    EXPECT_EQ(p.text, "w2xyz:k1abc hello");
    EXPECT_EQ(p.observation.fsq_mode, "FSQ-42");
    EXPECT_EQ(p.center_hz, e.heads()[0].center_hz);
  }
  // The same modem reception and candidate again is not logged twice.
  EXPECT_FALSE(e.test_queue_channel_packet(0, finished(3, 0, candidate), now));
  // A frame with the raw text keeps it; one without metadata needs a key.
  MonitorEvent raw = finished(3, 0, 99);
  raw.fsq->raw_frame = "w2xyz:1ak1abc hello";
  ASSERT_TRUE(e.test_queue_channel_packet(0, raw, now));
  FsqEngine::ChannelPacket p;
  ASSERT_TRUE(e.poll_channel_packet(p));
  EXPECT_EQ(p.text, "w2xyz:1ak1abc hello");
  MonitorEvent bare = finished(3, 0, 0);
  bare.fsq.reset();
  EXPECT_FALSE(e.test_queue_channel_packet(0, bare, now));
  // A channel key can stand in for the missing metadata as the frame's identity. With neither of
  // them the frame was refused above.
  bare.channel_candidate = tandrel::transport::ChannelCandidateKey{1, 1, 0, 1};
  EXPECT_TRUE(e.test_queue_channel_packet(0, bare, now));
  // At most one packet may be waiting, the one with the key. The expression turns true if two
  // polls succeed, which would mean the refused frame had been queued as well.
  EXPECT_FALSE(e.poll_channel_packet(p) && e.poll_channel_packet(p));
}

TEST(FsqEngineChannelPackets, QueueCountsPastItsBoundAndForgetsOldIdentities) {
  TempDir dir("fsq-engine-views");
  FsqEngine e(fsq_station("k1abc", dir));
  const auto now = std::chrono::steady_clock::now();
  // Nothing is polled, so the queue fills with the candidates 0 to 511. The next packet is still
  // accepted; going past the bound shows in a counter and not as a refusal.
  for (std::uint64_t i = 0; i < 512; ++i) ASSERT_TRUE(e.test_queue_channel_packet(0, finished(3, 0, i), now));
  EXPECT_EQ(e.channel_packets_past_bound(), 0u);
  ASSERT_TRUE(e.test_queue_channel_packet(0, finished(3, 0, 512), now));
  EXPECT_EQ(e.channel_packets_past_bound(), 1u);
  // The 513th identity pushed out the first, which may be claimed again.
  EXPECT_FALSE(e.test_queue_channel_packet(0, finished(3, 0, 1), now));
  // Candidate 1 has to be tried before this one. Taking 0 in again adds an identity and pushes out
  // the oldest one left, which is 1.
  EXPECT_TRUE(e.test_queue_channel_packet(0, finished(3, 0, 0), now));
}

TEST(FsqEngineReceipts, PendingReceiptsAreBounded) {
  TempDir dir("fsq-engine-views");
  FsqEngine e(fsq_station("k1abc", dir));
  tandrel::transport::ZvkReceipt receipt;
  receipt.addressee = "k1abc";
  receipt.message_id = "w2xyz-29000000-1";
  // The station's own callsign is recognised in spite of the spaces and capitals around it.
  // Broadcasts, an empty station and a receipt without an addressee are turned down as well, and
  // none of these refusals uses up a place: 32 receipts still fit afterwards.
  EXPECT_FALSE(e.send_receipt("  K1ABC ", receipt, {}));
  EXPECT_FALSE(e.send_receipt("ALLCALL", receipt, {}));
  EXPECT_FALSE(e.send_receipt("", receipt, {}));
  tandrel::transport::ZvkReceipt bad = receipt;
  bad.addressee = "";
  EXPECT_FALSE(e.send_receipt("w2xyz", bad, {}));
  // The same receipt is handed over 32 times and each copy takes a place, since equal receipts are
  // not merged. No tick runs in between, so none can leave and the 33rd is refused.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(e.send_receipt("w2xyz", receipt, {})) << i;
  EXPECT_FALSE(e.send_receipt("w2xyz", receipt, {}));
}

TEST(FsqEngineModeChange, TuneBlocksAChange) {
  TempDir dir("fsq-engine-views");
  FsqEngine e(fsq_station("k1abc", dir));
  const auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(e.mode_change_blocker(now), 0);
  ASSERT_TRUE(e.begin_tune(0, 500));
  EXPECT_EQ(e.mode_change_blocker(now), 2);
  EXPECT_FALSE(e.change_mode(FsqMode::fsq30, tandrel::SlotPlanMode::compatible, now));
  // Ending the tune clears the blocker at the same moment in time, with no tick and no waiting
  // period.
  e.end_tune();
  EXPECT_EQ(e.mode_change_blocker(now), 0);
}

// A mode the band cannot hold fails to build: everything stays as it was,
// and the engine still hears and answers afterwards.
TEST(FsqEngineModeChange, FailedRebuildLeavesTheEngineAsItWas) {
  TempDir dir("fsq-engine-views");
  FsqEngineOptions narrow = fsq_station("k1abc", dir, FsqMode::fsq6);
  narrow.slot_plan_mode = tandrel::SlotPlanMode::single_slot;
  // The band of 800 Hz holds the single FSQ-6 slot but not the FSQ-42 one asked for later. The
  // peer copies these options and needs its own callsign and store folder, or both engines would
  // work on the same files.
  narrow.slot_plan.low_edge_hz = 1100.0;
  narrow.slot_plan.high_edge_hz = 1900.0;
  FsqEngine a(narrow);
  FsqEngineOptions peer = narrow;
  peer.callsign = "w2xyz";
  peer.store_root = dir / "w2xyz";
  FsqEngine b(peer);
  FsqAir air(12.0);
  air.add(a);
  air.add(b);
  // The run gives both engines time to hear a quiet channel. The test needs a blocker of 0 here,
  // so that the refusal further down comes from the failed rebuild and not from a busy slot.
  air.run_for(3s);
  ASSERT_EQ(a.mode_change_blocker(air.now), 0);

  // Traffic that does not block a change: a parked letter and a receipt
  // waiting for its station's token.
  tandrel::transport::ZvkMailCustodyRecord letter;
  letter.message_id = tandrel::transport::make_zvk_mail_message_id("n3lis", 29000000, 1);
  letter.origin = "n3lis";
  letter.final_recipient = "n4zzz";
  letter.body = "held";
  letter.expires_at = std::chrono::system_clock::now() + 24h;
  ASSERT_TRUE(a.park_mail(letter));
  tandrel::transport::ZvkReceipt receipt;
  receipt.addressee = "k1abc";
  receipt.message_id = "n3lis-29000000-2";
  ASSERT_TRUE(a.send_receipt("n3lis", receipt, {}));

  // These are copies, not references into the engine, so they keep the state from before the
  // attempt whatever the change does to the engine's own lists.
  const auto plan = a.plan();
  const auto heads = a.heads();
  const auto advertisement = a.capability_advertisement();
  const auto segments = a.monitor_segments(0, 0).size();
  const auto epoch = a.channel_stream_epoch();
  EXPECT_FALSE(a.change_mode(FsqMode::fsq42, tandrel::SlotPlanMode::compatible, air.now));
  EXPECT_EQ(a.mode(), FsqMode::fsq6);
  EXPECT_EQ(a.options().slot_plan_mode, tandrel::SlotPlanMode::single_slot);
  ASSERT_EQ(a.plan().size(), plan.size());
  EXPECT_EQ(a.plan()[0].center_hz, plan[0].center_hz);
  ASSERT_EQ(a.heads().size(), heads.size());
  EXPECT_EQ(a.heads()[0].speed, heads[0].speed);
  EXPECT_EQ(a.capability_advertisement(), advertisement);
  EXPECT_EQ(a.monitor_segments(0, 0).size(), segments);
  EXPECT_EQ(a.channel_stream_epoch(), epoch);
  // The parked letter must survive the failed change, and neither it nor the waiting receipt may
  // block a later one, as the blocker of 0 below shows.
  EXPECT_EQ(a.mail_holdings().size(), 1u);
  EXPECT_EQ(a.channel_packets_past_bound(), 0u);
  EXPECT_EQ(a.mode_change_blocker(air.now), 0);

  // The old receive side still runs: a chat arrives and gets its answer.
  ASSERT_FALSE(b.send(fsq_chat("k1abc", "still there")).empty());
  ASSERT_TRUE(air.run_until([&] { return fsq_has_incoming(a, "w2xyz", "still there"); }, 60s));
  // The slot was busy just now: a change waits 2.5 s past the last busy block.
  EXPECT_EQ(a.mode_change_blocker(air.now), 4);
}

// The body's frame among the packets the engine logged, the first found.
std::optional<FsqEngine::ChannelPacket> logged_frame(FsqEngine& e, const std::string& body) {
  std::optional<FsqEngine::ChannelPacket> found;
  FsqEngine::ChannelPacket p;
  // The loop goes on after a match and empties the log. A later call therefore sees packets logged
  // since this one, which keeps the frames from before and after a change apart.
  while (e.poll_channel_packet(p)) {
    if (!found && p.observation.body.find(body) != std::string::npos) found = p;
  }
  return found;
}

std::size_t all_monitor_segments(const FsqEngine& e) {
  std::size_t n = 0;
  // Monitor segments are numbered per head, and asking from 0 returns what the head holds. The sum
  // lets a test compare the whole receive side with one number.
  for (std::size_t h = 0; h < e.heads().size(); ++h) n += e.monitor_segments(h, 0).size();
  return n;
}

// The session refuses the new layout (five slots for one) after the receive
// side was already rebuilt for it: the engine runs on exactly as before, its candidate bursts
// keep rising, and a later change still lands.
TEST(FsqEngineModeChange, RefusedReshapeRestoresTheOldLayout) {
  TempDir dir("fsq-engine-views");
  auto station = [&](const std::string& call) {
    FsqEngineOptions o = fsq_station(call, dir, FsqMode::fsq12);
    o.device_sample_rate = 16000;
    return o;
  };
  FsqEngine a(station("k1abc"));
  FsqEngine b(station("w2xyz"));
  FsqAir air(12.0, 16000);
  air.add(a);
  air.add(b);
  air.run_for(1s);
  ASSERT_FALSE(b.send(fsq_chat("k1abc", "before")).empty());
  ASSERT_TRUE(air.run_until([&] { return fsq_has_incoming(a, "w2xyz", "before"); }, 60s));
  // The message just heard leaves the slot busy for a while. The state is copied after the blocker
  // has cleared, so that the comparison is not disturbed by the reception.
  ASSERT_TRUE(air.run_until([&] { return a.mode_change_blocker(air.now) == 0; }, 30s));
  const auto before = logged_frame(a, "before");
  ASSERT_TRUE(before && before->observation.channel_candidate);

  const FsqEngineOptions options = a.options();
  const auto plan = a.plan();
  const auto heads = a.heads();
  const auto advertisement = a.capability_advertisement();
  const bool gate = a.whole_channel_gate_active();
  const auto segments = all_monitor_segments(a);
  // The head a slot transmits on is kept apart from the plan and the head list, so it is noted for
  // each slot and compared separately after the refusal.
  std::vector<std::size_t> transmit_heads;
  for (std::size_t s = 0; s < plan.size(); ++s) transmit_heads.push_back(a.slot_transmit_head(s));

  // The refusal is armed for one attempt. The last change in this test goes through without
  // anything being switched back.
  a.test_refuse_next_reshape();
  EXPECT_FALSE(a.change_mode(FsqMode::fsq3, tandrel::SlotPlanMode::compatible, air.now));
  EXPECT_EQ(a.mode(), FsqMode::fsq12);
  EXPECT_EQ(a.options().speed, options.speed);
  EXPECT_EQ(a.options().lanes, options.lanes);
  EXPECT_EQ(a.options().slot_plan_mode, options.slot_plan_mode);
  EXPECT_EQ(a.options().rx_emphasis_seed_db_per_octave, options.rx_emphasis_seed_db_per_octave);
  ASSERT_EQ(a.plan().size(), plan.size());
  for (std::size_t s = 0; s < plan.size(); ++s) {
    EXPECT_EQ(a.plan()[s].index, plan[s].index);
    EXPECT_EQ(a.plan()[s].center_hz, plan[s].center_hz);
    EXPECT_EQ(a.plan()[s].anchor, plan[s].anchor);
    EXPECT_EQ(a.slot_transmit_head(s), transmit_heads[s]);
  }
  ASSERT_EQ(a.heads().size(), heads.size());
  for (std::size_t h = 0; h < heads.size(); ++h) {
    EXPECT_EQ(a.heads()[h].slot, heads[h].slot);
    EXPECT_EQ(a.heads()[h].center_hz, heads[h].center_hz);
    EXPECT_EQ(a.heads()[h].speed, heads[h].speed);
    EXPECT_EQ(a.heads()[h].lanes, heads[h].lanes);
    EXPECT_EQ(a.heads()[h].mode, heads[h].mode);
    // The index from head to slot must agree with the restored head list. One left over from the
    // five-slot layout would send receptions to the wrong slot.
    EXPECT_EQ(a.head_slot(h), static_cast<std::size_t>(heads[h].slot));
  }
  EXPECT_EQ(a.capability_advertisement(), advertisement);
  EXPECT_EQ(a.whole_channel_gate_active(), gate);
  EXPECT_EQ(all_monitor_segments(a), segments);
  EXPECT_EQ(a.mode_change_blocker(air.now), 0);

  // The old receive side still hears, and the new reception's key does not
  // repeat the one before the refused change.
  ASSERT_FALSE(b.send(fsq_chat("k1abc", "after")).empty());
  ASSERT_TRUE(air.run_until([&] { return fsq_has_incoming(a, "w2xyz", "after"); }, 60s));
  const auto after = logged_frame(a, "after");
  ASSERT_TRUE(after && after->observation.channel_candidate);
  // The stream epoch stays the same, so the burst number alone keeps the two keys apart. If the
  // restored receive side counted from the start again, a new frame could carry an old key and be
  // taken for one already logged.
  EXPECT_EQ(after->observation.channel_candidate->stream_epoch, before->observation.channel_candidate->stream_epoch);
  EXPECT_GT(after->observation.channel_candidate->burst, before->observation.channel_candidate->burst);

  // Hearing the second message has made the slot busy again, so the blocker has to clear before
  // the change that is meant to succeed.
  ASSERT_TRUE(air.run_until([&] { return a.mode_change_blocker(air.now) == 0; }, 30s));
  EXPECT_TRUE(a.change_mode(FsqMode::fsq3, tandrel::SlotPlanMode::compatible, air.now));
  EXPECT_GT(a.plan().size(), plan.size());
  EXPECT_NE(a.capability_advertisement(), advertisement);
}

TEST(FsqEngineModeChange, ChangeRebuildsAndKeepsNumbering) {
  FsqPair pair(15.0);
  FsqEngine& a = pair.a;
  FsqEngine& b = pair.b;
  FsqAir& air = pair.air;
  air.run_for(2s);
  EXPECT_TRUE(a.whole_channel_gate_active());
  ASSERT_EQ(a.plan().size(), 1u);
  ASSERT_FALSE(a.send(fsq_chat("w2xyz", "before")).empty());
  // The message blocks a change as soon as send has accepted it, before the air has moved and the
  // transmitter has started.
  EXPECT_EQ(a.mode_change_blocker(air.now), 3);
  ASSERT_TRUE(air.run_until([&] { return !a.transmitting() && a.mode_change_blocker(air.now) == 0; }, 60s));
  air.run_for(3s);
  // With no segments yet the number is 0, which asks for the whole list later on.
  const auto last_segment = a.monitor_segments(0, 0).empty() ? 0 : a.monitor_segments(0, 0).back().sequence;

  // A whole-channel mode asked for with the dense plan still gets one slot.
  ASSERT_TRUE(a.change_mode(FsqMode::fsq36, tandrel::SlotPlanMode::dense, air.now));
  EXPECT_EQ(a.options().slot_plan_mode, tandrel::SlotPlanMode::single_slot);
  ASSERT_TRUE(b.change_mode(FsqMode::fsq30, tandrel::SlotPlanMode::compatible, air.now));
  // The second change follows at the same moment as the first, so a change does not itself block
  // the next one. Both stations must end in FSQ-30 before the message is sent, or the peer could
  // not read it.
  ASSERT_TRUE(a.change_mode(FsqMode::fsq30, tandrel::SlotPlanMode::compatible, air.now));
  EXPECT_EQ(a.mode(), FsqMode::fsq30);
  EXPECT_EQ(a.plan().size(), b.plan().size());
  ASSERT_FALSE(a.send(fsq_chat("w2xyz", "after")).empty());
  ASSERT_TRUE(air.run_until([&] { return fsq_has_incoming(b, "k1abc", "after"); }, 60s));
  // The list holds segments numbered above the last one seen before the changes. A reader that
  // polls with its last number therefore misses nothing across a rebuild, while a count started
  // over would hide new segments behind the old number.
  const auto after = a.monitor_segments(0, last_segment);
  ASSERT_FALSE(after.empty());
  EXPECT_GT(after.front().sequence, last_segment);
}

}  // namespace
