#pragma once

// State shared by the channel log's source files.

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <cstdint>
#include <memory>

#include "desktop/stores/channel_log.h"
#include "desktop/stores/sql_row_binder.h"
#include "desktop/stores/wal_checkpointer.h"

namespace tandrel::desktop {

struct ChannelLog::Impl {
  QSqlDatabase database;
  std::unique_ptr<WalCheckpointer> checkpointer;
  bool available = false;
  QString connectionName;
  std::uint64_t revision = 0;
  std::uint64_t destructiveRevision = 0;
  std::uint64_t openIdCeiling = 0;
  std::uint64_t failedInserts = 0;
  std::uint64_t failedCommits = 0;
  // The append's insert, prepared once and kept with the values of its last row.
  PreparedRowStatement insert;
};

// Milliseconds since 1970 UTC minus the given hours; the window every
// retention decision is measured against.
std::int64_t channelLogCutoffMs(int hours);

}  // namespace tandrel::desktop
