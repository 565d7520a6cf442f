#pragma once

#include <QSettings>

#include <utility>

#include "desktop/profile/app_paths.h"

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

 private:
  SettingsFileStamp stamp_;
  bool read_ = false;
  T value_{};
};

}  // namespace tandrel::desktop
