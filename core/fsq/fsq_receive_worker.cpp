#include "core/fsq/fsq_receive_worker.h"

#include <utility>

namespace tandrel {

FsqReceiveWorker::FsqReceiveWorker(std::size_t depth, Run run)
    : depth_(depth == 0 ? 1 : depth), run_(std::move(run)), thread_([this] { loop(); }) {}

FsqReceiveWorker::~FsqReceiveWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

bool FsqReceiveWorker::submit(FsqReceiveBlock& block) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() + finished_.size() + (running_ ? 1 : 0) >= depth_) return false;
    waiting_.push_back(std::move(block));
  }
  work_.notify_one();
  return true;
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
  idle_.wait(lock, [this] { return waiting_.empty() && !running_; });
}

bool FsqReceiveWorker::wait_idle_for(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mutex_);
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
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (stop_) break;
    FsqReceiveBlock block = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = true;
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
