/*
 * Puts the stored evidence of one reception into short English words. The start, end and reason
 * functions are plain lookups: a code they do not know gives "Unknown" or no label.
 * channelConfidenceMapping() instead checks stored positions against the raw frame before it calls
 * them usable. channelEvidenceBadges() picks one source for the selected copy, its packet record
 * or else its FSQ metadata, and passes it to one of two helpers. These append words in a fixed
 * order, and the feed's summary line shows the first two, so reordering them changes that line.
 */
#include "desktop/pages/channel/channel_evidence_labels.h"

#include <array>
#include <utility>

#include "core/fsq/zvk_file_adapter.h"
#include "desktop/pages/channel/channel_history_summaries.h"

namespace tandrel::desktop {

// The cast makes arg() write the prefix length as a decimal number even if the field is as narrow
// as a byte.
QString channelStartEvidence(const transport::FsqMessageMetadata& m) {
  switch (m.start_kind) {
    case 0: return QStringLiteral("Full BOT");
    case 1: return QStringLiteral("Linefeed-first accepted at physical boundary");
    case 2: return QStringLiteral("Recovered after %1-byte acquisition prefix").arg(static_cast<uint>(m.discarded_prefix));
    default: return QStringLiteral("Unknown");
  }
}

QString channelEndEvidence(const transport::FsqMessageMetadata& m) {
  switch (m.terminator_kind) {
    case 0: return QStringLiteral("Missing or unknown");
    case 1: return QStringLiteral("Exact EOT");
    case 2: return QStringLiteral("Recovered before %1-byte damaged suffix").arg(static_cast<uint>(m.discarded_suffix));
    case 3: return QStringLiteral("Valid CRC-16 before clean carrier release");
    case 4: return QStringLiteral("Before next independently valid frame");
    default: return QStringLiteral("Unknown");
  }
}

// Starts out as a failure and clears the error only after the last check, so each early return
// carries the message. With first 1000, confidence_first 1004, a raw frame of 20 bytes and 10
// scored characters, rawOffset is 4, the 16 bytes left hold the 10, and confidence_last must be
// 1013.
ChannelConfidenceMapping channelConfidenceMapping(const transport::FsqMessageMetadata& m) {
  ChannelConfidenceMapping out;
  out.error = QStringLiteral("Confidence mapping unavailable: recorded span does not fit raw frame.");
  const std::uint64_t length = m.raw_frame.size();
  const std::uint64_t scored = m.evidence.size();
  // Stored positions come from the log: every subtraction is checked first.
  if (m.confidence_first < m.first || m.confidence_first - m.first > length) return out;
  out.rawOffset = m.confidence_first - m.first;
  // Compares the room left instead of adding offset and count, so the test cannot wrap; the check
  // above already holds rawOffset to at most length.
  if (length - out.rawOffset < scored) return out;
  // With nothing scored there is no last position to compare, so confidence_last is ignored and
  // the mapping still counts as available.
  if (scored > 0 && m.confidence_first + scored - 1 != m.confidence_last) return out;
  out.available = true;
  out.error.clear();
  return out;
}

QStringList channelReasonLabels(std::uint32_t reasons) {
  // One entry for each bit from 0x1 to 0x400000. The size is written out, so a further flag needs
  // the 23 raised as well. Reasons of 0x28 give "Sender CRC-8 failed" and "Continuity break".
  static constexpr std::array<std::pair<std::uint32_t, const char*>, 23> kNames{{
      {0x1u, "Incomplete framing"},
      {0x2u, "Linefeed-first framing"},
      {0x4u, "Invalid sender syntax"},
      {0x8u, "Sender CRC-8 failed"},
      {0x10u, "Invalid destination syntax"},
      {0x20u, "Continuity break"},
      {0x40u, "Delivery gap"},
      {0x80u, "Uncertain tail"},
      {0x100u, "Decoder quality below threshold"},
      {0x200u, "Service not permitted"},
      {0x400u, "Candidate size invalid"},
      {0x800u, "Confidence below normal threshold"},
      {0x1000u, "Ambiguous candidate boundaries"},
      {0x2000u, "Required message CRC-16 missing"},
      {0x4000u, "Message CRC failed"},
      {0x8000u, "Erasure in protected span"},
      {0x10000u, "Abnormal physical completion"},
      {0x20000u, "Automatic action not authorized"},
      {0x40000u, "Sender CRC-8 overridden by CRC-16"},
      {0x80000u, "Exact known-callsign review"},
      {0x100000u, "Operator verification required"},
      {0x200000u, "Message CRC malformed"},
      {0x400000u, "Invalid frame grammar"},
  }};
  QStringList out;
  for (const auto& [mask, name] : kNames)
    if (reasons & mask) out << QLatin1String(name);
  return out;
}

namespace {

void packetBadges(const Ax25PacketRecord& p, QStringList& out) {
  if (p.bearer == 1) {
    out << QStringLiteral("HX48");
    // This event brought no frame, so there is no checksum, path or fragment to report and the
    // list ends here.
    if (p.eventType == 3) {
      out << QStringLiteral("NO FRAME");
      return;
    }
    out << (p.fcsValid ? QStringLiteral("CRC-32C VALID") : QStringLiteral("CRC-32C INVALID"));
  } else {
    out << QStringLiteral("AX1200") << (p.fcsValid ? QStringLiteral("FCS VALID") : QStringLiteral("FCS INVALID"));
  }
  if (p.protocolVersion == 2) out << QStringLiteral("TDN2");
  if (p.protocolVersion == 1) out << QStringLiteral("TDN1");
  if (!p.path.isEmpty()) out << QStringLiteral("PATH %1").arg(p.path);
  // The index counts from 0 and the badge from 1: index 0 of 3 reads "PACKET 1/3". A count of 0
  // means no fragment badge.
  if (p.fragmentCount != 0) out << QStringLiteral("PACKET %1/%2").arg(p.fragmentIndex + 1).arg(p.fragmentCount);
  if (p.gapBefore) out << QStringLiteral("LIVE GAP");
  if (p.repaired) out << QStringLiteral("REPAIR");
  if (p.fecRecovered) out << QStringLiteral("FEC RECOVERED");
  if (p.duplicateSuppressed) out << QStringLiteral("DUPLICATE");
}

// Returns an empty string when the text has no "zvkf1:" marker or the classifier gives a class not
// listed here; the caller then adds no badge. The marker may stand anywhere in the text, and the
// envelope is read from there on.
QString zvkEnvelopeBadge(const QString& text) {
  const qsizetype at = text.indexOf(QLatin1String("zvkf1:"));
  if (at < 0) return {};
  switch (transport::fsq_legacy::classify_zvk_file_envelope(channelEnvelopeText(text, at))) {
    case transport::fsq_legacy::ZvkFileEnvelopeClass::characters_lost:
      return QStringLiteral("ZVK FILE: CHARACTERS LOST ON AIR");
    case transport::fsq_legacy::ZvkFileEnvelopeClass::crc_mismatch: return QStringLiteral("ZVK FILE: ENVELOPE CRC MISMATCH");
    case transport::fsq_legacy::ZvkFileEnvelopeClass::structure_invalid: return QStringLiteral("ZVK FILE: STRUCTURE INVALID");
    case transport::fsq_legacy::ZvkFileEnvelopeClass::intact: return QStringLiteral("ZVK FILE: ENVELOPE INTACT");
    default: return {};
  }
}

// The BOT and EOT words come first and one of each is written for every FSQ row, so those two are
// what the feed's summary line leads with.
void metadataBadges(const ChannelHistoryItem& item, const MonitorCandidateObservation& o,
                    const transport::FsqMessageMetadata& m, QStringList& out) {
  out << (m.recovered_start ? QStringLiteral("BOT RECOVERED")
          : m.full_bot      ? QStringLiteral("BOT EXACT")
                            : QStringLiteral("BOT MISSING"));
  // A recovered end wins over the terminator kind, so kind 1 reads "EOT EXACT" only when
  // recovered_end is not set.
  out << (m.recovered_end            ? QStringLiteral("EOT RECOVERED")
          : m.terminator_kind == 1 ? QStringLiteral("EOT EXACT")
                                   : QStringLiteral("EOT MISSING"));
  // The first case that holds wins: a valid sender CRC hides an override, and an override hides
  // the failure it overrode. A frame with no sender CRC and no override gets no badge here.
  if (m.callsign_crc_valid) {
    out << QStringLiteral("SENDER CRC VALID");
  } else if (m.admission_override == 1) {
    out << QStringLiteral("SENDER CRC-8 OVERRIDDEN");
  } else if (m.sender_crc_present) {
    out << QStringLiteral("SENDER CRC-8 FAILED");
  }
  if (m.exact_known_callsign_match) out << QStringLiteral("KNOWN CALLSIGN");
  switch (m.logical_integrity_state) {
    case 2: out << QStringLiteral("MESSAGE CRC VALID"); break;
    case 3: out << QStringLiteral("MESSAGE CRC FAILED"); break;
    case 1: out << QStringLiteral("MESSAGE CRC MALFORMED"); break;
    default: out << QStringLiteral("MESSAGE CRC ABSENT"); break;
  }
  if (const QString zvk = zvkEnvelopeBadge(item.selected().text); !zvk.isEmpty()) out << zvk;
  if (item.copies.size() > 1) {
    out << (item.disagreement ? QStringLiteral("DECODER DISAGREEMENT") : QStringLiteral("DECODER AGREEMENT"));
  }
  if (m.erasure) out << QStringLiteral("ERASURE");
  if (!m.continuity_complete) out << QStringLiteral("CONTINUITY BREAK");
  if (!m.tail_complete) out << QStringLiteral("TAIL UNCERTAIN");
  // A frame turned down only because its service is not permitted here.
  if (o.reasons == 0x200u) out << QStringLiteral("NOT FOR US");
  if (m.duplicate_suppressed) out << QStringLiteral("DUPLICATE");
  if (m.header_class == 1) out << QStringLiteral("SOUNDING");
  if (m.header_class == 3) out << QStringLiteral("CHANNEL MESSAGE");
  // Independent of the reason word above: a row can say it twice.
  if (m.routing.scope == 6) out << QStringLiteral("NOT FOR US");
  if (item.assuranceUpgraded) out << QStringLiteral("ASSURANCE UPGRADED");
}

}  // namespace

// A packet record wins over an observation when the copy has both.
QStringList channelEvidenceBadges(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  QStringList out;
  if (s.packet) {
    packetBadges(*s.packet, out);
  } else if (s.observation && s.observation->fsq) {
    metadataBadges(item, *s.observation, *s.observation->fsq, out);
  }
  return out;
}

}  // namespace tandrel::desktop
