/*
 * Turns HX48 receive, transmit and sound card readings into operator text: a one-line summary and
 * a multi-line detail. Both functions only format the values handed to them and keep no state, so
 * they can be called in any order. The detail collects lines in a list and joins them at the end;
 * the decode, frame, audio and equalization lines are in each report, while the others appear only
 * when their readings give them something to say. The summary ends with whatever
 * hx48_recovery_summary_segment returns for the pending recovery jobs.
 */
#include "desktop/engine/words/hx48_diagnostics_text.h"

#include <QCoreApplication>
#include <QStringList>

#include "desktop/engine/radio/hx48_recovery_status.h"

namespace tandrel::desktop {

namespace {

// Looks the text up in the EngineController translation context, so rewording a source string
// detaches it from its existing translation. The default n of -1 selects no plural form.
QString hxTextTr(const char* text, int n = -1) { return QCoreApplication::translate("EngineController", text, nullptr, n); }

}  // namespace

// The drops figure adds discarded frames to overflowed ring blocks, so it mixes two units and
// signals trouble rather than a count of lost frames; the detail lists the two apart.
QString hx48_diagnostics_summary_text(const Hx48RadioRuntimeStats& s, std::uint32_t deviceRateHz) {
  // Multiplying before dividing keeps short fills visible: 4800 samples at 48000 Hz give 100 ms,
  // where dividing first would round to 0. A device rate of 0 gives 0 ms instead of a division by
  // zero.
  const std::uint64_t ringMs = deviceRateHz ? s.rx_ring_high_water_samples * 1000 / deviceRateHz : 0;
  return hxTextTr("HX48 · decoded %1 · decode p95 %2 ms · ring high %3 ms · drops %4")
             .arg(s.decode_count)
             .arg(s.decode_p95_us / 1000)
             .arg(ringMs)
             .arg(s.frames_discarded + s.rx_ring_overflow_blocks) +
         hx48_recovery_summary_segment(s.recovery_jobs_pending);
}

QString hx48_diagnostics_detail_text(const Hx48DiagnosticsInputs& in) {
  const Hx48RadioRuntimeStats& s = in.stats;
  const hx48::Hx48ReceiveCounters& c = in.counters;
  QStringList lines;
  lines << hxTextTr("Decodes: %1 (last %2 ms, max %3 ms, p95 %4 ms)")
               .arg(s.decode_count)
               .arg(s.decode_last_us / 1000)
               .arg(s.decode_max_us / 1000)
               .arg(s.decode_p95_us / 1000)
        << hxTextTr("Frames: %1 submitted, %2 rendered, %3 discarded")
               .arg(s.frames_submitted)
               .arg(s.frames_rendered)
               .arg(s.frames_discarded);
  // A backlog of up to 8 undrained outcomes is not reported by itself; a high water of 9, or a
  // single refusal or past-bound outcome, brings the line in.
  if (s.outcomes_past_bound != 0 || s.submissions_refused_for_room != 0 || s.outcome_high_water > 8) {
    lines << hxTextTr("Submission outcomes: %1 undrained at deepest, %2 submissions refused for room, %3 published past "
                "the bound")
                 .arg(s.outcome_high_water)
                 .arg(s.submissions_refused_for_room)
                 .arg(s.outcomes_past_bound);
  }
  lines << hxTextTr("Audio: %1 discontinuities, %2 ring overflows, %3 TX stalls, %4 PTT failures")
               .arg(s.receive_discontinuities)
               .arg(s.rx_ring_overflow_blocks)
               .arg(s.transmit_stalls)
               .arg(s.ptt_failures);
  if (c.decode_attempts != 0) {
    // Each attempt is expected to end in exactly one of these six buckets. A new way for an
    // attempt to end must be added both here and to the line below, or the totals stop matching.
    // Rescued frames stay out of the sum because they are not a separate ending.
    const std::uint64_t bucketed = c.acquisition_failures + c.header_crc_failures + c.geometry_rejections +
                                   c.body_crc_failures + c.oversize_rejections + c.frames_delivered;
    lines << hxTextTr("Receive funnel: %1 attempted — %2 no lock, %3 header CRC, %4 geometry, %5 body CRC, %6 too long, "
                "%7 delivered")
                 .arg(c.decode_attempts)
                 .arg(c.acquisition_failures)
                 .arg(c.header_crc_failures)
                 .arg(c.geometry_rejections)
                 .arg(c.body_crc_failures)
                 .arg(c.oversize_rejections)
                 .arg(c.frames_delivered)
          << hxTextTr("Rescued: %1 frame(s) decoded on a fallback equalization branch the best-scoring one could not")
                 .arg(c.adaptive_fallback_successes);
    // With 10 attempts, 2 without lock, 1 header CRC failure and 7 delivered, the sum is 10 and
    // nothing is added; if one of them went uncounted, 9 against 10 would print this line.
    if (bucketed != c.decode_attempts) {
      lines << hxTextTr("Funnel does not reconcile: %1 attempts against %2 bucketed — this is an accounting defect, please "
                  "include it in a diagnostic bundle")
                   .arg(c.decode_attempts)
                   .arg(bucketed);
    }
  }
  // Receptions without a capture slot were never attempted, so they are reported outside the
  // funnel and its sum.
  if (c.capture_slot_conflicts != 0) {
    lines << hxTextTr("%1 reception(s) found no free capture slot — the decoder was still busy, so they were never "
                "attempted")
                 .arg(c.capture_slot_conflicts);
  }
  if (in.modem.frame_queue_drops != 0 || in.modem.rejected_queue_drops != 0) {
    lines << hxTextTr("Lost after decoding: %1 received and %2 rejected frame(s) the hand-off could not carry — not decode "
                "failures")
                 .arg(in.modem.frame_queue_drops)
                 .arg(in.modem.rejected_queue_drops);
  }
  if (c.dropped_attempt_records != 0) {
    lines << hxTextTr("%1 receive attempt record(s) were dropped before reaching the diagnostic log; the per-attempt file "
                "will be short by that many")
                 .arg(c.dropped_attempt_records);
  }
  QString disagreement;
  // The modem's own state is compared with the setting, and the suffix stays empty while the two
  // agree.
  if (in.modemAdaptiveEqualization != in.adaptiveRxEmphasis) {
    disagreement = hxTextTr(" — DISAGREES with the receive-emphasis setting (%1)")
                       .arg(in.adaptiveRxEmphasis ? hxTextTr("adaptive") : hxTextTr("not adaptive"));
  }
  lines << hxTextTr("Adaptive RX equalization (in the modem): %1%2")
               .arg(in.modemAdaptiveEqualization ? QStringLiteral("ON") : QStringLiteral("OFF"), disagreement);
  const hx48::Hx48Diagnostics& d = in.latest;
  // A sequence of 0 is read as no frame event yet, which keeps default values from being shown as
  // a last frame.
  if (d.frame_event_sequence != 0) {
    lines << hxTextTr("Last frame: mode %1, FEC F%2, emphasis %3 dB/oct, offset %4 Hz, clock %5 ppm")
                 .arg(1200 + 200 * static_cast<int>(d.decoded_mode))
                 .arg(d.decoded_fec)
                 .arg(QString::number(d.selected_rx_emphasis_db_per_octave, 'f', 0),
                      QString::number(d.frequency_offset_hz, 'f', 1), QString::number(d.clock_ppm, 'f', 0));
  }
  if (s.tx_samples_generated != 0) {
    // Generated samples are counted at 48000 Hz and delivered ones at the device rate, so the
    // former are scaled first. At 44100 Hz, 96000 generated samples should become 88200; with
    // 88000 delivered the shortfall is 200.
    const double shortfall = static_cast<double>(in.deviceRateHz) * static_cast<double>(s.tx_samples_generated) /
                                 48000.0 -
                             static_cast<double>(s.tx_samples_delivered);
    // Less than 960 device samples missing, 20 ms at 48000 Hz, still counts as complete, as does a
    // negative shortfall.
    const QString reached = shortfall < 960 ? hxTextTr("complete")
                                            : hxTextTr("SHORT BY %1 SAMPLES - the end of the transmission, which on HX is "
                                                 "the CRC, did not reach the air")
                                                  .arg(QString::number(shortfall, 'f', 0));
    lines << hxTextTr("Transmit path: %1 modem samples generated, %2 delivered to the device (%3)")
                 .arg(s.tx_samples_generated)
                 .arg(s.tx_samples_delivered)
                 .arg(reached);
  }
  if (s.tx_fifo_starved_blocks != 0) {
    lines << hxTextTr("The renderer fell behind the device on %1 block(s). The shortfall was reported rather than padded, "
                "so no silence was written into the modulation.")
                 .arg(s.tx_fifo_starved_blocks);
  }
  // The optional is tested before it is read, and a latency of zero or less is treated as not
  // reported.
  if (in.outputLatencyMs && *in.outputLatencyMs > 0) {
    const QString latency = QString::number(*in.outputLatencyMs, 'f', 0);
    const QString advice =
        static_cast<double>(in.pttTailMs) > *in.outputLatencyMs
            ? hxTextTr("the tail outlasts the latency, so the whole frame reaches the air before the transmitter drops")
            : hxTextTr("THE TAIL IS SHORTER THAN THE LATENCY - raise the PTT tail above %1 ms").arg(latency);
    lines << hxTextTr("Sound card output latency: %1 ms; PTT tail actually held: %2 ms (%3)")
                 .arg(latency)
                 .arg(in.pttTailMs)
                 .arg(advice);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace tandrel::desktop
