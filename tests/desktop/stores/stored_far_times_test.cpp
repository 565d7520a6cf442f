// Times past what a wall time holds (the year 2262), as a damaged or hand-
// edited store holds them: the stored_rows and stored_files fuzz targets
// found the history, the heard stations and the capability memory turning
// them into an overflowing multiplication. The history keeps its row at the
// end of the range; the heard stations and the capability memory leave the
// line out as they leave out a time at or before 1970.

#include <gtest/gtest.h>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <chrono>
#include <cstdint>
#include <string>

#include "desktop/stores/history/history_store.h"
#include "desktop/stores/memory/capability_record_memory.h"
#include "desktop/stores/memory/heard_station_store.h"
#include "desktop/stores/stored_time.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::TempDir;

// 9006099743113216 ms: the count the fuzz target's row held.
constexpr std::int64_t kFarMs = 9006099743113216;

TEST(StoredFarTimes, HistoryRowKeepsItsPlaceAtTheEndOfTheRange) {
  const TempDir dir("keldrin-far-history");
  const QString path = QString::fromStdString((dir / "history.sqlite").string());
  {
    HistoryStore store(path);
    ASSERT_TRUE(store.available());
    SlotMessage row;
    row.message.id = "m1";
    row.message.body = "hello";
    row.message.timestamp = storedTime(1767000000000);
    ASSERT_TRUE(store.upsert({row}));
  }
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("far-history"));
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE messages SET ts_ms = %1, carried_at_ms = %1, delivered_at_ms = -%1")
                           .arg(kFarMs)));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("far-history"));
  HistoryStore store(path);
  const std::vector<SlotMessage> rows = store.loadAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message.body, "hello");
  EXPECT_EQ(rows[0].message.timestamp, storedTime(kStoredTimeMaxMs));
  ASSERT_TRUE(rows[0].message.carried_at.has_value());
  EXPECT_EQ(*rows[0].message.carried_at, storedTime(kStoredTimeMaxMs));
  EXPECT_FALSE(rows[0].message.delivered_at.has_value());
}

TEST(StoredFarTimes, HeardStationPastTheRangeIsLeftOut) {
  const TempDir dir("keldrin-far-heard");
  const std::string path = (dir / "heard_stations.jsonl").string();
  keldrin::test::write_file(path,
                            "{\"call\":\"k1abc\",\"last_heard_ms\":1e17}\n"
                            "{\"call\":\"w2xyz\",\"last_heard_ms\":1767000000000,"
                            "\"traffic_heard_ms\":{\"fsq\":1e17}}\n");
  const std::vector<HeardStation> stations = HeardStationStore(QString::fromStdString(path)).load();
  ASSERT_EQ(stations.size(), 1u);
  EXPECT_EQ(stations[0].call, "w2xyz");
  EXPECT_EQ(stations[0].last_heard, storedTime(1767000000000));
  for (const WallTime& heard : stations[0].traffic_heard) EXPECT_EQ(heard, WallTime{});
}

TEST(StoredFarTimes, CapabilityLinesPastTheRangeAreLeftOut) {
  const TempDir dir("keldrin-far-capabilities");
  const std::string path = (dir / "capability_records.jsonl").string();
  const std::string record = "\"call\":\"w2xyz\",\"content\":[31,3,2],\"counter\":12,\"source\":\"answer\","
                             "\"waveform\":\"fsq\"";
  keldrin::test::write_file(path, "{\"arrival\":true," + record + ",\"when_ms\":1e17}\n{\"as_of_ms\":1e17," + record +
                                      ",\"heard_counter\":0}\n{\"arrival\":true," + record +
                                      ",\"when_ms\":1767000000000}\n");
  CapabilityRecordMemory memory(QString::fromStdString(path));
  memory.load();
  EXPECT_FALSE(memory.store().find("w2xyz", CapabilityWaveform::fsq).has_value());
  const std::vector<CapabilityArrivalEntry> arrivals = memory.arrivals("w2xyz");
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].when, storedTime(1767000000000));
}

}  // namespace
}  // namespace tandrel::desktop
