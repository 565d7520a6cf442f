// HX48 receive attempts: each one as JSON members for the diagnostic
// recorder, and a failed one as a readable channel-log row while recording.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/engine/hx48_diagnostics_text.h"

namespace tandrel::desktop {

// Goes by the numeric value, and the order matters beyond the names: the methods below compare the
// same number to tell how far decoding got, with 0 stopping at acquisition and 5 meaning received.
// These strings are written to the recorder's JSON and are not translated.
QString hx48OutcomeName(hx48::Hx48ReceiveOutcome outcome) {
  switch (static_cast<int>(outcome)) {
    case 0: return QStringLiteral("acquisition_failed");
    case 1: return QStringLiteral("header_crc_failed");
    case 2: return QStringLiteral("geometry_rejected");
    case 3: return QStringLiteral("body_crc_failed");
    case 4: return QStringLiteral("oversize_rejected");
    case 5: return QStringLiteral("received");
    default: return QStringLiteral("unknown");
  }
}

// Modes 0 to 6 map to HX1200 to HX2400 in steps of 200, so index 3 gives 1200 + 600, HX1800. An
// index outside that range is shown as HX1200, so callers name a decoded mode just where the
// header passed its CRC.
QString hx48ModeName(Hx48Mode mode) {
  const int index = static_cast<int>(mode);
  return QStringLiteral("HX%1").arg(1200 + 200 * (index >= 0 && index <= 6 ? index : 0));
}

namespace {

using hx48::Hx48ReceiveOutcome;

QString closeReasonName(hx48::Hx48CaptureCloseReason reason) {
  switch (static_cast<int>(reason)) {
    case 0: return QStringLiteral("signal_release");
    case 1: return QStringLiteral("capture_full");
    case 2: return QStringLiteral("stream_discontinuity");
    default: return QStringLiteral("unknown");
  }
}

// The translated counterpart of hx48OutcomeName for the channel log. A received or unknown outcome
// gives an empty tag; drainHxReceiveAttempts sends no received attempt to the log.
QString outcomeTag(Hx48ReceiveOutcome outcome) {
  switch (static_cast<int>(outcome)) {
    case 0: return EngineController::tr("NO LOCK");
    case 1: return EngineController::tr("HEADER CRC");
    case 2: return EngineController::tr("GEOMETRY");
    case 3: return EngineController::tr("BODY CRC");
    case 4: return EngineController::tr("TOO LONG");
    default: return {};
  }
}

// A measurement; not finite is null, so the row stays JSON.
QJsonValue number(double v) { return std::isfinite(v) ? QJsonValue(v) : QJsonValue(QJsonValue::Null); }
// The cast picks the signed 64-bit constructor; a bare unsigned value would be ambiguous between
// QJsonValue's numeric constructors.
QJsonValue count(std::uint64_t v) { return QJsonValue(static_cast<qint64>(v)); }
// Null stands for "not reached" or "not measured", which keeps it apart from false or 0, and the
// key is written either way. The value is an ordinary argument, so it is worked out even when
// present is false and must be harmless to compute then.
QJsonValue when(bool present, const QJsonValue& v) { return present ? v : QJsonValue(QJsonValue::Null); }

// Describes one body that failed its CRC; diagnostic_only marks the bytes as not being received
// data. The head names the decoding path, equalized decides whether the fit is a number or null,
// and phase decides whether residual_cfo_hz appears at all.
QJsonObject evidenceObject(const hx48::Hx48FailedBodyEvidence& e, const char* head, bool equalized, bool phase) {
  QJsonObject o;
  o.insert(QStringLiteral("diagnostic_only"), true);
  o.insert(QStringLiteral("head"), QString::fromLatin1(head));
  // Two lowercase hex digits for each byte, so the bytes 0A FF become "0aff" and the text is twice
  // byte_count long.
  o.insert(QStringLiteral("bytes_hex"),
           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(e.bytes.data()),
                                          static_cast<qsizetype>(e.bytes.size()))
                                   .toHex()));
  o.insert(QStringLiteral("byte_count"), count(e.bytes.size()));
  o.insert(QStringLiteral("received_crc32c"), count(e.received_crc32c));
  o.insert(QStringLiteral("computed_crc32c"), count(e.computed_crc32c));
  o.insert(QStringLiteral("slope_db_per_octave"), number(e.slope_db_per_octave));
  o.insert(QStringLiteral("clock_ppm"), number(e.clock_ppm));
  o.insert(QStringLiteral("sample_offset"), e.sample_offset);
  o.insert(QStringLiteral("score"), number(e.score));
  o.insert(QStringLiteral("preamble_eq_fit"), when(equalized, number(e.preamble_eq_fit)));
  // Here the key is left out for an energy body rather than set to null, so a reader of the record
  // has to allow for its absence.
  if (phase) o.insert(QStringLiteral("residual_cfo_hz"), number(e.residual_cfo_hz));
  return o;
}

QString fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

// "+3" or "-0": the slope with no decimals, its sign kept.
QString slopeText(double slope) {
  // A slope of 2.6 becomes "3" and then "+3". For -0.3, which rounds to zero, the minus is kept if
  // the formatting left it and is put back from the slope itself if it did not; exactly 0 gives
  // "+0".
  QString text = fixed(slope, 0);
  if (text.startsWith(QLatin1Char('-'))) return text;
  return (slope < 0 ? QStringLiteral("-") : QStringLiteral("+")) + text;
}

QString yesNo(bool v) { return v ? QStringLiteral("YES") : QStringLiteral("NO"); }
QString passFail(bool v) { return v ? QStringLiteral("PASS") : QStringLiteral("FAIL"); }

}  // namespace

// Returns the members of a JSON object without the braces around them, so the text is not a
// document by itself. The top-level keys are the same for every attempt: a stage that was not
// reached shows as null, while false means it was reached and did not succeed.
QString EngineController::hx48AttemptJson(const Hx48ReceiveAttemptRecord& record) const {
  const hx48::Hx48ReceiveAttempt& a = record.receive_attempt;
  const hx48::Hx48Diagnostics& d = a.diagnostics;
  const Hx48RecoveryAttemptEvidence& pre = record.evidence;
  // The outcome doubles as a measure of progress: 0 found no signal, 1 failed the header CRC, 2
  // had its geometry rejected, 3 failed the body CRC, 4 was too long and 5 was received. The
  // thresholds below rest on that order, so renumbering the enum would change which fields are
  // null.
  const int outcome = static_cast<int>(a.outcome);
  QJsonObject o;
  o.insert(QStringLiteral("attempt"), count(a.attempt));
  o.insert(QStringLiteral("event_generation"), count(a.event_generation));
  o.insert(QStringLiteral("source"), a.source == hx48::Hx48ReceiveAttempt::kStreamRecovery
                                         ? QStringLiteral("stream_recovery")
                                         : QStringLiteral("primary_capture"));
  o.insert(QStringLiteral("outcome"), hx48OutcomeName(a.outcome));
  o.insert(QStringLiteral("adaptive_rx_equalization_enabled"), a.adaptive_rx_equalization_enabled);
  o.insert(QStringLiteral("acquisition_profile"), static_cast<int>(a.acquisition_profile) == 1
                                                      ? QStringLiteral("robust")
                                                      : QStringLiteral("normal"));
  o.insert(QStringLiteral("acquisition_found"), d.acquisition_found);
  o.insert(QStringLiteral("acquisition_score"), number(d.acquisition_score));
  o.insert(QStringLiteral("frequency_offset_hz"), number(d.frequency_offset_hz));
  o.insert(QStringLiteral("selected_rx_emphasis_db_per_octave"), number(d.selected_rx_emphasis_db_per_octave));
  o.insert(QStringLiteral("branches_attempted"), count(d.branches_attempted));
  o.insert(QStringLiteral("adaptive_fallback_used"), d.adaptive_fallback_used);
  o.insert(QStringLiteral("header_crc_valid"), when(outcome != 0, d.header_crc_valid));
  // Mode, FEC and advertised length come from the header, so they count from outcome 2 on, once
  // its CRC has passed. With outcome 1 they are null, whatever values the diagnostics hold.
  const bool headed = outcome >= 2;
  o.insert(QStringLiteral("geometry_refused"), when(headed, d.geometry_refused));
  o.insert(QStringLiteral("decoded_mode"), when(headed, hx48ModeName(static_cast<Hx48Mode>(d.decoded_mode))));
  o.insert(QStringLiteral("decoded_fec"), when(headed, QStringLiteral("F%1").arg(d.decoded_fec)));
  o.insert(QStringLiteral("advertised_body_bytes"), when(headed, count(d.advertised_body_bytes)));
  // Body figures exist once a body was decoded, even if its CRC then failed. A rejected geometry,
  // outcome 2, leaves them null.
  const bool bodied = outcome >= 3;
  o.insert(QStringLiteral("body_crc_valid"), when(bodied, d.body_crc_valid));
  o.insert(QStringLiteral("decoded_body_bytes"), when(bodied, count(d.decoded_body_bytes)));
  o.insert(QStringLiteral("clock_ppm"), when(bodied, number(d.clock_ppm)));
  o.insert(QStringLiteral("timing_score"), when(bodied, number(d.timing_score)));
  o.insert(QStringLiteral("timing_retry_count"), when(bodied, count(d.timing_retry_count)));
  // Asked only once the body CRC has passed, so it is null for outcome 3 and has a value for 4 and
  // 5.
  o.insert(QStringLiteral("delivery_supported"), when(outcome >= 4, d.delivery_supported));
  // Sequence 0 means that no frame event was published; the channel-log row says so in words.
  o.insert(QStringLiteral("frame_event_sequence"), when(d.frame_event_sequence != 0, count(d.frame_event_sequence)));
  const QString reason = closeReasonName(a.close_reason);
  o.insert(QStringLiteral("close_reason"), reason);
  // When the recovery evidence is absent, the preamble equalizer counts as not used, and the head
  // below carries no "+eq".
  const bool eqUsed = pre.present && pre.preamble_eq_used;
  QString head = QStringLiteral("none");
  // Names the path that produced a body with a valid CRC. With both the phase trellis and the
  // equalizer used it is "phase+eq"; without a valid body it stays "none", even if the trellis
  // ran, and phase_trellis_used is recorded separately.
  if (d.body_crc_valid) {
    head = d.phase_trellis_used ? (eqUsed ? QStringLiteral("phase+eq") : QStringLiteral("phase"))
                                : (eqUsed ? QStringLiteral("energy+eq") : QStringLiteral("energy"));
  }
  o.insert(QStringLiteral("decode_head"), head);
  o.insert(QStringLiteral("phase_trellis_used"), d.phase_trellis_used);
  o.insert(QStringLiteral("preamble_eq_attempted"), when(pre.present, pre.preamble_eq_attempted));
  o.insert(QStringLiteral("preamble_eq_used"), when(pre.present, pre.preamble_eq_used));
  // Fit and time mean something only if the equalizer was tried. The time is kept in seconds and
  // written in milliseconds, so 0.0125 becomes 12.5.
  const bool tried = pre.present && pre.preamble_eq_attempted;
  o.insert(QStringLiteral("preamble_eq_fit"), when(tried, number(pre.preamble_eq_fit)));
  o.insert(QStringLiteral("preamble_eq_ms"), when(tried, number(pre.preamble_eq_seconds * 1000.0)));
  o.insert(QStringLiteral("phase_fallback_deadline_exhausted"), when(pre.present, pre.phase_fallback_deadline_exhausted));
  o.insert(QStringLiteral("energy_bank_deadline_exhausted"), when(pre.present, pre.energy_bank_deadline_exhausted));
  o.insert(QStringLiteral("phase_soft_attempted"), when(pre.present, pre.phase_soft_attempted));
  o.insert(QStringLiteral("phase_soft_deadline_exhausted"), when(pre.present, pre.phase_soft_deadline_exhausted));
  o.insert(QStringLiteral("stream_cancelled"), when(pre.present, pre.stream_cancelled));
  o.insert(QStringLiteral("trellis_attempts"), count(d.trellis_attempts));
  o.insert(QStringLiteral("trellis_hypotheses"), count(d.trellis_hypotheses));
  o.insert(QStringLiteral("trellis_sample_offset"), when(d.phase_trellis_used, d.trellis_sample_offset));
  o.insert(QStringLiteral("residual_body_cfo_hz"), when(d.phase_trellis_used, number(d.residual_body_cfo_hz)));
  // Writes the key in any case: an object if such a failed body was kept, otherwise null. The name
  // and the two flags must agree, because they choose which measurements evidenceObject includes.
  const auto evidence = [&](const char* key, const hx48::Hx48FailedBodyEvidence& e, const char* name, bool eq,
                            bool phase) {
    o.insert(QString::fromLatin1(key), e.present ? QJsonValue(evidenceObject(e, name, eq, phase))
                                                 : QJsonValue(QJsonValue::Null));
  };
  evidence("failed_energy_body", d.failed_energy_body, "energy", false, false);
  evidence("failed_phase_body", d.failed_phase_body, "phase", false, true);
  evidence("failed_equalized_energy_body", d.failed_equalized_energy_body, "energy+eq", true, false);
  evidence("failed_equalized_phase_body", d.failed_equalized_phase_body, "phase+eq", true, true);
  o.insert(QStringLiteral("snr_valid"), a.snr_valid);
  o.insert(QStringLiteral("snr_db"), when(a.snr_valid, number(a.snr_db)));
  o.insert(QStringLiteral("noise_floor_db"), when(a.snr_valid, number(a.noise_floor_db)));
  QJsonObject capture;
  capture.insert(QStringLiteral("close_reason"), reason);
  capture.insert(QStringLiteral("samples"), count(a.samples));
  // The sample count is at 48 samples per millisecond, so 4800 samples are 100 ms. The device's
  // own rate, recorded below, plays no part in this.
  capture.insert(QStringLiteral("duration_ms"), a.samples / 48.0);
  capture.insert(QStringLiteral("pre_roll_samples"), count(a.pre_roll_samples));
  capture.insert(QStringLiteral("rms"), number(a.rms));
  capture.insert(QStringLiteral("peak"), number(a.peak));
  capture.insert(QStringLiteral("noise_floor_at_open"), number(a.noise_floor_at_open));
  capture.insert(QStringLiteral("modem_start_sample"), count(a.modem_start_sample));
  capture.insert(QStringLiteral("modem_open_sample"), count(a.modem_open_sample));
  capture.insert(QStringLiteral("modem_end_sample"), count(a.modem_end_sample));
  // Only the device position depends on a valid mapping; the modem positions above are written
  // regardless.
  capture.insert(QStringLiteral("device_open_sample"),
                 when(record.device_positions_valid, count(record.device_open_sample)));
  capture.insert(QStringLiteral("device_sample_rate_hz"), count(record.device_sample_rate_hz));
  o.insert(QStringLiteral("capture"), capture);
  QJsonArray branches;
  // The count is capped at kMaxReceiveBranches, so a larger branch_count does not lead the loop
  // past that many entries.
  const std::size_t shown = std::min<std::size_t>(a.branch_count, hx48::kMaxReceiveBranches);
  for (std::size_t i = 0; i < shown; ++i) {
    const hx48::Hx48BranchSummary& b = a.branches[i];
    // A branch's reach uses the numbering of the outcome, so the same thresholds apply: 2 for
    // geometry and 3 for the body CRC. An untried branch still shows its slope and acquisition
    // figures, with null for everything about decoding.
    const int reach = static_cast<int>(b.reach);
    QJsonObject bo;
    bo.insert(QStringLiteral("slope_db_per_octave"), number(b.slope_db_per_octave));
    bo.insert(QStringLiteral("acquisition_found"), b.acquisition_found);
    bo.insert(QStringLiteral("acquisition_score"), number(b.acquisition_score));
    bo.insert(QStringLiteral("frequency_offset_hz"), number(b.frequency_offset_hz));
    bo.insert(QStringLiteral("attempted"), b.attempted);
    bo.insert(QStringLiteral("header_crc_valid"), when(b.attempted, b.header_crc_valid));
    bo.insert(QStringLiteral("geometry_refused"), when(b.attempted && reach >= 2, b.geometry_refused));
    bo.insert(QStringLiteral("body_crc_valid"), when(b.attempted && reach >= 3, b.body_crc_valid));
    bo.insert(QStringLiteral("reach"), when(b.attempted, hx48OutcomeName(b.reach)));
    branches.append(bo);
  }
  o.insert(QStringLiteral("branches"), branches);
  const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
  // Compact output starts and ends with a brace, and the cut removes just those two bytes: the 13
  // bytes of {"attempt":7} become the 11 bytes "attempt":7. The object is never empty here.
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// Builds a one-line summary and a multi-line detail text for a failed attempt and adds them as one
// channel-log row. It tests only that a log exists; the caller has already checked that the
// attempt failed and that recording is on.
void EngineController::logHxReceiveAttemptRow(const Hx48ReceiveAttemptRecord& record) {
  if (!channelLog) return;
  const hx48::Hx48ReceiveAttempt& a = record.receive_attempt;
  const hx48::Hx48Diagnostics& d = a.diagnostics;
  const Hx48RecoveryAttemptEvidence& pre = record.evidence;
  const int outcome = static_cast<int>(a.outcome);
  const QString tag = outcomeTag(a.outcome);
  const QString mode = hx48ModeName(static_cast<Hx48Mode>(d.decoded_mode));
  const QString slope = slopeText(d.selected_rx_emphasis_db_per_octave);

  QStringList parts{tr("HX48 RX FAIL"), tag};
  // Mode and FEC join the summary only when the header passed its CRC, by the same limit as in
  // hx48AttemptJson.
  if (outcome >= 2) parts << tr("%1 F%2").arg(mode).arg(d.decoded_fec);
  parts << tr("Acq %1").arg(fixed(d.acquisition_score, 3)) << tr("EQ %1 dB/oct").arg(slope)
        << tr("%n branch(es)", nullptr, static_cast<int>(d.branches_attempted))
        << tr("df %1 Hz").arg(fixed(d.frequency_offset_hz, 1));
  // Untranslated, a header failure reads like "HX48 RX FAIL · HEADER CRC · Acq 0.812 · EQ +3
  // dB/oct · 2 branch(es) · df -1.5 Hz".
  const QString summary = parts.join(QStringLiteral(" \u00b7 "));

  QStringList lines;
  // The labels are padded with spaces to one width so that the values line up in a fixed-width
  // font; a new line needs the same width. "Not reached" takes the place of the null in the JSON.
  lines << tr("Outcome:              %1").arg(tag)
        << tr("Acquisition:          %1").arg(passFail(d.acquisition_found))
        << tr("Acquisition score:    %1").arg(fixed(d.acquisition_score, 4))
        << tr("Header CRC:           %1").arg(outcome == 0 ? tr("not reached") : passFail(d.header_crc_valid))
        << tr("Geometry:             %1")
               .arg(outcome < 2 ? tr("not reached") : (d.geometry_refused ? QStringLiteral("FAIL") : QStringLiteral("PASS")))
        << tr("Body CRC:             %1").arg(outcome < 3 ? tr("not reached") : passFail(d.body_crc_valid));
  if (outcome >= 2) {
    lines << tr("Mode:                 %1").arg(mode) << tr("FEC:                  F%1").arg(d.decoded_fec)
          << tr("Advertised bytes:     %1").arg(d.advertised_body_bytes);
    // A rejected geometry ends with the advertised length, since no body was decoded; outcomes 3
    // and up go on to the body figures.
    if (outcome != 2) {
      lines << tr("Decoded bytes:        %1").arg(d.decoded_body_bytes)
            << tr("Clock error:          %1 ppm").arg(fixed(d.clock_ppm, 0))
            << tr("Timing score:         %1").arg(fixed(d.timing_score, 3))
            << tr("Timing retries:       %1").arg(d.timing_retry_count);
    }
  }
  if (outcome >= 4) lines << tr("Delivery supported:   %1").arg(yesNo(d.delivery_supported));
  lines << tr("Frame event:          %1")
               .arg(d.frame_event_sequence == 0 ? tr("none published") : QString::number(d.frame_event_sequence))
        << tr("Adaptive EQ enabled:  %1").arg(yesNo(a.adaptive_rx_equalization_enabled))
        << tr("Selected EQ:          %1 dB/oct").arg(slope)
        << tr("Branches attempted:   %1").arg(d.branches_attempted)
        << tr("Adaptive fallback:    %1").arg(yesNo(d.adaptive_fallback_used));
  // Absent evidence leaves these lines out altogether, where the JSON has nulls. If both phase
  // deadlines ran out, the line names the fallback alone; the JSON keeps the two flags apart.
  if (pre.present) {
    lines << tr("Preamble EQ:          %1")
                 .arg(pre.preamble_eq_attempted ? tr("tried, fit %1, %2 ms")
                                                      .arg(fixed(pre.preamble_eq_fit, 3),
                                                           fixed(pre.preamble_eq_seconds * 1000.0, 0))
                                                : tr("not tried"))
          << tr("Phase budget:         %1")
                 .arg(pre.phase_fallback_deadline_exhausted ? tr("EXHAUSTED (fallback)")
                      : pre.phase_soft_deadline_exhausted   ? tr("EXHAUSTED (soft)")
                                                            : tr("not exhausted"))
          << tr("Energy bank budget:   %1")
                 .arg(pre.energy_bank_deadline_exhausted ? tr("EXHAUSTED (branches skipped)") : tr("not exhausted"));
  }
  // One test covers both levels: without a valid SNR the noise floor is shown as unavailable too.
  const auto db = [&](double v) { return a.snr_valid ? tr("%1 dB").arg(fixed(v, 1)) : tr("unavailable"); };
  lines << tr("Frequency offset:     %1 Hz").arg(fixed(d.frequency_offset_hz, 1))
        << tr("SNR:                  %1").arg(db(a.snr_db)) << tr("Noise floor:          %1").arg(db(a.noise_floor_db))
        << tr("Capture:              %1 ms, RMS %2, peak %3, closed on %4")
               .arg(fixed(a.samples / 48.0, 0), fixed(a.rms, 4), fixed(a.peak, 3), closeReasonName(a.close_reason));
  // The rate is a divisor, so zero leaves the line out, as do invalid positions. At 48000 Hz,
  // samples 96000 to 144000 read "2.000-3.000 s (samples 96000-144000)".
  if (record.device_positions_valid && record.device_sample_rate_hz != 0) {
    const double rate = record.device_sample_rate_hz;
    // Each arg call fills the lowest-numbered places still open: the first takes %1 and %2
    // together, the next two take %3 and %4. The order of the calls therefore has to follow the
    // numbers.
    lines << tr("Session audio:        %1-%2 s (samples %3-%4)")
                 .arg(fixed(static_cast<double>(record.device_start_sample) / rate, 3),
                      fixed(static_cast<double>(record.device_end_sample) / rate, 3))
                 .arg(record.device_start_sample)
                 .arg(record.device_end_sample);
  }
  const std::size_t shown = std::min<std::size_t>(a.branch_count, hx48::kMaxReceiveBranches);
  for (std::size_t i = 0; i < shown; ++i) {
    const hx48::Hx48BranchSummary& b = a.branches[i];
    // Branches are counted from 1 for the reader, and a positive slope has no plus sign here,
    // unlike in the summary: "Branch 1 (3 dB/oct): acq 0.812, header_crc_failed". The ending is
    // the untranslated outcome name from the JSON.
    const QString lead = tr("Branch %1 (%2 dB/oct): acq %3, ")
                             .arg(i + 1)
                             .arg(fixed(b.slope_db_per_octave, 0), fixed(b.acquisition_score, 3));
    lines << lead + (b.attempted ? hx48OutcomeName(b.reach) : tr("not tried"));
  }

  ChannelLog::Entry row;
  row.kind = 0;
  // This is the time the row is made, not the time of the capture; the session audio line places
  // the attempt in the recording.
  row.atMs = QDateTime::currentMSecsSinceEpoch();
  row.text = summary;
  // Before a valid header there is no decoded mode to show, so the row falls back on the mode the
  // radio is configured for.
  row.speed = outcome >= 2 ? mode : hx48ModeName(radioConfig.hx48Profile.mode);
  Ax25PacketRecord packet;
  packet.bearer = 1;
  packet.eventType = 3;
  packet.applicationProfile = 2;
  // The packet repeats the summary as its body and carries the long text as its detail, so both
  // stay with the one row.
  packet.body = summary;
  packet.detail = lines.join(QLatin1Char('\n'));
  packet.rejected = true;
  row.packet = packet;
  appendChannelRows({std::move(row)});
}

// Takes attempts one by one until the runtime has none left; without a receive runtime there is
// nothing to do.
void EngineController::drainHxReceiveAttempts() {
  Hx48RadioRuntime* hx = rxHx();
  if (!hx) return;
  while (std::optional<Hx48ReceiveAttemptRecord> record = hx->poll_receive_attempt()) {
    if (!diagnosticRecorder) continue;  // drained so the runtime's queues never fill
    // The recorder is given every attempt, received ones included, and without asking whether it
    // is enabled. The channel log below gets failures only, and only while it is enabled.
    diagnosticRecorder->hx48Attempt(hx48AttemptJson(*record), record->device_start_sample,
                                    record->device_end_sample, record->device_positions_valid);
    if (record->receive_attempt.outcome != hx48::Hx48ReceiveOutcome::received && diagnosticRecorder->enabled()) {
      logHxReceiveAttemptRow(*record);
    }
  }
}

// The text is empty when no HX48 receive runtime exists, so a caller can tell that from a summary.
QString EngineController::hx48DiagnosticsSummary() const {
  const Hx48RadioRuntime* hx = rxHx();
  if (!hx) return {};
  return hx48_diagnostics_summary_text(hx->runtime_stats(), radioConfig.sampleRate);
}

QString EngineController::hx48DiagnosticsDetail() const {
  const Hx48RadioRuntime* hx = rxHx();
  if (!hx) return {};
  Hx48DiagnosticsInputs in;
  in.stats = hx->runtime_stats();
  in.latest = hx->latest_diagnostics();
  in.counters = hx->receive_counters();
  in.modem = hx->modem_runtime_stats();
  // The modem's own equalization setting and the configured one are passed on separately, so the
  // text can show both.
  in.modemAdaptiveEqualization = hx->modem_config().hx48_adaptive_rx_equalization;
  in.adaptiveRxEmphasis = radioConfig.adaptiveRxEmphasis;
  in.deviceRateHz = radioConfig.sampleRate;
  // Without an open audio stream the latency keeps the default of Hx48DiagnosticsInputs. The
  // stream reports seconds and the field holds milliseconds.
  if (audioStream) in.outputLatencyMs = audioStream->output_latency_seconds() * 1000.0;
  in.pttTailMs = derivedPttTail();
  return hx48_diagnostics_detail_text(in);
}

// No value means there is no receive runtime, which differs from a runtime with 0 jobs pending.
std::optional<std::uint64_t> EngineController::hx48RecoveryJobsPending() const {
  const Hx48RadioRuntime* hx = rxHx();
  if (!hx) return std::nullopt;
  return hx->runtime_stats().recovery_jobs_pending;
}

}  // namespace tandrel::desktop
