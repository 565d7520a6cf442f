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
using tandrel::FsqMode;
using tandrel::transport::ChannelCandidateKey;
using namespace std::chrono_literals;

// Sends one chat and runs until it is off the air.
void send_over(FsqAir& air, FsqEngine& from, const std::string& text) {
  ASSERT_FALSE(from.send(fsq_chat("w2xyz", text)).empty());
  ASSERT_TRUE(air.run_until([&] { return from.transmitting(); }, 30s));
  ASSERT_TRUE(air.run_until([&] { return !from.transmitting(); }, 60s));
}

// An FSQ-30 frame is also decoded by the listener's FSQ-20 head on the same
// slot: the copies share one candidate key, each head logs the frame once,
// and the finished-frame events leave nothing to synthesize. The next
// transmission is a new reception with a key of its own.
TEST(FsqEngineChannelPackets, CopiesOnSeveralHeadsShareOneKey) {
  TempDir dir("fsq-engine-channel");
  // The sound cards run at the modem's rate: no resampling to pay for.
  auto sender = fsq_station("k1abc", dir, FsqMode::fsq30);
  sender.device_sample_rate = 16000;
  FsqEngine a(sender);
  auto listener = fsq_station("n3lis", dir, FsqMode::fsq30);
  listener.device_sample_rate = 16000;
  // Own mode plus the four narrowest multi-lane modes; FSQ-20 is among them.
  listener.head_plan = tandrel::HeadPlanOptions{true, false, true, 5};
  FsqEngine c(listener);
  ASSERT_GT(c.heads().size(), 1u);
  FsqAir air(15.0, 16000);
  air.add(a);
  air.add(c);
  air.run_for(1s);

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
      EXPECT_EQ(q.kind, 2);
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

}  // namespace
