// The mailbox store's files: entry files, the index, the receipts and their
// compaction, reloading, and the failures of single durable steps.

#include "core/ax25/mailbox_store.h"

#include "tests/core/ax25/durable_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

namespace tandrel::transport::ax25 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;

// Later than the 1700000000 used for entries, so a receipt stamped with the entry's time instead
// of the store's clock shows up at once.
constexpr std::int64_t kNow = 1800000000;  // seconds since 1970
constexpr std::int64_t kDay = 86400;

// Roomy enough that the short notes here meet no limit; tests about receipt limits lower limits_
// before they open a store.
Ax25MailboxLimits hub_limits() {
  return Ax25MailboxLimits{4096, 256, 16, 2592000, 4096};
}

// A restart is played by calling open_store again on the same root_. Tests that need damaged or
// odd files write them under root_ first, since the store reads them when it is opened.
class MailboxFileTest : public ::testing::Test {
 protected:
  TempDir dir_{testing::fast_temp_prefix()};
  fs::path root_ = dir_ / "ax1200";
  std::int64_t now_ = kNow;
  Ax25MailboxLimits limits_ = hub_limits();

  // The clock reads now_ through this at each call, so raising now_ also moves the time of a store
  // that is already open. Limits are handed over at opening, so a changed limits_ needs a new
  // store. The store must not outlive the fixture.
  std::unique_ptr<FileSystemAx25MailboxStore> open_store() {
    return std::make_unique<FileSystemAx25MailboxStore>(root_, limits_, [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_));
    });
  }
  // The fraction of .987654321 s tells cutting from rounding: the index must show 1700000000, not
  // 1700000001. Text comes before owner here, the reverse of the record's own order, so that most
  // calls can leave the owner out.
  static Ax25MailboxEntry entry(std::string name, std::string text, std::string owner = "k1abc") {
    return Ax25MailboxEntry{std::move(name), std::move(owner), std::move(text),
                            Ax25MailboxTime(1700000000987654321ns)};
  }
  std::string receipts() const { return read_file(root_ / "receipts.tsv"); }
};

TEST_F(MailboxFileTest, FilesOnDisk) {
  auto store = open_store();
  ASSERT_EQ(store->store(entry("note", "first"), {"K1ABC", 1, 2}), Ax25MailboxStatus::ok);
  ASSERT_EQ(store->store(entry("alpha", "A", "w1aw"), {"W1AW", 3, 4}), Ax25MailboxStatus::ok);
  EXPECT_EQ(read_file(root_ / "entries" / "1.txt"), "first");
  EXPECT_EQ(read_file(root_ / "entries" / "2.txt"), "A");
  // The index is sorted by name, so alpha comes first although it was stored second. Its number,
  // 2, is what ties it to entries/2.txt.
  EXPECT_EQ(read_file(root_ / "index.tsv"), "alpha\t2\tw1aw\t1700000000\nnote\t1\tk1abc\t1700000000\n");
  // Receipts stay in the order the requests were applied and carry the store's clock, not the time
  // of the entry.
  EXPECT_EQ(receipts(), "K1ABC\t1\t2\t1800000000\nW1AW\t3\t4\t1800000000\n");

  // A replacement takes the next free number, 3, and leaves 1.txt untouched until the index names
  // the new file. Writing over 1.txt would lose the old text if a later step failed.
  ASSERT_EQ(store->store(entry("note", "second"), {"K1ABC", 1, 5}), Ax25MailboxStatus::ok);
  EXPECT_FALSE(fs::exists(root_ / "entries" / "1.txt")) << "the replaced file is removed";
  EXPECT_EQ(read_file(root_ / "entries" / "3.txt"), "second");
  EXPECT_EQ(read_file(root_ / "index.tsv"), "alpha\t2\tw1aw\t1700000000\nnote\t3\tk1abc\t1700000000\n");
  // Files are written under a .new name and then renamed, so none may be left once the writes have
  // succeeded.
  for (const auto& e : fs::directory_iterator(root_ / "entries")) {
    EXPECT_NE(e.path().extension(), ".new") << e.path();
  }
}

TEST_F(MailboxFileTest, RestartKeepsEntriesInWholeSecondsAndContinuesNumbering) {
  {
    auto store = open_store();
    ASSERT_EQ(store->store(entry("a", "1"), {"K1ABC", 1, 1}), Ax25MailboxStatus::ok);
    ASSERT_EQ(store->store(entry("b", "2"), {"K1ABC", 1, 2}), Ax25MailboxStatus::ok);
    ASSERT_EQ(store->store(entry("c", "3"), {"K1ABC", 1, 3}), Ax25MailboxStatus::ok);
    // Removes the note with the highest number, so the index left for the restart ends at 2.
    ASSERT_EQ(store->remove("c"), Ax25MailboxStatus::ok);
  }
  auto store = open_store();
  EXPECT_EQ(store->size(), 2u);
  Ax25MailboxEntry loaded;
  ASSERT_EQ(store->load("b", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.text, "2");
  // Only whole seconds reach the index, so the fraction given to entry is gone after a reload.
  EXPECT_EQ(loaded.stored_at, Ax25MailboxTime(1700000000s));
  // The same request as the first write of a, so it answers ok without being applied.
  EXPECT_EQ(store->store(entry("a", "again"), {"K1ABC", 1, 1}), Ax25MailboxStatus::ok);
  ASSERT_EQ(store->load("a", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.text, "1") << "receipts survive the restart";
  // The highest number in the index is 2, so this note gets 3, the number c had before it was
  // removed.
  ASSERT_EQ(store->store(entry("d", "4"), {"K1ABC", 1, 4}), Ax25MailboxStatus::ok);
  EXPECT_TRUE(fs::exists(root_ / "entries" / "3.txt")) << "numbers continue after the highest indexed one";
}

TEST_F(MailboxFileTest, IndexLinesAreReadLeniently) {
  fs::create_directories(root_ / "entries");
  write_file(root_ / "entries" / "5.txt", "five");
  write_file(root_ / "entries" / "9.txt", "nine");
  // A line needs four filled fields; further ones are ignored, and a negative time is accepted.
  // When a name comes twice the later line wins, so dup ends with file 9 and owner w1aw. Good, dup
  // and nofile remain, which makes three.
  write_file(root_ / "index.tsv",
             "three\t5\tk1abc\n"          // three fields: skipped
             "empty\t5\tk1abc\t\n"        // empty fourth field: skipped
             "\n"
             "good\t5\tk1abc\t-12\textra\n"
             "dup\t5\tk1abc\t100\n"
             "dup\t9\tw1aw\t200\n"
             "nofile\t41\tk1abc\t300\n");
  auto store = open_store();
  EXPECT_EQ(store->size(), 3u);
  Ax25MailboxEntry loaded;
  ASSERT_EQ(store->load("good", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.stored_at, Ax25MailboxTime(-12s));
  EXPECT_EQ(loaded.text, "five");
  ASSERT_EQ(store->load("dup", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.owner, "w1aw");
  EXPECT_EQ(loaded.text, "nine");
  EXPECT_EQ(store->load("three", loaded), Ax25MailboxStatus::not_found);

  // An indexed entry whose file is gone.
  EXPECT_EQ(store->load("nofile", loaded), Ax25MailboxStatus::storage_failure);
  // The list leaves out a note whose file cannot be read, while size, checked above, still counts
  // it: 2 against 3.
  EXPECT_EQ(store->list_all().size(), 2u);
  // Numbering follows the index, not the folder: 41 is the highest number listed although 41.txt
  // does not exist, so the new note gets 42.
  ASSERT_EQ(store->store(entry("new", "x"), {"K1ABC", 1, 1}), Ax25MailboxStatus::ok);
  EXPECT_TRUE(fs::exists(root_ / "entries" / "42.txt"));
  EXPECT_EQ(store->remove("nofile"), Ax25MailboxStatus::ok);
}

// A file number at the top of the range in a damaged index: new notes take
// numbers no note has, so replacing that note keeps the new text on disk
// and another note is written beside it.
TEST_F(MailboxFileTest, AFileNumberAtTheTopOfTheRangeIsNotGivenAgain) {
  fs::create_directories(root_ / "entries");
  write_file(root_ / "entries" / "18446744073709551615.txt", "old text");
  // The number has one digit more than a 64-bit value can hold and is read as the largest one,
  // 18446744073709551615, which is why the file above carries that name.
  write_file(root_ / "index.tsv", "top\t184467440737095516150\tk1abc\t100\n");
  auto store = open_store();
  ASSERT_EQ(store->size(), 1u);
  // Adding one to the largest number would wrap to 0, and using it again would give the new text
  // the same file as the old. Since the replaced file is removed after a store, the new text would
  // go with it.
  ASSERT_EQ(store->store(entry("top", "new text"), {"K1ABC", 1, 1}), Ax25MailboxStatus::ok);
  ASSERT_EQ(store->store(entry("beside", "another"), {"K1ABC", 1, 2}), Ax25MailboxStatus::ok);
  // The first pass asks the store that made the writes, the second one that has read everything
  // back from disk.
  for (int pass = 0; pass < 2; ++pass) {
    Ax25MailboxEntry loaded;
    ASSERT_EQ(store->load("top", loaded), Ax25MailboxStatus::ok) << "pass " << pass;
    EXPECT_EQ(loaded.text, "new text");
    ASSERT_EQ(store->load("beside", loaded), Ax25MailboxStatus::ok) << "pass " << pass;
    EXPECT_EQ(loaded.text, "another");
    store = open_store();
  }
  EXPECT_FALSE(fs::exists(root_ / "entries" / "18446744073709551615.txt"));
}

// A time in a damaged index beyond the clock's range reads as the range's end.
TEST_F(MailboxFileTest, IndexTimesPastTheClockRangeAreClamped) {
  fs::create_directories(root_ / "entries");
  write_file(root_ / "entries" / "5.txt", "five");
  write_file(root_ / "entries" / "6.txt", "six");
  // These are the ends of the 64-bit range in seconds. Turned into nanoseconds they would
  // overflow, so the store has to limit them before it converts.
  write_file(root_ / "index.tsv",
             "late\t5\tk1abc\t9223372036854775807\n"
             "early\t6\tk1abc\t-9223372036854775808\n");
  auto store = open_store();
  Ax25MailboxEntry loaded;
  ASSERT_EQ(store->load("late", loaded), Ax25MailboxStatus::ok);
  // The expected value is the last whole second the clock can hold. With 64-bit nanoseconds the
  // maximum is 9223372036.854775807 s, which gives 9223372036.
  EXPECT_EQ(loaded.stored_at, std::chrono::time_point_cast<std::chrono::seconds>(Ax25MailboxTime::max()));
  ASSERT_EQ(store->load("early", loaded), Ax25MailboxStatus::ok);
  // Rounded up, because the whole second below the minimum lies outside the range.
  EXPECT_EQ(loaded.stored_at, std::chrono::ceil<std::chrono::seconds>(Ax25MailboxTime::min()));
  EXPECT_EQ(loaded.text, "six");
}

TEST_F(MailboxFileTest, ReceiptTimesAtReload) {
  struct Case {
    std::string line;
    bool rewritten;
  };
  // A time that is missing, zero or negative is replaced by the current one and written back. Left
  // as it was, such a receipt would look new at each restart and never age. A future time also
  // counts as now, but its line stays unchanged.
  const Case cases[] = {
      {"K1ABC\t1\t2\t1799999000\n", false},
      {"K1ABC\t1\t2\t1900000000\n", false},  // in the future: read as now
      {"K1ABC\t1\t2\n", true},               // no time
      {"K1ABC\t1\t2\t\n", true},             // empty time
      {"K1ABC\t1\t2\t0\n", true},
      {"K1ABC\t1\t2\t-5\n", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "entries");
    write_file(root_ / "receipts.tsv", c.line);
    auto store = open_store();
    EXPECT_EQ(receipts() != c.line, c.rewritten) << c.line;
    if (c.rewritten) {
      EXPECT_EQ(receipts(), "K1ABC\t1\t2\t1800000000\n");
    }
    // The answer is ok either way; the size of 0 is what shows that the request was taken as a
    // repeat and not applied.
    EXPECT_EQ(store->store(entry("note", "x"), {"K1ABC", 1, 2}), Ax25MailboxStatus::ok);
    EXPECT_EQ(store->size(), 0u) << "the receipt is still recognised: " << c.line;
  }
}

TEST_F(MailboxFileTest, ReceiptLinesWithOddFields) {
  fs::create_directories(root_ / "entries");
  write_file(root_ / "receipts.tsv",
             "short\t1\n"                              // skipped: needs two TAB-ended fields
             "BIG\t99999999999\t5\t1799999999\n"       // session id clamps to 4294967295
             "\t0\tx\t1799999999\n");                  // empty station, no digits: 0 and 0
  auto store = open_store();
  EXPECT_EQ(store->store(entry("a", "x"), {"BIG", 4294967295u, 5}), Ax25MailboxStatus::ok);
  EXPECT_EQ(store->store(entry("b", "x"), {"", 0, 0}), Ax25MailboxStatus::ok);
  EXPECT_EQ(store->store(entry("c", "x"), {"short", 1, 0}), Ax25MailboxStatus::ok);
  // Only c was stored. The requests for a and b matched receipts, b through the line whose object
  // field has no digits and reads as 0, while the skipped line left nothing that could match c.
  EXPECT_EQ(store->size(), 1u);
}

TEST_F(MailboxFileTest, CompactionByAgeAndCountWithItsMargin) {
  // Eight makes the margin of one eighth come out whole: one day for the age and one receipt for
  // the count.
  limits_.receipt_retention_seconds = 8 * kDay;
  limits_.max_receipts = 8;
  auto store = open_store();
  for (std::uint32_t i = 0; i < 9; ++i) ASSERT_EQ(store->store(entry("n", "x"), {"S", 0, i}), Ax25MailboxStatus::ok);
  const std::string nine = receipts();
  EXPECT_EQ(std::count(nine.begin(), nine.end(), '\n'), 9) << "8 + 8/8 receipts are allowed";
  // The tenth receipt passes the nine allowed and cuts the file to 8, not 9, so requests 0 and 1
  // go and 2 to 9 stay. The gap leaves room for another receipt before the next rewrite.
  ASSERT_EQ(store->store(entry("n", "x"), {"S", 0, 9}), Ax25MailboxStatus::ok);
  const std::string kept = receipts();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 8);
  EXPECT_EQ(kept.find("S\t0\t1\t"), std::string::npos);
  EXPECT_NE(kept.find("S\t0\t2\t"), std::string::npos);
  ASSERT_EQ(store->store(entry("n", "old request"), {"S", 0, 0}), Ax25MailboxStatus::ok);
  Ax25MailboxEntry loaded;
  ASSERT_EQ(store->load("n", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.text, "old request") << "a dropped receipt no longer protects its request";

  // Age: the oldest must be older than the retention plus one eighth of it.
  fs::remove_all(root_);
  // Zero turns the count limit off, so what is dropped from here on is dropped for its age.
  limits_.max_receipts = 0;
  store = open_store();
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(store->store(entry("n", "x"), {"S", 0, i}), Ax25MailboxStatus::ok);
  // One second short of nine days (8 + 1), so the receipts of S are still within the margin.
  now_ += 8 * kDay + kDay - 1;
  ASSERT_EQ(store->store(entry("m", "x"), {"T", 0, 1}), Ax25MailboxStatus::ok);
  EXPECT_NE(receipts().find("S\t0\t2\t"), std::string::npos);
  // The S receipts are now nine days and one second old and go together, while the first T receipt
  // is two seconds old and stays.
  now_ += 2;
  ASSERT_EQ(store->store(entry("m", "x"), {"T", 0, 2}), Ax25MailboxStatus::ok);
  EXPECT_EQ(receipts(), "T\t0\t1\t" + std::to_string(now_ - 2) + "\nT\t0\t2\t" + std::to_string(now_) + "\n");
}

TEST_F(MailboxFileTest, NoLimitsKeepEveryReceiptEvenWhenForced) {
  limits_.receipt_retention_seconds = 0;
  limits_.max_receipts = 0;
  fs::create_directories(root_ / "entries");
  // The second line has no time. With a receipt limit set it would be stamped and rewritten at
  // reload, but without limits ages are not needed and the file stays as it is.
  write_file(root_ / "receipts.tsv", "A\t1\t1\t1\nB\t1\t1\n");
  auto store = open_store();
  EXPECT_EQ(receipts(), "A\t1\t1\t1\nB\t1\t1\n") << "nothing is rewritten";
  now_ += 1000 * kDay;
  for (std::uint32_t i = 0; i < 20; ++i) ASSERT_EQ(store->store(entry("n", "x"), {"S", 0, i}), Ax25MailboxStatus::ok);
  store = open_store();
  EXPECT_EQ(store->store(entry("z", "x"), {"A", 1, 1}), Ax25MailboxStatus::ok);
  EXPECT_EQ(store->store(entry("z", "x"), {"S", 0, 0}), Ax25MailboxStatus::ok);
  // Only n exists: both attempts to store z matched receipts, one from the prepared file and one
  // from the first of the twenty writes, after 1000 days and a restart.
  EXPECT_EQ(store->size(), 1u);
}

TEST_F(MailboxFileTest, UnusableFolderFailsEverything) {
  fs::create_directories(root_);
  // A plain file under this name keeps the store from creating its folder. Opening still succeeds,
  // and the trouble shows in the answers of the calls that follow.
  write_file(root_ / "entries", "a file where the folder should be");
  auto store = open_store();
  Ax25MailboxEntry loaded;
  EXPECT_EQ(store->store(entry("a", "x"), {"K1ABC", 1, 1}), Ax25MailboxStatus::storage_failure);
  // Not not_found: a store that could not read its folder cannot tell whether the note exists.
  EXPECT_EQ(store->load("a", loaded), Ax25MailboxStatus::storage_failure);
  EXPECT_EQ(store->remove("a"), Ax25MailboxStatus::storage_failure);
  EXPECT_TRUE(store->list_all().empty());
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(store->reload());
}

TEST_F(MailboxFileTest, FailedIndexStepsLeaveMemoryMatchingTheDisk) {
  struct Case {
    Ax25FsOperation refused;
    const char* path_suffix;
    Ax25MailboxStatus expected;
    const char* text_after;  // what the note holds afterwards, in memory and after a reload
  };
  // What decides is whether the index was already renamed. Up to then the old note stands. A
  // refused sync of the folder comes after the rename, so the call reports a failure although the
  // new text is what a reload finds, and memory has to follow it. The suffix ax1200 matches the
  // root folder only, not the entries folder inside it.
  const Case cases[] = {
      {Ax25FsOperation::write_file, "index.tsv.new", Ax25MailboxStatus::storage_failure, "old"},
      {Ax25FsOperation::rename, "index.tsv.new", Ax25MailboxStatus::storage_failure, "old"},
      {Ax25FsOperation::sync_directory, "ax1200", Ax25MailboxStatus::storage_failure, "new"},
      {Ax25FsOperation::write_file, ".txt.new", Ax25MailboxStatus::storage_failure, "old"},
      {Ax25FsOperation::rename, ".txt.new", Ax25MailboxStatus::storage_failure, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_suffix + std::string(" refused step ") + std::to_string(static_cast<int>(c.refused)));
    fs::remove_all(root_);
    auto store = open_store();
    ASSERT_EQ(store->store(entry("note", "old"), {"K1ABC", 1, 1}), Ax25MailboxStatus::ok);
    // Returning false refuses the step. The observer is set after the first store, so the old note
    // is written undisturbed. The length is compared before the subtraction, which would wrap on a
    // path shorter than the suffix. The lambda refers to c and so is valid for this round only.
    store->set_filesystem_observer([&](const Ax25FsStep& step) {
      const std::string path = step.path.string();
      const bool match = step.operation == c.refused && path.size() >= std::strlen(c.path_suffix) &&
                         path.compare(path.size() - std::strlen(c.path_suffix), std::string::npos, c.path_suffix) == 0;
      return !match;
    });
    EXPECT_EQ(store->store(entry("note", "new"), {"K1ABC", 1, 2}), c.expected);
    Ax25MailboxEntry loaded;
    ASSERT_EQ(store->load("note", loaded), Ax25MailboxStatus::ok);
    EXPECT_EQ(loaded.text, c.text_after);
    // The new store has no observer and reads the disk alone, so it shows what a restart would
    // find.
    auto reopened = open_store();
    ASSERT_EQ(reopened->load("note", loaded), Ax25MailboxStatus::ok);
    EXPECT_EQ(loaded.text, c.text_after);
    EXPECT_FALSE(fs::exists(root_ / "index.tsv.new"));

    // Removal refused at the index: the note stays, in memory and on disk.
    store->set_filesystem_observer([](const Ax25FsStep& step) { return step.operation != Ax25FsOperation::rename; });
    // With each rename refused the index cannot be replaced, so the note's file has to stay too;
    // deleting it would leave an index line without a file.
    EXPECT_EQ(store->remove("note"), Ax25MailboxStatus::storage_failure);
    EXPECT_EQ(store->size(), 1u);
    EXPECT_EQ(open_store()->size(), 1u);
  }
}

}  // namespace
}  // namespace tandrel::transport::ax25
