/*
 * Writes a Markdown report on one row of the channel history. channelDiagnosticsMarkdown starts
 * with the head, then follows the selected entry: a packet gets the HX48 or AX1200 section and
 * ends there, while other rows get their observation, FSQ metadata if present, and a tail
 * comparing the decoder copies. The helpers append to one DiagnosticsLines in call order.
 * Addresses and bodies go through diagCode, so that Markdown characters in them are not taken as
 * formatting.
 */
#include "desktop/pages/channel/channel_diagnostics_document.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <optional>

#include "desktop/engine/radio/channel_history_json.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/pages/channel/channel_evidence_labels.h"
#include "desktop/pages/channel/channel_history_summaries.h"
#include "desktop/pages/channel/channel_row_words.h"
#include "desktop/profile/age_phrase.h"

namespace tandrel::desktop {

namespace {

// Builds the document line by line. Values are substituted in one pass, so
// a received text holding "%1" stays as it was received.
class DiagnosticsLines {
 public:
  // With several values, arg accepts strings only, which is why callers convert numbers first with
  // diagNumber or QString::number. A pattern may hold line feeds of its own; one more is added at
  // the end.
  template <typename... Args>
  void add(const char* pattern, const Args&... values) {
    // Without values, arg is not called, so the pattern is copied as it stands.
    if constexpr (sizeof...(values) == 0) {
      text_ += QLatin1String(pattern);
    } else {
      text_ += QString::fromLatin1(pattern).arg(values...);
    }
    text_ += QLatin1Char('\n');
  }
  // For text that must not be treated as a pattern, such as a received report between its fences.
  void raw(const QString& line) { text_ += line + QLatin1Char('\n'); }
  // Moves the text out, so it is called once, when the document is complete.
  QString take() { return std::move(text_); }

 private:
  QString text_;
};

// The longest run of backticks in a text.
int diagLongestTickRun(const QString& text) {
  int longest = 0;
  int run = 0;
  for (const QChar c : text) {
    // Any other character resets the run, so one backtick, a letter and two backticks give 2.
    run = c == QLatin1Char('`') ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A code span that keeps a received text whole: its fence is one backtick
// longer than any run inside, and a text that starts or ends with a backtick
// (or with blanks at both ends) is padded with one blank each side, which a
// Markdown reader drops again.
QString diagCode(const QString& text) {
  // A text without backticks gets a fence of one, and a text whose longest run is two gets a fence
  // of three.
  const int longest = diagLongestTickRun(text);
  const QString fence(longest + 1, QLatin1Char('`'));
  const bool padded = text.startsWith(QLatin1Char('`')) || text.endsWith(QLatin1Char('`')) ||
                      (text.startsWith(QLatin1Char(' ')) && text.endsWith(QLatin1Char(' ')) && !text.trimmed().isEmpty());
  const QString pad = padded ? QStringLiteral(" ") : QString();
  return fence + pad + text + pad + fence;
}

// The fence of a code block around a received text: three backticks, or
// more than the longest run in the text.
QString diagFence(const QString& text) { return QString(std::max(3, diagLongestTickRun(text) + 1), QLatin1Char('`')); }

QString diagYes(bool on) { return on ? QStringLiteral("yes") : QStringLiteral("no"); }
QString diagNumber(std::uint64_t value) { return QString::number(value); }
// At least two lower-case digits and no prefix: 3 gives 03 and 240 gives f0. The caller's pattern
// supplies the 0x.
QString diagHexByte(std::uint32_t value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')); }

// ISO 8601 with milliseconds and the local offset; a zero offset reads Z.
QString diagIsoLocal(const QDateTime& local) {
  // A QDateTime in plain local time prints no offset in ISO format; converting it to a fixed
  // offset keeps the same moment and makes the offset appear.
  return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

void diagHead(DiagnosticsLines& out, const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(item.latestAtMs);
  out.add("## Keldrin decode diagnostics\n");
  out.add("- Stable history id: %1", diagCode(item.id.serialized()));
  out.add("- Timestamp: %1 (%2)", diagIsoLocal(local), fullTimestamp(local));
  // Slots are stored from 0 and shown from 1. An entry without a speed name is reported as the
  // decoder's own mode.
  out.add("- Slot: %1\n- Selected decoder: %2 at %3 Hz", diagNumber(item.slot + 1),
          s.speed.isEmpty() ? QStringLiteral("own mode") : s.speed, QString::number(s.centerHz, 'f', 1));
  out.add("- Disposition: %1", channelAssuranceLabel(item));
}

// Only the value 3 selects the coexistence wording; any other value reads as native.
QString diagApplicationProfile(const Ax25PacketRecord& p) {
  return p.applicationProfile == 3 ? QStringLiteral("APRS coexistence") : QStringLiteral("Keldrin native");
}

// Shared by the packet and observation sections, so these three fields look the same in each.
void diagAddresses(DiagnosticsLines& out, const QString& sender, const QString& destination, const QString& body) {
  out.add("- Sender: %1\n- Destination: %2\n- Body: %3", diagCode(sender), diagCode(destination), diagCode(body));
}

void diagHx48(DiagnosticsLines& out, const Ax25PacketRecord& p) {
  out.add("- Transport: HX48");
  out.add("- Application profile: %1", diagApplicationProfile(p));
  // Without a decoded frame there are no addresses, CRC or sizes to print, so the section ends
  // after the optional receive report.
  if (p.eventType == 3) {
    out.add("- Receive attempt: no frame decoded");
    if (!p.detail.isEmpty()) {
      out.add("- Receive report:");
      // The report may span several lines, so it goes into a code block whose fence is longer than
      // any backtick run inside it.
      const QString fence = diagFence(p.detail);
      out.raw(fence);
      out.raw(p.detail);
      out.raw(fence);
    }
    return;
  }
  diagAddresses(out, p.source, p.destination, p.body);
  out.add("- Frame CRC-32C: %1", p.fcsValid ? QStringLiteral("valid") : QStringLiteral("invalid"));
  if (p.adaptiveFallbackUsed) out.add("- Rescued: decoded on a fallback equalization branch");
  if (!p.physicalProfile.isEmpty()) out.add("- Physical profile: %1", p.physicalProfile);
  // Zero means there is no value to show for the sizes and ids below, so their lines are left out.
  if (p.frameBytes != 0) out.add("- Frame size: %1 bytes", diagNumber(p.frameBytes));
  if (p.payloadBytes != 0) out.add("- Payload size: %1 bytes", diagNumber(p.payloadBytes));
  if (p.messageId != 0) out.add("- Message id: %1", diagNumber(p.messageId));
  if (p.sessionId != 0) out.add("- Session: %1", diagNumber(p.sessionId));
  if (p.objectId != 0) out.add("- Object: %1", diagNumber(p.objectId));
  if (!p.detail.isEmpty()) out.add("- Service detail: %1", p.detail);
}

void diagAx1200(DiagnosticsLines& out, const Ax25PacketRecord& p) {
  out.add("- Transport: AX1200 / AX.25");
  out.add("- Application profile: %1", diagApplicationProfile(p));
  diagAddresses(out, p.source, p.destination, p.body);
  out.add("- Protocol: %1\n- AX.25 FCS: %2", channelProtocolWord(p, QStringLiteral("unknown")),
          p.fcsValid ? QStringLiteral("valid") : QStringLiteral("invalid"));
  if (!p.path.isEmpty()) out.add("- Digipeater path: %1", diagCode(p.path));
  if (!p.physicalProfile.isEmpty()) out.add("- Physical profile: %1", p.physicalProfile);
  if (p.rxBranch != 0) out.add("- Receive branch: %1", channelReceiveBranchName(p.rxBranch));
  // Unlike in the HX48 section, these ids are printed even when they are zero.
  out.add("- Message id: %1\n- Session/object: %2/%3", diagNumber(p.messageId), diagNumber(p.sessionId),
          diagNumber(p.objectId));
  // A count of 0 marks a record without fragments. The index is widened to 64 bits before one is
  // added; index 0 of 4 reads 1/4.
  if (p.fragmentCount != 0)
    out.add("- Fragment: %1/%2", diagNumber(std::uint64_t{p.fragmentIndex} + 1), diagNumber(p.fragmentCount));
  // The record stores both as plain numbers; the casts pick the enum types that the wording
  // functions take.
  out.add("- Delivery mode: %1\n- Presentation: %2",
          ax1200DeliveryModeText(static_cast<transport::Ax25DeliveryMode>(p.deliveryMode)),
          ax1200PresentationText(static_cast<transport::ax25::Ax25PresentationAction>(p.presentation)));
  out.add("- Link control/PID: `0x%1` / `0x%2`", diagHexByte(p.control), diagHexByte(p.pid));
  out.add("- Flags: APRS wrapper %1; partial %2; gap %3; repair %4; FEC recovered %5; duplicate %6",
          diagYes(p.aprsWrapper), diagYes(p.partial), diagYes(p.gapBefore), diagYes(p.repaired),
          diagYes(p.fecRecovered), diagYes(p.duplicateSuppressed));
  if (!p.detail.isEmpty()) out.add("- Link detail: %1", p.detail);
}

QString diagAutomaticAction(const MonitorCandidateObservation& o) {
  // A record without this field is worded differently from one whose value is unknown, which reads
  // just Unavailable.
  if (!o.automatic_action) return QStringLiteral("Unavailable in this historical record");
  // The position in this table is the disposition value, so the order must match it: 1 gives
  // Permitted and 3 gives the sender CRC denial. Inserting a word in the middle would shift those
  // after it.
  static const char* const kWords[] = {"Not applicable",
                                       "Permitted",
                                       "Denied - packet not admitted",
                                       "Denied - sender CRC",
                                       "Denied - not addressed locally",
                                       "Denied - service policy",
                                       "Denied - authentication",
                                       "Denied - replay protection",
                                       "Denied - other gate"};
  const std::uint32_t d = o.automatic_action->disposition;
  // Values from 9 up lie beyond the table and must not be used as an index.
  return d < std::size(kWords) ? QLatin1String(kWords[d]) : QStringLiteral("Unavailable");
}

void diagObservation(DiagnosticsLines& out, const MonitorCandidateObservation& o) {
  // Null when the observation carries no FSQ metadata; each later use of m checks for that.
  const transport::FsqMessageMetadata* m = o.fsq ? &*o.fsq : nullptr;
  diagAddresses(out, QString::fromStdString(o.sender), QString::fromStdString(o.destination),
                QString::fromStdString(o.body));
  if (m) {
    // The cast to uchar reads the trigger as an unsigned byte, so a value above 127 cannot turn
    // negative. Zero is shown in words, since it has no visible character.
    out.add("- Trigger: %1", diagCode(m->trigger == 0 ? QStringLiteral("not applicable")
                                                      : QString(QChar(static_cast<uchar>(m->trigger)))));
  }
  // The observation's own key comes first, then the one in its metadata. With neither, the
  // reference is bound to an empty optional, and the row is reported as having no key. All
  // branches name existing objects of one type, so no copy is made.
  const std::optional<transport::ChannelCandidateKey>& key =
      o.channel_candidate ? o.channel_candidate : (m ? m->channel_candidate : o.channel_candidate);
  if (key) {
    out.add("- Shared candidate key: %1/%2/slot-%3/frame-%4", diagNumber(key->stream_epoch), diagNumber(key->burst),
            diagNumber(key->slot), diagNumber(key->ordinal));
  } else {
    out.add("- Shared candidate key: unavailable (legacy row)");
  }
  out.add("- Automatic action: %1", diagAutomaticAction(o));
  // The flags are padded to eight digits, so 0x11 reads 0x00000011, and the labels follow in
  // brackets.
  out.add("- Reason flags: `0x%1` (%2)", QStringLiteral("%1").arg(o.reasons, 8, 16, QLatin1Char('0')),
          channelReasonLabels(o.reasons).join(QStringLiteral(", ")));
}

// Values other than 0 and 1 all read as learned legacy.
QString diagKnownSource(std::uint8_t source) {
  if (source == 0) return QStringLiteral("configured");
  if (source == 1) return QStringLiteral("learned CRC-16");
  return QStringLiteral("learned legacy");
}

void diagMetadata(DiagnosticsLines& out, const transport::FsqMessageMetadata& m) {
  out.add("- Reception: %1/%2/%3; candidate %4", diagNumber(m.modem), diagNumber(m.epoch), diagNumber(m.reception),
          diagNumber(m.candidate));
  out.add("- Candidate completion monotonic ns: %1", diagNumber(m.completed_monotonic_ns));
  out.add("- Start: %1\n- End: %2", channelStartEvidence(m), channelEndEvidence(m));
  // The verdict comes from the flag stored at decoding time; the two values are printed beside it
  // and not compared here.
  out.add("- Sender CRC-8: received %1, calculated %2, %3", channelHexValue(m.sender_crc_received, 2),
          channelHexValue(m.sender_crc_calculated, 2),
          m.callsign_crc_valid ? QStringLiteral("valid") : QStringLiteral("failed"));
  out.add("- Message CRC: received %1, calculated %2, %3", channelHexValue(m.logical_crc_received, 4),
          channelHexValue(m.logical_crc_calculated, 4),
          m.crc16_verified ? QStringLiteral("valid") : QStringLiteral("failed or absent"));
  // The values 1 and 2 have words of their own and also get an explanation further down; any other
  // value reads none.
  out.add("- Sender recovery: %1", m.admission_override == 1   ? QStringLiteral("CRC-16 override")
                                   : m.admission_override == 2 ? QStringLiteral("exact known-callsign review")
                                                               : QStringLiteral("none"));
  out.add("- Known callsign: exact %1, configured %2, learned %3, source %4", diagYes(m.exact_known_callsign_match),
          diagYes(m.configured_callsign_match), diagYes(m.learned_callsign_match),
          diagKnownSource(m.known_callsign_source));
  out.add("- Recovery hypotheses: tested %1, CRC-16 valid %2, known callsign %3",
          diagNumber(m.recovery_hypotheses_tested), diagNumber(m.crc16_valid_hypotheses),
          diagNumber(m.known_callsign_hypotheses));
  if (m.admission_override == 1) {
    out.add("- Explanation: The sender CRC-8 was invalid, but the logical CRC-16 validated over the received sender, "
            "destination, trigger, and body. The candidate had one unique bounded interpretation.");
  } else if (m.admission_override == 2) {
    out.add("- Explanation: The received sender text exactly matched a trusted roster entry. Neither integrity check "
            "validated. The message may contain incorrect characters and must be verified by radio before action.");
  }
  out.add("- Confidence: min %1, mean %2, low run %3, span %4..%5", QString::number(m.minimum_confidence, 'f', 3),
          QString::number(m.mean_confidence, 'f', 3), diagNumber(m.maximum_low_run), diagNumber(m.confidence_first),
          diagNumber(m.confidence_last));
  // The mapping gives either an offset into the raw frame or the reason why there is none, so
  // exactly one of the two lines appears.
  const ChannelConfidenceMapping mapping = channelConfidenceMapping(m);
  if (mapping.available) {
    out.add("- Confidence raw-frame offset: %1", diagNumber(mapping.rawOffset));
  } else {
    out.add("- Confidence mapping: %1", mapping.error);
  }
  out.add("- Continuity: %1; delivery: %2; erasure: %3; tail: %4",
          m.continuity_complete ? QStringLiteral("complete") : QStringLiteral("broken"),
          m.delivery_complete ? QStringLiteral("complete") : QStringLiteral("incomplete"),
          m.erasure ? QStringLiteral("present") : QStringLiteral("none"),
          m.tail_complete ? QStringLiteral("complete") : QStringLiteral("uncertain"));
  out.add("- Admission policy: %1.%2\n- FSQ transport: 1.7", diagNumber(m.policy_version.major),
          diagNumber(m.policy_version.minor));
  // The frame is sanitized before diagCode, so the fence is measured on the text that is actually
  // printed.
  out.add("- Raw frame: %1", diagCode(sanitizedFrameText(QString::fromStdString(m.raw_frame))));
}

}  // namespace

QString channelDiagnosticsMarkdown(const ChannelHistoryItem& item) {
  DiagnosticsLines out;
  diagHead(out, item);
  const ChannelLog::Entry& s = item.selected();
  // A packet takes precedence: when it is set, an observation on the same entry is not printed.
  if (s.packet) {
    // Packet rows describe their copies only through the selected one: no tail.
    if (s.packet->bearer == 1) {
      diagHx48(out, *s.packet);
    } else {
      diagAx1200(out, *s.packet);
    }
    return out.take();
  }
  if (s.observation) {
    // The observation section must come first, as the metadata lines continue the same list and do
    // not repeat the addresses.
    diagObservation(out, *s.observation);
    if (s.observation->fsq) diagMetadata(out, *s.observation->fsq);
  }
  // Reached by rows with neither a packet nor an observation too, so these consist of the head and
  // this tail. The disagreement mark is added only when the item has it set.
  out.add("- Decoder observations: %1%2", diagNumber(item.copies.size()),
          item.disagreement ? QStringLiteral(" (disagreement)") : QString());
  out.add("- Content disagreement: %1; assurance disagreement: %2", diagYes(item.contentDisagreement),
          diagYes(item.assuranceDisagreement));
  return out.take();
}

}  // namespace tandrel::desktop
