/*
 * Keeps the last sent lines and a cursor into them, where a cursor equal to the line count means
 * the operator is on the unsent text.
 */
#include "desktop/pages/chats/compose_history.h"

#include <algorithm>

namespace tandrel::desktop {

void ComposeHistory::dropOldest() {
  while (lines.size() > kLimit) lines.removeFirst();
}

void ComposeHistory::load(const QStringList& stored) {
  lines = stored;
  dropOldest();
  cursor = static_cast<int>(lines.size());
  unsentText.clear();
}

bool ComposeHistory::remember(const QString& text) {
  const QString line = text.trimmed();
  unsentText.clear();
  bool added = false;
  if (!line.isEmpty() && (lines.isEmpty() || lines.last() != line)) {
    lines.append(line);
    dropOldest();
    added = true;
  }
  cursor = static_cast<int>(lines.size());
  return added;
}

std::optional<QString> ComposeHistory::recall(int step, const QString& current) {
  const int n = static_cast<int>(lines.size());
  if (n == 0) return std::nullopt;
  if (cursor >= n) unsentText = current;
  const int target = std::max(0, cursor + step);
  const int at = std::min(target, n);
  if (at == cursor) return std::nullopt;
  cursor = at;
  return target < n ? lines.at(at) : unsentText;
}

}  // namespace tandrel::desktop
