/*
 * Tells whether the armed paths still lead to the same files by comparing device and inode
 * numbers: arm records them, and later looks stat each path again.
 */
#include "desktop/engine/services/profile_folder_watch.h"

#include <QFile>

#include <sys/stat.h>

namespace tandrel::desktop {

namespace {

bool identityOf(const QByteArray& path, unsigned long long& device, unsigned long long& inode) {
  struct stat st {};
  if (::stat(path.constData(), &st) != 0) return false;
  device = static_cast<unsigned long long>(st.st_dev);
  inode = static_cast<unsigned long long>(st.st_ino);
  return true;
}

}  // namespace

bool ProfileFolderWatch::Seen::still() const {
  unsigned long long nowDevice = 0;
  unsigned long long nowInode = 0;
  return identityOf(path, nowDevice, nowInode) && nowDevice == device && nowInode == inode;
}

void ProfileFolderWatch::arm(const QString& folder, const QStringList& files, Clock::time_point now) {
  seen_.clear();
  folder_ = folder;
  QStringList paths{folder};
  paths += files;
  for (const QString& path : paths) {
    Seen s;
    // Kept encoded, the form stat takes and stillArmed compares.
    s.path = QFile::encodeName(path);
    if (identityOf(s.path, s.device, s.inode)) seen_.push_back(std::move(s));
  }
  due_ = now + kInterval;
}

bool ProfileFolderWatch::lost(Clock::time_point now) {
  if (seen_.empty() || now < due_) return false;
  // Moved on before the look, so the next one waits a full interval whatever this one finds.
  due_ = now + kInterval;
  return lostNow();
}

bool ProfileFolderWatch::stillArmed(const QString& path) const {
  const QByteArray name = QFile::encodeName(path);
  for (const Seen& s : seen_) {
    if (s.path == name) return s.still();
  }
  // A path that was missing at arm has no record and counts as not armed.
  return false;
}

bool ProfileFolderWatch::lostNow() {
  for (const Seen& s : seen_) {
    if (!s.still()) return true;
  }
  return false;
}

}  // namespace tandrel::desktop
