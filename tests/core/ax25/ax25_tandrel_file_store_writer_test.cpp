// Native files received with the transfer store on its writer thread: a
// store that is held does not hold the endpoint's service, nothing is
// acknowledged before it is on disk, and a receiver killed mid-file resumes
// with every block it had acknowledged.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>


#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/file_store.h"
#include "core/ax25/reed_solomon.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using keldrin::test::TempDir;

// The disk store behind a gate: while it is shut every call waits (at most
// a few seconds, so a call made on the wrong thread fails the test instead
// of hanging it), and every call notes whether it ran on the driving thread.
class GatedStore final : public IAx25TransferStore {
 public:
  GatedStore(std::shared_ptr<IAx25TransferStore> inner, std::thread::id driver)
      : inner_(std::move(inner)), driver_(driver) {}

  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::size_t calls_on_driver() const { return on_driver_; }
  std::size_t calls() const { return calls_; }
  std::size_t writes() const { return writes_; }

  bool open_receive(const Ax25FileManifest& m, Ax25ResumeState& state) override {
    pass();
    return inner_->open_receive(m, state);
  }
  bool write_block(const Ax25FileManifest& m, std::uint32_t index,
                   std::span<const std::uint8_t> bytes) override {
    pass();
    ++writes_;
    return inner_->write_block(m, index, bytes);
  }
  bool read_block(const Ax25FileManifest& m, std::uint32_t index, std::vector<std::uint8_t>& out) override {
    pass();
    return inner_->read_block(m, index, out);
  }
  bool finalize(const Ax25FileManifest& m, Ax25CompletedFile& completed) override {
    pass();
    return inner_->finalize(m, completed);
  }
  bool lookup_completed(std::string_view sender, std::uint32_t id, std::span<const std::uint8_t> sha256,
                        Ax25CompletedFile& completed) const override {
    pass();
    return inner_->lookup_completed(sender, id, sha256, completed);
  }
  void abandon(const Ax25FileManifest& m) override {
    pass();
    inner_->abandon(m);
  }
  void expire_partials(std::chrono::hours max_age) override {
    pass();
    inner_->expire_partials(max_age);
  }
  Ax25TransferStoreError last_error() const override { return inner_->last_error(); }
  bool make_durable(const Ax25FileManifest& m) override {
    pass();
    return inner_->make_durable(m);
  }

 private:
  void pass() const {
    ++calls_;
    if (std::this_thread::get_id() == driver_) ++on_driver_;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(3), [&] { return open_; });
  }

  std::shared_ptr<IAx25TransferStore> inner_;
  std::thread::id driver_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = true;
  mutable std::atomic<std::size_t> calls_{0};
  mutable std::atomic<std::size_t> on_driver_{0};
  std::atomic<std::size_t> writes_{0};
};

Ax25EndpointConfig writer_receiver(const std::string& call, std::shared_ptr<IAx25TransferStore> store,
                                   std::uint64_t seed) {
  Ax25EndpointConfig c = station_config(call, seed);
  c.transfer_store = std::move(store);
  c.file_store_writer = true;
  return c;
}

std::shared_ptr<IAx25TransferStore> disk_store(const TempDir& dir) {
  return std::make_shared<FileSystemAx25TransferStore>(dir.path(), Ax25StoreLayout{});
}

// The most blocks from block 0 on the receiver has acknowledged.
std::uint32_t acknowledged(const Ax25AirLink& link) {
  std::uint32_t most = 0;
  for (const SentPacket& p : of_type(sent_packets(link), Tdn2PacketType::file_ack)) {
    if ((p.flags & 0x80) == 0) most = std::max(most, p.ids[2]);
  }
  return most;
}

TEST(Ax25TandrelFileStoreWriter, AHeldStoreHoldsNeitherTheServiceNorAnAcknowledgementAndTheFileArrivesWhole) {
  TempDir dir("keldrin-nfile-writer");
  const auto bytes = file_bytes(40 * 179 - 11, 21);
  const Ax25FileManifest m = peer_manifest(*bytes, 179, 8, 2);
  auto gated = std::make_shared<GatedStore>(disk_store(dir), std::this_thread::get_id());
  FileRig rig;
  FileNode& b = rig.add("Q9BBB", writer_receiver("Q9BBB", gated, 77));
  b.link->hear(offer_frame("Q9AAA", "Q9BBB", m));
  rig.step();
  b.endpoint->settle_files();
  rig.run(std::chrono::seconds(2));
  ASSERT_EQ(b.file_events(Ax25FileEventKind::Accepted), 1u);

  // Shut: the blocks arrive and every service pass still returns at once.
  gated->shut();
  const std::size_t calls_before = gated->calls();
  for (std::uint32_t i = 0; i < m.block_count; ++i) {
    if (i % 8 == 3) continue;  // one block of every group lost on the air
    b.link->hear(data_frame("Q9AAA", "Q9BBB", m, i, block_of(*bytes, m, i)));
    rig.step();
  }
  rig.run(std::chrono::seconds(2));
  EXPECT_EQ(acknowledged(*b.link), 0u) << "a block was acknowledged before the store had it";
  EXPECT_EQ(b.file_events(Ax25FileEventKind::Progress), 0u);
  EXPECT_LE(gated->calls(), calls_before + 1) << "the writer waits inside one call";

  // Parity rebuilds the lost blocks once the store takes work again.
  for (std::uint32_t g = 0; g * 8 < m.block_count; ++g) {
    std::vector<ReedSolomonErasure::Block> data;
    for (std::uint32_t i = file_group_first(m, g); i < file_group_end(m, g); ++i)
      data.push_back(block_of(*bytes, m, i));
    std::vector<ReedSolomonErasure::Block> rows;
    ASSERT_TRUE(ReedSolomonErasure::encode(data, 2, m.block_size, rows));
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
      b.link->hear(parity_frame("Q9AAA", "Q9BBB", m, g * 8, r, rows[r]));
      rig.step();
    }
  }
  gated->open();
  for (int i = 0; i < 20 && b.file_events(Ax25FileEventKind::Completed) == 0; ++i) {
    b.endpoint->settle_files();
    rig.step();
  }
  EXPECT_EQ(gated->calls_on_driver(), 0u) << "the store was called on the thread servicing the endpoint";
  ASSERT_EQ(b.file_events(Ax25FileEventKind::Completed), 1u);
  EXPECT_EQ(read_bytes(b.files.back().path), *bytes);
  // The acknowledgements held back go out once the blocks are on disk.
  rig.run(std::chrono::seconds(3));
  EXPECT_EQ(acknowledged(*b.link), m.block_count);
  const Ax25ExtendedRuntimeStats stats = b.endpoint->extended_runtime_stats();
  EXPECT_EQ(stats.file_blocks_rebuilt, 5u);
  EXPECT_EQ(stats.file_blocks_received + stats.file_blocks_rebuilt, m.block_count);
}

// Killed with SIGKILL while blocks arrive: whatever the receiver had
// acknowledged is in the store when it starts again.
TEST(Ax25TandrelFileStoreWriter, AReceiverKilledMidFileKeepsEveryBlockItAcknowledged) {
  TempDir dir("keldrin-nfile-writer-kill");
  const auto bytes = file_bytes(48 * 179, 23);
  const Ax25FileManifest m = peer_manifest(*bytes, 179, 16, 0);
  for (const std::uint32_t kill_after : {5u, 19u, 30u}) {
    SCOPED_TRACE(testing::Message() << "killed after " << kill_after << " acknowledged blocks");
    // Killed while its writer may be in the middle of the next block. The
    // blocks heard are the first two it does not hold yet, in turn: a writer
    // slowed by a busy machine must not have the whole file heard (and
    // finished) before the kill.
    const std::uint32_t held = receive_until_killed(kill_after, [&] {
      auto rig = std::make_shared<FileRig>();
      FileNode& b = rig->add("Q9BBB", writer_receiver("Q9BBB", disk_store(dir), 90));
      b.link->hear(offer_frame("Q9AAA", "Q9BBB", m));
      auto turn = std::make_shared<std::uint32_t>(0);
      return KilledReceiveStep([rig, &b, &m, &bytes, turn] {
        // What the receiver reports as held is what its acknowledgements claim.
        const auto held_now = [&] { return b.files.empty() ? 0u : b.files.back().blocks_received; };
        const std::uint32_t next = held_now() + (++*turn % 2);
        if (next < m.block_count) b.link->hear(data_frame("Q9AAA", "Q9BBB", m, next, block_of(*bytes, m, next)));
        rig->step();
        return held_now();
      });
    });
    ASSERT_GE(held, kill_after);

    FileRig rig;
    FileNode& b = rig.add("Q9BBB", writer_receiver("Q9BBB", disk_store(dir), 91));
    b.link->hear(offer_frame("Q9AAA", "Q9BBB", m));
    rig.step();
    b.endpoint->settle_files();
    rig.step();
    ASSERT_FALSE(b.files.empty());
    EXPECT_EQ(b.files.back().kind, Ax25FileEventKind::Resumed);
    EXPECT_GE(b.files.back().blocks_received, held) << "an acknowledged block was lost with the process";
  }
  FileRig rig;
  FileNode& b = rig.add("Q9BBB", writer_receiver("Q9BBB", disk_store(dir), 92));
  b.link->hear(offer_frame("Q9AAA", "Q9BBB", m));
  rig.step();
  b.endpoint->settle_files();
  for (std::uint32_t i = 0; i < m.block_count; ++i) {
    b.link->hear(data_frame("Q9AAA", "Q9BBB", m, i, block_of(*bytes, m, i)));
    rig.step();
    b.endpoint->settle_files();
  }
  b.endpoint->settle_files();
  rig.step();
  ASSERT_EQ(b.file_events(Ax25FileEventKind::Completed), 1u);
  EXPECT_EQ(read_bytes(b.files.back().path), *bytes);
}

}  // namespace
}  // namespace tandrel::transport::ax25
