// Upserts whose commit the background writer makes: the file holds them
// once the writer's thread has committed them, on its connection; every
// read or change of the file on the store's own connection, leaving the
// writer and the close commit what waits first; a failed commit keeps its
// rows waiting, in order, until one succeeds.

#include <gtest/gtest.h>

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/stores/history/history_store.h"
#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::sqlite3_cli;
using keldrin::test::WriterHold;

SlotMessage histbg_row(const std::string& id, const std::string& body, std::int64_t tsMs) {
  SlotMessage r;
  r.slot = 3;
  r.message.id = id;
  r.message.body = body;
  r.message.timestamp = WallTime(std::chrono::milliseconds(tsMs));
  return r;
}

struct HistbgFixture : ::testing::Test {
  void SetUp() override {
    keldrin::test::ensure_qt_app();
    HistoryStore::testFailWrites(false);
  }
  void TearDown() override { HistoryStore::testFailWrites(false); }
  keldrin::test::TempDir dir{"keldrin-history-bg"};
  std::filesystem::path file = dir / "history.sqlite";
  BackgroundWriter writer{nullptr};
  std::unique_ptr<HistoryStore> store = std::make_unique<HistoryStore>(QString::fromStdString(file.string()));
  std::string cli(const std::string& sql) const { return sqlite3_cli(file, sql); }
  std::string fileRows() const { return cli("SELECT count(*) FROM messages;"); }
};

TEST_F(HistbgFixture, TheWritersThreadCommitsTheUpsertsInOrder) {
  ASSERT_TRUE(store->available());
  ASSERT_TRUE(store->upsert({histbg_row("a", "first", 1)}));  // at once
  EXPECT_EQ(store->upsertsCommitted(), 1U);
  store->setBackgroundWriter(&writer);
  {
    WriterHold hold(writer);
    ASSERT_TRUE(store->upsert({histbg_row("b", "one", 2), histbg_row("c", "one", 3)}));
    ASSERT_TRUE(store->upsert({histbg_row("b", "two", 2)}));
    // Waiting behind the writer's job in hand: not in the file yet.
    EXPECT_EQ(fileRows(), "1");
    EXPECT_EQ(store->upsertsCommitted(), 1U);
  }
  writer.drain();
  EXPECT_EQ(store->upsertsCommitted(), 3U);
  EXPECT_EQ(cli("SELECT group_concat(id || '=' || body) FROM (SELECT id, body FROM messages ORDER BY id);"),
            "a=first,b=two,c=one");
  EXPECT_EQ(store->failedCommits(), 0U);
  EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
}

// Each way in which the file is read or changed directly, taken while the
// upserts wait behind a busy writer: each must find them in the file.
TEST_F(HistbgFixture, EveryDirectReadOrChangeCommitsWhatWaitsFirst) {
  struct Case {
    const char* what;
    std::function<void(HistbgFixture&)> act;
    // The rows of table messages, as id=deleted_at>0, afterwards.
    std::string rows;
  };
  const Case cases[] = {
      {"loadAll",
       [](HistbgFixture& f) { EXPECT_EQ(f.store->loadAll().size(), 2U); }, "q1=0,q2=0"},
      {"loadAllRows",
       [](HistbgFixture& f) {
         HistoryStore::testLoadSlicesFrom(1);
         EXPECT_EQ(f.store->loadAllRows().size(), 2U);
         HistoryStore::testLoadSlicesFrom(50'000);
       },
       "q1=0,q2=0"},
      {"loadDeleted", [](HistbgFixture& f) { EXPECT_TRUE(f.store->loadDeleted().empty()); }, "q1=0,q2=0"},
      {"remove", [](HistbgFixture& f) { EXPECT_TRUE(f.store->remove("q2")); }, "q1=0,q2=1"},
      {"remove then purge",
       [](HistbgFixture& f) {
         EXPECT_TRUE(f.store->remove("q1"));
         EXPECT_TRUE(f.store->purge("q1"));
       },
       "q2=0"},
      {"remove then purgeAll",
       [](HistbgFixture& f) {
         EXPECT_TRUE(f.store->remove("q1"));
         EXPECT_TRUE(f.store->purgeAll());
       },
       "q2=0"},
      {"purgeExpired", [](HistbgFixture& f) { EXPECT_TRUE(f.store->purgeExpired(30)); }, "q1=0,q2=0"},
      {"commitWaiting", [](HistbgFixture& f) { EXPECT_TRUE(f.store->commitWaiting()); }, "q1=0,q2=0"},
      {"leaving the writer", [](HistbgFixture& f) { f.store->setBackgroundWriter(nullptr); }, "q1=0,q2=0"},
      {"the close", [](HistbgFixture& f) { f.store.reset(); }, "q1=0,q2=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.reset();
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    store = std::make_unique<HistoryStore>(QString::fromStdString(file.string()));
    ASSERT_TRUE(store->available());
    store->setBackgroundWriter(&writer);
    WriterHold hold(writer);
    ASSERT_TRUE(store->upsert({histbg_row("q1", "waits", 10)}));
    ASSERT_TRUE(store->upsert({histbg_row("q2", "waits too", 11)}));
    ASSERT_EQ(fileRows(), "0");
    c.act(*this);
    // Still inside the hold: only a commit on the store's own connection
    // can have put the rows there.
    EXPECT_EQ(cli("SELECT group_concat(id || '=' || (deleted_at > 0)) FROM (SELECT id, deleted_at FROM messages "
                  "ORDER BY id);"),
              c.rows);
    if (store) {
      EXPECT_EQ(store->upsertsCommitted(), 2U);
    }
  }
}

TEST_F(HistbgFixture, AFailedCommitKeepsItsRowsWaitingInOrderUntilOneSucceeds) {
  store->setBackgroundWriter(&writer);
  {
    WriterHold hold(writer);
    ASSERT_TRUE(store->upsert({histbg_row("r", "v1", 1), histbg_row("s", "v1", 2)}));
    ASSERT_TRUE(store->upsert({histbg_row("r", "v2", 1)}));
    // The disk fails before the writer's commit.
    HistoryStore::testFailWrites(true);
  }
  writer.drain();
  EXPECT_EQ(store->failedCommits(), 1U);
  EXPECT_EQ(store->upsertsCommitted(), 0U);
  EXPECT_EQ(fileRows(), "0");
  // While it fails, an upsert is refused and its rows stay with the caller.
  std::vector<SlotMessage> refused = {histbg_row("t", "v1", 3)};
  EXPECT_FALSE(store->upsert(std::move(refused)));
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0].message.id, "t");
  HistoryStore::testFailWrites(false);
  // The next upsert commits the waiting batches first, then its own, so an
  // older copy of a row never lands over a newer one.
  ASSERT_TRUE(store->upsert({histbg_row("r", "v3", 1)}));
  EXPECT_EQ(store->upsertsCommitted(), 3U);
  EXPECT_EQ(cli("SELECT group_concat(id || '=' || body) FROM (SELECT id, body FROM messages ORDER BY id);"),
            "r=v3,s=v1");
  // Committed: the upserts go to the writer's thread again.
  {
    WriterHold hold(writer);
    ASSERT_TRUE(store->upsert({histbg_row("u", "v1", 4)}));
    EXPECT_EQ(fileRows(), "2");
  }
  writer.drain();
  EXPECT_EQ(fileRows(), "3");
  EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
}

TEST_F(HistbgFixture, AFileNotInWriteAheadModeCommitsAtOnce) {
  HistoryStore memory(QStringLiteral(":memory:"));
  ASSERT_TRUE(memory.available());
  ASSERT_FALSE(memory.checkpointing());
  memory.setBackgroundWriter(&writer);
  WriterHold hold(writer);
  ASSERT_TRUE(memory.upsert({histbg_row("m", "at once", 1)}));
  EXPECT_EQ(memory.upsertsCommitted(), 1U);
}

}  // namespace
}  // namespace tandrel::desktop
