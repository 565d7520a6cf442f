#pragma once

// Runs a transfer store's operations in the order they were asked for, either
// at once on the caller's thread or on a writer thread of its own, and hands
// back what each one did. With the thread, a store's waits for the disk leave
// the host's thread; whatever depends on a write (an acknowledgement, a
// completion) waits for its outcome.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/services/zvk_file_events.h"
#include "core/services/zvk_file_store.h"

namespace tandrel::transport {

enum class ZvkStoreJobKind : std::uint8_t {
  open = 0,          // open_receive, then make_durable: a resumed state is on disk before it is announced
  write = 1,         // write_block
  compare = 2,       // read_block and compare with `bytes`
  make_durable = 3,  // every block written so far and its resume state on disk
  finalize = 4,
  lookup = 5,  // lookup_completed by peer, object id and the first 8 digest bytes
  abandon = 6,
  expire = 7,  // expire_partials with `max_age`
  task = 8,    // `work`, for another service sharing the store; it keeps its own outcome
};

struct ZvkStoreJob {
  ZvkStoreJobKind kind = ZvkStoreJobKind::write;
  ZvkStoredManifest stored;
  // Tags the caller keeps with the job: the transfer it serves, where a reply
  // goes, and when the message that asked for it was received.
  std::uint32_t session_id = 0;
  std::string reply_to;
  std::chrono::steady_clock::time_point received_at{};
  std::chrono::steady_clock::time_point asked_at{};
  std::uint32_t index = 0;
  std::vector<std::uint8_t> bytes;
  std::chrono::hours max_age{0};
  std::function<void()> work;  // task
  bool keep = false;           // task: never refused (it releases what the disk holds)
  std::uint64_t id = 0;        // given by `submit`, increasing
};

struct ZvkStoreOutcome {
  ZvkStoreJob job;
  bool ok = false;
  ZvkStoreError error = ZvkStoreError::none;  // the store's reason when not ok
  ZvkResumeState resume;                      // open
  ZvkCompletedFile completed;                 // finalize, lookup
};

// Jobs waiting or running, beyond which `submit` refuses all but the ones
// that must not be lost (abandon, expire).
inline constexpr std::size_t kZvkStoreJobBound = 512;

class ZvkStoreWriter {
 public:
  ZvkStoreWriter(std::shared_ptr<IZvkTransferStore> store, bool own_thread);
  // Runs every job already submitted, then stops: data the air delivered
  // still reaches the disk.
  ~ZvkStoreWriter();
  ZvkStoreWriter(const ZvkStoreWriter&) = delete;
  ZvkStoreWriter& operator=(const ZvkStoreWriter&) = delete;

  // The job's id, or 0 when the queue is full (a must-keep job is never
  // refused). Without a thread the job has run when this returns.
  std::uint64_t submit(ZvkStoreJob job);
  // Runs `work` in turn with the jobs, on the writer's thread when it has
  // one; it leaves no outcome to take. False when refused as `submit` is.
  bool submit_task(std::function<void()> work, bool must_keep = false);
  // Outcomes in the order their jobs were submitted.
  bool take(ZvkStoreOutcome& out);
  // Jobs submitted whose outcome has not been taken.
  std::size_t outstanding() const;
  // Blocks until every submitted job has run (tests, and hosts on a
  // simulated clock).
  void wait_idle() const;
  bool threaded() const { return thread_.joinable(); }
  bool has_store() const { return store_ != nullptr; }

 private:
  ZvkStoreOutcome run(ZvkStoreJob job);
  void loop();

  std::shared_ptr<IZvkTransferStore> store_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ZvkStoreJob> queue_;
  std::deque<ZvkStoreOutcome> done_;
  std::size_t running_ = 0;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tandrel::transport
