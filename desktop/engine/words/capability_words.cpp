/*
 * Puts what a station can do into words for lists, headers, chat rows and refusals, and recognises
 * capability answers among stored messages. Most wording flows from a record through
 * capabilityLabels, which filters and orders the services, and capabilityPhrase, which joins them.
 * Answers are recognised in two ways: HX48 and AX.25 rows carry a record tag in the body, while
 * FSQ rows are judged by their text and by the question before them. The last functions read a
 * record from its six-byte form and write an answer's body. No state is kept between calls apart
 * from fixed patterns.
 */
#include "desktop/engine/words/capability_words.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <array>

#include "core/services/capability_token.h"

namespace tandrel::desktop {

namespace {

// The context string must equal the one in the QT_TRANSLATE_NOOP marks below, or the service
// labels would not find their translations.
QString words(const char* text) { return QCoreApplication::translate("capability_words", text); }

QString callOf(const QString& station) { return station.trimmed().toUpper(); }

QString nameOrThat(const QString& station) {
  const QString call = callOf(station);
  return call.isEmpty() ? words("That station") : call;
}

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

struct ServiceLabel {
  std::uint16_t bit;
  const char* label;
};

// The order here is the order in which services are shown. The labels are merely marked for
// translation, since a constant table cannot be translated while compiling; capabilityLabels does
// that at display time. The size is written out, so a further row needs it raised.
constexpr std::array<ServiceLabel, 11> kServiceLabels = {{
    {kCapabilityReceipts, QT_TRANSLATE_NOOP("capability_words", "chat with receipts")},
    {kCapabilityVerifiedChat, QT_TRANSLATE_NOOP("capability_words", "verified chat")},
    {kCapabilityFiles, QT_TRANSLATE_NOOP("capability_words", "files")},
    {kCapabilitySharesFiles, QT_TRANSLATE_NOOP("capability_words", "shares files")},
    {kCapabilityMail, QT_TRANSLATE_NOOP("capability_words", "mail")},
    {kCapabilityMailbox, QT_TRANSLATE_NOOP("capability_words", "mailbox")},
    {kCapabilityStationActions, QT_TRANSLATE_NOOP("capability_words", "station actions")},
    {kCapabilityHeardList, QT_TRANSLATE_NOOP("capability_words", "heard list")},
    {kCapabilityGroups, QT_TRANSLATE_NOOP("capability_words", "groups")},
    {kCapabilityRelays, QT_TRANSLATE_NOOP("capability_words", "relays for others")},
    {kCapabilityRepeats, QT_TRANSLATE_NOOP("capability_words", "repeats for others")},
}};

// A bit outside the mask is left out of the labels even when the record has it set. Compared with
// 0x06FF, the FSQ mask lacks 0x0002 and the AX1200 mask adds 0x0100. An unknown waveform gets an
// empty mask and so no labels.
std::uint16_t shownBits(CapabilityWaveform waveform) {
  switch (waveform) {
    case CapabilityWaveform::fsq: return 0x06FD;
    case CapabilityWaveform::hx48: return 0x06FF;
    case CapabilityWaveform::ax1200: return 0x07FF;
  }
  return 0;
}

// 15 is worded apart from the plain counts. Zero is not handled here because capabilityLabels
// skips it before calling.
QString hopsText(std::uint8_t hops) {
  if (hops == 15) return words("chains");
  if (hops == 1) return words("up to 1 hop");
  return words("up to %1 hops").arg(hops);
}

}  // namespace

QString capabilityWaveformLabel(CapabilityWaveform waveform) {
  switch (waveform) {
    case CapabilityWaveform::fsq: return QStringLiteral("FSQ");
    case CapabilityWaveform::hx48: return QStringLiteral("HX48");
    case CapabilityWaveform::ax1200: return QStringLiteral("AX1200");
  }
  return {};
}

QString capabilitySourceText(CapabilityRecordSource source) {
  switch (source) {
    case CapabilityRecordSource::answer: return words("from its answer");
    case CapabilityRecordSource::presence: return words("confirmed by its presence");
    case CapabilityRecordSource::announcement: return words("from its announcement");
    case CapabilityRecordSource::relayed: return words("from its answers through a relay");
  }
  return {};
}

// Lists a service when both the waveform's mask and the record have its bit.
QStringList capabilityLabels(const CapabilityRecord& record, CapabilityWaveform waveform, bool withHops) {
  const std::uint16_t shown = shownBits(waveform);
  // Outside FSQ, verified chat makes the receipts label redundant, so a record with both shows
  // "verified chat" alone.
  const bool verified = waveform != CapabilityWaveform::fsq && (record.capabilities & kCapabilityVerifiedChat) != 0;
  QStringList labels;
  for (const ServiceLabel& s : kServiceLabels) {
    if ((shown & s.bit) == 0 || (record.capabilities & s.bit) == 0) continue;
    if (s.bit == kCapabilityReceipts && verified) continue;
    QString label = words(s.label);
    // A relay with 2 hops reads "relays for others (up to 2 hops)"; with 0 hops the brackets are
    // left out.
    if (s.bit == kCapabilityRelays && withHops && record.relay_hops != 0) {
      label += QStringLiteral(" (%1)").arg(hopsText(record.relay_hops));
    }
    labels << label;
  }
  return labels;
}

// An empty list still yields words, so the callers can put the phrase after a colon without
// checking.
QString capabilityPhrase(const CapabilityRecord& record, CapabilityWaveform waveform, bool withHops) {
  const QStringList labels = capabilityLabels(record, waveform, withHops);
  return labels.isEmpty() ? words("plain chat only") : labels.join(QStringLiteral(", "));
}

// The test is the local calendar day, not the age: something learned at 23:50 is shown with its
// date twenty minutes later.
QString capabilityAsOfText(const QDateTime& learned, const QDateTime& now) {
  const QDateTime local = learned.toLocalTime();
  const bool today = local.date() == now.toLocalTime().date();
  return words("as of %1").arg(local.toString(today ? QStringLiteral("hh:mm") : QStringLiteral("MMM d hh:mm")));
}

QString capabilityNotKnownLine() { return words("Not known yet: learned from the first answer or presence."); }

// An empty call gives an empty result even when a relay is given, and the row texts use that to
// choose wording without a party. A relay equal to the station itself, after trimming and
// capitals, is dropped: "abc" via "ABC" is just "ABC".
QString routedCall(const QString& call, const QString& via) {
  const QString c = callOf(call);
  if (c.isEmpty()) return {};
  const QString v = via.trimmed().toUpper();
  if (v.isEmpty() || v == c) return c;
  return words("%1 via %2").arg(c, v);
}

QString capabilitySystemLine(const QString& station, const CapabilityRecord& record, CapabilityWaveform waveform) {
  return words("%1: %2").arg(callOf(station), capabilityPhrase(record, waveform, false));
}

// Uses what is present: software and record, software alone, record alone, or the bare call.
// Collapsing the white space first keeps a reply with line breaks on one line and makes a blank
// one count as absent.
QString capabilityAnswerLine(const QString& station, const QString& software,
                             const std::optional<CapabilityRecord>& record, CapabilityWaveform waveform) {
  const QString text = software.simplified();
  if (!text.isEmpty()) {
    const QString line = words("%1 runs %2").arg(callOf(station), text);
    return record ? words("%1 · %2").arg(line, capabilityPhrase(*record, waveform, false)) : line;
  }
  if (record) return capabilitySystemLine(station, *record, waveform);
  return callOf(station);
}

// Unlike the one-line form, this says outright when the software or the record was not reported,
// so there are at least two lines.
QStringList capabilityAnswerBubbleLines(const QString& software, const std::optional<CapabilityRecord>& record,
                                        CapabilityWaveform waveform) {
  const QString text = software.simplified();
  QStringList lines;
  lines << (text.isEmpty() ? words("Software: not reported") : text);
  lines << (record ? words("Supports: %1").arg(capabilityPhrase(*record, waveform, true))
                   : words("Supports: not reported"));
  if (record && record->works_on) lines << words("Works on %1").arg(capabilityWaveformLabel(*record->works_on));
  return lines;
}

// Keeps labels and note apart for callers that lay them out separately; capabilityHeaderText joins
// the same parts into one string.
CapabilityHeaderParts capabilityHeaderParts(const CapabilityRecordView& view, const QDateTime& now) {
  CapabilityHeaderParts parts;
  parts.labels = capabilityLabels(view.record, view.waveform, true);
  if (parts.labels.isEmpty()) parts.labels << words("plain chat only");
  // Qt counts these milliseconds from 1970 in UTC, so asOf must come from a clock with that
  // starting point.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(view.asOf.time_since_epoch()).count();
  parts.note = capabilityAsOfText(QDateTime::fromMSecsSinceEpoch(ms), now);
  if (view.newerAnnounced) parts.note += QStringLiteral(" · ") + words("may be out of date");
  return parts;
}

QString capabilityHeaderText(const std::optional<CapabilityRecordView>& view, const QDateTime& now) {
  if (!view) return capabilityNotKnownLine();
  const CapabilityHeaderParts parts = capabilityHeaderParts(*view, now);
  return parts.labels.join(QStringLiteral(", ")) + QStringLiteral(" · ") + parts.note;
}

QString capabilityDetailText(const std::vector<CapabilityRecordView>& views, const QDateTime& now) {
  if (views.empty()) return capabilityNotKnownLine();
  QStringList lines;
  for (const CapabilityRecordView& v : views) {
    // An exact comparison, not a bit test: a relayed HX48 record with verified chat and nothing
    // else is worded as a station heard asking. One more bit set brings back the ordinary source
    // text.
    const bool askingThroughRelay = v.waveform == CapabilityWaveform::hx48 &&
                                    v.source == CapabilityRecordSource::relayed &&
                                    v.record.capabilities == kCapabilityVerifiedChat;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(v.asOf.time_since_epoch()).count();
    QString line = words("%1: %2 — %3, %4")
                       .arg(capabilityWaveformLabel(v.waveform), capabilityPhrase(v.record, v.waveform, true),
                            askingThroughRelay ? words("heard asking through a relay") : capabilitySourceText(v.source),
                            capabilityAsOfText(QDateTime::fromMSecsSinceEpoch(ms), now));
    if (v.newerAnnounced) line += QStringLiteral(" (%1)").arg(words("may be out of date"));
    lines << line;
  }
  return lines.join(QLatin1Char('\n'));
}

// Builds the row's head from kind, direction and party, then adds the services if there is a
// record. An outgoing answer to "abc" with files alone reads "capabilities to ABC: files".
QString capabilityRowText(CapabilityRowKind kind, bool outgoing, const QString& station,
                          const std::optional<CapabilityRecord>& record, CapabilityWaveform waveform,
                          const QString& via) {
  const QString party = routedCall(station, via);
  // A request returns here, so a record passed along with it is not shown.
  if (kind == CapabilityRowKind::Request) {
    if (party.isEmpty()) return words("capability request");
    return outgoing ? words("capability request to %1").arg(party) : words("capability request from %1").arg(party);
  }
  QString head;
  // An announcement of our own is addressed to nobody, so its party is ignored; a received one
  // names its sender below.
  if (outgoing && kind == CapabilityRowKind::Announcement) {
    head = words("capabilities announced");
  } else if (!party.isEmpty()) {
    head = outgoing && kind == CapabilityRowKind::Answer ? words("capabilities to %1").arg(party)
                                                         : words("capabilities from %1").arg(party);
  } else {
    head = words("capabilities");
  }
  return record ? words("%1: %2").arg(head, capabilityPhrase(*record, waveform, false)) : head;
}

QString capabilityLinkRowText(bool outgoing, const QString& station, const QString& via) {
  const QString party = routedCall(station, via);
  if (party.isEmpty()) return words("link capabilities");
  return outgoing ? words("link capabilities to %1").arg(party) : words("link capabilities from %1").arg(party);
}

QString capabilityRequestFailedText(const QString& station) {
  return words("%1 didn't answer a capability request").arg(callOf(station));
}
QString capabilityAskedOfUsText(const QString& station) {
  return words("%1 asked what this station supports").arg(callOf(station));
}
QString capabilityAskedLine(const QString& station) { return words("You asked %1 what it supports").arg(callOf(station)); }
QString capabilityToldLine(const QString& station) {
  return words("Told %1 what this station supports").arg(callOf(station));
}

// The "no" cases state a refusal, while the "checking" cases ask the operator to try again. An
// empty station becomes "That station", and none gives an empty string.
QString capabilityRefusalSentence(CapabilityRefusal refusal, const QString& station) {
  const QString name = nameOrThat(station);
  switch (refusal) {
    case CapabilityRefusal::none: return {};
    case CapabilityRefusal::no_relay: return words("%1 doesn't relay for others right now.").arg(name);
    case CapabilityRefusal::checking_relay:
      return words("Checking whether %1 relays for others. Try again in half a minute.").arg(name);
    case CapabilityRefusal::no_station_actions: return words("%1 doesn't answer station actions.").arg(name);
    case CapabilityRefusal::checking_station_actions:
      return words("Checking whether %1 answers station actions. Try again in half a minute.").arg(name);
    case CapabilityRefusal::no_heard_list: return words("%1 doesn't share its heard list.").arg(name);
    case CapabilityRefusal::checking_heard_list:
      return words("Checking whether %1 shares its heard list. Try again in half a minute.").arg(name);
  }
  return {};
}

QString capabilityRelayUnconfirmedText(const QString& station) {
  return words("%1 didn't answer when asked whether it relays for others. Try again in a minute, or choose another "
               "relay.")
      .arg(nameOrThat(station));
}

QString capabilityRelayCheckingText(const QString& station) {
  return words("Checking whether %1 relays for others...").arg(nameOrThat(station));
}

QString capabilityRepeatRefusalLine(const QString& station) {
  return words("%1 does not repeat messages for others (its station record says so). Nothing was sent.").arg(station);
}

// Accepts an incoming, automatic, command-free HX48 or AX.25 row whose id contains the answer
// mark, wherever in the id it stands.
std::optional<FsqCapabilityAnswer> capability_answer_row(const ConversationMessage& row) {
  const bool hxOrAx = row.transport_kind == transport::LinkTransportKind::hx48 ||
                      row.transport_kind == transport::LinkTransportKind::ax25;
  if (!row.incoming || row.role != MessageRole::automatic || row.command != DirectedCommand::None || !hxOrAx ||
      row.id.size() <= 10 || row.id.find("cap-answer-") == std::string::npos) {
    return std::nullopt;
  }
  // The id is not enough: without a record found in the body, the row is treated as ordinary chat.
  const std::optional<CapabilityRecord> record = find_capability_record_tag(row.body);
  if (!record) return std::nullopt;
  FsqCapabilityAnswer answer;
  answer.softwareText = utf8(std::string(strip_capability_record_tag(row.body))).simplified();
  answer.record = record;
  // Set without looking at earlier rows, whereas fsq_capability_answers works it out from the
  // question and its time.
  answer.answersQuestion = true;
  return answer;
}

namespace {

// Naming the program is not enough; the parsed body must also show known software and a slot plan,
// so chat that just mentions the name is not taken for an answer.
bool namesThisProgram(const ConversationMessage& row) {
  const StationCapabilities c = parse_capabilities(row.body);
  if (!c.known_software || c.slot_plan_size == 0) return false;
  const QString body = utf8(row.body).toLower();
  return body.contains(QStringLiteral("keldrin")) || body.contains(QStringLiteral("tandrel"));
}

// Leaves out the direction, so the same test serves received answers and, through
// fsq_is_own_capability_answer, our own. The automatic role and the automatic flag are separate
// fields: the first must be set and the second clear.
bool ownAnswerShape(const ConversationMessage& row) {
  return !row.body.empty() && !row.automatic && row.role == MessageRole::automatic &&
         row.command == DirectedCommand::None && namesThisProgram(row);
}

}  // namespace

std::optional<FsqCapabilityAnswer> fsq_keldrin_capability_answer(const ConversationMessage& row) {
  if (!row.incoming || !ownAnswerShape(row)) return std::nullopt;
  // Matches a word such as "M8" or "M12A", but not "Mail". The words before the first match become
  // the software text; without a match that is the whole body.
  static const QRegularExpression token(QStringLiteral("^M[0-9]+[A-Z0-9]*$"));
  const QStringList parts = utf8(row.body).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QStringList before;
  for (const QString& part : parts) {
    if (token.match(part).hasMatch()) break;
    before << part;
  }
  // answersQuestion is not set here, as it depends on earlier rows; fsq_capability_answers fills
  // it in.
  FsqCapabilityAnswer answer;
  answer.softwareText = before.join(QLatin1Char(' '));
  answer.record = parse_capabilities(row.body).record;
  return answer;
}

// Walks the rows once and carries a single open question forward, so they must come oldest first.
// Null rows and other transports are skipped. Results are keyed by row id, and a repeated id keeps
// the later answer.
std::map<std::string, FsqCapabilityAnswer> fsq_capability_answers(const std::vector<const ConversationMessage*>& rows) {
  // Needs a dotted number standing as its own word: "4.2" and "v1.0.3b" match, a bare "12" does
  // not.
  static const QRegularExpression version(QStringLiteral("(^|\\s)[vV]?[0-9]+(\\.[0-9]+)+[A-Za-z0-9.\\-]*($|\\s)"));
  static const QRegularExpression program(QStringLiteral("\\b(fldigi|fsqcall|nbems|keldrin|tandrel)\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
  std::map<std::string, FsqCapabilityAnswer> out;
  // The open question, if any: when it was asked and whether the operator asked it.
  bool open = false;
  WallTime askedAt{};
  bool byOperator = false;
  constexpr auto kWindow = std::chrono::seconds(600);
  for (const ConversationMessage* row : rows) {
    if (!row || row->transport_kind != transport::LinkTransportKind::fsq) continue;
    // A newer software question replaces the one that was open; other outgoing rows leave it as it
    // was.
    if (!row->incoming) {
      if (row->command == DirectedCommand::Software) {
        open = true;
        askedAt = row->timestamp;
        byOperator = row->role != MessageRole::automatic;
      }
      continue;
    }
    // An answer in this program's own form is recorded even with no question open; the question
    // decides just answersQuestion. Asked by the operator at 12:00:00, a reply at 12:10:00 still
    // counts as answering, and one a second later does not.
    if (std::optional<FsqCapabilityAnswer> answer = fsq_keldrin_capability_answer(*row)) {
      answer->answersQuestion = open && byOperator && row->timestamp >= askedAt && row->timestamp - askedAt <= kWindow;
      out[row->id] = std::move(*answer);
      open = false;
      continue;
    }
    if (!open || row->body.empty()) continue;
    // A row stamped before the question cannot answer it, but leaves it open for the rows that
    // follow.
    if (row->timestamp < askedAt) continue;
    // A late row, a command or an automatic message closes the question without being taken as the
    // answer.
    if (row->timestamp - askedAt > kWindow || row->command != DirectedCommand::None || row->automatic ||
        row->role != MessageRole::none) {
      open = false;
      continue;
    }
    const QString text = utf8(row->body).simplified();
    // The first plain row uses up the question whether or not it passes the tests below. After
    // "hello", a following "fldigi 4.2" is no longer taken as the reply.
    open = false;
    // Simplified text has one space between words, so up to six words pass; longer text is treated
    // as conversation.
    if (text.size() > 60 || text.count(QLatin1Char(' ')) > 5) continue;
    if (version.match(text).hasMatch() || program.match(text).hasMatch()) {
      // A plain reply has no record, so plainAnswer marks it as software text alone.
      FsqCapabilityAnswer answer;
      answer.softwareText = text;
      answer.plainAnswer = true;
      out[row->id] = std::move(answer);
    }
  }
  return out;
}

bool fsq_is_own_capability_answer(const ConversationMessage& row) { return !row.incoming && ownAnswerShape(row); }

// The relayed call goes before the source, so a passed-on message is credited to the station named
// in it; an empty relayed call falls back to the source.
QString fsq_row_author(const ConversationMessage& row) {
  if (row.relayed_from && !row.relayed_from->empty()) return utf8(*row.relayed_from);
  if (row.source) return utf8(*row.source);
  return {};
}

// Byte 0 selects the form, bytes 1 and 2 hold the capabilities and 4 and 5 the counter, high byte
// first. The bytes 02 01 05 23 00 07 give capabilities 0x0105, 3 hops, a works_on value of 1 and
// counter 7. Another length or form gives nothing.
std::optional<CapabilityRecord> capabilityRecordFromRowBytes(const QByteArray& bytes) {
  if (bytes.size() != 6) return std::nullopt;
  // QByteArray holds plain char, which may be signed; without the cast a byte of 0x80 or more
  // would turn negative and spoil the shifts.
  const auto b = [&](int i) { return static_cast<std::uint8_t>(bytes[i]); };
  CapabilityRecord record;
  record.capabilities = static_cast<std::uint16_t>((b(1) << 8) | b(2));
  record.counter = static_cast<std::uint16_t>((b(4) << 8) | b(5));
  if (b(0) == 2) {
    // The limit keeps the upper half of the byte within 0 to 3, so the waveform value cast below
    // stays within 0 to 2.
    if (b(3) > 63) return std::nullopt;
    record.relay_hops = b(3) & 0x0F;
    // The waveform is stored plus one, which leaves 0 to mean that none was given.
    const int on = b(3) >> 4;
    if (on != 0) record.works_on = static_cast<CapabilityWaveform>(on - 1);
    return record;
  }
  // In this form the whole byte is the hop count, and works_on stays unset.
  if (b(0) == 1) {
    record.relay_hops = b(3);
    return record;
  }
  return std::nullopt;
}

// Writes the software first and the tag after it, the two parts capability_answer_row takes apart
// again. Without software the tag stands alone.
std::string capabilityAnswerRowBody(const std::optional<std::string>& software, const CapabilityRecord& record) {
  CapabilityRecord tagged = record;
  // A zero counter goes out as 1. The change is made on a copy, so the caller's record keeps its
  // value.
  if (tagged.counter == 0) tagged.counter = 1;
  const std::string tag = format_capability_record_tag(tagged);
  if (!software || software->empty()) return tag;
  return *software + " " + tag;
}

}  // namespace tandrel::desktop
