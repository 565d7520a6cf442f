#pragma once

#include <QSettings>

#include <utility>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"

namespace tandrel::desktop {

// A value read from the settings file and kept while the file's stamp
// stands: a reader that runs at every tick or refresh opens the file only
// when it may have changed. GUI thread only.
template <typename T>
class StampedSettings {
 public:
  // `read` makes the value from the settings; it runs only after the stamp moved.
  template <typename Read>
  const T& get(Read&& read) {
    // Taken before the read: a write that lands during it moves the next stamp.
    SettingsFileStamp stamp = settingsFileStamp();
    if (!read_ || stamp != stamp_) {
      const AppSettings settings;
      value_ = read(static_cast<const QSettings&>(settings));
      stamp_ = std::move(stamp);
      read_ = true;
    }
    return value_;
  }

  // As get, but once a value is held it stays while a write this process
  // reads back from the file is still with the settings writer, instead of
  // waiting for that write: for readers asked in every turn of the window's
  // thread, where the wait is the writer's whole rewrite and sync. They ask
  // again after the write lands, which moves the stamp.
  template <typename Read>
  const T& getHeldWhileWriting(Read&& read) {
    if (read_ && stamp_.file == paths::configFile() && settingsReadsPending(stamp_.file)) return value_;
    return get(std::forward<Read>(read));
  }

 private:
  SettingsFileStamp stamp_;
  bool read_ = false;
  T value_{};
};

}  // namespace tandrel::desktop
