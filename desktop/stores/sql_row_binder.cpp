/*
 * Feeds a prepared statement its row values by position, skipping a value equal to what that
 * position last received. The value methods share a pattern: next() finds the position's record, a
 * difference in kind or content triggers the bind, and the position moves on either way.
 * PreparedRowStatement keeps query and binder as a pair, so the records last as long as the
 * bindings they mirror.
 */
#include "desktop/stores/sql_row_binder.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <bit>

namespace tandrel::desktop {

SqlRowBinder::Kept& SqlRowBinder::next() {
  const auto at = static_cast<std::size_t>(position_);
  // Grows on the first row only as positions are reached: the third value finds size 2 and makes
  // it 3.
  if (kept_.size() <= at) kept_.resize(at + 1);
  return kept_[at];
}

void SqlRowBinder::null() {
  Kept& kept = next();
  if (kept.kind != Kind::null) {
    query_.bindValue(position_, QVariant());
    kept.kind = Kind::null;
  }
  ++position_;
}

void SqlRowBinder::integer(std::int64_t value) {
  Kept& kept = next();
  const auto bits = static_cast<std::uint64_t>(value);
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
  // Qt compares a null and an empty QString as equal, so nullness is checked apart.
  if (kept.kind != Kind::qstring || kept.qstring.isNull() != value.isNull() || kept.qstring != value) {
    query_.bindValue(position_, QVariant(value));
    kept.kind = Kind::qstring;
    kept.qstring = value;
  }
  ++position_;
}

// Defined here, where QSqlQuery is a complete type that unique_ptr can delete.
PreparedRowStatement::PreparedRowStatement() = default;
PreparedRowStatement::~PreparedRowStatement() = default;

bool PreparedRowStatement::prepare(const QSqlDatabase& db, const QString& sql) {
  // Once prepared, later calls look at neither db nor sql until release().
  if (query_) return true;
  auto query = std::make_unique<QSqlQuery>(db);
  if (!query->prepare(sql)) return false;
  query_ = std::move(query);
  binder_ = std::make_unique<SqlRowBinder>(*query_);
  return true;
}

void PreparedRowStatement::release() {
  // The binder refers to the query, so it goes first.
  binder_.reset();
  query_.reset();
}

}  // namespace tandrel::desktop
