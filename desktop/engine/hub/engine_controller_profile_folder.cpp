// The profile's folder removed under the running program: found within a
// second, said in the window at once, and made again from what the program
// holds (the history and the channel log read through the files still
// open, the settings from their last good text, the stores kept in memory,
// the lock). Until it can be made, the history keeps what arrives in
// memory as on a full disk, and the program's end counts what was not kept.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/stores/store_health.h"

namespace tandrel::desktop {

namespace {

const QString kHistoryName = QStringLiteral("history.sqlite");
const QString kChannelName = QStringLiteral("channel.sqlite");

}  // namespace

void EngineController::armProfileFolderWatch(const QString& dir) {
  const QDir folder(dir);
  profileFolderWatch_.arm(dir, {folder.filePath(kHistoryName), folder.filePath(kChannelName)},
                          ProfileFolderWatch::Clock::now());
  profileFolderWatch_.unmended = false;
  profileFolderWatch_.revisionSeenWhole = historyRevision;
  if (profileFolderWatch_.settingsFile != paths::configFile()) {
    if (!profileFolderWatch_.settingsFile.isEmpty()) forgetSettingsFileInMemory(profileFolderWatch_.settingsFile);
    profileFolderWatch_.settingsFile = paths::configFile();
  }
  keepSettingsFileInMemory(profileFolderWatch_.settingsFile);
}

void EngineController::lookAtProfileFolder(bool now) {
  ProfileFolderWatch& watch = profileFolderWatch_;
  // Between a profile switch and the stores' reopening the folder looked
  // at is no longer the profile's: what it held is not made again in the
  // next profile's folder.
  if (watch.folder() != paths::historyDir()) return;
  const ProfileFolderWatch::Clock::time_point at = ProfileFolderWatch::Clock::now();
  if (!(now ? watch.armed() : watch.due(at))) return;
  // A folder found whole keeps the rows touched before the look only when
  // the writer had none of them left to write: one written after the
  // folder went is in a file nothing keeps.
  const std::uint64_t revision = historyRevision;
  const bool written = !historyStore || !historyStore->writesWaiting();
  const bool lost = now ? watch.lostNow() : watch.lost(at);
  if (!lost) {
    if (!watch.unmended && written) watch.revisionSeenWhole = revision;
    return;
  }
  const QString folder = QDir::toNativeSeparators(paths::historyDir());
  const bool first = !watch.unmended;
  if (first) {
    // What was filed since the last look may be only in the files that
    // went: kept in memory from here as the history's unsaved rows.
    if (const TouchedRows* touched = touchedRowsSince(watch.revisionSeenWhole)) {
      for (const std::string& id : touched->ids) {
        if (historyRows.count(id) != 0) unsavedRowIds.insert(id);
      }
    } else {
      for (const auto& [id, row] : historyRows) unsavedRowIds.insert(id);
    }
    watch.unmended = true;
  }
  QString why;
  if (mendProfileFolder(why)) {
    qWarning("The profile folder %s was removed while Keldrin ran; it was made again from what Keldrin held",
             qPrintable(folder));
    // The rows kept meanwhile go to the history made again now.
    retryUnsavedHistoryRows();
    Q_EMIT profileFolderNotice(
        tr("⚠ The profile folder was removed while Keldrin ran. Keldrin made it again and wrote back the message "
           "history, the channel log, the settings and the station lists it held."),
        tr("%1 was removed while Keldrin ran (a clean-up tool, a removed disk or a synced folder?). Everything "
           "Keldrin held was written into it again; files Keldrin does not hold open, such as received "
           "attachments, may be gone.")
            .arg(folder));
    return;
  }
  if (!first) return;
  qWarning("The profile folder %s is gone and could not be made again: %s", qPrintable(folder), qPrintable(why));
  noteUnsavedMessages();
  Q_EMIT profileFolderNotice(
      tr("⚠ The profile folder is gone and could not be made again (%1). Keldrin keeps the messages that arrive "
         "and tries again every second; if it quits first, it says how many were not kept.")
          .arg(why),
      tr("%1 was removed while Keldrin ran (a clean-up tool, a removed disk or a synced folder?). Put the disk "
         "back or make the folder writable.")
          .arg(folder));
}

bool EngineController::mendProfileFolder(QString& why) {
  const QString dir = paths::historyDir();
  const QDir folder(dir);
  const QString historyFile = folder.filePath(kHistoryName);
  const QString channelFile = folder.filePath(kChannelName);
  if (!QDir().mkpath(dir)) {
    why = tr("the folder could not be made");
    return false;
  }
  if (const QString settings = putBackSettingsFile(paths::configFile()); !settings.isEmpty()) {
    why = tr("the settings could not be written: %1").arg(settings);
    return false;
  }
  if (QString refused; !profiles::retakeLockIfGone(&refused)) {
    why = refused;
    return false;
  }
  // Every write waiting goes into the files still open first, off the
  // writer's thread: the copies then hold it.
  backgroundWriter.drain();
  if (historyStore) historyStore->setBackgroundWriter(nullptr);
  if (channelLog) channelLog->setBackgroundWriter(nullptr);
  // A file put in our file's place by someone else is kept, set aside.
  const auto makeRoom = [&](const QString& file) {
    if (QFileInfo::exists(file) && !profileFolderWatch_.stillArmed(file)) {
      storehealth::setAside(file, QDateTime::currentDateTime());
    }
    return !QFileInfo::exists(file);
  };
  const bool historyCopied = historyStore && historyStore->available() && !profileFolderWatch_.stillArmed(historyFile);
  const bool channelCopied = channelLog && channelLog->available() && !profileFolderWatch_.stillArmed(channelFile);
  const bool copied = (!historyCopied || (makeRoom(historyFile) && historyStore->copyTo(historyFile))) &&
                      (!channelCopied || (makeRoom(channelFile) && channelLog->copyTo(channelFile)));
  if (!copied) {
    if (historyCopied) QFile::remove(historyFile);
    if (channelCopied) QFile::remove(channelFile);
    routeStoreWrites();
    why = tr("the message history could not be written there");
    return false;
  }
  if (historyCopied) {
    unsavedMarker.close();
    unsavedMarkerIds.clear();
    historyStore = std::make_unique<HistoryStore>(historyFile);
    if (historyStore->available() && !unsavedMarker.open(UnsavedMessagesMarker::pathBeside(historyFile))) {
      qWarning("The marker beside %s could not be made again", qPrintable(historyFile));
    }
  }
  if (channelCopied) channelLog = std::make_unique<ChannelLog>(channelFile);
  // The stores that keep everything in memory write it whole.
  ensureServiceStores();
  if (mailStore) mailStore->save();
  if (fileHistoryStore) fileHistoryStore->save();
  if (receiptStore) receiptStore->save();
  if (capabilityMemory) capabilityMemory->save();
  stations_->heardListDirty = true;
  saveHeardStations(false);
  routeStoreWrites();
  armProfileFolderWatch(dir);
  noteUnsavedMessages();
  return true;
}

}  // namespace tandrel::desktop
