/*
 * Turns a stored message row into the words and figures shown about its reception: who sent it,
 * which relay put it on the air, how far a sent message is known to have got, and how good the
 * signal was. Small predicates first decide whether a row's optional fields are usable, and the
 * text builders give an empty string when they are not. A relayed row has two stations, the origin
 * and the one heard here; conversations follow the origin, link figures the one heard. The last
 * functions reduce many rows to the newest link figure per heard station.
 */
#include "desktop/engine/radio/reception_evidence.h"

#include <QDateTime>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/ax25/tdn2_packet.h"
#include "core/runtimes/station_action_mapping.h"
#include "desktop/engine/words/message_footer.h"

namespace tandrel::desktop {
namespace {

using transport::LinkTransportKind;

QString text_of(const std::optional<std::string>& s) { return s ? QString::fromStdString(*s) : QString(); }
// An empty string counts the same as an absent one, so a blank field cannot select a relay or
// route.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

QDateTime local_time(WallTime when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms);
}

std::optional<double> clamped_quality(const ConversationMessage& row) {
  // The finite check has to come before the clamp, because std::clamp passes NaN through.
  if (!row.incoming || !row.link_quality || !std::isfinite(*row.link_quality)) return {};
  return std::clamp(*row.link_quality, 0.0, 100.0);
}

int speed_count(const ConversationMessage& row) {
  // A signal report answer over AX.25 is shown as a sentence but was sent as a block, so the 18
  // bytes on the air are counted and not the sentence's length. received_footer_tip repeats both
  // the test and the 18; keep them in step.
  if (row.incoming && row.transport_kind == LinkTransportKind::ax25 && carries_signal_report_answer(row)) return 18;
  return static_cast<int>(row.body.size());
}

// Guards the division in realized_speed_html: zero, negative, NaN and infinite times all fail.
bool has_speed(const ConversationMessage& row) {
  return row.rx_seconds && *row.rx_seconds > 0.0 && std::isfinite(*row.rx_seconds) && !row.body.empty();
}

// Needs an empty body where has_speed needs a filled one, so a row shows a speed or an air time,
// not both.
bool has_air_time(const ConversationMessage& row) {
  return row.incoming && row.body.empty() && row.command != DirectedCommand::None &&
         row.command != DirectedCommand::Unknown && row.rx_seconds && std::isfinite(*row.rx_seconds) &&
         *row.rx_seconds > 0.0;
}

bool same_name(const QString& a, const QString& b) { return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0; }

}  // namespace

// The origin of the message, with its case left as stored; callers fold it to suit, lower for keys
// and upper for display.
QString reception_source(const ConversationMessage& row) {
  if (row.incoming && row.relayed_from) return QString::fromStdString(*row.relayed_from);
  return text_of(row.source);
}

// Unlike reception_source, this does not ask whether the row is incoming, and it passes over an
// empty relayed_from.
QString answering_station(const ConversationMessage& row) {
  if (filled(row.relayed_from)) return text_of(row.relayed_from).toUpper();
  return text_of(row.source).toUpper();
}

// The station that put this copy on the air, taken from the most direct record: the AX.25 via,
// then the last hop of the relay path, then a source that differs from the origin. Empty means
// that no relay can be named.
QString carrying_relay(const ConversationMessage& row) {
  if (!row.incoming) return {};
  if (filled(row.ax_via)) return text_of(row.ax_via).trimmed().toUpper();
  if (filled(row.relay_via)) {
    const QStringList hops = text_of(row.relay_via).split(u';');
    // Hops are read from the end because the last one is nearest to this station: "r1;r2;" skips
    // the empty tail and gives R2.
    for (auto it = hops.crbegin(); it != hops.crend(); ++it) {
      if (it->isEmpty()) continue;
      if (!it->trimmed().isEmpty()) return it->trimmed().toUpper();
      // A last hop made only of spaces ends the search, so an earlier hop is not named in its
      // place; the source check below decides instead.
      break;
    }
  }
  if (filled(row.relayed_from) && filled(row.source)) {
    const QString from = text_of(row.relayed_from).trimmed().toUpper();
    const QString source = text_of(row.source).trimmed().toUpper();
    // When origin and source are the same, the source says nothing about who relayed the message.
    if (from != source) return source;
  }
  return {};
}

// The lower-case key of the station whose signal was received. For a relayed row whose relay is
// unknown this is empty rather than the origin, so a measurement is not credited to a station that
// was not heard.
QString heard_station(const ConversationMessage& row) {
  if (!row.incoming) return {};
  if (filled(row.relayed_from) || filled(row.ax_via)) return carrying_relay(row).toLower();
  return text_of(row.source).trimmed().toLower();
}

std::optional<RelayedArrival> relayed_arrival(const ConversationMessage& row) {
  if (!row.incoming || !(filled(row.relayed_from) || filled(row.ax_via))) return std::nullopt;
  RelayedArrival arrival;
  arrival.origin_key = reception_source(row).trimmed().toLower();
  if (filled(row.ax_via)) {
    arrival.relay = text_of(row.ax_via);
  } else if (filled(row.relay_via)) {
    // The whole path is kept here, "r1;r2" as "R1;R2", whereas carrying_relay picks out the last
    // hop.
    arrival.relay = text_of(row.relay_via);
  } else if (row.source && row.source != row.relayed_from) {
    arrival.relay = text_of(row.source);
  }
  arrival.relay = arrival.relay.trimmed().toUpper();
  arrival.arrived_at = row.timestamp;
  return arrival;
}

// Applies only to AX.25 rows whose command needs station actions; others get an empty string. An
// AX.25 via outranks the relay path, and the relay path counts only for outgoing rows.
QString action_route(const ConversationMessage& row) {
  if (row.transport_kind != LinkTransportKind::ax25 || !engine::ax1200_command_needs_station_actions(row.command))
    return {};
  if (filled(row.ax_via)) return QObject::tr("via %1").arg(text_of(row.ax_via).toUpper());
  if (row.incoming || !filled(row.relay_via)) return QStringLiteral("direct");
  return QObject::tr("through %1").arg(text_of(row.relay_via).toUpper());
}

QString evidence_clock(WallTime when) { return local_time(when).toString(QStringLiteral("HH:mm")); }

QString evidence_kind_words(RouteEvidenceKind kind) {
  switch (kind) {
    case RouteEvidenceKind::relay_overheard: return QObject::tr("this station overheard the relay retransmitting it");
    case RouteEvidenceKind::tdn2_relay_heard: return QObject::tr("the relay's own wrapped retransmission was heard (TDN2)");
    case RouteEvidenceKind::digipeat_heard: return QObject::tr("the digipeater's repeat of the frame was heard (AX.25)");
    case RouteEvidenceKind::destination_receipt: return QObject::tr("the destination sent a receipt");
    case RouteEvidenceKind::hx48_relay_heard: return QObject::tr("the relay's own wrapped retransmission was heard (HX48)");
    default: return {};
  }
}

namespace {

// An FSQ chat sent through a relay whose addressee has not confirmed it:
// an FSQ station sends its receipt only to a station whose capability token
// it heard, and a relay passes no token on, so carried is as far as it goes.
bool unconfirmable_fsq_relayed_chat(const ConversationMessage& row) {
  // end_to_end 1 is the state route_evidence_text shows as delivered, so a confirmed message no
  // longer matches.
  return !row.incoming && row.transport_kind == LinkTransportKind::fsq && row.command == DirectedCommand::None &&
         row.role == MessageRole::none && !row.automatic && filled(row.relay_via) && row.end_to_end != 1;
}

}  // namespace

// Builds one line for an outgoing relayed message, such as "via R1 · carried 14:05 · delivered
// 14:07". Each clock time is added only if it was recorded, and delivery is tested apart from
// carriage, so "unconfirmed" and "delivered" can stand together.
QString route_evidence_text(const ConversationMessage& row) {
  if (row.incoming || !filled(row.relay_via)) return {};
  QString text = QObject::tr("via %1").arg(text_of(row.relay_via).toUpper());
  // Progress 0 marks a message with no journey recorded, as the tip explains, so the route stands
  // alone.
  if (row.relay_progress == 0) return text;
  if (row.relay_progress == 1) text += QObject::tr(" · unconfirmed");
  if (row.relay_progress == 2) {
    text += QObject::tr(" · carried");
    if (row.carried_at) text += u' ' + evidence_clock(*row.carried_at);
    if (unconfirmable_fsq_relayed_chat(row)) text += QObject::tr("; an FSQ station does not confirm relayed chats");
  }
  if (row.end_to_end == 1) {
    text += QObject::tr(" · delivered");
    if (row.delivered_at) text += u' ' + evidence_clock(*row.delivered_at);
  }
  return text;
}

QString route_evidence_tip(const ConversationMessage& row) {
  // Using the line itself as the test gives the tip to exactly the rows that have a line.
  if (route_evidence_text(row).isEmpty()) return {};
  QStringList lines;
  if (row.relay_progress == 0) {
    lines << QObject::tr("Sent through the named route. This message predates journey tracking, so nothing further "
                         "was recorded.");
  } else if (row.relay_progress == 1) {
    lines << QObject::tr("The relay has not been observed carrying this message. That is not failure: many relays "
                         "simply cannot be overheard from here, and no confirmation is ever required.");
  } else if (row.relay_progress == 2) {
    lines << QObject::tr("Carried: %1.").arg(evidence_kind_words(row.carried_evidence));
  }
  // At most one closing line is added. Delivery wins, then the FSQ explanation, then the general
  // one; the FSQ case must precede the general case, which would otherwise take it. Progress 0
  // gets neither explanation.
  if (row.end_to_end == 1) {
    lines << QObject::tr("Delivered: %1.").arg(evidence_kind_words(row.delivered_evidence));
  } else if (row.relay_progress != 0 && unconfirmable_fsq_relayed_chat(row)) {
    lines << QObject::tr("An FSQ station does not confirm relayed chats: it sends its receipt only to a station whose "
                         "capability token it has heard, and a relay passes no token on. Carried is as far as this "
                         "message can be followed.");
  } else if (row.relay_progress != 0) {
    lines << QObject::tr("The destination has not confirmed receipt; only a receipt from the destination itself ever "
                         "says \"delivered\".");
  }
  return lines.join(u'\n');
}

QString reception_link_quality_html(const ConversationMessage& row) {
  const auto q = clamped_quality(row);
  if (!q) return {};
  // The colour is chosen before rounding: 79.6 is printed as 80% but takes the middle colour.
  const char* colour = *q >= 80.0 ? "#16794b" : *q >= 50.0 ? "#9a6700" : "#b42318";
  return QStringLiteral("<span style='background-color:%1;color:#ffffff;font-weight:600'>&nbsp;%2%&nbsp;</span>")
      .arg(QLatin1String(colour), QString::number(*q, 'f', 0));
}

QString realized_speed_html(const ConversationMessage& row) {
  if (!has_speed(row)) return {};
  const double cps = speed_count(row) / *row.rx_seconds;
  // A word counts as five characters: 120 characters in 60 s are 2.0 ch/s and 24 wpm.
  const double wpm = cps * 60.0 / 5.0;
  return QObject::tr("%1 ch/s (%2 wpm)").arg(QString::number(cps, 'f', cps < 10.0 ? 1 : 0), QString::number(wpm, 'f', 0));
}

QString request_air_time_text(const ConversationMessage& row) {
  if (!has_air_time(row)) return {};
  return QObject::tr("%1 s on air").arg(QString::number(*row.rx_seconds, 'f', 1));
}

QString low_margin_text(const ConversationMessage& row) {
  const auto margin = decode_margin_db(row);
  // Only margins under 6 dB are mentioned; exactly 6 dB stays silent.
  if (!margin || *margin >= 6.0) return {};
  return QObject::tr("low margin %1 dB").arg(signed_whole_db(*margin));
}

// Collects one paragraph for each figure the row has, using the same predicates as the footer
// texts above, so that a figure and its explanation appear under the same conditions. The SNR
// paragraph is present for every row.
QString received_footer_tip(const ConversationMessage& row) {
  QStringList parts;
  const QString snr = snr_value_text(row.snr, row.snr_above_range);
  // The cases are told apart by the text itself, so "--" and "40+" must match what snr_value_text
  // produces; other text gets the general explanation.
  if (snr == QStringLiteral("--")) {
    parts << QObject::tr("SNR --: no usable measurement of this reception - below the measurable range, no quiet "
                         "channel ahead of it to measure against, or received before SNR was recorded.");
  } else if (snr == QStringLiteral("40+")) {
    parts << QObject::tr("SNR 40+: above the range a real path reaches. Past about 40 dB the figure describes the "
                         "sound card and cable rather than the channel.");
  } else {
    parts << QObject::tr("SNR: this receiver's calibrated signal-to-noise measurement of this reception, referenced "
                         "to a 3 kHz bandwidth.");
  }
  if (relayed_arrival(row)) {
    // Without a known relay the paragraph says that no figure is shown; with one, it credits the
    // figures to the relay and names the origin as not heard.
    const QString relay = carrying_relay(row);
    const QString origin = reception_source(row).trimmed().toUpper();
    parts << (relay.isEmpty()
                  ? QObject::tr("Relayed: the signal measured here was the relay's, not %1's, so no figure is shown.")
                        .arg(origin)
                  : QObject::tr("Relayed: the signal and link figures are those of %1, which put this copy on the "
                                "air; %2 was not heard here.")
                        .arg(relay, origin));
  }
  if (const auto margin = decode_margin_db(row)) {
    // Reading row.mode unchecked relies on decode_margin_db giving a value only when the mode is
    // set.
    const auto label = fsq_mode_info(*row.mode).label;
    parts << QObject::tr("Decode margin: %1 dB over %2's measured decode threshold of %3 dB - how much fade this "
                         "contact can absorb.")
                 .arg(signed_whole_db(*margin),
                      QString::fromLatin1(label.data(), static_cast<qsizetype>(label.size())),
                      QString::number(decode_threshold_db(*row.mode), 'f', 1));
  }
  if (const auto q = clamped_quality(row)) {
    parts << QObject::tr("Link %1%: how reliably this station's transmissions were decoding here when this message "
                         "arrived. It stays as it was; the conversation header shows the figure now.")
                 .arg(QString::number(*q, 'f', 0));
  }
  if (has_speed(row)) {
    const QString seconds = QString::number(*row.rx_seconds, 'f', 1);
    // Same test as in speed_count, so the quoted count is the one the speed was computed from.
    if (row.incoming && row.transport_kind == LinkTransportKind::ax25 && carries_signal_report_answer(row)) {
      parts << QObject::tr("Realized speed: %1 bytes on the air over %2 s of received audio - the answer went out as "
                           "a measurement block and is shown as a sentence. It reads below the mode's nominal rate "
                           "because the frame's own framing and checksums share that time.")
                   .arg(18)
                   .arg(seconds);
    } else {
      parts << QObject::tr("Realized speed: %1 characters of message text over %2 s of received audio. It reads "
                           "below the mode's nominal rate because the frame's own framing and checksums share that "
                           "time.")
                   .arg(static_cast<int>(row.body.size()))
                   .arg(seconds);
    }
  }
  if (has_air_time(row)) {
    parts << QObject::tr("On air: a request carries no message text, so there is no speed to divide; this is the %1 "
                         "s of received audio it occupied.")
                 .arg(QString::number(*row.rx_seconds, 'f', 1));
  }
  const QString offset = signal_report_offset_tip(row);
  if (!offset.isEmpty()) parts << offset;
  return parts.join(QStringLiteral("\n\n"));
}

// Picks the lower-case key of the conversation an incoming row belongs to. The order matters: an
// explicit group thread wins, then general calls, then group names, and only then is the
// destination compared with this station's own name. An empty result means the message was
// addressed to another station.
QString incoming_conversation(const ConversationMessage& row, const OwnNames& own) {
  if (filled(row.group_thread)) return text_of(row.group_thread).toLower();
  if (!row.dest) return QStringLiteral("allcall");
  const QString d = text_of(row.dest).toLower();
  // Both general call names share one conversation.
  if (d == QStringLiteral("allcall") || d == QStringLiteral("cqcqcq")) return QStringLiteral("allcall");
  if (transport::ax25::valid_tdn2_group_name(d.toStdString())) return d;
  const QString& mine = own.forBearer(row.transport_kind);
  // With no own name set for this bearer the comparison is skipped, and the row is filed under its
  // origin.
  if (!mine.isEmpty() && !same_name(mine, d)) return {};
  return reception_source(row).toLower();
}

QString incoming_conversation(const ConversationMessage& row, const QString& own) {
  return incoming_conversation(row, OwnNames{own, own});
}

// Decides whether a row yields a link figure and for which station. The conversation serves only
// as a filter here: rows addressed to others or filed under the own name are dropped. The key
// comes from heard_station, so a message from A carried by R files its figure under r.
std::optional<std::pair<std::string, StoredLinkFigure>> stored_link_figure_of(const ConversationMessage& row,
                                                                             const OwnNames& own) {
  if (!row.incoming || !row.link_quality || !std::isfinite(*row.link_quality) || row.role == MessageRole::carried)
    return std::nullopt;
  const QString conversation = incoming_conversation(row, own);
  const QString& mine = own.forBearer(row.transport_kind);
  if (conversation.isEmpty() || (!mine.isEmpty() && same_name(mine, conversation))) return std::nullopt;
  // The figure measures the link to the station heard: a relay's, for what
  // it carried.
  const QString key = heard_station(row);
  // Leaves out rows whose relay is unknown and this station's own transmissions coming back.
  if (key.isEmpty() || same_name(key, mine)) return std::nullopt;
  // The percentage is stored unclamped; stored_link_figure_tip limits it to 0..100 for display.
  return std::pair{key.toStdString(), StoredLinkFigure{*row.link_quality, row.timestamp}};
}

// Keeps one figure per heard station, chosen by time, so the rows need not be sorted.
std::map<std::string, StoredLinkFigure> newest_stored_link_figures(const SlotMessageRows& rows, const OwnNames& own) {
  std::map<std::string, StoredLinkFigure> out;
  for (const SlotMessage& slotRow : rows) {
    auto figure = stored_link_figure_of(slotRow.message, own);
    if (!figure) continue;
    const auto it = out.find(figure->first);
    if (it == out.end()) {
      out.emplace(std::move(figure->first), figure->second);
    } else if (figure->second.heard_at >= it->second.heard_at) {
      // With equal times the later row in the list wins. The key was moved from only in the branch
      // above, after the lookup had used it.
      it->second = figure->second;
    }
  }
  return out;
}

std::map<std::string, StoredLinkFigure> newest_stored_link_figures(const SlotMessageRows& rows, const QString& own) {
  return newest_stored_link_figures(rows, OwnNames{own, own});
}

QString stored_link_figure_tip(const StoredLinkFigure& figure, const QString& station) {
  // Without an AM/PM marker in the format, Qt's hh is a 24-hour clock, in line with
  // evidence_clock.
  return QObject::tr("Link quality %1% at the last reception from %2, %3.")
      .arg(QString::number(std::clamp(figure.percent, 0.0, 100.0), 'f', 0), station,
           local_time(figure.heard_at).toString(QStringLiteral("d MMM yyyy hh:mm")));
}

}  // namespace tandrel::desktop
