// Appends whose commit the background writer makes: the log's loads see the
// rows at once, while the file does not hold them yet; the clears, the
// purge, the late readings, the reader on its own connection and the close
// commit them first; and the ids go on as SQLite's own would.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/stores/channel_log/channel_log_test_support.h"
#include "tests/desktop/stores/store_test_support.h"

namespace {

using keldrin::test::channel_now_ms;
using keldrin::test::channel_observation;
using keldrin::test::channel_row;
using keldrin::test::ChannelLogFile;
using keldrin::test::WriterHold;
using tandrel::desktop::Ax25PacketRecord;
using tandrel::desktop::BackgroundWriter;
using tandrel::desktop::ChannelLog;

// Row i goes to slot i % 2 at atMs + i, so a batch alternates between two slots and rises in time.
// Each row whose i divides by 3 also carries an observation and a candidate key built from i: row
// 9 gets {7, 9, 1, 1} and body "body 9". The ids are left to the log, so i equals the id only
// while rows are appended from 1 without a gap.
std::vector<ChannelLog::Entry> chanbg_rows(int from, int count, std::int64_t atMs) {
  std::vector<ChannelLog::Entry> rows;
  for (int i = from; i < from + count; ++i) {
    ChannelLog::Entry e =
        channel_row(static_cast<std::uint64_t>(i % 2), atMs + i, QStringLiteral("row %1").arg(i));
    if (i % 3 == 0) {
      e.observation = channel_observation("K1ABC", "W1XYZ", "body " + std::to_string(i));
      e.observation->channel_candidate = tandrel::transport::ChannelCandidateKey{
          7, static_cast<std::uint64_t>(i), static_cast<std::uint32_t>(i % 2), 1};
    }
    rows.push_back(std::move(e));
  }
  return rows;
}

std::vector<std::uint64_t> chanbg_ids(const std::vector<ChannelLog::Entry>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : rows) ids.push_back(e.id);
  return ids;
}

// Both ends are included: 9 and 12 give 9, 10, 11, 12.
std::vector<std::uint64_t> chanbg_range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// Member order matters: members are destroyed in reverse, so the log closes while the writer it
// may still use and its file both exist.
struct ChanbgFixture : ::testing::Test {
  ChannelLogFile f;
  BackgroundWriter writer{nullptr};
  std::unique_ptr<ChannelLog> log = f.open();
  // A minute in the past keeps every row, a few milliseconds apart, behind the clock and well
  // inside the 24 hours the loads ask for.
  std::int64_t now = channel_now_ms() - 60'000;
  std::string fileRows() const { return f.cli("SELECT count(*) FROM channel;"); }
};

TEST_F(ChanbgFixture, LoadsSeeQueuedRowsBesideTheFilesBeforeTheirCommit) {
  log->append(chanbg_rows(1, 6, now));  // ids 1..6, in the file
  log->setBackgroundWriter(&writer);
  // While the hold lasts the writer commits nothing, so rows 7 to 12 stay queued for all the loads
  // below.
  WriterHold hold(writer);
  log->append(chanbg_rows(7, 6, now));  // ids 7..12, waiting
  EXPECT_EQ(fileRows(), "6");
  EXPECT_EQ(log->appendsCommitted(), 1U);

  struct Case {
    const char* what;
    std::vector<ChannelLog::Entry> rows;
    std::vector<std::uint64_t> ids;
  };
  // The loads run while this array is built, before the hold is released; the loop afterwards only
  // compares. Several ranges cross the border between file and queue at 6 and 7: four rows after 3
  // are 4 to 6 from the file and 7 from the queue, and four before 9 are two from each.
  const Case cases[] = {
      {"newest four", log->loadSummaries(24, 0, 4, 0), chanbg_range(9, 12)},
      {"after 3, four", log->loadAfter(3, 24, 4), chanbg_range(4, 7)},
      {"after 8", log->loadAfter(8, 24, 100), chanbg_range(9, 12)},
      {"before 9, four", log->loadBefore(9, 24, 4), chanbg_range(5, 8)},
      {"all", log->loadAll(24), chanbg_range(1, 12)},
      {"slot 0", log->load(0, 24), std::vector<std::uint64_t>{2, 4, 6, 8, 10, 12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chanbg_ids(c.rows), c.ids) << c.what;
  }
  // A waiting row reads back as a committed one does.
  const auto waiting = log->loadDetailed(9);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->text, QStringLiteral("row 9"));
  ASSERT_TRUE(waiting->observation.has_value());
  EXPECT_EQ(waiting->observation->body, "body 9");
  const auto summary = log->loadAfter(8, 24, 1);
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_TRUE(summary[0].hasSummary);
  EXPECT_EQ(summary[0].body, QStringLiteral("body 9"));
  // Row 12 is still queued, and its key follows from i = 12: 12 % 2 gives the 0.
  EXPECT_EQ(chanbg_ids(log->loadDetailedForCandidate(tandrel::transport::ChannelCandidateKey{7, 12, 0, 1})),
            std::vector<std::uint64_t>{12});

  hold.release();
  writer.drain();
  EXPECT_EQ(fileRows(), "12");
  // Six rows appended in one call add one to the count, not six.
  EXPECT_EQ(log->appendsCommitted(), 2U);
  EXPECT_EQ(f.cli("SELECT group_concat(id) FROM (SELECT id FROM channel WHERE id > 6 ORDER BY id);"),
            "7,8,9,10,11,12");
  EXPECT_EQ(f.cli("SELECT body FROM channel WHERE id = 9;"), "body 9");
  // Once committed, each row is read once.
  EXPECT_EQ(chanbg_ids(log->loadAll(24)), chanbg_range(1, 12));
}

TEST_F(ChanbgFixture, DeletionsAndLateReadingsCoverTheQueuedRows) {
  log->setBackgroundWriter(&writer);
  {
    WriterHold hold(writer);
    log->append(chanbg_rows(1, 4, now));
    // The hold is still in force when the file is read below, so the commit of the queued rows
    // must come from this call and not from the writer.
    log->clear(1);  // ids 1 and 3 go
    EXPECT_EQ(chanbg_ids(log->loadAll(24)), (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(f.cli("SELECT group_concat(id) FROM channel;"), "2,4");
  }
  {
    WriterHold hold(writer);
    ChannelLog::Entry packet =
        channel_row(0, now, QStringLiteral("HX48 received K1ABC"), QStringLiteral("HX48"));
    packet.packet = Ax25PacketRecord{};
    packet.packet->bearer = 1;
    // The late reading below finds its row by this frame number, 77.
    packet.packet->measuredFrame = 77;
    log->append({packet});
    // The row measured is still waiting for the writer.
    EXPECT_TRUE(log->applyLateReading(77, 4.5, false, now - 1000));
    EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE evidence LIKE '%\"snr_db\":4.5%';"), "1");
  }
  {
    WriterHold hold(writer);
    log->append(chanbg_rows(10, 3, now));
    log->clearAll();
    EXPECT_TRUE(log->loadAll(24).empty());
    EXPECT_EQ(fileRows(), "0");
  }
  // Ids are never used again, as SQLite's own numbering keeps them.
  log->append(chanbg_rows(20, 1, now));
  // The table was just emptied, so numbering from the highest row left would restart at 1. The ids
  // used so far are 1 to 4, 5 for the packet and 6 to 8 for the cleared batch, which makes this
  // row 9.
  writer.drain();
  EXPECT_EQ(f.cli("SELECT id FROM channel;"), "9");
  log->setBackgroundWriter(nullptr);
  // Without a writer the append is in the file when the call returns, and its id 10 follows the
  // one given through the queue.
  log->append(chanbg_rows(21, 1, now));
  EXPECT_EQ(f.cli("SELECT group_concat(id) FROM channel;"), "9,10");
}

TEST_F(ChanbgFixture, LeavingTheWriterOrClosingCommitsWhatWaits) {
  log->setBackgroundWriter(&writer);
  {
    WriterHold hold(writer);
    log->append(chanbg_rows(1, 3, now));
    log->setBackgroundWriter(nullptr);
    EXPECT_EQ(fileRows(), "3");
  }
  log->setBackgroundWriter(&writer);
  {
    WriterHold hold(writer);
    log->append(chanbg_rows(4, 3, now));
    // The reader on its own connection reads the file only.
    const ChannelLog::OwnReader reader = log->ownReader();
    // Three rows from the block above and three queued under the hold make 6; a reader that missed
    // the queue would return 3.
    EXPECT_EQ(ChannelLog::loadAllOnOwnConnection(reader, 24, 0).size(), 6U);
    log->append(chanbg_rows(7, 3, now));
    // The log is closed with the writer still held, so the last three rows reach the file through
    // the close alone.
    log.reset();
    EXPECT_EQ(fileRows(), "9");
  }
  EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
  log = f.open();
  EXPECT_EQ(log->loadAll(24).size(), 9U);
  EXPECT_EQ(log->failedCommits(), 0U);
}

}  // namespace
