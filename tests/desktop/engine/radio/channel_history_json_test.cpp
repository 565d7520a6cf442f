/*
 * Checks how one channel log entry becomes a JSON row, by building entries by hand, converting
 * them and reading the members back. Each test starts from the same bare entry and adds a summary,
 * an observation or a packet record, so a member that appears can be traced to the part that
 * supplied it. Absence is checked as closely as content: a figure with nothing behind it is left
 * out, while an unknown time offset stays in as null.
 */
#include "desktop/engine/radio/channel_history_json.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "tests/support/qstring_print.h"

namespace desk = tandrel::desktop;

namespace {

desk::ChannelLog::Entry plainRow() {
  desk::ChannelLog::Entry e;
  e.slot = 2;
  e.kind = 5;
  e.atMs = 1'700'000'000'000;
  e.text = QStringLiteral("session started");
  e.speed = QStringLiteral("FSQ-3");
  e.centerHz = 1500.0;
  return e;
}

QStringList keys(const QJsonObject& o) { return o.keys(); }

TEST(ChannelHistoryJson, APlainRowHasSevenMembersAndItsOffset) {
  const auto e = plainRow();
  const QJsonObject o = desk::channel_history_row_json(e, e.atMs + 1500);
  // QJsonObject returns its keys sorted, so the expected list is alphabetical and does not follow
  // the order of insertion.
  EXPECT_EQ(keys(o), (QStringList{"at", "center_hz", "kind", "slot", "speed", "t_wav_seconds", "text"}));
  // The offset is the row's time minus the recording start, in seconds. The start passed here lies
  // 1500 ms after the row, which gives -1.5, so rows from before the recording are not clamped to
  // zero.
  EXPECT_DOUBLE_EQ(o["t_wav_seconds"].toDouble(), -1.5);
  EXPECT_EQ(o["at"].toString(), QDateTime::fromMSecsSinceEpoch(e.atMs).toString(Qt::ISODateWithMs));
  // Without a recording start the offset is unknown, not -1 (a real offset).
  EXPECT_TRUE(desk::channel_history_row_json(e, std::nullopt)["t_wav_seconds"].isNull());
}

TEST(ChannelHistoryJson, SummaryWinsForTheMessageAndTheObservationGivesTheRest) {
  auto e = plainRow();
  e.hasSummary = true;
  e.sender = QStringLiteral("k1abc");
  e.destination = QStringLiteral("n0call");
  e.body = QStringLiteral("from the summary");
  e.disposition = 3;
  e.assuranceClass = 4;
  tandrel::MonitorCandidateObservation obs;
  obs.sender = "w2xyz";
  obs.body = "from the observation";
  obs.reasons = 0x1u | 0x400000u | 0x80000000u;  // bits 0, 22 and an unnamed 31
  obs.snr_db = -7.5;
  tandrel::transport::FsqMessageMetadata md;
  // Confidences come out rounded to three decimals: 0.12345 becomes 0.123 and 0.0005 goes up to
  // 0.001.
  md.evidence = {0.12345f, 0.0005f, 1.0f};
  md.admission_override = 2;
  md.start_kind = 9;
  md.terminator_kind = 3;
  md.quality_p10_db = 4.0;
  md.quality_samples = 0;  // no figure behind it: both members left out
  obs.fsq = md;
  e.observation = obs;
  const QJsonObject o = desk::channel_history_row_json(e, std::nullopt);
  EXPECT_EQ(o["sender"].toString(), QStringLiteral("k1abc"));
  EXPECT_EQ(o["body"].toString(), QStringLiteral("from the summary"));
  EXPECT_EQ(o["assurance_class"].toInt(), 4);
  // The raw flags keep the unnamed top bit that the name list drops. 0x80400001 does not fit a
  // signed 32-bit integer, hence the read as a double.
  EXPECT_DOUBLE_EQ(o["reason_flags"].toDouble(), double(0x80400001u));
  EXPECT_EQ(o["reasons"].toArray(), (QJsonArray{"kReasonIncompleteFraming", "kReasonGrammar"}));
  EXPECT_DOUBLE_EQ(o["snr_db"].toDouble(), -7.5);
  EXPECT_EQ(o["character_confidence"].toArray(), (QJsonArray{0.123, 0.001, 1.0}));
  EXPECT_EQ(o["sender_recovery_kind"].toString(), QStringLiteral("exact_known_callsign_review"));
  EXPECT_EQ(o["start_kind"].toString(), QStringLiteral("unknown"));
  EXPECT_EQ(o["terminator_kind"].toString(), QStringLiteral("normal_carrier_release"));
  EXPECT_FALSE(o.contains("reception_q10_db"));
  EXPECT_FALSE(o.contains("reception_q_samples"));
}

TEST(ChannelHistoryJson, AnObservationWithoutMetadataAndAPacketRecord) {
  auto e = plainRow();
  tandrel::MonitorCandidateObservation obs;
  obs.sender = "k1abc";
  obs.disposition = 2;
  e.observation = obs;
  desk::Ax25PacketRecord p;
  p.source = QStringLiteral("K1ABC-7");
  p.destination = QStringLiteral("N0CALL");
  p.fcsValid = true;
  p.detail = QStringLiteral("UI frame");
  e.packet = p;
  // This object is not const, so subscripting an absent key would insert a null member. Keep the
  // contains checks ahead of any subscript of the same key.
  QJsonObject o = desk::channel_history_row_json(e, std::nullopt);
  EXPECT_EQ(o["disposition"].toInt(), 2);
  EXPECT_FALSE(o.contains("assurance_class"));
  EXPECT_FALSE(o.contains("minimum_confidence"));
  EXPECT_EQ(o["reasons"].toArray(), QJsonArray());  // present and empty
  EXPECT_EQ(o["ax_source"].toString(), QStringLiteral("K1ABC-7"));
  EXPECT_TRUE(o["ax_fcs_valid"].toBool());
  EXPECT_FALSE(o.contains("ax_rx_branch"));  // branch 0: none recorded
  // Branch 0 leaves the member out, but a nonzero number without a name, such as 9, is written as
  // "unknown".
  for (const auto& [branch, name] : std::vector<std::pair<int, const char*>>{
           {1, "raw"}, {2, "gentle"}, {3, "strong"}, {4, "phase_grid"}, {5, "tracking"}, {9, "unknown"}}) {
    e.packet->rxBranch = std::uint8_t(branch);
    EXPECT_EQ(desk::channel_history_row_json(e, std::nullopt)["ax_rx_branch"].toString(), QString::fromLatin1(name));
  }
}

}  // namespace
