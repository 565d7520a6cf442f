/*
 * Checks that saveFileWhole swaps in the new content completely or leaves the disk as it was, and
 * that it reports through its return value: empty for success, otherwise a sentence for the user.
 */
#include "desktop/profile/save_file.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::qpath;
using keldrin::test::readText;
using tandrel::desktop::saveFileWhole;

TEST(SaveFileWhole, ReplacesTheFileWhole) {
  keldrin::test::TempDir dir("keldrin-save");
  const QString path = qpath(dir.path()) + "/form.txt";
  keldrin::test::writeText(path, "an older, longer form that must not leave a tail");
  EXPECT_EQ(saveFileWhole(path, "new"), "");
  EXPECT_EQ(readText(path), "new");
  EXPECT_EQ(saveFileWhole(path, "line\n", true), "");
  EXPECT_EQ(readText(path), "line\n");
  // A null QByteArray is valid content: it empties the file and is no error.
  EXPECT_EQ(saveFileWhole(path, QByteArray()), "");
  EXPECT_EQ(readText(path), "");
  // No temporary file is left beside it.
  EXPECT_EQ(QDir(qpath(dir.path())).entryList(QDir::Files | QDir::Hidden), QStringList{"form.txt"});
}

TEST(SaveFileWhole, FailuresNameThePathAndWriteNothing) {
  keldrin::test::TempDir dir("keldrin-save");
  EXPECT_EQ(saveFileWhole(QString(), "x"), "Could not save: no file name was given.");
  const QString missing = qpath(dir.path()) + "/no/such/folder/f.txt";
  const QString why = saveFileWhole(missing, "x");
  EXPECT_TRUE(why.startsWith("Could not save " + QDir::toNativeSeparators(missing) + ": ")) << why.toStdString();
  // The message must go on after the prefix, so a cause is given. Converting separators swaps
  // single characters, so the lengths stay comparable.
  EXPECT_GT(why.size(), ("Could not save " + missing + ": ").size());
  EXPECT_FALSE(QFile::exists(missing));
  // A folder in the way is not replaced.
  const QString folder = qpath(dir.path()) + "/taken";
  // The inner folder would vanish if the outer one were replaced.
  QDir().mkpath(folder + "/inside");
  EXPECT_FALSE(saveFileWhole(folder, "x").isEmpty());
  EXPECT_TRUE(QFileInfo(folder + "/inside").isDir());
}

}  // namespace
