/*
 * Checks the life of station profiles: creating, renaming, removing, duplicating, opening, and
 * taking over an older layout. The tests that touch the disk build a ScratchRoot and call
 * initialize, which opens one profile, then compare both the answers of the profile functions and
 * the raw files. profiles.ini holds the list and the remembered profile, while each profile has a
 * folder of its own for settings, databases and lock. The profile state belongs to the process, so
 * a new start is imitated by resetting it over the same files.
 */
#include "desktop/profile/profiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <gtest/gtest.h>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/relay_settings.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::readText;
using keldrin::test::ScratchRoot;
using keldrin::test::writeText;
namespace paths = tandrel::desktop::paths;
namespace profiles = tandrel::desktop::profiles;

// sqlite3 CLI: what a user would run to look at the file.
QString sqlite(const QString& db, const QString& sql) {
  QProcess p;
  // The timeout lets a query wait up to five seconds for a lock held by another connection, which
  // matters while the writer process of the live copy test is running.
  p.start("sqlite3", {"-cmd", ".timeout 5000", db, sql});
  p.waitForFinished(60000);
  // Errors are joined to the output, so a failed statement shows up as unexpected text in the
  // comparison. A statement that prints nothing gives an empty string.
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed() + QString::fromUtf8(p.readAllStandardError()).trimmed();
}

// Reads the ids straight from the file, in stored order and without the filtering that
// profiles::all() applies to malformed ids.
QStringList registryIds(const QString& root) {
  QSettings reg(root + "/profiles.ini", QSettings::IniFormat);
  QStringList ids;
  // The count comes from the "size" key. QSettings numbers array entries from 1 in the file, so
  // index 0 here reads 1\id.
  const int n = reg.beginReadArray("profiles");
  for (int i = 0; i < n; ++i) {
    reg.setArrayIndex(i);
    ids << reg.value("id").toString();
  }
  reg.endArray();
  return ids;
}

// A fresh process's view of the same root.
void restart(const ScratchRoot& s) {
  // The same two steps as in the ScratchRoot constructor; the files on disk and the environment
  // stay as they are.
  profiles::resetForTesting();
  paths::setRootDir(s.root());
}

// Letters are lowered, each run of other characters becomes one hyphen, and hyphens at the ends
// are dropped. In "Ünïcode" the first accented letter falls away at the front and the second
// becomes the hyphen of "n-code". When nothing is left, the id is "profile".
TEST(Profiles, IdFromName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Field Day", "field-day"}, {"  Shack #2  ", "shack-2"}, {"--Truck--", "truck"}, {"Ünïcode", "n-code"},
      {"###", "profile"},         {"", "profile"},             {"A  b", "a-b"},         {"POTA-2024", "pota-2024"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(profiles::idFromName(QString::fromUtf8(name)).toStdString(), id) << name;
}

TEST(Profiles, AFirstStartMakesHomeAndLocksIt) {
  ScratchRoot s;
  QString error;
  ASSERT_TRUE(profiles::initialize({}, &error)) << error.toStdString();
  EXPECT_TRUE(profiles::ready());
  EXPECT_EQ(profiles::activeId(), "home");
  EXPECT_EQ(paths::activeProfile(), "home");
  EXPECT_EQ(profiles::active().name, "Home");
  // The whole text is compared, so this also pins the order of sections and keys and that entries
  // are numbered from 1.
  EXPECT_EQ(readText(s.root() + "/profiles.ini"),
            "[General]\nactive=home\n\n[profiles]\n1\\id=home\n1\\name=Home\nsize=1\n");
  EXPECT_TRUE(QFileInfo::exists(s.root() + "/profiles/home/tandrel.lock"));
  profiles::releaseLock();
  // Releasing takes the lock file away, not just the hold on it.
  EXPECT_FALSE(QFileInfo::exists(s.root() + "/profiles/home/tandrel.lock"));
}

TEST(Profiles, CreateNamesAndIds) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  QString error;
  // A refusal is an empty id with the reason in error. Names are compared without regard to case,
  // so "home" clashes with "Home".
  EXPECT_TRUE(profiles::create("home", &error).isEmpty());
  EXPECT_EQ(error, "There is already a profile called \"home\".");
  EXPECT_TRUE(profiles::create("   ", &error).isEmpty());
  EXPECT_EQ(error, "A profile needs a name.");
  // "Home!" is a new name, but its id would again be "home", so a number is added to the id.
  EXPECT_EQ(profiles::create("Home!"), "home-2");
  // Folders already on disk, though no entry names them.
  QDir().mkpath(s.root() + "/profiles/shack");
  EXPECT_EQ(profiles::create("Shack"), "shack-2");
  // A folder under the default files root also makes an id count as taken, so a new profile does
  // not start out with files that were already there.
  QDir().mkpath(paths::defaultFilesDir() + "/truck");
  EXPECT_EQ(profiles::create("Truck"), "truck-2");
  EXPECT_EQ(registryIds(s.root()), (QStringList{"home", "home-2", "shack-2", "truck-2"}));
  // The new profile is listed but not opened.
  EXPECT_EQ(profiles::activeId(), "home");
  EXPECT_TRUE(profiles::exists("SHACK-2"));
  // exists ignores case, while byId wants the exact id and otherwise returns an entry with an
  // empty id.
  EXPECT_TRUE(profiles::byId("SHACK-2").id.isEmpty());
}

TEST(Profiles, ANewProfileStartsWithTheStationsIdentityAndDefaults) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  {
    tandrel::desktop::AppSettings settings;
    settings.setValue("station/base", "N0CALL");
    settings.setValue("station/suffix", "P");
    settings.setValue("ax1200/ssid", 7);
    settings.setValue("files/dir", s.base() + "/elsewhere");
  }
  const QString id = profiles::create("Field Day");
  ASSERT_EQ(id, "field-day");
  QSettings made(s.root() + "/profiles/field-day/tandrel.ini", QSettings::IniFormat);
  // The base callsign and the AX1200 SSID 7 make "N0CALL-7"; the suffix "P" does not appear in it.
  EXPECT_EQ(made.value("station/mycall").toString(), "N0CALL-7");  // one name everywhere
  EXPECT_EQ(made.value("station/fsq_name_uses_ssid").toBool(), true);
  // The open profile's own files folder is not passed on; the new one starts at the default root.
  EXPECT_EQ(made.value("files/dir").toString(), paths::defaultFilesDir());
  EXPECT_EQ(made.value("relay/forward_hx48").toString(), "true");
  EXPECT_EQ(made.value("ax1200/maximum_relay_hops").toInt(), 2);
  EXPECT_EQ(made.value("station/answer_heard_list").toString(), "true");
  EXPECT_EQ(made.value("ax1200/automatic_signal_reports").toString(), "false");
  EXPECT_EQ(profiles::callsignOf("field-day"), "N0CALL-7");
  // No callsign, no identity written.
  {
    tandrel::desktop::AppSettings settings;
    // Removing a group name deletes the keys below it, so base and suffix both go.
    settings.remove("station");
  }
  profiles::create("Bare");
  EXPECT_FALSE(QSettings(s.root() + "/profiles/bare/tandrel.ini", QSettings::IniFormat).contains("station/base"));
}

TEST(Profiles, Rename) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  profiles::create("Field");
  QString error;
  // A profile may take its own name in another case, and outer spaces are trimmed. The same
  // spelling would be refused if it belonged to another profile, as with "field" below.
  EXPECT_TRUE(profiles::rename("home", " HOME ", &error));
  EXPECT_EQ(profiles::byId("home").name, "HOME");
  EXPECT_FALSE(profiles::rename("home", "field", &error));
  EXPECT_EQ(error, "There is already a profile called \"field\".");
  EXPECT_FALSE(profiles::rename("gone", "Gone", &error));
  EXPECT_EQ(error, "That profile no longer exists.");
  EXPECT_FALSE(profiles::rename("home", "", &error));
  EXPECT_EQ(error, "A profile needs a name.");
  EXPECT_NE(readText(s.root() + "/profiles.ini").find("1\\name=HOME"), std::string::npos);
}

TEST(Profiles, RemoveRefusalsChangeNothing) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  QString error;
  EXPECT_FALSE(profiles::remove("home", &error));
  EXPECT_EQ(error, "That is the profile you are using. Switch to another one first.");
  profiles::releaseLock();
  restart(s);
  // No profile has this name yet, so the request creates "Field" and opens it, which leaves home
  // free to be removed.
  ASSERT_TRUE(profiles::initialize("Field"));
  profiles::create("Other");
  // Hand-edit the registry down to one entry.
  restart(s);
  // The list now holds only field, while the folder of home is still on disk.
  writeText(s.root() + "/profiles.ini", "[General]\nactive=field\n[profiles]\n1\\id=field\n1\\name=Field\nsize=1\n");
  ASSERT_TRUE(profiles::initialize({}));
  EXPECT_FALSE(profiles::remove("home", &error));
  // Home is no longer listed either, so this message shows that the number of entries is checked
  // before the id is looked up.
  EXPECT_EQ(error, "There has to be at least one profile.");
  EXPECT_TRUE(QFileInfo(s.root() + "/profiles/home").isDir());
}

TEST(Profiles, RemoveDeletesTheFolderAndPutsTheFilesAside) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  const QString id = profiles::create("Field");
  // A third profile after the removed one shows that the list closes up and keeps its order.
  profiles::create("Spare");
  writeText(s.root() + "/profiles/field/history.sqlite", "db");
  const QString files = paths::defaultFilesDir() + "/field";
  writeText(files + "/mailbox/a.txt", "kept");
  // Names a removal in the next seconds would take.
  const QDateTime now = QDateTime::currentDateTime();
  // The put-aside name carries the time to the second, so these folders occupy the names from now
  // to four seconds later. A removal within that span finds its name taken and has to add "-2".
  for (int i = 0; i < 5; ++i) {
    QDir().mkpath(files + ".deleted-" + now.addSecs(i).toString("yyyyMMdd-hhmmss"));
  }
  QString error;
  ASSERT_TRUE(profiles::remove(id, &error)) << error.toStdString();
  EXPECT_FALSE(QFileInfo::exists(s.root() + "/profiles/field"));
  // No half-removed folder with the ".deleting-" mark may be left behind.
  EXPECT_TRUE(QDir(s.root() + "/profiles").entryList({"field.deleting-*"}, QDir::Dirs).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(files));
  // The pattern ends in "-2", so it skips the five folders made above and finds only the one that
  // holds the files.
  const QStringList aside = QDir(paths::defaultFilesDir()).entryList({"field.deleted-*-2"}, QDir::Dirs);
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(readText(paths::defaultFilesDir() + "/" + aside.front() + "/mailbox/a.txt"), "kept");
  EXPECT_EQ(registryIds(s.root()), (QStringList{"home", "spare"}));
  EXPECT_FALSE(profiles::remove(id, &error));
  EXPECT_EQ(error, "That profile no longer exists.");
}

TEST(Profiles, HandEditedIdsCannotReachOutsideTheProfilesFolder) {
  ScratchRoot s;
  writeText(s.root() + "/outside.txt", "precious");
  writeText(s.root() + "/profiles/x/keep.txt", "keep");
  // Used as paths, the ids of entries 2 to 4 would lead out of the profiles folder or into a
  // subfolder of another. Entries 1 and 5 are well formed and have to survive.
  writeText(s.root() + "/profiles.ini",
            "[General]\nactive=home\n[profiles]\n1\\id=home\n1\\name=Home\n2\\id=..\n2\\name=Up\n3\\id=../x\n"
            "3\\name=X\n4\\id=a/b\n4\\name=AB\n5\\id=ok-2\n5\\name=Ok\nsize=5\n");
  ASSERT_TRUE(profiles::initialize({}));
  std::vector<QString> ids;
  for (const auto& p : profiles::all()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<QString>{"home", "ok-2"}));
  QString error;
  for (const char* bad : {"..", "../x", "a/b", "."}) {
    EXPECT_FALSE(profiles::remove(bad, &error)) << bad;
    // A malformed id gets the same answer as an unknown one, and the files read below show that
    // nothing was deleted on the way.
    EXPECT_EQ(error, "That profile no longer exists.");
  }
  EXPECT_EQ(readText(s.root() + "/outside.txt"), "precious");
  EXPECT_EQ(readText(s.root() + "/profiles/x/keep.txt"), "keep");
  EXPECT_TRUE(profiles::callsignOf("../x").isEmpty());
}

TEST(Profiles, InstanceOpensOrCreatesWithoutChangingTheRemembered) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  profiles::create("Field Day");
  struct Case {
    const char* requested;
    const char* opened;
  };
  // A request is matched against names and ids without regard to case. "Portable" matches nothing
  // and is created; "portable" then finds that same profile after a restart instead of making
  // another.
  const Case cases[] = {{"field day", "field-day"}, {"FIELD-DAY", "field-day"}, {"Portable", "portable"},
                        {"portable", "portable"}};
  for (const Case& c : cases) {
    restart(s);
    ASSERT_TRUE(profiles::initialize(c.requested)) << c.requested;
    EXPECT_EQ(profiles::activeId().toStdString(), c.opened) << c.requested;
    // A requested profile is opened for this run only: the remembered one, which a start without a
    // request goes back to, stays home.
    EXPECT_NE(readText(s.root() + "/profiles.ini").find("active=home\n"), std::string::npos) << c.requested;
  }
  EXPECT_EQ(registryIds(s.root()), (QStringList{"home", "field-day", "portable"}));
  EXPECT_EQ(profiles::byId("portable").name, "Portable");
  QSettings made(s.root() + "/profiles/portable/tandrel.ini", QSettings::IniFormat);
  EXPECT_EQ(made.value("relay/forward_fsq").toString(), "true");
  EXPECT_EQ(made.value("station/answer_heard_list").toString(), "true");
  // Unlike a profile made with create, this one gets the defaults but no files/dir entry.
  EXPECT_FALSE(made.contains("files/dir"));
}

TEST(Profiles, ARememberedProfileThatIsGoneOpensTheFirst) {
  ScratchRoot s;
  writeText(s.root() + "/profiles.ini",
            "[General]\nactive=gone\n[profiles]\n1\\id=field\n1\\name=Field\n2\\id=home\n2\\name=\nsize=2\n");
  ASSERT_TRUE(profiles::initialize({}));
  EXPECT_EQ(profiles::activeId(), "field");
  EXPECT_EQ(profiles::byId("home").name, "home");  // an empty name reads as the id
  // The profile that was opened instead is written back, so the remembered id names an existing
  // entry again.
  EXPECT_NE(readText(s.root() + "/profiles.ini").find("active=field\n"), std::string::npos);
}

TEST(Profiles, AnOlderLayoutBecomesHome) {
  ScratchRoot s;
  writeText(s.root() + "/tandrel.ini", "[station]\nmycall=N0CALL\n");
  const QString legacy = paths::legacyAppDataDir();
  QDir().mkpath(legacy);
  ASSERT_EQ(sqlite(legacy + "/history.sqlite",
                   "PRAGMA journal_mode=WAL; CREATE TABLE m(t); INSERT INTO m VALUES('cq'),('de');"),
            "wal");
  writeText(legacy + "/history.sqlite.pre-profiles", "older copy");
  // The channel log's target exists already: not overwritten, source kept.
  writeText(legacy + "/channel.sqlite", "legacy channel");
  writeText(s.root() + "/profiles/home/channel.sqlite", "newer channel");
  // An instance file of an older version, and its database folder.
  writeText(s.root() + "/tandrel-Field Day.ini", "[station]\nmycall=FIELD\n");
  const QString fieldDb = QFileInfo(legacy).path() + "/Tandrel-Field Day";
  QDir().mkpath(fieldDb);
  ASSERT_EQ(sqlite(fieldDb + "/history.sqlite", "CREATE TABLE m(t); INSERT INTO m VALUES('field');"), "");

  ASSERT_TRUE(profiles::initialize({}));
  // The old main settings become home. An instance file gives its name from the part after
  // "tandrel-", so "tandrel-Field Day.ini" becomes the profile "Field Day" with the id
  // "field-day".
  EXPECT_EQ(registryIds(s.root()), (QStringList{"home", "field-day"}));
  EXPECT_EQ(profiles::byId("field-day").name, "Field Day");
  EXPECT_EQ(profiles::callsignOf("home"), "N0CALL");
  EXPECT_EQ(profiles::callsignOf("field-day"), "FIELD");
  // Both rows must arrive, in order, which shows that the content of the database was taken over
  // and not just its file name.
  EXPECT_EQ(sqlite(s.root() + "/profiles/home/history.sqlite", "SELECT group_concat(t) FROM m;"), "cq,de");
  EXPECT_EQ(sqlite(s.root() + "/profiles/field-day/history.sqlite", "SELECT t FROM m;"), "field");
  EXPECT_EQ(readText(s.root() + "/profiles/home/channel.sqlite"), "newer channel");
  EXPECT_EQ(readText(legacy + "/channel.sqlite"), "legacy channel");
  // The originals are put aside, and an older put-aside copy is kept.
  EXPECT_FALSE(QFileInfo::exists(s.root() + "/tandrel.ini"));
  EXPECT_EQ(readText(s.root() + "/tandrel.ini.pre-profiles"), "[station]\nmycall=N0CALL\n");
  // The database put aside now has the plain name with its two rows, and the older copy has been
  // shifted to "-2", so neither replaces the other.
  EXPECT_EQ(sqlite(legacy + "/history.sqlite.pre-profiles", "SELECT count(*) FROM m;"), "2");
  EXPECT_EQ(readText(legacy + "/history.sqlite.pre-profiles-2"), "older copy");
  EXPECT_FALSE(QFileInfo::exists(legacy + "/history.sqlite"));
}

TEST(Profiles, DuplicateCopiesSettingsAndDatabases) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  const QString home = s.root() + "/profiles/home";
  {
    tandrel::desktop::AppSettings settings;
    settings.setValue("station/mycall", "N0CALL");
    settings.setValue("files/dir", s.base() + "/own-files");
    // Set so that its absence from the copy can be checked: the copy points at the default files
    // root, where its own letters have not been brought over yet.
    settings.setValue("files/migrated", true);
  }
  ASSERT_EQ(sqlite(home + "/channel.sqlite", "CREATE TABLE c(x); INSERT INTO c VALUES(1),(2),(3);"), "");
  QString error;
  EXPECT_TRUE(profiles::duplicate("home", "home", &error).isEmpty());
  EXPECT_EQ(error, "There is already a profile called \"home\".");
  EXPECT_TRUE(profiles::duplicate("gone", "Copy", &error).isEmpty());
  EXPECT_EQ(error, "That profile no longer exists.");
  const QString id = profiles::duplicate("home", "Home copy", &error);
  ASSERT_EQ(id, "home-copy") << error.toStdString();
  QSettings copy(s.root() + "/profiles/home-copy/tandrel.ini", QSettings::IniFormat);
  EXPECT_EQ(copy.value("station/mycall").toString(), "N0CALL");
  EXPECT_EQ(copy.value("files/dir").toString(), paths::defaultFilesDir());
  EXPECT_FALSE(copy.contains("files/migrated"));
  // 1 + 2 + 3 = 6, so all three rows were copied.
  EXPECT_EQ(sqlite(s.root() + "/profiles/home-copy/channel.sqlite", "SELECT sum(x) FROM c;"), "6");
  // The source has no history database, so none is made for the copy.
  EXPECT_FALSE(QFileInfo::exists(s.root() + "/profiles/home-copy/history.sqlite"));
  // The open profile keeps its own files folder; only the copy was changed.
  EXPECT_EQ(tandrel::desktop::AppSettings().value("files/dir").toString(), s.base() + "/own-files");
  EXPECT_EQ(registryIds(s.root()), (QStringList{"home", "home-copy"}));
}

TEST(Profiles, ADuplicateOfALiveDatabaseIsWholeAndConsistent) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  const QString db = s.root() + "/profiles/home/history.sqlite";
  ASSERT_EQ(sqlite(db, "PRAGMA journal_mode=WAL; CREATE TABLE m(n INTEGER, body TEXT);"), "wal");
  // A writer on its own connection, committing one row at a time.
  QString script = "PRAGMA busy_timeout=5000;\n";
  // Each INSERT outside a transaction is a commit of its own. Numbers run from 0 without a gap,
  // and 64 random bytes in hex are 128 characters; the last check relies on both.
  for (int i = 0; i < 20000; ++i) script += QStringLiteral("INSERT INTO m VALUES(%1, hex(randomblob(64)));\n").arg(i);
  writeText(s.base() + "/writer.sql", script.toUtf8());
  QProcess writer;
  writer.setStandardInputFile(s.base() + "/writer.sql");
  writer.start("sqlite3", {db});
  ASSERT_TRUE(writer.waitForStarted(30000));
  int before = 0;
  // Waits until at least 200 rows are committed, so the copy begins while the writer is busy.
  // After 600 rounds it gives up, and the assertion below fails.
  for (int tries = 0; tries < 600 && before < 200; ++tries) {
    before = sqlite(db, "SELECT count(*) FROM m;").toInt();
    QThread::msleep(20);
  }
  ASSERT_GE(before, 200);
  QString error;
  const QString id = profiles::duplicate("home", "Snapshot", &error);
  ASSERT_EQ(id, "snapshot") << error.toStdString();
  // Has to be read before the kill, after which the writer would count as stopped in every run.
  const bool writerStillRunning = writer.state() != QProcess::NotRunning;
  writer.kill();
  writer.waitForFinished(30000);
  const QString copy = s.root() + "/profiles/snapshot/history.sqlite";
  EXPECT_EQ(sqlite(copy, "PRAGMA integrity_check;"), "ok");
  const int copied = sqlite(copy, "SELECT count(*) FROM m;").toInt();
  // Rows counted before the copy began were already committed, so the copy has to hold at least
  // those. It may hold more, because the writer went on.
  EXPECT_GE(copied, before);
  // Rows are whole and numbered without a gap.
  EXPECT_EQ(sqlite(copy, "SELECT max(n) + 1 = count(*) AND min(length(body)) = 128 FROM m;"), "1");
  // Only noted, not a failure: the copy is still good, but that run may not have tested copying
  // during writes.
  if (!writerStillRunning) GTEST_LOG_(INFO) << "the writer had finished before the copy ended";
}

TEST(Profiles, ActivateMovesTheLockAndTheRemembered) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  profiles::create("Field");
  QString error;
  EXPECT_FALSE(profiles::activate("gone", &error));
  EXPECT_EQ(error, "That profile no longer exists.");
  // The id is found without regard to case, and from here on the stored spelling "field" is used
  // in paths and in the registry.
  ASSERT_TRUE(profiles::activate("FIELD", &error));
  EXPECT_EQ(profiles::activeId(), "field");
  EXPECT_EQ(paths::activeProfile(), "field");
  EXPECT_EQ(paths::configFile(), s.root() + "/profiles/field/tandrel.ini");
  EXPECT_TRUE(QFileInfo::exists(s.root() + "/profiles/field/tandrel.lock"));
  // The lock of the profile that was left is gone, so another process could open home now.
  EXPECT_FALSE(QFileInfo::exists(s.root() + "/profiles/home/tandrel.lock"));
  EXPECT_NE(readText(s.root() + "/profiles.ini").find("active=field\n"), std::string::npos);
  // Activating the profile that is already open succeeds and is not refused because of its own
  // lock.
  EXPECT_TRUE(profiles::activate("field", &error));
}

}  // namespace
