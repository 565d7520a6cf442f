#pragma once

#include <QSet>
#include <QString>

#include <cstdint>

namespace tandrel::desktop {

// Which received files the operator has looked at on the files page.
struct FilesSeenState {
  bool seeded = false;
  std::int64_t seededAtMs = 0;
  QSet<QString> seen;
};

// Reads and writes the whole state ("files_seen.jsonl"); keeps nothing but
// the path, and an empty path means no file.
class FilesSeenStore {
 public:
  explicit FilesSeenStore(QString path = {}) : path_(std::move(path)) {}
  void setPath(const QString& path) { path_ = path; }
  const QString& path() const { return path_; }

  FilesSeenState load() const;
  bool save(const FilesSeenState& state) const;

 private:
  QString path_;
};

}  // namespace tandrel::desktop
