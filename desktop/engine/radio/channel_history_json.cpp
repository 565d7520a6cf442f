/*
 * Turns channel-log rows into JSON objects and joins them into line-delimited text. The row
 * builder first writes the fields that every row has, then adds groups of keys according to what
 * the entry carries: a stored summary or a decoder observation, the observation's reasons and FSQ
 * metadata, and a packet record. Numeric codes become fixed words through small switch functions,
 * with "unknown" for values that have no word. Keys without data are mostly left out, so a reader
 * has to test for their presence. Nothing here keeps state between calls.
 */
#include "desktop/engine/radio/channel_history_json.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <string>

namespace tandrel::desktop {

namespace {

// The position in this table is the bit number in the observation's reason mask, so the order must
// follow the mask's bits. A name inserted in the middle would relabel every later bit.
constexpr const char* kReasonNames[] = {
    "kReasonIncompleteFraming", "kReasonLinefeedFirst", "kReasonSender", "kReasonSenderCrc",
    "kReasonDestination", "kReasonContinuity", "kReasonDelivery", "kReasonTail", "kReasonQuality",
    "kReasonService", "kReasonSize", "kReasonConfidence", "kReasonAmbiguous", "kReasonLogicalCrcMissing",
    "kReasonLogicalCrcFailed", "kReasonErasure", "kReasonAbnormalEnd", "kReasonAuthorization",
    "kReasonSenderCrcOverriddenByCrc16", "kReasonKnownCallsignReview", "kReasonVerificationRequired",
    "kReasonLogicalCrcMalformed", "kReasonGrammar"};

// The explicit size keeps text after an embedded NUL byte. Bytes that are not valid UTF-8 become
// replacement characters, so received garbage still gives a usable string.
QString historyJsonUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString recoveryKind(std::uint8_t v) {
  switch (v) {
    case 0: return QStringLiteral("none");
    case 1: return QStringLiteral("crc16_override");
    case 2: return QStringLiteral("exact_known_callsign_review");
    default: return QStringLiteral("unknown");
  }
}

QString startKind(std::uint8_t v) {
  switch (v) {
    case 0: return QStringLiteral("full_bot");
    case 1: return QStringLiteral("linefeed_first");
    case 2: return QStringLiteral("recovered_prefix");
    default: return QStringLiteral("unknown");
  }
}

QString terminatorKind(std::uint8_t v) {
  switch (v) {
    case 0: return QStringLiteral("none");
    case 1: return QStringLiteral("legacy_eot");
    case 2: return QStringLiteral("recovered_eot");
    case 3: return QStringLiteral("normal_carrier_release");
    case 4: return QStringLiteral("next_validated_frame");
    default: return QStringLiteral("unknown");
  }
}

// Three decimals, halves away from zero, from the stored float.
double threeDecimals(float x) { return std::round(static_cast<double>(x) * 1000.0) / 1000.0; }

// Adds to the object the caller is already filling, so its keys must differ from those of the row
// itself. The minimum and mean go in as stored; only the per-character values are rounded.
void putFsqMetadata(QJsonObject& o, const transport::FsqMessageMetadata& md) {
  o.insert(QStringLiteral("minimum_confidence"), md.minimum_confidence);
  o.insert(QStringLiteral("mean_confidence"), md.mean_confidence);
  QJsonArray confidence;
  // Rounding drops the noise of widening a float: 0.9f widens to about 0.89999998 and is written
  // as 0.9, while 0.87654 becomes 0.877. The array keeps the order of the evidence.
  for (const float c : md.evidence) confidence.append(threeDecimals(c));
  o.insert(QStringLiteral("character_confidence"), confidence);
  o.insert(QStringLiteral("sender_crc_valid"), md.callsign_crc_valid);
  o.insert(QStringLiteral("sender_crc_received"), md.sender_crc_received);
  o.insert(QStringLiteral("sender_crc_calculated"), md.sender_crc_calculated);
  o.insert(QStringLiteral("sender_recovery_kind"), recoveryKind(md.admission_override));
  o.insert(QStringLiteral("start_kind"), startKind(md.start_kind));
  o.insert(QStringLiteral("terminator_kind"), terminatorKind(md.terminator_kind));
  // The flag is stored as a number; the comparison makes it a JSON true or false.
  o.insert(QStringLiteral("recovered_start"), md.recovered_start != 0);
  o.insert(QStringLiteral("recovered_end"), md.recovered_end != 0);
  o.insert(QStringLiteral("discarded_prefix_bytes"), md.discarded_prefix);
  o.insert(QStringLiteral("continuity_complete"), md.continuity_complete);
  o.insert(QStringLiteral("delivery_complete"), md.delivery_complete);
  // With no samples there is no quality figure to report, so both keys stay out instead of showing
  // a zero that reads like a measurement.
  if (md.quality_samples != 0) {
    o.insert(QStringLiteral("reception_q10_db"), md.quality_p10_db);
    o.insert(QStringLiteral("reception_q_samples"), static_cast<double>(md.quality_samples));
  }
}

}  // namespace

QString channelReceiveBranchName(std::uint8_t branch) {
  switch (branch) {
    case 1: return QStringLiteral("raw");
    case 2: return QStringLiteral("gentle");
    case 3: return QStringLiteral("strong");
    case 4: return QStringLiteral("phase_grid");
    case 5: return QStringLiteral("tracking");
    default: return QStringLiteral("unknown");
  }
}

// The offset is the row's time minus the recording start, in seconds: a row at 12500 ms with a
// start of 10000 ms gives 2.5, and one at 9000 ms gives -1. QJsonObject sorts its keys, so the
// order of the inserts does not show in the output.
QJsonObject channel_history_row_json(const ChannelLog::Entry& entry, std::optional<long long> audioStartMs) {
  QJsonObject o;
  // Written in the machine's local time with milliseconds; the text carries no UTC offset.
  o.insert(QStringLiteral("at"), QDateTime::fromMSecsSinceEpoch(entry.atMs).toString(Qt::ISODateWithMs));
  // Without a recording start the offset is unknown: null, since -1 is also a
  // real offset (a row a second before the recording began).
  o.insert(QStringLiteral("t_wav_seconds"),
           audioStartMs ? QJsonValue(static_cast<double>(entry.atMs - *audioStartMs) / 1000.0) : QJsonValue());
  o.insert(QStringLiteral("slot"), static_cast<qint64>(entry.slot));
  o.insert(QStringLiteral("kind"), entry.kind);
  o.insert(QStringLiteral("speed"), entry.speed);
  o.insert(QStringLiteral("center_hz"), entry.centerHz);
  o.insert(QStringLiteral("text"), entry.text);

  const auto& observation = entry.observation;
  // The stored summary wins over the observation, even when both are present. With neither, the
  // sender, destination, body, disposition and assurance keys are all missing.
  if (entry.hasSummary) {
    o.insert(QStringLiteral("sender"), entry.sender);
    o.insert(QStringLiteral("destination"), entry.destination);
    o.insert(QStringLiteral("body"), entry.body);
    o.insert(QStringLiteral("disposition"), entry.disposition);
    o.insert(QStringLiteral("assurance_class"), entry.assuranceClass);
  } else if (observation) {
    o.insert(QStringLiteral("sender"), historyJsonUtf8(observation->sender));
    o.insert(QStringLiteral("destination"), historyJsonUtf8(observation->destination));
    o.insert(QStringLiteral("body"), historyJsonUtf8(observation->body));
    o.insert(QStringLiteral("disposition"), static_cast<qint64>(observation->disposition));
    // The assurance class lives in the FSQ part, so an observation of another kind leaves the key
    // out.
    if (observation->fsq) o.insert(QStringLiteral("assurance_class"), static_cast<int>(observation->fsq->assurance_class));
  }
  if (observation) {
    // The raw mask goes out next to the names, because a bit beyond the name table shows up only
    // here.
    o.insert(QStringLiteral("reason_flags"), static_cast<double>(observation->reasons));
    QJsonArray reasons;
    // Tests one bit per table entry, lowest first. A mask of 5 has bits 0 and 2 set and gives
    // "kReasonIncompleteFraming" and "kReasonSender"; a mask of 0 gives an empty array, not a
    // missing key.
    for (std::size_t bit = 0; bit < std::size(kReasonNames); ++bit) {
      if ((observation->reasons >> bit) & 1u) reasons.append(QString::fromLatin1(kReasonNames[bit]));
    }
    o.insert(QStringLiteral("reasons"), reasons);
    if (observation->snr_db) o.insert(QStringLiteral("snr_db"), *observation->snr_db);
    if (observation->fsq) putFsqMetadata(o, *observation->fsq);
  }
  if (const auto& p = entry.packet) {
    o.insert(QStringLiteral("ax_source"), p->source);
    o.insert(QStringLiteral("ax_destination"), p->destination);
    o.insert(QStringLiteral("ax_fcs_valid"), p->fcsValid);
    // Zero means that no branch was recorded, so the key is left out; "unknown" therefore appears
    // only for a branch number above 5.
    if (p->rxBranch != 0) o.insert(QStringLiteral("ax_rx_branch"), channelReceiveBranchName(p->rxBranch));
    o.insert(QStringLiteral("ax_detail"), p->detail);
  }
  return o;
}

QByteArray channel_history_json_lines(const std::vector<ChannelLog::Entry>& rows, std::optional<long long> audioStartMs) {
  QByteArray lines;
  for (const ChannelLog::Entry& row : rows) {
    // Compact output has no line breaks of its own, and a line feed inside a text value is
    // escaped. Each row thus stays on one line, which the line-by-line format depends on. No rows
    // give an empty result.
    lines += QJsonDocument(channel_history_row_json(row, audioStartMs)).toJson(QJsonDocument::Compact);
    lines += '\n';
  }
  return lines;
}

}  // namespace tandrel::desktop
