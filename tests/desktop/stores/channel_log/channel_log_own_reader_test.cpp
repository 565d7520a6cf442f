// Reading the log on a connection of the reader's own, on a thread of its
// own, while the log's connection clears rows: the reader never gets rows a
// clear removed or hid, and the clear goes through while the reader holds
// its snapshot.

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/stores/channel_log/channel_log_test_support.h"
#include "tests/support/qstring_print.h"

namespace {

using keldrin::test::channel_now_ms;
using keldrin::test::channel_row;
using keldrin::test::ChannelLogFile;
using tandrel::desktop::ChannelLog;

QStringList ownReaderTexts(const std::vector<ChannelLog::Entry>& rows) {
  QStringList texts;
  for (const ChannelLog::Entry& e : rows) texts << e.text;
  return texts;
}

class ChannelLogOwnReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ChannelLog::setOwnReadHookForTest({});
    ChannelLog::holdClearSlicesForTest(false);
    ChannelLog::holdClearStoresForTest(false);
    ChannelLog::setClearSliceForTest(rows_, turn_);
  }

 private:
  int rows_ = ChannelLog::clearSliceRows();
  std::chrono::microseconds turn_ = ChannelLog::clearTurn();
};

struct OwnReadCase {
  const char* name;
  bool clears;        // the FSQ rows are cleared
  bool clearBefore;   // the clear begins before the read; else inside its snapshot
  int sliceRows;      // 4: the clear goes to slices; 1000: one statement
  int reads;          // snapshots the reader takes
};

TEST_F(ChannelLogOwnReaderTest, AClearMadeWhileTheReaderReadsIsNeitherUndoneNorHeldUp) {
  const std::vector<OwnReadCase> cases = {
      {"no clear", false, false, 1000, 1},
      {"slices run during the read of a clear begun before it", true, true, 4, 1},
      {"a clear of one statement inside the snapshot", true, false, 1000, 2},
      {"a sliced clear begun inside the snapshot", true, false, 4, 2},
  };
  const std::int64_t now = channel_now_ms();
  const std::int64_t notBefore = now - 600'000;
  std::vector<ChannelLog::Entry> rows;
  for (int i = 0; i < 90; ++i) {
    static const char* const kSpeeds[] = {"FSQ-3", "AX1200", "HX48"};
    // Rows from three hours back to now: some before the two hours, some
    // before notBefore, the rest after it.
    rows.push_back(channel_row(static_cast<std::uint64_t>(i % 3), now - 3LL * 3'600'000 + i * 120'000 + 60'000,
                               QStringLiteral("row %1").arg(i), QString::fromLatin1(kSpeeds[i % 3])));
  }
  for (const OwnReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLogFile f;
    auto log = f.open();
    log->append(rows);
    const ChannelLog::OwnReader reader = log->ownReader();
    ASSERT_FALSE(reader.path.isEmpty());
    ChannelLog::setClearSliceForTest(c.sliceRows, std::chrono::microseconds(0));
    const auto clearFsq = [&] { log->clearBearerSlot(QStringLiteral("FSQ"), -1); };
    const std::string fsqInFile = "SELECT count(*) FROM channel WHERE speed = 'FSQ-3';";
    if (c.clears && c.clearBefore) {
      // The slices begin once the reader holds its snapshot.
      ChannelLog::holdClearSlicesForTest(true);
      clearFsq();
      ASSERT_EQ(log->pendingClearsForTest(), 1U);
      // The slicer stores the deletion first, while the slices wait.
      for (int turn = 0; turn < 2000 && f.cli("SELECT count(*) FROM channel_pending_clear;") != "1"; ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "1");
    }

    std::atomic<int> reads{0};
    std::promise<void> inside;
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    ChannelLog::setOwnReadHookForTest([&] {
      if (++reads == 1) {
        inside.set_value();
        release.wait();
      }
    });
    std::vector<ChannelLog::Entry> got;
    std::thread thread([&] { got = ChannelLog::loadAllOnOwnConnection(reader, 2, notBefore); });
    const bool entered = inside.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(entered);
    if (entered) {
      // The reader holds its snapshot now; the log's connection goes on.
      const std::string before = f.cli(fsqInFile);
      ChannelLog::holdClearSlicesForTest(false);
      if (c.clears && !c.clearBefore) clearFsq();
      if (c.clears && c.sliceRows >= 1000) {
        EXPECT_EQ(f.cli(fsqInFile), "0") << "the clear went through at once";
      } else if (c.clears) {
        // The slicer's thread deletes while the snapshot is held.
        bool went = false;
        for (int turn = 0; turn < 2000 && !went; ++turn) {
          QCoreApplication::processEvents(QEventLoop::AllEvents);
          went = std::stoi(f.cli(fsqInFile)) < std::stoi(before);
          if (!went) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(went) << "slices went on";
      }
    }
    released.set_value();
    thread.join();

    EXPECT_EQ(reads.load(), c.reads);
    // The log's own view once the clear began, from notBefore on, oldest first.
    std::vector<ChannelLog::Entry> expected = log->loadAll(2);
    std::erase_if(expected, [&](const ChannelLog::Entry& e) { return e.atMs < notBefore; });
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ownReaderTexts(got), ownReaderTexts(expected));
    for (const ChannelLog::Entry& e : got) {
      EXPECT_GE(e.atMs, notBefore);
      if (c.clears) {
        EXPECT_NE(e.speed, QStringLiteral("FSQ-3")) << e.text.toStdString();
      }
    }
    if (!c.clears) {
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const ChannelLog::Entry& e) {
        return e.speed == QStringLiteral("FSQ-3");
      }));
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const ChannelLog::Entry& a, const ChannelLog::Entry& b) {
      return a.atMs < b.atMs;
    }));
  }
}

// A sliced clear the slicer has not stored in the file yet hides its rows
// from a reader on its own connection all the same.
TEST_F(ChannelLogOwnReaderTest, AClearNotYetStoredInTheFileIsHiddenToo) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  std::vector<ChannelLog::Entry> rows;
  for (int i = 0; i < 30; ++i) {
    rows.push_back(channel_row(0, now - 1000 + i, QStringLiteral("row %1").arg(i),
                               QString::fromLatin1(i % 2 == 0 ? "FSQ-3" : "HX48")));
  }
  log->append(rows);
  const ChannelLog::OwnReader reader = log->ownReader();
  ASSERT_FALSE(reader.path.isEmpty());
  ChannelLog::setClearSliceForTest(2, std::chrono::microseconds(0));
  ChannelLog::holdClearSlicesForTest(true);
  ChannelLog::holdClearStoresForTest(true);
  log->clearBearerSlot(QStringLiteral("FSQ"), -1);
  ASSERT_EQ(log->pendingClearsForTest(), 1U);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "0");
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE speed = 'FSQ-3';"), "15");
  std::vector<ChannelLog::Entry> got;
  std::thread thread([&] { got = ChannelLog::loadAllOnOwnConnection(reader, 2, now - 600'000); });
  thread.join();
  EXPECT_EQ(got.size(), 15U);
  for (const ChannelLog::Entry& e : got) EXPECT_EQ(e.speed, QStringLiteral("HX48")) << e.text.toStdString();
}

}  // namespace
