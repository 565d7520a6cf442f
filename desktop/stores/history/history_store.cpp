#include "desktop/stores/history/history_store.h"
#include "desktop/stores/sqlite_copy.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <mutex>
#include <thread>

#include "core/fsq/fsq_mode.h"
#include "desktop/stores/history/sql_row_binder.h"
#include "desktop/stores/history/wal_checkpointer.h"
#include "desktop/stores/history/writer_connection.h"
#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/store_health.h"
#include "desktop/stores/stored_time.h"

namespace tandrel::desktop {
namespace {

std::atomic<bool> history_test_fail_writes{false};
// From this many rows on, the live rows are read in slices by rowid on
// several connections, each in a thread of its own: the reading is the
// driver's work a value at a time, and a million rows take seconds.
std::atomic<std::size_t> history_slices_from{50'000};
constexpr unsigned kHistoryMostSlices = 8;
constexpr unsigned kHistorySlicesPerReader = 4;

constexpr int kHistoryNewestKnownVersion = 2;

const char* const kHistoryCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ( id TEXT PRIMARY KEY, source TEXT, dest TEXT, body TEXT, incoming "
    "INTEGER, slot INTEGER, ts_ms INTEGER, delivery INTEGER, snr REAL, command INTEGER DEFAULT 0, filename TEXT, "
    "relay_via TEXT, relayed_from TEXT, deleted_at INTEGER DEFAULT 0, assurance INTEGER DEFAULT 0, "
    "assurance_flags INTEGER DEFAULT 0, mode INTEGER DEFAULT -1, rx_seconds REAL DEFAULT 0, transport_kind "
    "INTEGER DEFAULT 0, application_profile INTEGER DEFAULT 0, client_request_id TEXT, ax_session_id INTEGER, "
    "ax_object_id INTEGER, ax_delivery_mode INTEGER DEFAULT -1, ax_delivery_state INTEGER DEFAULT -1, "
    "ax_presentation INTEGER DEFAULT -1, ax_fragment_count INTEGER DEFAULT 0, ax_fragments TEXT, "
    "ax_acknowledged_units INTEGER DEFAULT 0, ax_total_units INTEGER DEFAULT 0, ax_retries INTEGER DEFAULT 0, "
    "ax_failure_reason INTEGER DEFAULT -1, partial INTEGER DEFAULT 0, gap_before INTEGER DEFAULT 0, repaired "
    "INTEGER DEFAULT 0, fec_recovered INTEGER DEFAULT 0, mime_type TEXT, local_file_path TEXT, ax_file_size "
    "TEXT, delivery_detail TEXT, ax_action_status INTEGER DEFAULT -1, ax_reference_object_id INTEGER DEFAULT 0, "
    "ax_via TEXT, role INTEGER DEFAULT 0, relay_progress INTEGER DEFAULT 0, end_to_end INTEGER DEFAULT 0, "
    "carried_evidence INTEGER DEFAULT 0, delivered_evidence INTEGER DEFAULT 0, carried_at_ms INTEGER DEFAULT 0, "
    "relay_heard_at_ms INTEGER DEFAULT 0, delivered_at_ms INTEGER DEFAULT 0, automatic INTEGER DEFAULT 0, "
    "crc_valid INTEGER DEFAULT 0, crc16_verified INTEGER DEFAULT 0, recovered_framing INTEGER DEFAULT 0)";

// Applied to every file at opening so that files of older builds gain what
// this one writes; an existing column makes its statement fail harmlessly.
const char* const kHistoryAddedColumns[] = {
    "command INTEGER DEFAULT 0", "filename TEXT", "relay_via TEXT", "relayed_from TEXT",
    "deleted_at INTEGER DEFAULT 0", "assurance INTEGER DEFAULT 0", "assurance_flags INTEGER DEFAULT 0",
    "mode INTEGER DEFAULT -1", "rx_seconds REAL DEFAULT 0", "transport_kind INTEGER DEFAULT 0",
    "application_profile INTEGER DEFAULT 0", "client_request_id TEXT", "ax_session_id INTEGER",
    "ax_object_id INTEGER", "ax_delivery_mode INTEGER DEFAULT -1", "ax_delivery_state INTEGER DEFAULT -1",
    "ax_presentation INTEGER DEFAULT -1", "ax_fragment_count INTEGER DEFAULT 0", "ax_fragments TEXT",
    "ax_acknowledged_units INTEGER DEFAULT 0", "ax_total_units INTEGER DEFAULT 0", "ax_retries INTEGER DEFAULT 0",
    "ax_failure_reason INTEGER DEFAULT -1", "partial INTEGER DEFAULT 0", "gap_before INTEGER DEFAULT 0",
    "repaired INTEGER DEFAULT 0", "fec_recovered INTEGER DEFAULT 0", "mime_type TEXT", "local_file_path TEXT",
    "ax_file_size TEXT", "delivery_detail TEXT", "ax_action_status INTEGER DEFAULT -1",
    "ax_reference_object_id INTEGER DEFAULT 0", "ax_via TEXT", "role INTEGER DEFAULT 0",
    "relay_progress INTEGER DEFAULT 0", "end_to_end INTEGER DEFAULT 0", "carried_evidence INTEGER DEFAULT 0",
    "delivered_evidence INTEGER DEFAULT 0", "carried_at_ms INTEGER DEFAULT 0", "delivered_at_ms INTEGER DEFAULT 0",
    "relay_heard_at_ms INTEGER DEFAULT 0", "automatic INTEGER DEFAULT 0", "crc_valid INTEGER DEFAULT 0",
    "crc16_verified INTEGER DEFAULT 0", "recovered_framing INTEGER DEFAULT 0", "physical_profile TEXT",
    "snr_above_range INTEGER DEFAULT 0", "crc16_present INTEGER DEFAULT -1", "file_rate_bps REAL",
    "group_thread TEXT", "snr_present INTEGER DEFAULT -1", "ax_retries_known INTEGER DEFAULT 0",
    "link_quality REAL"};
static_assert(std::size(kHistoryAddedColumns) == 54);

const char* const kHistorySelect =
    "SELECT id, source, dest, body, incoming, slot, ts_ms, delivery, snr, command, filename, relay_via, "
    "relayed_from, assurance, assurance_flags, deleted_at, mode, rx_seconds, transport_kind, application_profile, "
    "client_request_id, ax_session_id, ax_object_id, ax_delivery_mode, ax_delivery_state, ax_presentation, "
    "ax_fragment_count, ax_fragments, ax_acknowledged_units, ax_total_units, ax_retries, ax_failure_reason, "
    "partial, gap_before, repaired, fec_recovered, mime_type, local_file_path, ax_file_size, delivery_detail, "
    "ax_action_status, ax_reference_object_id, ax_via, role, relay_progress, end_to_end, carried_evidence, "
    "delivered_evidence, carried_at_ms, delivered_at_ms, relay_heard_at_ms, automatic, crc_valid, "
    "crc16_verified, recovered_framing, physical_profile, snr_above_range, crc16_present, file_rate_bps, "
    "group_thread, snr_present, ax_retries_known, link_quality FROM messages ";

QString history_upsert_statement() {
  QStringList names;
  QStringList marks;
  QStringList updates;
  for (std::string_view column : kHistoryColumnsOlderBuildsWrite) {
    const QString name = QString::fromLatin1(column.data(), static_cast<qsizetype>(column.size()));
    names << name;
    marks << QStringLiteral("?");
    if (name != QLatin1String("id")) updates << QStringLiteral("%1 = excluded.%1").arg(name);
  }
  return QStringLiteral("INSERT INTO messages (%1, deleted_at) VALUES (%2, 0) ON CONFLICT(id) DO UPDATE SET %3")
      .arg(names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")), updates.join(QStringLiteral(", ")));
}

bool history_known_column(const QString& name) {
  if (name == QLatin1String("deleted_at")) return true;
  const QByteArray latin = name.toLatin1();
  const std::string_view view(latin.constData(), static_cast<std::size_t>(latin.size()));
  for (std::string_view column : kHistoryColumnsOlderBuildsWrite) {
    if (column == view) return true;
  }
  return false;
}

std::int64_t history_ms(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

WallTime history_time(std::int64_t ms) { return storedTime(ms); }

std::int64_t history_now_ms() { return history_ms(std::chrono::system_clock::now()); }

QVariant history_text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const std::string& history_or_empty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

QString history_fragments_json(const std::map<std::uint32_t, std::string>& fragments) {
  // The common row has none: the text of an empty object, without building one.
  if (fragments.empty()) return QStringLiteral("{}");
  QJsonObject object;
  for (const auto& [number, text] : fragments) {
    object.insert(QString::number(number), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The upsert's values in its column order.
void history_bind_row(SqlRowBinder& bind, const SlotMessage& row) {
  const ConversationMessage& m = row.message;
  const auto flag = [&bind](bool value) { bind.integer(value ? 1 : 0); };
  const auto small_or_minus_one = [&bind](const std::optional<std::uint8_t>& value) {
    bind.integer(value ? *value : -1);
  };
  const auto ms_or_zero = [&bind](const std::optional<WallTime>& at) {
    bind.integer(at ? history_ms(*at) : 0);
  };
  const auto text_or_null = [&bind](const std::optional<std::string>& text) {
    if (text) {
      bind.text(*text);
    } else {
      bind.null();
    }
  };
  const auto real_or_null = [&bind](const std::optional<double>& value) {
    if (value) {
      bind.real(*value);
    } else {
      bind.null();
    }
  };
  const auto id_or_null = [&bind](const std::optional<std::uint32_t>& value) {
    if (value) {
      bind.integer(*value);
    } else {
      bind.null();
    }
  };
  bind.beginRow();
  bind.text(m.id);
  bind.text(history_or_empty(m.source));
  bind.text(history_or_empty(m.dest));
  bind.text(m.body);
  flag(m.incoming);
  bind.integer(static_cast<std::int64_t>(row.slot));
  bind.integer(history_ms(m.timestamp));
  bind.integer(static_cast<std::int64_t>(m.delivery));
  bind.real(m.snr.value_or(0.0));
  bind.integer(static_cast<std::int64_t>(m.command));
  bind.text(history_or_empty(m.filename));
  bind.text(history_or_empty(m.relay_via));
  bind.text(history_or_empty(m.relayed_from));
  bind.integer(static_cast<std::int64_t>(m.assurance));
  bind.integer(static_cast<std::int64_t>(m.assurance_flags));
  bind.integer(m.mode ? static_cast<std::int64_t>(*m.mode) : -1);
  bind.real(m.rx_seconds.value_or(0.0));
  bind.integer(static_cast<std::int64_t>(m.transport_kind));
  bind.integer(static_cast<std::int64_t>(m.application_profile));
  if (m.client_request_id == 0) {
    bind.null();
  } else {
    bind.text(std::to_string(m.client_request_id));
  }
  id_or_null(m.ax_session_id);
  id_or_null(m.ax_object_id);
  small_or_minus_one(m.ax_delivery_mode);
  small_or_minus_one(m.ax_delivery_state);
  small_or_minus_one(m.ax_presentation);
  bind.integer(static_cast<std::int64_t>(m.ax_fragment_count));
  bind.text(history_fragments_json(m.ax_fragments));
  bind.integer(static_cast<std::int64_t>(m.ax_acknowledged_units));
  bind.integer(static_cast<std::int64_t>(m.ax_total_units));
  bind.integer(static_cast<std::int64_t>(m.ax_retries));
  small_or_minus_one(m.ax_failure_reason);
  flag(m.partial);
  flag(m.gap_before);
  flag(m.repaired);
  flag(m.fec_recovered);
  bind.text(history_or_empty(m.mime_type));
  bind.text(history_or_empty(m.local_file_path));
  if (m.ax_file_size) {
    bind.text(std::to_string(*m.ax_file_size));
  } else {
    bind.null();
  }
  bind.text(m.delivery_detail);
  small_or_minus_one(m.ax_action_status);
  bind.integer(static_cast<std::int64_t>(m.ax_reference_object_id.value_or(0)));
  bind.text(history_or_empty(m.ax_via));
  bind.integer(static_cast<std::int64_t>(m.role));
  bind.integer(static_cast<std::int64_t>(m.relay_progress));
  bind.integer(static_cast<std::int64_t>(m.end_to_end));
  bind.integer(static_cast<std::int64_t>(m.carried_evidence));
  bind.integer(static_cast<std::int64_t>(m.delivered_evidence));
  ms_or_zero(m.carried_at);
  ms_or_zero(m.delivered_at);
  ms_or_zero(m.relay_heard_at);
  flag(m.automatic);
  flag(m.crc_valid);
  flag(m.crc16_verified);
  flag(m.recovered_framing);
  text_or_null(m.physical_profile);
  flag(m.snr_above_range);
  bind.integer(m.crc16_present ? (*m.crc16_present ? 1 : 0) : -1);
  real_or_null(m.file_rate_bps);
  text_or_null(m.group_thread);
  flag(m.snr.has_value());
  flag(m.ax_retries_known);
  real_or_null(m.link_quality);
}

// The UTF-8 of a text column straight into `out`: the stored texts are
// mostly ASCII, copied a unit a byte without the detour through a byte
// array that toStdString takes.
void history_utf8_into(std::string& out, const QString& text) {
  const qsizetype n = text.size();
  const ushort* units = text.utf16();
  out.resize(static_cast<std::size_t>(n));
  for (qsizetype i = 0; i < n; ++i) {
    if (units[i] >= 0x80) {
      out = text.toStdString();
      return;
    }
    out[static_cast<std::size_t>(i)] = static_cast<char>(units[i]);
  }
}

// One column of the current row of a statement stepped here, read as the
// Qt driver would have made its value: a number as a number, an absent value
// as a null text, text as text. The common cases are read straight from the
// statement; any other conversion goes through the value the driver would
// have built, so that a row reads the same on either road.
class HistoryCell {
 public:
  // The column's value is fetched once and read through the value calls,
  // which skip the per-call connection checks of the column calls; the
  // statement is this thread's own.
  HistoryCell(sqlite3_stmt* statement, int column)
      : value_(sqlite3_column_value(statement, column)), type_(sqlite3_value_type(value_)) {}
  bool isNull() const { return type_ == SQLITE_NULL; }
  qint64 toLongLong() const {
    if (type_ == SQLITE_INTEGER) return sqlite3_value_int64(value_);
    if (type_ == SQLITE_NULL) return 0;
    return asVariant().toLongLong();
  }
  double toDouble() const {
    if (type_ == SQLITE_FLOAT) return sqlite3_value_double(value_);
    if (type_ == SQLITE_NULL) return 0.0;
    return asVariant().toDouble();
  }
  QString toString() const { return asVariant().toString(); }
  // Plain ASCII text is copied as it lies; anything else takes the driver's
  // road through a QString.
  void utf8Into(std::string& out) const {
    if (type_ == SQLITE_TEXT) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value_));
      const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value_));
      if (bytes != nullptr && std::all_of(bytes, bytes + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.assign(bytes, n);
        return;
      }
    }
    history_utf8_into(out, toString());
  }

 private:
  QVariant asVariant() const {
    switch (type_) {
      case SQLITE_INTEGER:
        return QVariant(qlonglong{sqlite3_value_int64(value_)});
      case SQLITE_FLOAT:
        return QVariant(sqlite3_value_double(value_));
      case SQLITE_NULL:
        return QVariant(QMetaType::fromType<QString>());
      case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_value_blob(value_)), sqlite3_value_bytes(value_)));
      default:
        return QVariant(QString(static_cast<const QChar*>(sqlite3_value_text16(value_)),
                                sqlite3_value_bytes16(value_) / static_cast<int>(sizeof(QChar))));
    }
  }
  sqlite3_value* value_;
  int type_;
};

// The current row of a statement stepped here, column by column.
struct HistoryRawRow {
  sqlite3_stmt* statement;
  HistoryCell value(int column) const { return HistoryCell(statement, column); }
};

void history_utf8_of(std::string& out, const QVariant& value) { history_utf8_into(out, value.toString()); }
void history_utf8_of(std::string& out, const HistoryCell& value) { value.utf8Into(out); }

template <typename Value>
std::string history_utf8(const Value& value) {
  std::string text;
  history_utf8_of(text, value);
  return text;
}

template <typename Value>
std::optional<std::string> history_optional_text(const Value& value) {
  if (value.isNull()) return std::nullopt;
  std::string text = history_utf8(value);
  if (text.empty()) return std::nullopt;
  return text;
}

template <typename Value>
std::optional<std::uint8_t> history_optional_small(const Value& value) {
  const qint64 n = value.toLongLong();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint8_t>(n & 0xFF);
}

template <typename Value>
std::optional<WallTime> history_optional_time(const Value& value) {
  const qint64 ms = value.toLongLong();
  if (ms <= 0) return std::nullopt;
  return history_time(ms);
}

template <typename Value>
std::uint64_t history_unsigned_text(const Value& value) {
  if (value.isNull()) return 0;
  bool ok = false;
  const qulonglong n = value.toString().toULongLong(&ok);
  return ok ? n : 0;
}

template <typename Value>
std::uint32_t history_u32(const Value& value) {
  return static_cast<std::uint32_t>(value.toLongLong());
}

template <typename Enum, typename Value>
Enum history_kept_in_range(const Value& value, qint64 highest) {
  const qint64 n = value.toLongLong();
  return static_cast<Enum>(n >= 0 && n <= highest ? n : 0);
}

template <typename Value>
std::map<std::uint32_t, std::string> history_read_fragments(const Value& value) {
  std::map<std::uint32_t, std::string> fragments;
  // Nearly every row holds none: the empty object is known without parsing.
  if (value.isNull()) return fragments;
  std::string raw;
  history_utf8_of(raw, value);
  if (raw.empty() || raw == "{}") return fragments;
  const QJsonDocument doc = QJsonDocument::fromJson(value.toString().toUtf8());
  if (!doc.isObject()) return fragments;
  const QJsonObject object = doc.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool ok = false;
    const qulonglong number = it.key().toULongLong(&ok);
    if (!ok || number > 0xFFFFFFFFull || !it.value().isString()) continue;
    fragments[static_cast<std::uint32_t>(number)] = it.value().toString().toStdString();
  }
  return fragments;
}

// Decodes the current row of the loading SELECT into a default row record;
// never fails.
template <typename Row>
void history_read_row_into(const Row& q, SlotMessage& row) {
  ConversationMessage& m = row.message;
  m.id = history_utf8(q.value(0));
  m.source = history_optional_text(q.value(1));
  m.dest = history_optional_text(q.value(2));
  m.body = history_utf8(q.value(3));
  m.incoming = q.value(4).toLongLong() != 0;
  row.slot = static_cast<std::uint64_t>(q.value(5).toLongLong());
  m.timestamp = history_time(q.value(6).toLongLong());
  m.delivery = static_cast<DeliveryState>(q.value(7).toLongLong());
  const double snr = q.value(8).toDouble();
  const auto snr_present = q.value(60);
  const qint64 present = snr_present.isNull() ? -1 : snr_present.toLongLong();
  // Rows from before the presence column carry -1: there a 0.0 meant none.
  if (present == 1 || (present < 0 && snr != 0.0)) m.snr = snr;
  m.command = static_cast<DirectedCommand>(q.value(9).toLongLong());
  m.filename = history_optional_text(q.value(10));
  m.relay_via = history_optional_text(q.value(11));
  m.relayed_from = history_optional_text(q.value(12));
  const qint64 assurance = q.value(13).toLongLong();
  m.assurance = assurance == 0 ? MessageAssurance::trusted
                : assurance == 2 ? MessageAssurance::watch
                                 : MessageAssurance::review;
  m.assurance_flags = static_cast<std::uint32_t>(static_cast<quint64>(q.value(14).toLongLong()));
  const qint64 mode = q.value(16).toLongLong();
  if (mode >= 0 && mode < static_cast<qint64>(fsq_modes().size())) m.mode = static_cast<FsqMode>(mode);
  const double rx_seconds = q.value(17).toDouble();
  if (rx_seconds > 0) m.rx_seconds = rx_seconds;
  m.transport_kind = static_cast<transport::LinkTransportKind>(q.value(18).toLongLong());
  m.application_profile = history_u32(q.value(19));
  m.client_request_id = history_unsigned_text(q.value(20));
  if (!q.value(21).isNull()) m.ax_session_id = history_u32(q.value(21));
  if (!q.value(22).isNull()) m.ax_object_id = history_u32(q.value(22));
  m.ax_delivery_mode = history_optional_small(q.value(23));
  m.ax_delivery_state = history_optional_small(q.value(24));
  m.ax_presentation = history_optional_small(q.value(25));
  m.ax_fragment_count = history_u32(q.value(26));
  m.ax_fragments = history_read_fragments(q.value(27));
  m.ax_acknowledged_units = history_u32(q.value(28));
  m.ax_total_units = history_u32(q.value(29));
  m.ax_retries = static_cast<std::uint8_t>(q.value(30).toLongLong() & 0xFF);
  m.ax_failure_reason = history_optional_small(q.value(31));
  m.partial = q.value(32).toLongLong() != 0;
  m.gap_before = q.value(33).toLongLong() != 0;
  m.repaired = q.value(34).toLongLong() != 0;
  m.fec_recovered = q.value(35).toLongLong() != 0;
  m.mime_type = history_optional_text(q.value(36));
  m.local_file_path = history_optional_text(q.value(37));
  const auto file_size = q.value(38);
  if (!file_size.isNull() && !file_size.toString().isEmpty()) m.ax_file_size = history_unsigned_text(file_size);
  m.delivery_detail = history_utf8(q.value(39));
  m.ax_action_status = history_optional_small(q.value(40));
  const std::uint32_t reference = history_u32(q.value(41));
  if (reference != 0) m.ax_reference_object_id = reference;
  m.ax_via = history_optional_text(q.value(42));
  m.role = history_kept_in_range<MessageRole>(q.value(43), 3);
  m.relay_progress = static_cast<std::uint32_t>(history_kept_in_range<std::uint32_t>(q.value(44), 2));
  m.end_to_end = q.value(45).toLongLong() == 1 ? 1 : 0;
  m.carried_evidence = history_kept_in_range<RouteEvidenceKind>(q.value(46), 5);
  m.delivered_evidence = history_kept_in_range<RouteEvidenceKind>(q.value(47), 5);
  m.carried_at = history_optional_time(q.value(48));
  m.delivered_at = history_optional_time(q.value(49));
  m.relay_heard_at = history_optional_time(q.value(50));
  m.automatic = q.value(51).toLongLong() != 0;
  m.crc_valid = q.value(52).toLongLong() != 0;
  m.crc16_verified = q.value(53).toLongLong() != 0;
  m.recovered_framing = q.value(54).toLongLong() != 0;
  m.physical_profile = history_optional_text(q.value(55));
  m.snr_above_range = q.value(56).toLongLong() != 0;
  const auto crc16_present = q.value(57);
  if (!crc16_present.isNull() && crc16_present.toLongLong() >= 0) m.crc16_present = crc16_present.toLongLong() != 0;
  if (!q.value(58).isNull()) m.file_rate_bps = q.value(58).toDouble();
  m.group_thread = history_optional_text(q.value(59));
  m.ax_retries_known = q.value(61).toLongLong() != 0;
  if (!q.value(62).isNull()) m.link_quality = q.value(62).toDouble();
  share_repeated_texts(m);
}

SlotMessage history_read_row(const QSqlQuery& q) {
  SlotMessage row;
  history_read_row_into(q, row);
  return row;
}

// Every row of the batches, in order, in one transaction: all of them or,
// on any failure, none. Called with the store's write gate held.
template <typename Batches>
bool history_commit_rows(QSqlDatabase& db, PreparedRowStatement& upsert, const Batches& batches) {
  if (!db.transaction()) return false;
  // Made once: the statement is prepared once per connection, and its text
  // is 62 columns long.
  static const QString statement = history_upsert_statement();
  const bool prepared = !history_test_fail_writes.load() && upsert.prepare(db, statement);
  bool ok = prepared;
  if (ok) {
    QSqlQuery& q = upsert.query();
    for (const std::vector<SlotMessage>& rows : batches) {
      for (const SlotMessage& row : rows) {
        history_bind_row(upsert.binder(), row);
        ok = q.exec();
        if (!ok) break;
      }
      if (!ok) break;
    }
    q.finish();
  }
  if (ok && db.commit()) return true;
  QString error = prepared ? storehealth::sqliteErrorText(upsert.query().lastError()) : QString();
  if (error.isEmpty()) error = storehealth::sqliteErrorText(db.lastError());
  if (error.isEmpty()) error = QCoreApplication::translate("HistoryStore", "the database refused the write");
  db.rollback();
  storehealth::noteWriteFailed(db.databaseName(), error);
  return false;
}

// The upserts left to the background writer, shared by the GUI thread and
// the writer's jobs. A job takes every batch waiting and commits them in one
// transaction on the writer thread's own connection; the GUI thread takes
// the batches no job has taken yet when the file must hold them.
struct HistoryWriteQueue {
  // The store's; a job touches them only while it holds batches, which the
  // store's close waits for.
  std::mutex* gate = nullptr;
  WalCheckpointer* checkpointer = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<std::vector<SlotMessage>> batches;
  bool committing = false;
  // Batches whose commit is over, and whether the last commit failed (its
  // batches then wait again, first in line).
  std::atomic<std::uint64_t> committed{0};
  std::atomic<std::uint64_t> failedCommits{0};
  std::atomic<bool> failing{false};
  // The writer thread's connection and its upsert.
  WriterConnection connection;
};

// Commits the taken batches, oldest first, in one transaction under the
// gate; on failure they go back to the front of the queue, before anything
// queued since.
bool history_commit_batches(QSqlDatabase& db, PreparedRowStatement& upsert, HistoryWriteQueue& q,
                            std::deque<std::vector<SlotMessage>>& taken) {
  std::size_t rows = 0;
  for (const std::vector<SlotMessage>& batch : taken) rows += batch.size();
  bool ok = false;
  {
    std::lock_guard<std::mutex> write(*q.gate);
    ok = rows == 0 || history_commit_rows(db, upsert, taken);
    if (ok && rows != 0 && q.checkpointer != nullptr) q.checkpointer->noteRowsWritten(rows);
  }
  if (ok && rows != 0) storehealth::noteWriteSucceeded(db.databaseName());
  std::lock_guard<std::mutex> lock(q.mutex);
  if (ok) {
    q.committed.fetch_add(taken.size());
    q.failing.store(false);
  } else {
    q.failedCommits.fetch_add(1);
    q.failing.store(true);
    for (auto batch = taken.rbegin(); batch != taken.rend(); ++batch) q.batches.push_front(std::move(*batch));
  }
  taken.clear();
  return ok;
}

// A job of the background writer: commits every batch waiting.
bool history_writer_job(HistoryWriteQueue& q) {
  std::deque<std::vector<SlotMessage>> taken;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.batches.empty()) return true;
    taken.swap(q.batches);
    q.committing = true;
  }
  // As the GUI thread's connection: no sync per commit, and no checkpoint
  // of its own before the checkpoint thread's.
  q.connection.openIfClosed([](QSqlDatabase& db) { WalCheckpointer::configureWriter(db); });
  const bool ok = history_commit_batches(q.connection.database, q.connection.statement, q, taken);
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.committing = false;
  }
  q.idle.notify_all();
  return ok;
}

// The open stores, for tests that read a file from outside the program.
std::mutex history_open_stores_mutex;
std::set<HistoryStore*> history_open_stores;

std::string history_job_key(const HistoryWriteQueue& q, const char* what) {
  return "history-" + std::string(what) + "-" + std::to_string(reinterpret_cast<quintptr>(&q));
}

}  // namespace

struct HistoryStore::Impl {
  // The file, as the store's health is noted under it.
  QString path;
  QSqlDatabase db;
  std::unique_ptr<WalCheckpointer> checkpointer;
  bool available = false;
  QString unavailableReason;
  QString lastExecError;
  QString lastExecCode;
  // The file could not be used because it is damaged (see storehealth).
  bool damaged = false;
  QString connectionName;
  std::set<std::string> readIds;
  std::set<std::string> deletedIds;
  PreparedRowStatement upsert;
  // Every write to the file, on this connection or the background
  // writer's, holds this lock, so the two never wait for each other inside
  // SQLite.
  std::mutex gate;
  // With a background writer: the upserts waiting for their commit, and
  // the upserts committed on this connection.
  BackgroundWriter* writer = nullptr;
  std::shared_ptr<HistoryWriteQueue> queue;
  std::uint64_t committedHere = 0;

  // Commits every upsert still waiting, so that the file holds it: the
  // batches no job has taken are committed here, after the job under way.
  bool commitWaiting() {
    if (!queue) return true;
    HistoryWriteQueue& q = *queue;
    std::deque<std::vector<SlotMessage>> taken;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      // The job under way commits batches older than these first.
      q.idle.wait(lock, [&q] { return !q.committing; });
      taken.swap(q.batches);
    }
    if (taken.empty()) return !q.failing.load();
    return history_commit_batches(db, upsert, q, taken);
  }
  void leaveWriter();
  bool writeNow(const std::vector<SlotMessage>& rows);

  bool exec(const QString& sql) {
    QSqlQuery q(db);
    if (q.exec(sql)) return true;
    lastExecError = storehealth::sqliteErrorText(q.lastError());
    lastExecCode = q.lastError().nativeErrorCode();
    return false;
  }
  // Runs a statement with the id bound; returns the rows changed, -1 on failure.
  int execWithId(const char* sql, const std::string& id, const QVariant* first = nullptr) {
    std::lock_guard<std::mutex> write(gate);
    QSqlQuery q(db);
    if (!q.prepare(QString::fromLatin1(sql))) return -1;
    int i = 0;
    if (first != nullptr) q.bindValue(i++, *first);
    q.bindValue(i, history_text(id));
    if (!q.exec()) return -1;
    return q.numRowsAffected();
  }
  void fillDeleted() {
    deletedIds.clear();
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT id FROM messages WHERE deleted_at > 0"))) return;
    while (q.next()) deletedIds.insert(q.value(0).toString().toStdString());
  }
  void open(const QString& path, quintptr address);
};

void HistoryStore::Impl::open(const QString& path, quintptr address) {
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
    unavailableReason = QCoreApplication::translate("HistoryStore", "the SQLite driver failed to load");
    return;
  }
  connectionName = QStringLiteral("tandrel-history-%1").arg(address);
  db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
  db.setDatabaseName(path);
  if (!db.open()) {
    unavailableReason = QCoreApplication::translate("HistoryStore", "the file could not be opened (%1)")
                            .arg(storehealth::sqliteErrorText(db.lastError()));
    damaged = storehealth::sqliteSaysDamaged(db.lastError().nativeErrorCode());
    return;
  }

  // A file of a newer build is refused before anything is written to it, so
  // it stays byte for byte as that build left it.
  {
    QSqlQuery version(db);
    if (version.exec(QStringLiteral("PRAGMA user_version")) && version.next() &&
        version.value(0).toLongLong() > kHistoryNewestKnownVersion) {
      unavailableReason =
          QCoreApplication::translate("HistoryStore", "the file was written by a newer version of Keldrin");
      return;
    }
  }

  if (WalCheckpointer::configureWriter(db)) {
    checkpointer = std::make_unique<WalCheckpointer>(path, WalCheckpointer::storeInterval());
  }
  available = exec(QString::fromLatin1(kHistoryCreateMessages));
  if (!available) {
    const QString error = lastExecError;
    damaged = storehealth::sqliteSaysDamaged(lastExecCode);
    unavailableReason = QCoreApplication::translate(
                            "HistoryStore", "the file is locked by another program or damaged (%1)")
                            .arg(error);
  }
  for (const char* column : kHistoryAddedColumns) {
    exec(QStringLiteral("ALTER TABLE messages ADD COLUMN %1").arg(QString::fromLatin1(column)));
  }

  bool unknown = false;
  {
    QSqlQuery info(db);
    if (info.exec(QStringLiteral("PRAGMA table_info(messages)"))) {
      while (info.next()) {
        if (!history_known_column(info.value(1).toString())) {
          unknown = true;
          break;
        }
      }
    }
  }
  const int target = unknown ? 2 : 1;
  {
    QSqlQuery version(db);
    if (version.exec(QStringLiteral("PRAGMA user_version")) && version.next()) {
      const qint64 current = version.value(0).toLongLong();
      const bool keep = unknown ? current == 2 : (current == 1 || current == 2);
      version.finish();
      if (!keep) exec(QStringLiteral("PRAGMA user_version = %1").arg(target));
    } else {
      version.finish();
      exec(QStringLiteral("PRAGMA user_version = %1").arg(target));
    }
  }

  // The bin's rows alone, so that reading the bin's ids and purging it at
  // opening look at the bin instead of every row. An index changes no row
  // and no reader; a file of an older build gains it here.
  if (available) {
    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS messages_binned ON messages (deleted_at) WHERE deleted_at > 0"));
  }
  exec(QStringLiteral("CREATE TABLE IF NOT EXISTS read_marks (id TEXT PRIMARY KEY)"));
  {
    QSqlQuery marks(db);
    if (marks.exec(QStringLiteral("SELECT id FROM read_marks"))) {
      while (marks.next()) readIds.insert(marks.value(0).toString().toStdString());
    }
  }
  deletedIds.clear();
  if (available) fillDeleted();
}

HistoryStore::HistoryStore(const QString& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->open(path, reinterpret_cast<quintptr>(this));
  // The window says the history is not kept for as long as it is not.
  if (impl_->available) {
    storehealth::noteUsable(path);
  } else {
    storehealth::noteUnusable(path, impl_->unavailableReason, impl_->damaged);
  }
  std::lock_guard<std::mutex> lock(history_open_stores_mutex);
  history_open_stores.insert(this);
}

HistoryStore::~HistoryStore() {
  {
    std::lock_guard<std::mutex> lock(history_open_stores_mutex);
    history_open_stores.erase(this);
  }
  // What waits for the writer is committed before anything closes.
  impl_->leaveWriter();
  // The last checkpoint runs while this connection is still open.
  impl_->checkpointer.reset();
  impl_->upsert.release();
  const QString name = impl_->connectionName;
  impl_->db = QSqlDatabase();
  if (!name.isEmpty()) QSqlDatabase::removeDatabase(name);
  storehealth::noteClosed(impl_->path);
}

bool HistoryStore::available() const { return impl_->available; }
QString HistoryStore::unavailableReason() const { return impl_->available ? QString() : impl_->unavailableReason; }
bool HistoryStore::checkpointing() const { return impl_->checkpointer != nullptr; }
QString HistoryStore::connectionName() const { return impl_->connectionName; }

bool HistoryStore::copyTo(const QString& path) {
  if (!impl_->available) return false;
  // What waits for the writer is part of what the copy must hold.
  commitWaiting();
  return copyOpenDatabaseTo(impl_->db, path);
}

void HistoryStore::testFailWrites(bool fail) { history_test_fail_writes.store(fail); }

void HistoryStore::Impl::leaveWriter() {
  if (writer == nullptr) return;
  commitWaiting();
  const std::shared_ptr<HistoryWriteQueue> q = queue;
  // The connection closes on the thread that opened it.
  if (!q->connection.closed.load()) writer->runAndWait(history_job_key(*q, "close"), [q] { q->connection.close(); });
  writer = nullptr;
}

void HistoryStore::setBackgroundWriter(BackgroundWriter* writer) {
  Impl& d = *impl_;
  if (writer == d.writer) return;
  d.leaveWriter();
  // Only a file in write-ahead mode takes a second writing connection
  // without holding its readers back.
  if (writer == nullptr || !d.available || !d.checkpointer) return;
  if (!d.queue) {
    d.queue = std::make_shared<HistoryWriteQueue>();
    d.queue->connection.path = d.db.databaseName();
    d.queue->connection.name = d.connectionName + QStringLiteral("-writer");
    d.queue->gate = &d.gate;
    d.queue->checkpointer = d.checkpointer.get();
  }
  d.writer = writer;
}

std::uint64_t HistoryStore::upsertsCommitted() const {
  return impl_->committedHere + (impl_->queue ? impl_->queue->committed.load() : 0);
}

std::uint64_t HistoryStore::failedCommits() const {
  return impl_->queue ? impl_->queue->failedCommits.load() : 0;
}

bool HistoryStore::commitsFailing() const { return impl_->queue && impl_->queue->failing.load(); }

std::vector<std::string> HistoryStore::idsNotCommitted() const {
  std::vector<std::string> ids;
  if (!commitsFailing()) return ids;
  HistoryWriteQueue& q = *impl_->queue;
  std::lock_guard<std::mutex> lock(q.mutex);
  for (const std::vector<SlotMessage>& batch : q.batches) {
    for (const SlotMessage& row : batch) ids.push_back(row.message.id);
  }
  return ids;
}

bool HistoryStore::writesWaiting() const {
  if (!impl_->queue) return false;
  HistoryWriteQueue& q = *impl_->queue;
  std::lock_guard<std::mutex> lock(q.mutex);
  return !q.batches.empty() || q.committing;
}

bool HistoryStore::commitWaiting() { return impl_->commitWaiting(); }

void HistoryStore::commitEveryStoreForTest() {
  std::set<HistoryStore*> stores;
  {
    std::lock_guard<std::mutex> lock(history_open_stores_mutex);
    stores = history_open_stores;
  }
  for (HistoryStore* store : stores) store->commitWaiting();
}

bool HistoryStore::Impl::writeNow(const std::vector<SlotMessage>& rows) {
  // After what waits, so that an older copy of a row never lands over a
  // newer one.
  if (!commitWaiting()) return false;
  bool ok = false;
  {
    std::lock_guard<std::mutex> write(gate);
    ok = history_commit_rows(db, upsert, std::span<const std::vector<SlotMessage>>(&rows, 1));
    if (ok && checkpointer) checkpointer->noteRowsWritten(rows.size());
  }
  if (ok) storehealth::noteWriteSucceeded(db.databaseName());
  if (ok) ++committedHere;
  return ok;
}

bool HistoryStore::upsert(const std::vector<SlotMessage>& rows) {
  if (rows.empty()) return true;
  if (impl_->writer != nullptr) return upsert(std::vector<SlotMessage>(rows));
  if (!impl_->available || history_test_fail_writes.load()) return false;
  return impl_->writeNow(rows);
}

bool HistoryStore::upsert(std::vector<SlotMessage>&& rows) {
  if (rows.empty()) return true;
  Impl& d = *impl_;
  if (!d.available || history_test_fail_writes.load()) return false;
  // While the writer's commits fail, each upsert tries at once and a
  // refusal leaves the rows with the caller, who tries again later.
  if (d.writer == nullptr || d.queue->failing.load()) return d.writeNow(rows);
  const std::shared_ptr<HistoryWriteQueue> q = d.queue;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->batches.push_back(std::move(rows));
  }
  // One job commits whatever waits when it runs; a newer one replaces it.
  // Queued rows are the store's: a failed commit keeps them waiting for the
  // next one.
  if (!d.writer->submit(history_job_key(*q, "commit"), [q] { return history_writer_job(*q); }, {})) {
    d.commitWaiting();
  }
  return true;
}

namespace {

// Decodes the current row into its own node of the slice's map, noting its
// place in the order of reading and its stamp.
template <typename Row>
void history_file_read_row(const Row& q, HistoryStore::LoadedSlice& slice) {
  auto [at, fresh] = slice.rows.try_emplace(RowId(history_utf8(q.value(0))));
  if (!fresh) {
    at->second = SlotMessage{};
    slice.repeated = true;
  }
  history_read_row_into(q, at->second);
  // The row's id is the key's text, kept once.
  at->second.message.id = at->first;
  if (fresh) {
    slice.order.push_back(&at->second);
    slice.stamps.push_back(at->second.message.timestamp.time_since_epoch().count());
  }
}

// The live rows whose rowid lies in [from, to), in the table's order, with
// each row's stamp beside it.
bool history_read_slice(const QSqlDatabase& db, qint64 from, qint64 to, HistoryStore::LoadedSlice& slice) {
  QSqlQuery q(db);
  q.setForwardOnly(true);
  if (!q.prepare(QString::fromLatin1(kHistorySelect) +
                 QStringLiteral("WHERE deleted_at = 0 AND rowid >= ? AND rowid < ?"))) {
    return false;
  }
  q.bindValue(0, from);
  q.bindValue(1, to);
  if (!q.exec()) return false;
  while (q.next()) history_file_read_row(q, slice);
  const bool ok = q.lastError().type() == QSqlError::NoError;
  q.finish();
  return ok;
}

// A read-only connection of its own that reads slices of the table,
// stepped here: the Qt driver turns every column of every row into a value
// and every text into UTF-16 first, which is most of a large history's
// loading. A slice it cannot read is left empty and the caller reads it
// through Qt.
class HistoryDirectReader {
 public:
  explicit HistoryDirectReader(const QString& path) {
    const QByteArray file = path.toUtf8();
    if (sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      return;
    }
    // As long as the Qt driver waits for a writer by default.
    sqlite3_busy_timeout(db_, 5000);
    const QByteArray sql = QByteArray(kHistorySelect) + "WHERE deleted_at = 0 AND rowid >= ? AND rowid < ?";
    if (sqlite3_prepare_v2(db_, sql.constData(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
    }
  }
  ~HistoryDirectReader() {
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }
  HistoryDirectReader(const HistoryDirectReader&) = delete;
  HistoryDirectReader& operator=(const HistoryDirectReader&) = delete;

  bool usable() const { return statement_ != nullptr; }
  // The live rows whose rowid lies in [from, to), in the table's order.
  bool read(qint64 from, qint64 to, HistoryStore::LoadedSlice& slice) {
    if (statement_ == nullptr) return false;
    sqlite3_bind_int64(statement_, 1, from);
    sqlite3_bind_int64(statement_, 2, to);
    const HistoryRawRow row{statement_};
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement_)) == SQLITE_ROW) history_file_read_row(row, slice);
    const bool ok = rc == SQLITE_DONE;
    sqlite3_reset(statement_);
    if (!ok) slice = HistoryStore::LoadedSlice{};
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

void HistoryStore::testLoadSlicesFrom(std::size_t rows) { history_slices_from.store(rows); }

HistoryStore::LoadedRows HistoryStore::loadAllRows() const {
  LoadedRows loaded;
  if (!impl_->available) return loaded;
  // The slices are read on connections of their own: the file must hold
  // every row first.
  impl_->commitWaiting();
  // The rows in the table's own order, sorted here: SQLite's sort carries
  // every column of every row through its sorter, spilling to temporary
  // files. Its sort keeps equal stamps in the table's order, and so does the
  // stable sort below.
  qlonglong count = 0;
  qint64 lowest = 0;
  qint64 highest = -1;
  {
    QSqlQuery bounds(impl_->db);
    if (bounds.exec(QStringLiteral("SELECT (SELECT count(*) FROM messages), (SELECT min(rowid) FROM messages), "
                                   "(SELECT max(rowid) FROM messages)")) &&
        bounds.next()) {
      count = std::max<qlonglong>(0, bounds.value(0).toLongLong());
      lowest = bounds.value(1).toLongLong();
      highest = bounds.value(2).toLongLong();
    }
  }
  if (count == 0 || highest < lowest) {
    lowest = std::numeric_limits<qint64>::min();
    highest = std::numeric_limits<qint64>::max() - 1;
  }
  // Several readers take the slices in turn, a few slices each, so that a
  // reader the machine holds back leaves its share to the others instead of
  // keeping them waiting at the end.
  unsigned readers = 1;
  unsigned slices = 1;
  if (static_cast<std::size_t>(count) >= history_slices_from.load() && highest > lowest) {
    readers = std::clamp(std::thread::hardware_concurrency(), 1u, kHistoryMostSlices);
    slices = readers * kHistorySlicesPerReader;
  }
  const auto bound = [&](unsigned k) {
    if (k == 0) return lowest;
    if (k == slices) return highest + 1;
    const qint64 span = highest - lowest + 1;
    return lowest + (span / slices) * k + ((span % slices) * k) / slices;
  };
  std::vector<LoadedSlice> parts(slices);
  std::vector<char> read(slices, 0);
  std::atomic<unsigned> next{0};
  const QString path = impl_->db.databaseName();
  const auto readSlices = [&] {
    HistoryDirectReader reader(path);
    // One that cannot open leaves every slice to the readers that can.
    if (!reader.usable()) return;
    for (unsigned k = next.fetch_add(1); k < slices; k = next.fetch_add(1)) {
      parts[k].order.reserve(static_cast<std::size_t>(count) / slices + 1);
      parts[k].stamps.reserve(static_cast<std::size_t>(count) / slices + 1);
      read[k] = reader.read(bound(k), bound(k + 1), parts[k]) ? 1 : 0;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < readers; ++k) helpers.emplace_back(readSlices);
  readSlices();
  for (std::thread& helper : helpers) helper.join();
  for (unsigned k = 0; k < slices; ++k) {
    if (read[k] != 0) continue;
    // A slice its own connection could not read is read on this one.
    parts[k] = LoadedSlice{};
    if (!history_read_slice(impl_->db, bound(k), bound(k + 1), parts[k])) return loaded;
  }
  // The slices stay as they were read; only an order is made when the
  // stamps, slice after slice, are not already ascending.
  bool ascending = true;
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (unsigned k = 0; k < slices && ascending; ++k) {
    for (const std::int64_t stamp : parts[k].stamps) {
      if (stamp < last) {
        ascending = false;
        break;
      }
      last = stamp;
    }
  }
  for (const LoadedSlice& part : parts) loaded.size_ += part.order.size();
  if (!ascending) {
    struct Place {
      std::int64_t stamp;
      std::uint32_t part;
      std::uint32_t row;
    };
    std::vector<Place> places;
    places.reserve(loaded.size_);
    for (unsigned k = 0; k < slices; ++k) {
      for (std::size_t i = 0; i < parts[k].stamps.size(); ++i) {
        places.push_back(Place{parts[k].stamps[i], k, static_cast<std::uint32_t>(i)});
      }
    }
    // Equal stamps keep the table's order, as SQLite's own sort would.
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.stamp < b.stamp; });
    loaded.order_.reserve(places.size());
    for (const Place& place : places) loaded.order_.emplace_back(place.part, place.row);
  }
  loaded.parts_ = std::move(parts);
  return loaded;
}

void HistoryStore::LoadedRows::takeEach(const std::function<void(SlotMessage&)>& take) {
  if (order_.empty()) {
    for (LoadedSlice& part : parts_) {
      for (SlotMessage* row : part.order) take(*row);
      part = LoadedSlice{};
    }
  } else {
    for (const auto& [part, row] : order_) take(*parts_[part].order[row]);
    std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(order_);
  }
  std::vector<LoadedSlice>().swap(parts_);
  displaced_.clear();
  size_ = 0;
}

std::vector<SlotMessage*> HistoryStore::LoadedRows::inOrder() {
  std::vector<SlotMessage*> rows;
  rows.reserve(size_);
  if (order_.empty()) {
    for (const LoadedSlice& part : parts_) rows.insert(rows.end(), part.order.begin(), part.order.end());
  } else {
    for (const auto& [part, row] : order_) rows.push_back(parts_[part].order[row]);
  }
  return rows;
}

void HistoryStore::LoadedRows::visitAsWritten(const std::function<void(const SlotMessage&)>& visit) const {
  // The slices are ranges of rowids in turn, each read in rowid order.
  for (const LoadedSlice& part : parts_) {
    for (const SlotMessage* row : part.order) visit(*row);
  }
}

bool HistoryStore::LoadedRows::moveInto(SlotMessagesById& into) {
  using Map = SlotMessagesById;
  bool once = true;
  for (const LoadedSlice& part : parts_) once = once && !part.repeated;
  // Each slice's map is in key order already: a merge of their fronts,
  // each node going in at the end of `into`, where it belongs while `into`
  // began empty or every key is past its last.
  std::vector<Map*> fronts;
  for (LoadedSlice& part : parts_) {
    if (!part.rows.empty()) fronts.push_back(&part.rows);
  }
  // A heap of the slices by their first key; of equal keys the earlier
  // slice's goes first, so that the later row in the table is the one kept.
  std::vector<std::size_t> rank(fronts.size());
  for (std::size_t i = 0; i < fronts.size(); ++i) rank[i] = i;
  const auto after = [&fronts](std::size_t a, std::size_t b) {
    const int c = fronts[a]->begin()->first.compare(fronts[b]->begin()->first);
    return c != 0 ? c > 0 : a > b;
  };
  std::make_heap(rank.begin(), rank.end(), after);
  while (!rank.empty()) {
    std::pop_heap(rank.begin(), rank.end(), after);
    Map& from = *fronts[rank.back()];
    Map::node_type node = from.extract(from.begin());
    if (into.empty() || into.rbegin()->first < node.key()) {
      into.insert(into.end(), std::move(node));
    } else {
      Map::insert_return_type placed = into.insert(std::move(node));
      if (!placed.inserted) {
        // The loaded node takes the key's place; the one it displaces stays
        // alive beside these rows, since inOrder may have named it.
        once = false;
        const auto hint = std::next(placed.position);
        displaced_.push_back(into.extract(placed.position));
        into.insert(hint, std::move(placed.node));
      }
    }
    if (from.empty()) {
      rank.pop_back();
    } else {
      std::push_heap(rank.begin(), rank.end(), after);
    }
  }
  return once;
}

std::vector<SlotMessage> HistoryStore::loadAll() const {
  LoadedRows loaded = loadAllRows();
  std::vector<SlotMessage> rows;
  rows.reserve(loaded.size());
  loaded.takeEach([&rows](SlotMessage& row) { rows.push_back(std::move(row)); });
  return rows;
}

std::vector<HistoryStore::Binned> HistoryStore::loadDeleted() const {
  std::vector<Binned> rows;
  if (!impl_->available) return rows;
  impl_->commitWaiting();
  QSqlQuery q(impl_->db);
  q.setForwardOnly(true);
  if (!q.exec(QString::fromLatin1(kHistorySelect) +
              QStringLiteral("WHERE deleted_at > 0 ORDER BY deleted_at DESC"))) {
    return rows;
  }
  while (q.next()) rows.push_back(Binned{history_read_row(q), q.value(15).toLongLong()});
  return rows;
}

std::optional<SlotMessage> HistoryStore::loadDeletedRow(const std::string& id) const {
  if (!impl_->available || impl_->deletedIds.count(id) == 0) return std::nullopt;
  impl_->commitWaiting();
  QSqlQuery q(impl_->db);
  q.setForwardOnly(true);
  if (!q.prepare(QString::fromLatin1(kHistorySelect) + QStringLiteral("WHERE deleted_at > 0 AND id = ?"))) {
    return std::nullopt;
  }
  q.bindValue(0, history_text(id));
  if (!q.exec() || !q.next()) return std::nullopt;
  return history_read_row(q);
}

const std::set<std::string>& HistoryStore::readIds() const { return impl_->readIds; }

void HistoryStore::markRead(const std::string& id) {
  const bool inserted = impl_->readIds.insert(id).second;
  if (inserted && impl_->available) impl_->execWithId("INSERT OR IGNORE INTO read_marks (id) VALUES (?)", id);
}

void HistoryStore::markUnread(const std::string& id) {
  const bool erased = impl_->readIds.erase(id) > 0;
  if (erased && impl_->available) impl_->execWithId("DELETE FROM read_marks WHERE id = ?", id);
}

const std::set<std::string>& HistoryStore::deletedIds() const { return impl_->deletedIds; }

bool HistoryStore::remove(const std::string& id) {
  if (!impl_->available) return false;
  impl_->commitWaiting();
  const QVariant now = qint64{history_now_ms()};
  const int changed = impl_->execWithId("UPDATE messages SET deleted_at = ? WHERE id = ?", id, &now);
  if (changed < 0) return false;
  if (changed == 0 && impl_->deletedIds.count(id) == 0) return false;
  impl_->deletedIds.insert(id);
  return true;
}

bool HistoryStore::restore(const std::string& id) {
  if (!impl_->available) return false;
  impl_->commitWaiting();
  const int changed = impl_->execWithId("UPDATE messages SET deleted_at = 0 WHERE id = ?", id);
  if (changed < 0) return false;
  if (changed == 0 && impl_->deletedIds.count(id) == 0) return false;
  impl_->deletedIds.erase(id);
  return true;
}

bool HistoryStore::purge(const std::string& id) {
  if (!impl_->available) return false;
  impl_->commitWaiting();
  const int changed = impl_->execWithId("DELETE FROM messages WHERE id = ?", id);
  if (changed < 0) return false;
  if (changed == 0 && impl_->deletedIds.count(id) == 0) return false;
  impl_->deletedIds.erase(id);
  return true;
}

bool HistoryStore::purgeAll() {
  if (!impl_->available) return false;
  impl_->commitWaiting();
  bool deleted = false;
  {
    std::lock_guard<std::mutex> write(impl_->gate);
    deleted = impl_->exec(QStringLiteral("DELETE FROM messages WHERE deleted_at > 0"));
  }
  if (!deleted) return false;
  impl_->deletedIds.clear();
  return true;
}

bool HistoryStore::purgeExpired(int days) {
  if (days < 1) return true;
  if (!impl_->available) return false;
  const qint64 cutoff = history_now_ms() - static_cast<qint64>(days) * 86'400'000;
  impl_->commitWaiting();
  int deleted = 0;
  {
    std::lock_guard<std::mutex> write(impl_->gate);
    QSqlQuery q(impl_->db);
    if (!q.prepare(QStringLiteral("DELETE FROM messages WHERE deleted_at > 0 AND deleted_at < ?"))) return false;
    q.bindValue(0, cutoff);
    if (!q.exec()) return false;
    deleted = q.numRowsAffected();
  }
  // Nothing deleted leaves the set as the file's binned ids already are; the
  // walk over every row to fill it again is spared at each opening.
  if (deleted != 0) impl_->fillDeleted();
  return true;
}

}  // namespace tandrel::desktop
