/*
 * Turns the evidence kept with a channel log entry into compact JSON text and reads that text back
 * into the entry. Writers fill a CompactJsonObject, while readers parse with chanev_parse and pull
 * members through small typed helpers that give zero, false or empty for a missing or mistyped
 * value. Two text shapes exist: an object holds an observation or, when its kind says so, a
 * packet, and a two-element array of tag and object holds a local note or identity.
 * entry_evidence_json and read_entry_evidence choose between these forms for a whole entry. A key
 * has to be spelled alike in its writer and its reader, since a mismatch is not reported and
 * simply reads as the default.
 */
#include "desktop/stores/channel_log/channel_log_evidence.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLatin1String>
#include <QVariant>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "desktop/stores/compact_json.h"

namespace tandrel::desktop::channel_evidence {

namespace {

// Unsigned 64-bit values are written as text: JSON readers take numbers as doubles.
std::string chanev_u64(std::uint64_t value) {
  return std::to_string(value);
}

// Anything but a JSON string, a missing key included, gives a null QString, so callers need no
// presence test of their own.
QString chanev_string(const QJsonValue& value) {
  return value.isString() ? value.toString() : QString();
}

std::string chanev_utf8(const QJsonValue& value) {
  return chanev_string(value).toUtf8().toStdString();
}

// Strict on type: the number 1 and the string "true" both read as false.
bool chanev_bool(const QJsonValue& value) { return value.isBool() && value.toBool(); }

double chanev_real(const QJsonValue& value) { return value.isDouble() ? value.toDouble() : 0.0; }

// A whole number within the signed 32-bit range, else 0; callers narrow it
// to the member's width.
std::int32_t chanev_int(const QJsonValue& value) {
  if (!value.isDouble()) {
    return 0;
  }
  // The variant shows how Qt holds the number. An integer arrives as LongLong and can be
  // range-checked exactly; the rest is checked as a double further down.
  const QVariant variant = value.toVariant();
  if (variant.typeId() == QMetaType::LongLong) {
    const qint64 whole = variant.toLongLong();
    // The range is tested at 64 bits, before narrowing. 2147483648 gives 0 here, where a bare cast
    // would turn it into a negative number.
    if (whole < std::numeric_limits<std::int32_t>::min() ||
        whole > std::numeric_limits<std::int32_t>::max()) {
      return 0;
    }
    return static_cast<std::int32_t>(whole);
  }
  const double d = value.toDouble();
  // Finiteness is tested first, then wholeness, then range, so the cast below sees nothing it
  // cannot represent. 7.5 truncates to 7, differs from itself and gives 0; it is not rounded.
  if (!std::isfinite(d) || std::trunc(d) != d || d < std::numeric_limits<std::int32_t>::min() ||
      d > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(d);
}

// A number truncated toward zero to 64 bits, of which the low 32 are kept.
std::uint32_t chanev_low32(const QJsonValue& value) {
  if (!value.isDouble()) {
    return 0;
  }
  // Integers take this path to keep their low bits. Above 2^53 a double can no longer hold every
  // whole number: 9007199254740993 would become 9007199254740992 and lose the very bit that is
  // wanted.
  const QVariant variant = value.toVariant();
  if (variant.typeId() == QMetaType::LongLong) {
    // Going through unsigned 64-bit makes the wrap well defined: -1 gives 4294967295 and
    // 4294967297 gives 1.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(variant.toLongLong()));
  }
  const double d = std::trunc(value.toDouble());
  // -2^63 <= d < 2^63; anything outside, NaN included, reads 0.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return 0;
  }
  // The signed step comes first because converting a negative double straight to an unsigned type
  // is undefined. -1.5 truncates to -1 and ends as 4294967295.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
}

}  // namespace

// Strict decimal reader and the counterpart of chanev_u64. A sign, a space, any other non-digit or
// an overflow makes the whole result 0, so callers cannot tell a bad text from a stored "0".
std::uint64_t parse_u64(const QString& text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer text is refused
  // outright, even one that is long through leading zeros alone.
  if (text.isEmpty() || text.size() > 20) {
    return 0;
  }
  std::uint64_t value = 0;
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
      return 0;
    }
    const auto digit = static_cast<std::uint64_t>(c.unicode() - '0');
    // The limit is rearranged so that the test itself cannot overflow. With 1844674407370955161
    // read so far, a final 5 gives the limit 1844674407370955161 and passes, while a final 6
    // lowers it to 1844674407370955160 and the result is 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return 0;
    }
    value = value * 10 + digit;
  }
  return value;
}

namespace {

std::string chanev_candidate_json(const transport::ChannelCandidateKey& key) {
  CompactJsonObject o;
  o.string("stream_epoch", chanev_u64(key.stream_epoch));
  o.string("burst", chanev_u64(key.burst));
  // slot and ordinal are unsigned members written as signed numbers. A value above 2147483647
  // comes out negative, and chanev_candidate_from casts it back: 4294967295 is written as -1 and
  // read as 4294967295.
  o.integer("slot", static_cast<std::int32_t>(key.slot));
  o.integer("ordinal", static_cast<std::int32_t>(key.ordinal));
  return o.text();
}

transport::ChannelCandidateKey chanev_candidate_from(const QJsonObject& object) {
  transport::ChannelCandidateKey key;
  key.stream_epoch = read_u64(object, "stream_epoch");
  key.burst = read_u64(object, "burst");
  // chanev_int accepts negatives, which the cast needs to restore values from the upper half of
  // the unsigned range.
  key.slot = static_cast<std::uint32_t>(chanev_int(object.value(QLatin1String("slot"))));
  key.ordinal = static_cast<std::uint32_t>(chanev_int(object.value(QLatin1String("ordinal"))));
  return key;
}

std::string chanev_verdict_json(const transport::AutomaticActionVerdict& verdict) {
  CompactJsonObject o;
  o.integer("disposition", static_cast<std::int32_t>(verdict.disposition));
  o.integer("reasons", verdict.reasons);
  return o.text();
}

transport::AutomaticActionVerdict chanev_verdict_from(const QJsonObject& object) {
  transport::AutomaticActionVerdict verdict;
  verdict.disposition =
      static_cast<std::uint32_t>(chanev_int(object.value(QLatin1String("disposition"))));
  // reasons is written without a signed cast, so it can exceed the signed 32-bit range. chanev_int
  // would read such a value as 0 and drop all its bits; chanev_low32 keeps them.
  verdict.reasons = chanev_low32(object.value(QLatin1String("reasons")));
  return verdict;
}

// Shared entry point for stored text. Empty text, a syntax error and a top level that is neither
// object nor array all give nullopt; callers then check which of the two shapes they got.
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

// The kind member is what separates the two object forms. packet_json writes it and
// observation_json does not, and both object readers ask here, so one object cannot be accepted as
// both.
bool chanev_is_packet(const QJsonObject& object) {
  const QJsonValue kind = object.value(QLatin1String("kind"));
  return kind.isString() && kind.toString() == QLatin1String("ax25_packet");
}

// The two-element tagged arrays of the station's own notes; no leading
// space is skipped, so a text must start with the bracket.
std::optional<QJsonObject> chanev_tagged_from(const QJsonArray& array, const char* tag) {
  // The size is checked before the elements are touched. A first element that is not a string
  // reads as empty and so does not match a tag such as "local_note".
  if (array.size() != 2 || chanev_string(array.at(0)) != QLatin1String(tag) ||
      !array.at(1).isObject()) {
    return std::nullopt;
  }
  return array.at(1).toObject();
}

std::optional<QJsonObject> chanev_tagged(const QString& text, const char* tag) {
  // The first character is looked at before parsing, so texts holding objects are turned away
  // cheaply. The empty test has to stay first, because front() needs at least one character.
  if (text.isEmpty() || text.front() != QLatin1Char('[')) {
    return std::nullopt;
  }
  const std::optional<QJsonValue> parsed = chanev_parse(text);
  if (!parsed || !parsed->isArray()) {
    return std::nullopt;
  }
  return chanev_tagged_from(parsed->toArray(), tag);
}

// Reads the object written by chanev_metadata_json. Missing keys fall back to zero, false or
// empty, except a few members that are derived from others when their key is absent; those need
// the members they derive from to be assigned earlier.
transport::FsqMessageMetadata chanev_metadata_from(const QJsonObject& o) {
  const auto v = [&o](const char* key) { return o.value(QLatin1String(key)); };
  const auto has = [&o](const char* key) { return o.contains(QLatin1String(key)); };
  // Narrowing keeps the low 8 bits without a range check: a stored 300 becomes 44. chanev_int has
  // already turned fractions and values beyond 32 bits into 0.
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
  // The 32-bit counters and identifiers are written through a signed cast, so this cast back
  // restores values above 2147483647.
  m.continuity_id = static_cast<std::uint32_t>(chanev_int(v("continuity_id")));
  m.full_bot = b("full_bot");
  m.linefeed_first = b("linefeed_first");
  m.header_class = i8("frame_shape");
  m.routing.scope = i8("routing_scope");
  m.routing.disposition = i8("routing_disposition");
  m.destination_present = b("destination_present");
  m.destination_applicable = b("destination_applicable");
  m.sender_crc_present = b("sender_crc_present");
  // has() separates a stored false from a missing key. Only when the key is missing does the
  // presence flag stand in, which is why sender_crc_present is read just before.
  m.sender_crc_encoding_valid =
      has("sender_crc_encoding_valid") ? b("sender_crc_encoding_valid") : m.sender_crc_present;
  m.callsign_crc_valid = b("sender_crc_valid");
  m.sender_crc_received = i8("sender_crc_received");
  m.sender_crc_calculated = i8("sender_crc_calculated");
  // Several keys differ from their member names, as here with logical_crc_kind and crc16_state, or
  // frame_shape and header_class. Renaming a member must leave the key alone, or stored rows lose
  // that value.
  m.crc16_state = i8("logical_crc_kind");
  m.logical_crc_present = b("logical_crc_present");
  m.logical_crc_encoding_valid =
      has("logical_crc_encoding_valid") ? b("logical_crc_encoding_valid") : m.logical_crc_present;
  m.crc16_verified = b("logical_crc_valid");
  m.logical_crc_required = b("logical_crc_required");
  // The 16-bit members keep the low 16 bits of what chanev_int returns: 70000 would become 4464.
  m.logical_crc_received = static_cast<std::uint16_t>(chanev_int(v("logical_crc_received")));
  m.logical_crc_calculated = static_cast<std::uint16_t>(chanev_int(v("logical_crc_calculated")));
  m.admission_override = i8("sender_recovery_kind");
  // The derived value is 0 with no logical CRC present, 2 when it is present and verified, and 3
  // when it is present but not verified. Both flags must therefore be read before this point.
  if (has("logical_integrity_state")) {
    m.logical_integrity_state = i8("logical_integrity_state");
  } else {
    // Rows from before the key: derive it from the CRC facts they kept.
    m.logical_integrity_state = !m.logical_crc_present ? 0 : (m.crc16_verified ? 2 : 3);
  }
  // Without their own keys, the text and syntax flags follow sender_crc_present, so a row that
  // recorded a sender CRC counts as having received a well-formed sender.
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
  m.recovered_start = b("recovered_start") ? 1 : 0;
  m.recovered_end = b("recovered_end") ? 1 : 0;
  m.next_frame_boundary = b("next_frame_boundary");
  // The trigger is a single byte stored as a one-character string. An empty string or a first
  // character above 255 gives 0, and characters after the first are ignored.
  const QString trigger = chanev_string(v("trigger"));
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
  // Read through chanev_low32 because the mask is written unsigned and may have its top bit set.
  m.reasons = chanev_low32(v("reasons"));
  m.duplicate_suppressed = b("duplicate_suppressed");
  // The optional stays unset unless an object is stored, so an absent candidate remains distinct
  // from one whose members are all zero. The verdict below follows the same rule.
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
      // An element that is not a number becomes 0.0 instead of being skipped, so each confidence
      // keeps its position in the list.
      m.evidence.push_back(static_cast<float>(chanev_real(element)));
    }
  }
  return m;
}

}  // namespace

// Accepts string values only, matching how the writers store 64-bit numbers. A plain JSON number
// reads as 0, as does a missing key.
std::uint64_t read_u64(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? parse_u64(value.toString()) : 0;
}

namespace {

// Counterpart of chanev_metadata_from: a member added here needs a line there too, under the same
// key. The nested objects and the confidence list are built as finished JSON texts first and then
// inserted through json().
std::string chanev_metadata_json(const transport::FsqMessageMetadata& m) {
  const std::string candidate =
      m.channel_candidate ? chanev_candidate_json(*m.channel_candidate) : std::string();
  const std::string action = m.automatic_action ? chanev_verdict_json(*m.automatic_action) : std::string();
  std::string confidence = "[";
  for (const float value : m.evidence) {
    // A size above 1 means that something already follows the opening bracket, so a comma is due.
    // Two values a and b give [a,b], and an empty list gives [].
    if (confidence.size() > 1) {
      confidence += ',';
    }
    compactJsonReal(confidence, static_cast<double>(value));
  }
  confidence += ']';
  // Members in key order, the order they are written in.
  CompactJsonObject o;
  o.integer("assurance_class", static_cast<std::uint8_t>(m.assurance_class));
  o.boolean("assurance_upgrade", m.assurance_upgrade);
  // The key is left out when the optional is unset, and the reader then leaves its own optional
  // unset as well.
  if (m.automatic_action) {
    o.json("automatic_action", action);
  }
  o.string("candidate", chanev_u64(m.candidate));
  if (m.channel_candidate) {
    o.json("channel_candidate", candidate);
  }
  o.json("character_confidence", confidence);
  o.string("completed_monotonic_ns", chanev_u64(m.completed_monotonic_ns));
  o.string("confidence_first", chanev_u64(m.confidence_first));
  o.string("confidence_last", chanev_u64(m.confidence_last));
  o.boolean("configured_callsign_match", m.configured_callsign_match);
  o.boolean("continuity_complete", m.continuity_complete);
  // The signed cast keeps the bit pattern; chanev_metadata_from casts back to unsigned.
  o.integer("continuity_id", static_cast<std::int32_t>(m.continuity_id));
  o.integer("crc16_valid_hypotheses", static_cast<std::int32_t>(m.crc16_valid_hypotheses));
  o.boolean("delivery_complete", m.delivery_complete);
  o.boolean("destination_applicable", m.destination_applicable);
  o.boolean("destination_present", m.destination_present);
  o.integer("discarded_prefix", m.discarded_prefix);
  o.integer("discarded_suffix", m.discarded_suffix);
  // The disposition key holds the verdict member. It is separate from routing_disposition and from
  // the disposition inside automatic_action.
  o.integer("disposition", m.verdict);
  o.boolean("duplicate_suppressed", m.duplicate_suppressed);
  o.string("epoch", chanev_u64(m.epoch));
  o.boolean("erasure", m.erasure);
  o.boolean("exact_known_callsign_match", m.exact_known_callsign_match);
  o.string("first", chanev_u64(m.first));
  o.integer("frame_shape", m.header_class);
  o.boolean("full_bot", m.full_bot);
  o.integer("known_callsign_hypotheses", static_cast<std::int32_t>(m.known_callsign_hypotheses));
  o.integer("known_callsign_source", m.known_callsign_source);
  o.string("last", chanev_u64(m.last));
  o.boolean("learned_callsign_match", m.learned_callsign_match);
  o.boolean("linefeed_first", m.linefeed_first);
  o.integer("logical_crc_calculated", m.logical_crc_calculated);
  o.boolean("logical_crc_encoding_valid", m.logical_crc_encoding_valid);
  o.integer("logical_crc_kind", m.crc16_state);
  o.boolean("logical_crc_present", m.logical_crc_present);
  o.integer("logical_crc_received", m.logical_crc_received);
  o.boolean("logical_crc_required", m.logical_crc_required);
  o.boolean("logical_crc_valid", m.crc16_verified);
  o.integer("logical_integrity_state", m.logical_integrity_state);
  o.integer("maximum_low_run", static_cast<std::int32_t>(m.maximum_low_run));
  o.real("mean_confidence", m.mean_confidence);
  o.real("minimum_confidence", m.minimum_confidence);
  o.string("modem", chanev_u64(m.modem));
  o.boolean("next_frame_boundary", m.next_frame_boundary);
  o.integer("policy_major", m.policy_version.major);
  o.integer("policy_minor", m.policy_version.minor);
  o.string("raw_frame", m.raw_frame);
  o.integer("reasons", m.reasons);
  o.string("reception", chanev_u64(m.reception));
  // recovered_start and recovered_end are numbers in memory but booleans in JSON, so a nonzero
  // value other than 1 comes back as 1.
  o.boolean("recovered_end", m.recovered_end != 0);
  o.boolean("recovered_start", m.recovered_start != 0);
  o.integer("recovery_hypotheses_tested", static_cast<std::int32_t>(m.recovery_hypotheses_tested));
  o.integer("recovery_low_confidence_run_limit",
            static_cast<std::int32_t>(m.recovery_low_confidence_run_limit));
  o.real("recovery_mean_confidence_threshold", m.override_scores.mean_confidence_threshold);
  o.real("recovery_minimum_confidence_threshold", m.override_scores.minimum_confidence_threshold);
  o.integer("routing_disposition", m.routing.disposition);
  o.integer("routing_scope", m.routing.scope);
  o.integer("sender_crc_calculated", m.sender_crc_calculated);
  o.boolean("sender_crc_encoding_valid", m.sender_crc_encoding_valid);
  o.boolean("sender_crc_present", m.sender_crc_present);
  o.integer("sender_crc_received", m.sender_crc_received);
  o.boolean("sender_crc_valid", m.callsign_crc_valid);
  o.integer("sender_recovery_kind", m.admission_override);
  o.boolean("sender_syntax_valid", m.sender_syntax_valid);
  o.boolean("sender_text_received", m.sender_text_received);
  o.integer("start_kind", m.start_kind);
  o.boolean("tail_complete", m.tail_complete);
  o.integer("terminator_kind", m.terminator_kind);
  // The step through unsigned char avoids sign extension where char is signed: byte 0xE9 becomes
  // U+00E9, not U+FFE9. A zero trigger is written as a one-character string holding U+0000, which
  // reads back as 0.
  o.string("trigger", QString(QChar(static_cast<char16_t>(static_cast<unsigned char>(m.trigger)))));
  return o.text();
}

}  // namespace

// Builds the text and parses it again, so the object form and the stored form share one list of
// members. Should the parse fail, the result is an empty object.
QJsonObject metadata_json(const transport::FsqMessageMetadata& m) {
  const std::string text = chanev_metadata_json(m);
  // fromRawData wraps the bytes without copying them, so text has to stay alive until the parse
  // has finished.
  return QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())))
      .object();
}

// Writes no kind member, and that absence is what lets chanev_observation_from accept the object.
// Optional facts appear only when present.
QString observation_json(const MonitorCandidateObservation& obs) {
  CompactJsonObject o;
  o.string("sender", obs.sender);
  o.string("destination", obs.destination);
  o.string("body", obs.body);
  o.integer("disposition", static_cast<std::int32_t>(obs.disposition));
  o.integer("reasons", obs.reasons);
  if (obs.snr_db) {
    o.real("snr_db", *obs.snr_db);
  }
  // Written only when true, since a missing key already reads as false.
  if (obs.snr_above_range) {
    o.boolean("snr_above_range", true);
  }
  if (!obs.fsq_mode.empty()) {
    o.string("fsq_mode", obs.fsq_mode);
  }
  const std::string fsq = obs.fsq ? chanev_metadata_json(*obs.fsq) : std::string();
  if (obs.fsq) {
    o.json("fsq", fsq);
  }
  const std::string candidate =
      obs.channel_candidate ? chanev_candidate_json(*obs.channel_candidate) : std::string();
  // The candidate may also sit inside the fsq object. The reader prefers this outer copy and falls
  // back to the inner one.
  if (obs.channel_candidate) {
    o.json("channel_candidate", candidate);
  }
  const std::string action =
      obs.automatic_action ? chanev_verdict_json(*obs.automatic_action) : std::string();
  if (obs.automatic_action) {
    o.json("automatic_action", action);
  }
  // partial_known is written only together with partial_rx. When partial_rx is false both keys are
  // absent, and both read back false.
  if (obs.partial_rx) {
    o.boolean("partial_rx", true);
    o.boolean("partial_known", obs.partial_known);
  }
  return o.qstring();
}

namespace {

// Refuses packet objects, then reads any other object leniently: even an empty one gives an
// observation with default members, not nullopt.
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
  // The type is tested here because chanev_real would turn a missing value into 0.0, which is
  // itself a possible reading. The optional keeps the two apart.
  if (v("snr_db").isDouble()) {
    obs.snr_db = v("snr_db").toDouble();
  }
  obs.snr_above_range = chanev_bool(v("snr_above_range"));
  obs.disposition = static_cast<std::uint32_t>(chanev_int(v("disposition")));
  obs.reasons = chanev_low32(v("reasons"));
  if (v("fsq").isObject()) {
    obs.fsq = chanev_metadata_from(v("fsq").toObject());
    // A reference into obs.fsq, so the inference below changes the stored metadata and not a copy.
    transport::FsqMessageMetadata& m = *obs.fsq;
    // Rows written before the frame shape was recorded: infer it from what
    // the frame visibly carried.
    if (m.header_class == 0) {
      // A destination gives shape 2 and sets both destination flags to agree with it. With no
      // destination, shape 1 needs both a zero trigger and an empty body; a frame with a body but
      // no destination stays at 0.
      if (!obs.destination.empty()) {
        m.header_class = 2;
        m.destination_present = true;
        m.destination_applicable = true;
      } else if (m.trigger == 0 && obs.body.empty()) {
        m.header_class = 1;
      }
    }
  }
  // The outer copy wins when it is an object. Otherwise the fsq copy is used, which may itself be
  // unset. This must come after fsq has been read; the verdict below works the same way.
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

// Gives nullopt for text that does not parse, for arrays, and for packet objects.
std::optional<MonitorCandidateObservation> observation_from_json(const QString& text) {
  const std::optional<QJsonValue> parsed = chanev_parse(text);
  if (!parsed || !parsed->isObject()) {
    return std::nullopt;
  }
  return chanev_observation_from(parsed->toObject());
}

QString packet_json(const Ax25PacketRecord& r) {
  // Members in key order, the order they are written in.
  CompactJsonObject o;
  // The hex texts live in named locals because the string_view arguments further down point into
  // them; a view of a temporary would dangle.
  const QByteArray metrics = r.signalReportMetrics.toHex();
  const QByteArray capability = r.capabilityRecord.toHex();
  o.boolean("adaptive_fallback_used", r.adaptiveFallbackUsed);
  o.boolean("admitted", r.admitted);
  o.integer("application_profile", r.applicationProfile);
  o.boolean("aprs_wrapper", r.aprsWrapper);
  o.integer("bearer", r.bearer);
  o.string("body", r.body);
  // An empty record is left out and reads back as empty. Otherwise each byte takes two hex digits,
  // so the bytes 0A FF are stored as "0aff".
  if (!r.capabilityRecord.isEmpty()) {
    o.string("capability_record",
             std::string_view(capability.constData(), static_cast<std::size_t>(capability.size())));
  }
  o.integer("control", r.control);
  o.integer("delivery_mode", r.deliveryMode);
  o.string("destination", r.destination);
  o.string("detail", r.detail);
  o.integer("direction", r.direction);
  o.boolean("duplicate_suppressed", r.duplicateSuppressed);
  o.integer("event_type", r.eventType);
  o.boolean("fcs_valid", r.fcsValid);
  o.boolean("fec_recovered", r.fecRecovered);
  o.integer("fragment_count", r.fragmentCount);
  o.integer("fragment_index", r.fragmentIndex);
  o.integer("frame_bytes", r.frameBytes);
  o.boolean("gap_before", r.gapBefore);
  // The marker that chanev_is_packet looks for. Without it the text would be read back as an
  // observation.
  o.string("kind", std::string_view("ax25_packet"));
  // Zero is left out, and read_u64 gives 0 for a missing key, so nothing is lost.
  if (r.measuredFrame != 0) {
    o.string("measured_frame", chanev_u64(r.measuredFrame));
  }
  o.string("message_id", chanev_u64(r.messageId));
  o.integer("object_id", r.objectId);
  o.boolean("partial", r.partial);
  o.string("path", r.path);
  o.integer("payload_bytes", r.payloadBytes);
  o.string("physical_profile", r.physicalProfile);
  o.integer("pid", r.pid);
  o.integer("presentation", r.presentation);
  o.integer("protocol_version", r.protocolVersion);
  o.boolean("recovered_outer_fcs", r.recoveredOuterFcs);
  o.boolean("rejected", r.rejected);
  o.boolean("repaired", r.repaired);
  o.integer("rx_branch", r.rxBranch);
  o.integer("session_id", r.sessionId);
  if (!r.signalReportMetrics.isEmpty()) {
    o.string("signal_report_metrics",
             std::string_view(metrics.constData(), static_cast<std::size_t>(metrics.size())));
  }
  if (r.snrAboveRange) {
    o.boolean("snr_above_range", true);
  }
  if (r.snrDb) {
    o.real("snr_db", *r.snrDb);
  }
  o.string("source", r.source);
  o.integer("traffic", r.traffic);
  return o.qstring();
}

namespace {

// Requires the packet marker, then reads each member with its default when missing. Unlike the
// observation reader, it keeps text as QString throughout.
std::optional<Ax25PacketRecord> chanev_packet_from(const QJsonObject& o) {
  if (!chanev_is_packet(o)) {
    return std::nullopt;
  }
  const auto v = [&o](const char* key) { return o.value(QLatin1String(key)); };
  const auto code = [&v](const char* key) { return chanev_int(v(key)); };
  const auto b = [&v](const char* key) { return chanev_bool(v(key)); };
  Ax25PacketRecord r;
  // The 8-bit members keep the low byte of the code: 257 would become 1.
  r.bearer = static_cast<std::uint8_t>(code("bearer"));
  r.eventType = code("event_type");
  r.applicationProfile = code("application_profile");
  r.source = chanev_string(v("source"));
  r.destination = chanev_string(v("destination"));
  r.body = chanev_string(v("body"));
  r.detail = chanev_string(v("detail"));
  r.path = chanev_string(v("path"));
  r.physicalProfile = chanev_string(v("physical_profile"));
  r.messageId = read_u64(o, "message_id");
  // These members go through chanev_low32 because they can pass 2147483647: 3000000000 survives
  // here, while chanev_int would return 0.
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
  // snrDb stays unset unless a number is stored, so a real 0.0 remains distinct from no reading.
  if (v("snr_db").isDouble()) {
    r.snrDb = v("snr_db").toDouble();
  }
  r.snrAboveRange = b("snr_above_range");
  r.measuredFrame = read_u64(o, "measured_frame");
  // fromHex skips characters that are not hex digits, so a damaged text yields other or fewer
  // bytes, not an error. A missing key yields an empty array.
  r.signalReportMetrics = QByteArray::fromHex(chanev_string(v("signal_report_metrics")).toLatin1());
  r.capabilityRecord = QByteArray::fromHex(chanev_string(v("capability_record")).toLatin1());
  r.rxBranch = static_cast<std::uint8_t>(code("rx_branch"));
  return r;
}

}  // namespace

// Gives nullopt for text that does not parse, for arrays, and for objects without the packet
// marker.
std::optional<Ax25PacketRecord> packet_from_json(const QString& text) {
  const std::optional<QJsonValue> parsed = chanev_parse(text);
  if (!parsed || !parsed->isObject()) {
    return std::nullopt;
  }
  return chanev_packet_from(parsed->toObject());
}

namespace {

// The station's own notes: a two-element array of a tag and an object.
QString chanev_tagged_json(const char* tag, const CompactJsonObject& object) {
  // The result looks like ["local_note",{...}]. It must begin with the bracket and have exactly
  // two elements, because chanev_tagged checks the first character and chanev_tagged_from the
  // size.
  std::string text = "[";
  compactJsonString(text, std::string_view(tag));
  text += ',';
  text += object.text();
  text += ']';
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// The tag given here must match the one in local_note_from_json and read_entry_evidence.
QString local_note_json(const ChannelLocalNote& note) {
  CompactJsonObject o;
  o.string("station", note.station);
  o.string("destination", note.destination);
  o.string("request", note.request);
  o.string("outcome", note.outcome);
  o.boolean("held", note.held);
  return chanev_tagged_json("local_note", o);
}

namespace {

// Missing members read as empty strings and false, so once the tag has matched a note is always
// returned.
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
  CompactJsonObject o;
  o.string("identity", identity);
  return chanev_tagged_json("local_identity", o);
}

// An empty result covers text that does not parse, another tag, and an identity that is itself
// missing or empty; callers cannot tell these apart.
QString local_identity_from_json(const QString& text) {
  const std::optional<QJsonObject> o = chanev_tagged(text, "local_identity");
  return o ? chanev_identity_from(*o) : QString();
}

// Writes one form only, the first that is set in the order observation, packet, note, identity;
// anything else set on the entry is not written. An entry with none of them gives a null string,
// which read_entry_evidence ignores.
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

// Fills the entry in place. Empty or unparsable text, or an array with an unknown tag, leaves it
// as it was, so the caller should pass an entry whose evidence members are still unset.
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
    // Both members are assigned, and the kind test makes exactly one of them hold a value while
    // the other is cleared. The note and identity are not touched in this branch.
    entry.observation = chanev_observation_from(o);
    entry.packet = chanev_packet_from(o);
  } else if (text.front() == QLatin1Char('[')) {
    // Getting here needs the bracket as the very first character. An array after leading white
    // space parses but is ignored, in line with chanev_tagged.
    const QJsonArray array = parsed->toArray();
    // The two tags exclude each other, so at most one member is set. Both tests reuse the array
    // already parsed, where the single-purpose readers would each parse the text again.
    if (const auto note = chanev_tagged_from(array, "local_note")) {
      entry.localNote = chanev_note_from(*note);
    } else if (const auto identity = chanev_tagged_from(array, "local_identity")) {
      entry.localIdentity = chanev_identity_from(*identity);
    }
  }
}

}  // namespace tandrel::desktop::channel_evidence
