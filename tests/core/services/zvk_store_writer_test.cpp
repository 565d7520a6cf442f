#include "core/services/zvk_store_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "tests/support/zvk_memory_store.h"

namespace tandrel::transport {
namespace {

using keldrin::test::GatedTransferStore;
using keldrin::test::MemoryTransferStore;
using Kind = ZvkStoreJobKind;
using namespace std::chrono_literals;

std::vector<std::uint8_t> stored_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return out;
}

struct Disk {
  std::shared_ptr<MemoryTransferStore> memory = std::make_shared<MemoryTransferStore>();
  std::shared_ptr<GatedTransferStore> gated = std::make_shared<GatedTransferStore>(memory);
  std::vector<std::uint8_t> bytes = stored_bytes(300);
  ZvkStoredManifest stored{"k1bbb", keldrin::test::test_manifest(bytes, 100, 9)};

  ZvkStoreJob job(Kind kind, std::uint32_t index = 0) const {
    ZvkStoreJob j;
    j.kind = kind;
    j.stored = stored;
    j.index = index;
    if (kind == Kind::write || kind == Kind::compare) {
      j.bytes.assign(bytes.begin() + index * 100, bytes.begin() + (index + 1) * 100);
    }
    return j;
  }
};

std::vector<ZvkStoreOutcome> take_all(ZvkStoreWriter& writer) {
  std::vector<ZvkStoreOutcome> out;
  ZvkStoreOutcome done;
  while (writer.take(done)) out.push_back(done);
  return out;
}

// On its thread the writer takes jobs without running them on the caller's,
// runs them in order, and hands the outcomes back in that order.
TEST(ZvkStoreWriter, RunsJobsInOrderOnItsOwnThread) {
  Disk disk;
  ZvkStoreWriter writer(disk.gated, true);
  disk.gated->shut();
  std::vector<ZvkStoreJob> jobs{disk.job(Kind::open), disk.job(Kind::write, 0), disk.job(Kind::write, 1),
                                disk.job(Kind::write, 2), disk.job(Kind::compare, 1), disk.job(Kind::compare, 2),
                                disk.job(Kind::make_durable), disk.job(Kind::finalize)};
  jobs[5].bytes[0] ^= 1;  // differs from what was written
  std::vector<std::uint64_t> ids;
  for (auto& j : jobs) ids.push_back(writer.submit(j));
  EXPECT_TRUE(take_all(writer).empty()) << "nothing done while the disk is shut";
  EXPECT_EQ(writer.outstanding(), jobs.size());
  disk.gated->open();
  writer.wait_idle();
  const auto done = take_all(writer);
  ASSERT_EQ(done.size(), jobs.size());
  const std::vector<bool> ok{true, true, true, true, true, false, true, true};
  for (std::size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(done[i].job.id, ids[i]);
    EXPECT_EQ(done[i].job.kind, jobs[i].kind);
    EXPECT_EQ(done[i].ok, ok[i]);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(done[0].resume.held_blocks.size(), 3U);
  ASSERT_TRUE(done.back().completed.content);
  EXPECT_EQ(done.back().completed.content->size(), disk.bytes.size());
  EXPECT_EQ(writer.outstanding(), 0U);
  EXPECT_FALSE(disk.gated->callers().contains(std::this_thread::get_id()));
}

// The queue is bounded: beyond it work is refused, but never the removal of
// a partial or the expiry of old ones.
TEST(ZvkStoreWriter, AFullQueueRefusesAllButAbandonAndExpiry) {
  Disk disk;
  ZvkStoreWriter writer(disk.gated, true);
  disk.gated->shut();
  std::size_t taken = 0;
  while (writer.submit(disk.job(Kind::write, 0)) != 0) ++taken;
  EXPECT_EQ(taken, kZvkStoreJobBound);
  EXPECT_EQ(writer.submit(disk.job(Kind::make_durable)), 0U);
  EXPECT_NE(writer.submit(disk.job(Kind::abandon)), 0U);
  ZvkStoreJob expire;
  expire.kind = Kind::expire;
  expire.max_age = 1h;
  EXPECT_NE(writer.submit(expire), 0U);
  int tasks_run = 0;
  EXPECT_FALSE(writer.submit_task([&] { ++tasks_run; }));
  EXPECT_TRUE(writer.submit_task([&] { ++tasks_run; }, true)) << "a task that must be kept";
  disk.gated->open();
  writer.wait_idle();
  EXPECT_EQ(take_all(writer).size(), kZvkStoreJobBound + 2);
  EXPECT_EQ(disk.memory->expire_calls, 1);
  EXPECT_EQ(tasks_run, 1);
}

// Another service's task runs in its turn among the jobs, on the writer's
// thread, and leaves no outcome among theirs.
TEST(ZvkStoreWriter, ATaskRunsInItsTurnAndLeavesNoOutcome) {
  for (const bool threaded : {true, false}) {
    SCOPED_TRACE(threaded);
    Disk disk;
    ZvkStoreWriter writer(disk.gated, threaded);
    if (threaded) disk.gated->shut();
    std::uint64_t held_then = 99;
    std::thread::id ran_on;
    writer.submit(disk.job(Kind::open));
    writer.submit(disk.job(Kind::write, 0));
    EXPECT_TRUE(writer.submit_task([&] {
      held_then = disk.memory->held_blocks(disk.stored);
      ran_on = std::this_thread::get_id();
    }));
    writer.submit(disk.job(Kind::write, 1));
    disk.gated->open();
    writer.wait_idle();
    const auto done = take_all(writer);
    ASSERT_EQ(done.size(), 3U);
    EXPECT_EQ(done[1].job.kind, Kind::write);
    EXPECT_EQ(done[2].job.index, 1U);
    EXPECT_EQ(held_then, 1U) << "the task ran after the write before it and before the one after";
    EXPECT_EQ(ran_on == std::this_thread::get_id(), !threaded);
    EXPECT_EQ(writer.outstanding(), 0U);
  }
}

// Without a thread a job has run when `submit` returns, on the caller's
// thread, and a failure carries the store's reason.
TEST(ZvkStoreWriter, WithoutAThreadAJobHasRunOnReturn) {
  Disk disk;
  ZvkStoreWriter writer(disk.gated, false);
  writer.submit(disk.job(Kind::open));
  disk.memory->fail_writes = true;
  writer.submit(disk.job(Kind::write, 0));
  const auto done = take_all(writer);
  ASSERT_EQ(done.size(), 2U);
  EXPECT_TRUE(done[0].ok);
  EXPECT_FALSE(done[1].ok);
  EXPECT_EQ(done[1].error, ZvkStoreError::io_error);
  EXPECT_TRUE(disk.gated->callers().contains(std::this_thread::get_id()));
}

// A writer going away runs what it was given first: blocks the air
// delivered still reach the store.
TEST(ZvkStoreWriter, StoppingRunsTheQueuedJobs) {
  Disk disk;
  std::thread opener;
  {
    ZvkStoreWriter writer(disk.gated, true);
    disk.gated->shut();
    writer.submit(disk.job(Kind::open));
    writer.submit(disk.job(Kind::write, 1));
    opener = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      disk.gated->open();
    });
  }
  opener.join();
  EXPECT_EQ(disk.memory->held_blocks(disk.stored), 1U);
}

}  // namespace
}  // namespace tandrel::transport
