#include "desktop/engine/services/file_library_scan.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace tandrel::desktop {

namespace {

// A relative path another station may see: inside the folder, no hidden
// part, no control character (the listing is line-based text).
bool offerableRelative(const QString& relative) {
  if (relative.isEmpty() || relative == QLatin1String("..") || relative.startsWith(QLatin1String("../")) ||
      QDir::isAbsolutePath(relative)) {
    return false;
  }
  for (const QString& part : relative.split(QLatin1Char('/'))) {
    if (part.startsWith(QLatin1Char('.'))) return false;
  }
  for (const QChar c : relative) {
    if (c.unicode() < 32 || c.unicode() == 127) return false;
  }
  return true;
}

}  // namespace

std::vector<transport::FileLibraryEntry> scanFileLibraryFolder(const QString& folder, bool includeSubfolders,
                                                               const std::function<bool()>& cancel) {
  std::vector<transport::FileLibraryEntry> found;
  const QString trimmed = folder.trimmed();
  if (trimmed.isEmpty()) return found;
  const QFileInfo root(trimmed);
  const QString canonicalRoot = root.canonicalFilePath();
  if (canonicalRoot.isEmpty() || !root.exists()) return found;
  const QDir base(canonicalRoot);
  QDirIterator::IteratorFlags flags = QDirIterator::NoIteratorFlags;
  if (includeSubfolders) flags |= QDirIterator::Subdirectories;
  // Hidden and system entries are left out by the filter itself, so a hidden
  // subfolder is never entered; links are not followed into.
  QDirIterator it(canonicalRoot, QDir::Files | QDir::Dirs | QDir::Readable | QDir::NoDotAndDotDot, flags);
  while (it.hasNext()) {
    if (cancel && cancel()) break;
    it.next();
    const QFileInfo info = it.fileInfo();
    if (info.isHidden() || info.fileName().startsWith(QLatin1Char('.'))) continue;
    if (!info.isFile()) continue;
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty()) continue;
    const QString relative = base.relativeFilePath(canonical);
    if (!offerableRelative(relative)) continue;
    if (info.size() <= 0) continue;
    transport::FileLibraryEntry entry;
    entry.name = relative.toUtf8().toStdString();
    entry.size = static_cast<std::uint64_t>(info.size());
    entry.modified_ms = info.lastModified().toMSecsSinceEpoch();
    entry.path = canonical.toUtf8().toStdString();
    found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace tandrel::desktop
