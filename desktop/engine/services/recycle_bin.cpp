/*
 * Moves deleted files and single mailbox letters into one bin folder, and keeps a JSON index there
 * that tells where each came from, so that they can be restored or purged later. Entries are
 * written by to_json and read back by from_json, which resolves them against the folders in use
 * now. The folder decides what is in the bin and the index only describes it: listFiles drops
 * entries whose file is gone and adopts files the index lacks. writeIndex keeps the last readable
 * index as a backup, and readIndex falls back on it. Apart from the bin, entry_sharers gathers the
 * messages that share a mailbox file.
 */
#include "desktop/engine/services/recycle_bin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "desktop/profile/app_paths.h"

namespace tandrel::desktop::recycle {
namespace {

// While set, writeIndex stops after refreshing the backup and returns false, and readIndex does
// not write a backup over the index. The data files are still moved and removed.
std::atomic<bool> g_failIndexWrites{false};

const QString kIndexName = QStringLiteral("index.json");

// Two names of one file system name the same file when they agree, by case
// only where that file system ignores case.
constexpr Qt::CaseSensitivity pathCase() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
  return Qt::CaseInsensitive;
#else
  return Qt::CaseSensitive;
#endif
}

// One spelling per file, so that paths can be compared as plain strings and looked up in the sets
// listFiles builds.
QString pathKey(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  return pathCase() == Qt::CaseSensitive ? clean : clean.toLower();
}

bool samePath(const QString& a, const QString& b) { return pathKey(a) == pathKey(b); }

// A prefix test, so it also covers the backup "index.json.bak" and the copies set_aside names
// "index.json.damaged-...". Such names are never listed as binned files nor given to one.
bool reservedName(const QString& name) { return name.startsWith(kIndexName, Qt::CaseInsensitive); }

QString binDir() { return QDir::cleanPath(QDir(paths::deletedFilesDir()).absolutePath()); }
QString index_path() { return binDir() + QLatin1Char('/') + kIndexName; }
QString backup_path() { return index_path() + QStringLiteral(".bak"); }

// The part of path below base, or empty when path lies outside it. With base "/p/files",
// "/p/files/a/b.txt" gives "a/b.txt", while "/p/files2/x" fails the separator test, comes out of
// the long way as "../files2/x" and gives nothing.
QString relative_inside(const QString& base, const QString& path) {
  if (base.isEmpty() || path.isEmpty()) return {};
  // A clean path that starts with the folder needs no QDir (most of what a
  // listing of a full bin costs); anything else takes the long way.
  if (path.size() > base.size() + 1 && path.startsWith(base, pathCase()) && path[base.size()] == QLatin1Char('/') &&
      !base.endsWith(QLatin1Char('/')) && QDir::cleanPath(path) == path) {
    const QString r = path.mid(base.size() + 1);
    return r.startsWith(QStringLiteral("..")) ? QString() : r;
  }
  const QString r = QDir(base).relativeFilePath(QDir::cleanPath(path));
  // On Windows a path on another drive has no relative form and comes back absolute, hence the
  // last test.
  if (r.isEmpty() || r.startsWith(QStringLiteral("..")) || !QDir::isRelativePath(r)) return {};
  return r;
}

// A bare file name: no folder part, not "." or "..".
bool plainFileName(const QString& name) {
  return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

QJsonObject to_json(const QString& stored, const QString& original, qint64 deletedAtMs, qint64 bytes,
                    const QString& files = paths::filesDir()) {
  QJsonObject o;
  o.insert(QStringLiteral("stored"), stored);
  o.insert(QStringLiteral("stored_name"), QFileInfo(stored).fileName());
  o.insert(QStringLiteral("original"), original);
  const QString rel = relative_inside(files, original);
  // The relative place is what survives a move of the files folder; from_json prefers it to the
  // absolute one. A file of unknown origin gets none.
  if (!rel.isEmpty()) o.insert(QStringLiteral("original_rel"), QDir::fromNativeSeparators(rel));
  o.insert(QStringLiteral("deleted_at"), deletedAtMs);
  o.insert(QStringLiteral("bytes"), bytes);
  return o;
}

// Paths are resolved against the folders as they are now, so a moved data
// folder keeps its bin. An entry that would point outside the bin, or whose
// origin would lie outside the files folder, is treated as unknown.
// The two folders an entry resolves against, looked up once per operation.
struct BinFolders {
  QString bin = binDir();
  QString files = QDir::cleanPath(paths::filesDir());
};

// Turns an index entry into a BinnedFile. A refused entry comes back as a default one, and its
// empty stored path is what listFiles and indexWithout go by.
BinnedFile from_json(const QJsonObject& o, const BinFolders& folders) {
  BinnedFile e;
  const QString& bin = folders.bin;
  const QString storedName = o.value(QStringLiteral("stored_name")).toString();
  const QString storedRec = o.value(QStringLiteral("stored")).toString();
  if (!storedName.isEmpty()) {
    if (!plainFileName(storedName)) return {};
    // Only the name is taken from the index; the folder is the bin in use now, so an entry cannot
    // name a file elsewhere.
    e.stored = bin + QLatin1Char('/') + storedName;
  } else if (!storedRec.isEmpty()) {
    const QFileInfo info(storedRec);
    if (!plainFileName(info.fileName())) return {};
    // A recorded file that still exists in another folder is not this bin's. If it no longer
    // exists there, the bin is taken to have moved and the name is looked for in the present one.
    if (info.exists() && !samePath(info.absolutePath(), bin)) return {};
    e.stored = bin + QLatin1Char('/') + info.fileName();
  }
  const QString originalRel = o.value(QStringLiteral("original_rel")).toString();
  const QString originalRec = o.value(QStringLiteral("original")).toString();
  const QString& files = folders.files;
  if (!originalRel.isEmpty()) {
    const QString joined = QDir::cleanPath(files + QLatin1Char('/') + originalRel);
    // Checked after cleaning, so that ".." parts inside the relative place cannot lead out of the
    // files folder: "a/../../x" is refused.
    if (QDir::isAbsolutePath(originalRel) || relative_inside(files, joined).isEmpty()) return {};
    e.original = joined;
  } else if (!originalRec.isEmpty()) {
    // The bin writes a place inside the files folder as original_rel too,
    // so an entry without one came from outside it, or from an edited
    // index. Only a place inside this files folder, or inside the one the
    // entry was binned from (the folder moved since), is trusted; any other
    // is restored into the files folder under its file name.
    const QString oldFiles =
        storedRec.isEmpty() ? QString() : QFileInfo(QFileInfo(storedRec).absolutePath()).absolutePath();
    const QString inside = QDir::isAbsolutePath(originalRec) ? relative_inside(files, originalRec) : QString();
    // oldFiles is the parent of the bin the entry was stored in. A stored path
    // "/old/files/bin/a.txt" gives "/old/files", so the original "/old/files/sub/a.txt" becomes
    // "sub/a.txt" under the present files folder. Without a stored path the base is empty and
    // nothing matches.
    const QString moved = QDir::isAbsolutePath(originalRec) ? relative_inside(oldFiles, originalRec) : QString();
    if (!inside.isEmpty()) {
      e.original = QDir::cleanPath(files + QLatin1Char('/') + inside);
    } else if (!moved.isEmpty()) {
      e.original = QDir::cleanPath(files + QLatin1Char('/') + moved);
    } else {
      const QString name = QFileInfo(originalRec).fileName();
      e.untrustedOriginal = originalRec;
      // With no usable name the original stays empty, and restoreFileTo then uses the stored
      // file's name. The recorded place is kept in untrustedOriginal for restoreFile's notice.
      e.original = plainFileName(name) && !reservedName(name) ? files + QLatin1Char('/') + name : QString();
    }
  }
  // In UTC: the same moment as local time, and listings sort without a zone lookup per comparison.
  e.deletedAt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(o.value(QStringLiteral("deleted_at")).toDouble()),
                                               Qt::UTC);
  // JSON numbers are read as doubles, which hold whole numbers exactly up to 2^53, far above real
  // sizes and times in milliseconds. A missing number reads as 0.
  e.bytes = static_cast<std::int64_t>(o.value(QStringLiteral("bytes")).toDouble());
  // A letter goes back into its mailbox file; one whose place is not
  // trusted is put back as a file of its own instead.
  e.mailboxLetter = o.value(QStringLiteral("mailbox_letter")).toBool() && e.untrustedOriginal.isEmpty();
  if (e.mailboxLetter) {
    e.place.beforeBytes = static_cast<std::int64_t>(o.value(QStringLiteral("letter_before_bytes")).toDouble());
    e.place.afterBytes = static_cast<std::int64_t>(o.value(QStringLiteral("letter_after_bytes")).toDouble());
    e.place.beforeDigest = o.value(QStringLiteral("letter_before_digest")).toString();
    e.place.afterDigest = o.value(QStringLiteral("letter_after_digest")).toString();
  }
  return e;
}

// Picks a name not yet used in the bin without creating the file. For "a.txt" it tries "a.txt",
// "a.txt (1)", "a.txt (2)" and so on; a file called "index.json" is stored as "_index.json" so
// that it cannot take the index's place.
QString free_stored_path(const QString& fileName) {
  const QString name = reservedName(fileName) ? QStringLiteral("_") + fileName : fileName;
  const QString bin = binDir();
  for (int n = 0; n <= 10000; ++n) {
    const QString candidate =
        n == 0 ? bin + QLatin1Char('/') + name : QStringLiteral("%1/%2 (%3)").arg(bin, name).arg(n);
    if (!QFileInfo::exists(candidate) && !reservedName(QFileInfo(candidate).fileName())) return candidate;
  }
  // Reached only when the plain name and 10000 numbered ones are all taken.
  return QStringLiteral("%1/%2 (%3)").arg(bin, name, QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
}

// The last index text read or written and what it parses to. Listing and
// binning read the index whole on every call (binning twice), and parsing a
// thousand entries is most of what they cost; the text is compared whole,
// so an index another process wrote is parsed afresh.
struct BinIndexMemo {
  // Guards text and entries together, so that a reader never gets the entries of another text.
  std::mutex lock;
  QByteArray text;
  QJsonArray entries;
};

BinIndexMemo& bin_index_memo() {
  static BinIndexMemo memo;
  return memo;
}

void remember_index_text(const QByteArray& text, const QJsonArray& entries) {
  BinIndexMemo& memo = bin_index_memo();
  const std::lock_guard guard(memo.lock);
  memo.text = text;
  memo.entries = entries;
}

// A missing file is an empty index, while one that cannot be opened or is not a JSON array gives
// nullopt. readIndex needs the difference to know when to set the index aside and turn to the
// backup.
std::optional<QJsonArray> parse_index_file(const QString& path) {
  QFile file(path);
  if (!file.exists()) return QJsonArray();
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = file.readAll();
  {
    BinIndexMemo& memo = bin_index_memo();
    const std::lock_guard guard(memo.lock);
    // A new memo holds no text. Without the first test a zero-length index file would match it and
    // pass for an empty bin instead of a damaged index.
    if (!memo.text.isEmpty() && memo.text == text) return memo.entries;
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  remember_index_text(text, doc.array());
  return doc.array();
}

// QSaveFile writes to a temporary file and puts it in place at commit, so a failure on the way
// leaves the old content of path as it was.
bool write_bytes_atomically(const QString& path, const QByteArray& bytes, bool textMode = false) {
  QSaveFile file(path);
  // Unbuffered: a buffered write's failure would only come at the commit.
  QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
  if (textMode) mode |= QIODevice::Text;
  if (!file.open(mode)) return false;
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

// Keeps a damaged index under a dated name, with "-2" to "-99" added when that second's name is
// taken. If it cannot be renamed it is copied, and the damaged file stays where it was.
void set_aside(const QString& index) {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
  const QString base = index + QStringLiteral(".damaged-") + stamp;
  QString target = base;
  for (int n = 2; QFileInfo::exists(target) && n <= 99; ++n) target = base + QStringLiteral("-%1").arg(n);
  if (!QFile::rename(index, target)) QFile::copy(index, target);
}

// Reads the index afresh, so entries added since the caller's listing are kept. If the write
// fails, the leftover entry names a file that is gone, and the next listFiles drops it.
void drop(const QString& stored) { writeIndex(indexWithout(readIndex(), stored)); }

// A rename can fail between two volumes, so the file is then copied and the source removed. If the
// source will not go, the copy is deleted, leaving the file in one place only. Neither QFile call
// overwrites an existing target.
bool moveFile(const QString& from, const QString& to) {
  if (QFile::rename(from, to)) return true;
  if (!QFile::copy(from, to)) return false;
  if (!QFile::remove(from)) {
    QFile::remove(to);
    return false;
  }
  return true;
}

}  // namespace

void testFailIndexWrites(bool fail) { g_failIndexWrites = fail; }

// Returns the index if it can be read, else the backup, else an empty array. In that last case
// listFiles still finds the files themselves and lists them without an origin.
QJsonArray readIndex() {
  const QString index = index_path();
  if (QFileInfo::exists(index)) {
    if (std::optional<QJsonArray> array = parse_index_file(index)) return *array;
    set_aside(index);
  }
  const std::optional<QJsonArray> backup = parse_index_file(backup_path());
  if (!backup) return {};
  // Puts the backup back as the index, so that the next read does not have to fall back again.
  if (!backup->isEmpty() && !g_failIndexWrites) {
    write_bytes_atomically(index, QJsonDocument(*backup).toJson(QJsonDocument::Indented));
  }
  return *backup;
}

QJsonArray indexWithout(const QJsonArray& index, const QString& stored) {
  QJsonArray kept;
  const BinFolders folders;
  for (const QJsonValue& v : index) {
    const BinnedFile e = from_json(v.toObject(), folders);
    // Compares resolved paths, not the recorded text, so an entry made before the bin moved is
    // still found. Entries that from_json refuses have no stored path and are kept.
    if (!e.stored.isEmpty() && samePath(e.stored, stored)) continue;
    kept.append(v);
  }
  return kept;
}

bool writeIndex(const QJsonArray& index) {
  QDir().mkpath(binDir());
  const QString path = index_path();
  // Only an index that parses may replace the backup; a damaged one would destroy the copy
  // readIndex depends on.
  if (QFileInfo::exists(path) && parse_index_file(path)) {
    QFile current(path);
    if (current.open(QIODevice::ReadOnly)) write_bytes_atomically(backup_path(), current.readAll());
  }
  if (g_failIndexWrites) return false;
  const QByteArray text = QJsonDocument(index).toJson(QJsonDocument::Indented);
  if (!write_bytes_atomically(path, text)) return false;
  // Remembered only after the write succeeded, so the next read finds the same text and skips the
  // parse.
  remember_index_text(text, index);
  return true;
}

// True also when there is nothing to bin: an empty path, a missing file or a folder. False means
// that the move failed and the index was left alone.
bool binFile(const QString& path) {
  if (path.isEmpty()) return true;
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return true;
  QDir().mkpath(binDir());
  QJsonArray index = readIndex();
  const QString target = free_stored_path(info.fileName());
  const qint64 size = info.size();
  const QString source = info.absoluteFilePath();
  if (!moveFile(source, target)) return false;
  index.append(to_json(target, source, QDateTime::currentMSecsSinceEpoch(), size));
  // The file is in the bin by now, so a failed write does not change the result: listFiles adopts
  // the file later, without its origin.
  writeIndex(index);
  return true;
}

// Stores one letter as a bin file named after its mailbox file, which is not changed here. Gives
// nullopt when there is no letter or it could not be written.
std::optional<BinnedFile> binMailboxLetter(const QString& mailboxFile, const std::string& letter,
                                           const mailbox::LetterPlace& place) {
  if (mailboxFile.isEmpty() || letter.empty()) return std::nullopt;
  QDir().mkpath(binDir());
  QJsonArray index = readIndex();
  const QString target = free_stored_path(QFileInfo(mailboxFile).fileName());
  const QByteArray bytes(letter.data(), static_cast<qsizetype>(letter.size()));
  if (!write_bytes_atomically(target, bytes, true)) return std::nullopt;
  QJsonObject o = to_json(target, QFileInfo(mailboxFile).absoluteFilePath(), QDateTime::currentMSecsSinceEpoch(),
                          static_cast<qint64>(letter.size()));
  // The mark and the place let restoreFileTo put the letter back between its old neighbours
  // instead of restoring a whole file.
  o.insert(QStringLiteral("mailbox_letter"), true);
  o.insert(QStringLiteral("letter_before_bytes"), static_cast<qint64>(place.beforeBytes));
  o.insert(QStringLiteral("letter_before_digest"), place.beforeDigest);
  o.insert(QStringLiteral("letter_after_bytes"), static_cast<qint64>(place.afterBytes));
  o.insert(QStringLiteral("letter_after_digest"), place.afterDigest);
  index.append(o);
  writeIndex(index);
  // Read back through from_json, so the caller gets the entry resolved as a later listing would
  // resolve it.
  return from_json(o, BinFolders{});
}

// True for a ".txt" file directly in the mailbox folder, judged by its original place alone; the
// file need not exist.
bool isMailboxEntry(const BinnedFile& entry) {
  if (entry.original.isEmpty()) return false;
  const QFileInfo info(entry.original);
  if (!info.fileName().endsWith(QStringLiteral(".txt"), Qt::CaseInsensitive)) return false;
  return QDir::cleanPath(info.path()).compare(QDir::cleanPath(QDir(paths::mailboxDir()).absolutePath()),
                                              Qt::CaseInsensitive) == 0;
}

// Brings index and folder into line, then returns the entries newest first. It may rewrite the
// index, so it is not a pure read.
std::vector<BinnedFile> listFiles() {
  const QJsonArray index = readIndex();
  QJsonArray kept;
  bool changed = false;
  std::vector<BinnedFile> result;
  const BinFolders folders;
  // Every entry names a file in the bin folder: the folder's one listing
  // tells which are there, without a look-up per entry.
  const QFileInfoList files = QDir(folders.bin).entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden,
                                                              QDir::Unsorted);
  QSet<QString> present;
  present.reserve(files.size());
  for (const QFileInfo& f : files) present.insert(pathKey(f.absoluteFilePath()));
  QSet<QString> described;
  for (const QJsonValue& v : index) {
    BinnedFile e = from_json(v.toObject(), folders);
    if (!e.stored.isEmpty() && present.contains(pathKey(e.stored))) {
      kept.append(v);
      described.insert(pathKey(e.stored));
      result.push_back(std::move(e));
    } else {
      changed = true;
    }
  }
  for (const QFileInfo& f : files) {
    if (reservedName(f.fileName()) || described.contains(pathKey(f.absoluteFilePath()))) continue;
    // A file the index does not know gets the present time as its deletion time, so its expiry
    // counts from this listing. Its empty origin makes a restore put it straight into the files
    // folder.
    const QJsonObject o =
        to_json(f.absoluteFilePath(), QString(), QDateTime::currentMSecsSinceEpoch(), f.size(), folders.files);
    kept.append(o);
    result.push_back(from_json(o, folders));
    changed = true;
  }
  if (changed) writeIndex(kept);
  std::sort(result.begin(), result.end(),
            [](const BinnedFile& a, const BinnedFile& b) { return a.deletedAt > b.deletedAt; });
  return result;
}

namespace {

// Restores in one of three ways: a letter is inserted into its mailbox file, a whole mailbox file
// is merged into one that has appeared since, and anything else is moved back. The bin's copy and
// its entry go only after the content is in place, so a failure leaves the entry restorable.
bool restoreFileTo(const BinnedFile& entry, QString& restoredTo) {
  if (entry.stored.isEmpty() || !QFileInfo(entry.stored).isFile()) return false;
  const QFileInfo originalInfo(entry.original);
  const QString folder = originalInfo.path();
  const QString name = originalInfo.fileName();
  if (entry.mailboxLetter) {
    const QString entryPath = mailbox::entryPath(folder, name);
    const std::optional<std::string> letter = mailbox::readEntry(entry.stored);
    if (entryPath.isEmpty() || !letter) return false;
    std::string content;
    if (QFileInfo::exists(entryPath)) {
      const std::optional<std::string> current = mailbox::readEntry(entryPath);
      // An existing mailbox file that cannot be read ends the restore; going on with empty content
      // would replace all its letters with this one.
      if (!current) return false;
      content = *current;
    }
    // A letter already in its place is not inserted again, as when an earlier restore wrote it but
    // could not remove the bin's copy.
    if (!mailbox::letterInPlace(content, entry.place, *letter)) {
      // Kept within the content, since std::string::insert throws for a position past the end.
      const std::size_t at = std::min(mailbox::placeIn(content, entry.place), content.size());
      content.insert(at, *letter);
      if (!mailbox::writeEntry(folder, name.toStdString(), content)) return false;
    }
    QFile::remove(entry.stored);
    drop(entry.stored);
    restoredTo = entryPath;
    return true;
  }
  if (isMailboxEntry(entry)) {
    const QString entryPath = mailbox::entryPath(folder, name);
    if (!entryPath.isEmpty() && QFileInfo::exists(entryPath)) {
      const std::optional<std::string> old = mailbox::readEntry(entry.stored);
      const std::optional<std::string> current = mailbox::readEntry(entryPath);
      if (!old || !current) return false;
      const std::string merged = mailbox::mergedEntry(*current, *old);
      // Nothing is written when the merge adds nothing to the present file. With no present file,
      // the code above is passed over and the binned file is simply moved back.
      if (merged != *current && !mailbox::writeEntry(folder, name.toStdString(), merged)) return false;
      QFile::remove(entry.stored);
      drop(entry.stored);
      restoredTo = entryPath;
      return true;
    }
  }
  QString target = entry.original.isEmpty()
                       ? QDir::cleanPath(paths::filesDir()) + QLatin1Char('/') + QFileInfo(entry.stored).fileName()
                       : entry.original;
  const QFileInfo targetInfo(target);
  QDir().mkpath(targetInfo.path());
  if (QFileInfo::exists(target)) {
    // baseName ends at the first dot, so the mark goes before the whole suffix: "a.tar.gz" becomes
    // "a (restored).tar.gz", then "a (restored 2).tar.gz".
    const QString base = targetInfo.baseName();
    const QString suffix =
        targetInfo.completeSuffix().isEmpty() ? QString() : QStringLiteral(".") + targetInfo.completeSuffix();
    const QString dir = targetInfo.path();
    QString found;
    for (int n = 1; n <= 999 && found.isEmpty(); ++n) {
      const QString candidate = n == 1 ? QStringLiteral("%1/%2 (restored)%3").arg(dir, base, suffix)
                                       : QStringLiteral("%1/%2 (restored %3)%4").arg(dir, base).arg(n).arg(suffix);
      if (!QFileInfo::exists(candidate)) found = candidate;
    }
    if (found.isEmpty()) return false;
    target = found;
  }
  if (!moveFile(entry.stored, target)) return false;
  drop(entry.stored);
  restoredTo = target;
  return true;
}

}  // namespace

// Adds a notice only when the restore succeeded and the place in the index was not used, so the
// user learns where the file went.
RestoreOutcome restoreFile(const BinnedFile& entry) {
  RestoreOutcome outcome;
  outcome.restored = restoreFileTo(entry, outcome.path);
  if (outcome.restored && !entry.untrustedOriginal.isEmpty()) {
    outcome.notice =
        QStringLiteral("The bin's index gives %1 as the place of this file, outside this profile's files folder: it was "
                       "restored to %2 instead.")
            .arg(QDir::toNativeSeparators(entry.untrustedOriginal), QDir::toNativeSeparators(outcome.path));
  }
  return outcome;
}

// The result is that of the index write, so a file already gone from the bin is no failure.
bool purgeFile(const BinnedFile& entry) {
  QFile::remove(entry.stored);
  return writeIndex(indexWithout(readIndex(), entry.stored));
}

void purgeAllFiles() {
  // Goes through listFiles rather than the index, so files without an entry are removed too, while
  // the index and its copies stay.
  for (const BinnedFile& e : listFiles()) QFile::remove(e.stored);
  writeIndex(QJsonArray());
}

void purgeExpiredFiles(int days) {
  // Zero or less turns expiry off. Otherwise 30 days removes what was binned before this moment 30
  // days ago; an entry exactly that old stays.
  if (days <= 0) return;
  const QDateTime cutoff = QDateTime::currentDateTime().addDays(-days);
  QJsonArray kept;
  bool dropped = false;
  const BinFolders folders;
  for (const QJsonValue& v : readIndex()) {
    const BinnedFile e = from_json(v.toObject(), folders);
    // The comparison is between moments, so the UTC deletion time and the local cutoff agree. An
    // entry without a valid date never expires here.
    if (e.deletedAt.isValid() && e.deletedAt < cutoff) {
      if (!e.stored.isEmpty()) QFile::remove(e.stored);
      dropped = true;
    } else {
      kept.append(v);
    }
  }
  if (dropped) writeIndex(kept);
}

}  // namespace tandrel::desktop::recycle

namespace tandrel::desktop {

namespace {
// Whether p has its text in the same mailbox file as entry. A blank file name matches nothing, and
// a message whose body is a file of its own is left out.
bool fsqMailboxShare(const MailMessage& p, const MailMessage& entry) {
  return p.mailbox_file == entry.mailbox_file && !p.mailbox_file.trimmed().isEmpty() && !p.body_is_file &&
         (p.source_transport.isEmpty() || p.source_transport == QStringLiteral("fsq"));
}
}  // namespace

// Collects the letter texts of the other messages in entry's mailbox file, in the order of all,
// and how many bytes of them belong to newer messages.
recycle::EntrySharers entry_sharers(const std::vector<MailMessage>& all, const MailMessage& entry) {
  recycle::EntrySharers out;
  for (const MailMessage& p : all) {
    if (p.id == entry.id || !fsqMailboxShare(p, entry)) continue;
    ++out.count;
    std::string text = mailbox::letterText(p.body.toStdString());
    // Equal times are settled by id: for an entry with id 5, a message of the same time counts as
    // newer with id 7 but not with id 3.
    const bool newer = p.received_at > entry.received_at || (p.received_at == entry.received_at && p.id > entry.id);
    // The size must be read before the text is moved into the list below.
    if (newer) out.bytesAfter += text.size();
    out.texts.push_back(std::move(text));
  }
  return out;
}

}  // namespace tandrel::desktop
