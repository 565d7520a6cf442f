// HX48 receive attempts: each one as JSON members for the diagnostic
// recorder, and a failed one as a readable channel-log row while recording.

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/words/hx48_diagnostics_text.h"
#include "desktop/stores/compact_json.h"

namespace tandrel::desktop {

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

// The attempt's members are written straight as compact JSON, keys sorted
// as Qt's writer sorts them: it is drained every pump turn, and building a
// QJsonObject of a hundred members costs several times as much. A number
// that is not finite comes out as null, so the row stays JSON.
using AttemptJson = CompactJsonObject;

void attemptNull(AttemptJson& o, std::string_view key) { o.json(key, "null"); }
void attemptReal(AttemptJson& o, std::string_view key, bool present, double v) {
  if (present) {
    o.real(key, v);
  } else {
    attemptNull(o, key);
  }
}
void attemptCount(AttemptJson& o, std::string_view key, bool present, std::int64_t v) {
  if (present) {
    o.integer(key, v);
  } else {
    attemptNull(o, key);
  }
}
void attemptFlag(AttemptJson& o, std::string_view key, bool present, bool v) {
  if (present) {
    o.boolean(key, v);
  } else {
    attemptNull(o, key);
  }
}
void attemptText(AttemptJson& o, std::string_view key, bool present, const QString& v) {
  if (present) {
    o.string(key, v);
  } else {
    attemptNull(o, key);
  }
}

std::string attemptEvidence(const hx48::Hx48FailedBodyEvidence& e, const char* head, bool equalized, bool phase) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(e.bytes.size() * 2);
  for (const std::uint8_t b : e.bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  AttemptJson o;
  o.boolean("diagnostic_only", true);
  o.string("head", std::string_view(head));
  o.string("bytes_hex", std::string_view(hex));
  o.integer("byte_count", static_cast<std::int64_t>(e.bytes.size()));
  o.integer("received_crc32c", e.received_crc32c);
  o.integer("computed_crc32c", e.computed_crc32c);
  o.real("slope_db_per_octave", e.slope_db_per_octave);
  o.real("clock_ppm", e.clock_ppm);
  o.integer("sample_offset", e.sample_offset);
  o.real("score", e.score);
  attemptReal(o, "preamble_eq_fit", equalized, e.preamble_eq_fit);
  if (phase) o.real("residual_cfo_hz", e.residual_cfo_hz);
  return o.text();
}

QString fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

// "+3" or "-0": the slope with no decimals, its sign kept.
QString slopeText(double slope) {
  QString text = fixed(slope, 0);
  if (text.startsWith(QLatin1Char('-'))) return text;
  return (slope < 0 ? QStringLiteral("-") : QStringLiteral("+")) + text;
}

QString yesNo(bool v) { return v ? QStringLiteral("YES") : QStringLiteral("NO"); }
QString passFail(bool v) { return v ? QStringLiteral("PASS") : QStringLiteral("FAIL"); }

}  // namespace

QString EngineController::hx48AttemptJson(const Hx48ReceiveAttemptRecord& record) const {
  const hx48::Hx48ReceiveAttempt& a = record.receive_attempt;
  const hx48::Hx48Diagnostics& d = a.diagnostics;
  const Hx48RecoveryAttemptEvidence& pre = record.evidence;
  const int outcome = static_cast<int>(a.outcome);
  AttemptJson o;
  o.integer("attempt", static_cast<std::int64_t>(a.attempt));
  o.integer("event_generation", static_cast<std::int64_t>(a.event_generation));
  o.string("source", std::string_view(a.source == hx48::Hx48ReceiveAttempt::kStreamRecovery ? "stream_recovery"
                                                                                              : "primary_capture"));
  o.string("outcome", hx48OutcomeName(a.outcome));
  o.boolean("adaptive_rx_equalization_enabled", a.adaptive_rx_equalization_enabled);
  o.string("acquisition_profile",
           std::string_view(static_cast<int>(a.acquisition_profile) == 1 ? "robust" : "normal"));
  o.boolean("acquisition_found", d.acquisition_found);
  o.real("acquisition_score", d.acquisition_score);
  o.real("frequency_offset_hz", d.frequency_offset_hz);
  o.real("selected_rx_emphasis_db_per_octave", d.selected_rx_emphasis_db_per_octave);
  o.integer("branches_attempted", d.branches_attempted);
  o.boolean("adaptive_fallback_used", d.adaptive_fallback_used);
  attemptFlag(o, "header_crc_valid", outcome != 0, d.header_crc_valid);
  const bool headed = outcome >= 2;
  attemptFlag(o, "geometry_refused", headed, d.geometry_refused);
  attemptText(o, "decoded_mode", headed, hx48ModeName(static_cast<Hx48Mode>(d.decoded_mode)));
  attemptText(o, "decoded_fec", headed, QStringLiteral("F%1").arg(d.decoded_fec));
  attemptCount(o, "advertised_body_bytes", headed, d.advertised_body_bytes);
  const bool bodied = outcome >= 3;
  attemptFlag(o, "body_crc_valid", bodied, d.body_crc_valid);
  attemptCount(o, "decoded_body_bytes", bodied, d.decoded_body_bytes);
  attemptReal(o, "clock_ppm", bodied, d.clock_ppm);
  attemptReal(o, "timing_score", bodied, d.timing_score);
  attemptCount(o, "timing_retry_count", bodied, d.timing_retry_count);
  attemptFlag(o, "delivery_supported", outcome >= 4, d.delivery_supported);
  attemptCount(o, "frame_event_sequence", d.frame_event_sequence != 0,
               static_cast<std::int64_t>(d.frame_event_sequence));
  const QString reason = closeReasonName(a.close_reason);
  o.string("close_reason", reason);
  const bool eqUsed = pre.present && pre.preamble_eq_used;
  const char* head = "none";
  if (d.body_crc_valid) {
    head = d.phase_trellis_used ? (eqUsed ? "phase+eq" : "phase") : (eqUsed ? "energy+eq" : "energy");
  }
  o.string("decode_head", std::string_view(head));
  o.boolean("phase_trellis_used", d.phase_trellis_used);
  attemptFlag(o, "preamble_eq_attempted", pre.present, pre.preamble_eq_attempted);
  attemptFlag(o, "preamble_eq_used", pre.present, pre.preamble_eq_used);
  const bool tried = pre.present && pre.preamble_eq_attempted;
  attemptReal(o, "preamble_eq_fit", tried, pre.preamble_eq_fit);
  attemptReal(o, "preamble_eq_ms", tried, pre.preamble_eq_seconds * 1000.0);
  attemptFlag(o, "phase_fallback_deadline_exhausted", pre.present, pre.phase_fallback_deadline_exhausted);
  attemptFlag(o, "energy_bank_deadline_exhausted", pre.present, pre.energy_bank_deadline_exhausted);
  attemptFlag(o, "phase_soft_attempted", pre.present, pre.phase_soft_attempted);
  attemptFlag(o, "phase_soft_deadline_exhausted", pre.present, pre.phase_soft_deadline_exhausted);
  attemptFlag(o, "stream_cancelled", pre.present, pre.stream_cancelled);
  o.integer("trellis_attempts", d.trellis_attempts);
  o.integer("trellis_hypotheses", d.trellis_hypotheses);
  attemptCount(o, "trellis_sample_offset", d.phase_trellis_used, d.trellis_sample_offset);
  attemptReal(o, "residual_body_cfo_hz", d.phase_trellis_used, d.residual_body_cfo_hz);
  const auto evidence = [&o](std::string_view key, const hx48::Hx48FailedBodyEvidence& e, const char* name, bool eq,
                             bool phase) {
    if (e.present) {
      o.json(key, attemptEvidence(e, name, eq, phase));
    } else {
      attemptNull(o, key);
    }
  };
  evidence("failed_energy_body", d.failed_energy_body, "energy", false, false);
  evidence("failed_phase_body", d.failed_phase_body, "phase", false, true);
  evidence("failed_equalized_energy_body", d.failed_equalized_energy_body, "energy+eq", true, false);
  evidence("failed_equalized_phase_body", d.failed_equalized_phase_body, "phase+eq", true, true);
  o.boolean("snr_valid", a.snr_valid);
  attemptReal(o, "snr_db", a.snr_valid, a.snr_db);
  attemptReal(o, "noise_floor_db", a.snr_valid, a.noise_floor_db);
  AttemptJson capture;
  capture.string("close_reason", reason);
  capture.integer("samples", a.samples);
  capture.real("duration_ms", a.samples / 48.0);
  capture.integer("pre_roll_samples", a.pre_roll_samples);
  capture.real("rms", a.rms);
  capture.real("peak", a.peak);
  capture.real("noise_floor_at_open", a.noise_floor_at_open);
  capture.integer("modem_start_sample", static_cast<std::int64_t>(a.modem_start_sample));
  capture.integer("modem_open_sample", static_cast<std::int64_t>(a.modem_open_sample));
  capture.integer("modem_end_sample", static_cast<std::int64_t>(a.modem_end_sample));
  attemptCount(capture, "device_open_sample", record.device_positions_valid,
               static_cast<std::int64_t>(record.device_open_sample));
  capture.integer("device_sample_rate_hz", record.device_sample_rate_hz);
  o.json("capture", capture.text());
  std::string branches = "[";
  const std::size_t shown = std::min<std::size_t>(a.branch_count, hx48::kMaxReceiveBranches);
  for (std::size_t i = 0; i < shown; ++i) {
    const hx48::Hx48BranchSummary& b = a.branches[i];
    const int reach = static_cast<int>(b.reach);
    AttemptJson bo;
    bo.real("slope_db_per_octave", b.slope_db_per_octave);
    bo.boolean("acquisition_found", b.acquisition_found);
    bo.real("acquisition_score", b.acquisition_score);
    bo.real("frequency_offset_hz", b.frequency_offset_hz);
    bo.boolean("attempted", b.attempted);
    attemptFlag(bo, "header_crc_valid", b.attempted, b.header_crc_valid);
    attemptFlag(bo, "geometry_refused", b.attempted && reach >= 2, b.geometry_refused);
    attemptFlag(bo, "body_crc_valid", b.attempted && reach >= 3, b.body_crc_valid);
    attemptText(bo, "reach", b.attempted, hx48OutcomeName(b.reach));
    if (i != 0) branches += ',';
    branches += bo.text();
  }
  branches += ']';
  o.json("branches", branches);
  const std::string text = o.text();
  return QString::fromUtf8(text.data() + 1, static_cast<qsizetype>(text.size()) - 2);
}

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
  if (outcome >= 2) parts << tr("%1 F%2").arg(mode).arg(d.decoded_fec);
  parts << tr("Acq %1").arg(fixed(d.acquisition_score, 3)) << tr("EQ %1 dB/oct").arg(slope)
        << tr("%n branch(es)", nullptr, static_cast<int>(d.branches_attempted))
        << tr("df %1 Hz").arg(fixed(d.frequency_offset_hz, 1));
  const QString summary = parts.join(QStringLiteral(" \u00b7 "));

  QStringList lines;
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
  const auto db = [&](double v) { return a.snr_valid ? tr("%1 dB").arg(fixed(v, 1)) : tr("unavailable"); };
  lines << tr("Frequency offset:     %1 Hz").arg(fixed(d.frequency_offset_hz, 1))
        << tr("SNR:                  %1").arg(db(a.snr_db)) << tr("Noise floor:          %1").arg(db(a.noise_floor_db))
        << tr("Capture:              %1 ms, RMS %2, peak %3, closed on %4")
               .arg(fixed(a.samples / 48.0, 0), fixed(a.rms, 4), fixed(a.peak, 3), closeReasonName(a.close_reason));
  if (record.device_positions_valid && record.device_sample_rate_hz != 0) {
    const double rate = record.device_sample_rate_hz;
    lines << tr("Session audio:        %1-%2 s (samples %3-%4)")
                 .arg(fixed(static_cast<double>(record.device_start_sample) / rate, 3),
                      fixed(static_cast<double>(record.device_end_sample) / rate, 3))
                 .arg(record.device_start_sample)
                 .arg(record.device_end_sample);
  }
  const std::size_t shown = std::min<std::size_t>(a.branch_count, hx48::kMaxReceiveBranches);
  for (std::size_t i = 0; i < shown; ++i) {
    const hx48::Hx48BranchSummary& b = a.branches[i];
    const QString lead = tr("Branch %1 (%2 dB/oct): acq %3, ")
                             .arg(i + 1)
                             .arg(fixed(b.slope_db_per_octave, 0), fixed(b.acquisition_score, 3));
    lines << lead + (b.attempted ? hx48OutcomeName(b.reach) : tr("not tried"));
  }

  ChannelLog::Entry row;
  row.kind = 0;
  row.atMs = QDateTime::currentMSecsSinceEpoch();
  row.text = summary;
  row.speed = outcome >= 2 ? mode : hx48ModeName(radioConfig.hx48Profile.mode);
  Ax25PacketRecord packet;
  packet.bearer = 1;
  packet.eventType = 3;
  packet.applicationProfile = 2;
  packet.body = summary;
  packet.detail = lines.join(QLatin1Char('\n'));
  packet.rejected = true;
  row.packet = packet;
  appendChannelRows({std::move(row)});
}

void EngineController::drainHxReceiveAttempts() {
  Hx48RadioRuntime* hx = rxHx();
  if (!hx) return;
  while (std::optional<Hx48ReceiveAttemptRecord> record = hx->poll_receive_attempt()) {
    // The frame's own tilt, for the mode advice: a station hearing only
    // HX48 learns its receive path's tilt from the frames it hears.
    if (record->receive_attempt.tilt_valid && std::isfinite(record->receive_attempt.tilt_db_per_octave)) {
      rxEmphasis.hx48FrameTilt = record->receive_attempt.tilt_db_per_octave;
    }
    if (!diagnosticRecorder) continue;  // drained so the runtime's queues never fill
    diagnosticRecorder->hx48Attempt(hx48AttemptJson(*record), record->device_start_sample,
                                    record->device_end_sample, record->device_positions_valid);
    if (record->receive_attempt.outcome != hx48::Hx48ReceiveOutcome::received && diagnosticRecorder->enabled()) {
      logHxReceiveAttemptRow(*record);
    }
  }
}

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
  in.modemAdaptiveEqualization = hx->modem_config().hx48_adaptive_rx_equalization;
  in.adaptiveRxEmphasis = radioConfig.adaptiveRxEmphasis;
  in.deviceRateHz = radioConfig.sampleRate;
  if (impl_->audioStream) in.outputLatencyMs = impl_->audioStream->output_latency_seconds() * 1000.0;
  in.pttTailMs = derivedPttTail();
  return hx48_diagnostics_detail_text(in);
}

std::optional<std::uint64_t> EngineController::hx48RecoveryJobsPending() const {
  const Hx48RadioRuntime* hx = rxHx();
  if (!hx) return std::nullopt;
  return hx->runtime_stats().recovery_jobs_pending;
}

}  // namespace tandrel::desktop
