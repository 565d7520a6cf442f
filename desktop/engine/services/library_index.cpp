/*
 * Keeps one folder's file list current by scanning on a worker thread and handing results back
 * through queued calls on `context`. set_source raises the generation and refresh files a single
 * waiting job; run scans it and queues the result, and deliver takes it only if the generation
 * still matches. The mutex guards the job and the finished results, while the public fields other
 * than the atomic counter belong to the GUI thread.
 */
#include "desktop/engine/services/library_index.h"

#include <QMetaObject>
#include <QObject>

#include "desktop/engine/services/file_library_scan.h"

namespace tandrel::desktop {

// Queued calls run in the thread `context` was made in, so the index must be constructed on the
// GUI thread.
LibraryIndex::LibraryIndex(std::function<void()> built)
    : onBuilt(std::move(built)), scanner(scanFileLibraryFolder), context(new QObject) {}

LibraryIndex::~LibraryIndex() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    job.reset();
  }
  wake.notify_all();
  // The join must come before the context goes, because the worker may still be posting to it.
  if (worker.joinable()) worker.join();
  // Deliveries still queued on the context go with it, lists and all.
  context.reset();
}

bool LibraryIndex::set_source(const QString& folder, bool subfolders) {
  const QString trimmed = folder.trimmed();
  if (hasSource && trimmed == source && subfolders == includeSubfolders) return false;
  hasSource = true;
  source = trimmed;
  includeSubfolders = subfolders;
  ++generation;
  // The worker cannot read the plain `generation`, so it watches this atomic copy; the change
  // makes a running scan of the old folder stop.
  currentGeneration = generation;
  built = false;
  entries.clear();
  ++revision;
  if (!source.isEmpty()) {
    refresh();
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex);
      job.reset();
    }
    built = true;
    deliveredRefresh = requestedRefresh;
    builtAt = Clock::now();
    postCallback();
  }
  return true;
}

std::uint64_t LibraryIndex::refresh() {
  ++requestedRefresh;
  if (!source.isEmpty()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return requestedRefresh;
      // A refresh of the same folder keeps the generation, so a running scan goes on to its end
      // and this job follows it.
      job = Job{source, includeSubfolders, generation, requestedRefresh};
      if (!worker.joinable()) worker = std::thread([this] { run(); });
    }
    wake.notify_one();
  } else {
    deliveredRefresh = requestedRefresh;
    postCallback();
  }
  return requestedRefresh;
}

void LibraryIndex::announceEmpty() { postCallback(); }

LibraryIndex::Clock::duration LibraryIndex::age() const {
  if (!built) return Clock::duration::max();
  return Clock::now() - builtAt;
}

void LibraryIndex::postCallback() {
  const std::uint64_t posted = generation;
  QMetaObject::invokeMethod(
      context.get(),
      [this, posted] {
        if (generation == posted && onBuilt) onBuilt();
      },
      Qt::QueuedConnection);
}

void LibraryIndex::deliver(std::uint64_t forGeneration, std::uint64_t request,
                           std::vector<transport::FileLibraryEntry> list) {
  if (forGeneration != generation) return;
  entries = std::move(list);
  built = true;
  deliveredRefresh = std::max(deliveredRefresh, request);
  ++revision;
  builtAt = Clock::now();
  if (onBuilt) onBuilt();
}

void LibraryIndex::deliverFinished() {
  std::deque<Finished> ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Taken out in one swap so that the lock is free during delivery: onBuilt may call refresh,
    // which locks the same mutex. A later queued call may find nothing left.
    ready.swap(finished);
  }
  for (Finished& result : ready) deliver(result.generation, result.request, std::move(result.list));
}

void LibraryIndex::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || job.has_value(); });
    if (stopping) return;
    const Job taken = std::move(*job);
    // Moving from the job does not empty the optional; without the reset the wait would pass at
    // once and scan again.
    job.reset();
    lock.unlock();
    const auto cancelled = [this, &taken] {
      ++scanProgress;
      return stopping.load() || currentGeneration.load() != taken.generation;
    };
    std::vector<transport::FileLibraryEntry> list;
    try {
      list = scanner(taken.folder, taken.includeSubfolders, cancelled);
      transport::FileLibraryService::order_entries(list);
    } catch (...) {
      list.clear();
    }
    ++scanProgress;
    ++scansDone;
    // A cancelled scan returns a partial list, and this test drops it. deliver tests the
    // generation again, since the source can change while the call is queued.
    if (!stopping && currentGeneration.load() == taken.generation) {
      // The result crosses under the index's own mutex (not only inside the
      // queued call), so the hand-over is plain to see for every tool.
      {
        std::lock_guard<std::mutex> handOver(mutex);
        finished.push_back({taken.generation, taken.request, std::move(list)});
      }
      QMetaObject::invokeMethod(context.get(), [this] { deliverFinished(); }, Qt::QueuedConnection);
    }
    lock.lock();
  }
}

}  // namespace tandrel::desktop
