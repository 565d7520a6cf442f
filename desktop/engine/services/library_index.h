#pragma once

// The list of shareable files of one folder, rebuilt on a worker thread of
// its own (a large folder on a slow disk never stalls the window) and handed
// back to the GUI thread. A newer request always wins: a request that waits
// is replaced, a scan of a folder that is no longer the source stops early,
// and a result for an old source is dropped.

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/services/file_library.h"

class QObject;

namespace tandrel::desktop {

class LibraryIndex {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LibraryIndex(std::function<void()> onBuilt);
  ~LibraryIndex();
  LibraryIndex(const LibraryIndex&) = delete;
  LibraryIndex& operator=(const LibraryIndex&) = delete;

  // False, and nothing happens, when the index already points there.
  bool set_source(const QString& folder, bool includeSubfolders);
  std::uint64_t refresh();
  void announceEmpty();
  Clock::duration age() const;
  void deliver(std::uint64_t generation, std::uint64_t request, std::vector<transport::FileLibraryEntry> list);

  // GUI-thread state, read by the library service.
  std::function<void()> onBuilt;
  QString source;
  bool includeSubfolders = false;
  bool hasSource = false;
  std::uint64_t generation = 0;
  std::uint64_t requestedRefresh = 0;
  std::uint64_t deliveredRefresh = 0;
  std::uint64_t revision = 0;
  bool built = false;
  std::vector<transport::FileLibraryEntry> entries;
  Clock::time_point builtAt{};
  // Raised for every directory entry a scan looks at and after every scan,
  // so a long scan can be seen to be alive.
  std::atomic<std::uint64_t> scanProgress{0};

  // The walk; replaceable before the first refresh (tests hold a scan
  // half-way with it).
  using Scanner = std::function<std::vector<transport::FileLibraryEntry>(const QString&, bool,
                                                                         const std::function<bool()>&)>;
  Scanner scanner;
  // How many scans the worker has finished (delivered or not).
  std::uint64_t scansFinished() const { return scansDone.load(); }

 private:
  struct Job {
    QString folder;
    bool includeSubfolders = false;
    std::uint64_t generation = 0;
    std::uint64_t request = 0;
  };
  struct Finished {
    std::uint64_t generation = 0;
    std::uint64_t request = 0;
    std::vector<transport::FileLibraryEntry> list;
  };
  void run();
  void postCallback();
  void deliverFinished();

  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Job> job;
  std::deque<Finished> finished;  // scans done, waiting for the GUI thread
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> currentGeneration{0};
  std::atomic<std::uint64_t> scansDone{0};
  std::unique_ptr<QObject> context;
  std::thread worker;
};

}  // namespace tandrel::desktop
