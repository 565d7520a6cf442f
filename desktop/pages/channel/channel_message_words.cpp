/*
 * Derives a row's words, control kind and file facts largely by matching text that basic_parts has
 * already worded. Several functions first drop the TDN prefix and then test phrases from the more
 * specific to the more general, so the order of tests matters. The same phrases recur in several
 * functions, and a changed phrase must be followed in each. Capability rows and signal-report
 * answers are recognised by helpers of their own, whose results are weighed against the phrase
 * tests. The capability reading is held per thread by row serial, so the functions that ask for it
 * about one row share one parse.
 */
#include "desktop/pages/channel/channel_message_words.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <array>
#include <optional>
#include <span>
#include <string>

#include "core/ax25/tdn2_packet.h"
#include "core/services/capability_token.h"
#include "core/station/conversation.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/engine/words/capability_words.h"
#include "desktop/engine/words/service_traffic_label.h"

namespace tandrel::desktop {

namespace {

// The context name must stay equal to the one in the QT_TRANSLATE_NOOP entries below; otherwise
// their translations are not found and the source words are shown.
QString wordsTr(const char* text) { return QCoreApplication::translate("ChannelMessageWords", text); }

// Five characters are the four of the prefix and its space: "TDN2 file STATUS" becomes "file
// STATUS". One prefix at most is removed.
QString withoutTdnPrefix(const QString& text) {
  if (text.startsWith(QLatin1String("TDN1 ")) || text.startsWith(QLatin1String("TDN2 "))) return text.mid(5);
  return text;
}

// A missing address counts as everyone, just as "AllCall" does in any letter case.
bool isEveryoneAddress(const QString& address) {
  const QString a = address.trimmed();
  return a.isEmpty() || a.compare(QLatin1String("allcall"), Qt::CaseInsensitive) == 0;
}

// What capability_row read from one row, kept apart from the wording so that channelBasicMessage
// can phrase direct and relayed rows differently.
struct CapabilityRow {
  CapabilityRowKind kind = CapabilityRowKind::Answer;
  bool outgoing = false;
  bool failed = false;
  // Set for the plural "capabilities" phrase on ax1200, which is worded by capabilityLinkRowText
  // instead of capabilityRowText.
  bool link = false;
  // The packet's destination, filled in only when the row's text says "to"; empty otherwise.
  QString route;
  // The other station in upper case. It stays empty when an own transmission goes to everyone and
  // the text names no station.
  QString peer;
  std::optional<CapabilityRecord> record;
  CapabilityWaveform waveform = CapabilityWaveform::fsq;
  // The text from the first fact separator on, separator included, so that it can be appended to
  // the new words as it is.
  QString tail;
};

// An empty result means the row is not about capabilities. Packets are recognised by their worded
// text, other rows by the '^' trigger or by a capability token in the body.
std::optional<CapabilityRow> capability_row(const ChannelHistoryItem& item, const BasicParts& p) {
  const ChannelLog::Entry& s = item.selected();
  if (s.localNote || s.kind == ChannelLog::kKindDivider) return std::nullopt;
  CapabilityRow row;
  row.outgoing = s.kind == ChannelLog::kKindTransmitted;
  if (s.packet) {
    const Ax25PacketRecord& r = *s.packet;
    // The patterns are static so that they are compiled once. The station is capture 2 in a
    // request but capture 3 in a record, because there capture 1 tells "y record" from "ies":
    // "capabilities from X1" gives "ies", "from" and "X1".
    static const QRegularExpression failed(QStringLiteral("^capability discovery failed for ([^ ]+)$"));
    static const QRegularExpression request(QStringLiteral("^capability request(?: (from|to) ([^ ]+))?$"));
    static const QRegularExpression record(QStringLiteral("^capabilit(y record|ies)(?: (from|to) ([^ ]+))?$"));
    row.waveform = r.bearer == 1 ? CapabilityWaveform::hx48 : CapabilityWaveform::ax1200;
    QString t = withoutTdnPrefix(p.text);
    // The tail must come off before matching, since the patterns are anchored at the end and would
    // reject a text with further facts.
    const qsizetype cut = t.indexOf(kChannelFactSeparator);
    if (cut >= 0) {
      row.tail = t.mid(cut);
      t.truncate(cut);
    }
    QString x;
    if (const auto m = failed.match(t); m.hasMatch()) {
      // A failure returns at once with the default kind and no record, so readers of the row must
      // test failed before kind.
      row.failed = true;
      row.peer = m.captured(1).toUpper();
      return row;
    }
    if (const auto m = request.match(t); m.hasMatch()) {
      row.kind = CapabilityRowKind::Request;
      x = m.captured(2);
      if (m.captured(1) == QLatin1String("to")) row.route = r.destination.toUpper();
    } else if (const auto n = record.match(t); n.hasMatch()) {
      // The packet's destination decides the kind, not the text: a record sent to everyone is an
      // announcement, one sent to a single station an answer.
      row.kind = isEveryoneAddress(r.destination) ? CapabilityRowKind::Announcement : CapabilityRowKind::Answer;
      row.link = row.waveform == CapabilityWaveform::ax1200 && n.captured(1) == QLatin1String("ies");
      x = n.captured(3);
      if (n.captured(2) == QLatin1String("to")) row.route = r.destination.toUpper();
    } else if (r.detail.section(u'\n', 0, 0).simplified().startsWith(QLatin1String("presence")) &&
               !r.capabilityRecord.isEmpty() && r.bearer == 1) {
      // A presence packet on bearer 1 counts as an announcement when it brings record bytes. Its
      // text names no station here, so the peer is taken from the packet's addresses below.
      row.kind = CapabilityRowKind::Announcement;
    } else {
      return std::nullopt;
    }
    row.record = capabilityRecordFromRowBytes(r.capabilityRecord);
    // A station named in the text wins over the packet's addresses. Without one, a received row
    // takes the source and an own row the destination, unless that is everyone.
    if (!x.isEmpty()) {
      row.peer = x.toUpper();
    } else if (!row.outgoing) {
      row.peer = r.source.toUpper();
    } else if (!isEveryoneAddress(r.destination)) {
      row.peer = r.destination.toUpper();
    }
    return row;
  }
  row.waveform = CapabilityWaveform::fsq;
  // The trigger alone makes a request; the body is not parsed.
  if (p.trigger == u'^') {
    row.kind = CapabilityRowKind::Request;
    row.peer = row.outgoing ? p.destination.toUpper() : p.sender.toUpper();
    return row;
  }
  if (p.body.isEmpty()) return std::nullopt;
  const StationCapabilities parsed = parse_capabilities(p.body.toStdString());
  // A token without a slot plan does not make a capability row.
  if (!parsed.has_token || parsed.slot_plan_size == 0) return std::nullopt;
  const bool everyone = isEveryoneAddress(p.destination);
  // A text to one station from known software is an answer even without a record. One to everyone
  // needs a record, whether or not the software is known. A text to one station from unknown
  // software is not a capability row.
  if (parsed.known_software && !everyone) {
    row.kind = CapabilityRowKind::Answer;
    row.record = parsed.record;
  } else {
    if (!parsed.record || !everyone) return std::nullopt;
    row.kind = CapabilityRowKind::Announcement;
    row.record = parsed.record;
  }
  if (row.outgoing) {
    if (!everyone) row.peer = p.destination.toUpper();
  } else {
    row.peer = p.sender.toUpper();
  }
  return row;
}

// capability_row once per feed row: the control kind and the message both
// ask for it, and its record parsing is the dearest part of a basic row.
std::optional<CapabilityRow> capabilityRowOnce(const ChannelHistoryItem& item, const BasicParts& p) {
  // One slot per thread: serials 5, 5, 6 parse twice, and a return to 5 parses again. The parts
  // passed in must belong to the item, because the serial is all that is compared. An empty result
  // is held too, so ordinary rows are not parsed again either.
  thread_local std::uint64_t heldSerial = 0;
  thread_local std::optional<CapabilityRow> held;
  const std::uint64_t serial = channelRowMemoSerial(item);
  // Serial 0 bypasses the slot. As heldSerial also starts at 0, this keeps the unfilled slot from
  // being taken for a result.
  if (serial == 0) return capability_row(item, p);
  if (serial != heldSerial) {
    // The serial is stored after the row, so if capability_row throws, the older row and serial
    // still belong together.
    held = capability_row(item, p);
    heldSerial = serial;
  }
  return held;
}

bool passesDamaged(const ChannelHistoryItem& item) { return basicChannelMatches(item, 3); }

// A missing address must stay absent in the message rather than become an empty name.
std::optional<std::string> lowerOrNone(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return text.toLower().toStdString();
}

}  // namespace

// Builds a temporary ConversationMessage and has signal_report_answer_text word it. Callers take
// an empty result as "not a signal-report answer" and go on to their other tests.
QString signal_report_sentence(const ChannelLog::Entry& s, const BasicParts& p,
                               const ChannelLocalIdentities& identities) {
  if (p.body.isEmpty() || s.localNote || s.kind == ChannelLog::kKindDivider) return {};
  const bool own = s.kind == ChannelLog::kKindTransmitted;
  // A received answer counts only when addressed to one of the local identities; own transmissions
  // pass without that test.
  if (!own && !identities.matches(p.destination)) return {};
  // The row stands in for the history message it would have made, so the
  // chat view's own reading of answers words it.
  ConversationMessage m;
  m.id = "channel-row";
  m.incoming = !own;
  m.body = p.body.toStdString();
  m.source = lowerOrNone(p.sender);
  m.dest = lowerOrNone(p.destination);
  if (!s.packet) {
    // A row without a packet may have no trigger or a space; any other trigger rules it out.
    if (!p.trigger.isNull() && p.trigger != u' ') return {};
    m.transport_kind = transport::LinkTransportKind::fsq;
    // No packet field tells the command here, so it stays None and the body has to show whether
    // this is an answer.
    m.command = DirectedCommand::None;
    m.delivery = DeliveryState::in_flight;
    return signal_report_answer_text(m);
  }
  const Ax25PacketRecord& r = *s.packet;
  // Traffic 2 is the station-action kind. Event type 3 is a receive attempt, not a finished
  // message.
  if (r.traffic != 2 || r.eventType == 3) return {};
  // On bearer 1 the answer's line is read from detail; on others from body, with detail standing
  // in when body is empty.
  const QString& from = r.bearer == 1 || r.body.isEmpty() ? r.detail : r.body;
  const QString line = from.section(u'\n', 0, 0).simplified();
  const QLatin1String ok("action answer: ok");
  const QLatin1String report("action answer: signal report");
  // The space after "ok" keeps a longer word out: "action answer: ok (x)" passes, "action answer:
  // okay" does not.
  if (line == ok || line.startsWith(QString(ok) + u' ')) {
    // the answer's own words carry the figures
  } else if (line.startsWith(report) && !line.contains(u'(')) {
    // This line names a report without giving figures, so they are decoded from the metrics bytes
    // kept with the packet.
    transport::ax25::Tdn2SignalMetricsReport metrics;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.signalReportMetrics.constData());
    // Missing or undecodable metrics give an empty sentence, and the caller falls back to the
    // row's other words. The span only views the record's bytes during the call.
    if (r.signalReportMetrics.isEmpty() ||
        !transport::ax25::decode_tdn2_signal_metrics(
            std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(r.signalReportMetrics.size())), metrics)) {
      return {};
    }
    m.body = formatSignalReportAnswer(p.sender, metrics).toStdString();
  } else {
    return {};
  }
  m.command = DirectedCommand::SignalReport;
  m.transport_kind = r.bearer == 1 ? transport::LinkTransportKind::hx48 : transport::LinkTransportKind::ax25;
  // The delivery state follows the direction: own answers are in flight, received ones queued.
  m.delivery = own ? DeliveryState::in_flight : DeliveryState::queued;
  m.ax_action_status = 0;  // a station-action answer
  return signal_report_answer_text(m);
}

namespace {

// "file OFFER" is found in "file OFFER, 300 B" but not in "file OFFERED". A space also ends the
// phrase, so "file OFFER REPLY" matches as well and has to be tested before it.
bool beginsWithWord(const QString& text, QLatin1String words) {
  if (!text.startsWith(words)) return false;
  // Equal length must be settled first, as there is then no next character to read.
  if (text.size() == words.size()) return true;
  const QChar next = text.at(words.size());
  return next == u' ' || next == u',';
}

}  // namespace

QString service_words_of(const ChannelHistoryItem& item) {
  const BasicParts p = basic_parts(item);
  return p.described ? withoutTdnPrefix(p.text) : QString();
}

// Tries the patterns that carry figures, then the fixed phrases, and last just strips object and
// session numbers, so unknown words pass through otherwise unchanged.
QString plain_service_words(const QString& s) {
  // Both ends are anchored, so a text with anything extra is left to the later steps. "file OFFER,
  // 300 B in 5 blocks, object 7 · a.txt" becomes "file offer: a.txt, 300 bytes in 5 blocks".
  const QRegularExpression offer(QStringLiteral("^file OFFER, (\\d+) B in (\\d+) blocks?, object \\d+(?: \u00b7 (.+))?$"));
  const QRegularExpression data(QStringLiteral("^file DATA block (\\d+), (\\d+) B, object \\d+$"));
  const QRegularExpression poll(QStringLiteral("^file POLL round (\\d+), object \\d+$"));
  const QRegularExpression action(QStringLiteral("^(action (?:request|answer): [^,]+), \\d+ bytes$"));
  if (const auto m = offer.match(s); m.hasMatch()) {
    const QString blocks =
        m.captured(2) == QLatin1String("1") ? wordsTr("1 block") : wordsTr("%1 blocks").arg(m.captured(2));
    // All three values go into one arg() call, which fills the markers in a single pass, so a "%2"
    // in the file name stays as it is.
    if (!m.captured(3).isEmpty()) return wordsTr("file offer: %1, %2 bytes in %3").arg(m.captured(3), m.captured(1), blocks);
    return wordsTr("file offer, %1 bytes in %2").arg(m.captured(1), blocks);
  }
  if (const auto m = data.match(s); m.hasMatch()) {
    return wordsTr("file block %1, %2 bytes").arg(m.captured(1), m.captured(2));
  }
  if (const auto m = poll.match(s); m.hasMatch()) return wordsTr("file progress check, round %1").arg(m.captured(1));
  // Only the byte count is cut off, and the words stay untranslated: "action request: x, 12 bytes"
  // gives "action request: x".
  if (const auto m = action.match(s); m.hasMatch()) return m.captured(1);
  struct Fixed {
    const char* words;
    const char* phrase;
  };
  // QT_TRANSLATE_NOOP only marks the phrases for extraction, which lets the table be constexpr;
  // wordsTr translates at the time of use.
  static constexpr std::array<Fixed, 17> fixed{{
      {"file OFFER REPLY", QT_TRANSLATE_NOOP("ChannelMessageWords", "file offer answered")},
      {"file STATUS", QT_TRANSLATE_NOOP("ChannelMessageWords", "file progress report")},
      {"file FINISH REPLY", QT_TRANSLATE_NOOP("ChannelMessageWords", "file finish confirmed")},
      {"file FINISH", QT_TRANSLATE_NOOP("ChannelMessageWords", "file finished")},
      {"file ABORT REPLY", QT_TRANSLATE_NOOP("ChannelMessageWords", "file cancellation confirmed")},
      {"file ABORT", QT_TRANSLATE_NOOP("ChannelMessageWords", "file transfer cancelled")},
      {"file (undecodable)", QT_TRANSLATE_NOOP("ChannelMessageWords", "file (unreadable)")},
      {"mail ANNOUNCE", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail announcement")},
      {"mail QUERY", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail check")},
      {"mail ENUMERATE", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail list")},
      {"mail FETCH", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail request")},
      {"mail DELIVERED NOTICE", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail delivered notice")},
      {"mail DELIVER", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail delivery")},
      {"mail ACK", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail receipt")},
      {"mail DEPOSIT ACK", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail hand-over receipt")},
      {"mail DEPOSIT", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail handed over")},
      {"mail (undecodable)", QT_TRANSLATE_NOOP("ChannelMessageWords", "mail (unreadable)")},
  }};
  for (const Fixed& row : fixed) {
    const QString words = QString::fromLatin1(row.words);
    // The phrase must end the text or be followed by an object number or a separator. " REPLY" is
    // neither, so "file FINISH" cannot claim "file FINISH REPLY" and the order of the table is
    // free.
    const bool matches = s == words ||
                         (s.startsWith(words) && (s.mid(words.size()).startsWith(QLatin1String(", object ")) ||
                                                  s.mid(words.size()).startsWith(kChannelFactSeparator)));
    if (!matches) continue;
    // Later facts are kept and the object number before them goes: "file STATUS, object 7"
    // followed by a separator and "x" becomes "file progress report" with the same ending.
    const qsizetype tail = s.indexOf(kChannelFactSeparator, words.size());
    return wordsTr(row.phrase) + (tail < 0 ? QString() : s.mid(tail));
  }
  static const QRegularExpression numbers(QStringLiteral(",? (?:object|session) \\d+"));
  // Works on a copy, since remove() edits in place. "chat, object 7, session 3" becomes "chat".
  return QString(s).remove(numbers);
}

ChannelFileFacts channelFileFacts(const ChannelHistoryItem& item) {
  // File words come only from a packet's own words or an FSQ file envelope;
  // every other row is passed over without wording its parts.
  const ChannelLog::Entry& s = item.selected();
  // A hit merely lets the row through to the wording, where the "file " test decides. A row missed
  // here gets no facts, so a new source of file words must be added to this test.
  const bool mayName =
      s.packet        ? s.packet->detail.contains(QLatin1String("file ")) || s.packet->body.contains(QLatin1String("file "))
      : s.observation ? s.observation->body.find("zvkf1:") != std::string::npos
      : s.hasSummary  ? s.body.contains(QLatin1String("zvkf1:"))
                      : s.text.contains(QLatin1String("zvkf1:"));
  if (!mayName) return {};
  const QString w = service_words_of(item);
  if (!w.startsWith(QLatin1String("file "))) return {};
  struct Verb {
    const char* words;
    std::uint8_t verb;
  };
  // Each REPLY stands before its shorter phrase because the first match wins. With the two
  // swapped, "file OFFER REPLY" would get verb 1 instead of 2.
  static constexpr std::array<Verb, 9> verbs{{{"file OFFER REPLY", 2},
                                              {"file OFFER", 1},
                                              {"file DATA", 3},
                                              {"file POLL", 4},
                                              {"file STATUS", 5},
                                              {"file FINISH REPLY", 7},
                                              {"file FINISH", 6},
                                              {"file ABORT REPLY", 9},
                                              {"file ABORT", 8}}};
  ChannelFileFacts facts;
  for (const Verb& v : verbs) {
    if (beginsWithWord(w, QLatin1String(v.words))) {
      facts.verb = v.verb;
      break;
    }
  }
  // "file (undecodable)" ends here: it begins with "file " but has no verb.
  if (facts.verb == 0) return {};
  // The packet's own number comes first. With no packet or a number of zero it is read from the
  // words, and stays empty if they hold none.
  if (s.packet && s.packet->objectId != 0) {
    facts.object = QString::number(s.packet->objectId);
  } else {
    static const QRegularExpression object(QStringLiteral("object (\\d+)"));
    facts.object = object.match(w).captured(1);
  }
  return facts;
}

QString channelBasicRowResult(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  if (s.localNote) return wordsTr("Local note");
  // Own transmissions are not tested for being unreadable, and for received rows that result comes
  // before "Overheard".
  if (s.kind != ChannelLog::kKindTransmitted && channelRowIsUnreadable(item)) return wordsTr("Unreadable");
  if (channelRowIsOverheard(item)) return wordsTr("Overheard");
  return channelBasicResult(channelPresentationClass(item), s.kind != ChannelLog::kKindTransmitted);
}

// The first fitting kind wins, so the tests run from states of the row, through capabilities and
// service phrases, to the signal report.
ChannelControlKind channelControlKind(const ChannelHistoryItem& item, const ChannelLocalIdentities& identities) {
  const ChannelLog::Entry& s = item.selected();
  if (s.localNote) return ChannelControlKind::localNote;
  if (s.kind == ChannelLog::kKindDivider || (s.kind != ChannelLog::kKindTransmitted && passesDamaged(item))) {
    return ChannelControlKind::none;
  }
  if (!s.packet) {
    // The header class from the FSQ metadata is preferred, with the entry's own frame shape
    // standing in when there is none.
    const int shape = s.observation && s.observation->fsq ? s.observation->fsq->header_class : s.frameShape;
    if (shape == 1) return ChannelControlKind::sounding;
  } else if (s.packet->bearer == 1 && s.packet->eventType == 3) {
    return ChannelControlKind::none;
  }
  const BasicParts p = basic_parts(item);
  // Asked before the phrases, so a presence packet on bearer 1 with record bytes counts as
  // capability, not presence.
  if (capabilityRowOnce(item, p)) return ChannelControlKind::capability;
  const QString w = p.described ? withoutTdnPrefix(p.text) : QString();
  if (!w.isEmpty()) {
    auto begins = [&w](const char* words) { return w.startsWith(QLatin1String(words)); };
    if (begins("file")) return ChannelControlKind::file;
    if (begins("delivery receipt")) return ChannelControlKind::receipt;
    // These mail phrases must be tested before the bare "mail" below, which would claim them too.
    if (begins("chat acknowledgment") || begins("mail ACK") || begins("mail DEPOSIT ACK") ||
        begins("mail DELIVERED NOTICE")) {
      return ChannelControlKind::receipt;
    }
    if (begins("mail")) return ChannelControlKind::mail;
    // "heard list request" has to come before "heard list", or requests would be shown as answers.
    if (begins("action request") || begins("heard list request")) return ChannelControlKind::request;
    if (begins("action answer") || begins("heard list")) return ChannelControlKind::answer;
    if (begins("presence")) return ChannelControlKind::presence;
  }
  // Catches answers whose text is the sender's own and so has no service words to match.
  if (!signal_report_sentence(s, p, identities).isEmpty()) return ChannelControlKind::answer;
  if (s.kind == ChannelLog::kKindTransmitted) return ChannelControlKind::none;
  return channelPresentationClass(item) == ChannelPresentationClass::notForUs ? ChannelControlKind::presence
                                                                               : ChannelControlKind::none;
}

QString channelWaveformTag(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  const QString profile = channelBearerProfileText(s);
  const QString label = channelWaveformLabel(s);
  const qsizetype cut = profile.indexOf(kChannelFactSeparator);
  // Drops the profile up to and including its first separator: "A", separator, "B" gives "B".
  // Without a separator the whole profile is used.
  QString tag = cut < 0 ? profile : profile.mid(cut + kChannelFactSeparator.size());
  if (tag.isEmpty()) tag = label;
  // A damaged row names the head only where the tag says more than the waveform label; a
  // difference in letter case does not count.
  if (passesDamaged(item) && !tag.isEmpty() && tag.compare(label, Qt::CaseInsensitive) != 0) {
    return wordsTr("%1 head").arg(tag);
  }
  return tag;
}

QString channelBasicMessage(const ChannelHistoryItem& item, const ChannelLocalIdentities& identities) {
  const BasicParts p = basic_parts(item);
  const QString w = p.described ? plain_service_words(p.text) : p.text;
  const std::optional<CapabilityRow> capability = capabilityRowOnce(item, p);
  const bool relayed = p.relay.kind != 0;
  // A relayed capability row is left to the capability branch below, which adds the lead itself.
  // Other relayed rows end here and are not tested for a signal report.
  if (relayed && !capability) {
    const QString lead = channelRelayLead(p.relay, identities);
    if (w.isEmpty()) {
      // With no words to follow, the lead loses its outer spaces and its last character.
      QString bare = lead.trimmed();
      bare.chop(1);
      return bare;
    }
    return lead + w;
  }
  if (QString sentence = signal_report_sentence(item.selected(), p, identities); !sentence.isEmpty()) {
    return sentence;
  }
  if (capability) {
    // A failed request is worded from the peer alone, without the tail.
    if (capability->failed) return capabilityRequestFailedText(capability->peer);
    QString words;
    if (!relayed) {
      words = capability->link ? capabilityLinkRowText(capability->outgoing, capability->peer, capability->route)
                               : capabilityRowText(capability->kind, capability->outgoing, capability->peer,
                                                   capability->record, capability->waveform, capability->route);
    } else {
      // Behind a relay lead the capability words get no direction, peer or route.
      words = channelRelayLead(p.relay, identities) +
              (capability->link ? capabilityLinkRowText(false, QString(), QString())
                                : capabilityRowText(capability->kind, false, QString(), capability->record,
                                                    capability->waveform, QString()));
    }
    return words + capability->tail;
  }
  return w;
}

QString channelBasicKindWords(const ChannelHistoryItem& item, const ChannelLocalIdentities& identities) {
  const ChannelLog::Entry& s = item.selected();
  const bool own = s.kind == ChannelLog::kKindTransmitted;
  if (s.localNote) return wordsTr("Local note");
  // Own transmissions skip this test and are worded by what they carry.
  if (!own && channelPresentationClass(item) == ChannelPresentationClass::damaged) return wordsTr("Reception");
  if (s.packet && s.packet->bearer == 1 && s.packet->eventType == 3) return wordsTr("Receive attempt");
  const BasicParts p = basic_parts(item);
  // The signal report is tried before the phrases, so its row reads "Answer" rather than "Station
  // action".
  if (!signal_report_sentence(s, p, identities).isEmpty()) return wordsTr("Answer");
  if (capabilityRowOnce(item, p)) return wordsTr("Capabilities");
  const QString t = withoutTdnPrefix(p.text);
  auto begins = [&t](const char* words) { return t.startsWith(QLatin1String(words)); };
  if (begins("file DATA")) return wordsTr("File block");
  // The reply, the offer and the bare "file" must stay in this order, since each later phrase also
  // begins the earlier ones.
  if (begins("file OFFER REPLY")) return wordsTr("File offer reply");
  if (begins("file OFFER")) return wordsTr("File offer");
  if (begins("file")) return wordsTr("File transfer");
  if (beginsWithWord(t, QLatin1String("mail DELIVERED NOTICE"))) return wordsTr("Mail delivered notice");
  // beginsWithWord stops "mail DELIVER" from matching "mail DELIVERED NOTICE", which a plain
  // prefix test would allow.
  if (beginsWithWord(t, QLatin1String("mail DELIVER"))) {
    // Taken from the first source the entry has: observation, summary, then packet. With none of
    // them it is empty.
    QString destination = s.observation  ? QString::fromStdString(s.observation->destination)
                          : s.hasSummary ? s.destination
                          : s.packet     ? s.packet->destination
                                         : QString();
    destination = destination.trimmed().toUpper();
    return !own && identities.matches(destination) ? wordsTr("Mail for you") : wordsTr("Mail");
  }
  if (begins("mail")) return wordsTr("Mail service");
  if (begins("delivery receipt")) return wordsTr("Delivery receipt");
  if (begins("action request") || begins("heard list request")) return wordsTr("Request");
  if (begins("action answer") || begins("heard list")) return wordsTr("Answer");
  if (begins("capabilit")) return wordsTr("Capabilities");
  if (begins("presence")) return wordsTr("Presence");
  if (begins("chat acknowledgment")) return wordsTr("Chat acknowledgment");
  if (begins("relay")) return wordsTr("Relay");
  bool via = false;
  if (s.packet) {
    switch (s.packet->traffic) {
      case 3: return wordsTr("Control");
      case 4: return wordsTr("File transfer");
      case 2: return wordsTr("Station action");
      // Other traffic is worded as chat, and a packet with a non-empty path counts as relayed.
      default: via = !s.packet->path.isEmpty();
    }
  } else {
    // Without a packet there is no path field, so a closing bracket anywhere in the text is taken
    // as the sign of a relay.
    via = s.text.contains(u']');
  }
  // Own chat does not say whether it went directly or through a relay.
  if (own) return wordsTr("Chat");
  return via ? wordsTr("Chat, via relay") : wordsTr("Chat, direct");
}

}  // namespace tandrel::desktop
