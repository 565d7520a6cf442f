/*
 * Recognises the answers to signal report and heard list requests in message rows and words them
 * for the operator. Parsing is kept apart from wording: the parsers return nothing when a text is
 * no answer, and an empty reply when the station answered without a measurement. The wording
 * functions depend on that difference. Signal report answers are also matched back to the requests
 * that caused them, by time, so that a request can show how many stations replied.
 */
#include "desktop/engine/words/service_traffic_label.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QObject>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "core/station/group_name.h"
#include "core/station/network_map.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/engine/words/message_footer.h"

namespace tandrel::desktop {

namespace {

// Digits are ASCII only: the answering side writes them with printf, and a
// digit of another script would read as a station that could not measure.
#define NUMBER "([+-]?[0-9]+(?:\\.[0-9]+)?)"

QString opt_text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

// Reads group 1, so a pattern used with this must capture the SNR first.
std::optional<double> snr_in(const QRegularExpressionMatch& match) {
  return parse_reported_snr(match.captured(1).toUtf8().toStdString());
}

// The offset is an optional group; when it took no part in the match, or the number is not finite,
// there is no value.
std::optional<double> number_in(const QRegularExpressionMatch& match, int group) {
  if (!match.hasCaptured(group)) return std::nullopt;
  bool ok = false;
  const double value = match.captured(group).toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The patterns cover the whole text, so a chat line that merely mentions an SNR is no answer. "snr
// -7 dB, offset 12.5 Hz" yields the offset from group 2.
std::optional<ServiceReply> parse_service_reply(const QString& text) {
  static const QRegularExpression measured(QStringLiteral("^snr " NUMBER " dB(?:, offset " NUMBER " Hz)?$"));
  static const QRegularExpression sentence(QStringLiteral("^.+ heard you at " NUMBER " dB(?:, offset " NUMBER " Hz)?$"));
  static const QRegularExpression offsetOnly(QStringLiteral("^no calibrated snr, offset " NUMBER " Hz$"));
  if (const auto m = measured.match(text); m.hasMatch()) {
    return ServiceReply{snr_in(m), number_in(m, 2)};
  }
  if (const auto m = sentence.match(text); m.hasMatch()) {
    return ServiceReply{snr_in(m), number_in(m, 2)};
  }
  // This form has no SNR, so the offset is group 1 here.
  if (const auto m = offsetOnly.match(text); m.hasMatch()) {
    return ServiceReply{std::nullopt, number_in(m, 1)};
  }
  // The station heard us but had no figure: an empty reply, not a missing one.
  if (text == QLatin1String("heard, no calibrated measurement") ||
      text.endsWith(QLatin1String(" heard you, but could not measure the signal"))) {
    return ServiceReply{};
  }
  return std::nullopt;
}

// The FSQ form carries no offset and may be in either letter case. A question mark stands for an
// answer without a measurement.
std::optional<ServiceReply> parse_fsq_reply(const QString& text) {
  static const QRegularExpression fsq(QStringLiteral("^snr=(\\?|[+-]?[0-9]+(?:\\.[0-9]+)?) db$"),
                                      QRegularExpression::CaseInsensitiveOption);
  const auto m = fsq.match(text);
  if (!m.hasMatch()) return std::nullopt;
  if (m.captured(1) == QLatin1String("?")) return ServiceReply{};
  return ServiceReply{snr_in(m), std::nullopt};
}

#undef NUMBER

bool on_fsq(const ConversationMessage& row) { return row.transport_kind == transport::LinkTransportKind::fsq; }

QString who_answered(const ConversationMessage& row) {
  const QString who = answering_station(row);
  return who.isEmpty() ? QObject::tr("The station") : who;
}

// A whole number rounded half away from zero; never "-0".
QString whole_rounded(double value) {
  const double rounded = std::round(value);
  return QString::number(rounded == 0.0 ? 0.0 : rounded, 'f', 0);
}

// Tests the row's kind before parsing its body, so ordinary text does not become a heard list. FSQ
// rows have no command to go by and need "Heard:" in the body instead.
std::optional<std::vector<HeardEntry>> heard_list_entries(const ConversationMessage& row) {
  if (!row.incoming) return std::nullopt;
  if (row.command == DirectedCommand::HeardList) {
    // An automatic HX48 row counts even without an action status, unless its id marks it as a
    // request.
    const bool hxAutomatic = row.transport_kind == transport::LinkTransportKind::hx48 &&
                             row.role == MessageRole::automatic && row.id.find("act-req-") == std::string::npos;
    if (!is_station_action_answer(row) && !hxAutomatic) return std::nullopt;
  } else if (row.command == DirectedCommand::None && on_fsq(row)) {
    if (row.body.size() <= 5 || row.body.find("Heard:") == std::string::npos) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return parse_heard_list_reply(row.body);
}

}  // namespace

// The automatic flag is tested before the role, so an automatic row reads "automatic presence"
// whatever its role. Received rows get no label.
QString service_traffic_label(MessageRole role, bool automatic, bool incoming) {
  if (incoming) return {};
  if (automatic) return QCoreApplication::translate("services", "automatic presence");
  switch (role) {
    case MessageRole::carried: return QCoreApplication::translate("services", "carried for another station");
    case MessageRole::mailbox_service: return QCoreApplication::translate("services", "mailbox service");
    case MessageRole::automatic: return QCoreApplication::translate("services", "sent automatically");
    default: return {};
  }
}

// Covers both directions: a received row is another station's answer to us, a sent one is our own
// automatic answer. A sent row with any other role is refused, even if the operator typed the same
// words.
std::optional<ServiceReply> signal_report_answer(const ConversationMessage& row) {
  const QString body = QString::fromStdString(row.body).trimmed();
  if (row.incoming) {
    if (on_fsq(row)) return row.command == DirectedCommand::None ? parse_fsq_reply(body) : std::nullopt;
    // The answer test must come before the dereference, because it ensures that the status is set.
    // Any status other than 0 is not read as a report.
    if (row.command != DirectedCommand::SignalReport || !is_station_action_answer(row) || *row.ax_action_status != 0) {
      return std::nullopt;
    }
    return parse_service_reply(body);
  }
  if (row.role != MessageRole::automatic) return std::nullopt;
  if (on_fsq(row)) return parse_fsq_reply(body);
  return row.command == DirectedCommand::SignalReport ? parse_service_reply(body) : std::nullopt;
}

bool carries_signal_report_answer(const ConversationMessage& row) { return signal_report_answer(row).has_value(); }

QString signal_report_answer_text(const ConversationMessage& row) {
  const auto reply = signal_report_answer(row);
  if (!reply) return {};
  // Figures above 40 dB are worded "40+", as in the footer.
  const QString snr = reply->snr_db ? snr_value_text(reply->snr_db, false) : QString();
  if (row.incoming) {
    const QString who = who_answered(row);
    const auto arrival = relayed_arrival(row);
    // On a relayed answer the figure belongs to the last hop alone, so the sentence names both
    // ends of that hop.
    if (arrival && !arrival->relay.isEmpty()) {
      return reply->snr_db ? QObject::tr("%1 heard you through %2: the last hop, %2 to %1, at %3 dB")
                                 .arg(who, arrival->relay, snr)
                           : QObject::tr("%1 heard you through %2, but could not measure the signal").arg(who, arrival->relay);
    }
    return reply->snr_db ? QObject::tr("%1 heard you at %2 dB").arg(who, snr)
                         : QObject::tr("%1 heard you, but could not measure the signal").arg(who);
  }
  const QString dest = opt_text(row.dest).toUpper();
  const QString who = dest.isEmpty() ? QObject::tr("the station") : dest;
  // relay_via holds hops separated by semicolons; the first is the one named as heard by us, so
  // "R1;R2" gives R1.
  const QStringList hops = opt_text(row.relay_via).split(u';', Qt::SkipEmptyParts);
  const QString hop = hops.isEmpty() ? QString() : hops.front().trimmed().toUpper();
  if (!hop.isEmpty()) {
    return reply->snr_db ? QObject::tr("You heard %1 through %2: the last hop, %2 to you, at %3 dB").arg(who, hop, snr)
                         : QObject::tr("You heard %1 through %2, but could not measure the signal").arg(who, hop);
  }
  return reply->snr_db ? QObject::tr("You heard %1 at %2 dB").arg(who, snr)
                       : QObject::tr("You heard %1, but could not measure the signal").arg(who);
}

QString signal_report_offset_tip(const ConversationMessage& row) {
  const auto reply = signal_report_answer(row);
  if (!reply || !reply->offset_hz || !std::isfinite(*reply->offset_hz)) return {};
  QString hz = whole_rounded(*reply->offset_hz);
  // The sign is decided after rounding: 12.6 reads "+13" but 0.4 reads "0". Negative values
  // already carry theirs.
  if (std::round(*reply->offset_hz) > 0.0) hz.prepend(u'+');
  return row.incoming ? QObject::tr("Frequency offset they measured on your signal: %1 Hz").arg(hz)
                      : QObject::tr("Frequency offset you measured on their signal: %1 Hz").arg(hz);
}

// Maps the id of a request to the number of different stations that answered it. Requests without
// an answer have no entry. Null rows are skipped.
std::map<std::string, int> signal_report_answer_counts(const std::vector<const ConversationMessage*>& rows) {
  // Requests first: an answer counts only after one, so a conversation with
  // no request (most, and long ones) reads no answer at all.
  std::vector<const ConversationMessage*> requests;
  for (const ConversationMessage* row : rows) {
    if (!row || row->incoming || row->role == MessageRole::automatic || row->command != DirectedCommand::SignalReport)
      continue;
    if (!signal_report_answer(*row)) requests.push_back(row);
  }
  if (requests.empty()) return {};
  // The binary search below needs the requests in time order; those with equal times keep their
  // order in the input.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const auto* a, const auto* b) { return a->timestamp < b->timestamp; });
  std::vector<const ConversationMessage*> answers;
  for (const ConversationMessage* row : rows) {
    // The time test comes first because it is cheap and spares parsing the bodies of older rows.
    if (!row || !row->incoming || row->timestamp < requests.front()->timestamp) continue;
    if (signal_report_answer(*row)) answers.push_back(row);
  }
  std::map<std::string, std::set<QString>> answered;
  for (const ConversationMessage* answer : answers) {
    // Finds the first request later than the answer; the one before it gets the credit. With
    // requests at 10:00 and 10:05, an answer at 10:05 or 10:07 counts for the second.
    const auto after = std::upper_bound(requests.begin(), requests.end(), answer->timestamp,
                                        [](WallTime t, const auto* request) { return t < request->timestamp; });
    if (after == requests.begin()) continue;  // heard before any request
    // A set, so a station that answers twice counts once. Answers without a known station share
    // one empty name and count as one.
    answered[(*std::prev(after))->id].insert(answering_station(*answer));
  }
  std::map<std::string, int> counts;
  for (const auto& [id, stations] : answered) counts[id] = static_cast<int>(stations.size());
  return counts;
}

QString signal_report_answered_note(const ConversationMessage& row, int count) {
  if (count <= 0 || row.incoming || row.command != DirectedCommand::SignalReport) return {};
  // A count makes sense for a group; a single station has simply answered.
  if (row.dest && is_canonical_group_name(*row.dest)) {
    return count == 1 ? QObject::tr("1 station answered") : QObject::tr("%1 stations answered").arg(count);
  }
  return QObject::tr("answered");
}

// No value means that the row is not a heard list; an empty list means that the station reported
// hearing nobody.
std::optional<QStringList> heard_list_answer_stations(const ConversationMessage& row) {
  const auto entries = heard_list_entries(row);
  if (!entries) return std::nullopt;
  QStringList stations;
  for (const HeardEntry& entry : *entries) stations << QString::fromStdString(entry.station);
  return stations;
}

QString heard_list_answer_text(const ConversationMessage& row) {
  const auto stations = heard_list_answer_stations(row);
  if (!stations) return {};
  const QString who = who_answered(row);
  if (stations->isEmpty()) return QObject::tr("%1's heard list: no stations").arg(who);
  QStringList shown;
  // The one-line text names at most 8 stations: with 11 in the list it ends in " +3 more".
  for (qsizetype i = 0; i < std::min<qsizetype>(8, stations->size()); ++i) shown << stations->at(i).toUpper();
  QString text = QObject::tr("%1 hears: %2").arg(who, shown.join(QStringLiteral(", ")));
  if (stations->size() > 8) text += QObject::tr(" +%1 more").arg(stations->size() - 8);
  return text;
}

// The longer form, with one line per station. Unlike the one-line text it returns nothing for an
// empty list.
QStringList heard_list_answer_lines(const ConversationMessage& row) {
  const auto entries = heard_list_entries(row);
  if (!entries || entries->empty()) return {};
  QStringList lines{QObject::tr("%1 hears:").arg(who_answered(row))};
  const std::size_t shown = std::min<std::size_t>(20, entries->size());
  for (std::size_t i = 0; i < shown; ++i) {
    const HeardEntry& entry = (*entries)[i];
    QString line = QString::fromStdString(entry.station).toUpper();
    // A figure above the measurable range reads as its bound, as the map shows it.
    line += entry.snr_db ? QObject::tr(" heard at %1 dB").arg(snr_value_text(entry.snr_db, false))
                         : QObject::tr(" heard, no SNR");
    std::optional<WallTime> at;
    // An age in minutes counts back from the row's own time, not from now: 15 minutes on a row of
    // 12:30 gives 12:15. Otherwise the time text is resolved against the row's time, and a line
    // without a result shows no time.
    if (entry.minutes_ago) {
      at = row.timestamp - std::chrono::minutes(*entry.minutes_ago);
    } else {
      at = resolve_heard_time(entry.time_text, row.timestamp);
    }
    if (at) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
      line += QObject::tr(" at %1 UTC")
                  .arg(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    }
    lines << line;
  }
  // The lines stop at 20 stations, so 23 entries end in "+3 more".
  if (entries->size() > 20) lines << QObject::tr("+%1 more").arg(entries->size() - 20);
  return lines;
}

// A status alone is not enough: a row whose id contains "act-req-" is a request and is refused.
// Callers may dereference ax_action_status once this returns true.
bool is_station_action_answer(const ConversationMessage& row) {
  return row.incoming && row.ax_action_status.has_value() && row.id.find("act-req-") == std::string::npos;
}

}  // namespace tandrel::desktop
