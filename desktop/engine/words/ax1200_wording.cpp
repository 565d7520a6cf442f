/*
 * Words the AX1200 states for the operator, joins incoming chat fragments into one body, and packs
 * and unpacks mailbox notes. Failures that concern a relay borrow their sentences from the
 * capability words, so they read alike wherever they appear. The functions keep no state of their
 * own: applyAx1200Fragment leaves its pieces and counts in the message, where
 * ax1200DeliveryProgressText can read them later. A mailbox note goes through a wrap and unwrap
 * pair that must agree on one header.
 */
#include "desktop/engine/words/ax1200_wording.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/words/capability_words.h"

namespace tandrel::desktop {

namespace {

using transport::ax25::Ax25FailureReason;

// The English text is the lookup key within this context and is also what is shown when no
// translation exists, so rewording a sentence detaches its translation.
QString axTr(const char* text) { return QCoreApplication::translate("Ax1200Wording", text); }

// Written by wrapAxMailboxNote and matched, case included, by unwrapAxMailboxNote; changing it
// would leave notes already written unrecognised.
const QString kMailboxHeader = QStringLiteral("TDN2-MAILBOX/1");

}  // namespace

// A gap in the sample count that is not flagged as an error becomes a mild notice. The same reason
// with the flag set falls through and is reported as an error.
RuntimeFaultWords runtimeFaultWording(const RadioRuntimeFault& fault) {
  if (fault.reason == AudioFaultReason::SampleIndexDiscontinuity && !fault.is_error) {
    return {axTr("Receive audio skipped a moment (the sound card or this computer fell behind); a packet heard just "
               "then may have been missed."),
            false};
  }
  // Length is passed explicitly, so the conversion does not depend on a terminating zero.
  return {QString::fromUtf8(fault.message.data(), static_cast<qsizetype>(fault.message.size())), true};
}

// Selects by number, so the cases must follow the enumerators' values. Zero gives an empty string,
// which tells "no failure" apart from an unknown reason.
QString ax1200FailureText(Ax25FailureReason reason) {
  switch (static_cast<std::uint8_t>(reason)) {
    case 0: return {};
    case 1: return axTr("Could not confirm what the other station supports");
    case 2: return axTr("The radio link would not take the packet");
    case 3: return axTr("Keldrin could not build the packet");
    case 4: return axTr("The other station does not support this kind of delivery");
    case 5: return axTr("No acknowledgement came back, even after retrying");
    case 6: return axTr("Could not save the transfer on this computer");
    case 7: return axTr("What arrived failed its integrity check");
    case 8: return axTr("What was being sent is no longer available");
    case 9: return axTr("The message's details were not valid");
    case 10: return axTr("Cancelled by the operator");
    case 11: return axTr("Too much is already waiting to transmit on AX1200");
    case 12: return axTr("This chat format cannot carry a relayed route");
    case 13: return axTr("Relayed messages are sent Live");
    case 14: return axTr("Too long to relay");
    case 15: return EngineController::capabilityRefusalWords(CapabilityRefusal::no_relay, QString());
    // No relay is known at this point; the empty name makes the sentence start with "That
    // station".
    case 16: return capabilityRelayUnconfirmedText(QString());
    case 17: return axTr("Not sent: transmitting was stopped (Stop TX)");
    case 18:
      return axTr("The file is larger than this station or the other station allows, or its name is too long to send.");
    case 19: return axTr("Not sent: the transmitter is off");
    default: return axTr("AX1200 delivery failed for an unknown reason");
  }
}

// Covers the block from 12 to 16, both ends included, so renumbering the reasons means revisiting
// this range. For example, 16 is true and 17, the Stop TX case, is false.
bool ax1200RouteFailureWorded(Ax25FailureReason reason) {
  const auto v = static_cast<std::uint8_t>(reason);
  return v >= 12 && v <= 16;
}

// Words just the two reasons whose sentence names the relay; for other reasons the result is
// empty.
QString ax1200RouteFailureText(Ax25FailureReason reason, const QString& relay, const QDateTime&) {
  if (reason == Ax25FailureReason::relay_declines) {
    return EngineController::capabilityRefusalWords(CapabilityRefusal::no_relay, relay);
  }
  if (reason == Ax25FailureReason::relay_silent) return capabilityRelayUnconfirmedText(relay);
  return {};
}

QString ax1200RelayCheckingText(const QString& relay) {
  return EngineController::capabilityRefusalWords(CapabilityRefusal::checking_relay, relay);
}

// Adds what the operator can do next where the reason allows it, and falls back to the general
// failure text for the rest. The two relay reasons share their words with ax1200RouteFailureText.
QString ax1200RouteRefusalText(const transport::ax25::Ax25RouteRefusal& refusal, const QDateTime& now) {
  const QString relay = QString::fromStdString(refusal.relay);
  switch (refusal.reason) {
    case Ax25FailureReason::format_cannot_route:
      return axTr("Can't send through a relay: Chat format is set to “Compatible with older Keldrin versions”, which "
                "can't carry a route. Set Chat format to Automatic, or send it direct.");
    case Ax25FailureReason::relay_live_only:
      return axTr("Relayed messages are sent Live. Turn off Verified for this message, or send it direct.");
    case Ax25FailureReason::too_long_to_relay:
      return axTr("Too long to relay: %1 of %2 bytes. Shorten it, or send it direct.").arg(refusal.size).arg(refusal.limit);
    case Ax25FailureReason::relay_declines:
    case Ax25FailureReason::relay_silent: return ax1200RouteFailureText(refusal.reason, relay, now);
    default: return ax1200FailureText(refusal.reason);
  }
}

// These numbers matter elsewhere too: ax1200OneFragmentOfMany treats 0 and 4 as whole messages,
// and applyAx1200Fragment marks 3 as repaired.
QString ax1200PresentationText(transport::ax25::Ax25PresentationAction action) {
  switch (static_cast<std::uint8_t>(action)) {
    case 0: return QStringLiteral("complete");
    case 1: return QStringLiteral("live append");
    case 2: return QStringLiteral("live append with gap");
    case 3: return QStringLiteral("gap repair");
    case 4: return QStringLiteral("transfer status");
    default: return QStringLiteral("unknown");
  }
}

QString ax1200DeliveryModeText(transport::Ax25DeliveryMode mode) {
  switch (static_cast<std::uint8_t>(mode)) {
    case 0: return QStringLiteral("Automatic");
    case 1: return QStringLiteral("Live");
    case 2: return QStringLiteral("Verified");
    default: return QStringLiteral("Unknown");
  }
}

// Without a signal figure the sentence ends early, even if an offset was reported. With 7.5 dB and
// an offset of 12 Hz, "abc" gives "ABC heard you at 7.5 dB, offset 12 Hz".
QString formatSignalReportAnswer(const QString& station, const transport::ax25::Tdn2SignalMetricsReport& report) {
  const QString name = station.isEmpty() ? QStringLiteral("The station") : station.toUpper();
  if (!report.has_snr) return QStringLiteral("%1 heard you, but could not measure the signal").arg(name);
  QString text = QStringLiteral("%1 heard you at %2 dB").arg(name, QString::number(report.snr_db, 'f', 1));
  if (report.has_frequency_offset) {
    text += QStringLiteral(", offset %1 Hz").arg(QString::number(report.frequency_offset_hz, 'f', 0));
  }
  return text;
}

bool ax1200OneFragmentOfMany(std::uint8_t presentation, std::uint32_t fragmentCount) {
  return !(presentation == 0 || presentation == 4 || fragmentCount <= 1);
}

bool ax1200OneFragmentOfMany(const transport::Ax25MessageMetadata& d) {
  return ax1200OneFragmentOfMany(d.presentation, d.fragment_count);
}

void applyAx1200Fragment(ConversationMessage& m, std::string text, const transport::Ax25MessageMetadata& d) {
  // Checked before the message is touched. The highest index let through is 4095, so index plus
  // one cannot overflow and the rebuild below walks at most 4096 places.
  if (d.fragment_count > kAx1200MaxFragments || d.fragment_index >= kAx1200MaxFragments) return;
  m.ax_presentation = d.presentation;
  // Both flags stick: a later ordinary fragment does not clear a recovery or repair already
  // recorded.
  if (!m.fec_recovered) m.fec_recovered = d.fec_recovered;
  if (!m.repaired) m.repaired = d.presentation == 3 || d.repaired;
  // A whole message replaces whatever had been assembled and counts as complete. With a fragment
  // count of 0 the totals become 0 too, and the progress text stays empty.
  if (!ax1200OneFragmentOfMany(d)) {
    m.body = std::move(text);
    m.ax_fragment_count = d.fragment_count;
    m.ax_fragments.clear();
    if (d.fragment_count != 0) m.ax_fragments.emplace(d.fragment_index, m.body);
    m.ax_acknowledged_units = d.fragment_count;
    m.ax_total_units = d.fragment_count;
    m.partial = false;
    m.gap_before = false;
    return;
  }
  // The total can grow but not shrink. Index 4 arriving with a stated count of 3 raises it to 5,
  // so the rebuild still reaches that piece.
  m.ax_fragment_count = std::max({m.ax_fragment_count, d.fragment_count, d.fragment_index + 1});
  // A repeated index overwrites its earlier text, and the map's size then does not count it twice.
  m.ax_fragments[d.fragment_index] = std::move(text);
  m.ax_total_units = m.ax_fragment_count;
  m.ax_acknowledged_units = static_cast<std::uint32_t>(m.ax_fragments.size());
  m.partial = m.ax_acknowledged_units < m.ax_fragment_count;
  // The body is rebuilt from the stored pieces at each arrival, so the order in which they came in
  // does not matter.
  m.body.clear();
  m.gap_before = false;
  std::optional<std::uint32_t> gapStart;
  // A gap is written once a later piece closes it. With pieces 0 and 3 of 5 holding A and D, the
  // body is A, "[missing packets 2-3]", D on three lines; the missing last piece shows in partial
  // alone.
  for (std::uint32_t i = 0; i < m.ax_fragment_count; ++i) {
    const auto found = m.ax_fragments.find(i);
    if (found == m.ax_fragments.end()) {
      if (!gapStart) gapStart = i;
      continue;
    }
    if (gapStart) {
      if (!m.body.empty()) m.body += '\n';
      // Packets are numbered from 1 for the reader, so the index of the piece just found equals
      // the number of the last one missing.
      m.body += *gapStart + 1 == i ? "[missing packet " + std::to_string(i) + "]"
                                   : "[missing packets " + std::to_string(*gapStart + 1) + "-" + std::to_string(i) + "]";
      m.body += '\n';
      m.gap_before = true;
      gapStart.reset();
    }
    m.body += found->second;
  }
}

// Gives, for example, "3/5 packets - retry 1".
QString ax1200DeliveryProgressText(const ConversationMessage& m) {
  if (m.ax_total_units == 0) return {};
  QString text = axTr("%1/%2 packets").arg(m.ax_acknowledged_units).arg(m.ax_total_units);
  if (m.ax_retries != 0) text += axTr(" - retry %1").arg(m.ax_retries);
  return text;
}

// A line break in the name could end the header early. The single arg call fills the markers in
// one pass, so a "%2" typed in the name or body stays as it is.
QString wrapAxMailboxNote(const QString& name, const QString& body) {
  if (name.contains(QLatin1Char('\r')) || name.contains(QLatin1Char('\n'))) return {};
  return QStringLiteral("%1\nName: %2\n\n%3").arg(kMailboxHeader, name, body);
}

std::optional<std::pair<QString, QString>> unwrapAxMailboxNote(const QString& text) {
  if (!text.startsWith(kMailboxHeader)) return std::nullopt;
  // The blank line that comes first ends the header, whichever line ends it uses.
  const qsizetype lf = text.indexOf(QStringLiteral("\n\n"));
  const qsizetype crlf = text.indexOf(QStringLiteral("\r\n\r\n"));
  qsizetype bodyStart = -1;
  // The earlier blank line wins, so one inside the body cannot move the split. For a note named
  // "x" with plain line feeds it sits at index 22 and the body starts at 24.
  if (lf >= 0 && (crlf < 0 || lf < crlf)) {
    bodyStart = lf + 2;
  } else if (crlf >= 0) {
    bodyStart = crlf + 4;
  } else {
    return std::nullopt;
  }
  static const QRegularExpression lineEnd(QStringLiteral("\r?\n"));
  QString name;
  bool found = false;
  // Searches the header alone, so a "Name:" line in the body is ignored. If the header has
  // several, the last one counts.
  for (const QString& line : text.left(bodyStart).split(lineEnd)) {
    if (line.startsWith(QLatin1String("name:"), Qt::CaseInsensitive)) {
      name = line.mid(5).trimmed();
      found = true;
    }
  }
  // A name of nothing but spaces trims to empty and counts as missing.
  if (!found || name.isEmpty()) return std::nullopt;
  return std::pair{name, text.mid(bodyStart)};
}

}  // namespace tandrel::desktop
