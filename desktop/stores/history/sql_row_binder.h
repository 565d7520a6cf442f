#pragma once

// Binds the values of one prepared statement by position, row after row,
// and hands Qt only the values that differ from the previous row's. The
// statement keeps its bound values from one execution to the next, and
// Qt's own work for each bound value (a placeholder name, a table look-up,
// a variant copy) costs more than the insert's arithmetic, so a batch of
// rows that share most of their columns pays for the columns that change.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSqlDatabase;
class QSqlQuery;
class QVariant;
struct sqlite3_stmt;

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

// A statement prepared once on the SQLite handle of a Qt connection and run
// with its values bound straight into it, on the connection's thread. Qt's
// positional binding makes a placeholder name and a hash look-up for each
// value of each row, which costs more than a row's insert into an in-memory
// table. Values bind as Qt's driver binds them: a null variant or a null
// text as NULL, numbers as numbers, anything else as its text.
class DirectRowStatement {
 public:
  DirectRowStatement();
  ~DirectRowStatement();
  DirectRowStatement(const DirectRowStatement&) = delete;
  DirectRowStatement& operator=(const DirectRowStatement&) = delete;

  // Prepares `sql` on the first call that succeeds; false while it does not
  // (or when the connection is not SQLite's).
  bool prepare(const QSqlDatabase& db, const QString& sql);
  // Only after prepare returned true; positions count from 0.
  void bind(int position, const QVariant& value);
  void bind(int position, std::int64_t value);
  // Runs the statement once with the values bound, then readies it for the
  // next row (a position not bound again keeps its value); true when it ran
  // to its end.
  bool run();
  // Rows the last run changed.
  int changes() const;
  // Before the connection closes.
  void release();

 private:
  void bindText(int at, const QString& text);
  sqlite3_stmt* statement_ = nullptr;
  // The UTF-8 of each text bound, by position, alive while it is bound.
  std::vector<QByteArray> texts_;
};

}  // namespace tandrel::desktop
