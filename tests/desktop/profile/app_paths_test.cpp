/*
 * Exercises where the program keeps its data: the choice of the root folder, the folders derived
 * from it and the active profile, and the copying of an older root into a new one. The active
 * profile and the root are state shared by the whole process, as are the environment variables
 * some tests change, so each test that asks for derived folders starts with its own scratch root.
 * Settings written to the profile's ini file feed back into the files folder, and much of the
 * checking is that answers held in memory keep up with that file. The adoption tests work on plain
 * folder trees inside the scratch area.
 */
#include "desktop/profile/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/profile/settings_write_behind.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::readText;
using keldrin::test::ScratchRoot;
using keldrin::test::TmpdirAt;
using keldrin::test::writeText;
namespace paths = tandrel::desktop::paths;
using tandrel::desktop::AppSettings;

// Kind 0 is the program folder, taken only when it is named, writable and marked. A marked folder
// that cannot be written gives kind 2, and every other row gives kind 1; both of these use the
// fallback path, so the kind alone tells them apart.
TEST(DataRoot, ChoiceByMarkerAndWriteProbe) {
  struct Case {
    const char* program;
    bool writable;
    bool marker;
    int kind;
    const char* path;
  };
  const Case cases[] = {
      {"/opt/keldrin/", true, true, 0, "/opt/keldrin"},
      {"/opt/keldrin", false, true, 2, "/u/Keldrin/Keldrin"},
      {"/opt/keldrin", true, false, 1, "/u/Keldrin/Keldrin"},
      {"/opt/keldrin", false, false, 1, "/u/Keldrin/Keldrin"},
      {"", true, true, 1, "/u/Keldrin/Keldrin"},
  };
  for (const Case& c : cases) {
    // The doubled and trailing slashes in the fallback are deliberate: the chosen path has to come
    // back cleaned, as does a program folder given with a slash at its end.
    const auto choice = tandrel::desktop::choose_root(QString::fromUtf8(c.program), c.writable, c.marker,
                                                      QStringLiteral("/u//Keldrin/Keldrin/"));
    EXPECT_EQ(choice.kind, c.kind) << c.program << " " << c.writable << c.marker;
    EXPECT_EQ(choice.path.toStdString(), c.path) << c.program;
  }
}

// The profile folder is added to the files root later, so a stored path that already ends in it
// would nest. Trailing parts equal to the id are dropped repeatedly and without regard to case:
// home/home loses both. Only a whole folder name counts, so homework stays, and an empty id
// changes nothing.
TEST(DataRoot, RepairedFilesRootDropsTheProfileFolderAtItsEnd) {
  struct Case {
    const char* path;
    const char* id;
    const char* repaired;
  };
  const Case cases[] = {
      {"D:/Radio/Files/home/home", "home", "D:/Radio/Files"},
      {"D:/Radio/Files/HOME", "home", "D:/Radio/Files"},
      {"D:/Radio/Files/home/", "home", "D:/Radio/Files"},
      {"/home", "home", "/home"},  // the suffix is the whole path
      {"/srv/files/homework", "home", "/srv/files/homework"},
      {"/srv/files/home", "", "/srv/files/home"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths::repairedFilesRoot(QString::fromUtf8(c.path), QString::fromUtf8(c.id)).toStdString(), c.repaired)
        << c.path;
  }
}

TEST(DataRoot, FoldersFollowTheActiveProfile) {
  ScratchRoot s;
  // No profile yet: the root's settings file and the legacy data folder.
  EXPECT_EQ(paths::configFile(), s.root() + "/tandrel.ini");
  // Without a profile the history stays in the legacy folder; once one is set, it moves under the
  // root's profiles folder.
  EXPECT_EQ(paths::historyDir(), s.docs() + "/legacy-appdata");
  EXPECT_EQ(paths::internalMailDir(), s.docs() + "/legacy-appdata/internal/mail");
  EXPECT_EQ(paths::filesDir(), s.docs() + "/Keldrin");

  paths::setActiveProfile("home");
  EXPECT_EQ(paths::configFile(), s.root() + "/profiles/home/tandrel.ini");
  EXPECT_EQ(paths::historyDir(), s.root() + "/profiles/home");
  EXPECT_EQ(paths::configDir(), s.root() + "/profiles/home");
  // The legacy file is still the one at the root, so it can be found while a profile is active.
  EXPECT_EQ(paths::legacyConfigFile(), s.root() + "/tandrel.ini");
  EXPECT_EQ(paths::mailboxDir(), s.docs() + "/Keldrin/home/mailbox");
  paths::ensureInternalDirs();
  for (const char* name : {"mail", "listings", "forms", "staging", "transfers"}) {
    EXPECT_TRUE(QFileInfo(s.root() + "/profiles/home/internal/" + name).isDir()) << name;
  }

  {
    AppSettings settings;
    // The stored path carries the profile name twice. Read back with "home" active it is repaired
    // to base/radio, and the profile folder is then added once for the incoming folder.
    settings.setValue("files/dir", s.base() + "/radio/home/home");
  }
  EXPECT_EQ(paths::filesRootDir(), s.base() + "/radio");
  EXPECT_EQ(paths::incomingDir(), s.base() + "/radio/home/incoming");
  {
    AppSettings settings;
    settings.setValue("files/flat", true);
  }
  // With the flat flag the profile folder is left out, so this is radio/deleted and not
  // radio/home/deleted.
  EXPECT_EQ(paths::deletedFilesDir(), s.base() + "/radio/deleted");
  EXPECT_TRUE(readText(paths::configFile()).find("flat=true") != std::string::npos);

  // A new root forgets the profile.
  paths::setRootDir(s.base() + "/other/");
  // A profile belongs to a root, so code that changes the root must set the profile again
  // afterwards.
  EXPECT_TRUE(paths::activeProfile().isEmpty());
  EXPECT_EQ(paths::rootDir(), s.base() + "/other");
}

// The files folder is kept between asks while the settings file stands, and
// follows each writer of the file: this process (at once or through the
// writer behind), another settings object, and another program's rewrite.
TEST(DataRoot, TheFilesFolderFollowsEveryWriterOfTheSettings) {
  ScratchRoot s;
  paths::setActiveProfile("home");
  const QString file = paths::configFile();
  const QString standard = s.docs() + "/Keldrin/home";
  // Asked before any write, so that an answer is already held which the first writer has to
  // displace.
  EXPECT_EQ(paths::filesDir(), standard);
  const std::pair<const char*, std::function<void(const char*, const QVariant&)>> writers[] = {
      {"a settings object", [](const char* key, const QVariant& v) { AppSettings().setValue(key, v); }},
      {"the writer behind",
       [file](const char* key, const QVariant& v) {
         // Nothing waits for this write to reach the file, yet the checks follow at once: the
         // folder must reflect the queued change.
         tandrel::desktop::writeSettingsBehind(file, {[key, v](QSettings& w) { w.setValue(key, v); }});
       }},
      {"a plain QSettings",
       [file](const char* key, const QVariant& v) { QSettings(file, QSettings::IniFormat).setValue(key, v); }},
      {"another program",
       [file](const char* key, const QVariant& v) {
         // The whole file written anew with the key changed, as an editor saves.
         QSettings scratch(file + ".edit", QSettings::IniFormat);
         // The other keys are carried over first, so the rewrite differs from the old file only in
         // the key being changed.
         for (const QString& k : QSettings(file, QSettings::IniFormat).allKeys()) {
           scratch.setValue(k, QSettings(file, QSettings::IniFormat).value(k));
         }
         scratch.setValue(key, v);
         // QSettings holds changes in memory; without the sync the text read next could lack them.
         scratch.sync();
         const std::string text = readText(file + ".edit");
         QFile::remove(file + ".edit");
         writeText(file, QByteArray::fromStdString(text));
       }},
  };
  for (const auto& [writer, write] : writers) {
    write("files/dir", s.base() + "/radio");
    EXPECT_EQ(paths::filesDir(), s.base() + "/radio/home") << writer;
    EXPECT_EQ(paths::mailboxDir(), s.base() + "/radio/home/mailbox") << writer;
    // Only the flag changes here: incoming moves from radio/home to radio, while the files root
    // stays radio.
    write("files/flat", true);
    EXPECT_EQ(paths::incomingDir(), s.base() + "/radio/incoming") << writer;
    EXPECT_EQ(paths::filesRootDir(), s.base() + "/radio") << writer;
    // An empty folder means the default. Resetting both keys gives the next writer the same
    // starting point and checks the way back as well.
    write("files/dir", QString());
    write("files/flat", false);
    EXPECT_EQ(paths::filesDir(), standard) << writer;
    EXPECT_EQ(paths::filesRootDir(), s.docs() + "/Keldrin") << writer;
  }
  // Another profile has a settings file of its own.
  AppSettings().setValue("files/dir", s.base() + "/radio");
  EXPECT_EQ(paths::filesDir(), s.base() + "/radio/home");
  paths::setActiveProfile("field");
  // This profile has no folder setting, so it gets the default; returning to "home" must bring its
  // own folder back and not the last answer given.
  EXPECT_EQ(paths::filesDir(), s.docs() + "/Keldrin/field");
  paths::setActiveProfile("home");
  EXPECT_EQ(paths::filesDir(), s.base() + "/radio/home");
}

TEST(DataRoot, IsolationMakesAScratchDocumentsFolder) {
  ScratchRoot s;
  // With the variable unset, the next call has to create a folder and publish its path there,
  // which is why the variable is read only after that call.
  qunsetenv("KELDRIN_TEST_DOCUMENTS");
  const QString files = paths::defaultFilesDir();
  const QString scratch = qEnvironmentVariable("KELDRIN_TEST_DOCUMENTS");
  ASSERT_FALSE(scratch.isEmpty());
  EXPECT_TRUE(QFileInfo(scratch).fileName().startsWith("keldrin-test-docs-"));
  // The folder in the variable is the documents folder itself; the files folder is one level below
  // it.
  EXPECT_EQ(files, QDir::cleanPath(scratch) + "/Keldrin");
  EXPECT_TRUE(QFileInfo(scratch).isDir());
  // Later calls keep the same folder.
  EXPECT_EQ(paths::defaultFilesDir(), files);
}

// The documents folder held between looks follows Qt's answer through every
// change it rests on: the user-dirs file written, rewritten at the same size,
// removed, another config folder and another home.
TEST(DataRoot, TheSystemDocumentsFolderFollowsTheUserDirsFileAndTheHome) {
  ScratchRoot s;
  const QString otherConfig = s.base() + "/config-b";
  const QString otherHome = s.base() + "/home-b";
  QDir().mkpath(otherHome);
  // Read before the steps run, as a later one points the config variable elsewhere.
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The home part is written as a literal $HOME, so the resulting folder depends on the
  // environment as well as on the file.
  const auto userDirs = [](const QString& folder, const char* documents) {
    writeText(folder + "/user-dirs.dirs", QByteArray("XDG_DOCUMENTS_DIR=\"$HOME/") + documents + "\"\n");
  };
  // The steps build on each other and must keep their order. Papers and Letter are both six
  // letters long, so that rewrite leaves the file size as it was and a held answer cannot rely on
  // size alone.
  const std::vector<Step> steps = {
      {"no file", [] {}},
      {"file written", [&] { userDirs(config, "Papers"); }},
      {"rewritten at the same size", [&] { userDirs(config, "Letter"); }},
      {"removed", [&] { QFile::remove(config + "/user-dirs.dirs"); }},
      {"written again", [&] { userDirs(config, "Notes"); }},
      {"another config folder",
       [&] {
         userDirs(otherConfig, "Elsewhere");
         qputenv("XDG_CONFIG_HOME", otherConfig.toUtf8());
       }},
      {"another home", [&] { qputenv("HOME", otherHome.toUtf8()); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Qt works the folder out afresh after each change, which gives the expected value without
    // spelling out its rules here.
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    EXPECT_EQ(paths::systemDocumentsDir(), expected);
    // The second ask comes with nothing changed in between, so it checks the held answer as well.
    EXPECT_EQ(paths::systemDocumentsDir(), expected);
  }
  // The file still says $HOME/Elsewhere; only the home it refers to has moved.
  EXPECT_EQ(paths::systemDocumentsDir(), otherHome + "/Elsewhere");
}

TEST(DataRootDeathTest, AFilesRootInTheRealDocumentsEndsTheProcess) {
  // In this style the child starts the test binary anew and runs this test from its beginning, so
  // the setup below is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchRoot s;
  // The threadsafe style runs this test again in a child that dies before
  // it removes its own scratch folder; made inside this one, it goes with it.
  const TmpdirAt childScratch(s.base());
  const QString real = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  ASSERT_FALSE(real.isEmpty());
  paths::setActiveProfile("home");
  // Both folders lie inside the documents folder, one directly under the first name, the other a
  // level down under the second.
  for (const QString& dir : {real + "/Keldrin", real + "/tandrel/home"}) {
    {
      AppSettings settings;
      settings.setValue("files/dir", dir);
      settings.sync();
    }
    // The call runs in the child, and the text is matched against what that child writes to its
    // error output before it dies.
    EXPECT_DEATH(paths::filesDir(), "reached the operator's real files folder") << dir.toStdString();
  }
  // A neighbour of the real folder is allowed.
  {
    AppSettings settings;
    settings.setValue("files/dir", real + "/KeldrinOld");
  }
  // KeldrinOld begins with the guarded name, so this fails if paths are compared by bare prefix
  // and not by whole folder names.
  EXPECT_EQ(paths::filesDir(), QDir::cleanPath(real + "/KeldrinOld") + "/home");
}

// The stamp a per-tick reader compares: it moves with each of its parts,
// a time step finer than a millisecond included, and stands otherwise.
TEST(SettingsStamp, MovesWithTheFileItsTimeItsSizeAndTheWrites) {
  ScratchRoot s;
  paths::setActiveProfile("home");
  writeText(paths::configFile(), "[a]\nb=1\n");
  // Sets access and modification time alike, split into whole seconds and the nanoseconds left
  // over: t0 becomes 1'700'000'000 s and 123'456'000 ns. An assertion that fails in here leaves
  // only the lambda, not the test.
  const auto setTime = [](const QString& file, std::int64_t ns) {
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
  };
  const std::int64_t t0 = 1'700'000'000'123'456'000;
  setTime(paths::configFile(), t0);
  const tandrel::desktop::SettingsFileStamp first = tandrel::desktop::settingsFileStamp();
  EXPECT_EQ(first.file, paths::configFile());
  // Four bytes for the section line and four for the key line, line feeds included.
  EXPECT_EQ(first.size, 8);
  EXPECT_EQ(tandrel::desktop::settingsFileStamp(), first);
  struct Case {
    const char* change;
    std::function<void()> make;
  };
  // Each change moves one part of the stamp. A step of 1000 ns turns 123'456 microseconds into
  // 123'457, still inside the same millisecond, so a time read in milliseconds would miss it.
  const Case cases[] = {
      {"time, by a microsecond", [&] { setTime(paths::configFile(), t0 + 1000); }},
      {"time, by a second", [&] { setTime(paths::configFile(), t0 + 1'000'000'000); }},
      {"size at the same time",
       [&] {
         writeText(paths::configFile(), "[a]\nb=12\n");
         // Writing the longer text also moved the time; putting it back leaves the size, now 9, as
         // the only difference in the file.
         setTime(paths::configFile(), t0);
       }},
      {"a write noted", [] { tandrel::desktop::noteSettingsWrite(paths::configFile(), true, QString()); }},
      {"another file", [] { paths::setActiveProfile("away"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // Undoes the previous case: the profile, the content and the time. A noted write is not undone
    // by this, so the stamp to compare with is taken anew in each round.
    paths::setActiveProfile("home");
    writeText(paths::configFile(), "[a]\nb=1\n");
    setTime(paths::configFile(), t0);
    const tandrel::desktop::SettingsFileStamp before = tandrel::desktop::settingsFileStamp();
    c.make();
    const tandrel::desktop::SettingsFileStamp after = tandrel::desktop::settingsFileStamp();
    EXPECT_NE(after, before);
    EXPECT_EQ(tandrel::desktop::settingsFileStamp(), after);
  }
  // No file: no time and no size.
  paths::setActiveProfile("none");
  QFile::remove(paths::configFile());
  const tandrel::desktop::SettingsFileStamp missing = tandrel::desktop::settingsFileStamp();
  // -1 keeps a missing file apart from an empty one, whose size is 0.
  EXPECT_EQ(missing.modifiedNs, -1);
  EXPECT_EQ(missing.size, -1);
}

// Older data roots.

class Adoption : public ::testing::Test {
 protected:
  // Has to stay the first member: the paths below are initialised from it, and members are built
  // in the order they are declared.
  ScratchRoot s;
  QString program = s.base() + "/program";
  QString former = s.home() + "/.local/share/Tandrel/Tandrel";
  QString fresh = s.base() + "/fresh";

  // The former root is not created here; the tests that need one make it by writing files into it.
  void SetUp() override {
    QDir().mkpath(program);
    QDir().mkpath(fresh);
  }
};

// The order matters, since adoption takes the first candidate with data. An empty program path is
// left out of the list, and a trailing slash is dropped.
TEST_F(Adoption, CandidatesAreTheProgramFolderThenTheFormerRoot) {
  EXPECT_EQ(tandrel::desktop::legacy_root_candidates(program + "/"), (QStringList{program, former}));
  EXPECT_EQ(tandrel::desktop::legacy_root_candidates(QString()), (QStringList{former}));
}

TEST_F(Adoption, TheFormerRootIsCopiedWithHiddenFilesAndKept) {
  writeText(former + "/profiles.ini", "[General]\nactive=home\n");
  writeText(former + "/profiles/home/tandrel.ini", "[station]\nmycall=N0CALL\n");
  // Qt's folder listings skip hidden files unless asked for them, so a copy can lose this one
  // without any error.
  writeText(former + "/profiles/home/.hidden", "h");
  tandrel::desktop::adoptLegacyRoot(fresh, program);
  EXPECT_EQ(readText(fresh + "/profiles/home/tandrel.ini"), "[station]\nmycall=N0CALL\n");
  EXPECT_EQ(readText(fresh + "/profiles/home/.hidden"), "h");
  EXPECT_EQ(readText(fresh + "/profiles.ini"), "[General]\nactive=home\n");
  EXPECT_EQ(readText(former + "/profiles/home/tandrel.ini"), "[station]\nmycall=N0CALL\n");
  EXPECT_FALSE(QFileInfo::exists(fresh + "/adoption-incomplete.txt"));
}

TEST_F(Adoption, TheProgramFolderComesFirst) {
  writeText(program + "/profiles/home/tandrel.ini", "program");
  writeText(former + "/profiles.ini", "former");
  tandrel::desktop::adoptLegacyRoot(fresh, program);
  EXPECT_EQ(readText(fresh + "/profiles/home/tandrel.ini"), "program");
  // Candidates are not merged: once the program folder has supplied the data, nothing from the
  // former root is brought in.
  EXPECT_FALSE(QFileInfo::exists(fresh + "/profiles.ini"));
}

TEST_F(Adoption, ARootHoldingStationDataIsLeftAlone) {
  writeText(fresh + "/profiles.ini", "mine");
  writeText(former + "/profiles.ini", "former");
  writeText(former + "/extra.txt", "x");
  tandrel::desktop::adoptLegacyRoot(fresh, program);
  EXPECT_EQ(readText(fresh + "/profiles.ini"), "mine");
  // The extra file clashes with nothing in the new root. Its absence shows that the whole adoption
  // was skipped, not just the file both roots have.
  EXPECT_FALSE(QFileInfo::exists(fresh + "/extra.txt"));
  EXPECT_FALSE(QFileInfo::exists(fresh + "/adoption-incomplete.txt"));
}

TEST_F(Adoption, AFileInBothTreesKeepsTheNewRootsVersion) {
  writeText(former + "/profiles/home/tandrel.ini", "old");
  writeText(former + "/profiles/home/history.sqlite", "db");
  writeText(fresh + "/profiles-note/tandrel.ini", "unrelated");
  // Calls the copy directly, without the check for existing data, and twice. The second run meets
  // files that are already there; that counts as success, and the first version, "old", stays.
  ASSERT_TRUE(tandrel::desktop::copy_tree(former, fresh));
  writeText(former + "/profiles/home/tandrel.ini", "changed later");
  ASSERT_TRUE(tandrel::desktop::copy_tree(former, fresh));
  EXPECT_EQ(readText(fresh + "/profiles/home/tandrel.ini"), "old");
  EXPECT_EQ(readText(fresh + "/profiles/home/history.sqlite"), "db");
}

TEST_F(Adoption, ACandidateEqualToTheRootOrWithoutDataIsSkipped) {
  writeText(program + "/readme.txt", "no station data");
  tandrel::desktop::adoptLegacyRoot(fresh, program);
  EXPECT_TRUE(QDir(fresh).isEmpty());
  // The root itself as the program folder: not adopted from itself, and
  // the former root is still looked at.
  writeText(former + "/profiles.ini", "former");
  // The slash at the end must not make the root look like a different folder. Skipping it may not
  // end the search either, since the former root comes next.
  tandrel::desktop::adoptLegacyRoot(fresh, fresh + "/");
  EXPECT_EQ(readText(fresh + "/profiles.ini"), "former");
  // By now the root does hold station data, so the refusal comes from both paths naming one folder
  // and not from a lack of data.
  EXPECT_FALSE(tandrel::desktop::adopt_station_data(fresh, fresh + "/."));
  EXPECT_FALSE(tandrel::desktop::adopt_station_data(QString(), fresh));
}

TEST_F(Adoption, AFailedCopyStopsAndLeavesANote) {
  writeText(former + "/profiles/home/tandrel.ini", "settings");
  writeText(former + "/blocked/file.txt", "x");
  // A regular file where the copy needs a folder: the copy cannot go on.
  writeText(fresh + "/blocked", "a file");
  tandrel::desktop::adoptLegacyRoot(fresh, program);
  const std::string note = readText(fresh + "/adoption-incomplete.txt");
  // The whole text is compared, source folder included, so any change to the note's wording has to
  // be made here too.
  EXPECT_EQ(note, "An attempt to bring data across from\n" + former.toStdString() +
                      "\ndid not finish. NOTHING WAS DELETED - that folder still holds the original. Copy it here by "
                      "hand, or point the program at it.\n");
  // Neither side of the clash is touched: the original is still in place, and the file in the way
  // was not replaced.
  EXPECT_EQ(readText(former + "/blocked/file.txt"), "x");
  EXPECT_EQ(readText(fresh + "/blocked"), "a file");
}

// One link leads out of the tree and the other back to its own parent, which would recurse without
// end if followed. Both are passed over without counting as a failure, so no note is left.
TEST_F(Adoption, LinksAreNotFollowed) {
  writeText(s.base() + "/elsewhere/secret.txt", "outside");
  writeText(former + "/profiles.ini", "former");
  ASSERT_TRUE(QFile::link(s.base() + "/elsewhere", former + "/linked"));
  ASSERT_TRUE(QFile::link(former, former + "/loop"));
  tandrel::desktop::adoptLegacyRoot(fresh, program);
  EXPECT_EQ(readText(fresh + "/profiles.ini"), "former");
  EXPECT_FALSE(QFileInfo::exists(fresh + "/linked"));
  EXPECT_FALSE(QFileInfo::exists(fresh + "/loop"));
  EXPECT_FALSE(QFileInfo::exists(fresh + "/adoption-incomplete.txt"));
}

}  // namespace
