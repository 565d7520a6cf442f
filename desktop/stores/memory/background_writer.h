#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QObject;

namespace tandrel::desktop {

// Runs the stores' whole-file writes on one worker thread and hands each
// result back to the context object's thread. Jobs are keyed: a job waiting
// under a key is replaced by a newer one, so only the newest snapshot of a
// file waits to be written.
class BackgroundWriter {
 public:
  static constexpr std::size_t kMaxWaiting = 64;

  explicit BackgroundWriter(QObject* context);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // False when the writer is stopping or 64 jobs wait and none has the key.
  bool submit(const std::string& key, std::function<bool()> work, std::function<void(bool)> done);
  // Blocks until no job waits or runs; completions come later, through the
  // context's event loop. Must not be called from inside a job.
  void drain();
  // Runs `work` as a job and waits for it to end, after the jobs before it
  // (a full queue is drained first); once the writer is stopping its thread
  // runs no job again, and `work` runs here instead. For work that must run
  // on the writer's thread, such as closing a connection it opened. Not from
  // inside a job.
  void runAndWait(const std::string& key, const std::function<void()>& work);

  // Jobs whose work threw; each was reported to its completion as failed.
  std::uint64_t jobsThrown() const;
  // Calls of drain made from inside a job (refused: it would wait for itself).
  std::uint64_t drainsFromJobs() const;

 private:
  struct Entry {
    std::string key;
    std::function<bool()> work;
    std::function<void(bool)> done;
  };
  void run();

  QObject* const context_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;
  bool running_ = false;
  bool stopping_ = false;
  std::uint64_t thrown_ = 0;
  std::uint64_t drainsFromJobs_ = 0;
  std::thread worker_;
};

// Whether a store's latest write failed, wherever it ran: a job's work
// wrapped by `noting` sets it on the writer's thread as it ends, so a drain
// alone makes it known (completions wait for the event loop). A store's
// writes are ordered (one writer thread, a drain before a write made here),
// so the latest to end is the latest asked. Copies share it.
class LatestWrite {
 public:
  std::function<bool()> noting(std::function<bool()> work) const {
    return [failed = failed_, work = std::move(work)] {
      const bool ok = work();
      failed->store(!ok);
      return ok;
    };
  }
  // A write made on the calling thread; returns `ok`.
  bool note(bool ok) const {
    failed_->store(!ok);
    return ok;
  }
  bool failed() const { return failed_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tandrel::desktop
