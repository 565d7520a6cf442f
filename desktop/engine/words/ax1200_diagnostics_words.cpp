/*
 * Turns the runtime's and endpoint's counters, together with the channel state, into text: one
 * compact line, and a report with a line per topic. Both formatters take the same five inputs and
 * get the phase name from one helper, so the same snapshot yields the same phase words in both.
 * Nothing is stored or changed here. The words are fixed literals that do not pass through
 * translation.
 */
#include "desktop/engine/words/ax1200_diagnostics_words.h"

#include <QStringList>

#include <cstdint>

namespace tandrel::desktop {

namespace {

// Selects on the numeric value, so the cases depend on the enumerators' order: moving one would
// change the words without a compile error. A value above 5 reads "unknown".
QString transmitPhaseText(RadioTransmitPhase phase) {
  switch (static_cast<std::uint8_t>(phase)) {
    case 0: return QStringLiteral("idle");
    case 1: return QStringLiteral("pending");
    case 2: return QStringLiteral("PTT lead");
    case 3: return QStringLiteral("transmitting");
    case 4: return QStringLiteral("PTT tail");
    case 5: return QStringLiteral("failed");
    default: return QStringLiteral("unknown");
  }
}

}  // namespace

// A packet signal takes the place of the transmit phase here, while the detail text shows both on
// lines of their own.
QString formatAx1200DiagnosticsSummary(const Ax1200RadioRuntimeStats& runtime,
                                       const transport::ax25::Ax25ExtendedRuntimeStats& endpoint, bool busy,
                                       bool packetSignal, RadioTransmitPhase phase) {
  // The first arg call fills %1 and %2 together; each later call fills the lowest marker left, so
  // the calls must stay in marker order.
  return QStringLiteral("%1 - %2 - queue %3 - RX %4 / TX %5 - retries %6")
      .arg(busy ? QStringLiteral("Channel busy") : QStringLiteral("Channel clear"),
           packetSignal ? QStringLiteral("packet signal") : transmitPhaseText(phase))
      .arg(endpoint.scheduler_stats.queued)
      .arg(endpoint.link_stats.received)
      .arg(endpoint.link_stats.transmitted)
      .arg(runtime.stalls + endpoint.chat_fragments_retransmitted);
}

QString formatAx1200DiagnosticsDetail(const Ax1200RadioRuntimeStats& runtime,
                                      const transport::ax25::Ax25ExtendedRuntimeStats& endpoint, bool busy,
                                      bool packetSignal, RadioTransmitPhase phase) {
  const auto& s = endpoint.scheduler_stats;
  const auto& l = endpoint.link_stats;
  // Makes each counter a string, which lets one arg call fill a whole line's markers in a single
  // pass.
  auto n = [](std::uint64_t v) { return QString::number(v); };
  QStringList lines;
  lines << QStringLiteral("Channel: %1").arg(busy ? QStringLiteral("busy") : QStringLiteral("clear"))
        << QStringLiteral("Packet acquisition: %1").arg(packetSignal ? QStringLiteral("active") : QStringLiteral("idle"))
        << QStringLiteral("Transmit phase: %1").arg(transmitPhaseText(phase))
        << QStringLiteral(
               "Scheduler: queued %1, transmitted %2, busy deferrals %3, persistence deferrals %4, fairness "
               "promotions %5, cancelled %6, dropped %7")
               .arg(n(s.queued), n(s.transmitted), n(s.busy_deferrals), n(s.persistence_deferrals),
                    n(s.fairness_promotions), n(s.cancelled), n(s.dropped))
        << QStringLiteral("Link: received %1, transmitted %2, rejected %3, dropped %4")
               .arg(n(l.received), n(l.transmitted), n(l.rejected), n(l.dropped))
        << QStringLiteral(
               "TDN: TDN1 RX %1, TDN2 RX %2, chat fragments RX %3, retransmitted %4, ACKs sent %5 / received %6")
               .arg(n(endpoint.tdn1_messages_received), n(endpoint.tdn2_packets_received),
                    n(endpoint.chat_fragments_received), n(endpoint.chat_fragments_retransmitted),
                    n(endpoint.acks_sent), n(endpoint.acks_received))
        << QStringLiteral(
               "Runtime: discontinuities %1, oversized blocks %2, stalls %3, PTT failures %4, emergency stops %5, "
               "dropped events %6/%7/%8")
               .arg(n(runtime.receive_discontinuities), n(runtime.oversized_blocks), n(runtime.stalls),
                    n(runtime.ptt_failures), n(runtime.emergency_stops), n(runtime.dropped_events),
                    n(runtime.deliveries_dropped), n(runtime.file_events_dropped))
        << QStringLiteral("Rescued: %1 frames on the inner CRC (AX.25 FCS failed), %2 with no closing flag")
               .arg(n(endpoint.frames_recovered), n(runtime.rescued_without_closing_flag))
        << QStringLiteral("Waveform ready at key: %1 samples").arg(n(runtime.waveform_samples_at_key))
        << QStringLiteral("Rescued by receive conditioning: %1 frames").arg(n(runtime.rescued_by_conditioning));
  // The separator goes between lines, so the text has no newline at its end.
  return lines.join(QLatin1Char('\n'));
}

}  // namespace tandrel::desktop
