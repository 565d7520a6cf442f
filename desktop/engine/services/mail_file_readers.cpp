/*
 * Reads files in one go and returns nullopt on failure, which keeps an unreadable file distinct
 * from an empty one.
 */
#include "desktop/engine/services/mail_file_readers.h"

#include <QFile>
#include <QIODevice>

namespace tandrel::desktop {

std::optional<QByteArray> readWhole(const QString& path, qint64 cap) {
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  const qint64 size = file.size();
  if (cap > 0 && size > cap) return std::nullopt;
  QByteArray bytes = file.readAll();
  if (bytes.size() != size) return std::nullopt;
  return bytes;
}

std::optional<QString> readCarriedText(const QString& path) {
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > kCarriedReadLimit) {
    return std::nullopt;
  }
  // The read itself is bounded too, so a file growing after the size check cannot fill memory.
  return QString::fromUtf8(file.read(kCarriedReadLimit + 1));
}

}  // namespace tandrel::desktop
