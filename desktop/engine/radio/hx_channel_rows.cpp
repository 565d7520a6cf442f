/*
 * Builds channel-log entries from HX48 frames and later fills in signal readings that arrive after
 * the entry was made. The link between the two steps is the measurement token: it is copied into a
 * received frame's packet record, and a late reading is matched against it while the entries are
 * still in the caller's list.
 */
#include "desktop/engine/radio/hx_channel_rows.h"

#include "core/services/capability_record.h"

namespace tandrel::desktop {

ChannelLog::Entry hxChannelFrameEntry(const ZvkChannelFrame& frame, const QString& speedLabel,
                                      const QString& profileLabel, bool rescued, qint64 atMs) {
  // Direction 0 is a received frame; any other value is one of the station's own.
  const bool own = frame.direction != 0;
  ChannelLog::Entry entry;
  // Own is tested first, so a rejected frame of the station's own still gets the transmitted kind;
  // the packet's rejected flag is set all the same.
  entry.kind = own ? ChannelLog::kKindTransmitted : (frame.rejected ? ChannelLog::kKindOther : ChannelLog::kKindReceived);
  entry.atMs = atMs;
  entry.speed = speedLabel;
  Ax25PacketRecord p;
  p.bearer = 1;
  p.eventType = 4;
  p.applicationProfile = 2;
  p.traffic = static_cast<std::uint8_t>(frame.frame_kind);
  p.direction = own ? 1 : 2;
  p.source = QString::fromStdString(frame.station).toUpper();
  p.destination = QString::fromStdString(frame.destination).toUpper();
  p.body = QString::fromStdString(frame.text);
  p.detail = QString::fromStdString(frame.summary);
  if (!frame.note.empty()) p.detail += QStringLiteral(" \u00b7 ") + QString::fromStdString(frame.note);
  p.physicalProfile = QString::fromStdString(frame.speed_label);
  // Only an own frame falls back to the caller's profile label; a received frame without a speed
  // label keeps an empty profile.
  if (own && p.physicalProfile.isEmpty()) p.physicalProfile = profileLabel;
  if (frame.capability_record) {
    const auto bytes = encode_capability_record(*frame.capability_record);
    // This constructor copies the bytes, so the record outlives the local buffer.
    p.capabilityRecord = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  }
  p.fcsValid = true;
  p.frameBytes = static_cast<std::uint32_t>(frame.frame_bytes);
  p.payloadBytes = static_cast<std::uint32_t>(frame.payload_bytes);
  p.adaptiveFallbackUsed = !own && rescued;
  p.admitted = !frame.rejected;
  p.rejected = frame.rejected;
  p.messageId = frame.message_id;
  p.sessionId = frame.session_id;
  p.objectId = frame.object_id;
  // Signal figures describe reception, so own frames take neither a reading nor a token.
  if (!own) {
    p.snrDb = frame.snr_db;
    // A measured figure rules out the above-range mark; an entry made here never carries both.
    p.snrAboveRange = frame.snr_db ? false : frame.snr_above_range;
    p.measuredFrame = frame.measurement_token;
  }
  const QString shown = p.body.isEmpty() ? p.detail : p.body;
  entry.text = p.destination.isEmpty() ? QStringLiteral("%1: %2").arg(p.source, shown)
                                       : QStringLiteral("%1 -> %2: %3").arg(p.source, p.destination, shown);
  // The move comes last because the shown text and the entry text are both built from the packet's
  // fields.
  entry.packet = std::move(p);
  return entry;
}

// Only an own frame with a known on-air time uses it; the division truncates, so 1234567890 ns
// gives 1234 ms.
qint64 hxChannelRowTime(const ZvkChannelFrame& frame, qint64 fallbackMs) {
  if (frame.direction != 0 && frame.on_air_ns) return *frame.on_air_ns / 1'000'000;
  return fallbackMs;
}

bool applyHxLateReading(std::vector<ChannelLog::Entry>& entries, const ZvkReceptionMeasured& reading) {
  // Token 0 identifies no frame and would match unmeasured rows, and a reading without a result
  // has nothing to fill in.
  if (reading.measurement_token == 0 || (!reading.snr_db && !reading.snr_above_range)) return false;
  bool changed = false;
  // Goes through all entries, since several can carry the same token.
  for (ChannelLog::Entry& entry : entries) {
    if (!entry.packet || entry.packet->measuredFrame != reading.measurement_token) continue;
    if (entry.packet->snrDb || entry.packet->snrAboveRange) continue;  // measured already
    entry.packet->snrDb = reading.snr_db;
    entry.packet->snrAboveRange = !reading.snr_db;
    changed = true;
  }
  return changed;
}

}  // namespace tandrel::desktop
