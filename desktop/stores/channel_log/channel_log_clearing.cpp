// Retention and clearing of "channel.sqlite". A deletion of a few rows runs
// at once; a larger one hides its rows from every load at once and is
// deleted slice by slice on the log's slicer thread, so the GUI thread never
// deletes a million rows, nor waits long for the thread that does.

#include <QMetaObject>
#include <QObject>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/channel_log/channel_log_evidence.h"
#include "desktop/stores/channel_log/channel_log_impl.h"

namespace tandrel::desktop {

namespace {

// Rows one statement of a slice deletes, and the time a slice's statements
// may take: rows of a few kilobytes each cost tens of microseconds to
// delete, and a GUI-thread write waits for at most one slice.
std::atomic<int> chanclr_slice_rows{16};
std::atomic<std::int64_t> chanclr_turn_us{1000};
// Test switches: the slicer's pause after each slice, and a hold on it.
std::atomic<std::int64_t> chanclr_rest_us{0};
std::atomic<bool> chanclr_held{false};
std::atomic<bool> chanclr_stores_held{false};
constexpr std::uint64_t kChanclrRowsPerCheckpoint = 256;
constexpr std::chrono::milliseconds kChanclrWaitTurn{5};

// The waveform a speed label names, exact for labels of printable ASCII
// (trimming and upper-casing agree there); any other label may be anything.
QString chanclr_speed_class() {
  return QStringLiteral(
      "(CASE WHEN COALESCE(speed, '') GLOB '*[^ -~]*' THEN 7 "
      "WHEN substr(upper(ltrim(COALESCE(speed, ''), ' ')), 1, 6) = 'AX1200' THEN 2 "
      "WHEN substr(upper(ltrim(COALESCE(speed, ''), ' ')), 1, 2) = 'HX' THEN 4 ELSE 1 END)");
}

// How often a text occurs in the evidence.
QString chanclr_count(const char* text) {
  const QString t = QString::fromLatin1(text);
  return QStringLiteral("((length(evidence) - length(replace(evidence, '%1', ''))) / %2)").arg(t).arg(t.size());
}

QString chanclr_waveform_class() {
  const QString speed = chanclr_speed_class();
  // An object that may be a packet. Whether it reads as one is left open
  // (either way the label's class is kept in the set), so only its bearer
  // needs knowing: for certain when the object holds no other object and
  // names "bearer" once, as a key with the value 0 or 1 (no value can be
  // followed by a colon). Without escapes (an escaped quote inside a key
  // could make it read as another) every quoted "bearer" is a string of its
  // own.
  const QString single = QStringLiteral("%1 = 1").arg(chanclr_count("{"));
  const QString once = QStringLiteral("%1 = 1").arg(chanclr_count("\"bearer\""));
  const QString bearerIs = QStringLiteral(
      "(instr(evidence, '\"bearer\":%1,') > 0 OR instr(evidence, '\"bearer\":%1}') > 0)");
  return QStringLiteral(
             "(CASE WHEN kind = 4 THEN 8 "
             "WHEN typeof(speed) NOT IN ('text', 'null') OR typeof(evidence) NOT IN ('text', 'null') "
             "THEN 15 "
             // Evidence that can be neither a note (it would open with '[') nor
             // a packet (its kind would read "ax25_packet", literally or
             // through an escape of a printable character): the label decides.
             "WHEN NOT (substr(COALESCE(evidence, ''), 1, 1) = '[' OR instr(COALESCE(evidence, ''), "
             "'ax25_packet') > 0 OR COALESCE(evidence, '') GLOB '*\\u00[2-7]*') THEN %1 "
             "WHEN substr(evidence, 1, 1) = '[' THEN (CASE WHEN NOT json_valid(evidence) THEN 8 | %1 "
             "WHEN json_array_length(evidence) = 2 AND json_type(evidence, '$[0]') = 'text' AND "
             "json_extract(evidence, '$[0]') = 'local_note' AND json_type(evidence, '$[1]') = 'object' "
             "THEN 8 ELSE %1 END) "
             // An escaped printable character may spell a key.
             "WHEN evidence GLOB '*\\u00[2-7]*' THEN 15 "
             "WHEN instr(evidence, '\\\"') > 0 THEN 6 | %1 "
             "WHEN %2 = 0 THEN 2 | %1 "
             "WHEN %3 AND %4 AND %5 THEN 2 | %1 "
             "WHEN %3 AND %4 AND %6 THEN 4 | %1 "
             "ELSE 6 | %1 END)")
      .arg(speed, chanclr_count("\"bearer\""), single, once, bearerIs.arg(0), bearerIs.arg(1));
}

int chanclr_bit(const QString& label) {
  if (label == QLatin1String("FSQ")) return kChannelLogFsqBit;
  if (label == QLatin1String("AX1200")) return kChannelLogAx1200Bit;
  if (label == QLatin1String("HX48")) return kChannelLogHx48Bit;
  return 0;
}

// Every class value that may hold rows of the waveform of this bit besides
// others': the bit alone is left out, so that an indexed read of these
// never walks the waveform's own rows (a fifth of a million-row file).
QString chanclr_mixed_classes_with(int bit) {
  QStringList values;
  for (int v = 0; v < 16; ++v) {
    if ((v & bit) != 0 && v != bit) values << QString::number(v);
  }
  return values.join(QStringLiteral(", "));
}

// The waveform a row belongs to for clearing, or empty for rows that belong
// to none (dividers and the station's own notes).
QString chanclr_row_waveform(int kind, const QString& speed, const QString& evidence) {
  if (kind == ChannelLog::kKindDivider) {
    return {};
  }
  if (channel_evidence::local_note_from_json(evidence)) {
    return {};
  }
  if (const auto packet = channel_evidence::packet_from_json(evidence)) {
    return packet->bearer == 1 ? QStringLiteral("HX48") : QStringLiteral("AX1200");
  }
  const QString label = speed.trimmed().toUpper();
  if (label.startsWith(QLatin1String("AX1200"))) {
    return QStringLiteral("AX1200");
  }
  if (label.startsWith(QLatin1String("HX"))) {
    return QStringLiteral("HX48");
  }
  return QStringLiteral("FSQ");
}

// The rows a waveform clear reads. Evidence that can be neither a note (it
// would open with '[') nor a packet record (its kind would read
// "ax25_packet", literally or through an escape of a printable character)
// is not fetched: the label decides those rows.
const QString kChanclrSelect = QStringLiteral(
    "SELECT id, kind, speed, CASE WHEN kind = 4 THEN NULL WHEN substr(evidence, 1, 1) = '[' OR "
    "evidence GLOB '*ax25_packet*' OR evidence GLOB '*\\u00[2-7]*' THEN evidence END FROM channel");

std::int64_t chanclr_max_id(const QSqlDatabase& db) {
  QSqlQuery top(db);
  if (top.exec(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM channel")) && top.next()) {
    return top.value(0).toLongLong();
  }
  return 0;
}

bool chanclr_index_exists(const QSqlDatabase& db, const QString& name) {
  QSqlQuery query(db);
  query.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?"));
  query.addBindValue(name);
  return query.exec() && query.next() && query.value(0).toInt() > 0;
}

std::atomic<std::int64_t> chanclr_open_inline_rows{20'000};

// A deletion of at most this many rows runs at once, in one statement (a
// few milliseconds); a larger one goes to the slices.
int chanclr_at_once() { return 4 * chanclr_slice_rows.load(); }

// How many rows meet the condition, counting no further than limit + 1;
// a failed count reads as a few, so the deletion runs in one statement.
int chanclr_count_up_to(const QSqlDatabase& db, const QString& condition, int limit) {
  QSqlQuery count(db);
  if (!count.exec(QStringLiteral("SELECT count(*) FROM (SELECT 1 FROM channel WHERE %1 LIMIT %2)")
                      .arg(condition)
                      .arg(limit + 1)) ||
      !count.next()) {
    return 1;
  }
  return count.value(0).toInt();
}

bool chanclr_store(const QSqlDatabase& db, const ChannelLogPendingClear& p);

// Deletes the rows of these ids and, when given, stores the pending deletion
// (its ceiling the highest id left) in the same transaction, so that a crash
// leaves both or neither.
bool chanclr_delete_ids(QSqlDatabase& db, ChannelLogWriteGate& gate, const std::vector<qlonglong>& ids,
                        ChannelLogPendingClear* record = nullptr) {
  ChannelLogGuiWrite write(gate);
  if (!db.transaction()) {
    return false;
  }
  QSqlQuery remove(db);
  if (!remove.prepare(QStringLiteral("DELETE FROM channel WHERE id = ?"))) {
    db.rollback();
    return false;
  }
  for (const qlonglong id : ids) {
    remove.bindValue(0, id);
    if (!remove.exec()) {
      remove.finish();
      db.rollback();
      return false;
    }
  }
  remove.finish();
  if (record != nullptr) record->ceiling = chanclr_max_id(db);
  if ((record != nullptr && !chanclr_store(db, *record)) || !db.commit()) {
    db.rollback();
    return false;
  }
  return true;
}

// Runs a statement on the stored pending deletions with the five fields of
// one bound in order.
bool chanclr_with_fields(const QSqlDatabase& db, const QString& sql, const ChannelLogPendingClear& p) {
  QSqlQuery query(db);
  query.prepare(sql);
  query.addBindValue(p.what);
  query.addBindValue(static_cast<qlonglong>(p.slot));
  query.addBindValue(static_cast<qlonglong>(p.cutoffMs));
  query.addBindValue(static_cast<qlonglong>(p.ceiling));
  query.addBindValue(p.waveformBit);
  return query.exec();
}

bool chanclr_store(const QSqlDatabase& db, const ChannelLogPendingClear& p) {
  return chanclr_with_fields(
      db,
      QStringLiteral(
          "INSERT INTO channel_pending_clear (what, slot, cutoff_ms, ceiling, waveform) VALUES (?, ?, ?, ?, ?)"),
      p);
}

void chanclr_forget(const QSqlDatabase& db, const ChannelLogPendingClear& p) {
  chanclr_with_fields(db,
                      QStringLiteral("DELETE FROM channel_pending_clear WHERE what = ? AND slot = ? AND "
                                     "cutoff_ms = ? AND ceiling = ? AND waveform = ?"),
                      p);
}

}  // namespace

const QString kChannelLogWaveformClass = chanclr_waveform_class();

QString channelLogPendingCondition(const ChannelLogPendingClear& p) {
  // Only numbers the log itself chose go into the text.
  const QString ceiling = QString::number(p.ceiling);
  switch (p.what) {
    case ChannelLogPendingClear::kPurge:
      return QStringLiteral("(at_ms < %1 AND id <= %2)").arg(QString::number(p.cutoffMs), ceiling);
    case ChannelLogPendingClear::kSlot:
      return QStringLiteral("(slot = %1 AND id <= %2)").arg(QString::number(p.slot), ceiling);
    case ChannelLogPendingClear::kAll:
      return QStringLiteral("(id <= %1)").arg(ceiling);
    case ChannelLogPendingClear::kWaveform:
      if (p.slot < 0) {
        return QStringLiteral("(%1 = %2 AND id <= %3)")
            .arg(kChannelLogWaveformClass, QString::number(p.waveformBit), ceiling);
      }
      return QStringLiteral("(%1 = %2 AND slot = %3 AND id <= %4)")
          .arg(kChannelLogWaveformClass, QString::number(p.waveformBit), QString::number(p.slot), ceiling);
    default:
      return QStringLiteral("(0)");
  }
}

QString ChannelLogClearing::pendingFilterOf(const ChannelLog::Impl& d) { return pendingFilterOf(d.pending); }

QString ChannelLogClearing::pendingFilterOf(const std::vector<ChannelLogPendingClear>& pending) {
  // Each term keeps the rows its deletion will not touch, written so that
  // the planner can still use the ranges it states.
  QString filter;
  for (const ChannelLogPendingClear& p : pending) {
    const QString ceiling = QString::number(p.ceiling);
    switch (p.what) {
      case ChannelLogPendingClear::kPurge:
        filter += QStringLiteral(" AND (at_ms IS NULL OR at_ms >= %1 OR id > %2)")
                      .arg(QString::number(p.cutoffMs), ceiling);
        break;
      case ChannelLogPendingClear::kSlot:
        filter += QStringLiteral(" AND (slot IS NOT %1 OR id > %2)").arg(QString::number(p.slot), ceiling);
        break;
      case ChannelLogPendingClear::kAll:
        filter += QStringLiteral(" AND id > %1").arg(ceiling);
        break;
      case ChannelLogPendingClear::kWaveform:
        filter += QStringLiteral(" AND (%1 <> %2%3 OR id > %4)")
                      .arg(kChannelLogWaveformClass, QString::number(p.waveformBit),
                           p.slot < 0 ? QString() : QStringLiteral(" OR slot IS NOT %1").arg(p.slot), ceiling);
        break;
      default:
        break;
    }
  }
  return filter;
}

void ChannelLog::setClearSliceForTest(int rows, std::chrono::microseconds turn, std::chrono::microseconds rest) {
  chanclr_slice_rows.store(rows < 1 ? 1 : rows);
  chanclr_turn_us.store(turn.count());
  chanclr_rest_us.store(rest.count());
}
void ChannelLog::holdClearSlicesForTest(bool held) { chanclr_held.store(held); }
void ChannelLog::holdClearStoresForTest(bool held) { chanclr_stores_held.store(held); }
void ChannelLog::setOpenInlineRowsForTest(std::int64_t rows) { chanclr_open_inline_rows.store(rows); }
bool ChannelLog::openWorkPendingForTest() const { return impl_->openWorkPending; }
std::int64_t channelLogOpenInlineRows() { return chanclr_open_inline_rows.load(); }
int ChannelLog::clearSliceRows() { return chanclr_slice_rows.load(); }
std::chrono::microseconds ChannelLog::clearTurn() { return std::chrono::microseconds(chanclr_turn_us.load()); }
std::size_t ChannelLog::pendingClearsForTest() const { return impl_->pending.size(); }

// Makes the indexes the clears and the purge use, takes up deletions an
// earlier run left unfinished and starts their slices. Called by the
// constructor of an available log.
void ChannelLogClearing::prepare(ChannelLog::Impl& d) {
  // Building an index reads every row: on a large file an index an older
  // build did not make is left to the slicer, and until it is there the
  // deletions that would use it go to the slicer uncounted.
  const bool large = chanclr_max_id(d.database) > channelLogOpenInlineRows();
  const auto make = [&d, large](const char* name, const QString& sql) {
    if (large && !chanclr_index_exists(d.database, QLatin1String(name))) {
      d.openWork.indexes.push_back(sql);
      return std::optional<bool>();
    }
    return std::optional<bool>(QSqlQuery(d.database).exec(sql));
  };
  d.timeIndexReady = make("channel_at", QStringLiteral("CREATE INDEX IF NOT EXISTS channel_at ON channel (at_ms)")).has_value();
  // The class reads notes with SQLite's JSON functions. An SQLite built
  // without them could not write a row of a file that has the index, so
  // there the index goes and waveform clears read every row.
  if (QSqlQuery(d.database).exec(QStringLiteral("SELECT json_valid('[]')"))) {
    const std::optional<bool> made =
        make("channel_waveform", QStringLiteral("CREATE INDEX IF NOT EXISTS channel_waveform ON channel (%1, slot)")
                                     .arg(kChannelLogWaveformClass));
    d.waveformIndexReady = made.has_value();
    d.waveformIndexed = made.value_or(true);
  } else {
    QSqlQuery(d.database).exec(QStringLiteral("DROP INDEX IF EXISTS channel_waveform"));
  }
  QSqlQuery(d.database).exec(QStringLiteral(
      "CREATE TABLE IF NOT EXISTS channel_pending_clear (what INTEGER, slot INTEGER, cutoff_ms INTEGER, "
      "ceiling INTEGER, waveform INTEGER)"));
  std::vector<ChannelLogPendingClear> unknown;
  d.pending = storedPending(d.database, d.waveformIndexed, &unknown).value_or(std::vector<ChannelLogPendingClear>{});
  for (const ChannelLogPendingClear& p : unknown) chanclr_forget(d.database, p);
}

std::optional<std::vector<ChannelLogPendingClear>> ChannelLogClearing::storedPending(
    const QSqlDatabase& db, bool waveformIndexed, std::vector<ChannelLogPendingClear>* unknown) {
  std::vector<ChannelLogPendingClear> known;
  QSqlQuery left(db);
  left.setForwardOnly(true);
  if (!left.exec(QStringLiteral(
          "SELECT what, slot, cutoff_ms, ceiling, waveform FROM channel_pending_clear ORDER BY rowid"))) {
    return std::nullopt;
  }
  while (left.next()) {
    ChannelLogPendingClear p;
    p.what = left.value(0).toInt();
    p.slot = left.value(1).toLongLong();
    p.cutoffMs = left.value(2).toLongLong();
    p.ceiling = left.value(3).toLongLong();
    p.waveformBit = left.value(4).toInt();
    const bool kindOk = p.what >= ChannelLogPendingClear::kPurge && p.what <= ChannelLogPendingClear::kWaveform;
    const bool bitOk = p.what != ChannelLogPendingClear::kWaveform ||
                       ((p.waveformBit == kChannelLogFsqBit || p.waveformBit == kChannelLogAx1200Bit ||
                         p.waveformBit == kChannelLogHx48Bit) &&
                        waveformIndexed);
    if (kindOk && bitOk) {
      known.push_back(p);
    } else if (unknown != nullptr) {
      unknown->push_back(p);
    }
  }
  return known;
}

void ChannelLogClearing::noteClearMade(ChannelLog::Impl& d) {
  d.clearsMade->fetch_add(1, std::memory_order_release);
}

namespace {

// The statement that deletes up to `chunk` rows of a pending deletion,
// walking the index of its condition so that it reads only the rows it
// deletes whatever the table holds besides; and the same without the index.
QString chanclr_slice_sql(const ChannelLogPendingClear& p, int chunk, bool indexed) {
  QString index;
  if (indexed) {
    switch (p.what) {
      case ChannelLogPendingClear::kPurge: index = QStringLiteral(" INDEXED BY channel_at"); break;
      case ChannelLogPendingClear::kSlot: index = QStringLiteral(" INDEXED BY channel_slot_at"); break;
      case ChannelLogPendingClear::kWaveform: index = QStringLiteral(" INDEXED BY channel_waveform"); break;
      default: break;
    }
  }
  return QStringLiteral("DELETE FROM channel WHERE id IN (SELECT id FROM channel%1 WHERE %2 LIMIT %3)")
      .arg(index, channelLogPendingCondition(p))
      .arg(chunk);
}

enum class ChanclrSlice { failed, more, done };

// One slice on the slicer's connection: statements of clearSliceRows()
// rows until the slice's time is spent, in one transaction under the gate.
ChanclrSlice chanclr_slice(QSqlDatabase& db, ChannelLogWriteGate& gate, std::unique_ptr<QSqlQuery>& statement,
                           QString& statementText, const ChannelLogPendingClear& p, std::size_t* deleted) {
  const int chunk = ChannelLog::clearSliceRows();
  const QString sql = chanclr_slice_sql(p, chunk, true);
  if (!statement || statementText != sql) {
    // Preparing a deletion is dear (it carries the upkeep of every index),
    // so one statement serves every slice of a deletion.
    statement = std::make_unique<QSqlQuery>(db);
    statementText = sql;
    // Without the index the deletion still ends, by scanning.
    if (!statement->prepare(sql) && !statement->prepare(chanclr_slice_sql(p, chunk, false))) {
      statement.reset();
      return ChanclrSlice::failed;
    }
  }
  // The GUI thread's writes waiting now go first.
  while (gate.guiWaiting.load() > 0) std::this_thread::yield();
  std::lock_guard<std::mutex> hold(gate.mutex);
  if (!db.transaction()) {
    return ChanclrSlice::failed;
  }
  const auto start = std::chrono::steady_clock::now();
  bool done = false;
  for (;;) {
    if (!statement->exec()) {
      statement->finish();
      db.rollback();
      return ChanclrSlice::failed;
    }
    const int n = statement->numRowsAffected();
    *deleted += static_cast<std::size_t>(n < 0 ? 0 : n);
    statement->finish();
    if (n < chunk) {
      done = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= ChannelLog::clearTurn()) {
      break;
    }
  }
  // The deletion's own row goes with its last rows: a reader sees either.
  if (done) {
    chanclr_forget(db, p);
  }
  if (!db.commit()) {
    db.rollback();
    return ChanclrSlice::failed;
  }
  return done ? ChanclrSlice::done : ChanclrSlice::more;
}

}  // namespace

ChannelLogSlicer::ChannelLogSlicer(QString path, ChannelLogWriteGate& gate, WalCheckpointer* checkpointer,
                                   QObject* context, Finished finished, ChannelLogOpenWork openWork,
                                   std::function<void()> opened, std::shared_ptr<ChannelLogUnstoredClears> unstored,
                                   std::shared_ptr<std::atomic<std::uint64_t>> clearsMade)
    : path_(std::move(path)),
      gate_(gate),
      checkpointer_(checkpointer),
      context_(context),
      finished_(std::move(finished)),
      openWork_(std::move(openWork)),
      opened_(std::move(opened)),
      unstored_(std::move(unstored)),
      clearsMade_(std::move(clearsMade)),
      thread_([this] { run(); }) {}

ChannelLogSlicer::~ChannelLogSlicer() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ChannelLogSlicer::add(const ChannelLogPendingClear& p, bool stored) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{p, stored});
  }
  wake_.notify_all();
}

bool ChannelLogSlicer::storeNew(QSqlDatabase& db) {
  std::vector<ChannelLogPendingClear> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Job& job : jobs_) {
      if (!job.stored) fresh.push_back(job.clear);
    }
  }
  if (fresh.empty()) return true;
  {
    // In the order they were made, all in one transaction, before any slice
    // of theirs: a crash leaves each either stored whole or its rows as they
    // were.
    std::lock_guard<std::mutex> hold(gate_.mutex);
    if (!db.transaction()) return false;
    bool ok = true;
    for (const ChannelLogPendingClear& p : fresh) ok = ok && chanclr_store(db, p);
    if (!ok || !db.commit()) {
      db.rollback();
      return false;
    }
  }
  {
    // Jobs added meanwhile come after these and stay unstored.
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t marked = 0;
    for (Job& job : jobs_) {
      if (marked == fresh.size()) break;
      if (!job.stored) {
        job.stored = true;
        ++marked;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(unstored_->mutex);
    for (const ChannelLogPendingClear& p : fresh) {
      const auto it = std::find(unstored_->clears.begin(), unstored_->clears.end(), p);
      if (it != unstored_->clears.end()) unstored_->clears.erase(it);
    }
  }
  // Readers that copied the list before the rows were stored read again.
  clearsMade_->fetch_add(1, std::memory_order_release);
  return true;
}

void channelLogConfigureWritingConnection(QSqlDatabase& db) {
  // As the GUI thread's connection: no sync per commit, and no checkpoint of
  // its own before the checkpoint thread's.
  const WalCheckpointer::WriterLimits limits = WalCheckpointer::writerLimits();
  QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
  QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(limits.autocheckpointPages));
  QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_size_limit=%1").arg(limits.journalSizeLimitBytes));
}

void ChannelLogSlicer::run() {
  const QString name = QStringLiteral("tandrel-channel-slicer-%1").arg(reinterpret_cast<quintptr>(this));
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path_);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    std::unique_ptr<QSqlQuery> statement;
    QString statementText;
    bool configured = false;
    std::uint64_t rowsSinceCheckpoint = 0;
    std::uint64_t checkpointsSeen = checkpointer_ != nullptr ? checkpointer_->successfulCheckpoints() : 0;
    bool openWorkDone = openWork_.empty();
    const auto ready = [&db, &configured] {
      if (!db.isOpen() && !db.open()) return false;
      if (!configured) {
        configured = true;
        channelLogConfigureWritingConnection(db);
      }
      return true;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    const auto rest = [&](std::chrono::milliseconds d) { wake_.wait_for(lock, d, [this] { return stop_; }); };
    const auto unstoredLeft = [this] {
      return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& job) { return !job.stored; });
    };
    while (!stop_) {
      // A new deletion is stored before anything else this thread does.
      if (unstoredLeft() && chanclr_stores_held.load()) {
        rest(kChanclrWaitTurn);
        continue;
      }
      if (unstoredLeft()) {
        lock.unlock();
        const bool stored = ready() && storeNew(db);
        lock.lock();
        if (!stored) rest(kChanclrWaitTurn);
        continue;
      }
      if (!openWorkDone) {
        lock.unlock();
        if (ready()) {
          for (const QString& sql : openWork_.indexes) {
            if (stopping_.load()) break;
            if (!chanclr_stores_held.load()) storeNew(db);
            // Read once without the gate, so that the build under it finds
            // the table's pages in memory and holds the GUI thread's writes
            // back for as short a time as it can.
            QSqlQuery(db).exec(QStringLiteral("SELECT sum(at_ms) FROM channel NOT INDEXED"));
            std::lock_guard<std::mutex> build(gate_.mutex);
            QSqlQuery(db).exec(sql);
          }
          if (openWork_.repair && !stopping_.load()) {
            channelLogRepairRows(db, gate_, openWork_.repair->first, openWork_.repair->second, &stopping_);
          }
          if (!stopping_.load()) {
            openWorkDone = true;
            QMetaObject::invokeMethod(context_, [opened = opened_] { opened(); }, Qt::QueuedConnection);
          }
        }
        lock.lock();
        if (!openWorkDone) rest(std::chrono::milliseconds(1000));
        continue;
      }
      if (jobs_.empty()) {
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        continue;
      }
      if (chanclr_held.load()) {
        rest(kChanclrWaitTurn);
        continue;
      }
      const ChannelLogPendingClear p = jobs_.front().clear;
      lock.unlock();
      if (!ready()) {
        lock.lock();
        rest(std::chrono::milliseconds(1000));
        continue;
      }
      // Deletions fill the write-ahead log much faster than the station's
      // own writing does. Past a few hundred rows the slices wait for the
      // checkpoint thread to copy the log back, so that the log never grows
      // to the size at which a commit would have to checkpoint by itself.
      if (checkpointer_ != nullptr) {
        const std::uint64_t done = checkpointer_->successfulCheckpoints();
        if (done != checkpointsSeen) {
          checkpointsSeen = done;
          rowsSinceCheckpoint = 0;
        } else if (rowsSinceCheckpoint >= kChanclrRowsPerCheckpoint) {
          checkpointer_->checkpointNow();
          lock.lock();
          rest(kChanclrWaitTurn);
          continue;
        }
      }
      std::size_t deleted = 0;
      const ChanclrSlice outcome = chanclr_slice(db, gate_, statement, statementText, p, &deleted);
      rowsSinceCheckpoint += deleted;
      if (outcome == ChanclrSlice::done) {
        statement.reset();
        statementText.clear();
        QMetaObject::invokeMethod(context_, [finished = finished_, p] { finished(p); }, Qt::QueuedConnection);
      }
      const auto restFor = std::chrono::microseconds(chanclr_rest_us.load());
      lock.lock();
      if (outcome == ChanclrSlice::done && !jobs_.empty()) {
        jobs_.pop_front();
      }
      // A failed slice is tried again after a pause; the rows stay hidden.
      if (outcome == ChanclrSlice::failed) {
        rest(kChanclrWaitTurn);
      } else if (restFor.count() > 0) {
        wake_.wait_for(lock, restFor, [this] { return stop_; });
      }
    }
    lock.unlock();
    // A deletion made just before the close is kept for the next open.
    if (ready()) storeNew(db);
    statement.reset();
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(name);
}

void ChannelLogClearing::startSlicer(ChannelLog::Impl& d) {
  d.sliceNews = std::make_unique<QObject>();
  ChannelLog::Impl* impl = &d;
  d.openWorkPending = !d.openWork.empty();
  d.slicer = std::make_unique<ChannelLogSlicer>(
      d.database.databaseName(), d.gate, d.checkpointer.get(), d.sliceNews.get(),
      [impl](const ChannelLogPendingClear& p) { sliced(*impl, p); }, d.openWork,
      [impl] {
        impl->openWorkPending = false;
        impl->timeIndexReady = true;
        impl->waveformIndexReady = true;
        // Rows the repair mended read differently now.
        ++impl->revision;
        ++impl->destructiveRevision;
      },
      d.unstored, d.clearsMade);
  d.openWork = {};
  for (const ChannelLogPendingClear& p : d.pending) d.slicer->add(p, true);
}

void ChannelLogClearing::sliced(ChannelLog::Impl& d, const ChannelLogPendingClear& p) {
  const auto it = std::find(d.pending.begin(), d.pending.end(), p);
  if (it != d.pending.end()) d.pending.erase(it);
  // The readers saw these rows go when the deletion began, and a reader
  // that held them dropped them then: the file now agrees, which is a
  // write, not a deletion any reader can see. A second destructive rise
  // would have the Channel page start over, dropping the older pages read
  // since, at the cost of a full reload on the window's thread.
  ++d.revision;
}

void ChannelLogClearing::queue(ChannelLog::Impl& d, const ChannelLogPendingClear& p, bool stored) {
  d.pending.push_back(p);
  if (stored) {
    if (d.slicer) d.slicer->add(p, true);
    return;
  }
  if (!d.slicer) {
    ChannelLogGuiWrite write(d.gate);
    chanclr_store(d.database, p);
    return;
  }
  // The slicer stores it before its first slice: the GUI thread would wait
  // for the gate here, behind whatever slice or index build holds it.
  {
    std::lock_guard<std::mutex> lock(d.unstored->mutex);
    d.unstored->clears.push_back(p);
  }
  d.slicer->add(p, false);
}

// Deletes the rows of the condition at once when they are few, else leaves
// them to the slices. Both counters rise either way.
void ChannelLogClearing::deleteWhere(ChannelLog::Impl& d, ChannelLogPendingClear p, const QString& condition,
                                     bool counted) {
  const int found = counted ? chanclr_count_up_to(d.database, condition, chanclr_at_once()) : chanclr_at_once() + 1;
  if (found == 0) {
    // Nothing to delete: the one indexed count was all.
  } else if (found <= chanclr_at_once()) {
    {
      ChannelLogGuiWrite write(d.gate);
      QSqlQuery(d.database).exec(QStringLiteral("DELETE FROM channel WHERE %1").arg(condition));
    }
    noteClearMade(d);
  } else {
    p.ceiling = chanclr_max_id(d.database);
    queue(d, p);
    noteClearMade(d);
  }
  ++d.revision;
  ++d.destructiveRevision;
}

void ChannelLog::purgeExpired(int hours) {
  Impl& d = *impl_;
  if (!d.available) {
    return;
  }
  // A deletion covers the rows appended before it, committed or not.
  ChannelLogQueuedRows::commit(d);
  if (hours <= 0) {
    clearAll();
    return;
  }
  ChannelLogPendingClear p;
  p.what = ChannelLogPendingClear::kPurge;
  p.cutoffMs = channelLogCutoffMs(hours);
  ChannelLogClearing::deleteWhere(d, p, QStringLiteral("at_ms < %1").arg(QString::number(p.cutoffMs)),
                                  d.timeIndexReady);
}

void ChannelLog::clear(std::uint64_t slot) {
  Impl& d = *impl_;
  if (!d.available) {
    return;
  }
  ChannelLogQueuedRows::commit(d);
  ChannelLogPendingClear p;
  p.what = ChannelLogPendingClear::kSlot;
  p.slot = static_cast<qint32>(static_cast<std::uint32_t>(slot));
  ChannelLogClearing::deleteWhere(d, p, QStringLiteral("slot = %1").arg(QString::number(p.slot)));
}

void ChannelLog::clearAll() {
  Impl& d = *impl_;
  if (!d.available) {
    return;
  }
  ChannelLogQueuedRows::commit(d);
  ChannelLogPendingClear p;
  p.what = ChannelLogPendingClear::kAll;
  // The rows still waiting for their slices go with the rest.
  ChannelLogClearing::deleteWhere(d, p, QStringLiteral("1"));
}

void ChannelLog::clearBearerSlot(const QString& waveform, int slot) {
  Impl& d = *impl_;
  if (!d.available) {
    return;
  }
  ChannelLogQueuedRows::commit(d);
  const QString label = waveform.trimmed().toUpper();
  const int bit = chanclr_bit(label);
  if (bit == 0) {
    return;
  }
  const QString slotTerm = slot < 0 ? QString() : QStringLiteral(" AND slot = %1").arg(slot);
  std::vector<qlonglong> ids;
  bool sliced = false;
  if (d.waveformIndexed && !d.waveformIndexReady) {
    // The index is still being built: the slicer deletes the rows after it.
    sliced = true;
  } else if (d.waveformIndexed) {
    // One indexed statement: rows whose class is this waveform's bit alone
    // surely go (read up to one slice more than a slice holds), and rows of
    // a mixed class are read and decided one by one. The sure rows' ids come
    // from the index alone: asking for any other column of theirs reads each
    // row's page, one page a row scattered over a large file, which on a file
    // the system has dropped from its cache is a wait for the disk per row.
    const QString cls = kChannelLogWaveformClass;
    const QString sureSelect =
        QStringLiteral("SELECT * FROM (SELECT id, NULL, NULL, NULL, 1 FROM channel WHERE %1 = %2%3 LIMIT %4)")
            .arg(cls, QString::number(bit), slotTerm)
            .arg(chanclr_at_once() + 1);
    const QString mixedSelect =
        QStringLiteral("SELECT id, kind, speed, CASE WHEN kind = 4 THEN NULL WHEN substr(evidence, 1, 1) = '[' OR "
                       "evidence GLOB '*ax25_packet*' OR evidence GLOB '*\\u00[2-7]*' THEN evidence END, 0 FROM "
                       "channel WHERE %1 IN (%2)%3")
            .arg(cls, chanclr_mixed_classes_with(bit), slotTerm);
    QSqlQuery select(d.database);
    select.setForwardOnly(true);
    if (!select.exec(sureSelect + QStringLiteral(" UNION ALL ") + mixedSelect)) {
      return;
    }
    int sureRows = 0;
    std::vector<qlonglong> sureIds;
    while (select.next()) {
      if (select.value(4).toInt() == 1) {
        if (++sureRows <= chanclr_at_once()) sureIds.push_back(select.value(0).toLongLong());
      } else if (chanclr_row_waveform(select.value(1).toInt(), select.value(2).toString(),
                                      select.value(3).toString()) == label) {
        ids.push_back(select.value(0).toLongLong());
      }
    }
    sliced = sureRows > chanclr_at_once();
    if (!sliced) {
      ids.insert(ids.end(), sureIds.begin(), sureIds.end());
      std::sort(ids.begin(), ids.end());
    }
  } else {
    QSqlQuery select(d.database);
    select.setForwardOnly(true);
    if (slot < 0) {
      if (!select.exec(kChanclrSelect)) {
        return;
      }
    } else {
      select.prepare(kChanclrSelect + QStringLiteral(" WHERE slot = ?"));
      select.addBindValue(static_cast<qint32>(slot));
      if (!select.exec()) {
        return;
      }
    }
    while (select.next()) {
      if (chanclr_row_waveform(select.value(1).toInt(), select.value(2).toString(),
                               select.value(3).toString()) == label) {
        ids.push_back(select.value(0).toLongLong());
      }
    }
  }
  if (!sliced) {
    if (ids.empty() || !chanclr_delete_ids(d.database, d.gate, ids)) {
      return;
    }
  } else {
    ChannelLogPendingClear p;
    p.what = ChannelLogPendingClear::kWaveform;
    p.slot = slot < 0 ? -1 : slot;
    p.waveformBit = bit;
    p.ceiling = chanclr_max_id(d.database);
    // Rows of a mixed class go with the deletion's record, so that a crash
    // leaves the whole clear or none of it.
    if (!ids.empty() && !chanclr_delete_ids(d.database, d.gate, ids, &p)) {
      return;
    }
    ChannelLogClearing::queue(d, p, !ids.empty());
  }
  // After every statement of the clear: a reader whose snapshot began before
  // the last of them sees the count move and reads again.
  ChannelLogClearing::noteClearMade(d);
  ++d.revision;
  ++d.destructiveRevision;
}

}  // namespace tandrel::desktop
