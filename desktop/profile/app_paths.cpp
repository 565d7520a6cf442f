#include "desktop/profile/app_paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/profile/relay_settings.h"
#include "desktop/profile/settings_write_behind.h"

namespace tandrel::desktop {

namespace {

// A file time as the file system counts it, in nanoseconds: no time zone.
std::int64_t statNanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

QString g_root_dir;
QString g_active_profile;

const QString kPortableMarker = QStringLiteral("keldrin-portable.txt");
const QString kWriteProbe = QStringLiteral("/.tandrel-write-probe");

QString appPathsClean(const QString& path) { return QDir::cleanPath(path); }

QString appPathsHome() { return QDir::homePath(); }

bool isolationRequested() {
  return qEnvironmentVariableIsSet("KELDRIN_TEST_DOCUMENTS") || qgetenv("KELDRIN_TEST_ISOLATE") == "1" ||
         QStandardPaths::isTestModeEnabled();
}

// The system's documents folder, as Qt names it. Qt reads the user-dirs
// file again at every call, and the hub asks for the mailbox folder (under
// the documents folder by default) at every sync of its stores: the answer
// is asked of Qt again only when something it rests on moved, the home
// folder, the config folder (XDG_CONFIG_HOME, the test mode) or that file's
// stamp. Any thread may ask. A file's stamp comes from a clock coarser than
// its writes (a tick of the kernel's, a second on some file systems): two
// writes of one size within a tick leave the same stamp, so an answer is
// held only for a file stamped well before the answer was taken.
struct DocumentsKey {
  QString home;
  QString config;
  bool exists = false;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const DocumentsKey&) const = default;
};

std::int64_t realtimeNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return statNanoseconds(now);
}

QString systemDocumentsLocation() {
  // Wider than any file system's stamp step (two seconds on the coarsest).
  constexpr std::int64_t kStampStepNs = 3'000'000'000;
  const std::int64_t takenNs = realtimeNs();
  DocumentsKey key;
  key.home = QDir::homePath();
  key.config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  struct stat info {};
  if (::stat(QFile::encodeName(key.config + QStringLiteral("/user-dirs.dirs")).constData(), &info) == 0) {
    key.exists = true;
    key.modifiedNs = statNanoseconds(info.st_mtim);
    key.changedNs = statNanoseconds(info.st_ctim);
    key.size = info.st_size;
    key.inode = info.st_ino;
    key.device = info.st_dev;
  }
  struct Held {
    DocumentsKey key;
    QString location;
    bool settled = false;  // the file's stamp was a stamp step older than the answer
  };
  static std::mutex lock;
  static std::optional<Held> held;
  {
    const std::lock_guard<std::mutex> guard(lock);
    if (held && held->settled && held->key == key) return held->location;
  }
  const bool settled =
      !key.exists || std::max(key.modifiedNs, key.changedNs) < takenNs - kStampStepNs;
  QString location = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const std::lock_guard<std::mutex> guard(lock);
  held.emplace(Held{std::move(key), location, settled});
  return location;
}

QString isolatedDocumentsBase() {
  if (!isolationRequested()) return {};
  const QString given = qEnvironmentVariable("KELDRIN_TEST_DOCUMENTS");
  if (!given.isEmpty()) return appPathsClean(given);
  // One scratch folder per process; later calls find it through the variable.
  static std::unique_ptr<QTemporaryDir> scratch;
  if (!scratch) {
    scratch = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/keldrin-test-docs-XXXXXX"));
    if (!scratch->isValid()) qFatal("test isolation: no temporary folder for the files base");
    qputenv("KELDRIN_TEST_DOCUMENTS", scratch->path().toUtf8());
  }
  return appPathsClean(scratch->path());
}

QString documentsBase() {
  QString base = isolatedDocumentsBase();
  if (base.isEmpty()) base = systemDocumentsLocation();
  if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) base = appPathsHome();
  return appPathsClean(base);
}

bool appPathsInside(const QString& path, const QString& folder) {
  return path.compare(folder, Qt::CaseInsensitive) == 0 ||
         path.startsWith(folder + QLatin1Char('/'), Qt::CaseInsensitive);
}

// Tests must never write into the operator's own files folder.
void refuseRealDocuments(const QString& path) {
  if (!isolationRequested() || path.isEmpty()) return;
  const QString real = systemDocumentsLocation();
  if (real.isEmpty()) return;
  const QString docs = appPathsClean(real);
  const QString cleaned = appPathsClean(path);
  if (appPathsInside(cleaned, docs + QStringLiteral("/Keldrin")) ||
      appPathsInside(cleaned, docs + QStringLiteral("/Tandrel"))) {
    const QByteArray native = QDir::toNativeSeparators(cleaned).toLocal8Bit();
    std::fprintf(stderr, "test isolation: a test reached the operator's real files folder: %s\n", native.constData());
    std::fflush(stderr);
    qFatal("test isolation: a test reached the operator's real files folder: %s", native.constData());
  }
}

QString programDir() {
  if (!QCoreApplication::instance()) return {};
  return QCoreApplication::applicationDirPath();
}

bool writeProbe(const QString& folder) {
  if (!QFileInfo(folder).isDir()) return false;
  QFile probe(folder + kWriteProbe);
  if (!probe.open(QIODevice::WriteOnly)) return false;
  const bool wrote = probe.write("1", 1) == 1;
  probe.close();
  probe.remove();
  return wrote;
}

QString nowStamp() { return QDateTime::currentDateTime().toString(Qt::ISODate); }

void appendLog(const QString& file, const QStringList& lines) {
  QFile log(file);
  if (!log.open(QIODevice::Append | QIODevice::Text)) return;
  QTextStream out(&log);
  out.setEncoding(QStringConverter::Utf8);
  for (const QString& line : lines) out << line << '\n';
}

bool isLink(const QFileInfo& info) { return info.isSymLink() || info.isJunction(); }

// Moves a tree by renames, never overwriting; links are left where they are
// so a move never reaches outside the tree.
void move_tree_no_overwrite(const QString& source, const QString& destination, QStringList& moved,
                            QStringList& kept, const QString& skipName) {
  QDir().mkpath(destination);
  QDir src(source);
  const QFileInfoList entries =
      src.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
  for (const QFileInfo& entry : entries) {
    const QString target = destination + QLatin1Char('/') + entry.fileName();
    if (isLink(entry)) {
      kept << entry.filePath();
      continue;
    }
    if (entry.isDir()) {
      if (!skipName.isEmpty() && entry.fileName().compare(skipName, Qt::CaseInsensitive) == 0) continue;
      move_tree_no_overwrite(entry.filePath(), target, moved, kept, QString());
      continue;
    }
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
      kept << entry.filePath();
    } else if (QFile::rename(entry.filePath(), target)) {
      moved << target;
    } else {
      kept << entry.filePath();
    }
  }
  // Fails, as it should, while kept, hidden or skipped entries remain.
  QDir().rmdir(source);
}

}  // namespace

RootChoice choose_root(const QString& programDirPath, bool programDirWritable, bool markerPresent,
                       const QString& perUserRoot) {
  if (programDirPath.isEmpty()) return {1, appPathsClean(perUserRoot)};
  if (markerPresent && programDirWritable) return {0, appPathsClean(programDirPath)};
  if (markerPresent) return {2, appPathsClean(perUserRoot)};
  return {1, appPathsClean(perUserRoot)};
}

bool holds_station_data(const QString& folder) {
  if (folder.isEmpty()) return false;
  const QString base = folder + QLatin1Char('/');
  return QFileInfo(base + QStringLiteral("profiles.ini")).exists() ||
         QFileInfo(base + QStringLiteral("profiles")).exists();
}

bool copy_tree(const QString& source, const QString& destination) {
  if (!QFileInfo(source).isDir()) return false;
  if (!QDir().mkpath(destination)) return false;
  QDir src(source);
  const QFileInfoList entries =
      src.entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
  for (const QFileInfo& entry : entries) {
    // A link may point anywhere, the older root itself included: not followed.
    if (isLink(entry)) continue;
    const QString target = destination + QLatin1Char('/') + entry.fileName();
    if (entry.isDir()) {
      if (!copy_tree(entry.filePath(), target)) return false;
    } else if (QFileInfo::exists(target)) {
      continue;
    } else if (!QFile::copy(entry.filePath(), target)) {
      return false;
    }
  }
  return true;
}

bool adopt_station_data(const QString& sourceRoot, const QString& destinationRoot) {
  if (sourceRoot.isEmpty() || destinationRoot.isEmpty()) return false;
  if (appPathsClean(sourceRoot) == appPathsClean(destinationRoot)) return false;
  if (holds_station_data(destinationRoot) || !holds_station_data(sourceRoot)) return false;
  return copy_tree(sourceRoot, destinationRoot);
}

QStringList legacy_root_candidates(const QString& programDirPath) {
  QStringList list;
  if (!programDirPath.isEmpty()) list << appPathsClean(programDirPath);
  QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (generic.isEmpty()) generic = appPathsHome();
  list << appPathsClean(generic + QStringLiteral("/Tandrel/Tandrel"));
  return list;
}

void adoptLegacyRoot(const QString& dataRoot, const QString& programDirPath) {
  if (holds_station_data(dataRoot)) return;
  const QString root = appPathsClean(dataRoot);
  for (const QString& candidate : legacy_root_candidates(programDirPath)) {
    if (appPathsClean(candidate) == root || !holds_station_data(candidate)) continue;
    if (!adopt_station_data(candidate, dataRoot)) {
      QFile note(dataRoot + QStringLiteral("/adoption-incomplete.txt"));
      if (note.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        note.write("An attempt to bring data across from\n");
        note.write(candidate.toUtf8());
        note.write(
            "\ndid not finish. NOTHING WAS DELETED - that folder still holds the original. Copy it here by hand, "
            "or point the program at it.\n");
      }
    }
    return;
  }
}

namespace {

// An AppSettings reads the file after the writes handed to the settings
// writer for it that the program reads back from the file, so the process
// reads back what it saved; those whose values are kept in memory go on.
QString appSettingsSettledFile() {
  const QString file = paths::configFile();
  settleSettingsReads(file);
  return file;
}

}  // namespace

// The first read is held: a write behind that lands meanwhile waits for it
// before it gives the file its later time.
SettingsAsItStands::SettingsAsItStands(const QString& file) : SettingsAsItStands(file, holdSettingsRead()) {}

SettingsAsItStands::SettingsAsItStands(const QString& file, std::shared_lock<std::shared_mutex>)
    : QSettings(file, QSettings::IniFormat) {}

// The file is settled before the read is held: a write still pending waits
// there for the reads held across its replace.
AppSettings::AppSettings() : SettingsAsItStands(appSettingsSettledFile()) {}

bool AppSettings::event(QEvent* event) {
  if (event->type() != QEvent::UpdateRequest) return QSettings::event(event);
  changed_ = true;
  syncTakingTurns();
  return true;
}

void AppSettings::sync() {
  // A value set since the last write has asked for one: this write is it.
  QCoreApplication::sendPostedEvents(this, QEvent::UpdateRequest);
  syncTakingTurns();
}

void AppSettings::syncTakingTurns() {
  const QString file = fileName();
  // Only a write that happened says anything: most of these objects only read.
  const bool wrote = std::exchange(changed_, false);
  // The writer thread neither writes between this write and its check nor
  // meets it on the file's lock.
  std::unique_lock<std::recursive_mutex> gate;
  QByteArray before;
  // A sync that only reads may read the file again.
  std::shared_lock<std::shared_mutex> reading;
  if (wrote) {
    gate = holdSettingsFileGate();
    // A file gone with its folder: its last good text first, so that the
    // write adds to it and never leaves a file with only its own keys.
    if (const QString lost = putBackSettingsFile(file); !lost.isEmpty()) {
      qWarning("Settings could not be saved to %s (%s)", qPrintable(file), qPrintable(lost));
      noteSettingsWrite(file, false, lost);
      // Still to be written: the next sync tries again.
      changed_ = true;
      return;
    }
    // The file as it was: put back when this write cuts it short.
    if (QFile old(file); old.open(QIODevice::ReadOnly)) before = old.readAll();
  } else {
    reading = holdSettingsRead();
  }
  QSettings::sync();
  reading = {};
  if (status() == QSettings::AccessError) {
    noteSettingsWrite(file, false, settingsWriteFailureCause(file, QString()));
    return;
  }
  if (!wrote || status() != QSettings::NoError) return;
  // The write goes through a save file that puts a file cut short by a full
  // disk in place as if whole: such a file is replaced by the one before.
  QByteArray written;
  if (QFile now(file); now.open(QIODevice::ReadOnly)) written = now.readAll();
  if (iniTextWhole(written, allKeys().size())) {
    noteSettingsTextWritten(file, written);
    noteSettingsWrite(file, true, QString());
    return;
  }
  const QString cause = settingsWriteFailureCause(file, QString());
  const QString restore = before.isEmpty() ? QString() : replaceFileWhole(file, before);
  if (!before.isEmpty() && restore.isEmpty()) {
    gate.unlock();
    settleReadsAcrossReplace(file);
  }
  qWarning("Settings could not be saved to %s (%s)", qPrintable(file), qPrintable(cause));
  noteSettingsWrite(file, false,
                    restore.isEmpty() ? cause
                                      : QCoreApplication::translate("Settings", "%1; the last good copy could not be put "
                                                                                "back either (%2)")
                                            .arg(cause, restore));
}

AppSettings::~AppSettings() {
  QCoreApplication::sendPostedEvents(this, QEvent::UpdateRequest);
  syncTakingTurns();
}

namespace {
std::atomic<std::uint64_t> settings_file_stamp_looks{0};
}  // namespace

std::uint64_t settingsFileStampLooks() { return settings_file_stamp_looks.load(std::memory_order_relaxed); }

SettingsFileStamp settingsFileStamp() {
  settings_file_stamp_looks.fetch_add(1, std::memory_order_relaxed);
  SettingsFileStamp stamp;
  // The count first: a write finishing between the two looks moves it again.
  stamp.writes = settingsWritesNoted();
  stamp.file = paths::configFile();
  struct stat info {};
  if (::stat(QFile::encodeName(stamp.file).constData(), &info) == 0) {
    stamp.modifiedNs = statNanoseconds(info.st_mtim);
    stamp.size = info.st_size;
  }
  return stamp;
}

void migrateUniformSettings(QSettings& settings) {
  static const char* const kCopies[][2] = {
      {"files/receive", "ax1200/receive_files"},
      {"files/incoming_quota_mib", "ax1200/incoming_quota_mib"},
      {"files/outgoing_quota_mib", "ax1200/outgoing_quota_mib"},
      {"files/max_incoming_transfers", "ax1200/max_incoming_transfers"},
      {"files/max_incoming_per_sender", "ax1200/max_incoming_per_sender"},
      {"files/max_outgoing_files", "ax1200/max_outgoing_files"},
  };
  for (const auto& row : kCopies) {
    const QString now = QString::fromLatin1(row[0]);
    const QString old = QString::fromLatin1(row[1]);
    if (!settings.contains(now) && settings.contains(old)) settings.setValue(now, settings.value(old));
  }
  const QString verified = QStringLiteral("chat/default_verified");
  const QString delivery = QStringLiteral("ax1200/default_delivery");
  if (!settings.contains(verified) && settings.contains(delivery)) {
    bool ok = false;
    int value = settings.value(delivery).toInt(&ok);
    if (!ok) value = 1;
    settings.setValue(verified, value == 2);
  }
}

void upgradeProfileSettings(QSettings& settings) {
  migrateRelaySettings(settings);
  const QString heard = QStringLiteral("station/answer_heard_list");
  if (!settings.contains(heard)) settings.setValue(heard, true);
  migrateUniformSettings(settings);
}

namespace paths {

void resolveConfigFile() {
  if (!g_root_dir.isEmpty()) return;
  const QString program = programDir();
  RootChoice choice;
  if (program.isEmpty()) {
    choice = {1, appPathsClean(stableRootDir())};
  } else {
    const bool marker = QFileInfo::exists(program + QLatin1Char('/') + kPortableMarker);
    choice = choose_root(program, writeProbe(program), marker, stableRootDir());
  }
  QDir().mkpath(choice.path);
  g_root_dir = choice.path;
  if (choice.kind != 0) adoptLegacyRoot(g_root_dir, program);
}

QString rootDir() {
  if (g_root_dir.isEmpty()) resolveConfigFile();
  return g_root_dir;
}

void setRootDir(const QString& path) {
  g_root_dir = appPathsClean(path);
  g_active_profile.clear();
}

QString stableRootDir() {
  QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (generic.isEmpty()) generic = appPathsHome();
  return appPathsClean(generic) + QStringLiteral("/Keldrin/Keldrin");
}

QString legacyAppDataDir() {
  const QString isolated = isolatedDocumentsBase();
  if (!isolated.isEmpty()) return isolated + QStringLiteral("/legacy-appdata");
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  return appPathsClean(data.isEmpty() ? appPathsHome() : data);
}

QString profilesDir() { return rootDir() + QStringLiteral("/profiles"); }

QString profileDirFor(const QString& id) { return appPathsClean(profilesDir()) + QLatin1Char('/') + id; }

void setActiveProfile(const QString& id) { g_active_profile = id; }

QString activeProfile() { return g_active_profile; }

QString profileDir() { return g_active_profile.isEmpty() ? rootDir() : profileDirFor(g_active_profile); }

QString configFile() { return appPathsClean(profileDir() + QStringLiteral("/tandrel.ini")); }

QString configDir() { return QFileInfo(configFile()).absolutePath(); }

QString legacyConfigFile() { return appPathsClean(rootDir()) + QStringLiteral("/tandrel.ini"); }

QString historyDir() {
  return g_active_profile.isEmpty() ? legacyAppDataDir() : profileDirFor(g_active_profile);
}

QString internalDir() {
  const QString base = g_active_profile.isEmpty() ? legacyAppDataDir() : profileDirFor(g_active_profile);
  return appPathsClean(base + QStringLiteral("/internal"));
}

QString internalMailDir() { return internalDir() + QStringLiteral("/mail"); }
QString internalListingsDir() { return internalDir() + QStringLiteral("/listings"); }
QString internalFormsDir() { return internalDir() + QStringLiteral("/forms"); }
QString internalStagingDir() { return internalDir() + QStringLiteral("/staging"); }
QString internalTransfersDir() { return internalDir() + QStringLiteral("/transfers"); }

void ensureInternalDirs() {
  for (const QString& dir : {internalMailDir(), internalListingsDir(), internalFormsDir(), internalStagingDir(),
                             internalTransfersDir()}) {
    QDir().mkpath(dir);
  }
}

QString defaultFilesDir() { return appPathsClean(documentsBase() + QStringLiteral("/Keldrin")); }

QString systemDocumentsDir() { return systemDocumentsLocation(); }

QString repairedFilesRoot(const QString& path, const QString& profileId) {
  QString cleaned = appPathsClean(path);
  if (!profileId.isEmpty()) {
    const QString suffix = QLatin1Char('/') + profileId;
    while (cleaned.endsWith(suffix, Qt::CaseInsensitive) && suffix.size() < cleaned.size()) {
      cleaned.chop(suffix.size());
    }
  }
  return appPathsClean(cleaned);
}

namespace {

// The two keys that place the files folder.
struct FilesFolderSettings {
  QString dir;
  bool flat = false;
};

// Read from the settings file again only when it may have changed: the hub
// asks for the mailbox folder at every sync of its stores, and reading the
// file whole costs far more than looking at its stamp. Any thread may ask;
// the file is read outside the lock, as reading waits for the settings
// writer.
std::mutex& filesFolderLock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::pair<SettingsFileStamp, FilesFolderSettings>>& filesFolderHeld() {
  static std::optional<std::pair<SettingsFileStamp, FilesFolderSettings>> held;
  return held;
}

FilesFolderSettings filesFolderSettings() {
  // Taken before the read: a write that lands during it moves the next stamp.
  SettingsFileStamp stamp = settingsFileStamp();
  {
    const std::lock_guard<std::mutex> guard(filesFolderLock());
    if (filesFolderHeld() && filesFolderHeld()->first == stamp) return filesFolderHeld()->second;
  }
  FilesFolderSettings read;
  {
    const AppSettings settings;
    read.dir = settings.value(QStringLiteral("files/dir")).toString().trimmed();
    read.flat = settings.value(QStringLiteral("files/flat"), false).toBool();
  }
  const std::lock_guard<std::mutex> guard(filesFolderLock());
  filesFolderHeld().emplace(std::move(stamp), read);
  return read;
}

// As filesFolderSettings, but the value held for the active file stands while
// a write of this process read back from that file is still with the writer:
// opening the file would wait for that write's rewrite and syncs. It is read
// again once the write lands, which moves the stamp.
FilesFolderSettings filesFolderSettingsHeldWhileWriting() {
  const QString file = configFile();
  if (settingsReadsPending(file)) {
    const std::lock_guard<std::mutex> guard(filesFolderLock());
    if (filesFolderHeld() && filesFolderHeld()->first.file == file) return filesFolderHeld()->second;
  }
  return filesFolderSettings();
}

QString filesRootFrom(const FilesFolderSettings& settings) {
  if (settings.dir.isEmpty()) return defaultFilesDir();
  return repairedFilesRoot(settings.dir, g_active_profile);
}

QString filesDirFrom(const FilesFolderSettings& settings) {
  const QString root = filesRootFrom(settings);
  refuseRealDocuments(root);
  if (g_active_profile.isEmpty()) return root;
  if (settings.flat) return root;
  return appPathsClean(root) + QLatin1Char('/') + g_active_profile;
}

}  // namespace

QString filesRootDir() { return filesRootFrom(filesFolderSettings()); }

QString filesDir() { return filesDirFrom(filesFolderSettings()); }

QString mailboxDir() { return filesDir() + QStringLiteral("/mailbox"); }

QString mailboxDirHeldWhileWriting() {
  return filesDirFrom(filesFolderSettingsHeldWhileWriting()) + QStringLiteral("/mailbox");
}
QString incomingDir() { return filesDir() + QStringLiteral("/incoming"); }
QString incomingDirHeldWhileWriting() {
  return filesDirFrom(filesFolderSettingsHeldWhileWriting()) + QStringLiteral("/incoming");
}
QString deletedFilesDir() { return filesDir() + QStringLiteral("/deleted"); }

bool configIsPortable() {
  const QString program = programDir();
  return !program.isEmpty() && appPathsClean(program) == rootDir();
}

void migrateFilesRootName(const QString& base) {
  const QString top = base.isEmpty() ? documentsBase() : appPathsClean(base);
  refuseRealDocuments(top + QStringLiteral("/Keldrin"));
  const QString oldRoot = top + QStringLiteral("/Tandrel");
  const QString newRoot = top + QStringLiteral("/Keldrin");
  AppSettings settings;
  const QString dir = settings.value(QStringLiteral("files/dir")).toString().trimmed();
  const QString current = dir.isEmpty() ? oldRoot : repairedFilesRoot(dir, g_active_profile);
  if (appPathsClean(current).compare(oldRoot, Qt::CaseInsensitive) != 0) return;
  if (QFileInfo(oldRoot).isDir() && !QFileInfo::exists(newRoot)) {
    if (!QDir().rename(oldRoot, newRoot)) {
      settings.setValue(QStringLiteral("files/dir"), oldRoot);
      return;
    }
    appendLog(newRoot + QStringLiteral("/migration-log.txt"),
              {QStringLiteral("-- %1 files folder renamed: %2 -> %3").arg(nowStamp(), oldRoot, newRoot)});
  }
  if (QFileInfo(newRoot).isDir() && !QFileInfo::exists(oldRoot)) {
    settings.setValue(QStringLiteral("files/dir"), newRoot);
  }
}

void consolidateNestedProfileTrees() {
  if (g_active_profile.isEmpty()) return;
  {
    AppSettings settings;
    if (settings.value(QStringLiteral("files/denested"), false).toBool()) return;
    // Set first: the step runs once per profile even when it stops part way.
    settings.setValue(QStringLiteral("files/denested"), true);
  }
  const QString top = appPathsClean(filesDir());
  QStringList levels;
  QString probe = top;
  for (int i = 0; i < 8; ++i) {
    probe += QLatin1Char('/') + g_active_profile;
    const QFileInfo info(probe);
    if (!info.isDir() || isLink(info)) break;
    levels << probe;
  }
  if (levels.isEmpty()) return;
  QStringList moved;
  QStringList kept;
  for (auto it = levels.crbegin(); it != levels.crend(); ++it) {
    move_tree_no_overwrite(*it, top, moved, kept, g_active_profile);
  }
  QStringList lines{QStringLiteral("-- %1 nested profile folders consolidated").arg(nowStamp())};
  for (const QString& path : moved) lines << QStringLiteral("moved: ") + path;
  for (const QString& path : kept) lines << QStringLiteral("kept in place (name already exists at destination): ") + path;
  appendLog(top + QStringLiteral("/migration-log.txt"), lines);
}

void ensureFilesDirs() {
  migrateFilesRootName();
  consolidateNestedProfileTrees();
  if (!g_active_profile.isEmpty()) {
    AppSettings settings;
    if (!settings.value(QStringLiteral("files/flat"), false).toBool() &&
        !settings.value(QStringLiteral("files/nested"), false).toBool()) {
      const QString root = filesRootDir();
      const QString mine = filesDir();
      QStringList done;  // folders this run moved into the profile's folder
      bool allMoved = true;
      for (const QString& name : {QStringLiteral("mailbox"), QStringLiteral("deleted")}) {
        const QString from = root + QLatin1Char('/') + name;
        const QFileInfo info(from);
        if (!info.isDir() || isLink(info)) continue;
        QDir().mkpath(mine);
        if (QDir().rename(from, mine + QLatin1Char('/') + name)) {
          done << name;
        } else {
          allMoved = false;
        }
      }
      // A half-done move would hide the moved folder from a flat profile:
      // put it back, and stay nested only when it cannot go back.
      if (!allMoved) {
        for (const QString& name : done) {
          if (QDir().rename(mine + QLatin1Char('/') + name, root + QLatin1Char('/') + name)) continue;
          allMoved = true;
        }
      }
      settings.setValue(allMoved ? QStringLiteral("files/nested") : QStringLiteral("files/flat"), true);
    }
  }
  const QString mine = filesDir();
  QDir().mkpath(mine);
  QDir().mkpath(mine + QStringLiteral("/mailbox"));
  QDir().mkpath(mine + QStringLiteral("/deleted"));
  ensureInternalDirs();
  AppSettings settings;
  if (!settings.value(QStringLiteral("files/migrated"), false).toBool()) {
    settings.setValue(QStringLiteral("files/migrated"), true);
    const QString source = legacyAppDataDir() + QStringLiteral("/mailbox");
    const QString target = mailboxDir();
    if (source != target && QFileInfo(source).isDir()) {
      const QFileInfoList letters = QDir(source).entryInfoList({QStringLiteral("*.txt")}, QDir::Files, QDir::Unsorted);
      for (const QFileInfo& letter : letters) {
        const QString to = target + QLatin1Char('/') + letter.fileName();
        if (!QFileInfo::exists(to)) QFile::copy(letter.filePath(), to);
      }
    }
  }
}

}  // namespace paths

}  // namespace tandrel::desktop
