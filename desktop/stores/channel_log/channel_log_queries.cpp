// Reading channel-log rows back for the channel page, its inspector and the
// diagnostic bundle.

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/channel_log/channel_log_evidence.h"
#include "desktop/stores/channel_log/channel_log_impl.h"

namespace tandrel::desktop {

namespace {

std::int32_t chanq_kind(const QVariant& value) {
  const int kind = value.toInt();
  return kind >= 1 && kind <= 5 ? kind : 0;
}

// The columns every full query selects after its plain ones: positions of
// id, slot (or -1 when the query has none), kind, ... evidence.
struct ChanqColumns {
  int slot;      // -1: the slot is the caller's
  int firstRest; // kind, at_ms, text, speed, head, center_hz follow from here
  int evidence;
};

void chanq_fill_plain(const QSqlQuery& q, const ChanqColumns& c, ChannelLog::Entry& e) {
  e.id = q.value(0).toULongLong();
  if (c.slot >= 0) {
    e.slot = q.value(c.slot).toULongLong();
  }
  e.kind = chanq_kind(q.value(c.firstRest));
  e.atMs = q.value(c.firstRest + 1).toLongLong();
  e.text = q.value(c.firstRest + 2).toString();
  e.speed = q.value(c.firstRest + 3).toString();
  e.head = q.value(c.firstRest + 4).toULongLong();
  e.centerHz = q.value(c.firstRest + 5).toDouble();
}

// Rows of a full query; reversed afterwards by callers that select newest first.
std::vector<ChannelLog::Entry> chanq_full_rows(QSqlQuery& q, const ChanqColumns& c,
                                               std::uint64_t slot) {
  std::vector<ChannelLog::Entry> rows;
  while (q.next()) {
    ChannelLog::Entry& e = rows.emplace_back();
    e.slot = slot;
    chanq_fill_plain(q, c, e);
    channel_evidence::read_entry_evidence(q.value(c.evidence).toString(), e);
  }
  return rows;
}

constexpr ChanqColumns kChanqAllColumns{1, 2, 8};

QString chanq_full_select(const QString& table) {
  return QStringLiteral("SELECT id, slot, kind, at_ms, text, speed, head, center_hz, evidence FROM ") + table;
}

const QString kChanqFileTable = QStringLiteral("channel");

// The file's rows and, while appended rows wait for their commit, the
// waiting ones too: `read` runs on each table and returns its rows oldest
// first (by id, or by time and then id when `byTime`), and the two are
// merged so; a row in both (its commit came between the two reads) counts
// once. Of more than `limit` rows, a query of the newest keeps the last.
// `waiting` is ChannelLogQueuedRows::prune's answer, asked before the file
// is read: a row it dropped from the waiting ones is in the file by then.
std::vector<ChannelLog::Entry> chanq_with_queued(
    bool waiting, const std::function<std::vector<ChannelLog::Entry>(const QString&)>& read, bool byTime,
    bool keepNewest, std::size_t limit) {
  std::vector<ChannelLog::Entry> rows = read(kChanqFileTable);
  if (!waiting) return rows;
  std::vector<ChannelLog::Entry> queued = read(kChannelLogQueuedTable);
  if (queued.empty()) return rows;
  rows.insert(rows.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
  std::stable_sort(rows.begin(), rows.end(),
                   [byTime](const ChannelLog::Entry& a, const ChannelLog::Entry& b) {
                     if (byTime && a.atMs != b.atMs) return a.atMs < b.atMs;
                     return a.id < b.id;
                   });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const ChannelLog::Entry& a, const ChannelLog::Entry& b) { return a.id == b.id; }),
             rows.end());
  if (limit != 0 && rows.size() > limit) {
    const auto extra = static_cast<std::ptrdiff_t>(rows.size() - limit);
    if (keepNewest) {
      rows.erase(rows.begin(), rows.begin() + extra);
    } else {
      rows.erase(rows.end() - extra, rows.end());
    }
  }
  return rows;
}

// Runs one full query; rows selected newest first come back oldest first.
std::vector<ChannelLog::Entry> chanq_full(const QSqlDatabase& db, const QString& sql,
                                          std::initializer_list<QVariant> binds,
                                          const ChanqColumns& columns, std::uint64_t slot,
                                          bool newestFirst) {
  QSqlQuery q(db);
  q.setForwardOnly(true);
  q.prepare(sql);
  for (const QVariant& value : binds) {
    q.addBindValue(value);
  }
  if (!q.exec()) {
    return {};
  }
  std::vector<ChannelLog::Entry> rows = chanq_full_rows(q, columns, slot);
  if (newestFirst) {
    std::reverse(rows.begin(), rows.end());
  }
  return rows;
}

void chanq_summary_from_observation(ChannelLog::Entry& e) {
  if (!e.observation) {
    return;
  }
  const MonitorCandidateObservation& obs = *e.observation;
  e.hasSummary = true;
  e.sender = QString::fromStdString(obs.sender);
  e.destination = QString::fromStdString(obs.destination);
  e.body = QString::fromStdString(obs.body);
  e.disposition = static_cast<std::int32_t>(obs.disposition);
  e.reasonFlags = obs.reasons;
  e.candidateKey = obs.channel_candidate;
  if (obs.fsq) {
    const transport::FsqMessageMetadata& m = *obs.fsq;
    e.assuranceClass = static_cast<std::uint8_t>(m.assurance_class);
    e.senderRecovery = m.admission_override;
    e.logicalIntegrity = m.logical_integrity_state;
    e.knownCallsign = m.exact_known_callsign_match;
    e.assuranceUpgrade = m.assurance_upgrade;
    e.frameShape = m.header_class;
    e.routingScope = m.routing.scope;
    e.routingDisposition = m.routing.disposition;
    e.destinationPresent = m.destination_present;
    e.destinationApplicable = m.destination_applicable;
  }
}

void chanq_summary_from_columns(const QSqlQuery& q, ChannelLog::Entry& e) {
  const auto low8 = [&q](int column) { return static_cast<std::uint8_t>(q.value(column).toLongLong()); };
  const auto truth = [&q](int column) { return q.value(column).toLongLong() != 0; };
  e.hasSummary = true;
  e.disposition = static_cast<std::int32_t>(q.value(8).toLongLong());
  e.reasonFlags = static_cast<std::uint32_t>(q.value(9).toLongLong());
  e.sender = q.value(10).toString();
  e.destination = q.value(11).toString();
  e.body = q.value(12).toString();
  e.assuranceClass = low8(13);
  e.senderRecovery = low8(14);
  e.logicalIntegrity = low8(15);
  e.knownCallsign = truth(16);
  e.assuranceUpgrade = truth(17);
  if (!q.isNull(18) && !q.isNull(19) && !q.isNull(20)) {
    transport::ChannelCandidateKey key;
    key.stream_epoch = channel_evidence::parse_u64(q.value(18).toString());
    key.burst = channel_evidence::parse_u64(q.value(19).toString());
    key.slot = static_cast<std::uint32_t>(e.slot);
    key.ordinal = static_cast<std::uint32_t>(q.value(20).toLongLong());
    e.candidateKey = key;
  }
  e.frameShape = low8(21);
  e.routingScope = low8(22);
  e.routingDisposition = low8(23);
  e.destinationPresent = truth(24);
  e.destinationApplicable = truth(25);
}

// Reads of loadAllOnOwnConnection before one gives up: each further read
// follows a clear made during the one before, which the operator would
// have to repeat faster than a read of 4000 rows lasts.
constexpr int kChanqOwnReadTries = 8;

std::mutex chanq_own_hook_lock;
std::function<void()> chanq_own_hook;
std::atomic<std::uint64_t> chanq_own_connections{0};

void chanq_run_own_hook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(chanq_own_hook_lock);
    hook = chanq_own_hook;
  }
  if (hook) hook();
}

// loadAll's statement at or after the cutoff, with the pending deletions'
// filter.
QString chanq_all_sql(const QString& table, const QString& pendingFilter) {
  return chanq_full_select(table) + QStringLiteral(" WHERE at_ms >= ?") + pendingFilter +
         QStringLiteral(" ORDER BY at_ms DESC, id DESC LIMIT ?");
}

}  // namespace

std::vector<ChannelLog::Entry> ChannelLog::loadSummaries(int hours, std::uint64_t afterId, int limit,
                                                         std::uint64_t beforeId) const {
  Impl& d = *impl_;
  if (!d.available || hours < 1 || limit < 1) {
    return {};
  }
  const std::int64_t cutoff = channelLogCutoffMs(hours);
  const QString pending = ChannelLogClearing::pendingFilterOf(d);
  const bool newer = beforeId == 0 && afterId != 0;
  const auto read = [&](const QString& table) -> std::vector<Entry> {
    QString sql =
        QStringLiteral(
            "SELECT id, slot, kind, at_ms, text, speed, head, center_hz, disposition, reason_flags, sender, "
            "destination, body, assurance_class, sender_recovery, logical_integrity, known_callsign, "
            "assurance_upgrade, channel_epoch, channel_burst, channel_ordinal, frame_shape, routing_scope, "
            "routing_disposition, destination_present, destination_applicable, evidence FROM ") +
        table;
    QSqlQuery q(d.database);
    q.setForwardOnly(true);
    if (beforeId != 0) {
      sql += QStringLiteral(" WHERE id < ? AND at_ms >= ?") + pending +
             QStringLiteral(" ORDER BY id DESC LIMIT ?");
      q.prepare(sql);
      q.addBindValue(static_cast<qulonglong>(beforeId));
    } else if (newer) {
      sql += QStringLiteral(" WHERE id > ? AND at_ms >= ?") + pending +
             QStringLiteral(" ORDER BY id ASC LIMIT ?");
      q.prepare(sql);
      q.addBindValue(static_cast<qulonglong>(afterId));
    } else {
      sql += QStringLiteral(" WHERE at_ms >= ?") + pending + QStringLiteral(" ORDER BY id DESC LIMIT ?");
      q.prepare(sql);
    }
    q.addBindValue(static_cast<qlonglong>(cutoff));
    q.addBindValue(limit);
    if (!q.exec()) {
      return {};
    }
    std::vector<Entry> rows;
    while (q.next()) {
      Entry& e = rows.emplace_back();
      chanq_fill_plain(q, kChanqAllColumns, e);
      if (!q.isNull(8)) {
        chanq_summary_from_columns(q, e);
      } else {
        channel_evidence::read_entry_evidence(q.value(26).toString(), e);
        chanq_summary_from_observation(e);
      }
    }
    if (!newer) {
      std::reverse(rows.begin(), rows.end());
    }
    return rows;
  };
  return chanq_with_queued(ChannelLogQueuedRows::prune(d), read, false, !newer,
                           static_cast<std::size_t>(limit));
}

std::vector<ChannelLog::Entry> ChannelLog::loadAfter(std::uint64_t afterId, int hours, int limit) const {
  return loadSummaries(hours, afterId, limit, 0);
}

std::vector<ChannelLog::Entry> ChannelLog::loadBefore(std::uint64_t beforeId, int hours,
                                                      int limit) const {
  if (beforeId == 0) {
    return {};
  }
  return loadSummaries(hours, 0, limit, beforeId);
}

std::vector<ChannelLog::Entry> ChannelLog::load(std::uint64_t slot, int hours) const {
  if (!impl_->available || hours < 1) {
    return {};
  }
  const QString pending = ChannelLogClearing::pendingFilterOf(*impl_);
  const qlonglong cutoff = channelLogCutoffMs(hours);
  const auto read = [&](const QString& table) {
    return chanq_full(impl_->database,
                      QStringLiteral("SELECT id, kind, at_ms, text, speed, head, center_hz, evidence FROM ") +
                          table + QStringLiteral(" WHERE slot = ? AND at_ms >= ?") + pending +
                          QStringLiteral(" ORDER BY at_ms DESC, id DESC LIMIT ?"),
                      {static_cast<qint32>(static_cast<std::uint32_t>(slot)), cutoff, kLoadLimit},
                      ChanqColumns{-1, 1, 7}, slot, true);
  };
  return chanq_with_queued(ChannelLogQueuedRows::prune(*impl_), read, true, true, kLoadLimit);
}

std::vector<ChannelLog::Entry> ChannelLog::loadAll(int hours) const {
  if (!impl_->available || hours < 1) {
    return {};
  }
  const QString pending = ChannelLogClearing::pendingFilterOf(*impl_);
  const qlonglong cutoff = channelLogCutoffMs(hours);
  const auto read = [&](const QString& table) {
    return chanq_full(impl_->database, chanq_all_sql(table, pending), {cutoff, kLoadLimit}, kChanqAllColumns,
                      0, true);
  };
  return chanq_with_queued(ChannelLogQueuedRows::prune(*impl_), read, true, true, kLoadLimit);
}

void ChannelLog::setOwnReadHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(chanq_own_hook_lock);
  chanq_own_hook = std::move(hook);
}

std::vector<ChannelLog::Entry> ChannelLog::loadAllOnOwnConnection(const OwnReader& reader, int hours,
                                                                  std::int64_t notBeforeMs) {
  if (reader.path.isEmpty() || !reader.clearsMade || hours < 1) {
    return {};
  }
  const std::int64_t cutoff = std::max(channelLogCutoffMs(hours), notBeforeMs);
  const QString name =
      QStringLiteral("tandrel-channel-reader-%1").arg(chanq_own_connections.fetch_add(1) + 1);
  std::vector<Entry> rows;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(reader.path);
    // Read-only: this connection never takes the write lock, and in
    // write-ahead mode its snapshot holds no writer back.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
    if (db.open()) {
      for (int attempt = 0; attempt < kChanqOwnReadTries; ++attempt) {
        // Taken before the snapshot: a clear whose last statement the
        // snapshot may miss moves the count only after that statement.
        const std::uint64_t clearsBefore = reader.clearsMade->load(std::memory_order_acquire);
        std::vector<Entry> read;
        bool ok = db.transaction();
        if (ok) {
          // One snapshot for the pending deletions and the rows they hide;
          // it begins with the first statement.
          // The deletions not stored yet are copied before the snapshot: one
          // that leaves the copy was stored before the snapshot began.
          const std::vector<ChannelLogPendingClear> unstored =
              reader.unstored ? reader.unstored->snapshot() : std::vector<ChannelLogPendingClear>{};
          std::optional<std::vector<ChannelLogPendingClear>> pending =
              ChannelLogClearing::storedPending(db, true, nullptr);
          if (pending) pending->insert(pending->end(), unstored.begin(), unstored.end());
          chanq_run_own_hook();
          QSqlQuery q(db);
          q.setForwardOnly(true);
          ok = pending.has_value() &&
               q.prepare(chanq_all_sql(kChanqFileTable, ChannelLogClearing::pendingFilterOf(*pending)));
          if (ok) {
            q.addBindValue(static_cast<qlonglong>(cutoff));
            q.addBindValue(kLoadLimit);
            ok = q.exec();
          }
          if (ok) read = chanq_full_rows(q, kChanqAllColumns, 0);
          q.finish();
          db.commit();
        }
        if (!ok) break;
        if (reader.clearsMade->load(std::memory_order_acquire) == clearsBefore) {
          std::reverse(read.begin(), read.end());
          rows = std::move(read);
          break;
        }
      }
      db.close();
    }
  }
  QSqlDatabase::removeDatabase(name);
  return rows;
}

std::optional<ChannelLog::Entry> ChannelLog::loadDetailed(std::uint64_t id) const {
  if (!impl_->available || id == 0) {
    return std::nullopt;
  }
  const QString pending = ChannelLogClearing::pendingFilterOf(*impl_);
  const auto read = [&](const QString& table) {
    return chanq_full(impl_->database, chanq_full_select(table) + QStringLiteral(" WHERE id = ?") + pending,
                      {static_cast<qulonglong>(id)}, kChanqAllColumns, 0, false);
  };
  std::vector<Entry> rows = chanq_with_queued(ChannelLogQueuedRows::prune(*impl_), read, false, false, 1);
  if (rows.empty()) {
    return std::nullopt;
  }
  return std::move(rows.front());
}

std::vector<ChannelLog::Entry> ChannelLog::loadDetailedForCandidate(
    const transport::ChannelCandidateKey& key) const {
  if (!impl_->available) {
    return {};
  }
  // Epoch and burst are compared as decimal text, so values above the signed
  // 64-bit range still match.
  const QString pending = ChannelLogClearing::pendingFilterOf(*impl_);
  const auto read = [&](const QString& table) {
    return chanq_full(impl_->database,
                      chanq_full_select(table) +
                          QStringLiteral(" WHERE channel_epoch = ? AND channel_burst = ? AND slot = ? AND "
                                         "channel_ordinal = ?") +
                          pending + QStringLiteral(" ORDER BY id ASC"),
                      {QString::number(key.stream_epoch), QString::number(key.burst),
                       static_cast<qint32>(key.slot), static_cast<qint32>(key.ordinal)},
                      kChanqAllColumns, 0, false);
  };
  return chanq_with_queued(ChannelLogQueuedRows::prune(*impl_), read, false, false, 0);
}

}  // namespace tandrel::desktop
