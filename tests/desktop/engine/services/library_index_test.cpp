/*
 * Tests the index that scans a shared folder in the background and delivers the result through the
 * Qt event loop, then the folder walk itself. HeldScanner stands in for the walk and parks the
 * scan, so a test can refresh, change the source or destroy the index at a known point in the
 * middle of it. A test waits until the scan is inside, acts, lets it go and then runs events with
 * indexSpin until the index shows the result. The last test uses real files in temporary folders.
 */
#include "desktop/engine/services/library_index.h"
#include "desktop/engine/services/file_library_scan.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>


namespace {

using tandrel::desktop::LibraryIndex;
using tandrel::desktop::scanFileLibraryFolder;
using tandrel::transport::FileLibraryEntry;
using namespace std::chrono_literals;

// The index needs an event loop only: this test stands alone (it also runs
// under ThreadSanitizer).
QCoreApplication& indexApp() {
  // QCoreApplication keeps references to argc and argv, so both must live as long as it does;
  // hence the statics. An application that already exists is reused, since a process can have only
  // one.
  static int argc = 1;
  static char name[] = "library-index-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *app;
}

// Results arrive only while events are processed, so a plain sleep would never see them. The
// condition is tested before the deadline, so one that already holds succeeds even with no time
// left.
bool indexSpin(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  // A failed ASSERT leaves only this helper, not the test that called it. The caller goes on with
  // the file missing.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

std::vector<std::string> names(const std::vector<FileLibraryEntry>& entries) {
  std::vector<std::string> out;
  for (const FileLibraryEntry& e : entries) out.push_back(e.name);
  // Sorted so that the comparisons do not depend on the order in which the walk meets the files.
  std::sort(out.begin(), out.end());
  return out;
}

// A scan that stops at its first entry until the test lets it go, and that
// tells the test which folders it was asked for.
struct HeldScanner {
  std::mutex mutex;
  std::condition_variable cv;
  // Stays true once released, so later scans pass straight through.
  bool open = false;
  bool inside = false;
  std::vector<QString> folders;
  bool cancelSeen = false;

  LibraryIndex::Scanner scanner() {
    // The returned function holds a pointer to this object, so the HeldScanner has to outlive the
    // index. The tests ensure that by declaring it first.
    return [this](const QString& folder, bool, const std::function<bool()>& cancel) {
      // Held for the whole scan except inside wait_for, which gives the mutex up while it waits.
      // That gap is what lets the test call release() or scans() while the scan is parked.
      std::unique_lock<std::mutex> lock(mutex);
      folders.push_back(folder);
      inside = true;
      cv.notify_all();
      // Polls cancel as a long walk would at each entry.
      while (!open && !(cancel && cancel())) cv.wait_for(lock, 1ms);
      if (cancel && cancel()) cancelSeen = true;
      inside = false;
      std::vector<FileLibraryEntry> one(1);
      // The entry is named after its folder, so a result shows which scan it came from.
      one[0].name = folder.toStdString() + "/file";
      one[0].size = 1;
      return one;
    };
  }
  void waitInside() {
    std::unique_lock<std::mutex> lock(mutex);
    // Without this wait a test could act before the scan has begun. The predicate also covers a
    // scan that went in before the call, whose notification is already past.
    cv.wait(lock, [this] { return inside; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  std::size_t scans() {
    std::lock_guard<std::mutex> lock(mutex);
    return folders.size();
  }
};

TEST(LibraryIndex, ThreeRefreshesDuringAScanGiveOneMoreScan) {
  indexApp();
  HeldScanner held;
  int callbacks = 0;
  LibraryIndex index([&] { ++callbacks; });
  // Has to be set before set_source, which starts the first scan.
  index.scanner = held.scanner();
  ASSERT_TRUE(index.set_source(QStringLiteral("/x"), false));
  held.waitInside();
  index.refresh();
  index.refresh();
  const std::uint64_t third = index.refresh();
  held.release();
  // The number returned by the last refresh marks the scan that covers all three requests. Waiting
  // for just any delivery could stop at the first scan, which began before them.
  ASSERT_TRUE(indexSpin([&] { return index.deliveredRefresh == third; }, 20s));
  // Let anything left in the queue run: no third scan follows.
  QCoreApplication::processEvents();
  EXPECT_EQ(held.scans(), 2u);
  EXPECT_EQ(index.scansFinished(), 2u);
  EXPECT_TRUE(index.built);
  EXPECT_EQ(index.entries.size(), 1u);
  // One callback for the held scan and one for the single scan that the three refreshes were
  // merged into.
  EXPECT_EQ(callbacks, 2);
}

TEST(LibraryIndex, ASourceChangeDropsTheRunningScan) {
  indexApp();
  HeldScanner held;
  LibraryIndex index({});
  index.scanner = held.scanner();
  index.set_source(QStringLiteral("/old"), false);
  held.waitInside();
  index.set_source(QStringLiteral("/new"), false);
  EXPECT_FALSE(index.built);
  // The old scan sees the change at its next entry and stops without being released.
  ASSERT_TRUE(indexSpin([&] { return held.scans() == 2u; }, 20s));
  // Only the scan of the new folder is still parked here; the old one ended through its cancel.
  held.release();
  ASSERT_TRUE(indexSpin([&] { return index.built; }, 20s));
  EXPECT_TRUE(held.cancelSeen);
  ASSERT_EQ(index.entries.size(), 1u);
  // A late result of the old scan would show as "/old/file".
  EXPECT_EQ(index.entries[0].name, "/new/file");
}

TEST(LibraryIndex, TheDestructorJoinsMidScanAndNoCallbackFollows) {
  indexApp();
  HeldScanner held;
  int callbacks = 0;
  {
    // The index is destroyed at the end of this block with the scan still parked. release() is
    // never called, so the destructor has to cancel the scan before joining it, or the test would
    // hang.
    LibraryIndex index([&] { ++callbacks; });
    index.scanner = held.scanner();
    index.set_source(QStringLiteral("/x"), false);
    held.waitInside();
  }
  // Runs whatever the scan may have queued, so a delivery that outlived the index would show in
  // the count.
  QCoreApplication::processEvents();
  EXPECT_EQ(callbacks, 0);
  EXPECT_TRUE(held.cancelSeen);
}

TEST(LibraryIndex, SourceRules) {
  indexApp();
  int callbacks = 0;
  LibraryIndex index([&] { ++callbacks; });
  // An empty folder: built at once with nothing, one callback.
  EXPECT_TRUE(index.set_source(QStringLiteral("  "), false));
  EXPECT_TRUE(index.built);
  EXPECT_TRUE(index.entries.empty());
  EXPECT_FALSE(index.set_source(QString(), false));
  QCoreApplication::processEvents();
  EXPECT_EQ(callbacks, 1);
  // The same folder with other spaces and the same choice starts nothing.
  const QTemporaryDir dir;
  EXPECT_TRUE(index.set_source(dir.path(), false));
  EXPECT_FALSE(index.set_source(QStringLiteral("  ") + dir.path() + QStringLiteral(" "), false));
  // No events have run since the source was set, so nothing can have been delivered, even if the
  // scan itself has finished. Until then the age is the largest duration there is.
  EXPECT_EQ(index.age(), LibraryIndex::Clock::duration::max());
  ASSERT_TRUE(indexSpin([&] { return index.built; }, 20s));
  // The choice about subfolders is part of the source, so changing it alone counts as a new one.
  EXPECT_TRUE(index.set_source(dir.path(), true));
  // A folder that does not exist gives a built, empty index.
  index.set_source(dir.path() + QStringLiteral("/missing"), false);
  ASSERT_TRUE(indexSpin([&] { return index.built; }, 20s));
  EXPECT_TRUE(index.entries.empty());
}

TEST(FileLibraryScan, SkipRules) {
  const QTemporaryDir dir;
  const QString root = dir.path();
  const QTemporaryDir outside;
  writeFile(root + "/a.txt", "a");
  writeFile(root + "/b.bin", "bb");
  writeFile(root + "/sub/c.txt", "ccc");
  writeFile(root + "/.hidden", "h");
  writeFile(root + "/.dot/in-dot.txt", "d");
  writeFile(root + "/empty.txt", "");
  // A hex escape takes in every hex digit that follows. It ends here because "n" is not one; a
  // name starting with a to f would become part of the character.
  writeFile(root + "/ctl\x01name.txt", "x");
  writeFile(outside.path() + "/secret.txt", "s");
  // One link to a file and one to a folder, both leading outside the root. Neither is followed,
  // even in the deep scan.
  ASSERT_TRUE(QFile::link(outside.path() + "/secret.txt", root + "/link.txt"));
  ASSERT_TRUE(QFile::link(outside.path(), root + "/linkdir"));

  const auto flat = scanFileLibraryFolder(root, false, {});
  EXPECT_EQ(names(flat), (std::vector<std::string>{"a.txt", "b.bin"}));
  const auto deep = scanFileLibraryFolder(QStringLiteral(" ") + root + QStringLiteral(" "), true, {});
  EXPECT_EQ(names(deep), (std::vector<std::string>{"a.txt", "b.bin", "sub/c.txt"}));
  for (const FileLibraryEntry& e : deep) {
    // The name is relative to the root while the path is canonical, as the temporary folder may
    // itself be reached through a link.
    EXPECT_EQ(e.path, QFileInfo(root + "/" + QString::fromStdString(e.name)).canonicalFilePath().toStdString());
    EXPECT_GT(e.modified_ms, 0);
  }
  EXPECT_TRUE(scanFileLibraryFolder(root + "/missing", true, {}).empty());
  EXPECT_TRUE(scanFileLibraryFolder(QString(), true, {}).empty());
  // A cancel that answers at once stops the walk before its first entry.
  EXPECT_TRUE(scanFileLibraryFolder(root, true, [] { return true; }).empty());
}

}  // namespace
