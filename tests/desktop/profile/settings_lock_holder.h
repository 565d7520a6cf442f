#pragma once

// Another program that holds a settings file's lock (the lock file every
// QSettings writer of it takes) until it is told to let go: a second process
// started from the test executable itself. Each executable that uses it adds
// the child mode once: `addChildMode(&keldrin::test::settingsLockHolderMode)`.

#include <QCoreApplication>
#include <QLockFile>
#include <QProcess>
#include <QString>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "tests/desktop_child_modes.h"

namespace keldrin::test {

inline constexpr char kSettingsLockHoldEnv[] = "KELDRIN_TEST_HOLD_SETTINGS_LOCK";

// The child: takes the lock, says so, and lets go when a line (or the end)
// comes on its input, or after a minute so that no run is left hanging.
inline std::optional<int> settingsLockHolderMode() {
  const QByteArray file = qgetenv(kSettingsLockHoldEnv);
  if (file.isEmpty()) return std::nullopt;
  QLockFile lock(QString::fromLocal8Bit(file) + QStringLiteral(".lock"));
  if (!lock.lock()) return 2;
  std::fputs("locked\n", stdout);
  std::fflush(stdout);
  pollfd in{STDIN_FILENO, POLLIN, 0};
  ::poll(&in, 1, 60000);
  lock.unlock();
  std::fputs("released\n", stdout);
  std::fflush(stdout);
  return 0;
}

class SettingsLockHolder {
 public:
  explicit SettingsLockHolder(const QString& settingsFile) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kSettingsLockHoldEnv), settingsFile);
    child_.setProcessEnvironment(env);
    child_.start(QCoreApplication::applicationFilePath(), {});
    // Generous: a loaded machine starts a sanitizer build slowly.
    while (child_.state() != QProcess::NotRunning && !child_.canReadLine()) child_.waitForReadyRead(1000);
    locked_ = child_.readLine().trimmed() == "locked";
  }
  ~SettingsLockHolder() { release(); }
  SettingsLockHolder(const SettingsLockHolder&) = delete;
  SettingsLockHolder& operator=(const SettingsLockHolder&) = delete;

  // Whether the lock was taken.
  bool locked() const { return locked_; }
  // Whether it is held still: the child lets go only when told (or after a
  // minute).
  bool holding() {
    if (!locked_ || released_) return false;
    // The child's word, read now: QProcess learns of it only when asked.
    child_.waitForReadyRead(0);
    released_ = child_.readAll().contains("released") || child_.state() != QProcess::Running;
    return !released_;
  }
  void release() {
    if (child_.state() == QProcess::NotRunning) return;
    child_.write("go\n");
    child_.closeWriteChannel();
    child_.waitForFinished(60000);
  }

 private:
  QProcess child_;
  bool locked_ = false;
  bool released_ = false;
};

}  // namespace keldrin::test
