/*
 * Turns the evidence attached to a channel log entry into compact JSON text and reads it back.
 * entry_evidence_json stores one form per entry, and read_entry_evidence parses the text once and
 * picks the reader by its shape: objects are observations or packets, told apart by their "kind"
 * key, while two-element arrays opening with a tag are the station's notes or identities. Readers
 * are lenient about members: a missing or mistyped one becomes zero, false or empty, and only
 * broken text or the wrong outer shape gives no result. Each writer has to agree with its reader
 * on key names and number encoding, since stored rows depend on both. No state is kept between
 * calls.
 */
#include "desktop/stores/channel_log_evidence.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLatin1String>
#include <QVariant>

#include <cmath>
#include <limits>

namespace tandrel::desktop::channel_evidence {

namespace {

QString chanev_compact(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Compact output puts the bracket in the very first position, which chanev_tagged and
// read_entry_evidence rely on to recognise an array.
QString chanev_compact(const QJsonArray& array) {
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// 64-bit counters are stored as decimal text, because a JSON number is held as a signed 64-bit
// integer or a double and could not carry the full unsigned range exactly. read_u64 is the
// matching reader and accepts nothing but a string.
QJsonValue chanev_u64(std::uint64_t value) { return QString::number(value); }

// Takes a signed 64-bit value, so an unsigned 32-bit argument is widened and stays positive.
// Callers that cast to int32 first get a negative number instead: 3000000000 is written as
// -1294967296. The first form needs chanev_low32 to read it back, the second suits chanev_int.
QJsonValue chanev_whole(std::int64_t value) { return QJsonValue(static_cast<qint64>(value)); }

QString chanev_string(const QJsonValue& value) {
  return value.isString() ? value.toString() : QString();
}

std::string chanev_utf8(const QJsonValue& value) {
  return chanev_string(value).toUtf8().toStdString();
}

// Only a JSON true counts; the number 1 or the text "true" reads as false.
bool chanev_bool(const QJsonValue& value) { return value.isBool() && value.toBool(); }

double chanev_real(const QJsonValue& value) { return value.isDouble() ? value.toDouble() : 0.0; }

// A whole number within the signed 32-bit range, else 0; callers narrow it
// to the member's width.
std::int32_t chanev_int(const QJsonValue& value) {
  if (!value.isDouble()) {
    return 0;
  }
  // Qt hands back a LongLong when the number is held as an integer and a double otherwise. Both
  // have to be handled, since a whole value may arrive in either form.
  const QVariant variant = value.toVariant();
  if (variant.typeId() == QMetaType::LongLong) {
    const qint64 whole = variant.toLongLong();
    if (whole < std::numeric_limits<std::int32_t>::min() ||
        whole > std::numeric_limits<std::int32_t>::max()) {
      return 0;
    }
    return static_cast<std::int32_t>(whole);
  }
  const double d = value.toDouble();
  // The finite test and the range test come before the cast, as converting a double that does not
  // fit is undefined. 7.0 gives 7, while 7.5 gives 0 and is not rounded.
  if (!std::isfinite(d) || std::trunc(d) != d || d < std::numeric_limits<std::int32_t>::min() ||
      d > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(d);
}

// A number truncated toward zero to 64 bits, of which the low 32 are kept.
std::uint32_t chanev_low32(const QJsonValue& value) {
  // Used for values written in full unsigned width, where chanev_int would turn anything above
  // 2147483647 into 0. It also accepts the signed form: 4294967295 and -1 both read as 4294967295,
  // and 4294967297 keeps only its low half, 1.
  if (!value.isDouble()) {
    return 0;
  }
  const QVariant variant = value.toVariant();
  if (variant.typeId() == QMetaType::LongLong) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(variant.toLongLong()));
  }
  const double d = std::trunc(value.toDouble());
  // -2^63 <= d < 2^63; anything outside, NaN included, reads 0.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return 0;
  }
  // The step through int64 makes negative numbers wrap in a defined way, so -1.9 is truncated to
  // -1 and becomes 4294967295. Casting a negative double straight to an unsigned type would be
  // undefined.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
}

}  // namespace

// Accepts only the digits 0 to 9, with no sign or space, and at most 20 of them, the length of the
// largest 64-bit value. Failure returns 0, which a caller cannot tell from a stored "0".
std::uint64_t parse_u64(const QString& text) {
  if (text.isEmpty() || text.size() > 20) {
    return 0;
  }
  std::uint64_t value = 0;
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
      return 0;
    }
    const auto digit = static_cast<std::uint64_t>(c.unicode() - '0');
    // Tests for overflow before multiplying, as the product itself would wrap unnoticed. With
    // 1844674407370955161 read so far, a next digit of 5 has the limit 1844674407370955161 and
    // passes; a 6 lowers the limit to 1844674407370955160, so the whole text reads as 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return 0;
    }
    value = value * 10 + digit;
  }
  return value;
}

namespace {

QJsonObject chanev_candidate_json(const transport::ChannelCandidateKey& key) {
  QJsonObject object;
  object.insert(QLatin1String("stream_epoch"), chanev_u64(key.stream_epoch));
  object.insert(QLatin1String("burst"), chanev_u64(key.burst));
  // Slot and ordinal are written as signed 32-bit numbers because chanev_candidate_from reads them
  // with chanev_int. Its cast back to unsigned restores the upper half of the range.
  object.insert(QLatin1String("slot"), chanev_whole(static_cast<std::int32_t>(key.slot)));
  object.insert(QLatin1String("ordinal"), chanev_whole(static_cast<std::int32_t>(key.ordinal)));
  return object;
}

transport::ChannelCandidateKey chanev_candidate_from(const QJsonObject& object) {
  transport::ChannelCandidateKey key;
  key.stream_epoch = read_u64(object, "stream_epoch");
  key.burst = read_u64(object, "burst");
  key.slot = static_cast<std::uint32_t>(chanev_int(object.value(QLatin1String("slot"))));
  key.ordinal = static_cast<std::uint32_t>(chanev_int(object.value(QLatin1String("ordinal"))));
  return key;
}

// The two members use different encodings: disposition goes through int32 and is read by
// chanev_int, reasons keeps its unsigned value and is read by chanev_low32. Swapping the readers
// would lose a reasons value with its top bit set.
QJsonObject chanev_verdict_json(const transport::AutomaticActionVerdict& verdict) {
  QJsonObject object;
  object.insert(QLatin1String("disposition"),
                chanev_whole(static_cast<std::int32_t>(verdict.disposition)));
  object.insert(QLatin1String("reasons"), chanev_whole(verdict.reasons));
  return object;
}

transport::AutomaticActionVerdict chanev_verdict_from(const QJsonObject& object) {
  transport::AutomaticActionVerdict verdict;
  verdict.disposition =
      static_cast<std::uint32_t>(chanev_int(object.value(QLatin1String("disposition"))));
  verdict.reasons = chanev_low32(object.value(QLatin1String("reasons")));
  return verdict;
}

// Gives a value only for text that parses without error to an object or an array. Empty text is
// turned away before the parser runs, so an entry without evidence costs nothing here.
std::optional<QJsonValue> chanev_parse(const QString& text) {
  if (text.isEmpty()) {
    return std::nullopt;
  }
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) {
    return std::nullopt;
  }
  if (document.isObject()) {
    return QJsonValue(document.object());
  }
  if (document.isArray()) {
    return QJsonValue(document.array());
  }
  return std::nullopt;
}

// This key alone separates the two object forms. observation_json writes no "kind", so any object
// without this exact value is taken for an observation.
bool chanev_is_packet(const QJsonObject& object) {
  const QJsonValue kind = object.value(QLatin1String("kind"));
  return kind.isString() && kind.toString() == QLatin1String("ax25_packet");
}

// The two-element tagged arrays of the station's own notes; no leading
// space is skipped, so a text must start with the bracket.
std::optional<QJsonObject> chanev_tagged_from(const QJsonArray& array, const char* tag) {
  if (array.size() != 2 || chanev_string(array.at(0)) != QLatin1String(tag) ||
      !array.at(1).isObject()) {
    return std::nullopt;
  }
  return array.at(1).toObject();
}

// The first character is looked at before parsing, so the long object text of an observation or
// packet is refused without a full parse.
std::optional<QJsonObject> chanev_tagged(const QString& text, const char* tag) {
  if (text.isEmpty() || text.front() != QLatin1Char('[')) {
    return std::nullopt;
  }
  const std::optional<QJsonValue> parsed = chanev_parse(text);
  if (!parsed || !parsed->isArray()) {
    return std::nullopt;
  }
  return chanev_tagged_from(parsed->toArray(), tag);
}

// Reads what metadata_json wrote. Several keys differ from their members, such as "frame_shape"
// for header_class, "logical_crc_valid" for crc16_verified and "sender_recovery_kind" for
// admission_override. The keys are the stored format: renaming a member is harmless, renaming a
// key makes existing rows read as zero.
transport::FsqMessageMetadata chanev_metadata_from(const QJsonObject& o) {
  const auto v = [&o](const char* key) { return o.value(QLatin1String(key)); };
  const auto has = [&o](const char* key) { return o.contains(QLatin1String(key)); };
  // Goes through chanev_int and then keeps the low 8 bits, so a stored 300 would come back as 44,
  // while a fraction or a value beyond 32 bits gives 0.
  const auto i8 = [&v](const char* key) { return static_cast<std::uint8_t>(chanev_int(v(key))); };
  const auto b = [&v](const char* key) { return chanev_bool(v(key)); };

  transport::FsqMessageMetadata m;
  m.modem = read_u64(o, "modem");
  m.epoch = read_u64(o, "epoch");
  m.reception = read_u64(o, "reception");
  m.candidate = read_u64(o, "candidate");
  m.completed_monotonic_ns = read_u64(o, "completed_monotonic_ns");
  m.first = read_u64(o, "first");
  m.last = read_u64(o, "last");
  m.continuity_id = static_cast<std::uint32_t>(chanev_int(v("continuity_id")));
  m.full_bot = b("full_bot");
  m.linefeed_first = b("linefeed_first");
  m.header_class = i8("frame_shape");
  m.routing.scope = i8("routing_scope");
  m.routing.disposition = i8("routing_disposition");
  m.destination_present = b("destination_present");
  m.destination_applicable = b("destination_applicable");
  m.sender_crc_present = b("sender_crc_present");
  // A row without this key takes the value of sender_crc_present, which therefore has to be read
  // first. Only absence triggers the fallback: a key that is there but holds no boolean reads as
  // false. The other fallbacks below work the same way.
  m.sender_crc_encoding_valid =
      has("sender_crc_encoding_valid") ? b("sender_crc_encoding_valid") : m.sender_crc_present;
  m.callsign_crc_valid = b("sender_crc_valid");
  m.sender_crc_received = i8("sender_crc_received");
  m.sender_crc_calculated = i8("sender_crc_calculated");
  m.crc16_state = i8("logical_crc_kind");
  m.logical_crc_present = b("logical_crc_present");
  m.logical_crc_encoding_valid =
      has("logical_crc_encoding_valid") ? b("logical_crc_encoding_valid") : m.logical_crc_present;
  m.crc16_verified = b("logical_crc_valid");
  m.logical_crc_required = b("logical_crc_required");
  m.logical_crc_received = static_cast<std::uint16_t>(chanev_int(v("logical_crc_received")));
  m.logical_crc_calculated = static_cast<std::uint16_t>(chanev_int(v("logical_crc_calculated")));
  m.admission_override = i8("sender_recovery_kind");
  // A stored 0 is kept as it is, since the test asks for the key and not for its value. The
  // derivation needs logical_crc_present and crc16_verified set above: no CRC gives 0, a verified
  // one 2, and one present but unverified 3.
  if (has("logical_integrity_state")) {
    m.logical_integrity_state = i8("logical_integrity_state");
  } else {
    // Rows from before the key: derive it from the CRC facts they kept.
    m.logical_integrity_state = !m.logical_crc_present ? 0 : (m.crc16_verified ? 2 : 3);
  }
  m.sender_text_received =
      has("sender_text_received") ? b("sender_text_received") : m.sender_crc_present;
  m.sender_syntax_valid =
      has("sender_syntax_valid") ? b("sender_syntax_valid") : m.sender_crc_present;
  m.exact_known_callsign_match = b("exact_known_callsign_match");
  m.configured_callsign_match = b("configured_callsign_match");
  m.learned_callsign_match = b("learned_callsign_match");
  m.known_callsign_source = i8("known_callsign_source");
  m.recovery_hypotheses_tested =
      static_cast<std::uint32_t>(chanev_int(v("recovery_hypotheses_tested")));
  m.crc16_valid_hypotheses = static_cast<std::uint32_t>(chanev_int(v("crc16_valid_hypotheses")));
  m.known_callsign_hypotheses =
      static_cast<std::uint32_t>(chanev_int(v("known_callsign_hypotheses")));
  m.override_scores.minimum_confidence_threshold =
      chanev_real(v("recovery_minimum_confidence_threshold"));
  m.override_scores.mean_confidence_threshold =
      chanev_real(v("recovery_mean_confidence_threshold"));
  m.recovery_low_confidence_run_limit =
      static_cast<std::uint32_t>(chanev_int(v("recovery_low_confidence_run_limit")));
  m.assurance_upgrade = b("assurance_upgrade");
  m.assurance_class = static_cast<transport::FsqAssuranceClass>(i8("assurance_class"));
  m.start_kind = i8("start_kind");
  m.terminator_kind = i8("terminator_kind");
  m.discarded_prefix = i8("discarded_prefix");
  m.discarded_suffix = i8("discarded_suffix");
  // The JSON holds a boolean while the member is a number, so any nonzero value written by
  // metadata_json returns as 1.
  m.recovered_start = b("recovered_start") ? 1 : 0;
  m.recovered_end = b("recovered_end") ? 1 : 0;
  m.next_frame_boundary = b("next_frame_boundary");
  const QString trigger = chanev_string(v("trigger"));
  // Undoes the one-character string of metadata_json, where the code point equals the byte value.
  // An empty string or a character above 255 cannot stand for a byte and gives 0, the value the
  // frame shape inference in chanev_observation_from tests for.
  m.trigger = (!trigger.isEmpty() && trigger.front().unicode() <= 255)
                  ? static_cast<char>(static_cast<unsigned char>(trigger.front().unicode()))
                  : char{0};
  m.minimum_confidence = chanev_real(v("minimum_confidence"));
  m.mean_confidence = chanev_real(v("mean_confidence"));
  m.maximum_low_run = static_cast<std::uint32_t>(chanev_int(v("maximum_low_run")));
  m.continuity_complete = b("continuity_complete");
  m.delivery_complete = b("delivery_complete");
  m.erasure = b("erasure");
  m.tail_complete = b("tail_complete");
  m.confidence_first = read_u64(o, "confidence_first");
  m.confidence_last = read_u64(o, "confidence_last");
  m.raw_frame = chanev_utf8(v("raw_frame"));
  m.policy_version.major = static_cast<std::uint16_t>(chanev_int(v("policy_major")));
  m.policy_version.minor = static_cast<std::uint16_t>(chanev_int(v("policy_minor")));
  m.verdict = chanev_int(v("disposition"));
  m.reasons = chanev_low32(v("reasons"));
  m.duplicate_suppressed = b("duplicate_suppressed");
  // Assigned only when the key holds an object, so a row without a candidate stays different from
  // one whose candidate is all zeros. The verdict below follows the same rule.
  if (v("channel_candidate").isObject()) {
    m.channel_candidate = chanev_candidate_from(v("channel_candidate").toObject());
  }
  if (v("automatic_action").isObject()) {
    m.automatic_action = chanev_verdict_from(v("automatic_action").toObject());
  }
  const QJsonValue confidence = v("character_confidence");
  if (confidence.isArray()) {
    const QJsonArray array = confidence.toArray();
    m.evidence.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue& element : array) {
      // An element that is no number is stored as 0 and not skipped, so the later values keep
      // their positions in the list.
      m.evidence.push_back(static_cast<float>(chanev_real(element)));
    }
  }
  return m;
}

}  // namespace

// A JSON number under the key also reads as 0, because the writers store these values as text and
// a number may already have lost digits.
std::uint64_t read_u64(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? parse_u64(value.toString()) : 0;
}

// Writes each plain member even when it is zero or false; only the candidate and the verdict are
// left out when unset. Because the keys are there, the fallbacks in chanev_metadata_from do not
// touch rows written here. A new member needs a line in both functions.
QJsonObject metadata_json(const transport::FsqMessageMetadata& m) {
  QJsonObject o;
  const auto put = [&o](const char* key, const QJsonValue& value) {
    o.insert(QLatin1String(key), value);
  };
  put("modem", chanev_u64(m.modem));
  put("epoch", chanev_u64(m.epoch));
  put("reception", chanev_u64(m.reception));
  put("candidate", chanev_u64(m.candidate));
  put("completed_monotonic_ns", chanev_u64(m.completed_monotonic_ns));
  put("first", chanev_u64(m.first));
  put("last", chanev_u64(m.last));
  // The unsigned counter is cast to int32 so that chanev_int accepts it on the way back. Without
  // the cast a value above 2147483647 would be read as 0. The other 32-bit counters below are
  // treated alike.
  put("continuity_id", chanev_whole(static_cast<std::int32_t>(m.continuity_id)));
  put("full_bot", m.full_bot);
  put("linefeed_first", m.linefeed_first);
  put("frame_shape", chanev_whole(m.header_class));
  put("routing_scope", chanev_whole(m.routing.scope));
  put("routing_disposition", chanev_whole(m.routing.disposition));
  put("destination_present", m.destination_present);
  put("destination_applicable", m.destination_applicable);
  put("sender_crc_present", m.sender_crc_present);
  put("sender_crc_encoding_valid", m.sender_crc_encoding_valid);
  put("sender_crc_valid", m.callsign_crc_valid);
  put("sender_crc_received", chanev_whole(m.sender_crc_received));
  put("sender_crc_calculated", chanev_whole(m.sender_crc_calculated));
  put("logical_crc_kind", chanev_whole(m.crc16_state));
  put("logical_crc_present", m.logical_crc_present);
  put("logical_crc_encoding_valid", m.logical_crc_encoding_valid);
  put("logical_crc_valid", m.crc16_verified);
  put("logical_crc_required", m.logical_crc_required);
  put("logical_crc_received", chanev_whole(m.logical_crc_received));
  put("logical_crc_calculated", chanev_whole(m.logical_crc_calculated));
  put("sender_recovery_kind", chanev_whole(m.admission_override));
  put("logical_integrity_state", chanev_whole(m.logical_integrity_state));
  put("sender_text_received", m.sender_text_received);
  put("sender_syntax_valid", m.sender_syntax_valid);
  put("exact_known_callsign_match", m.exact_known_callsign_match);
  put("configured_callsign_match", m.configured_callsign_match);
  put("learned_callsign_match", m.learned_callsign_match);
  put("known_callsign_source", chanev_whole(m.known_callsign_source));
  put("recovery_hypotheses_tested",
      chanev_whole(static_cast<std::int32_t>(m.recovery_hypotheses_tested)));
  put("crc16_valid_hypotheses", chanev_whole(static_cast<std::int32_t>(m.crc16_valid_hypotheses)));
  put("known_callsign_hypotheses",
      chanev_whole(static_cast<std::int32_t>(m.known_callsign_hypotheses)));
  put("recovery_minimum_confidence_threshold", m.override_scores.minimum_confidence_threshold);
  put("recovery_mean_confidence_threshold", m.override_scores.mean_confidence_threshold);
  put("recovery_low_confidence_run_limit",
      chanev_whole(static_cast<std::int32_t>(m.recovery_low_confidence_run_limit)));
  put("assurance_upgrade", m.assurance_upgrade);
  put("assurance_class", chanev_whole(static_cast<std::uint8_t>(m.assurance_class)));
  put("start_kind", chanev_whole(m.start_kind));
  put("terminator_kind", chanev_whole(m.terminator_kind));
  put("discarded_prefix", chanev_whole(m.discarded_prefix));
  put("discarded_suffix", chanev_whole(m.discarded_suffix));
  put("recovered_start", m.recovered_start != 0);
  put("recovered_end", m.recovered_end != 0);
  put("next_frame_boundary", m.next_frame_boundary);
  // The step through unsigned char keeps bytes above 127 from being sign-extended where char is
  // signed: byte 0xE9 becomes U+00E9, not U+FFE9, which the reader would refuse as above 255. A
  // zero trigger is written as a string holding one null character.
  put("trigger", QString(QChar(static_cast<char16_t>(static_cast<unsigned char>(m.trigger)))));
  // JSON has no form for NaN or infinity, so Qt stores such a value as null and chanev_real reads
  // it back as 0.
  put("minimum_confidence", m.minimum_confidence);
  put("mean_confidence", m.mean_confidence);
  put("maximum_low_run", chanev_whole(static_cast<std::int32_t>(m.maximum_low_run)));
  put("continuity_complete", m.continuity_complete);
  put("delivery_complete", m.delivery_complete);
  put("erasure", m.erasure);
  put("tail_complete", m.tail_complete);
  put("confidence_first", chanev_u64(m.confidence_first));
  put("confidence_last", chanev_u64(m.confidence_last));
  put("raw_frame", QString::fromStdString(m.raw_frame));
  put("policy_major", chanev_whole(m.policy_version.major));
  put("policy_minor", chanev_whole(m.policy_version.minor));
  put("disposition", chanev_whole(m.verdict));
  // Written without a cast to int32, so a set top bit stays a large positive number; chanev_low32
  // is the reader that accepts it.
  put("reasons", chanev_whole(m.reasons));
  put("duplicate_suppressed", m.duplicate_suppressed);
  if (m.channel_candidate) {
    put("channel_candidate", chanev_candidate_json(*m.channel_candidate));
  }
  if (m.automatic_action) {
    put("automatic_action", chanev_verdict_json(*m.automatic_action));
  }
  QJsonArray confidence;
  for (const float value : m.evidence) {
    // Every float is exactly representable as a double, so the narrowing in the reader gives back
    // the same value.
    confidence.append(static_cast<double>(value));
  }
  put("character_confidence", confidence);
  return o;
}

// Unset optional members are left out and not written as null or zero, so the reader can restore
// them as unset. The "fsq" object may carry its own candidate and verdict; those at the top level
// belong to the observation itself and win when read.
QString observation_json(const MonitorCandidateObservation& obs) {
  QJsonObject o;
  o.insert(QLatin1String("sender"), QString::fromStdString(obs.sender));
  o.insert(QLatin1String("destination"), QString::fromStdString(obs.destination));
  o.insert(QLatin1String("body"), QString::fromStdString(obs.body));
  o.insert(QLatin1String("disposition"), chanev_whole(static_cast<std::int32_t>(obs.disposition)));
  o.insert(QLatin1String("reasons"), chanev_whole(obs.reasons));
  // A measured 0 dB is written and a missing measurement is not, which keeps the two apart.
  if (obs.snr_db) {
    o.insert(QLatin1String("snr_db"), *obs.snr_db);
  }
  if (obs.snr_above_range) {
    o.insert(QLatin1String("snr_above_range"), true);
  }
  if (!obs.fsq_mode.empty()) {
    o.insert(QLatin1String("fsq_mode"), QString::fromStdString(obs.fsq_mode));
  }
  if (obs.fsq) {
    o.insert(QLatin1String("fsq"), metadata_json(*obs.fsq));
  }
  if (obs.channel_candidate) {
    o.insert(QLatin1String("channel_candidate"), chanev_candidate_json(*obs.channel_candidate));
  }
  if (obs.automatic_action) {
    o.insert(QLatin1String("automatic_action"), chanev_verdict_json(*obs.automatic_action));
  }
  // partial_known is stored only together with partial_rx; without it the reader gives false for
  // both.
  if (obs.partial_rx) {
    o.insert(QLatin1String("partial_rx"), true);
    o.insert(QLatin1String("partial_known"), obs.partial_known);
  }
  return chanev_compact(o);
}

namespace {

// Refuses packets and accepts every other object, even an empty one, which yields an observation
// with empty texts and zero codes. The sender, destination and body are read first because the
// inference below depends on them.
std::optional<MonitorCandidateObservation> chanev_observation_from(const QJsonObject& o) {
  if (chanev_is_packet(o)) {
    return std::nullopt;
  }
  const auto v = [&o](const char* key) { return o.value(QLatin1String(key)); };
  MonitorCandidateObservation obs;
  obs.sender = chanev_utf8(v("sender"));
  obs.destination = chanev_utf8(v("destination"));
  obs.body = chanev_utf8(v("body"));
  obs.fsq_mode = chanev_utf8(v("fsq_mode"));
  if (v("snr_db").isDouble()) {
    obs.snr_db = v("snr_db").toDouble();
  }
  obs.snr_above_range = chanev_bool(v("snr_above_range"));
  obs.disposition = static_cast<std::uint32_t>(chanev_int(v("disposition")));
  obs.reasons = chanev_low32(v("reasons"));
  if (v("fsq").isObject()) {
    obs.fsq = chanev_metadata_from(v("fsq").toObject());
    transport::FsqMessageMetadata& m = *obs.fsq;
    // Rows written before the frame shape was recorded: infer it from what
    // the frame visibly carried.
    if (m.header_class == 0) {
      // A destination settles the shape as 2 and also sets both destination flags, whatever the
      // row said. With neither destination, trigger nor body the shape becomes 1. Anything else
      // stays 0: a row with only the body "hi" is not guessed at.
      if (!obs.destination.empty()) {
        m.header_class = 2;
        m.destination_present = true;
        m.destination_applicable = true;
      } else if (m.trigger == 0 && obs.body.empty()) {
        m.header_class = 1;
      }
    }
  }
  // The top-level candidate is preferred, and the copy inside the metadata fills in for rows
  // without one. This must follow the reading of "fsq". The verdict below is resolved in the same
  // way.
  if (v("channel_candidate").isObject()) {
    obs.channel_candidate = chanev_candidate_from(v("channel_candidate").toObject());
  } else if (obs.fsq) {
    obs.channel_candidate = obs.fsq->channel_candidate;
  }
  if (v("automatic_action").isObject()) {
    obs.automatic_action = chanev_verdict_from(v("automatic_action").toObject());
  } else if (obs.fsq) {
    obs.automatic_action = obs.fsq->automatic_action;
  }
  obs.partial_rx = chanev_bool(v("partial_rx"));
  obs.partial_known = chanev_bool(v("partial_known"));
  return obs;
}

}  // namespace

// Returns nothing for empty or broken text, for an array and for a packet object.
std::optional<MonitorCandidateObservation> observation_from_json(const QString& text) {
  const std::optional<QJsonValue> parsed = chanev_parse(text);
  if (!parsed || !parsed->isObject()) {
    return std::nullopt;
  }
  return chanev_observation_from(parsed->toObject());
}

QString packet_json(const Ax25PacketRecord& r) {
  QJsonObject o;
  const auto put = [&o](const char* key, const QJsonValue& value) {
    o.insert(QLatin1String(key), value);
  };
  // The value has to match chanev_is_packet exactly. Otherwise the row would be read back as an
  // observation and the packet lost.
  put("kind", QStringLiteral("ax25_packet"));
  put("bearer", chanev_whole(r.bearer));
  put("event_type", chanev_whole(r.eventType));
  put("application_profile", chanev_whole(r.applicationProfile));
  put("source", r.source);
  put("destination", r.destination);
  put("body", r.body);
  put("detail", r.detail);
  put("path", r.path);
  put("physical_profile", r.physicalProfile);
  put("message_id", chanev_u64(r.messageId));
  // The identifiers, fragment numbers and byte counts are written at their full unsigned value and
  // read with chanev_low32, so values above 2147483647 survive.
  put("session_id", chanev_whole(r.sessionId));
  put("object_id", chanev_whole(r.objectId));
  put("fragment_index", chanev_whole(r.fragmentIndex));
  put("fragment_count", chanev_whole(r.fragmentCount));
  put("delivery_mode", chanev_whole(r.deliveryMode));
  put("presentation", chanev_whole(r.presentation));
  put("control", chanev_whole(r.control));
  put("pid", chanev_whole(r.pid));
  put("protocol_version", chanev_whole(r.protocolVersion));
  put("fcs_valid", r.fcsValid);
  put("aprs_wrapper", r.aprsWrapper);
  put("partial", r.partial);
  put("gap_before", r.gapBefore);
  put("repaired", r.repaired);
  put("fec_recovered", r.fecRecovered);
  put("recovered_outer_fcs", r.recoveredOuterFcs);
  put("adaptive_fallback_used", r.adaptiveFallbackUsed);
  put("duplicate_suppressed", r.duplicateSuppressed);
  put("traffic", chanev_whole(r.traffic));
  put("direction", chanev_whole(r.direction));
  put("admitted", r.admitted);
  put("rejected", r.rejected);
  put("frame_bytes", chanev_whole(r.frameBytes));
  put("payload_bytes", chanev_whole(r.payloadBytes));
  if (r.snrDb) {
    put("snr_db", *r.snrDb);
  }
  if (r.snrAboveRange) {
    put("snr_above_range", true);
  }
  // Zero is left out, and a missing key reads as 0, so nothing is lost. The counter is stored as
  // text like the other 64-bit values.
  if (r.measuredFrame != 0) {
    put("measured_frame", chanev_u64(r.measuredFrame));
  }
  if (!r.signalReportMetrics.isEmpty()) {
    // Raw bytes are stored as hex digits, two for each byte, because a JSON string holds text and
    // not bytes: 0x0A 0xFF becomes "0aff".
    put("signal_report_metrics", QString::fromLatin1(r.signalReportMetrics.toHex()));
  }
  if (!r.capabilityRecord.isEmpty()) {
    put("capability_record", QString::fromLatin1(r.capabilityRecord.toHex()));
  }
  put("rx_branch", chanev_whole(r.rxBranch));
  return chanev_compact(o);
}

namespace {

// The opposite test to chanev_observation_from, so one parsed object never yields both forms.
// Apart from the kind no key is required.
std::optional<Ax25PacketRecord> chanev_packet_from(const QJsonObject& o) {
  if (!chanev_is_packet(o)) {
    return std::nullopt;
  }
  const auto v = [&o](const char* key) { return o.value(QLatin1String(key)); };
  const auto code = [&v](const char* key) { return chanev_int(v(key)); };
  const auto b = [&v](const char* key) { return chanev_bool(v(key)); };
  Ax25PacketRecord r;
  r.bearer = static_cast<std::uint8_t>(code("bearer"));
  // Event type and application profile keep the signed 32-bit value, while the codes cast to uint8
  // keep only their low 8 bits.
  r.eventType = code("event_type");
  r.applicationProfile = code("application_profile");
  r.source = chanev_string(v("source"));
  r.destination = chanev_string(v("destination"));
  r.body = chanev_string(v("body"));
  r.detail = chanev_string(v("detail"));
  r.path = chanev_string(v("path"));
  r.physicalProfile = chanev_string(v("physical_profile"));
  r.messageId = read_u64(o, "message_id");
  r.sessionId = chanev_low32(v("session_id"));
  r.objectId = chanev_low32(v("object_id"));
  r.fragmentIndex = chanev_low32(v("fragment_index"));
  r.fragmentCount = chanev_low32(v("fragment_count"));
  r.deliveryMode = static_cast<std::uint8_t>(code("delivery_mode"));
  r.presentation = static_cast<std::uint8_t>(code("presentation"));
  r.control = static_cast<std::uint8_t>(code("control"));
  r.pid = static_cast<std::uint8_t>(code("pid"));
  r.protocolVersion = static_cast<std::uint8_t>(code("protocol_version"));
  r.fcsValid = b("fcs_valid");
  r.aprsWrapper = b("aprs_wrapper");
  r.partial = b("partial");
  r.gapBefore = b("gap_before");
  r.repaired = b("repaired");
  r.fecRecovered = b("fec_recovered");
  r.recoveredOuterFcs = b("recovered_outer_fcs");
  r.adaptiveFallbackUsed = b("adaptive_fallback_used");
  r.duplicateSuppressed = b("duplicate_suppressed");
  r.traffic = static_cast<std::uint8_t>(code("traffic"));
  r.direction = static_cast<std::uint8_t>(code("direction"));
  r.admitted = b("admitted");
  r.rejected = b("rejected");
  r.frameBytes = chanev_low32(v("frame_bytes"));
  r.payloadBytes = chanev_low32(v("payload_bytes"));
  // Set only when a number is stored, so a packet without a measurement keeps snrDb unset and does
  // not report 0 dB.
  if (v("snr_db").isDouble()) {
    r.snrDb = v("snr_db").toDouble();
  }
  r.snrAboveRange = b("snr_above_range");
  r.measuredFrame = read_u64(o, "measured_frame");
  // A missing key gives an empty string and so an empty byte array, which matches packet_json
  // leaving the key out when there are no bytes.
  r.signalReportMetrics = QByteArray::fromHex(chanev_string(v("signal_report_metrics")).toLatin1());
  r.capabilityRecord = QByteArray::fromHex(chanev_string(v("capability_record")).toLatin1());
  r.rxBranch = static_cast<std::uint8_t>(code("rx_branch"));
  return r;
}

}  // namespace

std::optional<Ax25PacketRecord> packet_from_json(const QString& text) {
  const std::optional<QJsonValue> parsed = chanev_parse(text);
  if (!parsed || !parsed->isObject()) {
    return std::nullopt;
  }
  return chanev_packet_from(parsed->toObject());
}

// The result looks like ["local_note",{...}]. The outer array keeps notes apart from observations
// and packets, and the tag keeps them apart from identities.
QString local_note_json(const ChannelLocalNote& note) {
  QJsonObject o;
  o.insert(QLatin1String("station"), note.station);
  o.insert(QLatin1String("destination"), note.destination);
  o.insert(QLatin1String("request"), note.request);
  o.insert(QLatin1String("outcome"), note.outcome);
  o.insert(QLatin1String("held"), note.held);
  return chanev_compact(QJsonArray{QStringLiteral("local_note"), o});
}

namespace {

// A missing member becomes empty or false, so a tagged note still counts as a note when part of it
// is absent.
ChannelLocalNote chanev_note_from(const QJsonObject& o) {
  ChannelLocalNote note;
  note.station = chanev_string(o.value(QLatin1String("station")));
  note.destination = chanev_string(o.value(QLatin1String("destination")));
  note.request = chanev_string(o.value(QLatin1String("request")));
  note.outcome = chanev_string(o.value(QLatin1String("outcome")));
  note.held = chanev_bool(o.value(QLatin1String("held")));
  return note;
}

QString chanev_identity_from(const QJsonObject& o) {
  return chanev_string(o.value(QLatin1String("identity")));
}

}  // namespace

std::optional<ChannelLocalNote> local_note_from_json(const QString& text) {
  const std::optional<QJsonObject> o = chanev_tagged(text, "local_note");
  if (!o) {
    return std::nullopt;
  }
  return chanev_note_from(*o);
}

QString local_identity_json(const QString& identity) {
  QJsonObject o;
  o.insert(QLatin1String("identity"), identity);
  return chanev_compact(QJsonArray{QStringLiteral("local_identity"), o});
}

// Returns an empty string both when the text is no identity and when the stored identity is empty;
// entry_evidence_json does not write an empty one.
QString local_identity_from_json(const QString& text) {
  const std::optional<QJsonObject> o = chanev_tagged(text, "local_identity");
  return o ? chanev_identity_from(*o) : QString();
}

// One form is stored per entry, in this order of precedence: an entry with both an observation and
// a packet keeps only the observation. An entry with none gives an empty string, which
// read_entry_evidence takes as nothing to read.
QString entry_evidence_json(const ChannelLog::Entry& entry) {
  if (entry.observation) {
    return observation_json(*entry.observation);
  }
  if (entry.packet) {
    return packet_json(*entry.packet);
  }
  if (entry.localNote) {
    return local_note_json(*entry.localNote);
  }
  if (!entry.localIdentity.isEmpty()) {
    return local_identity_json(entry.localIdentity);
  }
  return QString();
}

// Meant for an entry whose evidence members are still unset. Empty or broken text leaves it
// untouched, and the array branch sets only the member it recognises without clearing the others.
void read_entry_evidence(const QString& text, ChannelLog::Entry& entry) {
  if (text.isEmpty()) {
    return;
  }
  // One parse serves all four readers: an object can only be an observation
  // or a packet, a text opening with '[' only a note or an identity.
  const std::optional<QJsonValue> parsed = chanev_parse(text);
  if (!parsed) {
    return;
  }
  if (parsed->isObject()) {
    const QJsonObject o = parsed->toObject();
    // Both members are assigned, and the opposite tests on "kind" leave exactly one of them set.
    entry.observation = chanev_observation_from(o);
    entry.packet = chanev_packet_from(o);
  } else if (text.front() == QLatin1Char('[')) {
    // The bracket test above refuses an array with leading space, as chanev_tagged does. An array
    // whose tag matches neither name changes nothing in the entry.
    const QJsonArray array = parsed->toArray();
    if (const auto note = chanev_tagged_from(array, "local_note")) {
      entry.localNote = chanev_note_from(*note);
    } else if (const auto identity = chanev_tagged_from(array, "local_identity")) {
      entry.localIdentity = chanev_identity_from(*identity);
    }
  }
}

}  // namespace tandrel::desktop::channel_evidence
