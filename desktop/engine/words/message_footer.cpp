/*
 * Builds the status line under a message bubble as a list of HTML fragments, one list for sent
 * rows and another for received ones, which join_meta then makes into a single line. The builders
 * append an empty string for a fact that does not apply and leave it to join_meta to drop it.
 * Fields that can quote station text are escaped before they are coloured, because join_meta takes
 * a "<" for the start of a tag. Delivery states are first reduced to a step number, from which
 * both wording and colour follow.
 */
#include "desktop/engine/words/message_footer.h"

#include <QCoreApplication>

#include <cmath>

#include "desktop/engine/hub/engine_history_outcomes.h"
#include "desktop/engine/radio/reception_evidence.h"

namespace tandrel::desktop {
namespace {

using transport::LinkTransportKind;

// std::round turns -0.4 into -0.0, which compares equal to 0.0 and is replaced, so the text is
// "0"; -2.5 gives "-3".
QString whole(double value) {
  double r = std::round(value);  // half away from zero
  if (r == 0.0) r = 0.0;         // no negative zero
  return QString::number(r, 'f', 0);
}

// AX1200 has one fixed label and HX48 shows the profile stored with the row; other bearers need an
// FSQ mode. A missing profile or mode gives an empty label, so no field appears.
QString profile_label(LinkTransportKind bearer, const std::optional<FsqMode>& mode,
                      const std::optional<std::string>& physical) {
  if (bearer == LinkTransportKind::ax25) return QStringLiteral("AX1200");
  if (bearer == LinkTransportKind::hx48) return physical ? QString::fromStdString(*physical) : QString();
  if (!mode) return {};
  const auto label = fsq_mode_info(*mode).label;
  return QString::fromLatin1(label.data(), static_cast<qsizetype>(label.size()));
}

QString profile_field(const ConversationMessage& row, const FooterContext& context) {
  const QString label = bearer_profile_label(row);
  if (label.isEmpty()) return {};
  return QStringLiteral("<span style='color:%1;font-weight:700'>%2</span>").arg(context.accent, label.toHtmlEscaped());
}

// Empty text must stay empty: wrapped in a span it would pass join_meta's empty test and leave a
// blank field between two bars.
QString escaped_in(const QString& colour, const QString& text) {
  return text.isEmpty() ? QString() : coloured(colour, text.toHtmlEscaped());
}

}  // namespace

// The table is indexed by the numeric value of the state, so it must change together with the
// order of DeliveryState. The steps are 0 queued, 1 sending, 2 sent, 3 delivered, 4 failed and 5
// cancelled; value 8 gives 3, for instance. Values from 10 up count as failed.
int delivery_step(DeliveryState state) {
  static constexpr int kSteps[] = {0, 0, 1, 1, 2, 4, 5, 1, 3, 1};
  const auto value = static_cast<std::uint32_t>(state);
  return value < 10 ? kSteps[value] : 4;
}

// Without our own modem on the air the word stops at the handover, whether or not the message is
// routed.
QString sent_state_word(bool own_modem_transmits, bool routed) {
  if (!own_modem_transmits) return QCoreApplication::translate("delivery", "Handed to the radio");
  return routed ? QCoreApplication::translate("delivery", "Sent to relay")
                : QCoreApplication::translate("delivery", "Sent");
}

QString delivery_step_text(const ConversationMessage& row, bool own_modem_transmits) {
  switch (delivery_step(row.delivery)) {
    case 0: return QObject::tr("Queued");
    case 1: return QObject::tr("Sending");
    // An empty relay string counts as no relay.
    case 2: return sent_state_word(own_modem_transmits, row.relay_via && !row.relay_via->empty());
    case 3: return QObject::tr("Delivered");
    case 5: return QObject::tr("Cancelled");
    default: return QObject::tr("Failed");
  }
}

// A finite figure wins over the flag: 12.4 reads "12" even with above_range set, and 40.3 reads
// "40+". The flag decides when the figure is missing or not finite.
QString snr_value_text(std::optional<double> snr, bool above_range) {
  if (snr && std::isfinite(*snr)) return *snr > 40.0 ? QStringLiteral("40+") : whole(*snr);
  return above_range ? QStringLiteral("40+") : QStringLiteral("--");
}

// Here the flag wins instead: 12.4 with above_range set reads "40+".
QString station_snr_value_text(std::optional<double> snr, bool above_range) {
  return above_range ? QStringLiteral("40+") : snr_value_text(snr, false);
}

QString snr_field_text(const ConversationMessage& row) {
  return QObject::tr("SNR %1 dB").arg(snr_value_text(row.snr, row.snr_above_range));
}

double decode_threshold_db(FsqMode mode) {
  const auto& info = fsq_mode_info(mode);
  const auto speed = static_cast<std::uint32_t>(info.speed);
  const double base = speed == 0 ? -16.5 : speed == 1 ? -15.0 : speed == 2 ? -13.5 : -10.0;
  // Each tenfold increase in lanes raises the threshold by 10 dB: speed 1 with 4 lanes gives -15.0
  // + 6.0, about -9.0. Zero lanes count as one, since the logarithm of zero is minus infinity.
  return base + 10.0 * std::log10(static_cast<double>(info.lanes == 0 ? 1 : info.lanes));
}

// Positive when the signal was above the threshold: -10 dB at speed 0 on one lane gives 6.5. Other
// bearers, and rows without a mode or a finite SNR, have no margin.
std::optional<double> decode_margin_db(const ConversationMessage& row) {
  if (row.transport_kind != LinkTransportKind::fsq || !row.mode || !row.snr || !std::isfinite(*row.snr)) return {};
  return *row.snr - decode_threshold_db(*row.mode);
}

QString crc_note_text(const ConversationMessage& row) {
  // The flag has three states, and an unset one gives no note.
  if (row.incoming && row.transport_kind == LinkTransportKind::fsq && row.crc16_present && !*row.crc16_present)
    return QObject::tr("no CRC");
  return {};
}

// Zero takes a plus sign, and as whole() never yields "-0", a value of -0.3 reads "+0".
QString signed_whole_db(double value) {
  const QString text = whole(value);
  return text.startsWith(u'-') ? text : u'+' + text;
}

// Slots count from 0 in the code and from 1 on screen. With fewer than two slots the number would
// tell the reader nothing.
QString slot_field_text(const ConversationMessage& row, std::uint64_t slot, std::uint64_t slot_count) {
  if (!bearer_has_channel_slots(row) || slot_count < 2) return {};
  return QObject::tr("slot %1").arg(slot + 1);
}

bool bearer_has_channel_slots(const ConversationMessage& row) { return row.transport_kind == LinkTransportKind::fsq; }

QString bearer_profile_label(const ConversationMessage& row) {
  return profile_label(row.transport_kind, row.mode, row.physical_profile);
}

QString bearer_profile_label(const HeardStation& station) {
  if (!station.last_bearer) return {};
  return profile_label(*station.last_bearer, station.last_fsq_mode, station.last_physical_profile);
}

// The text goes in as it is, so callers must escape it first.
QString coloured(const QString& colour, const QString& text) {
  return QStringLiteral("<span style='color:%1'>%2</span>").arg(colour, text);
}

QStringList sent_footer_fields(const ConversationMessage& row, const FooterContext& context) {
  QStringList fields{context.time_text, profile_field(row, context),
                     slot_field_text(row, context.slot, context.slot_count)};
  const int step = delivery_step(row.delivery);
  if (step == 2 || step == 3) {
    fields << coloured(context.good, delivery_step_text(row, context.own_modem_transmits));
  } else if (step == 5) {
    fields << coloured(context.dim, QObject::tr("Cancelled"));
  } else if (step == 1 || (step == 0 && context.shown_as_sending)) {
    fields << coloured(context.warn, QObject::tr("Sending"));
  } else if (step == 0) {
    fields << coloured(context.warn, QObject::tr("Queued"));
  } else {
    fields << coloured(context.bad, QObject::tr("Failed"));
  }
  fields << escaped_in(context.accent, context.note);
  fields << context.answer_status.toHtmlEscaped();
  fields << escaped_in(context.warn, QString::fromStdString(unanswered_outcome_text(row)));
  fields << escaped_in(context.accent, service_traffic_label(row.role, row.automatic, row.incoming));
  if (row.transport_kind == LinkTransportKind::ax25 && row.ax_total_units > 1)
    fields << context.ax_progress.toHtmlEscaped();
  fields << escaped_in(context.accent, route_evidence_text(row));
  if (row.relayed_from)
    fields << escaped_in(context.accent, QObject::tr("relayed for %1").arg(QString::fromStdString(*row.relayed_from).toUpper()));
  return fields;
}

QStringList received_footer_fields(const ConversationMessage& row, const FooterContext& context) {
  QString mark;
  const QString relay = carrying_relay(row);
  // A known relay is named; a row with just an origin is marked "relayed".
  if (!relay.isEmpty()) {
    mark = QObject::tr("via %1").arg(relay);
  } else if (row.relayed_from && !row.relayed_from->empty()) {
    mark = QObject::tr("relayed");
  }
  // A relayed copy's signal and link figure were measured on the station
  // that put it on the air, never on its origin: they are shown with that
  // relay's mark, and not at all when the relay is not known.
  const bool relayed = relayed_arrival(row).has_value();
  QStringList fields{context.time_text};
  if (!relayed) {
    fields << snr_field_text(row) << reception_link_quality_html(row);
  } else if (!relay.isEmpty()) {
    fields << escaped_in(context.accent, QObject::tr("%1 %2").arg(snr_field_text(row), mark))
           << reception_link_quality_html(row);
  }
  fields << profile_field(row, context) << slot_field_text(row, context.slot, context.slot_count);
  const QString speed = realized_speed_html(row);
  // The realized speed takes this place when there is one, otherwise the request's air time does.
  fields << (speed.isEmpty() ? request_air_time_text(row) : speed);
  // With a known relay the mark already stands beside the SNR, so adding it again would show it
  // twice.
  if (!relayed || relay.isEmpty()) fields << escaped_in(context.accent, mark);
  if (row.transport_kind == LinkTransportKind::ax25) {
    if (row.fec_recovered) fields << QObject::tr("FEC recovered");
    if (row.partial)
      fields << (context.ax_progress.isEmpty() ? QObject::tr("live partial") : context.ax_progress.toHtmlEscaped());
    if (row.gap_before) fields << QObject::tr("missing packet");
    if (row.repaired) fields << QObject::tr("gap repaired");
  }
  fields << context.answer_status.toHtmlEscaped();
  const QString route = action_route(row);
  // A route that repeats the mark or merely says "direct" adds nothing.
  if (!route.isEmpty() && route != QStringLiteral("direct") && route != mark) fields << escaped_in(context.accent, route);
  fields << escaped_in(context.warn, low_margin_text(row));
  fields << crc_note_text(row);
  if (row.transport_kind == LinkTransportKind::ax25 && row.application_profile == 3) fields << QStringLiteral("APRS");
  return fields;
}

// Keeps each field on one line: outside tags, spaces become non-breaking and a word joiner follows
// each hyphen and slash, so "SNR 12 dB" becomes "SNR&nbsp;12&nbsp;dB". The line can then wrap at
// the plain space before the separator bar.
QString join_meta(const QStringList& fields) {
  QStringList kept;
  for (const QString& field : fields) {
    if (field.isEmpty()) continue;
    QString out;
    out.reserve(field.size() * 2);
    bool inTag = false;
    for (QChar c : field) {
      // Tags are copied unchanged, since a replaced space between a tag's name and its style
      // attribute would break the markup.
      if (inTag) {
        out += c;
        if (c == u'>') inTag = false;
      } else if (c == u'<') {
        inTag = true;
        out += c;
      } else if (c == u' ') {
        out += QStringLiteral("&nbsp;");
      } else if (c == u'-' || c == u'/') {
        out += c;
        out += QStringLiteral("&#8288;");
      } else {
        out += c;
      }
    }
    kept << out;
  }
  return kept.join(QStringLiteral(" <span style='color:#5a6672'>|</span>&#8288;&nbsp;&nbsp;"));
}

}  // namespace tandrel::desktop
