/*
 * Checks how opening the channel log creates, upgrades, repairs or refuses its SQLite file. Many
 * cases prepare a file from outside, open a log on it, let that log go out of scope and then
 * inspect the file with the sqlite3 program. An older table is brought to 27 columns and version
 * 2, while a newer version is left untouched. Packet rows that disagree with their text are
 * corrected during the open or later while events are processed, and a stored mark tells the next
 * open where to start. Further tests cover separate connections and the checkpointer.
 */
#include <QCoreApplication>
#include <QEventLoop>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/stores/history/wal_checkpointer.h"
#include "tests/desktop/stores/channel_log/channel_log_test_support.h"

namespace {

using keldrin::test::channel_now_ms;
using keldrin::test::channel_row;
using keldrin::test::ChannelLogFile;
using keldrin::test::read_file;
using keldrin::test::wait_until;
using tandrel::desktop::ChannelLog;

// Compared as one string, so a changed name, type or position fails the test. SQLite adds columns
// at the end of a table, so a new one belongs after destination_applicable if upgraded files are
// to match fresh ones.
const char* const kChanlogAllColumns =
    "id INTEGER,slot INTEGER,kind INTEGER,at_ms INTEGER,text TEXT,speed TEXT,head INTEGER,"
    "center_hz REAL,evidence TEXT,disposition INTEGER,reason_flags INTEGER,sender TEXT,"
    "destination TEXT,body TEXT,assurance_class INTEGER,sender_recovery INTEGER,"
    "logical_integrity INTEGER,known_callsign INTEGER,assurance_upgrade INTEGER,channel_epoch TEXT,"
    "channel_burst TEXT,channel_ordinal INTEGER,frame_shape INTEGER,routing_scope INTEGER,"
    "routing_disposition INTEGER,destination_present INTEGER,destination_applicable INTEGER";

const char* const kChanlogColumnsSql =
    "SELECT group_concat(name || ' ' || type, ',') FROM pragma_table_info('channel');";

TEST(ChannelLogSchema, FreshFileSeenFromOutside) {
  ChannelLogFile f;
  {
    auto log = f.open();
    ASSERT_TRUE(log->available());
    // An empty table has no highest id, so the ceiling is 0, and opening alone moves neither
    // revision.
    EXPECT_EQ(log->openIdCeilingForTest(), 0U);
    EXPECT_EQ(log->revision(), 0U);
    EXPECT_EQ(log->destructiveRevision(), 0U);
    EXPECT_EQ(f.cli("PRAGMA journal_mode;"), "wal");
    log->append({channel_row(0, channel_now_ms(), QStringLiteral("one"))});
  }
  EXPECT_EQ(f.cli(kChanlogColumnsSql), kChanlogAllColumns);
  EXPECT_EQ(f.cli("SELECT count(*) FROM pragma_table_info('channel');"), "27");
  EXPECT_EQ(f.cli("SELECT pk FROM pragma_table_info('channel') WHERE name = 'id';"), "1");
  // Without AUTOINCREMENT SQLite may give a new row the id of a deleted last row, and a remembered
  // id would then point to another row.
  EXPECT_NE(f.cli("SELECT sql FROM sqlite_master WHERE name = 'channel';").find("AUTOINCREMENT"),
            std::string::npos);
  EXPECT_EQ(f.cli("SELECT seq FROM sqlite_sequence WHERE name = 'channel';"), "1");
  EXPECT_EQ(f.cli("SELECT group_concat(name, ',') FROM pragma_index_info('channel_slot_at');"),
            "slot,at_ms");
  EXPECT_EQ(f.cli("SELECT group_concat(name, ',') FROM pragma_index_info('channel_at');"), "at_ms");
  EXPECT_EQ(f.cli("PRAGMA user_version;"), "2");
  // WAL mode is stored in the file itself, so the sqlite3 program still reports it after the log
  // has closed.
  EXPECT_EQ(f.cli("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
}

TEST(ChannelLogSchema, FileOfFiveColumnsGainsTheRestInOrder) {
  ChannelLogFile f;
  // user_version stays at its default of 0 here, and the open has to add 22 columns behind these
  // five. Whole seconds times 1000 put the row inside the 24-hour window read below.
  f.cli(
      "CREATE TABLE channel (id INTEGER PRIMARY KEY AUTOINCREMENT, slot INTEGER, kind INTEGER, "
      "at_ms INTEGER, text TEXT);"
      "INSERT INTO channel (slot, kind, at_ms, text) VALUES (2, 3, strftime('%s','now') * 1000, 'old');");
  {
    auto log = f.open();
    ASSERT_TRUE(log->available());
    EXPECT_EQ(log->openIdCeilingForTest(), 1U);
    const auto rows = log->load(2, 24);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].text, QStringLiteral("old"));
    EXPECT_EQ(rows[0].kind, 3);
    EXPECT_TRUE(rows[0].speed.isEmpty());
  }
  EXPECT_EQ(f.cli(kChanlogColumnsSql), kChanlogAllColumns);
  EXPECT_EQ(f.cli("PRAGMA user_version;"), "2");
}

TEST(ChannelLogSchema, OlderVersionsBecomeTwo) {
  for (const int version : {0, 1}) {
    SCOPED_TRACE(version);
    ChannelLogFile f;
    f.cli("CREATE TABLE channel (id INTEGER PRIMARY KEY AUTOINCREMENT, slot INTEGER, kind INTEGER, "
          "at_ms INTEGER, text TEXT, speed TEXT, head INTEGER, center_hz REAL, evidence TEXT);"
          "PRAGMA user_version = " + std::to_string(version) + ";");
    EXPECT_TRUE(f.open()->available());
    EXPECT_EQ(f.cli("PRAGMA user_version;"), "2");
  }
}

TEST(ChannelLogSchema, NewerFileIsRefusedAndLeftByteForByte) {
  ChannelLogFile f;
  const std::int64_t now = channel_now_ms();
  // The row in slot 0 has a current time, so the empty loads below show a refusal and not an empty
  // table.
  f.cli("CREATE TABLE channel (id INTEGER PRIMARY KEY AUTOINCREMENT, slot INTEGER, kind INTEGER, "
        "at_ms INTEGER, text TEXT, speed TEXT, head INTEGER, center_hz REAL, evidence TEXT, future TEXT);"
        "INSERT INTO channel (slot, kind, at_ms, text) VALUES (0, 2, " + std::to_string(now) + ", 'kept');"
        "PRAGMA user_version = 3;");
  // Taken after the last outside write and compared before the sqlite3 program opens the file
  // again, so a difference can only come from the log.
  const std::string before = read_file(f.file());
  {
    auto log = f.open();
    EXPECT_FALSE(log->available());
    log->append({channel_row(0, now, QStringLiteral("new"))});
    log->purgeExpired(0);
    log->clear(0);
    log->clearAll();
    log->clearBearerSlot(QStringLiteral("FSQ"), -1);
    EXPECT_FALSE(log->applyLateReading(77, 3.0, false, 0));
    EXPECT_EQ(log->revision(), 0U);
    EXPECT_EQ(log->destructiveRevision(), 0U);
    EXPECT_TRUE(log->loadSummaries(24, 0, 10, 0).empty());
    EXPECT_TRUE(log->load(0, 24).empty());
    EXPECT_TRUE(log->loadAll(24).empty());
    EXPECT_FALSE(log->loadDetailed(1));
    EXPECT_TRUE(log->loadDetailedForCandidate({}).empty());
    EXPECT_EQ(log->checkpointsDoneForTest(), 0U);
  }
  EXPECT_EQ(read_file(f.file()), before);
  // No WAL file, and journal mode delete below, show that the open does not switch to WAL before
  // it turns the file down; the switch would change the file header.
  EXPECT_FALSE(std::filesystem::exists(f.file().string() + "-wal"));
  EXPECT_EQ(f.cli("PRAGMA user_version;"), "3");
  EXPECT_EQ(f.cli("PRAGMA journal_mode;"), "delete");
}

TEST(ChannelLogSchema, UnopenableFileLeavesTheLogUnavailable) {
  ChannelLogFile f;
  std::filesystem::create_directory(f.file());  // a folder where the file should be
  auto log = f.open();
  EXPECT_FALSE(log->available());
  log->append({channel_row(0, channel_now_ms(), QStringLiteral("lost"))});
  EXPECT_EQ(log->revision(), 0U);
}

TEST(ChannelLogSchema, TwoLogsOnOneFileUseTheirOwnConnections) {
  ChannelLogFile f;
  auto first = f.open();
  auto second = f.open();
  ASSERT_TRUE(first->available());
  ASSERT_TRUE(second->available());
  // Qt keeps database connections by name, and adding a second one under the same name replaces
  // the first, so two logs in one process need different names.
  EXPECT_NE(first->connectionNameForTest(), second->connectionNameForTest());
  EXPECT_TRUE(first->connectionNameForTest().startsWith(QStringLiteral("tandrel-channel-")));
  first->append({channel_row(4, channel_now_ms(), QStringLiteral("seen by both"))});
  ASSERT_EQ(second->load(4, 1).size(), 1U);
  first.reset();
  EXPECT_EQ(second->load(4, 1).size(), 1U);
}

TEST(ChannelLogSchema, IdCeilingAndCheckpointer) {
  ChannelLogFile f;
  {
    auto log = f.open();
    log->append({channel_row(0, channel_now_ms(), QStringLiteral("a")),
                 channel_row(0, channel_now_ms(), QStringLiteral("b"))});
    log->checkpointNowForTest();
    EXPECT_TRUE(wait_until([&] { return log->checkpointsDoneForTest() >= 1; }));
  }
  auto log = f.open();
  // The ceiling is the highest id found at open: 2, from the rows a and b.
  EXPECT_EQ(log->openIdCeilingForTest(), 2U);
}

// A busy channel asks its checkpointer for a checkpoint after every
// thousand rows instead of leaving a whole interval's log to build up.
TEST(ChannelLogSchema, AThousandAppendedRowsBringACheckpointBeforeTheInterval) {
  ChannelLogFile f;  // an interval of an hour
  auto log = f.open();
  ASSERT_TRUE(log->available());
  std::vector<ChannelLog::Entry> rows;
  // The condition i + 1 < limit stops one row short: a limit of 1000 gives 999 rows.
  for (std::size_t i = 0; i + 1 < tandrel::desktop::WalCheckpointer::kRowsBeforeEarlyCheckpoint; ++i) {
    rows.push_back(channel_row(0, channel_now_ms(), QStringLiteral("row %1").arg(i)));
  }
  log->append(rows);
  // Gives a checkpoint that comes too early time to show up; a count of 0 read straight after the
  // append would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(log->checkpointsDoneForTest(), 0U);
  log->append({channel_row(0, channel_now_ms(), QStringLiteral("the thousandth"))});
  EXPECT_TRUE(wait_until([&] { return log->checkpointsDoneForTest() == 1; }));
}

// Rows as an older build left them: text and kind disagree with the packet
// evidence. Each row: text, kind, evidence; then what the open must make of it.
// Opens the file and waits until what the open left to the slicer is done;
// `later` tells whether the open left the repair to it.
void schema_open_and_settle(const ChannelLogFile& f, bool later) {
  auto log = f.open();
  EXPECT_EQ(log->openWorkPendingForTest(), later);
  for (int turn = 0; turn < 100'000 && log->openWorkPendingForTest(); ++turn) {
    // Sleeps until there is an event instead of spinning. The log is a local of this function, so
    // it stays alive until the work it left pending is done.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  EXPECT_FALSE(log->openWorkPendingForTest());
}

void schema_repair_case(bool later);

// At once at open on a small file, on the slicer's thread on a large one.
TEST(ChannelLogSchema, OpenRepairsAx1200PacketRowsToAgreeWithTheirText) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later);
    // The case puts eight rows before the open: more than 2, so the repair is left for later, and
    // fewer than 20'000, so it is done at once. The setting is static and outlives the log, hence
    // the reset after the loop.
    ChannelLog::setOpenInlineRowsForTest(later ? 2 : 20'000);
    schema_repair_case(later);
  }
  ChannelLog::setOpenInlineRowsForTest(20'000);
}

void schema_repair_case(bool later) {
  ChannelLogFile f;
  const std::string now = std::to_string(channel_now_ms());
  const auto packet = [](int direction, bool admitted, bool rejected) {
    tandrel::desktop::Ax25PacketRecord r;
    r.direction = static_cast<std::uint8_t>(direction);
    r.admitted = admitted;
    r.rejected = rejected;
    return tandrel::desktop::channel_evidence::packet_json(r).toStdString();
  };
  struct Row {
    std::string text;
    int kind;
    std::string evidence;
    std::string expected;  // kind|direction|admitted|rejected after the open; empty: not JSON
    bool unchanged;
  };
  // The text decides. Overheard gives kind 1 and clears admitted but leaves direction 2, so the
  // first row ends as 1|2|0|0. Received gives kind 2 with admitted set and rejected cleared.
  // Transmitted gives kind 3 and direction 1, and here both flags stay 1. The other five rows must
  // come through untouched; the HX48 one is stored with speed AX1200 like the rest, so its text is
  // what keeps it out.
  const std::vector<Row> rows = {
      {"AX1200 overheard K1ABC>APRS: hi", 2, packet(2, true, false), "1|2|0|0", false},
      {"AX1200 received TDN1 K1ABC>N0CALL: x", 1, packet(2, false, true), "2|2|1|0", false},
      {"AX1200 transmitted N0CALL>K1ABC: y", 2, packet(2, true, true), "3|1|1|1", false},
      {"AX1200 received K1ABC>N0CALL: agrees", 2, packet(2, true, false), "2|2|1|0", true},
      {"ax1200 received K1ABC>N0CALL: lower case", 1, packet(1, false, false), "1|1|0|0", true},
      {"AX1200 received K1ABC: damaged", 1, R"({"kind":"ax25_packet","direction":1)", "", true},
      {"AX1200 received K1ABC: no packet", 1, R"({"sender":"K1ABC"})", "1|||", true},
      {"HX48 received K1ABC: other bearer text", 1, packet(1, false, false), "1|1|0|0", true},
  };
  std::string sql;
  for (const Row& r : rows) {
    std::string evidence = r.evidence;
    std::string quoted;
    // A single quote inside an SQL literal has to be doubled. The text is pasted in as it is, so
    // the texts above must not contain one.
    for (const char c : evidence) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    sql += "INSERT INTO channel (slot, kind, at_ms, text, speed, evidence) VALUES (0, " +
           std::to_string(r.kind) + ", " + now + ", '" + r.text + "', 'AX1200', '" + quoted + "');";
  }
  f.open();  // make the table as this build does
  // The first open has already closed, so the next one is the first to meet these rows. They get
  // ids 1 to 8 in list order.
  f.cli(sql);
  schema_open_and_settle(f, later);
  // The mark is the last id covered, 8, and includes rows that needed no change.
  EXPECT_EQ(f.cli("SELECT id FROM channel_repair_mark;"), std::to_string(rows.size()));
  const char* const state =
      "SELECT kind || '|' || ifnull(json_extract(evidence, '$.direction'), '') || '|' || "
      "ifnull(json_extract(evidence, '$.admitted'), '') || '|' || "
      "ifnull(json_extract(evidence, '$.rejected'), '') FROM channel WHERE id = ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].text);
    const std::string id = std::to_string(i + 1);
    // The damaged row is skipped because json_extract raises an error on malformed JSON; its kind
    // is checked after the loop.
    if (!rows[i].expected.empty()) {
      EXPECT_EQ(f.cli(state + id + ";"), rows[i].expected);
    }
    if (rows[i].unchanged) {
      EXPECT_EQ(f.cli("SELECT evidence FROM channel WHERE id = " + id + ";"), rows[i].evidence);
    } else {
      // Written back by this build: compact, with the marker the LIKE finds.
      EXPECT_NE(f.cli("SELECT evidence FROM channel WHERE id = " + id + ";").find(R"("kind":"ax25_packet")"),
                std::string::npos);
    }
  }
  EXPECT_EQ(f.cli("SELECT kind FROM channel WHERE id = 6;"), "1");

  // A row that arrives after a completed pass is repaired at the next open.
  f.cli("INSERT INTO channel (slot, kind, at_ms, text, speed, evidence) VALUES (0, 2, " + now +
        ", 'AX1200 overheard K1ABC>APRS: later', 'AX1200', '" + packet(2, true, false) + "');");
  // One row since the mark: at once, however large the file.
  schema_open_and_settle(f, false);
  // Id 9 has the same mismatch as the first row of the list and ends the same way. In the round
  // with an inline limit of 2, a pass that counted the eight old rows again would have been left
  // for later.
  EXPECT_EQ(f.cli(std::string(state) + "9;"), "1|2|0|0");
  EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
}

}  // namespace
