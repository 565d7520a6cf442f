/*
 * Checks two small JSON-lines stores: the receipts of acknowledged mail and the set of files
 * already seen. Lines that break the rules are skipped on load, and a save rewrites the file in a
 * fixed form, so several tests compare the file's exact text. The receipt tests also follow the
 * dirty flag: a record is held in memory at once, and the flag stays set until a save succeeds,
 * either directly or as a job of the background writer. Opening a second store on the same path
 * shows what really reached the disk.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <future>

#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/memory/files_seen_store.h"
#include "desktop/stores/memory/receipt_store.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;

QDateTime receipt_at(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

// The "history" folder is not made here, so a test that records without creating it also relies on
// the store making its own folder. dir_ must stay declared before file_, which is built from it.
class ReceiptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { keldrin::test::ensure_qt_app(); }
  // The failure switch is static and shared by every store, so it is cleared even when a test
  // stops early; otherwise later tests would fail to save.
  void TearDown() override { ReceiptStore::testFailSaves(false); }
  QString qpath() const { return QString::fromStdString(file_.string()); }
  TempDir dir_{"keldrin-receipts"};
  std::filesystem::path file_ = dir_ / "history" / "zvk_mail_receipts.jsonl";
};

TEST_F(ReceiptStoreTest, LinesReadByTheRules) {
  std::filesystem::create_directories(file_.parent_path());
  write_file(file_,
             "{\"id\":\"a\",\"acked_at\":100}\r\n"
             "{\"id\":\"\",\"acked_at\":5}\n{\"id\":\"zero\",\"acked_at\":0}\n{\"id\":\"missing\"}\n"
             "{\"id\":\"neg\",\"acked_at\":-20.7}\n  {\"id\":\"a\",\"acked_at\":300}  \n"
             "{\"id\":7,\"acked_at\":9}\n[]\nnonsense\n"
             "{\"id\":\"big\",\"acked_at\":18446744073709551615}\n");
  // Of these lines two survive. For "a" the later line wins with 300, and -20.7 loses its fraction
  // and becomes -20. A time of 0, a missing time, an id that is not text and a time beyond the
  // 64-bit signed range all drop the line.
  ReceiptStore store(qpath());
  const auto all = store.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::make_pair(std::string("a"), receipt_at(300)));
  EXPECT_EQ(all[1], std::make_pair(std::string("neg"), receipt_at(-20)));
  EXPECT_FALSE(store.contains("zero"));
  EXPECT_FALSE(store.contains("big"));
  // Removing an entry rewrites the file from memory, so the skipped lines disappear and "a" is
  // left once, with its keys in alphabetical order.
  ASSERT_TRUE(store.remove("neg"));
  EXPECT_EQ(read_file(file_), "{\"acked_at\":300,\"id\":\"a\"}\n");
}

TEST_F(ReceiptStoreTest, RecordKeepsTheFirstTimeAndPurgeKeepsTheCutOff) {
  ReceiptStore store(qpath());
  EXPECT_FALSE(store.record("", receipt_at(1)));
  EXPECT_FALSE(store.record("a", QDateTime()));
  // 3600000 ms is one hour: "a" is at 10 h, "b" at 9 h and "c" at 11 h, which gives the
  // newest-first order c, a, b checked below.
  ASSERT_TRUE(store.record("a", receipt_at(10 * 3600000)));
  ASSERT_TRUE(store.record("b", receipt_at(9 * 3600000)));
  ASSERT_TRUE(store.record("c", receipt_at(11 * 3600000)));
  const std::string before = read_file(file_);
  EXPECT_FALSE(store.record("a", receipt_at(99)));
  EXPECT_EQ(read_file(file_), before);
  std::vector<std::string> order;
  for (const auto& [id, t] : store.all()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  // The cut-off itself is kept: "b" at exactly 9 h survives a purge at 9 h and goes when the limit
  // is one millisecond later.
  EXPECT_EQ(store.purgeOlderThan(receipt_at(9 * 3600000)), 0u);
  EXPECT_EQ(store.purgeOlderThan(receipt_at(9 * 3600000 + 1)), 1u);
  ReceiptStore again(qpath());
  EXPECT_EQ(again.all(), store.all());
  EXPECT_FALSE(again.contains("b"));
  EXPECT_FALSE(again.remove("b"));
}

// A lost acknowledgement means a duplicate delivery after a restart.
TEST_F(ReceiptStoreTest, FailedSaveStaysDirtyUntilWritten) {
  ReceiptStore store(qpath());
  ReceiptStore::testFailSaves(true);
  // The result says that the receipt was accepted, not that it was saved; lastSaveOk and dirty
  // tell about the disk.
  ASSERT_TRUE(store.record("a", receipt_at(5)));
  EXPECT_FALSE(store.lastSaveOk());
  EXPECT_TRUE(store.dirty());
  EXPECT_FALSE(std::filesystem::exists(file_));
  ReceiptStore::testFailSaves(false);
  EXPECT_EQ(store.purgeOlderThan(receipt_at(0)), 0u);  // mail maintenance writes it
  EXPECT_TRUE(store.lastSaveOk());
  EXPECT_FALSE(store.dirty());
  EXPECT_TRUE(ReceiptStore(qpath()).contains("a"));
  const auto written = std::filesystem::last_write_time(file_);
  EXPECT_EQ(store.purgeOlderThan(receipt_at(0)), 0u);  // clean: nothing written
  EXPECT_EQ(std::filesystem::last_write_time(file_), written);

  // A plain file stands where a folder is needed, so this save fails in the file system itself and
  // not through the test switch.
  write_file(dir_ / "plain", "x");
  ReceiptStore blocked(QString::fromStdString((dir_ / "plain" / "r.jsonl").string()));
  ASSERT_TRUE(blocked.record("b", receipt_at(5)));
  EXPECT_FALSE(blocked.lastSaveOk());
  EXPECT_TRUE(blocked.contains("b"));
}

// While a radio runs the hub's writer takes the saves: a letter filed is
// not written on the window's thread (it held the turn for the rewrite and
// sync), and the outcome comes back through the event loop; a failed job
// leaves the store dirty, so that the next change or maintenance writes it.
TEST_F(ReceiptStoreTest, WithABackgroundWriterTheSaveIsItsJob) {
  QObject context;
  BackgroundWriter writer(&context);
  // The outcome of a job arrives as an event on this thread, so the checks need the event loop run
  // after the writer has finished.
  const auto deliver = [] {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  };
  // The writer's thread is kept on another job: nothing of the store can
  // reach the disk but by the window's thread meanwhile.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(writer.submit("hold",
                            [&started, released] {
                              started.set_value();
                              released.wait();
                              return true;
                            },
                            {}));
  // Waits until the job is running, not merely queued, so the writer's thread is surely occupied
  // when the store hands in its save.
  started.get_future().wait();
  ReceiptStore store(qpath());
  store.setBackgroundWriter(&writer);
  ASSERT_TRUE(store.record("a", receipt_at(5)));
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_TRUE(store.dirty());
  EXPECT_TRUE(store.contains("a"));
  // The hold has to end before the drain, which waits for the queued jobs.
  release.set_value();
  writer.drain();
  deliver();
  EXPECT_TRUE(store.lastSaveOk());
  EXPECT_FALSE(store.dirty());
  EXPECT_TRUE(ReceiptStore(qpath()).contains("a"));

  ReceiptStore::testFailSaves(true);
  ASSERT_TRUE(store.record("b", receipt_at(6)));
  writer.drain();
  deliver();
  EXPECT_FALSE(store.lastSaveOk());
  EXPECT_TRUE(store.dirty());
  // The file still holds the earlier save with "a" alone, while the store in memory has both
  // receipts.
  EXPECT_FALSE(ReceiptStore(qpath()).contains("b"));
  ReceiptStore::testFailSaves(false);
  EXPECT_EQ(store.purgeOlderThan(receipt_at(0)), 0u);  // dirty: written again
  store.setBackgroundWriter(nullptr);                  // waits for the writer's jobs
  deliver();
  EXPECT_TRUE(store.lastSaveOk());
  EXPECT_FALSE(store.dirty());
  EXPECT_TRUE(ReceiptStore(qpath()).contains("b"));
}

TEST(FilesSeenStore, LoadAndSaveByTheRules) {
  keldrin::test::ensure_qt_app();
  TempDir dir("keldrin-seen");
  const auto file = dir / "files_seen.jsonl";
  FilesSeenStore store(QString::fromStdString(file.string()));
  EXPECT_FALSE(store.load().seeded);

  // Neither seeded nor seededAtMs is set, yet the save writes a header line, and that line makes
  // the next load report seeded.
  FilesSeenState state;
  state.seen = {"b", "B", "a"};
  ASSERT_TRUE(store.save(state));
  // The set has no order of its own; the file is sorted by character code, so "B" comes before "a"
  // and "b".
  EXPECT_EQ(read_file(file), "{\"seeded_at\":0}\n{\"seen\":\"B\"}\n{\"seen\":\"a\"}\n{\"seen\":\"b\"}\n");
  const FilesSeenState back = store.load();
  EXPECT_TRUE(back.seeded);
  EXPECT_EQ(back.seededAtMs, 0);
  EXPECT_EQ(back.seen, state.seen);

  write_file(file,
             "{\"seeded_at\":100.9,\"seen\":\"ignored\"}\r\n{\"seeded_at\":\"200\",\"seen\":\"kept\"}\n"
             "{\"seen\":\"\"}\n{\"seen\":5}\n{\"seen\":\"x\"}\n{\"seen\":\"x\"}\n{\"seen\":\"X\"}\n"
             "{\"seeded_at\":300}\nbroken\n");
  // A numeric seeded_at makes a line a header, so its "seen" is ignored; "200" is text, so that
  // line counts as a seen file. The last header wins with 300, repeats collapse, and "x" and "X"
  // stay distinct.
  const FilesSeenState read = store.load();
  EXPECT_TRUE(read.seeded);
  EXPECT_EQ(read.seededAtMs, 300);
  EXPECT_EQ(read.seen, (QSet<QString>{"kept", "x", "X"}));

  // A store built without a path loads as unseeded and refuses to save.
  FilesSeenStore none;
  EXPECT_FALSE(none.load().seeded);
  EXPECT_FALSE(none.save(state));
}

}  // namespace
}  // namespace tandrel::desktop
