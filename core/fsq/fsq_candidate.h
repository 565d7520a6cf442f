/*
 * Carries one received frame from the parser to admission as plain data: where it lay in the
 * stream, what it said, which checks it passed and how confident the reception was. The struct has
 * no logic of its own, so whoever fills it must keep related fields consistent, and readers must
 * look at the presence flags before the values they guard.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/fsq/fsq_legacy.h"
#include "core/fsq/physical_reception_key.h"

namespace tandrel::transport::fsq_legacy {

enum class FsqStartKind : std::uint32_t { full_bot = 0, linefeed_first = 1, recovered_prefix = 2 };

enum class FsqTerminatorKind : std::uint32_t {
  none = 0,
  legacy_eot = 1,
  recovered_eot = 2,
  normal_carrier_release = 3,
  next_validated_frame = 4,
};

// One frame the parser read, with every piece of evidence admission judges.
struct FsqCandidate {
  PhysicalReceptionKey key{};
  std::uint64_t candidate = 0;
  std::uint64_t completed_monotonic_ns = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  // Zero is also a possible sample position, so this flag has to be checked before the span is
  // used.
  bool has_sample_span = false;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::uint32_t continuity_id = 0;
  // The default is full_bot although the separate full_bot flag starts false; the two are set
  // independently.
  FsqStartKind start_kind = FsqStartKind::full_bot;
  FsqTerminatorKind terminator_kind = FsqTerminatorKind::none;
  std::string source;
  std::string destination;
  std::uint8_t frame_shape = 0;  // 1 sounding, 2 directed, 3 undirected text
  bool destination_present = false;
  bool destination_applicable = false;
  std::uint16_t message_type = 0;
  char trigger = 0;
  bool local_only = false;
  std::vector<std::uint8_t> payload;
  bool full_bot = false;
  bool linefeed_first = false;
  bool sender_syntax_valid = false;
  bool sender_text_received = false;
  // Presence, readable encoding and a matching value are kept apart, so a missing, a garbled and a
  // wrong CRC can be told from one another.
  bool sender_crc_present = false;
  bool sender_crc_encoding_valid = false;
  bool sender_crc_valid = false;
  std::uint8_t sender_crc_received = 0;
  std::uint8_t sender_crc_calculated = 0;
  bool destination_valid = false;
  bool addressed_to_station = false;
  bool grammar_valid = false;
  bool exact_eot = false;
  bool continuity_broken = false;
  bool delivery_gap = false;
  bool tail_incomplete = false;
  bool logical_crc_checked = false;
  bool logical_crc_stripped = false;
  std::uint32_t logical_crc_kind = 0;  // 0 none, 1 payload CRC-8, 2 logical CRC-16
  bool logical_crc_present = false;
  bool logical_crc_encoding_valid = false;
  bool logical_crc_valid = false;
  bool logical_crc_required = false;
  // Wide enough for either kind; logical_crc_kind tells whether to read it as CRC-8 or CRC-16.
  std::uint16_t logical_crc_received = 0;
  std::uint16_t logical_crc_calculated = 0;
  std::uint8_t sender_recovery_kind = 0;     // 0 none, 1 crc16_override, 2 exact_known_callsign_review
  std::uint8_t logical_integrity_state = 0;  // 0 absent, 1 malformed, 2 valid, 3 failed
  bool exact_known_callsign_match = false;
  bool configured_callsign_match = false;
  bool learned_callsign_match = false;
  // The default is a real source, not "none", so it means something only when a callsign match
  // flag is set.
  KnownCallsignSource known_callsign_source = KnownCallsignSource::operator_added;
  std::uint32_t recovery_hypotheses_tested = 0;
  std::uint32_t crc16_valid_hypotheses = 0;
  std::uint32_t known_callsign_hypotheses = 0;
  bool ambiguous = false;
  double mean_confidence = 0.0;
  // Starts at the top of the scale so a running minimum can only lower it. An untouched candidate
  // therefore reads minimum 1.0 beside mean 0.0.
  double minimum_confidence = 1.0;
  // Characters decided while the receiver was still acquiring, and those
  // decided after sync, in the measured span.
  std::uint32_t acquired_characters = 0;
  std::uint32_t synced_characters = 0;
  std::uint32_t maximum_low_run = 0;
  bool chunk_flag0 = false;
  bool chunk_flag1 = false;
  bool chunk_flag5 = false;
  bool erasure = false;
  bool chunk_flag4 = false;
  bool chunk_flag7 = false;
  bool chunk_flag8 = false;
  bool delivery_complete = false;
  bool continuity_complete = false;
  std::uint64_t confidence_first = 0;
  std::uint64_t confidence_last = 0;
  std::vector<float> character_confidence;
  std::uint8_t discarded_prefix = 0;
  std::uint8_t discarded_suffix = 0;
  bool recovered_start = false;
  bool recovered_end = false;
  bool clean_release = false;
  bool next_frame_boundary = false;
  std::string raw_frame;
};

}  // namespace tandrel::transport::fsq_legacy
