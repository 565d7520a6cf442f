/*
 * Opens and closes a named SQLite connection, with `closed` making a repeated call do nothing.
 */
#include "desktop/stores/history/writer_connection.h"

namespace tandrel::desktop {

void WriterConnection::openIfClosed(void (*configure)(QSqlDatabase&)) {
  if (!closed.load()) return;
  database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
  database.setDatabaseName(path);
  if (database.open()) configure(database);
  closed.store(false);
}

void WriterConnection::close() {
  if (closed.load()) return;
  statement.release();
  database.close();
  // removeDatabase wants no handle or query left on the connection, hence the release and this
  // reset first.
  database = QSqlDatabase();
  QSqlDatabase::removeDatabase(name);
  closed.store(true);
}

}  // namespace tandrel::desktop
