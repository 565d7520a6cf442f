// The desktop's readers of SQLite rows another run, an older build or another
// program left: the message history ("history.sqlite", with each row's
// fragments as JSON) and the channel log ("channel.sqlite", with each row's
// evidence as JSON). The store writes one row of its own, the input then
// overwrites its columns in the file, and the store reads it back.
//
// An even first byte drives the history, an odd one the channel log. The
// rest is a list of column values: a byte naming the column, a byte naming
// the type (null, integer, real, text, blob), the length (two bytes, low
// first) and the value.
// Each input gets a folder of its own. Nothing may crash or hang, and a row
// the store read must survive being written again.

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/history/history_store.h"
#include "fuzz/desktop/stored_rows_columns.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

void rows_same(bool same) {
  if (!same) __builtin_trap();
}

struct RowsValue {
  std::size_t column = 0;
  QVariant value;
};

std::vector<RowsValue> rows_values(const std::uint8_t* data, std::size_t size, std::size_t columns) {
  std::vector<RowsValue> values;
  std::size_t at = 0;
  while (at + 4 <= size && values.size() < 64) {
    const std::size_t column = data[at] % columns;
    const std::uint8_t type = data[at + 1] % 5;
    const std::size_t length = std::min<std::size_t>(data[at + 2] | (data[at + 3] << 8), size - at - 4);
    const char* bytes = reinterpret_cast<const char*>(data + at + 4);
    at += 4 + length;
    QVariant value;
    if (type == 1 || type == 2) {
      std::uint64_t raw = 0;
      std::memcpy(&raw, bytes, std::min<std::size_t>(length, sizeof raw));
      if (type == 1) {
        value = QVariant(static_cast<qlonglong>(raw));
      } else {
        double real = 0;
        std::memcpy(&real, &raw, sizeof real);
        value = QVariant(real);
      }
    } else if (type == 3) {
      value = QString::fromUtf8(bytes, static_cast<qsizetype>(length));
    } else if (type == 4) {
      value = QByteArray(bytes, static_cast<qsizetype>(length));
    }
    values.push_back({column, value});
  }
  return values;
}

// Overwrites the columns of every row of the table, as another program
// would; the column names are the schema's own, never the input's.
void rows_overwrite(const QString& path, const char* table, const std::vector<std::string_view>& columns,
                    const std::vector<RowsValue>& values) {
  const QString connection = QStringLiteral("keldrin-fuzz-rows");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    if (db.open()) {
      for (const RowsValue& value : values) {
        QSqlQuery q(db);
        const std::string_view name = columns[value.column];
        q.prepare(QStringLiteral("UPDATE %1 SET %2 = ?")
                      .arg(QLatin1String(table), QLatin1String(name.data(), static_cast<qsizetype>(name.size()))));
        q.addBindValue(value.value);
        (void)q.exec();
      }
      db.close();
    }
  }
  QSqlDatabase::removeDatabase(connection);
}

std::int64_t rows_now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

void rows_history(const QTemporaryDir& dir, const std::uint8_t* data, std::size_t size) {
  const QString path = dir.path() + QStringLiteral("/history.sqlite");
  {
    HistoryStore store(path);
    if (!store.available()) return;
    SlotMessage row;
    row.slot = 3;
    row.message.id = "m1";
    row.message.source = "k1abc";
    row.message.dest = "w2xyz";
    row.message.body = "hello";
    row.message.timestamp = WallTime(std::chrono::milliseconds(rows_now_ms()));
    row.message.ax_fragments = {{0, "hel"}, {1, "lo"}};
    if (!store.upsert({row})) return;
  }
  const std::vector<std::string_view> columns(kHistoryColumnsOlderBuildsWrite.begin(),
                                              kHistoryColumnsOlderBuildsWrite.end());
  rows_overwrite(path, "messages", columns, rows_values(data, size, columns.size()));
  std::vector<SlotMessage> rows;
  {
    HistoryStore store(path);
    if (!store.available()) return;
    rows = store.loadAll();
    (void)store.loadDeleted();
    if (rows.empty() || !store.upsert(rows)) return;
    // What the operator does with a row read back: read marks and the bin.
    const std::string& id = rows.front().message.id;
    store.markRead(id);
    store.markUnread(id);
    if (store.remove(id)) {
      const auto binned = store.loadDeleted();
      rows_same(!binned.empty() && store.deletedIds().count(id) == 1);
      rows_same(store.restore(id));
    }
    (void)store.purgeExpired(30);
  }
  HistoryStore again(path);
  if (!again.available()) return;
  const std::vector<SlotMessage> back = again.loadAll();
  rows_same(back.size() == rows.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    rows_same(back[i].message.id == rows[i].message.id && back[i].message.body == rows[i].message.body &&
              back[i].message.ax_fragments == rows[i].message.ax_fragments);
  }
}

void rows_channel(const QTemporaryDir& dir, const std::uint8_t* data, std::size_t size) {
  const QString path = dir.path() + QStringLiteral("/channel.sqlite");
  {
    ChannelLog log(path);
    if (!log.available()) return;
    ChannelLog::Entry packet;
    packet.slot = 2;
    packet.kind = ChannelLog::kKindReceived;
    packet.atMs = rows_now_ms();
    packet.text = QStringLiteral("k1abc>w2xyz: hello");
    packet.speed = QStringLiteral("AX1200");
    Ax25PacketRecord record;
    record.source = QStringLiteral("k1abc");
    record.destination = QStringLiteral("w2xyz");
    record.body = QStringLiteral("hello");
    packet.packet = record;
    ChannelLog::Entry note = packet;
    note.packet.reset();
    note.kind = ChannelLog::kKindOther;
    ChannelLocalNote local;
    local.station = QStringLiteral("k1abc");
    local.request = QStringLiteral("qth");
    local.outcome = QStringLiteral("answered");
    note.localNote = local;
    ChannelLog::Entry observed = packet;
    observed.packet.reset();
    observed.kind = ChannelLog::kKindOverheard;
    observed.observation = MonitorCandidateObservation{};
    log.append({packet, note, observed});
  }
  const std::vector<std::string_view> columns(keldrin::fuzz::kStoredRowsChannelColumns.begin(),
                                              keldrin::fuzz::kStoredRowsChannelColumns.end());
  rows_overwrite(path, "channel", columns, rows_values(data, size, columns.size()));
  ChannelLog log(path);
  if (!log.available()) return;
  const std::vector<ChannelLog::Entry> all = log.loadAll(24);
  (void)log.loadSummaries(24, 0, ChannelLog::kLoadLimit, 0);
  for (const ChannelLog::Entry& entry : all) {
    const auto detailed = log.loadDetailed(entry.id);
    rows_same(detailed.has_value());
    (void)log.load(entry.slot, 24);
    (void)log.loadAfter(entry.id, 24, 10);
    (void)log.loadBefore(entry.id + 1, 24, 10);
    if (entry.candidateKey) (void)log.loadDetailedForCandidate(*entry.candidateKey);
    if (detailed && detailed->packet) {
      const std::uint64_t revision = log.revision();
      (void)log.applyLateReading(detailed->packet->measuredFrame, -4.5, false, 0);
      (void)log.rewrittenSince(revision);
    }
  }
  (void)ChannelLog::loadAllOnOwnConnection(log.ownReader(), 24, 0);
  // The operator's clears over rows another run wrote.
  if (!all.empty()) {
    log.clear(all.front().slot);
    log.clearBearerSlot(QStringLiteral("AX1200"), 0);
  }
  log.purgeExpired(24);
  (void)log.loadAll(24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_stored_rows";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  if (size == 0) return 0;
  const QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/keldrin-fuzz-rows-XXXXXX"));
  if (!dir.isValid()) return 0;
  if ((data[0] & 1) == 0) {
    rows_history(dir, data + 1, size - 1);
  } else {
    rows_channel(dir, data + 1, size - 1);
  }
  return 0;
}
