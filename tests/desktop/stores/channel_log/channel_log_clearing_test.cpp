// Clearing and purging at scale: the indexes the clears use, the waveform
// class kept in one of them against the evidence readers' own verdict, and
// deletions too large for one turn, which readers must not see and which
// finish after a close.

#include <QCoreApplication>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QStringList>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/stores/channel_log/channel_log_impl.h"
#include "tests/desktop/stores/channel_log/channel_log_test_support.h"

namespace {

using keldrin::test::channel_now_ms;
using keldrin::test::channel_observation;
using keldrin::test::channel_row;
using keldrin::test::ChannelLogFile;
using tandrel::desktop::Ax25PacketRecord;
using tandrel::desktop::ChannelLocalNote;
using tandrel::desktop::ChannelLog;
namespace channel_evidence = tandrel::desktop::channel_evidence;

// The waveform of a row by the rule of record, through the evidence readers.
std::string clearing_reference(int kind, const QString& speed, const QString& evidence) {
  if (kind == ChannelLog::kKindDivider || channel_evidence::local_note_from_json(evidence)) {
    return "none";
  }
  if (const auto packet = channel_evidence::packet_from_json(evidence)) {
    return packet->bearer == 1 ? "HX48" : "AX1200";
  }
  const QString label = speed.trimmed().toUpper();
  if (label.startsWith(QLatin1String("AX1200"))) return "AX1200";
  if (label.startsWith(QLatin1String("HX"))) return "HX48";
  return "FSQ";
}

int clearing_bit(const std::string& waveform) {
  if (waveform == "FSQ") return tandrel::desktop::kChannelLogFsqBit;
  if (waveform == "AX1200") return tandrel::desktop::kChannelLogAx1200Bit;
  if (waveform == "HX48") return tandrel::desktop::kChannelLogHx48Bit;
  return tandrel::desktop::kChannelLogNoWaveformBit;
}

std::string clearing_sql_text(const QString& text) {
  if (text.isNull()) return "NULL";
  return "'" + text.toStdString() + "'";  // the table below holds no quote inside a text
}

void clearing_run_slices(ChannelLog& log) {
  ChannelLog::holdClearSlicesForTest(false);
  // Each turn waits for the slicer's news of a finished deletion.
  for (int turn = 0; turn < 100'000 && log.pendingClearsForTest() != 0; ++turn) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// Waits until the file holds this many pending deletions: the slicer stores
// a new one before any slice of it, also while the slices are held.
bool clearing_stored(const ChannelLogFile& f, const std::string& count) {
  for (int turn = 0; turn < 2000; ++turn) {
    if (f.cli("SELECT count(*) FROM channel_pending_clear;") == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class ChannelLogClearingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ChannelLog::holdClearSlicesForTest(false);
    ChannelLog::holdClearStoresForTest(false);
    ChannelLog::setClearSliceForTest(rows_, turn_);
    ChannelLog::setOpenInlineRowsForTest(20'000);
  }

 private:
  int rows_ = ChannelLog::clearSliceRows();
  std::chrono::microseconds turn_ = ChannelLog::clearTurn();
};

TEST_F(ChannelLogClearingTest, WaveformClassNeverContradictsTheEvidenceReaders) {
  ChannelLogFile f;
  { f.open(); }
  Ax25PacketRecord hx;
  hx.bearer = 1;
  hx.body = QStringLiteral("say \"bearer\":0, then");
  struct Row {
    int kind;
    QString speed;  // null: SQL NULL
    QString evidence;
    const char* expected;  // nullptr: whatever the readers say
  };
  const std::vector<Row> rows = {
      {4, QStringLiteral("HX48"), channel_evidence::packet_json(hx), "none"},
      {2, QStringLiteral("AX1200"), channel_evidence::packet_json(Ax25PacketRecord{}), "AX1200"},
      {2, QStringLiteral("AX1200"), channel_evidence::packet_json(hx), "HX48"},
      {2, QStringLiteral("FSQ-3"), R"({"kind":"ax25_packet","bearer":257})", "HX48"},
      {2, QStringLiteral("FSQ-3"), R"({"kind":"ax25_packet","bearer":1.0})", "HX48"},
      {2, QStringLiteral("HX48"), R"({"kind":"ax25_packet","bearer":"1"})", "AX1200"},
      {2, QStringLiteral("HX48"), R"({"kind":"ax25_packet","bearer":1.5})", "AX1200"},
      {2, QStringLiteral("HX48"), R"({"kind":"ax25_packet","bearer":-255})", "HX48"},
      {2, QStringLiteral("FSQ-3"), R"({"kind":"ax25_packet", "bearer" : 1})", "HX48"},
      {2, QStringLiteral("FSQ-3"), R"({"kind":"ax25_packet","bearer":0,"bearer":1})", nullptr},
      {2, QStringLiteral("FSQ-3"), R"({"kind":"ax25_packet","kind":"other","bearer":1})", nullptr},
      {2, QStringLiteral("HX48"), R"({"kind":"ax25_packet","bearer":1)", "HX48"},
      {2, QStringLiteral("FSQ-3"), R"({"kind":"ax25_packet","bearer":1)", "FSQ"},
      {2, QStringLiteral("FSQ-3"), R"({"kind":"ax25\u005fpacket","bearer":1})", "HX48"},
      {2, QStringLiteral("FSQ-3"), R"({"kind":"ax25_packet","b\u0065arer":1})", "HX48"},
      {2, QStringLiteral("HX48"), R"({"x":{"kind":"ax25_packet","bearer":1}})", "HX48"},
      {2, QStringLiteral("FSQ-3"), R"({"x":{"kind":"ax25_packet","bearer":1}})", "FSQ"},
      {0, QStringLiteral("HX48"), channel_evidence::local_note_json(ChannelLocalNote{}), "none"},
      {0, QStringLiteral("HX48"), R"(["local_note",{"held":true}] )", "none"},
      {0, QStringLiteral("HX48"), R"(["local_note",{})", "HX48"},
      {0, QStringLiteral("HX48"), R"(["local_note",{},3])", "HX48"},
      {0, QStringLiteral("HX48"), R"(["Local_note",{}])", "HX48"},
      {0, QStringLiteral("AX1200"), R"( ["local_note",{}])", "AX1200"},
      {3, QStringLiteral("HX48"), channel_evidence::local_identity_json(QStringLiteral("K1ABC")), "HX48"},
      {2, QStringLiteral("FSQ-4.5"), R"({"sender":"k1abc","body":"ax25_packet"})", "FSQ"},
      {2, QStringLiteral("  hx48"), QString(), "HX48"},
      {2, QStringLiteral("ax1200 x"), QString(), "AX1200"},
      {2, QStringLiteral("\tHX48"), QString(), "HX48"},
      {2, QStringLiteral("\u00a0AX1200"), QString(), "AX1200"},
      {2, QStringLiteral("\uff28X48"), QString(), "FSQ"},
      {2, QString(), QString(), "FSQ"},
      {2, QStringLiteral(""), QString(), "FSQ"},
      {2, QStringLiteral("H"), QString(), "FSQ"},
      {2, QStringLiteral("AX120"), QString(), "FSQ"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    f.cli("INSERT INTO channel (slot, kind, at_ms, text, speed, evidence) VALUES (0, " + std::to_string(r.kind) +
          ", " + std::to_string(channel_now_ms()) + ", 'row " + std::to_string(i) + "', " +
          clearing_sql_text(r.speed) + ", " + clearing_sql_text(r.evidence) + ");");
  }
  // Stored values of other types than the readers expect.
  f.cli("INSERT INTO channel (slot, kind, at_ms, text, speed, evidence) VALUES (0, 2, 0, 'blob', 'HX48', "
        "X'7B7D'), (0, 2, 0, 'number', 1200, NULL), (0, 'x4', 0, 'odd kind', 'HX48', NULL);");
  ASSERT_EQ(f.cli("SELECT count(*) FROM channel;"), std::to_string(rows.size() + 3));

  const std::string classes = f.cli("SELECT group_concat(" + tandrel::desktop::kChannelLogWaveformClass.toStdString() +
                                    ", ',') FROM (SELECT * FROM channel ORDER BY id);");
  const QStringList classList = QString::fromStdString(classes).split(QLatin1Char(','));
  ASSERT_EQ(classList.size(), static_cast<qsizetype>(rows.size() + 3));
  std::vector<std::string> reference;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& r = rows[i];
    reference.push_back(clearing_reference(r.kind, r.speed, r.evidence));
    if (r.expected != nullptr) {
      EXPECT_EQ(reference.back(), r.expected);
    }
    const int cls = classList[static_cast<qsizetype>(i)].toInt();
    const int bit = clearing_bit(reference.back());
    EXPECT_NE(cls & bit, 0) << "class " << cls << " excludes " << reference.back();
    // A row the index names surely one waveform's must be that one's.
    if (cls == 1 || cls == 2 || cls == 4 || cls == 8) {
      EXPECT_EQ(cls, bit);
    }
  }
  reference.push_back("HX48");    // blob evidence reads as text "{}", no packet
  reference.push_back("FSQ");     // a number label
  reference.push_back("HX48");    // a kind of text reads 0
  for (std::size_t i = rows.size(); i < reference.size(); ++i) {
    EXPECT_EQ(classList[static_cast<qsizetype>(i)].toInt() & clearing_bit(reference[i]), clearing_bit(reference[i]));
  }

  // Clearing each waveform removes exactly the rows the readers assign it.
  const std::string all = f.cli("SELECT group_concat(text, ',') FROM (SELECT * FROM channel ORDER BY id);");
  const QStringList texts = QString::fromStdString(all).split(QLatin1Char(','));
  std::set<std::string> left;
  for (const QString& t : texts) left.insert(t.toStdString());
  for (const char* label : {"HX48", "AX1200", "FSQ"}) {
    SCOPED_TRACE(label);
    auto log = f.open();
    log->clearBearerSlot(QString::fromLatin1(label), -1);
    EXPECT_EQ(log->pendingClearsForTest(), 0U);
    for (std::size_t i = 0; i < reference.size(); ++i) {
      if (reference[i] == label) left.erase(texts[static_cast<qsizetype>(i)].toStdString());
    }
    const QStringList now =
        QString::fromStdString(f.cli("SELECT group_concat(text, ',') FROM channel;")).split(QLatin1Char(','));
    EXPECT_EQ(std::set<std::string>(left), [&] {
      std::set<std::string> s;
      for (const QString& t : now) s.insert(t.toStdString());
      return s;
    }());
  }
}

TEST_F(ChannelLogClearingTest, ClearsUseTheirIndexesAndAnOlderFileGainsThem) {
  ChannelLogFile f;
  f.cli("CREATE TABLE channel ( id INTEGER PRIMARY KEY AUTOINCREMENT, slot INTEGER, kind INTEGER, at_ms INTEGER, "
        "text TEXT, speed TEXT, head INTEGER, center_hz REAL, evidence TEXT);"
        "INSERT INTO channel (slot, kind, at_ms, text, speed) VALUES (0, 2, 5, 'kept', 'FSQ-3'), "
        "(1, 4, 6, 'divider', NULL);");
  const std::string before = f.cli("SELECT id, slot, kind, at_ms, text, speed FROM channel;");
  { f.open(); }
  EXPECT_EQ(f.cli("SELECT id, slot, kind, at_ms, text, speed FROM channel;"), before);
  EXPECT_EQ(f.cli("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
                  "name LIKE 'channel%' ORDER BY name);"),
            "channel_at,channel_ax1200_rows,channel_slot_at,channel_waveform");
  EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
  const std::string cls = tandrel::desktop::kChannelLogWaveformClass.toStdString();
  EXPECT_NE(f.cli("EXPLAIN QUERY PLAN SELECT id FROM channel WHERE " + cls + " IN (4, 5) AND slot = 2;")
                .find("channel_waveform"),
            std::string::npos);
  EXPECT_NE(f.cli("EXPLAIN QUERY PLAN SELECT id FROM channel WHERE text GLOB 'AX1200 *' AND id > 5;")
                .find("channel_ax1200_rows"),
            std::string::npos);
  EXPECT_NE(f.cli("EXPLAIN QUERY PLAN DELETE FROM channel WHERE at_ms < 5;").find("channel_at"), std::string::npos);
}

// Every AX1200 row agrees with its text after an open, also where the
// evidence is written in a way the index's shortcut must not trust.
TEST_F(ChannelLogClearingTest, RepairTrustsOnlyEvidenceItCanRead) {
  ChannelLogFile f;
  { f.open(); }
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"AX1200 overheard a", R"({"admitted":false,"admitted":true,"direction":2,"kind":"ax25_packet"})"},
      {"AX1200 overheard b", R"({"admitted":true,"direction":2,"kind":"ax25_packet","rejected":false})"},
      {"AX1200 overheard c", R"({"admitted":false,"direction":2,"kind":"ax25_packet","rejected":false})"},
      {"AX1200 overheard d", R"({"admitted":false,"direction":2.0,"kind":"ax25_packet"})"},
      {"AX1200 overheard e", R"({"admitted":false,"direction":2,"direction":1,"kind":"ax25_packet"})"},
      {"AX1200 received f", R"({"admitted":true,"direction":2,"kind":"ax25_packet","rejected":false})"},
      {"AX1200 received g", R"({"\u0061dmitted":true,"direction":2,"kind":"ax25_packet"})"},
      {"AX1200 received h", R"({"admitted":true,"direction":2,"kind":"ax25_packet","rejected":true})"},
      {"AX1200 transmitted i", R"({"direction":1,"kind":"ax25_packet"})"},
      {"AX1200 transmitted j", R"({"direction":2,"kind":"ax25_packet"})"},
  };
  const auto kindOf = [](const std::string& text) {
    if (text.rfind("AX1200 received", 0) == 0) return ChannelLog::kKindReceived;
    if (text.rfind("AX1200 overheard", 0) == 0) return ChannelLog::kKindOverheard;
    return ChannelLog::kKindTransmitted;
  };
  for (const auto& [text, evidence] : rows) {
    // Rows a, b, c, e, f and i are stored with the kind their text asks for.
    const bool rightKind = std::string("abcefi").find(std::string(text).back()) != std::string::npos;
    f.cli("INSERT INTO channel (slot, kind, at_ms, text, speed, evidence) VALUES (0, " +
          std::to_string(rightKind ? kindOf(text) : 0) + ", 0, '" + text + "', 'AX1200', '" + evidence + "');");
  }
  f.cli("DROP TABLE IF EXISTS channel_repair_mark;");
  auto log = f.open();
  for (std::uint64_t id = 1; id <= rows.size(); ++id) {
    SCOPED_TRACE(id);
    const auto entry = log->loadDetailed(id);
    ASSERT_TRUE(entry && entry->packet);
    const std::string text = entry->text.toStdString();
    EXPECT_EQ(entry->kind, kindOf(text));
    if (entry->kind == ChannelLog::kKindTransmitted) {
      EXPECT_EQ(entry->packet->direction, 1);
    } else {
      EXPECT_EQ(entry->packet->direction, 2);
      EXPECT_EQ(entry->packet->admitted, entry->kind == ChannelLog::kKindReceived);
      EXPECT_FALSE(entry->packet->rejected);
    }
  }
}

struct SlicedCase {
  const char* name;
  std::function<void(ChannelLog&)> run;
  std::function<bool(const ChannelLog::Entry&)> covers;
  ChannelLog::Entry lateRow;  // written after the call, matching the deletion's rule: it stays
};

TEST_F(ChannelLogClearingTest, LargeDeletionsAreGoneForReadersAtOnceAndFromTheFileSliceBySlice) {
  const std::int64_t now = channel_now_ms();
  const std::int64_t old = now - 48LL * 3'600'000;
  std::vector<ChannelLog::Entry> rows;
  for (int i = 0; i < 90; ++i) {
    const QString speed = i % 3 == 0 ? QStringLiteral("AX1200") : QStringLiteral("FSQ-3");
    ChannelLog::Entry e = channel_row(static_cast<std::uint64_t>(i % 3), i % 2 == 0 ? old + i : now - 1000 + i,
                                      QStringLiteral("row %1").arg(i), speed);
    if (i % 9 == 0) {
      e.packet = Ax25PacketRecord{};
    } else if (i % 9 == 1) {
      e.observation = channel_observation("K1ABC", "W1XYZ", "hello");
    }
    rows.push_back(e);
  }
  const auto late = [](std::uint64_t slot, std::int64_t at, const QString& speed) {
    return channel_row(slot, at, QStringLiteral("late"), speed);
  };
  const std::vector<SlicedCase> cases = {
      {"purge", [](ChannelLog& l) { l.purgeExpired(24); },
       [now](const ChannelLog::Entry& e) { return e.atMs < now - 24LL * 3'600'000; },
       late(0, old, QStringLiteral("FSQ-3"))},
      {"slot", [](ChannelLog& l) { l.clear(1); }, [](const ChannelLog::Entry& e) { return e.slot == 1; },
       late(1, now, QStringLiteral("FSQ-3"))},
      {"all", [](ChannelLog& l) { l.clearAll(); }, [](const ChannelLog::Entry&) { return true; },
       late(2, now, QStringLiteral("FSQ-3"))},
      {"fsq everywhere", [](ChannelLog& l) { l.clearBearerSlot(QStringLiteral("fsq"), -1); },
       [](const ChannelLog::Entry& e) { return e.speed == QLatin1String("FSQ-3"); },
       late(0, now, QStringLiteral("FSQ-3"))},
      {"ax1200 in slot 0", [](ChannelLog& l) { l.clearBearerSlot(QStringLiteral("AX1200"), 0); },
       [](const ChannelLog::Entry& e) { return e.slot == 0 && e.speed == QLatin1String("AX1200"); },
       late(0, now, QStringLiteral("AX1200"))},
  };
  for (const SlicedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLogFile f;
    auto log = f.open();
    log->append(rows);
    std::size_t covered = 0;
    for (const auto& e : rows) covered += c.covers(e) ? 1 : 0;
    ASSERT_GT(covered, 16U);  // more than one statement deletes at once
    ChannelLog::setClearSliceForTest(4, std::chrono::microseconds(0));
    // The slicer waits while the deletion's first state is looked at.
    ChannelLog::holdClearSlicesForTest(true);
    const auto revision = log->revision();
    const auto destructive = log->destructiveRevision();
    c.run(*log);
    EXPECT_EQ(log->pendingClearsForTest(), 1U);
    EXPECT_EQ(log->revision(), revision + 1);
    EXPECT_EQ(log->destructiveRevision(), destructive + 1);
    // The deletion is stored apart from the call, before its first slice.
    EXPECT_TRUE(clearing_stored(f, "1"));
    // Still in the file, already gone for every reader.
    EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), std::to_string(rows.size()));
    const std::vector<ChannelLog::Entry> summaries = log->loadSummaries(720, 0, 4000, 0);
    const std::vector<ChannelLog::Entry> everything = log->loadAll(720);
    EXPECT_EQ(summaries.size(), rows.size() - covered);
    EXPECT_EQ(everything.size(), rows.size() - covered);
    for (const auto& e : everything) EXPECT_FALSE(c.covers(e)) << e.text.toStdString();
    for (std::uint64_t slot = 0; slot < 3; ++slot) {
      for (const auto& e : log->load(slot, 720)) EXPECT_FALSE(c.covers(e)) << e.text.toStdString();
    }
    for (std::uint64_t id = 1; id <= rows.size(); ++id) {
      EXPECT_EQ(log->loadDetailed(id).has_value(), !c.covers(rows[id - 1])) << id;
    }
    EXPECT_EQ(log->loadBefore(rows.size() + 1, 720, 4000).size(), rows.size() - covered);

    log->append({c.lateRow});
    clearing_run_slices(*log);
    EXPECT_EQ(log->pendingClearsForTest(), 0U);
    EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), std::to_string(rows.size() - covered + 1));
    EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE text = 'late';"), "1");
    EXPECT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "0");
    // One rise for the call, one for the append, one when the file caught
    // up; the rows went for the readers with the call alone.
    EXPECT_EQ(log->revision(), revision + 3);
    EXPECT_EQ(log->destructiveRevision(), destructive + 1);
    EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
  }
}

TEST_F(ChannelLogClearingTest, SmallDeletionsStayOneStatement) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  log->append({channel_row(0, now, QStringLiteral("a"), QStringLiteral("HX48")),
               channel_row(1, now, QStringLiteral("b"), QStringLiteral("HX48"))});
  ChannelLog::setClearSliceForTest(2, std::chrono::microseconds(0));
  log->clearBearerSlot(QStringLiteral("HX48"), -1);
  EXPECT_EQ(log->pendingClearsForTest(), 0U);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), "0");
}

TEST_F(ChannelLogClearingTest, UnfinishedDeletionGoesOnAfterTheNextOpen) {
  ChannelLogFile f;
  const std::int64_t now = channel_now_ms();
  std::vector<ChannelLog::Entry> rows;
  for (int i = 0; i < 30; ++i) {
    rows.push_back(channel_row(static_cast<std::uint64_t>(i % 2), now, QStringLiteral("row %1").arg(i)));
  }
  ChannelLog::setClearSliceForTest(3, std::chrono::microseconds(0));
  // As a close before the slicer's first slice, and before it stored the
  // deletion: the call itself writes nothing of it, the close stores it.
  ChannelLog::holdClearSlicesForTest(true);
  ChannelLog::holdClearStoresForTest(true);
  {
    auto log = f.open();
    log->append(rows);
    log->clear(1);
    ASSERT_EQ(log->pendingClearsForTest(), 1U);
    EXPECT_EQ(log->load(1, 24).size(), 0U);
    // A crash now would show the rows as before.
    EXPECT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "0");
    EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE slot = 1;"), "15");
  }
  ChannelLog::holdClearStoresForTest(false);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE slot = 1;"), "15");
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "1");
  // What an earlier run stored there is only ever read as numbers.
  f.cli("INSERT INTO channel_pending_clear VALUES (9, 0, 0, 1000, 0), (4, 0, 0, 1000, 3);");
  auto log = f.open();
  EXPECT_EQ(log->pendingClearsForTest(), 1U);
  EXPECT_EQ(log->load(1, 24).size(), 0U);
  EXPECT_EQ(log->load(0, 24).size(), 15U);
  // Slices go on while the GUI thread writes, which waits for no more than
  // the slice in hand; every row it wrote stays.
  ChannelLog::setClearSliceForTest(1, std::chrono::microseconds(0), std::chrono::microseconds(200));
  ChannelLog::holdClearSlicesForTest(false);
  for (int i = 0; i < 5; ++i) {
    log->append({channel_row(1, now, QStringLiteral("during %1").arg(i))});
    EXPECT_EQ(log->load(1, 24).size(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(log->load(0, 24).size(), 15U);
  clearing_run_slices(*log);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE slot = 1;"), "5");
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE slot = 1 AND text LIKE 'during %';"), "5");
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), "20");
  EXPECT_EQ(log->load(1, 24).size(), 5U);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "0");
}

// A large file of an older build without the time and waveform indexes:
// the open leaves their building to the slicer, and a purge and a waveform
// clear made meanwhile are hidden from the readers at once and deleted by
// the slicer once the indexes are there.
TEST_F(ChannelLogClearingTest, AnOlderLargeFileBuildsItsIndexesOnTheSlicerBeforeItsDeletions) {
  ChannelLogFile f;
  const std::int64_t now = channel_now_ms();
  const std::int64_t old = now - 48LL * 3'600'000;
  std::vector<ChannelLog::Entry> rows;
  for (int i = 0; i < 60; ++i) {
    rows.push_back(channel_row(static_cast<std::uint64_t>(i % 2), i % 2 == 0 ? old + i : now - 1000 + i,
                               QStringLiteral("row %1").arg(i),
                               i % 3 == 0 ? QStringLiteral("AX1200") : QStringLiteral("FSQ-3")));
  }
  { f.open()->append(rows); }
  f.cli("DROP INDEX channel_at; DROP INDEX channel_waveform;");
  ChannelLog::setOpenInlineRowsForTest(10);
  auto log = f.open();
  ASSERT_TRUE(log->openWorkPendingForTest());
  log->purgeExpired(24);
  log->clearBearerSlot(QStringLiteral("AX1200"), -1);
  EXPECT_EQ(log->pendingClearsForTest(), 2U);
  const auto stays = [](const ChannelLog::Entry& e) { return e.atMs >= channel_now_ms() - 3'600'000 && e.speed != QLatin1String("AX1200"); };
  std::size_t staying = 0;
  for (const auto& e : rows) staying += stays(e) ? 1 : 0;
  ASSERT_GT(staying, 0U);
  std::vector<ChannelLog::Entry> seen = log->loadAll(720);
  EXPECT_EQ(seen.size(), staying);
  for (const auto& e : seen) EXPECT_TRUE(stays(e)) << e.text.toStdString();
  clearing_run_slices(*log);
  EXPECT_FALSE(log->openWorkPendingForTest());
  EXPECT_EQ(f.cli("SELECT group_concat(name, ',') FROM pragma_index_info('channel_at');"), "at_ms");
  EXPECT_EQ(f.cli("SELECT count(*) FROM sqlite_master WHERE name = 'channel_waveform';"), "1");
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), std::to_string(staying));
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "0");
  EXPECT_EQ(log->loadAll(720).size(), staying);
  EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
}

// The pages the log's own connection had to fetch since the last call.
int clearing_pages_fetched(const ChannelLog& log) {
  const QVariant handle = QSqlDatabase::database(log.connectionNameForTest(), false).driver()->handle();
  if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3*") != 0) return -1;
  sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
  int fetched = 0;
  int highest = 0;
  sqlite3_db_status(connection, SQLITE_DBSTATUS_CACHE_MISS, &fetched, &highest, 1);
  return fetched;
}

// A waveform clear too large for one statement decides on the window's
// thread from the index alone: each row it reads there is a page of the
// file, and on a log the system no longer caches, a wait for the disk.
TEST_F(ChannelLogClearingTest, ALargeWaveformClearReadsTheIndexNotItsRows) {
  ChannelLogFile f;
  const std::int64_t now = channel_now_ms();
  const QString filler(3000, QLatin1Char('x'));
  std::vector<ChannelLog::Entry> rows;
  int ax = 0;
  for (int i = 0; i < 600; ++i) {
    const bool isAx = i % 3 == 0;
    ax += isAx ? 1 : 0;
    // Rows of a page or more each, so no two sure rows share a page.
    rows.push_back(channel_row(static_cast<std::uint64_t>(i % 2), now - 60'000 + i,
                               QStringLiteral("row %1 ").arg(i) + filler,
                               isAx ? QStringLiteral("AX1200") : QStringLiteral("FSQ-3")));
  }
  { f.open()->append(rows); }
  // A fresh connection holds none of the file's pages.
  auto log = f.open();
  ChannelLog::holdClearSlicesForTest(true);
  for (const int slot : {-1, 1}) {
    SCOPED_TRACE(slot);
    ASSERT_GE(clearing_pages_fetched(*log), 0);
    const auto destructive = log->destructiveRevision();
    log->clearBearerSlot(QStringLiteral("AX1200"), slot);
    const int fetched = clearing_pages_fetched(*log);
    ASSERT_EQ(log->destructiveRevision(), destructive + 1);
    // More rows surely go than one statement deletes, so the call reads
    // one slice more than that: 65 rows, 65 pages if it read the rows.
    EXPECT_LT(fetched, 20);
  }
  EXPECT_EQ(log->pendingClearsForTest(), 2U);
  EXPECT_EQ(log->loadAll(720).size(), rows.size() - static_cast<std::size_t>(ax));
  clearing_run_slices(*log);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE speed = 'AX1200';"), "0");
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), std::to_string(rows.size() - static_cast<std::size_t>(ax)));
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel_pending_clear;"), "0");
  EXPECT_EQ(f.cli("PRAGMA integrity_check;"), "ok");
}

}  // namespace
