#include "desktop/stores/history/sql_row_binder.h"

#include <gtest/gtest.h>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <functional>
#include <string>
#include <vector>

#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::sqlite3_cli;
using keldrin::test::TempDir;

// Rows written one after another through one kept statement store exactly
// the values given, whichever values repeat from the row before: a value of
// another kind, NULL against an empty text, and text against the same text
// from the other source all reach the file.
TEST(SqlRowBinder, EveryRowStoresItsOwnValuesWhateverRepeats) {
  keldrin::test::ensure_qt_app();
  TempDir dir("keldrin-binder");
  const auto file = dir / "rows.sqlite";
  const QString name = QStringLiteral("binder-test");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(QString::fromStdString(file.string()));
    ASSERT_TRUE(db.open());
    // Columns without a declared type keep the stored kind as bound.
    ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, a, b, c)")));
    QSqlQuery insert(db);
    ASSERT_TRUE(insert.prepare(QStringLiteral("INSERT INTO t (n, a, b, c) VALUES (?, ?, ?, ?)")));
    SqlRowBinder bind(insert);
    using Value = std::function<void(SqlRowBinder&)>;
    const Value null = [](SqlRowBinder& b) { b.null(); };
    const auto integer = [](std::int64_t v) { return Value([v](SqlRowBinder& b) { b.integer(v); }); };
    const auto real = [](double v) { return Value([v](SqlRowBinder& b) { b.real(v); }); };
    const auto utf8 = [](std::string v) { return Value([v](SqlRowBinder& b) { b.text(v); }); };
    const auto qtext = [](QString v) { return Value([v](SqlRowBinder& b) { b.text(v); }); };
    const std::vector<std::vector<Value>> rows = {
        {null, utf8(""), integer(0)},
        {null, utf8(""), integer(0)},
        {qtext(QString()), qtext(QString(QLatin1String(""))), real(0.0)},
        {qtext(QString(QLatin1String(""))), null, real(0.0)},
        {qtext(QStringLiteral("x")), utf8("x"), integer(7)},
        {utf8("x"), qtext(QStringLiteral("x")), integer(7)},
        {utf8("x\xC3\xA9"), utf8("y"), real(2.5)},
        {integer(-1), real(-1.0), utf8("2.5")},
        {integer(-1), real(-1.0), null},
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
      bind.beginRow();
      bind.integer(static_cast<std::int64_t>(r + 1));
      for (const Value& v : rows[r]) v(bind);
      ASSERT_TRUE(insert.exec()) << "row " << r + 1;
    }
  }
  QSqlDatabase::removeDatabase(name);
  EXPECT_EQ(sqlite3_cli(file,
                        "SELECT n, quote(a), typeof(a), quote(b), typeof(b), quote(c), typeof(c) FROM t "
                        "ORDER BY n;"),
            "1|NULL|null|''|text|0|integer\n"
            "2|NULL|null|''|text|0|integer\n"
            "3|NULL|null|''|text|0.0|real\n"
            "4|''|text|NULL|null|0.0|real\n"
            "5|'x'|text|'x'|text|7|integer\n"
            "6|'x'|text|'x'|text|7|integer\n"
            "7|'x\xC3\xA9'|text|'y'|text|2.5|real\n"
            "8|-1|integer|-1.0|real|'2.5'|text\n"
            "9|-1|integer|-1.0|real|NULL|null");
}

// The statement bound straight into SQLite stores every value as Qt's
// driver stores it: each row goes in once through Qt's positional binding
// and once through the direct statement, and the two copies must read the
// same, kind and value, from outside the program.
TEST(DirectRowStatement, StoresEachValueAsQtsOwnBindingDoes) {
  keldrin::test::ensure_qt_app();
  TempDir dir("keldrin-direct");
  const auto file = dir / "rows.sqlite";
  const QString name = QStringLiteral("direct-test");
  const std::vector<QVariant> values = {
      QVariant(),
      QVariant(QString()),
      QVariant(QString(QLatin1String(""))),
      QVariant(QStringLiteral("plain")),
      QVariant(QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBB")),
      QVariant(qint64{-7}),
      QVariant(qint64{1} << 53),
      QVariant(0.0),
      QVariant(-2.5),
      QVariant(true),
      QVariant(QMetaType::fromType<qlonglong>()),
  };
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(QString::fromStdString(file.string()));
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t (n INTEGER PRIMARY KEY, way TEXT, v)")));
    QSqlQuery qt(db);
    ASSERT_TRUE(qt.prepare(QStringLiteral("INSERT INTO t (n, way, v) VALUES (?, 'qt', ?)")));
    DirectRowStatement direct;
    ASSERT_TRUE(direct.prepare(db, QStringLiteral("INSERT INTO t (n, way, v) VALUES (?, 'direct', ?)")));
    for (std::size_t i = 0; i < values.size(); ++i) {
      qt.bindValue(0, static_cast<qlonglong>(2 * i + 1));
      qt.bindValue(1, values[i]);
      ASSERT_TRUE(qt.exec()) << i;
      direct.bind(0, static_cast<std::int64_t>(2 * i + 2));
      direct.bind(1, values[i]);
      ASSERT_TRUE(direct.run()) << i;
      EXPECT_EQ(direct.changes(), 1);
    }
    // A position not bound again keeps its value: the last text stays.
    direct.bind(1, QVariant(QStringLiteral("kept")));
    direct.bind(0, std::int64_t{1000});
    ASSERT_TRUE(direct.run());
    direct.bind(0, std::int64_t{1001});
    ASSERT_TRUE(direct.run());
    // A refused row is reported, and the statement serves the next one.
    direct.bind(0, std::int64_t{1001});
    EXPECT_FALSE(direct.run());
    direct.bind(0, std::int64_t{1002});
    EXPECT_TRUE(direct.run());
    direct.release();
  }
  QSqlDatabase::removeDatabase(name);
  const std::string rows = sqlite3_cli(file, "SELECT count(*) FROM t WHERE way = 'qt';");
  ASSERT_EQ(rows, std::to_string(values.size()));
  EXPECT_EQ(sqlite3_cli(file,
                        "SELECT count(*) FROM t q JOIN t d ON d.n = q.n + 1 WHERE q.way = 'qt' AND "
                        "(typeof(q.v) <> typeof(d.v) OR quote(q.v) IS NOT quote(d.v));"),
            "0");
  // Not the same by accident: the kinds the values took.
  EXPECT_EQ(sqlite3_cli(file, "SELECT group_concat(typeof(v)) FROM (SELECT v FROM t WHERE way = 'direct' ORDER BY n);"),
            "null,null,text,text,text,integer,integer,real,real,integer,null,text,text,text");
  EXPECT_EQ(sqlite3_cli(file, "SELECT v FROM t WHERE n = 10;"),
            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBB");
}

}  // namespace
}  // namespace tandrel::desktop
