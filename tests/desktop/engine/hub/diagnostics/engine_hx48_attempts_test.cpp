// HX48 receive attempts as the diagnostics keep them: the JSON members of
// each attempt, the readable channel-log row of a failed one, and the drain
// from a real receiver on the loopback air.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <set>

#include "desktop/diagnostics/diagnostic_recorder.h"
#include "tests/desktop/engine/engine_air_support.h"

namespace {

using tandrel::Hx48ReceiveAttemptRecord;
using tandrel::hx48::Hx48ReceiveOutcome;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// Builds one record whose flags follow from the outcome, while the measured figures are filled in
// for every outcome. A member that comes out as null was therefore suppressed by the writer
// because its stage was not reached, not because the record lacked a figure.
Hx48ReceiveAttemptRecord attemptRecord(Hx48ReceiveOutcome outcome) {
  Hx48ReceiveAttemptRecord r;
  auto& a = r.receive_attempt;
  a.attempt = 7;
  a.event_generation = 3;
  a.outcome = outcome;
  a.adaptive_rx_equalization_enabled = true;
  // Reported as a capture of 1000 ms, one second at 48 kHz.
  a.samples = 48000;
  a.rms = 0.12345;
  a.peak = 0.5;
  a.close_reason = tandrel::hx48::Hx48CaptureCloseReason::signal_release;
  auto& d = a.diagnostics;
  d.acquisition_found = outcome != Hx48ReceiveOutcome::acquisition_failed;
  // Relies on the numeric order of the outcome enum: values from 2 upwards count as having passed
  // the header check. Reordering the enum would change what these tests build.
  d.header_crc_valid = static_cast<int>(outcome) >= 2;
  d.acquisition_score = 0.71234;
  // Small and negative so that the rounding shows: the channel row prints it without decimals as
  // "-0 dB/oct", the sign kept.
  d.selected_rx_emphasis_db_per_octave = -0.4;
  d.frequency_offset_hz = 12.34;
  d.branches_attempted = 2;
  // Modes are carried as numbers; 4 is written out as HX2000 in the JSON and in the channel row,
  // and the FEC value 2 as F2.
  d.decoded_mode = 4;
  d.decoded_fec = 2;
  d.advertised_body_bytes = 40;
  d.decoded_body_bytes = 40;
  d.clock_ppm = 12.6;
  d.timing_score = 0.9;
  d.geometry_refused = outcome == Hx48ReceiveOutcome::geometry_rejected;
  // An oversize frame has a valid body and is refused only afterwards, so it shares this flag with
  // a received one.
  d.body_crc_valid = outcome == Hx48ReceiveOutcome::oversize_rejected || outcome == Hx48ReceiveOutcome::received;
  a.branch_count = 2;
  a.branches[0].attempted = true;
  a.branches[0].slope_db_per_octave = 3.0;
  a.branches[0].acquisition_score = 0.7;
  a.branches[0].reach = outcome;
  // Counted in branch_count but never tried, which gives the writers a branch whose results have
  // to read as absent.
  a.branches[1].attempted = false;
  return r;
}

// The attempt writer returns bare members without the enclosing braces, so they are added here
// before parsing. A parse error is recorded without ending the test, and the caller then works on
// an empty object.
QJsonObject parsed(const QString& members) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QStringLiteral("{%1}").arg(members).toUtf8(), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << members.toStdString();
  return doc.object();
}

// The constructor starts the hub with HX48 as the primary modem, so a test body can use it at
// once. A failed start is not reported here; a test that depends on a running hub asserts it
// itself.
struct HxHub : keldrin::test::SoloHub {
  HxHub() {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = RadioTechnology::Hx48;
    hub.start(c);
  }
};

// Every outcome writes the same set of keys, and a stage the attempt never reached shows up as
// null, not as a missing key or a zero. Readers of the recording can thus tell "not reached" from
// "failed".
TEST(Hx48DiagnosticsAttempts, EachOutcomeWritesItsMembersAndNullsTheRest) {
  struct Case {
    Hx48ReceiveOutcome outcome;
    std::set<QString> nulls;  // the outcome-dependent members left null
  };
  // The sets follow the order of the receive stages. These four are known only once the header has
  // passed its CRC, and the next five only once the geometry has been accepted.
  const std::set<QString> afterHeader{"geometry_refused", "decoded_mode", "decoded_fec", "advertised_body_bytes"};
  const std::set<QString> afterGeometry{"body_crc_valid", "decoded_body_bytes", "clock_ppm", "timing_score",
                                        "timing_retry_count"};
  const auto join = [](std::initializer_list<std::set<QString>> sets) {
    std::set<QString> all;
    for (const auto& s : sets) all.insert(s.begin(), s.end());
    return all;
  };
  // Each row nulls what lies beyond its own failure. Of the eleven dependent members, a failed
  // acquisition nulls all, a failed header CRC ten (its own result is known), a rejected geometry
  // six and a failed body CRC one.
  const std::vector<Case> cases = {
      {Hx48ReceiveOutcome::acquisition_failed, join({{"header_crc_valid", "delivery_supported"}, afterHeader, afterGeometry})},
      {Hx48ReceiveOutcome::header_crc_failed, join({{"delivery_supported"}, afterHeader, afterGeometry})},
      {Hx48ReceiveOutcome::geometry_rejected, join({{"delivery_supported"}, afterGeometry})},
      {Hx48ReceiveOutcome::body_crc_failed, {"delivery_supported"}},
      {Hx48ReceiveOutcome::oversize_rejected, {}},
      {Hx48ReceiveOutcome::received, {}},
  };
  const std::set<QString> dependent = join({{"header_crc_valid", "delivery_supported"}, afterHeader, afterGeometry});
  HxHub h;
  // Goes to the directory named by KELDRIN_BINARY_DIR, or to the temporary directory when that is
  // unset. The file is emptied on each run and receives one JSON object per line, one for each
  // outcome.
  QFile lines(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath("hx48_attempts.jsonl"));
  ASSERT_TRUE(lines.open(QIODevice::WriteOnly | QIODevice::Truncate));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    const QString text = h.hub.hx48AttemptJson(attemptRecord(c.outcome));
    lines.write(QStringLiteral("{%1}\n").arg(text).toUtf8());
    const QJsonObject o = parsed(text);
    for (const QString& key : dependent) {
      ASSERT_TRUE(o.contains(key)) << key.toStdString();  // every member always present
      // Checks both directions: a listed key must be null and an unlisted one must hold a value.
      EXPECT_EQ(o.value(key).isNull(), c.nulls.count(key) == 1) << key.toStdString();
    }
    EXPECT_EQ(o.value("outcome").toString(), tandrel::desktop::hx48OutcomeName(c.outcome));
    // The record carries no evidence and no frame event, so these members are null for every
    // outcome, a received frame included.
    EXPECT_TRUE(o.value("frame_event_sequence").isNull());
    EXPECT_TRUE(o.value("preamble_eq_fit").isNull());  // no preamble facts
    EXPECT_TRUE(o.value("snr_db").isNull());
    EXPECT_EQ(o.value("capture").toObject().value("duration_ms").toDouble(), 1000.0);
    // The record leaves device_positions_valid unset, and positions that are not valid are written
    // as null rather than as sample 0.
    EXPECT_TRUE(o.value("capture").toObject().value("device_open_sample").isNull());
    const QJsonArray branches = o.value("branches").toArray();
    ASSERT_EQ(branches.size(), 2);
    // The second branch was not attempted, so even its header result is null instead of false.
    EXPECT_TRUE(branches[1].toObject().value("reach").isNull());
    EXPECT_TRUE(branches[1].toObject().value("header_crc_valid").isNull());
    if (static_cast<int>(c.outcome) >= 2) {
      EXPECT_EQ(o.value("decoded_mode").toString(), QStringLiteral("HX2000"));
    }
    // Keys in ascending order, compact, no spaces between members.
    EXPECT_FALSE(text.contains(QStringLiteral(", ")));
    EXPECT_TRUE(text.startsWith(QStringLiteral("\"acquisition_found\":")));
  }
}

// One record is altered step by step and written again after each group of changes. The reference
// d points into it, so a change through d is seen by every later write.
TEST(Hx48DiagnosticsAttempts, HeadsEvidenceBranchesAndNumbersThatAreNotFinite) {
  HxHub h;
  Hx48ReceiveAttemptRecord r = attemptRecord(Hx48ReceiveOutcome::received);
  auto& d = r.receive_attempt.diagnostics;
  d.phase_trellis_used = true;
  r.evidence.present = true;
  r.evidence.preamble_eq_used = true;
  // The head name joins what was used: the phase trellis gives "phase" and the preamble equalizer
  // adds "+eq".
  EXPECT_EQ(parsed(h.hub.hx48AttemptJson(r)).value("decode_head").toString(), QStringLiteral("phase+eq"));
  // Without a valid body no head decoded the frame, so the name becomes "none" although both flags
  // above stay set.
  d.body_crc_valid = false;
  d.failed_energy_body.present = true;
  d.failed_energy_body.bytes = {0x0a, 0xff};
  d.failed_phase_body.present = true;
  // JSON has no form for a number that is not finite, so this must come out as null or the text
  // would not parse.
  d.acquisition_score = std::numeric_limits<double>::quiet_NaN();
  // More than the writer puts out: 9 is claimed, and the array must stop at 6 entries.
  r.receive_attempt.branch_count = 9;
  r.device_positions_valid = true;
  r.device_open_sample = 1234;
  const QJsonObject o = parsed(h.hub.hx48AttemptJson(r));
  EXPECT_EQ(o.value("decode_head").toString(), QStringLiteral("none"));
  EXPECT_TRUE(o.value("acquisition_score").isNull());
  EXPECT_EQ(o.value("branches").toArray().size(), 6);
  EXPECT_EQ(o.value("capture").toObject().value("device_open_sample").toInteger(), 1234);
  const QJsonObject energy = o.value("failed_energy_body").toObject();
  // Two lower-case digits per byte with the leading zero kept, so 0x0a and 0xff give "0aff".
  EXPECT_EQ(energy.value("bytes_hex").toString(), QStringLiteral("0aff"));
  EXPECT_EQ(energy.value("byte_count").toInt(), 2);
  EXPECT_TRUE(energy.value("preamble_eq_fit").isNull());
  // Carrier residual belongs to the phase bodies. In an energy body the key is left out
  // altogether, unlike the null used for facts that are merely unknown.
  EXPECT_FALSE(energy.contains("residual_cfo_hz"));
  EXPECT_TRUE(o.value("failed_phase_body").toObject().contains("residual_cfo_hz"));
  // A body that is not present is null as a whole, with no empty object in its place.
  EXPECT_TRUE(o.value("failed_equalized_energy_body").isNull());
  // A mode outside the known values falls back to the name HX1200.
  EXPECT_EQ(tandrel::desktop::hx48ModeName(static_cast<tandrel::Hx48Mode>(9)), QStringLiteral("HX1200"));
  // Written as Qt's own writer writes the same object, byte for byte: keys
  // sorted, compact, fractions and whole numbers in Qt's forms.
  d.clock_ppm = -0.4;
  // Small enough to need an exponent, which makes the hand-written number form meet Qt's.
  d.timing_score = 1e-7;
  // One sample past a full second, so the duration in milliseconds is a fraction that does not
  // end: 48001 / 48 is 1000.0208333 and so on.
  r.receive_attempt.samples = 48001;
  r.receive_attempt.diagnostics.failed_equalized_phase_body.present = true;
  // The first outcome nulls the clock and timing figures and the second writes them, so both forms
  // pass through the comparison.
  for (const Hx48ReceiveOutcome outcome : {Hx48ReceiveOutcome::acquisition_failed, Hx48ReceiveOutcome::body_crc_failed}) {
    r.receive_attempt.outcome = outcome;
    const QString members = h.hub.hx48AttemptJson(r);
    // Parsing and writing again with Qt sorts the keys and normalises the numbers. Equality
    // therefore holds only if the original text already had Qt's order, spacing and number forms.
    EXPECT_EQ(QString::fromUtf8(QJsonDocument(parsed(members)).toJson(QJsonDocument::Compact)),
              QStringLiteral("{%1}").arg(members));
  }
}

TEST(Hx48DiagnosticsAttempts, AFailedAttemptBecomesAReadableChannelRow) {
  HxHub h;
  ASSERT_TRUE(h.hub.running());
  Hx48ReceiveAttemptRecord geometry = attemptRecord(Hx48ReceiveOutcome::geometry_rejected);
  geometry.device_positions_valid = true;
  // At 48000 samples per second these positions read as 1.000 to 2.000 s of session audio in the
  // detail.
  geometry.device_start_sample = 48000;
  geometry.device_end_sample = 96000;
  geometry.device_sample_rate_hz = 48000;
  h.hub.logHxReceiveAttemptRow(geometry);
  h.hub.logHxReceiveAttemptRow(attemptRecord(Hx48ReceiveOutcome::acquisition_failed));
  // The rows are written in the background, so the queue has to be emptied before the database is
  // read from outside.
  h.hub.drainBackgroundWriterForTest();
  const QString db = QFileInfo(keldrin::test::engineHistoryFile()).dir().filePath("channel.sqlite");
  const std::string rows = keldrin::test::engineSqlite(
      db, QStringLiteral("SELECT text || '|' || speed FROM channel WHERE text LIKE 'HX48 RX FAIL%' ORDER BY id"));
  // The row without a lock leaves out the mode and FEC in its text, since no header was read, but
  // its speed column still carries HX2000.
  EXPECT_EQ(rows,
            "HX48 RX FAIL · GEOMETRY · HX2000 F2 · Acq 0.712 · EQ -0 dB/oct · 2 branch(es) · df 12.3 Hz|HX2000\n"
            "HX48 RX FAIL · NO LOCK · Acq 0.712 · EQ -0 dB/oct · 2 branch(es) · df 12.3 Hz|HX2000");
  const std::string evidence = keldrin::test::engineSqlite(
      db, QStringLiteral("SELECT evidence FROM channel WHERE text LIKE 'HX48 RX FAIL · GEOMETRY%'"));
  const QJsonObject packet = QJsonDocument::fromJson(QByteArray::fromStdString(evidence)).object();
  const QString detail = packet.value("detail").toString();
  EXPECT_TRUE(detail.contains("Geometry:             FAIL\nBody CRC:             not reached\nMode:                 HX2000\n"
                              "FEC:                  F2\nAdvertised bytes:     40\nFrame event:          none published"))
      << detail.toStdString();
  // The record does hold 40 decoded bytes, but the geometry was refused before the body, so the
  // detail must not mention them.
  EXPECT_FALSE(detail.contains("Decoded bytes:"));
  EXPECT_TRUE(detail.contains("Session audio:        1.000-2.000 s (samples 48000-96000)"));
  EXPECT_TRUE(detail.contains("Capture:              1000 ms, RMS 0.1235, peak 0.500, closed on signal_release"));
  // Branches are numbered from 1 in the text. The one not tried still gets a line, with zero
  // figures and "not tried" in place of an outcome.
  EXPECT_TRUE(detail.contains("Branch 1 (3 dB/oct): acq 0.700, geometry_rejected\nBranch 2 (0 dB/oct): acq 0.000, not tried"));
  EXPECT_FALSE(detail.contains("Preamble EQ:"));
}

// A chat over HX48 between two hubs: B's receiver yields the attempt of the
// frame it delivered; with recording on it reaches the recorder and files no
// failure row, and with recording off the attempts are still drained.
TEST(Hx48DiagnosticsAttempts, ADeliveredFrameReachesTheRecorderAndNeverTheLog) {
  keldrin::test::StationsOnAir air(2);
  for (std::size_t i = 0; i < 2; ++i) {
    RadioConfig c = keldrin::test::fsqConfig(QString::fromLatin1(i == 0 ? "AB1CD" : "W1AW"));
    c.technology = RadioTechnology::Hx48;
    air.start(i, c);
  }
  // The predicate never holds, so this pumps the air for its full limit and lets both stations run
  // before recording is switched on.
  air.pumpUntil([] { return false; }, 50);
  air.hub(1).setDiagnosticRecording(true);
  air.hub(1).setDiagnosticRecording(true);  // once is enough
  ASSERT_TRUE(air.hub(1).diagnosticRecording());
  // An empty string is the answer for a message that was taken. The callsign is given in lower
  // case although the station is set up as W1AW.
  ASSERT_EQ(air.hub(0).sendMessage(QStringLiteral("w1aw"), QStringLiteral("attempt me"), false, std::nullopt,
                                   QString(), std::nullopt),
            QString());
  tandrel::desktop::DiagnosticRecorder* recorder = air.hub(1).recorder();
  // Switching recording on must have created the recorder; the lambda below dereferences it.
  ASSERT_NE(recorder, nullptr);
  const auto received = [&] {
    for (const auto& a : recorder->attemptsForTest()) {
      // Searches the raw text, so it depends on the compact form with no space after the colon.
      if (a.text.contains(QStringLiteral("\"outcome\":\"received\""))) return true;
    }
    return false;
  };
  // The frame needs air time to be sent and decoded, so the predicate is tried again while the air
  // is pumped, up to the limit.
  ASSERT_TRUE(air.pumpUntil(received, 3000));
  int enabledNotes = 0;
  // Adds a comparison result, 0 or 1, for each note. The second switch-on above must not have left
  // another note, so the sum is 1.
  for (const auto& n : recorder->notesForTest()) enabledNotes += n.text == QStringLiteral("diagnostic recording enabled");
  EXPECT_EQ(enabledNotes, 1);
  const QString db = QFileInfo(air.histories[1]).dir().filePath("channel.sqlite");
  // Emptying the queue first gives the count of 0 its meaning: no failure row can still be waiting
  // to be written.
  air.hub(1).drainBackgroundWriterForTest();
  EXPECT_EQ(keldrin::test::engineSqlite(db, QStringLiteral("SELECT count(*) FROM channel WHERE text LIKE 'HX48 RX FAIL%'")),
            "0");
  air.hub(1).setDiagnosticRecording(false);
  EXPECT_FALSE(air.hub(1).diagnosticRecording());
  // Compares the pointer taken before recording was switched off, so a recorder destroyed or
  // replaced by the switch would be noticed.
  EXPECT_EQ(air.hub(1).recorder(), recorder) << "the recorder and its window are kept";
}

}  // namespace
