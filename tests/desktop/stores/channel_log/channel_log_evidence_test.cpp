/*
 * Checks that channel log evidence survives being written as JSON text and read back, for packets,
 * observations, local notes and local identities. Golden texts pin the exact keys and number
 * forms, tables of small JSON inputs pin what the readers make of absent, mistyped or out-of-range
 * values, and seeded random records compare the writers' text with what Qt writes for the same
 * document. Packets and observations are JSON objects told apart by their kind, while local rows
 * are two-element arrays led by a tag. The last table therefore runs the four readers over the
 * same texts and compares them with the combined read into a log entry.
 */
#include "desktop/stores/channel_log/channel_log_evidence.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace transport = tandrel::transport;
using tandrel::MonitorCandidateObservation;
using tandrel::desktop::Ax25PacketRecord;
using tandrel::desktop::ChannelLocalNote;
using tandrel::desktop::ChannelLog;
using tandrel::desktop::channel_evidence::entry_evidence_json;
using tandrel::desktop::channel_evidence::local_identity_from_json;
using tandrel::desktop::channel_evidence::local_identity_json;
using tandrel::desktop::channel_evidence::local_note_from_json;
using tandrel::desktop::channel_evidence::local_note_json;
using tandrel::desktop::channel_evidence::metadata_json;
using tandrel::desktop::channel_evidence::observation_from_json;
using tandrel::desktop::channel_evidence::observation_json;
using tandrel::desktop::channel_evidence::packet_from_json;
using tandrel::desktop::channel_evidence::packet_json;
using tandrel::desktop::channel_evidence::read_entry_evidence;
using tandrel::desktop::channel_evidence::read_u64;

// Text that does not parse, or whose root is not an object, comes back as an empty object. A
// broken input therefore shows up in the callers as a size of 0 or a missing key.
QJsonObject chanev_test_object(const QString& text) {
  return QJsonDocument::fromJson(text.toUtf8()).object();
}

// ---------------------------------------------------------------- packets

const char* const kChanevDefaultPacketJson =
    R"({"adaptive_fallback_used":false,"admitted":false,"application_profile":1,)"
    R"("aprs_wrapper":false,"bearer":0,"body":"","control":0,"delivery_mode":0,)"
    R"("destination":"","detail":"","direction":0,"duplicate_suppressed":false,)"
    R"("event_type":3,"fcs_valid":false,"fec_recovered":false,"fragment_count":0,)"
    R"("fragment_index":0,"frame_bytes":0,"gap_before":false,"kind":"ax25_packet",)"
    R"("message_id":"0","object_id":0,"partial":false,"path":"","payload_bytes":0,)"
    R"("physical_profile":"","pid":0,"presentation":0,"protocol_version":0,)"
    R"("recovered_outer_fcs":false,"rejected":false,"repaired":false,"rx_branch":0,)"
    R"("session_id":0,"source":"","traffic":0})";

// Pins the text in both directions. Besides the 36 keys there are five optional ones, for the two
// SNR members, the measured frame, the signal report metrics and the capability record, and a
// default record writes none of them.
TEST(ChannelEvidencePacket, DefaultRecordWritesExactlyThirtySixKeysBothWays) {
  const QString written = packet_json(Ax25PacketRecord{});
  EXPECT_EQ(written.toStdString(), kChanevDefaultPacketJson);
  EXPECT_EQ(chanev_test_object(written).size(), 36);
  EXPECT_TRUE(written.contains(QStringLiteral("\"kind\":\"ax25_packet\"")));
  // Works as a check of the compact form because every text in a default record is empty, so a
  // blank could come only from the layout.
  EXPECT_FALSE(written.contains(QLatin1Char(' ')));
  EXPECT_FALSE(written.contains(QStringLiteral("measured_frame")));

  // The defaults include non-zero codes, event type 3 and application profile 1. They come back
  // here because the text names them; the bare-kind case further down reads 0 for both.
  const auto read = packet_from_json(QString::fromUtf8(kChanevDefaultPacketJson));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Ax25PacketRecord{});
}

// Sets the optional members too, and takes several values at the edge of their range. Neighbouring
// flags alternate between true and false, so a writer or reader that mixes up two adjacent ones
// fails the round trip.
Ax25PacketRecord chanev_filled_packet() {
  Ax25PacketRecord r;
  r.bearer = 1;
  r.eventType = 8;
  r.applicationProfile = 3;
  r.source = QStringLiteral("K1ABC-7");
  r.destination = QStringLiteral("APRS");
  r.body = QStringLiteral("héllo \"world\"");
  r.detail = QStringLiteral("detail");
  r.path = QStringLiteral("WIDE1-1,WIDE2-1");
  r.physicalProfile = QStringLiteral("HX48-FM 1600/F2");
  // A double holds whole numbers exactly only up to 2^53, so this value would change as a JSON
  // number. That is why 64-bit keys hold decimal text, while the 32-bit 4294967295 below can stay
  // a number.
  r.messageId = std::numeric_limits<std::uint64_t>::max();
  r.sessionId = 4294967295U;
  r.objectId = 12;
  r.fragmentIndex = 13;
  r.fragmentCount = 14;
  r.deliveryMode = 2;
  r.presentation = 4;
  r.control = 0x03;
  r.pid = 0xF0;
  r.protocolVersion = 2;
  r.fcsValid = true;
  r.aprsWrapper = false;
  r.partial = true;
  r.gapBefore = false;
  r.repaired = true;
  r.fecRecovered = false;
  r.recoveredOuterFcs = true;
  r.adaptiveFallbackUsed = false;
  r.duplicateSuppressed = true;
  r.traffic = 7;
  r.direction = 2;
  r.admitted = true;
  r.rejected = false;
  r.frameBytes = 4294967295U;
  r.payloadBytes = 99;
  // A binary fraction without rounding, so the comparison after the round trip can be exact.
  r.snrDb = -7.25;
  r.snrAboveRange = true;
  r.measuredFrame = 77;
  r.signalReportMetrics = QByteArray::fromHex("deadbeef");
  // The length is given because the bytes contain a zero, at which a plain C string would end
  // after one byte.
  r.capabilityRecord = QByteArray("\x02\x00\x0a", 3);
  r.rxBranch = 5;
  return r;
}

// The substring checks look at the raw text, because a comparison of parsed objects would not
// notice a blank after a colon, upper-case hex digits or a changed number form.
TEST(ChannelEvidencePacket, FilledRecordRoundTripsAndKeepsItsLikeForms) {
  const Ax25PacketRecord r = chanev_filled_packet();
  const QString written = packet_json(r);
  EXPECT_TRUE(written.contains(QStringLiteral("\"measured_frame\":\"77\"")));
  EXPECT_TRUE(written.contains(QStringLiteral("\"message_id\":\"18446744073709551615\"")));
  EXPECT_TRUE(written.contains(QStringLiteral("\"capability_record\":\"02000a\"")));
  EXPECT_TRUE(written.contains(QStringLiteral("\"signal_report_metrics\":\"deadbeef\"")));
  EXPECT_TRUE(written.contains(QStringLiteral("\"frame_bytes\":4294967295")));
  EXPECT_TRUE(written.contains(QStringLiteral("\"snr_above_range\":true")));
  EXPECT_TRUE(written.contains(QStringLiteral("\"bearer\":1")));
  EXPECT_FALSE(written.contains(QLatin1Char('\n')));
  // The 36 keys of a default record plus the five optional ones: measured_frame, snr_db,
  // snr_above_range, signal_report_metrics and capability_record.
  EXPECT_EQ(chanev_test_object(written).size(), 41);
  const auto read = packet_from_json(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, r);
}

TEST(ChannelEvidencePacket, TransmittedAx25RecordWritesDirectionAndBearer) {
  Ax25PacketRecord r;
  r.direction = 1;
  const QJsonObject o = chanev_test_object(packet_json(r));
  EXPECT_EQ(o.value(QLatin1String("direction")).toInt(), 1);
  EXPECT_EQ(o.value(QLatin1String("bearer")).toInt(), 0);
}

// A bad value costs its own key and not the whole record: each case must still yield a packet. The
// kind is in each text because without it the packet reader returns nothing.
TEST(ChannelEvidencePacket, ReaderRulesPerKey) {
  struct Case {
    const char* json;
    const char* what;
    std::function<void(const Ax25PacketRecord&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"ax25_packet"})", "bare kind reads defaults of 0, not the initial values",
       [](const Ax25PacketRecord& r) {
         // An absent key does not fall back to the initial value in the record type. A default
         // record has event type 3 and application profile 1, but a text that omits those keys
         // reads 0 for both.
         EXPECT_EQ(r.bearer, 0);
         EXPECT_EQ(r.eventType, 0);
         EXPECT_EQ(r.applicationProfile, 0);
         EXPECT_TRUE(r.source.isEmpty());
         EXPECT_FALSE(r.snrDb);
         EXPECT_FALSE(r.snrAboveRange);
       }},
      {R"({"kind":"ax25_packet","control":300,"pid":-1})", "codes keep their low bits",
       [](const Ax25PacketRecord& r) {
         // Only eight bits are kept: 300 is 256 + 44 and leaves 44, and -1 has all bits set and
         // leaves 255.
         EXPECT_EQ(r.control, 44);
         EXPECT_EQ(r.pid, 255);
       }},
      {R"({"kind":"ax25_packet","message_id":12,"measured_frame":"x77"})",
       "a number or non-digits under a 64-bit key read 0",
       [](const Ax25PacketRecord& r) {
         // 64-bit keys are read from decimal text alone, so even the plain number 12 is refused,
         // and one stray letter spoils the whole of x77.
         EXPECT_EQ(r.messageId, 0U);
         EXPECT_EQ(r.measuredFrame, 0U);
       }},
      {R"({"kind":"ax25_packet","message_id":"18446744073709551616"})", "beyond 64 bits reads 0",
       [](const Ax25PacketRecord& r) { EXPECT_EQ(r.messageId, 0U); }},
      {R"({"kind":"ax25_packet","snr_db":"4.5","snr_above_range":1})",
       "a text SNR is absent; a non-boolean flag is false",
       [](const Ax25PacketRecord& r) {
         // A missing SNR has to stay distinguishable from a measured 0 dB, so a value of the wrong
         // type leaves the optional empty instead of storing 0.
         EXPECT_FALSE(r.snrDb);
         EXPECT_FALSE(r.snrAboveRange);
       }},
      {R"({"kind":"ax25_packet","capability_record":"02000A"})", "upper-case hex reads the same bytes",
       [](const Ax25PacketRecord& r) { EXPECT_EQ(r.capabilityRecord, QByteArray("\x02\x00\x0a", 3)); }},
      {R"({"kind":"ax25_packet","session_id":4294967296.9,"object_id":-1,"frame_bytes":2.7})",
       "identifiers truncate toward zero and keep the low 32 bits",
       [](const Ax25PacketRecord& r) {
         // 4294967296.9 is cut to 4294967296, which is 2^32 and has 32 zero low bits. In the same
         // way -1 becomes 4294967295, and 2.7 becomes 2.
         EXPECT_EQ(r.sessionId, 0U);
         EXPECT_EQ(r.objectId, 4294967295U);
         EXPECT_EQ(r.frameBytes, 2U);
       }},
      {R"({"kind":"ax25_packet","event_type":2.5,"application_profile":3000000000})",
       "a fraction or a value outside 32 bits reads 0 for a code",
       [](const Ax25PacketRecord& r) {
         // Codes follow a stricter rule than the identifiers above: 2.5 reads 0 and not 2, and
         // 3000000000 lies above the signed 32-bit limit of 2147483647, so it reads 0 and does not
         // wrap.
         EXPECT_EQ(r.eventType, 0);
         EXPECT_EQ(r.applicationProfile, 0);
       }},
  };
  // The trace names the failing rule, as the checks inside the lambdas do not know which case they
  // belong to. The assertion must come before the dereference.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = packet_from_json(QString::fromUtf8(c.json));
    ASSERT_TRUE(read);
    c.check(*read);
  }
}

// ----------------------------------------------------------- observations

TEST(ChannelEvidenceObservation, MinimalObservationWritesExactlyFiveKeys) {
  MonitorCandidateObservation obs;
  obs.sender = "K1ABC";
  obs.destination = "W1XYZ";
  obs.body = "hi";
  obs.disposition = 3;
  // Above the signed 32-bit range, so the writer and the reader must both treat the reasons as
  // unsigned.
  obs.reasons = 4294967295U;
  // Compared as text, so the key order counts as well: members stand in alphabetical order, the
  // order in which Qt writes an object.
  const char* golden =
      R"({"body":"hi","destination":"W1XYZ","disposition":3,"reasons":4294967295,"sender":"K1ABC"})";
  EXPECT_EQ(observation_json(obs).toStdString(), golden);

  const auto read = observation_from_json(QString::fromUtf8(golden));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sender, "K1ABC");
  EXPECT_EQ(read->destination, "W1XYZ");
  EXPECT_EQ(read->body, "hi");
  EXPECT_EQ(read->disposition, 3U);
  EXPECT_EQ(read->reasons, 4294967295U);
  // What the five keys do not mention must read as absent or false, so that a short row does not
  // claim evidence it never held.
  EXPECT_FALSE(read->fsq);
  EXPECT_FALSE(read->snr_db);
  EXPECT_FALSE(read->snr_above_range);
  EXPECT_FALSE(read->partial_rx);
  EXPECT_FALSE(read->channel_candidate);
  EXPECT_FALSE(read->automatic_action);
}

// Writes the same observation twice. The first pass sets the optional members to values that need
// a key, the second flips the three flags back and expects their keys to vanish.
TEST(ChannelEvidenceObservation, OptionalOuterKeysAppearOnlyWhenSet) {
  MonitorCandidateObservation obs;
  obs.snr_db = 12.5;
  obs.snr_above_range = true;
  obs.fsq_mode = "FSQ-4.5";
  obs.channel_candidate = transport::ChannelCandidateKey{18446744073709551615ULL, 9, 2, 3};
  obs.automatic_action = transport::AutomaticActionVerdict{2, 4294967295U};
  obs.partial_rx = true;
  obs.partial_known = false;
  const QString written = observation_json(obs);
  const QJsonObject o = chanev_test_object(written);
  // The five fixed keys plus snr_db, snr_above_range, fsq_mode, channel_candidate,
  // automatic_action, partial_rx and partial_known.
  EXPECT_EQ(o.size(), 12);
  // Compared as a JSON value because a missing key yields an undefined value, which differs from
  // false. Going through toBool() would give false in both cases.
  EXPECT_EQ(o.value(QLatin1String("partial_known")), QJsonValue(false));
  // The epoch and the burst are 64-bit values and appear as text, the slot and the ordinal as
  // numbers. The aggregate is filled in the order epoch, burst, slot, ordinal, but the text lists
  // the keys alphabetically.
  EXPECT_TRUE(written.contains(
      QStringLiteral(R"("channel_candidate":{"burst":"9","ordinal":3,"slot":2,"stream_epoch":"18446744073709551615"})")));
  EXPECT_TRUE(written.contains(QStringLiteral(R"("automatic_action":{"disposition":2,"reasons":4294967295})")));

  const auto read = observation_from_json(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->snr_db, 12.5);
  EXPECT_TRUE(read->snr_above_range);
  EXPECT_EQ(read->fsq_mode, "FSQ-4.5");
  EXPECT_EQ(read->channel_candidate, obs.channel_candidate);
  EXPECT_EQ(read->automatic_action, obs.automatic_action);
  EXPECT_TRUE(read->partial_rx);
  EXPECT_FALSE(read->partial_known);

  // partial_known works the other way round from the two flags beside it: false is what gets
  // written, and true is expressed by leaving the key out.
  obs.snr_above_range = false;
  obs.partial_rx = false;
  obs.partial_known = true;
  const QJsonObject plain = chanev_test_object(observation_json(obs));
  EXPECT_FALSE(plain.contains(QLatin1String("snr_above_range")));
  EXPECT_FALSE(plain.contains(QLatin1String("partial_rx")));
  EXPECT_FALSE(plain.contains(QLatin1String("partial_known")));
}

// Every keyed member set to a value of its own, so that two keys swapped in
// the writer or the reader show up as a wrong value under a key.
transport::FsqMessageMetadata chanev_filled_metadata() {
  // Adding a keyed member means setting it here, adding its key to the golden text below and
  // raising the counts of 69 and 67 in the tests that use them.
  transport::FsqMessageMetadata m;
  m.modem = 18446744073709551615ULL;
  m.epoch = 2;
  m.reception = 3;
  m.candidate = 4;
  m.completed_monotonic_ns = 5;
  m.first = 6;
  m.last = 7;
  m.continuity_id = 8;
  m.full_bot = true;
  m.linefeed_first = false;
  m.header_class = 3;
  m.routing.scope = 10;
  m.routing.disposition = 11;
  m.destination_present = true;
  m.destination_applicable = false;
  m.sender_crc_present = true;
  m.sender_crc_encoding_valid = false;
  m.callsign_crc_valid = true;
  m.sender_crc_received = 12;
  m.sender_crc_calculated = 13;
  m.crc16_state = 14;
  m.logical_crc_present = false;
  m.logical_crc_encoding_valid = true;
  m.crc16_verified = false;
  m.logical_crc_required = true;
  m.logical_crc_received = 65535;
  m.logical_crc_calculated = 16;
  m.admission_override = 17;
  m.logical_integrity_state = 18;
  m.sender_text_received = false;
  m.sender_syntax_valid = true;
  m.exact_known_callsign_match = false;
  m.configured_callsign_match = true;
  m.learned_callsign_match = false;
  m.known_callsign_source = 19;
  m.recovery_hypotheses_tested = 20;
  m.crc16_valid_hypotheses = 21;
  m.known_callsign_hypotheses = 22;
  m.override_scores.minimum_confidence_threshold = 0.125;
  // 0.1 has no exact binary form, unlike 0.125 above, so this value survives only if the writer
  // emits enough digits to read the same double back.
  m.override_scores.mean_confidence_threshold = 0.1;
  m.recovery_low_confidence_run_limit = 23;
  m.assurance_upgrade = true;
  m.assurance_class = transport::FsqAssuranceClass::logical_crc16_verified;
  m.start_kind = 2;
  m.terminator_kind = 4;
  m.discarded_prefix = 24;
  m.discarded_suffix = 25;
  // These two members take the numbers 1 and 0 here but stand as true and false in the JSON.
  m.recovered_start = 1;
  m.recovered_end = 0;
  m.next_frame_boundary = true;
  m.trigger = '?';
  m.minimum_confidence = 0.3;
  m.mean_confidence = 0.75;
  m.maximum_low_run = 26;
  m.continuity_complete = false;
  m.delivery_complete = true;
  m.erasure = false;
  m.tail_complete = true;
  m.confidence_first = 27;
  m.confidence_last = 28;
  m.raw_frame = "k1abc:w1xyz hé";
  m.policy_version = {29, 30};
  m.verdict = 2;
  m.reasons = 4294967295U;
  m.duplicate_suppressed = true;
  m.channel_candidate = transport::ChannelCandidateKey{31, 32, 33, 34};
  m.automatic_action = transport::AutomaticActionVerdict{35, 36};
  m.evidence = {0.5F, 0.25F, 1.0F};
  return m;
}

// Some keys do not carry their member's name, so compare by value: header_class is frame_shape,
// callsign_crc_valid is sender_crc_valid, crc16_state is logical_crc_kind, crc16_verified is
// logical_crc_valid, admission_override is sender_recovery_kind, verdict is disposition and
// evidence is character_confidence. The layout is free, since the test parses this text before
// comparing.
const char* const kChanevFilledMetadataJson = R"({
  "modem":"18446744073709551615","epoch":"2","reception":"3","candidate":"4",
  "completed_monotonic_ns":"5","first":"6","last":"7","continuity_id":8,
  "full_bot":true,"linefeed_first":false,"frame_shape":3,"routing_scope":10,
  "routing_disposition":11,"destination_present":true,"destination_applicable":false,
  "sender_crc_present":true,"sender_crc_encoding_valid":false,"sender_crc_valid":true,
  "sender_crc_received":12,"sender_crc_calculated":13,"logical_crc_kind":14,
  "logical_crc_present":false,"logical_crc_encoding_valid":true,"logical_crc_valid":false,
  "logical_crc_required":true,"logical_crc_received":65535,"logical_crc_calculated":16,
  "sender_recovery_kind":17,"logical_integrity_state":18,"sender_text_received":false,
  "sender_syntax_valid":true,"exact_known_callsign_match":false,
  "configured_callsign_match":true,"learned_callsign_match":false,
  "known_callsign_source":19,"recovery_hypotheses_tested":20,"crc16_valid_hypotheses":21,
  "known_callsign_hypotheses":22,"recovery_minimum_confidence_threshold":0.125,
  "recovery_mean_confidence_threshold":0.1,"recovery_low_confidence_run_limit":23,
  "assurance_upgrade":true,"assurance_class":4,"start_kind":2,"terminator_kind":4,
  "discarded_prefix":24,"discarded_suffix":25,"recovered_start":true,"recovered_end":false,
  "next_frame_boundary":true,"trigger":"?","minimum_confidence":0.3,"mean_confidence":0.75,
  "maximum_low_run":26,"continuity_complete":false,"delivery_complete":true,"erasure":false,
  "tail_complete":true,"confidence_first":"27","confidence_last":"28",
  "raw_frame":"k1abc:w1xyz hé","policy_major":29,"policy_minor":30,"disposition":2,
  "reasons":4294967295,"duplicate_suppressed":true,
  "channel_candidate":{"stream_epoch":"31","burst":"32","slot":33,"ordinal":34},
  "automatic_action":{"disposition":35,"reasons":36},
  "character_confidence":[0.5,0.25,1]
})";

// Checks the writer against the golden text first, then sends the metadata through an observation
// and back. The few direct member checks at the end cover keys whose names differ from their
// members.
TEST(ChannelEvidenceObservation, FullMetadataWritesAllSixtyNineKeysAndRoundTrips) {
  const QJsonObject golden = chanev_test_object(QString::fromUtf8(kChanevFilledMetadataJson));
  // Guards the loop below: a typing error in the golden text would parse to an empty object, and
  // the loop would then pass without comparing a key.
  ASSERT_EQ(golden.size(), 69);
  const QJsonObject written = metadata_json(chanev_filled_metadata());
  EXPECT_EQ(written.size(), 69);
  // Goes key by key so that a failure names the key. Together with the equal sizes checked above,
  // this also rules out extra keys in the written object.
  for (auto it = golden.begin(); it != golden.end(); ++it) {
    EXPECT_EQ(written.value(it.key()), it.value()) << it.key().toStdString();
  }

  MonitorCandidateObservation obs;
  obs.sender = "K1ABC";
  obs.fsq = chanev_filled_metadata();
  const auto read = observation_from_json(observation_json(obs));
  ASSERT_TRUE(read && read->fsq);
  // Writes the metadata that was read a second time and compares the objects, which covers each
  // keyed member without listing them again.
  const QJsonObject again = metadata_json(*read->fsq);
  EXPECT_EQ(again, golden);
  // The candidate and the verdict inside the metadata stand in for the outer ones.
  EXPECT_EQ(read->channel_candidate, (transport::ChannelCandidateKey{31, 32, 33, 34}));
  EXPECT_EQ(read->automatic_action, (transport::AutomaticActionVerdict{35, 36}));
  EXPECT_EQ(read->fsq->trigger, '?');
  EXPECT_EQ(read->fsq->callsign_crc_valid, true);
  EXPECT_EQ(read->fsq->admission_override, 17);
  EXPECT_EQ(read->fsq->evidence, (std::vector<float>{0.5F, 0.25F, 1.0F}));
}

// Pins which metadata keys are written even when there is nothing to tell: an unset trigger and an
// empty confidence list still have their keys.
TEST(ChannelEvidenceObservation, DefaultMetadataWritesTriggerAsCodeZeroAndEmptyConfidence) {
  const QJsonObject o = metadata_json(transport::FsqMessageMetadata{});
  EXPECT_EQ(o.size(), 67);  // no candidate key, no verdict
  // A text holding one NUL character, not an empty text. A missing key would read as the empty
  // text and fail here.
  EXPECT_EQ(o.value(QLatin1String("trigger")).toString(), QString(QChar(0)));
  EXPECT_EQ(o.value(QLatin1String("character_confidence")), QJsonValue(QJsonArray{}));
  // The record's own initial values, version 1 and disposition 3. A reader that finds these keys
  // missing gives 0 instead, as the next test shows.
  EXPECT_EQ(o.value(QLatin1String("policy_major")).toInt(), 1);
  EXPECT_EQ(o.value(QLatin1String("disposition")).toInt(), 3);
}

// Uses a non-fatal check because a function that returns a value cannot use the ASSERT macros.
// After a failure the caller goes on with a default observation.
MonitorCandidateObservation chanev_read_obs(const char* json) {
  const auto obs = observation_from_json(QString::fromUtf8(json));
  EXPECT_TRUE(obs) << json;
  return obs.value_or(MonitorCandidateObservation{});
}

// Covers rows that lack some metadata keys. The reader then derives the missing members from
// related keys: from the CRC flags, or from the destination and body of the observation around the
// metadata.
TEST(ChannelEvidenceObservation, OlderRowFallbacksAndFrameShapeRepair) {
  {
    SCOPED_TRACE("only sender_crc_present");
    const auto obs = chanev_read_obs(R"({"fsq":{"sender_crc_present":true}})");
    ASSERT_TRUE(obs.fsq);
    // This member and the next two take the value of sender_crc_present when their own keys are
    // absent. The logical CRC has its own presence key, which is missing here, so its flag stays
    // false.
    EXPECT_TRUE(obs.fsq->sender_crc_encoding_valid);
    EXPECT_TRUE(obs.fsq->sender_text_received);
    EXPECT_TRUE(obs.fsq->sender_syntax_valid);
    EXPECT_FALSE(obs.fsq->logical_crc_encoding_valid);
    EXPECT_EQ(obs.fsq->logical_integrity_state, 0);
    // 0 marks a row without a version, which stays distinct from the 1 that a default record
    // writes.
    EXPECT_EQ(obs.fsq->policy_version.major, 0);
    EXPECT_EQ(obs.fsq->policy_version.minor, 0);
    EXPECT_EQ(obs.fsq->verdict, 0);
    // Members without a key keep the record's own initial values.
    EXPECT_EQ(obs.fsq->record_version, 2U);
  }
  struct Integrity {
    const char* json;
    std::uint8_t state;
  };
  // Without its own key the state follows the CRC: present and invalid gives 3, present and valid
  // gives 2. A numeric key wins, as the 1 shows. A key holding text counts as present, so it reads
  // 0 and the CRC is not consulted.
  for (const Integrity& c : std::vector<Integrity>{
           {R"({"fsq":{"logical_crc_present":true,"logical_crc_valid":false}})", 3},
           {R"({"fsq":{"logical_crc_present":true,"logical_crc_valid":true}})", 2},
           {R"({"fsq":{"logical_crc_present":true,"logical_integrity_state":1}})", 1},
           {R"({"fsq":{"logical_crc_present":true,"logical_integrity_state":"1"}})", 0},
       }) {
    SCOPED_TRACE(c.json);
    const auto obs = chanev_read_obs(c.json);
    ASSERT_TRUE(obs.fsq);
    EXPECT_EQ(obs.fsq->logical_integrity_state, c.state);
    // Holds for the four cases alike, since none has the encoding key and all of them have
    // logical_crc_present set to true.
    EXPECT_TRUE(obs.fsq->logical_crc_encoding_valid);
  }
  {
    SCOPED_TRACE("a present key of another type reads by the shared rule, not the fallback");
    // The number 1 is no boolean and reads false. Were the key absent, sender_crc_present would
    // have made the result true.
    const auto obs = chanev_read_obs(R"({"fsq":{"sender_crc_present":true,"sender_text_received":1}})");
    EXPECT_FALSE(obs.fsq->sender_text_received);
  }
  struct Shape {
    const char* json;
    std::uint8_t shape;
    bool destination_flags;
  };
  // With no frame_shape, a destination gives 2 and sets both destination flags, an empty
  // destination and body give 1, and a body or a trigger gives 0. In the last case the stored 3 is
  // kept although there is a destination, and the flags are not filled in.
  for (const Shape& c : std::vector<Shape>{
           {R"({"destination":"W1XYZ","fsq":{}})", 2, true},
           {R"({"destination":"","body":"","fsq":{}})", 1, false},
           {R"({"destination":"","body":"hi","fsq":{}})", 0, false},
           {R"({"body":"","fsq":{"trigger":"?"}})", 0, false},
           {R"({"destination":"W1XYZ","fsq":{"frame_shape":3}})", 3, false},
       }) {
    SCOPED_TRACE(c.json);
    const auto obs = chanev_read_obs(c.json);
    ASSERT_TRUE(obs.fsq);
    EXPECT_EQ(obs.fsq->header_class, c.shape);
    EXPECT_EQ(obs.fsq->destination_present, c.destination_flags);
    EXPECT_EQ(obs.fsq->destination_applicable, c.destination_flags);
  }
}

TEST(ChannelEvidenceObservation, ReaderRulesPerKey) {
  {
    SCOPED_TRACE("trigger forms");
    // The trigger is one byte taken from the first character: ?x gives the question mark, and the
    // euro sign, whose code 0x20AC does not fit in a byte, gives 0.
    EXPECT_EQ(chanev_read_obs("{\"fsq\":{\"trigger\":\"\\u0000\"}}").fsq->trigger, 0);
    EXPECT_EQ(chanev_read_obs(R"({"fsq":{"trigger":"€"}})").fsq->trigger, 0);
    EXPECT_EQ(chanev_read_obs(R"({"fsq":{"trigger":"?x"}})").fsq->trigger, '?');
    // The cast is needed where char is signed: the byte 0xFF would compare as -1 and not as 255.
    EXPECT_EQ(static_cast<unsigned char>(chanev_read_obs(R"({"fsq":{"trigger":"ÿ"}})").fsq->trigger), 255);
  }
  {
    SCOPED_TRACE("confidence list");
    // An entry that is no number becomes 0 and is not dropped, so the values after it keep their
    // positions in the list.
    EXPECT_EQ(chanev_read_obs(R"({"fsq":{"character_confidence":[0.5,"x",1]}})").fsq->evidence,
              (std::vector<float>{0.5F, 0.0F, 1.0F}));
    EXPECT_TRUE(chanev_read_obs(R"({"fsq":{"character_confidence":"0.5"}})").fsq->evidence.empty());
  }
  {
    SCOPED_TRACE("64-bit keys");
    EXPECT_EQ(chanev_read_obs(R"({"fsq":{"modem":5}})").fsq->modem, 0U);
    EXPECT_EQ(chanev_read_obs(R"({"fsq":{"modem":"18446744073709551615"}})").fsq->modem,
              18446744073709551615ULL);
  }
  {
    SCOPED_TRACE("dispositions and reasons");
    // Dispositions and reasons differ in rounding and range: a disposition of 2.5 reads 0 while
    // reasons of 7.9 read 7, and reasons reach 4294967295 while a disposition of 3000000000
    // already reads 0.
    EXPECT_EQ(chanev_read_obs(R"({"disposition":2.5})").disposition, 0U);
    EXPECT_EQ(chanev_read_obs(R"({"disposition":3000000000})").disposition, 0U);
    EXPECT_EQ(chanev_read_obs(R"({"fsq":{"disposition":2.5}})").fsq->verdict, 0);
    EXPECT_EQ(chanev_read_obs(R"({"reasons":4294967295})").reasons, 4294967295U);
    EXPECT_EQ(chanev_read_obs(R"({"reasons":4294967296})").reasons, 0U);
    EXPECT_EQ(chanev_read_obs(R"({"reasons":7.9})").reasons, 7U);
    EXPECT_EQ(chanev_read_obs(R"({"fsq":{"reasons":4294967295}})").fsq->reasons, 4294967295U);
    EXPECT_EQ(chanev_read_obs(R"({"automatic_action":{"reasons":4294967295}})").automatic_action->reasons,
              4294967295U);
  }
  {
    SCOPED_TRACE("candidate key precedence");
    // With no outer candidate, the one inside the metadata is copied outward.
    const auto inner = chanev_read_obs(R"({"fsq":{"channel_candidate":{"stream_epoch":"5","burst":"6","slot":1,"ordinal":2}}})");
    EXPECT_EQ(inner.channel_candidate, (transport::ChannelCandidateKey{5, 6, 1, 2}));
    const auto outer = chanev_read_obs(
        R"({"channel_candidate":{"stream_epoch":"9"},"fsq":{"channel_candidate":{"stream_epoch":"5"}}})");
    // The outer candidate wins when both exist, and the metadata keeps its own, so the two may
    // differ after a read.
    EXPECT_EQ(outer.channel_candidate, (transport::ChannelCandidateKey{9, 0, 0, 0}));
    EXPECT_EQ(outer.fsq->channel_candidate, (transport::ChannelCandidateKey{5, 0, 0, 0}));
    EXPECT_FALSE(chanev_read_obs(R"({"fsq":{"channel_candidate":[]}})").channel_candidate);
  }
  {
    SCOPED_TRACE("snr and flags");
    EXPECT_FALSE(chanev_read_obs(R"({"snr_db":"4.5"})").snr_db);
    EXPECT_EQ(chanev_read_obs(R"({"snr_db":-3})").snr_db, -3.0);
    EXPECT_TRUE(chanev_read_obs(R"({"partial_known":true})").partial_known);
    // Metadata of the wrong type is treated as absent, and the rest of the observation still
    // reads.
    EXPECT_FALSE(chanev_read_obs(R"({"fsq":[]})").fsq);
  }
  {
    SCOPED_TRACE("empty object and another kind");
    const auto empty = chanev_read_obs("{}");
    EXPECT_TRUE(empty.sender.empty());
    EXPECT_EQ(empty.disposition, 0U);
    EXPECT_FALSE(empty.fsq);
    // The observation reader accepts unknown kinds, so a row of a kind it does not know still
    // shows up as an observation, here one without content.
    EXPECT_TRUE(observation_from_json(QStringLiteral(R"({"kind":"other"})")));
  }
}

// ------------------------------------------------------------ local rows

TEST(ChannelEvidenceLocal, EmptyNoteWritesAllFiveKeysAndIdentityIsTheArrayForm) {
  // Unlike the optional keys of an observation, the keys of a note are written even when empty.
  // The leading tag inside an array keeps local rows apart from the two object forms.
  EXPECT_EQ(local_note_json(ChannelLocalNote{}).toStdString(),
            R"(["local_note",{"destination":"","held":false,"outcome":"","request":"","station":""}])");
  EXPECT_EQ(local_identity_json(QStringLiteral("N0CALL")).toStdString(),
            R"(["local_identity",{"identity":"N0CALL"}])");
  const ChannelLocalNote note{QStringLiteral("K1ABC"), QStringLiteral("W1XYZ"),
                              QStringLiteral("heard list"), QStringLiteral("deferred | idle"), true};
  // The reader returns an optional. Comparing it directly with the note also fails when nothing
  // was read, so no separate check is needed.
  EXPECT_EQ(local_note_from_json(local_note_json(note)), note);
  EXPECT_EQ(local_identity_from_json(QStringLiteral(R"(["local_identity",{"identity":"N0CALL"}])")),
            QStringLiteral("N0CALL"));
}

// Failure and a stored zero both give 0, so a caller that must tell them apart has to look at the
// key itself.
TEST(ChannelEvidenceLocal, ReadU64Bounds) {
  const QJsonObject o = chanev_test_object(QStringLiteral(
      R"({"max":"18446744073709551615","over":"18446744073709551616","number":12,"flag":true,)"
      R"("sign":"-1","blank":"","zero":"0"})"));
  EXPECT_EQ(read_u64(o, "max"), 18446744073709551615ULL);
  // One more than the 64-bit maximum: the result is 0, neither clamped to the maximum nor wrapped.
  EXPECT_EQ(read_u64(o, "over"), 0U);
  EXPECT_EQ(read_u64(o, "number"), 0U);
  EXPECT_EQ(read_u64(o, "flag"), 0U);
  EXPECT_EQ(read_u64(o, "missing"), 0U);
  // A sign is refused; -1 must not turn into the largest unsigned value.
  EXPECT_EQ(read_u64(o, "sign"), 0U);
  EXPECT_EQ(read_u64(o, "blank"), 0U);
  EXPECT_EQ(read_u64(o, "zero"), 0U);
}

// Any text yields at most one of the four readings, and only its own kind.
TEST(ChannelEvidenceKinds, FourReadersGiveAtMostOneResult) {
  enum Kind { kNone, kObservation, kPacket, kNote, kIdentity };
  struct Case {
    const char* text;
    Kind kind;
  };
  // The local forms must match exactly: a leading blank, a third element or a capital letter in
  // the tag makes the text unreadable. The kind of an object is compared after JSON escapes are
  // resolved, so a kind spelled with escapes is still a packet. Raw string literals leave those
  // escapes to the JSON parser.
  const std::vector<Case> cases = {
      {"", kNone},
      {"null", kNone},
      {"42", kNone},
      {"\"text\"", kNone},
      {"[1,2]", kNone},
      {"{\"sender\":\"K1ABC\"", kNone},  // truncated
      {"not json", kNone},
      {"{}", kObservation},
      {R"({"kind":"other"})", kObservation},
      {R"({"kind":"ax25_packet"})", kPacket},
      {R"({"kind":"AX25_PACKET"})", kObservation},
      {R"(["local_note",{}])", kNote},
      {R"(["local_note",{"held":true}])", kNote},
      {R"( ["local_note",{}])", kNone},
      {R"(["local_note",{},1])", kNone},
      {R"(["local_note",[]])", kNone},
      {R"(["Local_note",{}])", kNone},
      {R"([1,{}])", kNone},
      {R"(["local_identity",{"identity":"N0CALL"}])", kIdentity},
      {R"(["local_identity",{}])", kNone},  // an empty identity is no identity
      {R"(["local_identity",{"identity":7}])", kNone},
      {R"(["local_identity",{"identity":"N0CALL"},null])", kNone},
      {R"({"kind":"\u0061x25_packet"})", kPacket},
      {R"({"kind":"ax25\u005fpacket","bearer":1})", kPacket},
      {R"({"trigger":"\u0000","kind":"ax25_pack\u0000"})", kObservation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QString text = QString::fromUtf8(c.text);
    const bool obs = observation_from_json(text).has_value();
    const bool packet = packet_from_json(text).has_value();
    const bool note = local_note_from_json(text).has_value();
    // This reader has no optional result: an empty text stands for no identity, which is why an
    // empty or non-text identity in the table counts as none.
    const bool identity = !local_identity_from_json(text).isEmpty();
    EXPECT_LE(int(obs) + int(packet) + int(note) + int(identity), 1);
    EXPECT_EQ(obs, c.kind == kObservation);
    EXPECT_EQ(packet, c.kind == kPacket);
    EXPECT_EQ(note, c.kind == kNote);
    EXPECT_EQ(identity, c.kind == kIdentity);

    // A new entry for each text, so that a member filled by an earlier case cannot be mistaken for
    // this one's result.
    ChannelLog::Entry entry;
    read_entry_evidence(text, entry);
    EXPECT_EQ(entry.observation.has_value(), obs);
    EXPECT_EQ(entry.packet.has_value(), packet);
    EXPECT_EQ(entry.localNote.has_value(), note);
    EXPECT_EQ(!entry.localIdentity.isEmpty(), identity);
  }
  // A note may lack keys: the missing flag reads false, and the station that is there is kept.
  const auto held = local_note_from_json(QStringLiteral(R"(["local_note",{"station":"K1ABC"}])"));
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->held);
  EXPECT_EQ(held->station, QStringLiteral("K1ABC"));
}

// Fills one entry step by step from the lowest rank to the highest: identity, note, packet,
// observation. The earlier members stay set, so each step shows that the newly added one displaces
// them in the text.
TEST(ChannelEvidenceKinds, EntryEvidencePrecedence) {
  ChannelLog::Entry entry;
  // An entry without evidence must give a null string. isNull() is stricter than isEmpty() here,
  // as an empty but non-null text would fail.
  EXPECT_TRUE(entry_evidence_json(entry).isNull());
  entry.localIdentity = QStringLiteral("N0CALL");
  EXPECT_EQ(entry_evidence_json(entry), local_identity_json(QStringLiteral("N0CALL")));
  entry.localNote = ChannelLocalNote{};
  EXPECT_EQ(entry_evidence_json(entry), local_note_json(ChannelLocalNote{}));
  entry.packet = Ax25PacketRecord{};
  EXPECT_EQ(entry_evidence_json(entry), packet_json(Ax25PacketRecord{}));
  entry.observation = MonitorCandidateObservation{};
  EXPECT_EQ(entry_evidence_json(entry), observation_json(MonitorCandidateObservation{}));
}

// ------------------------------------------------------- as Qt writes it

// Random records: what the writers produce is what Qt writes for the same
// document (it reads the text back and writes it again: members in key
// order, its escapes, its number forms), and reads back to the record.
struct ChanevRandom {
  // The fixed seed makes a failing round repeat on the next run. Adding or moving a draw shifts
  // the values of the draws after it.
  std::mt19937_64 rng{11};
  std::uint64_t any() { return rng(); }
  bool flag() { return (rng() & 1) != 0; }
  // The shift is at most 32, which leaves at least 32 random bits of the 64, so the cast still
  // covers the full range.
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng() >> (rng() % 33)); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(rng()); }
  // Mixes number forms: floats from 0 to 1 widened to double, which need many digits; eighths from
  // 0 down to -24.875, negative zero included; very large and very small magnitudes; and the whole
  // numbers 0 to 4.
  double real() {
    switch (rng() % 4) {
      case 0:
        return static_cast<double>(static_cast<float>(static_cast<double>(rng() % 100000) / 99999.0));
      case 1:
        return -static_cast<double>(rng() % 200) / 8.0;
      case 2:
        return std::ldexp(static_cast<double>(rng() % 1000) - 500.0, static_cast<int>(rng() % 80) - 40);
      default:
        return static_cast<double>(rng() % 5);
    }
  }
  // Text with quotes, escapes, controls, accents and, for QString, lone surrogates.
  QString qtext() {
    // Units are drawn one by one, so the two halves of a surrogate pair mostly land apart. A lone
    // half has no UTF-8 form, so written raw it would not survive the conversion to UTF-8 in
    // chanev_qt_again.
    static const char16_t kUnits[] = {u'a', u'Z', u'0', u' ',   u'"',   u'\\',  u'/',   u'\n',  u'\t',  0x01,
                                      0x1F, 0x7F, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xD800, 0xDC00, 0xFFFD, u'-'};
    QString out;
    for (std::uint64_t n = rng() % 14; n > 0; --n) out += QChar(kUnits[rng() % std::size(kUnits)]);
    return out;
  }
  std::string text() {
    // Whole UTF-8 sequences and not single bytes, so that however the pieces are joined the result
    // stays valid UTF-8.
    static const char* const kPieces[] = {"k1abc", ":",    " ",        "\"",           "\\", "\n",
                                          "\x01",  "\x7f", "\xc3\xa9", "\xe2\x82\xac", "~"};
    std::string out;
    for (std::uint64_t n = rng() % 10; n > 0; --n) out += kPieces[rng() % std::size(kPieces)];
    return out;
  }
};

// Parses the text and lets Qt write it again in compact form. Text that does not parse is reported
// here and then gives an empty result, which fails the caller's comparison as well.
std::string chanev_qt_again(const QString& written) {
  const QJsonDocument doc = QJsonDocument::fromJson(written.toUtf8());
  EXPECT_FALSE(doc.isNull()) << written.toStdString();
  return doc.toJson(QJsonDocument::Compact).toStdString();
}

// The comparison with Qt's own text catches wrong escapes, key order and number forms that a
// tolerant reader would let pass; the read back catches wrong values.
TEST(ChannelEvidenceQtForm, RandomPacketsAndObservationsAreWrittenAsQtWritesThem) {
  ChanevRandom r;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    Ax25PacketRecord p;
    p.bearer = r.u8();
    // The cast makes about half of the codes negative, so the sign has to survive too.
    p.eventType = static_cast<std::int32_t>(r.u32());
    p.applicationProfile = static_cast<std::int32_t>(r.u32());
    p.source = r.qtext();
    p.destination = r.qtext();
    p.body = r.qtext();
    p.detail = r.qtext();
    p.path = r.qtext();
    p.physicalProfile = r.qtext();
    p.messageId = r.any();
    p.sessionId = r.u32();
    p.objectId = r.u32();
    p.fragmentIndex = r.u32();
    p.fragmentCount = r.u32();
    p.deliveryMode = r.u8();
    p.presentation = r.u8();
    p.control = r.u8();
    p.pid = r.u8();
    p.protocolVersion = r.u8();
    p.fcsValid = r.flag();
    p.partial = r.flag();
    p.duplicateSuppressed = r.flag();
    p.traffic = r.u8();
    p.direction = r.u8();
    p.admitted = r.flag();
    p.rejected = r.flag();
    p.frameBytes = r.u32();
    p.payloadBytes = r.u32();
    if (r.flag()) p.snrDb = r.real();
    // Drawn apart from the SNR, so the flag also occurs without a value beside it and must still
    // read back.
    p.snrAboveRange = r.flag();
    if (r.flag()) p.measuredFrame = r.any();
    if (r.flag()) p.signalReportMetrics = QByteArray::number(static_cast<qulonglong>(r.any()));
    // The length runs from 0 to 8, so an empty record is among the cases.
    if (r.flag()) p.capabilityRecord = QByteArray(static_cast<qsizetype>(r.u8() % 9), '\x02');
    p.rxBranch = r.u8();
    const QString packet = packet_json(p);
    EXPECT_EQ(packet.toStdString(), chanev_qt_again(packet));
    const auto readPacket = packet_from_json(packet);
    ASSERT_TRUE(readPacket);
    EXPECT_EQ(*readPacket, p);

    MonitorCandidateObservation obs;
    obs.sender = r.text();
    obs.destination = r.text();
    obs.body = r.text();
    obs.disposition = r.u32();
    obs.reasons = r.u32();
    if (r.flag()) obs.snr_db = r.real();
    obs.snr_above_range = r.flag();
    if (r.flag()) obs.fsq_mode = r.text();
    // Values inside braces are evaluated from left to right, which keeps the sequence of draws the
    // same with every compiler. Arguments in parentheses would not promise that.
    if (r.flag()) obs.channel_candidate = transport::ChannelCandidateKey{r.any(), r.any(), r.u32(), r.u32()};
    if (r.flag()) obs.automatic_action = transport::AutomaticActionVerdict{r.u32(), r.u32()};
    obs.partial_rx = r.flag();
    obs.partial_known = r.flag();
    if (r.flag()) {
      // Starts from the filled metadata so that its keys are present, then replaces the members
      // whose text form depends most on the value: 64-bit numbers, reals, the trigger byte and
      // texts.
      transport::FsqMessageMetadata m = chanev_filled_metadata();
      m.modem = r.any();
      m.continuity_id = r.u32();
      m.override_scores.minimum_confidence_threshold = r.real();
      m.override_scores.mean_confidence_threshold = r.real();
      m.minimum_confidence = r.real();
      m.mean_confidence = r.real();
      // Covers the 256 byte values, so bytes above 127, negative where char is signed, have to be
      // written as the characters up to 255.
      m.trigger = static_cast<char>(r.u8());
      m.raw_frame = r.text();
      m.reasons = r.u32();
      m.evidence.clear();
      for (std::uint64_t n = r.any() % 40; n > 0; --n) m.evidence.push_back(static_cast<float>(r.real()));
      if (r.flag()) m.channel_candidate.reset();
      if (r.flag()) m.automatic_action.reset();
      obs.fsq = m;
    }
    const QString observation = observation_json(obs);
    EXPECT_EQ(observation.toStdString(), chanev_qt_again(observation));
    // Compares chosen members and not the whole observation: the disposition is drawn over 32
    // bits, and the reader gives 0 for one such as 3000000000.
    if (obs.fsq) {
      const auto read = observation_from_json(observation);
      ASSERT_TRUE(read && read->fsq);
      // Exact equality is right here: a float widens to double without loss, so it narrows back to
      // the same float if the text kept enough digits.
      EXPECT_EQ(read->fsq->evidence, obs.fsq->evidence);
      EXPECT_EQ(read->fsq->mean_confidence, obs.fsq->mean_confidence);
      EXPECT_EQ(read->fsq->modem, obs.fsq->modem);
    }

    const ChannelLocalNote note{r.qtext(), r.qtext(), r.qtext(), r.qtext(), r.flag()};
    const QString noteJson = local_note_json(note);
    EXPECT_EQ(noteJson.toStdString(), chanev_qt_again(noteJson));
    const auto readNote = local_note_from_json(noteJson);
    ASSERT_TRUE(readNote);
    EXPECT_EQ(*readNote, note);
    // The text may be empty, which the identity reader reports as no identity, so here only the
    // written form is compared.
    const QString identity = r.qtext();
    EXPECT_EQ(local_identity_json(identity).toStdString(), chanev_qt_again(local_identity_json(identity)));
  }
}

}  // namespace
