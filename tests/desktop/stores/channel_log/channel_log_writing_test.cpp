/*
 * Drives the writing half of ChannelLog against a database file: batch appends, purging, clearing,
 * and patching a late signal reading into packet evidence already stored. Tests write through the
 * log and then read the table with SQL through f.cli, so a check sees the committed rows and not
 * what the log believes. The counters are checked beside the rows, since revision tells that
 * something changed and destructiveRevision that rows were taken away. Where a test needs a
 * trigger, it opens the log once so that the channel table exists, adds the trigger, and opens the
 * log again to write.
 */
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/desktop/stores/channel_log/channel_log_test_support.h"

namespace {

using keldrin::test::channel_now_ms;
using keldrin::test::channel_observation;
using keldrin::test::channel_row;
using keldrin::test::ChannelLogFile;
using tandrel::desktop::Ax25PacketRecord;
using tandrel::desktop::ChannelLocalNote;
using tandrel::desktop::ChannelLog;
namespace evidence = tandrel::desktop::channel_evidence;
namespace transport = tandrel::transport;

// Each IS NULL gives 0 or 1, so the sum counts the empty summary columns of one row: 18 means none
// is filled. The caller appends the row id and a semicolon. A column added here raises that 18 in
// the tests below.
const char* const kChanlogSummaryNulls =
    "SELECT (disposition IS NULL) + (reason_flags IS NULL) + (sender IS NULL) + "
    "(destination IS NULL) + (body IS NULL) + (assurance_class IS NULL) + "
    "(sender_recovery IS NULL) + (logical_integrity IS NULL) + (known_callsign IS NULL) + "
    "(assurance_upgrade IS NULL) + (channel_epoch IS NULL) + (channel_burst IS NULL) + "
    "(channel_ordinal IS NULL) + (frame_shape IS NULL) + (routing_scope IS NULL) + "
    "(routing_disposition IS NULL) + (destination_present IS NULL) + "
    "(destination_applicable IS NULL) FROM channel WHERE id = ";

TEST(ChannelLogAppend, BatchSkipsEmptyTextAndRaisesTheRevisionOnce) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  // An empty batch must not count as a change, so the revision stays 0.
  log->append({});
  EXPECT_EQ(log->revision(), 0U);
  ChannelLog::Entry first = channel_row(3, now, QStringLiteral("first"), QStringLiteral("FSQ-4.5"));
  first.head = 7;
  first.centerHz = 1512.5;
  first.kind = ChannelLog::kKindTransmitted;
  // The middle entry has empty text and is passed over without using an id or counting as a failed
  // insert, so "third" gets id 2.
  log->append({first, channel_row(3, now, QString()), channel_row(3, now + 1, QStringLiteral("third"))});
  EXPECT_EQ(log->revision(), 1U);
  EXPECT_EQ(log->destructiveRevision(), 0U);
  EXPECT_EQ(log->failedInserts(), 0U);
  // In SQL, joining NULL with || makes the whole result NULL, and group_concat leaves such rows
  // out. The second row therefore also proves that an unset speed, head and frequency are stored
  // as an empty text, 0 and 0.0.
  EXPECT_EQ(f.cli("SELECT group_concat(id || ':' || slot || ':' || kind || ':' || text || ':' || speed || "
                  "':' || head || ':' || center_hz || ':' || typeof(evidence), ',') FROM channel;"),
            "1:3:3:first:FSQ-4.5:7:1512.5:null,2:3:2:third::0:0.0:null");
  EXPECT_EQ(f.cli(kChanlogSummaryNulls + std::string("1;")), "18");
  EXPECT_EQ(f.cli("SELECT at_ms FROM channel WHERE id = 1;"), std::to_string(now));
}

// One batch of seven rows gets ids 1 to 7 in append order, and the checks rely on those numbers.
// The rows show which source fills the evidence column when an entry carries several, and which
// sources also fill the summary columns.
TEST(ChannelLogAppend, EvidenceShapeAndSummaryColumnsPerEntry) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();

  ChannelLog::Entry packetRow = channel_row(0, now, QStringLiteral("AX1200 received K1ABC"));
  packetRow.packet = Ax25PacketRecord{};
  packetRow.packet->measuredFrame = 77;
  // The packet takes precedence over a local identity: row 1 must hold the packet JSON alone.
  packetRow.localIdentity = QStringLiteral("N0CALL");

  // With observation, packet and local note all set, the observation is the one stored.
  ChannelLog::Entry both = channel_row(0, now, QStringLiteral("both"));
  both.observation = channel_observation("K1ABC", "", "hi");
  both.packet = Ax25PacketRecord{};
  both.localNote = ChannelLocalNote{};

  ChannelLog::Entry identity = channel_row(0, now, QStringLiteral("identity"));
  identity.localIdentity = QStringLiteral("N0CALL");

  ChannelLog::Entry note = channel_row(0, now, QStringLiteral("note"));
  note.localNote = ChannelLocalNote{QStringLiteral("K1ABC"), {}, QStringLiteral("wake"), QStringLiteral("busy"), false};

  ChannelLog::Entry fromMetadata = channel_row(0, now, QStringLiteral("key from metadata"));
  fromMetadata.observation = channel_observation("K1ABC", "W1XYZ", "msg");
  transport::FsqMessageMetadata meta;
  meta.assurance_class = transport::FsqAssuranceClass::payload_crc8_verified;
  meta.admission_override = 2;
  meta.logical_integrity_state = 3;
  meta.exact_known_callsign_match = true;
  meta.assurance_upgrade = false;
  meta.header_class = 2;
  meta.routing = {4, 5};
  meta.destination_present = true;
  meta.destination_applicable = true;
  // The first number is the largest unsigned 64-bit value, which SQLite's signed integers cannot
  // hold. That is why channel_epoch is kept as text, which the closing typeof in the summary query
  // checks.
  meta.channel_candidate = transport::ChannelCandidateKey{18446744073709551615ULL, 42, 0, 7};
  fromMetadata.observation->fsq = meta;

  ChannelLog::Entry ownKey = fromMetadata;
  ownKey.text = QStringLiteral("own key wins");
  // The observation's own key wins over the one inside its metadata: row 6 reads 5, 6 and 8 where
  // row 5 reads 18446744073709551615, 42 and 7. The other metadata columns stay the same in both.
  ownKey.observation->channel_candidate = transport::ChannelCandidateKey{5, 6, 0, 8};

  ChannelLog::Entry bare = channel_row(0, now, QStringLiteral("no metadata"));
  bare.observation = channel_observation("K1ABC", "", "hi");
  // All 32 bits set: the flags must come back as 4294967295 and not as -1.
  bare.observation->reasons = 4294967295U;

  log->append({packetRow, both, identity, note, fromMetadata, ownKey, bare});

  const auto stored = [&f](int id) {
    return QString::fromStdString(f.cli("SELECT evidence FROM channel WHERE id = " + std::to_string(id) + ";"));
  };
  EXPECT_EQ(stored(1), evidence::packet_json(*packetRow.packet));
  EXPECT_EQ(f.cli(kChanlogSummaryNulls + std::string("1;")), "18");
  EXPECT_EQ(stored(2), evidence::observation_json(*both.observation));
  EXPECT_EQ(stored(3).toStdString(), R"(["local_identity",{"identity":"N0CALL"}])");
  EXPECT_EQ(f.cli(kChanlogSummaryNulls + std::string("3;")), "18");
  EXPECT_EQ(stored(4), evidence::local_note_json(*note.localNote));
  EXPECT_EQ(f.cli(kChanlogSummaryNulls + std::string("4;")), "18");

  // Columns that may be empty go through ifnull and show as N. The first five do not, so a NULL in
  // one of them would blank the whole line; an absent destination has to be stored as an empty
  // text, as row 7 shows with K1ABC||hi.
  const std::string summary =
      "SELECT disposition || '|' || reason_flags || '|' || sender || '|' || destination || '|' || body || "
      "'|' || ifnull(assurance_class, 'N') || '|' || ifnull(sender_recovery, 'N') || '|' || "
      "ifnull(logical_integrity, 'N') || '|' || ifnull(known_callsign, 'N') || '|' || "
      "ifnull(assurance_upgrade, 'N') || '|' || ifnull(channel_epoch, 'N') || '|' || "
      "ifnull(channel_burst, 'N') || '|' || ifnull(channel_ordinal, 'N') || '|' || "
      "ifnull(frame_shape, 'N') || '|' || ifnull(routing_scope, 'N') || '|' || "
      "ifnull(routing_disposition, 'N') || '|' || ifnull(destination_present, 'N') || '|' || "
      "ifnull(destination_applicable, 'N') || '|' || typeof(channel_epoch) FROM channel WHERE id = ";
  EXPECT_EQ(f.cli(summary + "5;"),
            "3|524288|K1ABC|W1XYZ|msg|3|2|3|1|0|18446744073709551615|42|7|2|4|5|1|1|text");
  EXPECT_EQ(f.cli(summary + "6;"), "3|524288|K1ABC|W1XYZ|msg|3|2|3|1|0|5|6|8|2|4|5|1|1|text");
  // Without metadata the five columns taken from the observation itself are filled and the other
  // thirteen stay NULL.
  EXPECT_EQ(f.cli(summary + "7;"), "3|4294967295|K1ABC||hi|N|N|N|N|N|N|N|N|N|N|N|N|N|null");

  ChannelLog::Entry none = channel_row(0, now, QStringLiteral("nothing"));
  log->append({none});
  EXPECT_EQ(f.cli("SELECT typeof(evidence) FROM channel WHERE id = 8;"), "null");
}

TEST(ChannelLogAppend, FailedInsertLosesOnlyThatRowAndIsCounted) {
  ChannelLogFile f;
  f.open();
  // RAISE(ABORT) undoes only the refused statement and leaves the surrounding transaction open, so
  // the log can go on with the rest of the batch and commit it.
  f.cli("CREATE TRIGGER refuse BEFORE INSERT ON channel WHEN NEW.text = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  log->append({channel_row(0, now, QStringLiteral("a")), channel_row(0, now, QStringLiteral("boom")),
               channel_row(0, now, QStringLiteral("c"))});
  EXPECT_EQ(log->failedInserts(), 1U);
  EXPECT_EQ(log->failedCommits(), 0U);
  // The two rows that went in are still one batch, hence one step of the revision.
  EXPECT_EQ(log->revision(), 1U);
  EXPECT_EQ(f.cli("SELECT group_concat(text, ',') FROM channel;"), "a,c");
}

TEST(ChannelLogAppend, FailedCommitIsCountedAndTheNextBatchStillCommits) {
  ChannelLogFile f;
  f.open();
  // A deferred foreign key makes COMMIT itself fail for a batch holding "late".
  f.cli("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER dangling AFTER INSERT ON channel WHEN NEW.text = 'late' "
        "BEGIN INSERT INTO child (parent_id) VALUES (-1); END;");
  auto log = f.open();
  {
    QSqlDatabase db = QSqlDatabase::database(log->connectionNameForTest(), false);
    ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("PRAGMA foreign_keys = ON")));
  }
  const std::int64_t now = channel_now_ms();
  log->append({channel_row(0, now, QStringLiteral("a")), channel_row(0, now, QStringLiteral("late"))});
  // Both inserts pass, because the deferred check on parent -1 waits for COMMIT. The commit then
  // fails and takes "a" down together with "late".
  EXPECT_EQ(log->failedInserts(), 0U);
  EXPECT_EQ(log->failedCommits(), 1U);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), "0");
  // SQLite leaves the transaction open when a deferred constraint refuses the COMMIT. This batch
  // can only succeed, and "a" can only stay gone, if the log rolled the failed one back.
  log->append({channel_row(0, now, QStringLiteral("b"))});
  EXPECT_EQ(log->failedCommits(), 1U);
  EXPECT_EQ(f.cli("SELECT group_concat(text, ',') FROM channel;"), "b");
}

TEST(ChannelLogRetention, PurgeExpiredAndClearing) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  const std::int64_t day = 24 * 3'600'000LL;
  // Starts each case from the same three rows. The two old ones lie a minute to either side of the
  // 24 hour limit, so the time the test itself takes does not move them across it.
  const auto fill = [&] {
    log->clearAll();
    log->append({channel_row(0, now - day - 60'000, QStringLiteral("older than a day")),
                 channel_row(0, now - day + 60'000, QStringLiteral("just inside")),
                 channel_row(1, now, QStringLiteral("now"))});
  };
  struct Case {
    int hours;
    const char* left;
  };
  // Zero and negative hours leave nothing, not even the row stamped now. 720 hours is 30 days and
  // deletes nothing here, yet both counters still go up by one, as the checks below expect for
  // every case.
  for (const Case& c : std::vector<Case>{{24, "just inside,now"}, {0, ""}, {-5, ""}, {1, "now"}, {720, "older than a day,just inside,now"}}) {
    SCOPED_TRACE(c.hours);
    fill();
    const auto revision = log->revision();
    const auto destructive = log->destructiveRevision();
    log->purgeExpired(c.hours);
    EXPECT_EQ(f.cli("SELECT ifnull(group_concat(text, ','), '') FROM channel;"), c.left);
    EXPECT_EQ(log->revision(), revision + 1);
    EXPECT_EQ(log->destructiveRevision(), destructive + 1);
  }
  fill();
  // Only "now" sits in slot 1, so the two older rows of slot 0 remain.
  log->clear(1);
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel WHERE slot = 1;"), "0");
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), "2");
  const auto destructive = log->destructiveRevision();
  log->clearAll();
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), "0");
  EXPECT_EQ(log->destructiveRevision(), destructive + 1);
  // Ids keep rising after deletions.
  log->append({channel_row(0, now, QStringLiteral("after"))});
  EXPECT_EQ(f.cli("SELECT id > 3 FROM channel;"), "1");
}

TEST(ChannelLogRetention, PurgeThatDeletesNothingUsesTheTimeIndex) {
  ChannelLogFile f;
  f.open();
  // EXPLAIN QUERY PLAN describes the delete without running it. The plan names channel_at only
  // when that index is used; otherwise a purge would have to read the whole table to find out that
  // nothing has expired.
  EXPECT_NE(f.cli("EXPLAIN QUERY PLAN DELETE FROM channel WHERE at_ms < 5;").find("channel_at"),
            std::string::npos);
}

// Clears one waveform at a time from a table where speed text and evidence often disagree. A
// packet row goes by its bearer, other rows by their speed, and an empty speed counts as FSQ.
// Dividers and local notes stay in every case, even though their speed says HX48.
TEST(ChannelLogClearing, ClearBearerSlotByWaveform) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  Ax25PacketRecord hx;
  hx.bearer = 1;
  Ax25PacketRecord ax;
  ax.bearer = 0;
  std::vector<ChannelLog::Entry> rows;
  for (const std::uint64_t slot : {0, 1}) {
    const QString s = QString::number(slot);
    rows.push_back(channel_row(slot, now, QStringLiteral("fsq ") + s, QStringLiteral("FSQ-4.5")));
    rows.push_back(channel_row(slot, now, QStringLiteral("blank ") + s, QString()));
    // The leading space and lower case are deliberate: matching must ignore both.
    rows.push_back(channel_row(slot, now, QStringLiteral("hxspeed ") + s, QStringLiteral(" hx48-fm 1600/F2")));
    ChannelLog::Entry hxPacket = channel_row(slot, now, QStringLiteral("hxpacket ") + s, QStringLiteral("AX1200"));
    hxPacket.packet = hx;
    rows.push_back(hxPacket);
    // The speed contradicts the packet on purpose. Bearer 0 decides, so this row goes with AX1200
    // and stays when HX48 is cleared.
    ChannelLog::Entry axPacket = channel_row(slot, now, QStringLiteral("axpacket ") + s, QStringLiteral("HX48"));
    axPacket.packet = ax;
    rows.push_back(axPacket);
    rows.push_back(channel_row(slot, now, QStringLiteral("axspeed ") + s, QStringLiteral("AX1200 1200bd")));
    ChannelLog::Entry divider = channel_row(slot, now, QStringLiteral("divider ") + s, QStringLiteral("HX48"));
    divider.kind = ChannelLog::kKindDivider;
    rows.push_back(divider);
    ChannelLog::Entry note = channel_row(slot, now, QStringLiteral("note ") + s, QStringLiteral("HX48"));
    note.localNote = ChannelLocalNote{};
    rows.push_back(note);
    ChannelLog::Entry observation = channel_row(slot, now, QStringLiteral("observation ") + s, QStringLiteral("FSQ-4.5"));
    // The message body contains both a waveform name and the packet kind. A plain text search of
    // the evidence would take this row for a packet, but it has to go with FSQ.
    observation.observation = channel_observation("K1ABC", "", "hx48 ax25_packet");
    observation.observation->fsq = transport::FsqMessageMetadata{};
    rows.push_back(observation);
  }
  struct Case {
    const char* label;
    int slot;
    const char* removed;  // texts gone, in id order
    bool moves;
  };
  // Slot -1 means every slot. Labels are matched without regard to case or outer spaces, but a
  // mere beginning such as "HX" matches nothing.
  const std::vector<Case> cases = {
      {" hx48 ", -1, "hxspeed 0,hxpacket 0,hxspeed 1,hxpacket 1,escaped hx", true},
      {"AX1200", 1, "axpacket 1,axspeed 1", true},
      {"AX1200", 0, "axpacket 0,axspeed 0,escaped ax", true},
      {"fsq", 0, "fsq 0,blank 0,observation 0", true},
      {"fsq", 1, "fsq 1,blank 1,observation 1", true},
      {"M17", -1, "", false},
      {"HX", -1, "", false},
      {"FSQ", 5, "", false},  // nothing in that slot: nothing to commit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log->clearAll();
    log->append(rows);
    // Written by hand: packet kinds spelled with escapes, upper and lower case.
    f.cli(R"(INSERT INTO channel (slot, kind, at_ms, text, speed, evidence) VALUES (1, 2, 0, 'escaped hx', )"
          R"('FSQ-4.5', '{"kind":"ax25\u005Fpacket","bearer":1}'), (0, 2, 0, 'escaped ax', 'HX48-FM', )"
          R"('{"kind":"\u0061x25_packet","bearer":0}');)");
    const auto revision = log->revision();
    const auto destructive = log->destructiveRevision();
    log->clearBearerSlot(QString::fromUtf8(c.label), c.slot);
    // Unlike purgeExpired, a call that removes nothing leaves both counters alone.
    EXPECT_EQ(log->revision(), revision + (c.moves ? 1 : 0));
    EXPECT_EQ(log->destructiveRevision(), destructive + (c.moves ? 1 : 0));
    const QStringList removed = QString::fromUtf8(c.removed).split(QLatin1Char(','), Qt::SkipEmptyParts);
    QStringList left;
    // The remaining texts are gathered in the order the rows were inserted, with the two
    // handwritten ones last, because the query result is compared as one string.
    for (const ChannelLog::Entry& e : rows) {
      if (!removed.contains(e.text)) left << e.text;
    }
    for (const QString& extra : {QStringLiteral("escaped hx"), QStringLiteral("escaped ax")}) {
      if (!removed.contains(extra)) left << extra;
    }
    EXPECT_EQ(f.cli("SELECT group_concat(text, ',') FROM channel;"), left.join(QLatin1Char(',')).toStdString());
  }
}

TEST(ChannelLogLateReading, PatchesOnlyRecentRowsOfThatFrameWithoutAReading) {
  ChannelLogFile f;
  const std::int64_t now = channel_now_ms();
  // A time of 0 stands for now, so only "old" has to pass its own.
  const auto packetRow = [now](const char* text, std::uint64_t frame, std::int64_t at = 0) {
    ChannelLog::Entry e = channel_row(0, at == 0 ? now : at, QString::fromUtf8(text), QStringLiteral("HX48-FM 1600/F2"));
    e.packet = Ax25PacketRecord{};
    e.packet->bearer = 1;
    e.packet->measuredFrame = frame;
    return e;
  };
  {
    // This row matches by frame and time but was written through an earlier opening of the log,
    // and must stay unpatched. It also takes id 1, which makes "target" 2 and "other frame" 3.
    auto before = f.open();
    before->append({packetRow("before open", 77)});
  }
  auto log = f.open();
  ChannelLog::Entry measured = packetRow("has snr", 77);
  measured.packet->snrDb = 1.0;
  ChannelLog::Entry above = packetRow("above range", 77);
  above.packet->snrAboveRange = true;
  // Frames 770 and 7 guard against comparing frame numbers as text, where 77 would be found inside
  // 770. "old" is an hour back, beyond the ten minutes the calls below allow.
  log->append({packetRow("target", 77), packetRow("other frame", 770), packetRow("old", 77, now - 3'600'000),
               measured, above, packetRow("seven", 7)});
  const auto snr = [&f](const char* text) {
    return f.cli(std::string("SELECT ifnull(json_extract(evidence, '$.snr_db'), '-') || '|' || "
                             "ifnull(json_extract(evidence, '$.snr_above_range'), '-') FROM channel WHERE text = '") +
                 text + "';");
  };

  const auto revision = log->revision();
  // Neither call has anything to do: the first brings no value and no flag, the second names frame
  // 0, which no row here carries.
  EXPECT_FALSE(log->applyLateReading(77, std::nullopt, false, now - 600'000));
  EXPECT_FALSE(log->applyLateReading(0, 3.5, false, now - 600'000));
  EXPECT_EQ(log->revision(), revision);

  // When a value comes together with the flag, only the value is stored, hence "-4.5|-". A patch
  // raises revision but not destructiveRevision, since no row goes away.
  EXPECT_TRUE(log->applyLateReading(77, -4.5, true, now - 600'000));
  EXPECT_EQ(log->revision(), revision + 1);
  EXPECT_EQ(log->destructiveRevision(), 0U);
  EXPECT_EQ(snr("target"), "-4.5|-");
  EXPECT_EQ(snr("before open"), "-|-");
  EXPECT_EQ(snr("other frame"), "-|-");
  EXPECT_EQ(snr("old"), "-|-");
  EXPECT_EQ(snr("has snr"), "1|-");
  EXPECT_EQ(snr("above range"), "-|1");
  EXPECT_EQ(snr("seven"), "-|-");

  // A second reading finds the target done already.
  EXPECT_FALSE(log->applyLateReading(77, 9.0, false, now - 600'000));
  EXPECT_EQ(snr("target"), "-4.5|-");

  // Above range with no value sets the flag only.
  EXPECT_TRUE(log->applyLateReading(770, std::nullopt, true, now - 600'000));
  EXPECT_EQ(snr("other frame"), "-|1");
  EXPECT_EQ(log->loadDetailed(3)->packet->snrAboveRange, true);
}

// The search window is counted in ids, not in time; the limit of 0 passed here rules out no row.
// First the target has id 1 with 512 fillers after it, ids 2 to 513, and is just too old.
TEST(ChannelLogLateReading, LooksOnlyAmongTheNewest512Ids) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  ChannelLog::Entry target = channel_row(0, now, QStringLiteral("target"));
  target.packet = Ax25PacketRecord{};
  target.packet->measuredFrame = 5;
  std::vector<ChannelLog::Entry> filler(512, channel_row(0, now, QStringLiteral("filler")));
  log->append({target});
  log->append(filler);
  EXPECT_FALSE(log->applyLateReading(5, 2.0, false, 0));
  std::vector<ChannelLog::Entry> again{target};
  // One filler fewer this time: the target gets id 514 and the last filler 1025, so the target is
  // the oldest of the newest 512 ids and is still found.
  again.insert(again.end(), filler.begin(), filler.end() - 1);
  log->append(again);
  EXPECT_TRUE(log->applyLateReading(5, 2.0, false, 0));
}

// The log tells a reader which rows it rewrote in place since a revision,
// so that a copy of them is read again row by row; past what it keeps
// track of it says so, and the copy is read again whole.
TEST(ChannelLogLateReading, TellsWhichRowsItRewroteSinceARevision) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  std::vector<ChannelLog::Entry> rows;
  // In a fresh file the ids start at 1, so each row's id equals its frame number and the expected
  // lists can be written with either. 300 rows also stay within the 512 ids a late reading
  // searches.
  for (std::uint64_t frame = 1; frame <= 300; ++frame) {
    ChannelLog::Entry e = channel_row(0, now, QStringLiteral("frame %1").arg(frame));
    e.packet = Ax25PacketRecord{};
    e.packet->measuredFrame = frame;
    rows.push_back(e);
  }
  log->append(rows);
  const std::uint64_t start = log->revision();
  // Keeps two answers apart: "lost" when the log can no longer tell, and an empty string when it
  // knows that nothing was rewritten.
  const auto ids = [&](std::uint64_t since) {
    const auto rewritten = log->rewrittenSince(since);
    if (!rewritten) return std::string("lost");
    std::string out;
    for (std::uint64_t id : *rewritten) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
  };
  EXPECT_EQ(ids(start), "");
  ASSERT_TRUE(log->applyLateReading(7, 3.0, false, 0));
  ASSERT_TRUE(log->applyLateReading(2, 3.0, false, 0));
  const std::uint64_t two = log->revision();
  EXPECT_FALSE(log->applyLateReading(7, 4.0, false, 0));  // done already: nothing rewritten
  // Ids come in the order of rewriting, not sorted.
  EXPECT_EQ(ids(start), "7,2");
  EXPECT_EQ(ids(two), "");
  log->append({channel_row(0, now, QStringLiteral("appended"))});
  EXPECT_EQ(ids(two), "");  // an append rewrites nothing
  // Frames 10 to 263 are 254 rewrites, which with 7 and 2 makes 256.
  for (std::uint64_t frame = 10; frame < 264; ++frame) ASSERT_TRUE(log->applyLateReading(frame, 1.0, false, 0));
  // 256 rewrites are kept track of: all of them still reach back to the start.
  std::string all = "7,2";
  for (int id = 10; id < 264; ++id) all += "," + std::to_string(id);
  EXPECT_EQ(ids(start), all);
  // The 257th rewrite pushes out the oldest, that of row 7. A list from the start would now have a
  // gap, so the answer is "lost", while from the later revision every rewrite is still known.
  ASSERT_TRUE(log->applyLateReading(264, 1.0, false, 0));
  EXPECT_EQ(ids(start), "lost");
  EXPECT_EQ(ids(two).substr(0, 6), "10,11,");
  EXPECT_EQ(ids(log->revision()), "");
}

TEST(ChannelLogLateReading, ReportsFalseWhenItsUpdateDidNotCommit) {
  ChannelLogFile f;
  f.open();
  // Only updates of the evidence are refused, so the append still works and the late reading finds
  // its row but cannot write it.
  f.cli("CREATE TRIGGER frozen BEFORE UPDATE OF evidence ON channel "
        "BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
  auto log = f.open();
  ChannelLog::Entry target = channel_row(0, channel_now_ms(), QStringLiteral("target"));
  target.packet = Ax25PacketRecord{};
  target.packet->measuredFrame = 9;
  log->append({target});
  const auto revision = log->revision();
  EXPECT_FALSE(log->applyLateReading(9, 2.0, false, 0));
  // A reader must not be told of a change that was never stored.
  EXPECT_EQ(log->revision(), revision);
  EXPECT_EQ(f.cli("SELECT json_extract(evidence, '$.snr_db') IS NULL FROM channel;"), "1");
  // The connection is usable afterwards: no transaction was left open.
  log->append({channel_row(0, channel_now_ms(), QStringLiteral("next"))});
  EXPECT_EQ(f.cli("SELECT count(*) FROM channel;"), "2");
}

}  // namespace
