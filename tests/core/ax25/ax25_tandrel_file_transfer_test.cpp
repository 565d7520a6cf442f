// Native files between two endpoints over the simulated channel: whole files
// through lossy air with and without parity, and a receiver restart that
// resumes from the durable store on disk.

#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/file_store.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using keldrin::test::TempDir;
using std::chrono::seconds;

// Builds a receiver whose only store is the directory: the configured store is cleared and the
// root set in its place. Calling it again with the same directory gives a restarted station what
// the earlier one saved there.
Ax25EndpointConfig disk_receiver(const std::string& call, const TempDir& dir, std::uint64_t seed) {
  Ax25EndpointConfig c = station_config(call, seed);
  c.transfer_store = nullptr;
  c.store_root = dir.path();
  return c;
}

// Loss is in thousandths of frames, so 50 is 5% and 200 is 20%, which is why the trace divides by
// 10.
struct LossyCase {
  std::uint32_t permille;
  bool parity;
};

TEST(Ax25TandrelFileTransfer, FileArrivesWholeThroughLossyAir) {
  // 50 full blocks carry 8950 bytes, leaving 50 bytes for the 51st.
  const auto bytes = file_bytes(9000, 7);  // 51 blocks of 179 bytes, the last short
  const std::vector<LossyCase> cases = {{0, false}, {0, true}, {50, false}, {50, true}, {200, false}, {200, true}};
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.permille / 10 << "% loss, parity " << c.parity);
    // A fresh directory per case keeps the file stored by one case from being found by the next.
    // It is declared before the rig, so it outlives the endpoint that writes into it.
    TempDir dir("keldrin-nfile");
    FileRig rig;
    FileNode& a = rig.add("Q9AAA", station_config("Q9AAA", 21));
    FileNode& b = rig.add("Q9BBB", disk_receiver("Q9BBB", dir, 22));
    // The second argument depends on the loss rate alone, 1050 or 1200 for the lossy cases, so the
    // runs with and without parity get the same loss function.
    rig.air.set_loss(hashed_loss(c.permille, 1000 + c.permille));
    ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(bytes), file_meta(c.parity)),
              TransportTransmitResult::accepted);
    ASSERT_TRUE(rig.run_until([&] { return a.final_delivery() != nullptr; }, seconds(3600)));
    // The extra time lets late traffic settle, so a second final event at the sender or a second
    // announcement at the receiver would still be counted below.
    rig.run(seconds(5));

    const Ax25DeliveryEvent& done = *a.final_delivery();
    EXPECT_EQ(done.state, Ax25DeliveryState::delivered) << done.text;
    EXPECT_EQ(done.text, "file transfer complete");
    EXPECT_EQ(done.total_units, 51u);
    EXPECT_EQ(a.finals(), 1u);
    EXPECT_EQ(a.deliveries.front().state, Ax25DeliveryState::queued);

    // This has to be fatal: the search that follows dereferences its result and relies on a
    // Completed event being there.
    ASSERT_EQ(b.file_events(Ax25FileEventKind::Completed), 1u);
    const Ax25FileEvent& completed = *std::find_if(b.files.begin(), b.files.end(), [](const Ax25FileEvent& e) {
      return e.kind == Ax25FileEventKind::Completed;
    });
    EXPECT_EQ(completed.peer, "q9aaa");
    EXPECT_EQ(completed.size, bytes->size());
    EXPECT_EQ(completed.blocks_received, 51u);
    EXPECT_EQ(read_bytes(completed.path), *bytes) << "byte-identical on disk";
    EXPECT_EQ(b.file_events(Ax25FileEventKind::Accepted), 1u);
    EXPECT_EQ(b.file_events(Ax25FileEventKind::Failed), 0u);

    // The host hears of the stored file once.
    std::size_t announced = 0;
    for (const auto& m : b.inbound) {
      if (m.service != ServiceKind::file_offer) continue;
      ++announced;
      EXPECT_EQ(m.file_name, "field-day.log");
      EXPECT_EQ(m.stored_path, completed.path);
      EXPECT_EQ(m.file_size, bytes->size());
    }
    EXPECT_EQ(announced, 1u);

    const auto sent = sent_packets(*a.link);
    const auto rx = b.endpoint->extended_runtime_stats();
    const auto tx = a.endpoint->extended_runtime_stats();
    // The last argument separates data blocks (0) from parity blocks (1). Parity must go out when
    // it was asked for, even on a clean channel, and never otherwise.
    EXPECT_EQ(count_sent(sent, Tdn2PacketType::file_block, 1) != 0, c.parity);
    if (c.permille == 0) {
      EXPECT_EQ(count_sent(sent, Tdn2PacketType::file_block, 0), 51u) << "each block once on a clean channel";
      EXPECT_EQ(tx.file_blocks_retransmitted, 0u);
      EXPECT_EQ(rx.file_blocks_rebuilt, 0u);
    } else {
      EXPECT_GT(rig.air.frames_dropped(), 0u);
    }
    // The way of recovery is checked at the high rate alone. At 5% the drops may fall on other
    // frames, so there it is enough that some frame was lost and the file still came whole.
    if (c.permille == 200) {
      if (c.parity) {
        EXPECT_GT(rx.file_blocks_rebuilt, 0u) << "parity rebuilds lost blocks";
      } else {
        EXPECT_GT(tx.file_blocks_retransmitted, 0u);
      }
    }
    // A block counts once, by the way it was first obtained, and duplicates do not count: if 4
    // were rebuilt, exactly 47 were received.
    EXPECT_EQ(rx.file_blocks_received + rx.file_blocks_rebuilt, 51u);
    EXPECT_GT(tx.acks_received, 0u);
    EXPECT_TRUE(a.endpoint->active_operations().empty());
  }
}

TEST(Ax25TandrelFileTransfer, ReceiverRestartResumesFromTheStoreAndOnlyMissingBlocksGo) {
  TempDir dir("keldrin-nfile-resume");
  // 10707 bytes: 59 full blocks and a last one of 146 bytes.
  const auto bytes = file_bytes(60 * 179 - 33, 9);  // 60 blocks
  FileRig rig;
  FileNode& a = rig.add("Q9AAA", station_config("Q9AAA", 31));
  FileNode& b = rig.add("Q9BBB", disk_receiver("Q9BBB", dir, 32));
  ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(bytes), file_meta(false)),
            TransportTransmitResult::accepted);
  // Stops in mid-transfer, at the first Progress event showing 26 or more of the 60 blocks, so
  // there is both something to resume and something left to send.
  ASSERT_TRUE(rig.run_until(
      [&] { return !b.files.empty() && b.files.back().kind == Ax25FileEventKind::Progress &&
                   b.files.back().blocks_received >= 26; },
      seconds(600)));

  // The receiving station restarts: all it knew is gone but the store on disk.
  rig.restart(b, disk_receiver("Q9BBB", dir, 33));
  // Events from before the restart would spoil the counts below. The number of frames sent so far
  // is kept for the same reason, to look at the sender's later traffic by itself.
  b.files.clear();
  const std::size_t sent_before = a.link->sent.size();
  ASSERT_TRUE(rig.run_until([&] { return a.final_delivery() != nullptr; }, seconds(3600)));
  rig.run(seconds(5));

  EXPECT_EQ(a.final_delivery()->state, Ax25DeliveryState::delivered) << a.final_delivery()->text;
  // The sender is not told of the restart. It finds out from the missing acknowledgements, and one
  // new offer must be enough.
  EXPECT_EQ(a.deliveries_with("receiver stopped acknowledging; offering the file again"), 1u);
  ASSERT_GE(b.file_events(Ax25FileEventKind::Resumed), 1u);
  const Ax25FileEvent& resumed = *std::find_if(b.files.begin(), b.files.end(), [](const Ax25FileEvent& e) {
    return e.kind == Ax25FileEventKind::Resumed;
  });
  // The store keeps its resume state every few blocks, so most of what had
  // arrived counts.
  EXPECT_GE(resumed.blocks_received, 16u);
  // The wait ended at 26 or a little above, so a much larger count would claim blocks that never
  // came.
  EXPECT_LE(resumed.blocks_received, 30u);

  // After the second offer only the blocks the receiver lacked went out.
  const auto after = sent_packets(*a.link, sent_before);
  // Keeps the position of the last offer. Zero also stands for "none found", so the assertion
  // needs the offer to come after at least one other packet, such as a block sent to the silent
  // station.
  std::size_t offer_at = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i].type == Tdn2PacketType::file_offer) offer_at = i;
  }
  ASSERT_GT(offer_at, 0u) << "the file was offered again";
  std::set<std::uint32_t> resent;
  std::size_t data_frames = 0;
  for (std::size_t i = offer_at; i < after.size(); ++i) {
    if (after[i].type != Tdn2PacketType::file_block) continue;
    ++data_frames;
    resent.insert(after[i].ids[2]);
    // Nothing is lost on this channel, so the blocks held are the first ones. With 24 held,
    // indexes 0 to 23 must not appear again.
    EXPECT_GE(after[i].ids[2], resumed.blocks_received) << "a block the store already held was sent again";
  }
  // With 24 held, 36 different blocks must go out, in at most 38 frames: two repeats are
  // tolerated.
  EXPECT_EQ(resent.size(), 60u - resumed.blocks_received);
  EXPECT_LE(data_frames, resent.size() + 2);
  ASSERT_EQ(b.file_events(Ax25FileEventKind::Completed), 1u);
  const auto completed = std::find_if(b.files.begin(), b.files.end(), [](const Ax25FileEvent& e) {
    return e.kind == Ax25FileEventKind::Completed;
  });
  EXPECT_EQ(read_bytes(completed->path), *bytes);
}

TEST(Ax25TandrelFileTransfer, AprsModeShortensBlocksToFitTheWrapper) {
  FileRig rig;
  Ax25EndpointConfig ca = station_config("Q9AAA", 45);
  Ax25EndpointConfig cb = station_config("Q9BBB", 46);
  // Both ends need the mode.
  ca.aprs_mode = cb.aprs_mode = true;
  FileNode& a = rig.add("Q9AAA", ca);
  FileNode& b = rig.add("Q9BBB", cb);
  const auto bytes = file_bytes(1500, 5);
  ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(bytes), file_meta(true)),
            TransportTransmitResult::accepted);
  ASSERT_TRUE(rig.run_until([&] { return a.final_delivery() != nullptr; }, seconds(600)));
  EXPECT_EQ(a.final_delivery()->state, Ax25DeliveryState::delivered) << a.final_delivery()->text;
  EXPECT_EQ(a.monitor_count("APRS coexistence profile"), 1u);
  rig.run(seconds(2));
  ASSERT_EQ(b.file_events(Ax25FileEventKind::Completed), 1u);
  // The destination rides in the packet's name field; blocks give up its length.
  EXPECT_EQ(b.files.back().block_count, (1500u + 105) / 106);
  // No directory was configured here, so the file is read back from the in-memory store in the
  // endpoint's settled configuration.
  auto store = std::dynamic_pointer_cast<MemoryAx25TransferStore>(b.endpoint->settled().config.transfer_store);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->completed_bytes(), *bytes);
}

// A receiving station killed with SIGKILL again and again while blocks
// arrive: each new start resumes from what the store kept, never from less
// than its last saved state, and the file is whole in the end.
TEST(Ax25TandrelFileTransfer, ReceiverKilledRepeatedlyResumesFromTheDisk) {
  TempDir dir("keldrin-nfile-kill");
  const auto bytes = file_bytes(60 * 179, 13);
  const Ax25FileManifest m = peer_manifest(*bytes, 179, 16, 0);
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < m.block_count; ++i) {
    // No sending endpoint runs in this test. The frames are built once and fed by hand, so the
    // test decides how many blocks have arrived at the kill.
    frames.push_back(data_frame("Q9AAA", "Q9BBB", m, i, block_of(*bytes, m, i)));
  }
  // The count the latest restart resumed with; the next one may not fall below it.
  std::uint32_t floor = 0;
  for (const std::uint32_t kill_after : {9u, 27u, 44u}) {
    SCOPED_TRACE(testing::Message() << "killed after " << kill_after << " blocks");
    const std::uint32_t held = receive_until_killed(kill_after, [&] {
      // The returned step shares ownership of the rig, because the reference to the node inside it
      // must stay valid after this setup function returns.
      auto rig = std::make_shared<FileRig>();
      FileNode& b = rig->add("Q9BBB", disk_receiver("Q9BBB", dir, 90));
      b.link->hear(offer_frame("Q9AAA", "Q9BBB", m));
      rig->step();
      // Everything is sent again; what the store already holds is skipped.
      auto next = std::make_shared<std::size_t>(0);
      return KilledReceiveStep([rig, &b, &frames, next] {
        b.link->hear(frames[*next]);
        *next = (*next + 1) % frames.size();
        rig->step();
        // This is the station's total, resumed blocks included, so a start that resumes with 8
        // needs 19 new blocks to reach 27.
        return b.files.empty() ? 0u : b.files.back().blocks_received;
      });
    });
    // One frame is fed per step, so the total is expected to stop exactly at the limit and not
    // jump past it.
    ASSERT_EQ(held, kill_after);

    // The next start tells what survived.
    FileRig rig;
    FileNode& b = rig.add("Q9BBB", disk_receiver("Q9BBB", dir, 91));
    b.link->hear(offer_frame("Q9AAA", "Q9BBB", m));
    // Only the offer has been heard so far, so the count in the event comes from the disk.
    rig.step();
    ASSERT_FALSE(b.files.empty());
    const Ax25FileEvent& resumed = b.files.back();
    EXPECT_EQ(resumed.kind, Ax25FileEventKind::Resumed);
    EXPECT_GE(resumed.blocks_received, floor) << "less than an earlier start already held";
    // Killed at 27, a resume with 20 to 27 blocks passes; 19 would mean that 8 blocks were lost.
    EXPECT_GT(resumed.blocks_received + 8, held) << "the store keeps its state at least every 8 blocks";
    EXPECT_LE(resumed.blocks_received, held);
    floor = resumed.blocks_received;
  }
  FileRig rig;
  FileNode& b = rig.add("Q9BBB", disk_receiver("Q9BBB", dir, 92));
  b.link->hear(offer_frame("Q9AAA", "Q9BBB", m));
  rig.step();
  // One pass over all 60 frames is enough, since nothing is lost and blocks already stored may
  // come again.
  for (const auto& f : frames) {
    b.link->hear(f);
    rig.step();
  }
  ASSERT_EQ(b.file_events(Ax25FileEventKind::Completed), 1u);
  EXPECT_EQ(read_bytes(b.files.back().path), *bytes);
}

TEST(Ax25TandrelFileTransfer, FilesToOneStationGoInOrderAndToOthersTogether) {
  FileRig rig;
  FileNode& a = rig.add("Q9AAA", station_config("Q9AAA", 41));
  FileNode& b = rig.add("Q9BBB", station_config("Q9BBB", 42));
  FileNode& c = rig.add("Q9CCC", station_config("Q9CCC", 43));
  const auto first = file_bytes(2000, 1);
  const auto second = file_bytes(2100, 2);
  const auto third = file_bytes(1500, 3);
  Ax25OutboundMetadata m1 = file_meta(false, true, "one.bin");
  Ax25OutboundMetadata m2 = file_meta(false, true, "two.bin");
  Ax25OutboundMetadata m3 = file_meta(false, true, "three.bin");
  ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(first), m1), TransportTransmitResult::accepted);
  ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(second), m2), TransportTransmitResult::accepted);
  ASSERT_EQ(a.endpoint->submit_file_source("Q9CCC", memory_source(third), m3), TransportTransmitResult::accepted);
  // Long enough for the first offers to go out, yet too short for the first file to finish.
  rig.run(seconds(3));
  // The second file to Q9BBB has not been offered yet; the one to Q9CCC has.
  const auto early = sent_packets(*a.link);
  std::set<std::uint32_t> offered;
  for (const auto& p : early) {
    // A set of object ids, so an offer repeated for the same file counts once.
    if (p.type == Tdn2PacketType::file_offer) offered.insert(p.ids[1]);
  }
  EXPECT_EQ(offered.size(), 2u);
  ASSERT_TRUE(rig.run_until([&] { return a.finals() == 3; }, seconds(900)));
  for (const auto& d : a.deliveries) {
    if (is_final(d.state)) {
      EXPECT_EQ(d.state, Ax25DeliveryState::delivered) << d.text;
    }
  }
  rig.run(seconds(3));
  EXPECT_EQ(b.file_events(Ax25FileEventKind::Completed), 2u);
  EXPECT_EQ(c.file_events(Ax25FileEventKind::Completed), 1u);
  // The second file to Q9BBB is offered only after the first one has ended.
  const auto all = sent_packets(*a.link);
  std::vector<std::uint32_t> offers_to_b;
  std::size_t second_offer = 0;
  for (const auto& d : a.deliveries) {
    // Queued events come in the order of submission, which makes entry 0 the first file and entry
    // 1 the second.
    if (d.state == Ax25DeliveryState::queued && d.peer == "q9bbb") offers_to_b.push_back(d.object_id);
  }
  ASSERT_EQ(offers_to_b.size(), 2u);
  // (The receiver answers the last block with its completion response, so
  // the first file may end without a completion request.)
  std::size_t first_last_block = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Keeps the last match, so repeats of a block count too.
    if (all[i].type == Tdn2PacketType::file_block && all[i].ids[1] == offers_to_b[0]) first_last_block = i;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Keeps the first match instead. If the second file were never offered, the position would
    // stay 0 and the final comparison would fail.
    if (all[i].type == Tdn2PacketType::file_offer && all[i].ids[1] == offers_to_b[1] && second_offer == 0) {
      second_offer = i;
    }
  }
  EXPECT_GT(second_offer, first_last_block);
}

}  // namespace
}  // namespace tandrel::transport::ax25
