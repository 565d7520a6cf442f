// Opening "channel.sqlite", and every operation that changes its rows.

#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/sqlite_copy.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/stores/channel_log/channel_log_evidence.h"
#include "desktop/stores/channel_log/channel_log_impl.h"
#include "desktop/stores/history/sql_row_binder.h"
#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/store_health.h"

namespace tandrel::desktop {

namespace {

constexpr int kChannelLogVersion = 2;

void chanlog_add_column(const QSqlDatabase& db, const QString& name, const QString& type) {
  QSqlQuery info(db);
  if (!info.exec(QStringLiteral("PRAGMA table_info(channel)"))) {
    return;
  }
  while (info.next()) {
    if (info.value(1).toString() == name) {
      return;
    }
  }
  QSqlQuery alter(db);
  alter.exec(QStringLiteral("ALTER TABLE channel ADD COLUMN %1 %2").arg(name, type));
}

// The user_version of the file, or nothing when it cannot be read.
std::optional<int> chanlog_user_version(const QSqlDatabase& db) {
  QSqlQuery query(db);
  if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
    return std::nullopt;
  }
  return query.value(0).toInt();
}

enum class ChanlogTextClass { none, received, overheard, transmitted };

ChanlogTextClass chanlog_classify_ax1200_text(const QString& text) {
  // "AX1200 received TDN1 " begins with "AX1200 received " too.
  if (text.startsWith(QLatin1String("AX1200 received "))) {
    return ChanlogTextClass::received;
  }
  if (text.startsWith(QLatin1String("AX1200 overheard "))) {
    return ChanlogTextClass::overheard;
  }
  if (text.startsWith(QLatin1String("AX1200 transmitted "))) {
    return ChanlogTextClass::transmitted;
  }
  return ChanlogTextClass::none;
}

// The highest row id a completed repair pass has covered. Rows are only ever
// inserted above it (ids are never reused), so each open scans only the rows
// written since the last one instead of every row's evidence.
constexpr const char* kChanlogRepairMarkTable =
    "CREATE TABLE IF NOT EXISTS channel_repair_mark (id INTEGER NOT NULL)";

std::int64_t chanlog_repair_mark(const QSqlDatabase& db) {
  QSqlQuery query(db);
  if (!query.exec(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM channel_repair_mark")) ||
      !query.next()) {
    return 0;
  }
  return query.value(0).toLongLong();
}

// SQL's LIKE: ASCII letters match either case, nothing else folds.
bool chanlog_like_contains(QStringView haystack, QLatin1StringView needle) {
  // Qt folds more than ASCII: its first match is where an ASCII one can begin.
  const qsizetype first = haystack.indexOf(needle, 0, Qt::CaseInsensitive);
  if (first < 0) {
    return false;
  }
  const auto fold = [](char16_t c) { return c < 128 ? static_cast<char16_t>(std::tolower(c)) : c; };
  const qsizetype n = needle.size();
  for (qsizetype i = first; i + n <= haystack.size(); ++i) {
    qsizetype k = 0;
    while (k < n && fold(haystack[i + k].unicode()) == fold(static_cast<char16_t>(needle[k].unicode()))) ++k;
    if (k == n) return true;
  }
  return false;
}

// The key is named once, with this value.
bool chanlog_key_is(QStringView evidence, const char* key, const char* value) {
  const QString quoted = QStringLiteral("\"%1\"").arg(QLatin1String(key));
  const QString pair = quoted + QLatin1Char(':') + QLatin1String(value);
  return evidence.count(quoted) == 1 &&
         (evidence.contains(pair + QLatin1Char(',')) || evidence.contains(pair + QLatin1Char('}')));
}

// The key is absent (it reads false) or named once as false.
bool chanlog_key_false(QStringView evidence, const char* key) {
  return !evidence.contains(QStringLiteral("\"%1\"").arg(QLatin1String(key))) ||
         chanlog_key_is(evidence, key, "false");
}

// Evidence that plainly agrees with its text already, seen without parsing
// it: no escapes (a quote escaped inside a key could make one look like
// another), no object inside the object, each of "direction", "admitted"
// and "rejected" named at most once and, where named, as a key (no value
// can be followed by a colon) with the value the repair would give it.
// Evidence the packet reader cannot parse is left alone by the repair
// either way, so only the other rows cost a parse.
bool chanlog_plainly_agrees(QStringView evidence, bool transmitted, bool admitted) {
  if (evidence.contains(QLatin1String("\\u")) || evidence.contains(QLatin1String("\\\"")) ||
      evidence.count(QLatin1Char('{')) != 1) {
    return false;
  }
  if (transmitted) {
    return chanlog_key_is(evidence, "direction", "1");
  }
  return chanlog_key_is(evidence, "direction", "2") &&
         (admitted ? chanlog_key_is(evidence, "admitted", "true") : chanlog_key_false(evidence, "admitted")) &&
         chanlog_key_false(evidence, "rejected");
}

// The changes the repair makes to the AX1200 packet rows with ids above
// `from` up to `to`; false when they cannot be read.
bool chanlog_repair_window(const QSqlDatabase& db, std::int64_t from, std::int64_t to,
                           std::vector<std::pair<std::int64_t, QString>>& evidenceUpdates,
                           std::vector<std::pair<std::int64_t, int>>& kindUpdates) {
  QSqlQuery select(db);
  select.setForwardOnly(true);
  // Only rows whose text opens with "AX1200 " can be of a class below.
  if (!select.prepare(QStringLiteral(
          "SELECT id, kind, text, evidence FROM channel WHERE text GLOB 'AX1200 *' AND id > ? AND id <= ? AND "
          "(text LIKE 'AX1200 transmitted %' OR text LIKE 'AX1200 received %' OR text LIKE 'AX1200 overheard %')"))) {
    return false;
  }
  select.addBindValue(static_cast<qlonglong>(from));
  select.addBindValue(static_cast<qlonglong>(to));
  if (!select.exec()) {
    return false;
  }
  while (select.next()) {
    const std::int64_t id = select.value(0).toLongLong();
    const int kind = select.value(1).toInt();
    const ChanlogTextClass cls = chanlog_classify_ax1200_text(select.value(2).toString());
    if (cls == ChanlogTextClass::none) {
      continue;
    }
    const QString evidence = select.value(3).toString();
    if (!chanlog_like_contains(evidence, QLatin1StringView("\"kind\":\"ax25_packet\""))) {
      continue;
    }
    const std::uint8_t direction = cls == ChanlogTextClass::transmitted ? 1 : 2;
    const int expectedKind = cls == ChanlogTextClass::received      ? ChannelLog::kKindReceived
                             : cls == ChanlogTextClass::overheard ? ChannelLog::kKindOverheard
                                                                   : ChannelLog::kKindTransmitted;
    if (kind == expectedKind && chanlog_plainly_agrees(evidence, cls == ChanlogTextClass::transmitted,
                                                       cls == ChanlogTextClass::received)) {
      continue;
    }
    std::optional<Ax25PacketRecord> record = channel_evidence::packet_from_json(evidence);
    if (!record) {
      continue;
    }
    const bool admitted = cls == ChanlogTextClass::received;
    const bool checksFlags = cls != ChanlogTextClass::transmitted;
    const bool needs = record->direction != direction || kind != expectedKind ||
                       (checksFlags && (record->admitted != admitted || record->rejected));
    if (!needs) {
      continue;
    }
    record->direction = direction;
    if (checksFlags) {
      record->admitted = admitted;
      record->rejected = false;
    }
    evidenceUpdates.emplace_back(id, channel_evidence::packet_json(*record));
    if (kind != expectedKind) {
      kindUpdates.emplace_back(id, expectedKind);
    }
  }
  return true;
}

// Ids one window of the repair reads: a few milliseconds of reading, and of
// holding the gate when its rows need mending.
constexpr std::int64_t kChanlogRepairWindow = 2048;

}  // namespace

void channelLogRepairRows(QSqlDatabase& db, ChannelLogWriteGate& gate, std::int64_t from, std::int64_t to,
                          const std::atomic<bool>* stop) {
  for (std::int64_t low = from; low < to;) {
    if (stop != nullptr && stop->load()) {
      return;
    }
    const std::int64_t high = std::min(to, low + kChanlogRepairWindow);
    std::vector<std::pair<std::int64_t, QString>> evidenceUpdates;
    std::vector<std::pair<std::int64_t, int>> kindUpdates;
    // Read without the gate: the rows of these ids change only here (the
    // late readings patch rows above the open's highest id).
    if (!chanlog_repair_window(db, low, high, evidenceUpdates, kindUpdates)) {
      return;
    }
    std::lock_guard<std::mutex> hold(gate.mutex);
    if (!db.transaction()) {
      return;
    }
    if (!evidenceUpdates.empty()) {
      QSqlQuery update(db);
      update.prepare(QStringLiteral("UPDATE channel SET evidence = ? WHERE id = ?"));
      for (const auto& [id, json] : evidenceUpdates) {
        update.bindValue(0, json);
        update.bindValue(1, static_cast<qlonglong>(id));
        update.exec();
      }
      QSqlQuery kindUpdate(db);
      kindUpdate.prepare(QStringLiteral("UPDATE channel SET kind = ? WHERE id = ?"));
      for (const auto& [id, kind] : kindUpdates) {
        kindUpdate.bindValue(0, kind);
        kindUpdate.bindValue(1, static_cast<qlonglong>(id));
        kindUpdate.exec();
      }
    }
    QSqlQuery markWrite(db);
    markWrite.exec(QStringLiteral("DELETE FROM channel_repair_mark"));
    markWrite.prepare(QStringLiteral("INSERT INTO channel_repair_mark (id) VALUES (?)"));
    markWrite.addBindValue(static_cast<qlonglong>(high));
    markWrite.exec();
    // A failed commit leaves both the rows and the mark as they were; the
    // next open tries again.
    if (!db.commit()) {
      db.rollback();
      return;
    }
    low = high;
  }
}

namespace {

// The repair at open: at once when few rows were written since the mark,
// else left to the slicer.
void chanlog_repair_at_open(QSqlDatabase& db, ChannelLogWriteGate& gate, ChannelLogOpenWork& later,
                            std::int64_t highest) {
  QSqlQuery(db).exec(QLatin1String(kChanlogRepairMarkTable));
  // A small file keeps an index of its AX1200 rows (a large one's build
  // would read every row at open; the windows read by id either way).
  if (highest <= channelLogOpenInlineRows()) {
    QSqlQuery(db).exec(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS channel_ax1200_rows ON channel (id) WHERE text GLOB 'AX1200 *'"));
  }
  const std::int64_t mark = chanlog_repair_mark(db);
  if (highest <= mark) {
    return;
  }
  if (highest - mark <= channelLogOpenInlineRows()) {
    channelLogRepairRows(db, gate, mark, highest, nullptr);
  } else {
    later.repair = std::make_pair(mark, highest);
  }
}

// Binds the 26 values of one row in column order, into a statement
// (SqlRowBinder) or a queued row (ChanlogRowValues).
template <typename Sink>
void chanlog_bind_entry(Sink& bind, const ChannelLog::Entry& entry) {
  static const QString empty_speed = QString(QLatin1String(""));
  bind.beginRow();
  bind.integer(static_cast<qint32>(static_cast<std::uint32_t>(entry.slot)));
  bind.integer(entry.kind);
  bind.integer(entry.atMs);
  bind.text(entry.text);
  bind.text(entry.speed.isNull() ? empty_speed : entry.speed);
  bind.integer(static_cast<std::int64_t>(entry.head));
  bind.real(entry.centerHz);
  const QString evidence = channel_evidence::entry_evidence_json(entry);
  if (evidence.isNull()) {
    bind.null();
  } else {
    bind.text(evidence);
  }

  const MonitorCandidateObservation* obs = entry.observation ? &*entry.observation : nullptr;
  const transport::FsqMessageMetadata* meta = obs != nullptr && obs->fsq ? &*obs->fsq : nullptr;
  std::optional<transport::ChannelCandidateKey> key;
  if (obs != nullptr) {
    key = obs->channel_candidate;
    if (!key && meta != nullptr) {
      key = meta->channel_candidate;
    }
  }
  if (obs != nullptr) {
    bind.integer(static_cast<qint32>(obs->disposition));
    bind.integer(static_cast<qlonglong>(obs->reasons));
    bind.text(obs->sender);
    bind.text(obs->destination);
    bind.text(obs->body);
  } else {
    for (int i = 0; i < 5; ++i) bind.null();
  }
  if (meta != nullptr) {
    bind.integer(static_cast<int>(meta->assurance_class));
    bind.integer(static_cast<int>(meta->admission_override));
    bind.integer(static_cast<int>(meta->logical_integrity_state));
    bind.integer(meta->exact_known_callsign_match ? 1 : 0);
    bind.integer(meta->assurance_upgrade ? 1 : 0);
  } else {
    for (int i = 0; i < 5; ++i) bind.null();
  }
  if (key) {
    bind.text(std::to_string(key->stream_epoch));
    bind.text(std::to_string(key->burst));
    bind.integer(static_cast<qint32>(key->ordinal));
  } else {
    for (int i = 0; i < 3; ++i) bind.null();
  }
  if (meta != nullptr) {
    bind.integer(static_cast<int>(meta->header_class));
    bind.integer(static_cast<int>(meta->routing.scope));
    bind.integer(static_cast<int>(meta->routing.disposition));
    bind.integer(meta->destination_present ? 1 : 0);
    bind.integer(meta->destination_applicable ? 1 : 0);
  } else {
    for (int i = 0; i < 5; ++i) bind.null();
  }
}

// Collects a row's values as the insert would bind them.
class ChanlogRowValues {
 public:
  explicit ChanlogRowValues(std::vector<QVariant>& values) : values_(values) {}
  void beginRow() { values_.clear(); }
  void null() { values_.emplace_back(); }
  void integer(std::int64_t value) { values_.emplace_back(static_cast<qint64>(value)); }
  void real(double value) { values_.emplace_back(value); }
  void text(const std::string& utf8) {
    values_.emplace_back(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  }
  void text(const QString& value) { values_.emplace_back(value); }

 private:
  std::vector<QVariant>& values_;
};

const QString kChanlogColumns = QStringLiteral(
    "slot, kind, at_ms, text, speed, head, center_hz, evidence, disposition, "
    "reason_flags, sender, destination, body, assurance_class, sender_recovery, logical_integrity, "
    "known_callsign, assurance_upgrade, channel_epoch, channel_burst, channel_ordinal, frame_shape, "
    "routing_scope, routing_disposition, destination_present, destination_applicable");

// An insert of a queued row, its id first, into `table`.
QString chanlog_insert_with_id(const QString& table) {
  QString sql = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (id, ") + kChanlogColumns +
                QStringLiteral(") VALUES (?");
  for (int i = 0; i < 26; ++i) sql += QStringLiteral(", ?");
  return sql + QLatin1Char(')');
}

bool chanlog_exec_row(QSqlQuery& query, const ChannelLogQueuedRow& row) {
  query.bindValue(0, row.id);
  for (std::size_t i = 0; i < row.values.size(); ++i) query.bindValue(static_cast<int>(i + 1), row.values[i]);
  return query.exec();
}

// Commits the batches in one transaction under the gate; the rows that
// failed and a failed commit are counted in the queue.
void chanlog_commit_batches(QSqlDatabase& db, PreparedRowStatement& insert, ChannelLogQueue& q,
                            const std::deque<ChannelLogQueuedBatch>& batches) {
  std::size_t rows = 0;
  {
    ChannelLogGuiWrite write(*q.gate);
    const bool began = db.transaction();
    const bool prepared = insert.prepare(db, chanlog_insert_with_id(QStringLiteral("channel")));
    for (const ChannelLogQueuedBatch& batch : batches) {
      for (const ChannelLogQueuedRow& row : batch) {
        ++rows;
        if (!prepared || !chanlog_exec_row(insert.query(), row)) q.failedInserts.fetch_add(1);
      }
    }
    if (prepared) insert.query().finish();
    if (began && !db.commit()) {
      q.failedCommits.fetch_add(1);
      storehealth::noteWriteFailed(db.databaseName(), storehealth::sqliteErrorText(db.lastError()));
      db.rollback();
      rows = 0;
    } else if (began && rows != 0) {
      storehealth::noteWriteSucceeded(db.databaseName());
    }
  }
  std::lock_guard<std::mutex> lock(q.mutex);
  if (!batches.empty() && !batches.back().empty()) q.committedThrough.store(batches.back().back().id);
  q.appendsCommitted.fetch_add(batches.size());
  if (rows != 0 && q.checkpointer != nullptr) q.checkpointer->noteRowsWritten(rows);
}

// A job of the background writer: commits every batch waiting.
bool chanlog_writer_job(ChannelLogQueue& q) {
  std::deque<ChannelLogQueuedBatch> taken;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.batches.empty()) return true;
    taken.swap(q.batches);
    q.committing = true;
  }
  q.connection.openIfClosed(channelLogConfigureWritingConnection);
  const std::uint64_t failedBefore = q.failedCommits.load();
  chanlog_commit_batches(q.connection.database, q.connection.statement, q, taken);
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.committing = false;
  }
  q.idle.notify_all();
  return q.failedCommits.load() == failedBefore;
}

std::string chanlog_job_key(const ChannelLogQueue& q, const char* what) {
  return "channel-log-" + std::string(what) + "-" + std::to_string(reinterpret_cast<quintptr>(&q));
}

}  // namespace

const QString kChannelLogQueuedTable = QStringLiteral("temp.channel_queued");

bool ChannelLogQueuedRows::prune(ChannelLog::Impl& d) {
  if (!d.queue) return false;
  const qlonglong through = d.queue->committedThrough.load();
  static const QString pruneSql =
      QStringLiteral("DELETE FROM ") + kChannelLogQueuedTable + QStringLiteral(" WHERE id <= ?");
  if (through > d.prunedThrough && d.lastQueuedId > d.prunedThrough && d.queuedPrune.prepare(d.database, pruneSql)) {
    d.queuedPrune.bind(0, static_cast<std::int64_t>(through));
    if (d.queuedPrune.run()) d.prunedThrough = through;
  }
  return d.lastQueuedId > d.prunedThrough;
}

void ChannelLogQueuedRows::commit(ChannelLog::Impl& d) {
  if (!d.queue) return;
  ChannelLogQueue& q = *d.queue;
  std::deque<ChannelLogQueuedBatch> taken;
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    taken.swap(q.batches);
    // The job under way commits ids below these first.
    q.idle.wait(lock, [&q] { return !q.committing; });
  }
  if (!taken.empty()) chanlog_commit_batches(d.database, d.insertWithId, q, taken);
  ChannelLogQueuedRows::prune(d);
}

std::int64_t channelLogCutoffMs(int hours) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now / 1'000'000 - static_cast<std::int64_t>(hours) * 3'600'000;
}

ChannelLog::ChannelLog(const QString& path) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.path = path;
  // Whatever the outcome, the window hears whether the log is kept.
  QString refusal;
  bool damaged = false;
  struct Told {
    const QString& path;
    const QString& refusal;
    const bool& damaged;
    const bool& available;
    ~Told() {
      if (available) {
        storehealth::noteUsable(path);
      } else {
        storehealth::noteUnusable(
            path, refusal.isEmpty() ? QCoreApplication::translate("ChannelLog", "the file is not a channel log") : refusal,
            damaged);
      }
    }
  } told{path, refusal, damaged, d.available};
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
    refusal = QCoreApplication::translate("ChannelLog", "the SQLite driver failed to load");
    return;
  }
  d.connectionName = QStringLiteral("tandrel-channel-%1").arg(reinterpret_cast<quintptr>(this));
  d.database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d.connectionName);
  d.database.setDatabaseName(path);
  if (!d.database.open()) {
    refusal = QCoreApplication::translate("ChannelLog", "the file could not be opened (%1)")
                  .arg(storehealth::sqliteErrorText(d.database.lastError()));
    damaged = storehealth::sqliteSaysDamaged(d.database.lastError().nativeErrorCode());
    return;
  }
  // A file from a newer program is refused before anything is written to it,
  // journal mode included, so it stays exactly as that program left it.
  const std::optional<int> version = chanlog_user_version(d.database);
  if (version && *version > kChannelLogVersion) {
    refusal = QCoreApplication::translate("ChannelLog", "the file was written by a newer version of Keldrin");
    return;
  }
  if (WalCheckpointer::configureWriter(d.database)) {
    d.checkpointer = std::make_unique<WalCheckpointer>(path, WalCheckpointer::storeInterval());
  }
  {
    QSqlQuery create(d.database);
    d.available = create.exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS channel ( id INTEGER PRIMARY KEY AUTOINCREMENT, slot INTEGER, "
        "kind INTEGER, at_ms INTEGER, text TEXT, speed TEXT, head INTEGER, center_hz REAL, "
        "evidence TEXT)"));
    if (!d.available) {
      refusal = QCoreApplication::translate("ChannelLog", "the file is locked by another program or damaged (%1)")
                    .arg(storehealth::sqliteErrorText(create.lastError()));
      damaged = storehealth::sqliteSaysDamaged(create.lastError().nativeErrorCode());
    }
  }
  if (d.available) {
    static const std::pair<const char*, const char*> kColumns[] = {
        {"speed", "TEXT"},
        {"head", "INTEGER"},
        {"center_hz", "REAL"},
        {"evidence", "TEXT"},
        {"disposition", "INTEGER"},
        {"reason_flags", "INTEGER"},
        {"sender", "TEXT"},
        {"destination", "TEXT"},
        {"body", "TEXT"},
        {"assurance_class", "INTEGER"},
        {"sender_recovery", "INTEGER"},
        {"logical_integrity", "INTEGER"},
        {"known_callsign", "INTEGER"},
        {"assurance_upgrade", "INTEGER"},
        {"channel_epoch", "TEXT"},
        {"channel_burst", "TEXT"},
        {"channel_ordinal", "INTEGER"},
        {"frame_shape", "INTEGER"},
        {"routing_scope", "INTEGER"},
        {"routing_disposition", "INTEGER"},
        {"destination_present", "INTEGER"},
        {"destination_applicable", "INTEGER"},
    };
    for (const auto& [name, type] : kColumns) {
      chanlog_add_column(d.database, QLatin1String(name), QLatin1String(type));
    }
  }
  QSqlQuery(d.database).exec(
      QStringLiteral("CREATE INDEX IF NOT EXISTS channel_slot_at ON channel (slot, at_ms)"));
  if (!version || *version < kChannelLogVersion) {
    QSqlQuery(d.database).exec(QStringLiteral("PRAGMA user_version = %1").arg(kChannelLogVersion));
  }
  if (!d.available) {
    return;
  }
  ChannelLogClearing::prepare(d);
  QSqlQuery ceiling(d.database);
  if (ceiling.exec(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM channel")) && ceiling.next()) {
    d.openIdCeiling = ceiling.value(0).toULongLong();
  }
  chanlog_repair_at_open(d.database, d.gate, d.openWork, static_cast<std::int64_t>(d.openIdCeiling));
  // Every write of the open is made: from here on the slicer writes too.
  ChannelLogClearing::startSlicer(d);
}

ChannelLog::~ChannelLog() {
  // What waits for the writer is committed before anything closes.
  setBackgroundWriter(nullptr);
  // The slice in hand ends first; slices left over are in the file and go
  // on after the next open. The slicer's news not yet delivered goes with
  // its receiver.
  impl_->slicer.reset();
  impl_->sliceNews.reset();
  // The checkpointer's last checkpoint runs while this connection is still open.
  impl_->checkpointer.reset();
  impl_->insert.release();
  impl_->queuedInsert.release();
  impl_->queuedPrune.release();
  impl_->insertWithId.release();
  impl_->database = QSqlDatabase();
  if (!impl_->connectionName.isEmpty()) {
    QSqlDatabase::removeDatabase(impl_->connectionName);
  }
  storehealth::noteClosed(impl_->path);
}

bool ChannelLog::available() const { return impl_->available; }
std::uint64_t ChannelLog::revision() const { return impl_->revision; }
std::uint64_t ChannelLog::destructiveRevision() const { return impl_->destructiveRevision; }
std::uint64_t ChannelLog::failedInserts() const {
  return impl_->failedInserts + (impl_->queue ? impl_->queue->failedInserts.load() : 0);
}
std::uint64_t ChannelLog::failedCommits() const {
  return impl_->failedCommits + (impl_->queue ? impl_->queue->failedCommits.load() : 0);
}
std::uint64_t ChannelLog::appendsCommitted() const {
  return impl_->appendsDirect + (impl_->queue ? impl_->queue->appendsCommitted.load() : 0);
}
std::uint64_t ChannelLog::openIdCeilingForTest() const { return impl_->openIdCeiling; }

ChannelLog::OwnReader ChannelLog::ownReader() const {
  Impl& d = *impl_;
  // A reader on its own connection reads the file alone.
  if (d.available) ChannelLogQueuedRows::commit(d);
  // The checkpointer runs only where the file is in write-ahead mode.
  if (!d.available || !d.checkpointer) return {QString(), d.clearsMade, d.unstored};
  return {d.database.databaseName(), d.clearsMade, d.unstored};
}
QString ChannelLog::connectionNameForTest() const { return impl_->connectionName; }

bool ChannelLog::copyTo(const QString& path) {
  Impl& d = *impl_;
  if (!d.available) return false;
  ChannelLogQueuedRows::commit(d);
  return copyOpenDatabaseTo(d.database, path);
}

void ChannelLog::checkpointNowForTest() {
  if (impl_->checkpointer) {
    impl_->checkpointer->checkpointNow();
  }
}

std::uint64_t ChannelLog::checkpointsDoneForTest() const {
  return impl_->checkpointer ? impl_->checkpointer->successfulCheckpoints() : 0;
}

namespace {

const QString kChanlogQueuedColumns = QStringLiteral(
    "(id INTEGER PRIMARY KEY, slot INTEGER, kind INTEGER, at_ms INTEGER, text TEXT, speed TEXT, "
    "head INTEGER, center_hz REAL, evidence TEXT, disposition INTEGER, reason_flags INTEGER, sender TEXT, "
    "destination TEXT, body TEXT, assurance_class INTEGER, sender_recovery INTEGER, "
    "logical_integrity INTEGER, known_callsign INTEGER, assurance_upgrade INTEGER, channel_epoch TEXT, "
    "channel_burst TEXT, "
    "channel_ordinal INTEGER, frame_shape INTEGER, routing_scope INTEGER, routing_disposition INTEGER, "
    "destination_present INTEGER, destination_applicable INTEGER)");

// The id SQLite would give the next row: above every id the table ever
// held, as AUTOINCREMENT keeps it.
std::optional<qlonglong> chanlog_next_id(const QSqlDatabase& db) {
  QSqlQuery query(db);
  if (!query.exec(
          QStringLiteral("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'channel'), 0), "
                         "COALESCE((SELECT MAX(id) FROM channel), 0))")) ||
      !query.next()) {
    return std::nullopt;
  }
  return query.value(0).toLongLong() + 1;
}

}  // namespace

bool ChannelLogQueuedRows::queue(ChannelLog::Impl& d, const std::vector<ChannelLog::Entry>& entries) {
  ChannelLogQueuedRows::prune(d);
  static const QString insert = chanlog_insert_with_id(kChannelLogQueuedTable);
  if (!d.queuedInsert.prepare(d.database, insert)) return false;
  ChannelLogQueuedBatch batch;
  batch.reserve(entries.size());
  // No file page is written: the transaction only spares a statement
  // journal per row.
  const bool began = d.database.transaction();
  for (const ChannelLog::Entry& entry : entries) {
    if (entry.text.isEmpty()) continue;
    ChannelLogQueuedRow& row = batch.emplace_back();
    row.id = d.nextId++;
    ChanlogRowValues values(row.values);
    chanlog_bind_entry(values, entry);
    // A row the table refuses is still written; only the loads miss it
    // until its commit.
    d.queuedInsert.bind(0, static_cast<std::int64_t>(row.id));
    for (std::size_t i = 0; i < row.values.size(); ++i) d.queuedInsert.bind(static_cast<int>(i + 1), row.values[i]);
    d.queuedInsert.run();
  }
  if (began) d.database.commit();
  if (batch.empty()) {
    ++d.appendsDirect;
    return true;
  }
  d.lastQueuedId = batch.back().id;
  const std::shared_ptr<ChannelLogQueue> q = d.queue;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->batches.push_back(std::move(batch));
  }
  // One job commits whatever waits when it runs; a newer one replaces it.
  if (!d.writer->submit(chanlog_job_key(*q, "commit"), [q] { return chanlog_writer_job(*q); }, {})) {
    ChannelLogQueuedRows::commit(d);
  }
  return true;
}

void ChannelLog::setBackgroundWriter(BackgroundWriter* writer) {
  Impl& d = *impl_;
  if (writer == d.writer) return;
  if (d.writer != nullptr) {
    ChannelLogQueuedRows::commit(d);
    const std::shared_ptr<ChannelLogQueue> q = d.queue;
    // The connection closes on the thread that opened it.
    if (!q->connection.closed.load()) d.writer->runAndWait(chanlog_job_key(*q, "close"), [q] { q->connection.close(); });
    d.writer = nullptr;
  }
  if (writer == nullptr || !d.available) return;
  if (!d.queue) {
    if (!QSqlQuery(d.database).exec(QStringLiteral("PRAGMA temp_store = MEMORY")) ||
        !QSqlQuery(d.database)
             .exec(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS channel_queued ") +
                   kChanlogQueuedColumns)) {
      return;
    }
    d.queue = std::make_shared<ChannelLogQueue>();
    d.queue->connection.path = d.database.databaseName();
    d.queue->gate = &d.gate;
    d.queue->checkpointer = d.checkpointer.get();
    d.queue->connection.name = d.connectionName + QStringLiteral("-writer");
  }
  const std::optional<qlonglong> next = chanlog_next_id(d.database);
  if (!next) return;
  d.nextId = *next;
  d.writer = writer;
}

void ChannelLog::append(const std::vector<Entry>& entries) {
  Impl& d = *impl_;
  if (!d.available || entries.empty()) {
    return;
  }
  if (d.writer != nullptr && ChannelLogQueuedRows::queue(d, entries)) {
    ++d.revision;
    return;
  }
  ChannelLogGuiWrite write(d.gate);
  const bool began = d.database.transaction();
  const bool prepared = d.insert.prepare(
      d.database,
      QStringLiteral(
          "INSERT INTO channel (slot, kind, at_ms, text, speed, head, center_hz, evidence, disposition, "
          "reason_flags, sender, destination, body, assurance_class, sender_recovery, logical_integrity, "
          "known_callsign, assurance_upgrade, channel_epoch, channel_burst, channel_ordinal, frame_shape, "
          "routing_scope, routing_disposition, destination_present, destination_applicable) VALUES (?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  for (const Entry& entry : entries) {
    if (entry.text.isEmpty()) {
      continue;
    }
    if (!prepared) {
      ++d.failedInserts;
      continue;
    }
    chanlog_bind_entry(d.insert.binder(), entry);
    if (!d.insert.query().exec()) {
      ++d.failedInserts;
    }
  }
  if (prepared) {
    d.insert.query().finish();
  }
  if (began && !d.database.commit()) {
    // The batch is lost; end the transaction so the next batch can begin.
    ++d.failedCommits;
    d.database.rollback();
  } else if (d.checkpointer) {
    d.checkpointer->noteRowsWritten(entries.size());
  }
  ++d.appendsDirect;
  ++d.revision;
}

bool ChannelLog::applyLateReading(std::uint64_t measuredFrame, std::optional<double> snrDb,
                                  bool aboveRange, std::int64_t notBeforeMs) {
  Impl& d = *impl_;
  if (!d.available || measuredFrame == 0 || (!snrDb && !aboveRange)) {
    return false;
  }
  // The row measured is most likely among the newest.
  ChannelLogQueuedRows::commit(d);
  std::vector<std::pair<qlonglong, QString>> updates;
  {
    QSqlQuery select(d.database);
    select.setForwardOnly(true);
    select.prepare(QStringLiteral(
        "SELECT id, evidence FROM channel WHERE id > (SELECT COALESCE(MAX(id), 0) - ? FROM channel) "
        "AND id > ? AND at_ms >= ? AND evidence LIKE ?"));
    select.addBindValue(512);
    select.addBindValue(static_cast<qlonglong>(d.openIdCeiling));
    select.addBindValue(static_cast<qlonglong>(notBeforeMs));
    QString pattern = QStringLiteral("%\"measured_frame\":\"");
    pattern += QString::number(measuredFrame);
    pattern += QStringLiteral("\"%");
    select.addBindValue(pattern);
    if (!select.exec()) {
      return false;
    }
    while (select.next()) {
      std::optional<Ax25PacketRecord> record =
          channel_evidence::packet_from_json(select.value(1).toString());
      if (!record || record->measuredFrame != measuredFrame || record->snrDb ||
          record->snrAboveRange) {
        continue;
      }
      record->snrAboveRange = aboveRange && !snrDb;
      record->snrDb = snrDb;
      updates.emplace_back(select.value(0).toLongLong(), channel_evidence::packet_json(*record));
    }
  }
  if (updates.empty()) {
    return false;
  }
  ChannelLogGuiWrite write(d.gate);
  if (!d.database.transaction()) {
    return false;
  }
  // All or nothing, so that true means the reading is stored.
  QSqlQuery update(d.database);
  bool ok = update.prepare(QStringLiteral("UPDATE channel SET evidence = ? WHERE id = ?"));
  for (const auto& [id, json] : updates) {
    if (!ok) {
      break;
    }
    update.bindValue(0, json);
    update.bindValue(1, id);
    ok = update.exec();
  }
  update.finish();
  if (!ok || !d.database.commit()) {
    d.database.rollback();
    return false;
  }
  ++d.revision;
  for (const auto& update : updates) {
    d.rewrites.emplace_back(d.revision, static_cast<std::uint64_t>(update.first));
    if (d.rewrites.size() > Impl::kRewritesKept) {
      d.rewritesForgottenThrough = d.rewrites.front().first;
      d.rewrites.pop_front();
    }
  }
  return true;
}

std::optional<std::vector<std::uint64_t>> ChannelLog::rewrittenSince(std::uint64_t revision) const {
  const Impl& d = *impl_;
  if (revision < d.rewritesForgottenThrough) return std::nullopt;
  std::vector<std::uint64_t> ids;
  for (auto at = std::upper_bound(d.rewrites.begin(), d.rewrites.end(), revision,
                                  [](std::uint64_t r, const auto& rewrite) { return r < rewrite.first; });
       at != d.rewrites.end(); ++at) {
    if (std::find(ids.begin(), ids.end(), at->second) == ids.end()) ids.push_back(at->second);
  }
  return ids;
}

}  // namespace tandrel::desktop
