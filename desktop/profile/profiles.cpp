/*
 * Keeps the list of station profiles, each with its own folder of settings and databases, and lets
 * one process at a time work on a profile. initialize loads the registry file or builds it at the
 * first start, chooses a profile and takes its lock; activate swaps that lock for another, and
 * create, duplicate, rename and remove edit the list. These run under a RegistryLock, which
 * re-reads the file before the change, and saveRegistry writes the result while the lock is held.
 * Where both locks are needed, the registry's is taken before the profile's. The list, the active
 * id and the held lock are file-level state shared by all of these functions.
 */
#include "desktop/profile/profiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QThread>

#include <atomic>
#include <memory>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/station_identity.h"

namespace tandrel::desktop::profiles {

namespace {

// The registry as last read. loadRegistry refills it and create or duplicate may grow it, so a
// pointer from findExact or findAnyCase must not be kept across a new RegistryLock or a push_back.
std::vector<Profile> g_profiles;
// The profile this process works on; empty before initialize and after activate has lost both the
// old and the new one.
QString g_active;
// The id stored as "active" in the registry, which a start without a request opens. It differs
// from g_active when this process was started on a requested profile.
QString g_remembered;
std::unique_ptr<QLockFile> g_lock;
bool g_ready = false;
int g_registry_wait_ms = 10000;
// Runs in activate after the switch has failed and before the old lock is tried again, the moment
// when another process can take it.
void (*g_before_retake)() = nullptr;

QString profilesTr(const char* text) { return QCoreApplication::translate("profiles", text); }

QString busyText() {
  return profilesTr("Another Keldrin window is changing the profile list. Try again in a moment.");
}

// The system's words for why nothing can be written in the folder ("No
// space left on device", "Read-only file system"), found by writing a byte
// to a file of its own there; empty when that write goes through.
QString folderWriteRefusal(const QString& folder) {
  // Empty here means only that no reason was found; unwritableFolderText then uses its wording
  // without one.
  if (!QFileInfo(folder).isDir()) return {};
  QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".write-probe-XXXXXX")));
  if (!probe.open()) return probe.errorString();
  // write may only fill a buffer, so a full disk can first show at flush. The probe file is
  // removed when it goes out of scope.
  if (probe.write("x", 1) != 1 || !probe.flush()) return probe.errorString();
  return {};
}

// A folder that is read-only, full, or is a file, is not another window's
// doing.
QString unwritableFolderText(const QString& folder) {
  const QString refusal = folderWriteRefusal(folder);
  if (!refusal.isEmpty()) {
    return profilesTr("The folder \"%1\" cannot be written (%2), so Keldrin cannot keep its profiles and settings "
                      "there. Check that it is a folder, that you may write to it and that its disk has room.")
        .arg(QDir::toNativeSeparators(folder), refusal);
  }
  return profilesTr("The folder \"%1\" cannot be written, so Keldrin cannot keep its profiles and settings there. "
                    "Check that it is a folder and that you may write to it.")
      .arg(QDir::toNativeSeparators(folder));
}

void fail(QString* error, const QString& text) {
  if (error) *error = text;
}

QString registryPath() { return QDir::cleanPath(paths::rootDir() + QStringLiteral("/profiles.ini")); }
QString iniPathFor(const QString& id) { return QDir::cleanPath(paths::profileDirFor(id) + QStringLiteral("/tandrel.ini")); }
QString lockPathFor(const QString& id) { return QDir::cleanPath(paths::profileDirFor(id) + QStringLiteral("/tandrel.lock")); }

// Ids name folders: anything but ASCII letters, digits and '-' (a hand-edited
// "..", a slash) could point outside the profiles folder.
bool usableId(const QString& id) {
  if (id.isEmpty()) return false;
  for (const QChar c : id) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
    if (!ok) return false;
  }
  return true;
}

void loadRegistry() {
  g_profiles.clear();
  QSettings reg(registryPath(), QSettings::IniFormat);
  const int count = reg.beginReadArray(QStringLiteral("profiles"));
  for (int i = 0; i < count; ++i) {
    reg.setArrayIndex(i);
    const QString id = reg.value(QStringLiteral("id")).toString().trimmed();
    QString name = reg.value(QStringLiteral("name")).toString().trimmed();
    // A skipped entry is also missing from the next saveRegistry, which writes only what was
    // loaded.
    if (!usableId(id)) continue;
    if (name.isEmpty()) name = id;
    g_profiles.push_back({id, name});
  }
  reg.endArray();
  // g_active is left alone: another process may have changed the remembered profile, but that does
  // not change which one is open here.
  g_remembered = reg.value(QStringLiteral("active")).toString().trimmed();
}

void saveRegistry() {
  QSettings reg(registryPath(), QSettings::IniFormat);
  // Cleared first because writing a shorter array leaves the old higher entries in the file: going
  // from three profiles to two would keep the third one's keys.
  reg.remove(QStringLiteral("profiles"));
  reg.beginWriteArray(QStringLiteral("profiles"), int(g_profiles.size()));
  for (int i = 0; i < int(g_profiles.size()); ++i) {
    reg.setArrayIndex(i);
    reg.setValue(QStringLiteral("id"), g_profiles[std::size_t(i)].id);
    reg.setValue(QStringLiteral("name"), g_profiles[std::size_t(i)].name);
  }
  reg.endArray();
  reg.setValue(QStringLiteral("active"), g_remembered);
  reg.sync();
}

// Serialises registry changes between processes; re-reads the file once held.
class RegistryLock {
 public:
  // Not re-entrant: a second RegistryLock in the same process waits the full time and fails, so a
  // function holding one must not call another that takes it.
  RegistryLock() {
    const QString root = paths::rootDir();
    // The lock file lives in the root, so the folder has to exist before the lock can be tried.
    if (!QDir().mkpath(root) || !QFileInfo(root).isDir()) {
      failure_ = unwritableFolderText(root);
      return;
    }
    lock_ = std::make_unique<QLockFile>(QDir::cleanPath(root + QStringLiteral("/profiles.registry.lock")));
    lock_->setStaleLockTime(0);
    held_ = lock_->tryLock(g_registry_wait_ms);
    // LockFailedError means that someone else holds the lock; other errors are put down to the
    // folder.
    if (!held_) failure_ = lock_->error() == QLockFile::LockFailedError ? busyText() : unwritableFolderText(root);
    // Before the first start has finished there is no file to read, and the list in memory stays
    // as it is until initialize builds one.
    if (held_ && QFileInfo::exists(registryPath())) loadRegistry();
  }
  ~RegistryLock() {
    if (held_) lock_->unlock();
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  bool held() const { return held_; }
  // Why it is not held: another window holds it, or the data root cannot be
  // written.
  const QString& failure() const { return failure_; }

 private:
  std::unique_ptr<QLockFile> lock_;
  bool held_ = false;
  QString failure_;
};

const Profile* findExact(const QString& id) {
  for (const Profile& p : g_profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Ids name folders, and common file systems ignore letter case, so "Club" and "club" could be the
// same folder. Returns the entry with the registry's own spelling.
const Profile* findAnyCase(const QString& id) {
  for (const Profile& p : g_profiles) {
    if (p.id.compare(id, Qt::CaseInsensitive) == 0) return &p;
  }
  return nullptr;
}

// A null exceptId exempts no profile. rename passes the profile's own id, so changing only the
// letter case of a name, "club" to "Club", is allowed.
bool nameTaken(const QString& name, const QString& exceptId = QString()) {
  for (const Profile& p : g_profiles) {
    if (!exceptId.isNull() && p.id == exceptId) continue;
    if (p.name.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

QString displayName(const QString& id) {
  const Profile p = byId(id);
  return p.name.isEmpty() ? id : p.name;
}

QString alreadyOpenText(const QString& id) {
  return profilesTr(
             "The profile \"%1\" is already open in another Keldrin window.\n\nTwo copies of the program sharing one "
             "profile's databases would corrupt them, so only one at a time is allowed. Close the other window, or "
             "start this one on a different profile.")
      .arg(displayName(id));
}

// Null when the lock is not taken, with why: open in another window, or the
// profile's folder cannot be written.
std::unique_ptr<QLockFile> tryProfileLock(const QString& id, QString* why = nullptr) {
  const QString folder = paths::profileDirFor(id);
  if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
    fail(why, unwritableFolderText(folder));
    return nullptr;
  }
  auto lock = std::make_unique<QLockFile>(lockPathFor(id));
  // Zero turns off expiry by age. A window may hold its profile for days, and its lock must not be
  // taken over merely for being old.
  lock->setStaleLockTime(0);
  // No waiting: the other window may stay open for hours, so a held lock is reported at once.
  if (!lock->tryLock(0)) {
    fail(why, lock->error() == QLockFile::LockFailedError ? alreadyOpenText(id) : unwritableFolderText(folder));
    return nullptr;
  }
  return lock;
}

// The new lock is won before the old one is dropped, so a failure here leaves g_lock as it was.
bool takeLock(const QString& id, QString* error) {
  auto lock = tryProfileLock(id, error);
  if (!lock) return false;
  if (g_lock) g_lock->unlock();
  g_lock = std::move(lock);
  return true;
}

// Looks for a profile folder or a files folder left under this id, so that a new profile does not
// take over what a removed or unlisted one left behind.
bool idUsedOnDisk(const QString& id) {
  if (QFileInfo::exists(paths::profileDirFor(id))) return true;
  QStringList roots{paths::defaultFilesDir()};
  // The operator's own files root comes from the active profile's settings, so before a profile is
  // active only the default root is searched.
  if (!paths::activeProfile().isEmpty()) {
    const QString dir = AppSettings().value(QStringLiteral("files/dir")).toString().trimmed();
    if (!dir.isEmpty()) roots << paths::repairedFilesRoot(dir, paths::activeProfile());
  }
  for (const QString& root : roots) {
    if (QFileInfo::exists(QDir::cleanPath(root + QLatin1Char('/') + id))) return true;
  }
  return false;
}

// Gives the base itself when free, else the first free numbered form: with "club" and "club-2" in
// use the result is "club-3". An id must be free both in the registry and on disk.
QString uniqueId(const QString& base) {
  const auto freeId = [](const QString& candidate) { return !findAnyCase(candidate) && !idUsedOnDisk(candidate); };
  if (freeId(base)) return base;
  for (int n = 2; n <= 999; ++n) {
    const QString candidate = base + QLatin1Char('-') + QString::number(n);
    if (freeId(candidate)) return candidate;
  }
  return base + QStringLiteral("-x");
}

// Qt keeps connections by name for the whole process, and adding a name again replaces the earlier
// connection, so each one gets its own number.
std::atomic<int> g_connection_number{0};

// A private connection on one database file, removed again when done.
class PrivateDatabase {
 public:
  explicit PrivateDatabase(const QString& path, const char* purpose)
      : name_(QStringLiteral("keldrin-%1-%2").arg(QLatin1String(purpose)).arg(++g_connection_number)) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db.setDatabaseName(path);
    open_ = db.open();
  }
  ~PrivateDatabase() {
    {
      // The handle must be gone before removeDatabase, or Qt warns that the connection is still in
      // use; hence the inner scope. Queries on db() must likewise end before this object does.
      QSqlDatabase db = QSqlDatabase::database(name_, false);
      db.close();
    }
    QSqlDatabase::removeDatabase(name_);
  }
  PrivateDatabase(const PrivateDatabase&) = delete;
  PrivateDatabase& operator=(const PrivateDatabase&) = delete;
  bool open() const { return open_; }
  QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

 private:
  QString name_;
  bool open_ = false;
};

// Folds a database's -wal file into the main file, because move_aside renames only the main file.
// It is best effort: after about two seconds, or on an error, it returns without a report.
void checkpoint_sqlite(const QString& path) {
  if (!path.endsWith(QStringLiteral(".sqlite")) || !QFileInfo::exists(path + QStringLiteral("-wal"))) return;
  PrivateDatabase connection(path, "checkpoint");
  if (!connection.open()) return;
  QSqlQuery query(connection.db());
  query.exec(QStringLiteral("PRAGMA busy_timeout=50"));
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 2000) {
    if (!query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) || !query.next()) break;
    // The first column of the result is SQLite's busy flag: 0 means the checkpoint was not
    // blocked, 1 means another connection was in the way and it is worth trying again.
    if (query.value(0).toInt() == 0) break;
    query.finish();
    QThread::msleep(50);
  }
}

// A consistent copy of a live database: VACUUM INTO reads one snapshot, so a
// writer on another connection can neither tear nor lose committed rows.
bool snapshotDatabase(const QString& source, const QString& target) {
  bool done = false;
  {
    PrivateDatabase connection(source, "copy");
    if (connection.open()) {
      QSqlQuery query(connection.db());
      query.exec(QStringLiteral("PRAGMA busy_timeout=2000"));
      query.prepare(QStringLiteral("VACUUM INTO ?"));
      query.addBindValue(target);
      done = query.exec();
    }
  }
  // Clears away a partial copy once the connection is closed. This also deletes a target that was
  // there before, so callers first check that none exists.
  if (!done) QFile::remove(target);
  return done;
}

// Databases by snapshot, other files by copy with a size check.
bool copyProfileFile(const QString& source, const QString& target) {
  if (source.endsWith(QStringLiteral(".sqlite"))) return snapshotDatabase(source, target);
  if (!QFile::copy(source, target)) return false;
  if (QFileInfo(target).size() != QFileInfo(source).size()) {
    QFile::remove(target);
    return false;
  }
  return true;
}

QString freeName(const QString& base) {
  for (int n = 2;; ++n) {
    const QString candidate = base + QLatin1Char('-') + QString::number(n);
    // exists() follows links and reports false for a dangling one, so links are tested separately
    // to keep the name from being one in use.
    if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) return candidate;
  }
}

// The source is renamed only after a complete copy is in place, so a failed copy leaves it where
// it was. It is never deleted: history.sqlite ends up as history.sqlite.pre-profiles.
void move_aside(const QString& source, const QString& target) {
  if (!QFileInfo::exists(source)) return;
  checkpoint_sqlite(source);
  // A file already in the profile wins, and the source is then left under its old name.
  if (QFileInfo::exists(target)) return;
  if (!copyProfileFile(source, target)) return;
  const QString aside = source + QStringLiteral(".pre-profiles");
  // An older copy put aside earlier is kept, under a free name.
  if (QFileInfo::exists(aside) || QFileInfo(aside).isSymLink()) QFile::rename(aside, freeName(aside));
  QFile::rename(source, aside);
}

// Missing sources are skipped by move_aside. A first start cut short before the registry was saved
// repeats this for "home", and the files already moved are passed over.
void adoptLegacy(const QString& id, const QString& settingsFile, const QString& databaseDir) {
  const QString dir = paths::profileDirFor(id);
  QDir().mkpath(dir);
  move_aside(settingsFile, dir + QStringLiteral("/tandrel.ini"));
  move_aside(databaseDir + QStringLiteral("/history.sqlite"), dir + QStringLiteral("/history.sqlite"));
  move_aside(databaseDir + QStringLiteral("/channel.sqlite"), dir + QStringLiteral("/channel.sqlite"));
}

// For profiles started from nothing by initialize or create; duplicate does not call it, so a copy
// keeps the choices of its source.
void writeNewStationDefaults(QSettings& settings) {
  RelaySettings relay;
  relay.forwardFsq = relay.forwardHx48 = relay.forwardAx1200 = relay.answerRelayed = true;
  relay.maximumRelayHops = 2;
  saveRelaySettings(settings, relay);
  settings.setValue(QStringLiteral("station/answer_heard_list"), true);
  settings.setValue(QStringLiteral("ax1200/automatic_signal_reports"), false);
}

QtMessageHandler g_previous_handler = nullptr;

// Drops the one warning Qt prints when a lock file is already gone, recognised by its English
// text, and hands the rest to the handler that was installed before.
void quietLockRelease(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("Could not remove our own lock file"))) return;
  if (g_previous_handler) g_previous_handler(type, context, message);
}

// Its file went with the folder; the lock has nothing left to remove.
void releaseLockWhoseFileWent(std::unique_ptr<QLockFile>& lock) {
  // The handler is process-wide, so it is in place only around the release. g_previous_handler is
  // set before the reset so that other messages can be passed on meanwhile.
  const QtMessageHandler previous = qInstallMessageHandler(quietLockRelease);
  g_previous_handler = previous;
  lock.reset();
  qInstallMessageHandler(previous);
}

QString stamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")); }

// Only a real folder directly inside the profiles folder may be deleted.
bool directProfileFolder(const QString& id, const QString& dir) {
  if (!usableId(id)) return false;
  const QFileInfo info(dir);
  // A link or junction could lead to a folder elsewhere, and remove deletes recursively.
  if (info.isSymLink() || info.isJunction()) return false;
  return QDir::cleanPath(info.absolutePath()) == QDir::cleanPath(QFileInfo(paths::profilesDir()).absoluteFilePath());
}

// The operator's name for a new or renamed profile: trimmed, not empty,
// and not another profile's (letter case ignored).
bool usableName(const QString& trimmed, const QString& exceptId, QString* error) {
  if (trimmed.isEmpty()) {
    fail(error, profilesTr("A profile needs a name."));
    return false;
  }
  if (nameTaken(trimmed, exceptId)) {
    fail(error, profilesTr("There is already a profile called \"%1\".").arg(trimmed));
    return false;
  }
  return true;
}

// A fresh id and folder for a new profile of that name; empty on refusal.
QString newProfileFolder(const QString& trimmed, QString* error) {
  if (!usableName(trimmed, QString(), error)) return {};
  // The caller must hold the RegistryLock, so that another window cannot claim the same id between
  // this check and the creation of the folder.
  const QString id = uniqueId(idFromName(trimmed));
  if (!QDir().mkpath(paths::profileDirFor(id))) {
    fail(error, profilesTr("Could not create the folder for \"%1\".").arg(trimmed));
    return {};
  }
  return id;
}

}  // namespace

// Runs of other characters become one '-', with none at either end: "My Club #2" gives
// "my-club-2". A name without ASCII letters or digits gives "profile", so the result passes
// usableId.
QString idFromName(const QString& name) {
  QString id;
  for (const QChar c : name.toLower()) {
    const char16_t u = c.unicode();
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
      id += c;
    } else if (!id.isEmpty() && !id.endsWith(QLatin1Char('-'))) {
      id += QLatin1Char('-');
    }
  }
  while (id.endsWith(QLatin1Char('-'))) id.chop(1);
  return id.isEmpty() ? QStringLiteral("profile") : id;
}

bool initialize(const QString& requested, QString* error) {
  RegistryLock registry;
  // Without the lock another process may be writing the registry; going on
  // could leave two registries' worth of first-start work in one root.
  if (!registry.held()) {
    fail(error, registry.failure());
    return false;
  }
  // A missing registry file marks the first start: files from the single-profile layout move into
  // "home", and each older tandrel-*.ini becomes a profile of its own.
  if (!QFileInfo::exists(registryPath())) {
    g_profiles = {{QStringLiteral("home"), QStringLiteral("Home")}};
    adoptLegacy(QStringLiteral("home"), paths::legacyConfigFile(), paths::legacyAppDataDir());
    const QFileInfoList older = QDir(paths::rootDir())
                                    .entryInfoList({QStringLiteral("tandrel-*.ini")}, QDir::Files | QDir::Hidden,
                                                   QDir::Name);
    const QString databaseParent = QFileInfo(paths::legacyAppDataDir()).path();
    for (const QFileInfo& file : older) {
      // Cuts off the eight characters of "tandrel-", so tandrel-club.ini gives "club".
      const QString name = file.completeBaseName().mid(8);
      if (name.isEmpty()) continue;
      // Profiles already in the list count as taken, so tandrel-home.ini becomes "home-2". That is
      // why each one is pushed before the next file is handled.
      const QString id = uniqueId(idFromName(name));
      g_profiles.push_back({id, name});
      adoptLegacy(id, file.absoluteFilePath(),
                  QDir::cleanPath(databaseParent + QStringLiteral("/Tandrel-") + name));
    }
    g_active = g_remembered = QStringLiteral("home");
    // Saved after the files are adopted: once the registry exists, later starts skip this whole
    // branch.
    saveRegistry();
  } else {
    loadRegistry();
  }
  g_active = g_remembered;
  // A registry without a single usable entry still has to yield a profile to open.
  if (g_profiles.empty()) {
    g_profiles.push_back({QStringLiteral("home"), QStringLiteral("Home")});
    g_active = g_remembered = QStringLiteral("home");
  }
  const QString noted = g_active;
  QString chosen = noted;
  if (!requested.isEmpty()) {
    chosen.clear();
    for (const Profile& p : g_profiles) {
      // Matches either name or id, ignoring letter case; the first match in list order wins.
      if (p.name.compare(requested, Qt::CaseInsensitive) == 0 || p.id.compare(requested, Qt::CaseInsensitive) == 0) {
        chosen = p.id;
        break;
      }
    }
    if (chosen.isEmpty()) {
      // An unknown requested name creates the profile, with its settings written before the
      // registry lists it.
      const QString id = uniqueId(idFromName(requested));
      g_profiles.push_back({id, requested});
      QDir().mkpath(paths::profileDirFor(id));
      {
        QSettings settings(iniPathFor(id), QSettings::IniFormat);
        writeNewStationDefaults(settings);
        settings.sync();
      }
      saveRegistry();
      chosen = id;
    }
  }
  // A remembered id that is no longer listed falls back to the first profile. Otherwise the
  // registry's spelling replaces the one given, since the id is used as a folder name.
  if (const Profile* p = findAnyCase(chosen); chosen.isEmpty() || !p) {
    chosen = g_profiles.front().id;
  } else {
    chosen = p->id;
  }
  QDir().mkpath(paths::profileDirFor(chosen));
  if (!takeLock(chosen, error)) return false;
  // Only after the lock is held, so the app paths never point at a profile that another window has
  // open.
  paths::setActiveProfile(chosen);
  g_active = chosen;
  // A requested profile is for this run and does not change what the next plain start opens. Only
  // a fallback from an unusable remembered id is saved.
  if (requested.isEmpty() && chosen != noted) {
    g_remembered = chosen;
    saveRegistry();
  }
  g_ready = true;
  return true;
}

bool ready() { return g_ready; }

std::vector<Profile> all() { return g_profiles; }

QString activeId() { return g_active; }

Profile active() { return byId(g_active); }

// Exact letter case, unlike exists(). An unknown id gives a Profile with empty fields, and the
// returned copy stays valid when the list is reloaded.
Profile byId(const QString& id) {
  const Profile* p = findExact(id);
  return p ? *p : Profile{};
}

bool exists(const QString& id) { return findAnyCase(id) != nullptr; }

QString callsignOf(const QString& id) {
  settleSettingsWrites();
  // The id becomes part of a file path, so an unusable one is refused before the path is built.
  if (!usableId(id)) return {};
  return SettingsAsItStands(iniPathFor(id)).value(QStringLiteral("station/mycall")).toString().trimmed();
}

bool activate(const QString& id, QString* error) {
  // The profile left and the one taken read and copy settled files.
  settleSettingsWrites();
  if (id == g_active) return true;
  RegistryLock registry;
  if (!registry.held()) {
    fail(error, registry.failure());
    return false;
  }
  const Profile* target = findAnyCase(id);
  if (!target) {
    fail(error, profilesTr("That profile no longer exists."));
    return false;
  }
  const QString newId = target->id;
  const QString previous = g_active;
  // Released before the new lock is tried: asking for "HOME" while "home" is active leads to the
  // same lock file, which could not be taken while this process still held it.
  if (g_lock) g_lock->unlock();
  g_lock.reset();
  if (takeLock(newId, error)) {
    g_active = g_remembered = newId;
    paths::setActiveProfile(newId);
    saveRegistry();
    return true;
  }
  if (g_before_retake) g_before_retake();
  // False in both cases, with the error from the failed switch left in place; passing nullptr
  // keeps this second attempt from overwriting it. Once the old lock is back, the process goes on
  // with its former profile.
  if (previous.isEmpty() || takeLock(previous, nullptr)) return false;
  // Another process took our profile in the moment it was free: working on
  // it now would share its databases, so this process is left on no profile.
  g_active.clear();
  g_ready = false;
  paths::setActiveProfile(QString());
  fail(error, profilesTr("The profile \"%1\" was opened by another Keldrin window during the switch. Keldrin "
                         "must close now; start it again on a free profile.")
                  .arg(displayName(previous)));
  return false;
}

QString create(const QString& name, QString* error) {
  RegistryLock registry;
  if (!registry.held()) {
    fail(error, registry.failure());
    return {};
  }
  const QString trimmed = name.trimmed();
  const QString id = newProfileFolder(trimmed, error);
  if (id.isEmpty()) return {};
  // The new profile starts with the active profile's station identity, except that fsqNameUsesSsid
  // is switched on. An identity without a base is not written.
  StationIdentity identity;
  {
    AppSettings current;
    identity = load_station_identity(current);
  }
  identity.fsqNameUsesSsid = true;
  {
    QSettings settings(iniPathFor(id), QSettings::IniFormat);
    settings.setValue(QStringLiteral("files/dir"), QDir::cleanPath(paths::defaultFilesDir()));
    if (!identity.base.isEmpty()) save_station_identity(settings, identity);
    writeNewStationDefaults(settings);
    settings.sync();
  }
  // Listed only once its folder and settings exist. The new profile is not made active; that is
  // left to activate.
  g_profiles.push_back({id, trimmed});
  saveRegistry();
  return id;
}

QString duplicate(const QString& sourceId, const QString& name, QString* error) {
  settleSettingsWrites();
  RegistryLock registry;
  if (!registry.held()) {
    fail(error, registry.failure());
    return {};
  }
  const Profile* source = findAnyCase(sourceId);
  if (!source) {
    fail(error, profilesTr("That profile no longer exists."));
    return {};
  }
  const QString from = paths::profileDirFor(source->id);
  const QString trimmed = name.trimmed();
  const QString id = newProfileFolder(trimmed, error);
  if (id.isEmpty()) return {};
  const QString to = paths::profileDirFor(id);
  for (const QString& file : {QStringLiteral("tandrel.ini"), QStringLiteral("history.sqlite"),
                              QStringLiteral("channel.sqlite")}) {
    const QString src = from + QLatin1Char('/') + file;
    const QString dst = to + QLatin1Char('/') + file;
    if (!QFileInfo::exists(src)) continue;
    checkpoint_sqlite(src);
    // A target that exists is never overwritten, as a failed snapshot would delete it.
    if (!QFileInfo::exists(dst)) copyProfileFile(src, dst);
  }
  {
    // Written after the copying: an ini created earlier would make the loop skip the source's
    // settings. The two keys changed here came over with the copy and describe the source's files.
    QSettings settings(iniPathFor(id), QSettings::IniFormat);
    settings.setValue(QStringLiteral("files/dir"), QDir::cleanPath(paths::defaultFilesDir()));
    settings.remove(QStringLiteral("files/migrated"));
    settings.sync();
  }
  g_profiles.push_back({id, trimmed});
  saveRegistry();
  return id;
}

// Changes the display name only. The id, folder and lock stay the same, so the profile may be open
// meanwhile.
bool rename(const QString& id, const QString& newName, QString* error) {
  RegistryLock registry;
  if (!registry.held()) {
    fail(error, registry.failure());
    return false;
  }
  const QString trimmed = newName.trimmed();
  if (!usableName(trimmed, id, error)) return false;
  for (Profile& p : g_profiles) {
    if (p.id == id) {
      p.name = trimmed;
      saveRegistry();
      return true;
    }
  }
  fail(error, profilesTr("That profile no longer exists."));
  return false;
}

bool remove(const QString& id, QString* error) {
  settleSettingsWrites();
  RegistryLock registry;
  if (!registry.held()) {
    fail(error, registry.failure());
    return false;
  }
  if (id == g_active) {
    fail(error, profilesTr("That is the profile you are using. Switch to another one first."));
    return false;
  }
  if (g_profiles.size() <= 1) {
    fail(error, profilesTr("There has to be at least one profile."));
    return false;
  }
  const Profile* entry = findAnyCase(id);
  if (!entry) {
    fail(error, profilesTr("That profile no longer exists."));
    return false;
  }
  // A copy, because the entry itself is erased further down while its id and name are still
  // needed.
  const Profile profile = *entry;
  const QString dir = paths::profileDirFor(profile.id);
  const QString cannotDelete =
      profilesTr("Could not delete the folder for \"%1\". It may be open in another program.").arg(profile.name);
  if (!directProfileFolder(profile.id, dir)) {
    fail(error, cannotDelete);
    return false;
  }
  // Held through the rename: Linux renames a folder another process has open,
  // so the lock is what keeps a starting process off it meanwhile.
  std::unique_ptr<QLockFile> held;
  if (QFileInfo(dir).isDir()) {
    held = tryProfileLock(profile.id);
    if (!held) {
      fail(error, profilesTr("\"%1\" is open in another Keldrin window.").arg(profile.name));
      return false;
    }
  }
  QString filesFolder;
  {
    const SettingsAsItStands settings(iniPathFor(profile.id));
    // With files/flat on there is no folder named after the id to look for, and the files are left
    // alone. The settings are read now because the ini goes away with the folder.
    if (!settings.value(QStringLiteral("files/flat"), false).toBool()) {
      const QString stored = settings.value(QStringLiteral("files/dir")).toString().trimmed();
      const QString root = stored.isEmpty() ? paths::defaultFilesDir() : paths::repairedFilesRoot(stored, profile.id);
      filesFolder = QDir::cleanPath(root + QLatin1Char('/') + profile.id);
    }
  }
  if (QFileInfo(dir).isDir()) {
    // Renamed before it is deleted: a refused rename leaves the profile whole, and a deletion cut
    // short leaves a ".deleting-" folder rather than half a profile.
    const QString gone = dir + QStringLiteral(".deleting-") + stamp();
    if (!QDir().rename(dir, gone)) {
      fail(error, cannotDelete);
      return false;
    }
    QDir(gone).removeRecursively();
    releaseLockWhoseFileWent(held);
  }
  if (!filesFolder.isEmpty() && QFileInfo(filesFolder).isDir()) {
    // The operator's files are kept under a ".deleted-" name, not erased. If that name and its
    // forms -2 to -99 are all taken, the folder stays where it is.
    const QString base = filesFolder + QStringLiteral(".deleted-") + stamp();
    QString target = base;
    for (int n = 2; QFileInfo::exists(target) && n <= 99; ++n) target = base + QLatin1Char('-') + QString::number(n);
    if (!QFileInfo::exists(target)) QDir().rename(filesFolder, target);
  }
  for (auto it = g_profiles.begin(); it != g_profiles.end(); ++it) {
    if (it->id == profile.id) {
      g_profiles.erase(it);
      break;
    }
  }
  // Saved last, so each refusal above leaves the registry file as it was.
  saveRegistry();
  return true;
}

void releaseLock() {
  if (!g_lock) return;
  // The next holder of the profile reads every write this one handed over.
  settleSettingsWrites();
  g_lock->unlock();
  g_lock.reset();
}

// Handles a lock file deleted while the profile is open: another window could then create its own
// and share the databases. True also when there is no lock or active profile to restore.
bool retakeLockIfGone(QString* error) {
  if (!g_lock || g_active.isEmpty()) return true;
  if (QFileInfo::exists(lockPathFor(g_active))) return true;
  // Taken first, as every profile lock is.
  RegistryLock registry;
  if (!registry.held()) {
    fail(error, registry.failure());
    return false;
  }
  // The old one must go before the new one is made, or its release would
  // remove the new one's file.
  releaseLockWhoseFileWent(g_lock);
  return takeLock(g_active, error);
}

void setRegistryLockWaitForTesting(int milliseconds) { g_registry_wait_ms = milliseconds; }

void setBeforeRetakeHookForTesting(void (*hook)()) { g_before_retake = hook; }

// Settles writes itself because releaseLock does so only while a lock is held. The registry wait
// and the retake hook keep the values a test gave them.
void resetForTesting() {
  settleSettingsWrites();
  releaseLock();
  g_profiles.clear();
  g_active.clear();
  g_remembered.clear();
  g_ready = false;
  paths::setActiveProfile(QString());
}

}  // namespace tandrel::desktop::profiles
