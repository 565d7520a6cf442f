/*
 * Binds rows of values to prepared SQLite statements that are run again and again, in two ways.
 * One goes through QSqlQuery and remembers what each position last held, so a value unchanged
 * since the previous row is not bound again. The other takes the sqlite3 handle out of the Qt
 * connection and calls the C API on it, binding whatever it is given. Both prepare once, keep the
 * statement until release, and must be prepared before values are bound.
 */
#include "desktop/stores/history/sql_row_binder.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <bit>
#include <cstring>
#include <vector>

namespace tandrel::desktop {

// Grows the record on first use of a position. The reference is good only until the next call,
// which may move the elements.
SqlRowBinder::Kept& SqlRowBinder::next() {
  const auto at = static_cast<std::size_t>(position_);
  if (kept_.size() <= at) kept_.resize(at + 1);
  return kept_[at];
}

void SqlRowBinder::null() {
  Kept& kept = next();
  if (kept.kind != Kind::null) {
    query_.bindValue(position_, QVariant());
    kept.kind = Kind::null;
  }
  // Moves on even when the bind was skipped, so the next value still meets its own placeholder.
  ++position_;
}

void SqlRowBinder::integer(std::int64_t value) {
  Kept& kept = next();
  const auto bits = static_cast<std::uint64_t>(value);
  // The kind is compared too, because integer 0 and real 0.0 have the same 64 bits.
  if (kept.kind != Kind::integer || kept.bits != bits) {
    query_.bindValue(position_, QVariant(static_cast<qint64>(value)));
    kept.kind = Kind::integer;
    kept.bits = bits;
  }
  ++position_;
}

void SqlRowBinder::real(double value) {
  Kept& kept = next();
  // Compared bit for bit: -0.0 is not 0.0 here.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (kept.kind != Kind::real || kept.bits != bits) {
    query_.bindValue(position_, QVariant(value));
    kept.kind = Kind::real;
    kept.bits = bits;
  }
  ++position_;
}

void SqlRowBinder::text(const std::string& utf8) {
  Kept& kept = next();
  // Compared as UTF-8, so an unchanged text costs neither the conversion to QString nor a bind.
  if (kept.kind != Kind::utf8 || kept.utf8 != utf8) {
    query_.bindValue(position_,
                     QVariant(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))));
    kept.kind = Kind::utf8;
    kept.utf8 = utf8;
  }
  ++position_;
}

void SqlRowBinder::text(const QString& value) {
  Kept& kept = next();
  // Qt's != finds a null and an empty QString equal, hence the separate isNull test: one is stored
  // as NULL, the other as empty text.
  if (kept.kind != Kind::qstring || kept.qstring.isNull() != value.isNull() || kept.qstring != value) {
    query_.bindValue(position_, QVariant(value));
    kept.kind = Kind::qstring;
    kept.qstring = value;
  }
  ++position_;
}

PreparedRowStatement::PreparedRowStatement() = default;
PreparedRowStatement::~PreparedRowStatement() = default;

bool PreparedRowStatement::prepare(const QSqlDatabase& db, const QString& sql) {
  // Once prepared, `sql` is ignored; another statement needs release first. A failed prepare keeps
  // nothing, so a later call tries again.
  if (query_) return true;
  auto query = std::make_unique<QSqlQuery>(db);
  if (!query->prepare(sql)) return false;
  query_ = std::move(query);
  binder_ = std::make_unique<SqlRowBinder>(*query_);
  return true;
}

void PreparedRowStatement::release() {
  // The binder goes first, as it refers to the query.
  binder_.reset();
  query_.reset();
}

namespace {

// SQLite counts every allocation under one process-wide lock unless told
// otherwise before its first connection opens; with the stores' writer
// threads committing beside the GUI thread, the GUI thread's inserts then
// wait for that lock. Nothing here reads SQLite's memory counters.
[[maybe_unused]] const int kSqlRowBinderMemstatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

}  // namespace

DirectRowStatement::DirectRowStatement() = default;
DirectRowStatement::~DirectRowStatement() { release(); }

bool DirectRowStatement::prepare(const QSqlDatabase& db, const QString& sql) {
  if (statement_ != nullptr) return true;
  if (db.driver() == nullptr) return false;
  const QVariant handle = db.driver()->handle();
  // Checks the type name before the cast below: another driver's handle would be read as a wrong
  // pointer.
  if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3*") != 0) return false;
  sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
  if (connection == nullptr) return false;
  const QByteArray text = sql.toUtf8();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(connection, text.constData(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  statement_ = statement;
  return true;
}

void DirectRowStatement::bind(int position, std::int64_t value) {
  sqlite3_bind_int64(statement_, position + 1, value);
}

// Positions count from 0 here and from 1 in SQLite: position 3 binds parameter 4.
void DirectRowStatement::bind(int position, const QVariant& value) {
  const int at = position + 1;
  switch (value.typeId()) {
    case QMetaType::UnknownType:
      sqlite3_bind_null(statement_, at);
      return;
    case QMetaType::QString: {
      const QString* text = static_cast<const QString*>(value.constData());
      // In Qt 6 a QVariant holding a null QString is not itself null, so the string is asked.
      if (text->isNull()) {
        sqlite3_bind_null(statement_, at);
      } else {
        bindText(at, *text);
      }
      return;
    }
    case QMetaType::Int:
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      // A typed null leaves the switch for the NULL bind below instead of being stored as 0.
      if (value.isNull()) break;
      sqlite3_bind_int64(statement_, at, value.toLongLong());
      return;
    case QMetaType::Double:
      if (value.isNull()) break;
      sqlite3_bind_double(statement_, at, value.toDouble());
      return;
    default:
      break;
  }
  if (value.isNull()) {
    sqlite3_bind_null(statement_, at);
    return;
  }
  bindText(at, value.toString());
}

void DirectRowStatement::bindText(int at, const QString& text) {
  // As the file's own encoding, kept here until the position is bound
  // again: SQLite neither copies nor converts it.
  const auto slot = static_cast<std::size_t>(at);
  if (texts_.size() <= slot) texts_.resize(slot + 1);
  texts_[slot] = text.toUtf8();
  sqlite3_bind_text(statement_, at, texts_[slot].constData(), static_cast<int>(texts_[slot].size()), SQLITE_STATIC);
}

bool DirectRowStatement::run() {
  int rc = sqlite3_step(statement_);
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement_);
  // Reset also follows a failure, since SQLite refuses binds on a statement still under way. It
  // keeps the bound values, so a position not bound again repeats the last row's value.
  sqlite3_reset(statement_);
  return rc == SQLITE_DONE;
}

int DirectRowStatement::changes() const {
  // SQLite keeps this count per connection, so read it right after run, before another statement
  // changes rows.
  return statement_ != nullptr ? sqlite3_changes(sqlite3_db_handle(statement_)) : 0;
}

void DirectRowStatement::release() {
  // Finalized before the texts are cleared, because the bindings point into them; finalizing null
  // does nothing.
  sqlite3_finalize(statement_);
  statement_ = nullptr;
  texts_.clear();
}

}  // namespace tandrel::desktop
