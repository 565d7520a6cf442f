/*
 * Runs receive blocks on one background thread in the order submitted, and keeps the results until
 * the caller takes them. submit() fills the waiting queue, loop() moves each block through run_ to
 * the finished queue, and take_finished() empties that. mutex_ guards the queues and flags, but
 * not the spares, so spare() and recycle() must not run at the same time.
 */
#include "core/fsq/fsq_receive_worker.h"

#include <utility>

#include "core/audio/flush_denormals.h"

namespace tandrel {

// The thread may enter loop() before the constructor returns, so thread_ has to be declared after
// each member that loop() uses.
FsqReceiveWorker::FsqReceiveWorker(std::size_t depth, Run run, std::size_t batch_samples)
    : depth_(depth == 0 ? 1 : depth), batch_samples_(batch_samples), run_(std::move(run)), thread_([this] { loop(); }) {}

FsqReceiveWorker::~FsqReceiveWorker() {
  {
    // Setting the flag under the lock keeps the worker from missing it between its check and its
    // sleep. Blocks still waiting are not run.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

bool FsqReceiveWorker::submit(FsqReceiveBlock& block, bool prompt) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // Finished blocks count until taken: at depth 3, one running, one waiting and one finished
    // refuse the next. A refused block stays with the caller unchanged.
    if (waiting_.size() + finished_.size() + (running_ ? 1 : 0) >= depth_) return false;
    waiting_samples_ += block.samples.size();
    waiting_.push_back(std::move(block));
    if (prompt) hurry_ = true;
    // Woken only when it has something to start: a wake it would sleep
    // again from is what the batch saves.
    start = may_start();
  }
  if (start) work_.notify_one();
  return true;
}

void FsqReceiveWorker::hurry_locked() const {
  if (waiting_.empty() || hurry_) return;
  hurry_ = true;
  work_.notify_one();
}

void FsqReceiveWorker::hurry_if_waiting_since(FsqReceiveBlock::TimePoint since) {
  std::lock_guard lock(mutex_);
  // The front block is the oldest submitted, so checking it alone is enough.
  if (!waiting_.empty() && waiting_.front().now <= since) hurry_locked();
}

std::size_t FsqReceiveWorker::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::optional<FsqReceiveBlock> FsqReceiveWorker::take_finished() {
  std::lock_guard lock(mutex_);
  if (finished_.empty()) return std::nullopt;
  FsqReceiveBlock b = std::move(finished_.front());
  finished_.pop_front();
  return b;
}

void FsqReceiveWorker::wait_idle() const {
  std::unique_lock lock(mutex_);
  hurry_locked();
  // Idle means nothing waits or runs; finished blocks may still be there to take.
  idle_.wait(lock, [this] { return waiting_.empty() && !running_; });
}

bool FsqReceiveWorker::wait_idle_for(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mutex_);
  hurry_locked();
  return idle_.wait_for(lock, limit, [this] { return waiting_.empty() && !running_; });
}

std::size_t FsqReceiveWorker::held() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + finished_.size() + (running_ ? 1 : 0);
}

FsqReceiveBlock FsqReceiveWorker::spare() {
  if (spares_.empty()) return FsqReceiveBlock{};
  FsqReceiveBlock b = std::move(spares_.back());
  spares_.pop_back();
  return b;
}

void FsqReceiveWorker::recycle(FsqReceiveBlock&& block) {
  if (spares_.size() >= kSpares) return;
  block.samples.clear();
  block.now = {};
  block.after_loss = false;
  block.events.clear();
  block.emphasis_events.clear();
  FsqReceiveMeasures& m = block.measures;
  m.slots.clear();
  m.head_metrics.clear();
  m.head_noise.clear();
  m.head_rx_emphasis.clear();
  m.whole_present = false;
  m.whole_busy.clear();
  spares_.push_back(std::move(block));
}

void FsqReceiveWorker::loop() {
  const platform::FlushDenormals flush;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || may_start(); });
    if (stop_) break;
    FsqReceiveBlock block = std::move(waiting_.front());
    waiting_.pop_front();
    // Subtracted before run_ gets the block, which it could resize.
    waiting_samples_ -= block.samples.size();
    // A batch begun runs to its end; the next one waits afresh.
    hurry_ = !waiting_.empty();
    running_ = true;
    // Unlocked during the run so that callers can submit and take blocks meanwhile.
    lock.unlock();
    run_(block);
    lock.lock();
    running_ = false;
    finished_.push_back(std::move(block));
    if (waiting_.empty()) idle_.notify_all();
  }
  running_ = false;
  idle_.notify_all();
}

}  // namespace tandrel
