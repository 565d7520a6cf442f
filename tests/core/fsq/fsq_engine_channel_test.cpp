#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "tests/support/fsq_air.h"
#include "tests/support/temp_dir.h"

namespace {

using keldrin::test::FsqAir;
using keldrin::test::fsq_chat;
using keldrin::test::fsq_station;
using keldrin::test::TempDir;
using tandrel::FsqEngine;
using tandrel::FsqEngineOptions;
using tandrel::FsqMode;
using tandrel::transport::ChannelCandidateKey;
using namespace std::chrono_literals;

// Sends one chat and runs until it is off the air.
void send_over(FsqAir& air, FsqEngine& from, const std::string& text) {
  ASSERT_FALSE(from.send(fsq_chat("w2xyz", text)).empty());
  ASSERT_TRUE(air.run_until([&] { return from.transmitting(); }, 30s));
  ASSERT_TRUE(air.run_until([&] { return !from.transmitting(); }, 60s));
}

// An FSQ-30 sender and a listener whose FSQ-20 head decodes the sender too,
// on sound cards at the modem's rate (no resampling to pay for).
struct Fsq30Listener {
  static FsqEngineOptions station(const TempDir& dir, const std::string& call, bool extra_heads) {
    FsqEngineOptions o = fsq_station(call, dir, FsqMode::fsq30);
    o.device_sample_rate = 16000;
    // Own mode plus the four narrowest multi-lane modes; FSQ-20 is among them.
    if (extra_heads) o.head_plan = tandrel::HeadPlanOptions{true, false, true, 5};
    return o;
  }

  Fsq30Listener() : dir("fsq-engine-channel"), a(station(dir, "k1abc", false)), c(station(dir, "n3lis", true)) {
    air.add(a);
    air.add(c);
    air.run_for(1s);
  }

  TempDir dir;
  FsqEngine a;
  FsqEngine c;
  FsqAir air{15.0, 16000};
};

// An FSQ-30 frame is also decoded by the listener's FSQ-20 head on the same
// slot: the copies share one candidate key, each head logs the frame once,
// and the finished-frame events leave nothing to synthesize. The FSQ-20 copy
// is of another speed than the frame's, so it is logged as monitored text.
// The next transmission is a new reception with a key of its own.
TEST(FsqEngineChannelPackets, CopiesOnSeveralHeadsShareOneKey) {
  Fsq30Listener f;
  FsqEngine& a = f.a;
  FsqEngine& c = f.c;
  FsqAir& air = f.air;
  ASSERT_GT(c.heads().size(), 1u);

  const std::vector<std::string> bodies = {"meet on the hour please", "bring the spare antenna"};
  for (const std::string& body : bodies) send_over(air, a, body);
  air.run_for(2500ms);  // past the wait after which a missed frame is synthesized
  std::vector<FsqEngine::ChannelPacket> all;
  FsqEngine::ChannelPacket p;
  while (c.poll_channel_packet(p)) all.push_back(p);

  std::optional<ChannelCandidateKey> previous;
  for (const std::string& body : bodies) {
    std::vector<FsqEngine::ChannelPacket> copies;
    for (const auto& q : all) {
      if (q.observation.body.find(body) != std::string::npos) copies.push_back(q);
    }
    ASSERT_GE(copies.size(), 2u) << body;
    std::set<std::uint64_t> heads;
    for (const auto& q : copies) {
      EXPECT_TRUE(heads.insert(q.head).second) << "head " << q.head << " logged twice";
      EXPECT_EQ(q.slot, 0u);
      const bool own_speed = c.heads()[q.head].speed == tandrel::Speed::baud6;
      EXPECT_EQ(q.kind, own_speed ? 2 : 1) << "head " << q.head;
      if (!own_speed) {
        EXPECT_EQ(q.observation.disposition, 1u);
      }
      EXPECT_EQ(q.observation.sender, "k1abc");
      ASSERT_TRUE(q.observation.channel_candidate.has_value());
      EXPECT_EQ(*q.observation.channel_candidate, *copies.front().observation.channel_candidate);
      ASSERT_TRUE(q.observation.fsq.has_value());
      EXPECT_EQ(q.observation.fsq->channel_candidate, q.observation.channel_candidate);
      EXPECT_EQ(q.observation.fsq_mode, std::string(tandrel::fsq_mode_info(*c.heads()[q.head].mode).label));
    }
    EXPECT_TRUE(heads.contains(0u)) << "the own-mode head";
    const ChannelCandidateKey key = *copies.front().observation.channel_candidate;
    EXPECT_EQ(key.stream_epoch, c.channel_stream_epoch());
    EXPECT_EQ(key.slot, 0u);
    if (previous) {
      EXPECT_GT(key.burst, previous->burst);
    }
    previous = key;
  }
  EXPECT_EQ(c.synthesized_channel_packets(), 0u);
}

// A listener without a head of the sender's speed: its FSQ-20 head reads the
// FSQ-30 frames, but they stay in the channel log as monitored text and never
// reach the conversation.
TEST(FsqEngineChannelPackets, CopyFromAHeadOfAnotherSpeedIsOnlyMonitored) {
  TempDir dir("fsq-engine-channel");
  FsqEngine a(Fsq30Listener::station(dir, "k1abc", false));
  FsqEngineOptions listener = fsq_station("n3lis", dir, FsqMode::fsq20);
  listener.device_sample_rate = 16000;
  listener.head_plan = tandrel::HeadPlanOptions{false, false, false, 0};
  FsqEngine c(listener);
  for (const auto& h : c.heads()) ASSERT_NE(h.mode, FsqMode::fsq30);
  FsqAir air{15.0, 16000};
  air.add(a);
  air.add(c);
  air.run_for(1s);
  send_over(air, a, "meet on the hour please");
  air.run_for(2500ms);
  int copies = 0;
  FsqEngine::ChannelPacket p;
  while (c.poll_channel_packet(p)) {
    if (p.observation.sender != "k1abc") continue;
    ++copies;
    EXPECT_EQ(p.kind, 1);
    EXPECT_EQ(p.observation.disposition, 1u);
  }
  EXPECT_GE(copies, 1) << "the FSQ-20 head did not read the frame";
  for (const auto& m : c.snapshot().messages) EXPECT_NE(m.message.source.value_or(""), "k1abc") << m.message.body;
}

// The copies of one transmission count as one reception, recorded when the
// 1.5 s window after the first copy has passed; until then only the view at
// reception (any letter case) counts it.
TEST(FsqEngineLinkQuality, CopiesCountOnceAfterTheWindow) {
  Fsq30Listener f;
  FsqEngine& c = f.c;
  FsqAir& air = f.air;
  std::set<std::uint64_t> heads;
  auto collect = [&] {
    FsqEngine::ChannelPacket p;
    while (c.poll_channel_packet(p)) {
      if (p.observation.sender == "k1abc") heads.insert(p.head);
    }
    return !heads.empty();
  };
  ASSERT_FALSE(f.a.send(fsq_chat("w2xyz", "signal report")).empty());
  ASSERT_TRUE(air.run_until(collect, 30s));
  EXPECT_FALSE(c.link_quality("k1abc"));
  const auto early = c.link_quality_at_reception("K1ABC");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->receptions, 1);

  air.run_for(1380ms);
  EXPECT_FALSE(c.link_quality("k1abc")) << "recorded before the window closed";
  const auto at_reception = c.link_quality_at_reception("K1ABC");
  ASSERT_TRUE(at_reception);
  air.run_for(200ms);
  collect();
  EXPECT_GE(heads.size(), 2u) << "the frame was decoded on one head only";
  const auto recorded = c.link_quality("k1abc");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->receptions, 1);
  EXPECT_DOUBLE_EQ(recorded->score, at_reception->score);
  EXPECT_FALSE(c.link_quality_at_reception("n3lis"));
}

}  // namespace
