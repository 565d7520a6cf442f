#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tandrel::desktop {

// The lines the operator sent, recalled with Up and Down like a shell history.
class ComposeHistory {
 public:
  static constexpr int kLimit = 100;

  void load(const QStringList& stored);
  // True when the line was added (the caller then saves the history).
  bool remember(const QString& text);
  // Step -1 is Up, +1 Down; nothing when the position does not move.
  std::optional<QString> recall(int step, const QString& current);

  const QStringList& storedLines() const { return lines; }
  int position() const { return cursor; }

 private:
  void dropOldest();

  QStringList lines;
  int cursor = 0;
  QString unsentText;
};

}  // namespace tandrel::desktop
