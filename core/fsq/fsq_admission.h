/*
 * Declares the path from a parsed candidate to a delivered message. The policy weighs the
 * candidate against its thresholds and yields an AdmissionDecision; classify_routing takes that
 * decision with the station's callsign and groups, and fsq_message_metadata takes the candidate,
 * the decision and the routing result. The signatures therefore fix the order: evaluate, then
 * route, then build metadata.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/admission_decision.h"
#include "core/ax25/ax25_rx_profile.h"
#include "core/fsq/fsq_assurance.h"
#include "core/fsq/fsq_candidate.h"
#include "core/station/transport_messages.h"

namespace tandrel::transport::fsq_legacy {

// Each reason owns one bit, so a set of them fits one 32-bit mask: 0x4 and 0x8 together read 0xC.
// A new reason needs a bit no other constant uses, including those kept with the message records.
inline constexpr std::uint32_t kReasonIncompleteFraming = 0x1;
inline constexpr std::uint32_t kReasonLinefeedFirst = 0x2;
inline constexpr std::uint32_t kReasonSender = 0x4;
inline constexpr std::uint32_t kReasonSenderCrc = 0x8;
inline constexpr std::uint32_t kReasonDestination = 0x10;
inline constexpr std::uint32_t kReasonContinuity = 0x20;
inline constexpr std::uint32_t kReasonDelivery = 0x40;
inline constexpr std::uint32_t kReasonTail = 0x80;
inline constexpr std::uint32_t kReasonQuality = 0x100;
inline constexpr std::uint32_t kReasonService = 0x200;
inline constexpr std::uint32_t kReasonSize = 0x400;
inline constexpr std::uint32_t kReasonConfidence = 0x800;
inline constexpr std::uint32_t kReasonAmbiguous = 0x1000;
inline constexpr std::uint32_t kReasonLogicalCrcMissing = 0x2000;
inline constexpr std::uint32_t kReasonLogicalCrcFailed = 0x4000;
inline constexpr std::uint32_t kReasonErasure = 0x8000;
inline constexpr std::uint32_t kReasonAbnormalEnd = 0x10000;
inline constexpr std::uint32_t kReasonAuthorization = 0x20000;
// kReasonSenderCrcOverriddenByCrc16 (0x40000) and kReasonKnownCallsignReview
// (0x80000) live with the message records.
inline constexpr std::uint32_t kReasonVerificationRequired = 0x100000;
inline constexpr std::uint32_t kReasonLogicalCrcMalformed = 0x200000;
inline constexpr std::uint32_t kReasonGrammar = 0x400000;

// Being a scoped enum, a verdict has to be cast before it goes to verdict_name, which takes the
// raw number.
enum class FsqVerdict : std::uint32_t { reject = 0, monitor_only = 1, manual_review = 2, admit = 3 };

struct FsqAdmissionThresholds {
  double admit_confidence = 0.6;
  double quality_floor = 0.35;
  double recovery_confidence = 0.35;
  std::uint32_t tolerated_reasons = 0;
  // The mean confidence a frame with a letter under admit_confidence must
  // hold to be shown for review; under it the monitor shows the frame.
  double review_mean_confidence = 0.0;
};

FsqAdmissionThresholds fsq_admission_thresholds(tandrel::RxProfile profile);

class FsqAdmissionPolicyV1 {
 public:
  // The policy works on its own copy, so later changes to the caller's thresholds do not reach it.
  explicit FsqAdmissionPolicyV1(FsqAdmissionThresholds thresholds) : thresholds_(thresholds) {}
  AdmissionDecision evaluate(const FsqCandidate& candidate) const;
  // The service kind is ignored; both overloads give the same decision for the same candidate.
  AdmissionDecision evaluate(const FsqCandidate& candidate, ServiceKind) const { return evaluate(candidate); }
  // The reference points into the policy and must not outlive it.
  const FsqAdmissionThresholds& thresholds() const { return thresholds_; }

 private:
  AdmissionDecision evaluate_rules(const FsqCandidate& candidate) const;
  FsqAdmissionThresholds thresholds_;
};

struct FsqRoutingDecision {
  std::uint8_t scope = 0;
  std::uint8_t disposition = 0;
  bool addressed = false;
  bool broadcast = false;
  bool sounding_admitted = false;
};

FsqRoutingDecision classify_routing(const FsqCandidate& candidate, const AdmissionDecision& decision,
                                    std::string_view station_callsign, const std::vector<std::string>& groups);

FsqMessageMetadata fsq_message_metadata(const FsqCandidate& candidate, const AdmissionDecision& decision,
                                        FsqAssuranceClass assurance, const FsqRoutingDecision& routing);

char effective_trigger(const FsqCandidate& candidate);

const char* verdict_name(std::uint32_t verdict);

}  // namespace tandrel::transport::fsq_legacy
