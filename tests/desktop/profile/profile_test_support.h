#pragma once

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "tests/support/qstring_print.h"
#include "tests/support/temp_dir.h"

namespace keldrin::test {

// One application object for every test of this executable; widgets need it.
// Every desktop test that needs widgets asks here, so a process makes one
// QApplication whichever test runs first.
inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "keldrin_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr
                                 ? qobject_cast<QApplication*>(QCoreApplication::instance())
                                 : new QApplication(argc, argv);
  return *app;
}

inline QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

inline std::string readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

inline void writeText(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
}

// A scratch world: home, data location, documents and data root, and no
// profile open in this process.
class ScratchRoot {
 public:
  ScratchRoot() : dir_("keldrin-app") {
    qtApp();
    // Set here too: the tests must stay isolated however they are started.
    qputenv("KELDRIN_TEST_ISOLATE", "1");
    home_ = qpath(dir_.path()) + QStringLiteral("/home");
    QDir().mkpath(home_);
    qputenv("HOME", home_.toUtf8());
    qputenv("XDG_DATA_HOME", (home_ + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home_ + QStringLiteral("/.config")).toUtf8());
    docs_ = qpath(dir_.path()) + QStringLiteral("/docs");
    QDir().mkpath(docs_);
    qputenv("KELDRIN_TEST_DOCUMENTS", docs_.toUtf8());
    root_ = qpath(dir_.path()) + QStringLiteral("/root");
    tandrel::desktop::profiles::resetForTesting();
    tandrel::desktop::paths::setRootDir(root_);
  }
  ~ScratchRoot() {
    tandrel::desktop::profiles::resetForTesting();
    tandrel::desktop::profiles::setRegistryLockWaitForTesting(10000);
    tandrel::desktop::profiles::setBeforeRetakeHookForTesting(nullptr);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  QString base() const { return qpath(dir_.path()); }
  const QString& home() const { return home_; }
  const QString& docs() const { return docs_; }
  const QString& root() const { return root_; }

 private:
  TempDir dir_;
  QString home_;
  QString docs_;
  QString root_;
};

// Points TMPDIR somewhere else for as long as it lives.
class TmpdirAt {
 public:
  explicit TmpdirAt(const QString& dir) : had_(qEnvironmentVariableIsSet("TMPDIR")), old_(qgetenv("TMPDIR")) {
    qputenv("TMPDIR", dir.toUtf8());
  }
  ~TmpdirAt() {
    if (had_) {
      qputenv("TMPDIR", old_);
    } else {
      qunsetenv("TMPDIR");
    }
  }
  TmpdirAt(const TmpdirAt&) = delete;
  TmpdirAt& operator=(const TmpdirAt&) = delete;

 private:
  bool had_;
  QByteArray old_;
};

// This test executable, re-run as a helper process (see profile_child.cpp).
inline QString selfPath() { return qpath(std::filesystem::read_symlink("/proc/self/exe")); }

// The program, built beside the tests.
inline QString programPath() {
  QString build = qEnvironmentVariable("KELDRIN_BINARY_DIR");
  if (build.isEmpty()) build = QFileInfo(selfPath()).absolutePath() + QStringLiteral("/..");
  return QDir::cleanPath(build + QStringLiteral("/desktop/keldrin"));
}

}  // namespace keldrin::test
