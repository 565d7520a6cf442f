#include "core/fsq/fsq_admission.h"

#include <algorithm>
#include <string_view>

#include "core/fsq/fsq_legacy.h"

namespace tandrel::transport::fsq_legacy {
namespace {

constexpr double kGoodMeanConfidence = 0.45;
constexpr double kKnownReviewConfidence = 0.6;
constexpr std::uint32_t kSoundingHard = 0x4194E5;
constexpr std::uint32_t kFrameHard = 0x41E4FC;
constexpr std::uint32_t kKnownReviewHard = 0x4184F4;
// A weak letter in a body that nothing checks is a misread far more often
// when the frame's other letters are middling too: the monitor shows those.
// Misreads crowd just under this mean (on the sensitivity bench one frame in
// 50 shown with a weak letter and a mean from 0.96 to it was wrong, none of
// some 700 from it to 0.98, against one in 3,500 of all shown). The reach
// profiles keep them for review; a known callsign's review has its own floor
// on the mean. Letters the receiver's phase test raised to its review level
// are weak letters like any other here: on seeds nothing was tuned on, two
// of the 179 frames with a lower mean whose only weak letters sat at that
// level were misread ("rj" read "gu", "n0call" read "n0cwwl").
constexpr double kReviewMeanConfidence = 0.965;
// The weakest sender letter a valid sender check vouches for (below).
constexpr double kCheckedSenderConfidence = 0.3;

AdmissionDecision decide(std::uint32_t verdict, std::uint32_t reasons) {
  return AdmissionDecision{verdict, reasons, 2, 2};
}

// A station's callsign is written in one case; a suffix after '/' or '-' may
// take the other ("dl1abc/P"). A part that mixes the two is a misread: a
// capital is a lower-case letter's symbol followed by a second one, so one
// wrong tone after a letter, and the letter read from it, make "call" come
// out as "Cql" with full confidence. Nothing else checks a destination.
bool callsign_part_mixes_case(std::string_view callsign) {
  bool upper = false;
  bool lower = false;
  for (const char ch : callsign) {
    if (ch == '/' || ch == '-') {
      upper = lower = false;
      continue;
    }
    upper |= ch >= 'A' && ch <= 'Z';
    lower |= ch >= 'a' && ch <= 'z';
    if (upper && lower) return true;
  }
  return false;
}

// A directed frame's destination that names a station but cannot be one as
// written. Group names and the broadcast words are free in case.
bool destination_misread(const FsqCandidate& c) {
  return !is_valid_group_destination(c.destination) && !is_reserved_broadcast_destination(c.destination) &&
         callsign_part_mixes_case(c.destination);
}

// The weakest letters of a frame in its sender and outside what its start
// and its sender check vouch for. The check vouches for the " \n" or line
// feed that opens the frame, the ':' and its two digits: read wrong, they
// fail the check or the framing, never show other text. It vouches for the
// sender's letters only as far as its 8 bits go: a misread sender passes it
// one time in 256 and is then shown as another station ("ve3nwk" read
// "ve3nvl", its weakest letter at 0.16). Letters at 0.3 to 0.35 are read
// wrong about one time in twenty, so one of them behind the check is a wrong
// sender about one frame in 5,000; under 0.3 they are read wrong one time in
// eleven to three. A valid check says the other letters were read right, a
// weak one among them only that the signal dipped there; a wrong tone also
// misreads the symbol after it, so a letter read right leaves the next one
// to its own evidence. An exact end marker was read right as well: its five
// letters are the only ones the end is found by, and a wrong tone among them
// or in the letter before them misreads two of its symbols, so it is not the
// marker. On the sensitivity bench this shows 233 more frames of the
// own-speed head read whole and none misread (the engine keeps other heads'
// misread copies to the monitor). A destination read as this station's own
// callsign was read right as the sender behind a valid check was: a misread
// letter in it spells another station, which is not addressed to this one;
// the trigger after it is left to its own evidence. When the letters cannot be placed (the evidence spans
// other characters than the raw frame, or the sender is not where the raw
// frame has it), the whole frame's minimum for both.
struct LetterMinima {
  double sender = 1.0;
  double unchecked = 1.0;
};

LetterMinima letter_minima(const FsqCandidate& c) {
  const std::string& raw = c.raw_frame;
  const std::vector<float>& letters = c.character_confidence;
  const std::size_t start = c.full_bot ? 2 : (c.linefeed_first ? 1 : 0);
  const std::size_t colon = start + c.source.size();
  if (letters.size() != raw.size() || colon + 3 > raw.size() || raw[colon] != ':' ||
      raw.compare(start, c.source.size(), c.source) != 0) {
    return {c.minimum_confidence, c.minimum_confidence};
  }
  LetterMinima m;
  for (std::size_t i = start; i < colon; ++i) m.sender = std::min(m.sender, double{letters[i]});
  std::size_t unchecked = colon + 3;
  if (c.addressed_to_station && raw.compare(unchecked, c.destination.size(), c.destination) == 0) {
    unchecked += c.destination.size();
  }
  const bool marker = c.exact_eot && raw.size() >= unchecked + kFrameEnd.size() &&
                      std::string_view(raw).substr(raw.size() - kFrameEnd.size()) == kFrameEnd;
  const std::size_t end = letters.size() - (marker ? kFrameEnd.size() : 0);
  for (std::size_t i = unchecked; i < end; ++i) m.unchecked = std::min(m.unchecked, double{letters[i]});
  return m;
}

// A frame, framed whole with a valid sender check and a good mean, whose
// letters under the quality floor are all ones its start and sender check
// vouch for: the rest of its text is judged as a frame's without such
// letters is, at the admit confidence, or over the floor with the mean a
// review asks of a letter under the admit confidence.
bool dip_only_where_checked(const FsqCandidate& c, const FsqAdmissionThresholds& th, bool framing_ok) {
  if (!framing_ok || !c.sender_crc_valid || c.mean_confidence < kGoodMeanConfidence) return false;
  const LetterMinima m = letter_minima(c);
  if (m.sender < kCheckedSenderConfidence) return false;
  return m.unchecked >= th.admit_confidence ||
         (m.unchecked >= th.quality_floor && c.mean_confidence >= th.review_mean_confidence);
}

}  // namespace

FsqAdmissionThresholds fsq_admission_thresholds(tandrel::RxProfile profile) {
  switch (profile) {
    case tandrel::RxProfile::MaximumReach:
      return {0.6, 0.2, 0.35, kReasonContinuity | kReasonDelivery | kReasonAbnormalEnd, 0.0};
    case tandrel::RxProfile::Reach:
      return {0.6, 0.28, 0.35, kReasonContinuity, 0.0};
    case tandrel::RxProfile::Clean:
      return {0.7, 0.45, 0.45, 0, kReviewMeanConfidence};
    case tandrel::RxProfile::Strict:
      return {0.8, 0.55, 0.55, 0, kReviewMeanConfidence};
    default:
      return {0.6, 0.35, 0.35, 0, kReviewMeanConfidence};
  }
}

AdmissionDecision FsqAdmissionPolicyV1::evaluate(const FsqCandidate& c) const {
  AdmissionDecision d = evaluate_rules(c);
  if (d.verdict == 2 && (d.reasons & kReasonConfidence) && !(d.reasons & kReasonKnownCallsignReview) &&
      c.mean_confidence < thresholds_.review_mean_confidence)
    d.verdict = 1;
  return d;
}

AdmissionDecision FsqAdmissionPolicyV1::evaluate_rules(const FsqCandidate& c) const {
  const auto& th = thresholds_;
  int shape = c.frame_shape;
  if (shape == 0) shape = c.message_type == kSoundingMessageType ? 1 : 2;
  const double minimum = c.minimum_confidence;
  const double mean = c.mean_confidence;
  const bool crc16_verified = c.logical_crc_kind == 2 && c.logical_crc_valid;
  const bool quality_ok = mean >= kGoodMeanConfidence && c.maximum_low_run == 0;
  const bool confident = minimum >= th.recovery_confidence && quality_ok;
  const bool framing_ok = c.exact_eot && !c.recovered_start && !c.recovered_end && (c.full_bot || c.linefeed_first);
  const bool end_ok = c.exact_eot || (c.recovered_end && (c.clean_release || c.next_frame_boundary));
  const bool clean = c.sender_syntax_valid && c.destination_valid && c.grammar_valid && c.continuity_complete &&
                     c.delivery_complete && !c.erasure && !c.tail_incomplete;
  const bool text_shape = shape == 2 || shape == 3;
  const bool known_review = text_shape && c.exact_known_callsign_match && !crc16_verified && !c.sender_crc_valid &&
                            c.sender_text_received && clean && !c.ambiguous && end_ok &&
                            minimum >= kKnownReviewConfidence && mean >= kKnownReviewConfidence &&
                            c.maximum_low_run == 0;
  const bool override_ok = text_shape && clean && crc16_verified && confident && end_ok;

  std::uint32_t r = 0;
  if (!framing_ok) r |= kReasonIncompleteFraming;
  if (c.linefeed_first) r |= kReasonLinefeedFirst;
  if (!c.sender_syntax_valid) r |= kReasonSender;
  if (shape == 2 && (!c.destination_valid || destination_misread(c))) r |= kReasonDestination;
  if (!c.continuity_complete || c.continuity_broken) r |= kReasonContinuity;
  if (!c.delivery_complete || c.delivery_gap) r |= kReasonDelivery;
  if (c.tail_incomplete) r |= kReasonTail;
  if (c.erasure) r |= kReasonErasure;
  if (c.ambiguous) r |= kReasonAmbiguous;
  if (!c.grammar_valid) r |= kReasonGrammar;
  if (c.recovered_end && !c.clean_release && !c.next_frame_boundary) r |= kReasonAbnormalEnd;
  if (!quality_ok || minimum < th.quality_floor) r |= kReasonQuality;
  if (!(r & kReasonQuality) && minimum < th.admit_confidence && !c.logical_crc_valid) r |= kReasonConfidence;
  if (c.payload.size() > kMaxPayloadBytes) r |= kReasonSize;

  if (shape == 1) {
    r &= ~(kReasonDestination | kReasonConfidence);
    if (!framing_ok) return decide(0, r | (c.sender_crc_valid ? 0 : kReasonSenderCrc));
    if (c.sender_crc_valid) {
      if (r & kSoundingHard) return decide(0, r);
      if (minimum >= th.recovery_confidence && mean >= kGoodMeanConfidence && c.maximum_low_run == 0)
        return decide(3, r);
      return decide(1, r);
    }
    if (c.exact_known_callsign_match && !(r & kSoundingHard) && minimum >= kKnownReviewConfidence &&
        mean >= kKnownReviewConfidence && c.maximum_low_run == 0)
      return decide(2, r | kReasonSenderCrc | kReasonKnownCallsignReview | kReasonVerificationRequired);
    return decide(0, r | kReasonSenderCrc);
  }
  if (!text_shape) return decide(0, r);

  if (!c.sender_crc_valid) r |= override_ok ? kReasonSenderCrcOverriddenByCrc16 : kReasonSenderCrc;
  if (c.logical_crc_required) {
    if (c.logical_crc_kind != 2) {
      r |= kReasonLogicalCrcMissing;
    } else if (!c.logical_crc_valid) {
      r |= kReasonLogicalCrcFailed;
    }
  }
  if (c.logical_integrity_state == 1) r |= kReasonLogicalCrcMalformed;
  if (known_review) {
    r |= kReasonKnownCallsignReview | kReasonVerificationRequired;
    if (c.logical_integrity_state == 0) r |= kReasonLogicalCrcMissing;
    if (c.logical_integrity_state == 3) r |= kReasonLogicalCrcFailed;
  }
  const std::uint32_t hard = known_review ? kKnownReviewHard : kFrameHard;
  const bool floor_ok = minimum >= th.quality_floor && quality_ok;
  if (r & hard & ~th.tolerated_reasons) return decide(0, r);
  if (r & th.tolerated_reasons) return decide(floor_ok ? 2 : 0, r);
  if (known_review) return decide(2, r);
  // Readings the recovery could not choose between: the operator judges them
  // as any other, unless the one taken falls under the quality floor and no
  // message check stands behind it. Then it is one guess of several at its
  // weakest letters, and the monitor shows it.
  if (c.ambiguous) return decide(floor_ok || crc16_verified ? 2 : 1, r);
  if (shape == 3 && !crc16_verified && !c.exact_known_callsign_match) {
    r |= kReasonVerificationRequired;
    // Neither an address nor a check stands behind such a text. With a letter
    // under the admit confidence as well it is, near the limit, a directed
    // frame whose destination was misread into text ("n0j.ll mxx...") more
    // often than a text sent so: the monitor shows it, the operator is not
    // asked to judge it.
    return decide(floor_ok && !(r & kReasonConfidence) ? 2 : 1, r);
  }
  if (crc16_verified && end_ok && confident) return decide(3, r);
  if ((r & ~(kReasonLinefeedFirst | kReasonQuality | kReasonConfidence)) == 0) {
    // Weak only where checked: the text shown for review, never admitted,
    // with the quality reason kept.
    if (r & kReasonQuality) return decide(dip_only_where_checked(c, th, framing_ok) ? 2 : 1, r);
    if (r & kReasonConfidence) return decide(2, r);
    return decide(3, r);
  }
  return decide(minimum >= th.quality_floor ? 2 : 1, r);
}

FsqRoutingDecision classify_routing(const FsqCandidate& c, const AdmissionDecision& decision,
                                    std::string_view station_callsign, const std::vector<std::string>& groups) {
  FsqRoutingDecision d;
  if (decision.verdict <= 1) return d;
  if (c.frame_shape == 1 || (c.frame_shape == 0 && c.message_type == kSoundingMessageType)) {
    d.scope = 1;
    d.disposition = 1;
    d.sounding_admitted = decision.verdict == 3;
  } else if (c.frame_shape == 3) {
    d.scope = 5;
    d.disposition = 3;
    d.broadcast = true;
  } else if (is_reserved_broadcast_destination(c.destination)) {
    d.scope = 4;
    d.disposition = 3;
    d.broadcast = true;
  } else if (ascii_equal_folded(c.destination, station_callsign)) {
    d.scope = 2;
    d.disposition = 2;
    d.addressed = true;
  } else if (is_subscribed_group(c.destination, groups)) {
    d.scope = 3;
    d.disposition = 2;
    d.addressed = true;
  } else {
    d.scope = 6;
    d.disposition = 4;
  }
  return d;
}

char effective_trigger(const FsqCandidate& c) {
  if (!c.local_only) return c.trigger;
  if (!c.payload.empty() && is_trigger(static_cast<char>(c.payload[0]))) return static_cast<char>(c.payload[0]);
  return ' ';
}

const char* verdict_name(std::uint32_t verdict) {
  switch (verdict) {
    case 0:
      return "reject";
    case 1:
      return "monitor_only";
    case 2:
      return "manual_review";
    default:
      return "admit";
  }
}

FsqMessageMetadata fsq_message_metadata(const FsqCandidate& c, const AdmissionDecision& decision,
                                        FsqAssuranceClass assurance, const FsqRoutingDecision& routing) {
  FsqMessageMetadata m;
  m.modem = c.key.modem_instance;
  m.epoch = c.key.stream_epoch;
  m.reception = c.key.reception;
  m.candidate = c.candidate;
  m.completed_monotonic_ns = c.completed_monotonic_ns;
  m.first = c.first;
  m.last = c.last;
  m.has_sample_span = c.has_sample_span;
  m.start_sample = c.start_sample;
  m.end_sample = c.end_sample;
  m.continuity_id = c.continuity_id;
  m.full_bot = c.full_bot;
  m.linefeed_first = c.linefeed_first;
  m.header_class = c.frame_shape;
  m.routing = FsqRouting{routing.scope, routing.disposition};
  m.destination_present = c.destination_present;
  m.destination_applicable = c.destination_applicable;
  m.sender_crc_present = c.sender_crc_present;
  m.sender_crc_encoding_valid = c.sender_crc_encoding_valid;
  m.callsign_crc_valid = c.sender_crc_valid;
  m.sender_crc_received = c.sender_crc_received;
  m.sender_crc_calculated = c.sender_crc_calculated;
  m.crc16_state = static_cast<std::uint8_t>(c.logical_crc_kind);
  m.logical_crc_present = c.logical_crc_present;
  m.logical_crc_encoding_valid = c.logical_crc_encoding_valid;
  m.crc16_verified = c.logical_crc_valid;
  m.logical_crc_required = c.logical_crc_required;
  m.logical_crc_received = c.logical_crc_received;
  m.logical_crc_calculated = c.logical_crc_calculated;
  m.logical_integrity_state = c.logical_integrity_state;
  m.sender_text_received = c.sender_text_received;
  m.sender_syntax_valid = c.sender_syntax_valid;
  m.exact_known_callsign_match = c.exact_known_callsign_match;
  m.configured_callsign_match = c.configured_callsign_match;
  m.learned_callsign_match = c.learned_callsign_match;
  m.known_callsign_source = static_cast<std::uint8_t>(c.known_callsign_source);
  m.recovery_hypotheses_tested = c.recovery_hypotheses_tested;
  m.crc16_valid_hypotheses = c.crc16_valid_hypotheses;
  m.known_callsign_hypotheses = c.known_callsign_hypotheses;
  m.start_kind = static_cast<std::uint8_t>(c.start_kind);
  m.terminator_kind = static_cast<std::uint8_t>(c.terminator_kind);
  m.discarded_prefix = c.discarded_prefix;
  m.discarded_suffix = c.discarded_suffix;
  m.recovered_start = c.recovered_start;
  m.recovered_end = c.recovered_end;
  m.next_frame_boundary = c.next_frame_boundary;
  m.trigger = c.trigger;
  m.minimum_confidence = c.minimum_confidence;
  m.mean_confidence = c.mean_confidence;
  m.maximum_low_run = c.maximum_low_run;
  m.continuity_complete = c.continuity_complete;
  m.delivery_complete = c.delivery_complete;
  m.erasure = c.erasure;
  m.tail_complete = !c.tail_incomplete;
  m.confidence_first = c.confidence_first;
  m.confidence_last = c.confidence_last;
  m.raw_frame = c.raw_frame;
  m.evidence = c.character_confidence;
  m.assurance_class = assurance;
  if (decision.reasons & kReasonKnownCallsignReview) {
    m.admission_override = 2;
    m.override_scores = FsqOverrideScores{true, 0.6, 0.6};
    m.recovery_low_confidence_run_limit = 1;
  } else if (decision.reasons & kReasonSenderCrcOverriddenByCrc16) {
    m.admission_override = 1;
    m.override_scores = FsqOverrideScores{true, 0.35, 0.45};
    m.recovery_low_confidence_run_limit = 1;
  }
  m.policy_version = FsqPolicyVersion{decision.policy_major, decision.policy_minor};
  m.verdict = static_cast<std::int32_t>(decision.verdict);
  m.reasons = decision.reasons;
  return m;
}

}  // namespace tandrel::transport::fsq_legacy
