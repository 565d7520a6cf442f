#include "desktop/stores/sqlite_copy.h"

#include <QFile>
#include <QSqlQuery>

namespace tandrel::desktop {

bool copyOpenDatabaseTo(const QSqlDatabase& database, const QString& path) {
  if (!database.isOpen() || QFile::exists(path)) return false;
  QSqlQuery copy(database);
  // The name is bound, never spliced into the statement.
  if (copy.prepare(QStringLiteral("VACUUM INTO ?"))) {
    copy.addBindValue(path);
    if (copy.exec()) return true;
  }
  QFile::remove(path);
  return false;
}

}  // namespace tandrel::desktop
