/*
 * Checks how the files root in the documents folder is renamed, rearranged and filled by
 * ensureFilesDirs and migrateFilesRootName. The tests write a folder tree into a scratch world,
 * run a step, then read back the files, the migration log and the "files/..." settings. Those
 * settings are the memory of finished steps, which is why several tests call ensureFilesDirs twice
 * and expect the second call to repeat nothing.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "desktop/profile/app_paths.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::readText;
using keldrin::test::ScratchRoot;
using keldrin::test::writeText;
namespace paths = tandrel::desktop::paths;
using tandrel::desktop::AppSettings;

// Opens a new AppSettings for the read, so it follows the active profile. A missing key gives an
// empty string, and a stored bool reads as "true" or "false".
QString setting(const char* key) { return AppSettings().value(QLatin1String(key)).toString(); }

// The search resumes one character after the last hit, so overlapping matches count: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FilesFolders : public ::testing::Test {
 protected:
  // Must stay the first member: both roots are built from its documents folder, and its
  // constructor resets the profile state before SetUp makes "home" active.
  ScratchRoot s;
  QString oldRoot = s.docs() + "/Tandrel";
  QString newRoot = s.docs() + "/Keldrin";
  void SetUp() override { paths::setActiveProfile("home"); }
};

TEST_F(FilesFolders, TheOldDefaultFolderIsRenamedOnce) {
  writeText(oldRoot + "/home/mailbox/a.txt", "letter");
  paths::ensureFilesDirs();
  EXPECT_FALSE(QFileInfo::exists(oldRoot));
  EXPECT_EQ(readText(newRoot + "/home/mailbox/a.txt"), "letter");
  EXPECT_EQ(setting("files/dir"), newRoot);
  const std::string log = readText(newRoot + "/migration-log.txt");
  // The spaces and the colon tie the match to the log entry itself, since the bare word could also
  // turn up in a path.
  EXPECT_EQ(countOf(log, " files folder renamed: "), 1);
  EXPECT_NE(log.find(" files folder renamed: " + oldRoot.toStdString() + " -> " + newRoot.toStdString() + "\n"),
            std::string::npos);
  // With start position 0, rfind can match only at the very beginning, so this tests that the log
  // starts with "-- ".
  EXPECT_EQ(log.rfind("-- ", 0), 0u);
  paths::ensureFilesDirs();
  EXPECT_EQ(countOf(readText(newRoot + "/migration-log.txt"), "renamed"), 1);
}

TEST_F(FilesFolders, RenameStepCases) {
  struct Case {
    const char* name;
    bool oldExists;
    bool newExists;
    QString dir;  // "files/dir" before
    QString dirAfter;
    bool renamed;
  };
  const QString elsewhere = s.base() + "/second-drive/files";
  const std::vector<Case> cases = {
      {"both folders: nothing moves", true, true, "", "", false},
      {"only the new folder: it is recorded", false, true, "", newRoot, false},
      {"another folder chosen: untouched", true, false, elsewhere, elsewhere, false},
      {"the old root with the profile at its end counts as the old root", true, false, oldRoot + "/home", newRoot,
       true},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so both folders and the setting are put back before each one.
    QDir(oldRoot).removeRecursively();
    QDir(newRoot).removeRecursively();
    if (c.oldExists) writeText(oldRoot + "/marker", "old");
    if (c.newExists) writeText(newRoot + "/marker", "new");
    {
      // The block ends the life of this settings object before the migration reads the same key.
      AppSettings settings;
      settings.remove("files/dir");
      if (!c.dir.isEmpty()) settings.setValue("files/dir", c.dir);
    }
    paths::migrateFilesRootName();
    EXPECT_EQ(setting("files/dir"), c.dirAfter) << c.name;
    // readText gives "" for a missing file, so "" here means no folder under the new name. After a
    // rename the marker still says "old", which shows that the folder moved with its contents.
    EXPECT_EQ(readText(newRoot + "/marker"), c.renamed ? "old" : (c.newExists ? "new" : "")) << c.name;
    EXPECT_EQ(QFileInfo::exists(oldRoot), c.oldExists && !c.renamed) << c.name;
  }
}

TEST_F(FilesFolders, AFailedRenameKeepsUsingTheOldFolder) {
  writeText(oldRoot + "/home/mailbox/a.txt", "letter");
  // A dangling link takes the new name: it does not count as existing, but
  // the rename cannot replace it.
  ASSERT_TRUE(QFile::link(s.base() + "/nowhere", newRoot));
  paths::migrateFilesRootName();
  // The old root is written to the setting, so path lookups stay on the folder that still holds
  // the letters and do not go to the new default name.
  EXPECT_EQ(setting("files/dir"), oldRoot);
  EXPECT_EQ(readText(oldRoot + "/home/mailbox/a.txt"), "letter");
  EXPECT_EQ(paths::filesDir(), oldRoot + "/home");
}

TEST_F(FilesFolders, AFlatRootMovesIntoTheProfileFolder) {
  writeText(newRoot + "/mailbox/a.txt", "letter");
  writeText(newRoot + "/deleted/index.json", "{}");
  paths::ensureFilesDirs();
  EXPECT_EQ(readText(newRoot + "/home/mailbox/a.txt"), "letter");
  EXPECT_EQ(readText(newRoot + "/home/deleted/index.json"), "{}");
  EXPECT_FALSE(QFileInfo::exists(newRoot + "/mailbox"));
  // A finished move is recorded as files/nested. The other mark, files/flat, is set when the move
  // is refused, so at most one of the two is expected here.
  EXPECT_EQ(setting("files/nested"), "true");
  EXPECT_EQ(setting("files/flat"), "");
  // A later flat folder is not moved again.
  writeText(newRoot + "/mailbox/b.txt", "later");
  paths::ensureFilesDirs();
  EXPECT_EQ(readText(newRoot + "/mailbox/b.txt"), "later");
  EXPECT_FALSE(QFileInfo::exists(newRoot + "/home/mailbox/b.txt"));
}

TEST_F(FilesFolders, ARefusedLayoutMoveLeavesTheProfileFlatWithNothingHidden) {
  writeText(newRoot + "/mailbox/a.txt", "flat letter");
  writeText(newRoot + "/deleted/index.json", "{}");
  // A mailbox already inside the profile folder is what blocks the move of the flat one.
  writeText(newRoot + "/home/mailbox/b.txt", "already here");
  paths::ensureFilesDirs();
  EXPECT_EQ(setting("files/flat"), "true");
  EXPECT_EQ(setting("files/nested"), "");
  // While files/flat is set, the files folder is the root itself, without the profile id at its
  // end.
  EXPECT_EQ(paths::filesDir(), newRoot);
  // "deleted" could move, "mailbox" could not: the moved one came back, so
  // the flat profile still sees both.
  EXPECT_EQ(readText(newRoot + "/mailbox/a.txt"), "flat letter");
  EXPECT_EQ(readText(newRoot + "/deleted/index.json"), "{}");
  EXPECT_FALSE(QFileInfo::exists(newRoot + "/home/deleted"));
  EXPECT_EQ(readText(newRoot + "/home/mailbox/b.txt"), "already here");
}

TEST_F(FilesFolders, NestedProfileFoldersAreConsolidatedOnce) {
  const QString top = newRoot + "/home";
  writeText(top + "/home/a.txt", "a");
  writeText(top + "/home/home/b.txt", "b");
  writeText(top + "/home/c.txt", "nested c");
  // The same name at two levels makes a collision: the top file has to win and the nested one has
  // to stay where it is.
  writeText(top + "/c.txt", "top c");
  paths::ensureFilesDirs();
  EXPECT_EQ(readText(top + "/a.txt"), "a");
  EXPECT_EQ(readText(top + "/b.txt"), "b");
  EXPECT_EQ(readText(top + "/c.txt"), "top c");
  EXPECT_EQ(readText(top + "/home/c.txt"), "nested c");
  // The innermost folder is gone once it is empty, while top/home remains because c.txt is still
  // in it.
  EXPECT_FALSE(QFileInfo::exists(top + "/home/home"));
  const std::string log = readText(top + "/migration-log.txt");
  const auto moved_b = log.find("moved: " + top.toStdString() + "/b.txt\n");
  const auto moved_a = log.find("moved: " + top.toStdString() + "/a.txt\n");
  EXPECT_NE(log.find(" nested profile folders consolidated\n"), std::string::npos);
  ASSERT_NE(moved_b, std::string::npos);
  ASSERT_NE(moved_a, std::string::npos);
  EXPECT_LT(moved_b, moved_a);  // the deepest level first
  EXPECT_NE(log.find("kept in place (name already exists at destination): " + top.toStdString() + "/home/c.txt\n"),
            std::string::npos);
  EXPECT_EQ(setting("files/denested"), "true");
  // Not again, although a file was kept.
  writeText(top + "/home/d.txt", "d");
  paths::ensureFilesDirs();
  EXPECT_EQ(readText(top + "/home/d.txt"), "d");
  EXPECT_EQ(countOf(readText(top + "/migration-log.txt"), "consolidated"), 1);
}

TEST_F(FilesFolders, OnlyEightNestedLevelsAreConsolidated) {
  QString level = newRoot + "/home";
  // Depth 1 writes f1.txt into top/home, and depth 10 writes f10.txt ten "/home" parts below the
  // top.
  for (int depth = 1; depth <= 10; ++depth) {
    level += "/home";
    writeText(level + QStringLiteral("/f%1.txt").arg(depth), "x");
  }
  paths::ensureFilesDirs();
  const QString top = newRoot + "/home";
  for (int depth = 1; depth <= 8; ++depth) EXPECT_TRUE(QFileInfo::exists(top + QStringLiteral("/f%1.txt").arg(depth)));
  // The ninth and tenth levels stay where they were, under the eighth.
  const QString eighth = top + QString("/home").repeated(8);
  EXPECT_TRUE(QFileInfo::exists(eighth + "/home/f9.txt"));
  EXPECT_TRUE(QFileInfo::exists(eighth + "/home/home/f10.txt"));
  // f8.txt was moved up, so the eighth folder remains only as the parent of the two levels below
  // it.
  EXPECT_FALSE(QFileInfo::exists(eighth + "/f8.txt"));
}

TEST_F(FilesFolders, NestedLinksAreNotFollowed) {
  const QString top = newRoot + "/home";
  writeText(s.base() + "/outside/keep.txt", "outside");
  QDir().mkpath(top + "/home");
  // The link leads out of the files tree. Following it would take keep.txt from its real place up
  // to the top, so both ends are checked.
  ASSERT_TRUE(QFile::link(s.base() + "/outside", top + "/home/linked"));
  paths::ensureFilesDirs();
  EXPECT_EQ(readText(s.base() + "/outside/keep.txt"), "outside");
  EXPECT_FALSE(QFileInfo::exists(top + "/keep.txt"));
}

TEST_F(FilesFolders, FoldersAreMadeAndOldLettersCopiedOnce) {
  const QString legacy = paths::legacyAppDataDir() + "/mailbox";
  writeText(legacy + "/one.txt", "first");
  writeText(legacy + "/notes.md", "not a letter");
  paths::ensureFilesDirs();
  const QString mine = newRoot + "/home";
  for (const QString& dir : {mine + "/mailbox", mine + "/deleted", paths::internalStagingDir()}) {
    EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(mine + "/incoming"));
  EXPECT_EQ(readText(mine + "/mailbox/one.txt"), "first");
  // Only the .txt file counts as a letter; other files in the old mailbox are left behind.
  EXPECT_FALSE(QFileInfo::exists(mine + "/mailbox/notes.md"));
  // The source is still there, so this is a copy and not a move.
  EXPECT_EQ(readText(legacy + "/one.txt"), "first");
  EXPECT_EQ(setting("files/migrated"), "true");
  // A later letter of the same name, or a new one, is not copied again.
  writeText(legacy + "/one.txt", "second");
  writeText(legacy + "/two.txt", "two");
  paths::ensureFilesDirs();
  EXPECT_EQ(readText(mine + "/mailbox/one.txt"), "first");
  EXPECT_FALSE(QFileInfo::exists(mine + "/mailbox/two.txt"));
}

TEST_F(FilesFolders, AnExistingLetterIsNeverOverwritten) {
  const QString legacy = paths::legacyAppDataDir() + "/mailbox";
  writeText(legacy + "/one.txt", "old copy");
  writeText(newRoot + "/home/mailbox/one.txt", "current");
  {
    AppSettings settings;
    // Marks the layout step as done but leaves files/migrated unset, so the copying of old letters
    // still runs and meets a file of the same name.
    settings.setValue("files/nested", true);
  }
  paths::ensureFilesDirs();
  EXPECT_EQ(readText(newRoot + "/home/mailbox/one.txt"), "current");
}

}  // namespace
