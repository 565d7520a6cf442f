#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/fsq/fsq_admission.h"
#include "core/fsq/fsq_phase_continuity.h"
#include "core/fsq/fsq_symbol_tracker.h"

namespace fl = tandrel::transport::fsq_legacy;
using tandrel::RxProfile;

namespace {

// A clean directed frame as the parser builds it from a good reception.
fl::FsqCandidate clean_directed() {
  fl::FsqCandidate c;
  c.frame_shape = 2;
  c.message_type = 1;
  c.trigger = ' ';
  c.source = "w1aw";
  c.destination = "ab1cd";
  c.payload = {'h', 'i'};
  c.start_kind = fl::FsqStartKind::full_bot;
  c.full_bot = true;
  c.terminator_kind = fl::FsqTerminatorKind::legacy_eot;
  c.exact_eot = true;
  c.sender_syntax_valid = c.sender_text_received = c.sender_crc_present = true;
  c.sender_crc_encoding_valid = c.sender_crc_valid = true;
  c.destination_valid = c.destination_present = c.destination_applicable = true;
  c.grammar_valid = true;
  c.continuity_complete = c.delivery_complete = true;
  c.minimum_confidence = 0.8;
  c.mean_confidence = 0.9;
  return c;
}

// The same frame as a text without destination, its weakest letter at minimum.
fl::FsqCandidate undirected(double minimum) {
  fl::FsqCandidate c = clean_directed();
  c.frame_shape = 3;
  c.destination.clear();
  c.trigger = 0;
  c.minimum_confidence = minimum;
  return c;
}

void with_crc16(fl::FsqCandidate& c) {
  c.logical_crc_kind = 2;
  c.logical_crc_present = c.logical_crc_encoding_valid = c.logical_crc_valid = true;
  c.logical_integrity_state = 2;
}

TEST(FsqAdmission, ProfileThresholdTable) {
  const struct {
    RxProfile p;
    double admit, floor, recovery;
    std::uint32_t tolerated;
    double review_mean;
  } rows[] = {{RxProfile::MaximumReach, 0.6, 0.2, 0.35, 0x10060, 0.0},
              {RxProfile::Reach, 0.6, 0.28, 0.35, 0x20, 0.0},
              {RxProfile::Balanced, 0.6, 0.35, 0.35, 0, 0.965},
              {RxProfile::Clean, 0.7, 0.45, 0.45, 0, 0.965},
              {RxProfile::Strict, 0.8, 0.55, 0.55, 0, 0.965},
              {static_cast<RxProfile>(9), 0.6, 0.35, 0.35, 0, 0.965}};
  for (const auto& r : rows) {
    const auto t = fl::fsq_admission_thresholds(r.p);
    EXPECT_DOUBLE_EQ(t.admit_confidence, r.admit);
    EXPECT_DOUBLE_EQ(t.quality_floor, r.floor);
    EXPECT_DOUBLE_EQ(t.recovery_confidence, r.recovery);
    EXPECT_EQ(t.tolerated_reasons, r.tolerated);
    EXPECT_DOUBLE_EQ(t.review_mean_confidence, r.review_mean);
  }
}

// A clocked decision's two measures, each on the scale the thresholds read:
// a clean frame without a message check whose weakest decision has this
// margin, or this log ratio, is only monitored under 1.575 dB (3.76), shown
// for review from there and admitted from 2.1 dB (5.02); the low-confidence
// mark stays at 0.7 dB (1.67).
TEST(FsqAdmission, ClockedConfidenceMeetsTheThresholds) {
  using tandrel::native::detail::likelihood_confidence;
  using tandrel::native::detail::margin_confidence;
  const struct {
    double margin_db;
    double log_ratio;
    double confidence;
    std::uint32_t verdict;
  } rows[] = {
      {0.0, 0.0, 0.0, 1},
      {0.35, 0.835, 0.1, 1},
      {0.7, 1.67, 0.2, 1},
      {1.225, 2.925, 0.2 + 0.15 * 0.6, 1},
      {1.55, 3.7, 0.2 + 0.15 * 0.85 / 0.875, 1},
      {1.6, 3.82, 0.35 + 0.25 * 0.025 / 0.525, 2},
      {1.8375, 4.39, 0.475, 2},
      {2.08, 4.97, 0.35 + 0.25 * 0.505 / 0.525, 2},
      {2.12, 5.07, 0.6 + 0.4 * 0.02 / 1.4, 3},
      {2.8, 6.695, 0.8, 3},
      {3.5, 8.37, 1.0, 3},
      {12.0, 40.0, 1.0, 3},
  };
  const fl::FsqAdmissionPolicyV1 policy(fl::fsq_admission_thresholds(RxProfile::Balanced));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.margin_db);
    const double runner_up = 3.5;
    const double by_margin = margin_confidence(runner_up * std::pow(10.0, r.margin_db / 10.0), runner_up);
    const double by_ratio = likelihood_confidence(r.log_ratio);
    EXPECT_NEAR(by_margin, r.confidence, 1e-9);
    EXPECT_NEAR(by_ratio, r.confidence, 2e-3);
    for (const double c : {by_margin, by_ratio}) {
      // One weak letter among sure ones.
      fl::FsqCandidate f = clean_directed();
      f.minimum_confidence = c;
      f.mean_confidence = 0.97;
      EXPECT_EQ(policy.evaluate(f).verdict, r.verdict);
    }
  }
  EXPECT_EQ(likelihood_confidence(-1.0), 0.0);
  EXPECT_EQ(likelihood_confidence(std::numeric_limits<double>::infinity()), 1.0);
}

// The same margin between the decided tone and the runner-up is sure when
// the decided tone is as strong as the reception's tones, and not when it is
// a third of them, as a noise peak over a faded tone is; a stronger
// reception makes the same two powers surer. Two strong tones close
// together are no surer than their margin: the runner-up is a tone too.
TEST(FsqAdmission, AClockedDecisionIsWeighedByTheTonesStrength) {
  using tandrel::native::detail::clocked_confidence;
  using tandrel::native::detail::clocked_log_ratio;
  using tandrel::native::detail::margin_confidence;
  const double margin = std::pow(10.0, 0.25);  // 2.5 dB
  const double noise = 1.0;
  const double tone = 13.0;  // the reception's tones, 11 dB a bin over the noise
  EXPECT_GE(clocked_confidence(tone, tone / margin, tone, noise), 0.6);
  EXPECT_LT(clocked_confidence(tone / 3.0, tone / 3.0 / margin, tone, noise), 0.35);
  EXPECT_GT(clocked_log_ratio(4.0, 2.0, 2.0 * tone, noise), clocked_log_ratio(4.0, 2.0, tone, noise));
  // With twice the noise the same powers are half as far above it.
  EXPECT_GT(clocked_log_ratio(8.0, 4.0, tone, noise), clocked_log_ratio(8.0, 4.0, tone, 2.0 * noise));
  // 1.2 dB between a tone as strong as the reception's, 16 dB a bin over the
  // noise, and another nearly as strong: a ratio over 9, a confidence under
  // the review floor.
  EXPECT_GT(clocked_log_ratio(40.0, 30.0, 40.0, noise), 9.0);
  EXPECT_EQ(clocked_confidence(40.0, 30.0, 40.0, noise), margin_confidence(40.0, 30.0));
  EXPECT_LT(clocked_confidence(40.0, 30.0, 40.0, noise), 0.35);
  // No other tone kept at that hop: nothing to confuse it with. No power, or a tie: no decision.
  EXPECT_EQ(clocked_confidence(2.0, -1.0, tone, noise), 1.0);
  EXPECT_EQ(clocked_confidence(0.0, 1.0, tone, noise), 0.0);
  EXPECT_EQ(clocked_confidence(3.0, 3.0, tone, noise), 0.0);
  EXPECT_EQ(clocked_confidence(1.0, 2.0, tone, noise), 0.0);
}

// The clean frame with a letter at 0.5 and the given mean.
fl::FsqCandidate weak_letter(double mean) {
  auto c = clean_directed();
  c.minimum_confidence = 0.5;
  c.mean_confidence = mean;
  return c;
}

// Verdicts of the five receive profiles for the same candidates.
TEST(FsqAdmission, FiveProfilesJudgeTheEdgeCases) {
  using Make = fl::FsqCandidate (*)();
  struct Row {
    const char* name;
    Make make;
    // reject 0, monitor_only 1, manual_review 2, admit 3 under profiles 0..4
    std::uint32_t verdicts[5];
    std::uint32_t must_have;  // reason bits under profile 2
  };
  const Row rows[] = {
      {"clean, no message CRC", [] { return clean_directed(); }, {3, 3, 3, 3, 3}, 0},
      // A weak letter in a frame whose other letters are middling too: the
      // reach profiles ask the operator, the others leave it to the monitor.
      {"minimum 0.5", [] { auto c = clean_directed(); c.minimum_confidence = 0.5; return c; }, {2, 2, 1, 1, 1},
       fl::kReasonConfidence},
      {"minimum 0.5, mean 0.965", [] { return weak_letter(0.965); }, {2, 2, 2, 2, 1}, fl::kReasonConfidence},
      // Just under the review mean, where misreads crowd.
      {"minimum 0.5, mean 0.962", [] { return weak_letter(0.962); }, {2, 2, 1, 1, 1}, fl::kReasonConfidence},
      {"minimum 0.3", [] { auto c = clean_directed(); c.minimum_confidence = 0.3; return c; }, {2, 2, 1, 1, 1},
       fl::kReasonQuality},
      {"mean 0.44", [] { auto c = clean_directed(); c.mean_confidence = 0.44; return c; }, {1, 1, 1, 1, 1},
       fl::kReasonQuality},
      {"CRC-16 overrides sender CRC",
       [] {
         auto c = clean_directed();
         c.sender_crc_valid = false;
         with_crc16(c);
         c.minimum_confidence = 0.4;
         c.mean_confidence = 0.5;
         return c;
       },
       {3, 3, 3, 0, 0}, tandrel::transport::kReasonSenderCrcOverriddenByCrc16},
      {"CRC-16 with minimum 0.3",
       [] {
         auto c = clean_directed();
         c.sender_crc_valid = false;
         with_crc16(c);
         c.minimum_confidence = 0.3;
         c.mean_confidence = 0.5;
         return c;
       },
       {0, 0, 0, 0, 0}, fl::kReasonSenderCrc},
      {"known callsign review",
       [] {
         auto c = clean_directed();
         c.sender_crc_valid = false;
         c.exact_known_callsign_match = true;
         c.minimum_confidence = c.mean_confidence = 0.7;
         return c;
       },
       {2, 2, 2, 2, 2},
       fl::kReasonSenderCrc | fl::kReasonLogicalCrcMissing | tandrel::transport::kReasonKnownCallsignReview |
           fl::kReasonVerificationRequired},
      {"continuity break",
       [] {
         auto c = clean_directed();
         c.continuity_broken = true;
         c.continuity_complete = false;
         return c;
       },
       {2, 2, 0, 0, 0}, fl::kReasonContinuity},
      {"delivery gap",
       [] {
         auto c = clean_directed();
         c.delivery_gap = true;
         c.delivery_complete = false;
         return c;
       },
       {2, 0, 0, 0, 0}, fl::kReasonDelivery},
      {"undirected text, unverified", [] { return undirected(0.8); }, {2, 2, 2, 2, 2},
       fl::kReasonVerificationRequired},
      // A text without address or check whose weakest letter is under the
      // admit confidence: only the monitor shows it.
      {"undirected text, unverified, minimum 0.65", [] { return undirected(0.65); }, {2, 2, 2, 1, 1},
       fl::kReasonVerificationRequired},
      {"undirected text, unverified, minimum 0.5", [] { return undirected(0.5); }, {1, 1, 1, 1, 1},
       fl::kReasonVerificationRequired | fl::kReasonConfidence},
      {"undirected text, payload check, minimum 0.5",
       [] {
         auto c = undirected(0.5);
         c.logical_crc_kind = 1;
         c.logical_crc_present = c.logical_crc_encoding_valid = c.logical_crc_valid = true;
         c.logical_integrity_state = 2;
         return c;
       },
       {2, 2, 2, 2, 1}, fl::kReasonVerificationRequired},
      // A recovery with several readings goes for review only when the one
      // taken holds the quality floor or a message check stands behind it.
      {"ambiguous recovery, a letter at 0.1",
       [] {
         auto c = clean_directed();
         c.recovered_start = true;
         c.ambiguous = true;
         c.minimum_confidence = 0.1;
         return c;
       },
       {1, 1, 1, 1, 1}, fl::kReasonAmbiguous | fl::kReasonQuality | fl::kReasonIncompleteFraming},
      {"ambiguous recovery, minimum 0.5",
       [] {
         auto c = clean_directed();
         c.recovered_start = true;
         c.ambiguous = true;
         c.minimum_confidence = 0.5;
         c.mean_confidence = 0.97;
         return c;
       },
       {2, 2, 2, 2, 1}, fl::kReasonAmbiguous | fl::kReasonConfidence},
      {"ambiguous CRC-16 readings, a letter at 0.1",
       [] {
         auto c = clean_directed();
         with_crc16(c);
         c.recovered_start = true;
         c.ambiguous = true;
         c.minimum_confidence = 0.1;
         return c;
       },
       {2, 2, 2, 2, 2}, fl::kReasonAmbiguous | fl::kReasonQuality},
      {"payload of 4097 bytes",
       [] {
         auto c = clean_directed();
         c.payload.assign(4097, 'x');
         return c;
       },
       {0, 0, 0, 0, 0}, fl::kReasonSize},
      {"sounding, minimum 0.5 mean 0.6",
       [] {
         auto c = clean_directed();
         c.frame_shape = 1;
         c.message_type = 13;
         c.destination.clear();
         c.minimum_confidence = 0.5;
         c.mean_confidence = 0.6;
         return c;
       },
       {3, 3, 3, 3, 1}, 0},
      {"sounding without exact end",
       [] {
         auto c = clean_directed();
         c.frame_shape = 1;
         c.message_type = 13;
         c.exact_eot = false;
         return c;
       },
       {0, 0, 0, 0, 0}, fl::kReasonIncompleteFraming},
  };
  const RxProfile profiles[] = {RxProfile::MaximumReach, RxProfile::Reach, RxProfile::Balanced, RxProfile::Clean,
                                RxProfile::Strict};
  for (const auto& row : rows) {
    const fl::FsqCandidate c = row.make();
    for (int p = 0; p < 5; ++p) {
      const fl::FsqAdmissionPolicyV1 policy(fl::fsq_admission_thresholds(profiles[p]));
      const auto d = policy.evaluate(c);
      EXPECT_EQ(d.verdict, row.verdicts[p]) << row.name << " profile " << p;
      EXPECT_EQ(d.policy_major, 2);
      EXPECT_EQ(d.policy_minor, 2);
      EXPECT_EQ(policy.evaluate(c, tandrel::transport::ServiceKind::file_traffic).verdict, d.verdict);
      if (p == 2) {
        EXPECT_EQ(d.reasons & row.must_have, row.must_have) << row.name;
        if (row.must_have == 0) {
          EXPECT_EQ(d.reasons, 0u) << row.name;
        }
        // Never an authorisation bit: a good checksum is no permission.
        EXPECT_EQ(d.reasons & (fl::kReasonAuthorization | fl::kReasonService), 0u) << row.name;
      }
    }
  }
}

// A destination that names a station is written in one case, a suffix
// after '/' or '-' in either; one that mixes them within a part is a
// misread ("n0Cql" for "n0call", read with full confidence) and is held
// back. Group names and the broadcast words are free in case.
TEST(FsqAdmission, ADestinationMixingCaseWithinAPartIsHeldBack) {
  const struct {
    const char* destination;
    bool held;
  } rows[] = {
      {"n0Cql", true},     {"oz1Tk", true},     {"N0cALL", true},   {"n0call/Pm", true}, {"ab1cD-2", true},
      {"n0call", false},   {"N0CALL", false},   {"dl1abc/P", false}, {"DL1ABC/p", false}, {"ab1cd-2", false},
      {"@Net", false},     {"AllCall", false},  {"cqCQcq", false},
  };
  const fl::FsqAdmissionPolicyV1 policy(fl::fsq_admission_thresholds(RxProfile::Balanced));
  for (const auto& row : rows) {
    auto c = clean_directed();
    c.destination = row.destination;
    c.destination_valid = fl::is_valid_directed_destination(c.destination);
    ASSERT_TRUE(c.destination_valid) << row.destination;
    const auto d = policy.evaluate(c);
    EXPECT_EQ(d.verdict, row.held ? 0u : 3u) << row.destination;
    EXPECT_EQ((d.reasons & fl::kReasonDestination) != 0, row.held) << row.destination;
  }
}

// The clean frame as read, letter by letter: " \nw1aw:78ab1cd hi  \b  ",
// every letter at 1.0 but those given, the minimum and the low run (a letter
// under 0.2) taken from them as the parser does.
fl::FsqCandidate read_as(std::vector<std::pair<std::size_t, float>> weak, double mean = 0.965) {
  fl::FsqCandidate c = clean_directed();
  c.raw_frame = " \nw1aw:78ab1cd hi  \b  ";
  c.character_confidence.assign(c.raw_frame.size(), 1.0f);
  for (const auto& [at, confidence] : weak) c.character_confidence.at(at) = confidence;
  c.minimum_confidence = 1.0;
  for (const float x : c.character_confidence) c.minimum_confidence = std::min(c.minimum_confidence, double{x});
  c.maximum_low_run = c.minimum_confidence < 0.2 ? 1 : 0;
  c.mean_confidence = mean;
  return c;
}

// A frame as read and its verdicts under two receive profiles.
struct TwoProfileRow {
  const char* name;
  fl::FsqCandidate c;
  std::uint32_t first;
  std::uint32_t second;
};

// Each row's verdicts under the two profiles, and under the first a reason
// of `held_by` behind it.
void expect_verdicts(const std::vector<TwoProfileRow>& rows, RxProfile first, RxProfile second,
                     std::uint32_t held_by) {
  const fl::FsqAdmissionPolicyV1 a(fl::fsq_admission_thresholds(first));
  const fl::FsqAdmissionPolicyV1 b(fl::fsq_admission_thresholds(second));
  for (const TwoProfileRow& row : rows) {
    const auto d = a.evaluate(row.c);
    EXPECT_EQ(d.verdict, row.first) << row.name;
    EXPECT_NE(d.reasons & held_by, 0u) << row.name;
    EXPECT_EQ(b.evaluate(row.c).verdict, row.second) << row.name;
  }
}

// The same frame addressed to this station ("ab1cd").
fl::FsqCandidate addressed(std::vector<std::pair<std::size_t, float>> weak) {
  fl::FsqCandidate c = read_as(std::move(weak));
  c.addressed_to_station = true;
  return c;
}

// A letter under the quality floor that the sender check vouches for (the
// start, ':' and the check digits, and a sender letter down to 0.3) says the
// signal dipped there, not that the text is wrong: the rest of the text is
// judged as a frame's without it, for review at the admit confidence or, over
// the floor, with a mean of 0.965 (profiles 2 to 4), its quality reason kept.
// A sender letter under 0.3 is misread often enough that the check's 8 bits
// pass such a misread by chance about one frame in 5,000 and more. A
// destination that spells this station's callsign was read right as well; the
// trigger after it is not vouched for. So was an exact end marker, but not
// letters that end the frame otherwise. Anywhere else a letter under the
// floor still holds the frame back.
TEST(FsqAdmission, AWeakLetterTheSenderCheckVouchesForLeavesTheFrameForReview) {
  // Positions: 0 ' ', 1 '\n', 2..5 "w1aw", 6 ':', 7..8 "78", 9..13 "ab1cd",
  // 14 ' ', 15..16 "hi", 17..21 the end marker "  \b  ". Verdicts under
  // profiles 2 and 4.
  const std::vector<TwoProfileRow> rows = {
      {"sender letter at 0.02", read_as({{2, 0.02f}}), 1, 1},
      {"sender letter at 0.29", read_as({{4, 0.29f}}), 1, 1},
      {"sender letter at 0.3", read_as({{5, 0.3f}}), 2, 2},
      {"line feed at 0.1", read_as({{1, 0.1f}}), 2, 2},
      {"colon at 0.3", read_as({{6, 0.3f}}), 2, 2},
      {"check digit at 0.25", read_as({{8, 0.25f}}), 2, 2},
      {"destination at 0.3", read_as({{9, 0.3f}}), 1, 1},
      {"own callsign as destination at 0.1", addressed({{11, 0.1f}}), 2, 2},
      {"own callsign as destination at 0.3, body at 0.5", addressed({{13, 0.3f}, {15, 0.5f}}), 2, 1},
      {"own callsign as destination at 0.3, body at 0.34", addressed({{9, 0.3f}, {16, 0.34f}}), 1, 1},
      {"own callsign as destination, the space after it at 0.3", addressed({{14, 0.3f}}), 1, 1},
      {"own callsign not where the raw frame has it, at 0.3",
       [] { auto c = addressed({{10, 0.3f}}); c.raw_frame = " \nw1aw:78ab1cc hi  \b  "; return c; }(), 1, 1},
      {"space after the destination at 0.3", read_as({{14, 0.3f}}), 1, 1},
      {"body at 0.3", read_as({{16, 0.3f}}), 1, 1},
      {"end marker's backspace at 0.3", read_as({{19, 0.3f}}), 2, 2},
      {"end marker's last space at 0.1", read_as({{21, 0.1f}}), 2, 2},
      {"end marker's first space at 0.2, body at 0.5", read_as({{17, 0.2f}, {16, 0.5f}}), 2, 1},
      {"end marker's first space at 0.2, body at 0.5, mean 0.962", read_as({{17, 0.2f}, {16, 0.5f}}, 0.962), 1, 1},
      {"sender at 0.3, body at 0.7", read_as({{3, 0.3f}, {15, 0.7f}}), 2, 2},
      {"sender at 0.3, body at 0.7, mean 0.95", read_as({{3, 0.3f}, {15, 0.7f}}, 0.95), 2, 1},
      {"sender at 0.3, body at 0.5", read_as({{3, 0.3f}, {15, 0.5f}}), 2, 1},
      {"sender at 0.3, body at 0.5, mean 0.95", read_as({{3, 0.3f}, {15, 0.5f}}, 0.95), 1, 1},
      {"colon at 0.1, body at 0.36", read_as({{6, 0.1f}, {15, 0.36f}}), 2, 1},
      {"colon at 0.1, body at 0.34", read_as({{6, 0.1f}, {15, 0.34f}}), 1, 1},
      {"sender at 0.3, mean 0.44", read_as({{3, 0.3f}}, 0.44), 1, 1},
      {"sender at 0.3, with a logical check", [] { auto c = read_as({{3, 0.3f}}); c.logical_crc_valid = true; return c; }(), 2, 2},
  };
  expect_verdicts(rows, RxProfile::Balanced, RxProfile::Strict, fl::kReasonQuality);
  // Where the letters cannot be placed on the raw frame, the whole frame's
  // minimum stands: a sender that is not the raw frame's, evidence over
  // other characters.
  auto moved = read_as({{1, 0.1f}});
  moved.source = "w1a";
  auto spanned = read_as({{1, 0.1f}});
  spanned.character_confidence.pop_back();
  // An end found otherwise than as the marker: its letters are text.
  auto unmarked = read_as({{19, 0.3f}});
  unmarked.raw_frame[19] = 'x';
  const fl::FsqAdmissionPolicyV1 balanced(fl::fsq_admission_thresholds(RxProfile::Balanced));
  for (const fl::FsqCandidate& c : {moved, spanned, unmarked}) EXPECT_EQ(balanced.evaluate(c).verdict, 1u);
}

// Letters under the admit confidence that the receiver's phase test raised to
// its review level are weak letters like any other: the frame goes for
// review only with the mean a review asks, as with letters just over that
// level (a pair at the level was "rj" misread as "gu" in a frame of mean
// 0.962). The stricter profiles' floors are over that level.
TEST(FsqAdmission, LettersThePhaseTestRaisedAskTheReviewMeanAsOthersDo) {
  const float level = static_cast<float>(tandrel::native::detail::FsqPhaseContinuity::kReviewLevel);
  // Verdicts under profiles 2 and 3.
  const std::vector<TwoProfileRow> rows = {
      {"two at the level, mean 0.93", read_as({{15, level}, {16, level}}, 0.93), 1, 1},
      {"sender and body at the level, mean 0.9", read_as({{3, level}, {15, level}}, 0.9), 1, 1},
      {"two at the level, mean 0.962", read_as({{15, level}, {16, level}}, 0.962), 1, 1},
      {"two at the level, mean 0.965", read_as({{15, level}, {16, level}}, 0.965), 2, 1},
      {"two at the level and one at 0.5, mean 0.93", read_as({{15, level}, {16, level}, {10, 0.5f}}, 0.93), 1, 1},
      {"two at 0.41, mean 0.93", read_as({{15, 0.41f}, {16, 0.41f}}, 0.93), 1, 1},
      {"two at 0.41, mean 0.965", read_as({{15, 0.41f}, {16, 0.41f}}, 0.965), 2, 1},
      {"two at 0.41, mean 0.962", read_as({{15, 0.41f}, {16, 0.41f}}, 0.962), 1, 1},
      {"two at the level, mean 0.44", read_as({{15, level}, {16, level}}, 0.44), 1, 1},
  };
  expect_verdicts(rows, RxProfile::Balanced, RxProfile::Clean, fl::kReasonConfidence | fl::kReasonQuality);
}

TEST(FsqAdmission, RoutingAndEffectiveTrigger) {
  const fl::FsqAdmissionPolicyV1 policy(fl::fsq_admission_thresholds(RxProfile::Balanced));
  const struct {
    std::string destination;
    std::uint32_t verdict;
    int scope, disposition;
    bool addressed, broadcast;
  } rows[] = {{"ab1cd", 3, 2, 2, true, false},  {"ALLCALL", 3, 4, 3, false, true}, {"@NET", 3, 3, 2, true, false},
              {"w2xyz", 3, 6, 4, false, false}, {"ab1cd", 1, 0, 0, false, false}, {"@other", 2, 6, 4, false, false}};
  for (const auto& r : rows) {
    auto c = clean_directed();
    c.destination = r.destination;
    tandrel::transport::AdmissionDecision d{r.verdict, 0, 2, 2};
    const auto routing = fl::classify_routing(c, d, "AB1CD", {"@net"});
    EXPECT_EQ(routing.scope, r.scope) << r.destination;
    EXPECT_EQ(routing.disposition, r.disposition) << r.destination;
    EXPECT_EQ(routing.addressed, r.addressed) << r.destination;
    EXPECT_EQ(routing.broadcast, r.broadcast) << r.destination;
  }
  auto s = clean_directed();
  s.frame_shape = 1;
  const auto routing = fl::classify_routing(s, policy.evaluate(s), "ab1cd", {});
  EXPECT_EQ(routing.scope, 1);
  EXPECT_TRUE(routing.sounding_admitted);

  const struct {
    bool local;
    std::string payload;
    char trigger;
    char expected;
  } triggers[] = {{true, "?x", '=', '?'}, {true, "x", '=', ' '}, {true, "", '=', ' '}, {false, "?x", '#', '#'}};
  for (const auto& t : triggers) {
    auto c = clean_directed();
    c.local_only = t.local;
    c.trigger = t.trigger;
    c.payload.assign(t.payload.begin(), t.payload.end());
    EXPECT_EQ(fl::effective_trigger(c), t.expected) << t.payload;
  }
}

TEST(FsqAdmission, MetadataCarriesDecisionAndRecoveryThresholds) {
  const fl::FsqAdmissionPolicyV1 policy(fl::fsq_admission_thresholds(RxProfile::Balanced));
  auto c = clean_directed();
  c.sender_crc_valid = false;
  c.exact_known_callsign_match = true;
  c.minimum_confidence = c.mean_confidence = 0.7;
  c.candidate = 12;
  c.raw_frame = "raw";
  const auto d = policy.evaluate(c);
  const auto r = fl::classify_routing(c, d, "ab1cd", {});
  const auto m = fl::fsq_message_metadata(c, d, tandrel::transport::FsqAssuranceClass::manual_review, r);
  EXPECT_EQ(m.admission_override, 2);
  EXPECT_DOUBLE_EQ(m.override_scores.minimum_confidence_threshold, 0.6);
  EXPECT_EQ(m.recovery_low_confidence_run_limit, 1u);
  EXPECT_EQ(m.verdict, 2);
  EXPECT_EQ(m.reasons, d.reasons);
  EXPECT_EQ(m.routing.scope, 2);
  EXPECT_EQ(m.candidate, 12u);
  EXPECT_EQ(m.raw_frame, "raw");
  EXPECT_FALSE(m.callsign_crc_valid);
  EXPECT_TRUE(m.tail_complete);
  EXPECT_EQ(m.policy_version.major, 2);
}

}  // namespace
