#include "desktop/stores/sql_row_binder.h"

#include <gtest/gtest.h>
#include <QSqlDatabase>
#include <QSqlQuery>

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

}  // namespace
}  // namespace tandrel::desktop
