#include "desktop/profile/save_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

namespace tandrel::desktop {

namespace {

QString saveFileFailure(const QString& path, const QString& why) {
  return QCoreApplication::translate("save_file", "Could not save %1: %2").arg(QDir::toNativeSeparators(path), why);
}

}  // namespace

QString saveFileWhole(const QString& path, const QByteArray& bytes, bool textMode) {
  if (path.isEmpty()) return QCoreApplication::translate("save_file", "Could not save: no file name was given.");
  QSaveFile file(path);
  // Unbuffered: a buffered write's failure would only come at the commit,
  // which does not look at it and puts a file cut short in place.
  QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
  if (textMode) mode |= QIODevice::Text;
  if (!file.open(mode)) return saveFileFailure(path, file.errorString());
  if (file.write(bytes) != bytes.size()) {
    const QString why = file.errorString();
    file.cancelWriting();
    return saveFileFailure(path, why);
  }
  if (!file.commit()) return saveFileFailure(path, file.errorString());
  return {};
}

}  // namespace tandrel::desktop
