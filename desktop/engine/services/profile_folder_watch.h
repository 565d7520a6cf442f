#pragma once

// Whether the files the stores hold open are still the profile folder's. A
// folder removed under the running program (a clean-up tool, an unmounted
// stick, a synced folder gone) or put back by another leaves the open files
// taking writes that nothing keeps: the stores must be told.

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tandrel::desktop {

class ProfileFolderWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the folder is looked at: a few stat calls, once a second.
  static constexpr std::chrono::milliseconds kInterval{1000};

  // Notes the folder and the files (in it) as they are now; a file that is
  // not there is not watched. The first look is due an interval on.
  void arm(const QString& folder, const QStringList& files, Clock::time_point now);
  bool armed() const { return !seen_.empty(); }
  const QString& folder() const { return folder_; }
  // At most once an interval, else false at once: true when the folder or
  // one of the files is gone or no longer the one armed. Stays true (a look
  // each interval) until armed again.
  bool lost(Clock::time_point now);
  // The same look at once, whenever it was last made (the program's end).
  bool lostNow();
  // Whether lost(now) would look: armed, and an interval on since the last.
  // A turn with no look proves nothing of what was filed since.
  bool due(Clock::time_point now) const { return !seen_.empty() && !(now < due_); }
  // Whether `path` is still the file armed under that name.
  bool stillArmed(const QString& path) const;

  // The stores' folder was found gone and could not be made again yet: the
  // history keeps what arrives in memory, as on a full disk.
  bool unmended = false;
  // The history's revision before the last look that found the folder
  // whole with every row touched till then written: rows touched since may
  // have gone only to the files that went.
  std::uint64_t revisionSeenWhole = 0;
  // The settings file kept in memory for the folder armed.
  QString settingsFile;

 private:
  struct Seen {
    QByteArray path;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // Still there under its name, the same file.
    bool still() const;
  };
  QString folder_;
  std::vector<Seen> seen_;
  Clock::time_point due_{};
};

}  // namespace tandrel::desktop
