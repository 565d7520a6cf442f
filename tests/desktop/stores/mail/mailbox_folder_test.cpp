/*
 * Exercises the storage of mailbox entries as plain files in one folder, and the placing of
 * letters inside an entry's text. The folder tests work on real files and links under a temporary
 * directory and check both the returned value and what is left on disk. The letter tests use
 * strings alone: placeOf records what surrounds a letter, and letterInPlace and placeIn later
 * apply that record to a text that may have changed meanwhile.
 */
#include "desktop/stores/mail/mailbox_folder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/time.h>

#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop::mailbox {
namespace {

using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;
namespace fs = std::filesystem;

// The digest expected for a side of a letter that has no bytes: before a letter at offset 0, or
// after one that ends the text.
const QString kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class MailboxFolderTest : public ::testing::Test {
 protected:
  // The folder has to exist beforehand because several tests put files and links straight into it,
  // without going through writeEntry.
  void SetUp() override {
    keldrin::test::ensure_qt_app();
    fs::create_directories(folder_);
  }
  QString qfolder() const { return QString::fromStdString(folder_.string()); }
  TempDir dir_{"keldrin-mailbox"};
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path folder_ = dir_ / "files" / "mailbox";
};

// Every name goes through both entryPath and writeEntry, so the two must agree on what is refused.
// The links are planted first; link.txt points at a file that does not exist, so a write that
// followed it would create elsewhere.txt and be noticed below.
TEST_F(MailboxFolderTest, EntryNamesFromTheAir) {
  keldrin::test::WarningCapture refusals;
  fs::create_symlink(dir_ / "elsewhere.txt", folder_ / "link.txt");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", folder_ / "junction.txt");
  struct Case {
    QString name;
    bool accepted;
  };
  // Pairs sit on either side of a rule: 128 characters pass and 129 do not; con.txt is a reserved
  // device name even with a suffix and in any case tried here, while cons.txt and com10.txt merely
  // begin like one. The name with a NUL inside needs its explicit length of 7, or the literal
  // would end after the first letter.
  const std::vector<Case> cases = {
      {"k1abc.txt", true},
      {"com10.txt", true},
      {"cons.txt", true},
      {"a..txt", true},
      {"Notes-2_b.TXT", true},
      {QString(128, 'a'), true},
      {"", false},
      {".hidden", false},
      {"trailing.", false},
      {"with space.txt", false},
      {"a/b.txt", false},
      {"../x", false},
      {"..\\x", false},
      {"..", false},
      {"/etc/passwd", false},
      {QString::fromStdString((dir_ / "abs.txt").string()), false},
      {"C:\\x.txt", false},
      {QString(129, 'a'), false},
      {"con.txt", false},
      {"CON", false},
      {"NUL", false},
      {"nul.txt", false},
      {"Lpt1.txt", false},
      {"com0.txt", false},
      {QString::fromUtf8("gr\xC3\xBC\xC3\x9F.txt"), false},
      {QString::fromUtf8(QByteArray("a\0b.txt", 7)), false},
      {"link.txt", false},
      {"junction.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString path = entryPath(qfolder(), c.name);
    if (c.accepted) {
      EXPECT_EQ(path, qfolder() + "/" + c.name);
      EXPECT_TRUE(writeEntry(qfolder(), c.name.toStdString(), "hi\n"));
    } else {
      EXPECT_TRUE(path.isEmpty()) << path.toStdString();
      EXPECT_FALSE(writeEntry(qfolder(), c.name.toStdString(), "hi\n"));
    }
  }
  // With no folder given, even a good name yields no path.
  EXPECT_TRUE(entryPath("", "a.txt").isEmpty());
  // Nothing was written outside the folder or through a link.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.txt"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  // Where "../x" would land when resolved from files/mailbox.
  EXPECT_FALSE(fs::exists(dir_ / "files" / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "abs.txt"));
}

TEST_F(MailboxFolderTest, WriteCapAndWarnings) {
  keldrin::test::WarningCapture warnings;
  EXPECT_TRUE(writeEntry(qfolder(), "full.txt", std::string(kEntryCapBytes, 'x')));
  EXPECT_EQ(fs::file_size(folder_ / "full.txt"), kEntryCapBytes);
  // One byte over the cap refuses the whole write: nothing is cut to fit, and the earlier content
  // stays.
  EXPECT_FALSE(writeEntry(qfolder(), "full.txt", std::string(kEntryCapBytes + 1, 'y')));
  EXPECT_EQ(read_file(folder_ / "full.txt"), std::string(kEntryCapBytes, 'x'));
  EXPECT_EQ(warnings.count_containing("mailbox: refusing to write 16385 bytes to one entry (cap 16384)"), 1);
  EXPECT_FALSE(writeEntry(qfolder(), "../up.txt", "x"));
  EXPECT_EQ(
      warnings.count_containing("mailbox: refusing an entry name that is not one plain file in the mailbox folder"), 1);
  // A folder that does not exist yet is made.
  const QString fresh = QString::fromStdString((dir_ / "new" / "mailbox").string());
  // Neither "new" nor the folder below it exists, so the parents have to be created too.
  EXPECT_TRUE(writeEntry(fresh, "k1abc.txt", "a\nb\n"));
  EXPECT_EQ(readEntry(fresh + "/k1abc.txt"), std::optional<std::string>("a\nb\n"));
  EXPECT_FALSE(readEntry(fresh + "/none.txt").has_value());
}

TEST_F(MailboxFolderTest, ReadingFixesLineEndsAndBadBytes) {
  // 0xFF cannot occur in UTF-8, so it reads back as the three bytes EF BF BD, the replacement
  // character.
  write_file(folder_ / "crlf.txt", "one\r\ntwo\r\n\xFF\n");
  EXPECT_EQ(readEntry(qfolder() + "/crlf.txt"), std::optional<std::string>("one\ntwo\n\xEF\xBF\xBD\n"));
}

TEST_F(MailboxFolderTest, ExistingAndLegacyEntries) {
  write_file(folder_ / "K1 ABC.txt", "legacy\n");
  fs::create_directories(folder_ / "dir name.txt");
  fs::create_symlink(folder_ / "K1 ABC.txt", folder_ / "link name.txt");
  write_file(folder_ / "plain.txt", "p\n");
  // A name with a space, which entryPath refuses, is still found here if a regular file has
  // exactly that name, case included. Directories and links are not accepted.
  EXPECT_EQ(existingEntryPath(qfolder(), "K1 ABC.txt"), qfolder() + "/K1 ABC.txt");
  EXPECT_TRUE(existingEntryPath(qfolder(), "k1 abc.txt").isEmpty());
  EXPECT_TRUE(existingEntryPath(qfolder(), "dir name.txt").isEmpty());
  EXPECT_TRUE(existingEntryPath(qfolder(), "link name.txt").isEmpty());
  EXPECT_EQ(existingEntryPath(qfolder(), "plain.txt"), qfolder() + "/plain.txt");
  EXPECT_TRUE(existingEntryPath(qfolder(), "absent.txt").isEmpty());

  // A missing name and an empty one both fall back to the second argument plus ".txt". A name with
  // ".txt" in its middle gets nothing added.
  EXPECT_EQ(legacyEntryName(std::nullopt, "K1ABC"), "K1ABC.txt");
  EXPECT_EQ(legacyEntryName(std::string(""), "K1ABC"), "K1ABC.txt");
  EXPECT_EQ(legacyEntryName(std::string("notes.txt.bak"), "K1ABC"), "notes.txt.bak");
  EXPECT_EQ(legacyEntryName(std::string(), ""), ".txt");
}

TEST_F(MailboxFolderTest, EntryFileForPrefersARecentLegacyFile) {
  write_file(folder_ / "my notes.txt", "old\n");
  const auto modified_ms = QFileInfo(QString::fromStdString((folder_ / "my notes.txt").string()))
                               .lastModified()
                               .toMSecsSinceEpoch();
  // Times are counted from the file's own modification time, so the result does not hang on the
  // clock or on how fast the test runs.
  const auto at = [&](std::int64_t ms) { return WallTime(std::chrono::milliseconds(modified_ms + ms)); };
  const std::optional<std::string> name = std::string("my notes");
  // At 1500 ms after the change the old spelling with a space still wins; at 3000 ms the
  // underscore form is given, though no such file exists yet.
  EXPECT_EQ(entryFileFor(qfolder(), name, "K1ABC", at(1500)), qfolder() + "/my notes.txt");
  EXPECT_EQ(entryFileFor(qfolder(), name, "K1ABC", at(3000)), qfolder() + "/my_notes.txt");
  EXPECT_EQ(entryFileFor(qfolder(), std::nullopt, "K1ABC", at(0)), qfolder() + "/K1ABC.txt");
}

TEST_F(MailboxFolderTest, LoadEntriesRenamesLegacyNamesAndSkipsTheRest) {
  write_file(folder_ / "a b.txt", "renamed\n");
  write_file(folder_ / "c d.txt", "kept under its name\n");
  write_file(folder_ / "c_d.txt", "already there\n");
  write_file(folder_ / "plain.TXT", "upper suffix\r\n");
  write_file(folder_ / "other.dat", "not an entry\n");
  fs::create_directories(folder_ / "folder.txt");
  write_file(dir_ / "target.txt", "linked\n");
  fs::create_symlink(dir_ / "target.txt", folder_ / "link.txt");
  auto entries = loadEntries(qfolder());
  // Sorted so that the comparison does not depend on the order in which the folder is listed.
  std::sort(entries.begin(), entries.end());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a_b.txt", "renamed\n"},
      {"c d.txt", "kept under its name\n"},
      {"c_d.txt", "already there\n"},
      {"plain.TXT", "upper suffix\n"},
  };
  EXPECT_EQ(entries, want);
  // The rename happens on disk, not just in the result. "c d.txt" keeps its name because c_d.txt
  // is taken, and renaming would lose one of the two texts.
  EXPECT_FALSE(fs::exists(folder_ / "a b.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "c d.txt"));
  EXPECT_TRUE(loadEntries(QString::fromStdString((dir_ / "none").string())).empty());
}

TEST_F(MailboxFolderTest, SuggestedSaveNames) {
  EXPECT_EQ(suggestedSaveName("report 1.txt", "received.txt"), "report_1.txt");
  EXPECT_EQ(suggestedSaveName("", "received.txt"), "received.txt");
  // The result fits slashes turned into underscores, giving ".._.._etc_passwd", and then the
  // leading dots dropped.
  EXPECT_EQ(suggestedSaveName("../../etc/passwd", "x"), "_.._etc_passwd");
  EXPECT_EQ(suggestedSaveName("CON", "x"), "_CON");
}

TEST(MailboxLetters, LetterTextAndFinding) {
  EXPECT_EQ(letterText(""), "\n");
  EXPECT_EQ(letterText("hi"), "hi\n");
  EXPECT_EQ(letterText("hi\n"), "hi\n");
  // A letter of nothing but line ends is not looked for, even in an identical text. The next check
  // shows that a match must begin at a line start.
  EXPECT_FALSE(findLetter("\n\n", "\n\n", 0, {}).has_value());
  EXPECT_FALSE(findLetter("xxhi\n", "hi\n", 0, {}).has_value());

  const std::string twice = "A\nA\n";
  // The third argument acts as the number of bytes after the letter. In this 4-byte text, 2
  // selects the copy at offset 0 (4 - 2 - 2) and 0 the one at offset 2; 7 fits neither, so the
  // last copy is taken. Letters in the list claim their copies first.
  EXPECT_EQ(findLetter(twice, "A\n", 0, {"A\n"}), std::optional<std::size_t>(2));
  EXPECT_EQ(findLetter(twice, "A\n", 2, {}), std::optional<std::size_t>(0));
  EXPECT_EQ(findLetter(twice, "A\n", 0, {}), std::optional<std::size_t>(2));
  EXPECT_EQ(findLetter(twice, "A\n", 7, {}), std::optional<std::size_t>(2));
  // The long letter holds the short one's text at a line start and claims it first.
  const std::string file = "hi\nthere\nhi\n";
  EXPECT_EQ(findLetter(file, "hi\n", 0, {"hi\nthere\n"}), std::optional<std::size_t>(9));
  // The sole copy belongs to the other letter, so none is left to find.
  EXPECT_EQ(findLetter("A\n", "A\n", 0, {"A\n"}), std::nullopt);
}

TEST(MailboxLetters, PlacesAndPuttingBack) {
  const std::string file = "one\ntwo\nthree\n";
  const LetterPlace first = placeOf(file, 0, 4);
  EXPECT_EQ(first.beforeBytes, 0);
  EXPECT_EQ(first.beforeDigest, kEmptyDigest);
  const LetterPlace last = placeOf(file, 8, 6);
  EXPECT_EQ(last.afterBytes, 0);
  EXPECT_EQ(last.afterDigest, kEmptyDigest);

  const LetterPlace middle = placeOf(file, 4, 4);  // "two\n"
  EXPECT_TRUE(letterInPlace(file, middle, "two\n"));
  EXPECT_TRUE(letterInPlace(file + "later\n", middle, "two\n"));
  // Same length before the letter but different bytes: the digest catches what the byte count
  // cannot. Text added after the letter, as above, does no harm.
  EXPECT_FALSE(letterInPlace("onE\ntwo\nthree\n", middle, "two\n"));
  EXPECT_FALSE(letterInPlace("one\n", middle, "two\n"));

  const std::string without = "one\nthree\n";
  EXPECT_EQ(placeIn(without, middle), 4u);
  // A letter above it was deleted: back before the text that followed it.
  EXPECT_EQ(placeIn("three\n", middle), 0u);
  // The head has changed, but "three\n" still follows at offset 5, so the letter goes right before
  // it even though more text comes after.
  EXPECT_EQ(placeIn("zero\nthree\nmore\n", middle), 5u);
  // The following text went too: the unchanged head still places it.
  EXPECT_EQ(placeIn("one\n", middle), 4u);
  EXPECT_EQ(placeIn("ONE\n", middle), 4u);  // head changed and nothing follows: the end
  EXPECT_EQ(placeIn("changed\n", last), 8u);
  EXPECT_EQ(placeIn("one\ntwo\n", last), 8u);
  // The recorded offset 8 lies past this 2-byte text, so the end is used instead.
  EXPECT_EQ(placeIn("x\n", last), 2u);
}

TEST(MailboxLetters, MergingABinnedEntryBack) {
  EXPECT_EQ(mergedEntry("", "y\n"), "y\n");
  // An entry already holding the binned text is left alone, and in the next case the binned text
  // holds the whole entry and replaces it, so no line is doubled.
  EXPECT_EQ(mergedEntry("a\ny\nb\n", "y\n"), "a\ny\nb\n");
  EXPECT_EQ(mergedEntry("y\n", "x\ny\n"), "x\ny\n");
  // The missing line end is supplied before appending; otherwise the two would join as "xy".
  EXPECT_EQ(mergedEntry("x", "y\n"), "x\ny\n");
  EXPECT_EQ(mergedEntry("x\n", ""), "x\n");
}

}  // namespace
}  // namespace tandrel::desktop::mailbox
