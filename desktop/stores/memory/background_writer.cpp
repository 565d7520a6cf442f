#include "desktop/stores/memory/background_writer.h"

#include <QMetaObject>
#include <QObject>

#include <cassert>
#include <future>
#include <memory>

namespace tandrel::desktop {

BackgroundWriter::BackgroundWriter(QObject* context) : context_(context) {}

BackgroundWriter::~BackgroundWriter() {
  drain();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool BackgroundWriter::submit(const std::string& key, std::function<bool()> work, std::function<void(bool)> done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    bool replaced = false;
    for (Entry& entry : queue_) {
      if (entry.key == key) {
        entry.work = std::move(work);
        entry.done = std::move(done);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      if (queue_.size() >= kMaxWaiting) return false;
      queue_.push_back(Entry{key, std::move(work), std::move(done)});
    }
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
  return true;
}

void BackgroundWriter::drain() {
  std::unique_lock lock(mutex_);
  if (worker_.joinable() && std::this_thread::get_id() == worker_.get_id()) {
    // A job waiting for the writer to be idle would wait for itself.
    ++drainsFromJobs_;
    assert(!"BackgroundWriter::drain called from inside a job");
    return;
  }
  idle_.wait(lock, [this] { return queue_.empty() && !running_; });
}

void BackgroundWriter::runAndWait(const std::string& key, const std::function<void()>& work) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> ended = finished->get_future();
  const std::function<bool()> job = [work, finished] {
    // Told done even when the work throws, so the wait below ends.
    struct Done {
      std::promise<void>& promise;
      ~Done() { promise.set_value(); }
    } done{*finished};
    work();
    return true;
  };
  // A full queue empties first: the jobs already in it may use what `work`
  // is about to close.
  bool queued = submit(key, job, {});
  if (!queued) {
    drain();
    queued = submit(key, job, {});
  }
  if (!queued) {
    // Stopping: the thread runs no job again.
    work();
    return;
  }
  ended.wait();
}

std::uint64_t BackgroundWriter::jobsThrown() const {
  std::lock_guard lock(mutex_);
  return thrown_;
}

std::uint64_t BackgroundWriter::drainsFromJobs() const {
  std::lock_guard lock(mutex_);
  return drainsFromJobs_;
}

void BackgroundWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      wake_.wait(lock);
      continue;
    }
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();

    bool result = true;
    bool threw = false;
    if (entry.work) {
      try {
        result = entry.work();
      } catch (...) {
        // A throwing job must not end the thread (and the program with it).
        result = false;
        threw = true;
      }
    }
    if (entry.done && context_ != nullptr) {
      // Posted: Qt drops the call if the context is gone when it comes due.
      QMetaObject::invokeMethod(
          context_, [done = std::move(entry.done), result] { done(result); }, Qt::QueuedConnection);
    }
    entry = Entry{};

    lock.lock();
    if (threw) ++thrown_;
    running_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace tandrel::desktop
