/*
 * Stores a count and one line per message in a block of constant size, so every rewrite covers the
 * previous one completely. The path of the open marker and the last count and lines written
 * successfully stay in memory; they let write skip repeats and close decide whether the file goes.
 * read uses none of that state, but must run before open on the same path, because open overwrites
 * what an earlier run left with a count of zero.
 */
#include "desktop/stores/history/unsaved_messages_marker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tandrel::desktop {

namespace {

// The count, then a line per message, padded with spaces to the room made:
// what was there before is overwritten whole, and the file never grows.
QByteArray markerBytes(std::size_t count, const QStringList& lines) {
  QByteArray bytes = QByteArray::number(static_cast<qulonglong>(count)) + '\n';
  for (const QString& line : lines) {
    // A newline inside a message would split it into two entries when read back.
    const QByteArray one = QString(line).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8() + '\n';
    // Stops at the first line that does not fit, so shorter lines after it are left out too.
    if (bytes.size() + one.size() > UnsavedMessagesMarker::kReservedBytes) break;
    bytes += one;
  }
  if (bytes.size() < UnsavedMessagesMarker::kReservedBytes) {
    bytes.append(QByteArray(UnsavedMessagesMarker::kReservedBytes - bytes.size(), ' '));
  }
  return bytes;
}

bool writeInPlace(const QString& path, const QByteArray& bytes) {
  // Not truncated: the blocks made at the opening are written over.
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) return false;
  return file.write(bytes) == bytes.size() && file.flush();
}

}  // namespace

QString UnsavedMessagesMarker::pathBeside(const QString& historyFile) {
  return QFileInfo(historyFile).dir().filePath(QStringLiteral("unsaved-messages.marker"));
}

UnsavedMessagesMarker::Said UnsavedMessagesMarker::read(const QString& path) {
  Said said;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return said;
  const QList<QByteArray> lines = file.read(kReservedBytes).trimmed().split('\n');
  bool number = false;
  // Text that is no number leaves `number` false, which reads as nothing lost.
  const qulonglong count = lines.isEmpty() ? 0 : lines.front().trimmed().toULongLong(&number);
  if (!number || count == 0) return said;
  said.count = static_cast<std::size_t>(count);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QString line = QString::fromUtf8(lines[i]).trimmed();
    if (!line.isEmpty()) said.lines << line;
  }
  return said;
}

bool UnsavedMessagesMarker::open(const QString& path) {
  close();
  if (!writeInPlace(path, markerBytes(0, {}))) return false;
  path_ = path;
  written_ = 0;
  writtenLines_.clear();
  return true;
}

bool UnsavedMessagesMarker::write(std::size_t count, const QStringList& lines) {
  if (path_.isEmpty()) return false;
  if (count == written_ && lines == writtenLines_) return true;
  // After a failure the remembered values stay, so the same call tries again.
  if (!writeInPlace(path_, markerBytes(count, lines))) return false;
  written_ = count;
  writtenLines_ = lines;
  return true;
}

void UnsavedMessagesMarker::close() {
  if (path_.isEmpty()) return;
  if (written_ == 0) QFile::remove(path_);
  path_.clear();
  written_ = 0;
  writtenLines_.clear();
}

}  // namespace tandrel::desktop
