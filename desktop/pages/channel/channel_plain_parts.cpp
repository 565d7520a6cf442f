/*
 * Takes one channel entry apart into sender, destination, body, trigger, relay facts and the text
 * to show. basic_parts is the way in: it uses the first stored form present, packets first, strips
 * a relay prefix, then puts service envelopes and command triggers into words. A live
 * ChannelRowMemo holds that result behind a thread-local pointer, so wording functions called for
 * one row share it. Text-only entries go through two parsers, one for sent lines and one for
 * received lines, and the second hands its tail to the first.
 */
#include "desktop/pages/channel/channel_plain_parts.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <string>

#include "core/fsq/fsq_legacy.h"
#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"
#include "core/services/zvk_file_protocol.h"
#include "core/services/zvk_mail_protocol.h"
#include "core/station/callsign.h"
#include "core/station/inbound_message_adapt.h"
#include "desktop/pages/channel/channel_row_words.h"

namespace tandrel::desktop {

// The entry is known by its address alone, so it must stay in place and unchanged while the memo
// lives, or basic_parts hands out stale parts.
struct RowMemoRecord {
  const ChannelLog::Entry* copy = nullptr;
  std::uint64_t serial = 0;
  std::optional<BasicParts> parts;
};

namespace {

QString partsTr(const char* text) { return QCoreApplication::translate("ChannelPlainParts", text); }

thread_local RowMemoRecord* currentRowMemo = nullptr;
// Raised before use, so the first memo gets 1 and 0 stays free to mean no memo. Numbers are unique
// per thread, not across threads.
thread_local std::uint64_t lastRowMemoSerial = 0;

bool is_fsq_command_trigger(QChar c) {
  static const QString triggers = QStringLiteral("?!~@&|;#+^$><*%[");
  return !c.isNull() && triggers.contains(c);
}

bool isPlainCallsignChar(QChar c) { return c.isLetterOrNumber() || c == u'/'; }

// Callers check this before using a UTF-8 byte count as a QString index, since the two agree only
// for ASCII.
bool isAsciiText(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() > 0x7f) return false;
  }
  return true;
}

// The destination length a leading "CALL-N" carries, in characters of a
// pure ASCII prefix.
qsizetype leadingDestinationLength(const QString& text, qsizetype upTo) {
  // Both callers pass the dash's index plus 4, so at most three characters after the dash are
  // looked at. For "abcd-12 hi" the dash is at 4 and "abcd-12 " is handed over.
  const std::string utf8 = text.left(upTo).toStdString();
  return static_cast<qsizetype>(fsq_leading_destination_length(utf8));
}

// Without decoded metadata the trigger is found by position: the character right after the
// destination's first occurrence past the first colon. For "n0call:5aabc? hi" and destination
// "abc" the search starts at 7, hits at 9 and returns the "?" at 12. An empty, absent or
// text-ending destination gives a null QChar.
QChar received_trigger(const ChannelLog::Entry& s, const QString& destination) {
  if (s.observation && s.observation->fsq) return QChar::fromLatin1(s.observation->fsq->trigger);
  const QString d = destination.trimmed().toLower();
  if (d.isEmpty()) return QChar();
  const QString text = s.text.toLower();
  const qsizetype colon = text.indexOf(u':');
  const qsizetype at = text.indexOf(d, colon < 0 ? 0 : colon + 1);
  if (at < 0) return QChar();
  const qsizetype after = at + d.size();
  return after < text.size() ? text.at(after) : QChar();
}

// Copies the tag and the run of a to z behind it, so "zvkm1:abc 12" gives "zvkm1:abc". Text after
// that run never reaches the decoder.
std::string extract_envelope(const QString& text, const QString& tag) {
  const qsizetype at = text.indexOf(tag);
  if (at < 0) return {};
  qsizetype end = at + tag.size();
  while (end < text.size() && text.at(end) >= u'a' && text.at(end) <= u'z') ++end;
  return text.mid(at, end - at).toStdString();
}

// The program's words for a file, mail or receipt envelope; empty when the
// body holds none.
std::optional<QString> envelopeWords(const QString& body) {
  const QString t = body.trimmed();
  if (t.startsWith(QLatin1String("zvkf1:"))) {
    const auto message = transport::fsq_legacy::decode_zvk_file_fsq(extract_envelope(t, QStringLiteral("zvkf1:")));
    // channelRowIsUnreadable recognises a failed decode by the ending "(undecodable)", so the
    // three failure texts here must keep it and stay untranslated.
    if (!message) return QStringLiteral("file (undecodable)");
    QString words = QString::fromStdString(transport::zvk_file_message_words(*message));
    if (const auto* offer = std::get_if<transport::ZvkFileOffer>(&*message)) {
      if (!offer->manifest.file_name.empty()) {
        words += kChannelFactSeparator + QString::fromStdString(offer->manifest.file_name);
      }
    }
    return words;
  }
  if (t.startsWith(QLatin1String("zvkm1:"))) {
    const auto message = transport::fsq_legacy::decode_zvk_mail_fsq(extract_envelope(t, QStringLiteral("zvkm1:")));
    if (!message) return QStringLiteral("mail (undecodable)");
    return QString::fromStdString(transport::zvk_mail_message_words(*message));
  }
  if (t.startsWith(QLatin1String("zvkr1:"))) {
    const auto receipt =
        transport::fsq_legacy::decode_zvk_receipt_fsq(extract_envelope(t, QStringLiteral("zvkr1:")));
    return receipt ? QStringLiteral("delivery receipt") : QStringLiteral("delivery receipt (undecodable)");
  }
  return std::nullopt;
}

// The request word of a trigger, and whether the text after it is kept.
std::optional<std::pair<QString, bool>> requestWord(QChar trigger, const QString& a) {
  switch (trigger.unicode()) {
    case u'$': return std::pair{QStringLiteral("heard list"), false};
    case u'&': return std::pair{QStringLiteral("QTC"), false};
    case u'*': return std::pair{QStringLiteral("wake"), false};
    case u'+':
      // The tag is 7 characters long, so "zvk-lib" alone reads as a list request and "ZVK-LIB
      // notes" as a fetch. Other text after "+" falls through to the mailbox.
      if (a.startsWith(QLatin1String("zvk-lib"), Qt::CaseInsensitive)) {
        return std::pair{a.mid(7).trimmed().isEmpty() ? QStringLiteral("shared folder list")
                                                      : QStringLiteral("shared folder fetch"),
                         false};
      }
      return std::pair{QStringLiteral("mailbox read"), true};
    case u'<': return std::pair{QStringLiteral("link slower"), false};
    case u'>': return std::pair{QStringLiteral("link faster"), false};
    case u'?': return std::pair{QStringLiteral("signal report"), false};
    case u'@': return std::pair{QStringLiteral("QTH"), false};
    case u'^': return std::pair{QStringLiteral("software"), false};
    case u'|': return std::pair{QStringLiteral("alert"), true};
    default: return std::nullopt;
  }
}

// After a relay prefix the body may begin with the real trigger.
void takeLeadingTrigger(QString& body, QChar& trigger) {
  // Takes at most one character: "?x" gives trigger "?" and body "x", while "x" stays whole. The
  // reset to a space keeps the old relay trigger from surviving.
  trigger = u' ';
  if (body.isEmpty()) return;
  const QChar first = body.front();
  if (first == u' ') {
    body.remove(0, 1);
  } else if (is_fsq_command_trigger(first)) {
    trigger = first;
    body.remove(0, 1);
  }
}

// Packets are worded and returned straight away. The observation, summary, sent and raw forms fill
// body and trigger instead and share the relay, envelope and request steps below. An entry that
// fits none gets only its cleaned text, with the other parts left at their defaults.
BasicParts compute_basic_parts_unpeeled(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  BasicParts p;
  if (s.packet) {
    const Ax25PacketRecord& r = *s.packet;
    p.sender = r.source;
    p.destination = r.destination;
    p.body = r.body.simplified();
    if (r.bearer == 1 && r.eventType == 3) {
      p.text = r.body.section(kChannelFactSeparator, 0, 1).simplified();
      return p;
    }
    const QString line = r.detail.section(u'\n', 0, 0).simplified();
    if (r.body.isEmpty()) {
      p.text = line;
      p.described = true;
    } else if (r.bearer == 1 && line.startsWith(QLatin1String("file OFFER"))) {
      p.text = line + kChannelFactSeparator + r.body.simplified();
      p.described = true;
    } else if (r.bearer == 0 && (r.traffic == 2 || r.traffic == 3 || r.traffic == 4)) {
      p.text = r.body.simplified();
      p.described = true;
    } else {
      p.text = r.body.simplified();
    }
    return p;
  }
  QString body;
  QChar trigger;
  if (s.observation) {
    body = QString::fromStdString(s.observation->body);
    p.sender = QString::fromStdString(s.observation->sender);
    p.destination = QString::fromStdString(s.observation->destination);
    trigger = received_trigger(s, p.destination);
  } else if (s.hasSummary) {
    body = s.body;
    p.sender = s.sender;
    p.destination = s.destination;
    trigger = received_trigger(s, s.destination);
  } else if (s.kind == ChannelLog::kKindTransmitted) {
    const FsqTransmittedParts sent = channelFsqTransmittedText(s.text);
    body = sent.body;
    trigger = sent.trigger;
    p.destination = sent.destination;
  } else if (const auto raw = channelFsqRawReception(s)) {
    body = raw->body;
    trigger = raw->trigger;
    p.sender = raw->station;
    p.destination = raw->destination;
  } else {
    p.text = sanitizedFrameText(s.text).simplified();
    return p;
  }
  bool relayFound = false;
  if (trigger == u'[') {
    const qsizetype close = body.indexOf(u']');
    std::string origin;
    std::string rest;
    if (close >= 0 && split_relayed_origin(body.toStdString(), origin, rest)) {
      // A space after the bracket means plain text follows, so no trigger is sought even if the
      // next character looks like one. The original body is asked, as rest may come without that
      // space.
      const bool spaceAfter = close + 1 < body.size() && body.at(close + 1) == u' ';
      relayFound = true;
      p.relay.kind = 1;
      const QString o = QString::fromStdString(origin).trimmed();
      // An origin that is no valid callsign is dropped but the relay kind stays, and
      // channelRelayLead then gives its wording without a name.
      p.relay.origin = transport::fsq_legacy::is_valid_callsign(o.toLower().toStdString()) ? o.toUpper() : QString();
      body = QString::fromStdString(rest);
      if (spaceAfter) {
        if (body.startsWith(u' ')) body.remove(0, 1);
        trigger = u' ';
      } else {
        takeLeadingTrigger(body, trigger);
      }
    }
  } else if (trigger == u';') {
    // The body starts with the station the request is for. With destination "rly" and body "abc?",
    // i stops at 3: target is ABC, via is RLY, and the leftover "?" becomes the trigger, giving
    // "action request: signal report". A body with no leading callsign characters keeps the ";"
    // and counts as no relay.
    qsizetype i = 0;
    while (i < body.size()) {
      const QChar c = body.at(i);
      if (isPlainCallsignChar(c)) {
        ++i;
        continue;
      }
      if (c == u'-' && isAsciiText(body.left(i))) {
        // max keeps the part before the dash when no longer destination is reported; the clamp
        // after the loop keeps the index inside the body.
        i = std::max(i, leadingDestinationLength(body, i + 4));
      }
      break;
    }
    i = std::min(i, body.size());
    if (i > 0) {
      relayFound = true;
      p.relay.kind = 2;
      p.relay.target = body.left(i).toUpper();
      p.relay.via = p.destination.trimmed().toUpper();
      body = body.mid(i);
      takeLeadingTrigger(body, trigger);
    }
  }
  p.body = body.simplified();
  p.trigger = trigger;
  // Envelopes are tested before requests, so a body that opens with a known tag is worded as an
  // envelope whatever its trigger.
  if (const auto words = envelopeWords(p.body)) {
    p.text = *words;
    p.described = true;
    return p;
  }
  const QString a = p.body.trimmed();
  if (const auto word = requestWord(p.trigger, a)) {
    p.text = word->second && !a.isEmpty() ? QStringLiteral("action request: %1: %2").arg(word->first, a)
                                          : QStringLiteral("action request: %1").arg(word->first);
    p.described = true;
    return p;
  }
  // A frame with an empty body falls back to its whole cleaned text instead of a blank row. After
  // a relay prefix the empty body stands, as channelRelayLead has words for it.
  p.text = !p.body.isEmpty() || relayFound ? p.body : sanitizedFrameText(s.text).simplified();
  return p;
}

// Moves a relay prefix out of program-made text into p.relay: "relayed from abc-1: capability
// request" becomes origin ABC-1 and text "capability request from abc-1". Text not marked
// described is left alone, so this has to run after the parts are worded.
void peel_ax_relay(const ChannelLog::Entry& s, BasicParts& p) {
  if (!s.packet || s.packet->bearer != 0 || !p.described) return;
  static const QRegularExpression relayed(QStringLiteral("^relayed from ([A-Za-z0-9/-]+): (.*)$"));
  static const QRegularExpression capability(QStringLiteral("^capabilit(?:y request|y record|ies)$"));
  const auto match = relayed.match(p.text);
  if (!match.hasMatch()) return;
  p.relay.kind = 1;
  p.relay.origin = match.captured(1).toUpper();
  QString rest = match.captured(2);
  if (capability.match(rest).hasMatch()) rest += QStringLiteral(" from ") + match.captured(1).toLower();
  p.text = rest;
  p.body = rest;
}

BasicParts computeBasicParts(const ChannelHistoryItem& item) {
  BasicParts p = compute_basic_parts_unpeeled(item);
  peel_ax_relay(item.selected(), p);
  return p;
}

bool isSpaceForRaw(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 8 && u <= 13) || u == 32 || u == 133 || u == 160 || c.isSpace();
}

bool isHexDigit(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

BasicParts basic_parts(const ChannelHistoryItem& item) {
  // Addresses are compared, not contents. Asking about another copy while a memo is alive computes
  // afresh and leaves the memo untouched.
  const ChannelLog::Entry* copy = &item.selected();
  if (currentRowMemo && currentRowMemo->copy == copy) {
    if (!currentRowMemo->parts) currentRowMemo->parts = computeBasicParts(item);
    return *currentRowMemo->parts;
  }
  return computeBasicParts(item);
}

ChannelRowMemo::ChannelRowMemo(const ChannelHistoryItem& item)
    : record_(std::make_unique<RowMemoRecord>()), previous_(currentRowMemo) {
  record_->copy = &item.selected();
  record_->serial = ++lastRowMemoSerial;
  currentRowMemo = record_.get();
}

std::uint64_t channelRowMemoSerial(const ChannelHistoryItem& item) {
  return currentRowMemo && currentRowMemo->copy == &item.selected() ? currentRowMemo->serial : 0;
}

// Memos must end in reverse order on the thread that made them, as locals do, or this would
// restore a pointer to a dead record.
ChannelRowMemo::~ChannelRowMemo() { currentRowMemo = previous_; }

ChannelRelay channelRelayOf(const ChannelHistoryItem& item) { return basic_parts(item).relay; }

QString channelRelayInnerBody(const ChannelHistoryItem& item) { return basic_parts(item).body; }

QString channelRelayLead(const ChannelRelay& relay, const ChannelLocalIdentities& identities) {
  switch (relay.kind) {
    case 1:
      if (relay.origin.isEmpty()) return partsTr("relayed: ");
      return partsTr("relayed from %1: ").arg(identities.matches(relay.origin) ? partsTr("you") : relay.origin);
    case 2: return partsTr("via %1: ").arg(identities.matches(relay.via) ? partsTr("you") : relay.via);
    default: return {};
  }
}

// Expects a callsign, a colon, two hex digits and then a line in the sent form. For "abc:5fdef?
// hi", if the names pass the validity checks, the station is ABC, 5f is compared with the
// callsign's CRC, the destination is "def", the trigger "?" and the body "hi".
std::optional<FsqRawReception> channelFsqRawReception(const ChannelLog::Entry& s) {
  if (s.observation || s.hasSummary || s.packet || s.localNote) return std::nullopt;
  if (s.kind == ChannelLog::kKindTransmitted || s.kind == ChannelLog::kKindDivider) return std::nullopt;
  const QString& text = s.text;
  qsizetype i = 0;
  while (i < text.size() && isSpaceForRaw(text.at(i))) ++i;
  if (i == text.size()) return std::nullopt;
  qsizetype j = i;
  while (j < text.size() && (isPlainCallsignChar(text.at(j)) || text.at(j) == u'-')) ++j;
  if (j == i) return std::nullopt;
  if (text.size() - j < 3 || text.at(j) != u':' || !isHexDigit(text.at(j + 1)) || !isHexDigit(text.at(j + 2))) {
    return std::nullopt;
  }
  const std::string callsign = text.mid(i, j - i).toLower().toStdString();
  if (!transport::fsq_legacy::is_valid_station_callsign(callsign)) return std::nullopt;
  if (callsign.find('-') != std::string::npos && !is_fsq_ssid_station(callsign)) return std::nullopt;
  FsqRawReception out;
  out.station = QString::fromStdString(callsign).toUpper();
  // A mismatch is reported, not refused: the reception still comes back, and
  // channelIsFsqNoiseDecode acts on the flag. The CRC is taken over the lower-case callsign.
  out.crcValid = text.mid(j + 1, 2).toUInt(nullptr, 16) == callsign_crc8(callsign);
  // Trailing backspaces have to go before the next parser runs, because sanitizedFrameText would
  // turn them into visible "\b" text.
  QString rest = text.mid(j + 3);
  while (!rest.isEmpty() && (rest.back().isSpace() || rest.back() == u'\b')) rest.chop(1);
  const FsqTransmittedParts parts = channelFsqTransmittedText(rest);
  out.destination = parts.destination;
  out.trigger = parts.trigger;
  out.body = parts.body;
  return out;
}

QString channelBasicUncheckedStation(const FsqRawReception& reception) {
  return partsTr("unknown (text names %1)").arg(reception.station);
}

FsqTransmittedParts channelFsqTransmittedText(const QString& text) {
  const QString t = sanitizedFrameText(text).simplified();
  const bool group = t.startsWith(u'@');
  qsizetype d = group ? 1 : 0;
  while (d < t.size() && isPlainCallsignChar(t.at(d))) ++d;
  if (!group && d < t.size() && t.at(d) == u'-' && isAsciiText(t.left(d))) {
    d = std::min(std::max(d, leadingDestinationLength(t, d + 4)), t.size());
  }
  const QString prefix = t.left(d);
  const std::string lower = prefix.toLower().toStdString();
  const bool valid = !prefix.isEmpty() && (transport::fsq_legacy::is_valid_directed_destination(lower) ||
                                           transport::fsq_legacy::is_valid_group_destination(lower) ||
                                           transport::fsq_legacy::is_reserved_broadcast_destination(lower));
  FsqTransmittedParts out;
  // Needs both a valid name and a proper end after it. If abc is valid, "abc? hi" splits into
  // "abc", "?" and "hi", while "abc.hi" stays whole as body with no destination and the default
  // space trigger.
  if (valid && (d == t.size() || t.at(d) == u' ' || is_fsq_command_trigger(t.at(d)))) {
    out.destination = prefix;
    if (d < t.size()) {
      out.trigger = t.at(d);
      out.body = t.mid(d + 1).trimmed();
    }
    return out;
  }
  out.body = t;
  return out;
}

// Outgoing rows ignore the sender, and incoming rows without one read "unknown" whoever they were
// for. An empty destination counts as everyone, just as CQ does.
QString channelBasicStation(const QString& from, const QString& to, const ChannelLocalIdentities& identities,
                            bool incoming) {
  const QString f = from.trimmed().toUpper();
  const QString t = to.trimmed().toUpper();
  const bool everyone = t.isEmpty() || t == QLatin1String("ALLCALL") || t == QLatin1String("CQCQCQ") ||
                        t == QLatin1String("CQ");
  const QString arrow = QStringLiteral("%1 \u2192 %2");
  if (!incoming) return arrow.arg(partsTr("you"), everyone ? partsTr("everyone") : t);
  if (f.isEmpty()) return partsTr("unknown");
  if (everyone) return arrow.arg(f, partsTr("everyone"));
  if (identities.matches(t)) return arrow.arg(f, partsTr("you"));
  return arrow.arg(f, t);
}

QString channelLocalNoteStation(const ChannelLocalNote& note, const ChannelLocalIdentities& identities) {
  const QString s = note.station.trimmed().toUpper();
  const QString d = note.destination.trimmed().toUpper();
  return d.isEmpty() ? s : channelBasicStation(s, d, identities, true);
}

bool channelRowIsUnreadable(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  if (s.kind == ChannelLog::kKindTransmitted || s.kind == ChannelLog::kKindDivider || s.localNote) return false;
  // Only a service envelope that failed to decode, or words already saying
  // so, end in "(undecodable)": every other row is passed without wording it.
  const auto mayBe = [](const QString& text) {
    // This cheap test may say yes too often but must not miss a row. "zvk" covers the three
    // envelope tags; a new tag without those letters would slip past.
    return text.contains(QLatin1String("undecodable")) || text.contains(QLatin1String("zvk"));
  };
  const bool candidate = s.packet        ? mayBe(s.packet->detail) || mayBe(s.packet->body)
                         : s.observation ? s.observation->body.find("undecodable") != std::string::npos ||
                                               s.observation->body.find("zvk") != std::string::npos
                         : s.hasSummary  ? mayBe(s.body)
                                         : mayBe(s.text);
  if (!candidate) return false;
  if (channelPresentationClass(item) == ChannelPresentationClass::damaged) return false;
  const BasicParts p = basic_parts(item);
  return p.described && p.text.endsWith(QLatin1String("(undecodable)"));
}

// Looks only at text-only FSQ entries of a kind other than received, transmitted or divider. Such
// a line is noise when it lacks the raw header shape or its callsign CRC is wrong.
bool channelIsFsqNoiseDecode(const ChannelLog::Entry& entry) {
  if (entry.observation || entry.hasSummary || entry.packet || entry.localNote) return false;
  if (entry.kind == ChannelLog::kKindReceived || entry.kind == ChannelLog::kKindTransmitted ||
      entry.kind == ChannelLog::kKindDivider) {
    return false;
  }
  if (channelWaveformLabel(entry) != QLatin1String("FSQ")) return false;
  const auto raw = channelFsqRawReception(entry);
  return !raw || !raw->crcValid;
}

QString channelRowLengthText(const ChannelLog::Entry& s) {
  if (s.localNote || s.kind == ChannelLog::kKindDivider) return {};
  if (s.packet) {
    const Ax25PacketRecord& r = *s.packet;
    if (r.eventType == 3) return {};
    // On-air size wins over text size: 80 frame bytes with 60 of payload read "80 bytes on the
    // air, 60 of them payload".
    if (r.frameBytes > 0) {
      return r.payloadBytes > 0 ? partsTr("%1 bytes on the air, %2 of them payload").arg(r.frameBytes).arg(r.payloadBytes)
                                : partsTr("%1 bytes on the air").arg(r.frameBytes);
    }
    if (!r.body.isEmpty()) return partsTr("%1 bytes of text").arg(r.body.toUtf8().size());
    return {};
  }
  // Counts UTF-8 bytes, not characters. A sent "abc? hi" with a valid destination counts 2, as
  // destination and trigger are left out, while a raw received line is counted whole, header
  // included. Zero gives an empty label.
  qsizetype n = 0;
  if (s.observation) {
    n = static_cast<qsizetype>(s.observation->body.size());
  } else if (s.hasSummary) {
    n = s.body.toUtf8().size();
  } else if (s.kind == ChannelLog::kKindTransmitted) {
    n = channelFsqTransmittedText(s.text).body.toUtf8().size();
  } else {
    n = sanitizedFrameText(s.text).simplified().toUtf8().size();
  }
  return n > 0 ? partsTr("%1 bytes of text").arg(n) : QString();
}

}  // namespace tandrel::desktop
