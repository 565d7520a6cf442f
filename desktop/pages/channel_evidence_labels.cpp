/*
 * Words the evidence recorded with one received message: how its start and end were recognised,
 * whether its confidence values can be laid over the raw frame, and which reason bits are set. The
 * functions read their argument and keep no state. A start or end code without a wording reads
 * "Unknown", and reason bits missing from the table are passed over.
 */
#include "desktop/pages/channel_evidence_labels.h"

#include <array>
#include <utility>

namespace tandrel::desktop {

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

// Starts from the failure answer and lifts it once the checks pass. With first 100, a raw frame of
// 20 bytes, confidence_first 104 and 10 values, the offset is 4, the 10 fit in the remaining 16,
// and confidence_last must be 113.
ChannelConfidenceMapping channelConfidenceMapping(const transport::FsqMessageMetadata& m) {
  ChannelConfidenceMapping out;
  out.error = QStringLiteral("Confidence mapping unavailable: recorded span does not fit raw frame.");
  const std::uint64_t length = m.raw_frame.size();
  const std::uint64_t scored = m.evidence.size();
  // Stored positions come from the log: every subtraction is checked first.
  if (m.confidence_first < m.first || m.confidence_first - m.first > length) return out;
  out.rawOffset = m.confidence_first - m.first;
  // rawOffset is already filled in here, so available, not the offset, tells whether the mapping
  // holds.
  if (length - out.rawOffset < scored) return out;
  // With no values there is no last position to compare, and 0 + 0 - 1 would wrap around.
  if (scored > 0 && m.confidence_first + scored - 1 != m.confidence_last) return out;
  out.available = true;
  out.error.clear();
  return out;
}

QStringList channelReasonLabels(std::uint32_t reasons) {
  // Labels come out in table order: 0x4008 gives "Sender CRC-8 failed", then "Message CRC failed".
  // The stated size must grow with the table.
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

}  // namespace tandrel::desktop
