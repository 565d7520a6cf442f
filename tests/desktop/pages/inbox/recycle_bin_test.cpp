// The deleted-items bin on real files: names, restores, purges, a damaged
// or unwritable index, a copy across file systems, edited index entries,
// and a child killed at random moments while it bins, restores and purges.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/engine/services/recycle_bin.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace {

using namespace tandrel::desktop;
using namespace std::chrono_literals;

// Exercises the recycle:: functions against real files under a scratch root that BinWorld sets up
// for one test at a time. Most tests write a file, bin it, sometimes rewrite the index by hand or
// damage it, then list, restore or purge and compare the bytes on disk. The crash loop runs this
// same binary as a child process, which takes the root to work in from this environment variable
// and reports its steps on standard output. The parent kills it, gathers the reports over all
// rounds and checks the folders against them.
constexpr const char* kBinRootVariable = "KELDRIN_BIN_CRASH_ROOT";

// Cleaned, because the tests compare this path as text, both for equality and as a prefix of
// stored paths.
QString binFolder() { return QDir::cleanPath(paths::deletedFilesDir()); }

// Creates the parent folders and replaces a file that is already there. The absolute path it
// returns is what tests later compare with an entry's original.
QString writeText(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return QFileInfo(path).absoluteFilePath();
}

// A missing or unreadable file gives empty bytes, so comparing the result with non-empty text also
// proves that the file exists.
QByteArray readBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Includes the index and its backup, not just binned files. Hidden files are left out, since
// QDir::Hidden is not asked for.
QStringList binNames() {
  QStringList names = QDir(binFolder()).entryList(QDir::Files, QDir::Name);
  return names;
}

// The root member is built before the constructor body runs, so ensureFilesDirs() already works
// with the ScratchRoot in place. The index failure switch is not held in this object, so it is
// cleared on both entry and exit; a test that stops early on an ASSERT cannot pass it on to the
// next one.
struct BinWorld {
  BinWorld() {
    paths::ensureFilesDirs();
    recycle::testFailIndexWrites(false);
  }
  ~BinWorld() { recycle::testFailIndexWrites(false); }
  BinWorld(const BinWorld&) = delete;
  BinWorld& operator=(const BinWorld&) = delete;
  QString files(const QString& rel) const { return QDir::cleanPath(paths::filesDir()) + QLatin1Char('/') + rel; }
  keldrin::test::ScratchRoot root;
};

// Covers how names are chosen on the way into the bin and on the way out. Two files named
// report.txt and one named like the bin's own index are binned, then one report.txt is restored to
// a place that is taken.
TEST(RecycleBinNames, NumberedReservedAndRestoredNames) {
  BinWorld w;
  const QString a = writeText(w.files(QStringLiteral("docs/report.txt")), "one");
  const QString b = writeText(w.files(QStringLiteral("other/report.txt")), "two");
  const QString index = writeText(w.files(QStringLiteral("docs/index.json")), "[not the bin's]");
  ASSERT_TRUE(recycle::binFile(a));
  ASSERT_TRUE(recycle::binFile(b));
  ASSERT_TRUE(recycle::binFile(index));
  // The second report.txt gets its number after the extension. The user's index.json is stored as
  // _index.json, because index.json and index.json.bak belong to the bin itself.
  EXPECT_EQ(binNames(), (QStringList{"_index.json", "index.json", "index.json.bak", "report.txt",
                                     "report.txt (1)"}));
  // Nothing to do: an empty path, one that is not there, a folder.
  for (const QString& path : {QString(), w.files(QStringLiteral("nope.txt")), w.files(QStringLiteral("docs"))}) {
    // Nothing to bin counts as success, and the listing below still has three entries, so these
    // calls added none.
    EXPECT_TRUE(recycle::binFile(path)) << path.toStdString();
  }
  EXPECT_EQ(recycle::listFiles().size(), 3U);

  // Restoring beside files of the same name: " (restored)", then " (restored 2)".
  writeText(a, "new one");
  writeText(w.files(QStringLiteral("docs/report (restored).txt")), "taken");
  for (const recycle::BinnedFile& e : recycle::listFiles()) {
    if (e.original == a) {
      ASSERT_TRUE(recycle::restoreFile(e));
    }
  }
  // Both docs/report.txt and docs/report (restored).txt are taken by now, so the binned "one"
  // lands on the next free name and neither file is overwritten.
  EXPECT_EQ(readBytes(w.files(QStringLiteral("docs/report (restored 2).txt"))), QByteArray("one"));
  EXPECT_EQ(readBytes(a), QByteArray("new one"));
  EXPECT_EQ(recycle::listFiles().size(), 2U);
}

// Purging one of two names that differ only in case must drop just that one's index entry. If the
// index matched names without regard to case, the other would lose its origin and could not go
// back to its folder.
TEST(RecycleBinNames, NamesDifferingOnlyInCaseAreTwoEntries) {
  BinWorld w;
  const QString upper = writeText(w.files(QStringLiteral("a/Report.txt")), "upper");
  const QString lower = writeText(w.files(QStringLiteral("b/report.txt")), "lower");
  ASSERT_TRUE(recycle::binFile(upper));
  ASSERT_TRUE(recycle::binFile(lower));
  std::vector<recycle::BinnedFile> listed = recycle::listFiles();
  ASSERT_EQ(listed.size(), 2U);
  const auto upperEntry = std::find_if(listed.begin(), listed.end(),
                                       [&](const recycle::BinnedFile& e) { return e.original == upper; });
  ASSERT_NE(upperEntry, listed.end());
  ASSERT_TRUE(recycle::purgeFile(*upperEntry));
  listed = recycle::listFiles();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].original, lower);  // the other keeps its origin
  ASSERT_TRUE(recycle::restoreFile(listed[0]));
  EXPECT_EQ(readBytes(lower), QByteArray("lower"));
}

TEST(RecycleBinIndex, EditedEntriesPointingOutsideAreUnknownFiles) {
  BinWorld w;
  const QString outside = w.root.base() + QStringLiteral("/outside.txt");
  writeText(outside, "keep me");
  const QString kept = writeText(w.files(QStringLiteral("docs/kept.txt")), "kept");
  ASSERT_TRUE(recycle::binFile(kept));
  QJsonArray index = recycle::readIndex();
  ASSERT_EQ(index.size(), 1);
  // One change to an index entry. An empty value stands for a different edit: stored_name is
  // removed and an absolute stored path to the outside file is put in its place.
  struct Edit {
    const char* key;
    QString value;
  };
  for (const Edit& edit : {Edit{"stored_name", QStringLiteral("../../outside.txt")},
                           Edit{"stored_name", QString()}, Edit{"original_rel", QStringLiteral("../../outside.txt")}}) {
    QJsonObject o = index[0].toObject();
    if (edit.value.isEmpty()) {
      o.remove(QStringLiteral("stored_name"));
      o.insert(QStringLiteral("stored"), outside);
    } else {
      o.insert(QString::fromLatin1(edit.key), edit.value);
    }
    // The index is written through the bin's own writer, so it is well formed and only the paths
    // in it are wrong.
    ASSERT_TRUE(recycle::writeIndex(QJsonArray{o}));
    // Purging what the edited index names deletes nothing outside the bin.
    for (const recycle::BinnedFile& e : recycle::listFiles()) {
      // Whatever the entry claims, a listed file must lie inside the bin folder, since purgeFile()
      // below acts on this listing.
      EXPECT_TRUE(e.stored.startsWith(binFolder() + QLatin1Char('/'))) << e.stored.toStdString();
      EXPECT_NE(e.original, outside);
    }
    for (const recycle::BinnedFile& e : recycle::listFiles()) recycle::purgeFile(e);
    // The purge has emptied the bin of this file, so it is written and binned again. The index
    // read next gives the following edit, and the check after the loop, an unedited entry to start
    // from.
    ASSERT_TRUE(recycle::binFile(writeText(kept, "kept")));
    index = recycle::readIndex();
    EXPECT_EQ(readBytes(outside), QByteArray("keep me")) << edit.key;
  }
  // An origin outside the files folder: the bin file is adopted as unknown
  // and restores into the files folder, not over the outside file.
  QJsonObject o = index[0].toObject();
  o.insert(QStringLiteral("original_rel"), QStringLiteral("../../outside.txt"));
  ASSERT_TRUE(recycle::writeIndex(QJsonArray{o}));
  std::vector<recycle::BinnedFile> listed = recycle::listFiles();
  ASSERT_EQ(listed.size(), 1U);
  // An empty original marks a file of unknown origin. It is restored straight into the files
  // folder, as kept.txt and not docs/kept.txt.
  EXPECT_TRUE(listed[0].original.isEmpty());
  ASSERT_TRUE(recycle::restoreFile(listed[0]));
  EXPECT_EQ(readBytes(w.files(QStringLiteral("kept.txt"))), QByteArray("kept"));
  EXPECT_EQ(readBytes(outside), QByteArray("keep me"));
}

// An entry without original_rel is trusted only for a place inside the
// files folder, or inside the folder its stored path says it was binned
// from (the files folder moved since); any other place is restored into
// the files folder under its name, beside what is there, and the operator
// is told.
TEST(RecycleBinIndex, AnAbsoluteOriginOutsideTheFilesFolderRestoresIntoIt) {
  BinWorld w;
  const QString elsewhere = w.root.base() + QStringLiteral("/elsewhere");
  const QString victim = writeText(elsewhere + QStringLiteral("/victim.txt"), "keep me");
  const QString oldFiles = w.root.base() + QStringLiteral("/old-files");
  // Only docs is created under the old folder; gone never is. The two "folder moved" cases
  // therefore show that the result does not depend on whether the old place still exists.
  QDir().mkpath(oldFiles + QStringLiteral("/docs"));
  // One index entry and where it must be restored to. The what text is both the trace label and
  // the content of the binned file, so the bytes found at restoredTo show which case they came
  // from.
  struct Case {
    const char* what;
    QString original;
    QString stored;  // the old absolute form; empty: stored_name only
    QString restoredTo;
    bool notice;
  };
  // Example of a moved folder: stored is old-files/deleted/moved.txt, so the file was binned from
  // old-files. The original old-files/docs/moved.txt lies in there, and its remainder
  // docs/moved.txt is applied to the present files folder. With no stored path to vouch for it, an
  // outside or relative original keeps only its file name, and a notice is given.
  const Case cases[] = {
      {"a new file outside", elsewhere + QStringLiteral("/new.txt"), QString(), w.files(QStringLiteral("new.txt")), true},
      {"over a file outside", victim, QString(), w.files(QStringLiteral("victim.txt")), true},
      {"a relative place", QStringLiteral("docs/rel.txt"), QString(), w.files(QStringLiteral("rel.txt")), true},
      {"inside the files folder", w.files(QStringLiteral("docs/in.txt")), QString(), w.files(QStringLiteral("docs/in.txt")),
       false},
      {"the folder moved, the old one kept", oldFiles + QStringLiteral("/docs/moved.txt"),
       oldFiles + QStringLiteral("/deleted/moved.txt"), w.files(QStringLiteral("docs/moved.txt")), false},
      {"the folder moved, the old one gone", oldFiles + QStringLiteral("/gone/moved.txt"),
       oldFiles + QStringLiteral("/deleted/moved.txt"), w.files(QStringLiteral("gone/moved.txt")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is binned under the same name as the case's original, because the name it is
    // restored under is expected to match.
    const QString file = writeText(w.files(QStringLiteral("docs/") + QFileInfo(c.original).fileName()), c.what);
    ASSERT_TRUE(recycle::binFile(file));
    QJsonArray index = recycle::readIndex();
    // Holds in each round because the restore of the previous case took its entry out of the bin
    // again.
    ASSERT_EQ(index.size(), 1);
    QJsonObject o = index[0].toObject();
    // Without original_rel the entry has only the absolute original to go by, which is the form
    // under test.
    o.remove(QStringLiteral("original_rel"));
    o.insert(QStringLiteral("original"), c.original);
    if (!c.stored.isEmpty()) o.insert(QStringLiteral("stored"), c.stored);
    ASSERT_TRUE(recycle::writeIndex(QJsonArray{o}));
    const std::vector<recycle::BinnedFile> listed = recycle::listFiles();
    ASSERT_EQ(listed.size(), 1U);
    const recycle::RestoreOutcome restored = recycle::restoreFile(listed[0]);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored.path, c.restoredTo);
    EXPECT_EQ(readBytes(c.restoredTo), QByteArray(c.what));
    EXPECT_EQ(!restored.notice.isEmpty(), c.notice) << restored.notice.toStdString();
    if (c.notice) {
      EXPECT_TRUE(restored.notice.contains(QDir::toNativeSeparators(c.original)));
    }
    QFile::remove(c.restoredTo);
  }
  // Nothing was written outside the files folder.
  EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files), QStringList{QStringLiteral("victim.txt")});
  EXPECT_EQ(readBytes(victim), QByteArray("keep me"));
  // The old folder still exists in one case, yet nothing may be restored into it.
  EXPECT_TRUE(QDir(oldFiles + QStringLiteral("/docs")).entryList(QDir::Files).isEmpty());
}

TEST(RecycleBinIndex, AFailedIndexWriteLeavesAFileTheListingAdopts) {
  BinWorld w;
  const QString file = writeText(w.files(QStringLiteral("docs/lost.txt")), "twelve bytes");
  recycle::testFailIndexWrites(true);
  // Binning succeeds although the index cannot be written: the file has been moved, and the next
  // listing finds it without an entry.
  ASSERT_TRUE(recycle::binFile(file));
  EXPECT_FALSE(QFileInfo::exists(file));
  recycle::testFailIndexWrites(false);
  const std::vector<recycle::BinnedFile> listed = recycle::listFiles();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_TRUE(listed[0].original.isEmpty());
  EXPECT_EQ(listed[0].bytes, 12);
  // An adopted file has no recorded deletion time, but it must get a recent one. An entry without
  // a time is purged at once by purgeExpiredFiles(), as the expiry test shows.
  EXPECT_LE(listed[0].deletedAt.secsTo(QDateTime::currentDateTime()), 60);
  ASSERT_TRUE(recycle::restoreFile(listed[0]));
  // The origin was lost with the index write, so the file returns to the files folder itself and
  // not to docs.
  EXPECT_EQ(readBytes(w.files(QStringLiteral("lost.txt"))), QByteArray("twelve bytes"));
}

TEST(RecycleBinIndex, ADamagedIndexIsSetAsideAndTheBackupTakesItsPlace) {
  for (const bool withBackup : {true, false}) {
    SCOPED_TRACE(withBackup ? "with a backup" : "without a backup");
    // Built inside the loop, so each pass starts with a new root, an empty bin and no damaged
    // index left over.
    BinWorld w;
    const QString one = writeText(w.files(QStringLiteral("docs/one.txt")), "1");
    const QString two = writeText(w.files(QStringLiteral("docs/two.txt")), "2");
    ASSERT_TRUE(recycle::binFile(one));
    ASSERT_TRUE(recycle::binFile(two));  // the backup now holds one entry
    const QString index = binFolder() + QStringLiteral("/index.json");
    if (!withBackup) QFile::remove(index + QStringLiteral(".bak"));
    writeText(index, "{ damaged");
    const std::vector<recycle::BinnedFile> listed = recycle::listFiles();
    QStringList damaged = QDir(binFolder()).entryList({QStringLiteral("index.json.damaged-*")}, QDir::Files);
    ASSERT_EQ(damaged.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^index\\.json\\.damaged-\\d{8}-\\d{6}$")).match(damaged[0]).hasMatch());
    // Both files are listed either way: from the backup, or adopted.
    ASSERT_EQ(listed.size(), 2U);
    int withOrigin = 0;
    for (const recycle::BinnedFile& e : listed) withOrigin += e.original.isEmpty() ? 0 : 1;
    // The backup is one write behind the index. It knows one.txt but not two.txt, so one entry
    // keeps its origin and the other is adopted; with no backup, both are adopted.
    EXPECT_EQ(withOrigin, withBackup ? 1 : 0);
    // Listing must also have left a readable index behind. A missing file reads as empty bytes,
    // which parse to a null document, so this catches that too.
    EXPECT_FALSE(QJsonDocument::fromJson(readBytes(index)).isNull());
    // A second damaged index in the same second gets "-2".
    writeText(index, "{ damaged again");
    recycle::listFiles();
    damaged = QDir(binFolder()).entryList({QStringLiteral("index.json.damaged-*")}, QDir::Files);
    // The first damaged index must survive beside the second. The count is two whether or not the
    // clock has moved on to another second in between.
    EXPECT_EQ(damaged.size(), 2);
  }
}

TEST(RecycleBinCopy, AFileOnAnotherFileSystemIsCopiedAndRemoved) {
  BinWorld w;
  // The test needs a second file system, because a plain rename cannot move a file from one to
  // another.
  if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  // The process id keeps runs going on at the same time from sharing a file in this common folder.
  const QString path = QStringLiteral("/dev/shm/keldrin-bin-%1.txt").arg(::getpid());
  writeText(path, "on tmpfs");
  ASSERT_TRUE(recycle::binFile(path));
  EXPECT_FALSE(QFileInfo::exists(path));
  const std::vector<recycle::BinnedFile> listed = recycle::listFiles();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(readBytes(listed[0].stored), QByteArray("on tmpfs"));
  // Its place is outside the files folder: it comes back into that folder.
  const recycle::RestoreOutcome restored = recycle::restoreFile(listed[0]);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_EQ(restored.path, w.files(QFileInfo(path).fileName()));
  EXPECT_EQ(readBytes(restored.path), QByteArray("on tmpfs"));
  EXPECT_TRUE(restored.notice.contains(path)) << restored.notice.toStdString();
  QFile::remove(path);
}

// Follows the order a caller must keep: work out the letter's place in the full text, bin the
// letter, then rewrite the mailbox without it. The letter starts at offset 13 and is 14 bytes
// long, so the rewritten file holds the first and third letters, and restoring puts the second
// back between them.
TEST(RecycleBinLetters, ALetterCutFromAMergedFileGoesBackInPlace) {
  BinWorld w;
  const QString folder = paths::mailboxDir();
  const std::string text = "first letter\nsecond letter\nthird letter\n";
  ASSERT_TRUE(mailbox::writeEntry(folder, "merged.txt", text));
  const std::string letter = "second letter\n";
  const std::size_t at = text.find(letter);
  const mailbox::LetterPlace place = mailbox::placeOf(text, at, letter.size());
  const QString path = mailbox::entryPath(folder, QStringLiteral("merged.txt"));
  // The letter goes into the bin before it is cut from the mailbox. An interruption between the
  // two steps then leaves it in both places; the other order could leave it in neither.
  const std::optional<recycle::BinnedFile> kept = recycle::binMailboxLetter(path, letter, place);
  ASSERT_TRUE(kept.has_value());
  std::string rest = text;
  rest.erase(at, letter.size());
  ASSERT_TRUE(mailbox::writeEntry(folder, "merged.txt", rest));
  ASSERT_TRUE(recycle::restoreFile(*kept));
  EXPECT_EQ(readBytes(path).toStdString(), text);
  EXPECT_TRUE(recycle::listFiles().empty());
}

TEST(RecycleBinExpiry, OnlyEntriesPastTheDaysGo) {
  BinWorld w;
  for (const char* name : {"old.txt", "young.txt", "epoch.txt"}) {
    ASSERT_TRUE(recycle::binFile(writeText(w.files(QStringLiteral("docs/") + QLatin1String(name)), name)));
  }
  QJsonArray index = recycle::readIndex();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  for (int i = 0; i < index.size(); ++i) {
    QJsonObject o = index[i].toObject();
    const QString name = o.value(QStringLiteral("stored_name")).toString();
    // The LL suffix matters: 31 days of 86400000 ms is 2678400000, more than a 32-bit int can
    // hold. With a limit of 30 days this entry is one day over and the 29-day one is a day short.
    if (name == QStringLiteral("old.txt")) o.insert(QStringLiteral("deleted_at"), now - 31LL * 86400000);
    if (name == QStringLiteral("young.txt")) o.insert(QStringLiteral("deleted_at"), now - 29LL * 86400000);
    // With no deletion time at all the entry counts as past the limit and goes with the old one.
    if (name == QStringLiteral("epoch.txt")) o.remove(QStringLiteral("deleted_at"));
    // QJsonObject is a value, so the edited copy has to be stored back into the array.
    index[i] = o;
  }
  ASSERT_TRUE(recycle::writeIndex(index));
  // Zero or negative days turn expiry off; they do not purge everything.
  for (const int days : {0, -3}) {
    recycle::purgeExpiredFiles(days);
    EXPECT_EQ(recycle::readIndex().size(), 3);
  }
  recycle::purgeExpiredFiles(30);
  const std::vector<recycle::BinnedFile> listed = recycle::listFiles();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_TRUE(listed[0].stored.endsWith(QStringLiteral("/young.txt")));
  EXPECT_FALSE(QFileInfo::exists(binFolder() + QStringLiteral("/old.txt")));
}

// --- The crash loop ---

QByteArray sha(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

// The number makes each letter's text unique, so a plain text search tells whose letter it is.
QString crashLetter(long n) { return QStringLiteral("beta %1 of the merged file\n").arg(n); }
// Built from n alone, so the parent can rebuild the exact expected file from the number the child
// reported.
std::string crashMailbox(long n) {
  return QStringLiteral("alpha %1\n").arg(n).toStdString() + crashLetter(n).toStdString() +
         QStringLiteral("gamma %1\n").arg(n).toStdString();
}

// Writes the whole line with one unbuffered call. Once it returns, the line is in the pipe and
// outlives a SIGKILL; text still in a stream buffer would die with the process.
void say(const std::string& line) {
  const std::string out = line + "\n";
  ASSERT_EQ(::write(STDOUT_FILENO, out.data(), out.size()), static_cast<ssize_t>(out.size()));
}

// The child half: bins, restores and purges files, and cuts letters out of
// merged mailbox files and puts them back, reporting each finished step.
TEST(RecycleBinCrashLoop, ChildWorksUntilKilled) {
  const char* root = std::getenv(kBinRootVariable);
  if (root == nullptr) GTEST_SKIP() << "runs only as the crash loop's child";
  keldrin::test::qtApp();
  tandrel::desktop::profiles::resetForTesting();
  paths::setRootDir(QString::fromLocal8Bit(root));
  const long base = std::strtol(std::getenv("KELDRIN_BIN_CRASH_BASE"), nullptr, 10);
  const QString files = QDir::cleanPath(paths::filesDir());
  // If the parent goes away without killing it, the child ends by itself. The limit is longer than
  // the 60 seconds the parent waits for the first report.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  for (long n = base; std::chrono::steady_clock::now() < give_up; ++n) {
    const QByteArray content = QStringLiteral("file %1 ").arg(n).toUtf8() + QByteArray(2000, 'x');
    // Each fifth file shares the name fsame.txt, so files 5 and 10 compete for one name in the bin
    // and for one original place.
    const QString path = files + QStringLiteral("/docs/f%1.txt").arg(n % 5 == 0 ? QStringLiteral("same")
                                                                              : QString::number(n));
    // A restored file may be standing here. Writing over it would destroy content already reported
    // as made, and the parent would count it as lost.
    if (QFileInfo::exists(path)) continue;
    writeText(path, content);
    // Said only after the file is written and closed, so the parent may demand to find whatever
    // was reported.
    say("made " + sha(content).toStdString());
    if (!recycle::binFile(path)) continue;
    if (n % 3 == 0) {
      const std::vector<recycle::BinnedFile> listed = recycle::listFiles();
      if (!listed.empty() && !listed.back().mailboxLetter) recycle::restoreFile(listed.back());
    }
    if (n % 7 == 0) {
      for (const recycle::BinnedFile& e : recycle::listFiles()) {
        if (e.mailboxLetter) continue;
        // Said before the purge, unlike the other reports. A kill in between leaves the file
        // either present or gone, and the parent accepts both.
        say("purging " + sha(readBytes(e.stored)).toStdString());
        recycle::purgeFile(e);
        break;
      }
    }
    if (n % 2 == 0) {
      const QString folder = paths::mailboxDir();
      const std::string name = "m" + std::to_string(n) + ".txt";
      const std::string text = crashMailbox(n);
      if (!mailbox::writeEntry(folder, name, text)) continue;
      // From here on the parent expects the file to exist and the letter to be in it or in the
      // bin.
      say("mailbox " + std::to_string(n));
      const std::string letter = crashLetter(n).toStdString();
      const std::size_t at = text.find(letter);
      const QString entry = mailbox::entryPath(folder, QString::fromStdString(name));
      const std::optional<recycle::BinnedFile> kept =
          recycle::binMailboxLetter(entry, letter, mailbox::placeOf(text, at, letter.size()));
      if (!kept) continue;
      std::string rest = text;
      rest.erase(at, letter.size());
      // If the cut fails, the letter is still in the mailbox, so the copy in the bin is dropped.
      if (!mailbox::writeEntry(folder, name, rest)) recycle::purgeFile(*kept);
      // Half of the cut letters go back at once; the others stay in the bin for the parent to
      // restore at the end.
      if (n % 4 == 0) recycle::restoreFile(*kept);
    }
  }
}

// Steps reported by all children so far. Files are known by the hash of their content, because
// binning and restoring may rename them.
struct CrashReport {
  std::set<std::string> made;
  std::set<std::string> purging;
  std::set<long> mailboxes;
};

// Expects the complete output of one child, so that no line is split between two calls. Test
// framework output shares the stream and is skipped, since its lines do not start with one of the
// three words.
void readReport(const QByteArray& out, CrashReport& report) {
  std::istringstream lines(out.toStdString());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word;
    std::string value;
    if (!(fields >> word >> value)) continue;
    if (word == "made") report.made.insert(value);
    if (word == "purging") report.purging.insert(value);
    if (word == "mailbox") report.mailboxes.insert(std::stol(value));
  }
}

// Every file's content where it came from or in the bin, never both, never
// lost unless purged; every cut letter in its mailbox file or the bin; the
// index parses; a listing names each bin file once.
void checkBin(const CrashReport& report) {
  const QString index = binFolder() + QStringLiteral("/index.json");
  // A child may be killed before it has written any index, so a missing one is accepted.
  if (QFileInfo::exists(index)) {
    EXPECT_TRUE(QJsonDocument::fromJson(readBytes(index)).isArray()) << "index.json does not parse";
  }
  std::map<std::string, int> seen;
  QStringList binTexts;
  // A file the bin adopted after a kill (moved in, the index not yet written)
  // has no original place and is restored into the files folder itself.
  for (const QString& folder : {QDir::cleanPath(paths::filesDir()) + QStringLiteral("/docs"),
                                QDir::cleanPath(paths::filesDir()), binFolder()}) {
    // The iterator does not go into subfolders, so docs and the bin are not counted a second time
    // through the files folder.
    QDirIterator it(folder, QDir::Files);
    while (it.hasNext()) {
      const QString path = it.next();
      // Skips the index, its backup and any damaged copies, which are not binned content.
      if (QFileInfo(path).fileName().startsWith(QStringLiteral("index.json"))) continue;
      const QByteArray bytes = readBytes(path);
      ++seen[sha(bytes).toStdString()];
      if (folder == binFolder()) binTexts << QString::fromUtf8(bytes);
    }
  }
  for (const std::string& made : report.made) {
    const int count = seen.count(made) ? seen[made] : 0;
    if (report.purging.count(made) != 0) {
      // A purge may have been cut short before or after the removal, so none or one is fine, but
      // two would mean a copy was left behind.
      EXPECT_LE(count, 1) << made;
    } else {
      EXPECT_EQ(count, 1) << "file " << made << (count == 0 ? " lost" : " in two places");
    }
  }
  for (const long n : report.mailboxes) {
    const std::optional<std::string> file =
        mailbox::readEntry(mailbox::entryPath(paths::mailboxDir(), QStringLiteral("m%1.txt").arg(n)));
    ASSERT_TRUE(file.has_value()) << "mailbox " << n;
    const std::string letter = crashLetter(n).toStdString();
    const bool inFile = file->find(letter) != std::string::npos;
    // Two is allowed: a child killed after binning the letter but before rewriting the mailbox
    // leaves one in each place, 1 + 1.
    EXPECT_LE(std::count(binTexts.begin(), binTexts.end(), crashLetter(n)) + (inFile ? 1 : 0), 2);
    EXPECT_TRUE(inFile || binTexts.contains(crashLetter(n))) << "letter " << n << " lost";
  }
  // Listing comes after the checks on the raw files because it can change the bin folder itself,
  // for instance by replacing a damaged index.
  std::set<QString> listed;
  for (const recycle::BinnedFile& e : recycle::listFiles()) {
    EXPECT_TRUE(listed.insert(e.stored).second) << "listed twice: " << e.stored.toStdString();
  }
}

TEST(RecycleBinCrashLoop, KilledWorkerLosesNothingAndRestoresNothingTwice) {
  BinWorld w;
  // The seed decides only how long each child runs on before the kill. It is traced so that a
  // failure shows which delays were drawn.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  CrashReport report;
  constexpr int kKills = 12;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // In a sharded run the child would inherit these and might leave its single test to another
    // shard, then exit without doing anything.
    env.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    env.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    env.insert(QString::fromLatin1(kBinRootVariable), w.root.root());
    // Round 0 counts from 0, round 1 from 1000000 and so on. The root is shared by all rounds, so
    // separate ranges keep new contents and mailbox names from repeating earlier ones.
    env.insert(QStringLiteral("KELDRIN_BIN_CRASH_BASE"), QString::number(static_cast<qlonglong>(round) * 1'000'000));
    child.setProcessEnvironment(env);
    // This path names the running executable, so the child is the same test binary, filtered down
    // to the worker test.
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=RecycleBinCrashLoop.ChildWorksUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(30000));
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Waits for the first mailbox report so that the kill falls in the middle of work and not
    // during start-up.
    while (!out.contains("mailbox ") && std::chrono::steady_clock::now() < deadline) {
      child.waitForReadyRead(5);
      out += child.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("mailbox ")) << out.toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng)));
    // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child.
    ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(child.waitForFinished(30000));
    // Lines written just before the kill are still in the pipe. Without this read those steps
    // would go unchecked.
    out += child.readAllStandardOutput();
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    readReport(out, report);
    // The report keeps growing, so files from earlier rounds are checked again after each later
    // kill.
    checkBin(report);
  }
  // Restoring every letter puts each mailbox file back whole, each letter once.
  for (const recycle::BinnedFile& e : recycle::listFiles()) {
    if (e.mailboxLetter) {
      EXPECT_TRUE(recycle::restoreFile(e)) << e.stored.toStdString();
    }
  }
  for (const long n : report.mailboxes) {
    const std::optional<std::string> file =
        mailbox::readEntry(mailbox::entryPath(paths::mailboxDir(), QStringLiteral("m%1.txt").arg(n)));
    ASSERT_TRUE(file.has_value());
    // An exact comparison also covers a letter that was both in the mailbox and in the bin when
    // the child died: restoring it must not put it in twice.
    EXPECT_EQ(*file, crashMailbox(n)) << "mailbox " << n;
  }
  // Keeps the test from passing merely because the children did almost nothing.
  EXPECT_GT(report.made.size(), 10U);
}

}  // namespace
