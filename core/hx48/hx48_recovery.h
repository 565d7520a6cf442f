#pragma once

// The slow second decode of one HX48 frame whose header the frame
// synchroniser found: the energy decoder under every receive tilt, then a
// preamble-trained equaliser, then the phase-coherent decoders, within time
// budgets, giving up as soon as the stream it came from has been cleared.
// A job carries its own copy of the audio, so a run needs no lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/hx48/hx48_receive_records.h"
#include "core/hx48/hx48_snr.h"

namespace tandrel::hx48 {

struct Hx48RecoveryJob {
  std::uint64_t id = 0;  // absolute index of the candidate's first preamble sample
  std::chrono::steady_clock::time_point enqueued_at{};
  bool phase_soft_enabled = false;
  std::uint32_t phase_soft_budget_ms = 0;
  std::uint32_t phase_budget_ms = 4000;
  std::uint32_t budget_ms = 20000;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> generation_counter;
  std::uint64_t span_start = 0;  // absolute index of samples[0]
  std::vector<float> samples;
  std::vector<float> pre_context;  // audio just before span_start, for the SNR
  double score = 0.0;
  double frequency_offset_hz = 0.0;
  bool robust = false;
  std::uint8_t mode = 0;
  std::uint8_t fec = 0;
  std::uint16_t length = 0;  // body bytes, CRC-32C included
  std::uint64_t header_start = 0;
  std::uint64_t body_start = 0;
  std::uint64_t body_end = 0;
};

struct Hx48RecoveryResult {
  std::uint64_t job_id = 0;
  std::uint64_t generation = 0;
  bool slope_stage_decoded = false;
  bool recovered = false;
  std::uint64_t payload_hash = 0;
  std::uint32_t payload_length = 0;
  std::vector<std::uint8_t> payload;
  double slope_db_per_octave = 0.0;
  double clock_ppm = 0.0;
  double timing_score = 0.0;
  std::uint32_t timing_retry_count = 0;
  std::uint32_t slope_attempts = 0;
  double run_seconds = 0.0;
  double queue_wait_seconds = 0.0;
  bool energy_bank_deadline_exhausted = false;
  double slope_stage_seconds = 0.0;
  bool phase_recovered = false;
  bool preamble_eq_attempted = false;
  bool preamble_eq_recovered = false;
  double preamble_eq_fit = 0.0;
  double preamble_eq_seconds = 0.0;
  bool phase_soft_attempted = false;
  bool phase_soft_deadline_exhausted = false;
  bool phase_fallback_deadline_exhausted = false;
  bool equalized_phase_deadline_exhausted = false;
  bool stream_cancelled = false;
  double phase_stage_seconds = 0.0;
  std::uint32_t phase_attempts = 0;
  std::uint32_t phase_hypotheses_max = 0;
  std::uint32_t phase_soft_hypotheses_scored = 0;
  std::uint32_t phase_soft_decodes = 0;
  std::uint64_t phase_branch_evaluations = 0;
  bool phase_soft_tries_exhausted = false;
  bool phase_soft_limit_reached = false;
  // hypothesis, correlation, metric, forward, backward, fec seconds and their sum
  std::array<double, 7> phase_soft_times{};
  double phase_residual_cfo_hz = 0.0;
  std::int32_t phase_sample_offset = 0;
  Hx48FailedBodyEvidence energy_evidence;
  Hx48FailedBodyEvidence phase_evidence;
  Hx48FailedBodyEvidence equalizer_evidence;
  Hx48FailedBodyEvidence equalized_phase_evidence;
  bool measured = false;
  std::uint64_t frame_start = 0;
  std::uint64_t measured_body_end = 0;
  double measured_frequency_offset_hz = 0.0;
  bool snr_measured = false;
  SnrEstimate snr{};
};

// What the synchroniser hands the runtime for one finished job or one
// collision note.
struct Hx48RecoveryDelivery {
  static constexpr std::uint8_t kRecovered = 0;
  static constexpr std::uint8_t kDuplicateOfPrimary = 1;
  static constexpr std::uint8_t kCollisionCandidate = 2;
  static constexpr std::uint8_t kSuppressedInPayload = 3;
  static constexpr std::uint8_t kNotRecovered = 4;

  std::uint8_t kind = kNotRecovered;
  std::uint64_t job_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t body_start = 0;
  std::uint64_t body_end = 0;
  std::uint8_t mode = 0;
  std::uint8_t fec = 0;
  std::uint16_t length = 0;
  std::uint64_t payload_hash = 0;
  std::uint32_t payload_length = 0;
  std::vector<std::uint8_t> payload;
  double slope_db_per_octave = 0.0;
  double score = 0.0;  // the job's candidate score
  double clock_ppm = 0.0;
  double timing_score = 0.0;
  std::uint32_t timing_retry_count = 0;
  bool phase_recovered = false;
  bool preamble_eq_recovered = false;
  double preamble_eq_fit = 0.0;
  std::uint32_t phase_attempts = 0;
  std::uint32_t phase_hypotheses_max = 0;
  std::int32_t phase_sample_offset = 0;
  double phase_residual_cfo_hz = 0.0;
  Hx48FailedBodyEvidence energy_evidence;
  Hx48FailedBodyEvidence phase_evidence;
  Hx48FailedBodyEvidence equalizer_evidence;
  Hx48FailedBodyEvidence equalized_phase_evidence;
  bool measured = false;
  std::uint64_t frame_start = 0;
  std::uint64_t measured_body_end = 0;
  double measured_frequency_offset_hz = 0.0;
  bool snr_measured = false;
  SnrEstimate snr{};
};

// Runs on any thread without a lock; reads only the job and its shared
// generation counter.
Hx48RecoveryResult run_recovery_job(const Hx48RecoveryJob& job);

}  // namespace tandrel::hx48
