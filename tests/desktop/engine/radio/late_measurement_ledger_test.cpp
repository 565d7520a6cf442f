/*
 * Exercises the bookkeeping for signal measurements that arrive after the message or hearing they
 * belong to. The ledger keeps a waiting row or callsign under its measurement token, and taking a
 * token hands the entry back and forgets it. Two free functions then write the measured values
 * into the conversation row or the heard station and return whether that target changed. Both
 * waiting lists are bounded and give up their oldest entries first.
 */
#include "desktop/engine/radio/late_measurement_ledger.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tandrel::ConversationMessage;
using tandrel::HeardStation;
using tandrel::ZvkReceptionFacts;
using tandrel::ZvkReceptionMeasured;
using tandrel::ZvkStationHeard;
using tandrel::desktop::LateMeasurementLedger;
using tandrel::desktop::apply_late_hearing;
using tandrel::desktop::apply_late_reception;

// Facts that still wait for a measurement: a token and nothing else. Token 0 means there is
// nothing to wait for, and the ledger refuses such a row.
ZvkReceptionFacts waiting(std::uint64_t token) {
  ZvkReceptionFacts f;
  f.measurement_token = token;
  return f;
}

// Without an SNR the hearing waits under its token; with one it counts as already measured.
ZvkStationHeard hearing(std::uint64_t token, std::optional<double> snr = std::nullopt) {
  ZvkStationHeard h;
  h.snr_db = snr;
  h.reception.measurement_token = token;
  return h;
}

TEST(LateMeasurementLedger, KeepsOnlyWaitingRowsOldestOutFirst) {
  LateMeasurementLedger ledger;
  EXPECT_FALSE(ledger.note_row("none", waiting(0)));
  ZvkReceptionFacts done = waiting(5);
  done.measured = true;
  EXPECT_FALSE(ledger.note_row("done", done));
  EXPECT_EQ(ledger.rowCount(), 0U);
  // One row more than the limit, with tokens counted from 1 because 0 is refused. The last
  // insertion evicts r1 and leaves r2 as the oldest.
  for (std::uint64_t t = 1; t <= LateMeasurementLedger::kRowLimit + 1; ++t) {
    EXPECT_TRUE(ledger.note_row("r" + std::to_string(t), waiting(t)));
  }
  EXPECT_EQ(ledger.rowCount(), LateMeasurementLedger::kRowLimit);
  EXPECT_TRUE(ledger.take_rows(1).empty());  // pushed out by the 257th
  EXPECT_TRUE(ledger.take_rows(0).empty());
  // The limit counts rows, not distinct tokens: this row shares token 3 with r3 and still takes a
  // place of its own.
  ledger.note_row("twin", waiting(3));  // pushes r2 out
  EXPECT_TRUE(ledger.take_rows(2).empty());
  const auto two = ledger.take_rows(3);
  // A fatal check, because the next lines index both elements. Rows under one token come back in
  // the order they were noted.
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0].rowId, "r3");
  EXPECT_EQ(two[1].rowId, "twin");
  EXPECT_TRUE(ledger.take_rows(3).empty());
  ledger.clear();
  EXPECT_EQ(ledger.rowCount(), 0U);
}

TEST(LateMeasurementLedger, HearingsWaitUntilMeasuredOrHeardAgain) {
  LateMeasurementLedger ledger;
  ledger.note_hearing("w1aw", hearing(7));
  ledger.note_hearing("w1aw", hearing(9));  // the newer hearing replaces the older
  EXPECT_FALSE(ledger.take_hearing(7));
  EXPECT_EQ(ledger.take_hearing(9), "w1aw");
  EXPECT_FALSE(ledger.take_hearing(9));
  ledger.note_hearing("w1aw", hearing(11));
  // A hearing that brings its own SNR also cancels the station's older wait, so a late result for
  // token 11 can no longer overwrite the newer figure.
  ledger.note_hearing("w1aw", hearing(12, 3.0));  // measured at once: nothing waits
  EXPECT_FALSE(ledger.take_hearing(11));
  EXPECT_FALSE(ledger.take_hearing(0));
}

// Callsigns from the air: a flood of forged ones stays within the heard
// memory's size, the oldest waiting token dropped and counted.
TEST(LateMeasurementLedger, ForgedCallsignsStayWithinBound) {
  LateMeasurementLedger ledger;
  // This has to exceed kHearingLimit, or the unsigned subtractions below would wrap around.
  const std::uint64_t flood = 20000;
  for (std::uint64_t t = 1; t <= flood; ++t) ledger.note_hearing("f" + std::to_string(t), hearing(t));
  EXPECT_EQ(ledger.hearingCount(), LateMeasurementLedger::kHearingLimit);
  EXPECT_EQ(ledger.hearingsDropped(), flood - LateMeasurementLedger::kHearingLimit);
  // The boundary token: with a limit of N, tokens 1 to 20000 - N have been dropped, and this is
  // the last of them.
  EXPECT_FALSE(ledger.take_hearing(flood - LateMeasurementLedger::kHearingLimit));
  EXPECT_EQ(ledger.take_hearing(flood), "f" + std::to_string(flood));
}

TEST(LateMeasurementLedger, FillsTheRowFromTheMeasurement) {
  struct Case {
    const char* name;
    ZvkReceptionFacts facts;
    ConversationMessage row;
    ZvkReceptionMeasured measured;
    // Tells whether the row changed. The facts may change without it, as the check on the
    // elsewhere row shows.
    bool changed;
    std::optional<double> snr;
    bool aboveRange;
    std::optional<double> seconds;
  };
  ZvkReceptionMeasured snr12;
  snr12.measurement_token = 4;
  snr12.snr_db = 12.0;
  ZvkReceptionMeasured span;
  span.measurement_token = 4;
  span.span_start_sample = 1000;
  span.span_end_sample = 5000;
  span.span_sample_rate_hz = 8000;
  // The facts cover samples 3000 to 9000 and the late span 1000 to 5000. Merging takes the outer
  // edges, 1000 to 9000, and 8000 samples at 8000 Hz make 1.0 s. The row's 0.75 s equals the
  // facts' own figure, so it is replaced.
  ZvkReceptionFacts kept = waiting(4);
  kept.span_start_sample = 3000;
  kept.span_end_sample = 9000;
  kept.span_sample_rate_hz = 8000;
  kept.rx_seconds = 0.75;
  ConversationMessage keptRow;
  keptRow.rx_seconds = 0.75;
  ConversationMessage shown;
  shown.snr = -2.0;
  ZvkReceptionMeasured above;
  above.measurement_token = 4;
  above.snr_above_range = true;
  ZvkReceptionMeasured other = snr12;
  other.measurement_token = 5;
  const Case cases[] = {
      {"snr filled", waiting(4), {}, snr12, true, 12.0, false, std::nullopt},
      {"another token", waiting(4), {}, other, false, std::nullopt, false, std::nullopt},
      {"above range", waiting(4), {}, above, true, std::nullopt, true, std::nullopt},
      {"spans merged", kept, keptRow, span, true, std::nullopt, false, 1.0},
      {"row's own snr kept", waiting(4), shown, snr12, false, -2.0, false, std::nullopt},
  };
  // Taken by value because the call modifies both the row and the facts.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_late_reception(c.row, c.facts, c.measured), c.changed);
    EXPECT_EQ(c.row.snr, c.snr);
    EXPECT_EQ(c.row.snr_above_range, c.aboveRange);
    EXPECT_EQ(c.row.rx_seconds, c.seconds);
  }
  // Seconds from elsewhere are kept; a second empty call changes nothing.
  ZvkReceptionFacts facts = kept;
  ConversationMessage elsewhere;
  // 2.5 s differs from the 0.75 s in the facts, so it did not come from this reception's span and
  // must survive the merge.
  elsewhere.rx_seconds = 2.5;
  EXPECT_FALSE(apply_late_reception(elsewhere, facts, span));
  EXPECT_EQ(elsewhere.rx_seconds, 2.5);
  EXPECT_EQ(facts.span_start_sample, 1000U);
  EXPECT_EQ(facts.span_end_sample, 9000U);
  ZvkReceptionMeasured empty;
  empty.measurement_token = 4;
  ZvkReceptionFacts snrOnly = waiting(4);
  snrOnly.snr_db = 6.0;
  ConversationMessage bare;
  EXPECT_TRUE(apply_late_reception(bare, snrOnly, empty));  // the facts' SNR reaches the row
  EXPECT_EQ(bare.snr, 6.0);
  EXPECT_FALSE(apply_late_reception(bare, snrOnly, empty));
}

TEST(LateMeasurementLedger, FillsTheHeardStation) {
  HeardStation s;
  // The best figure only moves up: a late -3 dB becomes the last SNR but leaves the best at 2 dB.
  s.best_snr_db = 2.0;
  ZvkReceptionMeasured m;
  m.snr_db = -3.0;
  EXPECT_TRUE(apply_late_hearing(s, m));
  EXPECT_EQ(s.last_snr_db, -3.0);
  EXPECT_EQ(s.best_snr_db, 2.0);
  ZvkReceptionMeasured above;
  above.snr_above_range = true;
  EXPECT_TRUE(apply_late_hearing(s, above));
  EXPECT_TRUE(s.last_snr_above_range);
  EXPECT_TRUE(s.best_snr_above_range);
  // An above-range result carries no number, so the flags are set and the last numeric value stays
  // as it was.
  EXPECT_EQ(s.last_snr_db, -3.0);
  EXPECT_FALSE(apply_late_hearing(s, ZvkReceptionMeasured{}));
}

}  // namespace
