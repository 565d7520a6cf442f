/*
 * Turns the seen-files state into JSON lines and back, one object per line: a seeding time, then
 * one line per seen key. With an empty path or an unreadable file, loading gives an unseeded,
 * empty state. Saving writes the seeding line whatever `seeded` holds, so a saved state loads as
 * seeded.
 */
#include "desktop/stores/memory/files_seen_store.h"

#include <QStringList>

#include <algorithm>

#include "desktop/stores/json_lines.h"

namespace tandrel::desktop {

FilesSeenState FilesSeenStore::load() const {
  FilesSeenState state;
  if (path_.isEmpty()) return state;
  const auto objects = jsonlines::read(path_);
  if (!objects) return state;
  for (const QJsonObject& o : *objects) {
    const QJsonValue seeded = o.value("seeded_at");
    if (seeded.isDouble()) {
      state.seeded = true;
      state.seededAtMs = jsonlines::truncated(seeded, 0);
      continue;
    }
    const QString key = jsonlines::text(o.value("seen"));
    if (!key.isEmpty()) state.seen.insert(key);
  }
  return state;
}

bool FilesSeenStore::save(const FilesSeenState& state) const {
  if (path_.isEmpty()) return false;
  std::vector<QJsonObject> lines;
  lines.reserve(static_cast<std::size_t>(state.seen.size()) + 1);
  lines.push_back(QJsonObject{{"seeded_at", static_cast<double>(state.seededAtMs)}});
  // A QSet has no fixed order, so sorting makes equal states give equal files.
  QStringList keys(state.seen.begin(), state.seen.end());
  std::sort(keys.begin(), keys.end());
  for (const QString& key : keys) lines.push_back(QJsonObject{{"seen", key}});
  return jsonlines::write(path_, lines);
}

}  // namespace tandrel::desktop
