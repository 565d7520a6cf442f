/*
 * Collects the text of Qt warnings by installing a message handler on construction and putting the
 * previous one back on destruction. The list is static and shared, so constructing another
 * instance empties it.
 */
#pragma once

// The warnings logged while one of these lives, from any thread.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace keldrin::test {

class LoggedWarnings {
 public:
  LoggedWarnings() {
    std::lock_guard lock(mutex());
    lines().clear();
    previous_ = qInstallMessageHandler(&LoggedWarnings::handle);
  }
  ~LoggedWarnings() { qInstallMessageHandler(previous_); }
  LoggedWarnings(const LoggedWarnings&) = delete;
  LoggedWarnings& operator=(const LoggedWarnings&) = delete;
  QStringList taken() const {
    std::lock_guard lock(mutex());
    return lines();
  }

 private:
  // The handler is a plain function without an object, so its lock and list must be static.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static QStringList& lines() {
    static QStringList l;
    return l;
  }
  static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Other message types are dropped, and nothing is forwarded to the previous handler.
    if (type != QtWarningMsg) return;
    std::lock_guard lock(mutex());
    lines() << text;
  }
  QtMessageHandler previous_ = nullptr;
};

}  // namespace keldrin::test
