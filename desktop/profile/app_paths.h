#pragma once

#include <QDateTime>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <shared_mutex>

namespace tandrel::desktop {

// Where the data root is: 0 the program's folder (portable), 1 the per-user
// root, 2 the per-user root because the portable folder takes no writes.
struct RootChoice {
  int kind = 1;
  QString path;
};

RootChoice choose_root(const QString& programDir, bool programDirWritable, bool markerPresent,
                       const QString& perUserRoot);

// Older data roots.
bool holds_station_data(const QString& folder);
bool copy_tree(const QString& source, const QString& destination);
bool adopt_station_data(const QString& sourceRoot, const QString& destinationRoot);
QStringList legacy_root_candidates(const QString& programDir);
void adoptLegacyRoot(const QString& dataRoot, const QString& programDir);

// A settings file read as it stands, without waiting for this process's
// writes behind of it, and with its read not crossing one that lands (such
// a read would leave the older values standing until the next write).
class SettingsAsItStands : public QSettings {
 public:
  explicit SettingsAsItStands(const QString& file);

 private:
  SettingsAsItStands(const QString& file, std::shared_lock<std::shared_mutex> reading);
};

// The active profile's settings file ("tandrel.ini"), or the data root's
// while no profile is active, read once the writes behind it reads back from
// the file have landed. Made where used and let go right after.
// Its writes are told to the settings write observer: a failed one keeps the
// last good file (the settings are replaced whole or not at all).
class AppSettings : public SettingsAsItStands {
 public:
  AppSettings();
  ~AppSettings() override;
  AppSettings(const AppSettings&) = delete;
  AppSettings& operator=(const AppSettings&) = delete;

  // QSettings' own, taking turns with this process's settings writer.
  void sync();

 protected:
  // QSettings asks itself for a write when a value changes: that tells an
  // object that wrote from one that only read.
  bool event(QEvent* event) override;

 private:
  // Writes under the settings file gate; the file as it was before is put
  // back when the write is cut short.
  void syncTakingTurns();
  bool changed_ = false;
};

// What tells a reader that runs every tick whether the active settings file
// may have changed since it last read it: which file it is, its time and size
// on disk, and the settings writes this process queued or finished. Reading
// the file whole costs far more than this look. The time is the file system's
// count of nanoseconds: a look converts no time zone.
struct SettingsFileStamp {
  QString file;
  std::int64_t modifiedNs = -1;
  qint64 size = -1;
  std::uint64_t writes = 0;
  bool operator==(const SettingsFileStamp&) const = default;
};
SettingsFileStamp settingsFileStamp();
// How many looks settingsFileStamp has taken in this process: a reader
// asked in every turn of the window's thread should take none of them.
std::uint64_t settingsFileStampLooks();

// Copies the AX1200-only keys of older versions to their waveform-wide keys.
void migrateUniformSettings(QSettings& settings);

// The whole settings upgrade on one object: relay keys, the heard-list
// answer default, the waveform-wide keys. Writes only what is missing.
void upgradeProfileSettings(QSettings& settings);

namespace paths {

void resolveConfigFile();
QString rootDir();
void setRootDir(const QString& path);
QString stableRootDir();
QString legacyAppDataDir();
QString profilesDir();
QString profileDirFor(const QString& id);
void setActiveProfile(const QString& id);
QString activeProfile();
QString profileDir();
QString configFile();
QString configDir();
QString legacyConfigFile();
QString historyDir();
QString internalDir();
QString internalMailDir();
QString internalListingsDir();
QString internalFormsDir();
QString internalStagingDir();
QString internalTransfersDir();
void ensureInternalDirs();
QString defaultFilesDir();
// The system's documents folder (Qt's DocumentsLocation), looked up again
// only once the home folder, the config folder or its user-dirs file moved,
// and at every call while that file's stamp is a few seconds old or newer.
QString systemDocumentsDir();
QString repairedFilesRoot(const QString& path, const QString& profileId);
QString filesRootDir();
QString filesDir();
QString mailboxDir();
// The mailbox folder for a reader in every turn of the window's thread: while
// a write of this process read back from the settings file is still with the
// writer, the folder the file gave before stands instead of waiting for it.
QString mailboxDirHeldWhileWriting();
QString incomingDir();
// As incomingDir, without waiting for a settings write still on its way
// (the Files page's rows, every turn): the folder held stands until it lands.
QString incomingDirHeldWhileWriting();
QString deletedFilesDir();
bool configIsPortable();

// Files folders and their one-time migrations.
void ensureFilesDirs();
void migrateFilesRootName(const QString& base = QString());
void consolidateNestedProfileTrees();

}  // namespace paths

}  // namespace tandrel::desktop
