#pragma once

// Runs this test executable as the watchdog's program (watchdog_child.cpp)
// in the child mode the environment variable `mode` picks, offscreen, and
// gives the lines it printed; an empty list, with `failure` set, when it did
// not end well.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <filesystem>

namespace keldrin::test {

inline QStringList watchdogChildLines(const char* mode, QString* failure) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QLatin1String(mode), QStringLiteral("1"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  child.setProcessEnvironment(env);
  child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()), {});
  // The bound only stops a child that never ends.
  if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
    *failure = QStringLiteral("exit %1: %2")
                   .arg(child.exitCode())
                   .arg(QString::fromUtf8(child.readAllStandardError()));
    return {};
  }
  return QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

}  // namespace keldrin::test
