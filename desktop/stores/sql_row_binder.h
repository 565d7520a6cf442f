#pragma once

// Binds the values of one prepared statement by position, row after row,
// and hands Qt only the values that differ from the previous row's. The
// statement keeps its bound values from one execution to the next, and
// Qt's own work for each bound value (a placeholder name, a table look-up,
// a variant copy) costs more than the insert's arithmetic, so a batch of
// rows that share most of their columns pays for the columns that change.

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSqlDatabase;
class QSqlQuery;

namespace tandrel::desktop {

class SqlRowBinder {
 public:
  explicit SqlRowBinder(QSqlQuery& query) : query_(query) {}

  // Starts a row: the next value is the statement's first.
  void beginRow() { position_ = 0; }

  void null();
  void integer(std::int64_t value);
  void real(double value);
  // A text of UTF-8 bytes; empty binds an empty text, never NULL.
  void text(const std::string& utf8);
  // A null QString binds NULL, an empty one an empty text.
  void text(const QString& value);

 private:
  enum class Kind : std::uint8_t { unset, null, integer, real, utf8, qstring };
  struct Kept {
    Kind kind = Kind::unset;
    std::uint64_t bits = 0;  // the integer, or the real's bit pattern
    std::string utf8;
    QString qstring;
  };
  Kept& next();

  QSqlQuery& query_;
  std::vector<Kept> kept_;
  int position_ = 0;
};

// A store's row statement, prepared once on its connection and kept, with
// the binder holding its last row's values, for every later batch.
class PreparedRowStatement {
 public:
  PreparedRowStatement();
  ~PreparedRowStatement();
  PreparedRowStatement(const PreparedRowStatement&) = delete;
  PreparedRowStatement& operator=(const PreparedRowStatement&) = delete;

  // Prepares `sql` on the first call that succeeds; false while it does not.
  bool prepare(const QSqlDatabase& db, const QString& sql);
  // Only after prepare returned true.
  QSqlQuery& query() { return *query_; }
  SqlRowBinder& binder() { return *binder_; }
  // Before the connection closes.
  void release();

 private:
  std::unique_ptr<QSqlQuery> query_;
  std::unique_ptr<SqlRowBinder> binder_;
};

}  // namespace tandrel::desktop
