/*
 * Checks what the channel log's read calls return: which rows, in what order, and how much of each
 * row is filled in. The fixture stores five rows of different shapes in a real SQLite file, and
 * the tests query them by id page, by time window and by candidate key. Some tests change stored
 * columns through the sqlite3 program while the log stays open, so the next query meets values the
 * log did not write itself. Two tests without the fixture cover the 4000-row cap and a file with a
 * newer schema version.
 */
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
namespace transport = tandrel::transport;

std::vector<std::uint64_t> chanq_ids(const std::vector<ChannelLog::Entry>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : rows) ids.push_back(e.id);
  return ids;
}

using ChanqIds = std::vector<std::uint64_t>;

// ChanqIds 10 to 14, one row of every evidence shape; rows 1 to 9 were written
// and cleared so that ids do not start at 1.
class ChannelLogQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    log = f.open();
    now = channel_now_ms();
    // Nine rows take ids 1 to 9, and AUTOINCREMENT does not hand them out again after the clear,
    // so the next append starts at 10. The ids expected in the tests rest on this count.
    log->append(std::vector<ChannelLog::Entry>(9, channel_row(0, now, QStringLiteral("gone"))));
    log->clearAll();

    ChannelLog::Entry fsq = channel_row(2, now - 5, QStringLiteral("fsq row"), QStringLiteral("FSQ-4.5"));
    fsq.head = 3;
    fsq.centerHz = 1500.0;
    fsq.observation = channel_observation("K1ABC", "W1XYZ", "hello");
    transport::FsqMessageMetadata meta;
    meta.assurance_class = transport::FsqAssuranceClass::logical_crc16_verified;
    meta.admission_override = 1;
    meta.logical_integrity_state = 2;
    meta.exact_known_callsign_match = true;
    meta.assurance_upgrade = true;
    meta.header_class = 2;
    meta.routing = {3, 4};
    meta.destination_present = true;
    meta.destination_applicable = false;
    // The epoch is 2^64 - 1, which does not fit SQLite's signed 64-bit INTEGER, yet it must come
    // back from the file unchanged. The third member, 2, is the slot and agrees with the row's
    // own.
    meta.channel_candidate = transport::ChannelCandidateKey{18446744073709551615ULL, 9, 2, 1};
    fsq.observation->fsq = meta;

    ChannelLog::Entry packet = channel_row(2, now - 4, QStringLiteral("AX1200 received K1ABC>N0CALL: x"),
                                           QStringLiteral("AX1200"));
    packet.packet = Ax25PacketRecord{};
    packet.packet->direction = 2;
    packet.packet->admitted = true;

    ChannelLog::Entry note = channel_row(2, now - 3, QStringLiteral("note row"));
    note.kind = ChannelLog::kKindOther;
    note.localNote = ChannelLocalNote{QStringLiteral("K1ABC"), {}, QStringLiteral("wake"), QStringLiteral("busy"), false};

    ChannelLog::Entry identity = channel_row(5, now - 2, QStringLiteral("sent"), QStringLiteral("FSQ-6"));
    identity.kind = ChannelLog::kKindTransmitted;
    identity.localIdentity = QStringLiteral("N0CALL");

    ChannelLog::Entry divider = channel_row(2, now - 1, QStringLiteral("---------- divider ----------\n"));
    divider.kind = ChannelLog::kKindDivider;

    // The order in this list fixes the ids: fsq 10, packet 11, note 12, identity 13, divider 14.
    log->append({fsq, packet, note, identity, divider});
  }

  // Declared before log and so destroyed after it: the log closes before the folder it writes to
  // is given up.
  ChannelLogFile f;
  std::unique_ptr<ChannelLog> log;
  std::int64_t now = 0;
};

TEST_F(ChannelLogQueries, SummaryPagesByIdOverEveryShape) {
  // A limit keeps the newest rows but returns them in ascending id order: 3 out of ids 10 to 14
  // gives 12, 13, 14.
  EXPECT_EQ(chanq_ids(log->loadSummaries(24, 0, 3, 0)), (ChanqIds{12, 13, 14}));
  EXPECT_EQ(chanq_ids(log->loadBefore(12, 24, 3)), (ChanqIds{10, 11}));
  EXPECT_EQ(chanq_ids(log->loadAfter(11, 24, 3)), (ChanqIds{12, 13, 14}));
  EXPECT_EQ(chanq_ids(log->loadAfter(11, 24, 2)), (ChanqIds{12, 13}));  // the rows just above
  EXPECT_EQ(chanq_ids(log->loadBefore(14, 24, 2)), (ChanqIds{12, 13}));  // the rows just below
  // Id 0 means no position: loadAfter then gives the newest page, not the lowest ids above 0,
  // while loadBefore finds nothing below 0.
  EXPECT_EQ(chanq_ids(log->loadAfter(0, 24, 3)), (ChanqIds{12, 13, 14}));
  EXPECT_TRUE(log->loadBefore(0, 24, 3).empty());
  // A window of zero hours or a limit of zero gives an empty result, not an unlimited one.
  EXPECT_TRUE(log->loadSummaries(0, 0, 3, 0).empty());
  EXPECT_TRUE(log->loadSummaries(24, 0, 0, 0).empty());
  EXPECT_TRUE(log->load(2, 0).empty());
  EXPECT_TRUE(log->loadAll(0).empty());

  const auto rows = log->loadSummaries(24, 0, 4000, 0);
  ASSERT_EQ(chanq_ids(rows), (ChanqIds{10, 11, 12, 13, 14}));
  // Observation row: summary from its columns, evidence not read.
  const ChannelLog::Entry& fsq = rows[0];
  EXPECT_TRUE(fsq.hasSummary);
  EXPECT_FALSE(fsq.observation);
  EXPECT_EQ(fsq.slot, 2U);
  EXPECT_EQ(fsq.head, 3U);
  EXPECT_EQ(fsq.centerHz, 1500.0);
  EXPECT_EQ(fsq.speed, QStringLiteral("FSQ-4.5"));
  EXPECT_EQ(fsq.atMs, now - 5);
  EXPECT_EQ(fsq.sender, QStringLiteral("K1ABC"));
  EXPECT_EQ(fsq.destination, QStringLiteral("W1XYZ"));
  EXPECT_EQ(fsq.body, QStringLiteral("hello"));
  EXPECT_EQ(fsq.disposition, 3);
  EXPECT_EQ(fsq.reasonFlags, 0x80000U);
  // From here on the values come from the FSQ metadata, partly under other names: header_class 2
  // is read as frameShape 2, and routing {3, 4} as routingScope 3 and routingDisposition 4.
  EXPECT_EQ(fsq.assuranceClass, 4);
  EXPECT_EQ(fsq.senderRecovery, 1);
  EXPECT_EQ(fsq.logicalIntegrity, 2);
  EXPECT_TRUE(fsq.knownCallsign);
  EXPECT_TRUE(fsq.assuranceUpgrade);
  EXPECT_EQ(fsq.frameShape, 2);
  EXPECT_EQ(fsq.routingScope, 3);
  EXPECT_EQ(fsq.routingDisposition, 4);
  EXPECT_TRUE(fsq.destinationPresent);
  EXPECT_FALSE(fsq.destinationApplicable);
  EXPECT_EQ(fsq.candidateKey, (transport::ChannelCandidateKey{18446744073709551615ULL, 9, 2, 1}));
  // Rows without an observation: evidence parsed, no summary.
  struct Shape {
    std::size_t index;
    bool packet, note, identity;
  };
  // The index is the id minus 10, so index 1 is the packet row with id 11. The divider at index 4
  // has none of the three.
  for (const Shape& s : std::vector<Shape>{{1, true, false, false}, {2, false, true, false},
                                           {3, false, false, true}, {4, false, false, false}}) {
    SCOPED_TRACE(rows[s.index].text.toStdString());
    EXPECT_FALSE(rows[s.index].hasSummary);
    // 1 is what the member holds when no summary was read; the observation row shows its stored 3.
    EXPECT_EQ(rows[s.index].disposition, 1);
    EXPECT_FALSE(rows[s.index].candidateKey);
    EXPECT_FALSE(rows[s.index].observation);
    EXPECT_EQ(rows[s.index].packet.has_value(), s.packet);
    EXPECT_EQ(rows[s.index].localNote.has_value(), s.note);
    EXPECT_EQ(!rows[s.index].localIdentity.isEmpty(), s.identity);
  }
  EXPECT_EQ(rows[3].localIdentity, QStringLiteral("N0CALL"));
  EXPECT_EQ(rows[4].kind, ChannelLog::kKindDivider);
}

TEST_F(ChannelLogQueries, FullQueriesParseEvidenceAndLeaveTheSummaryFresh) {
  const auto detailed = log->loadDetailed(10);
  ASSERT_TRUE(detailed);
  EXPECT_TRUE(detailed->observation);
  EXPECT_TRUE(detailed->observation->fsq);
  // The reverse of the summary page for the same row: the observation is parsed, and the summary
  // members keep their initial values, so disposition is 1 although 3 is stored.
  EXPECT_FALSE(detailed->hasSummary);
  EXPECT_EQ(detailed->disposition, 1);
  EXPECT_FALSE(detailed->candidateKey);
  EXPECT_FALSE(log->loadDetailed(0));
  EXPECT_FALSE(log->loadDetailed(99));

  const auto slot2 = log->load(2, 24);
  // Id 13 is absent because the identity row is in slot 5; loadAll includes it.
  EXPECT_EQ(chanq_ids(slot2), (ChanqIds{10, 11, 12, 14}));
  for (const auto& e : slot2) EXPECT_EQ(e.slot, 2U);
  ASSERT_TRUE(slot2[1].packet);
  EXPECT_FALSE(slot2[1].observation);
  EXPECT_FALSE(slot2[1].localNote);
  EXPECT_TRUE(slot2[1].localIdentity.isEmpty());
  EXPECT_TRUE(slot2[2].localNote);
  EXPECT_EQ(chanq_ids(log->loadAll(2)), (ChanqIds{10, 11, 12, 13, 14}));
  EXPECT_EQ(log->loadAll(2)[3].slot, 5U);

  const auto copies = log->loadDetailedForCandidate({18446744073709551615ULL, 9, 2, 1});
  ASSERT_EQ(chanq_ids(copies), (ChanqIds{10}));
  EXPECT_TRUE(copies[0].observation);
  // One differing member is no match. Here the slot is 3 instead of 2; on the next line the epoch
  // is 2^63 - 1, which is what clamping the stored one to signed 64 bits would give.
  EXPECT_TRUE(log->loadDetailedForCandidate({18446744073709551615ULL, 9, 3, 1}).empty());
  EXPECT_TRUE(log->loadDetailedForCandidate({9223372036854775807ULL, 9, 2, 1}).empty());
}

TEST_F(ChannelLogQueries, StoredValuesReadBackTheWayQtConvertsThem) {
  // kinds outside 1..5 read 0; a broken epoch text reads 0; a NULL burst drops the key.
  f.cli("UPDATE channel SET kind = 7 WHERE id = 11; UPDATE channel SET kind = -1 WHERE id = 12;"
        "UPDATE channel SET kind = 5 WHERE id = 14;");
  const auto rows = log->loadSummaries(24, 0, 10, 0);
  EXPECT_EQ(rows[1].kind, 0);
  EXPECT_EQ(rows[2].kind, 0);
  EXPECT_EQ(rows[4].kind, 5);
  EXPECT_EQ(log->loadDetailed(11)->kind, 0);

  f.cli("UPDATE channel SET channel_epoch = 'x12' WHERE id = 10;");
  EXPECT_EQ(log->loadSummaries(24, 0, 10, 0)[0].candidateKey->stream_epoch, 0U);
  f.cli("UPDATE channel SET channel_burst = NULL WHERE id = 10;");
  EXPECT_FALSE(log->loadSummaries(24, 0, 10, 0)[0].candidateKey);

  // An observation row stored before the summary columns: derived from evidence.
  f.cli("UPDATE channel SET disposition = NULL WHERE id = 10;");
  // The earlier updates are still in force: the epoch column holds 'x12' and the burst column
  // NULL. The complete key expected below can therefore come from the evidence alone.
  const auto derived = log->loadSummaries(24, 0, 10, 0)[0];
  EXPECT_TRUE(derived.hasSummary);
  EXPECT_TRUE(derived.observation);
  EXPECT_EQ(derived.sender, QStringLiteral("K1ABC"));
  EXPECT_EQ(derived.disposition, 3);
  EXPECT_EQ(derived.assuranceClass, 4);
  EXPECT_EQ(derived.frameShape, 2);
  // The reader already gave the observation the key from its metadata.
  EXPECT_EQ(derived.candidateKey, (transport::ChannelCandidateKey{18446744073709551615ULL, 9, 2, 1}));

  // This evidence has no FSQ part, so the assurance class is 0 and the callsign flag false. Epoch
  // and burst are JSON strings, slot and ordinal plain numbers.
  f.cli(R"(UPDATE channel SET disposition = NULL, evidence = '{"sender":"K2DEF","disposition":2,"channel_candidate":{"stream_epoch":"4","burst":"5","slot":2,"ordinal":6}}' WHERE id = 10;)");
  const auto bare = log->loadSummaries(24, 0, 10, 0)[0];
  EXPECT_TRUE(bare.hasSummary);
  EXPECT_EQ(bare.sender, QStringLiteral("K2DEF"));
  EXPECT_EQ(bare.disposition, 2);
  EXPECT_EQ(bare.assuranceClass, 0);
  EXPECT_FALSE(bare.knownCallsign);
  EXPECT_EQ(bare.candidateKey, (transport::ChannelCandidateKey{4, 5, 2, 6}));

  // Truncated evidence: no member at all, plain columns still there.
  f.cli(R"(UPDATE channel SET evidence = '{"kind":"ax25_pa' WHERE id = 11;)");
  const auto broken = log->loadDetailed(11);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->packet);
  EXPECT_FALSE(broken->observation);
  EXPECT_EQ(broken->text, QStringLiteral("AX1200 received K1ABC>N0CALL: x"));
  // Unreadable evidence does not cost the row its place in the page: id 11 is still at index 1.
  EXPECT_FALSE(log->loadSummaries(24, 0, 10, 0)[1].hasSummary);
}

TEST_F(ChannelLogQueries, TimeWindowAndOrder) {
  // An old row is outside every window but still found by id and by candidate.
  ChannelLog::Entry old = channel_row(2, now - 3 * 3'600'000LL, QStringLiteral("old"));
  old.observation = channel_observation("K1ABC", "", "old");
  old.observation->channel_candidate = transport::ChannelCandidateKey{1, 2, 2, 3};
  ChannelLog::Entry tie = channel_row(2, now - 5, QStringLiteral("same time as 10"));
  // old gets id 15 and tie id 16. tie shares now - 5 with id 10, so id decides between them: 10,
  // 16, then 11 at now - 4.
  log->append({old, tie});
  EXPECT_EQ(chanq_ids(log->load(2, 2)), (ChanqIds{10, 16, 11, 12, 14}));
  EXPECT_EQ(chanq_ids(log->loadAll(2)), (ChanqIds{10, 16, 11, 12, 13, 14}));
  EXPECT_EQ(chanq_ids(log->loadSummaries(2, 0, 100, 0)), (ChanqIds{10, 11, 12, 13, 14, 16}));
  // Four hours reach past the three-hour-old row, which comes first by time despite its higher id.
  EXPECT_EQ(chanq_ids(log->load(2, 4)).front(), 15U);
  EXPECT_TRUE(log->loadDetailed(15));
  EXPECT_EQ(chanq_ids(log->loadDetailedForCandidate({1, 2, 2, 3})), (ChanqIds{15}));
}

TEST(ChannelLogQueryLimits, Of4001RowsInTheWindowTheOldestIsLeftOut) {
  ChannelLogFile f;
  auto log = f.open();
  const std::int64_t now = channel_now_ms();
  std::vector<ChannelLog::Entry> rows;
  // Inserted newest first, so time order and id order disagree.
  for (int i = 0; i < 4001; ++i) {
    // r0 gets id 1 and the newest time, r4000 gets id 4001 and the oldest. All of them span four
    // seconds, well inside the one-hour window, so the cap alone drops a row.
    rows.push_back(channel_row(1, now - i, QStringLiteral("r%1").arg(i)));
  }
  log->append(rows);
  const auto slot = log->load(1, 1);
  ASSERT_EQ(slot.size(), 4000U);
  EXPECT_EQ(slot.front().text, QStringLiteral("r3999"));
  EXPECT_EQ(slot.back().text, QStringLiteral("r0"));
  const auto all = log->loadAll(1);
  ASSERT_EQ(all.size(), 4000U);
  EXPECT_EQ(all.front().text, QStringLiteral("r3999"));
  const auto page = log->loadSummaries(1, 0, 4000, 0);
  ASSERT_EQ(page.size(), 4000U);
  EXPECT_EQ(page.front().id, 2U);  // by id: the first row written is the one left out
  // The row left out is still reachable by paging back from the first id of the page: below 2
  // there is id 1, which is r0.
  EXPECT_EQ(chanq_ids(log->loadBefore(page.front().id, 1, 4000)), (ChanqIds{1}));
}

TEST(ChannelLogQueryLimits, NewerFileGivesEmptyResults) {
  ChannelLogFile f;
  {
    auto log = f.open();
    ChannelLog::Entry e = channel_row(0, channel_now_ms(), QStringLiteral("row"));
    // Accepted, this row would match the queries below by slot, id and candidate key, so their
    // empty results come from the version and not from a lack of data.
    e.observation = channel_observation("K1ABC", "", "x");
    e.observation->channel_candidate = transport::ChannelCandidateKey{1, 1, 0, 1};
    log->append({e});
  }
  f.cli("PRAGMA user_version = 3;");
  auto log = f.open();
  EXPECT_TRUE(log->loadSummaries(24, 0, 10, 0).empty());
  EXPECT_TRUE(log->loadAfter(0, 24, 10).empty());
  EXPECT_TRUE(log->loadBefore(5, 24, 10).empty());
  EXPECT_TRUE(log->load(0, 24).empty());
  EXPECT_TRUE(log->loadAll(24).empty());
  EXPECT_FALSE(log->loadDetailed(1));
  EXPECT_TRUE(log->loadDetailedForCandidate({1, 1, 0, 1}).empty());
}

}  // namespace
