/*
 * Feeds store operations through one queue, so that they run one at a time in submission order on
 * the writer's thread, or directly inside submit when there is none. The mutex guards the queue,
 * the finished outcomes and the running count, and is released while the store works. Finished
 * jobs other than tasks wait in done_ until take collects them.
 */
#include "core/services/zvk_store_writer.h"

#include <algorithm>
#include <span>
#include <utility>

namespace tandrel::transport {

// Without a store no thread starts, and submit refuses everything.
ZvkStoreWriter::ZvkStoreWriter(std::shared_ptr<IZvkTransferStore> store, bool own_thread) : store_(std::move(store)) {
  if (own_thread && store_) thread_ = std::thread([this] { loop(); });
}

ZvkStoreWriter::~ZvkStoreWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the loop cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::uint64_t ZvkStoreWriter::submit(ZvkStoreJob job) {
  if (!store_) return 0;
  const bool must_keep = job.kind == ZvkStoreJobKind::abandon || job.kind == ZvkStoreJobKind::expire ||
                         (job.kind == ZvkStoreJobKind::task && job.keep);
  std::unique_lock lock(mutex_);
  // Outcomes not yet taken count towards the bound too: with 500 of them and 12 jobs queued, the
  // next ordinary job is refused until take is called.
  if (!must_keep && queue_.size() + running_ + done_.size() >= kZvkStoreJobBound) return 0;
  job.id = next_id_++;
  const std::uint64_t id = job.id;
  if (!thread_.joinable()) {
    // The mutex is not recursive; unlocking lets a task call back into this writer without
    // deadlock.
    lock.unlock();
    const bool task = job.kind == ZvkStoreJobKind::task;
    ZvkStoreOutcome outcome = run(std::move(job));
    lock.lock();
    if (!task) done_.push_back(std::move(outcome));
    return id;
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  changed_.notify_all();
  return id;
}

bool ZvkStoreWriter::submit_task(std::function<void()> work, bool must_keep) {
  ZvkStoreJob job;
  job.kind = ZvkStoreJobKind::task;
  job.work = std::move(work);
  job.keep = must_keep;
  return submit(std::move(job)) != 0;
}

bool ZvkStoreWriter::take(ZvkStoreOutcome& out) {
  std::lock_guard lock(mutex_);
  if (done_.empty()) return false;
  out = std::move(done_.front());
  done_.pop_front();
  return true;
}

std::size_t ZvkStoreWriter::outstanding() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_ + done_.size();
}

void ZvkStoreWriter::wait_idle() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void ZvkStoreWriter::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and every job has run
    ZvkStoreJob job = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so wait_idle never sees an empty queue while a job is
    // still in hand.
    ++running_;
    lock.unlock();
    const bool task = job.kind == ZvkStoreJobKind::task;
    ZvkStoreOutcome outcome = run(std::move(job));
    lock.lock();
    --running_;
    if (!task) done_.push_back(std::move(outcome));
    // The loop and wait_idle share this condition variable, so every waiter is woken to test its
    // own condition.
    changed_.notify_all();
  }
}

ZvkStoreOutcome ZvkStoreWriter::run(ZvkStoreJob job) {
  ZvkStoreOutcome out;
  IZvkTransferStore& store = *store_;
  switch (job.kind) {
    case ZvkStoreJobKind::open:
      out.ok = store.open_receive(job.stored, out.resume) && store.make_durable(job.stored);
      break;
    case ZvkStoreJobKind::write:
      out.ok = store.write_block(job.stored, job.index, job.bytes);
      break;
    // A false ok means the block could not be read or its bytes differ; error stays none in both
    // cases.
    case ZvkStoreJobKind::compare: {
      std::vector<std::uint8_t> stored_copy;
      out.ok = store.read_block(job.stored, job.index, stored_copy) && stored_copy == job.bytes;
      break;
    }
    case ZvkStoreJobKind::make_durable:
      out.ok = store.make_durable(job.stored);
      break;
    case ZvkStoreJobKind::finalize:
      out.ok = store.finalize(job.stored, out.completed);
      break;
    case ZvkStoreJobKind::lookup: {
      const auto& digest = job.stored.manifest.sha256;
      const std::span<const std::uint8_t> prefix(digest.data(), std::min<std::size_t>(digest.size(), 8));
      out.ok = store.lookup_completed(job.stored.peer, job.stored.manifest.object_id, prefix, out.completed);
      break;
    }
    case ZvkStoreJobKind::abandon:
      store.abandon(job.stored);
      out.ok = true;
      break;
    case ZvkStoreJobKind::expire:
      store.expire_partials(job.max_age);
      out.ok = true;
      break;
    case ZvkStoreJobKind::task:
      job.work();
      job.work = nullptr;  // what it holds goes on the thread that ran it
      out.ok = true;
      break;
  }
  // Read on the thread that ran the operation: the reason belongs to it.
  if (!out.ok && job.kind != ZvkStoreJobKind::compare && job.kind != ZvkStoreJobKind::lookup) {
    out.error = store.last_error();
  }
  // The job travels back with its outcome, so the block data is dropped here to keep outcomes
  // waiting in done_ small; clear alone would leave the capacity allocated.
  job.bytes.clear();
  job.bytes.shrink_to_fit();
  out.job = std::move(job);
  return out;
}

}  // namespace tandrel::transport
