// What the HX48 receiver has done, per reception epoch: one JSON document
// for the diagnostic bundle, live while a receiver runs and from the
// finished epochs after the stop.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/radio/hx48_epoch_summary.h"

namespace tandrel::desktop {

namespace {

// Numbers each receive epoch, keeps a short history of finished ones and renders counters as
// indented JSON. beginHxReceiveEpoch raises hxEpoch and stamps hxEpochStartedAt;
// captureHxEpochSummary copies the counters out of the runtime, so it has to run while rxHx()
// still returns one, and rememberFinishedHxEpoch files the copy. hx48SummaryJson reads the live
// runtime and adds the history, or hands over to hx48StoppedSummaryJson when rxHx() is null. These
// methods share hxEpoch, hxEpochStartedAt and impl_->finishedHxEpochs.
constexpr std::size_t kFinishedEpochsKept = 8;

// QJsonValue has no constructor for unsigned 64-bit integers, so counters pass through qint64.
// Values up to 2^63 - 1 keep their sign; a larger one would come out negative.
QJsonValue n(std::uint64_t v) { return QJsonValue(static_cast<qint64>(v)); }

// Zero means no overflow has been recorded and becomes JSON null, so a reader does not see a date
// in 1970. Other values are milliseconds since the Unix epoch, written as local time with
// milliseconds and no zone offset in the string.
QJsonValue overflowTime(std::uint64_t ms) {
  if (ms == 0) return QJsonValue(QJsonValue::Null);
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms)).toString(Qt::ISODateWithMs);
}

// An unset start yields 0.0, which callers must treat as "no duration known" before dividing by
// it. The steady clock keeps the result unaffected when the system time is changed during a run.
double secondsSince(std::optional<std::chrono::steady_clock::time_point> start,
                    std::chrono::steady_clock::time_point now) {
  if (!start) return 0.0;
  return std::chrono::duration<double>(now - *start).count();
}

}  // namespace

// Renders one finished epoch from the stored copy alone, so it needs no runtime. Both the live and
// the stopped document build their previous_epochs entries here, which keeps the two lists in the
// same shape.
QJsonObject hx48EpochJson(const Hx48EpochSummary& e) {
  const auto& c = e.counters;
  const auto& s = e.stats;
  QJsonObject o;
  o.insert(QStringLiteral("epoch"), n(e.epoch));
  o.insert(QStringLiteral("run_seconds"), e.run_seconds);
  o.insert(QStringLiteral("decode_attempts"), n(c.decode_attempts));
  o.insert(QStringLiteral("frames_delivered"), n(c.frames_delivered));
  o.insert(QStringLiteral("capture_slot_conflicts"), n(c.capture_slot_conflicts));
  o.insert(QStringLiteral("capture_buffer_high_water"), n(c.capture_buffer_high_water));
  o.insert(QStringLiteral("decode_jobs_dropped"), n(c.decode_jobs_dropped));
  o.insert(QStringLiteral("decode_queue_high_water"), n(c.decode_queue_high_water));
  o.insert(QStringLiteral("dropped_attempt_records"), n(c.dropped_attempt_records));
  o.insert(QStringLiteral("decode_count"), n(s.decode_count));
  o.insert(QStringLiteral("decode_total_us"), n(s.decode_total_us));
  // Integer division drops the fraction: 1999 us is reported as 1 ms and anything under 1000 us as
  // 0. The total above stays in microseconds, so short decodes still add up there.
  o.insert(QStringLiteral("decode_max_ms"), n(s.decode_max_us / 1000));
  o.insert(QStringLiteral("rx_ring_overflow_blocks"), n(s.rx_ring_overflow_blocks));
  o.insert(QStringLiteral("rx_ring_high_water_samples"), n(s.rx_ring_high_water_samples));
  o.insert(QStringLiteral("rx_ring_depth_at_decode_max_samples"), n(s.rx_ring_depth_at_decode_max_samples));
  o.insert(QStringLiteral("decode_us_at_ring_depth_max"), n(s.decode_us_at_ring_depth_max));
  o.insert(QStringLiteral("receive_discontinuities"), n(s.receive_discontinuities));
  return o;
}

// Pairs the runtime's account of late or recovered measurements with the session's account of the
// signal reports waiting for them. The session pointer may be null; it is read during the call and
// not kept.
QJsonObject hx48MeasurementAccountJson(const Hx48RadioRuntimeStats& s, const hx48::Hx48ServiceSessionStats* session) {
  QJsonObject runtime;
  runtime.insert(QStringLiteral("refused_primary_recovered_queued"), n(s.refused_primary_recovered_queued));
  runtime.insert(QStringLiteral("refused_primary_recovered_handed_up"), n(s.refused_primary_recovered_handed_up));
  runtime.insert(QStringLiteral("refused_primary_recovered_not_found"), n(s.refused_primary_recovered_not_found));
  runtime.insert(QStringLiteral("refused_primary_snr_measured"), n(s.refused_primary_snr_measured));
  runtime.insert(QStringLiteral("refused_primary_snr_above_range"), n(s.refused_primary_snr_above_range));
  runtime.insert(QStringLiteral("refused_primary_snr_unmeasured"), n(s.refused_primary_snr_unmeasured));
  runtime.insert(QStringLiteral("refused_primary_measurement_adopted"), n(s.refused_primary_measurement_adopted));
  runtime.insert(QStringLiteral("refused_primary_queued_already_measured"),
                 n(s.refused_primary_queued_already_measured));
  runtime.insert(QStringLiteral("refused_primary_handed_up_already_measured"),
                 n(s.refused_primary_handed_up_already_measured));
  runtime.insert(QStringLiteral("late_measurements_published"), n(s.late_measurements_published));
  runtime.insert(QStringLiteral("late_measurements_dropped"), n(s.late_measurements_dropped));
  runtime.insert(QStringLiteral("recovered_frames_handed_up"), n(s.recovered_frames_handed_up));
  runtime.insert(QStringLiteral("recovered_frames_handed_up_measured"), n(s.recovered_frames_handed_up_measured));
  runtime.insert(QStringLiteral("recovered_frames_handed_up_self_measured"),
                 n(s.recovered_frames_handed_up_self_measured));
  QJsonObject o;
  o.insert(QStringLiteral("runtime"), runtime);
  if (session) {
    QJsonObject sessionObject;
    sessionObject.insert(QStringLiteral("signal_reports_held_for_measurement"),
                         n(session->signal_reports_held_for_measurement));
    sessionObject.insert(QStringLiteral("held_signal_reports_measured"), n(session->held_signal_reports_measured));
    sessionObject.insert(QStringLiteral("late_measurements_matched"), n(session->late_measurements_matched));
    sessionObject.insert(QStringLiteral("late_measurements_unmatched"), n(session->late_measurements_unmatched));
    o.insert(QStringLiteral("session"), sessionObject);
  } else {
    // The key is written even without a session. Null tells a reader that there was no session to
    // ask, which a set of zero counters would not.
    o.insert(QStringLiteral("session"), QJsonValue(QJsonValue::Null));
  }
  return o;
}

// Needs the receiver to exist already: with rxHx() null the epoch number and start time stay as
// they were. The number is raised before the recorder is told, so the recorder and the JSON use
// the same one. The recorder is optional.
void EngineController::beginHxReceiveEpoch() {
  if (!rxHx()) return;
  ++hxEpoch;
  hxEpochStartedAt = now();
  if (diagnosticRecorder) diagnosticRecorder->beginReceiveEpoch(hxEpoch, QStringLiteral("HX48 receiver started"));
}

// Does nothing once the runtime is gone, so a stop has to call this before releasing it or the
// epoch leaves no entry. It neither raises hxEpoch nor clears the start time; the next
// beginHxReceiveEpoch sets both.
void EngineController::captureHxEpochSummary() {
  const Hx48RadioRuntime* hx = rxHx();
  if (!hx) return;
  Hx48EpochSummary summary;
  summary.epoch = hxEpoch;
  summary.run_seconds = secondsSince(hxEpochStartedAt, now());
  summary.counters = hx->receive_counters();
  summary.stats = hx->runtime_stats();
  rememberFinishedHxEpoch(summary);
}

void EngineController::rememberFinishedHxEpoch(const Hx48EpochSummary& summary) {
  // Keeps the running number from falling behind a stored one. With hxEpoch at 3 and a summary for
  // epoch 5, it becomes 5 and the next epoch begins as 6; a summary for epoch 2 would leave it at
  // 3.
  hxEpoch = std::max(hxEpoch, summary.epoch);
  // Drops the oldest entry before adding, so the list stays in order of arrival and does not grow
  // past the limit. With 8 entries stored, the ninth summary pushes out the first.
  if (impl_->finishedHxEpochs.size() >= kFinishedEpochsKept)
    impl_->finishedHxEpochs.erase(impl_->finishedHxEpochs.begin());
  impl_->finishedHxEpochs.push_back(summary);
}

QByteArray EngineController::hx48StoppedSummaryJson() const {
  // With no finished epoch the result is an empty byte array, not an empty JSON document, so
  // callers can tell that there is nothing to report.
  if (impl_->finishedHxEpochs.empty()) return {};
  QJsonArray epochs;
  for (const Hx48EpochSummary& e : impl_->finishedHxEpochs) epochs.append(hx48EpochJson(e));
  QJsonObject o;
  o.insert(QStringLiteral("live_runtime"), false);
  o.insert(QStringLiteral("previous_epochs"), epochs);
  return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// Takes one copy of each counter set up front and builds the document from those copies. Values
// from the same set therefore belong to one read, while the three sets are read one after another
// and may differ slightly in time.
QByteArray EngineController::hx48SummaryJson() const {
  const Hx48RadioRuntime* hx = rxHx();
  if (!hx) return hx48StoppedSummaryJson();
  const hx48::Hx48ReceiveCounters c = hx->receive_counters();
  const Hx48RadioRuntimeStats s = hx->runtime_stats();
  const ModemRuntimeStats m = hx->modem_runtime_stats();
  QJsonObject o;
  o.insert(QStringLiteral("live_runtime"), true);
  o.insert(QStringLiteral("decode_attempts"), n(c.decode_attempts));
  o.insert(QStringLiteral("acquisition_failures"), n(c.acquisition_failures));
  o.insert(QStringLiteral("header_crc_failures"), n(c.header_crc_failures));
  o.insert(QStringLiteral("geometry_rejections"), n(c.geometry_rejections));
  o.insert(QStringLiteral("body_crc_failures"), n(c.body_crc_failures));
  o.insert(QStringLiteral("oversize_rejections"), n(c.oversize_rejections));
  o.insert(QStringLiteral("frames_delivered"), n(c.frames_delivered));
  o.insert(QStringLiteral("adaptive_fallback_successes"), n(c.adaptive_fallback_successes));
  o.insert(QStringLiteral("capture_slot_conflicts"), n(c.capture_slot_conflicts));
  o.insert(QStringLiteral("capture_buffer_high_water"), n(c.capture_buffer_high_water));
  o.insert(QStringLiteral("decode_jobs_dropped"), n(c.decode_jobs_dropped));
  o.insert(QStringLiteral("decode_queue_depth"), n(c.decode_queue_depth));
  o.insert(QStringLiteral("decode_queue_high_water"), n(c.decode_queue_high_water));
  o.insert(QStringLiteral("dropped_attempt_records"), n(c.dropped_attempt_records));
  // Each decode attempt should end in exactly one of these six outcomes. With 40 acquisition
  // failures, 10 header, 5 geometry and 15 body failures, no oversize and 30 delivered, the sum is
  // 100; buckets_reconcile is true if decode_attempts is also 100 and false at 101. Adaptive
  // fallback successes are not part of the sum. A new outcome counter has to be added here or the
  // check will stop matching.
  const std::uint64_t bucketed = c.acquisition_failures + c.header_crc_failures + c.geometry_rejections +
                                 c.body_crc_failures + c.oversize_rejections + c.frames_delivered;
  o.insert(QStringLiteral("bucketed_total"), n(bucketed));
  o.insert(QStringLiteral("buckets_reconcile"), bucketed == c.decode_attempts);
  o.insert(QStringLiteral("decode_count"), n(s.decode_count));
  o.insert(QStringLiteral("decode_last_ms"), n(s.decode_last_us / 1000));
  o.insert(QStringLiteral("decode_max_ms"), n(s.decode_max_us / 1000));
  o.insert(QStringLiteral("decode_p95_ms"), n(s.decode_p95_us / 1000));
  o.insert(QStringLiteral("tx_fifo_starved_blocks"), n(s.tx_fifo_starved_blocks));
  o.insert(QStringLiteral("transmit_stalls"), n(s.transmit_stalls));
  // These four come from the modem's own statistics and are nested, which keeps them apart from
  // the similarly named receive counters at the top level.
  QJsonObject modem;
  modem.insert(QStringLiteral("received_frames"), n(m.frames_decoded));
  modem.insert(QStringLiteral("rejected_frames"), n(m.captures_rejected));
  modem.insert(QStringLiteral("dropped_received_frames"), n(m.frame_queue_drops));
  modem.insert(QStringLiteral("dropped_rejected_frames"), n(m.rejected_queue_drops));
  o.insert(QStringLiteral("modem_frames"), modem);
  QJsonObject audio;
  audio.insert(QStringLiteral("receive_discontinuities"), n(s.receive_discontinuities));
  audio.insert(QStringLiteral("rx_ring_overflow_blocks"), n(s.rx_ring_overflow_blocks));
  audio.insert(QStringLiteral("rx_ring_high_water_samples"), n(s.rx_ring_high_water_samples));
  audio.insert(QStringLiteral("self_echo_samples_dropped"), n(s.self_echo_samples_dropped));
  // This total and the next are kept by the controller, not by the runtime, so they are not part
  // of the snapshot in s.
  audio.insert(QStringLiteral("rx_backlog_discarded_samples"), n(rxDrainedTotal));
  audio.insert(QStringLiteral("rx_loss_flush_samples"), n(rxDiscardedTotal));
  o.insert(QStringLiteral("audio"), audio);
  // Key and value sit side by side so that a counter is added in one place. Row order has no
  // effect on the output, because QJsonObject sorts its keys; the keys must be unique, since a
  // repeated one would overwrite the earlier value.
  const std::pair<const char*, std::uint64_t> sync[] = {
      {"candidates", s.candidates},
      {"headers_valid", s.headers_valid},
      {"bodies_queued", s.bodies_queued},
      {"bodies_completed", s.bodies_completed},
      {"bodies_dropped", s.bodies_dropped},
      {"max_body_queue_depth", s.max_body_queue_depth},
      {"body_queue_depth", s.body_queue_depth},
      {"recovery_jobs_pending", s.recovery_jobs_pending},
      {"body_queue_wait_us_total", s.body_queue_wait_us_total},
      {"max_body_queue_wait_us", s.max_body_queue_wait_us},
      {"max_body_job_us", s.max_body_job_us},
      {"p99_body_job_us", s.p99_body_job_us},
      {"max_scan_call_us", s.max_scan_call_us},
      {"scan_calls_over_budget", s.scan_calls_over_budget},
      {"max_backlog_samples", s.max_backlog_samples},
      {"ring_overrun_positions", s.ring_overrun_positions},
      {"recovery_deliveries", s.recovery_deliveries},
      {"duplicates_of_primary", s.duplicates_of_primary},
      {"collision_candidates", s.collision_candidates},
      {"suppressed_in_payload", s.suppressed_in_payload},
      {"trellis_attempts", s.trellis_attempts},
      {"trellis_recovered", s.trellis_recovered},
      {"trellis_max_hyps", s.trellis_max_hyps},
      {"trellis_edges", s.trellis_edges},
      {"trellis_budget_exhausted", s.trellis_budget_exhausted},
      {"trellis_resource_limited", s.trellis_resource_limited},
      {"phase_soft_attempts", s.phase_soft_attempts},
      {"phase_soft_recovered", s.phase_soft_recovered},
      {"phase_soft_deadlines", s.phase_soft_deadlines},
      {"preamble_eq_attempts", s.preamble_eq_attempts},
      {"preamble_eq_recovered", s.preamble_eq_recovered},
      {"phase_fallback_deadlines", s.phase_fallback_deadlines},
      {"energy_bank_deadlines", s.energy_bank_deadlines},
      {"stale_results_discarded", s.stale_results_discarded},
      {"max_phase_soft_us", s.max_phase_soft_us},
  };
  QJsonObject frameSync;
  for (const auto& [key, value] : sync) frameSync.insert(QString::fromLatin1(key), n(value));
  o.insert(QStringLiteral("frame_sync"), frameSync);
  // The modem's own epoch value, which is separate from the controller's hxEpoch written further
  // down as "epoch".
  o.insert(QStringLiteral("counters_event_generation"), n(m.epoch));
  o.insert(QStringLiteral("unique_rf_frames"), n(s.unique_rf_frames));
  // Declared outside the condition because its address is passed on below. Without a primary HX48
  // session it is left unused and a null pointer goes in its place, which ends up as "session":
  // null.
  hx48::Hx48ServiceSessionStats sessionStats;
  const bool primary = primaryKind() == 4 && impl_->primaryHxSession;
  if (primary) sessionStats = impl_->primaryHxSession->stats();
  o.insert(QStringLiteral("measurement"), hx48MeasurementAccountJson(s, primary ? &sessionStats : nullptr));
  const double run = secondsSince(hxEpochStartedAt, now());
  QJsonObject drain;
  drain.insert(QStringLiteral("run_seconds"), run);
  drain.insert(QStringLiteral("decode_total_us"), n(s.decode_total_us));
  // Share of the run time spent decoding: 30,000,000 us over 60 s gives 0.5. The test on run
  // avoids dividing by zero when the epoch has no start time or has only just begun. The result is
  // not capped at 1.
  drain.insert(QStringLiteral("decode_duty"), run > 0 ? static_cast<double>(s.decode_total_us) / (run * 1e6) : 0.0);
  drain.insert(QStringLiteral("rx_ring_depth_at_decode_max_samples"), n(s.rx_ring_depth_at_decode_max_samples));
  drain.insert(QStringLiteral("decode_us_at_ring_depth_max"), n(s.decode_us_at_ring_depth_max));
  drain.insert(QStringLiteral("first_rx_ring_overflow_at"), overflowTime(s.first_rx_ring_overflow_at));
  drain.insert(QStringLiteral("last_rx_ring_overflow_at"), overflowTime(s.last_rx_ring_overflow_at));
  o.insert(QStringLiteral("receive_drain"), drain);
  o.insert(QStringLiteral("epoch"), n(hxEpoch));
  // History of earlier epochs, oldest first. The figures of the running epoch are the top-level
  // ones and reach this list through captureHxEpochSummary.
  QJsonArray epochs;
  for (const Hx48EpochSummary& e : impl_->finishedHxEpochs) epochs.append(hx48EpochJson(e));
  o.insert(QStringLiteral("previous_epochs"), epochs);
  o.insert(QStringLiteral("transmit_turnaround_ms"), radioConfig.hx48TransmitTurnaroundMs);
  // The lead is reported as zero unless pttMode is 0. In that mode it is limited to 0 to 2000 ms,
  // so a configured 2500 shows as 2000 and a negative value as 0.
  o.insert(QStringLiteral("vox_audio_lead_ms"),
           radioConfig.pttMode == 0 ? std::clamp(radioConfig.hx48VoxAudioLeadMs, 0, 2000) : 0);
  o.insert(QStringLiteral("configuration"), hx48ConfigurationJson());
  return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

}  // namespace tandrel::desktop
