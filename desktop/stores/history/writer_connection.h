#pragma once

// A store's own connection on the background writer's thread.

#include <QSqlDatabase>
#include <QString>

#include <atomic>

#include "desktop/stores/history/sql_row_binder.h"

namespace tandrel::desktop {

// The connection a store's background commits write through, with the one
// statement they run: opened by the first job that commits and closed by
// the job the store sends when it leaves the writer, so that it is made,
// used and closed on the writer's thread only.
struct WriterConnection {
  QString path;
  QString name;
  QSqlDatabase database;
  PreparedRowStatement statement;
  std::atomic<bool> closed{true};

  // Opens the connection when it is closed, `configure` run on it once open.
  void openIfClosed(void (*configure)(QSqlDatabase&));
  void close();
};

}  // namespace tandrel::desktop
