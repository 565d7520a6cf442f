#pragma once

// The JSON kept in the channel log's "evidence" column. Every writer emits
// compact JSON: the open-time repair and the late signal reading find rows
// with LIKE patterns on `"kind":"ax25_packet"` and `"measured_frame":"N"`.
// Each reader recognises only its own shape, so at most one of the four
// accepts any given text.

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "desktop/stores/channel_log/channel_log.h"

namespace tandrel::desktop::channel_evidence {

// Unsigned 64-bit values travel as strings of decimal digits; anything else
// (a JSON number, other text, a value beyond 64 bits) reads 0.
std::uint64_t read_u64(const QJsonObject& object, const char* key);
// The same rule for a bare text: digits only, at most 64 bits, else 0.
std::uint64_t parse_u64(const QString& text);

QJsonObject metadata_json(const transport::FsqMessageMetadata& metadata);
QString observation_json(const MonitorCandidateObservation& observation);
std::optional<MonitorCandidateObservation> observation_from_json(const QString& text);

QString packet_json(const Ax25PacketRecord& record);
std::optional<Ax25PacketRecord> packet_from_json(const QString& text);

QString local_note_json(const ChannelLocalNote& note);
std::optional<ChannelLocalNote> local_note_from_json(const QString& text);
QString local_identity_json(const QString& identity);
QString local_identity_from_json(const QString& text);

// The evidence an entry stores: observation, else packet, else note, else a
// non-empty identity; a null string when it has none.
QString entry_evidence_json(const ChannelLog::Entry& entry);

// Fills the evidence members of an entry from a stored text.
void read_entry_evidence(const QString& text, ChannelLog::Entry& entry);

}  // namespace tandrel::desktop::channel_evidence
