/*
 * Checks the file history store against real files in a temporary directory: how it reads JSON
 * lines, what it writes back, which changes it accepts or refuses, and how saves run directly or
 * through a BackgroundWriter. Tests push records into a store, then read the file raw or open a
 * second store on the same path, so that memory and disk are both checked. The save delay and the
 * count of started writes are static on the store and so shared between tests. After saves through
 * a writer, the file is read once the writer is drained or detached, and the save result once Qt
 * events have been processed.
 */
#include "desktop/stores/memory/file_history_store.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;

// The time given here becomes completed_at, which is the value tombstones are compared with. Two
// records with the same id that differ only in time share path and session, so upsertAttempt takes
// them as the same attempt.
FileHistoryRecord file_record(const std::string& id, qint64 ms, const QString& status = "completed") {
  FileHistoryRecord r;
  r.id = id;
  r.transport = "ax1200";
  r.station = "k1abc";
  r.filename = "log.txt";
  r.local_path = "/files/log.txt";
  r.completed_at = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  r.status = status;
  return r;
}

// Parses the file without the store's own reader, so that a mistake shared by reader and writer
// can't hide. A line that is not a JSON object still adds an empty object, so the size of the
// result is the number of lines.
std::vector<QJsonObject> file_lines(const std::filesystem::path& path) {
  std::vector<QJsonObject> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  }
  return out;
}

class FileHistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { keldrin::test::ensure_qt_app(); }
  // The delay is static, so without this reset the 30 ms set by one test would carry over into the
  // next ones.
  void TearDown() override { FileHistoryStore::setSaveDelayForTest(0ms); }
  // Runs several rounds because handling one event can post another. It does not wait for the
  // writer, so drain the writer first; otherwise its result may not be queued yet.
  void deliver() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  QString qpath() const { return QString::fromStdString(file_.string()); }
  TempDir dir_{"keldrin-files"};
  // Uses dir_ in its initializer and must stay declared after it. The history directory does not
  // exist at first: tests that begin with an upsert also check that the store creates it.
  std::filesystem::path file_ = dir_ / "history" / "zvk_file_history.jsonl";
};

TEST_F(FileHistoryStoreTest, FileLinesLoadByTheReadingRules) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> ids;  // records, in list order
    std::vector<std::string> hidden;  // tombstoned ids
    std::function<void(const FileHistoryStore&)> check;
  };
  // Unreadable lines are skipped one by one without ending the read: in the first case text, an
  // array and a record with an empty id are dropped, while a and b around the blank lines still
  // load.
  const std::vector<Case> cases = {
      {"CR LF, LF, blank and junk lines",
       "{\"id\":\"a\",\"completed_at\":2}\r\n\r\n  {\"id\":\"b\",\"completed_at\":1}  \nnot json\n[1]\n{\"id\":\"\"}\n",
       {"a", "b"}, {}, nullptr},
      {"second line of an id wins",
       "{\"id\":\"a\",\"status\":\"first\"}\n{\"id\":\"a\",\"status\":\"second\"}\n", {"a"}, {},
       [](const FileHistoryStore& s) { EXPECT_EQ(s.find("a")->status, "second"); }},
      {"wrong types, fractions, clamps and the largest u64",
       "{\"id\":\"w\",\"incoming\":\"yes\",\"retries\":300,\"rate_bps\":\"fast\",\"purpose\":\"Mail\","
       "\"file_size\":18446744073709551615,\"total_blocks\":4294967297.9,\"completed_at\":1500.9}\n"
       "{\"id\":\"v\",\"completed_at\":1,\"retries\":-4,\"purpose\":\"form\",\"file_size\":12.7,\"rate_bps\":1200.5}\n"
       "{\"id\":\"u\",\"retries\":\"3\",\"station\":7,\"file_size\":-5}\n",
       {"w", "v", "u"}, {},
       [](const FileHistoryStore& s) {
         const auto w = *s.find("w");
         EXPECT_FALSE(w.incoming);
         // Out-of-range retries clamp to the eight-bit range: 300 gives 255 here and -4 gives 0
         // below. A value of the wrong type, such as the text "3", leaves the field unset instead.
         EXPECT_EQ(w.retries, std::optional<std::uint8_t>(255));
         EXPECT_FALSE(w.rate_bps.has_value());
         // "Mail" is the label shown for MailBody, not a name the reader accepts, so the purpose
         // stays unset.
         EXPECT_EQ(w.purpose, FilePurpose::NoPurpose);
         // As a double this number rounds up to 2^64, one past the largest 64-bit value, so a
         // plain cast back would not be defined. The exact maximum has to come out.
         EXPECT_EQ(w.file_size, 18446744073709551615ull);
         // Block counts wrap where retries clamp: 4294967297.9 loses its fraction, and 4294967297
         // is 2^32 + 1, which leaves 1 in 32 bits.
         EXPECT_EQ(w.total_blocks, 1u);
         EXPECT_EQ(w.completed_at.toMSecsSinceEpoch(), 1500);
         const auto v = *s.find("v");
         EXPECT_EQ(v.retries, std::optional<std::uint8_t>(0));
         EXPECT_EQ(v.purpose, FilePurpose::Form);
         EXPECT_EQ(v.file_size, 12u);
         EXPECT_EQ(v.rate_bps, 1200.5);
         const auto u = *s.find("u");
         EXPECT_FALSE(u.retries.has_value());
         EXPECT_TRUE(u.station.isEmpty());
         EXPECT_EQ(u.file_size, 0u);
         // A record without completed_at is kept and gets time 0, so a tombstone at any time from
         // 0 on would hide it.
         EXPECT_EQ(u.completed_at.toMSecsSinceEpoch(), 0);
       }},
      {"tombstones hide records at or before their time, in any line order",
       "{\"deleted\":\"a\",\"at\":100}\n{\"id\":\"a\",\"completed_at\":100}\n{\"id\":\"b\",\"completed_at\":101}\n"
       "{\"deleted\":\"b\",\"at\":100}\n{\"deleted\":\"b\",\"at\":50}\n{\"id\":\"c\",\"completed_at\":99999}\n"
       "{\"deleted\":\"c\"}\n{\"deleted\":\"\"}\n{\"deleted\":5,\"at\":1}\n",
       {"b"}, {"a", "c"}, nullptr},
  };
  // Each case overwrites the same file, and the check after the loop opens what the last one left
  // there. The tombstone case therefore has to stay last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(file_.parent_path());
    write_file(file_, c.file);
    FileHistoryStore store(qpath());
    std::vector<std::string> ids;
    for (const auto& r : store.list()) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    // A tombstoned id is still known to contains but find gives nothing. In the last case a,
    // completed at 100, is hidden by its tombstone at 100, while b at 101 passes; b's second
    // tombstone at 50 does not change that.
    for (const std::string& id : c.hidden) {
      EXPECT_TRUE(store.contains(id)) << id;
      EXPECT_FALSE(store.find(id).has_value()) << id;
    }
    if (c.check) c.check(store);
  }
  // A tombstone without a time refuses every later attempt too.
  FileHistoryStore store(qpath());
  // The time given lies in the year 2255, so no ordinary completion time would get past this
  // tombstone either.
  EXPECT_FALSE(store.upsert(file_record("c", 9'000'000'000'000)));
}

TEST_F(FileHistoryStoreTest, WrittenKeysFollowTheirConditions) {
  FileHistoryStore store(qpath());
  FileHistoryRecord bare = file_record("bare", 5);
  // An advertised name equal to the filename carries nothing new and is not written, so it reads
  // back empty further down.
  bare.advertised_filename = bare.filename;
  bare.completed_blocks = 3;  // no total: not written
  bare.session_id = 9;        // no object: not written
  FileHistoryRecord full = file_record("full", 6);
  full.advertised_filename = "offered.txt";
  full.source_path = "/src/log.txt";
  full.file_size_known = true;
  full.completed_blocks = 2;
  full.total_blocks = 4;
  full.session_id = 7;
  full.object_id = 8;
  full.rate_bps = 300.5;
  full.retries = 2;
  full.mode = "AX1200";
  full.purpose = FilePurpose::LibraryListing;
  full.adoption_pending = true;
  full.published = true;
  ASSERT_TRUE(store.upsert(bare));
  ASSERT_TRUE(store.upsert(full));
  ASSERT_TRUE(store.lastSaveOk());
  const auto lines = file_lines(file_);
  ASSERT_EQ(lines.size(), 2u);
  // QJsonObject returns its keys sorted, so this checks which keys exist, not their order in the
  // file. These nine are written even when they hold false or zero.
  EXPECT_EQ(lines[0].keys(), (QStringList{"completed_at", "file_size", "filename", "id", "incoming", "local_path",
                                          "station", "status", "transport"}));
  // The nine keys of the bare record plus the thirteen optional ones set above.
  EXPECT_EQ(lines[1].size(), 22);
  EXPECT_EQ(lines[1].value("purpose").toString(), "library_listing");
  FileHistoryStore again(qpath());
  EXPECT_TRUE(again.find("bare")->advertised_filename.isEmpty());
  EXPECT_EQ(again.find("bare")->completed_blocks, 0u);
  const auto back = *again.find("full");
  EXPECT_EQ(back.session_id, 7u);
  EXPECT_EQ(back.rate_bps, 300.5);
  EXPECT_EQ(back.retries, std::optional<std::uint8_t>(2));
  EXPECT_TRUE(back.published);
}

TEST_F(FileHistoryStoreTest, MergeRuleIgnoresProgressOnlyChanges) {
  FileHistoryStore store(qpath());
  ASSERT_TRUE(store.upsert(file_record("a", 10, "sending")));
  // Compared again after the refused upsert, to show that a refused change does not cause a save.
  const auto saves = store.saveCount();
  FileHistoryRecord progress = file_record("a", 10, "sending");
  progress.completed_blocks = 5;
  progress.total_blocks = 9;
  progress.rate_bps = 100;
  progress.station = "other";
  // The record is refused as a whole, not merged field by field: the new station is dropped along
  // with the progress counters. Once the status differs too, the same record is taken with its
  // station.
  EXPECT_FALSE(store.upsert(progress));
  EXPECT_EQ(store.find("a")->station, "k1abc");
  EXPECT_EQ(store.saveCount(), saves);
  progress.status = "completed";
  EXPECT_TRUE(store.upsert(progress));
  EXPECT_EQ(store.find("a")->station, "other");
  EXPECT_FALSE(store.upsert(file_record("", 1)));
}

TEST_F(FileHistoryStoreTest, RemoveLeavesATombstoneThatOnlyLaterAttemptsPass) {
  FileHistoryStore store(qpath());
  // Removing an unknown id leaves no tombstone and does not even create the file.
  EXPECT_FALSE(store.remove("none"));
  EXPECT_FALSE(std::filesystem::exists(file_));
  ASSERT_TRUE(store.upsert(file_record("a", 1000)));
  ASSERT_TRUE(store.remove("a"));
  EXPECT_TRUE(store.lastSaveOk());
  EXPECT_FALSE(store.find("a").has_value());
  EXPECT_TRUE(store.contains("a"));
  const auto lines = file_lines(file_);
  ASSERT_EQ(lines.size(), 1u);
  // The tombstone takes its time from the completed_at of the removed record, 1000, and not from
  // the clock. That is why an attempt at 1000 is refused below and one at 1001 passes.
  EXPECT_EQ(lines[0], (QJsonObject{{"deleted", "a"}, {"at", 1000}}));
  EXPECT_FALSE(store.upsert(file_record("a", 1000)));
  EXPECT_TRUE(store.upsert(file_record("a", 1001)));
  // The tombstone stays after a later attempt is accepted, so both lines must load together
  // without the record being hidden.
  EXPECT_EQ(file_lines(file_).size(), 2u);  // the record and its tombstone
  FileHistoryStore again(qpath());
  EXPECT_TRUE(again.find("a").has_value());
}

TEST_F(FileHistoryStoreTest, AttemptsOfOtherTransfersGetTheirOwnIds) {
  FileHistoryStore store(qpath());
  ASSERT_EQ(store.upsertAttempt(file_record("A", 1)), "A");
  FileHistoryRecord other = file_record("A", 2);
  other.local_path = "/files/other.txt";
  // The id returned is the one the record was stored under, and the first suffix is 2. A different
  // path or a different session makes another transfer, so the session change below gets the next
  // free id, A#3.
  EXPECT_EQ(store.upsertAttempt(other), "A#2");
  FileHistoryRecord again = file_record("A", 3);
  again.status = "completed";
  EXPECT_EQ(store.upsertAttempt(again), "A");  // same path and session: the same attempt
  FileHistoryRecord session = file_record("A", 4);
  session.session_id = 12;
  EXPECT_EQ(store.upsertAttempt(session), "A#3");

  ASSERT_TRUE(store.upsert(file_record("B", 1, "receiving")));
  // The stored B is still receiving, unlike the completed A above. An attempt with another path
  // then takes over its id instead of getting B#2.
  FileHistoryRecord replaces = file_record("B", 2, "receiving");
  replaces.local_path = "/elsewhere";
  EXPECT_EQ(store.upsertAttempt(replaces), "B");
  EXPECT_EQ(store.find("B")->local_path, "/elsewhere");

  ASSERT_TRUE(store.upsert(file_record("C", 50)));
  ASSERT_TRUE(store.remove("C"));
  // An empty result means that nothing was stored. A tombstoned attempt is refused outright and
  // does not slip in under a suffixed id.
  EXPECT_EQ(store.upsertAttempt(file_record("C", 50)), "");
  EXPECT_EQ(store.upsertAttempt(file_record("", 50)), "");
}

TEST_F(FileHistoryStoreTest, AttemptIdsStopAtAThousand) {
  FileHistoryStore store(qpath());
  for (int i = 0; i < 1000; ++i) {
    FileHistoryRecord r = file_record("X", 1);
    r.local_path = QString("/f/%1").arg(i);
    store.upsertDeferred(r);
    // Takes every id that can be handed out: i = 0 gives X, i = 1 gives X#2 and i = 999 gives
    // X#1000. Deferred upserts spare a file write for each of them.
    r.id = i == 0 ? "X" : "X#" + std::to_string(i + 1);
    store.upsertDeferred(r);
  }
  FileHistoryRecord r = file_record("X", 2);
  r.local_path = "/f/new";
  // The new path matches no stored attempt and no id is free, so the last one is reused and the
  // record it held is replaced.
  EXPECT_EQ(store.upsertAttempt(r), "X#1000");
  EXPECT_EQ(store.find("X#1000")->local_path, "/f/new");
  EXPECT_FALSE(store.find("X#1001").has_value());
}

TEST_F(FileHistoryStoreTest, DeferredBatchesSaveOnce) {
  FileHistoryStore store(qpath());
  // With nothing pending this succeeds without counting as a save; the same holds for the repeated
  // call at the end.
  EXPECT_TRUE(store.saveDeferred());
  EXPECT_EQ(store.saveCount(), 0);
  EXPECT_TRUE(store.upsertDeferred(file_record("legacy-1", 1)));
  EXPECT_TRUE(store.upsertDeferred(file_record("legacy-2", 2)));
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_TRUE(store.saveDeferred());
  EXPECT_EQ(store.saveCount(), 1);
  EXPECT_EQ(file_lines(file_).size(), 2u);
  EXPECT_TRUE(store.saveDeferred());
  EXPECT_EQ(store.saveCount(), 1);
}

TEST_F(FileHistoryStoreTest, FailedWriteKeepsTheOldFileAndIsReported) {
  write_file(dir_ / "plain", "x");
  // A regular file stands where the store needs a directory, so every write under this path fails.
  FileHistoryStore store(QString::fromStdString((dir_ / "plain" / "zvk_file_history.jsonl").string()));
  // The return value says whether the records in memory changed; only lastSaveOk tells whether
  // they reached the disk. Remove behaves the same way.
  ASSERT_TRUE(store.upsert(file_record("a", 1)));
  EXPECT_FALSE(store.lastSaveOk());
  EXPECT_TRUE(store.remove("a"));
  EXPECT_FALSE(store.lastSaveOk());
  EXPECT_EQ(file_purpose_label(FilePurpose::MailBody), "Mail");
  EXPECT_EQ(file_purpose_label(FilePurpose::Form), "Form");
  EXPECT_EQ(file_purpose_label(FilePurpose::LibraryListing), "Library");
  EXPECT_TRUE(file_purpose_label(FilePurpose::NoPurpose).isNull());
}

TEST_F(FileHistoryStoreTest, SavesThroughTheWriterCoalesceAndReportBack) {
  QObject context;
  // Declared before the store so that it is destroyed after it, since the store holds a pointer to
  // it.
  BackgroundWriter writer(&context);
  FileHistoryStore store(qpath());
  store.setBackgroundWriter(&writer);
  // Makes each write slow enough for the upserts below to overtake it, so that snapshots pile up
  // and can be merged.
  FileHistoryStore::setSaveDelayForTest(30ms);
  // The counter runs on across tests, so only the difference means anything.
  const int writes_before = FileHistoryStore::writesStartedForTest();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.upsert(file_record("r" + std::to_string(i), i + 1)));
  // saveCount counts the saves asked for, one per upsert, however few writes they end up as.
  EXPECT_EQ(store.saveCount(), 20);
  writer.drain();
  const int writes = FileHistoryStore::writesStartedForTest() - writes_before;
  EXPECT_GE(writes, 1);
  EXPECT_LT(writes, 20);  // waiting snapshots were replaced by newer ones
  EXPECT_EQ(file_lines(file_).size(), 20u);
  // The outcome of a write comes back through the event loop, so draining alone is not enough for
  // lastSaveOk.
  deliver();
  EXPECT_TRUE(store.lastSaveOk());
  // Leaving the writer drains it first.
  ASSERT_TRUE(store.upsert(file_record("last", 100)));
  store.setBackgroundWriter(nullptr);
  EXPECT_EQ(file_lines(file_).size(), 21u);
}

TEST_F(FileHistoryStoreTest, WriterSavesHoldEveryKindOfChangeAsADirectSaveWritesIt) {
  // Each change is applied to a store saving through the writer and to one
  // saving on this thread: the files are the same bytes, and read back the same.
  struct Change {
    const char* name;
    std::function<void(FileHistoryStore&)> apply;
  };
  // The changes build on each other in this order, and each is compared before the next is
  // applied.
  const std::vector<Change> changes = {
      {"upsert", [](FileHistoryStore& s) { s.upsert(file_record("new", 50)); }},
      {"edit", [](FileHistoryStore& s) { s.upsert(file_record("r3", 3, "failed")); }},
      {"purpose", [](FileHistoryStore& s) { s.updatePurpose("r4", FilePurpose::Form); }},
      {"adoption", [](FileHistoryStore& s) { s.setAdoptionPending("r5", true); }},
      {"prune", [](FileHistoryStore& s) {
         // The upsert after the prune makes sure a save follows it, so the files compared reflect
         // the pruned list.
         s.prune("r6");
         s.upsert(file_record("after-prune", 60));
       }},
      {"remove", [](FileHistoryStore& s) { s.remove("r7"); }},
  };
  const std::filesystem::path direct = dir_ / "direct" / "zvk_file_history.jsonl";
  {
    // Both seeding stores are gone at the end of this block, so the two stores under test start
    // from finished files with the same ten records, r0 to r9 at times 1 to 10.
    FileHistoryStore seed(qpath());
    FileHistoryStore seedDirect(QString::fromStdString(direct.string()));
    for (int i = 0; i < 10; ++i) {
      seed.upsert(file_record("r" + std::to_string(i), i + 1));
      seedDirect.upsert(file_record("r" + std::to_string(i), i + 1));
    }
  }
  QObject context;
  BackgroundWriter writer(&context);
  FileHistoryStore routed(qpath());
  routed.setBackgroundWriter(&writer);
  FileHistoryStore onThisThread(QString::fromStdString(direct.string()));
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply(routed);
    c.apply(onThisThread);
    writer.drain();
    deliver();
    EXPECT_TRUE(routed.lastSaveOk());
    // Comparing bytes also covers the order of lines and keys. It stops the test at the first
    // difference, because later changes would only repeat it.
    ASSERT_EQ(read_file(file_), read_file(direct));
    // Kept by value, since the store it comes from is a temporary that is gone after this
    // statement.
    const std::vector<FileHistoryRecord> reread = FileHistoryStore(qpath()).list();
    const std::vector<FileHistoryRecord> held = routed.list();
    ASSERT_EQ(reread.size(), held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(reread[i].id, held[i].id);
      EXPECT_EQ(reread[i].status, held[i].status);
      EXPECT_EQ(reread[i].purpose, held[i].purpose);
      EXPECT_EQ(reread[i].adoption_pending, held[i].adoption_pending);
    }
  }
  EXPECT_FALSE(FileHistoryStore(qpath()).find("r6"));
  EXPECT_FALSE(FileHistoryStore(qpath()).find("r7"));
  EXPECT_TRUE(FileHistoryStore(qpath()).contains("r7"));  // its tombstone
  routed.setBackgroundWriter(nullptr);
}

TEST_F(FileHistoryStoreTest, FullWriterQueueStillSavesBeforeUpsertReturns) {
  QObject context;
  BackgroundWriter writer(&context);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(writer.submit("blocker", [&] {
    started.set_value();
    released.wait();
    return true;
  }, {}));
  // Waits until the blocker is running and no longer queued, so that the 64 jobs below are all
  // left waiting behind it.
  started.get_future().wait();
  // Each job has its own name, so none can replace another and the queue really fills up.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(writer.submit("other-" + std::to_string(i), {}, {}));
  FileHistoryStore store(qpath());
  store.setBackgroundWriter(&writer);
  // The upsert below blocks this thread until the queue is drained, so another thread has to let
  // the blocker go.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  ASSERT_TRUE(store.upsert(file_record("must-land", 1)));  // drains, then writes here
  // Read without a drain or event processing: the record must already be on disk when upsert
  // returns.
  EXPECT_EQ(file_lines(file_).size(), 1u);
  EXPECT_TRUE(store.lastSaveOk());
  opener.join();
  store.setBackgroundWriter(nullptr);
}

TEST_F(FileHistoryStoreTest, PurposeAndAdoptionFlags) {
  FileHistoryStore store(qpath());
  ASSERT_TRUE(store.upsert(file_record("a", 1)));
  // These setters return whether something changed: setting the value already held gives false,
  // and so does an unknown id.
  EXPECT_FALSE(store.updatePurpose("a", FilePurpose::NoPurpose));
  EXPECT_TRUE(store.updatePurpose("a", FilePurpose::MailBody));
  EXPECT_FALSE(store.updatePurpose("none", FilePurpose::MailBody));
  EXPECT_TRUE(store.setAdoptionPending("a", true));
  EXPECT_FALSE(store.setAdoptionPending("a", true));
  // Opened without any explicit save in between, so both setters must have written the file
  // themselves.
  FileHistoryStore again(qpath());
  EXPECT_EQ(again.find("a")->purpose, FilePurpose::MailBody);
  EXPECT_TRUE(again.find("a")->adoption_pending);
}

}  // namespace
}  // namespace tandrel::desktop
