#pragma once

#include <QSqlDatabase>
#include <QString>

namespace tandrel::desktop {

// Writes a whole copy of what the open connection reads (its log's pages
// included) to a new file at `path`, which must not exist yet; a file whose
// name went from its folder still reads while it is open. False when it
// could not be written (what was begun is removed).
bool copyOpenDatabaseTo(const QSqlDatabase& database, const QString& path);

}  // namespace tandrel::desktop
